#!/usr/bin/env python3
"""The cost of a streaming mapping: the DMA test kernel (bootwrap-dma, case
"bench") times 2000 map-and-unmap rounds of a page-aligned 4 KiB receive
buffer on a faux device (the cache maintenance of both) and 2000 copies
of 4 KiB, in one run, with the time base, which the simulator advances
once every 12 retired instructions."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import GOALS, TB_INSNS, bench_line, judged  # noqa: E402



def main():
    groups = bench_line("dma", r"dma-bench: (\d+) rounds, map and unmap (\d+) time-base ticks, "
                        r"copy (\d+)")
    if not groups:
        print("DMA map and unmap: no figure (the test kernel did not report)")
        return 1
    rounds, map_ticks, copy_ticks = groups
    per_map = map_ticks * TB_INSNS / rounds
    per_copy = copy_ticks * TB_INSNS / rounds
    ratio = per_map / per_copy if per_copy else float("inf")
    print("DMA map and unmap of a 4 KiB receive buffer: %.0f simulated instructions "
          "(%.2f copies)" % (per_map, ratio))
    print("  4 KiB memcpy, same run: %.0f simulated instructions" % per_copy)
    print("  reference: goal at most %.1f copies: %s"
          % (GOALS["dma_map"].bound, judged("dma_map", ratio)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
