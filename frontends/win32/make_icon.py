#!/usr/bin/env python3
"""Packs PNG pictures into one Windows icon file.

Entries below 256 pixels are stored as device-independent bitmaps (32 bits with alpha and
an AND mask), as every Windows reads them: Windows XP reads no PNG entry at all, and a
system that loads the small icon at its own size takes the bitmap entry. The 256-pixel
entry stays PNG, as Vista and later expect it.

Usage: make_icon.py OUT.ico IN.png [IN.png ...]   (8-bit RGBA PNG pictures)
"""
import struct
import sys
import zlib


def png_header(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise SystemExit("not a PNG picture")
    return struct.unpack(">IIBBBBB", data[16:29])


def png_rgba_rows(data, width, height):
    """The picture's rows of RGBA bytes, top row first."""
    compressed, at = b"", 8
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        if kind == b"IDAT":
            compressed += data[at + 8:at + 8 + length]
        at += 12 + length
    raw = zlib.decompress(compressed)
    stride, rows, previous = width * 4, [], bytearray(width * 4)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            left = line[x - 4] if x >= 4 else 0
            up = previous[x]
            up_left = previous[x - 4] if x >= 4 else 0
            if kind == 1:
                line[x] = (line[x] + left) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + up) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - up_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - up_left)
                predictor = left if pa <= pb and pa <= pc else up if pb <= pc else up_left
                line[x] = (line[x] + predictor) & 0xFF
            elif kind != 0:
                raise SystemExit("unknown PNG filter %d" % kind)
        rows.append(bytes(line))
        previous = line
    return rows


def bitmap_entry(rows, width, height):
    """BITMAPINFOHEADER, the BGRA rows bottom up, then the AND mask (set where transparent)."""
    header = struct.pack("<IiiHHIIiiII", 40, width, height * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels, mask = b"", b""
    mask_stride = ((width + 31) // 32) * 4
    for row in reversed(rows):
        pixels += b"".join(bytes((row[x + 2], row[x + 1], row[x], row[x + 3]))
                           for x in range(0, width * 4, 4))
        bits = bytearray(mask_stride)
        for x in range(width):
            if row[x * 4 + 3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bytes(bits)
    return header + pixels + mask


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    pictures = []
    for path in sys.argv[2:]:
        with open(path, "rb") as f:
            data = f.read()
        width, height, depth, colour, _, _, interlace = png_header(data)
        if width > 256 or height > 256:
            raise SystemExit("%s: larger than 256 pixels" % path)
        if width < 256:
            if (depth, colour, interlace) != (8, 6, 0):
                raise SystemExit("%s: not an 8-bit RGBA picture without interlace" % path)
            data = bitmap_entry(png_rgba_rows(data, width, height), width, height)
        pictures.append((width, height, data))
    header = struct.pack("<HHH", 0, 1, len(pictures))
    offset = len(header) + 16 * len(pictures)
    entries, bodies = b"", b""
    for width, height, data in pictures:
        # 256 is written as 0; 32 bits a pixel.
        entries += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(data),
                               offset + len(bodies))
        bodies += data
    with open(sys.argv[1], "wb") as f:
        f.write(header + entries + bodies)


if __name__ == "__main__":
    main()
