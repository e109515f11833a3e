// Floating-point helpers shared by the scalar and the paired-single
// instructions: FPSCR bits and updates, NaN rules, single/double format
// conversions, and host arithmetic under the guest's rounding mode with the
// host's exception flags read back (the general path, for what the fast
// paths of fp_arith.cc leave: operands and results near the ends of the
// range, zeros, infinities).
#pragma once

#include <cfenv>
#include <cmath>
#include <cstring>
#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "ops.h"

namespace sim
{

namespace fpscr
{
constexpr uint32_t FX = 0x80000000, FEX = 0x40000000, VX = 0x20000000, OX = 0x10000000,
		   UX = 0x08000000, ZX = 0x04000000, XX = 0x02000000, VXSNAN = 0x01000000,
		   VXISI = 0x00800000, VXIDI = 0x00400000, VXZDZ = 0x00200000, VXIMZ = 0x00100000,
		   VXVC = 0x00080000, FR = 0x00040000, FI = 0x00020000, FPRF = 0x0001f000,
		   FPCC = 0x0000f000, VXSOFT = 0x00000400, VXSQRT = 0x00000200, VXCVI = 0x00000100,
		   VE = 0x80, OE = 0x40, UE = 0x20, ZE = 0x10, XE = 0x08, NI = 0x04, RN = 0x03;
constexpr uint32_t VX_ALL = VXSNAN | VXISI | VXIDI | VXZDZ | VXIMZ | VXVC | VXSOFT | VXSQRT | VXCVI;
// Sticky exception bits (those whose 0 -> 1 transition sets FX).
constexpr uint32_t EXC_ALL = OX | UX | ZX | XX | VX_ALL;
// What shapes an arithmetic result: the rounding mode, and the enables that
// ask for exponent-adjusted results on overflow and underflow.
constexpr uint32_t RESULT_MODE = OE | UE | RN;
} // namespace fpscr

inline uint64_t dbits(double d)
{
	uint64_t u;
	memcpy(&u, &d, 8);
	return u;
}
inline double dval(uint64_t u)
{
	double d;
	memcpy(&d, &u, 8);
	return d;
}
inline uint32_t fbits(float f)
{
	uint32_t u;
	memcpy(&u, &f, 4);
	return u;
}
inline float fval(uint32_t u)
{
	float f;
	memcpy(&f, &u, 4);
	return f;
}

constexpr uint64_t DEFAULT_QNAN = 0x7ff8000000000000ull;
constexpr uint64_t QUIET_BIT = 0x0008000000000000ull;

inline bool is_nan(uint64_t u)
{
	return (u & 0x7fffffffffffffffull) > 0x7ff0000000000000ull;
}
inline bool is_snan(uint64_t u)
{
	return is_nan(u) && !(u & QUIET_BIT);
}
inline bool is_inf(uint64_t u)
{
	return (u & 0x7fffffffffffffffull) == 0x7ff0000000000000ull;
}
inline bool is_zero(uint64_t u)
{
	return (u & 0x7fffffffffffffffull) == 0;
}

// Recomputes the summary bits VX and FEX.
inline uint32_t fpscr_summary(uint32_t f)
{
	f &= ~(fpscr::VX | fpscr::FEX);
	if (f & fpscr::VX_ALL)
		f |= fpscr::VX;
	if ((f >> 22) & f & 0xf8) // VX OX UX ZX XX against VE OE UE ZE XE
		f |= fpscr::FEX;
	return f;
}
// Sets exception bits: FX for each one that goes from 0 to 1.
inline void fpscr_raise(Core &c, uint32_t bits)
{
	if (bits & ~c.r.fpscr & fpscr::EXC_ALL)
		c.r.fpscr |= fpscr::FX;
	c.r.fpscr = fpscr_summary(c.r.fpscr | bits);
}

// The result class for FPRF (C and FPCC), of a double.
inline uint32_t fprf_of(uint64_t u)
{
	bool neg = u >> 63;
	if (is_nan(u))
		return 0x11;
	if (is_inf(u))
		return neg ? 0x09 : 0x05;
	if (is_zero(u))
		return neg ? 0x12 : 0x02;
	if (((u >> 52) & 0x7ff) == 0)
		return neg ? 0x18 : 0x14;
	return neg ? 0x08 : 0x04;
}
// The class of a double result that was rounded to single.
inline uint32_t fprf_of_single(uint64_t u)
{
	uint32_t cls = fprf_of(u);
	if (cls == 0x04 || cls == 0x08) {
		double d = dval(u);
		if (d != 0 && std::fabs(d) < 1.17549435082228750797e-38)
			return cls | 0x10;
	}
	return cls;
}

inline void set_fprf(Core &c, uint32_t cls)
{
	c.r.fpscr = (c.r.fpscr & ~fpscr::FPRF) | (cls << 12);
}

inline uint64_t quiet(uint64_t u)
{
	return u | QUIET_BIT;
}

// ---- format conversions (no rounding, NaN payloads kept) ----

inline uint64_t single_to_double(uint32_t s)
{
	if (((s >> 23) & 0xff) == 0xff)
		return uint64_t(s >> 31) << 63 | 0x7ff0000000000000ull |
		       uint64_t(s & 0x7fffff) << 29;
	return dbits(double(fval(s)));
}

// The store-single conversion: bits taken as they stand above the single
// normal range, denormalised within it.
inline uint32_t double_to_single_bits(uint64_t d)
{
	unsigned exp = unsigned(d >> 52) & 0x7ff;
	uint32_t sign = uint32_t(d >> 63) << 31;
	if (exp > 896 || (d & 0x7fffffffffffffffull) == 0)
		return uint32_t((d >> 32) & 0xc0000000) | uint32_t((d >> 29) & 0x3fffffff);
	if (exp >= 874) {
		uint64_t frac = (d & 0x000fffffffffffffull) | 0x0010000000000000ull;
		int e = int(exp) - 1023;
		while (e < -126) {
			frac >>= 1;
			e++;
		}
		return sign | uint32_t(frac >> 29 & 0x7fffff);
	}
	return sign;
}

// ---- host arithmetic under the guest rounding mode ----

constexpr unsigned HOST_INVALID = 0x01, HOST_ZDIV = 0x04, HOST_OVER = 0x08, HOST_UNDER = 0x10,
		   HOST_INEXACT = 0x20;

// Runs `f` with the guest's rounding mode (FPSCR[RN] = nearest, zero,
// +inf, -inf) and returns the host's flags as HOST_*; the host's own
// environment is as before afterwards.
template <class F>
[[gnu::noinline]] void host_op_body(F &f)
{
	// Out of line, so that the compiler cannot move the arithmetic past
	// the mode's change on either side.
	f();
}

template <class F>
inline unsigned host_op(unsigned rn, F &&f)
{
#if defined(__x86_64__)
	// The host's double and single arithmetic is SSE's, whose control and
	// status register holds both the rounding mode and the flags (HOST_*
	// are its flag bits); the C library's environment calls save and
	// restore the x87 unit's state as well, at about ten times the cost.
	static constexpr unsigned modes[4] = {0x0000, 0x6000, 0x4000, 0x2000};
	constexpr unsigned flags = 0x3f, rounding = 0x6000, all_masked = 0x1f80;
	unsigned saved = _mm_getcsr();
	_mm_setcsr((saved & ~(flags | rounding)) | all_masked | modes[rn & 3]);
	host_op_body(f);
	unsigned e = _mm_getcsr();
	_mm_setcsr(saved);
	return e & (HOST_INVALID | HOST_ZDIV | HOST_OVER | HOST_UNDER | HOST_INEXACT);
#else
	static constexpr int modes[4] = {FE_TONEAREST, FE_TOWARDZERO, FE_UPWARD, FE_DOWNWARD};
	fenv_t saved;
	feholdexcept(&saved);
	fesetround(modes[rn & 3]);
	host_op_body(f);
	int e = fetestexcept(FE_ALL_EXCEPT);
	fesetenv(&saved);
	return (e & FE_INVALID ? HOST_INVALID : 0) | (e & FE_DIVBYZERO ? HOST_ZDIV : 0) |
	       (e & FE_OVERFLOW ? HOST_OVER : 0) | (e & FE_UNDERFLOW ? HOST_UNDER : 0) |
	       (e & FE_INEXACT ? HOST_INEXACT : 0);
#endif
}

inline bool fp_enabled(Core &c)
{
	return c.msr & msr::FP;
}

enum class FOp : uint8_t { add, sub, mul, div, madd, msub, nmadd, nmsub };

// A computed result before it reaches FPSCR and the target register.
struct FpResult {
	uint64_t v;    // the result (double format; single results rounded)
	uint32_t exc;  // FPSCR exception bits raised
	uint32_t fprf; // result class
	bool fr, fi;
};

// a op b (add, sub, div), a * c (mul), a * c +/- b (fused forms); `mode`
// is FPSCR & RESULT_MODE. With OE (UE) set, an overflow (underflow) delivers
// the result with its exponent reduced (increased) by 1536, or by 192 for
// single precision and frsp.
FpResult fp_arith(FOp op, bool single, uint64_t a, uint64_t b, uint64_t c, unsigned mode);
// The same without the fast paths of round-to-nearest: every result from
// the host's own flags. The fast paths must agree with it everywhere.
FpResult fp_arith_host(FOp op, bool single, uint64_t a, uint64_t b, uint64_t c, unsigned mode);
FpResult fp_round_single(uint64_t b, unsigned mode);
bool fp_commit(Core &c, const FpResult &res, uint64_t &target);
// Reciprocal (or reciprocal square root) estimate. The 750CL's estimates are
// within 1/4096 of the true value; the simulator returns the correctly
// rounded value, which is within that. `single` rounds it to single; `mode`
// is FPSCR & RESULT_MODE, with exponent-adjusted results as fp_arith's.
FpResult fp_estimate(uint64_t b, bool rsqrt, bool single, unsigned mode);
// fcmpu/fcmpo (and the paired-single compares): FPCC, CR field `crf`, and
// VXSNAN/VXVC.
void fp_compare(Core &c, uint64_t a, uint64_t b, bool ordered, unsigned crf);

// CR1 from FPSCR[FX FEX VX OX] for the record forms.
inline void set_cr1(Core &c)
{
	set_cr_field(c, 1, c.r.fpscr >> 28);
}

} // namespace sim
