#!/usr/bin/env python3
"""The image of the fua boot's disk: the synchronous direct write at 1 MiB
reached the medium, the plain direct write at 2 MiB stayed in the volatile
cache that the reset without shutdown dropped."""
import sys

MiB = 1 << 20


def main():
    with open(sys.argv[1], "rb") as f:
        f.seek(MiB)
        synced = f.read(4096)
        f.seek(2 * MiB)
        unsynced = f.read(4096)
    want = (b"NORVA-FUA" * 456)[:4096]
    bad = []
    if synced != want:
        bad.append("the synchronous write at 1 MiB is not on the medium")
    if b"NORVA-NOSYNC" in unsynced:
        bad.append("the cached write at 2 MiB reached the medium")
    for b in bad:
        print("fua image:", b)
    if not bad:
        print("fua image: 1 MiB holds the synchronous write, 2 MiB is blank")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
