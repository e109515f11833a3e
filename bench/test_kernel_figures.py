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
