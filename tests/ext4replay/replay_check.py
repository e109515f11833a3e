#!/usr/bin/env python3
"""Two boots of /tests/ext4replay over one fresh 32 MiB ext4 volume: the
first commits a file and loses its power, the second has the journal
replayed at mount and allocates and frees blocks in the same groups.
Passes when both boots print "ext4replay: N checks, 0 failed" with no
kernel warning and no ext4 error (a group's free count read before the
replay would make its bitmap look inconsistent), the second boot's mount
says it recovered, and e2fsck -fn finds the volume clean.

Usage: replay_check.py SIM BOOT DTB WORKDIR"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ext4"))
from ext4_boot_check import BAD, boot, fsck_clean, mkfs, verdict  # noqa: E402


def main():
    sim, boot_elf, dtb, work = sys.argv[1:5]
    bad = []
    tda = os.path.join(work, "ext4replay.tda.img")
    mkfs(tda, "32M", "-b", "4096")
    boot("ext4replay", sim, boot_elf, dtb, (tda,), bad)
    out = boot("ext4replay", sim, boot_elf, dtb, (tda,), bad, BAD + ("EXT4-fs error",))
    if "second boot" not in out or "recovery complete" not in out:
        bad.append("the second boot did not replay the journal:\n%s" % out[-3000:])
    fsck_clean((tda,), bad)
    return verdict("ext4replay", bad, "replayed, allocated and freed cleanly")


if __name__ == "__main__":
    sys.exit(main())
