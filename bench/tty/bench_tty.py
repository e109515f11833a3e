#!/usr/bin/env python3
"""The console terminal's output cost: bootwrap-bench-tty sends 4 KB (lines
of 63 letters and a newline) through the early console's ug_putc right
after the architecture set-up, then its /init writes the same 4 KB to
/dev/console in one call. Both are timed with the time base in the same
run and given in simulated instructions per byte."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import GOALS, bench_line, judged  # noqa: E402



def main():
    m = bench_line("bench-tty", r"(?s)bench-tty: ug_putc (\d+) bytes \d+ ticks (\d+) instructions"
                   r".*?bench-tty: /dev/console (\d+) bytes \d+ ticks (\d+) instructions",
                   budget=200000000)
    if not m:
        print("tty: no figure (the image did not report)")
        return 1
    ug_bytes, ug_insns, tty_bytes, tty_insns = m
    ug, tty = ug_insns / ug_bytes, tty_insns / tty_bytes
    ratio = tty / ug
    print("write of 4 KB to /dev/console: %.1f insns a byte; ug_putc: %.1f insns a byte" % (tty, ug))
    print("  reference: goal at most %.1f times ug_putc, now %.2f times: %s"
          % (GOALS["console_write"].bound, ratio, judged("console_write", ratio)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
