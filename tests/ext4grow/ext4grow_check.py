#!/usr/bin/env python3
"""One boot of /tests/ext4grow over four ext4 volumes made here, each of
1 KiB blocks in groups of 256 blocks, 4096 blocks long (16 groups, one
descriptor block): tda with the reserved descriptor blocks mkfs gives,
grown to 16384 blocks; tdb with one reserved block, grown to 24576 (the
reserve covers 64 groups, the rest comes after the switch to meta groups);
tdc without a reserve, grown to 16384 through meta groups; tdd grown group
by group by add-group requests to 28 groups; on the grown tda the boot checks
that top-level directories go where the flexible groups' counts of
directories, inodes and blocks send them. Passes when the boot prints
"ext4grow: N checks, 0 failed" with no kernel warning; the log names the
switch to meta groups and the refusals; each volume's block and group
counts equal those resize2fs gives a copy grown as far (tda's free blocks
too, the same layout); tdb and tdc carry meta_bg and no longer
resize_inode; backups of the super block hold the new count; and e2fsck
-fn finds all four clean.

Usage: ext4grow_check.py SIM BOOT DTB WORKDIR"""
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ext4"))
from ext4_boot_check import boot, fsck_clean, mkfs, run, verdict  # noqa: E402


def figures(text):
    """Block count, free blocks and the number of groups of a dumpe2fs text."""
    count = re.search(r"^Block count:\s+(\d+)$", text, re.M)
    free = re.search(r"^Free blocks:\s+(\d+)$", text, re.M)
    return (count and int(count.group(1)), free and int(free.group(1)),
            len(re.findall(r"^Group \d+:", text, re.M)))


def features(text):
    m = re.search(r"^Filesystem features:\s+(.*)$", text, re.M)
    return m.group(1).split() if m else []


def main():
    sim, boot_elf, dtb, work = sys.argv[1:5]
    bad = []
    img = {n: os.path.join(work, "ext4grow.%s.img" % n) for n in ("tda", "tdb", "tdc", "tdd")}
    base = ("-b", "1024", "-g", "256", "-O", "^64bit")
    mkfs(img["tda"], "4096", *base)
    mkfs(img["tdb"], "4096", *base, "-E", "resize=12000")
    mkfs(img["tdc"], "4096", *base[:-1], "^64bit,^resize_inode")
    mkfs(img["tdd"], "4096", *base)
    for name, size in (("tda", 16), ("tdb", 24), ("tdc", 16), ("tdd", 8)):
        os.truncate(img[name], size << 20)
    targets = {"tda": 16384, "tdb": 24576, "tdc": 16384}
    copies = {}
    for name in targets:
        copies[name] = os.path.join(work, "ext4grow.%s.copy.img" % name)
        shutil.copyfile(img[name], copies[name])
    out = boot("ext4grow", sim, boot_elf, dtb, [img[n] for n in ("tda", "tdb", "tdc", "tdd")],
               bad)
    for text in ("Converting file system to meta_bg",
                 "resized filesystem to 24576",
                 "Cannot add at group 17 (only 16 groups)",
                 "Reserved blocks too high (52)",
                 "Block bitmap not in group (block 100)",
                 "Block bitmap same as inode bitmap",
                 "Bad blocks count 10"):
        if text not in out:
            bad.append("the boot did not log %r" % text)
    for name, count in targets.items():
        status, text = run("resize2fs", "-f", copies[name], str(count))
        if status != 0:
            bad.append("resize2fs on %s's copy: status %d\n%s" % (name, status, text))
        _, want = run("dumpe2fs", copies[name])
        _, got = run("dumpe2fs", img[name])
        os.unlink(copies[name])
        have, expect = figures(got), figures(want)
        # Only tda keeps the layout resize2fs gives it; the others switch to meta groups,
        # whose descriptor copies differ from what resize2fs moves blocks for.
        if name != "tda":
            have, expect = (have[0], have[2]), (expect[0], expect[2])
        if have != expect:
            bad.append("%s's figures %r differ from resize2fs's %r" % (name, have, expect))
        feats = features(got)
        if name != "tda" and ("meta_bg" not in feats or "resize_inode" in feats):
            bad.append("%s's features after the switch: %s" % (name, " ".join(feats)))
    _, text = run("dumpe2fs", "-h", "-o", "superblock=6401", "-o", "blocksize=1024", img["tda"])
    if not re.search(r"^Block count:\s+16384$", text, re.M):
        bad.append("tda's backup in group 25 does not hold the new count:\n" + text)
    _, text = run("dumpe2fs", "-h", img["tdd"])
    if figures(run("dumpe2fs", img["tdd"])[1])[2] != 28:
        bad.append("tdd does not have 28 groups:\n" + text)
    fsck_clean(list(img.values()), bad)
    return verdict("ext4grow", bad, "volumes grown by whole groups as resize2fs grows them")


if __name__ == "__main__":
    sys.exit(main())
