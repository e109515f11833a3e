#!/usr/bin/env python3
"""Checks the exported-symbol table of a linked kernel image: entries of
three big-endian words (value, name, namespace) between the image's table
bounds, names strictly increasing in byte order (the kernel searches the
table by halving), every value the address of the symbol of that name, and
every namespace pointer naming a string."""
import argparse
import struct
import subprocess
import sys


def sections(data):
    shoff, = struct.unpack_from(">I", data, 32)
    shnum, = struct.unpack_from(">H", data, 48)
    out = []
    for i in range(shnum):
        _, typ, _, addr, off, size = struct.unpack_from(">6I", data, shoff + 40 * i)
        if addr and typ != 8:
            out.append((addr, off, size))
    return out


def reader(data):
    secs = sections(data)

    def at(addr, n):
        for base, off, size in secs:
            if base <= addr and addr + n <= base + size:
                return data[off + addr - base: off + addr - base + n]
        sys.exit(f"address {addr:#x} is in no loaded section")

    def string(addr):
        out = b""
        while True:
            c = at(addr + len(out), 1)
            if c == b"\0":
                return out
            out += c
    return at, string


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nm", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--min", type=int, default=1, help="fewest entries expected")
    args = ap.parse_args()
    syms = {}
    for line in subprocess.run([args.nm, args.image], capture_output=True, text=True,
                               check=True).stdout.splitlines():
        parts = line.split()
        if len(parts) == 3:
            syms.setdefault(parts[2], int(parts[0], 16))
    start, stop = syms["__start_kernel_exports"], syms["__stop_kernel_exports"]
    if (stop - start) % 12:
        sys.exit(f"table of {stop - start} bytes is no whole number of entries")
    data = open(args.image, "rb").read()
    at, string = reader(data)
    prev = None
    count = (stop - start) // 12
    for i in range(count):
        value, name_p, ns_p = struct.unpack(">3I", at(start + 12 * i, 12))
        name = string(name_p)
        string(ns_p)
        if prev is not None and not prev < name:
            sys.exit(f"entry {i} {name!r} does not follow {prev!r}")
        if syms.get(name.decode()) != value:
            sys.exit(f"entry {i} {name!r} holds {value:#x}, the symbol is elsewhere")
        prev = name
    if count < args.min:
        sys.exit(f"{count} entries, expected at least {args.min}")
    print(f"{count} exported symbols, sorted")


if __name__ == "__main__":
    main()
