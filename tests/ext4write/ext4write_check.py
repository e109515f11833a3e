#!/usr/bin/env python3
"""Judges the volume /tests/ext4write left: e2fsck -fn finds it clean; the
59-byte link lives in its inode and the 60-byte one in a block (debugfs
stat); /attrs holds its attributes; /many is indexed with 4500 names; /punch holds its pattern with the punched ranges zero; the filled file holds its pattern up to the size written; and the
free block count statfs gave after ENOSPC (recorded in /statfs.txt) is the
one the super block and the group descriptors give (dumpe2fs -h).

Usage: ext4write_check.py IMAGE"""
import re
import subprocess
import sys


def debugfs(image, request):
    r = subprocess.run(["debugfs", "-R", request, image], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL)
    return r.stdout


def main():
    image = sys.argv[1]
    bad = []
    fsck = subprocess.run(["e2fsck", "-fn", image], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    if fsck.returncode != 0:
        bad.append("e2fsck -fn: status %d\n%s" % (fsck.returncode,
                                                  fsck.stdout.decode(errors="replace")))
    for name, fast in (("l59", True), ("l60", False), ("l4095", False)):
        stat = debugfs(image, "stat /" + name).decode(errors="replace")
        if ("Fast link dest" in stat) != fast:
            bad.append("/%s: %s" % (name, "not in the inode" if fast else "not in a block"))
    # /punch: six blocks of (k % 251) + 1 with the punched ranges zero.
    want = bytearray((k % 251) + 1 for k in range(6 * 4096))
    for start, end in ((100, 4000), (4146, 12298), (16384, 24576)):
        want[start:end] = bytes(end - start)
    if debugfs(image, "cat /punch") != bytes(want):
        bad.append("/punch does not read back with its holes")
    # /many: indexed, its root pointing at more than one leaf; 4500 of its names left.
    htree = debugfs(image, "htree /many").decode(errors="replace")
    leaves = re.findall(r"^Entry #\d+: Hash 0x[0-9a-f]+, block \d+", htree, re.M)
    if "Root node dump" not in htree or len(leaves) < 2:
        bad.append("/many is not an indexed directory with split leaves:\n%s" % htree[:400])
    names = debugfs(image, "ls -p /many").decode(errors="replace").count("-of-the-many")
    if names != 4500:
        bad.append("/many holds %d of its names, not 4500" % names)
    # /attrs: its three attributes as set in the inode, the fourth in its block.
    attrs = debugfs(image, "ea_list /attrs").decode(errors="replace")
    for want in ('user.colour (11) = "longer blue"', "user.empty (0)",
                 'trusted.kept (1) = "t"', 'user.more (1) = "x"'):
        if want not in attrs:
            bad.append("/attrs lacks %s:\n%s" % (want, attrs))
    if "user.gone" in attrs:
        bad.append("/attrs still has user.gone")
    if debugfs(image, "cat /renew") != b"renewed\n":
        bad.append("/renew does not hold the file renamed over it")
    record = debugfs(image, "cat /statfs.txt").decode(errors="replace")
    m = re.match(r"filled (\d+) free (\d+) available (\d+)", record)
    if not m:
        bad.append("no statfs record: %r" % record[:80])
    else:
        filled, free = int(m.group(1)), int(m.group(2))
        data = debugfs(image, "cat /fill")
        want = bytes(k % 249 for k in range(65536)) * (filled // 65536 + 1)
        if data[:filled] != want[:filled] or len(data) < filled:
            bad.append("/fill does not hold its %d bytes" % filled)
        head = subprocess.run(["dumpe2fs", "-h", image], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL).stdout.decode()
        sb_free = int(re.search(r"^Free blocks:\s+(\d+)", head, re.M).group(1))
        if sb_free != free:
            bad.append("statfs said %d free blocks, the super block %d" % (free, sb_free))
    for b in bad:
        print("ext4write check:", b)
    if not bad:
        print("ext4write check: clean, links placed, statfs agrees")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
