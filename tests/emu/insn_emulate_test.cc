// Instruction emulation on hosted frames: the refusals, the access checks,
// loads and stores in both directions (misaligned, byte-reversed, multiple,
// floating point), cache-block zero and the deferred stack store.
#include <asm/current.h>
#include <asm/host_fpr.h>
#include <asm/host_signal.h>
#include <asm/host_user_memory.h>
#include <asm/insn_emulate.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <gtest/gtest.h>

#include <cstring>

#include "../../arch/powerpc/kernel/fake_task_test.h"

namespace
{

constexpr u32 USER_MSR = MSR_PR | MSR_EE | MSR_RI | MSR_ME;
constexpr u32 KERNEL_MSR = MSR_KERNEL;

constexpr u32 d_form(u32 op, u32 rt, u32 ra, u32 d)
{
	return op << 26 | rt << 21 | ra << 16 | (d & 0xffff);
}
constexpr u32 x_form(u32 xo, u32 rt, u32 ra, u32 rb, u32 rc = 0)
{
	return 31u << 26 | rt << 21 | ra << 16 | rb << 11 | xo << 1 | rc;
}

void put_be32(void *p, u32 v)
{
	u8 *b = static_cast<u8 *>(p);
	b[0] = u8(v >> 24), b[1] = u8(v >> 16), b[2] = u8(v >> 8), b[3] = u8(v);
}
u32 get_be32(const void *p)
{
	const u8 *b = static_cast<const u8 *>(p);
	return u32(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
}

struct Emulate : ::testing::Test {
	fake_task task;
	saved_regs regs{};
	char *user = nullptr;

	void SetUp() override
	{
		host_current_task = task.task();
		user = host_user_space_enter();
		regs.msr = USER_MSR;
		regs.nip = 0x10000000;
	}
	void TearDown() override
	{
		host_user_space_leave();
		host_current_task = nullptr;
	}
	u32 uaddr(u32 off) const { return u32(reinterpret_cast<uintptr_t>(user)) + off; }
};

TEST_F(Emulate, RefusedForms)
{
	insn_op op;
	// lmw with rD <= rA is not recognised.
	EXPECT_EQ(insn_analyse(&op, &regs, d_form(46, 5, 5, 0)), 0);
	EXPECT_EQ(op.type, u32(INSN_UNKNOWN));
	EXPECT_EQ(insn_analyse(&op, &regs, d_form(46, 4, 6, 0)), 0);
	EXPECT_EQ(op.type, u32(INSN_UNKNOWN));
	EXPECT_EQ(insn_analyse(&op, &regs, d_form(46, 6, 4, 0)), 0);
	EXPECT_EQ(op.type & INSN_TYPE_MASK, u32(INSN_LOAD_MULTI));
	EXPECT_EQ(insn_size(&op), 26u * 4);
	// mfspr of anything but LR, CTR and XER.
	for (u32 spr : {26u, 268u, 287u, 1008u}) {
		u32 w = x_form(339, 3, spr & 31, spr >> 5);
		EXPECT_EQ(insn_analyse(&op, &regs, w), 0) << spr;
		EXPECT_EQ(op.type, u32(INSN_UNKNOWN)) << spr;
		EXPECT_EQ(insn_step(&regs, w), -1) << spr;
	}
	// The return from interrupt is recognised only from kernel mode.
	EXPECT_EQ(insn_analyse(&op, &regs, 0x4c000024), 0);
	EXPECT_EQ(op.type, u32(INSN_UNKNOWN));
	regs.msr = KERNEL_MSR;
	EXPECT_EQ(insn_analyse(&op, &regs, 0x4c000024), 0);
	EXPECT_EQ(op.type, u32(INSN_RFI));
	EXPECT_EQ(insn_step(&regs, 0x4c000024), -1);
	EXPECT_EQ(insn_step(&regs, 0x44000002), -1); // sc
}

TEST_F(Emulate, MoveToMachineStateKeepsRecoverable)
{
	regs.msr = KERNEL_MSR;
	regs.nip = 0x100;
	regs.gpr[3] = KERNEL_MSR & ~MSR_RI;
	EXPECT_EQ(insn_step(&regs, 0x7c600124), -1); // mtmsr r3
	EXPECT_EQ(regs.msr, KERNEL_MSR);
	EXPECT_EQ(regs.nip, 0x100u);
	regs.gpr[3] = KERNEL_MSR | MSR_EE;
	EXPECT_EQ(insn_step(&regs, 0x7c600124), 1);
	EXPECT_EQ(regs.msr, KERNEL_MSR | MSR_EE);
	EXPECT_EQ(regs.nip, 0x104u);
	regs.msr = 0xffffffff;
	EXPECT_EQ(insn_step(&regs, 0x7c8000a6), 1); // mfmsr r4
	EXPECT_EQ(regs.gpr[4], 0x87c0ffffu);
}

TEST_F(Emulate, AccessChecks)
{
	insn_op op;
	// A misaligned stwcx. and lwarx.
	regs.gpr[4] = uaddr(0x102);
	ASSERT_EQ(insn_analyse(&op, &regs, x_form(150, 3, 0, 4, 1)), 0);
	EXPECT_EQ(op.type, 0x400cu);
	EXPECT_EQ(insn_load_store(&regs, &op), -EACCES);
	ASSERT_EQ(insn_analyse(&op, &regs, x_form(20, 3, 0, 4)), 0);
	EXPECT_EQ(insn_load_store(&regs, &op), -EACCES);
	EXPECT_EQ(insn_step(&regs, x_form(150, 3, 0, 4, 1)), 0);

	// A floating-point access above 16 bytes.
	op = insn_op{};
	op.type = INSN_LOAD_FP | 17 << INSN_SIZE_SHIFT;
	op.ea = uaddr(0);
	regs.msr |= MSR_FP;
	EXPECT_EQ(insn_load_store(&regs, &op), -EINVAL);

	// The user range ends at 0xafc00000: the fault address is the first
	// address beyond it, or the access's own when it starts beyond.
	struct {
		u32 ea;
		u32 dar;
	} cases[] = {{0xafbffffe, 0xafc00000},
		     {0xafbffffc + 1, 0xafc00000},
		     {0xb0000000, 0xb0000000},
		     {0xfffffffe, 0xfffffffe}};
	for (auto &c : cases) {
		regs.gpr[4] = c.ea;
		regs.dar = 0;
		ASSERT_EQ(insn_analyse(&op, &regs, x_form(23, 3, 0, 4)), 0);
		EXPECT_EQ(insn_load_store(&regs, &op), -EFAULT) << std::hex << c.ea;
		EXPECT_EQ(regs.dar, c.dar) << std::hex << c.ea;
	}
	// The last aligned word below the limit is fine.
	regs.gpr[4] = 0xafbffffc;
	put_be32(reinterpret_cast<void *>(uintptr_t(0xafbffffc)), 0x01020304);
	EXPECT_EQ(insn_step(&regs, x_form(23, 3, 0, 4)), 1);
	EXPECT_EQ(regs.gpr[3], 0x01020304u);
}

TEST_F(Emulate, MisalignedLoadsAndStores)
{
	put_be32(user + 0x101, 0xdeadbeef);
	regs.gpr[4] = uaddr(0x100);
	// lwz r3,1(r4): the base register is unchanged.
	EXPECT_EQ(insn_step(&regs, d_form(32, 3, 4, 1)), 1);
	EXPECT_EQ(regs.gpr[3], 0xdeadbeefu);
	EXPECT_EQ(regs.gpr[4], uaddr(0x100));
	EXPECT_EQ(regs.nip, 0x10000004u);
	// lhau r5,1(r4): sign-extended, rA gets the address.
	EXPECT_EQ(insn_step(&regs, d_form(43, 5, 4, 1)), 1);
	EXPECT_EQ(regs.gpr[5], 0xffffdeadu);
	EXPECT_EQ(regs.gpr[4], uaddr(0x101));
	// lwbrx r6,0,r4 and stwbrx back at another misaligned address.
	EXPECT_EQ(insn_step(&regs, x_form(534, 6, 0, 4)), 1);
	EXPECT_EQ(regs.gpr[6], 0xefbeaddeu);
	regs.gpr[7] = uaddr(0x203);
	EXPECT_EQ(insn_step(&regs, x_form(662, 6, 0, 7)), 1);
	EXPECT_EQ(get_be32(user + 0x203), 0xdeadbeefu);
	// sthu r3,-1(r7) stores the low half and updates r7.
	EXPECT_EQ(insn_step(&regs, d_form(45, 3, 7, 0xffff)), 1);
	EXPECT_EQ(u8(user[0x202]), 0xbe);
	EXPECT_EQ(u8(user[0x203]), 0xef);
	EXPECT_EQ(regs.gpr[7], uaddr(0x202));
	// A little-endian task: the datum is reversed once more.
	regs.msr |= MSR_LE;
	regs.gpr[4] = uaddr(0x101);
	EXPECT_EQ(insn_step(&regs, d_form(32, 3, 4, 0)), 1);
	EXPECT_EQ(regs.gpr[3], 0xefbeaddeu);
	// A faulting page: not emulated, the frame untouched.
	regs.msr &= ~MSR_LE;
	host_user_fault_add(user + 0x1000, 0x1000);
	regs.gpr[4] = uaddr(0xffe);
	regs.gpr[3] = 7;
	EXPECT_EQ(insn_step(&regs, d_form(32, 3, 4, 0)), 0);
	EXPECT_EQ(regs.gpr[3], 7u);
}

TEST_F(Emulate, MultipleAndString)
{
	for (int i = 0; i < 8; i++)
		put_be32(user + 0x301 + 4 * i, 0x11111111u * (i + 1));
	regs.gpr[2] = uaddr(0x300);
	// lmw r28,1(r2): four registers.
	EXPECT_EQ(insn_step(&regs, d_form(46, 28, 2, 1)), 1);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(regs.gpr[28 + i], 0x11111111u * (i + 1)) << i;
	// stmw r28,0x401-0x300(r2) writes them back.
	EXPECT_EQ(insn_step(&regs, d_form(47, 28, 2, 0x101)), 1);
	EXPECT_EQ(memcmp(user + 0x401, user + 0x301, 16), 0);
	// lswi r30,r2,7 (from 0x301): r30 full, r31 three bytes left-justified,
	// the count wrapping into r0 never reached.
	regs.gpr[2] = uaddr(0x301);
	EXPECT_EQ(insn_step(&regs, x_form(597, 30, 2, 7)), 1);
	EXPECT_EQ(regs.gpr[30], 0x11111111u);
	EXPECT_EQ(regs.gpr[31], 0x22222200u);
	// lswx with 9 bytes wraps from r31 to r0.
	regs.xer = 9;
	regs.gpr[5] = 0;
	EXPECT_EQ(insn_step(&regs, x_form(533, 30, 2, 5)), 1);
	EXPECT_EQ(regs.gpr[0], 0x33000000u);
}

TEST_F(Emulate, FloatingPointAccesses)
{
	regs.msr |= MSR_FP;
	put_be32(user + 0x501, 0x3f800000);
	regs.gpr[4] = uaddr(0x500);
	host_fpr[0] = 0x1234;
	// lfs f3,1(r4): single 1.0 becomes the double 1.0.
	EXPECT_EQ(insn_step(&regs, d_form(48, 3, 4, 1)), 1);
	EXPECT_EQ(host_fpr[3], 0x3ff0000000000000ull);
	EXPECT_EQ(host_fpr[0], 0x1234u);
	// stfd f3,0x11(r4), then lfdu f5,0x11(r4).
	EXPECT_EQ(insn_step(&regs, d_form(54, 3, 4, 0x11)), 1);
	EXPECT_EQ(get_be32(user + 0x511), 0x3ff00000u);
	EXPECT_EQ(insn_step(&regs, d_form(51, 5, 4, 0x11)), 1);
	EXPECT_EQ(host_fpr[5], 0x3ff0000000000000ull);
	EXPECT_EQ(regs.gpr[4], uaddr(0x511));
	// With the unit off the task's saved image is used.
	regs.msr &= ~MSR_FP;
	EXPECT_EQ(insn_step(&regs, d_form(48, 7, 4, -0x10)), 1);
	EXPECT_EQ(task.ts()->fp_regs[7], 0x3ff0000000000000ull);
	// A kernel frame with the unit off: nothing happens.
	regs.msr = KERNEL_MSR;
	insn_op op;
	ASSERT_EQ(insn_analyse(&op, &regs, d_form(50, 9, 4, 0)), 0);
	host_fpr[9] = 5;
	EXPECT_EQ(insn_load_store(&regs, &op), 0);
	EXPECT_EQ(host_fpr[9], 5u);
}

TEST_F(Emulate, ZeroBlock)
{
	memset(user + 0x600, 0xaa, 0x60);
	regs.gpr[4] = uaddr(0x600);
	regs.gpr[5] = 0x2b;
	// dcbz r4,r5 zeroes the 32-byte block holding the address.
	EXPECT_EQ(insn_step(&regs, x_form(1014, 0, 4, 5)), 1);
	for (int i = 0; i < 0x60; i++)
		EXPECT_EQ(u8(user[0x600 + i]), (i >= 0x20 && i < 0x40) ? 0 : 0xaa) << i;
	EXPECT_EQ(insn_zero_block(0xafbfffe0, &regs), 0);
	EXPECT_EQ(insn_zero_block(0xafc00000, &regs), -EFAULT);
}

TEST_F(Emulate, KernelFramePushIsDeferred)
{
	regs.msr = KERNEL_MSR;
	u32 sp = u32(task.at(0x1000));
	regs.gpr[1] = sp;
	task.word(0x1000 - 0x20) = 0x5555;
	// stwu r1,-32(r1): not stored, the flag set, r1 updated.
	EXPECT_EQ(insn_step(&regs, d_form(37, 1, 1, -32)), 1);
	EXPECT_EQ(task.word(0x1000 - 0x20), 0x5555u);
	EXPECT_TRUE(thread_flags_read(task_thread_info(task.task())) & THREAD_EMULATE_STACK_STORE);
	EXPECT_EQ(regs.gpr[1], sp - 32);
	// A push beyond the reach is an ordinary store.
	regs.gpr[1] = sp;
	EXPECT_EQ(insn_step(&regs, d_form(37, 1, 1, -256)), 1);
	EXPECT_EQ(get_be32(reinterpret_cast<void *>(uintptr_t(sp - 256))), sp);
}

} // namespace

namespace
{

TEST_F(Emulate, UserReservationPair)
{
	// The pair moves whole words in the processor's own order.
	insn_op op;
	u32 word = 0x12345678;
	memcpy(user + 0x200, &word, 4);
	regs.gpr[4] = uaddr(0x200);
	ASSERT_EQ(insn_analyse(&op, &regs, x_form(20, 3, 0, 4)), 0); // lwarx r3,0,r4
	EXPECT_EQ(insn_load_store(&regs, &op), 0);
	EXPECT_EQ(regs.gpr[3], 0x12345678u);

	regs.gpr[3] = 0xfeedface;
	regs.xer = 0x80000000; // summary overflow
	regs.ccr = 0;
	ASSERT_EQ(insn_analyse(&op, &regs, x_form(150, 3, 0, 4, 1)), 0); // stwcx. r3,0,r4
	EXPECT_EQ(insn_load_store(&regs, &op), 0);
	memcpy(&word, user + 0x200, 4);
	EXPECT_EQ(word, 0xfeedfaceu);
	EXPECT_EQ(regs.ccr, 0x30000000u) << "equal, with the summary overflow";

	// A faulting user page is a fault, not a refusal.
	host_user_fault_add(user + 0x200, 4);
	ASSERT_EQ(insn_analyse(&op, &regs, x_form(20, 3, 0, 4)), 0);
	EXPECT_EQ(insn_load_store(&regs, &op), -EFAULT);
	ASSERT_EQ(insn_analyse(&op, &regs, x_form(150, 3, 0, 4, 1)), 0);
	EXPECT_EQ(insn_load_store(&regs, &op), -EFAULT);
}

struct Align : Emulate {
	void at_nip(u32 word)
	{
		put_be32(user + 0x800, word);
		regs.nip = uaddr(0x800);
	}
};

TEST_F(Align, FixUpPerformsOrRefuses)
{
	put_be32(user + 0x101, 0xcafef00d);
	regs.gpr[4] = uaddr(0x100);
	at_nip(d_form(32, 3, 4, 1)); // lwz r3,1(r4)
	EXPECT_EQ(ppc_fix_alignment(&regs), 1);
	EXPECT_EQ(regs.gpr[3], 0xcafef00du);
	EXPECT_EQ(regs.nip, uaddr(0x800)); // the handler advances it

	at_nip(x_form(150, 3, 0, 4, 1)); // stwcx.
	EXPECT_EQ(ppc_fix_alignment(&regs), -EIO);
	at_nip(0x7c00060c); // a copy/paste form
	EXPECT_EQ(ppc_fix_alignment(&regs), -EIO);
	at_nip(d_form(14, 3, 4, 1)); // addi: nothing to fix
	EXPECT_EQ(ppc_fix_alignment(&regs), -EINVAL);

	memset(user + 0x120, 0xaa, 32);
	regs.gpr[5] = uaddr(0x13c);
	at_nip(x_form(1014, 0, 0, 5)); // dcbz 0,r5
	EXPECT_EQ(ppc_fix_alignment(&regs), 1);
	for (int i = 0; i < 32; i++)
		EXPECT_EQ(user[0x120 + i], 0) << i;

	// An unreadable instruction, then an unreadable operand.
	regs.nip = 0;
	EXPECT_EQ(ppc_fix_alignment(&regs), -EFAULT);
	regs.gpr[4] = 0xafbffffe;
	at_nip(d_form(32, 3, 4, 0));
	EXPECT_EQ(ppc_fix_alignment(&regs), -EFAULT);
}

// The handler's body: how each outcome ends, for user and kernel frames.
TEST_F(Align, ResolveEndsInFixUpSignalOrKernelReport)
{
	constexpr unsigned long NO_FIXUP = 0x10000000, PREFIXED = 0x20000000;
	host_faults_reset();
	put_be32(user + 0x101, 0xcafef00d);
	regs.gpr[4] = uaddr(0x100);
	regs.dar = uaddr(0x101);

	at_nip(d_form(32, 3, 4, 1)); // lwz r3,1(r4): fixed, nip moves on
	ppc_alignment_resolve(&regs);
	EXPECT_EQ(regs.nip, uaddr(0x804));
	at_nip(d_form(32, 3, 4, 1));
	regs.msr |= PREFIXED;
	ppc_alignment_resolve(&regs);
	EXPECT_EQ(regs.nip, uaddr(0x808)) << "an 8-byte instruction";
	regs.msr &= ~PREFIXED;
	EXPECT_EQ(host_faults.exceptions, 0u);

	struct {
		const char *what;
		u32 word;
		unsigned long msr_bits;
		u32 unaligned_ctl;
		int sig, code;
	} cases[] = {
	    {"misaligned stwcx.", x_form(150, 3, 0, 4, 1), 0, 0, 7, 1},
	    {"bus-error control", d_form(32, 3, 4, 1), 0, 4, 7, 1},
	    {"no fix-up reason", d_form(32, 3, 4, 1), NO_FIXUP, 0, 7, 1},
	    {"unreadable operand", d_form(32, 3, 4, 0x7fff), 0, 0, 11, 2},
	};
	for (auto &c : cases) {
		host_faults_reset();
		at_nip(c.word);
		regs.msr = USER_MSR | c.msr_bits;
		task.ts()->unaligned_ctl = c.unaligned_ctl;
		if (c.sig == 11)
			regs.gpr[4] = 0xafbffff0;
		ppc_alignment_resolve(&regs);
		EXPECT_EQ(host_faults.exceptions, 1u) << c.what;
		EXPECT_EQ(host_faults.exc_sig, c.sig) << c.what;
		EXPECT_EQ(host_faults.exc_code, c.code) << c.what;
		EXPECT_EQ(host_faults.exc_addr, regs.dar) << c.what;
		EXPECT_EQ(regs.nip, uaddr(0x800)) << c.what;
		EXPECT_EQ(host_faults.dies, 0u) << c.what;
		regs.gpr[4] = uaddr(0x100);
	}
	task.ts()->unaligned_ctl = 0;

	// A kernel access that cannot be fixed ends in the bad-access report.
	host_faults_reset();
	alignas(4) u8 code[4];
	put_be32(code, x_form(150, 3, 0, 4, 1));
	alignas(4) u8 data[8] = {};
	regs.msr = KERNEL_MSR;
	regs.trap = 0x600;
	regs.nip = u32(reinterpret_cast<uintptr_t>(code));
	regs.gpr[4] = u32(reinterpret_cast<uintptr_t>(data + 2));
	regs.dar = regs.gpr[4];
	ppc_alignment_resolve(&regs);
	EXPECT_EQ(host_faults.exceptions, 0u);
	EXPECT_EQ(host_faults.dies, 1u);
	EXPECT_STREQ(host_faults.die_msg, "Kernel access of bad area");
	EXPECT_EQ(host_faults.die_sig, 7);
}

} // namespace
