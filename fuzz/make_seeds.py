#!/usr/bin/env python3
"""Writes the small seed corpora of the fuzz targets into fuzz/corpus/. Run once by hand when
a format changes; the seeds are checked in."""
import json, os, struct, sys, zlib

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")

def put(target, name, data):
    os.makedirs(os.path.join(root, target), exist_ok=True)
    with open(os.path.join(root, target, name), "wb") as f:
        f.write(data)

def packet(status, p1=0, p2=0, p3=0, data=b""):
    head = struct.pack("<HBBII8III", 0xAAAA, 0, 0, 0, status, p1, p2, p3, 0, 0, 0, 0, 0, len(data),
                       zlib.crc32(data) if data else 0)
    return head + struct.pack("<I", zlib.crc32(head)) + data

def framed(*packets):  # the response harness: u16 length in words, then the bytes
    out = b""
    for p in packets:
        p = p + b"\0" * (-len(p) % 4)
        out += struct.pack("<H", len(p) // 4) + p
    return out

put("fuzz_response", "versions", framed(packet(0, 0x10001, 0x10000)))
put("fuzz_response", "all", framed(packet(0, 0x10001, 0x10000), packet(0, 4), packet(0, data=bytes(1024)),
                                   packet(0, data=bytes(range(256)) * 4), packet(0, data=bytes(800))))
put("fuzz_response", "status", framed(packet(2)))

def ir_table(names):
    records = b""
    for i, name in enumerate(names):
        enc = name.encode("cp1251")[:16].ljust(16, b"\0")
        pulses = [1000 + i] * (10 + i)
        words = struct.pack("<%dI" % len(pulses), *pulses)
        body = enc + struct.pack("<II", 38000, len(pulses)) + words.ljust(197 * 4, b"\0") + struct.pack("<I", zlib.crc32(words))
        records += body
    return struct.pack("<IIII", 0x434B5249, len(names), 816, zlib.crc32(records)) + records

put("fuzz_ir_table", "two", ir_table(["Громче", "Тише"]))
put("fuzz_ir_table", "empty", ir_table([]))

record = bytearray(1024)
record[0:14] = bytes([1, 1, 1, 12, 1, 0, 3, 0, 1, 2, 3, 4, 1, 2])
record[16:34] = bytes(range(18))
record[52:56] = struct.pack("<I", zlib.crc32(bytes(record[:52])))
put("fuzz_settings_record", "valid", bytes(record))

for i, text in enumerate(["0", "4294967295", "0x1A92", "010", "1.2", "65535.65535", " 1", "0x"]):
    put("fuzz_number_text", "n%d" % i, text.encode())

profile = {"car_model": "Acura", "power_off_delay": "120", "power_off_ir_command": {"index": 2, "name": None},
           "controls": {"Кнопка Audio": {"set1": "x", "set2": {"index": 1, "name": "x"}}}}
put("fuzz_profile", "profile", b"\x05\x02" + json.dumps(profile, ensure_ascii=False).encode())

def frame(kind, body):
    return struct.pack("<IB", 1 + len(body), kind) + body
hello = frame(0x01, b"ZUNOCBL1" + struct.pack("<H", 1))
put("fuzz_cable", "session", hello + frame(0x02, b"") + frame(0x03, struct.pack("<I", 1) + b"MBOOTMODE")
    + frame(0x10, struct.pack("<HH", 0x1A92, 0x1001)) + frame(0x12, struct.pack("<BI", 2, 2000) + packet(0))
    + frame(0x13, struct.pack("<BII", 0x82, 8192, 2000)) + frame(0x20, b"status") + frame(0x11, b""))

put("fuzz_state_file", "state", b"zuno-adapter-emulator-state 1\nserial 7\nbootloader-version 65536\n"
    b"firmware-version 65537\nbootloader-section 0 0\neeprom-section 0 0\nfirmware-section 0 0\n"
    b"settings " + b"00" * 1024 + b"\nir-memory " + b"00" * 32768 + b"\n")
