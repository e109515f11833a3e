#!/usr/bin/env python3
"""The cost of a switch pair through the scheduler: the scheduler test
kernel (bootwrap-sched, case "bench") times 1000 yield pairs between two
kernel threads and, in the same run, 1000 bare ppc_switch_to pairs, with
the time base, which the simulator advances once every 12 retired
instructions."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import TB_INSNS, bench_line  # noqa: E402

GOAL = 2000


def main():
    groups = bench_line("sched", r"sched-bench: (\d+) yield pairs in (\d+) time-base ticks, "
                  r"(\d+) bare pairs in (\d+)")
    if not groups:
        print("switch pair: no figure (the test kernel did not report)")
        return 1
    pairs, ticks, bare_pairs, bare = groups
    per_pair = ticks * TB_INSNS / pairs
    per_bare = bare * TB_INSNS / bare_pairs
    print("switch pair (yield between two kernel threads): %.0f simulated instructions per "
          "pair (%d pairs in %d ticks, time base x %d)" % (per_pair, pairs, ticks, TB_INSNS))
    print("  bare ppc_switch_to pair, same run: %.0f simulated instructions per pair"
          % per_bare)
    print("  reference: goal at most %d instructions per pair%s"
          % (GOAL, "" if per_pair <= GOAL else " (NOT MET)"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
