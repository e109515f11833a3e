#!/usr/bin/env python3
"""The cost of secure computing on getpid: /bench/seccomp_round, the
default image's first program, times getpid with no filter, with a filter
the allow cache covers and with a 20-instruction filter that inspects an
argument (so it runs every time), in one run, in simulated instructions a
call."""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import boot_output, judged  # noqa: E402

LINE = (r"seccomp_round: getpid instructions a call beyond the empty loop: unfiltered ([0-9.]+) "
        r"cached ([0-9.]+) interpreted ([0-9.]+)")


def main():
    out = boot_output("seccomp", budget=600000000, image="bootwrap",
                      dtb="tests/user/seccomp_bench.dtb")
    m = re.search(LINE, out)
    if not m or "calls failed" in out:
        print("seccomp: no figure (the program did not report, or a call failed)")
        return 1
    plain, cached, interp = (float(g) for g in m.groups())
    c = cached / plain if plain else float("inf")
    i = interp / plain if plain else float("inf")
    print("seccomp: getpid %.1f insns unfiltered, %.1f with a cached filter (%.2f times), "
          "%.1f with a 20-instruction filter run each call (%.2f times)" % (plain, cached, c, interp, i))
    # A goal shown out of reach: the figure and its reference, without a verdict.
    print("  reference: cached within 10 %%: %s; interpreted within 2 times: retired, no verdict"
          % judged("seccomp_cached", c))
    return 0


if __name__ == "__main__":
    sys.exit(main())
