#!/usr/bin/env python3
"""The futex round trip: the default image with "rdinit=/bench/futex_round"
runs /bench/futex_round as its first program, whose two threads pass a
token back and forth 1000 times over two futex words and then 1000 times
over two pipes, and print both in simulated instructions a round trip."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import bench_line  # noqa: E402


def main():
    m = bench_line("futex", r"(?s)futex round trip +(\d+) instructions"
                   r".*?pipe round trip +(\d+) instructions",
                   budget=400000000, image="bootwrap", dtb="tests/user/futex_bench.dtb")
    if not m:
        print("futex: no figure (the program did not report)")
        return 1
    futex, pipe = m
    print("futex round trip: %d insns, pipe round trip: %d insns" % (futex, pipe))
    print("  reference: futex goal at most half the pipe's (%d): %s"
          % (pipe // 2, "met" if 2 * futex <= pipe else "NOT MET"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
