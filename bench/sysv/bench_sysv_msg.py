#!/usr/bin/env python3
"""The System V message round trip: the default image with
"rdinit=/bench/sysv_msg_round" runs /bench/sysv_msg_round as its first
program, whose two processes pass a one-byte message back and forth 1000
times over a message queue and then 1000 times over two pipes, and print
both in simulated instructions a round trip."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import GOALS, bench_line, judged  # noqa: E402

def main():
    m = bench_line("sysv msg", r"sysv msg round trip: (\d+) insns, pipe round trip (\d+) insns",
                   budget=600000000, image="bootwrap", dtb="tests/user/sysv_msg_bench.dtb")
    if not m:
        print("sysv msg: no figure (the program did not report)")
        return 1
    msg, pipe = m
    print("sysv msg round trip: %d insns, pipe round trip %d insns" % (msg, pipe))
    print("  reference: goal at most %d: %s"
          % (GOALS["sysv_msg_round_trip"].bound, judged("sysv_msg_round_trip", msg)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
