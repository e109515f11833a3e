#!/usr/bin/env python3
"""Attaches gdb-multiarch in batch mode to consolesim --gdb 0: breaks at an
address, steps, reads registers and memory, writes memory and continues to
the program's end.

    gdb_test.py CONSOLESIM GDB PROGRAM.elf
"""
import re
import subprocess
import sys

sim_path, gdb_path, elf = sys.argv[1:4]

sim = subprocess.Popen([sim_path, "--gdb", "0", "--max-insns", "100000000", elf],
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
port = None
diag = []
for raw in sim.stderr:
    line = raw.decode(errors="replace")
    diag.append(line)
    m = re.search(r"gdb: listening on 127\.0\.0\.1:(\d+)", line)
    if m:
        port = m.group(1)
        break
if port is None:
    sim.kill()
    print("no port announced:\n" + "".join(diag))
    sys.exit(1)

script = [
    "set confirm off",
    "set architecture powerpc:common",
    "file " + elf,
    "target remote 127.0.0.1:" + port,
    "break *test_main",
    "continue",
    'printf "PC1 %x\\n", $pc',
    'printf "ENTRY %x\\n", &test_main',
    "stepi",
    'printf "PC2 %x\\n", $pc',
    'printf "R1 %x MSR %x\\n", $r1, $msr',
    'printf "MARKER %x\\n", marker',
    "set var marker = 0x1234",
    "delete",
    "continue",
]
args = [gdb_path, "-nx", "-batch"]
for s in script:
    args += ["-ex", s]
try:
    g = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    gout = g.stdout.decode(errors="replace")
except subprocess.TimeoutExpired as e:
    gout = (e.stdout or b"").decode(errors="replace") + "\n(gdb timed out)"
try:
    out, err = sim.communicate(timeout=30)
except subprocess.TimeoutExpired:
    sim.kill()
    out, err = sim.communicate()
out = out.decode(errors="replace")
err = "".join(diag) + err.decode(errors="replace")


def value(name):
    m = re.search(r"^%s ([0-9a-f]+)" % name, gout, re.M)
    return int(m.group(1), 16) if m else None


problems = []
pc1, entry, pc2 = value("PC1"), value("ENTRY"), value("PC2")
m = re.search(r"^R1 ([0-9a-f]+) MSR ([0-9a-f]+)", gout, re.M)
if entry is None or pc1 != entry:
    problems.append("did not stop at the breakpoint (pc %s, test_main %s)" % (pc1, entry))
if pc2 is None or pc1 is None or pc2 != pc1 + 4:
    problems.append("stepi did not advance one instruction (%s -> %s)" % (pc1, pc2))
if not m or int(m.group(1), 16) == 0 or int(m.group(2), 16) != 0x1000:
    problems.append("registers not read as expected")
if value("MARKER") != 0xabcd:
    problems.append("memory not read as expected")
if "marker 00001234" not in out:
    problems.append("the memory write did not reach the program (console %r)" % out)
if "exited normally" not in gout:
    problems.append("gdb did not see the run end")
if sim.returncode != 0:
    problems.append("consolesim exit status %s" % sim.returncode)
if problems:
    print("gdb test FAILED:\n  " + "\n  ".join(problems))
    print("--- gdb ---\n" + gout)
    print("--- console ---\n" + out)
    print("--- diagnostics ---\n" + err)
    sys.exit(1)
print("gdb test passed")
