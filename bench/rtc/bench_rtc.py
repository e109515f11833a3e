#!/usr/bin/env python3
"""Reading the console's clock: the default image with
"rdinit=/bench/rtc_round" runs /bench/rtc_round as its first program,
which times 500 RTC_RD_TIME calls on /dev/rtc0 and 500 16-byte reads of
/dev/zero, in simulated instructions a call. Goal: a clock read within 10
times the /dev/zero read."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import bench_line, judged  # noqa: E402

PATTERN = r"(?s)rtc read time +(\d+) instructions.*?zero read +(\d+) instructions"


def main():
    m = bench_line("rtc", PATTERN, budget=400000000, image="bootwrap",
                   dtb="bench/rtc/rtc_bench.dtb")
    if not m:
        print("rtc: no figure (the program did not report)")
        return 1
    read_time, zero = m
    print("RTC_RD_TIME on /dev/rtc0: %d insns, 16-byte /dev/zero read: %d insns"
          % (read_time, zero))
    print("  reference: within 10 times the read (%d): %s"
          % (10 * zero, judged("rtc_read_time", read_time / zero)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
