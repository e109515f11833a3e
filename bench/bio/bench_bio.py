#!/usr/bin/env python3
"""The cost of a bio: the bio test kernel (bootwrap-bio, case "bench")
times 4000 rounds of bio_alloc_bioset and bio_put from fs_bio_set with a
warm per-CPU cache, and in the same run 4000 rounds of kmalloc and kfree
of the bio object's size (120 bytes), with the time base, which the
simulator advances once every 12 retired instructions."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import TB_INSNS, bench_line, judged  # noqa: E402


def main():
    m = bench_line("bio", r"bio-bench: (\d+) rounds, bio (\d+) time-base ticks, kmalloc (\d+)")
    if not m:
        print("bio alloc: no figure (the test kernel did not report)")
        return 1
    rounds, bio_ticks, kmalloc_ticks = m
    per_bio = bio_ticks * TB_INSNS / rounds
    per_kmalloc = kmalloc_ticks * TB_INSNS / rounds
    print("bio alloc: %.0f insns per bio, kmalloc %.0f insns" % (per_bio, per_kmalloc))
    print("  reference: goal at most the kmalloc pair: %s"
          % judged("bio_alloc", per_bio / per_kmalloc))
    return 0


if __name__ == "__main__":
    sys.exit(main())
