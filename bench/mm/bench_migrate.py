#!/usr/bin/env python3
"""The cost of moving pages: the address-space test kernel (bootwrap-mm,
case "migrate_bench") touches 256 pages of an anonymous area, isolates
them and moves them with migration_run_list (unmap to migration entries,
copy, map again) in rounds of 16 folios and, in the same run, copies
one page with ppc_page_copy_user, timing both with the time base, which
the simulator advances once every 12 retired instructions. Rounds that a
tick interrupted are left out, so that a tick cannot move the figure."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import TB_INSNS, bench_line, judged  # noqa: E402


def main():
    groups = bench_line("mm", r"migrate-bench: (\d+) of (\d+) pages moved \((\d+) in rounds no "
                        r"tick interrupted\) in (\d+) time-base ticks \((-?\d+)\), page copy (\d+)",
                        budget=300000000, dtb="tests/mm/migrate_bench.dtb")
    if not groups:
        print("page migration: no figure (the test kernel did not report)")
        return 1
    moved, taken, counted, ticks, left, copy = groups
    if left != 0 or moved == 0 or moved != taken or counted < moved // 2:
        print("page migration: no figure (%d of %d pages moved, %d left, %d counted)"
              % (moved, taken, left, counted))
        return 1
    per_page = ticks * TB_INSNS / counted
    page_copy = copy * TB_INSNS
    print("page migration: %.0f insns per page, page copy %d insns" % (per_page, page_copy))
    print("  reference: goal at most two page copies (%d): %s"
          % (2 * page_copy, judged("page_migration", per_page / page_copy)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
