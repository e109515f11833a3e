#!/usr/bin/env python3
"""One boot of /tests/ext4range over a fresh ext4 volume of 1 KiB blocks
made here. Passes when the boot prints "ext4range: N checks, 0 failed"
with no kernel warning, debugfs finds the files at their final sizes with
/front's single extent moved to logical blocks 1-8, /plain's cut extent
joined up again (1-49), /tree still under a leaf, /wide under two, the
preallocated, zeroed and exchanged files with their written and unwritten
extents as expected, and e2fsck -fn finds the volume clean.

Usage: ext4range_check.py SIM BOOT DTB WORKDIR"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ext4"))
from ext4_boot_check import boot, fsck_clean, mkfs, run, verdict  # noqa: E402

SIZES = {"/plain": 51 * 1024, "/tree": 27 * 1024, "/front": 9 * 1024, "/wide": 202 * 1024}


def leaf_extents(text):
    """(first, last, unwritten) of every leaf extent in debugfs "ex" output."""
    got = []
    for m in re.finditer(r"^\s*(\d+)/\s*(\d+)\s+\d+/\s*\d+\s+(\d+)\s+-\s+(\d+)\s+"
                         r"\d+\s+-\s+\d+\s+\d+[ \t]*(\S*)[ \t]*$", text, re.M):
        if m.group(1) == m.group(2):
            got.append((int(m.group(3)), int(m.group(4)), m.group(5) == "Uninit"))
    return got


def main():
    sim, boot_elf, dtb, work = sys.argv[1:5]
    bad = []
    tda = os.path.join(work, "ext4range.tda.img")
    mkfs(tda, "8M", "-b", "1024")
    boot("ext4range", sim, boot_elf, dtb, (tda,), bad)
    for path, size in SIZES.items():
        _, text = run("debugfs", "-R", "stat %s" % path, tda)
        got = re.search(r"Size: (\d+)", text)
        if not got or int(got.group(1)) != size:
            bad.append("%s is not %d bytes:\n%s" % (path, size, text[:600]))
    _, text = run("debugfs", "-R", "ex /front", tda)
    if not re.search(r"^\s*0/\s*0\s+1/\s*1\s+1\s+-\s+8\s", text, re.M):
        bad.append("/front's extent is not at 1-8:\n%s" % text)
    _, text = run("debugfs", "-R", "ex /tree", tda)
    if not re.search(r"^\s*0/\s*1\s", text, re.M) or len(re.findall(r"^\s*1/\s*1\s", text, re.M)) != 13:
        bad.append("/tree is not 13 extents under a leaf:\n%s" % text)
    _, text = run("debugfs", "-R", "ex /plain", tda)
    # The extent cut by the insert joins up again once the hole is collapsed.
    if not re.search(r"^\s*0/\s*0\s+\d+/\s*\d+\s+1\s+-\s+49\s", text, re.M):
        bad.append("/plain has no extent 1-49:\n%s" % text)
    _, text = run("debugfs", "-R", "ex /wide", tda)
    keys = re.findall(r"^\s*0/\s*1\s+\d+/\s*2\s+(\d+)\s", text, re.M)
    if len(keys) != 2 or len(re.findall(r"^\s*1/\s*1\s", text, re.M)) != 99:
        bad.append("/wide is not 99 extents under two leaves:\n%s" % text)
    # Unwritten extents: preallocated, written into (converted, split or taken over by a
    # written neighbour), zeroed ranges. Each line: logical start, end, unwritten.
    layouts = {
        "/pre": [(0, 4, True), (5, 31, False)],
        "/keep": [(0, 1, True), (2, 3, True), (4, 9, True), (10, 12, False)],
        "/xfer": [(0, 15, False), (16, 49, True), (50, 50, False), (51, 91, True),
                  (92, 99, False)],
        "/zero": [(0, 39, True), (40, 50, True), (60, 63, True)],
        "/hole": [(0, 0, True), (4, 7, True)],
        # Extents exchanged from inside extents and around holes on either side; the donor's
        # received blocks unwritten, pieces that continue each other joined.
        "/msrc": [(0, 0, False), (1, 3, False), (6, 9, False), (10, 11, False),
                  (12, 14, False), (15, 15, False)],
        "/mdon": [(0, 0, False), (1, 3, True), (4, 5, False), (6, 9, True), (12, 14, True),
                  (15, 15, False)],
        "/usrc": [(0, 7, True)],
        "/udon": [(0, 7, True)],
        # Blocks 2-3 written through the allocating path (the rest of 0-7 zeroed with them),
        # block 7 synced.
        "/nodelay": [(0, 7, False)],
        # Both pages stored into through a shared mapping: every block written back.
        "/mapped": [(0, 7, False)],
    }
    for path, want in layouts.items():
        _, text = run("debugfs", "-R", "ex %s" % path, tda)
        got = leaf_extents(text)
        if got != want:
            bad.append("%s has extents %s, want %s:\n%s" % (path, got, want, text))
    fsck_clean((tda,), bad)
    return verdict("ext4range", bad, "ranges collapsed and inserted, extents shifted")


if __name__ == "__main__":
    sys.exit(main())
