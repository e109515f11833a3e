#!/usr/bin/env python3
"""The slab allocator on the console: a kmalloc(64)/kfree pair in simulated
instructions beside an order-0 page pair, measured in the same run by the
allocator test kernel (bootwrap-slab-test), which reads the time base (one
tick every 12 retired instructions) around 64 of each."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import bench_line  # noqa: E402

GOAL = 120  # instructions per pair


def main():
    groups = bench_line("slab-test", r"kmalloc pair \(simulated\): (\d+) instructions, "
                        r"page pair (\d+)", budget=400000000)
    if not groups:
        print("kmalloc pair (simulated): no figure (the test kernel did not report)")
        return 1
    pair, page_pair = groups
    print("kmalloc pair (simulated): %d instructions, page pair %d" % (pair, page_pair))
    print("  goal: at most %d instructions per pair (%s)" % (GOAL, "met" if pair <= GOAL
                                                               else "not met"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
