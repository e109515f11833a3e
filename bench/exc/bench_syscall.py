#!/usr/bin/env python3
"""The null system call: getpid and getppid called from a user program
(/bench/syscall_round, the default image's first program), each the fastest
of several windows of calls less the fastest window of the loop without the
call, in simulated instructions (the time base advances once every 12)."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import GOALS, judged, syscall_round  # noqa: E402

def main():
    figures = syscall_round()
    if not figures:
        print("null system call: no figure (the program did not report)")
        return 1
    getpid, getppid, _stat, windows, calls = figures
    print("null system call from a user program: getpid %.1f, getppid %.1f simulated "
          "instructions a call (fastest of %d windows of %d calls, empty loop subtracted)"
          % (getpid, getppid, windows, calls))
    print("  reference: goal getpid at most %d instructions a call: %s"
          % (GOALS["getpid"].bound, judged("getpid", getpid)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
