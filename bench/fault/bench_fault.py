#!/usr/bin/env python3
"""The cost of a first-touch anonymous fault: the page-fault test kernel
(bootwrap-fault, case "bench") touches 255 fresh pages of an anonymous
area with a 4-byte _copy_to_user each (the page table already in place)
and, in the same run, clears one page with ppc_page_zero_user, timing both
with the time base, which the simulator advances once every 12 retired
instructions."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import GOALS, TB_INSNS, bench_line, judged  # noqa: E402


def main():
    groups = bench_line("fault", r"fault-bench: (\d+) faults in (\d+) time-base ticks, "
                        r"page zero (\d+)", budget=300000000)
    if not groups:
        print("anon fault: no figure (the test kernel did not report)")
        return 1
    faults, ticks, zero = groups
    per_fault = ticks * TB_INSNS / faults
    print("anon fault: %.0f insns per fault, page zero %d insns" % (per_fault, zero * TB_INSNS))
    print("  reference: goal at most %d instructions per fault: %s"
          % (GOALS["anon_fault"].bound, judged("anon_fault", per_fault)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
