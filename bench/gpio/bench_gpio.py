#!/usr/bin/env python3
"""Setting GPIO values: the default image with "rdinit=/bench/gpio_round"
runs /bench/gpio_round as its first program, which times 2000 set-values
calls on a one-line request of the console's GPIO chip and 2000 one-byte
writes to /dev/null, in simulated instructions a call. Goal: a set-values
call within 3 times the write."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import bench_line, judged  # noqa: E402

PATTERN = r"(?s)gpio set values +(\d+) instructions.*?null write +(\d+) instructions"


def main():
    m = bench_line("gpio", PATTERN, budget=400000000, image="bootwrap",
                   dtb="bench/gpio/gpio_bench.dtb")
    if not m:
        print("gpio: no figure (the program did not report)")
        return 1
    setting, written = m
    print("gpio set values on one line: %d insns, 1-byte /dev/null write: %d insns"
          % (setting, written))
    print("  reference: within 3 times the write (%d): %s"
          % (3 * written, judged("gpio_set_values", setting / written)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
