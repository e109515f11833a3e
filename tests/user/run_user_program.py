#!/usr/bin/env python3
"""Runs a user program under the simulator's user-mode harness: it must
exit with status 0 and print its count line with no failure."""
import re
import subprocess
import sys


def main():
    sim, prog, *args = sys.argv[1:]
    run = subprocess.run([sim, "--user", prog, *args], capture_output=True, text=True,
                         timeout=120)
    sys.stdout.write(run.stdout)
    sys.stderr.write(run.stderr)
    summary = re.search(r"^\S+: (\d+) checks, 0 failed$", run.stdout, re.M)
    if run.returncode != 0 or not summary or int(summary.group(1)) == 0:
        print(f"FAILED: exit status {run.returncode}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
