#!/usr/bin/env python3
"""The processor's speed benchmark (make bench): runs the same CPU-bound
guest programs under `consolesim --user` and under qemu-ppc -cpu 750cl in
interleaved rounds, and prints the ratio of the two run times beside the
simulator's guest instructions per second: the mixed workload (goal: a
ratio of at most 2.5), then the tight loops and the same loops with their
operations reordered, then compiled C programs (a bitwise CRC-32, a word
copy of 32 KB, a byte sieve, a recursive call-heavy function, a string
search, a double-precision dot product in each rounding mode) and the
kinds of code ordinary programs spend their time in (a hash's rotates and
shifts over a 64-word schedule, a walk through a shuffled linked ring,
short string and formatting calls, deep recursion, a switch-dispatched
interpreter, a quicksort through a comparison called by pointer), one line
each (goal: every ratio at most 1.0, their geometric mean at most 0.7).
Then an open-ended random-instruction comparison with a fresh seed.

A run's time is the processor time it used (user and system, all its
threads): on a shared machine the wall time also counts the time a run
waited for a processor, which says nothing of either side's speed. The
ratios are those of the medians of the rounds; the wall times and the
best processor times are printed beside them.
"""
import math
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

HOST = os.environ.get("NORVA_HOST_DIR", "@NORVA_HOST_DIR@")
CON = os.environ.get("NORVA_CONSOLE_DIR", "@NORVA_CONSOLE_DIR@")
SIM = os.path.join(HOST, "sim", "consolesim")
PROG = os.path.join(CON, "bench", "cpu", "cpu_workload.elf")
LOOPS = os.path.join(CON, "bench", "cpu", "cpu_loops.elf")
PROGRAMS = os.path.join(CON, "bench", "cpu", "cpu_programs.elf")
ORDINARY = os.path.join(CON, "bench", "cpu", "cpu_ordinary.elf")
RANDOM = os.path.join(CON, "tests", "cpu", "cpu_random.elf")
COMPARE = "@CMAKE_SOURCE_DIR@/tests/cpu/compare.py"
ITER = os.environ.get("BENCH_CPU_ITER", "3000")
# Millions of rounds of each loop.
LOOP_RUNS = [("integer", os.environ.get("BENCH_CPU_INTEGER", "100")),
             ("memory", os.environ.get("BENCH_CPU_MEMORY", "60")),
             ("fp", os.environ.get("BENCH_CPU_FP", "10")),
             ("integer2", os.environ.get("BENCH_CPU_INTEGER", "100")),
             ("memory2", os.environ.get("BENCH_CPU_MEMORY", "60")),
             ("fp2", os.environ.get("BENCH_CPU_FP", "10"))]
# Rounds of each compiled program.
PROGRAM_RUNS = [("crc32", "15000"), ("copy", "36000"), ("sieve", "1000"), ("calls", "2500"),
                ("search", "2500"), ("dot-rn", "6000"), ("dot-rz", "6000"),
                ("dot-rp", "6000"), ("dot-rm", "6000")]
# Rounds of each program of the ordinary kinds (at least half a second of
# guest work each under the reference).
ORDINARY_RUNS = [("mix", "1200000"), ("chase", "700"), ("strings", "70000"),
                 ("deep", "50000"), ("vm", "2500"), ("sort", "400")]
SCALE = float(os.environ.get("BENCH_CPU_SCALE", "1"))
RATIO_GOAL, MEAN_GOAL = 1.0, 0.7


class Run:
    """One run: its wall and processor times, exit status and output."""

    def __init__(self, cmd, env=None):
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            t0 = time.monotonic()
            p = subprocess.Popen(cmd, stdout=out, stderr=err, env=env)
            _, status, usage = os.wait4(p.pid, 0)
            self.wall = time.monotonic() - t0
            p.returncode = os.waitstatus_to_exitcode(status)
            self.returncode = p.returncode
            self.cpu = usage.ru_utime + usage.ru_stime
            out.seek(0)
            err.seek(0)
            self.stdout, self.stderr = out.read(), err.read()


class Side:
    """The runs of one side of a comparison."""

    def __init__(self):
        self.wall, self.cpu = [], []

    def add(self, run):
        self.wall.append(run.wall)
        self.cpu.append(run.cpu)

    def median(self):
        return statistics.median(self.cpu)

    def best(self):
        return min(self.cpu)

    def wall_median(self):
        return statistics.median(self.wall)

    def runs(self):
        return ", ".join(f"{t:.2f}" for t in self.cpu)


def compare(args, rounds):
    """Runs the guest program with `args` under both, interleaved; returns
    the two sides' times and the simulator's instruction count, or None
    when the runs differ or fail."""
    env = dict(os.environ, CONSOLESIM_STATS="1")
    sim_side, ref_side, insns = Side(), Side(), 0
    # Interleaved rounds: a noisy machine slows both sides alike.
    for _ in range(rounds):
        sim = Run([SIM, "--user"] + args, env)
        ref = Run(["qemu-ppc", "-cpu", "750cl"] + args)
        if sim.returncode or ref.returncode or sim.stdout != ref.stdout:
            print("bench_cpu: the runs of %s differ or failed:" % " ".join(args[1:]))
            print(" simulator:", sim.returncode, sim.stdout.decode().strip(),
                  sim.stderr.decode()[-500:])
            print(" reference:", ref.returncode, ref.stdout.decode().strip())
            return None
        for line in sim.stderr.decode().splitlines():
            if "instructions in" in line:
                insns = int(line.split()[1])
        sim_side.add(sim)
        ref_side.add(ref)
    return sim_side, ref_side, insns


def main():
    rounds = int(os.environ.get("BENCH_CPU_ROUNDS", "5"))
    got = compare([PROG, ITER], rounds)
    if got is None:
        return 1
    sim, ref, insns = got
    mips = insns / sim.median() / 1e6
    print(f"workload: {insns} guest instructions ({ITER} rounds of integer, memory and FP), "
          f"median of {rounds} interleaved runs, processor time")
    print(f"consolesim --user: {sim.median():.2f} s, {mips:.0f} million guest instructions/s "
          f"(goal >= 100); runs {sim.runs()} s; wall {sim.wall_median():.2f} s")
    print(f"qemu-ppc -cpu 750cl: {ref.median():.2f} s; runs {ref.runs()} s; "
          f"wall {ref.wall_median():.2f} s")
    print(f"time ratio simulator/reference: {sim.median() / ref.median():.2f} (goal <= 2.5); "
          f"best runs {sim.best() / ref.best():.2f}, wall {sim.wall_median() / ref.wall_median():.2f}")

    ratios = []
    runs = [(LOOPS, name, n, "M rounds") for name, n in LOOP_RUNS] + \
        [(PROGRAMS, name, str(max(1, int(int(n) * SCALE))), "rounds") for name, n in PROGRAM_RUNS] + \
        [(ORDINARY, name, str(max(1, int(int(n) * SCALE))), "rounds") for name, n in ORDINARY_RUNS]
    for prog, name, count, unit in runs:
        got = compare([prog, name, count], rounds)
        if got is None:
            return 1
        sim, ref, insns = got
        ratio = sim.median() / ref.median()
        ratios.append(ratio)
        kind = "loop" if prog == LOOPS else "program"
        print(f"{name} {kind}: time ratio simulator/qemu-ppc {ratio:.2f} "
              f"({insns / sim.median() / 1e6:.0f} M guest instructions/s); goal <= {RATIO_GOAL}: "
              + ("met" if ratio <= RATIO_GOAL else "NOT MET"))
        print(f"  {count} {unit}, {insns} guest instructions: simulator {sim.median():.2f} s, "
              f"qemu-ppc {ref.median():.2f} s (medians of {rounds}); best runs "
              f"{sim.best() / ref.best():.2f}, wall {sim.wall_median() / ref.wall_median():.2f}")
    mean = math.exp(sum(math.log(r) for r in ratios) / len(ratios))
    print(f"geometric mean of the {len(ratios)} loop and program ratios: {mean:.2f}; "
          f"goal <= {MEAN_GOAL}: " + ("met" if mean <= MEAN_GOAL else "NOT MET"))
    worst = max(ratios)
    print(f"worst ratio {worst:.2f}; goal every ratio <= {RATIO_GOAL}: "
          + ("met" if worst <= RATIO_GOAL else "NOT MET"))

    seed = str(random.randrange(1, 1 << 30))
    blocks = os.environ.get("BENCH_CPU_RANDOM_BLOCKS", "200000")
    t0 = time.monotonic()
    p = subprocess.run([sys.executable, COMPARE, "--sim", SIM, "--timeout", "3600", RANDOM,
                        seed, blocks], stdout=subprocess.PIPE)
    out = p.stdout.decode().strip().splitlines()
    print(f"random run, seed {seed}, {blocks} blocks ({time.monotonic() - t0:.1f} s): "
          f"{out[-1] if out else 'no output'}")
    if p.returncode:
        print("\n".join(out[:12]))
    return 1 if p.returncode else 0


if __name__ == "__main__":
    sys.exit(main())
