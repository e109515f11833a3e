#!/usr/bin/env python3
"""The cost of reading a block device: the block test image with
"rdinit=/bench/bdev_read" and its two test disks (fresh copies of the
images the build made) runs /bench/bdev_read as its first program, which
reads 4 MiB of /dev/tda in 64 KiB calls after dropping the device's cache
and again from the cache, and copies as many bytes with memcpy, in the same
run, and prints each in simulated instructions per byte."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from goals import GOALS, judged  # noqa: E402

LINE = (r"bdev read: cold ([0-9.]+) insns/byte, cached ([0-9.]+) insns/byte, "
        r"memcpy ([0-9.]+) insns/byte")


def main():
    con = os.environ.get("NORVA_CONSOLE_DIR", sys.argv[1] if len(sys.argv) > 1 else "")
    host = os.environ.get("NORVA_HOST_DIR", sys.argv[2] if len(sys.argv) > 2 else "")
    images = os.path.join(con, "tests", "disks", "images")
    with tempfile.TemporaryDirectory() as run:
        for name in ("tda.img", "tdb.img"):
            shutil.copy(os.path.join(images, name), run)
        r = subprocess.run([os.path.join(host, "sim", "consolesim"), "--max-insns", "1500000000",
                            "--dtb", os.path.join(host, "tests", "blockdev", "bench_read.dtb"),
                            "--disk", os.path.join(run, "tda.img") + ",discard",
                            "--disk", os.path.join(run, "tdb.img") + ",wc",
                            os.path.join(con, "bootwrap-block")],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=600)
    out = r.stdout.decode("utf-8", "replace")
    m = re.search(LINE, out)
    if not m:
        print("bdev read: no figure (the program did not report)")
        return 1
    cold, cached, copy = (float(m.group(k)) for k in (1, 2, 3))
    print("bdev read: cold %.2f insns/byte, cached %.2f insns/byte, memcpy %.2f insns/byte"
          % (cold, cached, copy))
    if copy <= 0:
        print("bdev read: no figure (no memcpy figure)")
        return 1
    print("  reference: cold at most %.1f times memcpy: %s; cached at most %.1f times: %s"
          % (GOALS["bdev_read_cold"].bound, judged("bdev_read_cold", cold / copy),
             GOALS["bdev_read_cached"].bound, judged("bdev_read_cached", cached / copy)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
