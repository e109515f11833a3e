#!/usr/bin/env python3
"""The alignment fix-up's cost: the emulation test kernel (bootwrap-emu,
case "bench") runs a user stub that makes 1000 misaligned single-word
loads, each fixed up by the kernel, and then the same loop aligned, timing
both with the time base, which the simulator advances once every 12
retired instructions."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import GOALS, TB_INSNS, bench_line, judged  # noqa: E402



def main():
    groups = bench_line("emu", r"emu-bench: (\d+) misaligned loads in (\d+) time-base ticks, aligned in (\d+)")
    if not groups:
        print("alignment fix-up: no figure (the test kernel did not report)")
        return 1
    loads, ticks, aligned = groups
    per_fix = (ticks - aligned) * TB_INSNS / loads
    print("alignment fix-up: %.0f simulated instructions per fix-up (%d loads: %d ticks, "
          "aligned loop %d ticks, time base x %d)" % (per_fix, loads, ticks, aligned, TB_INSNS))
    print("  reference: goal at most %d instructions per fix-up: %s"
          % (GOALS["alignment_fix_up"].bound, judged("alignment_fix_up", per_fix)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
