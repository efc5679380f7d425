#!/usr/bin/env python3
"""Measures whether the driver's tests catch deliberate faults.

Each fault of tests/driver/mutations.txt is put, alone, into a copy of the sources; the copy's
driver_tests is built and run. A fault is caught when a test fails or the kernel layer reports
a finding the unchanged driver does not provoke; it is missed when the tests pass, and also
when they only hang past the time limit or only crash: neither names the rule broken. One line per fault, "N caught, M missed" last; the exit status
is 1 when any was missed or could not be applied.

    scripts/mutate.py [--only NAME ...] [--timeout SECONDS] [--work DIR]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def parse(path):
    """The faults of the list: name, what, file, find lines, replace lines."""
    faults = []
    current = None
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            if line.startswith("#") or (not line.strip() and current is None):
                continue
            if line.startswith("== "):
                name, _, what = line[3:].partition(":")
                current = {"name": name.strip(), "what": what.strip(), "file": None,
                           "find": [], "replace": [], "line": number}
                faults.append(current)
            elif current is None:
                sys.exit(f"{path}:{number}: a fault starts with '== name: what'")
            elif line.startswith("- ") or line == "-":
                current["find"].append(line[2:])
            elif line.startswith("+ ") or line == "+":
                current["replace"].append(line[2:])
            elif not line.strip():
                continue
            elif current["file"] is None:
                current["file"] = line.strip()
            else:
                sys.exit(f"{path}:{number}: unexpected line {line!r}")
    for fault in faults:
        if fault["file"] is None or not fault["find"]:
            sys.exit(f"{path}:{fault['line']}: {fault['name']} needs a file and lines to find")
    return faults


def pattern(lines):
    """The lines to find, each without regard to its indentation."""
    parts = [re.escape(line.strip()) for line in lines]
    return re.compile(r"[ \t]*" + r"[ \t]*\n[ \t]*".join(parts))


def run(command, cwd, timeout=None):
    try:
        done = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=timeout, text=True, errors="replace")
        return done.returncode, done.stdout
    except subprocess.TimeoutExpired as expired:
        out = expired.stdout or ""
        return None, out if isinstance(out, str) else out.decode(errors="replace")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", nargs="*", default=[], help="run only these faults")
    parser.add_argument("--timeout", type=int, default=60, help="seconds per test run")
    parser.add_argument("--work", default=os.path.join(ROOT, "build-mutate"))
    parser.add_argument("--list", default=os.path.join(ROOT, "tests/driver/mutations.txt"))
    args = parser.parse_args()

    faults = parse(args.list)
    if args.only:
        faults = [f for f in faults if f["name"] in args.only]
    source = os.path.join(args.work, "src")
    build = os.path.join(args.work, "build")

    # A copy of the sources (tracked and new, not ignored), so that the working tree is
    # never touched.
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            cwd=ROOT, check=True, stdout=subprocess.PIPE)
    tracked = listed.stdout.decode().split("\0")
    for relative in filter(None, tracked):
        target = os.path.join(source, relative)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        origin = os.path.join(ROOT, relative)
        if os.path.isfile(origin) and (not os.path.exists(target) or
                                       open(origin, "rb").read() != open(target, "rb").read()):
            shutil.copy(origin, target)  # a new time, so that the build sees the change

    status, out = run(["cmake", "-S", source, "-B", build, "-G", "Ninja",
                       "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DZUNO_WERROR=OFF"], ROOT)
    if status != 0:
        sys.exit("configuring the copy failed:\n" + out[-3000:])
    tests = os.path.join(build, "bin", "driver_tests")
    status, out = run(["cmake", "--build", build, "--target", "driver_tests"], ROOT)
    if status != 0:
        sys.exit("building the unchanged copy failed:\n" + out[-3000:])
    status, out = run([tests, "--gtest_brief=1"], build, args.timeout)
    if status != 0:
        sys.exit("the unchanged driver fails its own tests:\n" + out[-3000:])
    # The verifier lines the tests provoke on purpose: only others are a fault's finding.
    expected = set(re.findall(r"^verifier: .*$", out, re.M))

    caught = missed = broken = 0
    for fault in faults:
        path = os.path.join(source, fault["file"])
        with open(path, encoding="utf-8") as f:
            original = f.read()
        found = list(pattern(fault["find"]).finditer(original))
        if len(found) != 1:
            print(f"NOT APPLIED {fault['name']}: its lines occur {len(found)} times in "
                  f"{fault['file']}")
            broken += 1
            continue
        match = found[0]
        changed = original[:match.start()] + "\n".join(fault["replace"]) + original[match.end():]
        started = time.monotonic()
        try:
            with open(path, "w", encoding="utf-8") as f:
                f.write(changed)
            status, out = run(["cmake", "--build", build, "--target", "driver_tests"], ROOT)
            if status != 0:
                print(f"NOT BUILT   {fault['name']}: {fault['what']}")
                broken += 1
                continue
            status, out = run([tests, "--gtest_brief=1"], build, args.timeout)
        finally:
            with open(path, "w", encoding="utf-8") as f:
                f.write(original)
        seconds = time.monotonic() - started
        # Caught means a finding that names the rule broken: a failed test or a verifier
        # line. A run that only hung, or that only the host's allocator stopped, is luck.
        failed = sorted(set(re.findall(r"\[  FAILED  \] (\S+?)(?: \(|,|$)", out or "", re.M)))
        # An assertion that failed before the run went down names the rule too.
        failed += sorted(set(re.findall(r"^(\S+:\d+): Failure$", out or "", re.M)))
        findings = bool(set(re.findall(r"^verifier: .*$", out or "", re.M)) - expected)
        if (status is None or status != 0) and (failed or findings):
            how = ", ".join(failed[:3]) + (" ..." if len(failed) > 3 else "")
            if not failed:
                how = "verifier"
            how += f", then hung past {args.timeout} s" if status is None else ""
            verdict = "caught"
        elif status is None:
            verdict = "missed"
            how = f"only hung past {args.timeout} s"
        elif status != 0:
            verdict, how = "missed", "only a crash (exit status %d), no finding" % status
        else:
            verdict, how = "missed", "all tests pass"
        if verdict == "caught":
            caught += 1
        else:
            missed += 1
        print(f"{verdict.upper():11} {fault['name']}: {fault['what']} [{how}; {seconds:.0f} s]",
              flush=True)
    # The copy's build goes back to the unchanged sources.
    run(["cmake", "--build", build, "--target", "driver_tests"], ROOT)
    summary = f"{caught} caught, {missed} missed"
    if broken:
        summary += f", {broken} not applied"
    print(summary)
    return 0 if missed == 0 and broken == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
