#!/usr/bin/env python3
"""The event-polling wait: the default image with "rdinit=/bench/epoll_round"
runs /bench/epoll_round as its first program, which times 1000 waits that
return the one ready event counter among 1000 watched, the same among 10
watched, and 1000 polls of the 1000 descriptors, in simulated instructions
a call. Goal: the 1000-watch wait within 1.2 times the 10-watch wait."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import bench_line, judged  # noqa: E402

PATTERN = (r"(?s)epoll wait, 1000 watched +(\d+) instructions"
           r".*?epoll wait, 10 watched +(\d+) instructions"
           r".*?poll, 1000 descriptors +(\d+) instructions")


def main():
    m = bench_line("epoll", PATTERN, budget=600000000, image="bootwrap",
                   dtb="tests/user/epoll_bench.dtb")
    if not m:
        print("epoll: no figure (the program did not report)")
        return 1
    many, few, polled = m
    print("epoll wait among 1000 watched: %d insns, among 10 watched: %d insns, "
          "poll of 1000: %d insns" % (many, few, polled))
    print("  reference: the 1000-watch wait at most 1.2 times the 10-watch wait (%d): %s"
          % (few * 12 // 10, judged("epoll_wait", many / few)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
