#!/usr/bin/env python3
"""Holds Windows images against the oldest Windows of their architecture: every routine each
image imports (at load or at its first call) must be exported by name, on that Windows, by
the DLL it names, and the image's header must not ask for a newer system. Wine exports
every routine whatever version it plays, so only the image itself can show that it starts
on the floor.

    check_floor.py [--table FILE] --arch i686|x86_64 IMAGE...

The table (floor_exports.txt beside this script) holds what each system DLL exports and
since which version. Prints one line an image; exits 1 with every reason when any image
imports what the floor lacks, 2 on bad usage or a file that is no PE image."""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "driver"))
from check_image import MACHINES, Image  # noqa: E402

FLOORS = {"i686": (5, 1), "x86_64": (5, 2)}
NAMES = {(5, 1): "Windows XP SP3", (5, 2): "Windows Server 2003 SP2 / XP x64",
         (6, 0): "Windows Vista", (6, 1): "Windows 7", (6, 2): "Windows 8",
         (6, 3): "Windows 8.1", (10, 0): "Windows 10"}
COMMON_CONTROLS_6 = re.compile(
    rb'name="Microsoft\.Windows\.Common-Controls"\s+version="6\.0\.0\.0"')


def parse_version(text):
    if text == "-":
        return None
    major, minor = text.split(".")
    return int(major), int(minor)


def describe(version):
    return NAMES.get(version, "Windows %d.%d" % version)


class Entry:
    def __init__(self, versions, needs):
        self.versions = versions  # architecture -> (major, minor) or None
        self.needs = needs


def load_table(path):
    """dll -> routine -> Entry; raises ValueError on a line it cannot read."""
    table = {}
    module = None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            where = "%s:%d" % (path, number)
            if line.startswith("["):
                name = line[1:line.index("]")].lower()
                module = table.setdefault(name, {})
                continue
            if module is None:
                raise ValueError("%s: a routine before any [dll] section" % where)
            words = line.split()
            if len(words) < 3 or words[-1] not in ("R", "M"):
                raise ValueError("%s: expected ROUTINE VERSION [ARCH=VERSION] [needs=...] R|M"
                                 % where)
            routine, version, extras = words[0], parse_version(words[1]), words[2:-1]
            versions = {arch: version for arch in FLOORS}
            needs = None
            for extra in extras:
                key, _, value = extra.partition("=")
                if key in FLOORS:
                    versions[key] = parse_version(value)
                elif key == "needs":
                    needs = value
                else:
                    raise ValueError("%s: unknown field %s" % (where, extra))
            if routine in module:
                raise ValueError("%s: %s listed twice" % (where, routine))
            module[routine] = Entry(versions, needs)
    return table


def has_common_controls_6(image):
    return any(COMMON_CONTROLS_6.search(m) for m in image.resources(24))


def check(path, arch, table):
    """Returns the image's problems, and a summary of what it imports."""
    with open(path, "rb") as f:
        image = Image(f.read())
    floor = FLOORS[arch]
    problems = []
    if image.machine != MACHINES[arch]:
        problems.append("machine 0x%x, not an %s image" % (image.machine, arch))
    for what, version in (("subsystem version", image.subsystem_version),
                          ("OS version", image.os_version)):
        if tuple(version) > floor:
            problems.append("%s %d.%d in the header: %s refuses to start it" %
                            (what, version[0], version[1], describe(floor)))
    imports = {}
    for kind in (image.imports(), image.delay_imports()):
        for module, routines in kind.items():
            imports.setdefault(module, set()).update(routines)
    manifest = None
    for module, routines in sorted(imports.items()):
        exported = table.get(module)
        if exported is None:
            problems.append("imports from %s, which the floor table does not hold" % module)
            continue
        for routine in sorted(routines):
            entry = exported.get(routine)
            if entry is None:
                problems.append("imports %s!%s, which the floor table does not hold: look up "
                                "its first Windows version and add it" % (module, routine))
                continue
            since = entry.versions[arch]
            if since is None:
                problems.append("imports %s!%s, which %s Windows does not export" %
                                (module, routine, arch))
            elif since > floor:
                problems.append("imports %s!%s, exported from %s on: %s says \"The procedure "
                                "entry point %s could not be located\"" %
                                (module, routine, describe(since), describe(floor), routine))
            if entry.needs == "comctl32-v6":
                if manifest is None:
                    manifest = has_common_controls_6(image)
                if not manifest:
                    problems.append("imports %s!%s, which only the common controls of "
                                    "version 6 export by name, without a manifest that asks "
                                    "for them" % (module, routine))
    routines = sum(len(r) for r in imports.values())
    summary = "%d routines from %d modules" % (routines, len(imports))
    return problems, summary


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--table", default=os.path.join(os.path.dirname(
        os.path.abspath(__file__)), "floor_exports.txt"))
    parser.add_argument("--arch", required=True, choices=sorted(FLOORS))
    parser.add_argument("images", nargs="+")
    args = parser.parse_args()
    try:
        table = load_table(args.table)
    except (OSError, ValueError) as error:
        print("check_floor: %s" % error, file=sys.stderr)
        return 2
    failed = False
    for path in args.images:
        try:
            problems, summary = check(path, args.arch, table)
        except (OSError, ValueError, IndexError) as error:
            print("check_floor: %s: not a readable PE image: %s" % (path, error),
                  file=sys.stderr)
            return 2
        if problems:
            failed = True
            for problem in problems:
                print("check_floor: %s: %s" % (path, problem), file=sys.stderr)
        else:
            print("%s: starts on %s (%s, each exported there)" %
                  (path, describe(FLOORS[args.arch]), summary))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
