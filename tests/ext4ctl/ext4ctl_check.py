#!/usr/bin/env python3
"""One boot of /tests/ext4ctl over three ext4 volumes made here: tda with a
journal, tdb without one (nor metadata checksums), tdc of 1 KiB blocks in
four groups with a stored checksum seed, no directory index and a zero
hash seed, tdd made without extents holding three block-mapped files
(100, 12 and 13 blocks), the feature then turned on by tune2fs. Passes when the boot prints "ext4ctl: N checks,
0 failed" with no kernel warning and no error but the one the test raises
through tdb's trigger_fs_error, dumpe2fs shows that error on tdb ("FS Error
count: 1", state "with errors"; the simulated clock starts at 1970,
so dumpe2fs prints no error times or functions); that tda's reserved
blocks are half its blocks; that tdc's primary super block and both
backup copies carry the label "console-vol" and the UUID set; that tdc
has a directory index with a non-zero seed; that debugfs "ex" of the
migrated /old on tdd equals that of a copy converted by e2fsck -E
bmap2extent; that the free records of tdc's file-system map, printed by
the boot, are dumpe2fs's free block lists; and e2fsck -fn finds tda, tdc
and tdd clean.

Usage: ext4ctl_check.py SIM BOOT DTB WORKDIR"""
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ext4"))
from ext4_boot_check import boot, fsck_clean, mkfs, run, verdict  # noqa: E402


def main():
    sim, boot_elf, dtb, work = sys.argv[1:5]
    bad = []
    tda, tdb, tdc = (os.path.join(work, "ext4ctl.%s.img" % n) for n in ("tda", "tdb", "tdc"))
    mkfs(tda, "16M", "-b", "4096")
    mkfs(tdb, "16M", "-b", "4096", "-O", "^has_journal,^metadata_csum")
    mkfs(tdc, "32M", "-b", "1024", "-O", "metadata_csum_seed,^dir_index")
    run("debugfs", "-w", "-R", "ssv hash_seed null", tdc)
    _, head = run("dumpe2fs", "-h", tdc)
    # dumpe2fs names no seed when it is zero.
    if re.search(r"^Directory Hash Seed:\s+(?!00000000-0000-0000-0000-000000000000)", head, re.M):
        bad.append("tdc's hash seed is not zero before the boot")
    tdd = os.path.join(work, "ext4ctl.tdd.img")
    mkfs(tdd, "16M", "-b", "4096", "-O", "^extent,^64bit")
    for name, blocks in (("old", 100), ("twelve", 12), ("thirteen", 13)):
        data = os.path.join(work, "ext4ctl.%s.data" % name)
        with open(data, "wb") as f:
            for b in range(blocks):
                f.write(bytes((b * 7 + k) % 251 for k in range(4096)))
        run("debugfs", "-w", "-R", "write %s %s" % (data, name), tdd)
        os.unlink(data)
    run("tune2fs", "-O", "extent", tdd)
    reference = os.path.join(work, "ext4ctl.tdd-reference.img")
    shutil.copyfile(tdd, reference)
    run("e2fsck", "-fy", "-E", "bmap2extent", reference)
    out = boot("ext4ctl", sim, boot_elf, dtb, (tda + ",discard", tdb, tdc, tdd), bad)
    errors = re.findall(r"EXT4-fs error.*", out)
    if len(errors) != 1 or "(device tdb): trigger_test_error" not in errors[0] \
            or "raised from the test" not in errors[0]:
        bad.append("the boot logged these errors: %r" % errors)
    _, head = run("dumpe2fs", "-h", tdb)
    if not re.search(r"^FS Error count:\s+1$", head, re.M) or \
            not re.search(r"^Filesystem state:.*\bwith errors$", head, re.M):
        bad.append("tdb does not record the triggered error:\n" + head)
    _, head = run("dumpe2fs", "-h", tda)
    if not re.search(r"^Reserved block count:\s+2048$", head, re.M):
        bad.append("tda's reserved blocks are not half its blocks:\n" + head)
    # The label and the UUID in the primary and in each backup copy (groups 1 and 3).
    for where in ([], ["-o", "superblock=8193", "-o", "blocksize=1024"],
                  ["-o", "superblock=24577", "-o", "blocksize=1024"]):
        _, head = run("dumpe2fs", "-h", *where, tdc)
        if not re.search(r"^Filesystem volume name:\s+console-vol$", head, re.M) or \
                not re.search(r"^Filesystem UUID:\s+0e574c70-1122-4344-9566-778899aabbcc$",
                              head, re.M):
            bad.append("tdc's super block %r lacks the label or the UUID:\n%s" % (where, head))
    _, head = run("dumpe2fs", "-h", tdc)
    if not re.search(r"^Filesystem features:.*\bdir_index\b", head, re.M) or \
            not re.search(r"^Directory Hash Seed:\s+(?!00000000-0000-0000-0000-000000000000)",
                          head, re.M):
        bad.append("tdc has no directory index with a seed:\n" + head)
    # The migrated file maps its blocks as e2fsck's own conversion does.
    _, got = run("debugfs", "-R", "ex old", tdd)
    _, want = run("debugfs", "-R", "ex old", reference)
    got, want = (re.sub(r"^debugfs.*\n", "", x, flags=re.M) for x in (got, want))
    if got != want or "0/ 0" not in got:
        bad.append("debugfs ex /old differs from e2fsck -E bmap2extent's:\n%s\n%s" % (got, want))
    os.unlink(reference)
    # The map's free records are dumpe2fs's free block lists, runs touching across groups
    # joined.
    _, text = run("dumpe2fs", tdc)
    runs = []
    for line in re.findall(r"^\s+Free blocks: (.*)$", text, re.M):
        for part in filter(None, (p.strip() for p in line.split(","))):
            a, _, b = part.partition("-")
            a, b = int(a), int(b or a)
            if runs and runs[-1][1] + 1 == a:
                runs[-1][1] = b
            else:
                runs.append([a, b])
    mapped = [[int(a), int(b)] for a, b in re.findall(r"^ext4ctl: free (\d+)-(\d+)\r?$", out, re.M)]
    if not mapped or mapped != runs:
        bad.append("the map's free records differ from dumpe2fs's:\n%r\n%r" % (mapped, runs))
    fsck_clean((tda, tdc, tdd), bad)
    return verdict("ext4ctl", bad, "settings and error record as written")


if __name__ == "__main__":
    sys.exit(main())
