#!/usr/bin/env python3
"""The null system call's cost: the exception test kernel (bootwrap-exc,
case "bench") runs a user stub that makes 10000 calls of a not-built row
and then the same loop without the call, timing both with the time base,
which the simulator advances once every 12 retired instructions."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import TB_INSNS, bench_line  # noqa: E402

GOAL = 150


def main():
    groups = bench_line("exc", r"exc-bench: (\d+) calls in (\d+) time-base ticks, the empty loop in (\d+)")
    if not groups:
        print("null system call: no figure (the test kernel did not report)")
        return 1
    calls, ticks, empty = groups
    per_call = (ticks - empty) * TB_INSNS / calls
    print("null system call: %.0f simulated instructions per call (%d calls: %d ticks, "
          "empty loop %d ticks, time base x %d)" % (per_call, calls, ticks, empty, TB_INSNS))
    print("  reference: goal at most %d instructions per call%s"
          % (GOAL, "" if per_call <= GOAL else " (NOT MET)"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
