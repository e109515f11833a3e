// Runs of simple operations that share one handler (run_ops.cc): for every
// shape that has one, a program of that shape runs at full speed and one
// instruction at a time, and both must leave the same state, with every
// budget that ends inside the run and with an access that RAM cannot
// serve.
#include <random>

#include "alu.h"
#include "loop_shapes.h"
#include "run_shapes.h"
#include "test_machine.h"

namespace
{

using namespace sim;
using namespace cpu_test;

constexpr uint32_t DATA = 0x8000;
constexpr uint32_t UNBACKED = 0x0c000000;

// One operation of `kind` writing `t` (or comparing into a random CR
// field, or storing `rs`) from `a` and `b`. With `near` an addi adds a
// small multiple of four, so that an address it computes walks the data.
uint32_t encode(RunOpKind kind, unsigned t, unsigned a, unsigned b, unsigned rs, std::mt19937 &rng,
		bool near = false)
{
	unsigned crf = unsigned(rng() % 8);
	uint32_t imm = rng() & 0xffff, disp = rng() % 64 * 4, step = rng() % 9 * 4 - 16;
	switch (kind) {
	case RunOpKind::addi:
		return addi(t, a, near ? rng() % 16 * 4 : imm);
	case RunOpKind::li:
		return addi(t, 0, imm);
	case RunOpKind::add:
		return x_form(31, t, a, b, 266);
	case RunOpKind::subf:
		return x_form(31, t, a, b, 40);
	case RunOpKind::and_:
		return x_form(31, a, t, b, 28);
	case RunOpKind::or_:
		return x_form(31, a, t, b, 444);
	case RunOpKind::ori:
		return d_form(24, a, t, imm);
	case RunOpKind::xor_:
		return x_form(31, a, t, b, 316);
	case RunOpKind::xori:
		return d_form(26, a, t, imm);
	case RunOpKind::rlwinm:
		return 21u << 26 | a << 21 | t << 16 | (rng() % 32) << 11 | (rng() % 32) << 6 |
		       (rng() % 32) << 1;
	case RunOpKind::cmpw:
		return x_form(31, crf << 2, a, b, 0);
	case RunOpKind::cmplw:
		return x_form(31, crf << 2, a, b, 32);
	case RunOpKind::cmpwi:
		return d_form(11, crf << 2, a, imm);
	case RunOpKind::cmplwi:
		return d_form(10, crf << 2, a, imm);
	case RunOpKind::lwz:
		return lwz(t, a, disp);
	case RunOpKind::lwzx:
		return x_form(31, t, a, b, 23);
	case RunOpKind::stw:
		return stw(rs, a, disp);
	case RunOpKind::stwx:
		return x_form(31, rs, a, b, 151);
	case RunOpKind::lbz:
		return d_form(34, t, a, disp);
	case RunOpKind::stb:
		return d_form(38, rs, a, disp);
	// The update forms write rA: `t` is rD of a load, and rA of a store
	// is `a`.
	case RunOpKind::lwzu:
		return d_form(33, t, a, step);
	case RunOpKind::stwu:
		return d_form(37, rs, a, step);
	case RunOpKind::lbzu:
		return d_form(35, t, a, step);
	case RunOpKind::stbu:
		return d_form(39, rs, a, step);
	case RunOpKind::count:
		break;
	}
	return NOP;
}

bool writes_gpr(RunOpKind k)
{
	return !(k >= RunOpKind::cmpw && k <= RunOpKind::cmplwi) && k != RunOpKind::stw &&
	       k != RunOpKind::stwx;
}

// A program of shape `s` from CODE: each operation writes a register of
// its own (r10 on), reads a result of the run where the shape says and
// else a register the run does not write (r20 to r27, which point into
// the data page). With `reuse` the last result goes to the first one's
// register again, so that the order of the writes shows.
std::vector<uint32_t> program_of(const RunShape &s, std::mt19937 &rng, bool reuse)
{
	unsigned dest[4];
	auto other = [&] { return 20 + unsigned(rng() % 8); };
	int first_writer = -1;
	std::vector<uint32_t> words;
	for (unsigned k = 0; k < s.n; k++) {
		const RunOp &o = s.op[k];
		dest[k] = 10 + k;
		if (writes_gpr(o.kind)) {
			if (first_writer < 0)
				first_writer = int(k);
			else if (reuse && k == s.n - 1u)
				dest[k] = dest[first_writer];
		}
		unsigned a = o.a ? dest[k - o.a] : other();
		unsigned b = o.b ? dest[k - o.b] : other();
		unsigned rs = o.s ? dest[k - o.s] : other();
		words.push_back(encode(o.kind, dest[k], a, b, rs, rng));
	}
	if (s.bdnz)
		words.push_back(0x42000000 | ((-4 * s.n) & 0xfffc)); // bdnz to the start
	words.push_back(branch_self);
	return words;
}

bool stores_update(RunOpKind k)
{
	return k == RunOpKind::stwu || k == RunOpKind::stbu;
}
bool loads_update(RunOpKind k)
{
	return k == RunOpKind::lwzu || k == RunOpKind::lbzu;
}

// A loop of shape `s`: operation k writes `dest[k]` and reads the
// register of the operation its source names, around the loop, or one of
// r20 to r27, which it does not write; then the bdnz back to the first.
// An update form's rA is the register its source names, and what it
// writes there is its result (a store) or the one that LOOP_UPDATED
// names (a load; r3 on when the source is itself). The same `seed` gives
// the same immediates and invariant registers.
std::vector<uint32_t> loop_of(const LoopShape &s, uint32_t seed, const unsigned *dest_in)
{
	std::mt19937 rng(seed);
	unsigned dest[LOOP_OPS], based[LOOP_OPS], other[LOOP_OPS][3];
	for (unsigned k = 0; k < s.n; k++) {
		dest[k] = dest_in[k];
		based[k] = 3 + k;
		for (unsigned &r : other[k])
			r = 20 + unsigned(rng() % 8);
	}
	auto from = [&](unsigned k, unsigned m, unsigned which) {
		unsigned j = (k + s.n - (m & 7)) % s.n;
		return !m ? other[k][which] : m & LOOP_UPDATED ? based[j] : dest[j];
	};
	// An update form's rA follows its source, which may be another
	// update form's.
	for (unsigned pass = 0; pass < LOOP_OPS; pass++) {
		for (unsigned k = 0; k < s.n; k++) {
			if (stores_update(s.op[k].kind))
				dest[k] = from(k, s.op[k].a, 0);
			if (loads_update(s.op[k].kind))
				based[k] = from(k, s.op[k].a, 0);
		}
	}
	std::vector<uint32_t> words;
	for (unsigned k = 0; k < s.n; k++) {
		const RunOp &o = s.op[k];
		unsigned a = from(k, o.a, 0), b = from(k, o.b, 1), rs = from(k, o.s, 2);
		words.push_back(encode(o.kind, dest[k], a, b, rs, rng, true));
	}
	words.push_back(0x42000000 | ((-4 * s.n) & 0xfffc));
	words.push_back(branch_self);
	return words;
}

int loop_shape_decoded(const std::vector<uint32_t> &words)
{
	Line l{};
	for (unsigned k = 0; k < LINE_INSNS; k++)
		decode(k < words.size() ? words[k] : NOP, l.insn[k]);
	l.insn[LINE_INSNS] = Insn{op_line_next, 0, 0, 0, 0, 0, 0};
	fuse_line(l);
	return loop_shape_of(l.insn[0].fn);
}

// The loop of shape `x` with a register of its own for every operation
// (r10 on), or with `shared`, with as many results as the shape allows
// going to a register that an earlier operation writes too, so that the
// order of the writes shows.
std::vector<uint32_t> loop_program(size_t x, uint32_t seed, bool shared)
{
	const LoopShape &s = loop_shapes[x];
	unsigned dest[LOOP_OPS];
	for (unsigned k = 0; k < LOOP_OPS; k++)
		dest[k] = 10 + k;
	for (unsigned k = 1; shared && k < s.n; k++) {
		for (unsigned j = 0; j < k; j++) {
			unsigned own = dest[k];
			dest[k] = dest[j];
			if (loop_shape_decoded(loop_of(s, seed, dest)) == int(x))
				break;
			dest[k] = own;
		}
	}
	return loop_of(s, seed, dest);
}

// The data the programs reach: a page from DATA and the last of RAM.
constexpr unsigned WINDOW = 1024;

struct State {
	Regs r;
	uint32_t pc, srr0, data[2 * WINDOW];
	uint64_t retired;
};

struct Runs : Machine {
	// Runs `words` with `budget` from a fixed state, at full speed or one
	// instruction at a time (a breakpoint that is never reached).
	// With `dec` the decrementer is set to it and MSR[EE] on.
	State run_program(const std::vector<uint32_t> &words, uint32_t seed, uint64_t budget,
			  bool step, uint32_t base, uint32_t ctr = 3, uint32_t dec = 0,
			  bool near_regs = false)
	{
		SetUp();
		bus.set_quiet(true);
		for (size_t k = 0; k < words.size(); k++)
			put(CODE + 4 * uint32_t(k), words[k]);
		std::mt19937 rng(seed);
		for (unsigned k = 0; k < 32; k++)
			r().gpr[k] = rng();
		// Bases near `base`, and small indexes; with `near_regs` the
		// results' registers too.
		for (unsigned k = 20; k < 28; k++)
			r().gpr[k] = base + rng() % 64 * 4;
		if (near_regs)
			for (unsigned k = 3; k < 10 + LOOP_OPS; k++)
				r().gpr[k] = base + rng() % 64 * 4;
		for (unsigned k = 0; k < WINDOW; k++) {
			put(DATA + 4 * k, rng());
			put(RAM - 4 * WINDOW + 4 * k, rng());
		}
		r().xer = seed & 1 ? XER_SO : 0;
		r().ctr = ctr;
		if (dec) {
			cpu->set_msr(msr::ME | msr::FP | msr::EE);
			cpu->set_dec(dec);
		}
		if (step)
			cpu->add_breakpoint(0xfff0);
		cpu->run(budget);
		State s{};
		s.r = r();
		s.pc = cpu->pc();
		s.srr0 = cpu->spr(spr::SRR0);
		for (unsigned k = 0; k < WINDOW; k++) {
			s.data[k] = get(DATA + 4 * k);
			s.data[WINDOW + k] = get(RAM - 4 * WINDOW + 4 * k);
		}
		s.retired = cpu->retired();
		return s;
	}
};

void expect_same(const State &fast, const State &step, const std::string &what)
{
	SCOPED_TRACE(what);
	EXPECT_EQ(fast.pc, step.pc);
	EXPECT_EQ(fast.srr0, step.srr0);
	EXPECT_EQ(fast.retired, step.retired);
	EXPECT_EQ(fast.r.cr, step.r.cr);
	EXPECT_EQ(fast.r.ctr, step.r.ctr);
	for (unsigned k = 0; k < 32; k++)
		EXPECT_EQ(fast.r.gpr[k], step.r.gpr[k]) << "r" << k;
	EXPECT_EQ(memcmp(fast.data, step.data, sizeof fast.data), 0);
}

// The program decodes to a run of its shape: the test runs what it means
// to.
void expect_fused(const std::vector<uint32_t> &words, const RunShape &s)
{
	Line l{};
	for (unsigned k = 0; k < LINE_INSNS; k++)
		decode(k < words.size() ? words[k] : NOP, l.insn[k]);
	l.insn[LINE_INSNS] = Insn{op_line_next, 0, 0, 0, 0, 0, 0};
	fuse_line(l);
	EXPECT_EQ(l.insn[0].paired, s.n - 1u + s.bdnz);
}

TEST_F(Runs, EveryShapeRunsAsItsInstructionsOneByOne)
{
	std::mt19937 rng(40);
	for (size_t x = 0; x < std::size(run_shapes); x++) {
		const RunShape &s = run_shapes[x];
		for (bool reuse : {false, true}) {
			std::vector<uint32_t> words = program_of(s, rng, reuse);
			std::string what = "shape " + std::to_string(x) + (reuse ? " reusing" : "");
			expect_fused(words, s);
			uint32_t seed = rng();
			// Every budget that ends inside the run or its loop, and
			// one past it.
			unsigned all = s.bdnz ? 3 * (s.n + 1) + 1 : s.n + 1;
			for (uint64_t budget = 1; budget <= all; budget++)
				expect_same(run_program(words, seed, budget, false, DATA),
					    run_program(words, seed, budget, true, DATA),
					    what + " budget " + std::to_string(budget));
			// Accesses that RAM cannot serve stop at themselves
			// (machine check); the rest of the run is unchanged.
			expect_same(run_program(words, seed, all, false, UNBACKED),
				    run_program(words, seed, all, true, UNBACKED),
				    what + " unbacked");
		}
	}
}

// A decrementer interrupt is taken at the same instruction whether the
// loop runs in runs or one instruction at a time: a run is split where the
// interrupt falls.
TEST_F(Runs, DecrementerInterruptsSplitRunsWhereSingleStepsStop)
{
	std::mt19937 rng(41);
	for (const RunShape &s : run_shapes) {
		if (!s.bdnz)
			continue;
		std::vector<uint32_t> loop = program_of(s, rng, false);
		expect_fused(loop, s);
		// One tick is 12 instructions: nops before the loop move the
		// interrupt to each of its places.
		for (unsigned nops = 0; nops < 4; nops++) {
			std::vector<uint32_t> words(nops, NOP);
			words.insert(words.end(), loop.begin(), loop.end());
			for (uint32_t dec = 1; dec <= 2; dec++) {
				std::string what =
				    std::to_string(nops) + " nops, dec " + std::to_string(dec);
				State fast = run_program(words, 7, 200, false, DATA, 1000, dec);
				expect_same(fast, run_program(words, 7, 200, true, DATA, 1000, dec),
					    what);
				EXPECT_EQ(fast.pc, 0x900u) << what;
			}
		}
	}
}

// A loop decodes to its loop's handler: the test runs what it means to.
void expect_loop(const std::vector<uint32_t> &words, size_t x)
{
	EXPECT_EQ(loop_shape_decoded(words), int(x));
}

// Every loop with a handler of its own leaves what its instructions leave
// one at a time: when CTR runs out in the first, third or a later round,
// with every budget that ends inside its first rounds and some that end
// deep in a long one, with its data in RAM and with walks that leave it
// (an access that misses stops at itself, mid-round), with registers of
// their own and shared.
TEST_F(Runs, EveryLoopShapeRunsAsItsInstructionsOneByOne)
{
	std::mt19937 rng(42);
	for (size_t x = 0; x < std::size(loop_shapes); x++) {
		unsigned round = loop_shapes[x].n + 1u;
		for (bool shared : {false, true}) {
			std::vector<uint32_t> words = loop_program(x, rng(), shared);
			expect_loop(words, x);
			uint32_t seed = rng();
			for (uint32_t base : {DATA, RAM - 4 * 32}) {
				for (uint32_t ctr : {1u, 3u, 40u}) {
					std::vector<uint64_t> budgets;
					for (uint64_t b = 1; b <= std::min(ctr, 3u) * round + 1;
					     b++)
						budgets.push_back(b);
					if (ctr > 3)
						for (uint64_t b = 25 * round; b <= 26 * round; b++)
							budgets.push_back(b);
					for (uint64_t budget : budgets) {
						std::string what = "loop " + std::to_string(x) +
								   (shared ? " shared" : "") +
								   " base " + std::to_string(base) +
								   " ctr " + std::to_string(ctr) +
								   " budget " +
								   std::to_string(budget);
						expect_same(run_program(words, seed, budget, false,
									base, ctr, 0, true),
							    run_program(words, seed, budget, true,
									base, ctr, 0, true),
							    what);
					}
				}
			}
		}
	}
}

// A decrementer interrupt lands at the same instruction when a loop's
// rounds run in its handler: a b from a line of nops before it moves the
// interrupt to each of its places.
TEST_F(Runs, DecrementerInterruptsStopLoopsWhereSingleStepsStop)
{
	std::mt19937 rng(43);
	for (size_t x = 0; x < std::size(loop_shapes); x++) {
		std::vector<uint32_t> loop = loop_program(x, rng(), true);
		expect_loop(loop, x);
		for (unsigned nops = 0; nops < LINE_INSNS; nops++) {
			std::vector<uint32_t> words(LINE_INSNS, NOP);
			words[nops] = 0x48000000 | (4 * (LINE_INSNS - nops)); // b to the loop
			words.insert(words.end(), loop.begin(), loop.end());
			for (uint32_t dec = 1; dec <= 3; dec++) {
				std::string what = "loop " + std::to_string(x) + ", " +
						   std::to_string(nops) + " nops, dec " +
						   std::to_string(dec);
				State fast =
				    run_program(words, 7, 300, false, DATA, 1000, dec, true);
				expect_same(fast,
					    run_program(words, 7, 300, true, DATA, 1000, dec, true),
					    what);
				EXPECT_EQ(fast.pc, 0x900u) << what;
			}
		}
	}
}

} // namespace
