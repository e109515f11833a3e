// Integer instructions: arithmetic with carry and overflow, multiply and
// divide, logical, rotates and shifts, compares, traps, and the moves
// between CR, XER and the GPRs.
#include <array>
#include <tuple>
#include <utility>

#include "alu.h"
#include "ops.h"

namespace sim
{

namespace
{

inline void set_ov(Core &c, bool ov)
{
	if (ov)
		c.r.xer |= XER_SO | XER_OV;
	else
		c.r.xer &= ~XER_OV;
}
inline void set_ca(Core &c, bool ca)
{
	c.r.xer = ca ? c.r.xer | XER_CA : c.r.xer & ~XER_CA;
}
inline uint32_t ca_in(const Core &c)
{
	return (c.r.xer >> 29) & 1;
}

// a + b + cin with carry out and signed overflow.
struct Sum {
	uint32_t v;
	bool ca, ov;
};
inline Sum add3(uint32_t a, uint32_t b, uint32_t cin)
{
	uint64_t s = uint64_t(a) + b + cin;
	uint32_t v = uint32_t(s);
	return Sum{v, bool(s >> 32), bool(((a ^ v) & (b ^ v)) >> 31)};
}

template <bool RC>
inline void finish(Core &c, unsigned rd, uint32_t v)
{
	c.r.gpr[rd] = v;
	if constexpr (RC)
		set_cr0(c, v);
}

// ---- XO-form arithmetic: OE and Rc variants ----

enum class Arith { add, addc, adde, addme, addze, subf, subfc, subfe, subfme, subfze, neg };

template <Arith K, bool OE, bool RC>
bool op_arith(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	uint32_t a = c.r.gpr[i.a], b = c.r.gpr[i.b];
	Sum s{};
	switch (K) {
	case Arith::add:
		s = add3(a, b, 0);
		break;
	case Arith::addc:
		s = add3(a, b, 0);
		break;
	case Arith::adde:
		s = add3(a, b, ca_in(c));
		break;
	case Arith::addme:
		s = add3(a, 0xffffffff, ca_in(c));
		break;
	case Arith::addze:
		s = add3(a, 0, ca_in(c));
		break;
	case Arith::subf:
		s = add3(~a, b, 1);
		break;
	case Arith::subfc:
		s = add3(~a, b, 1);
		break;
	case Arith::subfe:
		s = add3(~a, b, ca_in(c));
		break;
	case Arith::subfme:
		s = add3(~a, 0xffffffff, ca_in(c));
		break;
	case Arith::subfze:
		s = add3(~a, 0, ca_in(c));
		break;
	case Arith::neg:
		s = add3(~a, 0, 1);
		break;
	}
	if constexpr (K != Arith::add && K != Arith::subf && K != Arith::neg)
		set_ca(c, s.ca);
	if constexpr (OE)
		set_ov(c, s.ov);
	finish<RC>(c, i.d, s.v);
	NEXT(c, i);
}

enum class Mul { mullw, mulhw, mulhwu, divw, divwu };

template <Mul K, bool OE, bool RC>
bool op_muldiv(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	uint32_t a = c.r.gpr[i.a], b = c.r.gpr[i.b], v = 0;
	bool ov = false;
	switch (K) {
	case Mul::mullw: {
		int64_t p = int64_t(int32_t(a)) * int32_t(b);
		v = uint32_t(p);
		ov = p != int64_t(int32_t(v));
		break;
	}
	case Mul::mulhw:
		v = uint32_t(uint64_t(int64_t(int32_t(a)) * int32_t(b)) >> 32);
		break;
	case Mul::mulhwu:
		v = uint32_t((uint64_t(a) * b) >> 32);
		break;
	case Mul::divw:
		if (b == 0 || (a == 0x80000000 && b == 0xffffffff)) {
			// The result is undefined: 0, or -1 for a negative
			// dividend over 0.
			ov = true;
			v = int32_t(a) < 0 && b == 0 ? 0xffffffff : 0;
		} else {
			v = uint32_t(int32_t(a) / int32_t(b));
		}
		break;
	case Mul::divwu:
		if (b == 0) {
			ov = true;
			v = 0;
		} else {
			v = a / b;
		}
		break;
	}
	if constexpr (OE)
		set_ov(c, ov);
	finish<RC>(c, i.d, v);
	NEXT(c, i);
}

// ---- D-form arithmetic ----

bool op_addi(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	c.r.gpr[i.d] = c.r.gpr[i.a] + i.imm;
	NEXT(c, i);
}
// addi and addis with rA = 0 (li, lis): their own handler, so that the
// handler of the others has no test of rA shared by all their sites.
bool op_li(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	c.r.gpr[i.d] = i.imm;
	NEXT(c, i);
}
bool op_addic(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	Sum s = add3(c.r.gpr[i.a], i.imm, 0);
	set_ca(c, s.ca);
	c.r.gpr[i.d] = s.v;
	NEXT(c, i);
}
bool op_addic_rc(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	Sum s = add3(c.r.gpr[i.a], i.imm, 0);
	set_ca(c, s.ca);
	finish<true>(c, i.d, s.v);
	NEXT(c, i);
}
bool op_subfic(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	Sum s = add3(~c.r.gpr[i.a], i.imm, 1);
	set_ca(c, s.ca);
	c.r.gpr[i.d] = s.v;
	NEXT(c, i);
}
bool op_mulli(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	c.r.gpr[i.d] = uint32_t(int32_t(c.r.gpr[i.a]) * int32_t(i.imm));
	NEXT(c, i);
}

// ---- logical: d = rA (target), a = rS ----

enum class Logic { and_, andc, or_, orc, xor_, nand, nor, eqv };

template <Logic K, bool RC>
bool op_logic(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	uint32_t s = c.r.gpr[i.a], b = c.r.gpr[i.b], v = 0;
	switch (K) {
	case Logic::and_:
		v = s & b;
		break;
	case Logic::andc:
		v = s & ~b;
		break;
	case Logic::or_:
		v = s | b;
		break;
	case Logic::orc:
		v = s | ~b;
		break;
	case Logic::xor_:
		v = s ^ b;
		break;
	case Logic::nand:
		v = ~(s & b);
		break;
	case Logic::nor:
		v = ~(s | b);
		break;
	case Logic::eqv:
		v = ~(s ^ b);
		break;
	}
	finish<RC>(c, i.d, v);
	NEXT(c, i);
}

bool op_mr(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	c.r.gpr[i.d] = c.r.gpr[i.a];
	NEXT(c, i);
}
bool op_ori(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	c.r.gpr[i.d] = c.r.gpr[i.a] | i.imm;
	NEXT(c, i);
}
bool op_xori(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	c.r.gpr[i.d] = c.r.gpr[i.a] ^ i.imm;
	NEXT(c, i);
}
bool op_andi_rc(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	finish<true>(c, i.d, c.r.gpr[i.a] & i.imm);
	NEXT(c, i);
}
bool op_nop(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	NEXT(c, i);
}

enum class Unary { cntlzw, extsb, extsh };

template <Unary K, bool RC>
bool op_unary(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	uint32_t s = c.r.gpr[i.a], v = 0;
	switch (K) {
	case Unary::cntlzw:
		v = s ? __builtin_clz(s) : 32;
		break;
	case Unary::extsb:
		v = uint32_t(int32_t(int8_t(s)));
		break;
	case Unary::extsh:
		v = uint32_t(int32_t(int16_t(s)));
		break;
	}
	finish<RC>(c, i.d, v);
	NEXT(c, i);
}

// ---- rotates and shifts: d = rA, a = rS, b = SH or rB, imm = mask ----

template <bool RC>
bool op_rlwinm(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	finish<RC>(c, i.d, rotl(c.r.gpr[i.a], i.b) & i.imm);
	NEXT(c, i);
}
template <bool RC>
bool op_rlwnm(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	finish<RC>(c, i.d, rotl(c.r.gpr[i.a], c.r.gpr[i.b] & 31) & i.imm);
	NEXT(c, i);
}
template <bool RC>
bool op_rlwimi(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	uint32_t v = (rotl(c.r.gpr[i.a], i.b) & i.imm) | (c.r.gpr[i.d] & ~i.imm);
	finish<RC>(c, i.d, v);
	NEXT(c, i);
}

enum class Shift { slw, srw, sraw, srawi };

template <Shift K, bool RC>
bool op_shift(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	uint32_t s = c.r.gpr[i.a], v = 0;
	unsigned n = K == Shift::srawi ? i.b : c.r.gpr[i.b] & 0x3f;
	switch (K) {
	case Shift::slw:
		v = n > 31 ? 0 : s << n;
		break;
	case Shift::srw:
		v = n > 31 ? 0 : s >> n;
		break;
	case Shift::sraw:
	case Shift::srawi: {
		bool neg = int32_t(s) < 0;
		if (n > 31) {
			v = neg ? 0xffffffff : 0;
			set_ca(c, neg);
		} else {
			v = uint32_t(int32_t(s) >> n);
			set_ca(c, neg && (s & ((1u << n) - 1)));
		}
		break;
	}
	}
	finish<RC>(c, i.d, v);
	NEXT(c, i);
}

// ---- compares: d = crfD ----

inline uint32_t cmp_bits(Core &c, bool lt, bool gt)
{
	return (lt ? 8 : gt ? 4 : 2) | (c.r.xer >> 31);
}
bool op_cmp(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	int32_t a = int32_t(c.r.gpr[i.a]), b = int32_t(c.r.gpr[i.b]);
	set_cr_field(c, i.d, cmp_bits(c, a<b, a> b));
	NEXT(c, i);
}
bool op_cmpl(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	uint32_t a = c.r.gpr[i.a], b = c.r.gpr[i.b];
	set_cr_field(c, i.d, cmp_bits(c, a<b, a> b));
	NEXT(c, i);
}
bool op_cmpi(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	int32_t a = int32_t(c.r.gpr[i.a]), b = int32_t(i.imm);
	set_cr_field(c, i.d, cmp_bits(c, a<b, a> b));
	NEXT(c, i);
}
bool op_cmpli(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	uint32_t a = c.r.gpr[i.a], b = i.imm;
	set_cr_field(c, i.d, cmp_bits(c, a<b, a> b));
	NEXT(c, i);
}

// ---- traps: d = TO ----

inline bool trap_taken(unsigned to, uint32_t a, uint32_t b)
{
	return ((to & 0x10) && int32_t(a) < int32_t(b)) ||
	       ((to & 0x08) && int32_t(a) > int32_t(b)) || ((to & 0x04) && a == b) ||
	       ((to & 0x02) && a < b) || ((to & 0x01) && a > b);
}
bool op_tw(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	if (trap_taken(i.d, c.r.gpr[i.a], c.r.gpr[i.b]))
		return c.program(program::TRAP);
	NEXT(c, i);
}
bool op_twi(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	if (trap_taken(i.d, c.r.gpr[i.a], i.imm))
		return c.program(program::TRAP);
	NEXT(c, i);
}

// ---- CR and XER moves ----

bool op_mfcr(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	c.r.gpr[i.d] = c.r.cr;
	NEXT(c, i);
}
bool op_mtcrf(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	c.r.cr = (c.r.cr & ~i.imm) | (c.r.gpr[i.d] & i.imm);
	NEXT(c, i);
}
bool op_mcrxr(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	set_cr_field(c, i.d, c.r.xer >> 28);
	c.r.xer &= 0x0fffffff;
	NEXT(c, i);
}
bool op_mcrf(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	set_cr_field(c, i.d, (c.r.cr >> (28 - 4 * i.a)) & 0xf);
	NEXT(c, i);
}

// CR logic: d = crbD, a = crbA, b = crbB; imm selects the function by its
// truth table (bit (2*A + B)).
bool op_crlogic(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	unsigned a = (c.r.cr >> (31 - i.a)) & 1, b = (c.r.cr >> (31 - i.b)) & 1;
	unsigned v = (i.imm >> (2 * a + b)) & 1;
	uint32_t bit = 0x80000000u >> i.d;
	c.r.cr = v ? c.r.cr | bit : c.r.cr & ~bit;
	NEXT(c, i);
}

uint32_t rlw_mask(unsigned mb, unsigned me)
{
	uint32_t m1 = 0xffffffffu >> mb;
	uint32_t m2 = me == 31 ? 0 : 0xffffffffu >> (me + 1);
	return mb <= me ? m1 & ~m2 : m1 | ~m2;
}

// ---- pairs of simple operations, fused when a line is decoded ----

} // namespace

int alu_kind(Handler f)
{
	const Handler kinds[ALU_KINDS] = {op_addi,
					  op_li,
					  op_arith<Arith::add, false, false>,
					  op_arith<Arith::subf, false, false>,
					  op_logic<Logic::and_, false>,
					  op_logic<Logic::andc, false>,
					  op_logic<Logic::or_, false>,
					  op_logic<Logic::xor_, false>,
					  op_mr,
					  op_ori,
					  op_xori,
					  op_rlwinm<false>,
					  op_muldiv<Mul::mullw, false, false>,
					  op_shift<Shift::slw, false>,
					  op_shift<Shift::srw, false>};
	for (unsigned k = 0; k < ALU_KINDS; k++)
		if (f == kinds[k])
			return int(k);
	return -1;
}

namespace
{

// `i` and the record after it, in order; FA and FB: the second's rA or rB
// is the first's rD. Without PC the pair leaves r.pc behind: the record
// after it does not need it on entry (fuse_line).
template <class X, class Y, bool FA, bool FB, bool PC>
bool op_alu_pair(Core &c, const Insn &i, uint32_t at)
{
	const Insn &j = (&i)[1];
	uint32_t v = X::eval(X::A ? c.r.gpr[i.a] : 0, X::B ? c.r.gpr[i.b] : 0, i);
	alu_after<Y, FA, FB>(c, i, j, v);
	at += 4;
	if constexpr (PC)
		NEXT(c, j);
	else
		NEXT_LEAVING_PC(c, j);
}

template <size_t N>
constexpr Handler alu_pair_at()
{
	using X = std::tuple_element_t<N / (8 * ALU_KINDS), AluKinds>;
	using Y = std::tuple_element_t<(N / 8) % ALU_KINDS, AluKinds>;
	return op_alu_pair<X, Y, bool(N & 2), bool(N & 1), !(N & 4)>;
}
template <size_t... N>
constexpr std::array<Handler, sizeof...(N)> alu_pair_table(std::index_sequence<N...>)
{
	return {alu_pair_at<N>()...};
}
constexpr auto alu_pairs = alu_pair_table(std::make_index_sequence<8 * ALU_KINDS * ALU_KINDS>());

// A simple operation and a bdnz or bdz after it.
// Reach: where the branch's target lies (N % 3 in the tables).
constexpr unsigned REACHES = 3;

template <class X, bool ZERO, Reach R>
bool op_alu_bdnz(Core &c, const Insn &i, uint32_t at)
{
	const Insn &j = (&i)[1];
	c.r.gpr[i.d] = X::eval(X::A ? c.r.gpr[i.a] : 0, X::B ? c.r.gpr[i.b] : 0, i);
	at += 4;
	if ((--c.r.ctr == 0) != ZERO)
		NEXT(c, j);
	BRANCH_TAKEN(c, j, at + j.imm, R);
}

template <size_t N>
constexpr Handler alu_bdnz_at()
{
	return op_alu_bdnz<std::tuple_element_t<N / (2 * REACHES), AluKinds>,
			   bool((N / REACHES) & 1), Reach(N % REACHES)>;
}
template <size_t... N>
constexpr std::array<Handler, sizeof...(N)> alu_bdnz_table(std::index_sequence<N...>)
{
	return {alu_bdnz_at<N>()...};
}
constexpr auto alu_bdnz = alu_bdnz_table(std::make_index_sequence<2 * REACHES * ALU_KINDS>());

// A compare, or andi., and a branch on a bit of the CR field it sets: the
// branch tests the result without reading it back from CR. K: cmp, cmpl,
// cmpi, cmpli, andi.; BIT: the bit within the field (LT GT EQ SO).
constexpr unsigned CMP_KINDS = 5, ANDI_RC = 4;

template <unsigned K>
uint32_t cmp_field(Core &c, const Insn &i)
{
	if constexpr (K == ANDI_RC) {
		uint32_t v = c.r.gpr[i.a] & i.imm;
		c.r.gpr[i.d] = v;
		return cmp_bits(c, int32_t(v) < 0, int32_t(v) > 0);
	} else {
		uint32_t a = c.r.gpr[i.a], b = K < 2 ? c.r.gpr[i.b] : i.imm;
		bool lt = K % 2 ? a < b : int32_t(a) < int32_t(b);
		bool gt = K % 2 ? a > b : int32_t(a) > int32_t(b);
		return cmp_bits(c, lt, gt);
	}
}
template <unsigned K, bool WANT, unsigned BIT, Reach R>
bool op_cmp_branch(Core &c, const Insn &i, uint32_t at)
{
	const Insn &j = (&i)[1];
	uint32_t f = cmp_field<K>(c, i);
	set_cr_field(c, K == ANDI_RC ? 0 : i.d, f);
	at += 4;
	if (((f >> (3 - BIT)) & 1) != WANT)
		NEXT(c, j);
	BRANCH_TAKEN(c, j, at + j.imm, R);
}

template <size_t N>
constexpr Handler cmp_branch_at()
{
	constexpr size_t M = N / REACHES;
	return op_cmp_branch<M / 8, bool((M / 4) & 1), M % 4, Reach(N % REACHES)>;
}
template <size_t... N>
constexpr std::array<Handler, sizeof...(N)> cmp_branch_table(std::index_sequence<N...>)
{
	return {cmp_branch_at<N>()...};
}
constexpr auto cmp_branches = cmp_branch_table(std::make_index_sequence<8 * REACHES * CMP_KINDS>());

} // namespace

int cmp_kind(Handler f)
{
	const Handler kinds[CMP_KINDS] = {op_cmp, op_cmpl, op_cmpi, op_cmpli, op_andi_rc};
	for (unsigned k = 0; k < CMP_KINDS; k++)
		if (f == kinds[k])
			return int(k);
	return -1;
}

namespace
{

// The BO field of a bc without AA and LK, with the hint bit cleared; else -1.
int plain_bc_bo(uint32_t w)
{
	if ((w >> 26) != 16 || (w & 3))
		return -1;
	return int(op_rd(w) & 0x1e);
}

#define OERC(fn, k)                                                       \
	((w & 1) ? ((w & 0x400) ? fn<k, true, true> : fn<k, false, true>) \
		 : ((w & 0x400) ? fn<k, true, false> : fn<k, false, false>))
#define RCK(fn, k) ((w & 1) ? fn<k, true> : fn<k, false>)
#define RC(fn)     ((w & 1) ? fn<true> : fn<false>)

} // namespace

bool decode_integer(uint32_t w, Insn &i)
{
	unsigned op = w >> 26;
	switch (op) {
	case 3:
		i.fn = op_twi;
		i.a = uint8_t(op_ra(w));
		i.imm = op_simm(w);
		return true;
	case 7:
		i.fn = op_mulli;
		i.imm = op_simm(w);
		return true;
	case 8:
		i.fn = op_subfic;
		i.imm = op_simm(w);
		return true;
	case 10:
		i.fn = op_cmpli;
		i.d = uint8_t(op_rd(w) >> 2);
		i.imm = w & 0xffff;
		return true;
	case 11:
		i.fn = op_cmpi;
		i.d = uint8_t(op_rd(w) >> 2);
		i.imm = op_simm(w);
		return true;
	case 12:
		i.fn = op_addic;
		i.imm = op_simm(w);
		return true;
	case 13:
		i.fn = op_addic_rc;
		i.imm = op_simm(w);
		return true;
	case 14:
		i.fn = i.a ? op_addi : op_li;
		i.imm = op_simm(w);
		return true;
	case 15:
		i.fn = i.a ? op_addi : op_li;
		i.imm = w << 16;
		return true;
	case 20:
	case 21:
	case 23:
		// d = rA (target), a = rS, b = SH
		i.d = uint8_t(op_ra(w));
		i.a = uint8_t(op_rd(w));
		i.b = uint8_t(op_rb(w));
		i.imm = rlw_mask((w >> 6) & 31, (w >> 1) & 31);
		i.fn = op == 20 ? RC(op_rlwimi) : op == 21 ? RC(op_rlwinm) : RC(op_rlwnm);
		return true;
	case 24:
	case 25:
	case 26:
	case 27:
	case 28:
	case 29:
		i.d = uint8_t(op_ra(w));
		i.a = uint8_t(op_rd(w));
		i.imm = (op & 1) ? w << 16 : w & 0xffff;
		if (op <= 25)
			i.fn = (op == 24 && w == 0x60000000) ? op_nop : op_ori;
		else if (op <= 27)
			i.fn = op_xori;
		else
			i.fn = op_andi_rc;
		return true;
	case 31:
		break;
	default:
		return false;
	}

	unsigned xo = op_xo10(w);
	// XO-form arithmetic (the OE bit is bit 21, part of xo10 as 0x200).
	switch (xo & 0x1ff) {
	case 266:
		i.fn = OERC(op_arith, Arith::add);
		return true;
	case 10:
		i.fn = OERC(op_arith, Arith::addc);
		return true;
	case 138:
		i.fn = OERC(op_arith, Arith::adde);
		return true;
	case 234:
		i.fn = OERC(op_arith, Arith::addme);
		return true;
	case 202:
		i.fn = OERC(op_arith, Arith::addze);
		return true;
	case 40:
		i.fn = OERC(op_arith, Arith::subf);
		return true;
	case 8:
		i.fn = OERC(op_arith, Arith::subfc);
		return true;
	case 136:
		i.fn = OERC(op_arith, Arith::subfe);
		return true;
	case 232:
		i.fn = OERC(op_arith, Arith::subfme);
		return true;
	case 200:
		i.fn = OERC(op_arith, Arith::subfze);
		return true;
	case 104:
		i.fn = OERC(op_arith, Arith::neg);
		return true;
	case 235:
		i.fn = OERC(op_muldiv, Mul::mullw);
		return true;
	case 491:
		i.fn = OERC(op_muldiv, Mul::divw);
		return true;
	case 459:
		i.fn = OERC(op_muldiv, Mul::divwu);
		return true;
	case 75:
		if (w & 0x400)
			return false;
		i.fn = ((w & 1) ? op_muldiv<Mul::mulhw, false, true>
				: op_muldiv<Mul::mulhw, false, false>);
		return true;
	case 11:
		if (w & 0x400)
			return false;
		i.fn = ((w & 1) ? op_muldiv<Mul::mulhwu, false, true>
				: op_muldiv<Mul::mulhwu, false, false>);
		return true;
	default:
		break;
	}

	// X forms with rA as target: d = rA, a = rS.
	auto logic = [&](Handler f) {
		i.d = uint8_t(op_ra(w));
		i.a = uint8_t(op_rd(w));
		i.fn = f;
		return true;
	};
	switch (xo) {
	case 28:
		return logic(RCK(op_logic, Logic::and_));
	case 60:
		return logic(RCK(op_logic, Logic::andc));
	case 444:
		if (op_rd(w) == op_rb(w) && !(w & 1))
			return logic(op_mr);
		return logic(RCK(op_logic, Logic::or_));
	case 412:
		return logic(RCK(op_logic, Logic::orc));
	case 316:
		return logic(RCK(op_logic, Logic::xor_));
	case 476:
		return logic(RCK(op_logic, Logic::nand));
	case 124:
		return logic(RCK(op_logic, Logic::nor));
	case 284:
		return logic(RCK(op_logic, Logic::eqv));
	case 26:
		return logic(RCK(op_unary, Unary::cntlzw));
	case 954:
		return logic(RCK(op_unary, Unary::extsb));
	case 922:
		return logic(RCK(op_unary, Unary::extsh));
	case 24:
		return logic(RCK(op_shift, Shift::slw));
	case 536:
		return logic(RCK(op_shift, Shift::srw));
	case 792:
		return logic(RCK(op_shift, Shift::sraw));
	case 824:
		return logic(RCK(op_shift, Shift::srawi));
	case 0:
		i.fn = op_cmp;
		i.d = uint8_t(op_rd(w) >> 2);
		return true;
	case 32:
		i.fn = op_cmpl;
		i.d = uint8_t(op_rd(w) >> 2);
		return true;
	case 4:
		i.fn = op_tw;
		return true;
	case 19:
		i.fn = op_mfcr;
		return true;
	case 144:
		i.fn = op_mtcrf;
		i.imm = 0;
		for (unsigned f = 0; f < 8; f++)
			if ((w >> (19 - f)) & 1)
				i.imm |= 0xf0000000u >> (4 * f);
		return true;
	case 512:
		i.fn = op_mcrxr;
		i.d = uint8_t(op_rd(w) >> 2);
		return true;
	default:
		return false;
	}
}

// CR logic and mcrf live in opcode 19 beside the branches; the branch
// decoder calls this for them.
bool decode_cr_logic(uint32_t w, Insn &i)
{
	unsigned xo = op_xo10(w);
	// Truth tables indexed by 2*A + B: bit0 = f(0,0), bit1 = f(0,1),
	// bit2 = f(1,0), bit3 = f(1,1).
	uint32_t table;
	switch (xo) {
	case 257: // crand
		table = 0x8;
		break;
	case 129: // crandc: A & ~B
		table = 0x4;
		break;
	case 289: // creqv
		table = 0x9;
		break;
	case 225: // crnand
		table = 0x7;
		break;
	case 33: // crnor
		table = 0x1;
		break;
	case 449: // cror
		table = 0xe;
		break;
	case 417: // crorc: A | ~B
		table = 0xd;
		break;
	case 193: // crxor
		table = 0x6;
		break;
	case 0:
		i.fn = op_mcrf;
		i.d = uint8_t(op_rd(w) >> 2);
		i.a = uint8_t(op_ra(w) >> 2);
		return true;
	default:
		return false;
	}
	i.fn = op_crlogic;
	i.imm = table;
	return true;
}

// Fuses each pair of neighbouring simple operations in a decoded line: the
// first's record runs both. The second keeps its own handler for a run
// that starts there.
void fuse_line(Line &l)
{
	// The handlers as decoded: the pairs are chosen from them.
	Handler alone[LINE_INSNS + 1];
	for (unsigned k = 0; k <= LINE_INSNS; k++)
		alone[k] = l.insn[k].fn;
	for (unsigned k = 0; k + 1 < LINE_INSNS; k++) {
		Insn &i = l.insn[k], &j = l.insn[k + 1];
		int x = alu_kind(alone[k]), y = alu_kind(alone[k + 1]), bo = plain_bc_bo(j.raw);
		unsigned reach = unsigned(reach_of(l, j));
		if (x >= 0 && bo >= 0 && (bo & 0x14) == 0x10) {
			i.fn =
			    alu_bdnz[REACHES * (2 * unsigned(x) + ((bo & 0x02) ? 1 : 0)) + reach];
			i.paired = 1;
			continue;
		}
		int cmp = cmp_kind(alone[k]);
		unsigned bi = op_ra(j.raw);
		unsigned field = cmp == int(ANDI_RC) ? 0 : i.d;
		if (cmp >= 0 && (bo == 0x0c || bo == 0x04) && bi / 4 == field) {
			i.fn = cmp_branches[REACHES * (8 * unsigned(cmp) + (bo == 0x0c ? 4 : 0) +
						       bi % 4) +
					    reach];
			i.paired = 1;
			continue;
		}
		if (y < 0)
			continue;
		if (Handler f = load_alu_pair(alone[k], unsigned(y), j.a == i.d, j.b == i.d)) {
			i.fn = f;
			i.paired = 1;
			continue;
		}
		if (x < 0)
			continue;
		// A flag the second's kind does not read selects the same code.
		// The record after the pair: the sentinel, or one that will run
		// a simple operation or compare (alone or with its neighbour).
		const Insn &n = l.insn[k + 2];
		bool leave_pc = k + 2 == LINE_INSNS || n.paired > 1 ||
				alu_kind(alone[k + 2]) >= 0 || cmp_kind(alone[k + 2]) >= 0;
		i.fn = alu_pairs[8 * (unsigned(x) * ALU_KINDS + unsigned(y)) + (leave_pc ? 4 : 0) +
				 (j.a == i.d ? 2 : 0) + (j.b == i.d ? 1 : 0)];
		i.paired = 1;
	}
}

} // namespace sim
