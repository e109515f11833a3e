#!/usr/bin/env python3
"""One boot of /tests/ext4blkmap over a fresh 8 MiB ext3 volume of 1 KiB
blocks made here (every file mapped by block pointers). Passes when the
boot prints "ext4blkmap: N checks, 0 failed" with no kernel warning and
e2fsck -fn finds the volume clean afterwards.

Usage: blkmap_check.py SIM BOOT DTB WORKDIR"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ext4"))
from ext4_boot_check import boot, fsck_clean, mkfs, verdict  # noqa: E402


def main():
    sim, boot_elf, dtb, work = sys.argv[1:5]
    bad = []
    tda = os.path.join(work, "ext4blkmap.tda.img")
    mkfs(tda, "8M", "-t", "ext3", "-b", "1024")
    boot("ext4blkmap", sim, boot_elf, dtb, (tda,), bad)
    fsck_clean((tda,), bad)
    return verdict("ext4blkmap", bad, "block-mapped files shrunk and punched cleanly")


if __name__ == "__main__":
    sys.exit(main())
