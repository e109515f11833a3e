#!/usr/bin/env python3
"""The page allocator on the console: an order-0 allocate/free pair in
simulated instructions, beside clear_page of one page, both timed by the
scheduler test kernel's benchmark case (bootwrap-sched, case "bench") in
windows of 1000 at boot and past 100 s of uptime, each over its stretches
that no tick interrupted.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import (GOALS, MM_BENCH, judged_windows, matches,  # noqa: E402
                                 per_round, report_windows, sched_bench_output)


def main():
    windows = matches(MM_BENCH, sched_bench_output())
    if not windows:
        print("page alloc pair (simulated): no figure (the test kernel did not report)")
        return 1
    print("page alloc pair (simulated), instructions per pair:")
    worst = report_windows(per_round([(w[0], w[1], w[2]) for w in windows]))
    print("clear_page, same windows, instructions per page:")
    report_windows(per_round([(w[0], w[5], w[6]) for w in windows]))
    print("  goal: at most %d instructions per pair in every window: %s"
          % (GOALS["page_pair"].bound, judged_windows("page_pair", worst)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
