#!/usr/bin/env python3
"""One boot of /tests/ext4dio over a fresh 32 MiB ext4 volume of 4 KiB
blocks: direct writes of /d (into the empty file, past its end, into a hole,
over written data, a partial block past the end) and refused misaligned
ones. Passes with "ext4dio: N checks, 0 failed", no kernel warning or ext4
error, /d's debugfs dump equal to what was written, no unwritten extent
left in /d, and e2fsck -fn clean.

Usage: dio_check.py SIM BOOT DTB WORKDIR"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ext4"))
from ext4_boot_check import BAD, boot, fsck_clean, mkfs, run, verdict  # noqa: E402

BS = 4096
FINAL = 9 * BS + 512


def final_byte(k):
    if 4 * BS + 512 <= k < 4 * BS + 512 + 2048:
        return k % 13 + 100
    if k < 3 * BS:
        return k % 251 + 1
    if 4 * BS <= k < 5 * BS:
        return k % 241 + 3
    if 8 * BS <= k < 9 * BS:
        return k % 239 + 2
    if 9 * BS <= k < FINAL:
        return k % 7 + 50
    return 0


def main():
    sim, boot_elf, dtb, work = sys.argv[1:5]
    bad = []
    tda = os.path.join(work, "ext4dio.tda.img")
    mkfs(tda, "32M", "-b", str(BS))
    boot("ext4dio", sim, boot_elf, dtb, (tda,), bad, BAD + ("EXT4-fs error", "EXT4-fs warning"))
    out = os.path.join(work, "d.bin")
    if os.path.exists(out):
        os.unlink(out)
    status, text = run("debugfs", "-R", "dump /d " + out, tda)
    got = b""
    if status == 0 and os.path.exists(out):
        with open(out, "rb") as f:
            got = f.read()
        os.unlink(out)
    want = bytes(final_byte(k) for k in range(FINAL))
    if got != want:
        at = next((k for k in range(min(len(got), len(want))) if got[k] != want[k]), None)
        bad.append("/d: %d bytes, want %d; first difference at %s" % (len(got), len(want), at))
    status, text = run("debugfs", "-R", "ex /d", tda)
    if status != 0 or "Uninit" in text:
        bad.append("/d keeps unwritten extents (status %d):\n%s" % (status, text))
    fsck_clean((tda,), bad)
    if not bad:
        os.unlink(tda)
    return verdict("ext4dio", bad, "direct writes allocated, converted and read back")


if __name__ == "__main__":
    sys.exit(main())
