// The decoder and apply step against the simulator's own execution of the
// same instruction word on the same random frames, over the instructions
// evaluated at decode (arithmetic, logic, rotates, compares, condition
// register operations, branches, the moves of LR, CTR, XER and CR, traps).
#include <asm/insn_emulate.h>
#include <asm/ptrace.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "cpu/cpu.h"

namespace
{

// The word is executed here in the simulator, and the frame's nip holds the same address, so
// relative branches give equal targets on both sides. It lies inside RAM and clear of the trap
// vector at 0x700.
constexpr uint32_t CODE = 0x4000;
constexpr uint32_t RAM = 0x00100000;
constexpr int ROUNDS = 400;

// A test word is base with random bits under vary, so a bit that must stay fixed has to be left
// out of vary.
struct Form {
	const char *name;
	uint32_t base; // the fixed bits
	uint32_t vary; // the bits chosen at random
};

// The primary opcode fills the top six bits: op(31) is 0x7c000000.
constexpr uint32_t op(uint32_t o)
{
	return o << 26;
}
// The extended opcode sits just above the Rc bit: x31(266), add, is 0x7c000214.
constexpr uint32_t x31(uint32_t xo)
{
	return op(31) | xo << 1;
}
constexpr uint32_t x19(uint32_t xo)
{
	return op(19) | xo << 1;
}
// The instruction holds the two five-bit halves of the register number swapped. For LR, number 8,
// this gives 0x00080000, and "mfspr lr" becomes 0x7c0802a6 with r0.
constexpr uint32_t spr_field(uint32_t spr)
{
	return ((spr & 31) << 5 | spr >> 5) << 11;
}

// Fields: rD/rS 0x03e00000, rA 0x001f0000, rB 0x0000f800, OE 0x400, Rc 1;
// a compare's crfD is 0x03800000 (L, bit 21, stays 0).
constexpr uint32_t DAB = 0x03fff800, DA = 0x03ff0000, D = 0x03e00000, OE = 0x400, RC = 1;
constexpr uint32_t CMP = 0x0380f800 | 0x001f0000;

// Most rows vary whole operand fields. The bcctr row fixes 0x00800000, the BO bit that leaves CTR
// alone, because the form that decrements CTR is invalid. A row with vary 0 tests a single word
// against many frames.
const Form forms[] = {
    {"twi", op(3), 0x03ffffff},
    {"mulli", op(7), 0x03ffffff},
    {"subfic", op(8), 0x03ffffff},
    {"cmpli", op(10), 0x039fffff},
    {"cmpi", op(11), 0x039fffff},
    {"addic", op(12), 0x03ffffff},
    {"addic.", op(13), 0x03ffffff},
    {"addi", op(14), 0x03ffffff},
    {"addis", op(15), 0x03ffffff},
    {"bc", op(16), 0x03ffffff},
    {"b", op(18), 0x03ffffff},
    {"mcrf", x19(0), 0x039c0000},
    {"bclr", x19(16), 0x03ff0001},
    {"bcctr", x19(528) | 0x00800000, 0x037f0001},
    {"crand", x19(257), DAB},
    {"cror", x19(449), DAB},
    {"crxor", x19(193), DAB},
    {"crnand", x19(225), DAB},
    {"crnor", x19(33), DAB},
    {"creqv", x19(289), DAB},
    {"crandc", x19(129), DAB},
    {"crorc", x19(417), DAB},
    {"isync", x19(150), 0},
    {"rlwimi", op(20), 0x03ffffff},
    {"rlwinm", op(21), 0x03ffffff},
    {"rlwnm", op(23), 0x03ffffff},
    {"ori", op(24), 0x03ffffff},
    {"oris", op(25), 0x03ffffff},
    {"xori", op(26), 0x03ffffff},
    {"xoris", op(27), 0x03ffffff},
    {"andi.", op(28), 0x03ffffff},
    {"andis.", op(29), 0x03ffffff},
    {"cmp", x31(0), CMP},
    {"cmpl", x31(32), CMP},
    {"tw", x31(4), DAB},
    {"subfc", x31(8), DAB | OE | RC},
    {"addc", x31(10), DAB | OE | RC},
    {"mulhwu", x31(11), DAB | RC},
    {"mfcr", x31(19), D},
    {"slw", x31(24), DAB | RC},
    {"cntlzw", x31(26), DA | RC},
    {"and", x31(28), DAB | RC},
    {"subf", x31(40), DAB | OE | RC},
    {"andc", x31(60), DAB | RC},
    {"mulhw", x31(75), DAB | RC},
    {"neg", x31(104), DA | OE | RC},
    {"nor", x31(124), DAB | RC},
    {"subfe", x31(136), DAB | OE | RC},
    {"adde", x31(138), DAB | OE | RC},
    {"mtcrf", x31(144), D | 0x000ff000},
    {"subfze", x31(200), DA | OE | RC},
    {"addze", x31(202), DA | OE | RC},
    {"subfme", x31(232), DA | OE | RC},
    {"addme", x31(234), DA | OE | RC},
    {"mullw", x31(235), DAB | OE | RC},
    {"add", x31(266), DAB | OE | RC},
    {"eqv", x31(284), DAB | RC},
    {"xor", x31(316), DAB | RC},
    {"mfspr xer", x31(339) | spr_field(1), D},
    {"mfspr lr", x31(339) | spr_field(8), D},
    {"mfspr ctr", x31(339) | spr_field(9), D},
    {"orc", x31(412), DAB | RC},
    {"or", x31(444), DAB | RC},
    {"divwu", x31(459), DAB | OE | RC},
    {"mtspr xer", x31(467) | spr_field(1), D},
    {"mtspr lr", x31(467) | spr_field(8), D},
    {"mtspr ctr", x31(467) | spr_field(9), D},
    {"nand", x31(476), DAB | RC},
    {"divw", x31(491), DAB | OE | RC},
    {"srw", x31(536), DAB | RC},
    {"sync", x31(598), 0},
    {"sraw", x31(792), DAB | RC},
    {"srawi", x31(824), DAB | RC},
    {"eieio", x31(854), 0},
    {"extsh", x31(922), DA | RC},
    {"extsb", x31(954), DA | RC},
};

// A xorshift generator: the state must start non-zero, or it would stay zero for good.
struct Rng {
	uint64_t s;
	uint32_t next()
	{
		s ^= s << 13;
		s ^= s >> 7;
		s ^= s << 17;
		return static_cast<uint32_t>(s >> 16);
	}
	// Mostly random, often a value at a carry or overflow edge.
	uint32_t value()
	{
		static const uint32_t edges[] = {0,          1,          2,          31,
						 32,         0x7fffffff, 0x80000000, 0xffffffff,
						 0xfffffffe, 0x8000,     0xffff};
		// Picks 0 to 10 choose an edge, and 11 to 15 draw a fresh number.
		uint32_t pick = next() % 16;
		return pick < 11 ? edges[pick] : next();
	}
};

// The processor is built on the bus and the clock, so it is declared after them and destroyed
// before them.
struct Sim {
	sim::Bus bus;
	sim::Clock clock;
	std::unique_ptr<sim::Cpu> cpu;
	Sim()
	{
		bus.add_ram(0, RAM);
		cpu = std::make_unique<sim::Cpu>(bus, clock);
	}
	void run(uint32_t word, const saved_regs &in)
	{
		// The reset comes first, so that nothing from the previous word survives, and the frame's
		// registers are loaded over it.
		cpu->reset();
		// Address translation and external interrupts stay off: CODE is fetched as a physical
		// address and nothing interrupts the single step.
		cpu->set_msr(sim::msr::ME | sim::msr::FP | sim::msr::RI);
		// Instructions are stored big-endian, whatever the host's byte order.
		uint8_t be[4] = {uint8_t(word >> 24), uint8_t(word >> 16), uint8_t(word >> 8),
				 uint8_t(word)};
		bus.external_write(CODE, be, 4);
		sim::Regs &r = cpu->regs();
		for (int i = 0; i < 32; i++)
			r.gpr[i] = in.gpr[i];
		r.cr = in.ccr;
		r.lr = in.link;
		r.ctr = in.ctr;
		r.xer = in.xer;
		cpu->set_pc(CODE);
		ASSERT_EQ(cpu->run(1), sim::StopReason::budget);
	}
};

saved_regs random_frame(Rng &rng)
{
	saved_regs f{};
	for (auto &g : f.gpr)
		g = rng.value();
	f.ccr = rng.next();
	// Keeps the summary overflow, overflow and carry bits and the seven-bit string count.
	f.xer = rng.next() & 0xe000007f;
	f.link = rng.next() & ~3u;
	static const uint32_t counts[] = {0, 1, 2};
	// About three frames in four get a count of 0, 1 or 2, where decrementing branches change
	// their outcome: 1 reaches zero, 2 does not, and 0 wraps to 0xffffffff.
	f.ctr = rng.next() % 4 ? counts[rng.next() % 3] : rng.next();
	f.nip = CODE;
	f.msr = 0x3032; // supervisor, FP, RI
	return f;
}

TEST(InsnDifferential, EvaluatedInstructionsMatchTheSimulator)
{
	Sim sim;
	// The fixed seed makes each run produce the same words and frames, so a failure can be
	// repeated.
	Rng rng{0x9e3779b97f4a7c15ull};
	for (const Form &form : forms) {
		for (int round = 0; round < ROUNDS; round++) {
			uint32_t word = form.base | (rng.next() & form.vary);
			saved_regs f = random_frame(rng);
			SCOPED_TRACE(testing::Message()
				     << form.name << " word " << std::hex << word);
			// Must run before insn_apply(), which changes the frame that the simulator starts
			// from.
			sim.run(word, f);
			const sim::Regs &r = sim.cpu->regs();

			insn_op o;
			int res = insn_analyse(&o, &f, word);
			// A trap whose condition does not hold is not reported as INSN_TRAP and goes through
			// the ordinary comparison below.
			if ((o.type & INSN_TYPE_MASK) == INSN_TRAP) {
				// The trap fires: the simulator took the program exception.
				ASSERT_EQ(res, 0);
				ASSERT_EQ(o.val, uint32_t(INSN_TRAP_REASON));
				ASSERT_EQ(sim.cpu->pc(), 0x700u);
				ASSERT_EQ(sim.cpu->spr(sim::spr::SRR1) & sim::program::TRAP,
					  sim::program::TRAP);
				// The simulator is now at its exception vector, so there is no resulting frame to
				// compare.
				continue;
			}
			// 1 means the result was fully worked out at decode and only has to be written to the
			// frame.
			ASSERT_EQ(res, 1);
			insn_apply(&f, &o);
			for (int i = 0; i < 32; i++)
				ASSERT_EQ(f.gpr[i], r.gpr[i]) << "r" << i;
			ASSERT_EQ(f.ccr, r.cr);
			ASSERT_EQ(f.xer, r.xer);
			ASSERT_EQ(f.link, r.lr);
			ASSERT_EQ(f.ctr, r.ctr);
			// Checks branch targets as well as the plain step to the next word.
			ASSERT_EQ(f.nip, r.pc);
		}
	}
}

} // namespace
