#!/usr/bin/env python3
"""One boot of /tests/ext4inlinedelay over a fresh 16 MiB ext4 volume with
inline data (4 KiB blocks, 256-byte inodes): four files start with 40 bytes
in their inodes and grow past what the inode holds under delayed
allocation. Passes with "ext4inlinedelay: N checks, 0 failed", no kernel
warning or ext4 error, each file extent-mapped without inline data and
holding the bytes written (debugfs stat and dump), and e2fsck -fn clean.

Usage: inlinedelay_check.py SIM BOOT DTB WORKDIR"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ext4"))
from ext4_boot_check import BAD, boot, fsck_clean, mkfs, run, verdict  # noqa: E402

FIRST = 40
FILES = {
    "/f": (3000, [(FIRST, 3000, 1)]),
    "/g": (240, [(FIRST, 240, 2), (10, 20, 3)]),
    "/h": (100, [(FIRST, 340, 4)]),
    "/k": (240, [(FIRST, 240, 5), (100, 101, 6)]),
}


def byte_of(k, seed):
    return (k * (seed + 3) + seed) % 251 + 1


def want(size, ranges):
    out = bytearray(byte_of(k, 0) if k < FIRST else 0 for k in range(size))
    for a, b, seed in ranges:
        for k in range(a, min(b, size)):
            out[k] = byte_of(k, seed)
    return bytes(out)


def main():
    sim, boot_elf, dtb, work = sys.argv[1:5]
    bad = []
    tda = os.path.join(work, "ext4inlinedelay.tda.img")
    mkfs(tda, "16M", "-b", "4096", "-I", "256", "-O", "inline_data")
    boot("ext4inlinedelay", sim, boot_elf, dtb, (tda,), bad,
         BAD + ("EXT4-fs error", "EXT4-fs warning"))
    dump = os.path.join(work, "dump.bin")
    for path, (size, ranges) in FILES.items():
        status, text = run("debugfs", "-R", "stat " + path, tda)
        flags = re.search(r"Flags: (0x[0-9a-f]+)", text)
        if status != 0 or not flags or int(flags.group(1), 16) & 0x10000000 or \
                not int(flags.group(1), 16) & 0x80000:
            bad.append("%s is not extent-mapped without inline data:\n%s" % (path, text))
        if os.path.exists(dump):
            os.unlink(dump)
        status, text = run("debugfs", "-R", "dump %s %s" % (path, dump), tda)
        got = open(dump, "rb").read() if os.path.exists(dump) else b""
        if got != want(size, ranges):
            bad.append("%s: %d bytes, not as written (status %d)" % (path, len(got), status))
    if os.path.exists(dump):
        os.unlink(dump)
    fsck_clean((tda,), bad)
    if not bad:
        os.unlink(tda)
    return verdict("ext4inlinedelay", bad, "inline data moved to delayed blocks at write-back")


if __name__ == "__main__":
    sys.exit(main())
