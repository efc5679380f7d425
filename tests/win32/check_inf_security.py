#!/usr/bin/env python3
"""Checks that a driver package's INF gives the device its own security: the hardware
section's registry lines set Security (system and administrators all, interactive users
read and write) and DeviceCharacteristics with FILE_DEVICE_SECURE_OPEN.

usage: check_inf_security.py INF...
"""
import re
import sys

SECURITY = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)"
FILE_DEVICE_SECURE_OPEN = 0x100


def sections(text):
    found, name = {}, None
    for raw in text.splitlines():
        line = raw.split(';', 1)[0].strip() if not raw.lstrip().startswith('HKR') else raw.strip()
        if line.startswith('[') and line.endswith(']'):
            name = line[1:-1].strip().lower()
            found.setdefault(name, [])
        elif line and name is not None:
            found[name].append(line)
    return found


def registry_lines(found, install):
    hw = found.get(install.lower() + '.nt.hw', [])
    lines = []
    for entry in hw:
        key, _, value = entry.partition('=')
        if key.strip().lower() == 'addreg':
            for section in value.split(','):
                lines += found.get(section.strip().lower(), [])
    return lines


def check(path):
    text = open(path, encoding='utf-8-sig').read()
    found = sections(text)
    installs = set()
    for name, lines in found.items():
        if name.startswith('zuno.nt'):
            for line in lines:
                installs.add(line.split('=', 1)[1].split(',')[0].strip())
    problems = []
    if not installs:
        problems.append('no model section names an install section')
    for install in sorted(installs):
        fields = [[f.strip() for f in re.split(r',(?=(?:[^"]*"[^"]*")*[^"]*$)', line)]
                  for line in registry_lines(found, install)]
        security = [f for f in fields if len(f) >= 5 and f[2].strip('"').lower() == 'security']
        characteristics = [f for f in fields
                           if len(f) >= 5 and f[2].strip('"').lower() == 'devicecharacteristics']
        if not security or security[0][4].strip('"') != SECURITY:
            problems.append(f'{install}: Security is not {SECURITY}: {security}')
        if not characteristics or int(characteristics[0][3], 0) & 0xFFFF != 0x0001 or \
                not int(characteristics[0][4], 0) & FILE_DEVICE_SECURE_OPEN:
            problems.append(f'{install}: no DWORD DeviceCharacteristics with '
                            f'FILE_DEVICE_SECURE_OPEN: {characteristics}')
    return problems


def main():
    failed = False
    for path in sys.argv[1:]:
        for problem in check(path):
            print(f'{path}: {problem}')
            failed = True
    if not failed:
        print(f'{len(sys.argv) - 1} INF(s): the device has its own security and a secure open')
    return 1 if failed or len(sys.argv) < 2 else 0


if __name__ == '__main__':
    sys.exit(main())
