#!/usr/bin/env python3
"""Writes the console's device tree as a boot loader passes it with an
initial RAM image: /chosen bootargs, and norva,initrd-start and
norva,initrd-end covering exactly the image's bytes at START.

    initrd_dtb.py DTC FDTPUT DTS IMAGE START OUT BOOTARGS
"""
import os
import subprocess
import sys


def main():
    if len(sys.argv) != 8:
        print(__doc__, file=sys.stderr)
        return 2
    dtc, fdtput, dts, image, start, out, bootargs = sys.argv[1:]
    start = int(start, 0)
    end = start + os.path.getsize(image)
    for cmd in ([dtc, "-q", "-I", "dts", "-O", "dtb", "-o", out, dts],
                [fdtput, "-t", "s", out, "/chosen", "bootargs", bootargs],
                [fdtput, "-t", "x", out, "/chosen", "norva,initrd-start", "%x" % start],
                [fdtput, "-t", "x", out, "/chosen", "norva,initrd-end", "%x" % end]):
        subprocess.run(cmd, check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
