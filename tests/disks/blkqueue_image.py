#!/usr/bin/env python3
"""The image of tda around blkqueue's boot: `fill` writes a pattern where the
program discards (64 KiB at 1 MiB) and zeroes (1024 bytes at 512), with a
margin; `judge` checks that those ranges read as zeroes afterwards and that
the margins still hold the pattern."""
import sys

PATTERN = b"NORVA-BLKQUEUE-"
MiB = 1 << 20
# (start, length) of each patterned area, and the ranges the program clears in it.
AREAS = [(512, 1536), (MiB - 4096, 64 * 1024 + 8192)]
CLEARED = [(512, 1024), (MiB, 64 * 1024)]


def pattern(start, length):
    rep = PATTERN * (length // len(PATTERN) + 2)
    off = start % len(PATTERN)
    return rep[off:off + length]


def main():
    mode, path = sys.argv[1], sys.argv[2]
    with open(path, "r+b") as f:
        if mode == "fill":
            for start, length in AREAS:
                f.seek(start)
                f.write(pattern(start, length))
            return 0
        bad = []
        for start, length in AREAS:
            f.seek(start)
            data = f.read(length)
            want = bytearray(pattern(start, length))
            for cs, cl in CLEARED:
                lo, hi = max(cs, start), min(cs + cl, start + length)
                if lo < hi:
                    want[lo - start:hi - start] = bytes(hi - lo)
            if data != bytes(want):
                first = next(i for i in range(length) if data[i] != want[i])
                bad.append(f"byte {start + first}: {data[first]:#x}, wanted {want[first]:#x}")
        for b in bad:
            print("tda image:", b)
        print("tda image: discarded and zeroed ranges are zero, the rest intact"
              if not bad else "tda image: wrong")
        return 1 if bad else 0


sys.exit(main())
