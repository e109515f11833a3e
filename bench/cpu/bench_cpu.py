#!/usr/bin/env python3
"""The processor's speed benchmark (make bench): runs the same CPU-bound
guest program under `consolesim --user` and under qemu-ppc -cpu 750cl, and
prints guest instructions per second for the simulator and the ratio of the
two run times (goals: at least 100 million per second, a ratio no worse than
4). Then an open-ended random-instruction comparison with a fresh seed.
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
RANDOM = os.path.join(CON, "tests", "cpu", "cpu_random.elf")
COMPARE = "@CMAKE_SOURCE_DIR@/tests/cpu/compare.py"
ITER = os.environ.get("BENCH_CPU_ITER", "3000")


def timed(cmd, env=None):
    t0 = time.monotonic()
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    return time.monotonic() - t0, p


def main():
    env = dict(os.environ, CONSOLESIM_STATS="1")
    rounds = int(os.environ.get("BENCH_CPU_ROUNDS", "3"))
    sim_times, ref_times, insns = [], [], 0
    # Interleaved rounds: a noisy machine slows both sides alike.
    for _ in range(rounds):
        sim_t, sim = timed([SIM, "--user", PROG, ITER], env)
        ref_t, ref = timed(["qemu-ppc", "-cpu", "750cl", PROG, ITER])
        if sim.returncode or ref.returncode or sim.stdout != ref.stdout:
            print("bench_cpu: the runs differ or failed:")
            print(" simulator:", sim.returncode, sim.stdout.decode().strip(),
                  sim.stderr.decode()[-500:])
            print(" reference:", ref.returncode, ref.stdout.decode().strip())
            return 1
        for line in sim.stderr.decode().splitlines():
            if "instructions in" in line:
                insns = int(line.split()[1])
        sim_times.append(sim_t)
        ref_times.append(ref_t)
    sim_t, ref_t = statistics.median(sim_times), statistics.median(ref_times)
    mips = insns / sim_t / 1e6
    print(f"workload: {insns} guest instructions ({ITER} rounds of integer, memory and FP), "
          f"median of {rounds} interleaved runs")
    print(f"consolesim --user: {sim_t:.2f} s, {mips:.0f} million guest instructions/s "
          f"(goal >= 100); runs {', '.join(f'{t:.2f}' for t in sim_times)} s")
    print(f"qemu-ppc -cpu 750cl: {ref_t:.2f} s; runs {', '.join(f'{t:.2f}' for t in ref_times)} s")
    print(f"time ratio simulator/reference: {sim_t / ref_t:.2f} (goal <= 4)")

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
