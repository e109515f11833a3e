#!/usr/bin/env python3
"""The futex round trip: the default image with "rdinit=/bench/futex_round"
runs /bench/futex_round as its first program, whose two threads pass a
token back and forth 1000 times over two futex words and then 1000 times
over two pipes, and print both in simulated instructions a round trip."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import versus_pipe  # noqa: E402


if __name__ == "__main__":
    sys.exit(versus_pipe("futex", "half", 1, 2))
