#!/usr/bin/env python3
"""Two boots of /tests/ext4replay over one fresh 32 MiB ext4 volume: the
first commits a file and loses its power, the second has the journal
replayed at mount and allocates and frees blocks in the same groups.
Passes when both boots print "ext4replay: N checks, 0 failed" with no
kernel warning and no ext4 error (a group's free count read before the
replay would make its bitmap look inconsistent), the second boot's mount
says it recovered, and e2fsck -fn finds the volume clean.

tdb, with fast commits, has /f synced by a fast commit at one block and
then, by sync, at three in a full commit of the same transaction: the fast-commit
area keeps that record, naming a committed transaction. The second boot
finds the three blocks; so does e2fsck -fy, which replays fast commits
itself, on a copy of the first boot's volume; e2fsck -fn finds tdb clean.

tdc, with fast commits, gets 15 appends with an fsync after each, which
fill its fast-commit area to the last block; after the second boot's replay
e2fsck -fn finds the appended blocks marked in use.

Usage: replay_check.py SIM BOOT DTB WORKDIR"""
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ext4"))
from ext4_boot_check import BAD, boot, fsck_clean, mkfs, run, verdict  # noqa: E402


def main():
    sim, boot_elf, dtb, work = sys.argv[1:5]
    bad = []
    tda = os.path.join(work, "ext4replay.tda.img")
    tdb = os.path.join(work, "ext4replay.tdb.img")
    tdc = os.path.join(work, "ext4replay.tdc.img")
    mkfs(tda, "32M", "-b", "4096")
    mkfs(tdb, "32M", "-b", "4096", "-O", "fast_commit")
    mkfs(tdc, "32M", "-b", "4096", "-O", "fast_commit")
    boot("ext4replay", sim, boot_elf, dtb, (tda, tdb, tdc), bad)
    reference = os.path.join(work, "ext4replay.tdb-fsck.img")
    shutil.copyfile(tdb, reference)
    run("e2fsck", "-fy", reference)
    _, stat = run("debugfs", "-R", "stat /f", reference)
    if not re.search(r"Size: 12288\b", stat):
        bad.append("e2fsck -fy gives tdb's /f another size:\n%s" % stat)
    os.unlink(reference)
    out = boot("ext4replay", sim, boot_elf, dtb, (tda, tdb, tdc), bad, BAD + ("EXT4-fs error",))
    if "second boot" not in out or "recovery complete" not in out:
        bad.append("the second boot did not replay the journal:\n%s" % out[-3000:])
    fsck_clean((tda, tdb, tdc), bad)
    return verdict("ext4replay", bad, "replayed, allocated and freed cleanly")


if __name__ == "__main__":
    sys.exit(main())
