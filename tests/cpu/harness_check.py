#!/usr/bin/env python3
"""Checks consolesim --user itself: the program's exit status and output pass
through, brk works, and what the harness cannot serve (an unsupported
system call, a fault with no handler) ends the run with a diagnostic and a
register dump on stderr and status 125. A write() of a huge guest length
fails with EFAULT under a 2 GB address-space limit: the harness copies in
bounded pieces."""
import resource
import subprocess
import sys

sim, prog = sys.argv[1], sys.argv[2]
cases = [
    ("exit7", 7, "", None),
    ("brk", 0, "brk ok\n", None),
    ("syscall", 125, "", "unsupported system call 20"),
    ("fault", 125, "", "machine check exception"),
    ("write", 0, "".join(chr(ord("a") + k % 23) for k in range(10000)), None),
    ("write_huge", 0, "", None),
    ("write_edge", 0, "", None),
]


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))


failed = 0
for mode, status, out, err in cases:
    p = subprocess.run([sim, "--user", prog, mode], capture_output=True, text=True,
                       timeout=60, preexec_fn=limit_memory)
    ok = p.returncode == status and p.stdout == out
    if err is not None:
        ok = ok and err in p.stderr and "srr0" in p.stderr
    print(f"{mode}: status {p.returncode}, {'ok' if ok else 'WRONG'}")
    if not ok:
        print(p.stdout, p.stderr)
        failed += 1
sys.exit(1 if failed else 0)
