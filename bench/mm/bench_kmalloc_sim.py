#!/usr/bin/env python3
"""kmalloc on the console: a kmalloc(64)/kfree pair in simulated
instructions, timed by the scheduler test kernel's benchmark case
(bootwrap-sched, case "bench") in windows of 4000 at boot and past 100 s of
uptime, each over its stretches that no tick interrupted.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import (GOALS, MM_BENCH, judged_windows, matches,  # noqa: E402
                                 per_round, report_windows, sched_bench_output)


def main():
    windows = matches(MM_BENCH, sched_bench_output())
    if not windows:
        print("kmalloc pair (simulated): no figure (the test kernel did not report)")
        return 1
    print("kmalloc pair (simulated), instructions per pair:")
    worst = report_windows(per_round([(w[0], w[3], w[4]) for w in windows]))
    print("  goal: at most %d instructions per pair in every window: %s"
          % (GOALS["kmalloc_pair"].bound, judged_windows("kmalloc_pair", worst)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
