/*
 * Signal frames on fake user memory: the two frame layouts written and
 * read back, the system-call restart rules, bad frames, and the context
 * calls. A child made by the task fixture is current; its user frame is a
 * register set of the test's own.
 */
#include "../../../kernel/task_test_fixture.h"

#include <norva/signal_calls.h>
#include <norva/signal_delivery.h>

#include <asm/host_user_memory.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/signal.h>
#include <asm/syscall.h>

#include <cstring>

namespace
{

// Runs signal delivery, signal return and the context calls against a register set and a fake user
// address space, both held by the fixture. A test installs a handler, sets a blocked mask and
// raises a signal; ppc_do_signal then writes a frame below the user stack pointer and turns regs
// into the handler's entry state. Since regs are overwritten, tests that compare them copy them
// first and then read the frame back at fixed byte offsets. The return calls find the frame from
// r1, so r1 must still be as delivery left it.
constexpr unsigned long HANDLER = 0x10000400;

struct SignalFrames : TaskWorld {
	// The child's user_frame points here, so the kernel code and the tests see the same registers.
	// TearDown clears that pointer before the fixture goes away.
	saved_regs regs{};
	task_struct *child = nullptr;
	char *user = nullptr;
	// The user stack pointer at the moment of interruption; expected frame addresses are worked
	// out from it.
	unsigned long sp = 0;

	void SetUp() override
	{
		TaskWorld::SetUp();
		child = make_child(0);
		ASSERT_NE(child, nullptr);
		host_current_task = child;
		task_thread(child)->user_frame = &regs;
		user = host_user_space_enter();
		sp = host_user_space_end - 0x1000 + 8; /* not 16-aligned */
		// Each register gets its own value, for example r5 = 0x105, so a slot that is swapped or
		// dropped shows up in expect_save_area.
		for (unsigned i = 0; i < 32; i++)
			regs.gpr[i] = 0x100 + i;
		regs.gpr[1] = sp;
		regs.nip = 0x10001004;
		regs.msr = 0xd033 | 0x00800000; /* user, LE set, the bit not saved */
		regs.link = 0x10002000;
		// 0x500 is not the system-call trap, so the restart rules stay out of the plain delivery
		// tests. Tests that need them set 0xc00.
		regs.trap = 0x500;
		// The low bits carry the register number, which lets expect_save_area recognise register 5
		// by 0x4000000000000005.
		for (unsigned i = 0; i < 32; i++)
			task_thread(child)->fp_regs[i] = 0x4000000000000000ull + i;
		// Entry 32 is the FPSCR. A nonzero value makes both the save and the clearing for the
		// handler visible.
		task_thread(child)->fp_regs[32] = 0x82000000;
	}
	// The child's own state is put back first, while the base fixture still stands.
	void TearDown() override
	{
		host_user_space_leave();
		signal_flush_pending(child);
		task_thread(child)->user_frame = nullptr;
		TaskWorld::TearDown();
	}

	// ACT_SIGINFO in flags selects the real-time frame; without it the old frame is written.
	// SIGUSR2 goes in the action's mask so a test can tell the mask was added to the blocked set
	// along with the signal itself.
	void catch_signal(int sig, u32 flags)
	{
		signal_action a{};
		a.handler = HANDLER;
		a.flags = flags;
		signal_set_add(&a.mask, SIGUSR2);
		ASSERT_EQ(signal_change_action(sig, &a, nullptr), 0);
	}
	// This only queues the signal for the child; the frame is written later, by ppc_do_signal.
	void raise(int sig) { ASSERT_EQ(tkill_call(child->pid, sig), 0); }
	// Fake user memory is readable by the test at the same addresses the kernel code uses, so a
	// frame address can be dereferenced directly.
	u32 word(unsigned long a) { return *reinterpret_cast<u32 *>(a); }
	void set_word(unsigned long a, u32 v) { *reinterpret_cast<u32 *>(a) = v; }
	// Copying bytes avoids assuming that the address is aligned for a u64.
	u64 dword(unsigned long a)
	{
		u64 v;
		memcpy(&v, reinterpret_cast<void *>(a), 8);
		return v;
	}
	/* The save area as written: registers, msr without 0x00800000, the FP state. */
	void expect_save_area(unsigned long at, const saved_regs &before)
	{
		// Words 0 to 31 are the registers, 32 nip, 33 msr and 36 link. The FP area starts at byte
		// 192, so FP register 5 is at 192 + 40 = 232 and the FPSCR at 192 + 256 = 448.
		for (unsigned i = 0; i < 32; i++)
			EXPECT_EQ(word(at + 4 * i), before.gpr[i]) << "gpr " << i;
		EXPECT_EQ(word(at + 4 * 32), before.nip);
		EXPECT_EQ(word(at + 4 * 33), before.msr & ~0x00800000ul);
		EXPECT_EQ(word(at + 4 * 36), before.link);
		EXPECT_EQ(dword(at + 192 + 8 * 5), 0x4000000000000005ull);
		EXPECT_EQ(dword(at + 192 + 8 * 32), 0x82000000ull) << "the FPSCR";
	}
	bool segv_pending() { return signal_set_has(&child->pending.signal, SIGSEGV); }
};

TEST_F(SignalFrames, RealTimeFrameWrittenAndReturnedFrom)
{
	catch_signal(SIGUSR1, ACT_SIGINFO);
	// Signal n is bit n - 1, counted across both words: SIGHUP gives 1 in the first, and 0x8 in
	// the second is signal 32 + 4 = 36. Using different words exposes a swap in the frame.
	signal_set blocked = {{1u << (SIGHUP - 1), 0x8}};
	signal_set_blocked(&blocked);
	raise(SIGUSR1);
	saved_regs before = regs;
	ppc_do_signal(&regs);

	// The frame lies its own size below the old stack pointer, rounded down to 16 bytes.
	unsigned long frame = (sp - RT_FRAME_SIZE) & ~15ul;
	// The handler's stack starts another 80 bytes down, and its first word links back to the
	// interrupted stack.
	EXPECT_EQ(regs.gpr[1], frame - 80);
	EXPECT_EQ(word(frame - 80), sp) << "back chain";
	// The handler's arguments are the signal number, the siginfo at the frame's start and the
	// context at 0x80.
	EXPECT_EQ(regs.gpr[3], unsigned(SIGUSR1));
	EXPECT_EQ(regs.gpr[4], frame);
	EXPECT_EQ(regs.gpr[5], frame + 0x80);
	EXPECT_EQ(regs.gpr[6], frame);
	EXPECT_EQ(regs.nip, HANDLER);
	// The handler is entered with the little-endian bit off although the interrupted code had it
	// on; the saved msr is what brings it back later.
	EXPECT_EQ(regs.msr & MSR_LE, 0u);
	// The handler returns into two instructions placed in the frame itself, li r0,172 and sc,
	// which issue the real-time return call. They follow the save area directly: 0x140 + 0x1c8 =
	// 0x308.
	EXPECT_EQ(regs.link, frame + 0x308);
	EXPECT_EQ(word(frame + 0x308), 0x380000acu);
	EXPECT_EQ(word(frame + 0x30c), 0x44000002u);
	EXPECT_EQ(word(frame), unsigned(SIGUSR1)) << "siginfo first";
	EXPECT_EQ(word(frame + 0x80), 0u);
	EXPECT_EQ(word(frame + 0x84), 0u);
	EXPECT_EQ(word(frame + 0x8c), child->altstack_flags);
	// Relative to the context at 0x80, the save-area pointer is at 0x30 and the mask at 0x34, the
	// same offsets the swapcontext test uses.
	EXPECT_EQ(word(frame + 0xb0), frame + 0x140);
	EXPECT_EQ(word(frame + 0xb4), blocked.sig[0]);
	EXPECT_EQ(word(frame + 0xb8), blocked.sig[1]);
	expect_save_area(frame + 0x140, before);
	EXPECT_EQ(task_thread(child)->fp_regs[32], 0u) << "the handler starts with a clear FPSCR";
	// During the handler the signal being handled and the action's mask are both blocked.
	EXPECT_TRUE(signal_set_has(&child->blocked, SIGUSR1));
	EXPECT_TRUE(signal_set_has(&child->blocked, SIGUSR2));
	EXPECT_EQ(regs.trap & 1, 1u);

	/* The handler runs, then returns through the trampoline with PR cleared in the frame. */
	set_word(frame + 0x140 + 4 * 33, u32(before.msr & ~(MSR_PR | 0x00800000ul)));
	// r1 must be what the handler was entered with, because the return call works out the frame's
	// address from it.
	regs.gpr[1] = frame - 80;
	// r7 and the FPSCR are spoiled so that the checks below can pass only if the frame's values
	// were loaded.
	regs.gpr[7] = 0xdead;
	task_thread(child)->fp_regs[32] = 0x1;
	child->restart.fn = hrtimer_sleep_resume; /* left by a sleep the signal interrupted */
	EXPECT_EQ(sys_rt_sigreturn(&regs), 0);
	EXPECT_EQ(child->restart.fn, restart_none) << "no stale restart after the handler";
	EXPECT_EQ(regs.gpr[1], sp);
	EXPECT_EQ(regs.gpr[7], before.gpr[7]);
	EXPECT_EQ(regs.nip, before.nip);
	EXPECT_TRUE(regs.msr & MSR_PR) << "only the little-endian bit is taken";
	EXPECT_TRUE(regs.msr & MSR_LE);
	EXPECT_EQ(task_thread(child)->fp_regs[32], 0x82000000ull) << "the old FPSCR back";
	EXPECT_EQ(child->blocked.sig[0], blocked.sig[0]);
	EXPECT_EQ(child->blocked.sig[1], blocked.sig[1]);
	// The return call replaced the whole register set, so it asks for a full restore on the way
	// out.
	EXPECT_TRUE(thread_flags_read(&child->thread_info) & THREAD_RESTORE_ALL);
	EXPECT_FALSE(segv_pending());
}

TEST_F(SignalFrames, OldFrameWrittenAndReturnedFrom)
{
	catch_signal(SIGUSR1, 0);
	// The two mask words are stored apart in this frame: the first at 0x18 inside the context, the
	// second at 0x0c.
	signal_set blocked = {{0x40, 0x80}};
	signal_set_blocked(&blocked);
	raise(SIGUSR1);
	saved_regs before = regs;
	ppc_do_signal(&regs);

	// This layout leaves 64 bytes, not 80, between the handler's stack pointer and the frame.
	unsigned long frame = (sp - OLD_FRAME_SIZE) & ~15ul;
	EXPECT_EQ(regs.gpr[1], frame - 64);
	EXPECT_EQ(word(frame - 64), sp);
	EXPECT_EQ(regs.gpr[3], unsigned(SIGUSR1));
	EXPECT_EQ(regs.gpr[4], frame);
	// The trampoline is again 0x1c8 past the save area, 0x20 + 0x1c8 = 0x1e8, and loads call
	// number 119 instead of 172.
	EXPECT_EQ(regs.link, frame + 0x1e8);
	EXPECT_EQ(word(frame + 0x1e8), 0x38000077u);
	EXPECT_EQ(word(frame + 0x1ec), 0x44000002u);
	EXPECT_EQ(word(frame + 0x0c), 0x80u);
	EXPECT_EQ(word(frame + 0x10), unsigned(SIGUSR1));
	EXPECT_EQ(word(frame + 0x14), HANDLER);
	EXPECT_EQ(word(frame + 0x18), 0x40u);
	EXPECT_EQ(word(frame + 0x1c), frame + 0x20);
	expect_save_area(frame + 0x20, before);

	// Only r9 needs spoiling here; r1 still points 64 bytes below the frame, as the return call
	// expects.
	regs.gpr[9] = 0;
	EXPECT_EQ(sys_sigreturn(&regs), 0);
	EXPECT_EQ(regs.gpr[9], before.gpr[9]);
	EXPECT_EQ(regs.gpr[1], sp);
	EXPECT_EQ(regs.nip, before.nip);
	EXPECT_EQ(child->blocked.sig[0], 0x40u);
	EXPECT_EQ(child->blocked.sig[1], 0x80u);
	EXPECT_EQ(task_thread(child)->fp_regs[32], 0x82000000ull);
}

TEST_F(SignalFrames, SuspendedMaskSavedInTheFrameAndRestored)
{
	catch_signal(SIGUSR1, ACT_SIGINFO);
	// SIGUSR1 is bit 0x200 of the first word and is in neither mask, so it can be delivered under
	// both.
	signal_set before = {{0x8, 0x1}}, during = {{0x100, 0}};
	signal_set_blocked(&before);
	raise(SIGUSR1);
	ASSERT_EQ(signal_suspend(&during), -ERESTARTNOHAND);
	// These lines build by hand what a failed system call leaves: the system-call trap, the
	// summary-overflow bit as the error mark, and the positive error number in r3.
	regs.trap = 0xc00;
	regs.ccr = CR0_SO;
	regs.gpr[3] = ERESTARTNOHAND;
	ppc_do_signal(&regs);
	unsigned long frame = regs.gpr[4];
	EXPECT_EQ(word(frame + 0xb4), 0x8u) << "the mask from before the suspend";
	EXPECT_EQ(word(frame + 0xb8), 0x1u);
	// ERESTARTNOHAND with a handler becomes EINTR. The restore flag must also be gone, since the
	// frame now carries the old mask.
	EXPECT_EQ(word(frame + 0x140 + 4 * 3), unsigned(EINTR));
	EXPECT_FALSE(task_thread_info(child)->local_flags & TLF_RESTORE_SIGMASK);
	EXPECT_EQ(sys_rt_sigreturn(&regs), 0);
	EXPECT_EQ(child->blocked.sig[0], 0x8u);
	EXPECT_EQ(child->blocked.sig[1], 0x1u);

	/* Without a signal to handle the saved mask comes back at once. */
	signal_set_blocked(&during);
	// Recreates the state a suspend leaves behind, with nothing pending, so no frame is written
	// and delivery itself must restore the mask.
	child->saved_sigmask = before;
	task_thread_info(child)->local_flags |= TLF_RESTORE_SIGMASK;
	ppc_do_signal(&regs);
	EXPECT_EQ(child->blocked.sig[0], 0x8u);
	EXPECT_FALSE(task_thread_info(child)->local_flags & TLF_RESTORE_SIGMASK);
}

TEST_F(SignalFrames, InterruptedCallRestartRules)
{
	struct row {
		unsigned long error;
		int handler; /* 0 none, 1 without restart flag, 2 with it */
		bool restarts;
	} rows[] = {
	    {ERESTARTSYS, 2, true},
	    {ERESTARTSYS, 1, false},
	    {ERESTARTSYS, 0, true},
	    {ERESTARTNOINTR, 1, true},
	    {ERESTARTNOHAND, 2, false},
	    {ERESTARTNOHAND, 0, true},
	    {ERESTART_RESTARTBLOCK, 2, false},
	    {ERESTART_RESTARTBLOCK, 0, true},
	};
	// Each row sets up the registers anew, because a delivery in the row before has moved r1 and
	// nip to the handler.
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << r.error << " handler " << r.handler);
		regs.gpr[1] = sp;
		regs.gpr[0] = 3;
		regs.gpr[3] = r.error;
		// r3 is overwritten by the error number, so the first argument can be recovered only from
		// this copy.
		regs.entry_gpr3 = 77;
		regs.nip = 0x10001004;
		regs.trap = 0xc00;
		regs.ccr = CR0_SO;
		if (r.handler) {
			catch_signal(SIGUSR1,
				     r.handler == 2 ? ACT_RESTART | ACT_SIGINFO : ACT_SIGINFO);
			raise(SIGUSR1);
		}
		ppc_do_signal(&regs);
		/* The registers the handler's frame saved are the ones the call resumes with. */
		unsigned long save = (sp - RT_FRAME_SIZE & ~15ul) + 0x140;
		// After a delivery regs describe the handler, so the interrupted call's values are read
		// from the save area: word 32 nip, 3 r3, 0 r0 and 38 ccr.
		unsigned long nip = r.handler ? word(save + 4 * 32) : regs.nip;
		unsigned long r3 = r.handler ? word(save + 4 * 3) : regs.gpr[3];
		unsigned long r0 = r.handler ? word(save) : regs.gpr[0];
		unsigned long ccr = r.handler ? word(save + 4 * 38) : regs.ccr;
		if (r.restarts) {
			// Restarting means stepping back one 4-byte instruction, from 0x10001004 to the sc at
			// 0x10001000.
			EXPECT_EQ(nip, 0x10001000u);
			// Here the call number itself is replaced by 0, so the old first argument is not put
			// back and r3 keeps the error number.
			if (r.error == ERESTART_RESTARTBLOCK) {
				EXPECT_EQ(r0, 0u) << "restart_syscall";
				EXPECT_EQ(r3, r.error);
			} else {
				EXPECT_EQ(r3, 77u) << "the first argument as on entry";
				EXPECT_EQ(r0, 3u);
			}
		} else {
			EXPECT_EQ(nip, 0x10001004u);
			EXPECT_EQ(r3, unsigned(EINTR));
			EXPECT_TRUE(ccr & CR0_SO);
		}
		EXPECT_EQ(regs.trap & 1, 1u);
		// No return call runs in this loop, so SIGUSR1 would stay blocked and the next row's
		// signal would not be delivered.
		signal_set none{};
		signal_set_blocked(&none);
	}
	/* A call that did not fail is never restarted. */
	regs.trap = 0xc00;
	// With the error mark clear, r3 is an ordinary result even though it equals ERESTARTSYS, and
	// nip must not move.
	regs.ccr = 0;
	regs.gpr[3] = ERESTARTSYS;
	regs.nip = 0x10001004;
	ppc_do_signal(&regs);
	EXPECT_EQ(regs.nip, 0x10001004u);
}

TEST_F(SignalFrames, UnwritableFrameForcesSegv)
{
	catch_signal(SIGUSR1, ACT_SIGINFO);
	raise(SIGUSR1);
	// The bytes just below the stack pointer are where the frame would go, so writing it faults.
	host_user_fault_add(reinterpret_cast<void *>(sp - 0x1000), 0x1000);
	ppc_do_signal(&regs);
	EXPECT_TRUE(segv_pending());
	EXPECT_EQ(regs.nip, 0x10001004u) << "the handler is not entered";
	// Without the flush the second check would be met by the SIGSEGV from the first case.
	signal_flush_pending(child);

	catch_signal(SIGUSR1, 0);
	raise(SIGUSR1);
	regs.gpr[1] = 0x400; /* the frame would wrap below address 0 */
	ppc_do_signal(&regs);
	EXPECT_TRUE(segv_pending());
}

TEST_F(SignalFrames, AlternateStackTakesTheFrame)
{
	unsigned long base = reinterpret_cast<unsigned long>(user) + 0x10000;
	user_altstack_args st = {u32(base), 0x4000, 0};
	ASSERT_EQ(signal_altstack_change(&st, nullptr, sp, ppc_get_min_sigframe_size()), 0);
	catch_signal(SIGUSR1, ACT_SIGINFO | ACT_ONSTACK);
	raise(SIGUSR1);
	ppc_do_signal(&regs);
	// The frame hangs from the top of the alternate stack, base + 0x4000, and no longer from the
	// interrupted stack pointer.
	unsigned long frame = (base + 0x4000 - RT_FRAME_SIZE) & ~15ul;
	EXPECT_EQ(regs.gpr[4], frame);
	EXPECT_EQ(word(frame + 0x88), base);
	EXPECT_EQ(word(frame + 0x90), 0x4000u);
	EXPECT_EQ(ppc_get_min_sigframe_size(), 1616u);
}

TEST_F(SignalFrames, SwapAndDebugContexts)
{
	// The extra 8 bytes put the context off a 16-byte boundary, so the rounding of the save area's
	// address below is exercised.
	unsigned long ctx = reinterpret_cast<unsigned long>(user) + 0x20000 + 8;
	// The first argument is the context to save into, the second the one to load, and 0 skips that
	// half. A size one byte short is refused.
	EXPECT_EQ(ppc_swapcontext(ctx, 0, USER_CONTEXT_SIZE - 1), -EINVAL);
	// Only 0x100 bytes remain before the end of user space, too few for a whole context.
	EXPECT_EQ(ppc_swapcontext(host_user_space_end - 0x100, 0, USER_CONTEXT_SIZE), -EFAULT);
	signal_set blocked = {{0x20, 0}};
	signal_set_blocked(&blocked);
	saved_regs before = regs;
	ASSERT_EQ(ppc_swapcontext(ctx, 0, USER_CONTEXT_SIZE), 0);
	unsigned long save = (ctx + 0xc0) & ~15ul;
	EXPECT_EQ(word(ctx + 0x30), save);
	EXPECT_EQ(word(ctx + 0x34), 0x20u);
	expect_save_area(save, before);

	/* Back into the saved context: r2 and msr stay as they are without a signal. */
	regs.gpr[2] = 0x2222;
	regs.gpr[8] = 0;
	// The saved msr is 0xd033. Were it loaded, bit 0x1 would come back and the check for 0xd032
	// would fail.
	regs.msr = 0xd032;
	signal_set none{};
	// The live mask is emptied so that 0x20 can come only from the loaded context.
	signal_set_blocked(&none);
	ASSERT_EQ(ppc_swapcontext(0, ctx, USER_CONTEXT_SIZE), 0);
	EXPECT_EQ(regs.gpr[8], before.gpr[8]);
	EXPECT_EQ(regs.gpr[2], 0x2222u);
	EXPECT_EQ(regs.msr, 0xd032u);
	EXPECT_EQ(child->blocked.sig[0], 0x20u);

	/* Debug operations: step on, then an unknown one; the first change is kept. */
	u32 *ops = reinterpret_cast<u32 *>(user + 0x30000);
	// Operations are pairs of type and value. Operation 1 turns on MSR_SE and stays in force
	// although the second pair is refused.
	ops[0] = 1, ops[1] = 1, ops[2] = 9, ops[3] = 0;
	EXPECT_EQ(sys_debug_setcontext(ctx, 2, reinterpret_cast<unsigned long>(ops)), -EINVAL);
	EXPECT_TRUE(regs.msr & MSR_SE);
	// Operation 2 controls MSR_BE; it is tried first with a context that cannot be read, then with
	// the one saved above.
	ops[0] = 2, ops[1] = 1;
	EXPECT_EQ(sys_debug_setcontext(host_user_space_end - 0x100, 1,
				       reinterpret_cast<unsigned long>(ops)),
		  -EFAULT);
	EXPECT_EQ(sys_debug_setcontext(ctx, 1, reinterpret_cast<unsigned long>(ops)), 0);
	EXPECT_EQ(regs.gpr[8], before.gpr[8]);
	EXPECT_TRUE(regs.msr & MSR_BE);
}

} // namespace
