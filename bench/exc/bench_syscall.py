#!/usr/bin/env python3
"""The null system call's cost: the exception test kernel (bootwrap-exc,
case "bench") runs a user stub that makes 10000 calls of a not-built row
and then the same loop without the call, timing both with the time base,
which the simulator advances once every 12 retired instructions."""
import os
import re
import subprocess
import sys

TB_INSNS = 12
GOAL = 150


def main():
    con = os.environ.get("NORVA_CONSOLE_DIR", sys.argv[1] if len(sys.argv) > 1 else "")
    host = os.environ.get("NORVA_HOST_DIR", sys.argv[2] if len(sys.argv) > 2 else "")
    sim = os.path.join(host, "sim", "consolesim")
    dtb = os.path.join(host, "tests", "exc", "bench.dtb")
    image = os.path.join(con, "bootwrap-exc")
    r = subprocess.run([sim, "--max-insns", "100000000", "--dtb", dtb, image],
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=300)
    out = r.stdout.decode("utf-8", "replace")
    m = re.search(r"exc-bench: (\d+) calls in (\d+) time-base ticks, the empty loop in (\d+)",
                  out)
    if not m:
        print("null system call: no figure (the test kernel did not report)")
        return 1
    calls, ticks, empty = (int(g) for g in m.groups())
    per_call = (ticks - empty) * TB_INSNS / calls
    print("null system call: %.0f simulated instructions per call (%d calls: %d ticks, "
          "empty loop %d ticks, time base x %d)" % (per_call, calls, ticks, empty, TB_INSNS))
    print("  reference: goal at most %d instructions per call%s"
          % (GOAL, "" if per_call <= GOAL else " (NOT MET)"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
