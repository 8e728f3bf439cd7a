#!/usr/bin/env python3
"""Checks a staged handset image against what the handset offers at API level 23.

Every program in system/bin and every library in system/vendor/lib may need only
the handset's platform libraries or libraries shipped in the image, and may call
only C functions of the handset's C library at API 23 (libc, libm, libdl), the
platform entry points the programs use, or what the image's own libraries define. C++ runtime and compiler helpers are not
checked here: the handset's C++ runtime is a different library anyway.

  check_image.py --readelf READELF --functions api23-libc-functions.txt IMAGE_DIR

Prints one line per fault ("system/bin/x: calls strchrnul, ...") and exits 1 when
there is any; exits 2 when the check itself cannot run.
"""

import argparse
import os
import re
import subprocess
import sys

# Platform libraries by the names a Debian build links them under, and the
# handset's own names of the same libraries.
PLATFORM_LIBRARIES = {
    # C library, math and loader libraries (glibc splits the C library up).
    "libc.so.6", "libpthread.so.0", "librt.so.1", "libm.so.6", "libdl.so.2",
    "ld-linux-armhf.so.3", "ld-linux-x86-64.so.2",
    "libc.so", "libm.so", "libdl.so",
    # C++ runtime and compiler support.
    "libstdc++.so.6", "libgcc_s.so.1", "libc++.so.1", "libc++abi.so.1", "libunwind.so.1",
    "libc++.so",
    # The platform's own libraries.
    "liblog.so", "libcutils.so", "libhardware.so", "libft.so", "libyuv.so", "libyuv.so.0",
}

# Functions of the platform's own libraries that the programs call.
PLATFORM_ENTRY_POINTS = {
    "__android_log_write", "__android_log_print", "property_get", "hw_get_module",
    "ft_camera_preview", "I420Scale",
}

# Symbol versions of the C++ runtime and of the compiler's support library, and the
# prefixes of their C-named functions (exceptions, unwinding, RTTI), which libc++
# leaves unversioned.
CXX_RUNTIME_VERSIONS = ("GLIBCXX_", "CXXABI_", "GCC_")
CXX_RUNTIME_PREFIXES = ("_Z", "__cxa_", "__gxx_", "_Unwind_", "__dynamic_cast",
                        "__aeabi_unwind_cpp_", "__gnu_unwind_")

# Weak references that glibc's start files leave open for optional toolchain
# features (profiling, transactional memory); nothing calls them unless present.
STARTUP_HOOKS = {
    "__gmon_start__", "_ITM_registerTMCloneTable", "_ITM_deregisterTMCloneTable",
    "_Jv_RegisterClasses",
}

# References that libstdc++'s inline code puts into every program; the handset's
# C++ runtime has its own.
CXX_RUNTIME_C_REFERENCES = {"__libc_single_threaded"}

# Compiler helpers that glibc's loader provides: thread_local access from
# position-independent code. Below API 29 the handset's compiler emulates
# thread_local with a helper of its own runtime instead.
COMPILER_HELPERS = {"__tls_get_addr"}

# glibc's names for what the source called, as the handset's C library names it.
GLIBC_ALIASES = {
    "__libc_start_main": "__libc_init",  # program start-up
    "__errno_location": "__errno",       # errno
    "__assert_fail": "__assert2",        # assert()
    "__xstat": "stat", "__lxstat": "lstat", "__fxstat": "fstat", "__fxstatat": "fstatat",
    "__xstat64": "stat64", "__lxstat64": "lstat64", "__fxstat64": "fstat64",
    "__fxstatat64": "fstatat64",
}
GLIBC_PREFIXES = ("__isoc99_", "__isoc23_")  # C99/C23 scanf variants: sscanf, fscanf, ...

SYMBOL_LINE = re.compile(
    r"^\s*\d+:\s+[0-9a-f]+\s+(?:0x[0-9a-f]+|\d+)\s+(\w+)\s+(\w+)\s+\w+\s+(\w+)\s+(\S+)")
NEEDED_LINE = re.compile(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]")


def readelf(tool, flags, path):
    result = subprocess.run([tool, "-W", *flags, path], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{tool} {' '.join(flags)} {path} failed: {result.stderr.strip()}")
    return result.stdout


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def c_function_name(name, version, allowed):
    """The name under which the handset's C library offers `name`, or None when the
    symbol is not a C library symbol to check."""
    if version.startswith(CXX_RUNTIME_VERSIONS):
        return None
    if name in allowed:
        return name
    if name.startswith(CXX_RUNTIME_PREFIXES):
        return None
    if name in STARTUP_HOOKS or name in CXX_RUNTIME_C_REFERENCES or name in COMPILER_HELPERS:
        return None
    if name in GLIBC_ALIASES:
        return GLIBC_ALIASES[name]
    for prefix in GLIBC_PREFIXES:
        if name.startswith(prefix):
            return name[len(prefix):]
    return name


def dynamic_symbols(tool, path, undefined):
    """(name, version) of every undefined, or else every defined global, dynamic symbol."""
    symbols = []
    for line in readelf(tool, ["--dyn-syms"], path).splitlines():
        m = SYMBOL_LINE.match(line)
        if not m or (m.group(3) == "UND") != undefined or m.group(2) == "LOCAL":
            continue
        name, _, version = m.group(4).partition("@")
        version = version.lstrip("@")
        if name:
            symbols.append((name, version))
    return symbols


def shipped_libraries(image):
    """Names of the libraries anywhere in the image, and the paths of those that are
    not stand-ins of platform libraries."""
    names, own = set(), []
    for root, _, files in os.walk(os.path.join(image, "system")):
        for f in files:
            path = os.path.join(root, f)
            if ".so" in f and os.path.isfile(path) and is_elf(path):
                names.add(f)
                if f not in PLATFORM_LIBRARIES:
                    own.append(path)
    return names, own


def check_file(tool, image, relative, allowed, shipped):
    faults = []
    path = os.path.join(image, relative)
    for needed in NEEDED_LINE.findall(readelf(tool, ["--dynamic"], path)):
        if needed not in PLATFORM_LIBRARIES and needed not in shipped:
            faults.append(f"{relative}: needs {needed}, which is neither a platform library "
                          "of the handset nor shipped in the image")
    for name, version in dynamic_symbols(tool, path, undefined=True):
        function = c_function_name(name, version, allowed)
        if function is None or function in allowed:
            continue
        called = function if function == name else f"{function} (as {name})"
        faults.append(f"{relative}: calls {called}, which is neither in the handset's "
                      "C library at API 23 nor a platform entry point nor defined in the image")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--readelf", default="readelf")
    parser.add_argument("--functions", required=True,
                        help="the C library's functions at API 23, one a line, # comments")
    parser.add_argument("image", help="the staged image (holds system/)")
    args = parser.parse_args()

    try:
        with open(args.functions) as f:
            allowed = {line.strip() for line in f if line.strip() and not line.startswith("#")}
    except OSError as e:
        print(f"cannot read the list of API 23 functions: {e}", file=sys.stderr)
        return 2
    allowed |= PLATFORM_ENTRY_POINTS

    files = []
    for folder in ("system/bin", "system/vendor/lib"):
        directory = os.path.join(args.image, folder)
        if not os.path.isdir(directory):
            print(f"{directory}: no such folder; is the image staged?", file=sys.stderr)
            return 2
        for name in sorted(os.listdir(directory)):
            path = os.path.join(directory, name)
            if os.path.isfile(path) and is_elf(path):
                files.append(f"{folder}/{name}")
    if not files:
        print(f"{args.image}: no programs or vendor libraries to check", file=sys.stderr)
        return 2

    faults = []
    try:
        # What the image's own libraries define may be called as well.
        shipped, own_libraries = shipped_libraries(args.image)
        for path in own_libraries:
            allowed |= {name for name, _ in dynamic_symbols(args.readelf, path, undefined=False)}
        for relative in files:
            faults += check_file(args.readelf, args.image, relative, allowed, shipped)
    except RuntimeError as e:
        print(e, file=sys.stderr)
        return 2
    for fault in faults:
        print(fault)
    print(f"{len(files)} files checked, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
