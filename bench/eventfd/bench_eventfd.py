#!/usr/bin/env python3
"""The event-counter round trip: the default image with
"rdinit=/bench/eventfd_round" runs /bench/eventfd_round as its first
program, which writes and reads 8 bytes on an event counter 1000 times and
then on a pipe 1000 times, and prints both in simulated instructions a
round trip."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import judged, versus_pipe  # noqa: E402


def main():
    figures = versus_pipe("eventfd")
    if not figures:
        return 1
    own, pipe = figures
    print("  reference: eventfd goal at most 0.8 times the pipe's (%d): %s"
          % (pipe * 8 // 10, judged("eventfd_round_trip", own / pipe)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
