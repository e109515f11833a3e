#!/usr/bin/env python3
"""One boot of /tests/ext4inline over a fresh ext4 volume with inline data
made here (4 KiB blocks, 256-byte inodes). Passes when the boot prints
"ext4inline: N checks, 0 failed" with no kernel warning, debugfs finds
/eight, /hundred, /cut, /over, /short and /kept (whose write past the inode found
the volume full) inline with the expected sizes and
"system.data" values (/hundred beside its user.tag), /grows, /large,
/moved and /mapped (written through a shared mapping) in extents, the
directories inline or moved to blocks as the program left them, holding the
right names, /dest/idir3's ".." naming /dest, /empty gone, and e2fsck -fn
finds the volume clean.

Usage: ext4inline_check.py SIM BOOT DTB WORKDIR"""
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ext4"))
from ext4_boot_check import boot, fsck_clean, mkfs, run, verdict  # noqa: E402

INLINE, EXTENTS = 0x10000000, 0x80000
# path: (size, inline data value size or None for a file in extents)
WANT = {"/eight": (8, 0), "/hundred": (100, 40), "/cut": (90, 30), "/over": (54, 0),
        "/grows": (201, None), "/large": (300, None), "/moved": (5000, None),
        "/mapped": (40, None), "/kept": (30, 0), "/short": (24, 0),
        "/later": (9000, None)}


def main():
    sim, boot_elf, dtb, work = sys.argv[1:5]
    bad = []
    tda = os.path.join(work, "ext4inline.tda.img")
    tree = os.path.join(work, "ext4inline.tree")
    shutil.rmtree(tree, ignore_errors=True)
    for d, files in (("idir", {"a": "alpha\n", "b": "beta\n"}),
                     ("idir2", {"x": "x\n", "y": "y\n", "z": "z\n"}),
                     ("idir3", {"q": "queue\n"}), ("dest", {"d": "d\n"}), ("empty", {})):
        os.makedirs(os.path.join(tree, d))
        for name, text in files.items():
            with open(os.path.join(tree, d, name), "w") as f:
                f.write(text)
    mkfs(tda, "16M", "-b", "4096", "-I", "256", "-O", "inline_data", "-d", tree)
    shutil.rmtree(tree)
    for d in ("/idir", "/idir2", "/idir3", "/dest", "/empty"):
        _, text = run("debugfs", "-R", "stat %s" % d, tda)
        if "Size of inline data" not in text:
            bad.append("%s was not made inline" % d)
    boot("ext4inline", sim, boot_elf, dtb, (tda,), bad)
    for path, (size, value) in WANT.items():
        _, text = run("debugfs", "-R", "stat %s" % path, tda)
        flags = re.search(r"Flags: 0x([0-9a-f]+)", text)
        got = re.search(r"Size: (\d+)", text)
        if not flags or not got or int(got.group(1)) != size:
            bad.append("%s is not %d bytes:\n%s" % (path, size, text[:400]))
            continue
        flags = int(flags.group(1), 16)
        data = re.search(r"system\.data \((\d+)\)", text)
        if value is None:
            if flags & INLINE or not flags & EXTENTS or data:
                bad.append("%s is not in extents (flags %#x)" % (path, flags))
        elif not flags & INLINE or not data or int(data.group(1)) != value:
            bad.append("%s is not inline with a %d-byte value:\n%s" % (path, value, text[:600]))
    _, text = run("debugfs", "-R", "ea_list /hundred", tda)
    if 'user.tag (6) = "tagged"' not in text:
        bad.append("/hundred lacks user.tag:\n%s" % text)
    # directory: (names, inline size or None for a directory in blocks)
    for d, (names, inline) in {"/idir": ("a bb new", 60), "/idir2": ("x z", 60),
                               "/dest": ("d idir3", 60), "/dest/idir3": ("q", 60),
                               "/made": (" ".join("n%d" % k for k in range(10)), None),
                               "/made2": ("n1 n2 n3 n5 n7", 128),
                               "/made2/n5": ("", 60)}.items():
        _, text = run("debugfs", "-R", "stat %s" % d, tda)
        _, listing = run("debugfs", "-R", "ls %s" % d, tda)
        got = sorted(n for n in re.findall(r"\(\d+\) (\S+)", listing) if n not in (".", ".."))
        size = re.search(r"Size of inline data: (\d+)", text)
        if (int(size.group(1)) if size else None) != inline or " ".join(got) != names:
            bad.append("%s is not %s or holds %r:\n%s\n%s"
                       % (d, "inline (%d)" % inline if inline else "in blocks", got, text[:600],
                          listing))
    _, dest = run("debugfs", "-R", "stat /dest", tda)
    _, up = run("debugfs", "-R", "ls -l /dest/idir3", tda)
    dest_ino = re.search(r"Inode: (\d+)", dest)
    if not dest_ino or not re.search(r"^\s*%s\s.*\.\.\s*$" % dest_ino.group(1), up, re.M):
        bad.append("/dest/idir3's parent is not /dest:\n%s" % up)
    _, listing = run("debugfs", "-R", "ls /", tda)
    if " empty " in listing:
        bad.append("/empty is still there")
    fsck_clean((tda,), bad)
    return verdict("ext4inline", bad, "inline files written, grown, moved out and cut")


if __name__ == "__main__":
    sys.exit(main())
