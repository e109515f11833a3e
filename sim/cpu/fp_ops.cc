// The scalar floating-point instructions of the 750CL: loads and stores,
// arithmetic and the fused forms, fres/frsqrte, fsel, frsp, fctiw(z),
// compares, moves, and the FPSCR instructions, with precise enabled
// exceptions when MSR[FE0|FE1] is set.
#include "fp.h"

namespace sim
{

bool Core::fp_check_enabled()
{
	if ((r.fpscr & fpscr::FEX) && (msr & (msr::FE0 | msr::FE1)))
		return program(program::FP);
	return false;
}

namespace
{

inline uint64_t &fpr(Core &c, unsigned n)
{
	return c.r.fpr[n].ps0;
}

// Ends an FPSCR-changing instruction: CR1 for record forms, then a precise
// program check if an enabled exception is now pending.
inline bool fp_done(Core &c, const Insn &i)
{
	if (i.raw & 1)
		set_cr1(c);
	if (c.fp_check_enabled())
		return true;
	return false;
}

// With paired singles enabled (HID2[PSE]), a single-precision load or
// result goes to both halves of the target.
inline void single_to_both(Core &c, unsigned d)
{
	if (c.hid2 & hid2::PSE)
		c.r.fpr[d].ps1 = c.r.fpr[d].ps0;
}

// ---- loads and stores: imm = displacement ----

template <bool X, bool U>
inline uint32_t fp_ea(const Core &c, const Insn &i)
{
	uint32_t base = U ? c.r.gpr[i.a] : ra0(c, i);
	return base + (X ? c.r.gpr[i.b] : i.imm);
}

template <bool DOUBLE, bool X, bool U>
bool op_lf(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	if (!fp_enabled(c))
		return c.fp_unavailable();
	uint32_t ea = fp_ea<X, U>(c, i);
	if (ea & 3)
		return c.alignment(ea, i.raw);
	uint64_t v;
	if (DOUBLE) {
		if (!c.load<8>(ea, v))
			return true;
		fpr(c, i.d) = v;
	} else {
		if (!c.load<4>(ea, v))
			return true;
		fpr(c, i.d) = single_to_double(uint32_t(v));
		single_to_both(c, i.d);
	}
	if (U)
		c.r.gpr[i.a] = ea;
	NEXT_AFTER_ACCESS(c, i);
}

template <bool DOUBLE, bool X, bool U>
bool op_stf(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	if (!fp_enabled(c))
		return c.fp_unavailable();
	uint32_t ea = fp_ea<X, U>(c, i);
	if (ea & 3)
		return c.alignment(ea, i.raw);
	uint64_t v = fpr(c, i.d);
	bool ok = DOUBLE ? c.store<8>(ea, v) : c.store<4>(ea, double_to_single_bits(v));
	if (!ok)
		return true;
	if (U)
		c.r.gpr[i.a] = ea;
	NEXT_AFTER_ACCESS(c, i);
}

bool op_stfiwx(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	if (!fp_enabled(c))
		return c.fp_unavailable();
	uint32_t ea = ra0(c, i) + c.r.gpr[i.b];
	if (ea & 3)
		return c.alignment(ea, i.raw);
	if (!c.store<4>(ea, uint32_t(fpr(c, i.d))))
		return true;
	NEXT_AFTER_ACCESS(c, i);
}

// ---- arithmetic: d = frD, a = frA, b = frB, c = frC ----

template <FOp OP, bool SINGLE>
bool op_farith(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	if (!fp_enabled(c))
		return c.fp_unavailable();
	FpResult res = fp_arith(OP, SINGLE, fpr(c, i.a), fpr(c, i.b), fpr(c, i.c),
				c.r.fpscr & fpscr::RESULT_MODE);
	if (fp_commit(c, res, fpr(c, i.d)) && SINGLE)
		single_to_both(c, i.d);
	if (fp_done(c, i))
		return true;
	NEXT(c, i);
}

bool op_frsp(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	if (!fp_enabled(c))
		return c.fp_unavailable();
	if (fp_commit(c, fp_round_single(fpr(c, i.b), c.r.fpscr & fpscr::RESULT_MODE), fpr(c, i.d)))
		single_to_both(c, i.d);
	if (fp_done(c, i))
		return true;
	NEXT(c, i);
}

// fres (single) and frsqrte (double).
template <bool RSQRT>
bool op_festimate(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	if (!fp_enabled(c))
		return c.fp_unavailable();
	FpResult res = fp_estimate(fpr(c, i.b), RSQRT, !RSQRT, c.r.fpscr & fpscr::RESULT_MODE);
	if (fp_commit(c, res, fpr(c, i.d)) && !RSQRT)
		single_to_both(c, i.d);
	if (fp_done(c, i))
		return true;
	NEXT(c, i);
}

bool op_fsel(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	if (!fp_enabled(c))
		return c.fp_unavailable();
	uint64_t a = fpr(c, i.a);
	bool ge = !is_nan(a) && (is_zero(a) || !(a >> 63));
	fpr(c, i.d) = ge ? fpr(c, i.c) : fpr(c, i.b);
	if (i.raw & 1)
		set_cr1(c);
	NEXT(c, i);
}

enum class Move { fmr, fneg, fabs, fnabs };

template <Move M>
bool op_fmove(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	if (!fp_enabled(c))
		return c.fp_unavailable();
	uint64_t b = fpr(c, i.b);
	constexpr uint64_t S = 0x8000000000000000ull;
	uint64_t v = M == Move::fmr    ? b
		     : M == Move::fneg ? b ^ S
		     : M == Move::fabs ? b & ~S
				       : b | S;
	fpr(c, i.d) = v;
	if (i.raw & 1)
		set_cr1(c);
	NEXT(c, i);
}

// fctiw and fctiwz: the word in the low half; the high half holds
// 0xfff80000 as on the 750CL.
template <bool Z>
bool op_fctiw(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	using namespace fpscr;
	if (!fp_enabled(c))
		return c.fp_unavailable();
	uint64_t b = fpr(c, i.b);
	FpResult res{};
	uint32_t w;
	if (is_nan(b)) {
		res.exc = VXCVI | (is_snan(b) ? VXSNAN : 0);
		w = 0x80000000;
	} else {
		double d = dval(b), rd = 0;
		// The host rounds to nearest even unless told otherwise.
		switch (Z ? 1 : c.r.fpscr & RN) {
		case 0:
			rd = std::nearbyint(d);
			break;
		case 1:
			rd = std::trunc(d);
			break;
		case 2:
			rd = std::ceil(d);
			break;
		default:
			rd = std::floor(d);
			break;
		}
		if (rd > 2147483647.0) {
			res.exc = VXCVI;
			w = 0x7fffffff;
		} else if (rd < -2147483648.0) {
			res.exc = VXCVI;
			w = 0x80000000;
		} else {
			w = uint32_t(int32_t(rd));
			if (rd != d) {
				res.exc = XX;
				res.fi = true;
				res.fr = std::fabs(rd) > std::fabs(d);
			}
		}
	}
	res.v = 0xfff8000000000000ull | w;
	// FPRF is undefined after a conversion: a QNaN's class after an invalid
	// operation, else left as it was.
	res.fprf = (res.exc & VXCVI) ? 0x11 : (c.r.fpscr & FPRF) >> 12;
	fp_commit(c, res, fpr(c, i.d));
	if (fp_done(c, i))
		return true;
	NEXT(c, i);
}

template <bool ORDERED>
bool op_fcmp(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	if (!fp_enabled(c))
		return c.fp_unavailable();
	fp_compare(c, fpr(c, i.a), fpr(c, i.b), ORDERED, i.d >> 2);
	if (c.fp_check_enabled())
		return true;
	NEXT(c, i);
}

// ---- FPSCR ----

bool op_mffs(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	if (!fp_enabled(c))
		return c.fp_unavailable();
	fpr(c, i.d) = 0xfff8000000000000ull | c.r.fpscr;
	if (i.raw & 1)
		set_cr1(c);
	NEXT(c, i);
}

// FEX and VX are summaries: they follow the other bits, never the written
// value.
bool fpscr_write(Core &c, const Insn &i, uint32_t v, uint32_t mask)
{
	using namespace fpscr;
	mask &= ~(FEX | VX | 0x800); // 0x800 is reserved
	uint32_t old = c.r.fpscr;
	uint32_t nv = (old & ~mask) | (v & mask);
	c.r.fpscr = fpscr_summary(nv);
	return fp_done(c, i);
}

bool op_mtfsf(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	if (!fp_enabled(c))
		return c.fp_unavailable();
	if (fpscr_write(c, i, uint32_t(fpr(c, i.b)), i.imm))
		return true;
	NEXT(c, i);
}

bool op_mtfsfi(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	if (!fp_enabled(c))
		return c.fp_unavailable();
	unsigned field = i.d >> 2;
	uint32_t v = ((i.raw >> 12) & 0xf) << (28 - 4 * field);
	if (fpscr_write(c, i, v, 0xf0000000u >> (4 * field)))
		return true;
	NEXT(c, i);
}

template <bool SET>
bool op_mtfsb(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	if (!fp_enabled(c))
		return c.fp_unavailable();
	uint32_t bit = 0x80000000u >> i.d;
	if (bit & (fpscr::FEX | fpscr::VX | 0x800)) { // summaries; 0x800 is reserved
		if (fp_done(c, i))
			return true;
		NEXT(c, i);
	}
	if (SET) {
		if (bit & fpscr::EXC_ALL)
			fpscr_raise(c, bit);
		else
			c.r.fpscr = fpscr_summary(c.r.fpscr | bit);
	} else {
		c.r.fpscr = fpscr_summary(c.r.fpscr & ~bit);
	}
	if (fp_done(c, i))
		return true;
	NEXT(c, i);
}

// mcrfs copies a field to CR and clears the exception bits copied.
bool op_mcrfs(Core &c, const Insn &i, [[maybe_unused]] uint32_t at)
{
	if (!fp_enabled(c))
		return c.fp_unavailable();
	unsigned src = i.a >> 2;
	uint32_t field = (c.r.fpscr >> (28 - 4 * src)) & 0xf;
	set_cr_field(c, i.d >> 2, field);
	uint32_t clear = (0xf0000000u >> (4 * src)) & (fpscr::FX | fpscr::EXC_ALL);
	c.r.fpscr = fpscr_summary(c.r.fpscr & ~clear);
	if (c.fp_check_enabled())
		return true;
	NEXT(c, i);
}

template <FOp OP>
Handler arith_handler(bool single)
{
	return single ? op_farith<OP, true> : op_farith<OP, false>;
}

} // namespace

bool decode_fp(uint32_t w, Insn &i)
{
	unsigned op = w >> 26;
	i.imm = op_simm(w);
	switch (op) {
	case 48:
		i.fn = op_lf<false, false, false>;
		return true;
	case 49:
		i.fn = op_lf<false, false, true>;
		return true;
	case 50:
		i.fn = op_lf<true, false, false>;
		return true;
	case 51:
		i.fn = op_lf<true, false, true>;
		return true;
	case 52:
		i.fn = op_stf<false, false, false>;
		return true;
	case 53:
		i.fn = op_stf<false, false, true>;
		return true;
	case 54:
		i.fn = op_stf<true, false, false>;
		return true;
	case 55:
		i.fn = op_stf<true, false, true>;
		return true;
	case 31:
		switch (op_xo10(w)) {
		case 535:
			i.fn = op_lf<false, true, false>;
			return true;
		case 567:
			i.fn = op_lf<false, true, true>;
			return true;
		case 599:
			i.fn = op_lf<true, true, false>;
			return true;
		case 631:
			i.fn = op_lf<true, true, true>;
			return true;
		case 663:
			i.fn = op_stf<false, true, false>;
			return true;
		case 695:
			i.fn = op_stf<false, true, true>;
			return true;
		case 727:
			i.fn = op_stf<true, true, false>;
			return true;
		case 759:
			i.fn = op_stf<true, true, true>;
			return true;
		case 983:
			i.fn = op_stfiwx;
			return true;
		default:
			return false;
		}
	case 59:
	case 63:
		break;
	default:
		return false;
	}
	bool single = op == 59;
	switch ((w >> 1) & 31) {
	case 18:
		i.fn = arith_handler<FOp::div>(single);
		return true;
	case 20:
		i.fn = arith_handler<FOp::sub>(single);
		return true;
	case 21:
		i.fn = arith_handler<FOp::add>(single);
		return true;
	case 25:
		i.fn = arith_handler<FOp::mul>(single);
		return true;
	case 28:
		i.fn = arith_handler<FOp::msub>(single);
		return true;
	case 29:
		i.fn = arith_handler<FOp::madd>(single);
		return true;
	case 30:
		i.fn = arith_handler<FOp::nmsub>(single);
		return true;
	case 31:
		i.fn = arith_handler<FOp::nmadd>(single);
		return true;
	case 24:
		if (!single)
			return false;
		i.fn = op_festimate<false>;
		return true;
	case 23:
		if (single)
			return false;
		i.fn = op_fsel;
		return true;
	case 26:
		if (single)
			return false;
		i.fn = op_festimate<true>;
		return true;
	default:
		break;
	}
	if (single)
		return false;
	switch (op_xo10(w)) {
	case 0:
		i.fn = op_fcmp<false>;
		return true;
	case 32:
		i.fn = op_fcmp<true>;
		return true;
	case 12:
		i.fn = op_frsp;
		return true;
	case 14:
		i.fn = op_fctiw<false>;
		return true;
	case 15:
		i.fn = op_fctiw<true>;
		return true;
	case 38:
		i.fn = op_mtfsb<true>;
		return true;
	case 70:
		i.fn = op_mtfsb<false>;
		return true;
	case 40:
		i.fn = op_fmove<Move::fneg>;
		return true;
	case 72:
		i.fn = op_fmove<Move::fmr>;
		return true;
	case 136:
		i.fn = op_fmove<Move::fnabs>;
		return true;
	case 264:
		i.fn = op_fmove<Move::fabs>;
		return true;
	case 64:
		i.fn = op_mcrfs;
		return true;
	case 134:
		i.fn = op_mtfsfi;
		return true;
	case 583:
		i.fn = op_mffs;
		return true;
	case 711: {
		uint32_t fm = (w >> 17) & 0xff, mask = 0;
		for (unsigned f = 0; f < 8; f++)
			if (fm & (0x80 >> f))
				mask |= 0xf0000000u >> (4 * f);
		i.imm = mask;
		i.fn = op_mtfsf;
		return true;
	}
	default:
		return false;
	}
}

} // namespace sim
