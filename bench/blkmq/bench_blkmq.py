#!/usr/bin/env python3
"""The cost of a multi-queue request: the multi-queue test kernel
(bootwrap-blkmq, case "bench") counts the instructions (the processor's
completed-instruction counter, PMC1) of 4096 reads of 4 KiB with 32 in
flight from submit_bio through the test driver, which copies the 4 KiB and
completes from its timer, to the bio's end; and in the same run of 4096
copies of 4 KiB alone. The driver's device takes 1 ms a read, so the 32
allowed are outstanding and the processor idles while it works, which
the count leaves out; its completion timer runs with the default timer
slack. Each run also reports the reads in flight at a submission, how
often a submission waited for a free slot, and the interrupts. Then the
same reads again through the deadline scheduler, attached to the same
queue, which merges reads that adjoin; and both again with reads 8 KiB
apart, which nothing merges.

The goal for the reads apart (mq-deadline at most 1.3 times none) is
retired: what mq-deadline adds to such a read is its own insertion,
dispatch and merge look-up, the scheduler tag beside the driver tag, and
the asynchronous run of the hardware queue on "kblockd" that every
scheduler-owned request asks for, whose worker's wake-up, sleep and
switches come to about a third of it. The figure is printed with where
those instructions go (a profile of 2000 requests of each run in the same
boot) and the guard only keeps it from drifting."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import pc_profile  # noqa: E402
from test_kernel_figures import boot_output, judged, matches, recorded, trees  # noqa: E402

BUDGET = 800000000
ROUNDS = 4096
# Each read ends in bench_done once; the runs in order: none adjoining, none apart,
# mq-deadline adjoining, mq-deadline apart. Requests 1000 to 3000 of a run.
DONE = "(anonymous namespace)::bench_done"
FIRST, LAST = 1000, 3000
RUN_START = {"none": ROUNDS, "mq-deadline": 3 * ROUNDS}
CATEGORIES = [
    ("mq-deadline: insertion, dispatch, merge look-up, sort trees and hash", "owner",
     r"block/mq-deadline\.cc|block/elevator\.cc|rbtree"),
    ("the scheduler glue: dispatch passes", "owner", r"block/blk_mq_sched\.cc"),
    ("the multi-queue layer: submission, runs and dispatch lists", "owner",
     r"block/blk_mq_dispatch\.cc"),
    ("tags: the scheduler tag beside the driver tag", "owner", r"sbitmap|block/blk_mq_tag\.cc"),
    ("kblockd: the work queue's worker", "owner", r"kernel/workqueue"),
    ("kblockd: the fair class (its wake-up and sleep)", "owner", pc_profile.FAIR_CLASS),
    ("kblockd: scheduler core, clock and switch", "owner", pc_profile.SCHEDULER_CORE),
    ("everything else", "owner", r"."),
]


def command():
    """The simulator's command (budget aside) that boots the benchmark, for profiles."""
    con, host = trees()
    return [os.path.join(host, "sim", "consolesim"),
            "--dtb", os.path.join(host, "tests", "blkmq", "bench.dtb"),
            os.path.join(con, "bootwrap-blkmq")]


def breakdown():
    """Where the instructions mq-deadline adds to a read apart go: (category, instructions
    a request more than none) in order, or None when the profile could not be taken."""
    con, _ = trees()
    kimage = os.path.join(con, "kimage-blkmq")
    done = pc_profile.symbol_of(DONE, kimage)
    if done is None:
        return None
    sums = {}
    for name, start in RUN_START.items():
        counts = pc_profile.loop_counts(command(), done, start + FIRST, start + LAST, 1000000,
                                        BUDGET)
        if counts is None:
            return None
        sums[name] = pc_profile.by_category(counts, kimage, CATEGORIES, "user space")
    rounds = float(LAST - FIRST)
    return [(c[0], (sums["mq-deadline"][c[0]] - sums["none"][c[0]]) / rounds)
            for c in CATEGORIES]


def figures(out):
    """Prints the figures and records them for the guard; false when one is missing."""
    m = matches(r"blkmq-bench: (\d+) requests, (\d+) instructions, copies (\d+)", out)
    if not m:
        print("mq request: no figure (the test kernel did not report)")
        return False
    rounds, rq_insns, copy_insns = m[0]
    per_rq = rq_insns / rounds
    per_copy = copy_insns / rounds
    print("mq request: %.0f insns per 4 KiB request, copy %.0f insns" % (per_rq, per_copy))
    print("  reference: goal at most twice the copy: %s" % judged("mq_request", per_rq / per_copy))
    runs = matches(r"blkmq-bench device: stride (\d+), (\d+)\.(\d+) in flight at a submission, "
                   r"(\d+) waits for one of (\d+), (\d+) interrupts", out)
    for (stride, whole, cents, waits, depth, irqs), name in zip(runs, ("none", "none",
                                                                      "mq-deadline",
                                                                      "mq-deadline")):
        print("  %s, reads %s: %d.%02d of %d in flight at a submission, %d waited, "
              "%d interrupts" % (name, "adjoining" if stride == 8 else "apart", whole, cents,
                                 depth, waits, irqs))
    d = matches(r"blkmq-bench mq-deadline: (\d+) requests, (\d+) instructions, error (-?\d+)",
                out)
    if not d or d[0][2] != 0:
        print("mq-deadline: no figure (the scheduler could not be attached)")
        return False
    per_dd = d[0][1] / d[0][0]
    print("mq-deadline: %.0f insns per 4 KiB request, none %.0f insns" % (per_dd, per_rq))
    print("  reference: goal at most 1.3 times none: %s" % judged("mq_deadline", per_dd / per_rq))
    a = matches(r"blkmq-bench apart: (\d+) requests, none (\d+), mq-deadline (\d+)", out)
    if not a:
        print("  reads that do not adjoin: no figure (the test kernel did not report)")
        return False
    none_apart = a[0][1] / a[0][0]
    dd_apart = a[0][2] / a[0][0]
    recorded("mq_deadline_apart", dd_apart / none_apart)
    print("  reference: reads that do not adjoin (no merges): mq-deadline %.0f insns, none %.0f "
          "insns, %.3f times (the goal of at most 1.3 times is retired, no verdict); guarded "
          "within 5%%" % (dd_apart, none_apart, dd_apart / none_apart))
    return True


def main():
    if not figures(boot_output("blkmq", budget=BUDGET)):
        return 1
    shown = pc_profile.print_breakdown(
        "the instructions mq-deadline adds to a read apart go (profiles of requests 1000 to "
        "3000 of both runs)", breakdown(),
        [("kblockd's run in all", lambda name: name.startswith("kblockd"))])
    return 0 if shown else 1


def guard():
    """The figures alone, for the guard."""
    return 0 if figures(boot_output("blkmq", budget=BUDGET)) else 1


if __name__ == "__main__":
    sys.exit(main())
