#!/usr/bin/env python3
"""The cost of a page-cache hit: the page-cache test kernel
(bootwrap-pagecache-test) looks each of its 256 cached pages up with
filemap_get_folio and drops the reference, eight rounds, and in the same
run loads the same indexes from the mapping's index with xa_load, timing
both with the time base, which the simulator advances once every 12
retired instructions."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import GOALS, TB_INSNS, bench_line, judged  # noqa: E402



def main():
    m = bench_line("pagecache", r"pagecache-bench: (\d+) lookups in (\d+) time-base ticks, xa_load (\d+)",
                   budget=300000000, image="bootwrap-pagecache-test")
    if not m:
        print("pagecache lookup: no figure (the test kernel did not report)")
        return 1
    n, lookups, loads = m
    per_lookup = lookups * TB_INSNS / n
    per_load = loads * TB_INSNS / n
    print("pagecache lookup: %.0f insns per lookup, xa_load %.0f insns" % (per_lookup, per_load))
    print("  reference: goal at most %d times xa_load: %s"
          % (GOALS["pagecache_lookup"].bound, judged("pagecache_lookup", per_lookup / per_load)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
