#!/usr/bin/env python3
"""Copies a 32-bit big-endian ELF image, moving the physical address of every
loadable segment by an offset, so that the loader places the kernel away
from physical 0.

    move_image.py IN OUT OFFSET
"""
import struct
import sys


def main():
    src, dst, offset = sys.argv[1], sys.argv[2], int(sys.argv[3], 0)
    data = bytearray(open(src, "rb").read())
    if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 2:
        sys.exit("move_image.py: %s is not a 32-bit big-endian ELF file" % src)
    phoff = struct.unpack_from(">I", data, 28)[0]
    phentsize, phnum = struct.unpack_from(">HH", data, 42)
    for i in range(phnum):
        entry = phoff + i * phentsize
        if struct.unpack_from(">I", data, entry)[0] == 1:  # PT_LOAD
            paddr = struct.unpack_from(">I", data, entry + 12)[0]
            struct.pack_into(">I", data, entry + 12, (paddr + offset) & 0xffffffff)
    open(dst, "wb").write(data)


if __name__ == "__main__":
    main()
