#!/usr/bin/env python3
"""The futex round trip: the default image with "rdinit=/bench/futex_round"
runs /bench/futex_round as its first program, whose two threads pass a
token back and forth 1000 times over two futex words and then 1000 times
over two pipes, and print both in simulated instructions a round trip;
then one thread makes a round trip's four futex calls 1000 times with none
sleeping, and prints that too.

The futex goal (at most 4,500) is retired: about two thirds of a round trip
are the scheduler's two sleeps and two wake-ups, most of them the fair
class's accounting, so the figure is printed with where its instructions
go (a profile of 500 rounds in the same boot) and the guard only keeps it
from drifting. Beside the profile, a reading by other means: the round trip
less the same calls made without a sleep, both timed by the program, is
what the sleeps and wake-ups add (the scheduler and the futex layer's
queueing of its waiter). The pipe's goal is judged."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import pc_profile  # noqa: E402
from test_kernel_figures import (GOALS, bench_line, default_image_command,  # noqa: E402
                                 judged, recorded, trees, versus_pipe)

# Each round wakes twice (one wake call a thread); rounds 200 to 700 of the 1000.
WAKE = "futex_wake_matching"
FIRST, LAST = 400, 1400
CATEGORIES = [
    ("scheduler: the fair class", "owner", r"kernel/sched/(fair|pelt)"),
    ("scheduler: core, clock and switch", "owner",
     r"kernel/sched/|switch\.S|mmu_context\.cc|^sched_clock "),
    ("futex layer", "owner", r"kernel/futex/|plist\.cc"),
    ("entry and exit", "owner", r"entry_32\.S|syscall_table\.cc|kernel/entry/"),
    ("other kernel code", "owner", r"."),
]
USER = "user space (the library's futex call and the loop)"


def figures():
    """(futex, pipe) round trips, recorded for the guard; None when the program did not
    report."""
    found = versus_pipe("futex")
    if not found:
        return None
    own, pipe = found
    recorded("futex_round_trip", own)
    print("  pipe goal at most %d: %s" % (GOALS["pipe_round_trip"].bound,
                                           judged("pipe_round_trip", pipe)))
    return own, pipe


def breakdown():
    """Where a round trip's instructions go: (category, instructions a round) in order, or
    None when the profile could not be taken."""
    con, _ = trees()
    kimage = os.path.join(con, "kimage")
    wake = pc_profile.symbol_of(WAKE, kimage)
    if wake is None:
        return None
    command = default_image_command("futex")
    counts = pc_profile.loop_counts(command, wake, FIRST, LAST, 1000000, 400000000)
    if counts is None:
        return None
    sums = pc_profile.by_category(counts, kimage, CATEGORIES, USER)
    rounds = (LAST - FIRST) / 2.0
    return [(name, sums[name] / rounds) for name in [c[0] for c in CATEGORIES] + [USER]]


def main():
    found = figures()
    if not found:
        return 1
    own = found[0]
    calls = bench_line("futex", r"futex calls without a sleep (\d+) instructions",
                       budget=400000000, image="bootwrap", dtb="tests/user/futex_bench.dtb")
    print("  reference: futex round trip %d instructions (the goal of at most 4,500 is "
          "retired, no verdict); guarded within 5%%" % own)
    # A goal shown out of reach: the figure and its reference, without a verdict.
    print("  reference: at most half the pipe's (%d), retired: no verdict" % (found[1] // 2))
    shown = pc_profile.print_breakdown(
        "a round trip's instructions go (a profile of rounds 200 to 700)", breakdown(),
        [("the scheduler in all", lambda name: name.startswith("scheduler"))])
    if not calls:
        print("  the calls without a sleep: no figure (the program did not report)")
        return 1
    print("  by the program's own timing: the four calls without a sleep %d, so the sleeps and "
          "wake-ups add %d (the scheduler and the futex layer's queueing of its waiter)"
          % (calls[0], own - calls[0]))
    return 0 if shown else 1


def guard():
    """The figures alone, for the guard."""
    return 0 if figures() else 1


if __name__ == "__main__":
    sys.exit(main())
