#!/usr/bin/env python3
"""The disks of the ext4 system test, made with the real tools.

tda: a GPT disk whose partitions hold ext4, ext3 and ext2 volumes made by
mkfs.ext4/mke2fs -d from one tree of files (with a MANIFEST of their CRC-32
values), one of them with unwritten extents made by debugfs "fallocate".
tdc: a GPT disk whose partitions hold volumes that must be refused, each
with one fault (super-block fields patched here, the checksum kept right
unless the fault is the checksum).
tdd: volumes needing recovery with an orphan file (one replayed on a read-only device
first), a volume whose journal is a device of its own (a journal device and, beside it,
a volume naming another journal), a volume whose journal has a first-version super
block, journal devices with a bad checksum and with two users beside volumes naming
them, and a volume whose journal log starts at a hole.
tdb: the script /tests/ext4 runs: the node of each partition, the mounts
with their expected results, and the statfs, FIEMAP, seek and FIBMAP
figures taken from dumpe2fs and debugfs.
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import zlib

MIB = 1 << 20


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw).stdout


def crc32c(data, crc=0xFFFFFFFF):
    table = crc32c.table
    for b in data:
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc


def _table():
    t = []
    for n in range(256):
        c = n
        for _ in range(8):
            c = (0x82F63B78 ^ (c >> 1)) if c & 1 else c >> 1
        t.append(c)
    return t


crc32c.table = _table()


def make_tree(root):
    """The files every volume carries; their sizes are in 1 KiB units to fit every block size."""
    if os.path.exists(root):
        shutil.rmtree(root)
    os.makedirs(os.path.join(root, "sub", "deeper"))
    rnd = __import__("random").Random(4242)

    def write(name, size):
        with open(os.path.join(root, name), "wb") as f:
            f.write(bytes(rnd.getrandbits(8) for _ in range(size)))

    write("empty", 0)
    write("one-block", 4096)
    write("twelve-blocks", 12 * 4096)
    write("thirteen-blocks", 13 * 4096)
    write("one-byte", 1)
    write("odd size", 70001)
    write("per%cent", 4097)
    write("sub/deeper/nested", 3000)
    # Beyond 12 + 256 blocks of 1 KiB: the double-indirect tree on ext2.
    write("double-indirect", 300 * 1024 + 17)
    # Six runs of data with holes between them and after them.
    with open(os.path.join(root, "sparse"), "wb") as f:
        for k in range(6):
            f.seek(k * 40960)
            f.write(bytes(rnd.getrandbits(8) for _ in range(5000)))
        f.truncate(6 * 40960)
    open(os.path.join(root, "prealloc"), "wb").close()
    # A directory of 300 entries: several blocks, with a hashed index where mke2fs makes one.
    os.makedirs(os.path.join(root, "many"))
    for k in range(300):
        write("many/entry-number-%03d" % k, k)
    # A fast symbolic link (in the inode) and one whose target needs a block.
    os.symlink("sub/deeper/nested", os.path.join(root, "short-link"))
    os.symlink("sub/" + "d" * 100, os.path.join(root, "long-link"))


def manifest_of(root, extra):
    lines = []
    for dirpath, _, files in os.walk(root):
        for name in sorted(files):
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            if os.path.islink(full):
                continue
            if rel in ("MANIFEST", "prealloc"):
                continue
            data = open(full, "rb").read()
            coded = rel.replace("%", "%25").replace(" ", "%20")
            lines.append("F %s %d %08x" % (coded, len(data), zlib.crc32(data)))
    lines += extra
    return "\n".join(sorted(lines)) + "\n"


def sb_patch(path, offset, fmt, value, start=0, fix_csum=True):
    """Patches a super-block field at start + 1024 + offset; keeps its checksum valid."""
    with open(path, "r+b") as f:
        f.seek(start + 1024)
        sb = bytearray(f.read(1024))
        struct.pack_into("<" + fmt, sb, offset, value)
        ro = struct.unpack_from("<I", sb, 0x64)[0]
        if fix_csum and ro & 0x400:
            struct.pack_into("<I", sb, 0x3FC, crc32c(bytes(sb[:0x3FC])))
        f.seek(start + 1024)
        f.write(sb)


def sb_field(path, offset, fmt):
    with open(path, "rb") as f:
        f.seek(1024 + offset)
        return struct.unpack("<" + fmt, f.read(struct.calcsize(fmt)))[0]


def dumpe2fs(path):
    out = run("dumpe2fs", "-h", path)
    fields = {}
    for line in out.splitlines():
        if ":" in line:
            k, v = line.split(":", 1)
            fields[k.strip()] = v.strip()
    return fields


def statfs_line(path, minixdf=False):
    d = dumpe2fs(path)
    bs = int(d["Block size"])
    cluster = int(d.get("Cluster size", bs))
    ratio = cluster // bs
    blocks = int(d["Block count"])
    overhead = 0 if minixdf else int(d.get("Overhead clusters", "0")) * ratio
    free = int(d["Free blocks"])
    reserved = int(d["Reserved block count"])
    if "extent" in d["Filesystem features"].split():
        reserved += min((blocks // ratio) // 50, 4096) * ratio
    avail = max(0, free - reserved)
    return "statfs %d %d %d %d %s %s" % (bs, blocks - overhead, free, avail, d["Inode count"],
                                         d["Free inodes"])


def extents_of(img, path):
    """The leaf extents debugfs "ex" shows: (logical, physical, length, unwritten)."""
    out = run("debugfs", "-R", "ex " + path, img)
    rows = []
    depth = None
    for line in out.splitlines()[1:]:
        m = re.match(r"\s*(\d+)/\s*(\d+)\s+\d+/\s*\d+\s+(\d+)\s+-\s+(\d+)\s+(\d+)(?:\s+-\s+(\d+))?"
                     r"\s+(\d+)\s*(\S*)", line)
        if not m:
            continue
        level, depth = int(m.group(1)), int(m.group(2))
        if level != depth:
            continue
        rows.append((int(m.group(3)), int(m.group(5)), int(m.group(7)), m.group(8) == "Uninit"))
    return rows


def fiemap_line(img, path, bs):
    rows = extents_of(img, "/" + path)
    words = ["fiemap", path, str(len(rows))]
    for k, (logical, physical, length, unwritten) in enumerate(rows):
        flags = (0x800 if unwritten else 0) | (0x1 if k == len(rows) - 1 else 0)
        words += [str(logical * bs), str(physical * bs), str(length * bs), str(flags)]
    return " ".join(words)


def bmap(img, path, block):
    return int(run("debugfs", "-R", "bmap /%s %d" % (path, block), img).split()[0])


def mkfs(path, size, args, tree):
    if os.path.exists(path):
        os.remove(path)
    run("mke2fs", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", *args, "-d", tree,
        path, size)


def gpt_disk(path, images):
    """A GPT disk with one partition per image, each at a 1 MiB boundary; the partitions' starts."""
    total = 1 + sum((os.path.getsize(i) + MIB - 1) // MIB for i in images) + 1
    if os.path.exists(path):
        os.remove(path)
    with open(path, "wb") as f:
        f.truncate(total * MIB)
    args = ["sgdisk", "-o"]
    starts = []
    at = 1
    for k, img in enumerate(images, 1):
        n = (os.path.getsize(img) + MIB - 1) // MIB
        args += ["-n", "%d:%d:%d" % (k, at * 2048, (at + n) * 2048 - 1)]
        starts.append(at * MIB)
        at += n
    run(*args, path)
    with open(path, "r+b") as f:
        for img, start in zip(images, starts):
            f.seek(start)
            f.write(open(img, "rb").read())
    return starts


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    tree = os.path.join(out, "tree")
    make_tree(tree)
    pre_size = 65536
    manifest = manifest_of(tree, ["F prealloc %d %08x" % (pre_size, zlib.crc32(bytes(pre_size)))])
    with open(os.path.join(tree, "MANIFEST"), "w") as f:
        f.write(manifest)

    volumes = [
        # name, size, mke2fs options, type
        ("ext4-4k", "8M", ["-t", "ext4", "-b", "4096"], "ext4"),
        ("ext4-1k", "16M", ["-t", "ext4", "-b", "1024"], "ext4"),
        ("ext3", "8M", ["-t", "ext3", "-b", "4096"], "ext3"),
        ("ext2-1k", "8M", ["-t", "ext2", "-b", "1024"], "ext2"),
        ("bigalloc", "32M", ["-t", "ext4", "-O", "bigalloc", "-C", "65536"], "ext4"),
        ("noflex", "8M", ["-t", "ext4", "-O", "^flex_bg"], "ext4"),
        ("nocsum", "8M", ["-t", "ext4", "-O", "^metadata_csum,^64bit"], "ext4"),
    ]
    script = ["# made by ext4_images.py"]
    images = []
    for k, (name, size, args, fstype) in enumerate(volumes, 1):
        img = os.path.join(out, name + ".img")
        mkfs(img, size, args, tree)
        if fstype == "ext4":
            run("debugfs", "-w", "-R", "fallocate /prealloc 0 15", img)
            run("debugfs", "-w", "-R", "sif /prealloc size %d" % pre_size, img)
        else:
            # No extents to leave unwritten: plain zeros of the same size.
            with open(os.path.join(out, "zeros"), "wb") as f:
                f.write(bytes(pre_size))
            run("debugfs", "-w", "-R", "rm /prealloc", img)
            run("debugfs", "-w", "-R", "write %s prealloc" % os.path.join(out, "zeros"), img)
        # e2fsck -D gives the directories that span blocks a hashed index.
        subprocess.run(["e2fsck", "-fyD", img], capture_output=True)
        fsck = subprocess.run(["e2fsck", "-fn", img], capture_output=True, text=True)
        if fsck.returncode:
            sys.exit("%s does not pass e2fsck:\n%s" % (img, fsck.stdout))
        images.append(img)
        bs = int(dumpe2fs(img)["Block size"])
        dev = "/dev/tda%d" % k
        script.append("node %s %d" % (dev, k))
        script.append("mount %s %s ro - 0" % (dev, fstype))
        script.append("manifest")
        script.append(statfs_line(img))
        script.append("dir / %d" % (2 + len(os.listdir(tree)) + 1))
        script.append("dir sub 3")
        script.append("dir many 302")
        script.append("missing nothing-here 2")
        script.append("missing sub/nothing 2")
        script.append("link short-link sub/deeper/nested")
        script.append("link long-link sub/" + "d" * 100)
        if fstype == "ext4":
            script.append(fiemap_line(img, "sparse", bs))
            script.append(fiemap_line(img, "prealloc", bs))
            script.append("seek sparse 3 0 0")
            script.append("seek sparse 4 0 %d" % ((5000 + bs - 1) // bs * bs))
            script.append("seek sparse 3 9000 40960")
            script.append("seek sparse 3 %d -6" % (5 * 40960 + 8192))
            script.append("seek sparse 4 %d %d" % (5 * 40960 + 8192, 5 * 40960 + 8192))
        last = (300 * 1024 + 17) // bs
        for path, block in (("thirteen-blocks", 12 * 4096 // bs), ("double-indirect", min(280, last))):
            script.append("fibmap %s %d %d" % (path, block, bmap(img, path, block)))
        script.append("umount")
        if name == "ext2-1k":
            script.append("mount %s ext4 ro - 0" % dev)
            script.append("manifest")
            script.append("umount")
        if name == "ext4-4k":
            # An extent volume is not ext3 (its writable mounts are /tests/fswrite's: this
            # volume stays as made).
            script.append("mount %s ext3 ro - 22" % dev)
            script.append("mount %s ext2 ro - 22" % dev)
            # The defaults list nothing; a reconfigure changes what it may and refuses
            # the rest; freezing a read-only mount succeeds.
            script.append("mount %s ext4 ro - 0" % dev)
            script.append("mounts ro,relatime")
            script.append("remount commit=10 0")
            script.append("mounts ro,relatime,commit=10")
            script.append("remount data=writeback 22")
            script.append("remount nojournal_checksum,sb=2 0")
            script.append("mounts ro,relatime,commit=10")
            script.append("freeze 0")
            script.append("thaw 0")
            script.append("umount")
            # Options in force are listed; a wide inode read-ahead window reads the same.
            script.append("mount %s ext4 ro commit=0,inode_readahead_blks=256,noblock_validity,"
                          "errors=remount-ro,nodelalloc,usrquota,grpid,barrier=0 0" % dev)
            script.append("mounts ro,relatime,grpid,noblock_validity,nodelalloc,nobarrier,"
                          "errors=remount-ro,inode_readahead_blks=256")
            script.append("manifest")
            script.append("umount")
            # minixdf: statfs counts every block.
            script.append("mount %s ext4 ro minixdf 0" % dev)
            script.append("mounts ro,relatime,minixdf")
            script.append(statfs_line(img, minixdf=True))
            script.append("umount")
            for opts in ("commit=2147484", "inode_readahead_blks=3", "mb_optimize_scan=2", "dax",
                         "no_such_option", "journal_ioprio=8", "debug_want_extra_isize=3",
                         "test_dummy_encryption"):
                script.append("mount %s ext4 ro %s 22" % (dev, opts))
        if name == "ext4-1k":
            # The backup super block of group 1 and its descriptors.
            script.append("mount %s ext4 ro sb=8193 0" % dev)
            script.append("mounts ro,relatime,sb=8193")
            script.append("manifest")
            script.append("umount")
        if name == "ext3":
            script.append("mount %s ext3 ro journal_checksum 22" % dev)
            script.append("mount %s ext3 ro commit=7 0" % dev)
            script.append("mounts ro,relatime,commit=7")
            script.append("umount")
        if name == "bigalloc":
            # Read-only here (this disk must stay as it was); tests/ext4bigalloc writes one.
            script.append("mount %s ext4 ro - 0" % dev)
            script.append("mounts ro,relatime")
            script.append("umount")
        if name == "ext2-1k":
            script.append("mount %s ext2 ro commit=5 22" % dev)
            script.append("mount %s ext2 ro noload 22" % dev)
    # A volume whose journal holds three committed transactions over /data's
    # blocks (the second revoked): the read-only mount replays it, and /data
    # then reads as on a copy that e2fsck -fy recovered.
    crash_tree = os.path.join(out, "tree-crash")
    if os.path.exists(crash_tree):
        shutil.rmtree(crash_tree)
    os.makedirs(crash_tree)
    rnd = __import__("random").Random(109)
    with open(os.path.join(crash_tree, "data"), "wb") as f:
        f.write(bytes(rnd.getrandbits(8) for _ in range(65536)))
    crash = os.path.join(out, "crash.img")
    mkfs(crash, "8M", ["-t", "ext4", "-b", "4096"], crash_tree)
    d0 = bmap(crash, "data", 0)
    if bmap(crash, "data", 3) != d0 + 3:
        sys.exit("/data is not contiguous on the crash volume")
    blocks = [bytes(rnd.getrandbits(8) for _ in range(4096)) for _ in range(4)]
    with open(crash + ".three", "wb") as f:
        f.write(b"".join(blocks[:3]))
    with open(crash + ".one", "wb") as f:
        f.write(blocks[3])
    log = "\n".join(["jo -c", "jw -b %d,%d,%d %s.three" % (d0, d0 + 1, d0 + 2, crash),
                      "jw -r %d" % (d0 + 1), "jw -b %d %s.one" % (d0 + 3, crash), "jc"]) + "\n"
    subprocess.run(["debugfs", "-w", "-f", "-", crash], input=log, text=True, check=True,
                   capture_output=True)
    theirs = crash + ".e2fsck.img"
    shutil.copy(crash, theirs)
    subprocess.run(["e2fsck", "-fy", theirs], capture_output=True)
    run("debugfs", "-R", "dump /data %s.data" % theirs, theirs)
    recovered = open(theirs + ".data", "rb").read()
    if recovered[:4096] != blocks[0]:
        sys.exit("e2fsck did not replay the crash volume's journal")
    images.append(crash)
    k = len(images)
    script.append("node /dev/tda%d %d" % (k, k))
    script.append("mount /dev/tda%d ext4 ro - 0" % k)
    script.append("file data %d %08x" % (len(recovered), zlib.crc32(recovered)))
    script.append("umount")

    # Volumes whose super block stores options: applied, ignored as a whole with a
    # warning when one is unknown, refused when the string is not terminated.
    original = open(os.path.join(crash_tree, "data"), "rb").read()
    for name, text in (("sbopts", b"debug,nodelalloc,inode_readahead_blks=4"),
                       ("sbopts-bad", b"nodelalloc,bogus"), ("sbopts-long", b"x" * 64)):
        img = os.path.join(out, name + ".img")
        mkfs(img, "2M", ["-t", "ext4", "-b", "4096"], crash_tree)
        sb_patch(img, 0x200, "64s", text)
        images.append(img)
        k = len(images)
        script.append("node /dev/tda%d %d" % (k, k))
        script.append("mount /dev/tda%d ext4 ro - %d" % (k, 7 if name == "sbopts-long" else 0))
        if name != "sbopts-long":
            # The stored options count as defaults; the read-ahead window is listed
            # whenever it is not 32 blocks.
            script.append("mounts ro,relatime" +
                          (",inode_readahead_blks=4" if name == "sbopts" else ""))
            script.append("file data %d %08x" % (len(original), zlib.crc32(original)))
            script.append("umount")

    # A volume with one corrupt inode (its extent header zeroed): with errors=continue
    # it stays as it is and counts each error; with errors=remount-ro the first error
    # makes it emergency read-only; "abort" does the same by request.
    errors_tree = os.path.join(out, "tree-errors")
    if os.path.exists(errors_tree):
        shutil.rmtree(errors_tree)
    os.makedirs(errors_tree)
    for fname in ("bad", "good"):
        with open(os.path.join(errors_tree, fname), "wb") as f:
            f.write(bytes(range(256)) * 16)
    errors_img = os.path.join(out, "errors.img")
    mkfs(errors_img, "2M", ["-t", "ext4", "-b", "4096"], errors_tree)
    run("debugfs", "-w", "-R", "sif /bad block[0] 0", errors_img)
    images.append(errors_img)
    k = len(images)
    good = "file good 4096 %08x" % zlib.crc32(bytes(range(256)) * 16)
    script += ["node /dev/tda%d %d" % (k, k),
               "mount /dev/tda%d ext4 ro errors=continue 0" % k,
               "missing bad 117", "missing bad 117", good, "mounts ro,relatime", "umount",
               "mount /dev/tda%d ext4 ro errors=remount-ro 0" % k,
               "missing bad 117", "missing bad 117", good,
               "mounts ro,relatime,errors=remount-ro,emergency_ro", "umount",
               "mount /dev/tda%d ext4 ro - 0" % k, "remount abort 0",
               "mounts ro,relatime,emergency_ro", good, "umount"]
    # 2 KiB blocks: the super block is first read with 1 KiB blocks, from the same page.
    img = os.path.join(out, "ext4-2k.img")
    mkfs(img, "8M", ["-t", "ext4", "-b", "2048"], tree)
    run("debugfs", "-w", "-R", "fallocate /prealloc 0 31", img)
    run("debugfs", "-w", "-R", "sif /prealloc size %d" % pre_size, img)
    images.append(img)
    k = len(images)
    script += ["node /dev/tda%d %d" % (k, k), "mount /dev/tda%d ext4 ro - 0" % k, "manifest",
               statfs_line(img), "umount"]
    # A bigalloc volume whose first data block is not 0 (clusters count from block 0):
    # refused.  A revision this code does not know: mounted, but read-only.
    img = os.path.join(out, "bigalloc-first1.img")
    mkfs(img, "4M", ["-t", "ext4", "-b", "4096", "-O", "bigalloc", "-C", "16384"], crash_tree)
    sb_patch(img, 0x14, "I", 1)
    images.append(img)
    k = len(images)
    script += ["node /dev/tda%d %d" % (k, k), "mount /dev/tda%d ext4 rw - 22" % k]
    img = os.path.join(out, "rev2.img")
    mkfs(img, "2M", ["-t", "ext4", "-b", "4096"], crash_tree)
    sb_patch(img, 0x4C, "I", 2)
    images.append(img)
    k = len(images)
    script += ["node /dev/tda%d %d" % (k, k), "mount /dev/tda%d ext4 rw - 0" % k,
               "mounts ro,relatime", "file data %d %08x" % (len(original), zlib.crc32(original)),
               "umount"]
    starts = gpt_disk(os.path.join(out, "tda.img"), images)
    with open(os.path.join(out, "tda.layout"), "w") as f:
        for img, start in zip(images, starts):
            f.write("%s %d %d\n" % (img, start, os.path.getsize(img)))

    # Volumes with one fault each.
    base = os.path.join(out, "refuse-base.img")
    small = ["-t", "ext4", "-b", "4096"]
    refusals = []

    def refusal(name, fstype, flags, errno_value, fault=None, args=None, size="2M"):
        img = os.path.join(out, "refuse-%s.img" % name)
        mkfs(img, size, args or small, tree_small)
        if fault:
            fault(img)
        refusals.append((img, fstype, flags, errno_value))

    tree_small = os.path.join(out, "tree-small")
    if os.path.exists(tree_small):
        shutil.rmtree(tree_small)
    os.makedirs(tree_small)
    with open(os.path.join(tree_small, "MANIFEST"), "w") as f:
        f.write("")

    def incompat_or(bits):
        return lambda img: sb_patch(img, 0x60, "I", sb_field(img, 0x60, "I") | bits)

    def ro_or(bits):
        return lambda img: sb_patch(img, 0x64, "I", sb_field(img, 0x64, "I") | bits)

    refusal("magic", "ext4", "ro", 22, lambda img: sb_patch(img, 0x38, "H", 0x1234))
    refusal("logbs7", "ext4", "ro", 22, lambda img: sb_patch(img, 0x18, "I", 7))
    refusal("logcs19", "ext4", "ro", 22, lambda img: sb_patch(img, 0x1C, "I", 19))
    refusal("desc48", "ext4", "ro", 22, lambda img: sb_patch(img, 0xFE, "H", 48))
    refusal("incompat1000", "ext4", "ro", 22, incompat_or(0x1000))
    refusal("casefold", "ext4", "ro", 22, args=small + ["-O", "casefold"])
    refusal("badcsum", "ext4", "ro", 74,
            lambda img: sb_patch(img, 0x3FC, "I", sb_field(img, 0x3FC, "I") ^ 1, fix_csum=False))
    refusal("b64k", "ext4", "ro", 22, args=["-t", "ext4", "-b", "65536"], size="8M")
    refusal("quota", "ext4", "ro", 0, args=small + ["-O", "quota"])
    refusal("quota-rw", "ext4", "rw", 22, args=small + ["-O", "quota"])
    refusal("rocompat", "ext4", "ro", 0, ro_or(0x4000))
    refusal("rocompat-rw", "ext4", "rw", 22, ro_or(0x4000))
    refusal("bpg0", "ext4", "ro", 22, lambda img: sb_patch(img, 0x20, "I", 0))
    refusal("toolarge", "ext4", "ro", 22,
            lambda img: sb_patch(img, 0x04, "I", sb_field(img, 0x04, "I") + 1024))
    refusal("firstdata", "ext4", "ro", 22,
            lambda img: sb_patch(img, 0x14, "I", sb_field(img, 0x04, "I") + 5))
    gpt_disk(os.path.join(out, "tdc.img"), [r[0] for r in refusals])
    for k, (img, fstype, flags, errno_value) in enumerate(refusals, 1):
        dev = "/dev/tdc%d" % k
        script.append("node %s %d" % (dev, 32 + k))
        script.append("mount %s %s %s - %d" % (dev, fstype, flags, errno_value))
        if errno_value == 0:
            script.append("umount")

    # Read-only recovery of a volume with an orphan file: the needs-recovery bit is
    # cleared when the orphan file is empty, kept (with a volume error) when it still
    # lists one after the read-only mount's orphan cleanup (an inode number past the
    # volume's, which the cleanup cannot read).
    recovery = []
    for name, listed in (("recover-orphan", True), ("recover-clean", False)):
        img = os.path.join(out, name + ".img")
        mkfs(img, "16M", ["-t", "ext4", "-b", "4096", "-O", "orphan_file,^metadata_csum"],
             tree_small)
        slots = int(run("debugfs", "-R", "bmap <12> 0", img).split()[-1])
        sb_patch(img, 0x60, "I", sb_field(img, 0x60, "I") | 0x4)
        if listed:
            with open(img, "r+b") as f:
                f.seek(slots * 4096)
                f.write(struct.pack("<I", 0x7FFFFFF0))
        recovery.append(img)
    # An external journal: a journal device (tdd3) naming the volume on tdd4 as its one user,
    # the volume naming it by UUID and device number; tdd5 names a journal of another UUID.
    journal = os.path.join(out, "journal-dev.img")
    if os.path.exists(journal):
        os.remove(journal)
    run("mke2fs", "-q", "-F", "-O", "journal_dev", "-b", "4096", journal, "8M")
    tree_ext = os.path.join(out, "tree-extjournal")
    if os.path.exists(tree_ext):
        shutil.rmtree(tree_ext)
    os.makedirs(tree_ext)
    data = bytes((k * 7) % 251 for k in range(10000))
    with open(os.path.join(tree_ext, "data"), "wb") as f:
        f.write(data)
    external = []
    for name in ("extjournal", "extjournal-other"):
        img = os.path.join(out, name + ".img")
        mkfs(img, "16M", ["-t", "ext4", "-b", "4096", "-O", "^has_journal"], tree_ext)
        with open(journal, "rb") as f:
            f.seek(1024 + 0x68)
            juuid = bytearray(f.read(16))
        if name != "extjournal":
            juuid[0] ^= 0xFF
        sb_patch(img, 0x5C, "I", sb_field(img, 0x5C, "I") | 0x4)
        with open(img, "r+b") as f:
            f.seek(1024 + 0xD0)
            f.write(bytes(juuid))
        sb_patch(img, 0xE0, "I", 0)
        sb_patch(img, 0xE4, "I", (51 & 0xFF) | (254 << 8))
        external.append(img)
    with open(os.path.join(out, "extjournal.img"), "rb") as f:
        f.seek(1024 + 0x68)
        fs_uuid = f.read(16)
    with open(journal, "r+b") as f:
        f.seek(4096 + 0x40)
        f.write(struct.pack(">I", 1))
        f.seek(4096 + 0x100)
        f.write(fs_uuid)
    # A journal whose super block is of the first version, which records no revocations:
    # journalled data by default, ordered data refused.
    v1 = os.path.join(out, "journal-v1.img")
    mkfs(v1, "16M", ["-t", "ext4", "-b", "4096", "-O", "^metadata_csum"], tree_ext)
    jblock = int(run("debugfs", "-R", "bmap <8> 0", v1).split()[-1])
    with open(v1, "r+b") as f:
        f.seek(jblock * 4096 + 4)
        f.write(struct.pack(">I", 3))
    external.append(v1)
    # Two more journal devices and their volumes: one whose super block claims checksums it
    # fails, one listing two users; and a volume whose journal has a hole where its log starts.
    def journal_pair(name, minor, users):
        jdev = os.path.join(out, name + "-journal.img")
        if os.path.exists(jdev):
            os.remove(jdev)
        run("mke2fs", "-q", "-F", "-O", "journal_dev", "-b", "4096", jdev, "4M")
        vol = os.path.join(out, name + ".img")
        mkfs(vol, "8M", ["-t", "ext4", "-b", "4096", "-O", "^has_journal"], tree_ext)
        with open(jdev, "rb") as f:
            f.seek(1024 + 0x68)
            juuid = f.read(16)
        with open(vol, "rb") as f:
            f.seek(1024 + 0x68)
            vuuid = f.read(16)
        with open(vol, "r+b") as f:
            f.seek(1024 + 0xD0)
            f.write(juuid)
        sb_patch(vol, 0x5C, "I", sb_field(vol, 0x5C, "I") | 0x4)
        sb_patch(vol, 0xE0, "I", 0)
        sb_patch(vol, 0xE4, "I", (minor & 0xFF) | (254 << 8))
        with open(jdev, "r+b") as f:
            f.seek(4096 + 0x40)
            f.write(struct.pack(">I", users))
            f.seek(4096 + 0x100)
            f.write(vuuid + bytes(range(16)) * (users - 1))
        return jdev, vol
    csum_journal, csum_volume = journal_pair("extjournal-csum", 48 + 7, 1)
    with open(csum_journal, "rb") as f:
        f.seek(1024 + 0x64)
        ro = struct.unpack("<I", f.read(4))[0]
    sb_patch(csum_journal, 0x64, "I", ro | 0x400, fix_csum=False)
    users_journal, users_volume = journal_pair("extjournal-users", 48 + 9, 2)
    hole = os.path.join(out, "journal-hole.img")
    mkfs(hole, "16M", ["-t", "ext4", "-b", "4096"], tree_ext)
    run("debugfs", "-w", "-R", "punch <8> 1 1", hole)
    jblock = int(run("debugfs", "-R", "bmap <8> 0", hole).split()[-1])
    with open(hole, "r+b") as f:
        f.seek(jblock * 4096 + 0x1C)
        f.write(struct.pack(">I", 1))
    sb_patch(hole, 0x60, "I", sb_field(hole, 0x60, "I") | 0x4)
    external += [csum_journal, csum_volume, users_journal, users_volume, hole]
    gpt_disk(os.path.join(out, "tdd.img"), recovery + [journal] + external)
    with open(os.path.join(out, "tdd.layout"), "w") as f:
        f.write("\n".join(recovery + [journal] + external) + "\n")
    for k in range(1, len(recovery) + 1):
        script += ["node /dev/tdd%d %d" % (k, 48 + k)]
        # On a read-only device the replay cannot run.
        if k == 1:
            script += ["ro /dev/tdd1 1", "mount /dev/tdd1 ext4 ro - 30", "ro /dev/tdd1 0"]
        script += ["mount /dev/tdd%d ext4 ro - 0" % k, "umount"]
    script += ["node /dev/tdd3 51", "node /dev/tdd4 52", "node /dev/tdd5 53",
               "mount /dev/tdd4 ext4 ro - 0",
               "file data %d %08x" % (len(data), zlib.crc32(data)), "umount",
               "ro /dev/tdd3 1", "mount /dev/tdd4 ext4 rw - 30", "ro /dev/tdd3 0",
               "mount /dev/tdd4 ext4 rw - 0", "umount",
               "mount /dev/tdd5 ext4 ro - 117", "node /dev/tdd6 54",
               "mount /dev/tdd6 ext4 ro data=ordered 22", "mount /dev/tdd6 ext4 ro - 0",
               "file data %d %08x" % (len(data), zlib.crc32(data)), "umount"]
    script += ["node /dev/tdd%d %d" % (k, 48 + k) for k in range(7, 12)]
    script += ["mount /dev/tdd8 ext4 ro - 117", "mount /dev/tdd10 ext4 ro - 22",
               "mount /dev/tdd11 ext4 ro - 117"]

    text = ("\n".join(script) + "\n").encode()
    with open(os.path.join(out, "tdb.img"), "wb") as f:
        f.write(text)
        f.truncate((len(text) + 4095) // 4096 * 4096 + 4096)


def check_after(out):
    """After the boot: read-only mounts left every volume as it was, except the crash
    volume (replayed) and the errors volume, which records its four errors."""
    disk = open(os.path.join(out, "tda.img"), "rb")
    failed = []
    for line in open(os.path.join(out, "tda.layout")):
        img, start, size = line.split()
        disk.seek(int(start))
        now = disk.read(int(size))
        name = os.path.basename(img)
        if name == "errors.img":
            copy = os.path.join(out, "errors-after.img")
            with open(copy, "wb") as f:
                f.write(now)
            d = dumpe2fs(copy)
            if d.get("FS Error count") != "4" or "with errors" not in d["Filesystem state"]:
                failed.append("%s: error count %s, state %s" % (
                    name, d.get("FS Error count"), d["Filesystem state"]))
        elif name != "crash.img" and now != open(img, "rb").read():
            failed.append("%s changed on the disk" % name)
    # The recovery volumes: the bit kept with the error recorded, or cleared.
    disk = open(os.path.join(out, "tdd.img"), "rb")
    at = MIB
    for img, listed in zip(open(os.path.join(out, "tdd.layout")).read().split(), (True, False)):
        size = os.path.getsize(img)
        disk.seek(at)
        copy = img + ".after"
        with open(copy, "wb") as f:
            f.write(disk.read(size))
        at += (size + MIB - 1) // MIB * MIB
        d = dumpe2fs(copy)
        recover = "needs_recovery" in d["Filesystem features"]
        errors = d.get("FS Error count", "0")
        if recover != listed or (errors != "0") != listed:
            failed.append("%s: needs_recovery %s, error count %s" % (
                os.path.basename(img), recover, errors))
        os.remove(copy)
    # The external journal and its volume (after the two recovery volumes): the writable
    # mount counted on the volume, the journal left empty, e2fsck with that journal clean.
    copies = []
    for img in (os.path.join(out, "journal-dev.img"), os.path.join(out, "extjournal.img")):
        size = os.path.getsize(img)
        disk.seek(at)
        copies.append(img + ".after")
        with open(copies[-1], "wb") as f:
            f.write(disk.read(size))
        at += (size + MIB - 1) // MIB * MIB
    with open(copies[0], "rb") as f:
        f.seek(4096 + 0x1C)
        start = struct.unpack(">I", f.read(4))[0]
    mounts = dumpe2fs(copies[1]).get("Mount count")
    fsck = subprocess.run(["e2fsck", "-fn", "-j", copies[0], copies[1]], capture_output=True,
                          text=True)
    if start != 0 or mounts != "1" or fsck.returncode != 0:
        failed.append("external journal: log start %d, mount count %s, e2fsck %d %s" % (
            start, mounts, fsck.returncode, fsck.stdout[-300:]))
    for c in copies:
        os.remove(c)
    if failed:
        sys.exit("\n".join(failed))
    print("ext4 volumes after the boot: as expected")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--after"]:
        check_after(sys.argv[2])
    else:
        main()
