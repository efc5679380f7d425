#!/usr/bin/env python3
"""Every Windows image and the driver package carry the project's one version: the images'
fixed version record (FileVersion and ProductVersion), the INF's DriverVer.
    check_versions.py VERSION [--inf INF]... IMAGE...   (VERSION: X.Y.Z)"""
import re
import struct
import sys

SIGNATURE = struct.pack("<I", 0xFEEF04BD)


def fixed_versions(path):
    with open(path, "rb") as f:
        data = f.read()
    at = data.find(SIGNATURE)
    if at < 0:
        sys.exit(f"{path}: no version resource")
    file_ms, file_ls, product_ms, product_ls = struct.unpack("<IIII", data[at + 8:at + 24])
    words = lambda ms, ls: (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    return words(file_ms, file_ls), words(product_ms, product_ls)


def main():
    args = sys.argv[1:]
    wanted = tuple(int(n) for n in args.pop(0).split(".")) + (0,)
    problems = []
    while args[:1] == ["--inf"]:
        inf = args[1]
        args = args[2:]
        with open(inf, encoding="utf-8", errors="replace") as f:
            match = re.search(r"^DriverVer\s*=\s*([0-9/]+)\s*,\s*([0-9.]+)", f.read(), re.M)
        if not match or tuple(int(n) for n in match.group(2).split(".")) != wanted:
            problems.append(f"{inf}: DriverVer {match.group(0) if match else 'missing'}")
    for image in args:
        file_version, product_version = fixed_versions(image)
        if file_version != wanted or product_version != wanted:
            problems.append(f"{image}: file {file_version}, product {product_version}")
    if problems:
        sys.exit("not stamped with %s:\n  %s" % (".".join(map(str, wanted)), "\n  ".join(problems)))
    print("stamped with", ".".join(map(str, wanted)) + ":", len(args), "images")


main()
