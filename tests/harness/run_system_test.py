#!/usr/bin/env python3
"""Runs one system test in the console simulator and judges it.

    run_system_test.py --sim CONSOLESIM [--budget N] [--status N]
                       [--summary] [--expect LINE]... [--match REGEX]... [--once TEXT]...
                       [--absent TEXT]...
                       [--exact TEXT | --empty] [--expect-stderr TEXT]...
                       [--absent-stderr TEXT]... [--stdin FILE] [--timeout S]
                       [--allow-warning TEXT]... [--dcache MARK OPS]...
                       -- [consolesim options] IMAGE

consolesim runs with the instruction budget and --dump-state; its standard
output is the console. The test passes when the exit status is the expected
one (0, power-off, by default) and the console shows what is asked:
  --summary        a line "N passed, M failed" with N > 0 and M = 0 (the
                   last such line counts);
  --expect LINE    every given line, in this order, as whole lines;
  --match REGEX    some console line matches REGEX as a whole (for lines
                   whose figures vary with the build);
  --once TEXT      exactly one console line contains TEXT;
  --absent TEXT    no console line contains TEXT;
  --exact TEXT     the whole console output is TEXT (\\n for newlines);
  --empty          no console output at all;
  --expect-stderr  the diagnostics contain TEXT;
  --absent-stderr  the diagnostics do not contain TEXT.
  --dcache MARK OPS
                   with consolesim's "--trace dcache": the lines between the
                   console line MARK and the next "dma-test: trace end" (or
                   the --dcache-end line) are cache trace lines ("dcache: OP
                   0xADDRESS") whose operations, in order and separated by
                   spaces, are OPS ("none" for no line). A mark line written
                   "MARK in 0xSTART+LEN" counts only the blocks in that
                   range: the others are other code's (the kernel log's own
                   buffers, say).
A kernel warning line ("WARNING: ...") fails the test, unless the test
provokes it: each --allow-warning TEXT stands for one warning, and the
warning lines must be exactly as many, in the same order, each holding its
TEXT.
A kernel crash line ("Oops: ..." or "BUG: ...") fails the test unless the
test expects that line: an --expect, --once or --match names it.
Lines are judged without the kernel log's time stamp ("[    0.000000] ")
at their start, except by --exact. On failure it prints why, the last 100 lines of the console and the
simulator's diagnostics with the register dump.
"""
import argparse
import re
import subprocess
import sys

SUMMARY = re.compile(r"^(\d+) passed, (\d+) failed$")
WARNING = re.compile(r"^WARNING: ")
CRASH = re.compile(r"^(Oops|BUG): ")
STAMP = re.compile(r"^\[ *\d+\.\d{6}\] ")
DCACHE = re.compile(r"^dcache: (\w+) 0x([0-9a-f]{8})$")


def expected_line(args, line):
    """Whether the test asks for this console line itself."""
    return (line in args.expect or any(t in line for t in args.once)
            or any(re.fullmatch(m, line) for m in args.match))


def judge(args, status, out, err):
    lines = [STAMP.sub("", l, count=1) for l in out.splitlines()]
    if status != args.status:
        return "exit status %d, expected %d" % (status, args.status)
    warned = [l for l in lines if WARNING.match(l)]
    allowed = args.allow_warning
    if not allowed and warned:
        return "kernel warning: %s" % warned[0]
    if len(warned) != len(allowed) or any(a not in w for a, w in zip(allowed, warned)):
        return "kernel warnings %r, expected one holding each of %r" % (warned, allowed)
    for l in lines:
        if CRASH.match(l) and not expected_line(args, l):
            return "kernel crash: %s" % l
    if args.summary:
        found = [m for m in (SUMMARY.match(l) for l in lines) if m]
        if not found:
            return 'no "N passed, N failed" line'
        passed, failed = int(found[-1].group(1)), int(found[-1].group(2))
        if failed or not passed:
            return "%d passed, %d failed" % (passed, failed)
    pos = 0
    for want in args.expect:
        while pos < len(lines) and lines[pos] != want:
            pos += 1
        if pos == len(lines):
            return "console line not found (in order): %r" % want
        pos += 1
    for want in args.match:
        pattern = re.compile(want)
        if not any(pattern.fullmatch(l) for l in lines):
            return "no console line matches %r" % want
    for want in args.once:
        n = sum(1 for l in lines if want in l)
        if n != 1:
            return "console lines containing %r: %d, expected exactly one" % (want, n)
    for want in args.absent:
        if any(want in l for l in lines):
            return "a console line contains %r, expected none" % want
    if args.exact is not None:
        want = args.exact.encode().decode("unicode_escape")
        if out != want:
            return "console output %r, expected exactly %r" % (out[:200], want)
    if args.empty and out:
        return "console output %r, expected none" % out[:200]
    for want in args.expect_stderr:
        if want not in err:
            return "diagnostics do not contain %r" % want
    for want in args.absent_stderr:
        if want in err:
            return "diagnostics contain %r, expected not" % want
    for mark, ops in args.dcache:
        why = judge_dcache(lines, mark, args.dcache_end, ops)
        if why:
            return why
    return None


def judge_dcache(lines, mark, end, ops):
    """Whether the cache trace between mark and end is ops; None or why not."""
    ranged = re.compile(re.escape(mark) + r" in 0x([0-9a-f]+)\+(\d+)$")
    at = [i for i, l in enumerate(lines) if l == mark or ranged.match(l)]
    if len(at) != 1:
        return "console lines %r: %d, expected exactly one" % (mark, len(at))
    r = ranged.match(lines[at[0]])
    low, high = (int(r.group(1), 16), int(r.group(1), 16) + int(r.group(2))) if r else (0, 1 << 32)
    seen = []
    for line in lines[at[0] + 1:]:
        if line == end:
            got = " ".join(seen) or "none"
            if got != ops:
                return "cache trace after %r: %s, expected %s" % (mark, got, ops)
            return None
        m = DCACHE.match(line)
        if not m:
            return "after %r, a line that is no cache trace: %r" % (mark, line)
        if low <= int(m.group(2), 16) < high:
            seen.append(m.group(1))
    return "no %r after %r" % (end, mark)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--sim", required=True)
    p.add_argument("--budget", type=int, default=200000000)
    p.add_argument("--status", type=int, default=0)
    p.add_argument("--summary", action="store_true")
    p.add_argument("--expect", action="append", default=[])
    p.add_argument("--match", action="append", default=[])
    p.add_argument("--once", action="append", default=[])
    p.add_argument("--absent", action="append", default=[])
    p.add_argument("--exact")
    p.add_argument("--empty", action="store_true")
    p.add_argument("--expect-stderr", action="append", default=[])
    p.add_argument("--absent-stderr", action="append", default=[])
    p.add_argument("--stdin")
    p.add_argument("--timeout", type=float, default=600)
    p.add_argument("--allow-warning", action="append", default=[])
    p.add_argument("--dcache", nargs=2, action="append", default=[], metavar=("MARK", "OPS"))
    p.add_argument("--dcache-end", default="dma-test: trace end")
    p.add_argument("rest", nargs=argparse.REMAINDER)
    args = p.parse_args()
    rest = args.rest[1:] if args.rest[:1] == ["--"] else args.rest
    cmd = [args.sim, "--max-insns", str(args.budget), "--dump-state"] + rest
    stdin = open(args.stdin, "rb") if args.stdin else subprocess.DEVNULL
    try:
        r = subprocess.run(cmd, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=args.timeout)
        status, out, err = r.returncode, r.stdout, r.stderr
    except subprocess.TimeoutExpired as e:
        status, out, err = None, e.stdout or b"", (e.stderr or b"") + b"\n(killed: timeout)\n"
    out = out.decode("utf-8", "replace")
    err = err.decode("utf-8", "replace")
    why = "timed out after %gs" % args.timeout if status is None else judge(args, status, out, err)
    if why is None:
        print("system test passed: %s" % " ".join(rest))
        return 0
    print("system test FAILED: %s" % why)
    print("command: %s" % " ".join(cmd))
    print("--- console output (last 100 lines) ---")
    for line in out.splitlines()[-100:]:
        print(line)
    print("--- diagnostics and register dump ---")
    sys.stdout.write(err)
    return 1


if __name__ == "__main__":
    sys.exit(main())
