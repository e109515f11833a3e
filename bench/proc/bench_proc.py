#!/usr/bin/env python3
"""The cost of a generated /proc file: the default image with
"rdinit=/bench/proc_round" runs /bench/proc_round as its first program,
which times 2000 open-read-close rounds of /proc/self/stat and as many of a
ramfs file of the same length in the same run and prints both in simulated
instructions."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import GOALS, bench_line, judged  # noqa: E402



def main():
    m = bench_line("proc", r"/proc/self/stat (\d+) instructions a round, ramfs file (\d+) "
                   r"instructions a round \((\d+) bytes", budget=1000000000, image="bootwrap",
                   dtb="tests/user/proc_bench.dtb")
    if not m:
        print("/proc/self/stat: no figure (the program did not report)")
        return 1
    proc, ramfs, length = m
    ratio = proc / ramfs if ramfs else float("inf")
    print("/proc/self/stat open-read-close: %d insns a round, ramfs file of %d bytes %d insns a "
          "round: %.2f times" % (proc, length, ramfs, ratio))
    print("  reference: goal at most %.0f times the ramfs round: %s"
          % (GOALS["proc_stat"].bound, judged("proc_stat", ratio)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
