#!/usr/bin/env python3
"""One boot of /tests/ext4trunc over a fresh 8 MiB ext4 volume of 1 KiB
blocks and 64 inodes made here. Passes when the boot prints "ext4trunc: N checks, 0
failed" with no kernel warning, debugfs finds /p with blocks 1 and 2
unmapped and every other of its 8 blocks mapped, /wsrc a character device
0:0, /named holding its text, and e2fsck -fn finds the volume clean.

Usage: ext4trunc_check.py SIM BOOT DTB WORKDIR"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ext4"))
from ext4_boot_check import boot, fsck_clean, mkfs, run, verdict  # noqa: E402


def main():
    sim, boot_elf, dtb, work = sys.argv[1:5]
    bad = []
    tda = os.path.join(work, "ext4trunc.tda.img")
    mkfs(tda, "8M", "-b", "1024", "-N", "64")
    boot("ext4trunc", sim, boot_elf, dtb, (tda,), bad)
    mapped = []
    for b in range(8):
        _, text = run("debugfs", "-R", "bmap /p %d" % b, tda)
        m = re.search(r"^(\d+)\s*$", text, re.M)
        mapped.append(bool(m and int(m.group(1))))
    if mapped != [True, False, False, True, True, True, True, True]:
        bad.append("/p's mapped blocks are %s, want all but 1 and 2" % mapped)
    _, text = run("debugfs", "-R", "stat /wsrc", tda)
    if "Type: character special" not in text or not re.search(r"major/minor number: 0+:0+ ", text):
        bad.append("/wsrc is no character device 0:0:\n%s" % text[:600])
    _, text = run("debugfs", "-R", "cat /named", tda)
    if "unnamed" not in text:
        bad.append("/named does not hold its text:\n%s" % text[:300])
    fsck_clean((tda,), bad)
    return verdict("ext4trunc", bad, "punched, truncated, renamed and linked as expected")


if __name__ == "__main__":
    sys.exit(main())
