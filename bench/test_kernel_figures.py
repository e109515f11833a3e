"""Figures from a test kernel's benchmark case: boots bootwrap-NAME (or the
named image) in the simulator with the case's device tree
(tests/NAME/bench.dtb, the named tree, or the default tree where the case
has none) and finds the line the case prints. The time
base advances once every 12 retired instructions, so time-base ticks times
12 are simulated instructions."""
import os
import re
import subprocess
import sys

TB_INSNS = 12


def boot_output(name, budget=100000000, image=None, dtb=None):
    """The console output of the boot. image is a file of the console tree
    and dtb one of the host tree."""
    con = os.environ.get("NORVA_CONSOLE_DIR", sys.argv[1] if len(sys.argv) > 1 else "")
    host = os.environ.get("NORVA_HOST_DIR", sys.argv[2] if len(sys.argv) > 2 else "")
    sim = os.path.join(host, "sim", "consolesim")
    dtb = os.path.join(host, dtb) if dtb else os.path.join(host, "tests", name, "bench.dtb")
    image = os.path.join(con, image or "bootwrap-" + name)
    tree = ["--dtb", dtb] if os.path.exists(dtb) else []  # else the default tree
    r = subprocess.run([sim, "--max-insns", str(budget)] + tree + [image],
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=300)
    return r.stdout.decode("utf-8", "replace")


def matches(pattern, text):
    """The groups of every match of pattern in text, as integers, in order."""
    return [tuple(int(g) for g in m.groups()) for m in re.finditer(pattern, text)]


def bench_line(name, pattern, budget=100000000, image=None, dtb=None):
    """The groups of the first match of pattern in the boot's output, or None."""
    found = matches(pattern, boot_output(name, budget, image, dtb))
    return found[0] if found else None


def verdict(met):
    """The word every goal is printed with."""
    return "met" if met else "NOT MET"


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
