// IEEE arithmetic as the 750CL's FPU does it: operand NaN selection and
// quieting, invalid-operation kinds, the default QNaN, tininess detected
// before rounding, FR and FI, single-precision results rounded once, and the
// exponent-adjusted results of an enabled overflow or underflow. The host
// computes under the guest rounding mode; its flags are mapped to FPSCR
// bits.
#include "fp.h"

namespace sim
{

namespace
{

constexpr uint64_t DBL_MIN_BITS = 0x0010000000000000ull;
constexpr double FLT_MIN_D = 1.17549435082228750797e-38;
} // namespace

// A NaN result rounded to single keeps the top of its fraction.
static uint64_t nan_to_single(uint64_t u)
{
	return u & 0xffffffffe0000000ull;
}

// Computes op on doubles (or single-rounded), with host flags.
static double compute(FOp op, bool single, double a, double b, double c, unsigned rn,
		      unsigned &flags)
{
	double r = 0;
	bool fused = op == FOp::madd || op == FOp::msub || op == FOp::nmadd || op == FOp::nmsub;
	if (!(single && fused))
		flags = host_op(rn, [&] {
			switch (op) {
			case FOp::add:
				r = a + b;
				break;
			case FOp::sub:
				r = a - b;
				break;
			case FOp::mul:
				r = a * c;
				break;
			case FOp::div:
				r = a / b;
				break;
			case FOp::madd:
			case FOp::nmadd:
				r = std::fma(a, c, b);
				break;
			case FOp::msub:
			case FOp::nmsub:
				r = std::fma(a, c, -b);
				break;
			}
		});
	if (single) {
		if (fused) {
			// Round to odd in double, then once to single: the pair
			// rounds as one rounding of the exact value.
			unsigned f2 = host_op(1, [&] {
				r = op == FOp::madd || op == FOp::nmadd ? std::fma(a, c, b)
									: std::fma(a, c, -b);
			});
			if (f2 & HOST_INEXACT)
				r = dval(dbits(r) | 1);
			else if (r == 0) // an exact zero takes its sign from the mode
				host_op(rn, [&] {
					r = op == FOp::madd || op == FOp::nmadd
						? std::fma(a, c, b)
						: std::fma(a, c, -b);
				});
			flags = f2;
		}
		float f = 0;
		unsigned f3 = host_op(rn, [&] { f = float(r); });
		r = double(f);
		flags |= f3;
	}
	return r;
}

// The result rounded as if the exponent range were unbounded, as m * 2^e
// with m well inside the host's normal range: the operands' exponents are
// taken out (frexp is exact) and the operation runs on the fractions. In a
// sum, the larger term keeps its scale; a term more than 2^900 below it lies
// under the larger's last bit and only decides the direction of rounding,
// which any value of its sign that small does alike.
static double compute_unbounded(FOp op, bool single, double a, double b, double c, unsigned rn,
				int &e, unsigned &flags)
{
	int ea = 0, eb = 0, ec = 0;
	double ma = std::frexp(a, &ea), mb = std::frexp(b, &eb), mc = std::frexp(c, &ec);
	if (op == FOp::mul) {
		e = ea + ec;
		return compute(op, single, ma, 0, mc, rn, flags);
	}
	if (op == FOp::div) {
		e = ea - eb;
		return compute(op, single, ma, mb, 0, rn, flags);
	}
	bool fused = op != FOp::add && op != FOp::sub;
	int ep = fused ? ea + ec : ea; // the scale of a*c, or of a
	bool p_zero = ma == 0 || (fused && mc == 0);
	e = p_zero ? eb : mb == 0 ? ep : std::max(ep, eb);
	auto scale = [](double m, int by) {
		if (m == 0 || by >= -900)
			return std::ldexp(m, by);
		return std::copysign(0x1p-1000, m);
	};
	double sb = scale(mb, eb - e);
	if (fused)
		return compute(op, single, ma, sb, scale(mc, ep - e), rn, flags);
	return compute(op, single, scale(ma, ep - e), sb, 0, rn, flags);
}

// An enabled overflow or underflow: the result rounded with an unbounded
// exponent, its exponent brought back by 1536 (double) or 192 (single), and
// FPSCR describing that rounding; the class is always a normal number.
[[gnu::noinline, gnu::cold]] static void adjusted_result(FpResult &res, FOp op, bool single,
							 double a, double b, double c, unsigned rn,
							 bool over)
{
	using namespace fpscr;
	int e, ez;
	unsigned flags, fz;
	double m = compute_unbounded(op, single, a, b, c, rn, e, flags);
	double mz = compute_unbounded(op, single, a, b, c, 1, ez, fz);
	if (op == FOp::nmadd || op == FOp::nmsub)
		m = -m;
	int bias = single ? 192 : 1536;
	res.v = dbits(std::ldexp(m, over ? e - bias : e + bias));
	res.exc |= over ? OX : UX;
	if (flags & HOST_INEXACT) {
		res.exc |= XX;
		res.fi = true;
		res.fr = std::fabs(m) != std::fabs(mz);
	}
	res.fprf = std::signbit(m) ? 0x08 : 0x04;
}

// The fast paths below compute in the host's default state (round to
// nearest, no flags read): reading or writing the host's control register
// costs more than the arithmetic. Each takes only operands and results well
// inside the normal range, where every rounding is known from an exact
// error term; anything else takes the general path, which they agree with.
constexpr double FAST_LOW = 0x1p-960, FAST_HIGH = 0x1p+1000;

static bool outside_fast_range(double x)
{
	double m = std::fabs(x);
	return x != 0 && !(m >= FAST_LOW && m <= FAST_HIGH);
}

// A result rounded to nearest double, with what the rounding did: `inexact`
// and `up` (the magnitude grew: the error exact - r has the other sign).
struct Rounded {
	double r;
	bool inexact, up;
};

// Double add, subtract, multiply and divide: the exact error term (two-sum,
// or one fused multiply-add) gives it.
static bool fast_basic(FOp op, double a, double b, double c, Rounded &out)
{
	if (outside_fast_range(a) || outside_fast_range(b) || outside_fast_range(c))
		return false;
	double r, err;
	switch (op) {
	case FOp::add:
	case FOp::sub: {
		double bb = op == FOp::add ? b : -b;
		r = a + bb;
		double v = r - a;
		err = (a - (r - v)) + (bb - v);
		break;
	}
	case FOp::mul:
		r = a * c;
		err = std::fma(a, c, -r);
		if (r == 0 && a != 0 && c != 0)
			return false;
		break;
	case FOp::div:
		if (b == 0)
			return false;
		r = a / b;
		// a - r*b = b*(q - r): the sign of q - r is that of the
		// remainder times b's.
		err = std::fma(-r, b, a);
		if (std::signbit(b))
			err = -err;
		if (r == 0 && a != 0)
			return false;
		break;
	default:
		return false;
	}
	if (outside_fast_range(r) || !std::isfinite(err))
		return false;
	out = Rounded{r, err != 0, err != 0 && std::signbit(err) != std::signbit(r)};
	return true;
}

// a*c + b (or a*c - b) before any negation. The product splits exactly into
// p + pe; two error-free additions then carry b, p and pe past the rounded
// result, leaving the rounding error itself rounded to nearest, which has
// its sign and is zero only when the error is.
static bool fast_fused(FOp op, double a, double b, double c, Rounded &out)
{
	if (outside_fast_range(a) || outside_fast_range(b) || outside_fast_range(c))
		return false;
	double bb = op == FOp::madd || op == FOp::nmadd ? b : -b;
	double p = a * c;
	if (p == 0 ? a != 0 && c != 0 : outside_fast_range(p))
		return false;
	double r = std::fma(a, c, bb);
	// An exact zero takes its sign from the rounding mode.
	if (r == 0 || outside_fast_range(r))
		return false;
	double pe = std::fma(a, c, -p);
	double s1 = bb + pe, v = s1 - bb;
	double s2 = (bb - (s1 - v)) + (pe - v);
	double t1 = p + s1;
	v = t1 - p;
	double t2 = (p - (t1 - v)) + (s1 - v);
	double err = ((t1 - r) + t2) + s2;
	if (!std::isfinite(err))
		return false;
	out = Rounded{r, err != 0, err != 0 && std::signbit(err) != std::signbit(r)};
	return true;
}

// The double one unit in the last place nearer zero (x nonzero and normal).
static double toward_zero(double x)
{
	return dval(dbits(x) - 1);
}

// The double one unit in the last place further from zero (x nonzero and
// normal, and so is the result).
static double away_from_zero(double x)
{
	return dval(dbits(x) + 1);
}

// The nearest double `d` rounded as directed rounding mode `rn` (1 toward
// zero, 2 toward +inf, 3 toward -inf) would have it: the exact value lies
// below d's magnitude when d.up, above it otherwise. An exact zero's sign
// depends on the mode: such a result takes the general path.
static bool directed(const Rounded &d, unsigned rn, Rounded &out)
{
	if (d.r == 0)
		return false;
	out = d;
	if (!d.inexact)
		return true;
	bool neg = std::signbit(d.r);
	bool away = rn == 2 ? !neg : rn == 3 ? neg : false; // rounds away from zero
	if (away && !d.up)
		out.r = away_from_zero(d.r);
	else if (!away && d.up)
		out.r = toward_zero(d.r);
	out.up = away;
	return !outside_fast_range(out.r);
}

// The general path's single results: the double result (for the fused
// forms rounded to odd from below, so that the pair rounds as one) rounded
// once more to single, with FR against the exact value truncated to single.
// In the directed modes the single result comes from that truncation.
static bool fast_single(const Rounded &d, bool fused, unsigned rn, FpResult &res)
{
	double zd = d.inexact && d.up ? toward_zero(d.r) : d.r; // the exact value truncated
	double x = fused && d.inexact ? dval(dbits(zd) | 1) : fused ? zd : d.r;
	double m = std::fabs(x);
	if (x != 0 && !(m >= 0x1p-125 && m < 0x1p+127))
		return false;
	double rz = dval(dbits(zd) & ~((uint64_t(1) << 29) - 1));
	double rs;
	bool inexact;
	if (rn == 0) {
		rs = double(float(x));
		inexact = d.inexact || rs != x;
	} else {
		if (x == 0)
			return false; // the sign of an exact zero
		inexact = d.inexact || rz != zd;
		bool neg = std::signbit(zd);
		bool away = inexact && (rn == 2 ? !neg : rn == 3 ? neg : false);
		rs = away ? dval(dbits(rz) + (uint64_t(1) << 29)) : rz;
	}
	res.v = dbits(rs);
	if (inexact) {
		res.exc = fpscr::XX;
		res.fi = true;
		res.fr = std::fabs(rs) != std::fabs(rz);
	}
	return true;
}

// The fast path in every rounding mode, for finite non-NaN operands: no
// host state is read or written.
static bool fast_arith(FOp op, bool single, unsigned rn, double a, double b, double c,
		       FpResult &res)
{
	bool fused = op != FOp::add && op != FOp::sub && op != FOp::mul && op != FOp::div;
	Rounded d;
	if (!(fused ? fast_fused(op, a, b, c, d) : fast_basic(op, a, b, c, d)))
		return false;
	if (single) {
		if (!fast_single(d, fused, rn, res))
			return false;
	} else {
		if (rn && !directed(d, rn, d))
			return false;
		res.v = dbits(d.r);
		if (d.inexact) {
			res.exc = fpscr::XX;
			res.fi = true;
			res.fr = d.up;
		}
	}
	if (op == FOp::nmadd || op == FOp::nmsub)
		res.v ^= 0x8000000000000000ull;
	res.fprf = single ? fprf_of_single(res.v) : fprf_of(res.v);
	return true;
}

static FpResult arith(FOp op, bool single, uint64_t a, uint64_t b, uint64_t c, unsigned mode,
		      bool fast)
{
	using namespace fpscr;
	unsigned rn = mode & RN;
	FpResult res{};
	bool uses_b = op != FOp::mul, uses_c = op != FOp::add && op != FOp::sub && op != FOp::div;
	bool nan_a = is_nan(a), nan_b = uses_b && is_nan(b), nan_c = uses_c && is_nan(c);
	if (is_snan(a) || (uses_b && is_snan(b)) || (uses_c && is_snan(c)))
		res.exc |= VXSNAN;
	if (nan_a || nan_b || nan_c) {
		uint64_t n = quiet(nan_a ? a : nan_b ? b : c);
		// Every invalid-operation condition present sets its bit.
		if (uses_b && uses_c && !nan_a && !nan_c &&
		    ((is_inf(a) && is_zero(c)) || (is_zero(a) && is_inf(c))))
			res.exc |= VXIMZ;
		res.v = single ? nan_to_single(n) : n;
		res.fprf = 0x11;
		return res;
	}
	double da = dval(a), db = dval(b), dc = dval(c);
	if (fast && fast_arith(op, single, rn, da, db, dc, res))
		return res;
	unsigned flags;
	double r = compute(op, single, da, db, dc, rn, flags);
	if (flags & HOST_INVALID) {
		switch (op) {
		case FOp::add:
		case FOp::sub:
			res.exc |= VXISI;
			break;
		case FOp::mul:
			res.exc |= VXIMZ;
			break;
		case FOp::div:
			res.exc |= is_zero(a) ? VXZDZ : VXIDI;
			break;
		default:
			res.exc |=
			    (is_inf(a) && is_zero(c)) || (is_zero(a) && is_inf(c)) ? VXIMZ : VXISI;
			break;
		}
		res.v = DEFAULT_QNAN;
		res.fprf = 0x11;
		return res;
	}
	if (flags & HOST_ZDIV)
		res.exc |= ZX;
	// Tiny: below the normal range before rounding (the truncated result
	// is). With UE set an exact tiny result underflows too.
	double min = single ? FLT_MIN_D : dval(DBL_MIN_BITS), rz = r;
	bool tiny = r != 0 && std::fabs(r) < min;
	if (flags & HOST_INEXACT) {
		unsigned f2;
		rz = compute(op, single, da, db, dc, 1, f2);
		tiny = std::fabs(rz) < min;
	}
	bool over = flags & HOST_OVER;
	if ((over && (mode & OE)) || (tiny && (mode & UE))) {
		adjusted_result(res, op, single, da, db, dc, rn, over);
		return res;
	}
	if (over)
		res.exc |= OX | XX;
	if (flags & HOST_INEXACT) {
		res.exc |= XX;
		res.fi = true;
		res.fr = std::fabs(r) != std::fabs(rz);
		if (tiny)
			res.exc |= UX;
	} else if (flags & HOST_UNDER) {
		res.exc |= UX;
	}
	if (op == FOp::nmadd || op == FOp::nmsub)
		r = -r;
	res.v = dbits(r);
	res.fprf = single ? fprf_of_single(res.v) : fprf_of(res.v);
	return res;
}

FpResult fp_arith(FOp op, bool single, uint64_t a, uint64_t b, uint64_t c, unsigned mode)
{
	return arith(op, single, a, b, c, mode, true);
}

FpResult fp_arith_host(FOp op, bool single, uint64_t a, uint64_t b, uint64_t c, unsigned mode)
{
	return arith(op, single, a, b, c, mode, false);
}

// frsp rounds its operand to single once: b * 1 in single precision does
// exactly that, with the same exceptions, tininess and adjusted results.
FpResult fp_round_single(uint64_t b, unsigned mode)
{
	return fp_arith(FOp::mul, true, b, 0, dbits(1.0), mode);
}

// Applies a result to FPSCR and the target. An enabled invalid-operation or
// zero-divide exception leaves the target and FPRF/FR/FI as they were.
bool fp_commit(Core &c, const FpResult &res, uint64_t &target)
{
	using namespace fpscr;
	uint32_t f = c.r.fpscr;
	bool suppress = ((res.exc & VX_ALL) && (f & VE)) || ((res.exc & ZX) && (f & ZE));
	if (!suppress) {
		target = res.v;
		f &= ~(FR | FI | FPRF);
		f |= res.fprf << 12 | (res.fr ? FR : 0) | (res.fi ? FI : 0);
		c.r.fpscr = f;
	}
	fpscr_raise(c, res.exc);
	return !suppress;
}

// The estimate of an operand whose exponent is taken out, for an enabled
// overflow or underflow: 1/m (or 1/sqrt(m) with an even exponent left), its
// exponent brought back by 192 (single) or 1536.
[[gnu::noinline, gnu::cold]] static void adjusted_estimate(FpResult &res, double b, bool rsqrt,
							   bool single, unsigned rn, bool over)
{
	using namespace fpscr;
	int e;
	double m = std::frexp(b, &e);
	if (rsqrt && (e & 1)) {
		m *= 2;
		e--;
	}
	double q = 0;
	float f = 0;
	unsigned flags = host_op(rn, [&] {
		q = rsqrt ? 1.0 / std::sqrt(m) : 1.0 / m;
		if (single)
			f = float(q);
	});
	int bias = single ? 192 : 1536;
	res.v = dbits(
	    std::ldexp(single ? double(f) : q, (rsqrt ? -e / 2 : -e) + (over ? -bias : bias)));
	res.exc |= over ? OX : UX;
	if (flags & HOST_INEXACT) {
		res.exc |= XX;
		res.fi = true;
	}
	res.fprf = std::signbit(b) ? 0x08 : 0x04;
}

FpResult fp_estimate(uint64_t b, bool rsqrt, bool single, unsigned mode)
{
	using namespace fpscr;
	unsigned rn = mode & RN;
	FpResult res{};
	if (is_nan(b)) {
		res.exc = is_snan(b) ? VXSNAN : 0;
		res.v = single ? nan_to_single(quiet(b)) : quiet(b);
	} else if (is_zero(b)) {
		res.exc = ZX;
		res.v = (b & 0x8000000000000000ull) | 0x7ff0000000000000ull;
	} else if (rsqrt && (b >> 63)) {
		res.exc = VXSQRT;
		res.v = DEFAULT_QNAN;
	} else {
		double q = 0;
		float f = 0;
		unsigned flags = host_op(rn, [&] {
			q = rsqrt ? 1.0 / std::sqrt(dval(b)) : 1.0 / dval(b);
			if (single)
				f = float(q);
		});
		bool over = flags & HOST_OVER;
		bool tiny = q != 0 && std::fabs(q) < (single ? FLT_MIN_D : dval(DBL_MIN_BITS));
		if ((over && (mode & OE)) || (tiny && (mode & UE))) {
			adjusted_estimate(res, dval(b), rsqrt, single, rn, over);
			return res;
		}
		res.v = dbits(single ? double(f) : q);
		if (over)
			res.exc |= OX | XX;
		if (flags & HOST_UNDER)
			res.exc |= UX;
		// FI (and FR) are undefined for the estimates; FI tells
		// whether the value returned is exact.
		if (flags & HOST_INEXACT) {
			res.exc |= XX;
			res.fi = true;
		}
	}
	res.fprf = single ? fprf_of_single(res.v) : fprf_of(res.v);
	return res;
}

void fp_compare(Core &c, uint64_t a, uint64_t b, bool ordered, unsigned crf)
{
	using namespace fpscr;
	uint32_t cc, exc = 0;
	if (is_nan(a) || is_nan(b)) {
		cc = 1;
		bool snan = is_snan(a) || is_snan(b);
		if (snan)
			exc |= VXSNAN;
		if (ordered && (!snan || !(c.r.fpscr & VE)))
			exc |= VXVC;
	} else {
		double da = dval(a), db = dval(b);
		cc = da < db ? 8 : da > db ? 4 : 2;
	}
	c.r.fpscr = (c.r.fpscr & ~FPCC) | cc << 12;
	set_cr_field(c, crf, cc);
	fpscr_raise(c, exc);
}

} // namespace sim
