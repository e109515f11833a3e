#!/usr/bin/env python3
"""One boot of /tests/ext4range over a fresh ext4 volume of 1 KiB blocks
made here. Passes when the boot prints "ext4range: N checks, 0 failed"
with no kernel warning, debugfs finds the files at their final sizes with
/front's single extent moved to logical blocks 1-8, /plain's cut extent
joined up again (1-49), /tree still under a leaf, /wide under two, the
preallocated, zeroed and exchanged files with their written and unwritten
extents as expected, /deep (made here two tree levels deep) still two levels
deep with data exactly where the program's inserts, collapses, writes, punch
and truncation put it, and e2fsck -fn finds the volume clean.

Usage: ext4range_check.py SIM BOOT DTB WORKDIR"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ext4"))
from ext4_boot_check import boot, fsck_clean, mkfs, run, verdict  # noqa: E402

SIZES = {"/plain": 51 * 1024, "/tree": 27 * 1024, "/front": 9 * 1024, "/wide": 202 * 1024}


DEEP_BLOCKS = 800
HUGE_BLOCKS, HUGE_FILLED = 8000, 8000


def pattern(path, k):
    """The bytes /tests/ext4range expects of a file at offset k."""
    return (k // 1024 * 7 + k % 251 + len(path)) % 255 + 1


# The program's steps on /deep (as in user/tests/ext4range.cc), in KiB blocks.
DEEP_STEPS = (("insert", 401, 2), ("insert", 1, 1), ("insert", 700, 3), ("collapse", 700, 3),
              ("collapse", 1, 1), ("collapse", 401, 2), ("fill", 1, 240), ("collapse", 160, 240),
              ("punch", 20, 80), ("truncate", 300, 0))


def deep_model():
    """(size in KiB blocks, the set of logical blocks holding data) after the steps."""
    data = [b % 2 == 0 for b in range(DEEP_BLOCKS)]
    for op, at, n in DEEP_STEPS:
        if op == "insert":
            data[at:at] = [False] * n
        elif op == "collapse":
            del data[at:at + n]
        elif op == "fill":
            data[at:at + n] = [True] * n
        elif op == "punch":
            data[at:at + n] = [False] * n
        else:
            del data[at:]
    return len(data), {b for b, d in enumerate(data) if d}


DEEP_SIZE, DEEP_MAPPED = deep_model()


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
    # /deep: 400 one-block extents at the even KiB blocks of 800 KiB, two tree levels.
    top = os.path.join(work, "ext4range.top")
    os.makedirs(top, exist_ok=True)
    with open(os.path.join(top, "deep"), "wb") as f:
        f.truncate(DEEP_BLOCKS * 1024)
        for b in range(0, DEEP_BLOCKS, 2):
            f.seek(b * 1024)
            f.write(bytes(pattern("/mnt/deep", b * 1024 + k) for k in range(1024)))
    # /huge: 4000 one-block extents at the even KiB blocks of 8000 KiB, under one index block.
    with open(os.path.join(top, "huge"), "wb") as f:
        f.truncate(HUGE_BLOCKS * 1024)
        for b in range(0, HUGE_BLOCKS, 2):
            f.seek(b * 1024)
            f.write(bytes(pattern("/mnt/huge", b * 1024 + k) for k in range(1024)))
    mkfs(tda, "16M", "-b", "1024", "-d", top)
    _, text = run("debugfs", "-R", "ex /deep", tda)
    if not re.search(r"^\s*0/\s*2\s", text, re.M) or len(leaf_extents(text)) != DEEP_BLOCKS // 2:
        bad.append("the host made no two-level tree of 400 extents for /deep:\n%s" % text[:800])
    _, text = run("debugfs", "-R", "ex /huge", tda)
    if not re.search(r"^\s*0/\s*2\s+1/\s*1\s", text, re.M):
        bad.append("the host made no tree with one index block for /huge:\n%s" % text[:600])
    boot("ext4range", sim, boot_elf, dtb, (tda,), bad)
    # The holes filled from the left: each full leaf split after the extent before the new
    # one (the extents after it moved to the new leaf), so the index block split too and the
    # tree grew a level.
    _, text = run("debugfs", "-R", "ex /huge", tda)
    mapped = set()
    for first, last, _ in leaf_extents(text):
        mapped.update(range(first, last + 1))
    want = set(range(HUGE_FILLED)) | set(range(0, HUGE_BLOCKS, 2))
    if not re.search(r"^\s*0/\s*3\s+1/\s*1\s", text, re.M) or mapped != want:
        bad.append("/huge is not filled under a tree of depth 3:\n%s" % text[:800])
    _, text = run("debugfs", "-R", "ex /deep", tda)
    mapped = set()
    for first, last, unwritten in leaf_extents(text):
        if not unwritten:
            mapped.update(range(first, last + 1))
    if not re.search(r"^\s*0/\s*2\s", text, re.M) or mapped != DEEP_MAPPED:
        bad.append("/deep's extents are not where the steps put them (mapped %s, want %s):\n%s"
                   % (sorted(mapped ^ DEEP_MAPPED)[:20], len(DEEP_MAPPED), text[:1200]))
    for path, size in list(SIZES.items()) + [("/deep", DEEP_SIZE * 1024)]:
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
        # Written back later: exactly the written block is converted once its data is on disk.
        "/pre": [(0, 4, True), (5, 5, False), (6, 31, True)],
        "/keep": [(0, 1, True), (2, 3, True), (4, 9, True), (10, 12, False)],
        "/xfer": [(0, 15, False), (16, 49, True), (50, 50, False), (51, 91, True),
                  (92, 99, False)],
        # Every block unwritten; 0-39 and 40-50 join when their blocks lie side by side.
        "/zero": ([(0, 39, True), (40, 50, True), (60, 63, True)],
                  [(0, 50, True), (60, 63, True)]),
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
        if got != want and got not in (want if isinstance(want, tuple) else ()):
            bad.append("%s has extents %s, want %s:\n%s" % (path, got, want, text))
    fsck_clean((tda,), bad)
    return verdict("ext4range", bad, "ranges collapsed and inserted, extents shifted")


if __name__ == "__main__":
    sys.exit(main())
