// The architecture requests of process tracing on a stopped (fake) task:
// the user-area words, the register copies, the data breakpoint and the
// single-step switches.
#include <asm/current.h>
#include <asm/host_user_memory.h>
#include <asm/ppc_ptrace.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <gtest/gtest.h>

#include <cstring>

#include "../../arch/powerpc/kernel/fake_task_test.h"

namespace
{

// A task whose user frame is the local frame and whose user memory is the buffer at user. Requests
// write their results to that buffer, and tests read them back with uword or memcmp.
struct Ptrace : ::testing::Test {
	fake_task task;
	saved_regs frame{};
	char *user = nullptr;
	void SetUp() override
	{
		user = host_user_space_enter();
		task.ts()->user_frame = &frame;
		// Treats the frame as 44 words and gives word i the value 0x1000 + i, so a wrong value
		// names the word it came from. msr, word 33, then gets real bits because its value is
		// interpreted.
		for (unsigned i = 0; i < 44; i++)
			reinterpret_cast<unsigned long *>(&frame)[i] = 0x1000 + i;
		frame.msr = MSR_PR | MSR_EE | MSR_FP;
	}
	void TearDown() override { host_user_space_leave(); }
	unsigned long uaddr(unsigned off) { return reinterpret_cast<uintptr_t>(user) + off; }
	u32 uword(unsigned off)
	{
		u32 v;
		memcpy(&v, user + off, 4);
		return v;
	}
	// Request 3 stores the word at user offset 0 and returns only a status, so the value itself is
	// read with uword(0). The request takes a byte offset, hence idx * 4.
	long peek(unsigned long idx) { return ppc_arch_ptrace(task.task(), 3, idx * 4, uaddr(0)); }
	long poke(unsigned long idx, unsigned long v)
	{
		return ppc_arch_ptrace(task.task(), 6, idx * 4, v);
	}
};

TEST_F(Ptrace, UserAreaWords)
{
	task.ts()->fp_exception_mode = MSR_FE0 | MSR_FE1;
	ASSERT_EQ(peek(33), 0);
	// The word read is not the bare frame.msr: the thread's FP exception mode is ORed into it.
	EXPECT_EQ(uword(0), u32(MSR_PR | MSR_EE | MSR_FP | MSR_FE0 | MSR_FE1));
	ASSERT_EQ(peek(5), 0);
	EXPECT_EQ(uword(0), 0x1005u);
	for (unsigned long idx : {44ul, 45ul, 46ul, 47ul, 114ul})
		EXPECT_EQ(peek(idx), -EIO) << idx;
	// Offset 2 is not on a word boundary and is refused before any copy; the next line has a valid
	// offset but an unusable user address, which gives a different error.
	EXPECT_EQ(ppc_arch_ptrace(task.task(), 3, 2, uaddr(0)), -EIO);
	EXPECT_EQ(ppc_arch_ptrace(task.task(), 3, 0, 0xafc00000), -EFAULT);

	// msr takes only SE and BE; trap keeps its low 4 bits.
	unsigned long msr = frame.msr;
	EXPECT_EQ(poke(33, 0xffffffff), 0);
	EXPECT_EQ(frame.msr, msr | MSR_SE | MSR_BE);
	frame.trap = 0x701;
	EXPECT_EQ(poke(40, 0xc00f), 0);
	// 0xc00f loses its low 4 bits and takes those of the old 0x701: 0xc000 | 1 = 0xc001.
	EXPECT_EQ(frame.trap, 0xc001u);
	EXPECT_EQ(poke(39, 0x55), 0);
	EXPECT_EQ(frame.mq, 0x55u);
	for (unsigned long idx : {41ul, 43ul, 47ul, 114ul})
		EXPECT_EQ(poke(idx, 1), -EIO) << idx;

	// FP words, high word first; the FPSCR pair.
	task.ts()->fp_regs[1] = 0x1122334455667788ull;
	// FP register n occupies words 48 + 2n and 49 + 2n, so register 1 is 50 and 51. Entry 32 is
	// 112 and 113, which makes 114 the first index past the end.
	ASSERT_EQ(peek(50), 0);
	EXPECT_EQ(uword(0), 0x11223344u);
	ASSERT_EQ(peek(51), 0);
	EXPECT_EQ(uword(0), 0x55667788u);
	task.ts()->fp_regs[32] = 0xaaaaaaaabbbbbbbbull;
	EXPECT_EQ(poke(112, 0x12), 0);
	EXPECT_EQ(task.ts()->fp_regs[32], 0x00000012bbbbbbbbull);
	// The two halves behave differently: writing word 112 kept the low half, while writing 113
	// also clears the high half, so the 0x12 just stored is gone.
	EXPECT_EQ(poke(113, 0x34), 0);
	EXPECT_EQ(task.ts()->fp_regs[32], 0x34ull);

	// Without a user frame even index 0 is refused, for reading and for writing.
	task.ts()->user_frame = nullptr;
	EXPECT_EQ(peek(0), -EIO);
	EXPECT_EQ(poke(0, 0), -EIO);
}

TEST_F(Ptrace, RegisterCopies)
{
	memset(user, 0xee, 256);
	ASSERT_EQ(ppc_arch_ptrace(task.task(), 12, 0, uaddr(0)), 0);
	// 132 bytes are the 33 words in front of msr; msr is left out because a read may add FP
	// exception bits to it.
	EXPECT_EQ(memcmp(user, &frame, 132), 0);
	EXPECT_EQ(uword(176), 0xeeeeeeeeu); // 176 bytes, not the set's 192

	saved_regs in = frame;
	in.gpr[3] = 99;
	in.msr = 0xffffffff;
	in.trap = 0x12345;
	in.dar = 0x777;
	frame.trap = 0x300;
	memcpy(user, &in, sizeof(in));
	unsigned long msr = frame.msr;
	ASSERT_EQ(ppc_arch_ptrace(task.task(), 13, 0, uaddr(0)), 0);
	EXPECT_EQ(frame.gpr[3], 99u);
	EXPECT_EQ(frame.msr, msr | MSR_SE | MSR_BE);
	// 0x12345 without its low 4 bits is 0x12340, and the old trap 0x300 contributes zeros there.
	// dar, which follows trap, keeps its old value although the image held 0x777.
	EXPECT_EQ(frame.trap, 0x12340u);
	EXPECT_EQ(frame.dar, 0x1000u + 41);
	EXPECT_EQ(ppc_arch_ptrace(task.task(), 13, 0, 0xafc00000), -EFAULT);

	task.ts()->fp_regs[31] = 0x4242;
	ASSERT_EQ(ppc_arch_ptrace(task.task(), 14, 0, uaddr(0)), 0);
	EXPECT_EQ(memcmp(user, task.ts()->fp_regs, 264), 0);
}

TEST_F(Ptrace, RegisterSetView)
{
	const regset_view *v = ppc_task_regset_view(task.task());
	EXPECT_STREQ(v->name, "ppc");
	EXPECT_EQ(v->machine, 20);
	ASSERT_EQ(v->n, 2u);
	const regset &g = v->sets[0], &f = v->sets[1];
	EXPECT_EQ(g.n * g.size, 192u);
	EXPECT_EQ(f.n * f.size, 264u);
	EXPECT_EQ(g.core_note_type, 1u);
	EXPECT_EQ(f.core_note_type, 2u);

	// The whole general set: the frame, msr with the FP exception mode, 16 zero bytes.
	task.ts()->fp_exception_mode = MSR_FE0;
	unsigned char img[200];
	memset(img, 0xee, sizeof(img));
	// The return value is the room left in the buffer: 200 - 192 = 8. A buffer smaller than the
	// set is filled and returns 0, as the 8-byte read below shows.
	EXPECT_EQ(ppc_gpr_get(task.task(), &g, regset_out{img, 200}), 8);
	EXPECT_EQ(memcmp(img, &frame, 132), 0);
	u32 msr;
	memcpy(&msr, img + 132, 4);
	EXPECT_EQ(msr, u32(frame.msr | MSR_FE0));
	// The frame's 44 words end at byte 176; the rest of the 192-byte set is padding that must be
	// zeroed, not left with the buffer's old contents.
	for (unsigned i = 176; i < 192; i++)
		EXPECT_EQ(img[i], 0) << i;
	EXPECT_EQ(img[192], 0xee);
	EXPECT_EQ(ppc_gpr_get(task.task(), &g, regset_out{img, 8}), 0);

	// A write from mid-image through the trap word and into the ignored tail.
	unsigned long in[12];
	for (unsigned i = 0; i < 12; i++)
		in[i] = 0xa000 + i;
	in[1] = 0xffffffff; // msr
	frame.trap = 0x703;
	unsigned long old_msr = frame.msr;
	// Byte 128 is word 32, so in[k] lands on word 32 + k: in[0] is nip, in[7] mq, in[8] trap and
	// in[9] dar. For trap, 0xa008 becomes 0xa000 | 3.
	EXPECT_EQ(ppc_gpr_set(task.task(), &g, 128, sizeof(in), in, nullptr), 0);
	EXPECT_EQ(frame.gpr[31], 0x1000u + 31);
	EXPECT_EQ(frame.nip, 0xa000u);
	EXPECT_EQ(frame.msr, old_msr | MSR_SE | MSR_BE);
	EXPECT_EQ(frame.entry_gpr3, 0xa002u);
	EXPECT_EQ(frame.mq, 0xa007u);
	EXPECT_EQ(frame.trap, 0xa003u) << "the low 4 bits stay";
	EXPECT_EQ(frame.dar, 0x1000u + 41) << "dar onwards are ignored";

	// The FP set, from user memory; a fault is -EFAULT.
	u64 fp[33];
	for (unsigned i = 0; i < 33; i++)
		fp[i] = 0x4000000000000000ull + i;
	memcpy(user, fp, sizeof(fp));
	EXPECT_EQ(ppc_fpr_set(task.task(), &f, 0, 264, nullptr, user), 0);
	EXPECT_EQ(task.ts()->fp_regs[32], fp[32]);
	u64 out[33];
	EXPECT_EQ(ppc_fpr_get(task.task(), &f, regset_out{out, 264}), 0);
	EXPECT_EQ(memcmp(out, fp, 264), 0);
	// Bytes 256 to 263 hold the last of the 33 values, so the copies fail at their very end, not
	// at the first byte.
	host_user_fault_add(user + 256, 8);
	EXPECT_EQ(ppc_fpr_set(task.task(), &f, 0, 264, nullptr, user), -EFAULT);
	EXPECT_EQ(ppc_arch_ptrace(task.task(), 15, 0, uaddr(0)), -EFAULT);
	EXPECT_EQ(ppc_arch_ptrace(task.task(), 14, 0, uaddr(8)), -EFAULT);

	task.ts()->user_frame = nullptr;
	EXPECT_EQ(ppc_gpr_get(task.task(), &g, regset_out{img, 8}), -EIO);
	EXPECT_EQ(ppc_fpr_set(task.task(), &f, 0, 8, fp, nullptr), -EIO);
	EXPECT_EQ(ppc_arch_ptrace(task.task(), 12, 0, uaddr(0)), -EIO);
}

TEST(RegsetWindow, PassedWindowsAreSkippedAndTheTailIgnored)
{
	const char src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	char a[4] = {}, b[4] = {};
	// The window stands at position 2 with 6 bytes to come. The first call fills a[2] and a[3] and
	// moves to 4, the third takes 2 bytes for b, and the ignored tail uses up the last 2.
	regset_window w{2, 6, src, nullptr};
	EXPECT_EQ(ppc_regset_copyin(&w, a, 0, 4), 0);
	EXPECT_EQ(a[2], 1);
	EXPECT_EQ(a[0], 0);
	EXPECT_EQ(ppc_regset_copyin(&w, a, 0, 4), 0) << "a passed window is skipped";
	EXPECT_EQ(w.pos, 4u);
	EXPECT_EQ(ppc_regset_copyin(&w, b, 4, 6), 0);
	EXPECT_EQ(b[0], 3);
	EXPECT_EQ(b[1], 4);
	ppc_regset_copyin_ignore(&w, 6, ~0u);
	EXPECT_EQ(w.count, 0u);
	EXPECT_EQ(w.pos, 8u);
	EXPECT_EQ(static_cast<const char *>(w.kbuf), src + 6);
}

TEST_F(Ptrace, DataBreakpoint)
{
	ppc_dabr_state &b = task.ts()->dabr_state;
	// The low 3 bits of the value are flags, the rest is the address: 7 gives type 0x38 | 7 =
	// 0x3f. Request 25 joins them again.
	EXPECT_EQ(ppc_arch_ptrace(task.task(), 26, 0, 0x10000007), 0);
	EXPECT_EQ(b.address, 0x10000000u);
	EXPECT_EQ(b.type, 0x3fu);
	EXPECT_EQ(ppc_arch_ptrace(task.task(), 25, 0, uaddr(0)), 0);
	EXPECT_EQ(uword(0), 0x10000007u);
	EXPECT_EQ(ppc_arch_ptrace(task.task(), 26, 0, 0), 0);
	EXPECT_EQ(b.address, 0u);
	EXPECT_EQ(b.type, 0x38u);
	EXPECT_EQ(ppc_arch_ptrace(task.task(), 26, 0, 0x10000003), -EIO); // no translation bit
	EXPECT_EQ(ppc_arch_ptrace(task.task(), 26, 0, 0xafc00004), -EIO);
	EXPECT_EQ(ppc_arch_ptrace(task.task(), 26, 4, 0), -EINVAL);
	EXPECT_EQ(ppc_arch_ptrace(task.task(), 25, 4, uaddr(0)), -EINVAL);

	ppc_hw_breakpoint bp{1, 0x4, 0, 0, 0x20000005, 0, 0};
	memcpy(user + 0x100, &bp, sizeof(bp));
	EXPECT_EQ(ppc_arch_ptrace(task.task(), 136, 0, uaddr(0x100)), 1);
	EXPECT_EQ(b.address, 0x20000000u);
	// Trigger 0x4 sets type bit 2 and trigger 0x2 sets bit 1, on top of 0x3c: here 0x3e, and 0x3f
	// for trigger 0x6 in the table below. The address loses its low 3 bits.
	EXPECT_EQ(b.type, 0x3eu);
	// There is one slot and its handle is 1: a second request finds it taken, handle 2 is invalid,
	// and a second removal finds nothing to remove.
	EXPECT_EQ(ppc_arch_ptrace(task.task(), 136, 0, uaddr(0x100)), -ENOSPC);
	EXPECT_EQ(ppc_arch_ptrace(task.task(), 135, 0, 2), -EINVAL);
	EXPECT_EQ(ppc_arch_ptrace(task.task(), 135, 0, 1), 0);
	EXPECT_EQ(ppc_arch_ptrace(task.task(), 135, 0, 1), -ENOENT);

	// Each refused row spoils one field of an otherwise acceptable request; the last row is
	// accepted.
	struct {
		ppc_hw_breakpoint bp;
		long result;
	} cases[] = {
	    {{2, 0x4, 0, 0, 0x1000, 0, 0}, -524},     {{1, 0x0, 0, 0, 0x1000, 0, 0}, -EINVAL},
	    {{1, 0x5, 0, 0, 0x1000, 0, 0}, -EINVAL},  {{1, 0x2, 0, 1, 0x1000, 0, 0}, -EINVAL},
	    {{1, 0x2, 0, 0, 0xafc00000, 0, 0}, -EIO}, {{1, 0x2, 1, 0, 0x1000, 0, 0}, -EINVAL},
	    {{1, 0x6, 0, 0, 0x1000, 0, 0}, 1},
	};
	for (auto &c : cases) {
		// Empties the slot so that a row meets its own check and not a breakpoint left set. The
		// last row's state survives the loop for the type check after it.
		b = {};
		EXPECT_EQ(ppc_set_hw_debug(task.task(), &c.bp), c.result) << c.bp.version;
	}
	EXPECT_EQ(b.type, 0x3fu);

	ASSERT_EQ(ppc_arch_ptrace(task.task(), 137, 0, uaddr(0x200)), 0);
	ppc_debug_info info;
	memcpy(&info, user + 0x200, sizeof(info));
	EXPECT_EQ(info.version, 1u);
	EXPECT_EQ(info.num_data_bps, 1u);
	EXPECT_EQ(info.data_bp_alignment, 4u);
}

TEST_F(Ptrace, SingleStepSwitches)
{
	ppc_thread_info *ti = task_thread_info(task.task());
	ppc_user_enable_block_step(task.task());
	EXPECT_EQ(frame.msr & (MSR_SE | MSR_BE), unsigned(MSR_BE));
	// Single step replaces block step: BE must go when SE is set. Disabling then clears both bits
	// and the thread flag.
	ppc_user_enable_single_step(task.task());
	EXPECT_EQ(frame.msr & (MSR_SE | MSR_BE), unsigned(MSR_SE));
	EXPECT_TRUE(thread_flags_read(ti) & THREAD_SINGLE_STEP);
	ppc_ptrace_disable(task.task());
	EXPECT_EQ(frame.msr & (MSR_SE | MSR_BE), 0u);
	EXPECT_FALSE(thread_flags_read(ti) & THREAD_SINGLE_STEP);
}

} // namespace
