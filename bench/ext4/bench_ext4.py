#!/usr/bin/env python3
"""The cost of ext4 file reads against the raw device: an ext4 volume of
64 MiB with 4 KiB blocks (mkfs.ext4 -d) holding a 16 MiB file, attached to
the block test image whose first program, /bench/ext4_read, reads 16 MiB
of /dev/tda (the device's cache dropped), mounts the volume read-only and
reads the file in 64 KiB calls, then makes 1000 random 4 KiB reads of the
file after a fresh mount beside the same device blocks read raw, all in
one run, in simulated instructions per byte; the goals (bench/goals.py)
bound each file figure by a multiple of the raw one."""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from goals import GOALS, judged  # noqa: E402

LINE = r"ext4 %s: ([0-9.]+) insns per byte, raw ([0-9.]+)"


def image(run):
    tree = os.path.join(run, "tree")
    os.makedirs(tree)
    with open(os.path.join(tree, "big"), "wb") as f:
        f.write(bytes(range(256)) * (64 << 10))
    volume = os.path.join(run, "ext4.img")
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-b", "4096", "-E",
                    "lazy_itable_init=0,lazy_journal_init=0", "-d", tree, volume, "64M"],
                   check=True, stdout=subprocess.DEVNULL)
    return volume


def main():
    con = os.environ.get("NORVA_CONSOLE_DIR", sys.argv[1] if len(sys.argv) > 1 else "")
    host = os.environ.get("NORVA_HOST_DIR", sys.argv[2] if len(sys.argv) > 2 else "")
    with tempfile.TemporaryDirectory() as run:
        volume = image(run)
        r = subprocess.run([os.path.join(host, "sim", "consolesim"), "--max-insns", "4000000000",
                            "--dtb", os.path.join(host, "tests", "ext4", "ext4_bench.dtb"),
                            "--disk", volume + ",ro", os.path.join(con, "bootwrap-block")],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=600)
    out = r.stdout.decode("utf-8", "replace")
    status = 0
    for what, key in (("read", "ext4_read"), ("random read", "ext4_random_read")):
        m = re.search(LINE % what, out)
        if not m or "calls failed" in out or float(m.group(2)) <= 0:
            print("ext4 %s: no figure (the program did not report)" % what)
            status = 1
            continue
        n, raw = float(m.group(1)), float(m.group(2))
        print("ext4 %s: %.2f insns per byte, raw %.2f" % (what, n, raw))
        print("  reference: at most %.2f times the raw device: %s"
              % (GOALS[key].bound, judged(key, n / raw)))
    return status


if __name__ == "__main__":
    sys.exit(main())
