#!/usr/bin/env python3
"""Runs check_image.py on small images made of fixture files, one case a row: the
check passes a clean image and fails, naming the file and the function or library,
on each kind of fault."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile


def make_image(root, files):
    """`files`: (path in the image, source file) pairs."""
    for folder in ("system/bin", "system/lib", "system/vendor/lib"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    for inside, source in files:
        shutil.copy(source, os.path.join(root, inside))


def main():
    parser = argparse.ArgumentParser()
    for option in ("checker", "readelf", "functions", "listed", "unlisted", "unlisted_library",
                   "zlib_user", "zlib"):
        parser.add_argument("--" + option.replace("_", "-"), required=True)
    a = parser.parse_args()

    # name, image contents, expected exit status, lines the output must hold
    cases = [
        ("listed functions only", [("system/bin/listed", a.listed)], 0, []),
        ("program calls a function from a later API level",
         [("system/bin/listed", a.listed), ("system/bin/unlisted", a.unlisted)], 1,
         ["system/bin/unlisted: calls strchrnul,"]),
        ("vendor library calls a function from a later API level",
         [("system/bin/listed", a.listed), ("system/vendor/lib/libunlisted.so", a.unlisted_library)],
         1, ["system/vendor/lib/libunlisted.so: calls strchrnul,"]),
        ("program needs a library that is not shipped", [("system/bin/zlib_user", a.zlib_user)], 1,
         ["system/bin/zlib_user: needs libz.so.1,", "system/bin/zlib_user: calls zlibVersion,"]),
        ("the same library shipped in the image",
         [("system/bin/zlib_user", a.zlib_user), ("system/lib/libz.so.1", a.zlib)], 0, []),
        ("nothing staged", [], 2, []),
    ]

    failures = 0
    for name, files, status, lines in cases:
        with tempfile.TemporaryDirectory() as root:
            make_image(root, files)
            run = subprocess.run([sys.executable, a.checker, "--readelf", a.readelf,
                                  "--functions", a.functions, root],
                                 capture_output=True, text=True)
        output = run.stdout.splitlines()
        missing = [l for l in lines if not any(o.startswith(l) for o in output)]
        if run.returncode != status or missing:
            failures += 1
            print(f"FAILED {name}: exit {run.returncode}, expected {status}; missing {missing}\n"
                  f"  stdout: {run.stdout!r}\n  stderr: {run.stderr!r}")
        else:
            print(f"ok     {name}: exit {run.returncode}" +
                  "".join(f"\n         {o}" for o in output if o.startswith("system/")))
    print(f"{len(cases) - failures} of {len(cases)} cases as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
