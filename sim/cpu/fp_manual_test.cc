// The floating-point cases the reference emulator gets differently from the
// 750CL manual (the exclusion table in tests/cpu/compare.py), checked here
// against the manual's values: FR, single-denormal classes, fnmadd
// rounding, invalid-operation bits, FX, compares, conversions, fused-form
// inexactness, the estimates' bounds and special values, frsp's adjusted
// exponent; and what the reference does not model at all: the paired
// singles with GQR quantisation. Also the exponent-adjusted results of an
// enabled overflow or underflow, whose reference runs need gdb.
#include <cmath>

#include "fp.h"
#include "test_machine.h"

namespace
{

using namespace sim;
using namespace cpu_test;

constexpr uint32_t a_form(uint32_t op, uint32_t d, uint32_t a, uint32_t b, uint32_t c, uint32_t xo)
{
	return op << 26 | d << 21 | a << 16 | b << 11 | c << 6 | xo << 1;
}

constexpr uint64_t ONE = 0x3ff0000000000000ull, TWO = 0x4000000000000000ull;
constexpr uint64_t POS_INF = 0x7ff0000000000000ull, SIG_NAN = 0x7ff0000000000456ull;
constexpr uint32_t FX = 0x80000000, XX = 0x02000000, VXSNAN = 0x01000000, VXIMZ = 0x00100000,
		   FR = 0x00040000, FI = 0x00020000, C = 0x00010000, ZX = 0x04000000,
		   VXSQRT = 0x00000200, OX = 0x10000000;

uint64_t bits(double d)
{
	uint64_t u;
	memcpy(&u, &d, 8);
	return u;
}
double val(uint64_t u)
{
	double d;
	memcpy(&d, &u, 8);
	return d;
}

struct Fp : Machine {
	// Runs one instruction with f1, f2, f3 and FPSCR given; the result is f0.
	uint64_t run1(uint32_t insn, uint64_t f1, uint64_t f2, uint64_t f3, uint32_t fpscr = 0)
	{
		code({insn});
		cpu->set_pc(CODE);
		r().fpr[0].ps0 = 0x5a5a5a5a5a5a5a5aull;
		r().fpr[1].ps0 = f1;
		r().fpr[2].ps0 = f2;
		r().fpr[3].ps0 = f3;
		r().fpscr = fpscr;
		cpu->run(1);
		EXPECT_EQ(cpu->pc(), CODE + 4);
		return r().fpr[0].ps0;
	}
};

TEST_F(Fp, FractionRoundedIsSetWhenRoundingIncreasedTheMagnitude)
{
	const uint32_t fadd = a_form(63, 0, 1, 2, 0, 21);
	// 1 + 1.5 ulp rounds up (to even): FR and FI.
	run1(fadd, ONE, bits(0x1.8p-52), 0);
	EXPECT_EQ(r().fpscr & (FR | FI), FR | FI);
	// 1 + 0.25 ulp rounds down: FI only.
	run1(fadd, ONE, bits(0x1p-54), 0);
	EXPECT_EQ(r().fpscr & (FR | FI), FI);
	// Exact: neither, and both clear again.
	run1(fadd, ONE, ONE, 0, FR | FI);
	EXPECT_EQ(r().fpscr & (FR | FI), 0u);
}

TEST_F(Fp, SingleDenormalResultsAreClassifiedAsDenormal)
{
	const uint32_t fmuls = a_form(59, 0, 1, 0, 3, 25);
	uint64_t res = run1(fmuls, bits(0x1p-70), 0, bits(0x1p-70));
	EXPECT_EQ(val(res), 0x1p-140);
	EXPECT_EQ((r().fpscr >> 12) & 0x1f, 0x14u); // +denormalised
	// The same value from a double operation is a normal double.
	run1(a_form(63, 0, 1, 0, 3, 25), bits(0x1p-70), 0, bits(0x1p-70));
	EXPECT_EQ((r().fpscr >> 12) & 0x1f, 0x04u);
}

TEST_F(Fp, NegativeMultiplyAddNegatesTheRoundedResult)
{
	// fnmadd in round toward -inf: 1*1 + 2^-60 rounds to 1, negated -1.
	const uint32_t fnmadd = a_form(63, 0, 1, 2, 3, 31);
	EXPECT_EQ(val(run1(fnmadd, ONE, bits(0x1p-60), ONE, 3)), -1.0);
	// fnmsub in round toward +inf: 1*1 - 2^-60 rounds to 1, negated -1.
	const uint32_t fnmsub = a_form(63, 0, 1, 2, 3, 30);
	EXPECT_EQ(val(run1(fnmsub, ONE, bits(0x1p-60), ONE, 2)), -1.0);
}

TEST_F(Fp, InfinityTimesZeroWithASignallingAddendSetsBothBits)
{
	const uint32_t fmadd = a_form(63, 0, 1, 2, 3, 29);
	uint64_t res = run1(fmadd, POS_INF, SIG_NAN, 0);
	EXPECT_EQ(res, SIG_NAN | 0x0008000000000000ull); // the addend, quieted
	EXPECT_EQ(r().fpscr & (VXSNAN | VXIMZ), VXSNAN | VXIMZ);
}

TEST_F(Fp, FxOnlyWhenAnExceptionBitGoesFromZeroToOne)
{
	const uint32_t fadd = a_form(63, 0, 1, 2, 0, 21);
	run1(fadd, ONE, bits(0x1p-60), 0, XX); // XX already recorded
	EXPECT_EQ(r().fpscr & (FX | XX), XX);
	run1(fadd, ONE, bits(0x1p-60), 0, 0);
	EXPECT_EQ(r().fpscr & (FX | XX), FX | XX);
	// mtfsb1 of an exception bit sets FX; mtfsf sets only what it writes.
	run1(63u << 26 | 3 << 21 | 38 << 1, 0, 0, 0); // mtfsb1 3 (OX)
	EXPECT_EQ(r().fpscr & (FX | OX), FX | OX);
	run1(63u << 26 | 0x40 << 17 | 2 << 11 | 711 << 1, 0, 0x0a000000, 0); // mtfsf 0x40,f2
	EXPECT_EQ(r().fpscr & (FX | 0x0f000000), 0x0a000000u);
}

TEST_F(Fp, ComparesLeaveFiAndTheClassBit)
{
	const uint32_t fcmpu = x_form(63, 1 << 2, 1, 2, 0);
	run1(fcmpu, ONE, 0x7ff8000000000000ull, 0, FI);
	EXPECT_EQ(r().fpscr & (FI | C), FI);
	EXPECT_EQ((r().fpscr >> 12) & 0xf, 1u); // unordered
	EXPECT_EQ((r().cr >> 24) & 0xf, 1u);
}

TEST_F(Fp, ConversionResultsAndClass)
{
	const uint32_t fctiw = x_form(63, 0, 0, 2, 14);
	EXPECT_EQ(run1(fctiw, 0, bits(-2.5), 0), 0xfff80000fffffffeull); // to even, down
	EXPECT_EQ(r().fpscr & (FI | FR), FI);
	EXPECT_EQ(run1(fctiw, 0, bits(-3.5), 0), 0xfff80000fffffffcull); // to even, up
	EXPECT_EQ(r().fpscr & (FI | FR), FI | FR);
	EXPECT_EQ(run1(fctiw, 0, bits(3e9), 0), 0xfff800007fffffffull);
	EXPECT_EQ((r().fpscr >> 12) & 0x1f, 0x11u); // invalid: a QNaN's class
	EXPECT_EQ(run1(x_form(63, 0, 0, 2, 15), 0, bits(-2.7), 0), 0xfff80000fffffffeull);
}

TEST_F(Fp, FusedFormsAreInexactWhenTheProductVanishes)
{
	const uint32_t fmadd = a_form(63, 0, 1, 2, 3, 29);
	EXPECT_EQ(val(run1(fmadd, bits(1e-20), bits(1e30), bits(1e-20))), 1e30);
	EXPECT_EQ(r().fpscr & (XX | FI), XX | FI);
	const uint32_t fmadds = a_form(59, 0, 1, 2, 3, 29);
	run1(fmadds, bits(0x1p-30), bits(0x1p30), bits(0x1p-30));
	EXPECT_EQ(r().fpscr & (XX | FI), XX | FI);
}

TEST_F(Fp, EstimatesMeetTheManualsBoundsAndSpecialValues)
{
	const uint32_t fres = a_form(59, 0, 0, 2, 0, 24), frsqrte = a_form(63, 0, 0, 2, 0, 26);
	for (double x : {3.0, 0.7, -12345.678, 1e-30, 7e37}) {
		double e = val(run1(fres, 0, bits(x), 0));
		EXPECT_LE(std::fabs(e * x - 1), 1.0 / 4096) << x;
		EXPECT_EQ(double(float(e)), e) << "single precision";
	}
	for (double x : {3.0, 0.7, 12345.678, 1e-300, 1e300}) {
		double e = val(run1(frsqrte, 0, bits(x), 0));
		EXPECT_LE(std::fabs(e * std::sqrt(x) - 1), 1.0 / 4096) << x;
	}
	EXPECT_EQ(run1(fres, 0, 0, 0), POS_INF);
	EXPECT_EQ(r().fpscr & ZX, ZX);
	EXPECT_EQ(run1(fres, 0, 0x8000000000000000ull, 0), 0xfff0000000000000ull);
	EXPECT_EQ(run1(fres, 0, POS_INF, 0), 0u);
	EXPECT_EQ(run1(frsqrte, 0, POS_INF, 0), 0u);
	EXPECT_EQ(run1(frsqrte, 0, bits(-1.0), 0), 0x7ff8000000000000ull);
	EXPECT_EQ(r().fpscr & VXSQRT, VXSQRT);
	run1(fres, 0, SIG_NAN, 0);
	EXPECT_EQ(r().fpscr & VXSNAN, VXSNAN);
}

TEST_F(Fp, EnabledOverflowAndUnderflowDeliverExponentAdjustedResults)
{
	const uint32_t fmul = a_form(63, 0, 1, 0, 3, 25), fdiv = a_form(63, 0, 1, 2, 0, 18),
		       fadd = a_form(63, 0, 1, 2, 0, 21), fmadd = a_form(63, 0, 1, 2, 3, 29),
		       fmuls = a_form(59, 0, 1, 0, 3, 25), fmadds = a_form(59, 0, 1, 2, 3, 29),
		       frsp = x_form(63, 0, 0, 2, 12), fres = a_form(59, 0, 0, 2, 0, 24);
	constexpr uint32_t OE = 0x40, UE = 0x20, RP = 2;
	const struct {
		const char *name;
		uint32_t insn;
		uint64_t f1, f2, f3;
		uint32_t fpscr;
		uint64_t want;
		uint32_t want_fpscr;
	} cases[] = {
	    // (1 + 2^-52)^2 * 2^1024 rounded up: (1 + 2^-51 + 2^-52) * 2^-512.
	    {"fmul overflow, rounded up", fmul, 0x7fe0000000000001, 0, 0x4000000000000001, OE | RP,
	     0x1ff0000000000003, 0xd2064042},
	    // 2^1100 + 2^-1074: the addend only decides the direction.
	    {"fmadd overflow, tiny addend", fmadd, 0x7e70000000000000, 1, 0x4630000000000000, OE,
	     0x24b0000000000000, 0xd2024040},
	    {"fmadd overflow, tiny addend, rounded up", fmadd, 0x7e70000000000000, 1,
	     0x4630000000000000, OE | RP, 0x24b0000000000001, 0xd2064042},
	    // 2^-1100 would round to zero: 2^436 exactly.
	    {"fdiv underflow", fdiv, 0x0170000000000000, 0x4630000000000000, 0, UE,
	     0x5b30000000000000, 0xc8004020},
	    // With UE set an exact tiny result underflows too: 2^-1069 -> 2^467.
	    {"fadd exact tiny", fadd, 0x10, 0x10, 0, UE, 0x5d20000000000000, 0xc8004020},
	    {"fmuls overflow", fmuls, 0x4630000000000000, 0, 0x4630000000000000, OE,
	     0x4070000000000000, 0xd0004040},
	    // 2^-126 * (1 + 2^-23) - 2^-126 = 2^-149 -> 2^43.
	    {"fmadds exact tiny", fmadds, 0x3810000000000000, 0xb810000000000000,
	     0x3ff0000020000000, UE, 0x42a0000000000000, 0xc8004020},
	    // frsp keeps the operand's exponent less (plus) 192 in double format,
	    // even outside the single range: 2^1000 -> 2^808, 2^-400 -> 2^-208.
	    {"frsp overflow", frsp, 0, 0x7e70000000000000, 0, OE, 0x7270000000000000, 0xd0004040},
	    {"frsp underflow", frsp, 0, 0x26f0000000000000, 0, UE, 0x32f0000000000000, 0xc8004020},
	    {"frsp of the least denormal", frsp, 0, 1, 0, UE, 0x08d0000000000000, 0xc8004020},
	    // fres is single precision: 1 / 2^-1074 -> 2^882.
	    {"fres overflow", fres, 0, 1, 0, OE, 0x7710000000000000, 0xd0004040},
	    // Disabled, the default results and XX.
	    {"fmul overflow, OE clear", fmul, 0x7fe0000000000001, 0, 0x4000000000000001, UE | RP,
	     POS_INF, 0x92065022},
	    {"fdiv underflow, UE clear", fdiv, 0x0170000000000000, 0x4630000000000000, 0, OE, 0,
	     0x8a022040},
	};
	for (auto &k : cases) {
		SCOPED_TRACE(k.name);
		EXPECT_EQ(run1(k.insn, k.f1, k.f2, k.f3, k.fpscr), k.want);
		EXPECT_EQ(r().fpscr, k.want_fpscr);
	}
}

TEST_F(Fp, AnEnabledOverflowTrapsWithTheResultInPlace)
{
	// fmul. with OE and MSR[FE0|FE1]: the program check (FP) comes at the
	// instruction, after the adjusted result and CR1 were written.
	code({a_form(63, 0, 1, 0, 3, 25) | 1});
	r().fpr[1].ps0 = 0x7e78000000000000ull; // 1.5 * 2^1000
	r().fpr[3].ps0 = 0x4630000000000000ull; // 2^100
	r().fpscr = 0x40;
	cpu->set_msr(msr::ME | msr::FP | msr::FE0 | msr::FE1);
	cpu->run(1);
	EXPECT_EQ(cpu->pc(), 0x700u);
	EXPECT_EQ(cpu->spr(spr::SRR0), CODE);
	EXPECT_EQ(cpu->spr(spr::SRR1) & 0xffff0000, program::FP);
	EXPECT_EQ(r().fpr[0].ps0, 0x24b8000000000000ull); // 1.5 * 2^-436
	EXPECT_EQ(r().fpscr, 0xd0004040u);
	EXPECT_EQ((r().cr >> 24) & 0xf, 0xdu); // FX FEX OX
}

// ---------------------------------------------------------------- paired singles

constexpr uint32_t psq_l(uint32_t d, uint32_t a, uint32_t w, uint32_t gq, uint32_t disp)
{
	return 56u << 26 | d << 21 | a << 16 | w << 15 | gq << 12 | (disp & 0xfff);
}
constexpr uint32_t psq_st(uint32_t s, uint32_t a, uint32_t w, uint32_t gq, uint32_t disp)
{
	return 60u << 26 | s << 21 | a << 16 | w << 15 | gq << 12 | (disp & 0xfff);
}

struct Paired : Machine {
	void SetUp() override
	{
		Machine::SetUp();
		cpu->set_spr(spr::HID2, hid2::PSE | hid2::LSQE);
		r().gpr[3] = 0x8000;
	}
	void run(std::initializer_list<uint32_t> words)
	{
		code(words);
		cpu->set_pc(CODE);
		cpu->run(uint64_t(words.size()));
		EXPECT_EQ(cpu->pc(), CODE + 4 * uint32_t(words.size()));
	}
	uint8_t byte(uint32_t pa) { return *bus.ram(pa, 1); }
};

TEST_F(Paired, QuantisedLoadsScaleAndConvert)
{
	uint8_t mem[8] = {16, 32, 0xff, 0x80, 0x40, 0x49, 0x0f, 0xdb}; // ..., 3.14159274f
	bus.external_write(0x8000, mem, 8);
	// GQR1: loads u8 scaled by 2^-4; GQR2: loads s8 unscaled; GQR3: single.
	cpu->set_spr(spr::GQR0 + 1, 4u << 16 | 4u << 24);
	cpu->set_spr(spr::GQR0 + 2, 6u << 16);
	cpu->set_spr(spr::GQR0 + 3, 0);
	run({psq_l(1, 3, 0, 1, 0), psq_l(2, 3, 0, 2, 2), psq_l(4, 3, 1, 2, 2),
	     psq_l(5, 3, 1, 3, 4)});
	EXPECT_EQ(val(r().fpr[1].ps0), 1.0);
	EXPECT_EQ(val(r().fpr[1].ps1), 2.0);
	EXPECT_EQ(val(r().fpr[2].ps0), -1.0);
	EXPECT_EQ(val(r().fpr[2].ps1), -128.0);
	EXPECT_EQ(val(r().fpr[4].ps1), 1.0); // W = 1: ps1 = 1.0
	EXPECT_EQ(val(r().fpr[5].ps0), double(3.14159274f));
}

TEST_F(Paired, QuantisedStoresScaleSaturateAndTruncate)
{
	// GQR1 stores s16 scaled by 2^2; GQR2 u8 unscaled.
	cpu->set_spr(spr::GQR0 + 1, 7u | 2u << 8);
	cpu->set_spr(spr::GQR0 + 2, 4u);
	r().fpr[1] = Fpr{bits(20000.0), bits(-1.6)};
	r().fpr[2] = Fpr{bits(-3.0), bits(300.0)};
	run({psq_st(1, 3, 0, 1, 0), psq_st(2, 3, 0, 2, 8)});
	EXPECT_EQ(byte(0x8000) << 8 | byte(0x8001), 0x7fff); // 80000 saturates
	EXPECT_EQ(byte(0x8002) << 8 | byte(0x8003), 0xfffa); // -6.4 -> -6
	EXPECT_EQ(byte(0x8008), 0);                          // -3 -> 0
	EXPECT_EQ(byte(0x8009), 255);                        // 300 -> 255
}

TEST_F(Paired, ArithmeticOnBothHalves)
{
	r().fpr[1] = Fpr{bits(1.5), bits(2.0)};
	r().fpr[2] = Fpr{bits(0.25), bits(-8.0)};
	r().fpr[3] = Fpr{bits(3.0), bits(10.0)};
	run({a_form(4, 5, 1, 2, 0, 21),    // ps_add f5,f1,f2
	     a_form(4, 6, 1, 2, 3, 10),    // ps_sum0 f6,f1,f3,f2
	     a_form(4, 7, 1, 0, 3, 13),    // ps_muls1 f7,f1,f3
	     a_form(4, 8, 1, 2, 3, 14),    // ps_madds0 f8,f1,f3,f2
	     x_form(4, 9, 1, 2, 592),      // ps_merge10 f9,f1,f2
	     x_form(4, 10, 0, 2, 264),     // ps_abs f10,f2
	     a_form(4, 11, 2, 1, 3, 23)}); // ps_sel f11,f2,f3,f1
	EXPECT_EQ(val(r().fpr[5].ps0), 1.75);
	EXPECT_EQ(val(r().fpr[5].ps1), -6.0);
	EXPECT_EQ(val(r().fpr[6].ps0), 1.5 - 8.0);
	EXPECT_EQ(val(r().fpr[6].ps1), 10.0);
	EXPECT_EQ(val(r().fpr[7].ps0), 15.0);
	EXPECT_EQ(val(r().fpr[7].ps1), 20.0);
	EXPECT_EQ(val(r().fpr[8].ps0), 1.5 * 3.0 + 0.25);
	EXPECT_EQ(val(r().fpr[8].ps1), 2.0 * 3.0 - 8.0);
	EXPECT_EQ(val(r().fpr[9].ps0), 2.0);
	EXPECT_EQ(val(r().fpr[9].ps1), 0.25);
	EXPECT_EQ(val(r().fpr[10].ps1), 8.0);
	EXPECT_EQ(val(r().fpr[11].ps0), 3.0); // 0.25 >= 0: frC
	EXPECT_EQ(val(r().fpr[11].ps1), 2.0); // -8 < 0: frB
	// Results are rounded to single.
	r().fpr[1] = Fpr{bits(1.0), bits(1.0)};
	r().fpr[2] = Fpr{bits(0x1p-40), bits(0x1p-20)};
	run({a_form(4, 5, 1, 2, 0, 21)});
	EXPECT_EQ(val(r().fpr[5].ps0), 1.0);
	EXPECT_EQ(val(r().fpr[5].ps1), 1.0 + 0x1p-20);
}

TEST_F(Paired, EnabledOverflowAndUnderflowAdjustEachHalf)
{
	// ps_mul: 2^100 * 2^100 overflows, 2^-100 * 2^-100 underflows; with OE
	// and UE each half's exponent is brought back by 192.
	r().fpr[1] = Fpr{bits(0x1p100), bits(0x1p-100)};
	r().fpr[3] = Fpr{bits(0x1p100), bits(0x1p-100)};
	r().fpscr = 0x60;
	run({a_form(4, 5, 1, 0, 3, 25)});
	EXPECT_EQ(val(r().fpr[5].ps0), 0x1p8);
	EXPECT_EQ(val(r().fpr[5].ps1), 0x1p-8);
	EXPECT_EQ(r().fpscr, FX | 0x40000000 | OX | 0x08000000 | 0x4000 | 0x60);
}

TEST_F(Paired, SingleLoadsAndResultsFillBothHalves)
{
	uint8_t one[4] = {0x3f, 0x80, 0x00, 0x00};
	bus.external_write(0x8000, one, 4);
	r().fpr[2] = Fpr{bits(0.5), bits(0.5)};
	r().fpr[6] = Fpr{bits(7.0), bits(7.0)};
	run({d_form(48, 1, 3, 0),          // lfs f1,0(r3)
	     a_form(59, 4, 1, 2, 0, 21),   // fadds f4,f1,f2
	     a_form(63, 6, 1, 2, 0, 21)}); // fadd f6,f1,f2 (double: ps1 kept)
	EXPECT_EQ(val(r().fpr[1].ps1), 1.0);
	EXPECT_EQ(val(r().fpr[4].ps0), 1.5);
	EXPECT_EQ(val(r().fpr[4].ps1), 1.5);
	EXPECT_EQ(val(r().fpr[6].ps1), 7.0);
	// Without PSE the second half is left alone.
	cpu->set_spr(spr::HID2, 0);
	r().fpr[1].ps1 = bits(9.0);
	run({d_form(48, 1, 3, 0)});
	EXPECT_EQ(val(r().fpr[1].ps1), 9.0);
}

TEST_F(Paired, DisabledByHid2)
{
	cpu->set_spr(spr::HID2, 0);
	code({a_form(4, 5, 1, 2, 0, 21)});
	cpu->run(1);
	EXPECT_EQ(cpu->pc(), 0x700u);
	EXPECT_EQ(cpu->spr(spr::SRR1) & 0xffff0000, program::ILLEGAL);
	// Quantised loads need LSQE as well.
	SetUp();
	cpu->set_spr(spr::HID2, hid2::PSE);
	code({psq_l(1, 3, 0, 0, 0)});
	cpu->run(1);
	EXPECT_EQ(cpu->pc(), 0x700u);
	// And the FPU.
	SetUp();
	cpu->set_msr(msr::ME);
	code({a_form(4, 5, 1, 2, 0, 21)});
	cpu->run(1);
	EXPECT_EQ(cpu->pc(), 0x800u);
}

} // namespace

// The round-to-nearest fast paths (flags from exact error terms) against
// the host's own flags, on random operands, on the rounding ties of double
// and single precision and on near-cancelling fused sums.
TEST(FpFastPaths, AgreeWithTheHostFlags)
{
	uint64_t seed = 0x9e3779b97f4a7c15ull;
	auto next = [&seed] {
		seed ^= seed << 13;
		seed ^= seed >> 7;
		seed ^= seed << 17;
		return seed;
	};
	// A double with a random fraction (often short, as singles and small
	// integers are) and an exponent within 2^-60 of the given one.
	auto operand = [&](int exp) {
		uint64_t frac = next() & 0x000fffffffffffffull;
		switch (next() % 4) {
		case 0:
			frac &= ~((uint64_t(1) << 29) - 1);
			break;
		case 1:
			frac &= 0x000ff00000000000ull;
			break;
		default:
			break;
		}
		uint64_t e = uint64_t(1023 + exp + int(next() % 121) - 60) & 0x7ff;
		return (next() & 1) << 63 | e << 52 | frac;
	};
	constexpr FOp ops[] = {FOp::add,  FOp::sub,  FOp::mul,   FOp::div,
			       FOp::madd, FOp::msub, FOp::nmadd, FOp::nmsub};
	unsigned checked = 0;
	auto check = [&](uint64_t a, uint64_t b, uint64_t c) {
		for (FOp op : ops) {
			for (bool single : {false, true}) {
				for (unsigned mode : {0u, 1u, 2u, 3u, fpscr::OE | fpscr::UE,
						      fpscr::OE | fpscr::UE | 3u}) {
					FpResult f = fp_arith(op, single, a, b, c, mode);
					FpResult h = fp_arith_host(op, single, a, b, c, mode);
					bool same = f.v == h.v && f.exc == h.exc &&
						    f.fprf == h.fprf && f.fr == h.fr &&
						    f.fi == h.fi;
					EXPECT_TRUE(same)
					    << "op " << int(op) << " single " << single << std::hex
					    << " a " << a << " b " << b << " c " << c << ": " << f.v
					    << " " << f.exc << " " << f.fr << f.fi << " against "
					    << h.v << " " << h.exc << " " << h.fr << h.fi;
					if (!same)
						return;
					checked++;
				}
			}
		}
	};
	for (unsigned k = 0; k < 40000; k++) {
		int exp = int(next() % 200) - 100;
		check(operand(exp), operand(exp), operand(int(next() % 40) - 20));
	}
	// Ties and their neighbours: 1 + 2^-53 and 1 + 2^-24, each a little
	// above and below, in both signs.
	for (uint64_t tail : {0x3ca0000000000000ull, 0x3e70000000000000ull}) {
		for (int64_t nudge = -2; nudge <= 2; nudge++) {
			uint64_t t = tail + uint64_t(nudge);
			check(ONE, t, ONE);
			check(ONE | 0x8000000000000000ull, t, ONE);
			check(ONE + 1, t | 0x8000000000000000ull, ONE);
			check(t, ONE, ONE);
		}
	}
	// Fused sums where b nearly cancels a*c: b the product rounded, and a
	// unit either side of it.
	for (unsigned k = 0; k < 20000; k++) {
		uint64_t a = operand(0), c = operand(0);
		uint64_t p = bits(val(a) * val(c)) ^ 0x8000000000000000ull;
		for (int64_t nudge = -1; nudge <= 1; nudge++)
			check(a, p + uint64_t(nudge), c);
	}
	EXPECT_GT(checked, 1000000u);
}
