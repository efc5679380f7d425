#!/usr/bin/env python3
"""Writes the manual page of zuno(1) or zuno-adapter-emulator(1) from the program's own help
text, so that the manual says what --help says.

    make_manpage.py PROGRAM OUT VERSION
"""
import os
import subprocess
import sys


def roff(text):
    return text.replace("\\", "\\e").replace("-", "\\-")


# What the help text does not say: the one-line summary, the synopsis, the environment.
PAGES = {
    "zuno": {
        "summary": None,  # the help's first line after " - "
        "synopsis": ["[\\fB\\-q\\fR|\\fB\\-v\\fR] \\fICOMMAND\\fR [\\fIARGS\\fR]"],
        "environment": [("ZUNO_EMULATOR",
                         "the socket of the adapter emulator to use instead of the hardware")],
        "see": "ZUNO_Updater(1), zuno\\-adapter\\-emulator(1)",
    },
    "zuno-adapter-emulator": {
        "summary": "an emulated ZUNO adapter on a virtual USB cable, to run the ZUNO manager "
                   "without hardware",
        "synopsis": ["\\fB\\-\\-socket\\fR \\fIPATH\\fR \\fB\\-\\-state\\fR \\fIFILE\\fR "
                     "[\\fIOPTIONS\\fR]",
                     "\\fBcontrol\\fR \\fIPATH\\fR \\fICOMMAND\\fR..."],
        "environment": [],
        "see": "ZUNO_Updater(1), zuno(1)",
    },
}


def main():
    program, out, version = sys.argv[1], sys.argv[2], sys.argv[3]
    name = os.path.basename(program)
    about = PAGES[name]
    help_text = subprocess.run([program, "--help"], capture_output=True, text=True,
                               check=True).stdout
    lines = help_text.splitlines()
    summary = about["summary"] or lines[0].split(" - ", 1)[1]
    body = lines[1:] if about["summary"] is None else lines
    page = ['.TH %s 1 "" "ZUNO manager %s" "User Commands"' % (roff(name.upper()), version),
            ".SH NAME", roff(name) + " \\- " + roff(summary), ".SH SYNOPSIS"]
    for i, synopsis in enumerate(about["synopsis"]):
        if i > 0:
            page.append(".br")
        page += [".B " + roff(name), synopsis]
    page += [".SH DESCRIPTION", ".nf"]
    page += [roff(line) for line in body]
    page.append(".fi")
    if about["environment"]:
        page.append(".SH ENVIRONMENT")
        for variable, meaning in about["environment"]:
            page += [".TP", ".B " + variable, meaning]
    page += [".SH SEE ALSO", about["see"]]
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(page) + "\n")


if __name__ == "__main__":
    main()
