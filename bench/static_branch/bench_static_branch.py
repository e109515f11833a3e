#!/usr/bin/env python3
"""The cost of a disabled static branch: the benchmark kernel
(bootwrap-static-branch) runs 100,000 passes of a loop whose body a
disabled static_branch_unlikely guards, then the same loop guarded by a
load and test of a global flag. Goal: the static branch costs no more
than the flag."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import bench_line, judged  # noqa: E402


def main():
    groups = bench_line("static-branch", r"static-branch-bench: (\d+) passes: static branch "
                        r"(\d+) instructions, flag (\d+) instructions", budget=200000000)
    if not groups:
        print("static branch: no figure (the test kernel did not report)")
        return 1
    passes, keyed, flagged = groups
    print("static branch: %.2f simulated instructions per pass, beside %.2f for a flag test "
          "(%d passes)" % (keyed / passes, flagged / passes, passes))
    print("  reference: goal the static branch costs no more than the flag: %s"
          % judged("static_branch", keyed / flagged))
    return 0


if __name__ == "__main__":
    sys.exit(main())
