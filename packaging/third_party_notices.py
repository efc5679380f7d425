#!/usr/bin/env python3
"""The licence notices of what the Windows images link statically, taken from this build
machine's own copyright files of those libraries (Debian's), so that they are the texts of
the very versions linked in:
  - the C and C++ run-time (libstdc++, libgcc): the GCC Runtime Library Exception;
  - POSIX threads for Windows (winpthreads), which std::thread takes;
  - the JSON library the zuno tool's profiles use.

    third_party_notices.py OUT.txt
    third_party_notices.py --debian OURS OUT   (the Debian package's copyright file: ours,
                                                then the JSON library's paragraphs)
"""
import re
import sys

GCC = "/usr/share/doc/gcc-mingw-w64-base/copyright"
MINGW = "/usr/share/doc/mingw-w64-common/copyright"
JSON = "/usr/share/doc/nlohmann-json3-dev/copyright"


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def paragraphs(text):
    return [p for p in re.split(r"\n\s*\n", text) if p.strip()]


def field(paragraph, name):
    match = re.search(r"^%s:(.*(?:\n[ \t].*)*)" % name, paragraph, re.M)
    return match.group(1).strip() if match else None


def machine_readable(path, files_pattern):
    """The Files paragraphs whose Files match, and the License paragraphs they name."""
    chosen, names = [], set()
    all_paragraphs = paragraphs(read(path))
    for p in all_paragraphs:
        files = field(p, "Files")
        if files and re.search(files_pattern, files):
            chosen.append(p)
            names.add(field(p, "License").split("\n")[0].strip())
    for p in all_paragraphs:
        if field(p, "Files") is None and field(p, "License") is not None:
            if field(p, "License").split("\n")[0].strip() in names:
                chosen.append(p)
    if not chosen:
        sys.exit("%s: nothing matches %s" % (path, files_pattern))
    return "\n\n".join(chosen)


def runtime_exception():
    text = read(GCC)
    start = text.find("GCC RUNTIME LIBRARY EXCEPTION")
    end = text.find("\n\n\n", start)
    if start < 0 or end < 0:
        sys.exit("%s: no GCC Runtime Library Exception" % GCC)
    return text[start:end]


def debian(ours, out):
    """Our machine-readable copyright file with the JSON library's paragraphs after it (the
    Linux zuno compiles it in too), their Files under third-party/json/."""
    text = read(ours).rstrip("\n")
    for p in machine_readable(JSON, r"^(\*|include/)").split("\n\n"):
        files = field(p, "Files")
        if files is not None:
            moved = " ".join("third-party/json/" + f for f in files.split())
            p = re.sub(r"^Files:.*(?:\n[ \t].*)*", "Files: " + moved, p, count=1, flags=re.M)
            p += "\nComment: compiled into zuno from Debian's nlohmann-json3-dev"
        text += "\n\n" + p
    with open(out, "w", encoding="utf-8") as f:
        f.write(text + "\n")


def main():
    if sys.argv[1] == "--debian":
        debian(sys.argv[2], sys.argv[3])
        return
    sections = [
        ("The C and C++ run-time (libstdc++, libgcc), linked into every program: GNU GPL "
         "version 3 with the GCC Runtime Library Exception, version 3.1", runtime_exception()),
        ("POSIX threads for Windows (winpthreads), linked into every program",
         machine_readable(MINGW, r"winpthreads/(\*|include|src/(?!libgcc))")),
        ("The JSON library, linked into zuno.exe",
         machine_readable(JSON, r"^(\*|include/)")),
    ]
    out = ["ZUNO manager: licence notices of the libraries the programs link statically", ""]
    for title, body in sections:
        out += ["=" * 78, title, "=" * 78, "", body.strip(), ""]
    with open(sys.argv[1], "w", encoding="utf-8", newline="\r\n") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    main()
