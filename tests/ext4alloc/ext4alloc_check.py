#!/usr/bin/env python3
"""One boot of /tests/ext4alloc over a fresh ext4 volume made here (1 KiB
blocks, 32 MiB: four groups, no flexible groups). Passes when the boot
prints "ext4alloc: N checks, 0 failed" with no kernel warning, debugfs
places the four top-level directories two by two in two groups, each
directory's file and subdirectory in its own group, the five-entry access
ACL takes 28 bytes on disk and the three-entry default ACLs 16, /wide's
index has one indirect level, tdb's uncounted /big keeps its link count 1
after a subdirectory came and went, and e2fsck -fn finds both volumes clean (the
second one has no journal).

Usage: ext4alloc_check.py SIM BOOT DTB WORKDIR"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ext4"))
from ext4_boot_check import boot, fsck_clean, mkfs, run, verdict  # noqa: E402


def main():
    sim, boot_elf, dtb, work = sys.argv[1:5]
    bad = []
    tda = os.path.join(work, "ext4alloc.tda.img")
    mkfs(tda, "32M", "-b", "1024", "-I", "256", "-O", "^flex_bg")
    tdb = os.path.join(work, "ext4alloc.tdb.img")
    mkfs(tdb, "8M", "-b", "1024", "-I", "256", "-O", "^has_journal", "-E", "lazy_itable_init=0")
    for cmd in ("mkdir /grp", "set_inode_field /grp gid 1000"):
        run("debugfs", "-w", "-R", cmd, tdb)
    # /big: an indexed directory whose link count says "not counted" (1), as one that held
    # more than 65000 subdirectories has.
    cmds = os.path.join(work, "ext4alloc.big.cmds")
    with open(cmds, "w") as f:
        f.write("mkdir /big\n")
        for k in range(40):
            f.write("write /dev/null /big/%03d%s\n" % (k, "b" * 100))
    run("debugfs", "-w", "-f", cmds, tdb)
    os.unlink(cmds)
    run("e2fsck", "-fyD", tdb)
    run("debugfs", "-w", "-R", "set_inode_field /big links_count 1", tdb)
    boot("ext4alloc", sim, boot_elf, dtb, (tda, tdb), bad)
    _, head = run("dumpe2fs", "-h", tda)
    per_group = int(re.search(r"^Inodes per group:\s+(\d+)$", head, re.M).group(1))

    def group(path):
        _, text = run("debugfs", "-R", "stat %s" % path, tda)
        m = re.search(r"^Inode: (\d+)", text, re.M)
        return (int(m.group(1)) - 1) // per_group if m else None

    groups = []
    for k in range(4):
        top = "/top%d" % k
        g = group(top)
        groups.append(g)
        if g is None or group(top + "/file") != g or group(top + "/sub") != g:
            bad.append("%s, its file and its subdirectory are not in one group" % top)
    if len(set(groups)) != 2 or any(groups.count(g) != 2 for g in groups):
        bad.append("the top-level directories are in groups %r" % groups)
    for path, name, size in (("/acl5", "system.posix_acl_access", 28),
                             ("/acldir", "system.posix_acl_default", 16),
                             ("/acldir/sub", "system.posix_acl_default", 16)):
        _, text = run("debugfs", "-R", "ea_list %s" % path, tda)
        m = re.search(r"%s \((\d+)\)" % re.escape(name), text)
        if not m or int(m.group(1)) != size:
            bad.append("%s's %s is not %d bytes on disk:\n%s" % (path, name, size, text))
    _, text = run("debugfs", "-R", "stat /big", tdb)
    if not re.search(r"^Links: 1\s", text, re.M):
        bad.append("/big's link count is no longer 1:\n%s" % text[:400])
    _, text = run("debugfs", "-R", "htree /wide", tda)
    if not re.search(r"Indirect levels: 1$", text, re.M):
        bad.append("/wide's index did not grow a level:\n%s" % text[:600])
    fsck_clean((tda, tdb), bad)
    return verdict("ext4alloc", bad, "new inodes placed by the spreading rules")


if __name__ == "__main__":
    sys.exit(main())
