#!/usr/bin/env python3
"""The cost of file status: fstat64 of an open file beside the null system
call (getpid), both timed by /bench/syscall_round in the same run as the
default image's first program, each the fastest of several windows less the
loop without the call, in simulated instructions."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import GOALS, judged, syscall_round  # noqa: E402

def main():
    figures = syscall_round()
    if not figures:
        print("fstat64: no figure (the program did not report)")
        return 1
    null, _getppid, stat, _windows, _calls = figures
    ratio = stat / null if null else float("inf")
    print("fstat64: %.1f insns a call, null system call (getpid) %.1f insns a call: %.2f times"
          % (stat, null, ratio))
    print("  reference: goal at most %.0f times the null call: %s"
          % (GOALS["fstat64"].bound, judged("fstat64", ratio)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
