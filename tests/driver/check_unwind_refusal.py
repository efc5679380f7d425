#!/usr/bin/env python3
"""The image check refuses an x64 driver without unwind data: a copy of the image whose
exception directory is emptied.
    check_unwind_refusal.py CHECK_IMAGE IMAGE ALLOWED_IMPORTS NM"""
import shutil
import struct
import subprocess
import sys
import tempfile


def main():
    check, image, allowed, nm = sys.argv[1:5]
    with tempfile.TemporaryDirectory() as work:
        copy = work + "/zorvo.sys"
        shutil.copyfile(image, copy)
        with open(copy, "r+b") as f:
            data = f.read()
            optional_header = struct.unpack_from("<I", data, 0x3C)[0] + 24
            # PE32+: the data directories start 112 bytes in; the exception one is the fourth.
            f.seek(optional_header + 112 + 3 * 8)
            f.write(struct.pack("<II", 0, 0))
        done = subprocess.run([sys.executable, check, copy, "x86_64", allowed, nm],
                              capture_output=True, text=True)
    output = done.stdout + done.stderr
    if done.returncode == 0 or "no unwind data" not in output:
        print("the image without unwind data was not refused:\n" + output, file=sys.stderr)
        return 1
    print("refused: " + output.strip().splitlines()[-1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
