#!/usr/bin/env python3
"""The cost of a cached read: the file I/O test kernel
(bootwrap-fileio-test) reads 64 KB sixteen times with kernel_read_checked
from a 1 MB file whose pages are all cached, and in the same run copies
64 KB sixteen times with memcpy, timing both with the time base, which the
simulator advances once every 12 retired instructions."""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import TB_INSNS  # noqa: E402

GOAL_RATIO = 2


def main():
    con = os.environ.get("NORVA_CONSOLE_DIR", sys.argv[1] if len(sys.argv) > 1 else "")
    host = os.environ.get("NORVA_HOST_DIR", sys.argv[2] if len(sys.argv) > 2 else "")
    sim = os.path.join(host, "sim", "consolesim")
    image = os.path.join(con, "bootwrap-fileio-test")
    r = subprocess.run([sim, "--max-insns", "300000000", image], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    m = re.search(r"fileio-bench: (\d+) reads of 64 KB in (\d+) time-base ticks, memcpy (\d+)",
                  r.stdout.decode("utf-8", "replace"))
    if not m:
        print("cached read: no figure (the test kernel did not report)")
        return 1
    n, reads, copies = (int(g) for g in m.groups())
    per_read = reads * TB_INSNS / n
    per_copy = copies * TB_INSNS / n
    print("cached read: %.0f insns per 64 KB, memcpy %.0f insns" % (per_read, per_copy))
    print("  reference: goal at most %d times memcpy%s"
          % (GOAL_RATIO, "" if per_read <= GOAL_RATIO * per_copy else " (NOT MET)"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
