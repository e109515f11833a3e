#!/usr/bin/env python3
"""The cost of a switch pair through the scheduler: the scheduler test
kernel (bootwrap-sched, case "bench") times windows of 1000 yield pairs
between two kernel threads, four at boot and four once the uptime is past
72 s (the time base's low word wraps after 70.7 s), beside 1000 bare
ppc_switch_to pairs, with the time base, which the simulator advances once
every 12 retired instructions."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import TB_INSNS, boot_output, matches  # noqa: E402

GOAL = 2000
LATE_S = 70
BUDGET = 2000000000


def main():
    out = boot_output("sched", budget=BUDGET)
    bare = matches(r"sched-bench: (\d+) bare pairs in (\d+) time-base ticks", out)
    windows = matches(r"sched-bench: window \d+ at (\d+) s: (\d+) yield pairs in "
                      r"(\d+) time-base ticks", out)
    if not bare or not windows:
        print("switch pair: no figure (the test kernel did not report)")
        return 1
    print("switch pair (yield between two kernel threads), simulated instructions per pair "
          "(time base x %d):" % TB_INSNS)
    met = True
    for label, late in (("at boot", False), ("after %d s of uptime" % LATE_S, True)):
        per = [ticks * TB_INSNS / pairs for at, pairs, ticks in windows if (at >= LATE_S) == late]
        if not per:
            print("  %s: no window" % label)
            met = False
            continue
        print("  %s: %d windows, %.0f to %.0f (spread %.0f), mean %.0f"
              % (label, len(per), min(per), max(per), max(per) - min(per), sum(per) / len(per)))
        met = met and max(per) <= GOAL
    pairs, ticks = bare[0]
    print("  bare ppc_switch_to pair, same run: %.0f simulated instructions per pair"
          % (ticks * TB_INSNS / pairs))
    print("  reference: goal at most %d instructions per pair in every window: %s"
          % (GOAL, "met" if met else "NOT MET"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
