"""Where a loop's simulated instructions go: consolesim with
CONSOLESIM_PC_PROFILE=FILE counts every instruction address it runs; two
profiles of one boot, stopped at two instruction budgets inside a loop,
subtracted, give the loop's own instructions by address. The simulator is
deterministic, so a run with a larger budget repeats a shorter one and goes
on, and the budget at which an address has run a given number of times is
found by bisection.

The benchmarks that print a breakdown beside their figure, and the tools
pc-profile-find and pc-profile-diff, share these steps.
"""
import bisect
import collections
import os
import re
import subprocess
import tempfile


def load(path):
    """A profile file's counts: address -> times run."""
    counts = {}
    with open(path) as f:
        for line in f:
            pc, n = line.split()
            counts[int(pc, 16)] = int(n)
    return counts


def profile(command, budget):
    """The counts of a run of command (the simulator and its arguments) stopped at budget."""
    with tempfile.NamedTemporaryFile(suffix=".prof") as prof:
        env = dict(os.environ, CONSOLESIM_PC_PROFILE=prof.name)
        subprocess.run([command[0], "--max-insns", str(budget)] + command[1:], env=env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        return load(prof.name)


def budget_at(command, address, count, low, high):
    """The smallest budget (within 1000 instructions) whose profile shows address run at
    least count times, or None when it runs fewer times within high."""
    if profile(command, high).get(address, 0) < count:
        return None
    while high - low > 1000:
        mid = (low + high) // 2
        if profile(command, mid).get(address, 0) >= count:
            high = mid
        else:
            low = mid
    return high


def loop_counts(command, address, first, last, low, high):
    """The instructions run by address between its first-th and last-th run, by address:
    {pc: count}, or None when the address does not run last times."""
    b1 = budget_at(command, address, first, low, high)
    b2 = budget_at(command, address, last, b1, high) if b1 else None
    if not b2:
        return None
    base, more = profile(command, b1), profile(command, b2)
    return {pc: n - base.get(pc, 0) for pc, n in more.items() if n > base.get(pc, 0)}


def symbols(elf):
    """The function symbols of elf: (address, name), in address order."""
    out = subprocess.run(["llvm-nm", "-n", "--defined-only", "-C", elf],
                         capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[1] in "tTwW":
            yield int(parts[0], 16), parts[2]


def symbol_of(name, elf):
    """The address of elf's first function named name (demangled, arguments aside), or None."""
    for a, n in symbols(elf):
        if n == name or n.startswith(name + "("):
            return a
    return None


def by_function(counts, elfs):
    """counts summed by the function of the ELF images elfs that holds each address."""
    syms = sorted(s for elf in elfs for s in symbols(elf))
    addrs = [a for a, _ in syms]
    by_name = collections.Counter()
    for pc, n in counts.items():
        i = bisect.bisect_right(addrs, pc) - 1
        by_name[syms[i][1] if i >= 0 else "?"] += n
    return by_name


def frames(elf, pcs):
    """The source frames of each address of elf, innermost first: {pc: [(function, file)]}."""
    text = "\n".join("%#x" % pc for pc in pcs) + "\n"
    out = subprocess.run(["llvm-addr2line", "-a", "-f", "-i", "-C", "-e", elf], input=text,
                         capture_output=True, text=True, check=True).stdout
    result, pc, pending = {}, None, None
    for line in out.splitlines():
        if line.startswith("0x"):
            pc, pending = int(line, 16), None
            result[pc] = []
        elif pending is None:
            pending = line
        else:
            result[pc].append((pending, line.rsplit(":", 2)[0]))
            pending = None
    return result


def by_category(counts, elf, categories, user_category, kernel_base=0xc0000000):
    """counts summed by category: each kernel address goes to the first category whose
    pattern matches its frame's "function file" (categories: (name, which, pattern), which
    "inner" for the innermost frame, "owner" for the innermost frame in a source file rather
    than a header), the last category taking the rest; user addresses go to user_category."""
    sums = collections.Counter()
    kernel = [pc for pc in counts if pc >= kernel_base]
    for pc in counts:
        if pc < kernel_base:
            sums[user_category] += counts[pc]
    for pc, fr in frames(elf, kernel).items():
        inner = fr[0] if fr else ("?", "?")
        owner = next((f for f in fr if f[1].endswith((".cc", ".S", ".c"))), inner)
        for name, which, pattern in categories:
            f = inner if which == "inner" else owner
            if re.search(pattern, "%s %s" % f):
                sums[name] += counts[pc]
                break
        else:
            sums[categories[-1][0]] += counts[pc]
    return sums


def call_sites(elf, caller, callee):
    """The addresses of the calls of callee in the function caller of elf (names demangled,
    arguments aside)."""
    out = subprocess.run(["llvm-objdump", "-d", "-C", "--no-show-raw-insn", elf],
                         capture_output=True, text=True, check=True).stdout
    sites, inside = [], False
    for line in out.splitlines():
        m = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if m:
            inside = m.group(1) == caller or m.group(1).startswith(caller + "(")
            continue
        m = re.match(r"^\s*([0-9a-f]+):\s+bl\s+0x[0-9a-f]+ <(.*)>", line)
        if inside and m and (m.group(2) == callee or m.group(2).startswith(callee + "(")):
            sites.append(int(m.group(1), 16))
    return sites


def print_breakdown(title, parts, sums=()):
    """Prints where a figure's instructions go: the title, a line a part ((name, instructions)
    in order), each of sums ((label, test of a part's name)) and the whole; false when there
    are no parts (the profile could not be taken)."""
    if parts is None:
        print("  where %s: no profile (its loop was not found)" % title)
        return False
    print("  where %s:" % title)
    for name, n in parts:
        print("    %6.0f  %s" % (n, name))
    for label, test in sums:
        print("    %6.0f  %s" % (sum(n for name, n in parts if test(name)), label))
    print("    %6.0f  in all" % sum(n for _, n in parts))
    return True
