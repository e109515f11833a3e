#!/usr/bin/env python3
"""bootwrap's figures: its size (the wrapper alone and with its payloads),
and the boot of bootwrap with the real kernel payload (kimage) and the
default image in simulated instructions from power-on: to the kernel jump
(the wrapper's own instructions are those from its entry to it, also per
inflated kernel byte), to the first user instruction (the entry of /init)
and to the shell's prompt.

The simulator counts the instructions itself (--report-at ADDR prints the
count when execution first reaches ADDR); the prompt's count is the fewest
instructions whose run prints it, found by bisection (the simulator is
deterministic).
"""
import os
import re
import struct
import subprocess
import statistics
import sys
import time

CORE_HZ = 729000000    # the 750CL's clock, for the time the count stands for
MEM1_END = 0x01800000  # the heap ends here
WRAPPER_ENTRY = 0x00800000
USER_GOAL = 40000000       # boot to the first user instruction
USER_MOONSHOT = 25000000
PROMPT = "# "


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


def elf_entry(path):
    elf = open(path, "rb").read(64)
    return struct.unpack(">I", elf[24:28])[0]


def first_load_paddr(path):
    """The physical address of the first loadable segment: the wrapper
    enters the kernel at its first byte."""
    elf = open(path, "rb").read()
    phoff, = struct.unpack(">I", elf[28:32])
    phentsize, phnum = struct.unpack(">HH", elf[42:46])
    for i in range(phnum):
        ptype, _off, _vaddr, paddr = struct.unpack(">IIII", elf[phoff + i * phentsize:
                                                              phoff + i * phentsize + 16])
        if ptype == 1:
            return paddr
    return None


def run(sim, image, budget, marks=()):
    args = [sim, "--max-insns", str(budget)]
    for m in marks:
        args += ["--report-at", "0x%x" % m]
    t0 = time.monotonic()
    r = subprocess.run(args + [image], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=600)
    reached = {int(a, 16): int(n) for a, n in
               re.findall(r"reached 0x([0-9a-f]+) after (\d+) instructions",
                          r.stderr.decode("utf-8", "replace"))}
    return time.monotonic() - t0, r.stdout.decode("utf-8", "replace"), reached


def prompted(out):
    """Whether the output ends at the shell's prompt."""
    return out.rstrip(" ").endswith("\n" + PROMPT.rstrip(" ")) and out.endswith(PROMPT)


def boot_figures(sim, image, kimage, init):
    kentry, uentry = first_load_paddr(kimage), elf_entry(init)
    budget = 400000000
    _, out, reached = run(sim, image, budget, (WRAPPER_ENTRY, kentry, uentry))
    if kentry not in reached:
        print("boot: no figure (the wrapper did not reach the kernel jump)")
        return 1
    # Unreported when the simulator's loader starts the processor there.
    entered = reached.get(WRAPPER_ENTRY, 0)
    wrapper = reached[kentry] - entered
    inflated = re.search(r"Done! Decompressed 0x([0-9a-f]+) bytes", out)
    per_byte = ""
    if inflated:
        per_byte = ", %.1f per inflated kernel byte (0x%s bytes)" % (
            wrapper / int(inflated.group(1), 16), inflated.group(1))
    print("wrapper entry to kernel jump (real kernel payload): %d simulated instructions%s"
          % (wrapper, per_byte))
    print("  reference: %.2f ms at the 750CL's %d MHz; power-on to the wrapper's entry %d"
          % (wrapper * 1000.0 / CORE_HZ, CORE_HZ // 1000000, entered))
    if uentry not in reached:
        print("boot to the first user instruction: no figure (/init was not entered)")
        return 1
    user = reached[uentry]
    print("boot to the first user instruction (/init at 0x%08x): %d simulated instructions, "
          "kernel jump to it %d" % (uentry, user, user - reached[kentry]))
    print("  reference: goal at most %d M: %s; moonshot %d M: %s"
          % (USER_GOAL // 1000000, "met" if user <= USER_GOAL else "NOT MET",
             USER_MOONSHOT // 1000000, "met" if user <= USER_MOONSHOT else "NOT MET"))
    if not prompted(out):
        print("boot to the shell prompt: no figure (no prompt within %d instructions)" % budget)
        return 1
    lo, hi = user, budget  # no prompt yet after lo instructions, printed after hi
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if prompted(run(sim, image, mid)[1]):
            hi = mid
        else:
            lo = mid
    times = [run(sim, image, hi)[0] for _ in range(3)]
    wall = statistics.median(times)
    print("boot to the shell prompt: %d simulated instructions, %.3f s wall time (%.0f M/s)"
          % (hi, wall, hi / wall / 1e6))
    print("  reference: %.2f ms at the 750CL's %d MHz; runs %s s"
          % (hi * 1000.0 / CORE_HZ, CORE_HZ // 1000000, ", ".join("%.3f" % t for t in times)))
    return 0


def main():
    con = os.environ.get("NORVA_CONSOLE_DIR", sys.argv[1] if len(sys.argv) > 1 else "")
    host = os.environ.get("NORVA_HOST_DIR", sys.argv[2] if len(sys.argv) > 2 else "")
    sim = os.path.join(host, "sim", "consolesim")
    boot = os.path.join(con, "bootwrap")
    kimage = os.path.join(con, "kimage")
    init = os.path.join(con, "user", "root", "init")
    missing = [p for p in (boot, kimage, init) if not os.path.exists(p)]
    if missing or not os.access(sim, os.X_OK):
        print("boot: no figure (%s missing)" % ", ".join(missing or [sim]))
        return 1
    size_report("bootwrap", boot)
    return boot_figures(sim, boot, kimage, init)


if __name__ == "__main__":
    sys.exit(main())
