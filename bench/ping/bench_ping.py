#!/usr/bin/env python3
"""Echo-socket round trips: the default image with tests/net/ping_bench.dtb
runs /bench/ping_round as its first program, which sends 1000 echo requests
of 64 payload bytes to 127.0.0.1 through an echo socket and reads each
reply, then passes 64 bytes back and forth 1000 times over two pipes, and
prints each in simulated instructions a round trip."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import bench_line, judged  # noqa: E402


def main():
    m = bench_line("ping", r"(?s)ping echo round trip +(\d+) instructions"
                   r".*?pipe round trip +(\d+) instructions",
                   budget=600000000, image="bootwrap", dtb="tests/net/ping_bench.dtb",
                   programs=True)
    if not m:
        print("ping: no figure (the program did not report)")
        return 1
    echo, pipe = m
    print("64-byte round trip: ping echo %d insns, pipe %d insns" % (echo, pipe))
    print("  reference: echo goal at most 4 times the pipe's (%d): %s"
          % (4 * pipe, judged("ping_echo_round_trip", echo / pipe)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
