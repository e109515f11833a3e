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
apart, which nothing merges."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import boot_output, judged, matches  # noqa: E402


def main():
    out = boot_output("blkmq", budget=800000000)
    m = matches(r"blkmq-bench: (\d+) requests, (\d+) instructions, copies (\d+)", out)
    if not m:
        print("mq request: no figure (the test kernel did not report)")
        return 1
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
        return 1
    per_dd = d[0][1] / d[0][0]
    print("mq-deadline: %.0f insns per 4 KiB request, none %.0f insns" % (per_dd, per_rq))
    print("  reference: goal at most 1.3 times none: %s" % judged("mq_deadline", per_dd / per_rq))
    a = matches(r"blkmq-bench apart: (\d+) requests, none (\d+), mq-deadline (\d+)", out)
    if a:
        none_apart = a[0][1] / a[0][0]
        dd_apart = a[0][2] / a[0][0]
        print("  reads that do not adjoin (no merges): mq-deadline %.0f insns, none %.0f insns "
              "(goal at most 1.3 times): %s"
              % (dd_apart, none_apart, judged("mq_deadline_apart", dd_apart / none_apart)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
