#!/usr/bin/env python3
"""The cost of file status: the default image with "rdinit=/bench/stat_round"
runs /bench/stat_round as its first program, which times 10000 fstat64
calls on an open file and 10000 null system calls (a row of a feature not
built in) in the same run and prints both in simulated instructions."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import bench_line  # noqa: E402

GOAL = 4.0  # fstat64 at most this many null calls


def main():
    m = bench_line("stat", r"fstat64 (\d+) instructions a call, null call (\d+) instructions a call",
                   budget=400000000, image="bootwrap", dtb="tests/user/stat_bench.dtb")
    if not m:
        print("fstat64: no figure (the program did not report)")
        return 1
    stat, null = m
    ratio = stat / null if null else float("inf")
    print("fstat64: %d insns a call, null system call %d insns a call: %.2f times" % (stat, null, ratio))
    print("  reference: goal at most %.0f times the null call: %s"
          % (GOAL, "met" if ratio <= GOAL else "NOT MET"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
