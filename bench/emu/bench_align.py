#!/usr/bin/env python3
"""The alignment fix-up's cost: the emulation test kernel (bootwrap-emu,
case "bench") runs a user stub that makes 1000 misaligned single-word
loads, each fixed up by the kernel, and then the same loop aligned, timing
both with the time base, which the simulator advances once every 12
retired instructions."""
import os
import re
import subprocess
import sys

TB_INSNS = 12
GOAL = 1000


def main():
    con = os.environ.get("NORVA_CONSOLE_DIR", sys.argv[1] if len(sys.argv) > 1 else "")
    host = os.environ.get("NORVA_HOST_DIR", sys.argv[2] if len(sys.argv) > 2 else "")
    sim = os.path.join(host, "sim", "consolesim")
    dtb = os.path.join(host, "tests", "emu", "bench.dtb")
    image = os.path.join(con, "bootwrap-emu")
    r = subprocess.run([sim, "--max-insns", "100000000", "--dtb", dtb, image],
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=300)
    out = r.stdout.decode("utf-8", "replace")
    m = re.search(r"emu-bench: (\d+) misaligned loads in (\d+) time-base ticks, aligned in (\d+)",
                  out)
    if not m:
        print("alignment fix-up: no figure (the test kernel did not report)")
        return 1
    loads, ticks, aligned = (int(g) for g in m.groups())
    per_fix = (ticks - aligned) * TB_INSNS / loads
    print("alignment fix-up: %.0f simulated instructions per fix-up (%d loads: %d ticks, "
          "aligned loop %d ticks, time base x %d)" % (per_fix, loads, ticks, aligned, TB_INSNS))
    print("  reference: goal at most %d instructions per fix-up%s"
          % (GOAL, "" if per_fix <= GOAL else " (NOT MET)"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
