#!/usr/bin/env python3
"""One boot of /tests/ext4wb over a fresh ext4 volume of 1 KiB blocks made
here. Passes when the boot prints "ext4wb: N checks, 0 failed" with no
kernel warning and, on the volume: /tail maps blocks 0-1 only and its block
1 holds the file's last 476 bytes followed by zeros (the mapping's bytes past
the size never reached the disk); /holes maps blocks 1 and 3 only; /big maps
blocks 0-2999 in written extents; /over
maps blocks 0-6; every extent is written (none left unwritten after its data
went out); dumps equal what was written; e2fsck -fn finds it clean.

Usage: ext4wb_check.py SIM BOOT DTB WORKDIR"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ext4"))
from ext4_boot_check import boot, fsck_clean, mkfs, run, verdict  # noqa: E402

KB = 1024


def pattern(k, seed):
    return (k // KB * 7 + k % 251 + seed * 31) % 255 + 1


# (size, ranges (from, to, seed), blocks mapped), as in user/tests/ext4wb.cc.
FILES = {
    "/tail": (1500, ((0, 1500, 1),), set(range(2))),
    "/holes": (4 * KB, ((1 * KB, 2 * KB, 2), (3 * KB, 4 * KB, 3)), {1, 3}),
    "/big": (3000 * KB, ((0, 3000 * KB, 4),), set(range(3000))),
    "/over": (7 * KB, ((0, 4 * KB, 5), (1 * KB, 2 * KB, 6), (4 * KB, 7 * KB, 7)),
              set(range(7))),
}


def leaf_extents(text):
    """(first, last, physical first, unwritten) of every leaf extent in debugfs "ex"."""
    got = []
    for m in re.finditer(r"^\s*(\d+)/\s*(\d+)\s+\d+/\s*\d+\s+(\d+)\s+-\s+(\d+)\s+"
                         r"(\d+)\s+-\s+\d+\s+\d+[ \t]*(\S*)[ \t]*$", text, re.M):
        if m.group(1) == m.group(2):
            got.append((int(m.group(3)), int(m.group(4)), int(m.group(5)),
                        m.group(6) == "Uninit"))
    return got


def want_bytes(size, ranges):
    want = bytearray(size)
    for a, z, seed in ranges:
        for k in range(a, z):
            want[k] = pattern(k, seed)
    return bytes(want)


def main():
    sim, boot_elf, dtb, work = sys.argv[1:5]
    bad = []
    tda = os.path.join(work, "ext4wb.tda.img")
    mkfs(tda, "32M", "-b", "1024")
    boot("ext4wb", sim, boot_elf, dtb, (tda,), bad)
    for path, (size, ranges, blocks) in FILES.items():
        _, text = run("debugfs", "-R", "ex %s" % path, tda)
        ext = leaf_extents(text)
        mapped = set()
        for first, last, _, uninit in ext:
            mapped.update(range(first, last + 1))
            if uninit:
                bad.append("%s: blocks %d-%d left unwritten:\n%s" % (path, first, last, text))
        if mapped != blocks:
            bad.append("%s maps %s, want %s:\n%s" % (path, sorted(mapped)[:20],
                                                     sorted(blocks)[:20], text))
        dump = os.path.join(work, "ext4wb.dump")
        run("debugfs", "-R", "dump %s %s" % (path, dump), tda)
        with open(dump, "rb") as f:
            data = f.read()
        os.unlink(dump)
        if data != want_bytes(size, ranges):
            bad.append("%s does not hold what was written (%d bytes)" % (path, len(data)))
        if path == "/tail" and ext:
            # The last block on disk: the file's bytes, then zeros to the block's end.
            phys = [p + (1 - f) for f, l, p, _ in ext if f <= 1 <= l]
            if phys:
                with open(tda, "rb") as f:
                    f.seek(phys[0] * KB)
                    block = f.read(KB)
                if block != want_bytes(1500, ranges)[KB:] + bytes(KB - (1500 - KB)):
                    bad.append("/tail: bytes past the size reached the disk")
    fsck_clean((tda,), bad)
    return verdict("ext4wb", bad, "delayed data written back, extents mapped and written")


if __name__ == "__main__":
    sys.exit(main())
