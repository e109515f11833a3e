#!/usr/bin/env python3
"""One boot of /tests/ext4logmap over two disks made here: tda, a journal
device (mke2fs -O journal_dev, 4 KiB blocks), and tdb, a 16 MiB ext4 volume
whose journal is tda (named by UUID and by tda's device number; tda lists
the volume as its one user). Passes when the boot prints "ext4logmap: N
checks, 0 failed" with no kernel warning; when the log record the map
printed covers the journal as the journal device's super blocks give it
(from the block after the device's super block, the journal's length); and
when e2fsck -fn with that journal finds the volume clean.

Usage: ext4logmap_check.py SIM BOOT DTB WORKDIR"""
import os
import re
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ext4"))
from ext4_boot_check import boot, mkfs, run, verdict  # noqa: E402
from ext4_images import sb_field, sb_patch  # noqa: E402

BLOCK = 4096


def main():
    sim, boot_elf, dtb, work = sys.argv[1:5]
    bad = []
    log, vol = (os.path.join(work, "ext4logmap.%s.img" % n) for n in ("tda", "tdb"))
    if os.path.exists(log):
        os.unlink(log)
    subprocess.run(["mke2fs", "-q", "-F", "-O", "journal_dev", "-b", str(BLOCK), log, "8M"],
                   check=True, stdout=subprocess.DEVNULL)
    mkfs(vol, "16M", "-b", str(BLOCK), "-O", "^has_journal")
    with open(log, "rb") as f:
        f.seek(1024 + 0x68)
        log_uuid = f.read(16)
    with open(vol, "rb") as f:
        f.seek(1024 + 0x68)
        vol_uuid = f.read(16)
    # The volume names its journal: the feature, the journal's UUID, no inode, tda's number
    # (major 254, minor 0).
    sb_patch(vol, 0x5C, "I", sb_field(vol, 0x5C, "I") | 0x4)
    with open(vol, "r+b") as f:
        f.seek(1024 + 0xD0)
        f.write(log_uuid)
    sb_patch(vol, 0xE0, "I", 0)
    sb_patch(vol, 0xE4, "I", 254 << 8)
    # The journal lists the volume as its one user.
    with open(log, "r+b") as f:
        f.seek(BLOCK + 0x40)
        f.write(struct.pack(">I", 1))
        f.seek(BLOCK + 0x100)
        f.write(vol_uuid)
    with open(log, "rb") as f:
        f.seek(1024 + 4)
        device_blocks = struct.unpack("<I", f.read(4))[0]
        f.seek(BLOCK + 16)
        maxlen = struct.unpack(">I", f.read(4))[0]
    out = boot("ext4logmap", sim, boot_elf, dtb, (log, vol), bad)
    want = (BLOCK * (1024 // BLOCK + 1), BLOCK * min(device_blocks, maxlen))
    got = [tuple(int(x) for x in m) for m in
           re.findall(r"^ext4logmap: log (\d+) (\d+)\r?$", out, re.M)]
    if got != [want]:
        bad.append("the log record is %r, the journal device says %r" % (got, want))
    status, text = run("e2fsck", "-fn", "-j", log, vol)
    if status != 0:
        bad.append("e2fsck -fn -j tda tdb: status %d\n%s" % (status, text))
    if not bad:
        os.unlink(log)
        os.unlink(vol)
    return verdict("ext4logmap", bad, "the external log mapped where its super blocks put it")


if __name__ == "__main__":
    sys.exit(main())
