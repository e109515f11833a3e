#!/usr/bin/env python3
"""The four disks of the ext4 directory boot (/tests/ext4dir), made with
mke2fs -d, debugfs and e2fsck -fD, some damaged here on purpose. Each
volume's root holds /expect, lines "NAME NUMBER" the program compares with.

tda: 1 KiB blocks, /deep: 1500 names of 200 bytes, whose index e2fsck -fD
builds two levels deep; a fast and a block link; a file with "user.",
"trusted." and "security." attributes.
tdb: no index feature, /lin: a linear directory of many blocks whose block
3 has one name byte changed, so that it fails its checksum.
tdc: no checksums, /big indexed with its root's count patched beyond its
limit (the boot adds a name to it, writable), and /bad, an entry naming
inode 1.
tdd: inline data without the index feature: /idir keeps its entries in
the inode.

Usage: ext4dir_images.py OUTDIR"""
import os
import re
import shutil
import struct
import subprocess
import sys


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, **kw).stdout


def fresh(path):
    if os.path.exists(path):
        shutil.rmtree(path)
    os.makedirs(path)
    return path


def mkfs(img, args, tree, size="16M"):
    if os.path.exists(img):
        os.remove(img)
    run("mke2fs", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", *args, "-d", tree,
        img, size)


def fsck_clean(img):
    fsck = subprocess.run(["e2fsck", "-fn", img], capture_output=True, text=True)
    if fsck.returncode:
        sys.exit("%s does not pass e2fsck:\n%s" % (img, fsck.stdout))


def write_expect(img, lines, out):
    path = os.path.join(out, "expect")
    with open(path, "w") as f:
        f.write("".join("%s %d\n" % kv for kv in lines))
    run("debugfs", "-w", "-R", "write %s expect" % path, img)


def block_of(img, path, n):
    return int(run("debugfs", "-R", "bmap %s %d" % (path, n), img).split()[0])


def block_size(img):
    for line in run("dumpe2fs", "-h", img, text=True).splitlines():
        if line.startswith("Block size:"):
            return int(line.split()[-1])
    sys.exit("no block size")


def live_entries(raw):
    """The live entries of one linear directory block (the checksum tail excluded)."""
    n, at = 0, 0
    while at + 8 <= len(raw):
        ino, rec, name_len = struct.unpack_from("<IHB", raw, at)
        if rec < 12:
            break
        if ino and raw[at + 7] != 0xDE:
            n += 1
        at += rec
    return n


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)

    # tda: a two-level index, links and attributes.
    tree = fresh(os.path.join(out, "tree-a"))
    os.makedirs(os.path.join(tree, "deep"))
    deep = 1500
    for k in range(deep):
        open(os.path.join(tree, "deep", "%04d-" % k + "d" * 195), "w").close()
    with open(os.path.join(tree, "target"), "w") as f:
        f.write("the link target\n")
    os.symlink("target", os.path.join(tree, "fast-link"))
    os.symlink("./" * 50 + "target", os.path.join(tree, "block-link"))
    open(os.path.join(tree, "attrs"), "w").close()
    img_a = os.path.join(out, "tda.img")
    mkfs(img_a, ["-t", "ext4", "-b", "1024"], tree, "32M")
    for cmd in ("ea_set /attrs user.u plain", "ea_set /attrs trusted.t admin-only",
                "ea_set /attrs security.s label"):
        run("debugfs", "-w", "-R", cmd, img_a)
    subprocess.run(["e2fsck", "-fyD", img_a], capture_output=True)
    levels = run("debugfs", "-R", "htree /deep", img_a, text=True)
    if "Indirect levels: 1" not in levels:
        sys.exit("/deep on tda is not two levels deep")
    write_expect(img_a, [("deep", deep)], out)
    fsck_clean(img_a)

    # tdb: a linear directory whose block 3 fails its checksum.
    tree = fresh(os.path.join(out, "tree-b"))
    os.makedirs(os.path.join(tree, "lin"))
    lin = 400
    for k in range(lin):
        open(os.path.join(tree, "lin", "linear-entry-%04d" % k), "w").close()
    img_b = os.path.join(out, "tdb.img")
    mkfs(img_b, ["-t", "ext4", "-b", "1024", "-O", "^dir_index"], tree)
    fsck_clean(img_b)
    bs = block_size(img_b)
    phys = block_of(img_b, "/lin", 3)
    with open(img_b, "r+b") as f:
        f.seek(phys * bs)
        raw = bytearray(f.read(bs))
        lost = live_entries(raw[:bs - 12])
        # A name byte of the first entry: the records stay sound, the checksum fails.
        raw[8] ^= 0x01
        f.seek(phys * bs)
        f.write(raw)
    write_expect(img_b, [("lin", lin), ("lost", lost)], out)

    # tdc: an index root whose count exceeds its limit, and an entry naming inode 1.
    tree = fresh(os.path.join(out, "tree-c"))
    os.makedirs(os.path.join(tree, "big"))
    big = 1000
    for k in range(big):
        open(os.path.join(tree, "big", "indexed-name-%04d" % k), "w").close()
    img_c = os.path.join(out, "tdc.img")
    mkfs(img_c, ["-t", "ext4", "-b", "4096", "-O", "^metadata_csum"], tree)
    subprocess.run(["e2fsck", "-fyD", img_c], capture_output=True)
    fsck_clean(img_c)
    run("debugfs", "-w", "-R", "link <1> /bad", img_c)
    write_expect(img_c, [("big", big)], out)
    bs = block_size(img_c)
    root = block_of(img_c, "/big", 0)
    with open(img_c, "r+b") as f:
        f.seek(root * bs + 0x20)
        limit, count = struct.unpack("<HH", f.read(4))
        f.seek(root * bs + 0x22)
        f.write(struct.pack("<H", limit + 1))

    # tdd: an inline directory on a volume without the index feature.
    tree = fresh(os.path.join(out, "tree-d"))
    os.makedirs(os.path.join(tree, "idir"))
    for name in ("f1", "f2"):
        open(os.path.join(tree, "idir", name), "w").close()
    with open(os.path.join(tree, "small"), "wb") as f:
        f.write(bytes(range(100)))
    img_d = os.path.join(out, "tdd.img")
    mkfs(img_d, ["-t", "ext4", "-b", "4096", "-I", "256", "-O", "inline_data,^dir_index"], tree)
    if "Size of inline data" not in run("debugfs", "-R", "stat /idir", img_d, text=True):
        sys.exit("/idir on tdd is not inline")
    # Where the inline bytes lie: the inode's place in its table block, 40 bytes in.
    where = run("debugfs", "-R", "imap /small", img_d, text=True)
    m = re.search(r"located at block (\d+), offset 0x([0-9a-f]+)", where)
    write_expect(img_d, [("idir", 2), ("small_at", int(m.group(1)) * 4096 + int(m.group(2), 16) + 40)],
                 out)
    fsck_clean(img_d)


if __name__ == "__main__":
    main()
