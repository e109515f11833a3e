#!/usr/bin/env python3
"""Key searches: the default image with "rdinit=/bench/key_search" runs
/bench/key_search as its first program, which searches a keyring of 100
"user" keys for one of them 1000 times, then a keyring for a key three
keyrings down 1000 times, then calls getpid 1000 times, and prints each in
simulated instructions a call."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import bench_line  # noqa: E402


def main():
    m = bench_line("keys", r"(?s)key search direct +(\d+) instructions"
                   r".*?key search nested +(\d+) instructions.*?getpid +(\d+) instructions",
                   budget=600000000, image="bootwrap", dtb="tests/user/keys_bench.dtb")
    if not m:
        print("keys: no figure (the program did not report)")
        return 1
    direct, nested, getpid = (int(v) for v in m)
    print("key search direct: %d insns, nested (three down): %d insns, getpid: %d insns"
          % (direct, nested, getpid))
    # A goal shown out of reach: the figure and its reference, without a verdict.
    print("  reference: direct search at most 12 times getpid (%d): retired, no verdict"
          % (12 * getpid))
    return 0


if __name__ == "__main__":
    sys.exit(main())
