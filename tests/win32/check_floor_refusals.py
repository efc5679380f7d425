#!/usr/bin/env python3
"""The floor check refuses what an old Windows refuses, and names the reason:
    check_floor_refusals.py CHECK_FLOOR ARCH GOOD_GUI_IMAGE VISTA_IMPORT SUBCLASS_NO_MANIFEST
GOOD_GUI_IMAGE passes as it is, and is refused once its header asks for subsystem 6.0; the
other two are refused for their imports."""
import shutil
import struct
import subprocess
import sys
import tempfile


def run(check, arch, image):
    done = subprocess.run([sys.executable, check, "--arch", arch, image], capture_output=True,
                          text=True)
    return done.returncode, done.stdout + done.stderr


def with_subsystem_version(source, target, major, minor):
    shutil.copyfile(source, target)
    with open(target, "r+b") as f:
        data = f.read()
        optional_header = struct.unpack_from("<I", data, 0x3C)[0] + 24
        f.seek(optional_header + 48)
        f.write(struct.pack("<HH", major, minor))


def main():
    check, arch, good, vista, subclass = sys.argv[1:6]
    failures = []

    def expect(what, image, code, *parts):
        got, output = run(check, arch, image)
        missing = [p for p in parts if p not in output]
        if got != code or missing:
            failures.append("%s: exit %d (expected %d), missing %r in:\n%s" %
                            (what, got, code, missing, output))
        else:
            print("%s: exit %d, as expected" % (what, got))

    expect("the shipped window as built", good, 0, "starts on")
    with tempfile.TemporaryDirectory() as work:
        patched = work + "/subsystem-6.0.exe"
        with_subsystem_version(good, patched, 6, 0)
        expect("the window with subsystem version 6.0", patched, 1,
               "subsystem version 6.0")
    expect("a Vista routine imported", vista, 1, "GetTickCount64", "Windows Vista",
           "could not be located")
    expect("subclassing imported without the common controls' manifest", subclass, 1,
           "SetWindowSubclass", "version 6")
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
