#!/usr/bin/env python3
"""The cost of a switch pair through the scheduler: the scheduler test
kernel (bootwrap-sched, case "bench") times windows of 1000 yield pairs
between two kernel threads, four at boot and four once the uptime is past
100 s (the time base's low word wraps after 70.7 s), each over its
stretches of 100 pairs that no tick interrupted, beside 1000 bare
ppc_switch_to pairs, with the time base, which the simulator advances once
every 12 retired instructions."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import (GOALS, TB_INSNS, judged_windows, matches,  # noqa: E402
                                 per_round, report_windows, sched_bench_output)


def main():
    out = sched_bench_output()
    bare = matches(r"sched-bench: (\d+) bare pairs in (\d+) time-base ticks", out)
    windows = matches(r"sched-bench: window \d+ at (\d+) s: (\d+) yield pairs in "
                      r"(\d+) time-base ticks", out)
    if not bare or not windows:
        print("switch pair: no figure (the test kernel did not report)")
        return 1
    print("switch pair (yield between two kernel threads), simulated instructions per pair "
          "over tick-free stretches (time base x %d):" % TB_INSNS)
    worst = report_windows(per_round(windows))
    pairs, ticks = bare[0]
    print("  bare ppc_switch_to pair, same run: %.0f simulated instructions per pair"
          % (ticks * TB_INSNS / pairs))
    for key in ("switch_pair", "switch_pair_cheaper"):
        print("  reference: goal at most %d instructions per pair in every window: %s"
              % (GOALS[key].bound, judged_windows(key, worst)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
