#!/usr/bin/env python3
"""Runs one reference program under the simulator's user-mode harness and
under the reference emulator (qemu-ppc -cpu 750cl), and requires the same
standard output and exit status.

What is excluded from the comparison, and why, is listed in EXCLUSIONS.md
beside this script; the programs leave those cases out of what they print,
and manual.cc checks them against the 750CL manual's values instead.
"""
import argparse
import subprocess
import sys


def run(cmd, timeout):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True, help="the consolesim program")
    ap.add_argument("--qemu", default="qemu-ppc")
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("prog")
    ap.add_argument("args", nargs="*")
    a = ap.parse_args()

    sim = run([a.sim, "--user", a.prog] + a.args, a.timeout)
    ref = run([a.qemu, "-cpu", "750cl", a.prog] + a.args, a.timeout)
    ok = True
    if sim[0] != ref[0]:
        print(f"exit status: simulator {sim[0]}, reference {ref[0]}")
        ok = False
    s_lines, r_lines = sim[1].splitlines(), ref[1].splitlines()
    diffs = 0
    for i in range(max(len(s_lines), len(r_lines))):
        s = s_lines[i] if i < len(s_lines) else "<missing>"
        r = r_lines[i] if i < len(r_lines) else "<missing>"
        if s != r:
            if diffs < 20:
                print(f"line {i + 1}:\n  simulator: {s}\n  reference: {r}")
            diffs += 1
    if diffs:
        print(f"{diffs} of {max(len(s_lines), len(r_lines))} lines differ")
        ok = False
    if sim[2]:
        sys.stdout.write("simulator stderr:\n" + sim[2][-4000:])
    if not s_lines:
        print("the simulator printed nothing")
        ok = False
    if ok:
        print(f"{len(s_lines)} lines identical, exit status {sim[0]}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
