#!/usr/bin/env python3
"""Local-socket round trips: the default image with tests/net/unix_bench.dtb
runs /bench/unix_round as its first program, whose two processes pass 64
bytes back and forth 1000 times over two pipes, then over a local stream
socket pair, then over a local datagram socket pair, and prints each in
simulated instructions a round trip."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import bench_line, judged  # noqa: E402


def main():
    m = bench_line("unix", r"(?s)pipe round trip +(\d+) instructions"
                   r".*?unix stream round trip +(\d+) instructions"
                   r".*?unix datagram round trip +(\d+) instructions",
                   budget=600000000, image="bootwrap", dtb="tests/net/unix_bench.dtb",
                   programs=True)
    if not m:
        print("unix: no figure (the program did not report)")
        return 1
    pipe, stream, dgram = m
    print("64-byte round trip: pipe %d insns, unix stream %d insns, unix datagram %d insns"
          % (pipe, stream, dgram))
    print("  reference: stream goal at most 2 times the pipe's (%d): %s"
          % (2 * pipe, judged("unix_stream_round_trip", stream / pipe)))
    print("  unix datagram: %.2f times the pipe's (no goal)" % (dgram / pipe))
    return 0


if __name__ == "__main__":
    sys.exit(main())
