#!/usr/bin/env python3
"""A routing-netlink request and its reply: the default image with
"rdinit=/bench/netlink_round" runs /bench/netlink_round as its first
program, which asks for link 1 (lo) and reads the answer 1000 times and
then writes and reads 8 bytes on a pipe 1000 times, and prints both in
simulated instructions a round trip."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import judged, versus_pipe  # noqa: E402


def main():
    figures = versus_pipe("netlink")
    if not figures:
        return 1
    own, pipe = figures
    print("  RTM_GETLINK goal at most 3 times the pipe's (%d), %.3f times: %s"
          % (pipe * 3, own / pipe, judged("netlink_getlink", own / pipe)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
