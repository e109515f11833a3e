#!/usr/bin/env python3
"""Event packets: the default image with "rdinit=/bench/input_round" runs
/bench/input_round as its first program, which writes 1000 press-or-release
packets (a key record and a report) to /dev/input/event0 and reads each
back through a second reader, then writes and reads 32 bytes on a pipe 1000
times, in simulated instructions a round. The packets are timed with the
reader holding a grab, so that they reach the event node alone, and again
without it, where the console keyboard takes every event too. Goal: a
packet within 2 times the pipe's round, on both paths."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import bench_line, judged  # noqa: E402

PATTERN = (r"(?s)input packet round +(\d+) instructions.*?with the console keyboard +(\d+)"
           r" instructions.*?pipe round trip +(\d+) instructions")


def main():
    m = bench_line("input", PATTERN, budget=400000000, image="bootwrap",
                   dtb="bench/input/input_bench.dtb")
    if not m:
        print("input: no figure (the program did not report)")
        return 1
    packet, shared, pipe = m
    print("input packet written and read (grabbed): %d insns, 32-byte pipe write and read:"
          " %d insns" % (packet, pipe))
    print("  reference: within 2 times the pipe's (%d): %s"
          % (2 * pipe, judged("input_packet", packet / pipe)))
    print("the same packet with the console keyboard attached: %d insns (%.2f times the pipe's)"
          % (shared, shared / pipe))
    print("  reference: within 2 times the pipe's (%d): %s"
          % (2 * pipe, judged("input_packet_keyboard", shared / pipe)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
