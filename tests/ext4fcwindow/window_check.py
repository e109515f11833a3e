#!/usr/bin/env python3
"""Two boots of /tests/ext4fcwindow over two fresh 32 MiB ext4 volumes with
fast commits, behind volatile write caches. The first works inside one
transaction, synced only by fast commits, and loses its power with both
volumes mounted: on tda it makes a directory, then files and another
directory in it; on tdb it frees an inode number and gives it to a new file.
The second mounts both, which replays the fast commits, and finds what was
synced. Passes when each boot prints "ext4fcwindow: N checks, 0 failed"
with no kernel warning or ext4 error, the second boot's mounts recovered,
and e2fsck -fn then finds both volumes clean.

Usage: window_check.py SIM BOOT WRITE_DTB CHECK_DTB WORKDIR"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ext4"))
from ext4_boot_check import BAD, POWER_CUT, boot, fsck_clean, mkfs, verdict  # noqa: E402


def main():
    sim, boot_elf, write_dtb, check_dtb, work = sys.argv[1:6]
    bad = []
    images = [os.path.join(work, "ext4fcwindow.%s.img" % d) for d in ("tda", "tdb")]
    for image in images:
        mkfs(image, "32M", "-b", "4096", "-O", "fast_commit")
    disks = [image + ",wc" for image in images]
    bad_words = BAD + ("EXT4-fs error", "JBD2: journal recovery failed")
    boot("ext4fcwindow", sim, boot_elf, write_dtb, disks, bad, bad_words, status=POWER_CUT)
    out = boot("ext4fcwindow", sim, boot_elf, check_dtb, disks, bad, bad_words)
    if out.count("recovery complete") < 2:
        bad.append("the second boot did not replay both journals:\n%s" % out[-3000:])
    fsck_clean(images, bad)
    return verdict("ext4fcwindow", bad, "replayed, both volumes clean")


if __name__ == "__main__":
    sys.exit(main())
