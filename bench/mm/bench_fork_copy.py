#!/usr/bin/env python3
"""The cost of a fork copy: the address-space test kernel (bootwrap-mm,
case "bench") touches 256 pages of an anonymous area, copies its address
space with mm_dup_areas (which write-protects the pages and copies none)
and, in the same run, copies one page with ppc_page_copy_user, timing
both with the time base, which the simulator advances once every 12
retired instructions."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import TB_INSNS, bench_line, judged  # noqa: E402


def main():
    groups = bench_line("mm", r"mm-bench: (\d+) pages copied in (\d+) time-base ticks \((-?\d+)\), "
                        r"page copy (\d+)", budget=300000000)
    if not groups:
        print("fork copy: no figure (the test kernel did not report)")
        return 1
    pages, ticks, err, copy = groups
    if err != 0 or pages == 0:
        print("fork copy: no figure (the copy failed with %d over %d pages)" % (err, pages))
        return 1
    per_page = ticks * TB_INSNS / pages
    page_copy = copy * TB_INSNS
    print("fork copy: %.0f insns per page, page copy %d insns" % (per_page, page_copy))
    print("  reference: goal at most a quarter of a page copy (%d): %s"
          % (page_copy // 4, judged("fork_copy", per_page / page_copy)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
