#!/usr/bin/env python3
"""Checks run_system_test.py's verdicts against a stand-in simulator whose
"image" is a JSON file naming its console output, diagnostics and status."""
import json
import os
import subprocess
import sys
import tempfile

RUNNER = sys.argv[1]
FAKE = """#!/usr/bin/env python3
import json, sys, time
plan = json.load(open(sys.argv[-1]))
sys.stderr.write("args: " + " ".join(sys.argv[1:-1]) + "\\n")
time.sleep(plan.get("sleep", 0))
sys.stdout.write(plan.get("out", "") + sys.stdin.read() if plan.get("echo") else plan.get("out", ""))
sys.stderr.write(plan.get("err", ""))
sys.exit(plan.get("status", 0))
"""

failures = 0


def case(name, plan, opts, want_pass, want_in_log=(), not_in_log=()):
    global failures
    with tempfile.TemporaryDirectory() as d:
        sim = os.path.join(d, "sim")
        with open(sim, "w") as f:
            f.write(FAKE)
        os.chmod(sim, 0o755)
        image = os.path.join(d, "image.json")
        with open(image, "w") as f:
            json.dump(plan, f)
        extra = []
        if plan.get("echo"):
            stdin = os.path.join(d, "in")
            with open(stdin, "w") as f:
                f.write("typed\n")
            extra = ["--stdin", stdin]
        r = subprocess.run([sys.executable, RUNNER, "--sim", sim] + opts + extra + ["--", image],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        log = r.stdout.decode()
        ok = ((r.returncode == 0) == want_pass and all(w in log for w in want_in_log) and
              not any(w in log for w in not_in_log))
        if not ok:
            failures += 1
            print("FAIL %s (runner status %d):\n%s" % (name, r.returncode, log))


dump = "r0  00000000 r1  00001000\nmsr 00001032\n"
case("summary passes", {"out": "boot\n4 passed, 0 failed\n"}, ["--summary"], True)
case("summary with a failure", {"out": "3 passed, 1 failed\n", "err": dump}, ["--summary"], False,
     ["3 passed, 1 failed", "msr 00001032"])
case("no summary line", {"out": "hello\n"}, ["--summary"], False, ['no "N passed'])
case("zero passed is no pass", {"out": "0 passed, 0 failed\n"}, ["--summary"], False)
case("last summary counts", {"out": "1 passed, 1 failed\n2 passed, 0 failed\n"}, ["--summary"],
     True)
case("status other than expected", {"out": "2 passed, 0 failed\n", "status": 2}, ["--summary"],
     False, ["exit status 2, expected 0"])
warned = "[    1.000000] WARNING: kernel/x.cc:12 at 0xc0000000, CPU#0: t/1\n2 passed, 0 failed\n"
case("a kernel warning fails", {"out": warned}, ["--summary"], False,
     ["kernel warning: WARNING: kernel/x.cc:12"])
case("an allowed warning passes", {"out": warned}, ["--summary", "--allow-warning", "x.cc:"],
     True)
case("an allowed warning of another place fails", {"out": warned},
     ["--summary", "--allow-warning", "y.cc:"], False, ["kernel warnings"])
case("an allowed warning that does not come fails", {"out": "1 passed, 0 failed\n"},
     ["--summary", "--allow-warning", "x.cc:"], False, ["kernel warnings []"])
two = "WARNING: b.cc:1 at 0x0\nWARNING: a.cc:2 at 0x0\n1 passed, 0 failed\n"
case("allowed warnings in their order", {"out": two},
     ["--summary", "--allow-warning", "b.cc:", "--allow-warning", "a.cc:"], True)
case("allowed warnings out of order", {"out": two},
     ["--summary", "--allow-warning", "a.cc:", "--allow-warning", "b.cc:"], False)
case("a warning more than allowed fails", {"out": two}, ["--summary", "--allow-warning", "b.cc:"],
     False, ["kernel warnings"])
case("WARNING inside a line is no warning", {"out": "no WARNING: here\n1 passed, 0 failed\n"},
     ["--summary"], True)
oops = "Oops: Kernel access of bad area, sig: 11 [#1]\n1 passed, 0 failed\n"
case("an unexpected oops fails", {"out": oops}, ["--summary"], False,
     ["kernel crash: Oops: Kernel access"])
case("an expected oops passes", {"out": oops},
     ["--summary", "--once", "Oops: Kernel access of bad area"], True)
case("a BUG line fails", {"out": "BUG: Bad page state in process x\n1 passed, 0 failed\n"},
     ["--summary"], False, ["kernel crash: BUG: Bad page"])
case("once: one line", {"out": "a\nNorva version 1\nb\n"}, ["--once", "Norva version"], True)
case("once: twice", {"out": "Norva version 1\nNorva version 1\n"}, ["--once", "Norva version"],
     False, ["expected exactly one"])
case("once: absent", {"out": "a\n"}, ["--once", "Norva version"], False, [": 0, expected"])
case("absent: none", {"out": "a\n"}, ["--absent", "Run "], True)
case("absent: present", {"out": "Run /x\n"}, ["--absent", "Run "], False, ["expected none"])
case("match: a whole line", {"out": "[    0.000100] Memory: 12K/40K\n"},
     ["--match", "Memory: [0-9]+K/40K"], True)
case("match: part of a line only", {"out": "Memory: 12K/40K more\n"},
     ["--match", "Memory: [0-9]+K/40K"], False, ["no console line matches"])
case("expected status", {"status": 10}, ["--status", "10", "--empty"], True)
case("lines in order", {"out": "a\nb\nc\n"}, ["--expect", "a", "--expect", "c"], True)
case("lines out of order", {"out": "a\nb\nc\n"}, ["--expect", "c", "--expect", "a"], False)
case("time stamps are not part of a line", {"out": "[    0.000000] a\n[   12.000100] b\n"},
     ["--expect", "a", "--expect", "b"], True)
case("partial line is no match", {"out": "abc\n"}, ["--expect", "ab"], False)
case("exact output", {"out": "hello\n"}, ["--exact", "hello\\n"], True)
case("exact output differs", {"out": "hello\r\n"}, ["--exact", "hello\\n"], False)
case("empty output", {"out": "x"}, ["--empty"], False)
case("diagnostics", {"err": "consolesim: checkstop at pc 0x00000700\n", "status": 3},
     ["--status", "3", "--expect-stderr", "checkstop"], True)
case("budget and dump are passed", {"out": "1 passed, 0 failed\n", "status": 1},
     ["--summary", "--budget", "1234"], False, ["args: --max-insns 1234 --dump-state"])
case("console input", {"echo": True, "out": ""}, ["--expect", "typed"], True)
case("timeout", {"sleep": 5}, ["--timeout", "0.5"], False, ["timed out"])
long_out = "".join("line %d\n" % i for i in range(150)) + "7 passed, 2 failed\n"
case("last 100 lines on failure", {"out": long_out}, ["--summary"], False,
     ["line 149", "line 51\n"])
with_first = "".join("line %d\n" % i for i in range(150))
case("older lines cut", {"out": with_first}, ["--expect", "nothing"], False, ["line 50\n"],
     ["line 49\n"])
traced = ("dma-test: trace rx\ndcache: dcbi 0xc0001000\ndcache: dcbi 0xc0001020\n"
          "dma-test: trace end\n[    0.100000] dma-test: trace none\ndma-test: trace end\n")
for name, mark, ops, passes, why in [
        ("dcache: the operations between the marks", "rx", "dcbi dcbi", True, ""),
        ("dcache: none between the marks (time-stamped)", "none", "none", True, ""),
        ("dcache: other operations", "rx", "dcbf dcbf", False, "dcbi dcbi, expected dcbf"),
        ("dcache: one fewer", "rx", "dcbi", False, "expected dcbi"),
        ("dcache: no such mark", "tx", "dcbst", False, ": 0, expected exactly one"),
]:
    case(name, {"out": traced}, ["--dcache", "dma-test: trace " + mark, ops], passes,
         [why] if why else [])
ranged = ("dma-test: trace rx in 0xc0001000+64\ndcache: dcbz 0xc0400000\n"
          "dcache: dcbi 0xc0001000\ndcache: dcbi 0xc0001020\ndcache: dcbz 0xc0001040\n"
          "dma-test: trace end\n")
case("dcache: a range counts its own blocks only", {"out": ranged},
     ["--dcache", "dma-test: trace rx", "dcbi dcbi"], True)
case("dcache: a range's blocks all count", {"out": ranged.replace("+64", "+96")},
     ["--dcache", "dma-test: trace rx", "dcbi dcbi"], False, ["dcbi dcbi dcbz, expected"])
case("dcache: a console line between the marks",
     {"out": "dma-test: trace x\nhello\ndma-test: trace end\n"},
     ["--dcache", "dma-test: trace x", "none"], False, ["no cache trace"])
case("dcache: no end mark", {"out": "dma-test: trace x\ndcache: dcbf 0xc0000000\n"},
     ["--dcache", "dma-test: trace x", "dcbf"], False, ["no 'dma-test: trace end'"])

print("%d failures" % failures)
sys.exit(1 if failures else 0)
