#!/usr/bin/env python3
"""The page allocator on the console: an order-0 allocate/free pair in
simulated instructions beside clear_page of one page, measured in the same
run by the page-allocator test kernel (bootwrap-mm-test), which reads the
time base (one tick every 12 retired instructions) around 64 of each.
"""
import os
import re
import subprocess
import sys

GOAL = 600  # instructions per pair


def main():
    con = os.environ.get("NORVA_CONSOLE_DIR", sys.argv[1] if len(sys.argv) > 1 else "")
    host = os.environ.get("NORVA_HOST_DIR", sys.argv[2] if len(sys.argv) > 2 else "")
    sim = os.path.join(host, "sim", "consolesim")
    image = os.path.join(con, "bootwrap-mm-test")
    if not (os.access(sim, os.X_OK) and os.path.exists(image)):
        print("page alloc pair (simulated): no figure (consolesim or bootwrap-mm-test missing)")
        return 1
    r = subprocess.run([sim, "--max-insns", "400000000", image], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    out = r.stdout.decode("utf-8", "replace")
    m = re.search(r"page alloc pair \(simulated\): (\d+) instructions, clear_page (\d+)", out)
    if not m:
        print("page alloc pair (simulated): no figure (exit status %d)" % r.returncode)
        return 1
    print(m.group(0))
    pair = int(m.group(1))
    print("  goal: at most %d instructions per pair (%s)" % (GOAL, "met" if pair <= GOAL
                                                               else "not met"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
