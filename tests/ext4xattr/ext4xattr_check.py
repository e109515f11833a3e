#!/usr/bin/env python3
"""One boot of /tests/ext4xattr over a fresh ext4 volume made here (1 KiB
blocks, 256-byte inodes). Passes when the boot prints "ext4xattr: N
checks, 0 failed" with no kernel warning or file system error and the image shows what the
program did: /big's two large values once each, /emptied without an
attribute block, /share0 and /share2 on one block of reference count 2 and
/share3 on a block of its own, the 1025 files of /many on two blocks of
1024 and 1 references, /aclblk's access ACL (28 bytes) in its block, and
e2fsck -fn finds the volume clean (reference counts, bitmaps, hashes,
checksums). The second volume (attribute inodes) ends with five attribute
inodes: 3000, 2600 and 1500 bytes with one reference each, 900 bytes with
one, 2000 bytes with two, /s0 and /s1 on different blocks; e2fsck -fn
checks their reference counts and the owners' block counts. On the third
volume, files made with 4-byte extra inode fields and attributes in the
inode end with 32-byte fields: /small's value still in the inode, /full's
4-byte value moved to a block and its 60-byte one kept in the inode, /grow's
entry of a value in an attribute inode moved to a block, naming the same
attribute inode (one reference), and its 60-byte value kept in the inode.

Usage: ext4xattr_check.py SIM BOOT DTB WORKDIR"""
import os
import re
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ext4"))
from ext4_boot_check import BAD, boot, fsck_clean, mkfs, run, verdict  # noqa: E402

BLOCK = 1024


def ea_inodes(image, work, bad):
    """Checks the attribute inodes of the second volume (flag 0x200000): their sizes and
    reference counts (the version's low word; the change time holds the high one)."""
    cmds = os.path.join(work, "ext4xattr.ea.cmds")
    with open(cmds, "w") as f:
        for n in range(12, 64):
            f.write("stat <%d>\n" % n)
        f.write("stat /s0\nstat /s1\n")
    _, text = run("debugfs", "-f", cmds, image)
    os.unlink(cmds)
    found, blocks = [], []
    for part in re.split(r"^debugfs: ", text, flags=re.M):
        flags = re.search(r"Flags: 0x([0-9a-f]+)", part)
        if part.startswith("stat /"):
            b = re.search(r"^File ACL: (\d+)", part, re.M)
            blocks.append(int(b.group(1)) if b else None)
            continue
        if not flags or not int(flags.group(1), 16) & 0x200000:
            continue
        if not re.search(r"^Links: 1 ", part, re.M):
            continue
        size = int(re.search(r"Size: (\d+)", part).group(1))
        refs = int(re.search(r"Version: 0x[0-9a-f]+:([0-9a-f]+)", part).group(1), 16)
        found.append((size, refs))
    if sorted(found) != [(900, 1), (1500, 1), (2000, 2), (2600, 1), (3000, 1)]:
        bad.append("attribute inodes (size, references): %r" % sorted(found))
    if len(blocks) != 2 or not all(blocks) or blocks[0] == blocks[1]:
        bad.append("/s0 and /s1 are not on blocks of their own: %r" % blocks)


def small_fields(image, work):
    """Three files with 4-byte extra fields and in-inode attributes set by debugfs; /grow's
    user.big lives in an attribute inode (its owner charged for it, which debugfs omits)."""
    values = {}
    for name, text in (("hi", "hi\n"), ("a", "aaaa"), ("m", "M" * 60), ("b", "bbbb"),
                       ("g", "G" * 1024)):
        values[name] = os.path.join(work, "ext4xattr.value.%s" % name)
        with open(values[name], "w") as f:
            f.write(text)
    cmds = os.path.join(work, "ext4xattr.small.cmds")
    with open(cmds, "w") as f:
        f.write("write %s small\nwrite %s full\n" % (values["hi"], values["hi"]))
        f.write("sif small extra_isize 4\nsif full extra_isize 4\n")
        f.write("ea_set -f %s small user.a\n" % values["a"])
        f.write("ea_set -f %s full user.m\nea_set -f %s full user.b\n" %
                (values["m"], values["b"]))
        f.write("write %s grow\nsif grow extra_isize 4\n" % values["hi"])
        f.write("ea_set -f %s grow user.big\nea_set -f %s grow user.m\n" %
                (values["g"], values["m"]))
        f.write("sif grow blocks 4\n")
    run("debugfs", "-w", "-f", cmds, image)
    for path in list(values.values()) + [cmds]:
        os.unlink(path)


def attribute_inodes_of(image, work):
    """(inode number, size, references) of every attribute inode of a small volume."""
    cmds = os.path.join(work, "ext4xattr.of.cmds")
    with open(cmds, "w") as f:
        for n in range(12, 40):
            f.write("stat <%d>\n" % n)
    _, text = run("debugfs", "-f", cmds, image)
    os.unlink(cmds)
    out = []
    for part in re.split(r"^debugfs: ", text, flags=re.M):
        m = re.match(r"stat <(\d+)>", part)
        flags = re.search(r"Flags: 0x([0-9a-f]+)", part)
        if not m or not flags or not int(flags.group(1), 16) & 0x200000 or \
                not re.search(r"^Links: 1 ", part, re.M):
            continue
        size = int(re.search(r"Size: (\d+)", part).group(1))
        refs = int(re.search(r"Version: 0x[0-9a-f]+:([0-9a-f]+)", part).group(1), 16)
        out.append((int(m.group(1)), size, refs))
    return out


def block_entries(image, block):
    """(name index, name, value inode) of each entry of the attribute block."""
    with open(image, "rb") as f:
        f.seek(block * BLOCK)
        data = f.read(BLOCK)
    out, at = [], 32
    while at + 16 <= BLOCK and struct.unpack_from("<I", data, at)[0]:
        name_len, index, _, inum = struct.unpack_from("<BBHI", data, at)
        out.append((index, data[at + 16:at + 16 + name_len].decode(), inum))
        at += (16 + name_len + 3) & ~3
    return out


def grown_fields(image, work, bad, ea_before):
    """The fields grew to 32 bytes, /full's small value moved to its block; /grow's entry of
    the attribute inode moved (the smallest that makes the room), naming the same inode."""
    for path, in_block in (("/small", False), ("/full", True), ("/grow", True)):
        _, text = run("debugfs", "-R", "stat %s" % path, image)
        extra = re.search(r"^Size of extra inode fields: (\d+)", text, re.M)
        acl = re.search(r"^File ACL: (\d+)", text, re.M)
        if not extra or int(extra.group(1)) != 32:
            bad.append("%s's extra fields did not grow to 32 bytes:\n%s" % (path, text))
        if not acl or (int(acl.group(1)) != 0) != in_block:
            bad.append("%s's attribute block: %r" % (path, acl and acl.group(1)))
        elif path == "/grow":
            entries = block_entries(image, int(acl.group(1)))
            if len(ea_before) != 1 or entries != [(1, "big", ea_before[0][0])]:
                bad.append("/grow's block holds %r, not user.big naming %r"
                           % (entries, ea_before))
    ea_after = attribute_inodes_of(image, work)
    if ea_after != ea_before or [(size, refs) for _, size, refs in ea_after] != [(1024, 1)]:
        bad.append("attribute inodes before %r and after %r the growth" % (ea_before, ea_after))


def main():
    sim, boot_elf, dtb, work = sys.argv[1:5]
    bad = []
    tda = os.path.join(work, "ext4xattr.tda.img")
    tdb = os.path.join(work, "ext4xattr.tdb.img")
    mkfs(tda, "16M", "-b", str(BLOCK), "-I", "256")
    mkfs(tdb, "16M", "-b", str(BLOCK), "-I", "256", "-O", "ea_inode")
    tdc = os.path.join(work, "ext4xattr.tdc.img")
    mkfs(tdc, "4M", "-b", str(BLOCK), "-I", "256", "-O", "ea_inode")
    small_fields(tdc, work)
    ea_before = attribute_inodes_of(tdc, work)
    boot("ext4xattr", sim, boot_elf, dtb, (tda, tdb, tdc), bad, bad_words=BAD + ("EXT4-fs error",))
    grown_fields(tdc, work, bad, ea_before)
    ea_inodes(tdb, work, bad)
    with open(tda, "rb") as f:
        image = f.read()

    def refs(block):
        magic, count = struct.unpack_from("<II", image, block * BLOCK)
        return count if magic == 0xEA020000 else None

    paths = ["/big", "/emptied", "/share0", "/share2", "/share3", "/aclblk", "/edit_i", "/edit_b"]
    paths += ["/many/f%d" % k for k in range(1025)]
    cmds = os.path.join(work, "ext4xattr.cmds")
    with open(cmds, "w") as f:
        for p in paths:
            f.write("stat %s\nea_list %s\n" % (p, p))
    _, text = run("debugfs", "-f", cmds, tda)
    os.unlink(cmds)
    acl_block, attrs = {}, {}
    for part in re.split(r"^debugfs: ", text, flags=re.M):
        m = re.match(r"(stat|ea_list) (\S+)", part)
        if not m:
            continue
        if m.group(1) == "stat":
            b = re.search(r"^File ACL: (\d+)", part, re.M)
            acl_block[m.group(2)] = int(b.group(1)) if b else None
        else:
            attrs[m.group(2)] = part
    big = attrs.get("/big", "")
    for name, size in (("user.big", 300), ("user.small", 200), ("user.extra", 300)):
        if len(re.findall(r"%s \(%d\)" % (re.escape(name), size), big)) != 1:
            bad.append("/big does not hold %s of %d bytes once:\n%s" % (name, size, big))
    # Edited entry by entry: the inode area's three values stay there, the block keeps two.
    for path, want, in_block in (("/edit_i", (("user.a", 4), ("user.b", 12), ("user.c", 4)), False),
                                 ("/edit_b", (("user.q", 200), ("user.r", 100)), True)):
        found = re.findall(r"(user\.\w+) \((\d+)\)", attrs.get(path, ""))
        if sorted((n, int(z)) for n, z in found) != sorted(want) or \
                (acl_block.get(path) != 0) != in_block:
            bad.append("%s holds %r (attribute block %r)" % (path, found, acl_block.get(path)))
    if acl_block.get("/emptied") != 0:
        bad.append("/emptied keeps attribute block %r" % acl_block.get("/emptied"))
    s0, s2, s3 = (acl_block.get(p) for p in ("/share0", "/share2", "/share3"))
    if not s0 or s0 != s2 or refs(s0) != 2:
        bad.append("/share0 and /share2 are not on one block of 2 references: %r %r (%r)"
                   % (s0, s2, s0 and refs(s0)))
    if not s3 or s3 == s0 or refs(s3) != 1:
        bad.append("/share3 is not on a block of its own: %r (%r)" % (s3, s3 and refs(s3)))
    many = {}
    for k in range(1025):
        b = acl_block.get("/many/f%d" % k)
        many[b] = many.get(b, 0) + 1
    counts = sorted((n, refs(b) if b else None) for b, n in many.items())
    if counts != [(1, 1), (1024, 1024)]:
        bad.append("/many's blocks (files, references): %r" % counts)
    acl = attrs.get("/aclblk", "")
    if not acl_block.get("/aclblk") or not re.search(r"system\.posix_acl_access \(28\)", acl):
        bad.append("/aclblk's ACL is not in its block, 28 bytes:\n%s" % acl)
    fsck_clean((tda, tdb, tdc), bad)
    return verdict("ext4xattr", bad, "attribute blocks written, shared and released")


if __name__ == "__main__":
    sys.exit(main())
