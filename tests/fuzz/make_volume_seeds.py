#!/usr/bin/env python3
"""Makes the seed corpora of the volume fuzz targets: small ext4 and FAT
images made by mkfs.ext4, debugfs, e2fsck, mkfs.fat and mtools, packed by
tools/pack-image into corpus/ext4 and corpus/fat.

Usage: make_volume_seeds.py [ext4|fat]...   (default: both)
       make_volume_seeds.py ext4_replay CUTS

The seeds of the journal-replay target (corpus/ext4_replay) are volumes cut
by the simulator in the middle of their writes: tools/run-crash --keep-cuts
CUTS keeps them, packed, as it makes them; of each journalled feature set
the largest that still fits the target's inputs and needs recovery is taken.
"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PACK = os.path.join(HERE, "..", "..", "tools", "pack-image")

# name: mkfs.ext4 options and size
EXT4 = {
    "journal-4k": (["-b", "4096"], "8M"),
    "journal-1k": (["-b", "1024"], "4M"),
    "nojournal-1k-nocsum": (["-b", "1024", "-O", "^has_journal,^metadata_csum"], "2M"),
    "inline-data": (["-b", "4096", "-I", "256", "-O", "^has_journal,inline_data"], "4M"),
    "bigalloc": (["-b", "1024", "-C", "16384", "-O", "^has_journal,bigalloc"], "4M"),
    "ext3-blockmap": (["-t", "ext3", "-b", "1024"], "4M"),
    "fast-commit": (["-b", "4096", "-O", "fast_commit"], "8M"),
}

# name: mkfs.fat options and size in KiB
FAT = {
    "fat12": (["-F", "12"], 1440),
    "fat16": (["-F", "16"], 16384),
    "fat32": (["-F", "32", "-s", "1"], 34816),
}


def run(cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def ext4_tree(top):
    """A few files, links of both kinds, an indexed directory (of hard links
    to one file: few inodes), a sparse file."""
    os.makedirs(os.path.join(top, "dir", "deeper"))
    with open(os.path.join(top, "small"), "w") as f:
        f.write("a small file\n")
    with open(os.path.join(top, "dir", "deeper", "six-k"), "wb") as f:
        f.write(bytes((k * 7 + 3) % 251 for k in range(6000)))
    with open(os.path.join(top, "sparse"), "wb") as f:
        f.seek(3 << 20)
        f.write(b"the end of a sparse file\n")
    os.symlink("small", os.path.join(top, "fast-link"))
    os.symlink("dir/deeper/" + "a-long-target-name-" * 5, os.path.join(top, "slow-link"))
    index = os.path.join(top, "indexed")
    os.makedirs(index)
    for k in range(160):
        os.link(os.path.join(top, "small"), os.path.join(index, "an-indexed-entry-%03d" % k))


def ext4_seed(name, tmp, out):
    opts, size = EXT4[name]
    tree = os.path.join(tmp, "tree-" + name)
    ext4_tree(tree)
    img = os.path.join(tmp, name + ".img")
    run(["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,nodiscard"] + opts +
        ["-d", tree, img, size])
    run(["debugfs", "-w", "-R", "ea_set /small user.note a-note", img])
    run(["debugfs", "-w", "-R", "ea_set /dir user.big " + "v" * 300, img])
    subprocess.run(["e2fsck", "-fyD", img], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run([PACK, "pack", img, os.path.join(out, name + ".packed")])


def fat_seed(name, tmp, out):
    opts, kib = FAT[name]
    img = os.path.join(tmp, name + ".img")
    run(["mkfs.fat", "--invariant", "-C"] + opts + [img, str(kib)])
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    src = os.path.join(tmp, "files-" + name)
    os.makedirs(src)
    with open(os.path.join(src, "A Long File Name.text"), "w") as f:
        f.write("a file with a long name\n")
    with open(os.path.join(src, "SHORT.TXT"), "wb") as f:
        f.write(bytes((k * 5 + 1) % 253 for k in range(9000)))
    deep = "::"
    for k in range(8):
        deep += "/level %d" % k
        run(["mmd", "-i", img, deep], env=env)
    for f in sorted(os.listdir(src)):
        run(["mcopy", "-i", img, os.path.join(src, f), "::/"], env=env)
        run(["mcopy", "-i", img, os.path.join(src, f), deep + "/"], env=env)
    run(["mmd", "-i", img, "::/many"], env=env)
    empty = os.path.join(tmp, "empty")
    open(empty, "w").close()
    for k in range(40):
        run(["mcopy", "-i", img, empty, "::/many/entry number %02d" % k], env=env)
    run([PACK, "pack", img, os.path.join(out, name + ".packed")])


REPLAY_SETS = ("journal", "data-journal", "fast-commit", "bigalloc", "inline-data", "1k-blocks")
MAX_INPUT = 131072


def needs_recovery(packed, tmp):
    img = os.path.join(tmp, "cut.img")
    run([PACK, "unpack", packed, img])
    out = subprocess.run(["dumpe2fs", "-h", img], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL).stdout.decode(errors="replace")
    os.unlink(img)
    return "needs_recovery" in out


def replay_seeds(cuts):
    out = os.path.join(HERE, "corpus", "ext4_replay")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    with tempfile.TemporaryDirectory() as tmp:
        for name in REPLAY_SETS:
            kept = [os.path.join(cuts, f) for f in os.listdir(cuts)
                    if f.rsplit("-", 1)[0] == name and f.endswith(".packed")]
            kept = sorted((f for f in kept if os.path.getsize(f) <= MAX_INPUT),
                          key=os.path.getsize, reverse=True)
            chosen = next((f for f in kept if needs_recovery(f, tmp)), None)
            if not chosen:
                raise SystemExit("no cut of %s needs recovery within %d bytes" %
                                 (name, MAX_INPUT))
            shutil.copyfile(chosen, os.path.join(out, name + ".packed"))
            print("ext4_replay/%s.packed: %d bytes, from %s" %
                  (name, os.path.getsize(chosen), os.path.basename(chosen)))


def main():
    if sys.argv[1:2] == ["ext4_replay"]:
        replay_seeds(sys.argv[2])
        return
    kinds = sys.argv[1:] or ["ext4", "fat"]
    with tempfile.TemporaryDirectory() as tmp:
        for kind in kinds:
            out = os.path.join(HERE, "corpus", kind)
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            names, make = (EXT4, ext4_seed) if kind == "ext4" else (FAT, fat_seed)
            for name in names:
                make(name, tmp, out)
                print("%s/%s.packed: %d bytes" % (kind, name, os.path.getsize(
                    os.path.join(out, name + ".packed"))))


if __name__ == "__main__":
    main()
