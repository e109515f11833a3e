#!/usr/bin/env python3
"""One boot of /tests/ext4threads over four ext4 volumes made here:

  tda  -O mmp -E mmp_update_interval=5, mounted writable, then read-only
       and remounted writable (the kernel claims and rewrites the block);
  tdb  the same, with the block's sequence set to the checker's mark
       (the mount fails with EBUSY);
  tdc  the same, with the super block naming the block at the block
       count (EINVAL);
  tdd  -E lazy_itable_init=1 on 1 KiB blocks (several groups whose inode
       tables are not marked zeroed), mounted writable for a minute.

Passes when the boot prints "ext4threads: N checks, 0 failed" with no
kernel warning and the messages the refusals log, debugfs dump_mmp shows
tda's block released clean (0xFF4D4D50) and written by this kernel,
e2mmpstatus calls tda safe, dumpe2fs shows ITABLE_ZEROED on every group
of tdd, and e2fsck -fn finds tda and tdd clean.

Usage: ext4threads_check.py SIM BOOT DTB WORKDIR"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ext4"))
from ext4_boot_check import BAD, boot, fsck_clean, mkfs, run, verdict  # noqa: E402
MMP = ["-O", "mmp", "-E", "mmp_update_interval=5"]


def groups_zeroed(image):
    _, out = run("dumpe2fs", image)
    groups = re.findall(r"^Group \d+: .*$", out, re.M)
    return len(groups), sum(1 for g in groups if "ITABLE_ZEROED" in g)


def main():
    sim, boot_elf, dtb, work = sys.argv[1:5]
    bad = []
    tda, tdb, tdc, tdd = (os.path.join(work, "ext4threads.%s.img" % n)
                          for n in ("tda", "tdb", "tdc", "tdd"))
    mkfs(tda, "16M", "-b", "4096", *MMP)
    # Without metadata checksums, so that the block can be edited in place.
    mkfs(tdb, "16M", "-b", "4096", "-O", "^metadata_csum", *MMP)
    _, mmp = run("debugfs", "-R", "dump_mmp", tdb)
    block = int(re.search(r"block_number: (\d+)", mmp).group(1))
    with open(tdb, "r+b") as f:
        f.seek(block * 4096 + 4)
        f.write((0xE24D4D50).to_bytes(4, "little"))
    mkfs(tdc, "16M", "-b", "4096", *MMP)
    run("debugfs", "-w", "-R", "ssv mmp_block 4096", tdc)
    mkfs(tdd, "32M", "-b", "1024", "-E", "lazy_itable_init=1")
    total, zeroed = groups_zeroed(tdd)
    if total < 2 or zeroed == total:
        bad.append("the lazy volume has %d of %d tables zeroed before the boot" % (zeroed, total))
    out = boot("ext4threads", sim, boot_elf, dtb, (tda, tdb, tdc, tdd), bad,
               bad_words=BAD + ("EXT4-fs error",), budget=6000000000)
    for text in ("fsck is running on the filesystem", "Invalid MMP block in superblock"):
        if text not in out:
            bad.append("the boot did not log %r" % text)
    _, mmp = run("debugfs", "-R", "dump_mmp", tda)
    seq = re.search(r"sequence: ([0-9a-f]+)", mmp)
    if not seq or int(seq.group(1), 16) != 0xFF4D4D50:
        bad.append("tda's MMP block is not clean:\n" + mmp)
    if not re.search(r"device_name: tda\b", mmp):
        bad.append("tda's MMP block was not written by the kernel:\n" + mmp)
    status, text = run("e2mmpstatus", tda)
    if status != 0:
        bad.append("e2mmpstatus tda: status %d\n%s" % (status, text))
    total, zeroed = groups_zeroed(tdd)
    if zeroed != total:
        bad.append("tdd: %d of %d groups show ITABLE_ZEROED" % (zeroed, total))
    fsck_clean((tda, tdd), bad)
    return verdict("ext4threads", bad, "MMP released clean, %d inode tables zeroed" % total)


if __name__ == "__main__":
    sys.exit(main())
