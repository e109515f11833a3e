#!/usr/bin/env python3
"""Symbol checks of the kernel objects.

host: prepares a combined object of the host test build: the kernel's, or
the boot wrapper's (the same steps with its own prefix and providers).
1. Every global symbol the object defines that a host C or C++ library also
   defines (memcpy, strlen, snprintf, ...) is renamed to <prefix><name>
   (k_<name> for the kernel), so that its versions never replace the host's
   and the tests reach them under the renamed names.
2. The renamed object may reference only the symbols that its providers
   (--hosted: the hosted layer, the wrapper's test support and libraries)
   define and those the compiler runtime provides (a list kept in the
   build); anything else, a host C library symbol above all, fails the build.

console: the combined console kernel object (or a dependency link check)
may leave undefined only the names it is allowed to (--allow patterns); a
name that a host C library defines is never allowed unless listed. With
--strict every undefined name must be allowed, defined by a --provided
object or archive (the libraries and entry code the image links), assigned
by a --linker-script, or named in the --missing list of services still to
be built (a name and its providing area a line). A listed service that the
object now defines is an error too: the commit that provides it deletes its
line, so the list stays the honest gap. With --image, every initialisation
call that the object defines (its __initcall_ table entry) must be in that
linked image as well: none may be left out of the kernel.
"""
import argparse
import collections
import os
import fnmatch
import re
import subprocess
import struct
import sys

HOST_LIBRARIES = [
    "/lib/i386-linux-gnu/libc.so.6",
    "/lib/i386-linux-gnu/libm.so.6",
    "/usr/lib/i386-linux-gnu/libstdc++.so.6",
    "/usr/lib32/libstdc++.so.6",
]


def nm(tool, path, *flags):
    out = subprocess.run([tool, *flags, path], check=True, capture_output=True, text=True).stdout
    return out.splitlines()


def defined_globals(tool, path):
    names = set()
    for line in nm(tool, path, "--defined-only", "--extern-only"):
        parts = line.split()
        if len(parts) >= 3:
            names.add(parts[2].split("@")[0])
    return names


def undefined(tool, path):
    names = set()
    for line in nm(tool, path, "--undefined-only"):
        parts = line.split()
        if parts:
            names.add(parts[-1])
    return names


INITCALL_ENTRY = re.compile(r"__initcall_\w+")


def initcall_entries(tool, path):
    """The initialisation-call table entries defined in an object or image, by name."""
    found = collections.Counter()
    for line in nm(tool, path, "--defined-only"):
        parts = line.split()
        if len(parts) >= 3 and parts[1] in "dD":
            m = INITCALL_ENTRY.search(parts[2])
            if m:
                found[m.group(0)] += 1
    return found


def host_symbols(tool):
    names = set()
    for lib in HOST_LIBRARIES:
        if os.path.exists(lib):
            for line in nm(tool, lib, "-D", "--defined-only"):
                parts = line.split()
                if len(parts) >= 3:
                    names.add(parts[2].split("@")[0])
    return names


def read_patterns(path):
    patterns = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                patterns.append(line)
    return patterns


def read_missing(path):
    """The tracked list of missing services: {name: area}."""
    missing = {}
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            fields = line.split(None, 1)
            if len(fields) < 2:
                raise SystemExit(f"{path}:{number}: a service and its area expected")
            if fields[0] in missing:
                raise SystemExit(f"{path}:{number}: {fields[0]} listed twice")
            missing[fields[0]] = fields[1]
    return missing


LINKER_ASSIGNMENT = re.compile(r"(?:^|[;{\s(])([A-Za-z_][A-Za-z0-9_]*)\s*=[^=]")


def linker_script_symbols(path):
    names = set()
    with open(path) as f:
        text = re.sub(r"/\*.*?\*/", " ", f.read(), flags=re.S)
    for match in LINKER_ASSIGNMENT.finditer(text):
        names.add(match.group(1))
    return names


def console_main(argv):
    ap = argparse.ArgumentParser(prog="kernel_symbols.py console")
    ap.add_argument("--nm", required=True)
    ap.add_argument("--input", required=True)
    ap.add_argument("--allow", action="append", default=[])
    ap.add_argument("--provided", action="append", default=[],
                    help="an object or archive whose definitions the final link supplies")
    ap.add_argument("--linker-script", action="append", default=[])
    ap.add_argument("--missing", help="the tracked list of services still missing")
    ap.add_argument("--stamp")
    ap.add_argument("--strict", action="store_true",
                    help="every undefined symbol must be accounted for")
    ap.add_argument("--image", help="a linked image that must hold every initialisation call")
    args = ap.parse_args(argv)
    patterns = []
    for path in args.allow:
        patterns += read_patterns(path)
    provided = set()
    for path in args.provided:
        provided |= defined_globals(args.nm, path)
    for path in args.linker_script:
        provided |= linker_script_symbols(path)
    missing = read_missing(args.missing) if args.missing else {}
    host_defs = host_symbols(args.nm)
    bad = [n for n in sorted(undefined(args.nm, args.input))
           if (args.strict or n in host_defs)
           and n not in provided and n not in missing
           and not any(fnmatch.fnmatchcase(n, p) for p in patterns)]
    failed = False
    if bad:
        what = "symbols that nothing provides and the missing-service list does not name" \
            if args.strict else "host C library symbols it does not define"
        sys.stderr.write(f"{args.input}: references {what}:\n")
        for name in bad:
            sys.stderr.write(f"  {name}\n")
        failed = True
    built = sorted(set(missing) & (defined_globals(args.nm, args.input) | provided))
    if built:
        sys.stderr.write(f"{args.missing}: lists services that now exist (delete their lines):\n")
        for name in built:
            sys.stderr.write(f"  {name} ({missing[name]})\n")
        failed = True
    if args.image:
        linked = initcall_entries(args.nm, args.image)
        left_out = sorted(name for name, count in initcall_entries(args.nm, args.input).items()
                          if linked[name] < count)
        if left_out:
            sys.stderr.write(f"{args.image}: leaves out initialisation calls of {args.input}:\n")
            for name in left_out:
                sys.stderr.write(f"  {name}\n")
            failed = True
    if failed:
        return 1
    if args.stamp:
        open(args.stamp, "w").close()
    return 0


def identifier_sections(path):
    """Names of an ELF32 object's sections that are C identifiers: the
    linker gives such a section __start_ and __stop_ bounds on request."""
    with open(path, "rb") as f:
        data = f.read()
    order = "<" if data[5] == 1 else ">"
    shoff, = struct.unpack_from(order + "I", data, 32)
    shentsize, shnum, shstrndx = struct.unpack_from(order + "HHH", data, 46)
    def header(i):
        return struct.unpack_from(order + "IIIIII", data, shoff + i * shentsize)
    strtab = header(shstrndx)[4]
    names = set()
    for i in range(shnum):
        off = strtab + header(i)[0]
        name = data[off:data.index(b"\0", off)].decode()
        if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name):
            names.add(name)
    return sorted(names)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "console":
        return console_main(sys.argv[2:])
    if len(sys.argv) > 1 and sys.argv[1] == "host":
        del sys.argv[1]
    ap = argparse.ArgumentParser()
    ap.add_argument("--nm", required=True)
    ap.add_argument("--objcopy", required=True)
    ap.add_argument("--input", required=True)
    ap.add_argument("--output", required=True)
    ap.add_argument("--hosted", action="append", required=True,
                    help="an archive whose definitions the object may reference")
    ap.add_argument("--runtime", required=True)
    ap.add_argument("--renames-out", required=True)
    ap.add_argument("--prefix", default="k_")
    ap.add_argument("--section-bounds-out",
                    help="a linker response file asking for the bounds of every section "
                         "named like an identifier (for a shared object, whose users read them)")
    args = ap.parse_args()

    object_defs = defined_globals(args.nm, args.input)
    host_defs = host_symbols(args.nm)
    clashes = sorted(object_defs & host_defs)
    with open(args.renames_out, "w") as f:
        for name in clashes:
            f.write(f"{name} {args.prefix}{name}\n")
    subprocess.run([args.objcopy, f"--redefine-syms={args.renames_out}", args.input, args.output],
                   check=True)
    if args.section_bounds_out:
        with open(args.section_bounds_out, "w") as f:
            for name in identifier_sections(args.output):
                f.write(f"-Wl,-u,__start_{name} -Wl,-u,__stop_{name}\n")

    patterns = read_patterns(args.runtime)
    hosted_defs = set()
    for path in args.hosted:
        hosted_defs |= defined_globals(args.nm, path)
    bad = []
    for name in sorted(undefined(args.nm, args.output)):
        if name in hosted_defs or any(fnmatch.fnmatchcase(name, p) for p in patterns):
            continue
        bad.append(name)
    if bad:
        sys.stderr.write(f"{args.input}: undefined symbols that neither its providers "
                         "nor the compiler runtime define:\n")
        for name in bad:
            sys.stderr.write(f"  {name}\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
