#!/usr/bin/env python3
"""The cost of reading the clock: the time test kernel (bootwrap-time, case
"bench") times 10000 calls of ktime_get, 10000 raw time-base reads and the
same loop with neither, with the time base, which the simulator advances
once every 12 retired instructions."""
import os
import re
import subprocess
import sys

TB_INSNS = 12
GOAL = 100


def main():
    con = os.environ.get("NORVA_CONSOLE_DIR", sys.argv[1] if len(sys.argv) > 1 else "")
    host = os.environ.get("NORVA_HOST_DIR", sys.argv[2] if len(sys.argv) > 2 else "")
    sim = os.path.join(host, "sim", "consolesim")
    dtb = os.path.join(host, "tests", "time", "bench.dtb")
    image = os.path.join(con, "bootwrap-time")
    r = subprocess.run([sim, "--max-insns", "100000000", "--dtb", dtb, image],
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=300)
    out = r.stdout.decode("utf-8", "replace")
    m = re.search(r"time-bench: (\d+) ktime_get in (\d+) time-base ticks, (\d+) time-base "
                  r"reads in (\d+), the empty loop in (\d+)", out)
    if not m:
        print("ktime_get: no figure (the test kernel did not report)")
        return 1
    calls, ticks, reads, read_ticks, empty = (int(g) for g in m.groups())
    per_call = (ticks - empty) * TB_INSNS / calls
    per_read = (read_ticks - empty) * TB_INSNS / reads
    print("ktime_get: %.0f simulated instructions per call; raw time-base read: %.0f "
          "(%d calls each, time base x %d)" % (per_call, per_read, calls, TB_INSNS))
    print("  reference: goal at most %d instructions per call%s"
          % (GOAL, "" if per_call <= GOAL else " (NOT MET)"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
