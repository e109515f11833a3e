// Paired singles (HID2[PSE]) and the quantised loads and stores
// (HID2[LSQE]): each FPR holds ps0 and ps1, both kept in double format and
// rounded to single by the arithmetic. psq_l/psq_st convert through the GQR
// selected by the instruction: type 0 single, 4 u8, 5 u16, 6 s8, 7 s16,
// scaled by 2^-scale on loads and 2^scale on stores (6-bit signed scales),
// stores saturating.
#include "fp.h"

namespace sim
{

namespace
{

inline Fpr &fpr2(Core &c, unsigned n)
{
	return c.r.fpr[n];
}

// Handlers here ask this first and raise the illegal-instruction case before they look at
// fp_enabled, so with PSE clear the encoding counts as illegal whether or not floating point is
// on.
inline bool ps_enabled(Core &c)
{
	return c.hid2 & hid2::PSE;
}

// Sign-extends the low six bits, giving -32 to 31: 0x1f is 31, 0x20 is -32 and 0x3f is -1. The
// mask is here so that callers can pass a GQR shifted down with other fields still above the
// scale.
int scale_of(uint32_t field)
{
	int s = int(field & 0x3f);
	return s >= 32 ? s - 64 : s;
}

// Bytes per element, which is also the distance in memory from ps0 to ps1.
unsigned type_size(unsigned type)
{
	return type == 0 ? 4 : (type == 4 || type == 6) ? 1 : 2;
}

// The casts pick width and sign from the low bits of `raw`. For type 6, raw 0xc0 with scale 6 is
// -64 * 2^-6 = -1.0. A 16-bit integer scaled by at most 2^32 either way is exact in a double, so
// nothing is rounded here. Singles ignore the scale.
uint64_t dequantise(uint32_t raw, unsigned type, int scale)
{
	double v;
	switch (type) {
	case 0:
		return single_to_double(raw);
	case 4:
		v = double(uint8_t(raw));
		break;
	case 5:
		v = double(uint16_t(raw));
		break;
	case 6:
		v = double(int8_t(raw));
		break;
	case 7:
		v = double(int16_t(raw));
		break;
	default: // types 1-3 are reserved: read as single
		return single_to_double(raw);
	}
	return dbits(std::ldexp(v, -scale));
}

// The result sits in the low bytes in two's complement, and singles ignore the scale. For type 4
// with scale 4, 20.0 scales to 320 and saturates to 255; for type 6 with scale 0, -1.5 truncates
// to -1.
uint32_t quantise(uint64_t bits, unsigned type, int scale)
{
	if (type == 0 || (type >= 1 && type <= 3))
		return double_to_single_bits(bits);
	// A NaN must go here: it would pass both limit comparisons below as false and reach the
	// integer conversion, which is undefined for it. Clamping before that conversion keeps large
	// values and infinities in range for the same reason.
	double v = is_nan(bits) ? 0 : std::ldexp(dval(bits), scale);
	double lo = type == 4 || type == 5 ? 0 : type == 6 ? -128 : -32768;
	double hi = type == 4 ? 255 : type == 5 ? 65535 : type == 6 ? 127 : 32767;
	v = v < lo ? lo : v > hi ? hi : std::trunc(v);
	return uint32_t(int32_t(v));
}

// The fields of a quantised access: D forms carry W (bit 16) and I (bits
// 17-19) beside a 12-bit displacement, indexed forms W (bit 21) and I (bits
// 22-24); the GQR gives the type and scale for the direction.
struct Quant {
	uint32_t ea;
	bool w;
	unsigned type, size;
	int scale;
};

// X selects the indexed form, U the update form. An update form reads rA even when it is register
// 0, while the others take 0 as the base then.
template <bool X, bool U>
Quant quant(const Core &c, const Insn &i, bool load)
{
	uint32_t ea = (U ? c.r.gpr[i.a] : ra0(c, i)) + (X ? c.r.gpr[i.b] : i.imm);
	// PowerPC counts bits from the most significant end, so bit n is reached by a shift of 31 - n:
	// bit 16 by 15, bit 21 by 10.
	bool w = X ? (i.raw >> 10) & 1 : (i.raw >> 15) & 1;
	uint32_t g = c.gqr[X ? (i.raw >> 7) & 7 : (i.raw >> 12) & 7];
	// The upper half of the GQR describes loads, the lower half stores. With 0x07040000 a load has
	// type 4 (u8) and scale 7, and a store has type 0 (single).
	unsigned type = load ? (g >> 16) & 7 : g & 7;
	int scale = scale_of(load ? g >> 24 : g >> 8);
	return Quant{ea, w, type, type_size(type), scale};
}

// psq_l/psq_lu: d = frD, a = rA, imm = 12-bit displacement.
template <bool X, bool U>
bool op_psq_l(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	if (!ps_enabled(c) || !(c.hid2 & hid2::LSQE))
		return c.illegal();
	if (!fp_enabled(c))
		return c.fp_unavailable();
	Quant q = quant<X, U>(c, i, true);
	uint32_t ea = q.ea;
	bool w = q.w;
	unsigned type = q.type, sz = q.size;
	int scale = q.scale;
	uint64_t v0, v1 = 0;
	// Both elements go to locals first, so a failure on the second leaves the target register and
	// rA as they were, and the instruction can be restarted.
	bool ok = sz == 4 ? c.load<4>(ea, v0) : sz == 2 ? c.load<2>(ea, v0) : c.load<1>(ea, v0);
	if (ok && !w)
		ok = sz == 4   ? c.load<4>(ea + 4, v1)
		     : sz == 2 ? c.load<2>(ea + 2, v1)
			       : c.load<1>(ea + 1, v1);
	if (!ok)
		return true;
	Fpr &d = fpr2(c, i.d);
	d.ps0 = dequantise(uint32_t(v0), type, scale);
	// With W set only one element is read, and ps1 becomes 1.0 (the constant is its double bit
	// pattern).
	d.ps1 = w ? 0x3ff0000000000000ull : dequantise(uint32_t(v1), type, scale);
	// rA is written last, once no access can fail any more.
	if (U)
		c.r.gpr[i.a] = ea;
	NEXT_AFTER_ACCESS(c, i);
}

template <bool X, bool U>
bool op_psq_st(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	if (!ps_enabled(c) || !(c.hid2 & hid2::LSQE))
		return c.illegal();
	if (!fp_enabled(c))
		return c.fp_unavailable();
	Quant q = quant<X, U>(c, i, false);
	uint32_t ea = q.ea;
	bool w = q.w;
	unsigned type = q.type, sz = q.size;
	int scale = q.scale;
	// For a store the `d` field names the source register.
	const Fpr &s = fpr2(c, i.d);
	uint32_t q0 = quantise(s.ps0, type, scale), q1 = quantise(s.ps1, type, scale);
	// Both elements are checked before either is written.
	Translation t;
	// The second probe is the last byte of the pair: for halfwords at 0x1ffe it tests 0x2001, on
	// the next page. A fault there thus comes before the first element has changed memory. The
	// translation itself is unused, as the stores take the effective address.
	if (!c.data_pa(ea, Access::write, t) ||
	    (!w && !c.data_pa(ea + 2 * sz - 1, Access::write, t)))
		return true;
	bool ok = sz == 4 ? c.store<4>(ea, q0) : sz == 2 ? c.store<2>(ea, q0) : c.store<1>(ea, q0);
	if (ok && !w)
		ok = sz == 4   ? c.store<4>(ea + 4, q1)
		     : sz == 2 ? c.store<2>(ea + 2, q1)
			       : c.store<1>(ea + 1, q1);
	if (!ok)
		return true;
	if (U)
		c.r.gpr[i.a] = ea;
	NEXT_AFTER_ACCESS(c, i);
}

// Arithmetic on both halves, rounded to single; FPSCR takes both halves'
// exceptions and ps0's class.
enum class Pair { plain, sum0, sum1, muls0, muls1, madds0, madds1 };

// OP matters only for Pair::plain; the other cases name their operation themselves.
template <FOp OP, Pair P>
bool op_ps_arith(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	if (!ps_enabled(c))
		return c.illegal();
	if (!fp_enabled(c))
		return c.fp_unavailable();
	const Fpr a = fpr2(c, i.a), b = fpr2(c, i.b), cc = fpr2(c, i.c);
	unsigned mode = c.r.fpscr & fpscr::RESULT_MODE;
	FpResult r0{}, r1{};
	bool keep0 = false, keep1 = false;
	switch (P) {
	case Pair::plain:
		r0 = fp_arith(OP, true, a.ps0, b.ps0, cc.ps0, mode);
		r1 = fp_arith(OP, true, a.ps1, b.ps1, cc.ps1, mode);
		break;
	case Pair::sum0:
		// Both sums add ps0 of A to ps1 of B and take the other half from C. With A = (1, 2), B =
		// (3, 4), C = (7, 8), sum0 gives (5, 8) and sum1 gives (7, 5).
		r0 = fp_arith(FOp::add, true, a.ps0, b.ps1, 0, mode);
		keep1 = true;
		break;
	case Pair::sum1:
		r1 = fp_arith(FOp::add, true, a.ps0, b.ps1, 0, mode);
		keep0 = true;
		break;
	case Pair::muls0:
	case Pair::muls1: {
		// One half of C multiplies both halves of A. The multiplier is fp_arith's third operand,
		// so the unused B is passed as 0.
		uint64_t s = P == Pair::muls0 ? cc.ps0 : cc.ps1;
		r0 = fp_arith(FOp::mul, true, a.ps0, 0, s, mode);
		r1 = fp_arith(FOp::mul, true, a.ps1, 0, s, mode);
		break;
	}
	case Pair::madds0:
	case Pair::madds1: {
		uint64_t s = P == Pair::madds0 ? cc.ps0 : cc.ps1;
		r0 = fp_arith(FOp::madd, true, a.ps0, b.ps0, s, mode);
		r1 = fp_arith(FOp::madd, true, a.ps1, b.ps1, s, mode);
		break;
	}
	}
	// FPSCR gets both halves' exceptions and the computed ps0 (or, for
	// ps_sum1, ps1) class; an enabled invalid or zero-divide exception
	// leaves the target alone.
	FpResult head = keep0 ? r1 : r0;
	// Merging the exceptions makes one commit decide for the pair: an enabled exception in either
	// half keeps both halves from being written.
	head.exc = (keep0 ? 0 : r0.exc) | (keep1 ? 0 : r1.exc);
	uint64_t scratch;
	if (fp_commit(c, head, scratch)) {
		Fpr &d = fpr2(c, i.d);
		d.ps0 = keep0 ? cc.ps0 : r0.v;
		d.ps1 = keep1 ? cc.ps1 : r1.v;
	}
	// This follows the commit, so CR1 reflects this instruction's exceptions, and precedes the
	// check below, so CR1 is set even when that check ends the line.
	if (i.raw & 1)
		set_cr1(c);
	if (c.fp_check_enabled())
		return true;
	NEXT(c, i);
}

// For the merges the first digit picks the half of A that becomes ps0, the second the half of B
// that becomes ps1.
enum class PMove { mr, neg, abs, nabs, m00, m01, m10, m11, sel };

template <PMove M>
bool op_ps_move(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	if (!ps_enabled(c))
		return c.illegal();
	if (!fp_enabled(c))
		return c.fp_unavailable();
	const Fpr a = fpr2(c, i.a), b = fpr2(c, i.b), cc = fpr2(c, i.c);
	// Sign changes work on the bit pattern, so NaNs pass through with their payload and FPSCR is
	// not touched; hence no exception check at the end.
	constexpr uint64_t S = 0x8000000000000000ull;
	Fpr &d = fpr2(c, i.d);
	// Negative zero counts as at least zero and a NaN does not: A = (-0.0, NaN) selects ps0 from C
	// and ps1 from B.
	auto ge0 = [](uint64_t v) { return !is_nan(v) && (is_zero(v) || !(v >> 63)); };
	switch (M) {
	case PMove::mr:
		d = b;
		break;
	case PMove::neg:
		d = Fpr{b.ps0 ^ S, b.ps1 ^ S};
		break;
	case PMove::abs:
		d = Fpr{b.ps0 & ~S, b.ps1 & ~S};
		break;
	case PMove::nabs:
		d = Fpr{b.ps0 | S, b.ps1 | S};
		break;
	case PMove::m00:
		d = Fpr{a.ps0, b.ps0};
		break;
	case PMove::m01:
		d = Fpr{a.ps0, b.ps1};
		break;
	case PMove::m10:
		d = Fpr{a.ps1, b.ps0};
		break;
	case PMove::m11:
		d = Fpr{a.ps1, b.ps1};
		break;
	case PMove::sel:
		d = Fpr{ge0(a.ps0) ? cc.ps0 : b.ps0, ge0(a.ps1) ? cc.ps1 : b.ps1};
		break;
	}
	if (i.raw & 1)
		set_cr1(c);
	NEXT(c, i);
}

// Estimates on both halves, rounded to single.
template <bool RSQRT>
bool op_ps_estimate(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	if (!ps_enabled(c))
		return c.illegal();
	if (!fp_enabled(c))
		return c.fp_unavailable();
	const Fpr b = fpr2(c, i.b);
	unsigned mode = c.r.fpscr & fpscr::RESULT_MODE;
	// As in the arithmetic, one commit covers both halves: ps0's result carries the exceptions of
	// both.
	FpResult r0 = fp_estimate(b.ps0, RSQRT, true, mode),
		 r1 = fp_estimate(b.ps1, RSQRT, true, mode);
	r0.exc |= r1.exc;
	uint64_t scratch;
	if (fp_commit(c, r0, scratch))
		fpr2(c, i.d) = Fpr{r0.v, r1.v};
	if (i.raw & 1)
		set_cr1(c);
	if (c.fp_check_enabled())
		return true;
	NEXT(c, i);
}

// ps_cmpu0/ps_cmpo0/ps_cmpu1/ps_cmpo1: d = crfD << 2.
template <bool ORDERED, bool HIGH>
bool op_ps_cmp(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	if (!ps_enabled(c))
		return c.illegal();
	if (!fp_enabled(c))
		return c.fp_unavailable();
	const Fpr &a = fpr2(c, i.a), &b = fpr2(c, i.b);
	// The shift recovers the CR field number: crfD 6 arrives as d = 24. A NaN operand can raise an
	// invalid operation, hence the check that follows.
	fp_compare(c, HIGH ? a.ps1 : a.ps0, HIGH ? b.ps1 : b.ps0, ORDERED, i.d >> 2);
	if (c.fp_check_enabled())
		return true;
	NEXT(c, i);
}

} // namespace

// Opcode 4 is matched on 6, then 5, then 10 bits of extended opcode, because the shorter ones
// share the word with operand fields. The low five bits of the 10-bit codes listed are 0, 8 or 16,
// which no earlier case uses, so the levels do not shadow one another.
bool decode_paired(uint32_t w, Insn &i)
{
	unsigned op = w >> 26;
	if (op == 56 || op == 57 || op == 60 || op == 61) {
		i.imm = uint32_t(int32_t(w << 20) >> 20);
		if (op == 56)
			i.fn = op_psq_l<false, false>;
		else if (op == 57)
			i.fn = op_psq_l<false, true>;
		else if (op == 60)
			i.fn = op_psq_st<false, false>;
		else
			i.fn = op_psq_st<false, true>;
		return true;
	}
	if (op != 4)
		return false;
	// The four bits above these hold W and I, so they must stay out of the match. Adding 32 to a
	// code selects its update form.
	switch ((w >> 1) & 0x3f) { // indexed quantised forms: bits 25-30
	case 6:
		i.fn = op_psq_l<true, false>;
		return true;
	case 38:
		i.fn = op_psq_l<true, true>;
		return true;
	case 7:
		i.fn = op_psq_st<true, false>;
		return true;
	case 39:
		i.fn = op_psq_st<true, true>;
		return true;
	default:
		break;
	}
	// Only five bits can be tested here, since the five above them are the rC field.
	switch ((w >> 1) & 31) {
	case 18:
		i.fn = op_ps_arith<FOp::div, Pair::plain>;
		return true;
	case 20:
		i.fn = op_ps_arith<FOp::sub, Pair::plain>;
		return true;
	case 21:
		i.fn = op_ps_arith<FOp::add, Pair::plain>;
		return true;
	case 25:
		i.fn = op_ps_arith<FOp::mul, Pair::plain>;
		return true;
	case 28:
		i.fn = op_ps_arith<FOp::msub, Pair::plain>;
		return true;
	case 29:
		i.fn = op_ps_arith<FOp::madd, Pair::plain>;
		return true;
	case 30:
		i.fn = op_ps_arith<FOp::nmsub, Pair::plain>;
		return true;
	case 31:
		i.fn = op_ps_arith<FOp::nmadd, Pair::plain>;
		return true;
	case 10:
		i.fn = op_ps_arith<FOp::add, Pair::sum0>;
		return true;
	case 11:
		i.fn = op_ps_arith<FOp::add, Pair::sum1>;
		return true;
	case 12:
		i.fn = op_ps_arith<FOp::mul, Pair::muls0>;
		return true;
	case 13:
		i.fn = op_ps_arith<FOp::mul, Pair::muls1>;
		return true;
	case 14:
		i.fn = op_ps_arith<FOp::madd, Pair::madds0>;
		return true;
	case 15:
		i.fn = op_ps_arith<FOp::madd, Pair::madds1>;
		return true;
	case 23:
		i.fn = op_ps_move<PMove::sel>;
		return true;
	case 24:
		i.fn = op_ps_estimate<false>;
		return true;
	case 26:
		i.fn = op_ps_estimate<true>;
		return true;
	default:
		break;
	}
	// These forms have no rC, so all ten bits count. Among the compares 32 means ordered and 64
	// means ps1; among the merges from 528 on, 32 takes ps1 of B and 64 takes ps1 of A.
	switch (op_xo10(w)) {
	case 0:
		i.fn = op_ps_cmp<false, false>;
		return true;
	case 32:
		i.fn = op_ps_cmp<true, false>;
		return true;
	case 64:
		i.fn = op_ps_cmp<false, true>;
		return true;
	case 96:
		i.fn = op_ps_cmp<true, true>;
		return true;
	case 40:
		i.fn = op_ps_move<PMove::neg>;
		return true;
	case 72:
		i.fn = op_ps_move<PMove::mr>;
		return true;
	case 136:
		i.fn = op_ps_move<PMove::nabs>;
		return true;
	case 264:
		i.fn = op_ps_move<PMove::abs>;
		return true;
	case 528:
		i.fn = op_ps_move<PMove::m00>;
		return true;
	case 560:
		i.fn = op_ps_move<PMove::m01>;
		return true;
	case 592:
		i.fn = op_ps_move<PMove::m10>;
		return true;
	case 624:
		i.fn = op_ps_move<PMove::m11>;
		return true;
	default:
		// `i.fn` has not been set on this path, so the word is left for another decoder to claim.
		return false;
	}
}

} // namespace sim
