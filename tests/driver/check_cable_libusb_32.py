#!/usr/bin/env python3
"""The 32-bit libusb over the cable is what a 32-bit Wine prefix's USB bus loads: it must be
a 32-bit x86 shared object (ld.so passes over one of the wrong class without a word) and
export what the 64-bit one exports, or wineusb.so fails to bind a function only there.
    check_cable_libusb_32.py LIB32 LIB64"""
import subprocess
import sys


def elf_class_and_machine(path):
    with open(path, "rb") as f:
        header = f.read(20)
    if header[:4] != b"\x7fELF":
        sys.exit(f"{path}: not an ELF file")
    return header[4], int.from_bytes(header[18:20], "little")


def exported(path):
    out = subprocess.run(["nm", "-D", "--defined-only", path], check=True,
                         capture_output=True, text=True).stdout
    return {line.split()[-1] for line in out.splitlines() if line.split()[-2:-1] == ["T"]}


def main():
    lib32, lib64 = sys.argv[1:3]
    elf_class, machine = elf_class_and_machine(lib32)
    if (elf_class, machine) != (1, 3):
        sys.exit(f"{lib32}: ELF class {elf_class}, machine {machine}; wanted 1 (32-bit), 3 (i386)")
    ours, theirs = exported(lib32), exported(lib64)
    if not theirs:
        sys.exit(f"{lib64}: exports no function")
    if ours != theirs:
        sys.exit(f"exports differ: only in the 32-bit one {sorted(ours - theirs)}, "
                 f"only in the 64-bit one {sorted(theirs - ours)}")
    print(f"{lib32}: i386, the same {len(ours)} functions as {lib64}")


main()
