/* New threads' kernel stacks, program start and the process-control table. */
#include <gtest/gtest.h>

#include <cstring>

#include <asm/current.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/switch_to.h>
#include <asm/thread_info.h>
#include <norva/sched.h>

#include "fake_task_test.h"

namespace
{

// Runs the thread set-up and control functions on fake tasks and inspects the resulting stacks,
// frames and thread state. Tests of code that works on the current task point host_current_task at
// a fake one for the call and reset it afterwards. The control test keeps one task throughout, so
// each step starts from the modes the previous one left.
int thread_fn(void *)
{
	return 0;
}

TEST(ppc_try_get_task_stack, only_while_the_stack_lives)
{
	fake_task t;
	refcount_set(&t.task()->stack_refs, 1);
	EXPECT_EQ(ppc_try_get_task_stack(t.task()), t.stack);
	EXPECT_EQ(refcount_read(&t.task()->stack_refs), 2u);
	refcount_set(&t.task()->stack_refs, 0);
	EXPECT_EQ(ppc_try_get_task_stack(t.task()), nullptr);
	EXPECT_EQ(refcount_read(&t.task()->stack_refs), 0u) << "a freed stack stays freed";
	// One more reference than the maximum pins the count at the saturated value instead of
	// wrapping it, and the stack is still handed out.
	refcount_set(&t.task()->stack_refs, REFCOUNT_MAX);
	EXPECT_EQ(ppc_try_get_task_stack(t.task()), t.stack);
	EXPECT_EQ(refcount_read(&t.task()->stack_refs), unsigned(REFCOUNT_SATURATED));
}

TEST(ppc_copy_thread, kernel_thread)
{
	fake_task t;
	t.set_flags(TASK_FLAG_KERNEL_THREAD);
	// Only the address of arg is used, as the value expected in r15.
	int arg;
	clone_request req{.flags = 0, .stack = 0, .tls = 0, .fn = thread_fn, .fn_arg = &arg};
	ASSERT_EQ(ppc_copy_thread(t.task(), &req), 0);
	// The top frame is the last 16 bytes of the stack: 0x2000 - 16 = 0x1ff0, with the entry
	// address one word above, at 0x1ff4.
	unsigned long top = t.at(0x1ff0);
	EXPECT_EQ(t.word(0x1ff0), 0u) << "a terminating frame";
	EXPECT_EQ(t.word(0x1ff4), reinterpret_cast<unsigned long>(ppc_start_kernel_thread));
	EXPECT_EQ(t.ts()->user_frame, nullptr);
	auto *sw = reinterpret_cast<exception_frame *>(top - INT_FRAME_SIZE);
	EXPECT_EQ(t.ts()->kernel_sp, reinterpret_cast<unsigned long>(sw));
	EXPECT_EQ(sw->back_chain, top);
	EXPECT_EQ(sw->regs.nip, reinterpret_cast<unsigned long>(ppc_start_kernel_thread));
	EXPECT_EQ(sw->regs.gpr[14], reinterpret_cast<unsigned long>(thread_fn));
	EXPECT_EQ(sw->regs.gpr[15], reinterpret_cast<unsigned long>(&arg));
}

TEST(ppc_copy_thread, clone_with_stack_and_tls)
{
	fake_task parent, child;
	exception_frame pframe{};
	pframe.regs.gpr[1] = 0x7fff0000;
	pframe.regs.gpr[2] = 0x1234;
	pframe.regs.gpr[20] = 20;
	// FP is on in the parent, so the later check for plain 0xd032 shows that the child's copy had
	// it removed.
	pframe.regs.msr = 0xd032 | MSR_FP;
	parent.ts()->user_frame = &pframe.regs;
	// ppc_copy_thread takes the registers to inherit from the current task, which therefore has to
	// be the parent.
	host_current_task = parent.task();
	// Starts non-null, so that the final null check proves a reset.
	child.ts()->fp_regs_save_to = child.ts()->fp_regs;

	clone_request req{.flags = CLONE_SETTLS, .stack = 0x7ffe0000, .tls = 0x5555};
	ASSERT_EQ(ppc_copy_thread(child.task(), &req), 0);
	host_current_task = nullptr;

	auto *frame = reinterpret_cast<exception_frame *>(child.at(USER_FRAME_OFFSET));
	saved_regs *regs = child.ts()->user_frame;
	EXPECT_EQ(regs, &frame->regs);
	EXPECT_EQ(frame->marker, FRAME_MARKER);
	EXPECT_EQ(regs->gpr[1], 0x7ffe0000u);
	EXPECT_EQ(frame->back_chain, 0x7ffe0000u);
	EXPECT_EQ(regs->gpr[2], 0x5555u);
	EXPECT_EQ(regs->gpr[20], 20u) << "the parent's registers";
	EXPECT_EQ(regs->msr, 0xd032u) << "no FP state is live in the child";
	EXPECT_EQ(frame->link_slot, reinterpret_cast<unsigned long>(ppc_ret_from_fork));
	auto *sw = reinterpret_cast<exception_frame *>(child.ts()->kernel_sp);
	// The switch frame lies directly below the user frame, without a gap.
	EXPECT_EQ(reinterpret_cast<unsigned long>(sw),
		  child.at(USER_FRAME_OFFSET) - INT_FRAME_SIZE);
	EXPECT_EQ(sw->regs.nip, reinterpret_cast<unsigned long>(ppc_ret_from_fork));
	EXPECT_EQ(child.ts()->fp_regs_save_to, nullptr);
}

TEST(ppc_start_thread, a_new_program)
{
	fake_task t;
	host_current_task = t.task();
	saved_regs regs;
	// A non-zero fill makes each zero found later the work of ppc_start_thread.
	memset(&regs, 0xaa, sizeof(regs));
	t.ts()->gqr_regs[3] = 7;
	ppc_start_thread(&regs, 0x10000100, 0x7fff0000);
	host_current_task = nullptr;
	EXPECT_EQ(regs.msr, 0xd032u);
	EXPECT_EQ(regs.nip, 0x10000100u);
	EXPECT_EQ(regs.gpr[1], 0x7fff0000u);
	for (int i = 2; i < 32; i++)
		EXPECT_EQ(regs.gpr[i], 0u) << i;
	EXPECT_EQ(regs.link | regs.ctr | regs.xer | regs.ccr, 0u);
	EXPECT_EQ(t.ts()->gqr_regs[3], 0u);
}

TEST(process_control, modes_and_errors)
{
	fake_task t;
	exception_frame f{};
	// FP is on in the frame, so a mode change must show in its msr as well as in the thread state.
	f.regs.msr = 0xd032 | MSR_FP;
	t.ts()->user_frame = &f.regs;

	EXPECT_EQ(ppc_set_fpexc_mode(t.task(), 3), 0);
	EXPECT_EQ(t.ts()->fp_exception_mode, unsigned(MSR_FE0 | MSR_FE1));
	EXPECT_EQ(f.regs.msr & (MSR_FE0 | MSR_FE1), unsigned(MSR_FE0 | MSR_FE1))
	    << "the owner of the FP unit gets both at once";
	// Going from 3 to 2 has to clear FE1, not merely set FE0.
	EXPECT_EQ(ppc_set_fpexc_mode(t.task(), 2), 0);
	EXPECT_EQ(f.regs.msr & (MSR_FE0 | MSR_FE1), unsigned(MSR_FE0));
	// 4 is above the highest mode, 3, and 0x81 has the refused 0x80 bit; -22 is EINVAL.
	EXPECT_EQ(ppc_set_fpexc_mode(t.task(), 4), -22);
	EXPECT_EQ(ppc_set_fpexc_mode(t.task(), 0x81), -22);

	static u32 out; /* below the end of user space, unlike the host stack */
	EXPECT_EQ(ppc_get_fpexc_mode(t.task(), reinterpret_cast<unsigned long>(&out)), 0);
	// The mode set last was 2; the rejected calls in between did not alter it.
	EXPECT_EQ(out, 2u);
	// An address outside user space gives -14, EFAULT.
	EXPECT_EQ(ppc_get_fpexc_mode(t.task(), 0xafc00000), -14);

	EXPECT_EQ(ppc_set_endian(t.task(), 1), -22) << "true little-endian";
	EXPECT_EQ(ppc_set_endian(t.task(), 3), -22);
	EXPECT_EQ(ppc_set_endian(t.task(), 2), 0);
	EXPECT_EQ(f.regs.msr & MSR_LE, unsigned(MSR_LE));
	EXPECT_EQ(ppc_get_endian(t.task(), reinterpret_cast<unsigned long>(&out)), 0);
	EXPECT_EQ(out, 2u);
	EXPECT_EQ(ppc_set_endian(t.task(), 0), 0);
	EXPECT_EQ(f.regs.msr & MSR_LE, 0u);

	// Any value is accepted and comes back unchanged.
	EXPECT_EQ(ppc_set_unalign(t.task(), 5), 0);
	EXPECT_EQ(ppc_get_unalign(t.task(), reinterpret_cast<unsigned long>(&out)), 0);
	EXPECT_EQ(out, 5u);
	EXPECT_EQ(ppc_get_unalign(t.task(), 0xfffffffc), -14);

	// Endianness lives in the user frame's msr, so without a frame even the valid mode 0 is
	// refused.
	t.ts()->user_frame = nullptr;
	EXPECT_EQ(ppc_set_endian(t.task(), 0), -22) << "a kernel thread";
	EXPECT_EQ(ppc_get_endian(t.task(), reinterpret_cast<unsigned long>(&out)), -22);
}

} // namespace
