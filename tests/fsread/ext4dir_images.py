#!/usr/bin/env python3
"""The ext4 volumes of the directory fsread boots, made with the real tools:
mke2fs -d from a tree, debugfs ea_set for extended attributes, e2fsck -fD
for hashed indexes. Each holds /MANIFEST, the list /tests/fsread checks:
"F PATH SIZE CRC", "D PATH COUNT" (entries besides "." and ".."), "L PATH
TARGET" (a symbolic link's target) and "X PATH NAME SIZE CRC" (an
extended attribute, also named by listxattr). Paths and targets encode
bytes outside 0x21-0x7E and "%" as %XX.

dir-4k: 4 KiB blocks, a directory of 3000 names indexed by e2fsck -fD,
names of 1 and 255 bytes and with bytes of 0x80 and above, links of 59,
60 and 4095 bytes, attributes in the inode, in a block and (ea_inode) in
an attribute inode. dir-inline: inline_data, files of 0, 60, 61 and 100
bytes and an inline directory. dir-unsigned: super-block flags saying
unsigned hashing, the index rebuilt by e2fsck -fD. dir-1k and dir-ext2:
1 KiB blocks, ext4 and ext2.

Usage: ext4dir_images.py OUTDIR"""
import os
import random
import shutil
import struct
import subprocess
import sys
import zlib


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, **kw).stdout


def encode(raw):
    if isinstance(raw, str):
        raw = raw.encode()
    out = ""
    for b in raw:
        if 0x21 <= b <= 0x7E and b != 0x25:
            out += chr(b)
        else:
            out += "%%%02X" % b
    return out


def data(seed, size):
    return random.Random(seed).randbytes(size)


def letters(seed, size):
    rnd = random.Random(seed)
    return bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(size))


class Tree:
    def __init__(self, root):
        if os.path.exists(root):
            shutil.rmtree(root)
        os.makedirs(root)
        self.root = root.encode()
        self.lines = []
        self.dirs = {b".": 0}

    def _count(self, rel):
        parent = os.path.dirname(rel) or b"."
        self.dirs[parent] += 1

    def mkdir(self, rel):
        os.mkdir(os.path.join(self.root, rel))
        self.dirs[rel] = 0
        self._count(rel)

    def file(self, rel, content):
        with open(os.path.join(self.root, rel), "wb") as f:
            f.write(content)
        self._count(rel)
        self.lines.append("F %s %d %08x" % (encode(rel), len(content), zlib.crc32(content)))

    def link(self, rel, target):
        os.symlink(target, os.path.join(self.root, rel))
        self._count(rel)
        self.lines.append("L %s %s" % (encode(rel), encode(target)))

    def xattr(self, rel, name, value):
        self.lines.append("X %s %s %d %08x" % (encode(rel), name, len(value), zlib.crc32(value)))

    def finish(self):
        self._count(b"MANIFEST")
        self._count(b"lost+found")
        lines = self.lines + ["D %s %d" % (encode(d), n) for d, n in self.dirs.items()]
        with open(os.path.join(self.root, b"MANIFEST"), "w") as f:
            f.write("\n".join(sorted(lines)) + "\n")


def names_tree(tree, block_size, big):
    tree.mkdir(b"big")
    for k in range(big):
        tree.file(b"big/name-%05d" % k, b"")
    tree.file(b"big/x", b"one byte name dir")
    tree.mkdir(b"odd")
    tree.file(b"odd/a", data(1, 10))
    tree.file(b"odd/" + b"n" * 255, data(2, 100))
    tree.file(b"odd/caf\xc3\xa9-\xff\x80", data(3, 5000))
    tree.link(b"link59", b"t" * 59)
    tree.link(b"link60", b"t" * 60)
    if block_size >= 4096:
        tree.link(b"link4095", b"u" * 4095)
    tree.link(b"odd/to-a", b"a")


def make(out, name, mke2fs_args, build, after=None):
    tree = Tree(os.path.join(out, name + ".tree"))
    attrs = build(tree)
    tree.finish()
    img = os.path.join(out, name + ".img")
    if os.path.exists(img):
        os.remove(img)
    run("mke2fs", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", *mke2fs_args,
        "-d", tree.root.decode(), img, "32M")
    for rel, attr, value in attrs or []:
        if len(value) > 4096:
            # debugfs reads at most one block from a value file: long values go as words.
            run("debugfs", "-w", "-R", "ea_set /%s %s %s" % (rel, attr, value.decode()), img)
            continue
        tmp = os.path.join(out, "value")
        with open(tmp, "wb") as f:
            f.write(value)
        run("debugfs", "-w", "-R", "ea_set -f %s /%s %s" % (tmp, rel, attr), img)
    if after:
        after(img)
    subprocess.run(["e2fsck", "-fyD", img], capture_output=True)
    fsck = subprocess.run(["e2fsck", "-fn", img], capture_output=True, text=True)
    if fsck.returncode:
        sys.exit("%s does not pass e2fsck:\n%s" % (img, fsck.stdout))
    # The attributes are set after the MANIFEST was written: add their lines.
    if attrs:
        man = os.path.join(out, "manifest")
        run("debugfs", "-R", "dump /MANIFEST %s" % man, img)
        text = open(man).read()
        text += "".join("X %s %s %d %08x\n" % (encode(r), a, len(v), zlib.crc32(v))
                        for r, a, v in attrs)
        with open(man, "w") as f:
            f.write(text)
        run("debugfs", "-w", "-R", "rm /MANIFEST", img)
        run("debugfs", "-w", "-R", "write %s MANIFEST" % man, img)
        fsck = subprocess.run(["e2fsck", "-fn", img], capture_output=True, text=True)
        if fsck.returncode:
            sys.exit("%s does not pass e2fsck:\n%s" % (img, fsck.stdout))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)

    def dir4k(tree):
        names_tree(tree, 4096, 3000)
        tree.file(b"attrs", b"attributes")
        return [("attrs", "user.small", b"tiny"),
                ("attrs", "user.block", data(4, 3000)),
                ("attrs", "trusted.hidden", b"root only"),
                ("attrs", "user.huge", letters(5, 10240))]

    make(out, "dir-4k", ["-t", "ext4", "-b", "4096", "-I", "256", "-O", "ea_inode"], dir4k)

    def inline(tree):
        for n in (0, 60, 61, 100):
            tree.file(b"i%d" % n, data(10 + n, n))
        tree.mkdir(b"idir")
        tree.file(b"idir/f1", b"1")
        tree.file(b"idir/f2", b"22")
        tree.link(b"ilink", b"l" * 70)
        return [("i60", "user.side", b"next to the data")]

    make(out, "dir-inline", ["-t", "ext4", "-b", "4096", "-I", "256", "-O", "inline_data"], inline)

    def unsigned(tree):
        names_tree(tree, 4096, 600)
        return []

    def set_unsigned(img):
        # Flags: unsigned hashing only; e2fsck -fD then rebuilds the indexes with it.
        run("debugfs", "-w", "-R", "ssv flags 2", img)

    make(out, "dir-unsigned", ["-t", "ext4", "-b", "4096"], unsigned, set_unsigned)

    def small(tree):
        names_tree(tree, 1024, 600)
        return []

    make(out, "dir-1k", ["-t", "ext4", "-b", "1024"], small)
    make(out, "dir-ext2", ["-t", "ext2", "-b", "1024"], small)


if __name__ == "__main__":
    main()
