#!/usr/bin/env python3
"""Runs one reference program under the simulator's user-mode harness and
under the reference emulator (qemu-ppc -cpu 750cl), and requires the same
standard output and exit status.

Where the reference departs from the 750CL manual, the cases are excluded
by the table below (the same rules are applied to both outputs before they
are compared); sim/cpu/fp_manual_test.cc checks the simulator on exactly
those cases against the manual's values, and random.cc applies the same
masks to its state hashes or leaves the forms out.
"""
import argparse
import os
import re
import socket
import subprocess
import sys
import tempfile

OE = 0x00000040
UE = 0x00000020
FR = 0x00040000
FPRF_C = 0x00010000
VXSNAN = 0x01000000
VXIMZ = 0x00100000
FI = 0x00020000
FX = 0x80000000
EXC_BITS = 0x1FF80700

# Floating-point result lines: "name RN inputs... -> result fpscr cr".
FP_LINE = re.compile(r"^(\S+(?: \S+)?) (\d)(?:/([0-9a-f]{8}))? ((?:[0-9a-f]{16} )+)-> "
                     r"([0-9a-f]{16}) ([0-9a-f]{8}) ([0-9a-f]{8})$")


def single_denormal(bits):
    exp = (bits >> 52) & 0x7FF
    return (bits & 0x7FFFFFFFFFFFFFFF) != 0 and exp < 897


def exponent(bits):
    """The unbiased exponent of a nonzero double, denormals normalised."""
    exp = (bits >> 52) & 0x7FF
    if exp:
        return exp - 1023
    return (bits & 0xFFFFFFFFFFFFF).bit_length() - 1075


def frsp_adjusted_off_single(op, init, ins):
    if not op.startswith("frsp") or not ins[1] & 0x7FFFFFFFFFFFFFFF:
        return False
    e = exponent(ins[1])
    return bool((init & OE and e >= 319) or (init & UE and e <= -319))


def fused_imz_nan(ins):
    a, b, c = ins[0], ins[1], ins[2]
    def inf(x): return (x & 0x7FFFFFFFFFFFFFFF) == 0x7FF0000000000000
    def zero(x): return (x & 0x7FFFFFFFFFFFFFFF) == 0
    def nan(x): return (x & 0x7FFFFFFFFFFFFFFF) > 0x7FF0000000000000
    return nan(b) and ((inf(a) and zero(c)) or (zero(a) and inf(c)))


# The exclusion table: (name, reason, rule). A rule takes the parsed line
# and returns (result or None to drop it, fpscr mask to clear).
EXCLUSIONS = [
    ("FPSCR[FR]",
     "the reference never sets FR (fraction rounded); the manual sets it when "
     "rounding increased the magnitude",
     lambda op, rn, init, ins, res, fpscr: (res, FR)),
    ("FPRF of single-precision denormal results",
     "the reference classifies a single-precision denormal result by its double "
     "format (normal); the manual classifies the single result (denormalised)",
     lambda op, rn, init, ins, res, fpscr:
         (res, FPRF_C if (op.rstrip(".").endswith("s") or op.startswith("frsp"))
          and single_denormal(res) else 0)),
    ("fnmadd/fnmsub in directed rounding",
     "with RN = +inf or -inf the reference rounds the negated exact value; the "
     "manual negates the rounded fmadd/fmsub result",
     lambda op, rn, init, ins, res, fpscr:
         (None if op.startswith("fnm") and rn in (2, 3) else res, 0)),
    ("fused A x C = inf x 0 with a NaN addend",
     "the reference sets VXIMZ but not VXSNAN for a signalling NaN addend; the "
     "manual sets every invalid-operation bit that applies",
     lambda op, rn, init, ins, res, fpscr:
         (res, VXSNAN if op.startswith(("fma", "fms", "fnm")) and fused_imz_nan(ins) else 0)),
    ("FX for an exception already recorded",
     "the reference sets FX whenever an instruction raises an exception bit; the "
     "manual sets FX only when an exception bit changes from 0 to 1 (and mtfsb1 "
     "of an exception bit sets FX, which the reference does not)",
     lambda op, rn, init, ins, res, fpscr: (res, FX if op.startswith("mtfsb1") or
                                      (init & EXC_BITS and not init & FX) else 0)),
    ("fused-form inexactness",
     "the reference can miss FI/XX in the fused forms when the product vanishes "
     "against the addend; the manual rounds the exact result once. The random "
     "run leaves the fused forms out; fp_arith's cases agree",
     lambda op, rn, init, ins, res, fpscr: (res, 0)),
    ("FPRF's class bit and FI after a compare",
     "the reference sets C beside FPCC when fcmpu/fcmpo meet a NaN, and clears FI; "
     "the manual's compares set FPCC (and VXSNAN/VXVC) only",
     lambda op, rn, init, ins, res, fpscr: (res, FPRF_C | FI if op.startswith("fcmp") else 0)),
    ("fres of zero",
     "the reference returns +/-0.5 for fres(+/-0); the manual gives +/-infinity "
     "with ZX (both set ZX)",
     lambda op, rn, init, ins, res, fpscr:
         (None if op.startswith("fres") and (ins[1] & 0x7FFFFFFFFFFFFFFF) == 0 else res, 0)),
    ("frsp with OE or UE of an operand far outside the single range",
     "the reference wraps the adjusted exponent within the single format (2^-400 "
     "gives 2^48); the manual keeps the operand's exponent less 192 (2^-208), in "
     "double format. Cases whose adjusted result leaves the single range are "
     "dropped",
     lambda op, rn, init, ins, res, fpscr:
         (None if frsp_adjusted_off_single(op, init, ins) else res, 0)),
    ("high word of fctiw/fctiwz results",
     "the manual leaves bits 0-31 of the target undefined; the reference "
     "sign-extends the word, the simulator leaves 0xfff80000",
     lambda op, rn, init, ins, res, fpscr:
         (res & 0xFFFFFFFF if op.startswith("fctiw") else res, 0)),
]


# Not compared at all, and why (checked by the unit tests instead):
NOT_COMPARED = [
    ("paired singles and quantised loads/stores",
     "the reference does not implement them (SIGILL); sim/cpu/fp_manual_test.cc"),
    ("time-base reads, traps, privileged and supervisor instructions",
     "time differs between runners by design, and a user-mode reference cannot run "
     "supervisor code; sim/cpu/cpu_test.cc"),
]


def normalise(line):
    m = FP_LINE.match(line)
    if not m:
        return line
    op, rn = m.group(1), int(m.group(2))
    init = int(m.group(3), 16) if m.group(3) else rn
    ins = [int(x, 16) for x in m.group(4).split()]
    res, fpscr, cr = int(m.group(5), 16), int(m.group(6), 16), int(m.group(7), 16)
    mask = 0
    for _, _, rule in EXCLUSIONS:
        r, msk = rule(op, rn, init, ins, res, fpscr)
        if r is None:
            return f"{op} {rn} excluded"
        res = r
        mask |= msk
    # CR1 of a record form copies FX.
    if mask & FX:
        cr &= ~0x08000000
    return f"{op} {rn} {init:08x} {m.group(4)}-> {res:016x} {fpscr & ~mask:08x} {cr:08x}"


def run(cmd, timeout):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


# Run under gdb, the reference goes on past each SIGFPE as a processor with
# MSR[FE0|FE1] clear would: the instruction has completed (its result and
# FPSCR are in place), so the driver moves the PC past it and continues
# without the signal.
GDB_STEP_OVER_SIGFPE = """
import gdb, time
state = {"exited": False, "other": None, "status": 0}
def on_stop(ev):
    if isinstance(ev, gdb.SignalEvent) and ev.stop_signal != "SIGFPE":
        state["other"] = ev.stop_signal
def on_exit(ev):
    state["exited"] = True
    state["status"] = getattr(ev, "exit_code", 0)
gdb.events.stop.connect(on_stop)
gdb.events.exited.connect(on_exit)
for cmd in ("set confirm off", "set pagination off", "handle SIGFPE stop nopass print"):
    gdb.execute(cmd)
for attempt in range(50):
    try:
        gdb.execute("target remote 127.0.0.1:%s", to_string=True)
        break
    except gdb.error:
        time.sleep(0.1)
while not state["exited"] and state["other"] is None:
    gdb.execute("continue", to_string=True)
    if not state["exited"] and state["other"] is None:
        gdb.execute("set $pc = $pc + 4")
if state["other"]:
    print("reference stopped by", state["other"])
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_reference_under_gdb(qemu, gdb, prog, args, timeout):
    port = free_port()
    ref = subprocess.Popen([qemu, "-cpu", "750cl", "-g", str(port), prog] + args,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with tempfile.NamedTemporaryFile("w", suffix=".py", delete=False) as f:
        f.write(GDB_STEP_OVER_SIGFPE % port)
        script = f.name
    try:
        drv = subprocess.run([gdb, "-batch", "-nx", "-ex", "file " + prog, "-x", script],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             timeout=timeout)
        out, err = ref.communicate(timeout=timeout)
    finally:
        os.unlink(script)
        if ref.poll() is None:
            ref.kill()
    diag = err.decode(errors="replace")
    if "reference stopped by" in drv.stdout.decode(errors="replace"):
        diag += drv.stdout.decode(errors="replace")
    return ref.returncode, out.decode(errors="replace"), diag


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True, help="the consolesim program")
    ap.add_argument("--qemu", default="qemu-ppc")
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("--gdb", help="run the reference under this gdb, stepping over SIGFPE")
    ap.add_argument("--expect", help="a line the simulator's output must match")
    ap.add_argument("--interpret", action="store_true",
                    help="run the simulator with its interpreter instead of translated code")
    ap.add_argument("--against-interpreter", action="store_true",
                    help="the reference is the simulator's own interpreter, not qemu-ppc")
    ap.add_argument("prog")
    ap.add_argument("args", nargs="*")
    a = ap.parse_args()

    sim = run([a.sim, "--user"] + (["--interpret"] if a.interpret else []) + [a.prog] + a.args,
              a.timeout)
    if a.against_interpreter:
        ref = run([a.sim, "--user", "--interpret", a.prog] + a.args, a.timeout)
    elif a.gdb:
        ref = run_reference_under_gdb(a.qemu, a.gdb, a.prog, a.args, a.timeout)
    else:
        ref = run([a.qemu, "-cpu", "750cl", a.prog] + a.args, a.timeout)
    ok = True
    if sim[0] != ref[0]:
        print(f"exit status: simulator {sim[0]}, reference {ref[0]}")
        ok = False
    s_lines = [normalise(x) for x in sim[1].splitlines()]
    r_lines = [normalise(x) for x in ref[1].splitlines()]
    diffs = 0
    for i in range(max(len(s_lines), len(r_lines))):
        s = s_lines[i] if i < len(s_lines) else "<missing>"
        r = r_lines[i] if i < len(r_lines) else "<missing>"
        if s != r:
            if diffs < 20:
                print(f"line {i + 1}:\n  simulator: {s}\n  reference: {r}")
            diffs += 1
    if diffs:
        print(f"{diffs} of {max(len(s_lines), len(r_lines))} lines differ")
        ok = False
    if a.expect and not any(re.search(a.expect, x) for x in s_lines):
        print(f"no output line matches {a.expect!r}")
        ok = False
    if sim[2]:
        sys.stdout.write("simulator stderr:\n" + sim[2][-4000:])
    if not s_lines:
        print("the simulator printed nothing")
        ok = False
    if ok:
        print(f"{len(s_lines)} lines identical, exit status {sim[0]}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
