#!/usr/bin/env python3
"""The booted system's speed benchmark (make bench): ordinary C programs,
built at -O2 for the 750CL over the project's C library (a hash table, a
merge sort, a compressor, a parser, pointer chasing over 4 MB, recursion,
string handling through the C library, a byte-code interpreter, integer
and floating-point arithmetic), each run as the first program of the
booted system (the default image, translation on, the kernel's hash
table, the timer ticking) and, the same binary, under qemu-ppc -cpu 750cl.

Each side's time is the processor time (user and system) of the whole
run less that of the same side's run of the empty program
(/bench/booted/empty: the boot, or qemu's start, and the exit) made just
before it, so that both meet the host at the same moment; the median of
interleaved rounds. Each program prints a checksum, which must be the same on
both sides. Goals: every ratio at most 1.0, their geometric mean at most
0.7.
"""
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HOST = os.environ.get("NORVA_HOST_DIR", "@CMAKE_BINARY_DIR@")
CON = os.environ.get("NORVA_CONSOLE_DIR", "@NORVA_CONSOLE_DIR@")
SIM = os.path.join(HOST, "sim", "consolesim")
IMAGE = os.path.join(CON, "bootwrap")
ARCHIVE = os.path.join(CON, "bench", "booted", "archive_booted.archive")
ARCHIVE_AT = "@NORVA_TEST_ARCHIVE_AT@"
TREE = os.path.join(HOST, "bench", "booted", "booted.dtb")
PROGRAMS = os.path.join(CON, "bench", "booted", "root", "bench", "booted")
FDTPUT = "@NORVA_FDTPUT@"
BUDGET = 200_000_000_000
# Rounds of each program: about two seconds of qemu-ppc's time each on a
# quiet host, so that the boot the empty run takes off is small beside it
# (the walk through 4 MB waits on memory, and a loaded host slows it most).
RUNS = [("hash", 800), ("msort", 150), ("compress", 700), ("parse", 950), ("chase", 300),
        ("recurse", 20000), ("strings", 38000), ("bytecode", 25), ("intmath", 260),
        ("fpmath", 1200)]
SCALE = float(os.environ.get("BENCH_BOOTED_SCALE", "1"))
RATIO_GOAL, MEAN_GOAL = 1.0, 0.7


class Run:
    """One run: its processor time (user and system), exit status and output."""

    def __init__(self, cmd):
        with tempfile.TemporaryFile() as out:
            p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out,
                                 stderr=subprocess.STDOUT)
            _, status, usage = os.wait4(p.pid, 0)
            self.returncode = os.waitstatus_to_exitcode(status)
            self.cpu = usage.ru_utime + usage.ru_stime
            out.seek(0)
            self.output = out.read().decode("utf-8", "replace").replace("\r", "")


class Boots:
    """Boots of the default image with the archive of the programs, each
    with its own command line in a copy of the device tree."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.trees = {}

    def tree(self, name, rounds):
        key = (name, rounds)
        if key not in self.trees:
            path = os.path.join(self.workdir, "%s-%d.dtb" % key)
            shutil.copyfile(TREE, path)
            subprocess.run([FDTPUT, "-t", "s", path, "/chosen", "bootargs",
                            "oops=panic panic=0 rdinit=/bench/booted/%s %d "
                            "console=tty0 console=usbgecko0" % key], check=True)
            self.trees[key] = path
        return self.trees[key]

    def run(self, name, rounds):
        return Run([SIM, "--max-insns", str(BUDGET), "--dtb", self.tree(name, rounds),
                    "--load", "%s@%s" % (ARCHIVE, ARCHIVE_AT), IMAGE])


def result_line(name, text):
    m = re.search(r"^%s: \d+ rounds, checksum [0-9a-f]{8}$" % name, text, re.M)
    return m.group(0) if m else None


def instructions(text):
    m = re.search(r"power off after (\d+) instructions", text)
    return int(m.group(1)) if m else 0


def run_pair(boots, name, rounds):
    """One run of name on each side; None when a run failed or the two
    sides' results differ."""
    s = boots.run(name, rounds)
    q = Run(["qemu-ppc", "-cpu", "750cl", os.path.join(PROGRAMS, name), str(rounds)])
    a, b = result_line(name, s.output), result_line(name, q.output)
    if s.returncode or q.returncode or not a or a != b:
        print("bench_booted: the runs of %s %d differ or failed:" % (name, rounds))
        print(" simulator (status %d): %s" % (s.returncode, s.output[-800:]))
        print(" qemu-ppc (status %d): %s" % (q.returncode, q.output[-300:]))
        return None
    return s, q


def measure(boots, name, rounds, n):
    """n interleaved rounds, each an empty program's run and then name's on
    both sides: the medians of name's processor seconds less the empty
    run's on each side, the medians of the empty runs' own, and the
    instruction counts of the simulated runs (name's, the empty one's);
    None when a run failed or differed."""
    sim, ref, sim0, ref0, insns, insns0 = [], [], [], [], 0, 0
    for _ in range(n):
        empty = run_pair(boots, "empty", 1)
        got = run_pair(boots, name, rounds)
        if empty is None or got is None:
            return None
        (es, eq), (s, q) = empty, got
        sim.append(s.cpu - es.cpu)
        ref.append(q.cpu - eq.cpu)
        sim0.append(es.cpu)
        ref0.append(eq.cpu)
        insns, insns0 = instructions(s.output), instructions(es.output)
    return (statistics.median(sim), statistics.median(ref), statistics.median(sim0),
            statistics.median(ref0), insns, insns0)


def main():
    n = int(os.environ.get("BENCH_BOOTED_ROUNDS", "5"))
    with tempfile.TemporaryDirectory() as workdir:
        boots = Boots(workdir)
        t0 = time.monotonic()
        print("booted system: the default image with /bench/booted/NAME as its first "
              "program, beside qemu-ppc -cpu 750cl on the same binary; processor time, "
              "medians of %d interleaved runs, less the empty program's run made just before "
              "each" % n)
        ratios = []
        for name, rounds in RUNS:
            rounds = max(1, int(rounds * SCALE))
            got = measure(boots, name, rounds, n)
            if got is None:
                return 1
            sim_net, ref_net, sim0, ref0, insns, insns0 = got
            if sim_net <= 0 or ref_net <= 0:
                print("%s: too short to measure (simulator %.2f s, qemu-ppc %.2f s beyond "
                      "the empty program)" % (name, sim_net, ref_net))
                return 1
            ratio = sim_net / ref_net
            ratios.append(ratio)
            print("%s: time ratio simulator/qemu-ppc %.2f; goal <= %.1f: %s"
                  % (name, ratio, RATIO_GOAL, "met" if ratio <= RATIO_GOAL else "NOT MET"))
            print("  %d rounds, %d guest instructions beyond the empty boot "
                  "(%.0f M a second): simulator %.2f s, qemu-ppc %.2f s; the empty program "
                  "%.2f s and %.3f s" % (rounds, insns - insns0, (insns - insns0) / sim_net / 1e6,
                                        sim_net, ref_net, sim0, ref0))
        mean = math.exp(sum(math.log(r) for r in ratios) / len(ratios))
        worst = max(ratios)
        worst_name = RUNS[ratios.index(worst)][0]
        print("geometric mean of the %d ratios: %.2f; goal <= %.1f: %s"
              % (len(ratios), mean, MEAN_GOAL, "met" if mean <= MEAN_GOAL else "NOT MET"))
        print("worst ratio %.2f (%s); goal every ratio <= %.1f: %s"
              % (worst, worst_name, RATIO_GOAL, "met" if worst <= RATIO_GOAL else "NOT MET"))
        print("(%.0f s)" % (time.monotonic() - t0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
