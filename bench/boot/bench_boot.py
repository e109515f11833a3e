#!/usr/bin/env python3
"""bootwrap's figures: its size (the wrapper alone and with its payloads),
and the boot of bootwrap with the real kernel payload (kimage) and the
default image in simulated instructions from power-on: to the kernel jump
(the wrapper's own instructions are those from its entry to it, also per
inflated kernel byte), to the first user instruction (the entry of /init)
and to the shell's prompt; the memory the boot leaves available; and the
kernel's start-up by phase and its 15 costliest steps.

The simulator counts the instructions itself (--report-at ADDR prints the
count when execution first reaches ADDR); the prompt's count is the fewest
instructions whose run prints it, found by bisection (the simulator is
deterministic).
"""
import os
import re
import shutil
import struct
import subprocess
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from goals import GOALS, judged  # noqa: E402

CORE_HZ = 729000000    # the 750CL's clock, for the time the count stands for
MEM1_END = 0x01800000  # the heap ends here
WRAPPER_ENTRY = 0x00800000
USER_MOONSHOT = 25000000   # boot to the first user instruction: not a goal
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


def tool(*names):
    for name in names:
        path = shutil.which(name)
        if path:
            return path
    return names[-1]


NM = tool("llvm-nm-14", "llvm-nm")
OBJDUMP = tool("llvm-objdump-14", "llvm-objdump")
CALL = re.compile(r"^\s*([0-9a-f]+):\s+bl\s+0x([0-9a-f]+)\s+<([^>]+)>")
# The start-up sequence: the main start routine, the rest of it, and thread
# 1's set-up and start (its steps inline there); the start-up calls of the
# table between __initcall_early_start and __initcall_end.
STARTUP_FUNCTIONS = ("startup_main", "startup_rest", "(anonymous namespace)::init_thread_start")
INITCALL_LEVELS = ("early", "0", "1", "2", "3", "4", "5", "6", "7")
LEVEL_NAMES = {"early": "early", "0": "pure", "1": "core", "2": "postcore", "3": "arch",
               "4": "subsys", "5": "fs", "6": "device", "7": "late"}


def kernel_symbols(kimage):
    """name -> (address, size) and address -> name of the kernel's symbols."""
    out = subprocess.run([NM, "-n", "-S", "-C", "--defined-only", kimage], capture_output=True,
                         text=True, check=True).stdout
    by_name, by_addr = {}, {}
    for line in out.splitlines():
        parts = line.split(None, 3)
        if len(parts) == 4:
            addr, size, _kind, name = parts
        elif len(parts) == 3:
            addr, _kind, name = parts
            size = "0"
        else:
            continue
        a = int(addr, 16)
        name = re.sub(r"\(.*\)$", "", name) if not name.startswith("(anonymous") else \
            re.sub(r"\((void\*|)\)$", "", name)
        by_name.setdefault(name, (a, int(size, 16)))
        by_addr.setdefault(a, name)
    return by_name, by_addr


def call_sites(kimage, by_name):
    """(return address, callee, caller) of every call in the start-up
    functions whose return lies inside its function, in address order."""
    sites = []
    for fn in STARTUP_FUNCTIONS:
        if fn not in by_name:
            continue
        start, size = by_name[fn]
        out = subprocess.run([OBJDUMP, "-d", "--no-show-raw-insn",
                              "--start-address=0x%x" % start,
                              "--stop-address=0x%x" % (start + size), kimage],
                             capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            m = CALL.match(line)
            if m and int(m.group(1), 16) + 4 < start + size:
                sites.append((int(m.group(1), 16) + 4, m.group(3), fn))
    return sites


def initcalls(kimage, by_name, by_addr):
    """(entry address, name, level) of every start-up call, in table order."""
    elf = open(kimage, "rb").read()
    shoff, = struct.unpack(">I", elf[32:36])
    shentsize, shnum = struct.unpack(">HH", elf[46:50])
    sections = [struct.unpack(">IIIIII", elf[shoff + i * shentsize:shoff + i * shentsize + 24])
                for i in range(shnum)]

    def word(addr):
        for _name, stype, _flags, saddr, off, size in sections:
            if stype == 1 and saddr <= addr < saddr + size:
                return struct.unpack(">I", elf[off + addr - saddr:off + addr - saddr + 4])[0]
        return None

    calls = []
    bounds = ["__initcall_early_start"] + ["__initcall%s_start" % lvl for lvl in "01234567"] + \
        ["__initcall_end"]
    for i, level in enumerate(INITCALL_LEVELS):
        lo, hi = by_name.get(bounds[i]), by_name.get(bounds[i + 1])
        if not lo or not hi:
            continue
        for addr in range(lo[0], hi[0], 4):
            fn = word(addr)
            if fn is not None:
                calls.append((fn, by_addr.get(fn, "0x%08x" % fn), LEVEL_NAMES[level]))
    return calls


def startup_table(sim, image, kimage, kentry, uentry):
    """The kernel's start-up per call and per phase: one boot with a mark
    at the return of every call of the start-up sequence and at the entry
    of every start-up call of the table, each segment between two marks
    charged to the call it ends (or to the start-up call it begins)."""
    by_name, by_addr = kernel_symbols(kimage)
    sites = call_sites(kimage, by_name)
    table = initcalls(kimage, by_name, by_addr)
    returns = {addr: (callee, caller) for addr, callee, caller in sites}
    entries = {fn: (name, level) for fn, name, level in table}
    starts = {by_name[fn][0]: fn for fn in STARTUP_FUNCTIONS if fn in by_name}
    marks = [kentry, uentry] + list(starts) + list(returns) + list(entries)
    _, _, reached = run(sim, image, 400000000, marks)
    if kentry not in reached or uentry not in reached:
        print("start-up table: no figure (the boot did not reach /init)")
        return
    # The instruction after a call that does not return (a panic) may be
    # reached otherwise, before its function runs: no mark of its own.
    for addr, (_callee, caller) in returns.items():
        if addr in reached and reached[addr] < reached.get(by_name[caller][0], 0):
            del reached[addr]
    # A start-up call that also runs before its turn is reached out of its
    # table order: its mark would charge the wrong span, so it is dropped.
    last = 0
    for fn, _name, _level in table:
        at = reached.get(fn)
        if at is None:
            continue
        if at < last:
            del reached[fn]
        else:
            last = at
    timeline = sorted((n, a) for a, n in reached.items()
                      if reached[kentry] <= n <= reached[uentry])
    steps = {}
    phases = {}
    phase_order = []
    for (n0, a0), (n1, a1) in zip(timeline, timeline[1:]):
        span = n1 - n0
        if a0 in entries:
            name, level = entries[a0]
            label, phase = "%s (start-up call, %s)" % (name, level), "start-up calls, " + level
        elif a1 in returns:
            callee, caller = returns[a1]
            label, phase = "%s (in %s)" % (callee, caller.split("::")[-1]), caller.split("::")[-1]
        elif a1 == uentry:
            label, phase = "the first program's exec to its entry", "init_thread_start"
        elif a0 == kentry:
            label = phase = "kernel entry to the start-up sequence"
        else:
            # The code between two calls: its function's own.
            fn = returns[a0][1] if a0 in returns else starts.get(a0, "")
            phase = fn.split("::")[-1] or "start-up calls"
            label = "%s, its own code" % phase
        steps[label] = steps.get(label, 0) + span
        if phase not in phases:
            phase_order.append(phase)
        phases[phase] = phases.get(phase, 0) + span
    total = reached[uentry] - reached[kentry]
    print("kernel jump to the first user instruction, by phase (simulated instructions):")
    for phase in phase_order:
        print("  %-44s %10d  %5.1f%%" % (phase, phases[phase], 100.0 * phases[phase] / total))
    print("the 15 costliest start-up steps (each call with what it runs, other tasks' "
          "work while it waits included):")
    for label, span in sorted(steps.items(), key=lambda kv: -kv[1])[:15]:
        print("  %10d  %5.1f%%  %s" % (span, 100.0 * span / total, label))


def first_user(sim, image, kimage, init):
    """One boot of the image: the wrapper's and the kernel's figures, None
    when the boot did not reach /init. Its figures are judged."""
    kentry, uentry = first_load_paddr(kimage), elf_entry(init)
    _, out, reached = run(sim, image, 400000000, (WRAPPER_ENTRY, kentry, uentry))
    if kentry not in reached:
        print("boot: no figure (the wrapper did not reach the kernel jump)")
        return None
    # Unreported when the simulator's loader starts the processor there.
    entered = reached.get(WRAPPER_ENTRY, 0)
    wrapper = reached[kentry] - entered
    inflated = re.search(r"Done! Decompressed 0x([0-9a-f]+) bytes", out)
    per_byte = ""
    if inflated:
        per_byte = ", %.2f per inflated kernel byte (0x%s bytes)" % (
            wrapper / int(inflated.group(1), 16), inflated.group(1))
    print("wrapper entry to kernel jump (real kernel payload): %d simulated instructions%s"
          % (wrapper, per_byte))
    print("  reference: %.2f ms at the 750CL's %d MHz; power-on to the wrapper's entry %d"
          % (wrapper * 1000.0 / CORE_HZ, CORE_HZ // 1000000, entered))
    if uentry not in reached:
        print("boot to the first user instruction: no figure (/init was not entered)")
        return None
    user = reached[uentry]
    print("boot to the first user instruction (/init at 0x%08x): %d simulated instructions, "
          "kernel jump to it %d" % (uentry, user, user - reached[kentry]))
    print("  reference: goal at most %d M: %s; moonshot %d M: %s"
          % (GOALS["boot_first_user"].bound // 1000000, judged("boot_first_user", user),
             USER_MOONSHOT // 1000000, "reached" if user <= USER_MOONSHOT else "not reached"))
    memory = re.search(r"Memory: (\d+)K/(\d+)K available \(.*?(\d+)K cma-reserved\)", out)
    if not memory:
        print("memory after boot: no figure (no memory report)")
        return None
    available, total, cma = (int(g) for g in memory.groups())
    print("memory after boot: %dK available of %dK, %dK reserved for the contiguous area: "
          "%dK (%.1f MiB)" % (available, total, cma, available + cma, (available + cma) / 1024.0))
    print("  reference: goal at least %d MiB: %s"
          % (GOALS["memory_after_boot"].bound // 1024,
             judged("memory_after_boot", available + cma)))
    return out, user, kentry, uentry


def boot_figures(sim, image, kimage, init):
    figures = first_user(sim, image, kimage, init)
    if not figures:
        return 1
    out, user, kentry, uentry = figures
    startup_table(sim, image, kimage, kentry, uentry)
    budget = 400000000
    if not prompted(run(sim, image, budget)[1]):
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


def images():
    """The simulator, the default image, its kernel and /init; None when one is missing."""
    con = os.environ.get("NORVA_CONSOLE_DIR", sys.argv[1] if len(sys.argv) > 1 else "")
    host = os.environ.get("NORVA_HOST_DIR", sys.argv[2] if len(sys.argv) > 2 else "")
    sim = os.path.join(host, "sim", "consolesim")
    boot = os.path.join(con, "bootwrap")
    kimage = os.path.join(con, "kimage")
    init = os.path.join(con, "user", "root", "init")
    missing = [p for p in (boot, kimage, init) if not os.path.exists(p)]
    if missing or not os.access(sim, os.X_OK):
        print("boot: no figure (%s missing)" % ", ".join(missing or [sim]))
        return None
    return sim, boot, kimage, init


def guard():
    """make test's run: the boot's judged figures alone."""
    found = images()
    return 0 if found and first_user(*found) else 1


def main():
    found = images()
    if not found:
        return 1
    size_report("bootwrap", found[1])
    return boot_figures(*found)


if __name__ == "__main__":
    sys.exit(main())
