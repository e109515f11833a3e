#!/usr/bin/env python3
"""The cost of a cached read: the file I/O test kernel
(bootwrap-fileio-test) reads 64 KB at a time with kernel_read_checked
from a 1 MB file whose pages are all cached, and in the same run copies
64 KB at a time with memcpy, timing each round with the time base, which
the simulator advances once every 12 retired instructions. Only the
rounds that no tick and no other thread interrupted count."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import GOALS, TB_INSNS, bench_line, judged  # noqa: E402


def main():
    m = bench_line("fileio", r"fileio-bench: (\d+) reads of 64 KB in (\d+) time-base ticks, "
                   r"(\d+) memcpy in (\d+)", budget=300000000, image="bootwrap-fileio-test")
    if not m:
        print("cached read: no figure (the test kernel did not report)")
        return 1
    n_reads, reads, n_copies, copies = m
    if not n_reads or not n_copies:
        print("cached read: no figure (no round ran undisturbed)")
        return 1
    per_read = reads * TB_INSNS / n_reads
    per_copy = copies * TB_INSNS / n_copies
    print("cached read: %.0f insns per 64 KB (%d rounds), memcpy %.0f insns (%d rounds)"
          % (per_read, n_reads, per_copy, n_copies))
    print("  reference: goal at most %d times memcpy (%.2f): %s"
          % (GOALS["cached_read"].bound, per_read / per_copy,
             judged("cached_read", per_read / per_copy)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
