#!/usr/bin/env python3
"""One boot of /tests/fssync over a fresh ext4 volume without a journal
(4 KiB blocks) behind a volatile write cache; the power goes with the
volume mounted. Passes when the boot prints "fssync: N checks, 0 failed"
with no kernel warning, and on a copy repaired by e2fsck -fy the fsynced
file /a/b/f, in two directories made in the same boot, holds its 20000
bytes (byte k being k mod 241) and e2fsck -fn then finds the copy clean.

Usage: fssync_check.py SIM BOOT DTB WORKDIR"""
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ext4"))
from ext4_boot_check import POWER_CUT, boot, fsck_clean, mkfs, run, verdict  # noqa: E402


def main():
    sim, boot_elf, dtb, work = sys.argv[1:5]
    bad = []
    image = os.path.join(work, "fssync.img")
    mkfs(image, "16M", "-b", "4096", "-O", "^has_journal")
    boot("fssync", sim, boot_elf, dtb, (image + ",wc",), bad, status=POWER_CUT)
    copy = os.path.join(work, "fssync.repaired.img")
    shutil.copyfile(image, copy)
    status, text = run("e2fsck", "-fy", copy)
    if status not in (0, 1):
        bad.append("e2fsck -fy: status %d\n%s" % (status, text))
    out = os.path.join(work, "fssync.f")
    if os.path.exists(out):
        os.unlink(out)
    run("debugfs", "-R", "dump /a/b/f %s" % out, copy)
    want = bytes(k % 241 for k in range(20000))
    got = open(out, "rb").read() if os.path.exists(out) else None
    if got != want:
        _, listing = run("debugfs", "-R", "ls -l /a/b", copy)
        _, lost = run("debugfs", "-R", "ls -l /lost+found", copy)
        bad.append("/a/b/f after the power cut: %s\n%s\n%s" %
                   ("missing" if got is None else "%d bytes, not as written" % len(got),
                    listing, lost))
    fsck_clean((copy,), bad)
    return verdict("fssync", bad, "the fsynced file and its new directories survived")


if __name__ == "__main__":
    sys.exit(main())
