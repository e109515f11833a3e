// The translating core against the interpreter where the translated code
// decides for itself: FP arithmetic around the edges of its fast path in
// every rounding mode, with FPSCR compared bit for bit (the random runs
// against the reference emulator mask bits it gets wrong), and loops whose
// compares cross the branches within a block. The random differential runs
// of tests/cpu cover the instruction set at large. The cache trace of the
// block instructions is the same from both.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core.h"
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

// ---------------------------------------------------------------- loops

// A random program of counted loops (some within others) over integer
// operations, record forms, compares with branches forward and back, CR
// logic and moves, and loads and stores through a few bases (with update
// forms), most of it in one page so that it makes few large blocks.
struct LoopProgram {
	std::mt19937 rng;
	std::vector<uint32_t> words;
	// Wide: only what lets a block keep ten guest registers in host ones
	// (no algebraic shifts or FP, few accesses), with conditional returns
	// through LR among them.
	bool wide;
	// Loops that also go back to their start from within, on a compare
	// of a count of their own (r26, r27 at the outer two depths), as a
	// continue does: a head with more than one back edge.
	bool continues = false;
	// Half the operations set or read XER[CA], often one right after
	// another, among mfxer, mtxer and sc (whose handler reads XER).
	bool carries = false;
	// Loops that also leave from within, on a compare of one of the
	// program's registers, as a break does: ways out of a loop besides
	// its end, to the code after it, which reads what the loop wrote.
	bool breaks = false;
	LoopProgram(unsigned seed, bool wide_ops) : rng(seed), wide(wide_ops) {}
	uint32_t pick(uint32_t n) { return rng() % n; }
	// r3-r15 are the program's; r16-r19 bases into the data; r20-r23
	// loop counters; r28-r31 the interrupt handler's.
	uint32_t reg() { return 3 + pick(13); }
	void emit(uint32_t w) { words.push_back(w); }
	void op()
	{
		uint32_t d = reg(), a = reg(), b = reg();
		if (wide) {
			// Operations, record forms, compares, CR logic and moves,
			// divides, branches over operations, returns; an access one
			// time in twelve.
			static const unsigned kinds[] = {0, 1, 1, 1,  2,  3,  4,
							 5, 6, 7, 12, 13, 14, 14};
			unsigned k = pick(12) ? kinds[pick(std::size(kinds))] : 8 + 3 * pick(2);
			if (k != 14) {
				op(k, d, a, b);
				return;
			}
			// lis, ori, mtlr: LR = the instruction after a bclr on a CR
			// bit (or always), which goes there taken or not.
			uint32_t to = CODE + 4 * uint32_t(words.size() + 4);
			emit(d_form(15, d, 0, to >> 16));
			emit(d_form(24, d, d, to & 0xffff));
			emit(mtspr(8, d));
			static const uint32_t bo[] = {12, 4, 20};
			emit(19u << 26 | bo[pick(3)] << 21 | pick(32) << 16 | 16 << 1);
			return;
		}
		if (carries && pick(2))
			carry(d, a, b);
		else
			op(pick(14), d, a, b);
	}
	void carry(uint32_t d, uint32_t a, uint32_t b)
	{
		// addc, subfc, then those that read CA: adde, subfe, addze,
		// addme, subfze, subfme (with OE now and then, and Rc).
		static const uint32_t xo[] = {10, 8, 138, 136, 202, 234, 200, 232};
		auto xo_form = [&](uint32_t x) {
			emit(x_form(31, d, a, b, x | (pick(4) ? 0 : 0x200), pick(2)));
		};
		switch (pick(9)) {
		case 0: // addic, addic.
			emit(d_form(12 + pick(2), d, a, pick(65536)));
			break;
		case 1: // subfic
			emit(d_form(8, d, a, pick(65536)));
			break;
		case 2:
			xo_form(xo[pick(8)]);
			break;
		case 3: // srawi, sraw
			emit(pick(2) ? x_form(31, a, d, pick(32), 824, pick(2))
				     : x_form(31, a, d, b, 792, pick(2)));
			break;
		case 4:
		case 5: // one that sets CA, then one that reads it
			carry(d, a, b);
			xo_form(xo[2 + pick(6)]);
			break;
		case 6:
			emit(mfspr(d, spr::XER));
			break;
		case 7:
			emit(mtspr(spr::XER, a));
			break;
		default:
			emit(SC);
			break;
		}
	}
	void op(unsigned kind, uint32_t d, uint32_t a, uint32_t b)
	{
		switch (kind) {
		case 0:
			emit(addi(d, a, pick(65536)));
			break;
		case 1: { // add, subf, and, or, xor, slw, srw, mullw (with Rc)
			static const uint32_t xo[] = {266, 40, 28, 444, 316, 24, 536, 235};
			uint32_t x = xo[pick(8)];
			bool logical = x == 28 || x == 444 || x == 316 || x == 24 || x == 536;
			emit(logical ? x_form(31, a, d, b, x, pick(2))
				     : x_form(31, d, a, b, x, pick(2)));
			break;
		}
		case 2: // rlwinm with Rc
			emit(21u << 26 | a << 21 | d << 16 | pick(32) << 11 | pick(32) << 6 |
			     pick(32) << 1 | pick(2));
			break;
		case 3: // andi.
			emit(d_form(28, a, d, pick(65536)));
			break;
		case 4: // cmpw, cmplw
			emit(x_form(31, pick(8) << 2, a, b, pick(2) ? 0 : 32));
			break;
		case 5: // cmpwi, cmplwi
			emit(d_form(pick(2) ? 11 : 10, pick(8) << 2, a, pick(65536)));
			break;
		case 6: { // CR logic
			static const uint32_t xo[] = {257, 129, 289, 225, 33, 449, 417, 193};
			emit(x_form(19, pick(32), pick(32), pick(32), xo[pick(8)]));
			break;
		}
		case 7: // mfcr, mtcrf, mcrf
			if (pick(3) == 0)
				emit(x_form(31, d, 0, 0, 19));
			else if (pick(2))
				emit(31u << 26 | a << 21 | pick(256) << 12 | 144 << 1);
			else
				emit(x_form(19, pick(8) << 2, pick(8) << 2, 0, 0));
			break;
		case 8:
		case 9:
		case 10: { // loads and stores through a base, some updating it
			uint32_t base = 16 + pick(4);
			static const uint32_t ops[] = {32, 34, 40, 42, 36, 38, 44, 33, 37};
			uint32_t o = ops[pick(9)];
			bool update = o == 33 || o == 37;
			emit(d_form(o, d, base, update ? (pick(2) ? 4 : -4) : pick(64) * 2));
			break;
		}
		case 11: { // indexed at a base: lwzx, stwx, and the byte-reversed forms
			static const uint32_t xo[] = {23, 151, 534, 790, 662, 918};
			emit(x_form(31, d, 0, 16 + pick(4), xo[pick(6)]));
			break;
		}
		case 12: { // a forward branch on a CR bit over one to three operations
			uint32_t skip = 1 + pick(3);
			emit(16u << 26 | (pick(2) ? 12u : 4u) << 21 | pick(32) << 16 |
			     (skip + 1) * 4);
			for (uint32_t i = 0; i < skip; i++)
				emit(addi(reg(), reg(), pick(65536)));
			break;
		}
		default:                           // divide by a register forced nonzero
			emit(d_form(24, b, b, 1)); // ori b,b,1
			emit(x_form(31, d, a, b, pick(2) ? 491 : 459, pick(2)));
			break;
		}
	}
	void loop(unsigned depth)
	{
		uint32_t counter = 20 + depth, left = 26 + depth;
		bool may_continue = continues && depth < 2;
		if (may_continue)
			emit(addi(left, 0, 1 + pick(4)));
		emit(addi(counter, 0, 1 + pick(6)));
		emit(mtspr(9, counter));
		size_t start = words.size();
		std::vector<size_t> outs; // the breaks, to the end of the loop
		for (unsigned n = 2 + pick(10); n; n--) {
			if (depth < 2 && pick(6) == 0) {
				// An inner loop keeps CTR apart: mfctr/mtctr around it.
				emit(mfspr(24 + depth, 9));
				loop(depth + 1);
				emit(mtspr(9, 24 + depth));
			} else if (may_continue && pick(6) == 0) {
				// addi left,left,-1; cmpwi crF,left,0; bgt crF to the start
				uint32_t f = pick(8);
				emit(addi(left, left, 0xffff));
				emit(d_form(11, f << 2, left, 0));
				int32_t back = int32_t(start) - int32_t(words.size());
				emit(16u << 26 | 12u << 21 | (f * 4 + 1) << 16 |
				     (uint32_t(back * 4) & 0xfffc));
			} else if (breaks && pick(5) == 0) {
				// cmplwi crF,r,imm; bt crF[LT] past the loop's end
				uint32_t f = pick(8);
				emit(d_form(10, f << 2, reg(), pick(65536)));
				outs.push_back(words.size());
				emit(16u << 26 | 12u << 21 | (f * 4) << 16);
			} else {
				op();
			}
		}
		// Back to the start while CTR lasts, sometimes also on a CR bit.
		int32_t back = int32_t(start) - int32_t(words.size());
		uint32_t bo = pick(4) ? 16 : pick(2) ? 8 : 0; // bdnz, bdnzt, bdnzf
		emit(16u << 26 | bo << 21 | pick(32) << 16 | (uint32_t(back * 4) & 0xfffc));
		for (size_t at : outs)
			words[at] |= uint32_t(words.size() - at) * 4;
	}
};

// Runs both cores of `m` in slices of many lengths, with a decrementer
// interrupt whose handler counts (r31) and rearms it, until the program
// reaches the branch to itself at `end` and has been interrupted at least
// once: registers, CR, XER, CTR, LR, the data, the time base and the count
// of retired instructions agree after every slice, so budgets and
// interrupts land on the same instruction in both.
void agree_in_slices(Pair &m, unsigned seed, uint32_t end, uint32_t data, uint32_t data_len,
		     uint32_t msr_bits = 0)
{
	const uint32_t HANDLER = 0x900;
	m.code({addi(31, 31, 1), addi(30, 0, 37 + int(seed)), mtspr(spr::DEC, 30), RFI}, HANDLER);
	m.each([&](Cpu &c) {
		c.set_pc(CODE);
		c.set_msr(msr::ME | msr::EE | msr_bits);
		c.set_spr(spr::DEC, 3 + seed % 16);
	});
	std::mt19937 slices(seed * 7);
	SCOPED_TRACE(testing::Message() << "seed " << seed);
	for (int round = 0; round < 400 && (m.cpu[0]->pc() != end || !m.cpu[0]->regs().gpr[31]);
	     round++) {
		uint64_t slice = 1 + slices() % (round % 3 ? 40 : 400);
		m.each([&](Cpu &c) { c.run(slice); });
		const Cpu &x = *m.cpu[0], &y = *m.cpu[1];
		SCOPED_TRACE(testing::Message() << "round " << round << " slice " << slice);
		ASSERT_EQ(x.retired(), y.retired());
		ASSERT_EQ(x.pc(), y.pc());
		for (unsigned r = 0; r < 32; r++)
			ASSERT_EQ(m.cpu[0]->regs().gpr[r], m.cpu[1]->regs().gpr[r]) << "r" << r;
		ASSERT_EQ(m.cpu[0]->regs().cr, m.cpu[1]->regs().cr);
		ASSERT_EQ(m.cpu[0]->regs().xer, m.cpu[1]->regs().xer);
		ASSERT_EQ(m.cpu[0]->regs().ctr, m.cpu[1]->regs().ctr);
		ASSERT_EQ(m.cpu[0]->regs().lr, m.cpu[1]->regs().lr);
		ASSERT_EQ(m.cpu[0]->time_base(), m.cpu[1]->time_base());
		ASSERT_EQ(
		    memcmp(m.bus[0].ram(data, data_len), m.bus[1].ram(data, data_len), data_len),
		    0);
	}
	EXPECT_EQ(m.cpu[0]->pc(), end) << "the program ran to its end";
	EXPECT_GT(m.cpu[0]->regs().gpr[31], 0u) << "the decrementer interrupted";
}

// 8 KB of random data at `data`, and r16-r19 into it: the loop
// programs' bases.
void random_data(Pair &m, unsigned seed, uint32_t data)
{
	std::mt19937 rng(seed);
	for (uint32_t a = data; a < data + 0x2000; a += 4)
		m.put(a, rng());
	m.each([&](Cpu &c) {
		for (unsigned r = 16; r < 20; r++)
			c.regs().gpr[r] = data + 0x400 * (r - 15);
	});
}

// The words of `p` at CODE, ending in a branch to itself, run in slices
// over random data at `data`.
void run_program(Pair &m, LoopProgram &p, unsigned seed, uint32_t data)
{
	p.emit(branch_self);
	uint32_t at = CODE;
	for (uint32_t w : p.words) {
		m.put(at, w);
		at += 4;
	}
	random_data(m, seed, data);
	agree_in_slices(m, seed, at - 4, data, 0x2000);
}

// The loop programs: r16-r19 point into 8 KB of random data.
void run_loop_program(unsigned seed, bool wide, bool continues = false, bool carries = false,
		      bool breaks = false)
{
	const uint32_t DATA = 0x20000;
	Pair m;
	LoopProgram p(seed, wide);
	p.continues = continues;
	p.breaks = breaks;
	p.carries = carries;
	m.code({mfspr(28, spr::XER), RFI}, 0xc00); // the system call's handler
	for (int n = 0; n < 6; n++)
		p.loop(0);
	run_program(m, p, seed, DATA);
}

TEST(TranslatedLoops, AgreeWithTheInterpreterAtEveryBudget)
{
	// The first 200 seeds, and two whose programs end before the first
	// interrupt, so that it interrupts the branch to itself at their end.
	std::vector<unsigned> seeds = {1900, 2975};
	for (unsigned seed = 1; seed <= 200; seed++)
		seeds.push_back(seed);
	for (unsigned seed : seeds)
		run_loop_program(seed, false);
}

// XER[CA] set and read in a row, or set again before any read, within
// blocks and across their ways out, joins and loop heads, and read by
// mfxer and by a system call's handler.
TEST(TranslatedLoops, CarriesAgreeWithTheInterpreter)
{
	for (unsigned seed = 1; seed <= 150; seed++)
		run_loop_program(seed, false, seed % 2 == 0, true);
}

// Loops within loops left early by a continue, with CR fields pending
// at each way back: the copies of a loop made for them are shared by its
// back edges, in the region and in the copies of the loops around it.
TEST(TranslatedLoops, ContinuesAgreeWithTheInterpreter)
{
	for (unsigned seed = 1; seed <= 150; seed++)
		run_loop_program(seed, false, true);
}

// Loops left early by a break, in blocks of either kind: the code after
// a loop that another loop follows is a block of its own, which the
// loop's ways out reach as exits.
TEST(TranslatedLoops, BreaksAgreeWithTheInterpreter)
{
	for (unsigned seed = 1; seed <= 150; seed++) {
		run_loop_program(seed, false, false, false, true);
		run_loop_program(seed, true, false, false, true);
	}
}

// The same with blocks that keep ten guest registers in host ones.
TEST(TranslatedLoops, WideBlocksAgreeWithTheInterpreter)
{
	for (unsigned seed = 1; seed <= 200; seed++)
		run_loop_program(seed, true);
}

// Compares whose operand the next instruction or two rewrite before the
// branch on their field, as compiled loops do (a count halved or stepped
// after its test, a value replaced after its compare): the rewrite by
// simple operations, a record form, a load, or one that writes both
// operands; with simple operations, mfcr, CR logic, another compare, an
// access, a system call (a way out) or nothing between; the branch back
// to the loop's start or forward; the field read again after the loop by
// mfcr or a branch, or set again first. Run in slices under decrementer
// interrupts, which land between the rewrite and the branch too.
void run_rewrite_program(unsigned seed, bool wide)
{
	const uint32_t DATA = 0x20000;
	Pair m;
	LoopProgram p(seed, wide);
	m.code({mfspr(28, spr::XER), RFI}, 0xc00); // the system call's handler
	auto cond = [&](uint32_t f, uint32_t bit) {
		return (p.pick(2) ? 12u : 4u) << 21 | (f * 4 + bit) << 16;
	};
	auto srwi1 = [](uint32_t r) {
		return 21u << 26 | r << 21 | r << 16 | 31 << 11 | 1 << 6 | 31 << 1;
	};
	for (int n = 0; n < 8; n++) {
		uint32_t f = p.pick(8), a = p.reg(), b = p.reg(), count = 20 + p.pick(4);
		// Back: the branch on the field is the loop's back edge, on a
		// count the loop halves or steps down; else a forward branch in
		// a loop counted by CTR.
		bool back = p.pick(2), halves = p.pick(2);
		if (back) {
			p.emit(addi(count, 0, 1 + p.pick(halves ? 0x7fff : 40)));
		} else {
			p.emit(addi(count, 0, 2 + p.pick(6)));
			p.emit(mtspr(9, count));
		}
		size_t start = p.words.size();
		for (unsigned k = p.pick(3); k; k--)
			p.op();
		if (back) {
			// cmplwi crF,count,1; srwi count,count,1 (or a step down
			// after cmpwi crF,count,1); ...; bgt crF to the start
			p.emit(d_form(p.pick(2) ? 10 : 11, f << 2, count, 1));
			p.emit(halves ? srwi1(count) : addi(count, count, 0xffff));
		} else {
			// The compare: of a register with another or an immediate,
			// or a record form (field 0).
			switch (p.pick(4)) {
			case 0:
				p.emit(x_form(31, f << 2, a, b, p.pick(2) ? 0 : 32));
				break;
			case 1:
				p.emit(d_form(p.pick(2) ? 10 : 11, f << 2, a, p.pick(65536)));
				break;
			case 2:
				f = 0;
				p.emit(x_form(31, a, b, p.reg(), 444, 1)); // or. b,a,r
				break;
			default:
				f = 0;
				p.emit(d_form(28, b, a, p.pick(65536))); // andi. a,b,imm
				break;
			}
			// The rewrite of an operand.
			uint32_t r = p.pick(3) ? a : b;
			switch (p.pick(6)) {
			case 0:
				p.emit(addi(r, r, p.pick(65536)));
				break;
			case 1:
				p.emit(srwi1(r));
				break;
			case 2: // add. r,a,b: both operands' values, a record form
				p.emit(x_form(31, r, a, b, 266, 1));
				break;
			case 3: // lwz r from the data
				p.emit(d_form(32, r, 16 + p.pick(4), p.pick(64) * 4));
				break;
			case 4: // xor a,a,b then b: both operands rewritten
				p.emit(x_form(31, a, a, b, 316, 0));
				p.emit(addi(b, a, 1));
				break;
			default: // mullw r,r,a
				p.emit(x_form(31, r, r, a, 235, 0));
				break;
			}
		}
		// What lies between the rewrite and the branch.
		switch (p.pick(10)) {
		case 8: // mulhwu, whose host code uses edx
			p.emit(x_form(31, p.reg(), p.reg(), p.reg(), 11, 0));
			break;
		case 9: // a join: a branch on another field over an operation
			p.emit(16u << 26 | cond((f + 1) % 8, p.pick(3)) | 8);
			p.emit(addi(p.reg(), p.reg(), 1));
			break;
		case 0:
		case 1:
			break;
		case 2: // a simple operation, which leaves the field alone
			p.emit(addi(p.reg(), p.reg(), p.pick(65536)));
			break;
		case 3: // mfcr
			p.emit(x_form(31, p.reg(), 0, 0, 19));
			break;
		case 4: // CR logic reading the field (cror into another)
			p.emit(x_form(19, ((f + 1) % 8) * 4, f * 4 + p.pick(3), p.pick(32), 449));
			break;
		case 5: // another field's compare
			p.emit(d_form(10, ((f + 1) % 8) << 2, p.reg(), p.pick(65536)));
			break;
		case 6: // an access
			p.emit(
			    d_form(p.pick(2) ? 32 : 36, p.reg(), 16 + p.pick(4), p.pick(64) * 4));
			break;
		default: // a way out
			p.emit(SC);
			break;
		}
		if (back) {
			int32_t to = int32_t(start) - int32_t(p.words.size());
			p.emit(16u << 26 | 12u << 21 | (f * 4 + 1) << 16 |
			       (uint32_t(to * 4) & 0xfffc));
		} else {
			// Over an operation, to the field set again (not needed on
			// either way) or not, then again while CTR lasts.
			p.emit(16u << 26 | cond(f, p.pick(3)) | 8);
			p.emit(addi(p.reg(), p.reg(), 1));
			if (p.pick(2))
				p.emit(d_form(11, f << 2, p.reg(), 0));
			int32_t to = int32_t(start) - int32_t(p.words.size());
			p.emit(16u << 26 | 16u << 21 | (uint32_t(to * 4) & 0xfffc));
		}
		// After the loop: the field read by mfcr or a branch, or set again.
		switch (p.pick(3)) {
		case 0:
			p.emit(x_form(31, p.reg(), 0, 0, 19));
			break;
		case 1:
			p.emit(16u << 26 | cond(f, p.pick(3)) | 8);
			p.emit(addi(p.reg(), p.reg(), 1));
			break;
		default:
			p.emit(d_form(11, f << 2, p.reg(), 0));
			break;
		}
	}
	run_program(m, p, seed, DATA);
}

TEST(TranslatedLoops, CompareOperandsRewrittenBeforeTheirBranchAgreeWithTheInterpreter)
{
	for (unsigned seed = 1; seed <= 200; seed++) {
		run_rewrite_program(seed, seed % 2 == 0);
		if (HasFatalFailure())
			return;
	}
}

// Pieces of random operations (those of the loop programs) laid out in
// one page in shuffled order and run in their own order, each going on
// to the next by an unconditional b, forward or back: blocks then follow
// the branches and read code that lies before them. One piece calls the
// next (bl) and a later one returns (blr) to a b past itself. A counted
// loop runs the chain again from its first piece.
void run_trace_program(unsigned seed)
{
	const uint32_t DATA = 0x20000, PIECES = 12, ROOM = 0x40; // words a piece may take
	const uint32_t END = CODE + 0xc, BLR = 0x4e800020;
	Pair m;
	LoopProgram ops(seed, false);
	std::vector<unsigned> slot(PIECES);
	for (unsigned k = 0; k < PIECES; k++)
		slot[k] = k;
	std::shuffle(slot.begin(), slot.end(), ops.rng);
	auto piece_at = [&](unsigned k) { return CODE + 0x100 + slot[k] * 4 * ROOM; };
	auto b_to = [](uint32_t from, uint32_t to, bool link = false) {
		return 18u << 26 | ((to - from) & 0x3fffffc) | uint32_t(link);
	};
	unsigned call = ops.pick(PIECES - 3), ret = call + 1 + ops.pick(PIECES - 3 - call);
	for (unsigned k = 0; k < PIECES; k++) {
		ops.words.clear();
		for (unsigned n = 1 + ops.pick(8); n; n--)
			ops.op(ops.pick(13), ops.reg(), ops.reg(), ops.reg());
		auto at = [&]() { return piece_at(k) + 4 * uint32_t(ops.words.size()); };
		if (k + 1 == PIECES) {
			// Again while CTR lasts (bdnz to the first piece), else the end.
			ops.emit(16u << 26 | 16u << 21 | ((piece_at(0) - at()) & 0xfffc));
			ops.emit(b_to(at(), END));
		} else if (k == call) {
			ops.emit(b_to(at(), piece_at(k + 1), true));
			ops.emit(b_to(at(), piece_at(ret + 1)));
		} else if (k == ret) {
			ops.emit(BLR);
		} else {
			ops.emit(b_to(at(), piece_at(k + 1)));
		}
		ASSERT_LE(ops.words.size(), ROOM);
		uint32_t a = piece_at(k);
		for (uint32_t w : ops.words) {
			m.put(a, w);
			a += 4;
		}
	}
	// A counter in CTR, then the first piece; the end at END.
	m.code({addi(20, 0, 3 + int(seed % 5)), mtspr(9, 20), b_to(CODE + 8, piece_at(0)),
		branch_self},
	       CODE);
	random_data(m, seed, DATA);
	agree_in_slices(m, seed, END, DATA, 0x2000);
}

TEST(TranslatedTraces, BlocksThatFollowBranchesAgreeWithTheInterpreter)
{
	for (unsigned seed = 1; seed <= 150; seed++) {
		run_trace_program(seed);
		if (HasFatalFailure())
			return;
	}
}

// ---------------------------------------------------------------- calls

// A random program of indirect calls and returns: a loop that picks one of
// eight cases by a changing index, loads its address from a table and
// calls it through CTR (bctrl). Half the cases lie in the loop's page and
// half in another, each at an address that meets another case's in the
// jump table; a case runs a few operations, loads and stores, may call
// a subroutine of its own (bl, with LR saved around it), may return early
// on a CR bit (beqlr), and returns with blr. So each call site and each
// return meets many targets, as in a switch's dispatch or a library's
// calls.
struct CallProgram {
	static constexpr uint32_t TABLE = 0x20000, DATA = 0x20100, SUB = 0x7000;
	static constexpr uint32_t BCTRL = 0x4e800421, BLR = 0x4e800020, BEQLR = 0x4d820020;
	std::mt19937 rng;
	explicit CallProgram(unsigned seed) : rng(seed) {}
	uint32_t pick(uint32_t n) { return rng() % n; }
	uint32_t reg() { return 6 + pick(7); } // r6-r12
	// Cases 4-7 lie 16 KB above cases 0-3, where their entries in the
	// jump table are the same.
	static uint32_t case_at(unsigned k)
	{
		return CODE + 0x400 + (k & 3) * 0x100 + (k & 4) * 0x1000;
	}
	// One to eight operations on r6-r12 and the data at r17.
	void body(std::vector<uint32_t> &w)
	{
		for (unsigned n = 1 + pick(8); n; n--) {
			uint32_t d = reg(), a = reg(), b = reg();
			switch (pick(6)) {
			case 0:
				w.push_back(addi(d, a, pick(65536)));
				break;
			case 1:
				w.push_back(x_form(31, d, a, b, pick(2) ? 266 : 40)); // add, subf
				break;
			case 2:
				w.push_back(x_form(31, a, d, b, 316)); // xor
				break;
			case 3: // rlwinm
				w.push_back(21u << 26 | a << 21 | d << 16 | pick(32) << 11 |
					    pick(32) << 6 | pick(32) << 1);
				break;
			case 4:
				w.push_back(lwz(d, 17, 4 * pick(16)));
				break;
			default:
				w.push_back(stw(d, 17, 4 * pick(16)));
				break;
			}
		}
	}
	void place(Pair &m, uint32_t at, const std::vector<uint32_t> &w)
	{
		for (uint32_t x : w) {
			m.put(at, x);
			at += 4;
		}
	}
	// Returns the address of the main loop's branch to itself.
	uint32_t build(Pair &m)
	{
		std::vector<uint32_t> w;
		body(w);
		w.push_back(BLR);
		place(m, SUB, w);
		for (unsigned k = 0; k < 8; k++) {
			w.clear();
			body(w);
			if (pick(3) == 0) { // an early return on r6 against a constant
				w.push_back(d_form(11, 0, 6, pick(65536)));
				w.push_back(BEQLR);
				body(w);
			}
			if (pick(2)) { // a call of the subroutine, LR kept in r14
				w.push_back(mfspr(14, 8));
				uint32_t at = case_at(k) + 4 * uint32_t(w.size());
				w.push_back(18u << 26 | ((SUB - at) & 0x3fffffc) | 1);
				w.push_back(mtspr(8, 14));
				body(w);
			}
			w.push_back(BLR);
			place(m, case_at(k), w);
			m.put(TABLE + 4 * k, case_at(k));
		}
		// li r20,rounds; loop: r3 = (r3 * 5 + 1) & 7; r5 = table[r3];
		// mtctr r5; bctrl; addic. r20,r20,-1; bne loop; b .
		const uint32_t rounds = 40 + pick(60);
		w = {addi(20, 0, rounds),
		     d_form(7, 3, 3, 5),
		     addi(3, 3, 1),
		     d_form(28, 3, 3, 7),
		     21u << 26 | 3u << 21 | 4u << 16 | 2u << 11 | 0u << 6 | 29u << 1,
		     x_form(31, 5, 16, 4, 23),
		     mtspr(9, 5),
		     BCTRL,
		     d_form(13, 20, 20, 0xffff),
		     16u << 26 | 4u << 21 | 2u << 16 | (uint32_t(-28) & 0xfffc),
		     branch_self};
		place(m, CODE, w);
		return CODE + 4 * uint32_t(w.size() - 1);
	}
};

TEST(TranslatedCalls, IndirectCallsAndReturnsAgreeWithTheInterpreter)
{
	for (unsigned seed = 1; seed <= 200; seed++) {
		Pair m;
		CallProgram p(seed);
		uint32_t end = p.build(m);
		std::mt19937 data(seed);
		for (uint32_t a = CallProgram::DATA; a < CallProgram::DATA + 64; a += 4)
			m.put(a, data());
		m.each([&](Cpu &c) {
			c.regs().gpr[3] = seed;
			c.regs().gpr[16] = CallProgram::TABLE;
			c.regs().gpr[17] = CallProgram::DATA;
		});
		agree_in_slices(m, seed, end, CallProgram::TABLE, 0x200);
		if (HasFatalFailure())
			return;
	}
}

// Accesses through one base whose window wraps around the address space:
// from near the top to the bottom of RAM (EA 0x10 up), and from the bottom
// down to the top, which is no RAM (a machine check). Both cores see the
// same data, registers and exception.
TEST(TranslatedGroups, WrapAroundTheAddressSpaceAsTheInterpreter)
{
	const struct {
		uint32_t base;
		int32_t disp;
	} cases[] = {{0xfffffff0u, 0x20}, {0xffffffe0u, 0x38}, {0x10, -0x20}, {0x8, -0x8}};
	for (const auto &k : cases) {
		Pair m;
		uint32_t d = uint32_t(k.disp) & 0xffff;
		// lwz r4,d(r3); lwz r5,d+4(r3); stw r4,d+8(r3); lwz r6,d+12(r3); b .
		m.code({lwz(4, 3, d), lwz(5, 3, d + 4), stw(4, 3, d + 8), lwz(6, 3, d + 12),
			branch_self},
		       CODE);
		for (uint32_t a = 0; a < 0x40; a += 4)
			m.put(a, 0x11110000u + a);
		// Twice: the first run's slow accesses fill the fast table.
		m.each([&](Cpu &c) {
			for (int round = 0; round < 2; round++) {
				c.set_msr(msr::ME); // a machine check clears it
				c.set_pc(CODE);
				c.regs().gpr[3] = k.base;
				c.run(20);
			}
		});
		SCOPED_TRACE(testing::Message()
			     << std::hex << "base " << k.base << " disp " << k.disp);
		const Cpu &x = *m.cpu[0], &y = *m.cpu[1];
		EXPECT_EQ(x.pc(), y.pc());
		EXPECT_EQ(x.retired(), y.retired());
		for (unsigned r = 4; r <= 6; r++)
			EXPECT_EQ(x.regs().gpr[r], y.regs().gpr[r]) << "r" << r;
		EXPECT_EQ(memcmp(m.bus[0].ram(0, 0x40), m.bus[1].ram(0, 0x40), 0x40), 0);
		uint32_t ea = k.base + uint32_t(k.disp);
		if (ea < 0x40) { // all in RAM: the words there
			EXPECT_EQ(x.pc(), CODE + 16);
			EXPECT_EQ(x.regs().gpr[4], 0x11110000u + ea);
			EXPECT_EQ(x.regs().gpr[6], 0x11110000u + ea + 12);
		} else {
			EXPECT_EQ(x.pc(), 0x200u) << "a machine check";
		}
	}
}

// Data through a page table at HTAB for segment 0 (VSID), code and
// vectors through IBAT0: the pages the accesses tests map.
constexpr uint32_t HTAB = 0x100000, VSID = 0x123;
void map_page(Pair &m, uint32_t ea, uint32_t pa)
{
	uint32_t hash = ((VSID & 0x7ffff) ^ (ea >> 12)) & 0x3ff, pte = HTAB | hash << 6;
	m.put(pte, 0x80000000 | VSID << 7 | ((ea >> 22) & 0x3f));
	m.put(pte + 4, pa | 2);
}
void paged(Cpu &c)
{
	c.set_spr(spr::SDR1, HTAB);
	c.set_sr(0, VSID);
	c.set_spr(spr::IBAT0U, 0x000000fe);
	c.set_spr(spr::IBAT0U + 1, 0x00000002);
}

// Halfword and word accesses at every alignment, through a base that a
// loop moves a byte at a time over the end of a page, with translation on
// and the next page mapped elsewhere: within the page an unaligned access
// takes the fast path, across it the slow one. In groups (accesses in a
// row) and one by one (an algebraic shift between them breaks the group),
// in slices under decrementer interrupts.
TEST(TranslatedAccesses, UnalignedWithinAndAcrossPagesAgreeWithTheInterpreter)
{
	const uint32_t DATA = 0x20000, START = DATA + 0xff0;
	auto srawi = [](uint32_t a, uint32_t s, uint32_t n) { return x_form(31, s, a, n, 824); };
	for (bool grouped : {true, false}) {
		Pair m;
		std::vector<uint32_t> body = {
		    lwz(3, 16, 1),  d_form(40, 4, 16, 3),  d_form(42, 5, 16, 5), lwz(6, 16, 6),
		    stw(3, 16, 9),  d_form(44, 4, 16, 11), d_form(37, 5, 17, 2), lwz(7, 16, 2),
		    stw(7, 16, 14), lwz(9, 16, 4),         d_form(44, 9, 16, 6)};
		std::vector<uint32_t> words = {addi(20, 0, 24), mtspr(9, 20)};
		for (uint32_t w : body) {
			words.push_back(w);
			if (!grouped)
				words.push_back(srawi(8, 9, 1));
		}
		words.push_back(addi(16, 16, 1));
		int32_t back = -4 * int32_t(words.size() - 2);
		words.push_back(16u << 26 | 16u << 21 | (uint32_t(back) & 0xfffc)); // bdnz
		words.push_back(branch_self);
		uint32_t at = CODE;
		for (uint32_t w : words) {
			m.put(at, w);
			at += 4;
		}
		std::mt19937 data(7);
		for (uint32_t a = DATA; a < DATA + 0x3000; a += 4)
			m.put(a, data());
		// EA 0x20000 -> PA 0x20000 and 0x21000 -> PA 0x22000 through the
		// page table; code and vectors through IBAT0.
		for (uint32_t k = 0; k < 2; k++)
			map_page(m, DATA + k * 0x1000, DATA + 2 * k * 0x1000);
		m.each([&](Cpu &c) {
			paged(c);
			c.regs().gpr[16] = START;
			c.regs().gpr[17] = START + 0x20;
		});
		SCOPED_TRACE(grouped ? "grouped" : "one by one");
		agree_in_slices(m, 3, at - 4, DATA, 0x3000, msr::IR | msr::DR);
	}
}

// Accesses that go from page to page, each page mapped to a physical page
// of its own in shuffled order (their fast entries all differ): the
// sites' guesses miss until they take the entry without one. Single
// accesses and groups of loads and stores, in slices under decrementer
// interrupts, agree with the interpreter throughout; with a tlbie of each
// page before its accesses, the sites that took the entry without a guess
// find it empty and take the slow path.
TEST(TranslatedAccesses, PageToPageAgreesWithTheInterpreter)
{
	const uint32_t DATA = 0x40000, PAGES = 16;
	const uint32_t TLBIE_R16 = x_form(31, 0, 0, 16, 306);
	auto srawi = [](uint32_t a, uint32_t s, uint32_t n) { return x_form(31, s, a, n, 824); };
	for (uint32_t first : {NOP, TLBIE_R16}) {
		SCOPED_TRACE(first == NOP ? "entries kept" : "entries dropped");
		Pair m;
		std::vector<uint32_t> phys(PAGES);
		for (uint32_t k = 0; k < PAGES; k++)
			phys[k] = DATA + 0x20000 + k * 0x1000;
		std::shuffle(phys.begin(), phys.end(), std::mt19937(5));
		for (uint32_t k = 0; k < PAGES; k++)
			map_page(m, DATA + k * 0x1000, phys[k]);
		// r16 walks the pages (a page and a word further each round,
		// wrapping after the last): a group of two loads and a store,
		// then a load and a store one by one (an algebraic shift
		// between them).
		m.code({addi(20, 0, 300), mtspr(9, 20), first, lwz(3, 16, 0), lwz(4, 16, 8),
			stw(3, 16, 4),                                  // a group
			lwz(5, 16, 12), srawi(8, 9, 1), stw(5, 16, 16), // one by one
			x_form(31, 6, 3, 4, 266),                       // add r6,r3,r4
			addi(16, 16, 0x1004),
			21u << 26 | 16u << 21 | 16u << 16 | 16u << 6 |
			    31u << 1,                                     // rlwinm r16,r16,0,16,31
			d_form(15, 16, 16, 4),                            // addis r16,r16,4
			16u << 26 | 16u << 21 | (uint32_t(-44) & 0xfffc), // bdnz
			branch_self},
		       CODE);
		std::mt19937 data(9);
		for (uint32_t a = DATA + 0x20000; a < DATA + 0x20000 + PAGES * 0x1000; a += 4)
			m.put(a, data());
		m.each([&](Cpu &c) {
			paged(c);
			c.regs().gpr[16] = DATA;
		});
		agree_in_slices(m, 4, CODE + 4 * 14, DATA + 0x20000, PAGES * 0x1000,
				msr::IR | msr::DR);
	}
}

// An access that updates its base, through a base the loop keeps in a
// host register, walking up through three mapped pages into an unmapped
// one: the DSI there leaves the base as it was (SRR0 at the access, DAR
// its EA), as the interpreter does, and the walk before it (guessed
// entries, entries that differ from page to page, slices under decrementer
// interrupts) agrees throughout. Loads and stores, displacement and
// indexed forms; aligned, and 2 bytes before a page's end each page, where
// a word crosses into the next page (the slow path) and a halfword does
// not.
TEST(TranslatedAccesses, AnUpdateThatFaultsLeavesItsBaseAsTheInterpreter)
{
	const uint32_t DATA = 0x40000, PHYS = 0x60000, STEP = 0x100;
	const struct {
		const char *name;
		uint32_t w, n;
	} cases[] = {
	    {"lwzu", d_form(33, 3, 16, STEP), 4},     {"lbzu", d_form(35, 3, 16, STEP), 1},
	    {"lhau", d_form(43, 3, 16, STEP), 2},     {"stwu", d_form(37, 3, 16, STEP), 4},
	    {"sthu", d_form(45, 3, 16, STEP), 2},     {"lwzux", x_form(31, 3, 16, 19, 55), 4},
	    {"lbzux", x_form(31, 3, 16, 19, 119), 1}, {"stwux", x_form(31, 3, 16, 19, 183), 4},
	    {"stbux", x_form(31, 3, 16, 19, 247), 1},
	};
	for (uint32_t off : {8u, 0xfeu})
		for (const auto &k : cases) {
			// The access that faults: the first to reach the unmapped
			// page (a word 2 bytes before its start reaches it with its
			// second half, which DAR names).
			const uint32_t START = DATA + off - STEP,
				       at = DATA + 0x3000 + off - (off + k.n > STEP ? STEP : 0),
				       FAULT = std::max(at, DATA + 0x3000);
			SCOPED_TRACE(testing::Message() << k.name << " at " << std::hex << off);
			Pair m;
			for (uint32_t p = 0; p < 3; p++)
				map_page(m, DATA + p * 0x1000, PHYS + (2 - p) * 0x1000);
			// The access; add r6,r6,r3; xor r7,r16,r6 (another use of the
			// base); addi r3,r3,1; bdnz.
			m.code({addi(20, 0, 100), mtspr(9, 20), k.w, x_form(31, 6, 6, 3, 266),
				x_form(31, 16, 7, 6, 316), addi(3, 3, 1),
				16u << 26 | 16u << 21 | (uint32_t(-16) & 0xfffc), branch_self},
			       CODE);
			std::mt19937 data(11);
			for (uint32_t a = PHYS; a < PHYS + 0x3000; a += 4)
				m.put(a, data());
			m.each([&](Cpu &c) {
				paged(c);
				c.regs().gpr[16] = START;
				c.regs().gpr[19] = STEP;
			});
			agree_in_slices(m, 5, 0x300, PHYS, 0x3000, msr::IR | msr::DR);
			for (auto &c : m.cpu) {
				SCOPED_TRACE(c.get() == m.cpu[0].get() ? "translated"
								       : "interpreted");
				EXPECT_EQ(c->spr(spr::SRR0), CODE + 8);
				EXPECT_EQ(c->spr(spr::DAR), FAULT);
				EXPECT_EQ(c->regs().gpr[16], at - STEP) << "the base as it was";
			}
		}
}

// Both cores took the DSI of a data breakpoint at the second instruction
// (at CODE + 4), for EA `dar`.
void expect_watch_met(Pair &m, uint32_t dar, uint32_t dsisr)
{
	for (auto &c : m.cpu) {
		SCOPED_TRACE(c.get() == m.cpu[0].get() ? "translated" : "interpreted");
		EXPECT_EQ(c->pc(), 0x300u);
		EXPECT_EQ(c->spr(spr::SRR0), CODE + 4);
		EXPECT_EQ(c->spr(spr::DAR), dar);
		EXPECT_EQ(c->spr(spr::DSISR), dsisr);
	}
}

// DABR watching a doubleword's loads (not its stores): a store elsewhere
// in its page fills the page's fast entries, and a group of a load and a
// store on the doubleword still takes the DSI for the load, as the
// interpreter does.
TEST(TranslatedAccesses, AGroupOfLoadsAndStoresMeetsAReadWatch)
{
	const uint32_t DATA = 0x40000;
	Pair m;
	m.put(DATA, 0x11111111);
	m.put(DATA + 4, 0x22222222);
	m.code({stw(5, 17, 0x100), lwz(3, 16, 0), stw(3, 16, 4), branch_self}, CODE);
	m.each([&](Cpu &c) {
		c.set_spr(spr::DABR, DATA | 0x1); // loads, with MSR[DR] off
		c.regs().gpr[16] = c.regs().gpr[17] = DATA;
		c.set_pc(CODE);
		c.run(20);
	});
	expect_watch_met(m, DATA, 0x00400000u);
	for (auto &c : m.cpu)
		EXPECT_EQ(c->regs().gpr[3], 0u);
	const uint8_t kept[4] = {0x22, 0x22, 0x22, 0x22};
	for (Bus &b : m.bus)
		EXPECT_EQ(memcmp(b.ram(DATA + 4, 4), kept, 4), 0) << "the store did not run";
}

// Whether the translating core of `m` reaches its data through the
// windows (a host whose kernel does not let a program set gs has none).
bool windowed(Pair &m)
{
	return m.cpu[0]->core().dwin != nullptr;
}

// Loads and stores, indexed and through a base with a displacement, in a
// page that a data breakpoint watches (a doubleword they never touch):
// the page is kept out of the window, so each access faults there and
// finds no page to map; after enough of them each site takes the fast
// table instead, which serves them once the loop moves on to the next
// page. In real mode, in slices under decrementer interrupts, against the
// interpreter.
TEST(TranslatedWindows, SitesThatGiveThemUpAgreeWithTheInterpreter)
{
	const uint32_t DATA = 0x20000;
	auto xori = [](uint32_t a, uint32_t s, uint32_t imm) { return d_form(26, s, a, imm); };
	Pair m;
	m.code({addi(21, 0, 2), addi(20, 0, 200), mtspr(9, 20),
		x_form(31, 3, 16, 17, 23),  // lwzx r3,r16,r17
		x_form(31, 4, 4, 3, 266),   // add r4,r4,r3
		x_form(31, 4, 19, 17, 151), // stwx r4,r19,r17
		lwz(5, 16, 0x40), stw(5, 19, 0x44), xori(17, 17, 0x300),
		16u << 26 | 16u << 21 | (uint32_t(-24) & 0xfffc), // bdnz
		addi(16, 16, 0x1000), addi(19, 19, 0x1000),
		d_form(13, 21, 21, uint32_t(-1)),                           // addic. r21,r21,-1
		16u << 26 | 4u << 21 | 2u << 16 | (uint32_t(-48) & 0xfffc), // bne
		branch_self},
	       CODE);
	std::mt19937 data(3);
	for (uint32_t a = DATA; a < DATA + 0x2000; a += 4)
		m.put(a, data());
	m.each([&](Cpu &c) {
		c.set_spr(spr::DABR, (DATA + 0xff8) | 0x3); // loads and stores, MSR[DR] off
		c.regs().gpr[16] = DATA;
		c.regs().gpr[17] = 0x100;
		c.regs().gpr[19] = DATA + 8;
	});
	agree_in_slices(m, 6, CODE + 4 * 14, DATA, 0x2000);
	if (!windowed(m))
		GTEST_SKIP() << "no data windows on this host";
}

// In real mode a page's entries bring its neighbours' in with them (one
// mapping for the block): a load on one page, then a load of the
// doubleword a data breakpoint watches on the next page meets the watch
// (a DSI at the second load), and a store there after a load from the
// page before it, with the watch on stores, meets it too.
TEST(TranslatedWindows, ABlockFilledAtOnceLeavesAWatchedPageOut)
{
	const uint32_t DATA = 0x20000, WATCHED = DATA + 0x1008;
	for (uint32_t kind : {0x1u, 0x2u}) {
		SCOPED_TRACE(kind == 1 ? "loads watched" : "stores watched");
		Pair m;
		m.code({lwz(3, 16, 0), kind == 1 ? lwz(4, 17, 0) : stw(3, 17, 0), branch_self},
		       CODE);
		m.put(DATA, 0x11111111);
		m.put(WATCHED, 0x22222222);
		m.each([&](Cpu &c) {
			c.set_spr(spr::DABR, WATCHED | kind); // MSR[DR] off
			c.regs().gpr[16] = DATA;
			c.regs().gpr[17] = WATCHED;
			c.set_pc(CODE);
			c.run(20);
		});
		expect_watch_met(m, WATCHED, kind == 1 ? 0x00400000u : 0x02400000u);
		for (Bus &b : m.bus)
			EXPECT_EQ(b.ram(WATCHED, 4)[0], 0x22) << "the store did not run";
	}
}

// A walk through twelve pages with the windows limited to four pages a
// mode, so that the mode's table starts again twice during the walk; then
// the first page's PTE is pointed at another physical page, tlbie: the
// next load there reads the new page (the window let the old one go when
// its table started again, although no list held the page any more).
TEST(TranslatedWindows, AWindowThatStartsAgainKeepsNoStalePage)
{
	const uint32_t DATA = 0x40000, PAGES = 12, MOVED = DATA + 0x40000;
	const uint32_t TLBIE_R20 = x_form(31, 0, 0, 20, 306), SYNC = x_form(31, 0, 0, 0, 598);
	Pair m;
	for (uint32_t k = 0; k < PAGES; k++)
		map_page(m, DATA + k * 0x1000, DATA + 0x20000 + k * 0x1000);
	uint32_t hash = ((VSID & 0x7ffff) ^ (DATA >> 12)) & 0x3ff, pte = HTAB | hash << 6;
	m.code({addi(20, 0, int(PAGES)), mtspr(9, 20), lwz(3, 16, 0),
		x_form(31, 4, 4, 3, 266), // add r4,r4,r3
		addi(16, 16, 0x1000),
		16u << 26 | 16u << 21 | (uint32_t(-12) & 0xfffc), // bdnz
		stw(22, 23, 4), SYNC, TLBIE_R20, SYNC, lwz(5, 21, 0), branch_self},
	       CODE);
	std::mt19937 data(4);
	for (uint32_t a = DATA + 0x20000; a < MOVED + 0x1000; a += 4)
		m.put(a, data());
	m.each([&](Cpu &c) {
		paged(c);
		// The page table through DBAT0 (128 KB at HTAB).
		c.set_spr(spr::DBAT0U, HTAB | 0x2);
		c.set_spr(spr::DBAT0U + 1, HTAB | 0x2);
		c.core().dwin_limit = 4;
		c.regs().gpr[16] = DATA;
		c.regs().gpr[20] = c.regs().gpr[21] = DATA;
		c.regs().gpr[22] = MOVED | 2;
		c.regs().gpr[23] = pte;
	});
	agree_in_slices(m, 2, CODE + 4 * 11, DATA + 0x20000, 0x21000, msr::IR | msr::DR);
	const uint8_t *moved = m.bus[0].ram(MOVED, 4);
	EXPECT_EQ(m.cpu[0]->regs().gpr[5],
		  uint32_t(moved[0]) << 24 | moved[1] << 16 | moved[2] << 8 | moved[3]);
	if (!windowed(m))
		GTEST_SKIP() << "no data windows on this host";
}

// XER[CA] set, then a way out of the block or a read of XER, then set
// again: what reads it at the way out sees the first. A call-out that
// drops a line (icbi) makes the block leave at its next check, where the
// next word, patched to mfxer r6 before the icbi, reads XER. Then an
// instruction that reads CA right after one that sets it, reached from
// two ways, or with a group's accesses between, and srawi's carry read by
// the next.
TEST(TranslatedCarries, ReachWhatReadsThemAsInTheInterpreter)
{
	constexpr uint32_t SET = d_form(12, 4, 3, 1);        // addic r4,r3,1 (r3 -1): CA 1
	constexpr uint32_t CLEAR = d_form(12, 5, 0, 0);      // addic r5,r0,0 (r0 0): CA 0
	constexpr uint32_t ADDZE = x_form(31, 6, 0, 0, 202); // addze r6,r0
	constexpr uint32_t BEQ8 = 16u << 26 | 12u << 21 | 2u << 16 | 8; // beq cr0,.+8
	constexpr uint32_t CMPWI = d_form(11, 0, 0, 0);                 // cmpwi r0,0
	auto patch = [](uint32_t index) {
		uint32_t w = mfspr(6, spr::XER), at = CODE + 4 * index;
		return std::vector<uint32_t>{addi(8, 0, at), d_form(15, 7, 0, w >> 16),
					     d_form(24, 7, 7, w & 0xffff), stw(7, 8, 0),
					     x_form(31, 0, 0, 8, 982)};
	};
	auto join = [](std::vector<uint32_t> a, std::vector<uint32_t> b) {
		a.insert(a.end(), b.begin(), b.end());
		return a;
	};
	const struct {
		const char *name;
		std::vector<uint32_t> words;
		uint32_t end;
	} cases[] = {
	    {"mfxer", {SET, mfspr(6, spr::XER), CLEAR, branch_self}, CODE + 12},
	    {"a system call", {SET, SC, CLEAR, branch_self}, CODE + 12},
	    {"a load that faults", {SET, lwz(6, 12, 0), CLEAR, branch_self}, 0x200},
	    {"a branch out of the block",
	     {CMPWI, SET, 16u << 26 | 12u << 21 | 2u << 16 | 0x800, CLEAR, branch_self},
	     CODE + 0x808},
	    {"the next line after a call-out", join(patch(8), {NOP, NOP, SET, CLEAR, branch_self}),
	     CODE + 36},
	    {"a branch taken after a call-out",
	     join(patch(8), {SET, 0x48000008, NOP, CLEAR, branch_self}), CODE + 36},
	    {"a read reached from two ways",
	     {CMPWI, SET, BEQ8, CLEAR, ADDZE, branch_self},
	     CODE + 20},
	    // Through r13 a group of accesses in one page; through r14 one
	    // whose window crosses a page, taken one by one.
	    {"a group's accesses between",
	     {lwz(7, 13, 0), SET, stw(4, 13, 4), ADDZE, stw(6, 13, 8), branch_self},
	     CODE + 20},
	    {"a group's accesses one by one between",
	     {lwz(7, 14, 0), SET, stw(4, 14, 4), ADDZE, stw(6, 14, 8), branch_self},
	     CODE + 20},
	    {"a setter before a group",
	     {CLEAR, lwz(7, 13, 0), stw(4, 13, 4), ADDZE, stw(6, 13, 8), branch_self},
	     CODE + 20},
	    {"a reader after a group",
	     {lwz(7, 13, 0), SET, stw(4, 13, 4), ADDZE, branch_self},
	     CODE + 16},
	    {"srawi, then addze",
	     {x_form(31, 9, 4, 1, 824), x_form(31, 6, 4, 0, 202), branch_self},
	     CODE + 8},
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(k.name);
		Pair m;
		uint32_t at = CODE;
		for (uint32_t w : k.words) {
			m.put(at, w);
			at += 4;
		}
		m.put(CODE + 0x808, branch_self);
		m.code({mfspr(28, spr::XER), RFI}, 0xc00);
		// Twice: the first run's slow accesses fill the fast table.
		for (int round = 0; round < 2; round++) {
			SCOPED_TRACE(round);
			m.each([&](Cpu &c) {
				c.set_msr(msr::ME | msr::FP); // a machine check clears ME
				c.regs() = Regs{};
				c.regs().gpr[3] = 0xffffffff;
				c.regs().gpr[9] = 0xfffffffb;  // -5: srawi's CA
				c.regs().gpr[12] = 0xfff00000; // no RAM
				c.regs().gpr[13] = 0x8000;
				c.regs().gpr[14] = 0x8ff8;
				c.regs().ctr = 2;
				c.set_pc(CODE);
				c.run(100);
			});
			const Cpu &x = *m.cpu[0], &y = *m.cpu[1];
			EXPECT_EQ(y.pc(), k.end);
			EXPECT_EQ(x.pc(), y.pc());
			EXPECT_EQ(x.retired(), y.retired());
			EXPECT_EQ(x.regs().xer, y.regs().xer);
			for (unsigned r = 0; r < 32; r++)
				EXPECT_EQ(x.regs().gpr[r], y.regs().gpr[r]) << "r" << r;
		}
	}
}

// A user program spinning in a branch to itself is running, not idle: each
// round retires, the time base follows the count, and the decrementer
// interrupts it, at the same instruction from both cores.
TEST(TranslatedLoops, BranchToItselfRunsAndIsInterrupted)
{
	const uint32_t HANDLER = 0x900, PERIOD = 100; // ticks
	Pair m;
	m.code({addi(31, 31, 1), addi(30, 0, PERIOD), mtspr(spr::DEC, 30), RFI}, HANDLER);
	m.code({branch_self}, CODE);
	m.each([&](Cpu &c) {
		c.set_pc(CODE);
		c.set_msr(msr::ME | msr::EE | msr::PR);
		c.set_spr(spr::DEC, PERIOD);
		for (int slice = 0; slice < 50; slice++)
			c.run(20011);
	});
	const uint64_t total = 50 * 20011;
	for (auto &c : m.cpu) {
		EXPECT_EQ(c->retired(), total);
		EXPECT_EQ(c->time_base(), total / INSNS_PER_TICK);
		// Each period of the decrementer ends in the four instructions of
		// its handler (and the tick the decrementer takes to pass zero).
		uint32_t n = c->regs().gpr[31];
		EXPECT_GE(n, total / ((PERIOD + 1) * INSNS_PER_TICK + 4));
		EXPECT_LE(n, total / (PERIOD * INSNS_PER_TICK) + 1);
	}
	EXPECT_EQ(m.cpu[0]->regs().gpr[31], m.cpu[1]->regs().gpr[31]);
	EXPECT_EQ(m.cpu[0]->pc(), m.cpu[1]->pc());
}

// The time base and the decrementer read after any number of instructions
// into a run (a line, a block): each read counts every instruction before
// it, so both cores read the same values, the time base that of the count.
TEST(TranslatedTime, ReadsCountEveryInstructionBeforeThem)
{
	const uint32_t MFTB4 = 31u << 26 | 4u << 21 | ((268 & 31) << 5 | 268 >> 5) << 11 | 371 << 1;
	for (unsigned len = 0; len < 40; len++) {
		Pair m;
		std::vector<uint32_t> w(len, addi(3, 3, 1));
		w.push_back(MFTB4);
		w.push_back(mfspr(5, spr::DEC));
		w.push_back(branch_self);
		uint32_t at = CODE;
		for (uint32_t x : w) {
			m.put(at, x);
			at += 4;
		}
		m.each([&](Cpu &c) {
			c.set_spr(spr::DEC, 1000);
			// The first runs translate the block; the last is measured.
			for (int round = 0; round < 3; round++) {
				c.set_pc(CODE);
				c.run(len + 2);
			}
		});
		SCOPED_TRACE(testing::Message() << "after " << len << " instructions");
		const Cpu &x = *m.cpu[0], &y = *m.cpu[1];
		EXPECT_EQ(x.regs().gpr[4], y.regs().gpr[4]);
		EXPECT_EQ(x.regs().gpr[5], y.regs().gpr[5]);
		EXPECT_EQ(x.regs().gpr[4], (x.retired() - 2) / INSNS_PER_TICK);
	}
}

// The cache trace: every completed block instruction with its block's
// address, the same from translated code as from the interpreter.
TEST(TranslatedCacheBlocks, TraceAsTheInterpreterDoes)
{
	const uint32_t DATA = 0x20000;
	Pair m;
	// dcbst, dcbf, dcbi, dcbz at r3; r3 += 40; bdnz back; b .
	m.code({x_form(31, 0, 0, 3, 54), x_form(31, 0, 0, 3, 86), x_form(31, 0, 0, 3, 470),
		x_form(31, 0, 0, 3, 1014), addi(3, 3, 40), 0x42000000u | (-20 & 0xfffc),
		branch_self},
	       CODE);
	std::vector<std::string> seen[2];
	for (int k = 0; k < 2; k++) {
		Cpu &c = *m.cpu[k];
		c.set_cache_trace([&seen, k](const char *op, uint32_t ea) {
			seen[k].push_back(std::string(op) + " " + std::to_string(ea));
		});
		c.set_pc(CODE);
		c.regs().gpr[3] = DATA + 4;
		c.regs().ctr = 6;
		c.run(1000);
		EXPECT_EQ(c.pc(), CODE + 24);
	}
	std::vector<std::string> want;
	for (uint32_t i = 0; i < 6; i++)
		for (const char *op : {"dcbst", "dcbf", "dcbi", "dcbz"})
			want.push_back(std::string(op) + " " +
				       std::to_string((DATA + 4 + 40 * i) & ~31u));
	EXPECT_EQ(seen[1], want) << "the interpreter";
	EXPECT_EQ(seen[0], seen[1]) << "translated code";
}

} // namespace
