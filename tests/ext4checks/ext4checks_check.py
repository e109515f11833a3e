#!/usr/bin/env python3
"""One boot of /tests/ext4checks over three fresh 32 MiB volumes: ext4 with
its defaults (tda), ext2 of 1 KiB blocks (tdb) and ext3 (tdc, whose small
size gives it 1 KiB blocks too). Passes when the boot prints
"ext4checks: N checks, 0 failed" with no kernel warning, no ext4 error and
no report of a block past what a block-mapped file can address, and
e2fsck -fn then finds every volume clean (the files written up to the
block-mapped maximum included).

Usage: ext4checks_check.py SIM BOOT DTB WORKDIR"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ext4"))
from ext4_boot_check import BAD, boot, fsck_clean, mkfs, verdict  # noqa: E402


def main():
    sim, boot_elf, dtb, work = sys.argv[1:5]
    bad = []
    volumes = (("tda", ()), ("tdb", ("-t", "ext2", "-b", "1024")), ("tdc", ("-t", "ext3")))
    images = []
    for name, opts in volumes:
        image = os.path.join(work, "ext4checks.%s.img" % name)
        mkfs(image, "32M", *opts)
        images.append(image)
    boot("ext4checks", sim, boot_elf, dtb, images, bad,
         BAD + ("EXT4-fs error", "max in inode"))
    fsck_clean(images, bad)
    return verdict("ext4checks", bad, "writes and attribute changes checked, volumes clean")


if __name__ == "__main__":
    sys.exit(main())
