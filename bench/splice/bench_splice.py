#!/usr/bin/env python3
"""Splicing: the default image with "rdinit=/bench/splice_round" runs
/bench/splice_round as its first program, which times 200 rounds that move
64 KB from a file to another file through a pipe by splice, and 200 rounds
that pread and pwrite the same 64 KB through a user buffer, in simulated
instructions a round. Goal: the splice at most 0.7 times the copy."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import bench_line, judged  # noqa: E402

PATTERN = (r"(?s)splice 64 KB file to pipe to file +(\d+) instructions"
           r".*?read and write 64 KB +(\d+) instructions")


def main():
    m = bench_line("splice", PATTERN, budget=1500000000, image="bootwrap",
                   dtb="tests/user/splice_bench.dtb")
    if not m:
        print("splice: no figure (the program did not report)")
        return 1
    spliced, copied = m
    print("splice of 64 KB file to pipe to file: %d insns, read and write: %d insns" %
          (spliced, copied))
    print("  reference: the splice at most 0.7 times the copy (%d): %s"
          % (copied * 7 // 10, judged("splice", spliced / copied)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
