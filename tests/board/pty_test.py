#!/usr/bin/env python3
"""consolesim --gecko-pty: the USB Gecko is wired to a pty whose name is
printed on stderr; what the program prints arrives there, what is written
there reaches the program, and standard output stays empty.

    pty_test.py CONSOLESIM board_gecko.elf
"""
import os
import re
import select
import subprocess
import sys
import time

sim_path, elf = sys.argv[1:3]
sim = subprocess.Popen([sim_path, "--gecko-pty", "--max-insns", "400000000", elf],
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
name = None
for raw in sim.stderr:
    m = re.search(r"USB Gecko on (/dev/\S+)", raw.decode(errors="replace"))
    if m:
        name = m.group(1)
        break
if not name:
    sim.kill()
    print("no pty announced")
    sys.exit(1)
# The simulator has made the pty raw; changing its modes here could flush
# what it already sent.
fd = os.open(name, os.O_RDWR | os.O_NOCTTY)
os.write(fd, b"ping\n")
got = b""
deadline = time.time() + 60
while b"received: " not in got or not got.endswith(b"\n"):
    left = deadline - time.time()
    if left <= 0 or not select.select([fd], [], [], left)[0]:
        break
    got += os.read(fd, 4096)
out, err = sim.communicate(timeout=60)
os.close(fd)
text = got.decode(errors="replace")
problems = []
if "gecko on channel 0" not in text:
    problems.append("the program's output did not arrive on the pty")
if "received: ping" not in text:
    problems.append("the input written to the pty did not reach the program")
if out:
    problems.append("standard output was not empty: %r" % out[:200])
if sim.returncode != 0:
    problems.append("consolesim exit status %d" % sim.returncode)
if problems:
    print("pty test FAILED:\n  " + "\n  ".join(problems))
    print("--- pty ---\n" + text)
    print("--- diagnostics ---\n" + err.decode(errors="replace"))
    sys.exit(1)
print("pty test passed")
