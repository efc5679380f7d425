#!/usr/bin/env python3
"""The code's layers as the includes draw them, against the README's folder table.

Each source file belongs to the folder of the README's layout table that holds it (the
longest match); an include of a file of the tree is an arrow from its folder to the
included file's folder. The table lists folders from the top layer down, so an arrow to a
folder higher in the table points up. Prints the folders with their lines of code, the
arrows between them and every arrow that points up with the includes behind it; exits 1
when one does.

    python3 scripts/layers.py [ROOT]
"""
import re
import sys
from collections import defaultdict
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCES = {".h", ".cpp"}


def table_folders(readme):
    """The code folders of the layout table, top layer first."""
    text = readme.read_text(encoding="utf-8")
    section = text.split("## Layout", 1)[1].split("\n## ", 1)[0]
    folders = []
    for line in section.splitlines():
        if not line.startswith("| `"):
            continue
        first_cell = line.split("|")[1]
        folders.extend(f.rstrip("/") for f in re.findall(r"`([^`]+/)`", first_cell))
    return folders


def folder_of(path, folders):
    best = None
    for folder in folders:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def main():
    root = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent)
    folders = table_folders(root / "README.md")
    rank = {folder: i for i, folder in enumerate(folders)}
    lines = defaultdict(int)
    arrows = defaultdict(list)  # (from, to) -> ["file: include", ...]
    unplaced = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in SOURCES or not path.is_file():
            continue
        relative = path.relative_to(root).as_posix()
        if relative.startswith(("build", ".git")):
            continue
        here = folder_of(relative, folders)
        if here is None:
            unplaced.append(relative)
            continue
        text = path.read_text(encoding="utf-8", errors="replace").splitlines()
        lines[here] += len(text)
        for line in text:
            match = INCLUDE.match(line)
            if not match or not (root / match.group(1)).is_file():
                continue
            there = folder_of(match.group(1), folders)
            if there is not None and there != here:
                arrows[(here, there)].append(f"{relative}: {match.group(1)}")

    print(f"{len(folders)} folders, {len(arrows)} arrows between them")
    for folder in folders:
        print(f"  {folder:28} {lines[folder]:6} lines")
    up = [(a, b) for (a, b) in arrows if rank[b] < rank[a]]
    for a, b in sorted(arrows, key=lambda pair: (rank[pair[0]], rank[pair[1]])):
        print(f"  {a} -> {b}{'   POINTS UP' if (a, b) in up else ''}")
    for path in unplaced:
        print(f"not in the table: {path}")
    print(f"{len(up)} arrows point up")
    for a, b in up:
        for include in arrows[(a, b)]:
            print(f"  up: {include}")
    return 1 if up or unplaced else 0


if __name__ == "__main__":
    sys.exit(main())
