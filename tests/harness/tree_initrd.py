#!/usr/bin/env python3
"""Adds an initial RAM image's place to a device tree, as a boot loader
passes it: /chosen norva,initrd-start and norva,initrd-end covering exactly
the image's bytes at START (where the simulator's --load puts them).

    tree_initrd.py FDTPUT IMAGE START DTB
"""
import os
import subprocess
import sys


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    fdtput, image, start, dtb = sys.argv[1:]
    start = int(start, 0)
    end = start + os.path.getsize(image)
    for name, value in (("norva,initrd-start", start), ("norva,initrd-end", end)):
        subprocess.run([fdtput, "-t", "x", dtb, "/chosen", name, "%x" % value], check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
