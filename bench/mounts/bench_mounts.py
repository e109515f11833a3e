#!/usr/bin/env python3
"""The mount queries: the default image with "rdinit=/bench/mount_query"
runs /bench/mount_query as its first program, which mounts 100 memory file
systems, then lists them with listmount and asks statmount for the type and
mount point of each, 20 times, and reads /proc/self/mountinfo 20 times;
both are printed in simulated instructions a round. Goal: the queries at
most the table read."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import bench_line, judged  # noqa: E402


def main():
    m = bench_line("mounts", r"(?s)mount queries of 100 mounts +(\d+) instructions"
                   r".*?mountinfo read of 100 mounts +(\d+) instructions",
                   budget=1500000000, image="bootwrap", dtb="tests/user/mount_bench.dtb")
    if not m:
        print("mounts: no figure (the program did not report)")
        return 1
    queries, table = m
    print("listmount and statmount of 100 mounts: %d insns, mountinfo read: %d insns"
          % (queries, table))
    print("  reference: goal at most the mountinfo read (%d): %s"
          % (table, judged("mount_queries", queries / table)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
