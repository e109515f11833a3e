#!/usr/bin/env python3
"""The image of the fsync boot's disk: the write made durable by fsync at
1 MiB is on the medium; the one written by sync_file_range at 2 MiB stayed
in the volatile cache the reset without shutdown dropped; the dirty one at
3 MiB never left the page cache."""
import sys

MiB = 1 << 20


def main():
    with open(sys.argv[1], "rb") as f:
        areas = []
        for n in (1, 2, 3):
            f.seek(n * MiB)
            areas.append(f.read(4096))
    want = (b"NORVA-SYNCED" * 342)[:4096]
    bad = []
    if areas[0] != want:
        bad.append("the fsynced write at 1 MiB is not on the medium")
    if b"NORVA-RANGE" in areas[1]:
        bad.append("the range-synced write at 2 MiB got past the volatile cache")
    if b"NORVA-DIRTY" in areas[2]:
        bad.append("the dirty write at 3 MiB reached the medium")
    for b in bad:
        print("fsync image:", b)
    if not bad:
        print("fsync image: 1 MiB holds the fsynced write, 2 and 3 MiB are blank")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
