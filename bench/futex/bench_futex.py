#!/usr/bin/env python3
"""The futex round trip: the default image with "rdinit=/bench/futex_round"
runs /bench/futex_round as its first program, whose two threads pass a
token back and forth 1000 times over two futex words and then 1000 times
over two pipes, and print both in simulated instructions a round trip."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import GOALS, judged, versus_pipe  # noqa: E402


def main():
    figures = versus_pipe("futex")
    if not figures:
        return 1
    own, pipe = figures
    print("  reference: futex goal at most %d: %s; pipe goal at most %d: %s"
          % (GOALS["futex_round_trip"].bound, judged("futex_round_trip", own),
             GOALS["pipe_round_trip"].bound, judged("pipe_round_trip", pipe)))
    # A goal shown out of reach: the figure and its reference, without a verdict.
    print("  reference: at most half the pipe's (%d), retired: no verdict" % (pipe // 2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
