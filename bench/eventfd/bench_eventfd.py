#!/usr/bin/env python3
"""The event-counter round trip: the default image with
"rdinit=/bench/eventfd_round" runs /bench/eventfd_round as its first
program, which writes and reads 8 bytes on an event counter 1000 times and
then on a pipe 1000 times, and prints both in simulated instructions a
round trip."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import bench_line  # noqa: E402


def main():
    m = bench_line("eventfd", r"(?s)eventfd round trip +(\d+) instructions"
                   r".*?pipe round trip +(\d+) instructions",
                   budget=400000000, image="bootwrap", dtb="tests/user/eventfd_bench.dtb")
    if not m:
        print("eventfd: no figure (the program did not report)")
        return 1
    counter, pipe = m
    print("eventfd round trip: %d insns, pipe round trip: %d insns" % (counter, pipe))
    print("  reference: eventfd goal at most 0.8 times the pipe's (%d): %s"
          % (pipe * 8 // 10, "met" if 10 * counter <= 8 * pipe else "NOT MET"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
