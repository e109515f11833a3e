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


def versus_pipe(name, goal, num, den, budget=400000000):
    """A round trip beside a pipe's, in one run of the default image with
    tests/user/NAME_bench.dtb: its program prints "NAME round trip N
    instructions" and then "pipe round trip N instructions". The goal (its
    words, goal) is at most num/den of the pipe's. Prints both figures and
    "met" or "NOT MET"; the result is the script's exit status."""
    m = bench_line(name, r"(?s)%s round trip +(\d+) instructions"
                   r".*?pipe round trip +(\d+) instructions" % re.escape(name),
                   budget=budget, image="bootwrap", dtb="tests/user/%s_bench.dtb" % name)
    if not m:
        print("%s: no figure (the program did not report)" % name)
        return 1
    own, pipe = m
    print("%s round trip: %d insns, pipe round trip: %d insns" % (name, own, pipe))
    print("  reference: %s goal at most %s the pipe's (%d): %s"
          % (name, goal, pipe * num // den, "met" if den * own <= num * pipe else "NOT MET"))
    return 0
