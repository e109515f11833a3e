#!/usr/bin/env python3
"""The cost of a fork and reap: the tasks test kernel (bootwrap-tasks, case
"bench") times 200 creations of a kernel thread, each reaped by thread 1,
and in the same run 1000 switch pairs between thread 1 and a partner
thread, with the time base, which the simulator advances once every 12
retired instructions."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import GOALS, TB_INSNS, bench_line, judged  # noqa: E402



def main():
    groups = bench_line("tasks", r"tasks-bench: (\d+) fork and reap in (\d+) time-base ticks, "
                        r"(\d+) switch pairs in (\d+)", budget=300000000)
    if not groups:
        print("fork and reap: no figure (the test kernel did not report)")
        return 1
    forks, ticks, pairs, pair_ticks = groups
    per_fork = ticks * TB_INSNS / forks
    per_pair = pair_ticks * TB_INSNS / pairs
    print("fork and reap (a kernel thread created with task_create, reaped by its parent): "
          "%.0f simulated instructions each (%d in %d ticks, time base x %d)"
          % (per_fork, forks, ticks, TB_INSNS))
    print("  switch pair through completions, same run: %.0f simulated instructions per pair"
          % per_pair)
    print("  reference: goal at most %d instructions per fork and reap: %s"
          % (GOALS["fork_and_reap"].bound, judged("fork_and_reap", per_fork)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
