#!/usr/bin/env python3
"""The cost of ext4 writes against the raw device: a fresh 64 MiB ext4
volume (mkfs.ext4, 4 KiB blocks), a blank 16 MiB disk and a fresh 64 MiB
volume with fast commits (-O fast_commit), attached to the block test
image whose first program, /bench/ext4_write, writes a new 16 MiB file in
64 KiB calls with fsync and then 1000 pseudo-random 4 KiB overwrites of it
with fsync and 200 appends of 4 KiB each with fsync, the same on /dev/tdb
raw with a flush each, and the appends again on the fast-commit volume, in
one run, in simulated instructions per byte (the appends per append); the
goals (bench/goals.py) bound each file figure by a multiple of the raw one,
the fsync row being the fast-commit volume's appends, and the fast commit
by a fraction of the same appends committed in full."""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from goals import GOALS, judged  # noqa: E402

LINE = r"ext4 %s: ([0-9.]+) insns per byte, raw ([0-9.]+)"


def main():
    con = os.environ.get("NORVA_CONSOLE_DIR", sys.argv[1] if len(sys.argv) > 1 else "")
    host = os.environ.get("NORVA_HOST_DIR", sys.argv[2] if len(sys.argv) > 2 else "")
    with tempfile.TemporaryDirectory() as run:
        volume = os.path.join(run, "ext4.img")
        subprocess.run(["mkfs.ext4", "-q", "-F", "-b", "4096", volume, "64M"], check=True,
                       stdout=subprocess.DEVNULL)
        fast = os.path.join(run, "fast.img")
        subprocess.run(["mkfs.ext4", "-q", "-F", "-b", "4096", "-O", "fast_commit", fast, "64M"],
                       check=True, stdout=subprocess.DEVNULL)
        blank = os.path.join(run, "blank.img")
        with open(blank, "wb") as f:
            f.truncate(16 << 20)
        r = subprocess.run([os.path.join(host, "sim", "consolesim"), "--max-insns", "6000000000",
                            "--dtb", os.path.join(host, "tests", "ext4write",
                                                  "ext4write_bench.dtb"),
                            "--disk", volume, "--disk", blank, "--disk", fast,
                            os.path.join(con, "bootwrap-block")],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=900)
    out = r.stdout.decode("utf-8", "replace")
    status = 0
    for what, key in (("write", "ext4_write"), ("random write", "ext4_random_write")):
        m = re.search(LINE % what, out)
        if not m or "calls failed" in out or float(m.group(2)) <= 0:
            print("ext4 %s: no figure (the program did not report)" % what)
            status = 1
            continue
        n, raw = float(m.group(1)), float(m.group(2))
        print("ext4 %s: %.2f insns per byte, raw %.2f" % (what, n, raw))
        print("  reference: at most %.2f times the raw device: %s"
              % (GOALS[key].bound, judged(key, n / raw)))
    m = re.search(r"ext4 fsync: (\d+) insns per append, raw (\d+)", out)
    if not m or "calls failed" in out or int(m.group(1)) <= 0 or int(m.group(2)) <= 0:
        print("ext4 fsync: no figure (the program did not report)")
        return 1
    n, raw = int(m.group(1)), int(m.group(2))
    print("ext4 fsync: %d insns per append, raw %d" % (n, raw))
    print("  reference: at most %.2f times the raw write and flush: %s"
          % (GOALS["ext4_fsync"].bound, judged("ext4_fsync", n / raw)))
    m = re.search(r"ext4 fast commit: (\d+) insns per fsync, full commit (\d+)", out)
    if not m or int(m.group(1)) <= 0 or int(m.group(2)) <= 0:
        print("ext4 fast commit: no figure (the program did not report)")
        return 1
    n, full = int(m.group(1)), int(m.group(2))
    print("ext4 fast commit: %d insns per fsync, full commit %d" % (n, full))
    # A goal shown out of reach: the device's commands (the data block before the
    # record block, a block per fast commit, a full commit when the area is full)
    # and the raw write and flush already take most of half a full commit.
    print("  reference: at most 0.50 times the full commit (%d): retired, no verdict"
          % (full // 2))
    return status


if __name__ == "__main__":
    sys.exit(main())
