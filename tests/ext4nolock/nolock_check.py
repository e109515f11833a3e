#!/usr/bin/env python3
"""Two boots of /tests/ext4nolock over one fresh 16 MiB ext4 volume of 1 KiB
blocks (no blocks kept for the super user), made here over an image whose
every byte was 0xEE (so that a block
mapped into a file and never written would show it). The first boot fills
the volume to 2 MiB of free space with a preallocation, writes /a and /b
without fsync, writes and fsyncs /d, and loses its power mounted (a reset
without shutdown; the disk has a volatile write cache, which is lost); the second
has the journal replayed, checks that no file shows a byte it was not given,
rewrites /a and unmounts. Passes with both boots' "ext4nolock: N checks, 0
failed", no kernel warning, /a holding the rewritten bytes and /d its bytes
(debugfs dump), no byte of 0xEE in /a, /b or /d, and e2fsck -fn clean.

Usage: nolock_check.py SIM BOOT DTB WORKDIR"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ext4"))
from ext4_boot_check import POWER_CUT, boot, fsck_clean, run, verdict  # noqa: E402

KB = 1024
SIZE = 16 * 1024 * KB


def pattern(size, seed):
    return bytes((k * 7 + k // 4096 + seed * 29) % 237 + 1 for k in range(size))


def dump(image, path, work):
    out = os.path.join(work, "ext4nolock.dump")
    if os.path.exists(out):
        os.unlink(out)
    run("debugfs", "-R", "dump %s %s" % (path, out), image)
    if not os.path.exists(out):
        return None
    with open(out, "rb") as f:
        data = f.read()
    os.unlink(out)
    return data


def main():
    sim, boot_elf, dtb, work = sys.argv[1:5]
    bad = []
    tda = os.path.join(work, "ext4nolock.tda.img")
    with open(tda, "wb") as f:
        f.write(b"\xee" * SIZE)
    subprocess.run(["mkfs.ext4", "-q", "-F", "-b", "1024", "-m", "0", "-E",
                    "nodiscard,lazy_itable_init=0,lazy_journal_init=0", tda],
                   check=True, stdout=subprocess.DEVNULL)
    boot("ext4nolock", sim, boot_elf, dtb, (tda + ",wc",), bad, status=POWER_CUT)
    boot("ext4nolock", sim, boot_elf, dtb, (tda + ",wc",), bad)
    want = {"/a": pattern(1920 * KB, 4), "/d": pattern(5000, 3)}
    for path in ("/a", "/b", "/d"):
        data = dump(tda, path, work)
        if data is None:
            bad.append("debugfs could not dump %s" % path)
            continue
        if b"\xee" in data:
            bad.append("%s shows a byte of a block it never wrote (offset %d)"
                       % (path, data.index(b"\xee")))
        if path in want and data != want[path]:
            bad.append("%s does not hold what was written (%d bytes)" % (path, len(data)))
    fsck_clean((tda,), bad)
    return verdict("ext4nolock", bad, "no unwritten block showed, the files hold their bytes")


if __name__ == "__main__":
    sys.exit(main())
