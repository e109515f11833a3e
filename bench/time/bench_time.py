#!/usr/bin/env python3
"""The cost of reading the clock: the time test kernel (bootwrap-time, case
"bench") times 10000 calls of ktime_get, 10000 raw time-base reads and the
same loop with neither, with the time base, which the simulator advances
once every 12 retired instructions."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import GOALS, TB_INSNS, bench_line, judged  # noqa: E402



def main():
    groups = bench_line("time", r"time-bench: (\d+) ktime_get in (\d+) time-base ticks, (\d+) time-base "
                  r"reads in (\d+), the empty loop in (\d+)")
    if not groups:
        print("ktime_get: no figure (the test kernel did not report)")
        return 1
    calls, ticks, reads, read_ticks, empty = groups
    per_call = (ticks - empty) * TB_INSNS / calls
    per_read = (read_ticks - empty) * TB_INSNS / reads
    print("ktime_get: %.0f simulated instructions per call; raw time-base read: %.0f "
          "(%d calls each, time base x %d)" % (per_call, per_read, calls, TB_INSNS))
    print("  reference: goal at most %d instructions per call: %s"
          % (GOALS["ktime_get"].bound, judged("ktime_get", per_call)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
