#!/usr/bin/env python3
"""The page allocator on the console: an order-0 allocate/free pair in
simulated instructions, beside clear_page of one page, both timed by the
scheduler test kernel's benchmark case (bootwrap-sched, case "bench") in
windows of 1000 at boot and past 100 s of uptime, each over its stretches
that no tick interrupted.

The goal of at most 600 is retired: the pair takes its page from the zone's
free areas and merges it back on the free, and in this kernel's zone the
smallest free block of the unmovable kind is of order 4, so every pair
splits four times and merges four times. The figure is printed with where
its instructions go (a profile of 500 pairs of the first window) and the
guard only keeps it from drifting.

The same pair in the default image, after its own boot: /bench/page_round
as its first program passes three pages through a pipe that keeps two
spare, so that each round allocates and frees one order-0 page; a profile
of 500 rounds gives the page allocator's own instructions a round, by the
same parts. There the pipe's two spare pages are carved from the smallest
free block the boot left, and each pair splits and merges one level: the
parts that do not depend on the level (checks, counters, entry) match the
test kernel's, and the difference is the three levels more that it splits
and merges."""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import pc_profile  # noqa: E402
from test_kernel_figures import (MM_BENCH, default_image_command, matches,  # noqa: E402
                                 per_round, recorded, report_windows, sched_bench_output, trees)

CATEGORIES = [
    ("split", "inner", r"buddy_split_down|set_buddy|area_add"),
    ("merge", "inner",
     r"buddy_free_one|page_is_buddy|clear_buddy|block_free_plain|pageblock_byte|page_is_head|"
     r"pageblock_base"),
    ("lists", "inner", r"take_from_list|list_add|list_del|list_empty|INIT_LIST_HEAD"),
    ("checks", "inner", r"page_bad_reason|new_page_prepare|new_pages_check|page_ref|page_count"),
    ("counters and watermarks", "inner",
     r"zone_stat|watermark|wmark|zone_free_pages_account|zone_page_state"),
    ("interrupts and preemption", "inner", r"preempt|arch_mtmsr|arch_mfmsr|local_irq"),
    ("the benchmark's loop", "inner", r"bench_window|time_tick_free"),
    ("entry and zone choice", "inner", r"."),
]
FIRST, LAST = 300, 800
# The first window's pairs run within this many instructions of the boot.
PROFILE_BUDGET = 100000000


def figures():
    """Prints the windows and records the costliest; the figure, or None."""
    windows = matches(MM_BENCH, sched_bench_output())
    if not windows:
        print("page alloc pair (simulated): no figure (the test kernel did not report)")
        return None
    print("page alloc pair (simulated), instructions per pair:")
    worst = report_windows(per_round([(w[0], w[1], w[2]) for w in windows]))
    print("clear_page, same windows, instructions per page:")
    report_windows(per_round([(w[0], w[5], w[6]) for w in windows]))
    if worst is not None:
        recorded("page_pair", worst)
    return worst


def breakdown():
    """Where a pair's instructions go: (category, instructions a pair) in order, or None."""
    con, host = trees()
    kimage = os.path.join(con, "kimage-sched")
    command = [os.path.join(host, "sim", "consolesim"), "--dtb",
               os.path.join(host, "tests", "sched", "bench.dtb"),
               os.path.join(con, "bootwrap-sched")]
    # The window's timed loop is the call of the free that runs most.
    sites = pc_profile.call_sites(kimage, "(anonymous namespace)::bench_window", "__free_pages")
    if not sites:
        return None
    first = pc_profile.profile(command, PROFILE_BUDGET)
    loop = max(sites, key=lambda pc: first.get(pc, 0))
    counts = pc_profile.loop_counts(command, loop, FIRST, LAST, 1000000, PROFILE_BUDGET)
    if counts is None:
        return None
    sums = pc_profile.by_category(counts, kimage, CATEGORIES, "user space")
    return [(name, sums[name] / float(LAST - FIRST)) for name, _, _ in CATEGORIES]


# The page allocator's own code, for the pipe's rounds (the frame of the
# innermost source file, headers aside).
ALLOCATOR = r"mm/page_alloc[a-z_]*\.cc$"
ALLOCATOR_ENTRY = "alloc_pages_node_noprof"


def default_image_breakdown():
    """Where the page allocator's instructions of a pair go in the default image: ((category,
    instructions a pair) in order, pairs a round), or (None, None)."""
    con, _ = trees()
    kimage = os.path.join(con, "kimage")
    program = os.path.join(con, "user", "symbols", "bench", "page_round")
    one_round = pc_profile.symbol_of("(anonymous namespace)::one_round", program)
    entry = pc_profile.symbol_of(ALLOCATOR_ENTRY, kimage)
    if one_round is None or entry is None:
        return None, None
    command = default_image_command("page")
    counts = pc_profile.loop_counts(command, one_round, FIRST, LAST, 1000000, 400000000)
    if counts is None:
        return None, None
    frames = pc_profile.frames(kimage, [pc for pc in counts if pc >= 0xc0000000])

    def owner(pc):
        fr = frames.get(pc) or [("?", "?")]
        return next((f for f in fr if f[1].endswith((".cc", ".S", ".c"))), fr[0])[1]

    own = {pc: n for pc, n in counts.items() if pc in frames and re.search(ALLOCATOR, owner(pc))}
    sums = pc_profile.by_category(own, kimage, CATEGORIES, "user space")
    rounds = float(LAST - FIRST)
    return ([(name, sums[name] / rounds) for name, _, _ in CATEGORIES],
            counts.get(entry, 0) / rounds)


def main():
    worst = figures()
    if worst is None:
        return 1
    print("  reference: %d instructions a pair in the costliest window (the goal of at most "
          "600 is retired, no verdict); guarded within 5%%" % worst)
    shown = pc_profile.print_breakdown(
        "a pair's instructions go (a profile of pairs 300 to 800 of the first window)",
        breakdown())
    parts, pairs = default_image_breakdown()
    if parts is not None:
        print("  in the default image after its own boot, %.2f pairs a round of /bench/page_round"
              % pairs)
        parts = [(name, n / pairs) for name, n in parts] if pairs else None
    shown &= pc_profile.print_breakdown(
        "the page allocator's instructions of a pair go there (a profile of rounds 300 to 800)",
        parts)
    return 0 if shown else 1


def guard():
    """The figures alone, for the guard."""
    return 0 if figures() is not None else 1


if __name__ == "__main__":
    sys.exit(main())
