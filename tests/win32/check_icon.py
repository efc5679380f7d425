#!/usr/bin/env python3
"""The program's icon as every Windows reads it: each entry below 256 pixels a 32-bit
device-independent bitmap with its AND mask (Windows XP reads no PNG entry, and leaves the
window and the taskbar without an icon), the 256-pixel one PNG; a 16-pixel entry for the
small icon.
    check_icon.py ICON"""
import struct
import sys


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    reserved, kind, count = struct.unpack("<HHH", data[:6])
    if (reserved, kind) != (0, 1) or count == 0:
        sys.exit("not an icon file")
    sizes = []
    for i in range(count):
        w, h, _, _, _, bits, length, offset = struct.unpack("<BBBBHHII", data[6 + 16 * i:22 + 16 * i])
        w, h = w or 256, h or 256
        body = data[offset:offset + length]
        if len(body) != length:
            sys.exit(f"entry {w}x{h} runs past the file")
        if w == 256:
            if body[:8] != b"\x89PNG\r\n\x1a\n":
                sys.exit("the 256-pixel entry is not PNG")
        else:
            size, bw, bh, planes, bpp = struct.unpack("<IiiHH", body[:16])
            mask_stride = ((w + 31) // 32) * 4
            if (size, bw, bh, planes, bpp) != (40, w, 2 * h, 1, 32):
                sys.exit(f"entry {w}x{h} is not a 32-bit bitmap: {body[:16].hex()}")
            if length != 40 + w * h * 4 + mask_stride * h:
                sys.exit(f"entry {w}x{h}: {length} bytes, not a bitmap and its mask")
        sizes.append(w)
    if 16 not in sizes:
        sys.exit("no 16-pixel entry for the small icon")
    print("icon entries:", " ".join(map(str, sizes)))


main()
