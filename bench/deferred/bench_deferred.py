#!/usr/bin/env python3
"""The cost of deferred work: the deferred-work test kernel
(bootwrap-deferred, case "bench") times 200 queue-and-run rounds of one
work item on the per-CPU system queue (the caller waits for the item's
completion), 200 switch pairs through a completion ping-pong between two
kernel threads, and 200 soft-interrupt raise-and-runs (raised with bottom
halves disabled, run when they are enabled again), all in one run, with
the time base, which the simulator advances once every 12 retired
instructions."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import GOALS, TB_INSNS, bench_line, judged  # noqa: E402



def main():
    groups = bench_line("deferred", r"deferred-bench: (\d+) work items in (\d+) time-base ticks, "
                        r"(\d+) switch pairs in (\d+), (\d+) soft interrupts in (\d+)")
    if not groups:
        print("work item: no figure (the test kernel did not report)")
        return 1
    items, item_ticks, pairs, pair_ticks, softs, soft_ticks = groups
    per_item = item_ticks * TB_INSNS / items
    per_pair = pair_ticks * TB_INSNS / pairs
    per_soft = soft_ticks * TB_INSNS / softs
    print("work item queue-and-run: %.0f simulated instructions (%.2f switch pairs)"
          % (per_item, per_item / per_pair))
    print("  switch pair (completion ping-pong), same run: %.0f simulated instructions"
          % per_pair)
    print("  reference: goal at most %d switch pairs: %s"
          % (GOALS["work_item"].bound, judged("work_item", per_item / per_pair)))
    print("soft interrupt raise-and-run: %.0f simulated instructions" % per_soft)
    print("  reference: goal at most %d instructions: %s"
          % (GOALS["soft_interrupt"].bound, judged("soft_interrupt", per_soft)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
