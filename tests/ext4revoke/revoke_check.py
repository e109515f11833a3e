#!/usr/bin/env python3
"""Two boots of /tests/ext4revoke over one fresh 32 MiB ext4 volume holding
/d (a directory of 120 long names, several blocks), /l (a symbolic link
whose target needs a block of its own) and /j (three blocks of a file whose
data goes through the journal: its journal-data flag set, and "nodelalloc"
in the volume's mount options). The first boot removes every name, the
directory, the link and /j, commits and loses its power (a reset without
shutdown; the disk has a volatile write cache, which is lost): the journal must
hold a revoke record for every block of /d, /l and /j (debugfs logdump), so
that a replay cannot write old contents over blocks used again. The second
boot has the journal replayed at mount and finds the names gone.
Passes with both boots' "ext4revoke: N checks, 0 failed", no kernel warning
or ext4 error, and e2fsck -fn clean.

Usage: revoke_check.py SIM BOOT DTB WORKDIR"""
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ext4"))
from ext4_boot_check import BAD, POWER_CUT, boot, fsck_clean, mkfs, run, verdict  # noqa: E402


def blocks(image, path, bad):
    status, text = run("debugfs", "-R", "blocks " + path, image)
    found = [int(w) for w in text.split() if w.isdigit()]
    if status != 0 or not found:
        bad.append("debugfs blocks %s: status %d\n%s" % (path, status, text))
    return found


def main():
    sim, boot_elf, dtb, work = sys.argv[1:5]
    bad = []
    tree = os.path.join(work, "tree")
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(os.path.join(tree, "d"))
    for k in range(120):
        open(os.path.join(tree, "d", "n%03d" % k + "x" * 190), "w").close()
    os.symlink("/" + "t" * 200, os.path.join(tree, "l"))
    with open(os.path.join(tree, "j"), "wb") as f:
        f.write(bytes(range(256)) * 48)
    tda = os.path.join(work, "ext4revoke.tda.img")
    mkfs(tda, "32M", "-b", "4096", "-d", tree)
    shutil.rmtree(tree)
    # Extents (0x80000) and journalled data (0x4000); the flag takes effect without delayed
    # allocation.
    for cmd in (("debugfs", "-w", "-R", "set_inode_field /j flags 0x84000", tda),
                ("tune2fs", "-E", "mount_opts=nodelalloc", tda)):
        status, text = run(*cmd)
        if status != 0:
            bad.append("%s: status %d\n%s" % (" ".join(cmd), status, text))
    wanted = blocks(tda, "/d", bad) + blocks(tda, "/l", bad)
    journalled = blocks(tda, "/j", bad)
    if len(wanted) < 4 or len(journalled) != 3:
        bad.append("the directory and link hold blocks %s, /j %s" % (wanted, journalled))
    wanted += journalled
    boot("ext4revoke", sim, boot_elf, dtb, (tda + ",wc",), bad, status=POWER_CUT)
    status, log = run("debugfs", "-R", "logdump -a", tda)
    revoked = {int(b) for b in re.findall(r"Revoke FS block (\d+)", log)}
    missing = [b for b in wanted if b not in revoked]
    if status != 0 or missing:
        bad.append("no revoke record for blocks %s of %s:\n%s" % (missing, wanted, log[-3000:]))
    out = boot("ext4revoke", sim, boot_elf, dtb, (tda + ",wc",), bad, BAD + ("EXT4-fs error",))
    if "second boot" not in out or "recovery complete" not in out:
        bad.append("the second boot did not replay the journal:\n%s" % out[-3000:])
    fsck_clean((tda,), bad)
    return verdict("ext4revoke", bad,
                   "freed directory, link and journalled-data blocks revoked")


if __name__ == "__main__":
    sys.exit(main())
