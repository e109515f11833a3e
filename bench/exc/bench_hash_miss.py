#!/usr/bin/env python3
"""The hash-miss fast path's cost: the exception test kernel (bootwrap-exc,
case "hash-bench") takes 1000 data-storage misses of a page mapped only in
a page table, each after dropping its hash-table entry, beside the same
loop without the access, timing both with the time base, which the
simulator advances once every 12 retired instructions."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import TB_INSNS, bench_line  # noqa: E402


def main():
    groups = bench_line("exc", r"exc-bench: (\d+) hash misses in (\d+) time-base ticks, "
                        r"without them (\d+)", dtb="tests/exc/hash_bench.dtb")
    if not groups:
        print("hash miss: no figure (the test kernel did not report)")
        return 1
    misses, ticks, without = groups
    per_miss = (ticks - without) * TB_INSNS / misses
    print("hash miss (data storage, resolved without a frame): %.0f simulated instructions "
          "per miss (%d misses: %d ticks, without them %d, time base x %d)"
          % (per_miss, misses, ticks, without, TB_INSNS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
