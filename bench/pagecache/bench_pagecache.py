#!/usr/bin/env python3
"""The cost of a page-cache hit: the page-cache test kernel
(bootwrap-pagecache-test) looks each of its 256 cached pages up with
filemap_get_folio and drops the reference, eight rounds, and in the same
run loads the same indexes from the mapping's index with xa_load, timing
both with the time base, which the simulator advances once every 12
retired instructions."""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import TB_INSNS  # noqa: E402

GOAL_RATIO = 3


def main():
    con = os.environ.get("NORVA_CONSOLE_DIR", sys.argv[1] if len(sys.argv) > 1 else "")
    host = os.environ.get("NORVA_HOST_DIR", sys.argv[2] if len(sys.argv) > 2 else "")
    sim = os.path.join(host, "sim", "consolesim")
    image = os.path.join(con, "bootwrap-pagecache-test")
    r = subprocess.run([sim, "--max-insns", "300000000", image], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    m = re.search(r"pagecache-bench: (\d+) lookups in (\d+) time-base ticks, xa_load (\d+)",
                  r.stdout.decode("utf-8", "replace"))
    if not m:
        print("pagecache lookup: no figure (the test kernel did not report)")
        return 1
    n, lookups, loads = (int(g) for g in m.groups())
    per_lookup = lookups * TB_INSNS / n
    per_load = loads * TB_INSNS / n
    print("pagecache lookup: %.0f insns per lookup, xa_load %.0f insns" % (per_lookup, per_load))
    print("  reference: goal at most %d times xa_load%s"
          % (GOAL_RATIO, "" if per_lookup <= GOAL_RATIO * per_load else " (NOT MET)"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
