#!/usr/bin/env python3
"""Judges the volumes after the vfat behaviour boot: on the FAT16 one
fsck.fat -n -V clean, the dirty bit clear, the short names mdir lists
(README.TXT alone, ReadMe.txt under README.TXT, FILETA~1.GZ, LONGFI~1 to
~9 and a hashed alias), the read-only attribute mattrib shows, and the
clusters of a file removed on a discard mount zeroed (a kept file's
pattern still there); on the volume that was dirty at mount the dirty bit
still set; on the FAT12 one fsck.fat clean and the file of one-sector
clusters holding its pattern.

Usage: vfat_check.py IMAGE DIRTY_IMAGE FAT12_IMAGE"""
import os
import re
import subprocess
import sys

ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")


def mdir(image, path):
    r = subprocess.run(["mdir", "-i", image, "::" + path], env=ENV, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT)
    return r.stdout.decode(errors="replace").splitlines()


def main():
    image = sys.argv[1]
    bad = []
    fsck = subprocess.run(["fsck.fat", "-n", "-V", image], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    if fsck.returncode:
        bad.append("fsck.fat: " + fsck.stdout.decode(errors="replace"))
    with open(image, "rb") as f:
        if f.read(64)[37] & 1:
            bad.append("the dirty bit is set")
    entries = {
        "d1": [r"README   TXT +0 \S+ +\S+ *$"],
        "d2": [r"README   TXT +0 \S+ +\S+ +ReadMe\.txt$"],
        "d3": [r"FILETA~1 GZ +0 \S+ +\S+ +file\.tar\.gz$"],
        "d4": [r"LONGFI~%d TXT +0 \S+ +\S+ +Long File Name %d\.txt$" % (n + 1, n)
               for n in range(9)] + [r"LO[0-9A-F]{4}~[1-8] TXT +0 \S+ +\S+ +Long File Name 9\.txt$"],
    }
    for d, patterns in entries.items():
        lines = mdir(image, d)
        for p in patterns:
            if not any(re.match(p, l) for l in lines):
                bad.append("mdir %s: no line like %r in %r" % (d, p, lines))
    attr = subprocess.run(["mattrib", "-i", image, "::m/ro"], env=ENV, stdout=subprocess.PIPE)
    if not re.match(r"\s*A\s+R\s+::/m/ro", attr.stdout.decode()):
        bad.append("mattrib m/ro: %r" % attr.stdout.decode())
    with open(image, "rb") as f:
        data = f.read()
    if b"NORVA-DISCARDED" in data:
        bad.append("the removed file's clusters were not discarded")
    if b"NORVA-KEPT" not in data:
        bad.append("the kept file's data is not on the volume")
    with open(sys.argv[2], "rb") as f:
        if not f.read(64)[37] & 1:
            bad.append("the volume dirty at mount lost its dirty bit")
    fat12 = sys.argv[3]
    fsck = subprocess.run(["fsck.fat", "-n", "-V", fat12], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    if fsck.returncode:
        bad.append("fsck.fat (FAT12): " + fsck.stdout.decode(errors="replace"))
    got = subprocess.run(["mtype", "-i", fat12, "::F000"], env=ENV, stdout=subprocess.PIPE).stdout
    if got != bytes((7 * k + 3) % 251 for k in range(300000)):
        bad.append("FAT12 F000: %d bytes, not the pattern written" % len(got))
    for b in bad:
        print("vfat check:", b)
    if not bad:
        print("vfat check: clean, names and attributes as written")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
