"""Figures from a test kernel's benchmark case: boots bootwrap-NAME (or the
named image) in the simulator with the case's device tree
(tests/NAME/bench.dtb, the named tree, or the default tree where the case
has none) and finds the line the case prints. The time
base advances once every 12 retired instructions, so time-base ticks times
12 are simulated instructions."""
import functools
import os
import re
import subprocess
import sys

from goals import GOALS, judged, recorded  # noqa: F401 (the benchmarks' goals, re-exported)

TB_INSNS = 12
# The test programs' archive (the benchmarks' programs among them), which a
# boot of the default image loads at the start of MEM2: the trees of
# tests/user record it as the initial RAM image (tests/harness).
TEST_ARCHIVE = "init/archive_tests.archive"
TEST_ARCHIVE_AT = 0x10000000


def trees():
    """The console and host build directories."""
    con = os.environ.get("NORVA_CONSOLE_DIR", sys.argv[1] if len(sys.argv) > 1 else "")
    host = os.environ.get("NORVA_HOST_DIR", sys.argv[2] if len(sys.argv) > 2 else "")
    return con, host


@functools.lru_cache(maxsize=None)
def boot_output(name, budget=100000000, image=None, dtb=None, programs=False):
    """The console output of the boot. image is a file of the console tree
    and dtb one of the host tree; the default image ("bootwrap") booted over
    a tree of the host tree runs a program of the test archive, which is
    loaded with it (and so with another image when programs is true). A boot
    runs once a process: the benchmarks that read one boot's lines share it."""
    con, host = trees()
    sim = os.path.join(host, "sim", "consolesim")
    dtb = os.path.join(host, dtb) if dtb else os.path.join(host, "tests", name, "bench.dtb")
    tree = ["--dtb", dtb] if os.path.exists(dtb) else []  # else the default tree
    if (image == "bootwrap" or programs) and tree:
        tree += ["--load", "%s@0x%x" % (os.path.join(con, TEST_ARCHIVE), TEST_ARCHIVE_AT)]
    image = os.path.join(con, image or "bootwrap-" + name)
    r = subprocess.run([sim, "--max-insns", str(budget)] + tree + [image],
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=300)
    return r.stdout.decode("utf-8", "replace")


def matches(pattern, text):
    """The groups of every match of pattern in text, as integers, in order."""
    return [tuple(int(g) for g in m.groups()) for m in re.finditer(pattern, text)]


def bench_line(name, pattern, budget=100000000, image=None, dtb=None, programs=False):
    """The groups of the first match of pattern in the boot's output, or None."""
    found = matches(pattern, boot_output(name, budget, image, dtb, programs))
    return found[0] if found else None


SYSCALL_ROUND = (r"syscall_round: instructions a call beyond the empty loop: getpid ([0-9.]+) "
                 r"getppid ([0-9.]+) fstat64 ([0-9.]+) \(fastest of (\d+) windows of (\d+) calls")


def syscall_round():
    """The figures of /bench/syscall_round, run as the default image's first
    program: getpid, getppid and fstat64 in instructions a call, the number
    of windows and the calls in each; None when it did not report."""
    out = boot_output("syscall", budget=400000000, image="bootwrap",
                      dtb="tests/user/syscall_bench.dtb")
    m = re.search(SYSCALL_ROUND, out)
    if not m:
        return None
    return (float(m.group(1)), float(m.group(2)), float(m.group(3)), int(m.group(4)),
            int(m.group(5)))


# The scheduler test kernel's benchmark case (bootwrap-sched, case "bench")
# times its pairs in windows at boot and again past this uptime, each over
# the stretches of its rounds that no tick interrupted.
LATE_S = 100
SCHED_BENCH_BUDGET = 2000000000
MM_BENCH = (r"alloc-bench: window \d+ at (\d+) s: (\d+) page pairs in (\d+) time-base ticks, "
            r"(\d+) kmalloc pairs of \d+ bytes in (\d+), (\d+) clear_page in (\d+)")


def sched_bench_output():
    return boot_output("sched", budget=SCHED_BENCH_BUDGET)


def per_round(at_rounds_ticks):
    """(uptime s, instructions a round) of each window's (uptime, rounds, ticks)."""
    return [(at, ticks * TB_INSNS / rounds) for at, rounds, ticks in at_rounds_ticks if rounds]


def report_windows(figures):
    """Prints the windows at boot and past LATE_S, each with its spread; the
    costliest window's figure, or None when a set has no window."""
    worst = 0.0
    for label, late in (("at boot", False), ("after %d s of uptime" % LATE_S, True)):
        per = [f for at, f in figures if (at >= LATE_S) == late]
        if not per:
            print("  %s: no window" % label)
            worst = None
            continue
        low, high = min(per), max(per)
        print("  %s: %d windows, %.0f to %.0f (spread %.0f, %.2f%%), mean %.0f"
              % (label, len(per), low, high, high - low, 100.0 * (high - low) / low,
                 sum(per) / len(per)))
        if worst is not None:
            worst = max(worst, high)
    return worst


def judged_windows(key, worst):
    """The verdict of a figure that must hold in every window: "NOT MET"
    when a set of windows is missing."""
    return judged(key, worst) if worst is not None else "NOT MET (a set of windows is missing)"


def default_image_command(name):
    """The simulator's command (budget aside) that boots the default image over
    tests/user/NAME_bench.dtb with the test archive, as versus_pipe runs it: for profiles."""
    con, host = trees()
    return [os.path.join(host, "sim", "consolesim"),
            "--dtb", os.path.join(host, "tests", "user", "%s_bench.dtb" % name),
            "--load", "%s@0x%x" % (os.path.join(con, TEST_ARCHIVE), TEST_ARCHIVE_AT),
            os.path.join(con, "bootwrap")]


def versus_pipe(name, budget=400000000):
    """A round trip beside a pipe's, in one run of the default image with
    tests/user/NAME_bench.dtb: its program prints "NAME round trip N
    instructions" and then "pipe round trip N instructions". Prints both
    figures; (own, pipe), or None when the program did not report."""
    m = bench_line(name, r"(?s)%s round trip +(\d+) instructions"
                   r".*?pipe round trip +(\d+) instructions" % re.escape(name),
                   budget=budget, image="bootwrap", dtb="tests/user/%s_bench.dtb" % name)
    if not m:
        print("%s: no figure (the program did not report)" % name)
        return None
    own, pipe = m
    print("%s round trip: %d insns, pipe round trip: %d insns" % (name, own, pipe))
    return own, pipe
