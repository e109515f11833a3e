#!/usr/bin/env python3
"""The cost of a fork: the default image with "rdinit=/bench/fork_round"
runs /bench/fork_round as its first program, which times 100 forks, each
with the wait (call 114) of a child that exits at once, beside 1000 getpid
round trips in the same run, prints both in simulated instructions and
powers off."""
import os
import re
import subprocess
import sys

GOAL = 100000  # instructions a fork round


def main():
    con = os.environ.get("NORVA_CONSOLE_DIR", sys.argv[1] if len(sys.argv) > 1 else "")
    host = os.environ.get("NORVA_HOST_DIR", sys.argv[2] if len(sys.argv) > 2 else "")
    sim = os.path.join(host, "sim", "consolesim")
    dtb = os.path.join(host, "tests", "user", "fork_bench.dtb")
    r = subprocess.run([sim, "--max-insns", "400000000", "--dtb", dtb,
                        os.path.join(con, "bootwrap")],
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=300)
    out = r.stdout.decode("utf-8", "replace")
    fork = re.search(r"fork \+ wait_rusage_call +\d+ ticks +(\d+) instructions", out)
    getpid = re.search(r"getpid +\d+ ticks +(\d+) instructions", out)
    if not fork or not getpid:
        print("fork: no figure (the program did not report)")
        return 1
    per = int(fork.group(1))
    print("fork + wait: %d insns a round, getpid %s insns a round" % (per, getpid.group(1)))
    print("  reference: goal at most %d instructions a fork round%s"
          % (GOAL, "" if per <= GOAL else " (NOT MET)"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
