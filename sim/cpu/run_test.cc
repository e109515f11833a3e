// Runs of simple operations that share one handler (run_ops.cc): for every
// shape that has one, a program of that shape runs at full speed and one
// instruction at a time, and both must leave the same state, with every
// budget that ends inside the run and with an access that RAM cannot
// serve.
#include <random>

#include "alu.h"
#include "run_shapes.h"
#include "test_machine.h"

namespace
{

using namespace sim;
using namespace cpu_test;

constexpr uint32_t DATA = 0x8000;
constexpr uint32_t UNBACKED = 0x0c000000;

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
		bool compare = o.kind >= RunOpKind::cmpw && o.kind <= RunOpKind::cmplwi;
		bool store = o.kind == RunOpKind::stw || o.kind == RunOpKind::stwx;
		dest[k] = 10 + k;
		if (!compare && !store) {
			if (first_writer < 0)
				first_writer = int(k);
			else if (reuse && k == s.n - 1u)
				dest[k] = dest[first_writer];
		}
		unsigned a = o.a ? dest[k - o.a] : other();
		unsigned b = o.b ? dest[k - o.b] : other();
		unsigned rs = o.s ? dest[k - o.s] : other();
		unsigned t = dest[k], crf = unsigned(rng() % 8);
		uint32_t imm = rng() & 0xffff, disp = rng() % 64 * 4;
		switch (o.kind) {
		case RunOpKind::addi:
			words.push_back(addi(t, a, imm));
			break;
		case RunOpKind::li:
			words.push_back(addi(t, 0, imm));
			break;
		case RunOpKind::add:
			words.push_back(x_form(31, t, a, b, 266));
			break;
		case RunOpKind::subf:
			words.push_back(x_form(31, t, a, b, 40));
			break;
		case RunOpKind::and_:
			words.push_back(x_form(31, a, t, b, 28));
			break;
		case RunOpKind::or_:
			words.push_back(x_form(31, a, t, b, 444));
			break;
		case RunOpKind::ori:
			words.push_back(d_form(24, a, t, imm));
			break;
		case RunOpKind::xor_:
			words.push_back(x_form(31, a, t, b, 316));
			break;
		case RunOpKind::xori:
			words.push_back(d_form(26, a, t, imm));
			break;
		case RunOpKind::rlwinm:
			words.push_back(21u << 26 | a << 21 | t << 16 | (rng() % 32) << 11 |
					(rng() % 32) << 6 | (rng() % 32) << 1);
			break;
		case RunOpKind::cmpw:
			words.push_back(x_form(31, crf << 2, a, b, 0));
			break;
		case RunOpKind::cmplw:
			words.push_back(x_form(31, crf << 2, a, b, 32));
			break;
		case RunOpKind::cmpwi:
			words.push_back(d_form(11, crf << 2, a, imm));
			break;
		case RunOpKind::cmplwi:
			words.push_back(d_form(10, crf << 2, a, imm));
			break;
		case RunOpKind::lwz:
			words.push_back(lwz(t, a, disp));
			break;
		case RunOpKind::lwzx:
			words.push_back(x_form(31, t, a, b, 23));
			break;
		case RunOpKind::stw:
			words.push_back(stw(rs, a, disp));
			break;
		case RunOpKind::stwx:
			words.push_back(x_form(31, rs, a, b, 151));
			break;
		case RunOpKind::count:
			break;
		}
	}
	if (s.bdnz)
		words.push_back(0x42000000 | ((-4 * s.n) & 0xfffc)); // bdnz to the start
	words.push_back(branch_self);
	return words;
}

struct State {
	Regs r;
	uint32_t pc, srr0, data[128];
	uint64_t retired;
};

struct Runs : Machine {
	// Runs `words` with `budget` from a fixed state, at full speed or one
	// instruction at a time (a breakpoint that is never reached).
	// With `dec` the decrementer is set to it and MSR[EE] on.
	State run_program(const std::vector<uint32_t> &words, uint32_t seed, uint64_t budget,
			  bool step, uint32_t base, uint32_t ctr = 3, uint32_t dec = 0)
	{
		SetUp();
		bus.set_quiet(true);
		for (size_t k = 0; k < words.size(); k++)
			put(CODE + 4 * uint32_t(k), words[k]);
		std::mt19937 rng(seed);
		for (unsigned k = 0; k < 32; k++)
			r().gpr[k] = rng();
		// Bases into the data page, and small indexes.
		for (unsigned k = 20; k < 28; k++)
			r().gpr[k] = base + rng() % 64 * 4;
		for (unsigned k = 0; k < 128; k++)
			put(DATA + 4 * k, rng());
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
		for (unsigned k = 0; k < 128; k++)
			s.data[k] = get(DATA + 4 * k);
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

} // namespace
