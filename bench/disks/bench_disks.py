#!/usr/bin/env python3
"""The cost of opening a partition: the block test image with
"rdinit=/bench/bdev_open" and its two test disks (fresh copies of the
images the build made) runs /bench/bdev_open as its first program, which
times 1000 open and close pairs of /dev/tda1 and as many of a ramfs file in
the same run and prints both in simulated instructions."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from goals import GOALS, judged  # noqa: E402

LINE = r"bdev open: (\d+) insns per open and close of /dev/tda1, ramfs (\d+) insns"


def main():
    con = os.environ.get("NORVA_CONSOLE_DIR", sys.argv[1] if len(sys.argv) > 1 else "")
    host = os.environ.get("NORVA_HOST_DIR", sys.argv[2] if len(sys.argv) > 2 else "")
    images = os.path.join(con, "tests", "disks", "images")
    with tempfile.TemporaryDirectory() as run:
        for name in ("tda.img", "tdb.img"):
            shutil.copy(os.path.join(images, name), run)
        r = subprocess.run([os.path.join(host, "sim", "consolesim"), "--max-insns", "400000000",
                            "--dtb", os.path.join(host, "tests", "disks", "bench.dtb"),
                            "--disk", os.path.join(run, "tda.img") + ",discard",
                            "--disk", os.path.join(run, "tdb.img") + ",wc",
                            os.path.join(con, "bootwrap-block")],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=300)
    m = re.search(LINE, r.stdout.decode("utf-8", "replace"))
    if not m:
        print("bdev open: no figure (the program did not report)")
        return 1
    device, ramfs = int(m.group(1)), int(m.group(2))
    ratio = device / ramfs if ramfs else float("inf")
    print("bdev open: %d insns per open and close of /dev/tda1, ramfs %d insns: %.2f times"
          % (device, ramfs, ratio))
    print("  reference: goal at most %.0f times the ramfs pair: %s"
          % (GOALS["bdev_open"].bound, judged("bdev_open", ratio)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
