#!/usr/bin/env python3
"""Two boots of /tests/ext4conv over a fresh ext4 volume of 1 KiB blocks
made here. The first preallocates /bad; its blocks are then made to fail
(the test disk's bad sectors) for the second, which writes /good, /part
and /bad. Passes when both boots print "ext4conv: N checks, 0 failed" with
no kernel warning, the second logged the failed write, debugfs finds every
block written into /good and /part in a written extent and every block of
/bad still unwritten, the files' data on the volume is what was written,
and e2fsck -fn finds the volume clean.

Usage: ext4conv_check.py SIM BOOT PREPARE_DTB WRITE_DTB WORKDIR"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ext4"))
from ext4_boot_check import boot, fsck_clean, mkfs, run, verdict  # noqa: E402

KB = 1024
SIZES = {"/good": 256 * KB, "/part": 16 * KB, "/bad": 16 * KB}
# Byte ranges written, as in user/tests/ext4conv.cc.
WRITTEN = {"/good": ((0, 32 * KB), (128 * KB, 160 * KB)),
           "/part": ((1 * KB, 2 * KB), (5 * KB + 100, 5 * KB + 300), (9 * KB, 14 * KB + 7)),
           "/bad": ()}


def pattern(k):
    return (k // KB * 13 + k % 241) % 255 + 1


def leaf_extents(text):
    """(first, last, physical first, unwritten) of every leaf extent in debugfs "ex"."""
    got = []
    for m in re.finditer(r"^\s*(\d+)/\s*(\d+)\s+\d+/\s*\d+\s+(\d+)\s+-\s+(\d+)\s+"
                         r"(\d+)\s+-\s+\d+\s+\d+[ \t]*(\S*)[ \t]*$", text, re.M):
        if m.group(1) == m.group(2):
            got.append((int(m.group(3)), int(m.group(4)), int(m.group(5)),
                        m.group(6) == "Uninit"))
    return got


def main():
    sim, boot_elf, prepare_dtb, write_dtb, work = sys.argv[1:6]
    bad = []
    tda = os.path.join(work, "ext4conv.tda.img")
    mkfs(tda, "16M", "-b", "1024")
    boot("ext4conv", sim, boot_elf, prepare_dtb, (tda,), bad)
    _, text = run("debugfs", "-R", "ex /bad", tda)
    ext = leaf_extents(text)
    if len(ext) != 1 or not ext[0][3] or ext[0][1] - ext[0][0] != 15:
        bad.append("/bad is not one unwritten extent of 16 blocks:\n%s" % text)
        return verdict("ext4conv", bad, "")
    sector, count = ext[0][2] * 2, 32
    out = boot("ext4conv", sim, boot_elf, write_dtb, ("%s,bad=%d+%d" % (tda, sector, count),), bad)
    if "I/O error" not in out or "writing to inode" not in out:
        bad.append("the write boot logged no failed data write")
    if "failed to convert unwritten extents" in out:
        bad.append("a failed write was reported as a failed conversion")
    for path, ranges in WRITTEN.items():
        _, text = run("debugfs", "-R", "ex %s" % path, tda)
        ext = leaf_extents(text)
        unwritten = set()
        mapped = set()
        for first, last, _, uninit in ext:
            mapped.update(range(first, last + 1))
            if uninit:
                unwritten.update(range(first, last + 1))
        blocks = SIZES[path] // KB
        if mapped != set(range(blocks)):
            bad.append("%s does not map blocks 0-%d:\n%s" % (path, blocks - 1, text))
        written = {b for a, z in ranges for b in range(a // KB, (z + KB - 1) // KB)}
        if written & unwritten:
            bad.append("%s: blocks %s written but still unwritten:\n%s"
                       % (path, sorted(written & unwritten), text))
        if path == "/bad" and unwritten != set(range(blocks)):
            bad.append("/bad's failed blocks were converted:\n%s" % text)
        if path != "/bad":
            dump = os.path.join(work, "ext4conv.dump")
            run("debugfs", "-R", "dump %s %s" % (path, dump), tda)
            with open(dump, "rb") as f:
                data = f.read()
            os.unlink(dump)
            want = bytearray(SIZES[path])
            for a, z in ranges:
                for k in range(a, z):
                    want[k] = pattern(k)
            # debugfs dumps unwritten blocks as they lie on disk; compare the written ones.
            for b in sorted(written):
                if data[b * KB:(b + 1) * KB] != want[b * KB:(b + 1) * KB]:
                    bad.append("%s: block %d does not hold the written data" % (path, b))
                    break
    fsck_clean((tda,), bad)
    return verdict("ext4conv", bad, "preallocated blocks written, converted after the data")


if __name__ == "__main__":
    sys.exit(main())
