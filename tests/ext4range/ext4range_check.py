#!/usr/bin/env python3
"""One boot of /tests/ext4range over a fresh ext4 volume of 1 KiB blocks
made here. Passes when the boot prints "ext4range: N checks, 0 failed"
with no kernel warning, debugfs finds the files at their final sizes with
/front's single extent moved to logical blocks 1-8, /plain's cut extent
joined up again (1-49), /tree still under a leaf, /wide under two, and
e2fsck -fn finds the volume clean.

Usage: ext4range_check.py SIM BOOT DTB WORKDIR"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ext4"))
from ext4_boot_check import boot, fsck_clean, mkfs, run, verdict  # noqa: E402

SIZES = {"/plain": 51 * 1024, "/tree": 27 * 1024, "/front": 9 * 1024, "/wide": 202 * 1024}


def main():
    sim, boot_elf, dtb, work = sys.argv[1:5]
    bad = []
    tda = os.path.join(work, "ext4range.tda.img")
    mkfs(tda, "8M", "-b", "1024")
    boot("ext4range", sim, boot_elf, dtb, (tda,), bad)
    for path, size in SIZES.items():
        _, text = run("debugfs", "-R", "stat %s" % path, tda)
        got = re.search(r"Size: (\d+)", text)
        if not got or int(got.group(1)) != size:
            bad.append("%s is not %d bytes:\n%s" % (path, size, text[:600]))
    _, text = run("debugfs", "-R", "ex /front", tda)
    if not re.search(r"^\s*0/\s*0\s+1/\s*1\s+1\s+-\s+8\s", text, re.M):
        bad.append("/front's extent is not at 1-8:\n%s" % text)
    _, text = run("debugfs", "-R", "ex /tree", tda)
    if not re.search(r"^\s*0/\s*1\s", text, re.M) or len(re.findall(r"^\s*1/\s*1\s", text, re.M)) != 13:
        bad.append("/tree is not 13 extents under a leaf:\n%s" % text)
    _, text = run("debugfs", "-R", "ex /plain", tda)
    # The extent cut by the insert joins up again once the hole is collapsed.
    if not re.search(r"^\s*0/\s*0\s+\d+/\s*\d+\s+1\s+-\s+49\s", text, re.M):
        bad.append("/plain has no extent 1-49:\n%s" % text)
    _, text = run("debugfs", "-R", "ex /wide", tda)
    keys = re.findall(r"^\s*0/\s*1\s+\d+/\s*2\s+(\d+)\s", text, re.M)
    if len(keys) != 2 or len(re.findall(r"^\s*1/\s*1\s", text, re.M)) != 99:
        bad.append("/wide is not 99 extents under two leaves:\n%s" % text)
    fsck_clean((tda,), bad)
    return verdict("ext4range", bad, "ranges collapsed and inserted, extents shifted")


if __name__ == "__main__":
    sys.exit(main())
