#!/usr/bin/env python3
"""Runs a command with END+N / END-N arguments replaced by the address N
bytes after (before) the end of the boot wrapper image named by --image: the
first address past its loaded segment, where its heap begins.

    at_end.py --image BOOT.elf COMMAND ARGS...
"""
import os
import struct
import sys


def image_end(path):
    elf = open(path, "rb").read()
    phoff, = struct.unpack(">I", elf[28:32])
    phentsize, phnum = struct.unpack(">HH", elf[42:46])
    ends = []
    for i in range(phnum):
        p_type, _off, vaddr, _paddr, _filesz, memsz = struct.unpack(
            ">IIIIII", elf[phoff + i * phentsize:phoff + i * phentsize + 24])
        if p_type == 1:
            ends.append(vaddr + memsz)
    return max(ends)


def main():
    if sys.argv[1] != "--image":
        sys.exit(__doc__)
    end = image_end(sys.argv[2])
    args = []
    for a in sys.argv[3:]:
        if a.startswith("END+") or a.startswith("END-"):
            delta = int(a[4:], 0)
            a = "0x%08x" % (end + delta if a[3] == "+" else end - delta)
        args.append(a)
    os.execvp(args[0], args)


if __name__ == "__main__":
    main()
