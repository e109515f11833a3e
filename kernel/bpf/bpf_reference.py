#!/usr/bin/env python3
"""A reference model of the extended packet-filter instruction set (RFC
9669), with this kernel's choices where the standard leaves one (division
and modulo offsets, mov offsets, masked shift counts, zero divisors, byte
swaps of a big-endian host), run over a table of small programs. It writes
a C++ header holding each program and the R0 the model gives, which the
interpreter's host test runs and compares.

Memory is the test's own stack, in the byte order of the machine that runs
the test (the host tests run little-endian): stores and loads of the same
width are what the cases use, so that order never shows."""
import sys

M64 = (1 << 64) - 1
M32 = (1 << 32) - 1


def s64(v):
    v &= M64
    return v - (1 << 64) if v >> 63 else v


def s32(v):
    v &= M32
    return v - (1 << 32) if v >> 31 else v


def sext(v, bits):
    v &= (1 << bits) - 1
    return v - (1 << bits) if v >> (bits - 1) else v


def trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def trunc_mod(a, b):
    return a - b * trunc_div(a, b)


def divmod_op(a, b, signed, mod, bits):
    mask = (1 << bits) - 1
    a &= mask
    b &= mask
    if not signed:
        if b == 0:
            return a if mod else 0
        return (a % b) if mod else (a // b)
    sa, sb = sext(a, bits), sext(b, bits)
    if sb == 0:
        return a if mod else 0
    r = trunc_mod(sa, sb) if mod else trunc_div(sa, sb)
    return r & mask


def alu(op, dst, src, off, reg_src, bits):
    mask = (1 << bits) - 1
    shift_mask = bits - 1
    d = dst & mask
    s = src & mask
    if op == 0x00:
        r = d + s
    elif op == 0x10:
        r = d - s
    elif op == 0x20:
        r = d * s
    elif op in (0x30, 0x90):
        if off not in (0, 1):
            return dst if bits == 64 else dst & M32
        r = divmod_op(d, s, off == 1, op == 0x90, bits)
    elif op == 0x40:
        r = d | s
    elif op == 0x50:
        r = d & s
    elif op == 0x60:
        r = d << (s & shift_mask)
    elif op == 0x70:
        r = d >> (s & shift_mask)
    elif op == 0x80:
        r = -d
    elif op == 0xa0:
        r = d ^ s
    elif op == 0xb0:
        if not reg_src or off == 0:
            r = s
        elif off in (8, 16) or (off == 32 and bits == 64):
            r = sext(s, off)
        else:
            return dst if bits == 64 else dst & M32
    elif op == 0xc0:
        r = sext(d, bits) >> (s & shift_mask)
    else:
        raise ValueError(op)
    return r & mask


def swap(v, width):
    return int.from_bytes((v & ((1 << width) - 1)).to_bytes(width // 8, "big"), "little")


class Machine:
    def __init__(self):
        self.mem = {}
        self.fp = 0x100000

    def load(self, addr, size):
        return int.from_bytes(bytes(self.mem.get(addr + i, 0) for i in range(size)), "little")

    def store(self, addr, size, value):
        for i, b in enumerate((value & ((1 << (8 * size)) - 1)).to_bytes(size, "little")):
            self.mem[addr + i] = b

    def run(self, prog):
        r = [0] * 13
        r[10] = self.fp
        pc = 0
        sizes = {0x00: 4, 0x08: 2, 0x10: 1, 0x18: 8}
        while True:
            code, dst, src, off, imm = prog[pc]
            cls = code & 7
            pc += 1
            if cls in (4, 7):
                bits = 64 if cls == 7 else 32
                op = code & 0xF0
                if op == 0xD0:
                    width = imm
                    if width in (16, 32, 64):
                        if code == 0xD7 or code == 0xD4:
                            r[dst] = swap(r[dst], width)
                        else:
                            r[dst] &= (1 << width) - 1
                    continue
                reg = bool(code & 8)
                s = r[src] if reg else (imm & M64 if bits == 64 else imm & M32)
                if bits == 64 and not reg:
                    s = imm & M64
                r[dst] = alu(op, r[dst], s, off, reg, bits)
                continue
            if cls in (5, 6):
                if code == 0x95:
                    return r[0] & M64
                if code == 0x05:
                    pc += off
                    continue
                if code == 0x06:
                    pc += imm
                    continue
                op = code & 0xF0
                wide = cls == 5
                a = r[dst]
                b = r[src] if code & 8 else imm & M64
                if not wide:
                    a &= M32
                    b &= M32
                sa, sb = (s64(a), s64(b)) if wide else (s32(a), s32(b))
                taken = {
                    0x10: a == b, 0x20: a > b, 0x30: a >= b, 0x40: (a & b) != 0,
                    0x50: a != b, 0x60: sa > sb, 0x70: sa >= sb, 0xA0: a < b,
                    0xB0: a <= b, 0xC0: sa < sb, 0xD0: sa <= sb,
                }[op]
                if taken:
                    pc += off
                continue
            if code == 0x18:
                r[dst] = (imm & M32) | ((prog[pc][4] & M32) << 32)
                pc += 1
                continue
            size = sizes[code & 0x18]
            mode = code & 0xE0
            if cls == 1:
                addr = (r[src] + off) & M32
                if mode == 0x60:
                    r[dst] = self.load(addr, size)
                elif mode == 0x80:
                    r[dst] = sext(self.load(addr, size), size * 8) & M64
                else:  # fault-tolerant loads
                    r[dst] = 0
                continue
            addr = (r[dst] + off) & M32
            if cls == 2:
                self.store(addr, size, imm & M64)
                continue
            if mode == 0x60:
                self.store(addr, size, r[src])
                continue
            # atomics
            if imm == 0x100:
                r[dst] = self.load((r[src] + off) & M32, size)
                continue
            if imm == 0x110:
                self.store(addr, size, r[src])
                continue
            mask = (1 << (8 * size)) - 1
            old = self.load(addr, size)
            base = imm & ~1
            new = old
            if imm == 0xE1:
                new = r[src]
            elif imm == 0xF1:
                new = r[src] if old == r[0] & mask else old
            else:
                new = {0x00: old + r[src], 0x40: old | r[src], 0x50: old & r[src],
                       0xA0: old ^ r[src]}[base]
            self.store(addr, size, new)
            if imm == 0xF1:
                r[0] = old
            elif imm & 1:
                r[src] = old


def lddw(reg, value):
    value &= M64
    return [(0x18, reg, 0, 0, s32(value & M32)), (0, 0, 0, 0, s32(value >> 32))]


def ins(code, dst=0, src=0, off=0, imm=0):
    return (code, dst, src, off, s32(imm & M32) if imm >= 0 else imm)


EXIT = ins(0x95)
R0_FROM_R1 = ins(0xBF, 0, 1)

A, B = 0xFFFFFFF9_80000005, 0x0000_0002_0000_0003


def cases():
    out = []

    def add(name, prog):
        out.append((name, prog))

    alu_ops = {"add": 0x00, "sub": 0x10, "mul": 0x20, "div": 0x30, "or": 0x40, "and": 0x50,
               "lsh": 0x60, "rsh": 0x70, "mod": 0x90, "xor": 0xA0, "mov": 0xB0, "arsh": 0xC0}
    operands = [(A, B), (0xFFFFFFFFFFFFFFF9, 2), (0x8000000000000000, 0xFFFFFFFFFFFFFFFF),
                (12345, 0), (0xF0F0, 65)]
    for name, op in alu_ops.items():
        for cls, width in ((7, "64"), (4, "32")):
            for n, (a, b) in enumerate(operands):
                for sdiv in ((0, 1) if op in (0x30, 0x90) else (0,)):
                    add(f"{name}{width} reg {n}{' signed' if sdiv else ''}",
                        lddw(1, a) + lddw(2, b) + [ins(op | 8 | cls, 1, 2, sdiv), R0_FROM_R1, EXIT])
                    add(f"{name}{width} imm {n}{' signed' if sdiv else ''}",
                        lddw(1, a) + [ins(op | cls, 1, 0, sdiv, s32(b & M32)), R0_FROM_R1, EXIT])
    add("neg64", lddw(1, A) + [ins(0x87, 1), R0_FROM_R1, EXIT])
    add("neg32", lddw(1, A) + [ins(0x84, 1), R0_FROM_R1, EXIT])
    add("sdiv32 -7 / 2", lddw(1, 0xFFFFFFF9) + [ins(0x34, 1, 0, 1, 2), R0_FROM_R1, EXIT])
    add("smod32 -7 % 2", lddw(1, 0xFFFFFFF9) + [ins(0x94, 1, 0, 1, 2), R0_FROM_R1, EXIT])
    add("sdiv64 overflow", lddw(1, 1 << 63) + [ins(0x37, 1, 0, 1, -1), R0_FROM_R1, EXIT])
    add("smod64 overflow", lddw(1, 1 << 63) + [ins(0x97, 1, 0, 1, -1), R0_FROM_R1, EXIT])
    add("sdiv32 overflow", lddw(1, 1 << 31) + [ins(0x34, 1, 0, 1, -1), R0_FROM_R1, EXIT])
    add("div with offset 2", lddw(1, 100) + [ins(0x37, 1, 0, 2, 7), R0_FROM_R1, EXIT])
    add("mod32 with offset 2", lddw(1, A) + [ins(0x94, 1, 0, 2, 7), R0_FROM_R1, EXIT])
    add("mov with offset 24", lddw(1, A) + lddw(2, B) + [ins(0xBF, 1, 2, 24), R0_FROM_R1, EXIT])
    add("mov32 with offset 24", lddw(1, A) + lddw(2, B) + [ins(0xBC, 1, 2, 24), R0_FROM_R1, EXIT])
    for off in (8, 16, 32):
        add(f"movsx64 {off}", lddw(1, 0) + lddw(2, 0x80808080_80808080) +
            [ins(0xBF, 1, 2, off), R0_FROM_R1, EXIT])
    for off in (8, 16):
        add(f"movsx32 {off}", lddw(1, 0) + lddw(2, 0x80808080_80808080) +
            [ins(0xBC, 1, 2, off), R0_FROM_R1, EXIT])
    add("lsh64 by register 65", lddw(1, 3) + lddw(2, 65) + [ins(0x6F, 1, 2), R0_FROM_R1, EXIT])
    add("rsh32 by register 33", lddw(1, 0x80) + lddw(2, 33) + [ins(0x7C, 1, 2), R0_FROM_R1, EXIT])
    add("lsh64 by immediate 65", lddw(1, 3) + [ins(0x67, 1, 0, 0, 65), R0_FROM_R1, EXIT])
    for code in (0xD4, 0xDC, 0xD7):
        for width in (16, 32, 64, 8):
            add(f"byte order {code:02x} {width}", lddw(1, 0x0102030405060708) +
                [ins(code, 1, 0, 0, width), R0_FROM_R1, EXIT])
    add("lddw", lddw(0, 0xDEADBEEF_01234567) + [EXIT])

    jumps = {"jeq": 0x10, "jgt": 0x20, "jge": 0x30, "jset": 0x40, "jne": 0x50, "jsgt": 0x60,
             "jsge": 0x70, "jlt": 0xA0, "jle": 0xB0, "jslt": 0xC0, "jsle": 0xD0}
    pairs = [(5, 5), (5, 7), (0xFFFFFFFFFFFFFFFF, 1), (0x1_00000001, 1)]
    for name, op in jumps.items():
        for cls, width in ((5, "64"), (6, "32")):
            for n, (a, b) in enumerate(pairs):
                tail = [ins(0xB7, 0, 0, 0, 0), None, EXIT, ins(0xB7, 0, 0, 0, 1), EXIT]
                tail[1] = ins(op | 8 | cls, 1, 2, 1)
                add(f"{name}{width} reg {n}", lddw(1, a) + lddw(2, b) + tail)
                tail = list(tail)
                tail[1] = ins(op | cls, 1, 0, 1, s32(b & M32))
                add(f"{name}{width} imm {n}", lddw(1, a) + tail)
    add("ja", [ins(0xB7, 0, 0, 0, 1), ins(0x05, 0, 0, 1), ins(0xB7, 0, 0, 0, 2), EXIT])
    add("ja32", [ins(0xB7, 0, 0, 0, 1), ins(0x06, 0, 0, 0, 1), ins(0xB7, 0, 0, 0, 2), EXIT])

    for size, st, ld, sx in ((8, 0x7B, 0x79, None), (4, 0x63, 0x61, 0x81), (2, 0x6B, 0x69, 0x89),
                             (1, 0x73, 0x71, 0x91)):
        add(f"store/load {size}", lddw(1, 0x8899AABB_CCDDEEFF) +
            [ins(0x7A, 10, 0, -8, 0), ins(st, 10, 1, -8), ins(ld, 0, 10, -8), EXIT])
        add(f"store imm/load {size}", [ins(0x7A, 10, 0, -8, 0), ins(st - 1, 10, 0, -8, -3),
                                        ins(ld, 0, 10, -8), EXIT])
        if sx:
            add(f"sign-extending load {size}", lddw(1, 0x8899AABB_CCDDEEFF) +
                [ins(0x7A, 10, 0, -8, 0), ins(st, 10, 1, -8), ins(sx, 0, 10, -8), EXIT])
    for code in (0x21, 0x29, 0x31, 0x39, 0x41, 0x49, 0x51):
        add(f"fault-tolerant load {code:02x}", lddw(0, 77) + [ins(code, 0, 10, -8), EXIT])
    add("speculation barrier", [ins(0xB7, 0, 0, 0, 9), ins(0xC2), EXIT])

    atomics = {"add": 0x00, "or": 0x40, "and": 0x50, "xor": 0xA0}
    for size, code, st, ld in ((8, 0xDB, 0x7B, 0x79), (4, 0xC3, 0x63, 0x61)):
        for name, imm in atomics.items():
            for fetch in (0, 1):
                prog = lddw(1, 0xF0F0_0000_1234_5678) + lddw(2, 0x0F0F_FFFF_0000_FFFF) + [
                    ins(0x7A, 10, 0, -8, 0), ins(st, 10, 1, -8), ins(code, 10, 2, -8, imm | fetch)]
                add(f"atomic{size * 8} {name}{' fetch' if fetch else ''} memory",
                    prog + [ins(ld, 0, 10, -8), EXIT])
                if fetch:
                    add(f"atomic{size * 8} {name} fetch old", prog + [ins(0xBF, 0, 2), EXIT])
        add(f"atomic{size * 8} xchg", lddw(1, 0x1111_2222_3333_4444) + lddw(2, 0x5555_6666_7777_8888) +
            [ins(0x7A, 10, 0, -8, 0), ins(st, 10, 1, -8), ins(code, 10, 2, -8, 0xE1),
             ins(ld, 0, 10, -8), ins(0xAF, 0, 2), EXIT])
        for hit in (True, False):
            add(f"atomic{size * 8} cmpxchg {'hit' if hit else 'miss'}",
                lddw(1, 0x1111_2222_3333_4444) + lddw(2, 99) +
                lddw(0, 0x1111_2222_3333_4444 if hit else 5) +
                [ins(0x7A, 10, 0, -8, 0), ins(st, 10, 1, -8), ins(code, 10, 2, -8, 0xF1),
                 ins(ld, 3, 10, -8), ins(0x27, 0, 0, 0, 3), ins(0x0F, 0, 3), EXIT])
    for size, code, st in ((1, 0xD3, 0x73), (2, 0xCB, 0x6B), (4, 0xC3, 0x63)):
        add(f"load-acquire {size * 8}", lddw(1, 0xA1B2C3D4) +
            [ins(0x7A, 10, 0, -8, 0), ins(st, 10, 1, -8), ins(0xBF, 2, 10),
             ins(code, 0, 2, -8, 0x100), EXIT])
        add(f"store-release {size * 8}", lddw(1, 0xA1B2C3D4) +
            [ins(0x7A, 10, 0, -8, 0), ins(code, 10, 1, -8, 0x110), ins(0x79, 0, 10, -8), EXIT])
    return out


def main():
    lines = ["/* Generated by bpf_reference.py: programs and the R0 the reference model gives. */",
             "#pragma once", "#include <norva/bpf.h>", "",
             "struct bpf_reference_case {", "\tconst char *name;", "\tunsigned len;",
             "\tbpf_instruction insns[16];", "\tu64 r0;", "};", "",
             "static const bpf_reference_case bpf_reference_cases[] = {"]
    for name, prog in cases():
        assert len(prog) <= 16, name
        r0 = Machine().run(prog)
        body = ", ".join(f"bpf_insn(0x{c:02x}, {d}, {s}, {o}, {i})" for c, d, s, o, i in prog)
        lines.append(f'\t{{"{name}", {len(prog)}, {{{body}}}, 0x{r0:016x}ull}},')
    lines += ["};", ""]
    with open(sys.argv[1], "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
