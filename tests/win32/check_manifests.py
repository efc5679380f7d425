#!/usr/bin/env python3
"""What the programs' embedded manifests tell Windows, read from the images themselves:
    check_manifests.py ZUNO_UPDATER_EXE DRIVER_HELPER_EXE
The window: the common controls of version 6, no elevation, DPI aware (it scales itself),
every Windows from Vista to 11 named as supported (else 8.1 and later report a false
version to it). The driver helper: administrator rights asked for, the same systems named."""
import os
import sys
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "driver"))
from check_image import Image  # noqa: E402

SUPPORTED = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}": "Vista",
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "10 and 11",
}


def manifest(path):
    with open(path, "rb") as f:
        found = Image(f.read()).resources(24)
    if len(found) != 1:
        raise ValueError("%s: %d manifests, expected one" % (path, len(found)))
    return ElementTree.fromstring(found[0])


def local(tag):
    return tag.rsplit("}", 1)[-1]


def elements(root, name):
    return [e for e in root.iter() if local(e.tag) == name]


def check(path, level, common_controls, dpi_aware):
    root = manifest(path)
    problems = []
    levels = [e.get("level") for e in elements(root, "requestedExecutionLevel")]
    if levels != [level]:
        problems.append("execution level %s, expected %s" % (levels, level))
    named = {e.get("Id").lower() for e in elements(root, "supportedOS")}
    missing = [SUPPORTED[i] for i in SUPPORTED if i not in named]
    if missing:
        problems.append("Windows not named as supported: %s" % ", ".join(missing))
    controls = [e for e in elements(root, "assemblyIdentity")
                if e.get("name") == "Microsoft.Windows.Common-Controls"]
    if common_controls and [c.get("version") for c in controls] != ["6.0.0.0"]:
        problems.append("no dependency on the common controls 6.0.0.0")
    aware = [e.text.strip().lower() for e in elements(root, "dpiAware") if e.text]
    if dpi_aware and aware != ["true"]:
        problems.append("not declared DPI aware (%s)" % aware)
    if not dpi_aware and aware:
        problems.append("declared DPI aware")
    for problem in problems:
        print("check_manifests: %s: %s" % (path, problem), file=sys.stderr)
    if not problems:
        print("%s: %s, %s" % (path, level, "DPI aware" if dpi_aware else "no DPI setting"))
    return not problems


def main():
    window, helper = sys.argv[1:3]
    ok = check(window, "asInvoker", True, True)
    ok = check(helper, "requireAdministrator", False, False) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
