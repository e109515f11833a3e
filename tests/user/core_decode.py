#!/usr/bin/env python3
"""Boots the image with /tests/coredump print as its first program, takes
the core it prints in base64 between "coredump: core begins" and
"coredump: core ends", and judges it with the outside tools: llvm-readelf
must show a PowerPC core with its notes, and gdb-multiarch, given the
program and the core, must read the marker and report SIGSEGV. Arguments
after the six named ones go to the simulator (the test archive's load).

    core_decode.py SIM IMAGE DTB PROGRAM READELF GDB [SIM_OPTION...]"""
import base64
import os
import subprocess
import sys
import tempfile


def fail(text, output=""):
    print("FAILED: " + text)
    if output:
        print(output[-4000:])
    return 1


def main():
    sim, image, dtb, program, readelf, gdb = sys.argv[1:7]
    run = subprocess.run([sim, "--max-insns", "1500000000", "--dtb", dtb] + sys.argv[7:] + [image],
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
    out = run.stdout.decode("utf-8", "replace")
    if "coredump: core begins" not in out or "coredump: core ends" not in out:
        return fail("no core printed", out)
    body = out.split("coredump: core begins", 1)[1].split("coredump: core ends", 1)[0]
    # The core comes twice in numbered lines: each line is taken from a copy
    # that arrived whole (a line decodes to 57 bytes, the last to the rest).
    lines = {}
    for line in body.splitlines():
        line = line.strip()
        if not line.startswith("core64: "):
            continue
        fields = line[len("core64: "):].split(" ")
        if len(fields) != 2 or not fields[0].isdigit():
            continue
        try:
            piece = base64.b64decode(fields[1], validate=True)
        except ValueError:
            continue
        index = int(fields[0])
        if len(piece) == 57 or index not in lines:
            if index not in lines or len(lines[index]) != 57:
                lines[index] = piece
    if not lines or sorted(lines) != list(range(len(lines))):
        return fail("core lines missing", out)
    core = b"".join(lines[k] for k in range(len(lines)))
    if "coredump: " not in out or ", 0 failed" not in out:
        return fail("the program's own checks failed", out)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "core")
        with open(path, "wb") as f:
            f.write(core)
        elf = subprocess.run([readelf, "-h", "-n", path], capture_output=True, text=True)
        for want in ["CORE (Core file)", "PowerPC", "NT_PRSTATUS", "NT_PRPSINFO", "NT_SIGINFO",
                     "NT_AUXV", "NT_FILE", "/tests/coredump", "NT_FPREGSET"]:
            if want not in elf.stdout:
                return fail("readelf does not show " + want, elf.stdout + elf.stderr)
        dbg = subprocess.run([gdb, "-batch", "-nx", "-ex", "set auto-load off",
                              "-ex", "print/x *(unsigned int *)&core_marker", program, path],
                             capture_output=True, text=True, timeout=120)
        text = dbg.stdout + dbg.stderr
        if "SIGSEGV" not in text:
            return fail("gdb reports no SIGSEGV", text)
        if "0x4e4f5256" not in text:
            return fail("gdb does not read the marker", text)
    print("core decoded: %d bytes" % len(core))
    return 0


if __name__ == "__main__":
    sys.exit(main())
