#!/usr/bin/env python3
"""Checks that every program and library of the staged image is stripped (no symbol
table, no debug sections) and that its debug file, which its .gnu_debuglink section
names, is kept in the build's debug folder at the same relative path.

  check_stripped.py --readelf READELF --debug-dir DEBUG_DIR IMAGE_DIR
"""

import argparse
import os
import re
import subprocess
import sys

SECTION = re.compile(r"^\s*\[\s*\d+\]\s+(\S+)", re.MULTILINE)


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def sections(readelf, path):
    out = subprocess.run([readelf, "-W", "-S", path], capture_output=True, text=True, errors="replace", check=True)
    return set(SECTION.findall(out.stdout))


def debuglink(readelf, path):
    out = subprocess.run([readelf, "-W", "--string-dump=.gnu_debuglink", path],
                         capture_output=True, text=True, errors="replace")
    names = re.findall(r"\]\s+(\S+\.debug)", out.stdout)
    return names[0] if names else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--readelf", default="readelf")
    parser.add_argument("--debug-dir", required=True)
    parser.add_argument("image")
    args = parser.parse_args()

    faults = []
    checked = 0
    for folder in ("system/bin", "system/lib", "system/vendor/lib"):
        for name in sorted(os.listdir(os.path.join(args.image, folder))):
            relative = os.path.join(folder, name)
            path = os.path.join(args.image, relative)
            if not os.path.isfile(path) or not is_elf(path):
                continue
            checked += 1
            found = sections(args.readelf, path)
            for kept in sorted(found & {".symtab", ".debug_info", ".debug_line"}):
                faults.append(f"{relative}: not stripped, has {kept}")
            link = debuglink(args.readelf, path)
            if link is None:
                faults.append(f"{relative}: no .gnu_debuglink")
            elif not os.path.isfile(os.path.join(args.debug_dir, folder, link)):
                faults.append(f"{relative}: debug file {folder}/{link} missing in {args.debug_dir}")
    for fault in faults:
        print(fault)
    if checked == 0:
        print(f"no programs or libraries in {args.image}")
        return 1
    print(f"{checked} files checked, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
