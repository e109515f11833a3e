#!/usr/bin/env python3
"""Judges a volume after /tests/fswrite (stage "write") or after
/tests/fschange too (stage "change"). A FAT volume: fsck.fat -n -V finds it
clean, the boot sector's dirty bit is clear, and mcopy -s copies out the
tree of /w. An ext4 volume: e2fsck -fn finds it clean, its super block says
clean and needing no recovery, and debugfs rdump copies out the tree. The
tree must be exactly the expected one, byte for byte.

Usage: volume_check.py IMAGE write|change"""
import os
import re
import struct
import subprocess
import sys
import tempfile

FILES = 24
FAR = 1048576


def written(n):
    size = (n * 40503) % 300000
    data = bytearray((7 * k + 13 * n) % 251 for k in range(size))
    if n == 6:
        data.extend(bytes(FAR - size))
        data.extend(bytes(range(100)))
    return bytes(data)


def expected(stage):
    files = {"File %d.dat" % n: written(n) for n in range(FILES)}
    dirs = {"sub", "sub/deeper"}
    files["sub/deeper/last.txt"] = b"fswrite\n"
    if stage == "change":
        files["renamed 3.dat"] = files.pop("File 3.dat")
        files["File 4.dat"] = files["File 4.dat"][:1000]
        del files["File 5.dat"]
        del files["sub/deeper/last.txt"]
        dirs.discard("sub/deeper")
        files["File 7.dat"] += bytes(k % 13 for k in range(50000))
    return files, dirs


def tree(top):
    files, dirs = {}, set()
    for root, dnames, fnames in os.walk(top):
        rel = os.path.relpath(root, top)
        for d in dnames:
            dirs.add(os.path.normpath(os.path.join(rel, d)))
        for f in fnames:
            with open(os.path.join(root, f), "rb") as fh:
                files[os.path.normpath(os.path.join(rel, f))] = fh.read()
    return files, dirs


def judge_fat(image, out, bad):
    """fsck.fat -n -V clean, the dirty bit clear, /w copied out by mcopy -s."""
    fsck = subprocess.run(["fsck.fat", "-n", "-V", image], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    if fsck.returncode != 0:
        bad.append("fsck.fat -n -V: status %d\n%s" % (fsck.returncode,
                                                     fsck.stdout.decode(errors="replace")))
    with open(image, "rb") as f:
        boot = f.read(512)
    fat32 = struct.unpack_from("<H", boot, 22)[0] == 0
    if boot[65 if fat32 else 37] & 1:
        bad.append("the dirty bit is set")
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    copy = subprocess.run(["mcopy", "-s", "-n", "-i", image, "::w", out], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if copy.returncode != 0:
        bad.append("mcopy -s: " + copy.stdout.decode(errors="replace"))


def judge_ext4(image, out, bad):
    """e2fsck -fn clean, the super block clean (valid, no recovery needed), /w
    copied out by debugfs rdump."""
    fsck = subprocess.run(["e2fsck", "-fn", image], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    if fsck.returncode != 0:
        bad.append("e2fsck -fn: status %d\n%s" % (fsck.returncode,
                                                  fsck.stdout.decode(errors="replace")))
    with open(image, "rb") as f:
        f.seek(1024)
        sb = f.read(1024)
    if not struct.unpack_from("<H", sb, 58)[0] & 1:
        bad.append("the super block's state is not clean")
    if struct.unpack_from("<I", sb, 96)[0] & 4:
        bad.append("the volume still needs recovery")
    check_overhead(image, sb, bad)
    copy = subprocess.run(["debugfs", "-R", "rdump /w " + out, image],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if copy.returncode != 0 or not os.path.isdir(os.path.join(out, "w")):
        bad.append("debugfs rdump: " + copy.stdout.decode(errors="replace"))
        return
    trim_inline(image, out)


def overhead_of(image):
    """The metadata clusters of a volume without bigalloc, from dumpe2fs's group listing:
    the first data block, each group's super-block copy, descriptor and reserved
    descriptor blocks, inode table and two bitmaps, and the internal journal."""
    text = subprocess.run(["dumpe2fs", image], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL).stdout.decode(errors="replace")
    total = int(re.search(r"^First block:\s+(\d+)", text, re.M).group(1))
    for group in re.split(r"^Group \d+:", text, flags=re.M)[1:]:
        total += 2 + len(re.findall(r"superblock at \d+", group))
        for what in ("Group descriptors", "Reserved GDT blocks", "Inode table"):
            m = re.search(what + r" at (\d+)-(\d+)", group)
            if m:
                total += int(m.group(2)) - int(m.group(1)) + 1
    journal = re.search(r"^Total journal blocks:\s+(\d+)", text, re.M)
    if journal and re.search(r"^Journal inode:", text, re.M):
        total += int(journal.group(1))
    return total, text


def check_overhead(image, sb, bad):
    """The set-up zeroed the stored overhead: a writable mount wrote the computed value back,
    into the primary super block and every backup."""
    total, text = overhead_of(image)
    features = re.search(r"^Filesystem features:(.*)$", text, re.M).group(1).split()
    if "has_journal" in features:
        # The writable mount gave the journal the volume's 64-bit block numbers and, by
        # the default journal_checksum of a checksummed volume, version 3 checksums.
        journal = re.search(r"^Journal features:(.*)$", text, re.M).group(1).split()
        want = {"journal_64bit": "64bit" in features,
                "journal_checksum_v3": "metadata_csum" in features,
                "journal_checksum": False, "journal_async_commit": False}
        for name, present in want.items():
            if (name in journal) != present:
                bad.append("journal features %s: %s %s" % (
                    journal, name, "missing" if present else "present"))
    if "bigalloc" in features:
        return
    stored = [struct.unpack_from("<I", sb, 0x248)[0]]
    bs = 1024 << struct.unpack_from("<I", sb, 24)[0]
    with open(image, "rb") as f:
        for at in re.findall(r"Backup superblock at (\d+)", text):
            f.seek(int(at) * bs)
            stored.append(struct.unpack_from("<I", f.read(1024), 0x248)[0])
    if any(v != total for v in stored):
        bad.append("stored overhead %s, want %d in every copy" % (stored, total))


def trim_inline(image, out):
    """debugfs dumps a file kept inline with its whole inline area: each such copy is cut
    to the file's size."""
    top = os.path.join(out, "w")
    files = [os.path.relpath(os.path.join(d, n), out)
             for d, _, names in os.walk(top) for n in names]
    if not files:
        return
    with tempfile.NamedTemporaryFile("w", suffix=".cmds", delete=False) as cmds:
        for rel in files:
            cmds.write("stat /%s\n" % rel)
    text = subprocess.run(["debugfs", "-f", cmds.name, image], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL).stdout.decode(errors="replace")
    os.unlink(cmds.name)
    for part in re.split(r"^debugfs: ", text, flags=re.M):
        m = re.match(r"stat /(\S+)", part)
        flags = re.search(r"Flags: 0x([0-9a-f]+)", part)
        size = re.search(r"Size: (\d+)", part)
        if m and flags and size and int(flags.group(1), 16) & 0x10000000:
            path = os.path.join(out, m.group(1))
            if os.path.getsize(path) > int(size.group(1)):
                os.truncate(path, int(size.group(1)))


def is_ext4(image):
    with open(image, "rb") as f:
        f.seek(1024 + 56)
        return f.read(2) == b"\x53\xef"


def compare(got_files, want_files, bad):
    """Every file of either tree is in the other, byte for byte."""
    for name in sorted(set(want_files) | set(got_files)):
        if name not in got_files:
            bad.append("missing " + name)
        elif name not in want_files:
            bad.append("unexpected " + name)
        elif got_files[name] != want_files[name]:
            bad.append("%s differs (%d bytes, want %d)" % (name, len(got_files[name]),
                                                           len(want_files[name])))


def main():
    image, stage = sys.argv[1], sys.argv[2]
    bad = []
    with tempfile.TemporaryDirectory() as out:
        (judge_ext4 if is_ext4(image) else judge_fat)(image, out, bad)
        got_files, got_dirs = tree(os.path.join(out, "w"))
    want_files, want_dirs = expected(stage)
    compare(got_files, want_files, bad)
    if got_dirs != want_dirs:
        bad.append("directories %s, want %s" % (sorted(got_dirs), sorted(want_dirs)))
    for b in bad:
        print("volume check:", b)
    if not bad:
        print("volume check: %s after %s: clean, not dirty, %d files as expected"
              % (os.path.basename(image), stage, len(want_files)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
