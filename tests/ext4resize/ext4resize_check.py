#!/usr/bin/env python3
"""One boot of /tests/ext4resize over four ext4 volumes made here: tda of
1 KiB blocks holding 12288 blocks (two groups, the second 4095 blocks
long) on a 20 MiB disk; tdb with clusters of 16 blocks; tdc whose super
block records errors; tdd of 4 KiB blocks holding 16384 blocks on a 128
MiB disk. Passes when the boot prints "ext4resize: N checks, 0
failed" with no kernel warning; the log names the bigalloc refusal and the
errors refusal; dumpe2fs shows tda's block count, free blocks and groups
as resize2fs gives them on a copy grown to 16385 blocks (the end of the
second group), in the primary and in the backup of group 1; tdd's, grown
by the grow-to-size request, as resize2fs gives them on a copy grown to
32768 blocks; and e2fsck -fn finds tda and tdd clean.

Usage: ext4resize_check.py SIM BOOT DTB WORKDIR"""
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ext4"))
from ext4_boot_check import boot, mkfs, run, verdict  # noqa: E402


def figures(text):
    """Block count, free blocks and the number of groups of a dumpe2fs text."""
    count = re.search(r"^Block count:\s+(\d+)$", text, re.M)
    free = re.search(r"^Free blocks:\s+(\d+)$", text, re.M)
    return (count and int(count.group(1)), free and int(free.group(1)),
            len(re.findall(r"^Group \d+:", text, re.M)))


def main():
    sim, boot_elf, dtb, work = sys.argv[1:5]
    bad = []
    tda, tdb, tdc = (os.path.join(work, "ext4resize.%s.img" % n) for n in ("tda", "tdb", "tdc"))
    mkfs(tda, "12288", "-b", "1024")
    os.truncate(tda, 20 << 20)
    mkfs(tdb, "32M", "-b", "4096", "-O", "bigalloc", "-C", "65536")
    mkfs(tdc, "8M", "-b", "4096")
    run("debugfs", "-w", "-R", "ssv state 3", tdc)
    reference = os.path.join(work, "ext4resize.reference.img")
    shutil.copyfile(tda, reference)
    tdd = os.path.join(work, "ext4resize.tdd.img")
    with open(tdd, "wb") as f:
        f.truncate(128 << 20)
    subprocess.run(["mkfs.ext4", "-q", "-F", "-b", "4096", tdd, "16384"], check=True,
                   stdout=subprocess.DEVNULL)
    grown = os.path.join(work, "ext4resize.grown.img")
    shutil.copyfile(tdd, grown)
    out = boot("ext4resize", sim, boot_elf, dtb, (tda, tdb, tdc, tdd), bad)
    for text in ("Online resizing not supported with bigalloc",
                 "There are errors in the filesystem, so online resizing is not allowed",
                 "will only finish group (16385 blocks, 2385 new)",
                 "need to use ext2online to resize further"):
        if text not in out:
            bad.append("the boot did not log %r" % text)
    run("e2fsck", "-fy", reference)
    status, text = run("resize2fs", "-f", reference, "16385")
    if status != 0:
        bad.append("resize2fs on the copy: status %d\n%s" % (status, text))
    _, want = run("dumpe2fs", reference)
    _, got = run("dumpe2fs", tda)
    os.unlink(reference)
    if figures(got) != figures(want):
        bad.append("tda's block and group counts %r differ from resize2fs's %r" %
                   (figures(got), figures(want)))
    _, backup = run("dumpe2fs", "-h", "-o", "superblock=8193", "-o", "blocksize=1024", tda)
    if not re.search(r"^Block count:\s+16385$", backup, re.M):
        bad.append("the backup in group 1 does not hold the new count:\n" + backup)
    status, text = run("e2fsck", "-fn", tda)
    if status != 0:
        bad.append("e2fsck -fn tda: status %d\n%s" % (status, text))
    # tdd grown to the end of its disk, as resize2fs grows a copy.
    status, text = run("resize2fs", "-f", grown, "32768")
    if status != 0:
        bad.append("resize2fs on tdd's copy: status %d\n%s" % (status, text))
    _, want = run("dumpe2fs", grown)
    _, got = run("dumpe2fs", tdd)
    os.unlink(grown)
    if figures(got) != figures(want):
        bad.append("tdd's block and group counts %r differ from resize2fs's %r" %
                   (figures(got), figures(want)))
    status, text = run("e2fsck", "-fn", tdd)
    if status != 0:
        bad.append("e2fsck -fn tdd: status %d\n%s" % (status, text))
    return verdict("ext4resize", bad, "the last group grown as resize2fs grows it")


if __name__ == "__main__":
    sys.exit(main())
