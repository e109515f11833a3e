#!/usr/bin/env python3
"""The cost of listing a hashed ext4 directory against ramfs: an ext4
volume with 4 KiB blocks (mkfs.ext4 -d, then e2fsck -fD) whose /many holds
10,000 empty files, attached to the block test image whose first program,
/bench/ext4_dir, makes the same names on a ramfs, then lists each
directory with getdents64 and stats every entry, caches warm, in one run,
in simulated instructions per entry; the goal (bench/goals.py) bounds the
ext4 figure by a multiple of the ramfs one."""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from goals import GOALS, judged  # noqa: E402

LINE = r"ext4 dir: ([0-9]+) insns per entry, ramfs ([0-9]+)"


def image(run):
    tree = os.path.join(run, "tree")
    os.makedirs(os.path.join(tree, "many"))
    for k in range(10000):
        open(os.path.join(tree, "many", "entry-number-%05d" % k), "w").close()
    volume = os.path.join(run, "ext4.img")
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-b", "4096", "-E",
                    "lazy_itable_init=0,lazy_journal_init=0", "-d", tree, volume, "64M"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["e2fsck", "-fyD", volume], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return volume


def main():
    con = os.environ.get("NORVA_CONSOLE_DIR", sys.argv[1] if len(sys.argv) > 1 else "")
    host = os.environ.get("NORVA_HOST_DIR", sys.argv[2] if len(sys.argv) > 2 else "")
    with tempfile.TemporaryDirectory() as run:
        volume = image(run)
        r = subprocess.run([os.path.join(host, "sim", "consolesim"), "--max-insns", "8000000000",
                            "--dtb", os.path.join(host, "tests", "ext4", "ext4dir_bench.dtb"),
                            "--disk", volume + ",ro", os.path.join(con, "bootwrap-block")],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=900)
    out = r.stdout.decode("utf-8", "replace")
    m = re.search(LINE, out)
    if not m or "calls failed" in out or int(m.group(2)) <= 0:
        print("ext4 dir: no figure (the program did not report)")
        return 1
    n, ramfs = int(m.group(1)), int(m.group(2))
    print("ext4 dir: %d insns per entry, ramfs %d" % (n, ramfs))
    print("  reference: at most %.2f times the ramfs directory's: %s"
          % (GOALS["ext4_dir"].bound, judged("ext4_dir", n / ramfs)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
