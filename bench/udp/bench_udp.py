#!/usr/bin/env python3
"""UDP round trips: the default image with tests/net/udp_bench.dtb runs
/bench/udp_round as its first program, which passes 64 bytes back and
forth 1000 times between two processes over connected UDP sockets on
127.0.0.1, then over unconnected ones, then 1000 times over two pipes, and prints each in simulated
instructions a round trip."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import bench_line, judged  # noqa: E402


def main():
    m = bench_line("udp", r"(?s)udp round trip +(\d+) instructions"
                   r".*?udp unconnected round trip +(\d+) instructions"
                   r".*?pipe round trip +(\d+) instructions",
                   budget=600000000, image="bootwrap", dtb="tests/net/udp_bench.dtb",
                   programs=True)
    if not m:
        print("udp: no figure (the program did not report)")
        return 1
    udp, unconnected, pipe = m
    print("64-byte round trip: udp %d insns (connected), pipe %d insns" % (udp, pipe))
    print("  unconnected udp (sendto, a route lookup a datagram): %d insns" % unconnected)
    print("  reference: udp goal at most 2 times the pipe's (%d): %s"
          % (2 * pipe, judged("udp_round_trip", udp / pipe)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
