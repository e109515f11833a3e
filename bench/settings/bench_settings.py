#!/usr/bin/env python3
"""The cost of reading a setting: the default image with
"rdinit=/bench/settings_round" runs /bench/settings_round as its first
program, which times 2000 open-read-close rounds of
/proc/sys/kernel/cap_last_cap, of /sys/kernel/address_bits and of a 3-byte
file of the memory root in the same run and prints them in simulated
instructions (0: the file could not be read)."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import GOALS, bench_line, judged  # noqa: E402



def main():
    m = bench_line("settings", r"settings rounds: proc (\d+), sys (\d+), ramfs (\d+) instructions",
                   budget=900000000, image="bootwrap", dtb="tests/user/settings_bench.dtb")
    if not m:
        print("settings rounds: no figure (the program did not report)")
        return 1
    proc, sysfs, ramfs = m
    status = 0
    for key, name, cost in (("settings_proc", "/proc/sys/kernel/cap_last_cap", proc),
                            ("settings_sys", "/sys/kernel/address_bits", sysfs)):
        if not cost or not ramfs:
            print("%s: no figure (the file could not be read)" % name)
            status = 1
            continue
        ratio = cost / ramfs
        print("%s: %d insns a round; 3-byte file %d insns a round: %.2f times" % (name, cost, ramfs, ratio))
        print("  reference: goal at most %.0f times the 3-byte file: %s"
              % (GOALS[key].bound, judged(key, ratio)))
    return status


if __name__ == "__main__":
    sys.exit(main())
