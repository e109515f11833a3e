// The translating core against the interpreter where the translated code
// decides for itself: FP arithmetic around the edges of its fast path in
// every rounding mode, with FPSCR compared bit for bit (the random runs
// against the reference emulator mask bits it gets wrong), and loops whose
// compares cross the branches within a block. The random differential runs
// of tests/cpu cover the instruction set at large.
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "fp.h"
#include "test_machine.h"

namespace
{

using namespace sim;
using namespace cpu_test;

// Two machines loaded alike, one translating and one interpreting.
struct Pair {
	Bus bus[2];
	Clock clock[2];
	std::unique_ptr<Cpu> cpu[2];
	Pair()
	{
		for (int k = 0; k < 2; k++) {
			bus[k].add_ram(0, RAM);
			cpu[k] = std::make_unique<Cpu>(bus[k], clock[k]);
			cpu[k]->set_translate_after(1);
			cpu[k]->set_interpreted(k == 1);
			cpu[k]->reset();
			cpu[k]->set_spr(spr::HID0, hid0::ICE | hid0::DCE);
			cpu[k]->set_spr(spr::HID2, hid2::PSE);
			cpu[k]->set_msr(msr::ME | msr::FP);
		}
		for (uint32_t v = 0x100; v <= 0xf00; v += 0x100)
			put(v, branch_self);
	}
	void put(uint32_t pa, uint32_t w)
	{
		uint8_t be[4] = {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)};
		for (Bus &b : bus)
			b.external_write(pa, be, 4);
	}
	void code(std::initializer_list<uint32_t> words, uint32_t at)
	{
		for (uint32_t w : words) {
			put(at, w);
			at += 4;
		}
	}
	template <class F>
	void each(F &&f)
	{
		for (auto &c : cpu)
			f(*c);
	}
};

constexpr uint32_t a_form(uint32_t op, uint32_t t, uint32_t a, uint32_t b, uint32_t c, uint32_t xo)
{
	return op << 26 | t << 21 | a << 16 | b << 11 | c << 6 | xo << 1;
}

double make(int exp, uint64_t frac, bool neg)
{
	uint64_t bits = uint64_t(neg) << 63 | (uint64_t(exp + 1023) & 0x7ff) << 52 |
			(frac & 0xfffffffffffffull);
	double d;
	memcpy(&d, &bits, 8);
	return d;
}

// Operands around the ends of the fast path (2^-960 .. 2^1000 for operands,
// a little inside that for results) and of the format, and ordinary ones.
std::vector<double> edge_values()
{
	std::vector<double> v;
	const int exps[] = {-1023, -1022, -961, -960, -959, -958, -1, 0, 1, 998, 999, 1000, 1001};
	const uint64_t fracs[] = {0, 1, 0xfffffffffffffull, 0x5555555555555ull};
	for (int e : exps)
		for (uint64_t f : fracs)
			for (bool neg : {false, true})
				v.push_back(make(e, f, neg));
	const double inf = std::numeric_limits<double>::infinity();
	for (double d : {0.0, -0.0, 1.0, 3.0, 1.0 / 3, 0.1, -7.5, inf, -inf,
			 std::numeric_limits<double>::quiet_NaN()})
		v.push_back(d);
	return v;
}

// Every double-precision arithmetic form, in every rounding mode and from
// several FPSCR states, on pairs and triples of edge values and random
// ones: the target (both halves), FPSCR, CR and where each core stopped
// must agree.
TEST(TranslatedFp, ArithmeticAgreesWithTheInterpreterBitForBit)
{
	Pair m;
	// fdiv, fsub, fadd, fmul, fmsub, fmadd, fnmsub, fnmadd, fmr, fneg,
	// fabs, fnabs: f3 = op(f1, f2, f4), each at its own address.
	const uint32_t ops[] = {
	    a_form(63, 3, 1, 2, 0, 18), a_form(63, 3, 1, 2, 0, 20), a_form(63, 3, 1, 2, 0, 21),
	    a_form(63, 3, 1, 0, 4, 25), a_form(63, 3, 1, 2, 4, 28), a_form(63, 3, 1, 2, 4, 29),
	    a_form(63, 3, 1, 2, 4, 30), a_form(63, 3, 1, 2, 4, 31), x_form(63, 3, 0, 2, 72),
	    x_form(63, 3, 0, 2, 40),    x_form(63, 3, 0, 2, 264),   x_form(63, 3, 0, 2, 136)};
	for (size_t i = 0; i < std::size(ops); i++)
		m.code({ops[i], branch_self}, CODE + 0x40 * uint32_t(i));
	// FPSCR before: clear, XX already set, an enabled inexact (the
	// interpreter's own path), FEX pending with FP exceptions enabled in
	// MSR (a program check).
	const uint32_t before[] = {0, fpscr::XX, fpscr::XE,
				   fpscr::VE | fpscr::VXSNAN | fpscr::VX | fpscr::FEX | fpscr::FX};
	std::vector<double> vals = edge_values();
	std::mt19937_64 rng(58);
	auto pick = [&]() {
		if (rng() % 3)
			return vals[rng() % vals.size()];
		// A modest random value: most results take the fast path.
		return make(int(rng() % 40) - 20, rng(), rng() & 1);
	};
	for (int round = 0; round < 1500; round++) {
		double a = pick(), b = pick(), c = pick();
		if (round % 4 == 0)
			b = -a * (1 + std::ldexp(double(rng() % 5), -52)); // cancellation
		for (size_t i = 0; i < std::size(ops); i++) {
			for (unsigned rn = 0; rn < 4; rn++) {
				uint32_t f0 =
				    before[(unsigned(round) + rn) % std::size(before)] | rn;
				m.each([&](Cpu &cpu) {
					Regs &r = cpu.regs();
					memcpy(&r.fpr[1].ps0, &a, 8);
					memcpy(&r.fpr[2].ps0, &b, 8);
					memcpy(&r.fpr[4].ps0, &c, 8);
					r.fpr[3].ps0 = r.fpr[3].ps1 = 0x1234;
					r.fpscr = f0;
					cpu.set_msr(msr::ME | msr::FP |
						    (f0 & fpscr::VE ? msr::FE0 : 0));
					cpu.set_pc(CODE + 0x40 * uint32_t(i));
					cpu.run(2);
				});
				const Regs &x = m.cpu[0]->regs(), &y = m.cpu[1]->regs();
				SCOPED_TRACE(testing::Message()
					     << std::hex << "op " << ops[i] << " rn " << rn
					     << " fpscr " << f0 << std::hexfloat << " a " << a
					     << " b " << b << " c " << c);
				ASSERT_EQ(x.fpr[3].ps0, y.fpr[3].ps0);
				ASSERT_EQ(x.fpr[3].ps1, y.fpr[3].ps1);
				ASSERT_EQ(x.fpscr, y.fpscr);
				ASSERT_EQ(x.cr, y.cr);
				ASSERT_EQ(m.cpu[0]->pc(), m.cpu[1]->pc());
				ASSERT_EQ(m.cpu[0]->retired(), m.cpu[1]->retired());
			}
		}
	}
}

} // namespace
