#!/usr/bin/env python3
"""The cost of a cached read: the file I/O test kernel
(bootwrap-fileio-test) reads 64 KB sixteen times with kernel_read_checked
from a 1 MB file whose pages are all cached, and in the same run copies
64 KB sixteen times with memcpy, timing both with the time base, which the
simulator advances once every 12 retired instructions."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import TB_INSNS, bench_line  # noqa: E402

GOAL_RATIO = 2


def main():
    m = bench_line("fileio", r"fileio-bench: (\d+) reads of 64 KB in (\d+) time-base ticks, memcpy (\d+)",
                   budget=300000000, image="bootwrap-fileio-test")
    if not m:
        print("cached read: no figure (the test kernel did not report)")
        return 1
    n, reads, copies = m
    per_read = reads * TB_INSNS / n
    per_copy = copies * TB_INSNS / n
    print("cached read: %.0f insns per 64 KB, memcpy %.0f insns" % (per_read, per_copy))
    print("  reference: goal at most %d times memcpy%s"
          % (GOAL_RATIO, ": met" if per_read <= GOAL_RATIO * per_copy else ": NOT MET"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
