#!/usr/bin/env python3
"""Two boots of /tests/ext4replay over fresh 32 MiB ext4 volumes behind
volatile write caches: the first commits a file and loses its power (a
reset without shutdown), the second has the journal replayed at mount and
allocates and frees blocks in the same groups.
Passes when both boots print "ext4replay: N checks, 0 failed" with no
kernel warning and no ext4 error (a group's free count read before the
replay would make its bitmap look inconsistent), the second boot's mount
says it recovered, and e2fsck -fn finds the volume clean.

tdb, with fast commits, has /f synced by a fast commit at one block and
then, by sync, at three in a full commit of the same transaction: the
fast-commit area keeps that record, naming a committed transaction (debugfs
logdump). The second boot finds the three blocks; so does e2fsck -fy on a
copy of the first boot's volume whose fast-commit area is cleared (e2fsck
refuses the whole recovery over a stale head); e2fsck -fn finds tdb clean.

tdc, with fast commits, gets 15 appends with an fsync after each, which
fill its fast-commit area to the last block; after the second boot's replay
e2fsck -fn finds the appended blocks marked in use.

Usage: replay_check.py SIM BOOT DTB WORKDIR"""
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ext4"))
from ext4_boot_check import BAD, POWER_CUT, boot, fsck_clean, mkfs, run, verdict  # noqa: E402


def clear_fast_commits(image):
    """Zeroes the first block of the journal's fast-commit area. e2fsck gives up the whole
    recovery (EINVAL) when that area begins with a head naming a transaction other than
    the one after the log, as a stale one does; only the log then has to hold /f."""
    _, head = run("dumpe2fs", "-h", image)
    total = int(re.search(r"^Total journal blocks:\s+(\d+)", head, re.M).group(1))
    area = int(re.search(r"^Fast commit length:\s+(\d+)", head, re.M).group(1))
    _, where = run("debugfs", "-R", "bmap <8> %d" % (total - area + 1), image)
    block = int(where.split()[-1])
    with open(image, "r+b") as f:
        f.seek(block * 4096)
        f.write(bytes(4096))


def main():
    sim, boot_elf, dtb, work = sys.argv[1:5]
    bad = []
    tda = os.path.join(work, "ext4replay.tda.img")
    tdb = os.path.join(work, "ext4replay.tdb.img")
    tdc = os.path.join(work, "ext4replay.tdc.img")
    mkfs(tda, "32M", "-b", "4096")
    mkfs(tdb, "32M", "-b", "4096", "-O", "fast_commit")
    mkfs(tdc, "32M", "-b", "4096", "-O", "fast_commit")
    disks = [image + ",wc" for image in (tda, tdb, tdc)]
    boot("ext4replay", sim, boot_elf, dtb, disks, bad, status=POWER_CUT)
    # The fast-commit area still begins with the stale record: a head naming the
    # transaction that the log's last full commit holds.
    _, log = run("debugfs", "-R", "logdump", tdb)
    committed = re.findall(r"sequence (\d+), type 2 \(commit block\)", log)
    head = re.search(r"tag HEAD, features 0x0, tid (\d+)", log)
    if not committed or not head or head.group(1) != committed[-1]:
        bad.append("tdb's fast-commit area does not begin with a committed transaction's head:"
                   "\n%s" % log[-3000:])
    reference = os.path.join(work, "ext4replay.tdb-fsck.img")
    shutil.copyfile(tdb, reference)
    clear_fast_commits(reference)
    run("e2fsck", "-fy", reference)
    _, stat = run("debugfs", "-R", "stat /f", reference)
    if not re.search(r"Size: 12288\b", stat):
        bad.append("e2fsck -fy gives tdb's /f another size:\n%s" % stat)
    os.unlink(reference)
    out = boot("ext4replay", sim, boot_elf, dtb, disks, bad, BAD + ("EXT4-fs error",))
    if "second boot" not in out or "recovery complete" not in out:
        bad.append("the second boot did not replay the journal:\n%s" % out[-3000:])
    fsck_clean((tda, tdb, tdc), bad)
    return verdict("ext4replay", bad, "replayed, allocated and freed cleanly")


if __name__ == "__main__":
    sys.exit(main())
