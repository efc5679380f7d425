#!/usr/bin/env python3
"""Writes zuno(1) from the tool's own help text, so the manual says what --help says."""
import subprocess
import sys


def roff(text):
    return text.replace("\\", "\\e").replace("-", "\\-")


def main():
    tool, out = sys.argv[1], sys.argv[2]
    help_text = subprocess.run([tool, "--help"], capture_output=True, text=True,
                               check=True).stdout
    version = subprocess.run([tool, "--version"], capture_output=True, text=True,
                             check=True).stdout.split()[-1]
    lines = help_text.splitlines()
    page = [
        '.TH ZUNO 1 "" "zuno %s" "User Commands"' % version,
        ".SH NAME",
        "zuno \\- " + roff(lines[0].split(" - ", 1)[1]),
        ".SH SYNOPSIS",
        ".B zuno",
        "[\\fB\\-q\\fR|\\fB\\-v\\fR] \\fICOMMAND\\fR [\\fIARGS\\fR]",
        ".SH DESCRIPTION",
        ".nf",
    ]
    page += [roff(l) for l in lines[1:]]
    page += [".fi", ".SH ENVIRONMENT", ".TP", ".B ZUNO_EMULATOR",
             "the socket of the adapter emulator to use instead of the hardware",
             ".SH SEE ALSO", "ZUNO_Updater, zuno\\-adapter\\-emulator(1)"]
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(page) + "\n")


if __name__ == "__main__":
    main()
