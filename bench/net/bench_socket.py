#!/usr/bin/env python3
"""Socket creation and release: the network test image (bootwrap-net) with
tests/net/net_bench.dtb runs /bench/socket_round as its first program,
which creates and closes a datagram socket of the image's probe family
1000 times and then makes and closes a pipe 1000 times, and prints both
in simulated instructions a round."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import bench_line, judged  # noqa: E402


def main():
    m = bench_line("net", r"(?s)socket round trip +(\d+) instructions"
                   r".*?pipe round trip +(\d+) instructions",
                   budget=400000000, image="bootwrap-net", dtb="tests/net/net_bench.dtb",
                   programs=True)
    if not m:
        print("socket: no figure (the program did not report)")
        return 1
    own, pipe = m
    print("socket()+close(): %d insns, pipe()+close(): %d insns" % (own, pipe))
    print("  reference: socket goal at most 1.5 times the pipe's (%d): %s"
          % (pipe * 3 // 2, judged("socket_create", own / pipe)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
