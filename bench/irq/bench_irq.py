#!/usr/bin/env python3
"""The cost of one external interrupt through the cascade: the interrupt
test kernel (bootwrap-irq, case "bench") pings the MINI firmware 200 times
with a handler on the IPC line, whose every reply then interrupts through
Flipper line 14 and the Dodavaziv controller, and 200 times with the line
freed, the replies only polled. The difference per reply is the
interrupt's cost."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import GOALS, bench_line, judged  # noqa: E402



def main():
    groups = bench_line("irq", r"irq-bench: (\d+) replies with interrupts in (\d+) instructions, "
                        r"(\d+) polled in (\d+)")
    if not groups:
        print("external interrupt: no figure (the test kernel did not report)")
        return 1
    replies, with_irq, polled, without = groups
    per_irq = (with_irq / replies) - (without / polled)
    print("external interrupt through the cascade: %.0f simulated instructions per interrupt "
          "(%d replies: %.0f instructions each with the interrupt, %.0f polled)"
          % (per_irq, replies, with_irq / replies, without / polled))
    print("  reference: goal at most %d instructions per interrupt: %s"
          % (GOALS["external_interrupt"].bound, judged("external_interrupt", per_irq)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
