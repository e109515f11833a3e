#!/usr/bin/env python3
"""The cost of reclaiming a clean, unmapped page-cache page: the reclaim
test kernel (bootwrap-reclaim-test) fills its mapping with 4096 pages
(lookup miss, allocation, read_folio, insertion), timing the fill with the
time base, then takes the zone below its low watermark three times and
reads kswapd0's own run time across the rounds in which it reclaims those
pages. The simulator advances the time base once every 12 retired
instructions."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import TB_INSNS, bench_line, judged  # noqa: E402


def main():
    m = bench_line("reclaim",
                   r"reclaim-bench: (\d+) pages reclaimed in (\d+) time-base ticks, (\d+) fills in (\d+)",
                   budget=600000000, image="bootwrap-reclaim-test",
                   dtb="tests/reclaim/reclaim.dtb")
    if not m:
        print("reclaim: no figure (the test kernel did not report)")
        return 1
    pages, ticks, fills, fill_ticks = m
    if not pages or not fills:
        print("reclaim: no figure (nothing was reclaimed)")
        return 1
    per_page = ticks * TB_INSNS / pages
    per_fill = fill_ticks * TB_INSNS / fills
    print("reclaim: %.0f insns per reclaimed page, page fill %.0f insns" % (per_page, per_fill))
    print("  reference: goal at most the fill: %s" % judged("reclaim", per_page / per_fill))
    return 0


if __name__ == "__main__":
    sys.exit(main())
