#!/usr/bin/env python3
"""Every program under the user root is a static big-endian 32-bit PowerPC
executable: no interpreter, no dynamic section, and an entry point inside
an executable loadable segment below the user address limit."""
import argparse
import os
import re
import subprocess
import sys

USER_LIMIT = 0xAFC00000
EXPECTED = ["init", "bin/sh", "bin/runtests", "tests/libc", "tests/console",
            "tests/processes", "tests/execve", "tests/memory", "tests/files",
            "tests/signals", "tests/time", "tests/pipes", "tests/fails", "bench/fork_round"]


def problems(readelf, path):
    out = subprocess.run([readelf, "--file-header", "--program-headers", "--wide", path],
                         check=True, capture_output=True, text=True).stdout
    found = []
    header = {}
    for line in out.splitlines():
        m = re.match(r"\s*([A-Za-z ]+):\s+(.*)$", line)
        if m:
            header.setdefault(m.group(1).strip(), m.group(2).strip())
    for key, want in [("Class", "ELF32"), ("Data", "2's complement, big endian"),
                      ("Machine", "PowerPC"), ("Type", "EXEC (Executable file)")]:
        if header.get(key) != want:
            found.append(f"{key} is {header.get(key)!r}, not {want!r}")
    entry = int(header.get("Entry point address", "0"), 16)
    inside = False
    loads = 0
    for line in out.splitlines():
        fields = line.split()
        if not fields:
            continue
        if fields[0] in ("INTERP", "DYNAMIC"):
            found.append(f"has a {fields[0]} segment")
        if fields[0] == "LOAD":
            loads += 1
            vaddr, memsz = int(fields[2], 16), int(fields[5], 16)
            flags = "".join(fields[6:-1])
            if vaddr + memsz > USER_LIMIT:
                found.append(f"segment at {vaddr:#x} reaches past the user limit")
            if "E" in flags and vaddr <= entry < vaddr + memsz:
                inside = True
    if not loads:
        found.append("no loadable segment")
    if not inside:
        found.append(f"entry {entry:#x} is in no executable segment")
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--readelf", required=True)
    ap.add_argument("root")
    args = ap.parse_args()
    failed = 0
    for name in EXPECTED:
        path = os.path.join(args.root, name)
        found = ["missing"] if not os.path.isfile(path) else problems(args.readelf, path)
        for p in found:
            print(f"{name}: {p}")
        failed += bool(found)
    print(f"{len(EXPECTED) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
