#!/usr/bin/env python3
"""One boot of /tests/ext4bigalloc over a fresh 32 MiB ext4 volume of 4 KiB
blocks in 64 KiB clusters made here. Passes when the boot prints
"ext4bigalloc: N checks, 0 failed" with no kernel or volume warning (no
data left unwritten at unmount), debugfs finds the
blocks that filled holes of shared clusters inside those clusters (/hole
blocks 1, 3 and 5; /hole2 blocks 10, 12, 13 and 15), and e2fsck -fn finds
the volume clean (no cluster used twice or lost, every usage count right).

Usage: ext4bigalloc_check.py SIM BOOT DTB WORKDIR"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ext4"))
from ext4_boot_check import BAD, boot, fsck_clean, mkfs, run, verdict  # noqa: E402


def bmap(image, path, block):
    _, text = run("debugfs", "-R", "bmap %s %d" % (path, block), image)
    m = re.search(r"^(\d+)\s*$", text, re.M)
    return int(m.group(1)) if m else 0


def main():
    sim, boot_elf, dtb, work = sys.argv[1:5]
    bad = []
    tda = os.path.join(work, "ext4bigalloc.tda.img")
    mkfs(tda, "32M", "-b", "4096", "-O", "bigalloc", "-C", "65536")
    boot("ext4bigalloc", sim, boot_elf, dtb, (tda,), bad,
         bad_words=BAD + ("EXT4-fs error", "EXT4-fs warning", "data will be lost"))
    for path, blocks in (("/hole", (1, 3, 5)), ("/hole2", (10, 12, 13, 15))):
        phys = [bmap(tda, path, b) for b in blocks]
        base = phys[0] - blocks[0]
        if not phys[0] or base % 16 or any(p != base + b for p, b in zip(phys, blocks)):
            bad.append("%s: blocks %s at %s, not at their places in one cluster" % (
                path, blocks, phys))
    fsck_clean((tda,), bad)
    return verdict("ext4bigalloc", bad, "clusters reserved, shared and freed as expected")


if __name__ == "__main__":
    sys.exit(main())
