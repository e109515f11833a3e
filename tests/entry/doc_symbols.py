#!/usr/bin/env python3
"""Checks that the kernel symbols the debugging guide breaks on exist.

    doc_symbols.py NM GUIDE KIMAGE

Every "(gdb) break NAME" example of the guide (an address form "*..." is
skipped) must name a symbol that kimage defines.
"""
import re
import subprocess
import sys


def main():
    nm, guide, image = sys.argv[1:4]
    names = re.findall(r"^\s*\(gdb\) break ([A-Za-z_][A-Za-z0-9_]*)", open(guide).read(), re.M)
    if not names:
        print("%s: no (gdb) break example found" % guide)
        return 1
    out = subprocess.run([nm, "--defined-only", image], check=True, capture_output=True,
                         text=True).stdout
    defined = {line.split()[-1] for line in out.splitlines() if line.split()}
    missing = [n for n in names if n not in defined]
    for n in missing:
        print("%s names %s, which %s does not define" % (guide, n, image))
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
