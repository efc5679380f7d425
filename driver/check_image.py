#!/usr/bin/env python3
"""Checks a zorvo.sys image: a PE kernel-mode image of the expected machine, native
subsystem, its entry point at DriverEntry, imports only the allowed modules and routines,
and file and product version 1.0.0.0 in its version resource. With --user, checks a
user-mode DLL instead: machine, a Windows subsystem, the DLL flag, imports only from the
allowed modules (a routine "*" allows all of a module's), and the exports it must have
(lines "export NAME" in the list). With --program, checks a Windows console program the
same way, without exports. Prints what it found; exits non-zero with the reasons
when anything is off."""
import struct
import subprocess
import sys

MACHINES = {"i686": 0x14C, "x86_64": 0x8664}
NATIVE = 1


def load_allowed(path):
    allowed = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].split()
            if line:
                allowed.setdefault(line[0].lower(), set()).update(line[1:])
    return allowed


def check_imports(imports, allowed, problems):
    for module, routines in sorted(imports.items()):
        if module not in allowed:
            problems.append("imports from %s, which is not allowed" % module)
            continue
        if "*" in allowed[module]:
            continue
        for routine in routines:
            if routine not in allowed[module]:
                problems.append("imports %s!%s, which is not allowed" % (module, routine))


class Image:
    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE image")
        self.machine, nsections = struct.unpack_from("<HH", data, pe + 4)
        self.characteristics = struct.unpack_from("<H", data, pe + 22)[0]
        opt_size = struct.unpack_from("<H", data, pe + 20)[0]
        opt = pe + 24
        self.magic = struct.unpack_from("<H", data, opt)[0]
        self.pe32plus = self.magic == 0x20B
        self.entry = struct.unpack_from("<I", data, opt + 16)[0]
        self.image_base = (struct.unpack_from("<Q", data, opt + 24)[0] if self.pe32plus
                           else struct.unpack_from("<I", data, opt + 28)[0])
        self.subsystem = struct.unpack_from("<H", data, opt + 68)[0]
        # The same offsets in PE32 and PE32+: the image base grows by what the base of
        # data gives up.
        self.os_version = struct.unpack_from("<HH", data, opt + 40)
        self.subsystem_version = struct.unpack_from("<HH", data, opt + 48)
        dirs = opt + (112 if self.pe32plus else 96)
        self.directories = [struct.unpack_from("<II", data, dirs + 8 * i) for i in range(16)]
        self.sections = []
        sec = opt + opt_size
        for i in range(nsections):
            name, vsize, va, rawsize, rawptr = struct.unpack_from("<8sIIII", data, sec + 40 * i)
            self.sections.append((name.rstrip(b"\0").decode(), va, max(vsize, rawsize), rawptr))

    def offset(self, rva):
        for _, va, size, raw in self.sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise ValueError("RVA 0x%x lies in no section" % rva)

    def cstring(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode()

    def imports(self):
        rva, size = self.directories[1]
        found = {}
        if rva == 0:
            return found
        pos = self.offset(rva)
        thunk_size = 8 if self.pe32plus else 4
        ordinal_flag = 1 << (63 if self.pe32plus else 31)
        while True:
            lookup, _, _, name_rva, first_thunk = struct.unpack_from("<IIIII", self.data, pos)
            if name_rva == 0:
                break
            module = self.cstring(name_rva)
            routines = found.setdefault(module.lower(), [])
            t = self.offset(lookup or first_thunk)
            while True:
                value = struct.unpack_from("<Q" if self.pe32plus else "<I", self.data, t)[0]
                if value == 0:
                    break
                if value & ordinal_flag:
                    routines.append("#%d" % (value & 0xFFFF))
                else:
                    # A hint word, then the name.
                    routines.append(self.cstring((value & 0x7FFFFFFF) + 2))
                t += thunk_size
            pos += 20
        return found

    def delay_imports(self):
        """Modules and routines bound at their first call (the delay-load directory)."""
        rva, size = self.directories[13]
        found = {}
        if rva == 0:
            return found
        pos = self.offset(rva)
        thunk_size = 8 if self.pe32plus else 4
        ordinal_flag = 1 << (63 if self.pe32plus else 31)
        while True:
            attributes, name_rva, _, _, names_rva = struct.unpack_from("<IIIII", self.data, pos)
            if name_rva == 0:
                break
            # Version 1 descriptors hold RVAs; the old ones held addresses.
            base = 0 if attributes & 1 else self.image_base
            routines = found.setdefault(self.cstring(name_rva - base).lower(), [])
            t = self.offset(names_rva - base)
            while True:
                value = struct.unpack_from("<Q" if self.pe32plus else "<I", self.data, t)[0]
                if value == 0:
                    break
                if value & ordinal_flag:
                    routines.append("#%d" % (value & 0xFFFF))
                else:
                    routines.append(self.cstring((value & 0x7FFFFFFF) - base + 2))
                t += thunk_size
            pos += 32
        return found

    def resources(self, type_id):
        """The data of every resource of a numbered type, in the directory's order."""
        rva, size = self.directories[2]
        if rva == 0:
            return []
        root = self.offset(rva)

        def entries(directory):
            named, numbered = struct.unpack_from("<HH", self.data, directory + 12)
            for i in range(named + numbered):
                name, target = struct.unpack_from("<II", self.data, directory + 16 + 8 * i)
                yield name, target

        def leaves(target):
            if target & 0x80000000:
                for _, child in entries(root + (target & 0x7FFFFFFF)):
                    yield from leaves(child)
            else:
                data_rva, data_size = struct.unpack_from("<II", self.data, root + target)
                start = self.offset(data_rva)
                yield self.data[start:start + data_size]

        found = []
        for name, target in entries(root):
            if not name & 0x80000000 and name == type_id:
                found.extend(leaves(target))
        return found

    def fixed_file_info(self):
        at = self.data.find(struct.pack("<I", 0xFEEF04BD))
        if at < 0:
            return None
        _, _, fms, fls, pms, pls = struct.unpack_from("<IIIIII", self.data, at)
        return fms, fls, pms, pls


def exports(image):
    rva, size = image.directories[0]
    if rva == 0:
        return set()
    at = image.offset(rva)
    count = struct.unpack_from("<I", image.data, at + 24)[0]
    names = image.offset(struct.unpack_from("<I", image.data, at + 32)[0])
    return {image.cstring(struct.unpack_from("<I", image.data, names + 4 * i)[0])
            for i in range(count)}


def check_user(path, arch, allowed_path, program=False, gui=False):
    with open(path, "rb") as f:
        image = Image(f.read())
    allowed = load_allowed(allowed_path)
    required = allowed.pop("export", set())
    problems = []
    if image.machine != MACHINES[arch]:
        problems.append("machine 0x%x, expected 0x%x" % (image.machine, MACHINES[arch]))
    if program:
        expected = 2 if gui else 3
        if image.subsystem != expected:
            problems.append("subsystem %d, expected the %s (%d)" %
                            (image.subsystem, "GUI" if gui else "console", expected))
        if image.characteristics & 0x2000 != 0:
            problems.append("a DLL, expected a program")
    else:
        if image.subsystem not in (2, 3):
            problems.append("subsystem %d, expected a Windows one (2 or 3)" % image.subsystem)
        if image.characteristics & 0x2000 == 0:
            problems.append("not a DLL")
    imports = image.imports()
    check_imports(imports, allowed, problems)
    missing = required - exports(image)
    if missing:
        problems.append("does not export %s" % " ".join(sorted(missing)))
    for module, routines in sorted(imports.items()):
        print("%s: %d routines" % (module, len(routines)))
    if problems:
        for p in problems:
            print("check_image: %s: %s" % (path, p), file=sys.stderr)
        return 1
    if program:
        print("%s (%s): Windows %s program, imports allowed" %
              (path, arch, "GUI" if gui else "console"))
    else:
        print("%s (%s): Windows DLL, imports allowed, exports %s" %
              (path, arch, " ".join(sorted(required))))
    return 0


def functions(nm, path):
    """(address, name) of every function the image's symbols name."""
    out = subprocess.run([nm, path], capture_output=True, text=True, check=True).stdout
    found = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in ("T", "t") and not parts[2].startswith("."):
            found.append((int(parts[0], 16), parts[2]))
    return found


def uncovered_by_unwind_data(image, nm, path, imported):
    """Functions of an x64 image that no entry of its exception directory (.pdata) covers:
    a stack walk, a crash dump or a debugger cannot go through them. The import thunks are
    jumps that need none."""
    rva, size = image.directories[3]
    if rva == 0 or size == 0:
        return None
    at = image.offset(rva)
    ranges = sorted(struct.unpack_from("<II", image.data, at + 12 * i) for i in range(size // 12))
    missing = []
    for address, name in functions(nm, path):
        # The constructor and destructor lists are the linker's tables in .text, not code.
        if name in imported or name.strip("_") in ("CTOR_LIST", "DTOR_LIST"):
            continue
        offset = address - image.image_base
        if not any(begin <= offset < end for begin, end in ranges):
            missing.append(name)
    return missing


def symbol_address(nm, image, name):
    out = subprocess.run([nm, image], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == name:
            return int(parts[0], 16)
    return None


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--user":
        return check_user(*sys.argv[2:])
    if len(sys.argv) == 5 and sys.argv[1] == "--program":
        return check_user(*sys.argv[2:], program=True)
    if len(sys.argv) == 5 and sys.argv[1] == "--gui-program":
        return check_user(*sys.argv[2:], program=True, gui=True)
    if len(sys.argv) != 5:
        print("usage: check_image.py IMAGE ARCH ALLOWED_IMPORTS NM\n"
              "       check_image.py --user IMAGE ARCH ALLOWED_IMPORTS\n"
              "       check_image.py --program IMAGE ARCH ALLOWED_IMPORTS\n"
              "       check_image.py --gui-program IMAGE ARCH ALLOWED_IMPORTS", file=sys.stderr)
        return 2
    path, arch, allowed_path, nm = sys.argv[1:]
    with open(path, "rb") as f:
        image = Image(f.read())
    allowed = load_allowed(allowed_path)
    problems = []
    if image.machine != MACHINES[arch]:
        problems.append("machine 0x%x, expected 0x%x" % (image.machine, MACHINES[arch]))
    if image.subsystem != NATIVE:
        problems.append("subsystem %d, expected native (1)" % image.subsystem)
    entry_name = "_DriverEntry@8" if arch == "i686" else "DriverEntry"
    address = symbol_address(nm, path, entry_name)
    if address is None:
        problems.append("no %s symbol" % entry_name)
    elif address != image.image_base + image.entry:
        problems.append("entry point 0x%x is not %s (0x%x)" %
                        (image.image_base + image.entry, entry_name, address))
    imports = image.imports()
    check_imports(imports, allowed, problems)
    if image.pe32plus:
        imported = {r for routines in imports.values() for r in routines}
        missing = uncovered_by_unwind_data(image, nm, path, imported)
        if missing is None:
            problems.append("no unwind data (.pdata): the x64 kernel cannot walk its stack")
        elif missing:
            problems.append("functions without unwind data: %s" % " ".join(sorted(missing)))
    version = image.fixed_file_info()
    if version != (0x00010000, 0, 0x00010000, 0):
        problems.append("file and product version are not 1.0.0.0: %r" % (version,))
    for module, routines in sorted(imports.items()):
        print("%s: %s" % (module, " ".join(sorted(routines))))
    if problems:
        for p in problems:
            print("check_image: %s: %s" % (path, p), file=sys.stderr)
        return 1
    print("%s (%s): native, entry %s, imports allowed, version 1.0.0.0%s" %
          (path, arch, entry_name, ", unwind data for every function" if image.pe32plus else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
