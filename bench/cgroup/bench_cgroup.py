#!/usr/bin/env python3
"""Moving a process between cgroups: the default image with
"rdinit=/bench/cgroup_round" runs /bench/cgroup_round as its first program,
which times 1000 writes of a sleeping process's id to the cgroup.procs
files of two cgroups in turn (each a move) and 1000 writes of the same
bytes to a pipe, in simulated instructions a write. Goal: a move within 10
times the pipe write."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import bench_line, judged  # noqa: E402

PATTERN = (r"(?s)cgroup move by cgroup.procs +(\d+) instructions"
           r".*?pipe write, same bytes +(\d+) instructions")


def main():
    m = bench_line("cgroup", PATTERN, budget=600000000, image="bootwrap",
                   dtb="tests/user/cgroup_bench.dtb")
    if not m:
        print("cgroup: no figure (the program did not report)")
        return 1
    move, piped = m
    print("cgroup move of one process: %d insns, pipe write of the same bytes: %d insns"
          % (move, piped))
    print("  reference: a move at most 10 times the pipe write (%d): %s"
          % (piped * 10, judged("cgroup_move", move / piped)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
