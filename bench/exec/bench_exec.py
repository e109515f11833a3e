#!/usr/bin/env python3
"""The cost of one execve: the execution test kernel (bootwrap-exec, command
line "panic=0 rdinit=/sbin/init bench") runs its program from rootfs as
/sbin/init, which times 100
getpid round trips and then executes itself again; the second run reads
the time base with its first instruction and exits with both figures
(getpid ticks in the high half, execve ticks in the low half of the exit
value the kernel prints). The time base advances once every 12 retired
instructions."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import GOALS, TB_INSNS, bench_line, judged  # noqa: E402


def main():
    groups = bench_line("exec", r"exec-test: exit value 0x[0-9a-f]{8} \((\d+)\)", budget=100000000)
    if not groups:
        print("execve: no figure (the test kernel did not report)")
        return 1
    return report(groups[0])


def report(value):
    getpid_ticks, exec_ticks = value >> 16, value & 0xffff
    getpid = getpid_ticks * TB_INSNS / 100
    execve = exec_ticks * TB_INSNS
    ratio = execve / getpid if getpid else float("inf")
    print("execve: %d insns to the new program's first instruction, getpid %.0f insns"
          % (execve, getpid))
    print("  reference: goal at most %d getpid round trips, measured %.0f: %s"
          % (GOALS["execve"].bound, ratio, judged("execve", ratio)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
