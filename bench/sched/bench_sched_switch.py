#!/usr/bin/env python3
"""The cost of a switch pair through the scheduler: the scheduler test
kernel (bootwrap-sched, case "bench") times 1000 yield pairs between two
kernel threads and, in the same run, 1000 bare ppc_switch_to pairs, with
the time base, which the simulator advances once every 12 retired
instructions."""
import os
import re
import subprocess
import sys

TB_INSNS = 12
GOAL = 2000


def main():
    con = os.environ.get("NORVA_CONSOLE_DIR", sys.argv[1] if len(sys.argv) > 1 else "")
    host = os.environ.get("NORVA_HOST_DIR", sys.argv[2] if len(sys.argv) > 2 else "")
    sim = os.path.join(host, "sim", "consolesim")
    dtb = os.path.join(host, "tests", "sched", "bench.dtb")
    image = os.path.join(con, "bootwrap-sched")
    r = subprocess.run([sim, "--max-insns", "100000000", "--dtb", dtb, image],
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=300)
    out = r.stdout.decode("utf-8", "replace")
    m = re.search(r"sched-bench: (\d+) yield pairs in (\d+) time-base ticks, "
                  r"(\d+) bare pairs in (\d+)", out)
    if not m:
        print("switch pair: no figure (the test kernel did not report)")
        return 1
    pairs, ticks, bare_pairs, bare = (int(g) for g in m.groups())
    per_pair = ticks * TB_INSNS / pairs
    per_bare = bare * TB_INSNS / bare_pairs
    print("switch pair (yield between two kernel threads): %.0f simulated instructions per "
          "pair (%d pairs in %d ticks, time base x %d)" % (per_pair, pairs, ticks, TB_INSNS))
    print("  bare ppc_switch_to pair, same run: %.0f simulated instructions per pair"
          % per_bare)
    print("  reference: goal at most %d instructions per pair%s"
          % (GOAL, "" if per_pair <= GOAL else " (NOT MET)"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
