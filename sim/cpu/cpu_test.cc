// Supervisor-side checks of the processor that the user-mode reference
// cannot make: every exception's SRR0/SRR1/MSR effects, the MMU (BATs, the
// hashed page table, protection, R/C, the TLB's congruence classes, DABR),
// the decrementer and doze/nap, the instruction-cache rule, and the SPRs
// with behaviour.
#include "test_machine.h"

namespace
{

using namespace sim;
using namespace cpu_test;

// ---------------------------------------------------------------- exceptions

struct SyncCase {
	const char *name;
	uint32_t insn;
	uint32_t msr; // MSR when it runs
	uint32_t vector;
	uint32_t srr0;   // offset from the instruction
	uint32_t reason; // SRR1 high bits
};

TEST_F(Machine, SynchronousExceptionsSetSrr0Srr1AndTheNewMsr)
{
	const uint32_t user = msr::PR | msr::EE | msr::ME | msr::FP | msr::RI;
	const SyncCase cases[] = {
	    {"sc", SC, user, 0xc00, 4, 0},
	    {"illegal (isel)", ISEL, user, 0x700, 0, program::ILLEGAL},
	    {"illegal (word 0)", 0, msr::ME, 0x700, 0, program::ILLEGAL},
	    {"illegal (popcntb)", 0x7c6400f4, user, 0x700, 0, program::ILLEGAL},
	    {"illegal (popcntw)", 0x7c6402f4, user, 0x700, 0, program::ILLEGAL},
	    {"illegal (cmpb)", 0x7c6423f8, user, 0x700, 0, program::ILLEGAL},
	    {"illegal (fsqrt)", 0xfc00102c, msr::ME | msr::FP, 0x700, 0, program::ILLEGAL},
	    {"illegal (tlbia)", 0x7c0002e4, msr::ME, 0x700, 0, program::ILLEGAL},
	    {"privileged tlbie", 0x7c002264, user, 0x700, 0, program::PRIVILEGED},
	    {"privileged dcbi", 0x7c0023ac, user, 0x700, 0, program::PRIVILEGED},
	    {"privileged mtsr", 0x7c6001a4, user, 0x700, 0, program::PRIVILEGED},
	    {"privileged mfmsr", MFMSR3, user, 0x700, 0, program::PRIVILEGED},
	    {"privileged mtmsr", MTMSR3, user, 0x700, 0, program::PRIVILEGED},
	    {"privileged rfi", RFI, user, 0x700, 0, program::PRIVILEGED},
	    {"privileged PVR read", mfspr(3, spr::PVR), user, 0x700, 0, program::PRIVILEGED},
	    {"privileged GQR write", mtspr(spr::GQR0, 3), user, 0x700, 0, program::PRIVILEGED},
	    {"unimplemented SPR", mfspr(3, 1014), msr::ME, 0x700, 0, program::ILLEGAL},
	    {"trap", TRAP, user, 0x700, 0, program::TRAP},
	    {"FP unavailable", FADD, msr::ME | msr::EE, 0x800, 0, 0},
	};
	for (const SyncCase &k : cases) {
		SCOPED_TRACE(k.name);
		SetUp();
		code({k.insn});
		cpu->set_msr(k.msr);
		ASSERT_EQ(cpu->run(1), StopReason::budget);
		EXPECT_EQ(cpu->pc(), k.vector);
		EXPECT_EQ(cpu->spr(spr::SRR0), CODE + k.srr0);
		EXPECT_EQ(cpu->spr(spr::SRR1), k.reason | (k.msr & 0xffff));
		// IR DR EE PR FP FE0 FE1 SE BE RI POW clear; ME kept.
		EXPECT_EQ(cpu->msr(), k.msr & msr::ME);
	}
}

TEST_F(Machine, TimeBaseReadsStayUserAccessible)
{
	code({0x7c6c42e6, 0x7c8d42e6, mfspr(5, 268)}); // mftb r3; mftbu r4; mfspr r5,268
	cpu->set_msr(msr::PR | msr::ME);
	cpu->set_time_base(0x0000000500000007ull);
	ASSERT_EQ(cpu->run(3), StopReason::budget);
	EXPECT_EQ(cpu->pc(), CODE + 12);
	EXPECT_EQ(r().gpr[3], 7u);
	EXPECT_EQ(r().gpr[4], 5u);
	EXPECT_EQ(r().gpr[5], 7u);
}

TEST_F(Machine, UnimplementedSprIsReportedOncePerPc)
{
	std::vector<std::string> seen;
	cpu->set_diag_sink([&](Diag kind, uint32_t pc, const std::string &msg) {
		if (kind == Diag::unimplemented_spr)
			seen.push_back(std::to_string(pc) + " " + msg);
	});
	code({mfspr(3, 1014)});
	for (int i = 0; i < 3; i++) {
		cpu->set_pc(CODE);
		cpu->run(1);
	}
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_NE(seen[0].find("1014"), std::string::npos);
}

TEST_F(Machine, PreciseFpEnabledExceptionLeavesTheTargetAlone)
{
	// fdiv by zero with ZE and MSR[FE0|FE1]: program check 0x00100000 at the
	// instruction, frD unchanged, ZX and FEX set.
	code({FDIV});
	r().fpr[1].ps0 = 0x3ff0000000000000ull;
	r().fpr[2].ps0 = 0;
	r().fpr[0].ps0 = 0x1234;
	r().fpscr = 0x10; // ZE
	cpu->set_msr(msr::ME | msr::FP | msr::FE0 | msr::FE1);
	cpu->run(1);
	EXPECT_EQ(cpu->pc(), 0x700u);
	EXPECT_EQ(cpu->spr(spr::SRR0), CODE);
	EXPECT_EQ(cpu->spr(spr::SRR1) & 0xffff0000, program::FP);
	EXPECT_EQ(r().fpr[0].ps0, 0x1234u);
	EXPECT_EQ(r().fpscr & 0xc4000000, 0xc4000000u); // FX FEX ZX

	// Without FE0/FE1 the same instruction completes (imprecise-disabled).
	SetUp();
	code({FDIV});
	r().fpr[1].ps0 = 0x3ff0000000000000ull;
	r().fpscr = 0x10;
	cpu->run(1);
	EXPECT_EQ(cpu->pc(), CODE + 4);
}

TEST_F(Machine, EnablingFpExceptionsWithFexPendingTrapsAtTheNextInstruction)
{
	const uint32_t fe = msr::ME | msr::FP | msr::FE0;
	// mtmsr turning FE0 on: SRR0 is the instruction after it, SRR1 the new MSR.
	code({MTMSR3, NOP});
	r().gpr[3] = fe;
	r().fpscr = 0xc4000010; // FX FEX ZX, ZE
	cpu->set_msr(msr::ME | msr::FP);
	cpu->run(1);
	EXPECT_EQ(cpu->pc(), 0x700u);
	EXPECT_EQ(cpu->spr(spr::SRR0), CODE + 4);
	EXPECT_EQ(cpu->spr(spr::SRR1), program::FP | fe);

	// rfi restoring FE0: SRR0 is the return address.
	SetUp();
	code({RFI});
	cpu->set_spr(spr::SRR0, 0x5000);
	cpu->set_spr(spr::SRR1, fe);
	r().fpscr = 0xc4000010;
	cpu->set_msr(msr::ME);
	cpu->run(1);
	EXPECT_EQ(cpu->pc(), 0x700u);
	EXPECT_EQ(cpu->spr(spr::SRR0), 0x5000u);
	EXPECT_EQ(cpu->spr(spr::SRR1), program::FP | fe);

	// With FEX clear, or FE0/FE1 left off, the move simply completes.
	for (uint32_t fpscr : {0x00000010u, 0xc4000010u}) {
		SetUp();
		code({MTMSR3, NOP});
		r().gpr[3] = fpscr & 0x40000000 ? msr::ME | msr::FP : fe;
		r().fpscr = fpscr;
		cpu->set_msr(msr::ME | msr::FP);
		cpu->run(1);
		EXPECT_EQ(cpu->pc(), CODE + 4) << std::hex << fpscr;
	}
}

TEST_F(Machine, AlignmentExceptionsSetDar)
{
	struct {
		const char *name;
		uint32_t insn;
		uint32_t ea;
	} cases[] = {
	    {"lwarx unaligned", x_form(31, 4, 0, 3, 20), 0x8002},
	    {"stwcx. unaligned", x_form(31, 4, 0, 3, 150, 1), 0x8001},
	    {"lmw unaligned", d_form(46, 28, 3, 0), 0x8002},
	    {"lfd not word aligned", d_form(50, 1, 3, 0), 0x8006},
	};
	for (auto &k : cases) {
		SCOPED_TRACE(k.name);
		SetUp();
		code({k.insn});
		r().gpr[3] = k.ea;
		cpu->run(1);
		EXPECT_EQ(cpu->pc(), 0x600u);
		EXPECT_EQ(cpu->spr(spr::SRR0), CODE);
		EXPECT_EQ(cpu->spr(spr::DAR), k.ea);
		EXPECT_EQ(cpu->spr(spr::SRR1) & 0xffff0000, 0u);
	}
}

TEST_F(Machine, DcbzZeroesALineAndFaultsOnCachingInhibitedMemory)
{
	for (uint32_t a = 0x8000; a < 0x8040; a += 4)
		put(a, 0xffffffff);
	code({x_form(31, 0, 0, 3, 1014)}); // dcbz 0,r3
	r().gpr[3] = 0x8025;
	cpu->run(1);
	EXPECT_EQ(cpu->pc(), CODE + 4);
	EXPECT_EQ(get(0x801c), 0xffffffffu);
	EXPECT_EQ(get(0x8020), 0u);
	EXPECT_EQ(get(0x803c), 0u);

	// A DBAT mapping the page caching-inhibited (WIMG 0101).
	SetUp();
	code({x_form(31, 0, 0, 3, 1014)});
	cpu->set_spr(spr::DBAT0U, 0x00000000 | 0x1ffc | 0x2);
	cpu->set_spr(spr::DBAT0U + 1, 0x00000000 | 0x28 | 0x2);
	cpu->set_msr(msr::ME | msr::DR);
	r().gpr[3] = 0x8024;
	cpu->run(1);
	EXPECT_EQ(cpu->pc(), 0x600u);
	EXPECT_EQ(cpu->spr(spr::DAR), 0x8024u);
}

TEST_F(Machine, MachineCheckOnAnUnbackedAccessAndCheckstopWithoutMe)
{
	bus.set_quiet(true);
	code({lwz(4, 3, 0), NOP});
	r().gpr[3] = 0x0c000000;
	r().gpr[4] = 0x55;
	cpu->set_msr(msr::ME | msr::RI);
	cpu->run(1);
	EXPECT_EQ(cpu->pc(), 0x200u);
	EXPECT_EQ(cpu->spr(spr::SRR0), CODE + 4); // the port-access fix-up looks back
	EXPECT_EQ(cpu->spr(spr::SRR1), 0x00040000u | msr::ME | msr::RI);
	EXPECT_EQ(cpu->msr() & msr::ME, 0u);
	EXPECT_EQ(r().gpr[4], 0x55u);

	// A second one, now with ME clear, stops the processor.
	cpu->set_pc(CODE);
	EXPECT_EQ(cpu->run(10), StopReason::checkstop);
}

TEST_F(Machine, ExternalInterruptIsALevelTakenWhenEeIsSet)
{
	code({NOP, NOP, NOP, NOP, addi(3, 0, 1), MTMSR3, NOP, NOP});
	cpu->set_msr(msr::ME);
	cpu->set_external_interrupt(true);
	cpu->run(4);
	EXPECT_EQ(cpu->pc(), CODE + 16); // EE = 0: nothing taken
	r().gpr[3] = msr::ME | msr::EE | msr::RI;
	cpu->set_pc(CODE + 20);
	cpu->run(2);
	EXPECT_EQ(cpu->pc(), 0x500u);
	EXPECT_EQ(cpu->spr(spr::SRR0), CODE + 24); // after the mtmsr
	EXPECT_EQ(cpu->spr(spr::SRR1), msr::ME | msr::EE | msr::RI);
	// Still asserted: taken again as soon as EE returns.
	r().gpr[3] = msr::ME | msr::EE;
	code({MTMSR3, NOP}, 0x500);
	cpu->run(2);
	EXPECT_EQ(cpu->pc(), 0x500u);
	EXPECT_EQ(cpu->spr(spr::SRR0), 0x504u);
	// Dropped: the handler runs on.
	cpu->set_external_interrupt(false);
	cpu->set_pc(0x500);
	cpu->run(2);
	EXPECT_EQ(cpu->pc(), 0x508u);
}

// A device whose registers act on the processor: an access at offsets
// 0x00-0x0f asks the run loop to stop, 0x10-0x1f suspends the processor,
// 0x20-0x2f raises the external interrupt level. Reads answer 0.
struct ActingDevice : Device {
	Cpu *cpu = nullptr;
	unsigned accesses = 0;
	const char *name() const override { return "acting"; }
	void act(uint32_t off)
	{
		accesses++;
		if (off < 0x10)
			cpu->request_stop();
		else if (off < 0x20)
			cpu->set_suspended(true);
		else
			cpu->set_external_interrupt(true);
	}
	bool read(uint32_t off, unsigned, uint32_t &v) override
	{
		v = 0;
		act(off);
		return true;
	}
	bool write(uint32_t off, unsigned, uint32_t) override
	{
		act(off);
		return true;
	}
};

TEST_F(Machine, DeviceSideEffectsTakeEffectAtTheNextInstruction)
{
	constexpr uint32_t DEV = 0x0d000000;
	ActingDevice dev;
	bus.map(DEV, 0x100, &dev);
	// Every kind of access that can reach a device register, first in its
	// line, so that seven more instructions would run if the line ran on.
	const struct {
		const char *name;
		uint32_t insn;
	} accesses[] = {
	    {"stw", stw(4, 3, 0)},
	    {"sth", d_form(44, 4, 3, 0)},
	    {"stb", d_form(38, 4, 3, 0)},
	    {"stwu", d_form(37, 4, 3, 0)},
	    {"stwx", x_form(31, 4, 3, 5, 151)},
	    {"sthbrx", x_form(31, 4, 3, 5, 918)},
	    {"lwz", lwz(4, 3, 0)},
	    {"lhau", d_form(43, 4, 3, 0)},
	    {"lbzx", x_form(31, 4, 3, 5, 87)},
	    {"stmw", d_form(47, 30, 3, 0)},
	    {"lmw", d_form(46, 30, 3, 0)},
	    {"stswi", x_form(31, 4, 3, 8, 725)},
	    {"lswi", x_form(31, 4, 3, 8, 597)},
	    {"lwarx", x_form(31, 4, 0, 3, 20)},
	    {"stfd", d_form(54, 1, 3, 0)},
	    {"lfdu", d_form(51, 1, 3, 0)},
	    {"stfs", d_form(52, 1, 3, 0)},
	    {"lfsx", x_form(31, 1, 3, 5, 535)},
	    {"stfiwx", x_form(31, 1, 0, 3, 983)},
	    {"psq_st", 60u << 26 | 1 << 21 | 3 << 16},
	    {"psq_l", 56u << 26 | 1 << 21 | 3 << 16},
	};
	enum class Effect { stop, suspend, interrupt };
	for (Effect effect : {Effect::stop, Effect::suspend, Effect::interrupt}) {
		for (auto &k : accesses) {
			SCOPED_TRACE(std::string(k.name) + " effect " +
				     std::to_string(int(effect)));
			SetUp();
			dev.cpu = cpu.get();
			dev.accesses = 0;
			code({k.insn, addi(20, 20, 1), addi(20, 20, 1), addi(20, 20, 1),
			      addi(20, 20, 1), addi(20, 20, 1), addi(20, 20, 1), addi(20, 20, 1)});
			cpu->set_spr(spr::HID2, hid2::PSE | hid2::LSQE);
			cpu->set_msr(msr::ME | msr::FP | msr::EE);
			r().gpr[3] = DEV + 0x10 * uint32_t(effect);
			r().gpr[5] = 0;
			uint64_t before = cpu->retired();
			StopReason why = cpu->run(100);
			EXPECT_GE(dev.accesses, 1u);
			EXPECT_EQ(r().gpr[20], 0u) << "an instruction ran after the access";
			switch (effect) {
			case Effect::stop:
				EXPECT_EQ(why, StopReason::stopped);
				EXPECT_EQ(cpu->pc(), CODE + 4);
				EXPECT_EQ(cpu->retired() - before, 1u);
				break;
			case Effect::suspend:
				EXPECT_EQ(why, StopReason::idle);
				EXPECT_EQ(cpu->pc(), CODE + 4);
				EXPECT_EQ(cpu->retired() - before, 1u);
				break;
			case Effect::interrupt:
				EXPECT_EQ(cpu->pc(), 0x500u);
				EXPECT_EQ(cpu->spr(spr::SRR0), CODE + 4);
				break;
			}
		}
	}
}

TEST_F(Machine, TraceAfterEachInstructionAndBranchTrace)
{
	code({NOP, NOP});
	cpu->set_msr(msr::ME | msr::SE);
	cpu->run(1);
	EXPECT_EQ(cpu->pc(), 0xd00u);
	EXPECT_EQ(cpu->spr(spr::SRR0), CODE + 4);
	EXPECT_EQ(cpu->spr(spr::SRR1), msr::ME | msr::SE);

	SetUp();
	code({NOP, 0x48000008, NOP, NOP}); // nop; b +8
	cpu->set_msr(msr::ME | msr::BE);
	cpu->run(2);
	EXPECT_EQ(cpu->pc(), 0xd00u);
	EXPECT_EQ(cpu->spr(spr::SRR0), CODE + 12);
}

// Neighbouring instructions of a line may share a handler; a budget or a
// single step that ends between them still ends there.
TEST_F(Machine, BudgetAndTraceStopBetweenInstructionsThatRunTogether)
{
	const std::initializer_list<uint32_t> prog = {
	    addi(3, 0, 5),       // li r3,5
	    addi(4, 3, 1),       // addi r4,r3,1: reads the r3 just set
	    d_form(11, 0, 4, 6), // cmpwi r4,6
	    0x41820008,          // beq +8
	    addi(5, 0, 1),       // li r5,1 (skipped)
	    addi(6, 4, 2),       // addi r6,r4,2
	    branch_self,
	};
	struct Case {
		uint64_t budget;
		uint32_t pc, r3, r4, r6, cr;
	} cases[] = {
	    {1, CODE + 4, 5, 0, 0, 0},           {2, CODE + 8, 5, 6, 0, 0},
	    {3, CODE + 12, 5, 6, 0, 0x20000000}, {4, CODE + 20, 5, 6, 0, 0x20000000},
	    {5, CODE + 24, 5, 6, 8, 0x20000000},
	};
	for (const Case &k : cases) {
		SetUp();
		code(prog);
		// The whole line is decoded; the run is cut short inside it.
		EXPECT_EQ(cpu->run(k.budget), StopReason::budget);
		EXPECT_EQ(cpu->pc(), k.pc) << k.budget;
		EXPECT_EQ(r().gpr[3], k.r3) << k.budget;
		EXPECT_EQ(r().gpr[4], k.r4) << k.budget;
		EXPECT_EQ(r().gpr[5], 0u) << k.budget;
		EXPECT_EQ(r().gpr[6], k.r6) << k.budget;
		EXPECT_EQ(r().cr, k.cr) << k.budget;
	}

	// andi. and a branch on the CR0 bit it sets.
	for (uint64_t budget : {1, 2}) {
		SetUp();
		code({d_form(28, 4, 7, 2), 0x40820008, addi(5, 0, 1),
		      branch_self}); // andi. r7,r4,2; bne +8
		r().gpr[4] = 6;
		cpu->run(budget);
		EXPECT_EQ(cpu->pc(), budget == 1 ? CODE + 4 : CODE + 12);
		EXPECT_EQ(r().gpr[7], 2u);
		EXPECT_EQ(r().cr, 0x40000000u);
		EXPECT_EQ(r().gpr[5], 0u);
	}

	for (uint32_t msr_bit : {msr::SE, msr::BE}) {
		SetUp();
		code(prog);
		cpu->set_msr(msr::ME | msr_bit);
		cpu->run(msr_bit == msr::SE ? 1 : 4);
		EXPECT_EQ(cpu->pc(), 0xd00u);
		EXPECT_EQ(cpu->spr(spr::SRR0), msr_bit == msr::SE ? CODE + 4 : CODE + 20);
		EXPECT_EQ(r().gpr[4], msr_bit == msr::SE ? 0u : 6u);
	}
}

// A load and an operation on its result run together from RAM; a load
// that RAM cannot serve still stops before the operation.
TEST_F(Machine, LoadAndItsUseStopAtTheLoadWhenItFaults)
{
	bus.set_quiet(true);
	struct Case {
		uint32_t base;
		uint64_t budget;
		uint32_t pc, r5;
	} cases[] = {
	    {0x8000, 1, CODE + 4, 0},
	    {0x8000, 2, CODE + 8, 42},
	    {0x0c000000, 2, 0x200, 0}, // unbacked: machine check at the load
	};
	for (const Case &k : cases) {
		SetUp();
		code({lwz(3, 4, 0), addi(5, 3, 1), branch_self});
		put(0x8000, 41);
		r().gpr[4] = k.base;
		cpu->set_msr(msr::ME | msr::RI);
		cpu->run(k.budget);
		EXPECT_EQ(cpu->pc(), k.pc) << k.base << " " << k.budget;
		EXPECT_EQ(r().gpr[5], k.r5) << k.base << " " << k.budget;
	}
}

TEST_F(Machine, VectorsMoveWithIpAndLittleEndianStops)
{
	Bus hb;
	Clock hc;
	hb.add_ram(0, 0x10000);
	hb.add_ram(0xfff00000, 0x10000);
	Cpu c(hb, hc);
	c.reset();
	EXPECT_EQ(c.msr(), msr::IP);
	EXPECT_EQ(c.pc(), 0xfff00100u);
	EXPECT_EQ(c.spr(spr::PVR), PVR_750CL);
	uint8_t sc[4] = {0x44, 0x00, 0x00, 0x02};
	hb.external_write(0x100, sc, 4);
	c.set_pc(0x100);
	c.run(1);
	EXPECT_EQ(c.pc(), 0xfff00c00u);

	std::string diag;
	cpu->set_diag_sink([&](Diag kind, uint32_t, const std::string &) {
		if (kind == Diag::little_endian)
			diag = "le";
	});
	code({MTMSR3});
	r().gpr[3] = msr::ME | msr::LE;
	EXPECT_EQ(cpu->run(5), StopReason::fatal);
	EXPECT_EQ(diag, "le");
	EXPECT_NE(cpu->fatal_reason().find("little-endian"), std::string::npos);
}

TEST_F(Machine, ReservationIsDroppedByExceptionsAndRfi)
{
	// lwarx; sc -> handler: rfi -> stwcx. fails.
	code({x_form(31, 4, 0, 3, 20), SC, x_form(31, 5, 0, 3, 150, 1)});
	code({RFI}, 0xc00);
	r().gpr[3] = 0x8000;
	r().gpr[5] = 0x77;
	cpu->run(4);
	EXPECT_EQ(cpu->pc(), CODE + 12);
	EXPECT_EQ(r().cr >> 28, 0u); // EQ clear: failed
	EXPECT_EQ(get(0x8000), 0u);
	// Without the exception in between it succeeds.
	code({x_form(31, 4, 0, 3, 20), x_form(31, 5, 0, 3, 150, 1)});
	cpu->set_pc(CODE);
	cpu->run(2);
	EXPECT_EQ(r().cr >> 28, 2u);
	EXPECT_EQ(get(0x8000), 0x77u);
}

TEST_F(Machine, RestartEntersRealModeWithMsrZero)
{
	cpu->set_msr(msr::ME | msr::IR | msr::DR | msr::EE);
	cpu->set_spr(spr::HID2, 0xa0000000);
	cpu->set_suspended(true);
	cpu->restart(0xf3d4);
	EXPECT_EQ(cpu->msr(), 0u);
	EXPECT_EQ(cpu->pc(), 0xf3d4u);
	EXPECT_EQ(cpu->spr(spr::HID2), 0u);
	EXPECT_FALSE(cpu->suspended());
}

// ---------------------------------------------------------------- MMU

constexpr uint32_t HTAB = 0x00100000; // 64 KB, HTABMASK 0
constexpr uint32_t VSID = 0x123;

struct Mmu : Machine {
	void SetUp() override
	{
		Machine::SetUp();
		cpu->set_spr(spr::SDR1, HTAB);
		for (unsigned i = 0; i < 16; i++)
			cpu->set_sr(i, VSID + i);
		// Code and vectors through IBAT0 (0-8 MB, supervisor).
		cpu->set_spr(spr::IBAT0U, 0x000000fe);
		cpu->set_spr(spr::IBAT0U + 1, 0x00000002);
	}
	// Writes a PTE for EA `ea` -> `pa` in the primary or secondary group.
	uint32_t map(uint32_t ea, uint32_t pa, uint32_t pp, bool secondary = false,
		     unsigned slot = 0, uint32_t wimg = 0)
	{
		uint32_t vsid = cpu->sr(ea >> 28) & 0xffffff;
		uint32_t hash = (vsid & 0x7ffff) ^ ((ea >> 12) & 0xffff);
		if (secondary)
			hash = ~hash;
		uint32_t group = HTAB | ((hash & 0x3ff) << 6);
		uint32_t pte = group + 8 * slot;
		put(pte, 0x80000000 | vsid << 7 | (secondary ? 0x40 : 0) | ((ea >> 22) & 0x3f));
		put(pte + 4, (pa & 0xfffff000) | wimg << 3 | pp);
		return pte;
	}
	// Runs one load (or store) of r4 at EA r3 with translation on.
	void access(uint32_t ea, bool store, uint32_t msr_bits = 0)
	{
		code({store ? stw(4, 3, 0) : lwz(4, 3, 0)});
		cpu->set_pc(CODE);
		r().gpr[3] = ea;
		cpu->set_msr(msr::ME | msr::IR | msr::DR | msr_bits);
		cpu->run(1);
	}
	bool faulted() { return cpu->pc() == 0x300; }
};

TEST_F(Mmu, PageTablePrimaryAndSecondaryHitsAndAMiss)
{
	map(0x00400000, 0x00800000, 2);
	map(0x00401000, 0x00801000, 2, true, 5);
	put(0x00800010, 0xaaaa);
	put(0x00801010, 0xbbbb);
	access(0x00400010, false);
	EXPECT_EQ(r().gpr[4], 0xaaaau);
	access(0x00401010, false);
	EXPECT_EQ(r().gpr[4], 0xbbbbu);
	access(0x00402010, false);
	ASSERT_TRUE(faulted());
	EXPECT_EQ(cpu->spr(spr::DSISR), 0x40000000u);
	EXPECT_EQ(cpu->spr(spr::DAR), 0x00402010u);
	access(0x00402010, true);
	EXPECT_EQ(cpu->spr(spr::DSISR), 0x42000000u);
}

TEST_F(Mmu, ReferencedAndChangedBitsAreWrittenBack)
{
	uint32_t pte = map(0x00400000, 0x00800000, 2);
	access(0x00400000, false);
	EXPECT_EQ(get(pte + 4) & 0x180, 0x100u); // R
	access(0x00400000, true);
	EXPECT_EQ(get(pte + 4) & 0x180, 0x180u); // R and C
}

TEST_F(Mmu, ProtectionByPpAndKey)
{
	// key 0: PP 0,1,2 read/write, 3 read-only. key 1: 0 none, 1 and 3
	// read-only, 2 read/write.
	struct {
		bool key;
		uint32_t pp;
		bool rd, wr;
	} matrix[] = {
	    {false, 0, true, true},  {false, 1, true, true},  {false, 2, true, true},
	    {false, 3, true, false}, {true, 0, false, false}, {true, 1, true, false},
	    {true, 2, true, true},   {true, 3, true, false},
	};
	for (auto &m : matrix) {
		for (bool user : {false, true}) {
			SCOPED_TRACE(std::to_string(m.key) + " pp " + std::to_string(m.pp) +
				     (user ? " user" : " supervisor"));
			SetUp();
			// Kp applies to user state, Ks to supervisor state.
			uint32_t keybit = user ? 0x20000000 : 0x40000000;
			cpu->set_sr(0, (m.key ? keybit : 0) | VSID);
			map(0x00400000, 0x00800000, m.pp);
			// User code runs through a user-valid IBAT.
			cpu->set_spr(spr::IBAT0U, 0x000000ff);
			access(0x00400000, false, user ? msr::PR : 0);
			EXPECT_EQ(faulted(), !m.rd);
			if (!m.rd)
				EXPECT_EQ(cpu->spr(spr::DSISR), 0x08000000u);
			access(0x00400000, true, user ? msr::PR : 0);
			EXPECT_EQ(faulted(), !m.wr);
			if (!m.wr)
				EXPECT_EQ(cpu->spr(spr::DSISR), 0x0a000000u);
		}
	}
}

TEST_F(Mmu, BatsMatchByModeAndTakePriority)
{
	// DBAT1: EA 0x00400000 (128 KB) -> PA 0x00900000, valid for supervisor.
	map(0x00400000, 0x00800000, 2);
	put(0x00900000, 0x9999);
	put(0x00800000, 0x8888);
	cpu->set_spr(spr::DBAT0U + 2, 0x00400000 | 0x2);
	cpu->set_spr(spr::DBAT0U + 3, 0x00900000 | 0x2);
	access(0x00400000, false);
	EXPECT_EQ(r().gpr[4], 0x9999u);
	// Not valid for user state: the page table answers.
	cpu->set_spr(spr::IBAT0U, 0x000000ff);
	access(0x00400000, false, msr::PR);
	EXPECT_EQ(r().gpr[4], 0x8888u);
	// PP 1 is read-only, PP 0 no access.
	cpu->set_spr(spr::DBAT0U + 3, 0x00900000 | 0x1);
	access(0x00400000, true);
	ASSERT_TRUE(faulted());
	EXPECT_EQ(cpu->spr(spr::DSISR), 0x0a000000u);
	cpu->set_spr(spr::DBAT0U + 3, 0x00900000);
	access(0x00400000, false);
	EXPECT_EQ(cpu->spr(spr::DSISR), 0x08000000u);
}

TEST_F(Mmu, HighBatsNeedHid4)
{
	put(0x00900000, 0x4444);
	cpu->set_spr(spr::DBAT4U, 0x00400000 | 0x2);
	cpu->set_spr(spr::DBAT4U + 1, 0x00900000 | 0x2);
	access(0x00400000, false);
	EXPECT_TRUE(faulted()); // no PTE and BAT4 off
	cpu->set_spr(spr::HID4, hid4::SBE);
	access(0x00400000, false);
	EXPECT_EQ(r().gpr[4], 0x4444u);
}

TEST_F(Mmu, InstructionFetchFaults)
{
	struct {
		const char *name;
		uint32_t sr_bits, pp, wimg;
		uint32_t srr1;
	} cases[] = {
	    {"no translation", 0, 0, 0, 0x40000000},
	    {"no-execute segment", 0x10000000, 2, 0, 0x10000000},
	    {"guarded page", 0, 2, 1, 0x10000000},
	    {"protection (key 1, PP 0)", 0x40000000, 0, 0, 0x08000000},
	};
	for (auto &k : cases) {
		SCOPED_TRACE(k.name);
		SetUp();
		cpu->set_sr(0x1, (k.sr_bits | VSID) + 1);
		if (k.srr1 != 0x40000000)
			map(0x10000000, 0x00600000, k.pp, false, 0, k.wimg);
		cpu->set_msr(msr::ME | msr::IR | msr::DR);
		cpu->set_pc(0x10000000);
		cpu->run(1);
		EXPECT_EQ(cpu->pc(), 0x400u);
		EXPECT_EQ(cpu->spr(spr::SRR0), 0x10000000u);
		EXPECT_EQ(cpu->spr(spr::SRR1) & 0xffff0000, k.srr1);
	}
}

TEST_F(Mmu, DirectStoreSegmentAndDabr)
{
	cpu->set_sr(0, 0x80000000 | VSID);
	access(0x00400000, false);
	ASSERT_TRUE(faulted());
	EXPECT_EQ(cpu->spr(spr::DSISR), 0x04000000u);

	SetUp();
	map(0x00400000, 0x00800000, 2);
	cpu->set_spr(spr::DABR, 0x00400008 | 0x4 | 0x2); // translated stores
	access(0x0040000c, false);
	EXPECT_FALSE(faulted());
	access(0x0040000c, true);
	ASSERT_TRUE(faulted());
	EXPECT_EQ(cpu->spr(spr::DSISR), 0x02400000u);
	EXPECT_EQ(cpu->spr(spr::DAR), 0x0040000cu);
}

TEST_F(Mmu, ASegmentRegisterWriteTakesEffect)
{
	map(0x00400000, 0x00800000, 2);
	put(0x00800000, 0x1111);
	put(0x00a00000, 0x2222);
	access(0x00400000, false);
	EXPECT_EQ(r().gpr[4], 0x1111u);
	// Another VSID for segment 0: another PTE, whatever was cached.
	code({0x7c6001a4, lwz(4, 5, 0)}); // mtsr 0,r3
	r().gpr[3] = VSID + 0x100;
	r().gpr[5] = 0x00400000;
	uint32_t vsid = VSID + 0x100;
	uint32_t hash = (vsid & 0x7ffff) ^ 0x400;
	uint32_t pte = HTAB | ((hash & 0x3ff) << 6);
	put(pte, 0x80000000 | vsid << 7 | ((0x00400000 >> 22) & 0x3f));
	put(pte + 4, 0x00a00000 | 2);
	cpu->set_pc(CODE);
	cpu->run(2);
	EXPECT_EQ(r().gpr[4], 0x2222u);
}

// A translated branch to another page reaches the block of that page's
// code as the page is mapped now: after tlbie and a new PTE, the next
// call runs the new code, also when the fetch side has the new mapping
// before the run loop has seen the block (an interpreted stretch).
TEST_F(Mmu, ABranchToAnotherPageFollowsItsMapping)
{
	// (X and the code at CODE have entries of their own in the jump table.)
	constexpr uint32_t X = 0x01000100, BLR = 0x4e800020;
	const uint32_t pages[] = {0x00800000, 0x00a00000, 0x00900000};
	for (uint32_t k = 0; k < 3; k++)
		code({addi(4, 0, 0x1111 * (k + 1)), BLR}, pages[k] + 0x100);
	// tlbie r5; bl X; b .
	code({x_form(31, 0, 0, 5, 306), 18u << 26 | ((X - (CODE + 4)) & 0x3fffffc) | 1,
	      branch_self});
	uint32_t pte = map(X & ~0xfffu, pages[0], 2);
	r().gpr[5] = X;
	auto call = [&](uint32_t from) {
		r().gpr[4] = 0;
		cpu->set_pc(from);
		cpu->set_msr(msr::ME | msr::IR);
		cpu->run(from == CODE ? 4 : 3);
		EXPECT_EQ(cpu->pc(), CODE + 8);
		return r().gpr[4];
	};
	EXPECT_EQ(call(CODE + 4), 0x1111u);
	EXPECT_EQ(call(CODE + 4), 0x1111u); // the block for X known now
	put(pte + 4, pages[1] | 2);
	EXPECT_EQ(call(CODE), 0x2222u);
	EXPECT_EQ(call(CODE + 4), 0x2222u);
	// The new page's code is interpreted first (not hot yet), so the
	// fetch side maps X to it while the block for the old page is still
	// the one the run loop last found for X.
	cpu->set_translate_after(1000);
	put(pte + 4, pages[2] | 2);
	EXPECT_EQ(call(CODE), 0x3333u);
	EXPECT_EQ(call(CODE + 4), 0x3333u);
}

// After an instruction that ends the run without asking for the run loop
// (mtsr here), the next instruction is fetched through the mapping as it
// now stands, not through the block found for its address before.
TEST_F(Mmu, CodeAfterASegmentRegisterWriteIsFetchedThroughTheNewSegment)
{
	constexpr uint32_t Y = 0x01000100;
	map(Y & ~0xfffu, 0x00800000, 2);
	cpu->set_sr(0, VSID + 0x100);
	map(Y & ~0xfffu, 0x00a00000, 2);
	cpu->set_sr(0, VSID);
	// mtsr 0,r3; li r4,...; b . in both pages
	for (uint32_t pa : {0x00800000u, 0x00a00000u})
		code({0x7c6001a4, addi(4, 0, pa >> 12), branch_self}, pa + 0x100);
	for (uint32_t vsid : {VSID, VSID, VSID + 0x100}) {
		r().gpr[3] = vsid;
		r().gpr[4] = 0;
		cpu->set_pc(Y);
		cpu->set_msr(msr::ME | msr::IR);
		cpu->run(3);
		EXPECT_EQ(cpu->pc(), Y + 8);
		EXPECT_EQ(r().gpr[4], vsid == VSID ? 0x800u : 0xa00u);
	}
}

TEST_F(Mmu, TlbKeepsAStaleTranslationUntilTlbieOfItsClass)
{
	uint32_t pte = map(0x00400000, 0x00800000, 2);
	put(0x00800000, 0x1111);
	put(0x00a00000, 0x2222);
	access(0x00400000, false);
	EXPECT_EQ(r().gpr[4], 0x1111u);
	// The table now says 0x00a00000, but the TLB still holds the old entry.
	put(pte + 4, 0x00a00000 | 2);
	access(0x00400000, false);
	EXPECT_EQ(r().gpr[4], 0x1111u);
	// tlbie of another page of the same congruence class drops the class.
	code({x_form(31, 0, 0, 5, 306), lwz(4, 3, 0)});
	r().gpr[5] = 0x00400000 + 64 * 0x1000;
	cpu->set_pc(CODE);
	cpu->run(2);
	EXPECT_EQ(r().gpr[4], 0x2222u);
	// tlbie of a page in another class leaves it.
	put(pte + 4, 0x00800000 | 2);
	code({x_form(31, 0, 0, 5, 306), lwz(4, 3, 0)});
	r().gpr[5] = 0x00401000;
	cpu->set_pc(CODE);
	cpu->run(2);
	EXPECT_EQ(r().gpr[4], 0x2222u);
}

// The data side keeps a translation it has used through TLB misses of
// other pages of its class (the 2-way TLB has room for two): only tlbie
// (or a segment register, SDR1, a BAT) drops it, as the architecture says.
TEST_F(Mmu, DataTranslationOutlastsTheTlbWaysOfItsClass)
{
	uint32_t pte = map(0x00400000, 0x00800000, 2);
	for (uint32_t k = 1; k <= 3; k++)
		map(0x00400000 + k * 64 * 0x1000, 0x00900000 + k * 0x1000, 2, false, 1 + k);
	put(0x00800000, 0x1111);
	put(0x00a00000, 0x2222);
	access(0x00400000, false);
	put(pte + 4, 0x00a00000 | 2);
	for (uint32_t k = 1; k <= 3; k++) {
		access(0x00400000 + k * 64 * 0x1000, false);
		ASSERT_FALSE(faulted());
	}
	access(0x00400000, false);
	EXPECT_EQ(r().gpr[4], 0x1111u) << "the old translation, though the TLB lost it";
	code({x_form(31, 0, 0, 5, 306), lwz(4, 3, 0)}); // tlbie of the class
	r().gpr[5] = 0x00400000;
	cpu->set_pc(CODE);
	cpu->run(2);
	EXPECT_EQ(r().gpr[4], 0x2222u);
}

// ---------------------------------------------------------------- time

TEST_F(Machine, TimeBaseTicksEvery12InstructionsAndIsWritable)
{
	std::vector<uint32_t> loop(48, NOP);
	for (size_t i = 0; i < loop.size(); i++)
		put(CODE + 4 * uint32_t(i), loop[i]);
	cpu->set_time_base(0xffffffffull);
	cpu->run(36);
	EXPECT_EQ(cpu->time_base(), 0x100000002ull);
	code({addi(3, 0, 9), mtspr(spr::TBL_WRITE, 3), mtspr(spr::TBU_WRITE, 3)});
	cpu->set_pc(CODE);
	cpu->run(3);
	EXPECT_EQ(cpu->time_base(), 0x0000000900000009ull);
}

TEST_F(Machine, DecrementerFiresWhenItPassesZero)
{
	code({0x48000000}); // b .
	cpu->set_msr(msr::ME | msr::EE);
	cpu->set_dec(5);
	cpu->run(6 * 12 - 1);
	EXPECT_EQ(cpu->pc(), CODE); // 0 reached, not passed
	EXPECT_EQ(cpu->dec(), 0u);
	cpu->run(1);
	EXPECT_EQ(cpu->pc(), 0x900u);
	EXPECT_EQ(cpu->spr(spr::SRR0), CODE);

	// Pending while EE = 0, taken when EE comes back.
	SetUp();
	code({0x48000000});
	cpu->set_dec(0);
	cpu->run(100);
	EXPECT_EQ(cpu->pc(), CODE);
	cpu->set_msr(msr::ME | msr::EE);
	cpu->run(1);
	EXPECT_EQ(cpu->pc(), 0x900u);
}

TEST_F(Machine, DozeHaltsAndFastForwardsToTheDecrementer)
{
	code({MTMSR3, NOP});
	cpu->set_spr(spr::HID0, hid0::ICE | hid0::DOZE | hid0::DPM);
	cpu->set_dec(100000);
	r().gpr[3] = msr::ME | msr::EE | msr::POW;
	uint64_t t0 = clock.now();
	cpu->run(10);
	EXPECT_EQ(cpu->pc(), 0x900u);
	EXPECT_EQ(cpu->spr(spr::SRR0), CODE + 4);
	EXPECT_EQ(cpu->spr(spr::SRR1) & msr::POW, 0u);
	EXPECT_EQ(cpu->msr() & msr::POW, 0u);
	EXPECT_GE(clock.now() - t0, 100001u);
	EXPECT_LT(cpu->retired(), 20u);
}

TEST_F(Machine, Pmc1CountsCompletedInstructionsButNotDoze)
{
	// MMCR0 selects event 2 (instructions completed) for PMC1, 8 NOPs
	// retire, PMC1 is read; then FC freezes it across 4 more. The mtspr
	// that starts the count is counted, the one that freezes it is not.
	constexpr uint32_t EVENT2 = 2u << 6, FC = 0x80000000u;
	std::vector<uint32_t> prog = {addi(3, 0, EVENT2), mtspr(spr::MMCR0, 3)};
	prog.insert(prog.end(), 8, NOP);
	prog.push_back(mfspr(4, spr::PMC1));
	prog.push_back(d_form(15, 5, 0, FC >> 16)); // addis
	prog.push_back(mtspr(spr::MMCR0, 5));
	prog.insert(prog.end(), 4, NOP);
	prog.push_back(mfspr(6, spr::UPMC1));
	for (size_t i = 0; i < prog.size(); i++)
		put(CODE + 4 * uint32_t(i), prog[i]);
	cpu->set_pc(CODE);
	cpu->run(uint32_t(prog.size()));
	EXPECT_EQ(r().gpr[4], 9u);
	EXPECT_EQ(r().gpr[6], 11u); // the read and the addis as well
	cpu->set_spr(spr::PMC3, 3);
	cpu->set_spr(spr::PMC4, 4);
	EXPECT_EQ(cpu->spr(spr::PMC3), 3u);
	EXPECT_EQ(cpu->spr(spr::PMC4), 4u);
	EXPECT_EQ(cpu->spr(spr::PMC1), 11u);

	// A doze that fast-forwards the clock retires nothing.
	SetUp();
	code({MTMSR3, NOP});
	cpu->set_spr(spr::MMCR0, EVENT2);
	cpu->set_spr(spr::HID0, hid0::ICE | hid0::DOZE | hid0::DPM);
	cpu->set_dec(100000);
	r().gpr[3] = msr::ME | msr::EE | msr::POW;
	cpu->run(10);
	EXPECT_EQ(cpu->pc(), 0x900u);
	EXPECT_LT(cpu->spr(spr::PMC1), 20u);
}

TEST_F(Machine, NapWakesOnAnExternalEventAndIdleWithoutOne)
{
	code({MTMSR3, NOP});
	cpu->set_spr(spr::HID0, hid0::ICE | hid0::NAP);
	cpu->set_dec(0x7ffffffe);
	r().gpr[3] = msr::ME | msr::EE | msr::POW;
	clock.schedule(5000, [&] { cpu->set_external_interrupt(true); });
	cpu->run(10);
	EXPECT_EQ(cpu->pc(), 0x500u);
	EXPECT_GE(clock.now(), 5000u);
	EXPECT_LT(clock.now(), 5010u);

	// POW without a mode bit does nothing.
	SetUp();
	code({MTMSR3, NOP, NOP});
	r().gpr[3] = msr::ME | msr::POW;
	cpu->run(3);
	EXPECT_EQ(cpu->pc(), CODE + 12);

	// Napping with EE clear: nothing can wake it, even with events to come.
	SetUp();
	code({MTMSR3, NOP});
	cpu->set_spr(spr::HID0, hid0::ICE | hid0::NAP);
	r().gpr[3] = msr::ME | msr::POW;
	clock.schedule(100, [] {});
	EXPECT_EQ(cpu->run(10), StopReason::idle);
	EXPECT_TRUE(cpu->dozing());

	// Suspended: time runs to the next event, then idle.
	SetUp();
	cpu->set_suspended(true);
	bool fired = false;
	uint64_t at = clock.now() + 777;
	uint64_t before = cpu->retired();
	clock.schedule(777, [&] { fired = true; });
	EXPECT_EQ(cpu->run(10), StopReason::idle);
	EXPECT_TRUE(fired);
	EXPECT_GE(clock.now(), at);
	EXPECT_EQ(cpu->retired(), before);
}

// ---------------------------------------------------------------- caches

TEST_F(Machine, CodeWrittenByStoresRunsStaleUntilIcbi)
{
	const uint32_t T = 0x6000;
	code({addi(3, 0, 1), 0x4e800020}, T); // li r3,1; blr
	// bl T; stw r4,0(r5); bl T (the offsets are relative).
	code({0x48000001 | (T - CODE), stw(4, 5, 0), 0x48000001 | (T - CODE - 8)});
	r().gpr[4] = addi(3, 0, 2);
	r().gpr[5] = T;
	cpu->run(3 + 2);
	EXPECT_EQ(r().gpr[3], 1u);
	EXPECT_EQ(get(T), addi(3, 0, 2));
	cpu->run(2);
	EXPECT_EQ(r().gpr[3], 1u) << "a store does not reach decoded code";

	// dcbst; sync; icbi; isync: the new instruction runs.
	code({x_form(31, 0, 0, 5, 54), 0x7c0004ac, x_form(31, 0, 0, 5, 982), ISYNC,
	      0x48000001 | (T - CODE - 16)});
	cpu->set_pc(CODE);
	cpu->run(5 + 2);
	EXPECT_EQ(r().gpr[3], 2u);

	// A write by another agent (DMA, the loader) is seen at once.
	put(T, addi(3, 0, 3));
	code({0x48000001 | (T - CODE)});
	cpu->set_pc(CODE);
	cpu->run(3);
	EXPECT_EQ(r().gpr[3], 3u);
}

// With a budget that lets runs chain on, branches find their targets
// without the run loop: within the page from the branch's own record, which
// must still see a line dropped by icbi, also its own line; across a page
// boundary through the fetch cache.
TEST_F(Machine, ChainedBranchesSeeDroppedLinesAndCrossPages)
{
	const uint32_t T = CODE + 0x100;
	code({addi(3, 0, 1), 0x4e800020}, T); // li r3,1; blr
	// bl T; stw r4,0(r5); dcbst; sync; icbi; isync; bl T; b .
	code({0x48000001 | (T - CODE), stw(4, 5, 0), x_form(31, 0, 0, 5, 54), 0x7c0004ac,
	      x_form(31, 0, 0, 5, 982), ISYNC, 0x48000001 | (T - CODE - 24), branch_self});
	r().gpr[4] = addi(3, 0, 2);
	r().gpr[5] = T;
	cpu->run(200);
	EXPECT_EQ(r().gpr[3], 2u);
	EXPECT_EQ(cpu->pc(), CODE + 28);

	// A loop within one line that patches its own addi and drops the line:
	// the pass that dropped it finishes as decoded, the next ones run the
	// new instruction although bdnz goes back within the line.
	SetUp();
	const uint32_t L = CODE + 0x40;
	code({addi(3, 0, 0), addi(6, 0, 3), mtspr(9, 6), 0x48000000 | (L - (CODE + 12))});
	code({stw(4, 5, 0), x_form(31, 0, 0, 5, 54), 0x7c0004ac, x_form(31, 0, 0, 5, 982),
	      addi(3, 3, 1), 0x4200ffec, branch_self},
	     L);
	r().gpr[4] = addi(3, 3, 100);
	r().gpr[5] = L + 16;
	cpu->run(200);
	EXPECT_EQ(r().gpr[3], 201u);
	EXPECT_EQ(cpu->pc(), L + 24);

	// A counted loop over a page boundary: addi in the last word of one
	// page, bdnz back to it from the first of the next.
	SetUp();
	const uint32_t P = 0x5000;
	code({addi(3, 0, 0), addi(4, 0, 50), mtspr(9, 4), 0x48000000 | (P - 4 - (CODE + 12))});
	code({addi(3, 3, 1), 0x4200fffc, branch_self}, P - 4);
	cpu->run(1000);
	EXPECT_EQ(r().gpr[3], 50u);
	EXPECT_EQ(cpu->pc(), P + 4);
}

// Pairs of simple operations followed by another such record leave r.pc
// to it; a trap after them, in the line or after the line's end, still
// sees its own address.
TEST_F(Machine, TrapAfterPairsOfSimpleOperationsHasItsOwnAddress)
{
	const uint32_t ADD1 = addi(3, 3, 1), CMPW = x_form(31, 0, 3, 4, 0);
	struct Case {
		const char *name;
		std::initializer_list<uint32_t> words; // then TRAP
	};
	const Case cases[] = {
	    {"two pairs", {ADD1, ADD1, ADD1, ADD1}},
	    {"four pairs, trap in the next line", {ADD1, ADD1, ADD1, ADD1, ADD1, ADD1, ADD1, ADD1}},
	    {"three pairs and a compare", {ADD1, ADD1, ADD1, ADD1, ADD1, ADD1, CMPW}},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		SetUp();
		code(k.words);
		uint32_t trap_at = CODE + 4 * uint32_t(k.words.size());
		code({TRAP}, trap_at);
		cpu->run(100);
		EXPECT_EQ(cpu->pc(), 0x700u);
		EXPECT_EQ(cpu->spr(spr::SRR0), trap_at);
	}
}

// mullw, slw and srw run in pairs with the simple operations around them
// (the second takes the first's result in a host register); the edges of
// what they compute stay.
TEST_F(Machine, MultiplyAndShiftsByRegisterInPairs)
{
	auto slw = [](uint32_t a, uint32_t s, uint32_t b) { return x_form(31, s, a, b, 24); };
	auto srw = [](uint32_t a, uint32_t s, uint32_t b) { return x_form(31, s, a, b, 536); };
	auto mullw = [](uint32_t d, uint32_t a, uint32_t b) { return x_form(31, d, a, b, 235); };
	struct Case {
		const char *name;
		std::initializer_list<uint32_t> words;
		std::initializer_list<std::pair<unsigned, uint32_t>> want; // register, value
	};
	const Case cases[] = {
	    {"shift counts of 32 and more shift everything out",
	     {addi(6, 0, 33), slw(7, 8, 6), addi(6, 0, 32), srw(9, 8, 6), addi(6, 0, 31),
	      slw(10, 8, 6), addi(6, 0, 63), srw(11, 8, 6)},
	     {{7, 0}, {9, 0}, {10, 0x80000000}, {11, 0}}},
	    {"mullw keeps the low word",
	     {d_form(15, 9, 0, 1), mullw(10, 9, 9), addi(11, 10, 5), mullw(12, 11, 13)},
	     {{10, 0}, {11, 5}, {12, uint32_t(-15)}}},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		SetUp();
		r().gpr[8] = 0xffffffff;
		r().gpr[13] = uint32_t(-3);
		code(k.words);
		cpu->run(uint64_t(k.words.size()));
		for (auto [reg, value] : k.want)
			EXPECT_EQ(r().gpr[reg], value) << "r" << reg;
	}
}

TEST_F(Machine, FlashInvalidateAndCacheOffSeeMemory)
{
	const uint32_t T = 0x6000;
	code({addi(3, 0, 1), 0x4e800020}, T);
	code({0x48000001 | (T - CODE)});
	cpu->run(3);
	ASSERT_EQ(r().gpr[3], 1u);
	// Patch T through the processor's own store path (stale), then
	// HID0[ICFI]: all decoded code goes; the bit reads back clear.
	code({stw(4, 5, 0), mtspr(spr::HID0, 6), 0x48000001 | (T - CODE - 8)});
	r().gpr[4] = addi(3, 0, 7);
	r().gpr[5] = T;
	r().gpr[6] = hid0::ICE | hid0::ICFI;
	cpu->set_pc(CODE);
	cpu->run(5);
	EXPECT_EQ(r().gpr[3], 7u);
	EXPECT_EQ(cpu->spr(spr::HID0), hid0::ICE);

	// With ICE clear every fetch reads memory.
	code({stw(4, 5, 0), 0x48000001 | (T - CODE - 4)});
	r().gpr[4] = addi(3, 0, 8);
	cpu->set_spr(spr::HID0, 0);
	cpu->set_pc(CODE);
	cpu->run(4);
	EXPECT_EQ(r().gpr[3], 8u);
}

TEST_F(Machine, SprsWithBehaviour)
{
	cpu->set_spr(spr::L2CR, 0x80200001);
	EXPECT_EQ(cpu->spr(spr::L2CR), 0x80200000u); // invalidate completes at once
	cpu->set_spr(spr::HID0, hid0::ICE | hid0::DCE | hid0::DCFI);
	EXPECT_EQ(cpu->spr(spr::HID0), hid0::ICE | hid0::DCE);
	for (unsigned g = 0; g < 8; g++)
		cpu->set_spr(spr::GQR0 + g, 0x10001 * g);
	EXPECT_EQ(cpu->spr(spr::GQR0 + 7), 0x70007u);
	EXPECT_TRUE(Cpu::spr_implemented(spr::HID4));
	EXPECT_FALSE(Cpu::spr_implemented(1014));
	EXPECT_FALSE(Cpu::spr_implemented(276));
}

TEST_F(Machine, BreakpointsStopBeforeTheInstructionAndAreSteppedOver)
{
	code({NOP, NOP, addi(3, 0, 5), NOP});
	cpu->add_breakpoint(CODE + 8);
	EXPECT_EQ(cpu->run(100), StopReason::breakpoint);
	EXPECT_EQ(cpu->pc(), CODE + 8);
	EXPECT_EQ(r().gpr[3], 0u);
	EXPECT_EQ(cpu->run(1), StopReason::budget);
	EXPECT_EQ(r().gpr[3], 5u);
	uint32_t w = 0;
	EXPECT_TRUE(cpu->read_virtual(CODE + 8, &w, 4, true));
	EXPECT_EQ(__builtin_bswap32(w), addi(3, 0, 5));
}

} // namespace

// ---------------------------------------------------------------- cores

namespace
{
// A second machine beside the fixture's, interpreted, loaded with the same
// words; both are run in the same slices and must agree after each one.
struct Twin {
	Bus bus;
	Clock clock;
	std::unique_ptr<Cpu> cpu;
	Twin()
	{
		bus.add_ram(0, RAM);
		cpu = std::make_unique<Cpu>(bus, clock);
		cpu->set_interpreted(true);
		cpu->reset();
		cpu->set_spr(spr::HID0, hid0::ICE | hid0::DCE);
	}
};

void expect_same(Cpu &a, Cpu &b, Bus &abus, Bus &bbus, const char *where, uint64_t slice)
{
	SCOPED_TRACE(std::string(where) + ", slice " + std::to_string(slice));
	ASSERT_EQ(a.retired(), b.retired());
	ASSERT_EQ(a.pc(), b.pc());
	ASSERT_EQ(a.msr(), b.msr());
	for (unsigned n = 0; n < 32; n++)
		ASSERT_EQ(a.regs().gpr[n], b.regs().gpr[n]) << "r" << n;
	ASSERT_EQ(a.regs().cr, b.regs().cr);
	ASSERT_EQ(a.regs().xer, b.regs().xer);
	ASSERT_EQ(a.regs().lr, b.regs().lr);
	ASSERT_EQ(a.regs().ctr, b.regs().ctr);
	ASSERT_EQ(a.spr(spr::SRR0), b.spr(spr::SRR0));
	ASSERT_EQ(a.time_base(), b.time_base());
	ASSERT_EQ(memcmp(abus.ram(0x8000, 0x100), bbus.ram(0x8000, 0x100), 0x100), 0);
}
} // namespace

// The translating core against the interpreter on one program run in
// slices of many lengths: a counted loop of loads, stores, a record form, a
// compare and branch, a call and return and a time-base read; then a loop
// that patches its own code (icbi, isync); all the while a decrementer
// interrupt whose handler counts and rearms it. Budgets, the time base and
// the interrupts land on the same instructions.
TEST_F(Machine, TranslatedCodeAgreesWithTheInterpreterAtEveryBudget)
{
	ASSERT_FALSE(cpu->interpreted()) << "the translating core is the default";
	const uint32_t MTDEC = mtspr(spr::DEC, 9), MFTB = 0x7d4c42e6; // mftb r10
	const uint32_t SUB = CODE + 0x400, PATCH = CODE + 0x100;
	code({addi(3, 0, 0x7f00), addi(4, 0, 0), addi(5, 0, 40), mtspr(9, 5), addi(9, 0, 300),
	      MTDEC,
	      // loop:
	      d_form(33, 6, 3, 4),                                                // lwzu r6,4(r3)
	      d_form(28, 6, 7, 3),                                                // andi. r7,r6,3
	      x_form(31, 4, 4, 6, 266), stw(4, 3, 0x100), x_form(31, 0, 4, 5, 0), // cmpw r4,r5
	      0x41800008,                                                         // blt +8
	      addi(4, 4, -7), 0x48000001 | (SUB - (CODE + 0x34)), MFTB,
	      0x4200ffdc, // bdnz loop
	      0x48000000 | (PATCH - (CODE + 0x40))});
	code({x_form(31, 8, 8, 8, 266), addi(8, 8, 1), 0x4e800020}, SUB);
	code({addi(12, 0, 5), mtspr(9, 12), stw(11, 13, 0), x_form(31, 0, 0, 13, 54), 0x7c0004ac,
	      x_form(31, 0, 0, 13, 982), ISYNC, addi(14, 14, 1), 0x4200ffe8, branch_self},
	     PATCH);
	code({addi(20, 20, 1), addi(9, 0, 40), MTDEC, RFI}, 0x900);
	for (uint32_t a = 0x7f00; a < 0x8000; a += 4)
		put(a, a * 2654435761u);

	Twin twin;
	twin.bus.external_write(0, bus.ram(0, 0x10000), 0x10000);
	for (Cpu *c : {cpu.get(), twin.cpu.get()}) {
		c->set_pc(CODE);
		c->set_msr(msr::ME | msr::EE);
		c->regs().gpr[11] = addi(14, 14, 100);
		c->regs().gpr[13] = PATCH + 0x1c;
	}
	const uint64_t slices[] = {1, 2, 3, 5, 7, 8, 13, 64, 9, 4};
	for (unsigned n = 0; cpu->retired() < 20000; n++) {
		uint64_t slice = slices[n % std::size(slices)];
		cpu->run(slice);
		twin.cpu->run(slice);
		expect_same(*cpu, *twin.cpu, bus, twin.bus, "after a slice", slice);
		if (HasFatalFailure())
			return;
	}
	EXPECT_GT(r().gpr[20], 20u) << "the decrementer interrupted the loops";
	EXPECT_EQ(r().gpr[14], 500u) << "the patched instruction ran";
}
