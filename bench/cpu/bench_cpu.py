#!/usr/bin/env python3
"""The processor's speed benchmark (make bench): runs the same CPU-bound
guest programs under `consolesim --user` and under qemu-ppc -cpu 750cl in
interleaved rounds, and prints the ratio of the two run times beside the
simulator's guest instructions per second: the mixed workload (goal: a
ratio of at most 2.5), then three tight loops, one line each (goals:
integer at most 4, fp at most 1.5). Then an open-ended random-instruction
comparison with a fresh seed.
"""
import os
import random
import statistics
import subprocess
import sys
import time

HOST = os.environ.get("NORVA_HOST_DIR", "@NORVA_HOST_DIR@")
CON = os.environ.get("NORVA_CONSOLE_DIR", "@NORVA_CONSOLE_DIR@")
SIM = os.path.join(HOST, "sim", "consolesim")
PROG = os.path.join(CON, "bench", "cpu", "cpu_workload.elf")
LOOPS = os.path.join(CON, "bench", "cpu", "cpu_loops.elf")
RANDOM = os.path.join(CON, "tests", "cpu", "cpu_random.elf")
COMPARE = "@CMAKE_SOURCE_DIR@/tests/cpu/compare.py"
ITER = os.environ.get("BENCH_CPU_ITER", "3000")
# Millions of rounds of each loop, and the goal for its time ratio.
LOOP_RUNS = [("integer", os.environ.get("BENCH_CPU_INTEGER", "100"), 4),
             ("memory", os.environ.get("BENCH_CPU_MEMORY", "60"), None),
             ("fp", os.environ.get("BENCH_CPU_FP", "10"), 1.5)]


def timed(cmd, env=None):
    t0 = time.monotonic()
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    return time.monotonic() - t0, p


def compare(args, rounds):
    """Runs the guest program with `args` under both, interleaved; returns
    the median times, every time of each side and the simulator's
    instruction count, or None when the runs differ or fail."""
    env = dict(os.environ, CONSOLESIM_STATS="1")
    sim_times, ref_times, insns = [], [], 0
    # Interleaved rounds: a noisy machine slows both sides alike.
    for _ in range(rounds):
        sim_t, sim = timed([SIM, "--user"] + args, env)
        ref_t, ref = timed(["qemu-ppc", "-cpu", "750cl"] + args)
        if sim.returncode or ref.returncode or sim.stdout != ref.stdout:
            print("bench_cpu: the runs of %s differ or failed:" % " ".join(args[1:]))
            print(" simulator:", sim.returncode, sim.stdout.decode().strip(),
                  sim.stderr.decode()[-500:])
            print(" reference:", ref.returncode, ref.stdout.decode().strip())
            return None
        for line in sim.stderr.decode().splitlines():
            if "instructions in" in line:
                insns = int(line.split()[1])
        sim_times.append(sim_t)
        ref_times.append(ref_t)
    return (statistics.median(sim_times), statistics.median(ref_times), sim_times, ref_times,
            insns)


def main():
    rounds = int(os.environ.get("BENCH_CPU_ROUNDS", "3"))
    got = compare([PROG, ITER], rounds)
    if got is None:
        return 1
    sim_t, ref_t, sim_times, ref_times, insns = got
    mips = insns / sim_t / 1e6
    print(f"workload: {insns} guest instructions ({ITER} rounds of integer, memory and FP), "
          f"median of {rounds} interleaved runs")
    print(f"consolesim --user: {sim_t:.2f} s, {mips:.0f} million guest instructions/s "
          f"(goal >= 100); runs {', '.join(f'{t:.2f}' for t in sim_times)} s")
    print(f"qemu-ppc -cpu 750cl: {ref_t:.2f} s; runs {', '.join(f'{t:.2f}' for t in ref_times)} s")
    print(f"time ratio simulator/reference: {sim_t / ref_t:.2f} (goal <= 2.5)")

    for name, millions, goal in LOOP_RUNS:
        got = compare([LOOPS, name, millions], rounds)
        if got is None:
            return 1
        sim_t, ref_t, _, _, insns = got
        print(f"{name} loop: time ratio simulator/qemu-ppc {sim_t / ref_t:.2f} "
              f"({insns / sim_t / 1e6:.0f} M guest instructions/s)")
        print(f"  {millions} M rounds, {insns} guest instructions: simulator {sim_t:.2f} s, "
              f"qemu-ppc {ref_t:.2f} s (medians of {rounds})"
              + (f"; goal: ratio <= {goal}" if goal else ""))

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
