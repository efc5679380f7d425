#!/usr/bin/env python3
"""Makes the driver package's catalogue: an unsigned PKCS #7 SignedData whose content is a
certificate trust list (CTL) naming each file of the package by its hash, as Windows'
catalogues do; sign.sh signs it as it signs the images.
    make_catalog.py OUT.cat FILE...   (a PE image is named by its Authenticode hash, any
                                       other file by the hash of its bytes; SHA-256 and
                                       SHA-1)"""
import hashlib
import struct
import sys
import time
import uuid


def der(tag, body):
    n = len(body)
    if n < 0x80:
        length = bytes([n])
    else:
        b = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(b)]) + b
    return bytes([tag]) + length + body


def seq(*items): return der(0x30, b"".join(items))
def set_of(*items): return der(0x31, b"".join(sorted(items)))
def octets(b): return der(0x04, b)
def null(): return b"\x05\x00"
def integer(v): return der(0x02, v.to_bytes(max(1, (v.bit_length() + 8) // 8), "big"))
def bmp(text): return der(0x1E, text.encode("utf-16-be"))
def ctx(n, body, constructed=True): return der((0xA0 if constructed else 0x80) | n, body)


def oid(dotted):
    parts = [int(p) for p in dotted.split(".")]
    body = bytes([40 * parts[0] + parts[1]])
    for p in parts[2:]:
        chunk = [p & 0x7F]
        p >>= 7
        while p:
            chunk.append(0x80 | (p & 0x7F))
            p >>= 7
        body += bytes(reversed(chunk))
    return der(0x06, body)


SHA256 = "2.16.840.1.101.3.4.2.1"
SHA1 = "1.3.14.3.2.26"
SIGNED_DATA = "1.2.840.113549.1.7.2"
CTL = "1.3.6.1.4.1.311.10.1"
CATALOG_LIST = "1.3.6.1.4.1.311.12.1.1"
CATALOG_LIST_MEMBER = "1.3.6.1.4.1.311.12.1.2"
CAT_NAMEVALUE = "1.3.6.1.4.1.311.12.2.1"
CAT_MEMBERINFO = "1.3.6.1.4.1.311.12.2.2"
SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
SPC_PE_IMAGE_DATA = "1.3.6.1.4.1.311.2.1.15"
SPC_CAB_DATA = "1.3.6.1.4.1.311.2.1.25"
PE_SUBJECT = "{C689AAB8-8E78-11D0-8C47-00C04FC295EE}"
FLAT_SUBJECT = "{DE351A42-8E59-11D0-8C47-00C04FC295EE}"


def pe_hash(data, algorithm):
    """The Authenticode hash: the image without its checksum, its certificate table entry
    and the certificate table itself."""
    if data[:2] != b"MZ":
        return None
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        return None
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    checksum = optional + 64
    directories = optional + (96 if magic == 0x10B else 112)
    security = directories + 4 * 8
    cert_offset, cert_size = struct.unpack_from("<II", data, security)
    end = cert_offset if cert_size else len(data)
    h = hashlib.new(algorithm)
    h.update(data[:checksum])
    h.update(data[checksum + 4:security])
    h.update(data[security + 8:end])
    return h.digest()


def member(path, algorithm):
    with open(path, "rb") as f:
        data = f.read()
    name = path.replace("\\\\", "/").split("/")[-1]
    digest = pe_hash(data, algorithm)
    if digest is not None:
        kind = seq(oid(SPC_PE_IMAGE_DATA),
                   seq(der(0x03, b"\x00"), ctx(0, ctx(2, ctx(0, "<<<Obsolete>>>".encode("utf-16-be"), False)))))
        subject = PE_SUBJECT
    else:
        digest = hashlib.new(algorithm, data).digest()
        kind = seq(oid(SPC_CAB_DATA), ctx(2, ctx(0, "<<<Obsolete>>>".encode("utf-16-be"), False)))
        subject = FLAT_SUBJECT
    algorithm_id = SHA256 if algorithm == "sha256" else SHA1
    indirect = seq(kind, seq(seq(oid(algorithm_id), null()), octets(digest)))
    tag = digest.hex().upper()
    attributes = set_of(
        seq(oid(CAT_NAMEVALUE), set_of(seq(bmp("File"), integer(0x10010001),
                                           octets(name.encode("utf-16-le") + b"\0\0")))),
        seq(oid(CAT_MEMBERINFO), set_of(seq(bmp(subject), integer(512)))),
        seq(oid(SPC_INDIRECT_DATA), set_of(indirect)),
    )
    return seq(octets(tag.encode("utf-16-le") + b"\0\0"), attributes)


def main():
    out, files = sys.argv[1], sys.argv[2:]
    if not files:
        sys.exit(__doc__)
    now = time.strftime("%y%m%d%H%M%SZ", time.gmtime()).encode()
    ctl = seq(
        seq(oid(CATALOG_LIST)),
        octets(uuid.uuid4().bytes),
        der(0x17, now),
        seq(oid(CATALOG_LIST_MEMBER), null()),
        # Each file twice: by SHA-256, and by SHA-1 for Windows before 10, which looks
        # members up by SHA-1 only.
        seq(*[member(f, a) for f in files for a in ("sha256", "sha1")]),
    )
    signed = seq(integer(1), set_of(seq(oid(SHA256), null())), seq(oid(CTL), ctx(0, ctl)),
                 set_of())
    with open(out, "wb") as f:
        f.write(seq(oid(SIGNED_DATA), ctx(0, signed)))


if __name__ == "__main__":
    main()
