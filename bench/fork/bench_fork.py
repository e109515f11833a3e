#!/usr/bin/env python3
"""The cost of a fork: the default image with "rdinit=/bench/fork_round"
runs /bench/fork_round as its first program, which times 100 forks, each
with the wait (call 114) of a child that exits at once, beside 1000 getpid
round trips in the same run, prints both in simulated instructions and
powers off."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import GOALS, bench_line, judged  # noqa: E402


def main():
    m = bench_line("fork", r"(?s)fork \+ wait_rusage_call +\d+ ticks +(\d+) instructions"
                   r".*?getpid +\d+ ticks +(\d+) instructions",
                   budget=400000000, image="bootwrap", dtb="tests/user/fork_bench.dtb")
    if not m:
        print("fork: no figure (the program did not report)")
        return 1
    per, getpid = m
    print("fork + wait: %d insns a round, getpid %d insns a round" % (per, getpid))
    print("  reference: goal at most %d instructions a fork round: %s"
          % (GOALS["fork_round_first"].bound, judged("fork_round_first", per)))
    # The round measured before the task-lifetime and interrupt-entry
    # mends (67,944): the mends may cost at most 5% of it.
    print("  reference: within 5%% of the earlier round's 67944 (at most %d): %s"
          % (GOALS["fork_round"].bound, judged("fork_round", per)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
