#!/usr/bin/env python3
"""bootwrap's figures: its size (the wrapper alone and with its payloads),
the simulated instructions from its entry to the jump into the kernel, and
the whole boot of bootwrap with kimage up to the kernel's last line, in the
simulator's wall time and simulated instructions.

The instruction count comes from the probe kernel (bootwrap-probe): its first
instructions read the time base, which the simulator advances once every 12
retired instructions from power-on, when the loader enters the wrapper.
"""
import os
import re
import struct
import subprocess
import statistics
import sys
import time

TB_INSNS = 12          # instructions per time-base tick in the simulator
CORE_HZ = 729000000    # the 750CL's clock, for the time the count stands for
MEM1_END = 0x01800000  # the heap ends here


def sections(path):
    elf = open(path, "rb").read()
    shoff, = struct.unpack(">I", elf[32:36])
    shentsize, shnum, shstrndx = struct.unpack(">HHH", elf[46:52])
    hdrs = [struct.unpack(">IIIIII", elf[shoff + i * shentsize:shoff + i * shentsize + 24])
            for i in range(shnum)]
    strtab = hdrs[shstrndx][4]
    out = {}
    for name, stype, _flags, addr, _off, size in hdrs:
        start = strtab + name
        out[elf[start:elf.index(b"\0", start)].decode()] = (stype, addr, size)
    phoff, = struct.unpack(">I", elf[28:32])
    _t, _o, vaddr, _p, filesz, memsz = struct.unpack(">IIIIII", elf[phoff:phoff + 24])
    return out, vaddr, filesz, memsz, len(elf)


def size_report(name, path):
    secs, vaddr, filesz, memsz, file_size = sections(path)
    payload = secs.get(".kernel:kimage.strip", (0, 0, 0))[2]
    dtb = secs.get(".kernel:dtb", (0, 0, 0))[2]
    cmdline = secs.get("__builtin_cmdline", (0, 0, 0))[2]
    alone = filesz - payload - dtb - cmdline
    print("%s: loaded segment %d bytes (%d with its zeroed data and stack), file %d bytes"
          % (name, filesz, memsz, file_size))
    print("  wrapper alone (code and data) %d bytes; built-in tree %d, command line %d, "
          "kernel payload %d" % (alone, dtb, cmdline, payload))
    print("  reference: heap left in MEM1 above it: %d KB of the %d KB from 0x00800000"
          % ((MEM1_END - vaddr - memsz) // 1024, (MEM1_END - 0x00800000) // 1024))


def entry_to_jump(sim, image):
    r = subprocess.run([sim, "--max-insns", "100000000", image], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    out = r.stdout.decode("utf-8", "replace")
    m = re.search(r"probe: entered at time base (\d+)", out)
    if r.returncode != 0 or not m:
        print("entry to kernel jump: no figure (the probe did not report; exit status %d)"
              % r.returncode)
        return 1
    insns = int(m.group(1)) * TB_INSNS
    inflated = re.search(r"Done! Decompressed 0x([0-9a-f]+) bytes", out)
    per_byte = ""
    if inflated:
        per_byte = ", %.1f per inflated kernel byte (0x%s bytes)" % (
            insns / int(inflated.group(1), 16), inflated.group(1))
    print("entry to kernel jump: about %d simulated instructions (time base x %d)%s"
          % (insns, TB_INSNS, per_byte))
    print("  reference: %.2f ms at the 750CL's %d MHz" % (insns * 1000.0 / CORE_HZ,
                                                         CORE_HZ // 1000000))
    return 0


def boot_output(sim, image, budget):
    t0 = time.monotonic()
    r = subprocess.run([sim, "--max-insns", str(budget), image], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=600)
    return time.monotonic() - t0, r.stdout.decode("utf-8", "replace")


def boot_to_last_line(sim, image):
    """The kernel's last line is the last console line of a run long enough
    to reach the wait after its panic; the fewest instructions whose run
    prints it whole are found by bisection (the simulator is deterministic),
    and runs of exactly that many are timed."""
    budget = 50000000
    _, out = boot_output(sim, image, budget)
    lines = [l for l in out.splitlines() if l.strip()]
    if not lines:
        print("boot to the kernel's last line: no figure (no console output)")
        return 1
    last = lines[-1].rstrip("\r")

    def printed(o):  # how many times the line is printed whole
        return sum(1 for l in o.splitlines(True) if l.rstrip("\r\n") == last and
                   l != l.rstrip("\r\n"))

    full = printed(out)
    lo, hi = 0, budget  # the line is missing after lo instructions and printed after hi
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if printed(boot_output(sim, image, mid)[1]) >= full:
            hi = mid
        else:
            lo = mid
    times = [boot_output(sim, image, hi)[0] for _ in range(3)]
    wall = statistics.median(times)
    print("boot of bootwrap with kimage to the kernel's last line: %.3f s wall time, "
          "%d simulated instructions (%.0f M/s)" % (wall, hi, hi / wall / 1e6))
    print("  last line: %s" % last[:72])
    print("  reference: %.2f ms at the 750CL's %d MHz; runs %s s"
          % (hi * 1000.0 / CORE_HZ, CORE_HZ // 1000000, ", ".join("%.3f" % t for t in times)))
    return 0


def main():
    con = os.environ.get("NORVA_CONSOLE_DIR", sys.argv[1] if len(sys.argv) > 1 else "")
    host = os.environ.get("NORVA_HOST_DIR", sys.argv[2] if len(sys.argv) > 2 else "")
    status = 0
    for name in ("bootwrap", "bootwrap-probe"):
        path = os.path.join(con, name)
        if os.path.exists(path):
            size_report(name, path)
        else:
            print("%s: not built" % name)
            status = 1
    sim = os.path.join(host, "sim", "consolesim")
    probe = os.path.join(con, "bootwrap-probe")
    if os.access(sim, os.X_OK) and os.path.exists(probe):
        status |= entry_to_jump(sim, probe)
    else:
        print("entry to kernel jump: no figure (consolesim or bootwrap-probe missing)")
        status = 1
    boot = os.path.join(con, "bootwrap")
    if os.access(sim, os.X_OK) and os.path.exists(boot):
        status |= boot_to_last_line(sim, boot)
    return status


if __name__ == "__main__":
    sys.exit(main())
