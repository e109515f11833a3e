#!/usr/bin/env python3
"""The cost of FAT32 file I/O against the raw device: a FAT32 volume of
272 MiB (sparse; FAT32 needs 65525 clusters) with 4 KiB clusters (mkfs.fat --invariant -s 8) holding an 8 MiB
file, and a blank 16 MiB disk, attached to the block test image whose
first program, /bench/vfat_rw, reads 8 MiB of /dev/tda (the device's cache
dropped), mounts the volume and reads the file, writes a new 8 MiB file
with fsync, and writes 8 MiB of /dev/tdb with a flush, all in 64 KiB
calls, in one run, each in simulated instructions per byte; the goals
(bench/goals.py) bound each file figure by a multiple of the raw one."""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from goals import GOALS, judged  # noqa: E402

LINE = r"vfat %s: ([0-9.]+) insns per byte, raw ([0-9.]+)"


def images(run):
    volume = os.path.join(run, "fat32.img")
    subprocess.run(["mkfs.fat", "--invariant", "-C", "-F", "32", "-s", "8", volume, "278528"],
                   check=True, stdout=subprocess.DEVNULL)
    big = os.path.join(run, "big")
    with open(big, "wb") as f:
        f.write(bytes(range(256)) * (32 << 10))
    subprocess.run(["mcopy", "-i", volume, big, "::BIG.BIN"], check=True,
                   env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
    blank = os.path.join(run, "blank.img")
    with open(blank, "wb") as f:
        f.truncate(16 << 20)
    return volume, blank


def main():
    con = os.environ.get("NORVA_CONSOLE_DIR", sys.argv[1] if len(sys.argv) > 1 else "")
    host = os.environ.get("NORVA_HOST_DIR", sys.argv[2] if len(sys.argv) > 2 else "")
    with tempfile.TemporaryDirectory() as run:
        volume, blank = images(run)
        r = subprocess.run([os.path.join(host, "sim", "consolesim"), "--max-insns", "3000000000",
                            "--dtb", os.path.join(host, "tests", "vfat", "vfat_bench.dtb"),
                            "--disk", volume, "--disk", blank,
                            os.path.join(con, "bootwrap-block")],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=600)
    out = r.stdout.decode("utf-8", "replace")
    status = 0
    for what in ("read", "write"):
        m = re.search(LINE % what, out)
        if not m or "calls failed" in out or float(m.group(2)) <= 0:
            print("vfat %s: no figure (the program did not report)" % what)
            status = 1
            continue
        n, raw = float(m.group(1)), float(m.group(2))
        key = "vfat_" + what
        print("vfat %s: %.2f insns per byte, raw %.2f" % (what, n, raw))
        print("  reference: at most %.2f times the raw device: %s"
              % (GOALS[key].bound, judged(key, n / raw)))
    return status


if __name__ == "__main__":
    sys.exit(main())
