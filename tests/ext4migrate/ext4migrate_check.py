#!/usr/bin/env python3
"""One boot of /tests/ext4migrate over tda, a 48 MiB volume of 1 KiB blocks
with a 1024-block journal made without extents, holding three block-mapped
files (see user/tests/ext4migrate.cc), the feature then turned on by
tune2fs (the boot also makes two extent-mapped files that must refuse to go
back to a block map). Passes when the boot prints "ext4migrate: N checks, 0 failed" with
no kernel warning; when the extents of /big and /sparse (the leaf rows of
debugfs "ex": logical and physical ranges) equal those of a copy converted
by e2fsck -E bmap2extent before the boot (where each puts its tree blocks is
its own choice); and when e2fsck -fn finds the volume clean.

Usage: ext4migrate_check.py SIM BOOT DTB WORKDIR"""
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ext4"))
from ext4_boot_check import boot, fsck_clean, mkfs, run, verdict  # noqa: E402

BLOCK = 1024


def write_files(work, image):
    big = bytearray()
    for b in range(30000):
        big += bytes(((b * 13) % 251,)) * BLOCK
    sparse = bytearray(4000 * BLOCK)
    for b in range(0, 4000, 2):
        sparse[b * BLOCK:(b + 1) * BLOCK] = bytes((b * 7 + k) % 251 for k in range(BLOCK))
    race = bytearray(512 * 4096)
    for p in range(0, 512, 4):
        race[p * 4096:(p + 1) * 4096] = bytes((p + k) % 251 for k in range(4096))
    for name, data in (("big", big), ("sparse", sparse), ("race", race)):
        path = os.path.join(work, "ext4migrate.%s.data" % name)
        with open(path, "wb") as f:
            f.write(data)
        # debugfs leaves the zero blocks of its source out: they become holes.
        status, text = run("debugfs", "-w", "-R", "write %s %s" % (path, name), image)
        os.unlink(path)
        if status != 0:
            raise RuntimeError(text)


def leaf_rows(image, name):
    _, text = run("debugfs", "-R", "ex " + name, image)
    rows = []
    for m in re.finditer(r"^\s*(\d+)/\s*(\d+)\s+\d+/\s*\d+\s+(\d+) -\s*(\d+)\s+(\d+) -\s*(\d+)"
                         r"\s+(\d+)", text, re.M):
        if m.group(1) == m.group(2):
            rows.append(tuple(int(x) for x in m.groups()[2:]))
    return rows


def main():
    sim, boot_elf, dtb, work = sys.argv[1:5]
    bad = []
    tda = os.path.join(work, "ext4migrate.tda.img")
    mkfs(tda, "48M", "-b", "1024", "-J", "size=1", "-O", "^extent,^64bit")
    write_files(work, tda)
    run("tune2fs", "-O", "extent", tda)
    reference = os.path.join(work, "ext4migrate.reference.img")
    shutil.copyfile(tda, reference)
    run("e2fsck", "-fy", "-E", "bmap2extent", reference)
    want = {name: leaf_rows(reference, name) for name in ("big", "sparse")}
    os.unlink(reference)
    out = boot("ext4migrate", sim, boot_elf, dtb, (tda,), bad)
    # How the conversion under concurrent writes went (it may take any number of tries).
    for line in re.findall(r"^ext4migrate: /race .*$", out, re.M):
        print(line.strip())
    for name in ("big", "sparse"):
        got = leaf_rows(tda, name)
        if not want[name] or got != want[name]:
            bad.append("the extents of /%s differ from e2fsck -E bmap2extent's: %d rows, %d rows"
                       % (name, len(got), len(want[name])))
    _, text = run("debugfs", "-R", "ex sparse", tda)
    if not re.search(r"^\s*0/\s*2\s", text, re.M):
        bad.append("/sparse's tree is not two levels below the root:\n" + text[:400])
    fsck_clean((tda,), bad)
    if not bad:
        os.unlink(tda)
    return verdict("ext4migrate", bad, "the files converted as e2fsck converts them")


if __name__ == "__main__":
    sys.exit(main())
