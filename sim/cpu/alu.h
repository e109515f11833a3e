// The simple integer operations that decoded lines run in pairs
// (fuse_line): each only writes rD, with no CR, XER or exception.
#pragma once

#include <tuple>

#include "core.h"

namespace sim
{

inline uint32_t rotl(uint32_t v, unsigned n)
{
	n &= 31;
	return n ? (v << n) | (v >> (32 - n)) : v;
}

// The integer operations that only write rD (no CR, XER or exception): a
// pair of them runs in one handler, which hands the first result to the
// second in a host register when the second reads it, instead of through
// the register file. `A` and `B` say which of rA and rB the operation
// reads as registers.
struct AluAddi {
	static constexpr bool A = true, B = false;
	static uint32_t eval(uint32_t a, uint32_t, const Insn &i) { return a + i.imm; }
};
struct AluLi {
	static constexpr bool A = false, B = false;
	static uint32_t eval(uint32_t, uint32_t, const Insn &i) { return i.imm; }
};
struct AluAdd {
	static constexpr bool A = true, B = true;
	static uint32_t eval(uint32_t a, uint32_t b, const Insn &) { return a + b; }
};
struct AluSubf {
	static constexpr bool A = true, B = true;
	static uint32_t eval(uint32_t a, uint32_t b, const Insn &) { return b - a; }
};
struct AluAnd {
	static constexpr bool A = true, B = true;
	static uint32_t eval(uint32_t a, uint32_t b, const Insn &) { return a & b; }
};
struct AluAndc {
	static constexpr bool A = true, B = true;
	static uint32_t eval(uint32_t a, uint32_t b, const Insn &) { return a & ~b; }
};
struct AluOr {
	static constexpr bool A = true, B = true;
	static uint32_t eval(uint32_t a, uint32_t b, const Insn &) { return a | b; }
};
struct AluXor {
	static constexpr bool A = true, B = true;
	static uint32_t eval(uint32_t a, uint32_t b, const Insn &) { return a ^ b; }
};
struct AluMr {
	static constexpr bool A = true, B = false;
	static uint32_t eval(uint32_t a, uint32_t, const Insn &) { return a; }
};
struct AluOri {
	static constexpr bool A = true, B = false;
	static uint32_t eval(uint32_t a, uint32_t, const Insn &i) { return a | i.imm; }
};
struct AluXori {
	static constexpr bool A = true, B = false;
	static uint32_t eval(uint32_t a, uint32_t, const Insn &i) { return a ^ i.imm; }
};
struct AluRlwinm {
	static constexpr bool A = true, B = false;
	static uint32_t eval(uint32_t a, uint32_t, const Insn &i) { return rotl(a, i.b) & i.imm; }
};

struct AluMullw {
	static constexpr bool A = true, B = true;
	static uint32_t eval(uint32_t a, uint32_t b, const Insn &)
	{
		return uint32_t(int64_t(int32_t(a)) * int32_t(b));
	}
};
// Shifts by rB: a count of 32 to 63 shifts everything out.
struct AluSlw {
	static constexpr bool A = true, B = true;
	static uint32_t eval(uint32_t a, uint32_t b, const Insn &)
	{
		return b & 0x20 ? 0 : a << (b & 31);
	}
};
struct AluSrw {
	static constexpr bool A = true, B = true;
	static uint32_t eval(uint32_t a, uint32_t b, const Insn &)
	{
		return b & 0x20 ? 0 : a >> (b & 31);
	}
};

using AluKinds = std::tuple<AluAddi, AluLi, AluAdd, AluSubf, AluAnd, AluAndc, AluOr, AluXor, AluMr,
			    AluOri, AluXori, AluRlwinm, AluMullw, AluSlw, AluSrw>;
constexpr unsigned ALU_KINDS = std::tuple_size_v<AluKinds>;

// Stores `v`, the result of record `i`, and runs the simple operation `j`
// after it, which takes `v` in a host register for rA (FA) or rB (FB).
template <class Y, bool FA, bool FB>
inline void alu_after(Core &c, const Insn &i, const Insn &j, uint32_t v)
{
	uint32_t a = !Y::A ? 0 : FA ? v : c.r.gpr[j.a];
	uint32_t b = !Y::B ? 0 : FB ? v : c.r.gpr[j.b];
	c.r.gpr[i.d] = v;
	c.r.gpr[j.d] = Y::eval(a, b, j);
}

// The kind of a decoded instruction's handler (its index in AluKinds), or
// -1.
int alu_kind(Handler f);

// The kind of a compare's handler (cmp, cmpl, cmpi, cmpli; andi. is 4), or
// -1.
[[nodiscard]] int cmp_kind(Handler f);

// A load without update followed by simple operation `y`: the handler that
// runs both (fa, fb: the operation reads the loaded register as rA, rB), or
// nullptr when `load` is no such load.
Handler load_alu_pair(Handler load, unsigned y, bool fa, bool fb);

} // namespace sim
