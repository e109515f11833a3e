/*
 * System-call entry and exit around the table dispatch. The entry path
 * (vector 0xc00) calls syscall_enter with the frame and the number, then
 * syscall_leave_prepare with its result; a zero from the latter lets the
 * path restore only r1, r2, r3, CR, LR, nip and msr (and clear the
 * volatile registers the call does not preserve, so that no kernel value
 * reaches the caller).
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/jump_label.h>
#include <norva/ptrace.h>
#include <norva/random.h>
#include <norva/rseq.h>
#include <norva/sched.h>
#include <norva/seccomp.h>
#include <norva/signal.h>

#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/syscall.h>
#include <asm/thread_info.h>
#include <asm/traps.h>

namespace
{

ppc_thread_info *ti()
{
	return task_thread_info(get_current());
}

/* The value a skipped call returns: the error the tracer left, or 0. */
long skipped(saved_regs *regs)
{
	return regs->ccr & CR0_SO ? -long(regs->gpr[3]) : 0;
}

/*
 * The entry path saves neither r9-r12 nor CTR and XER (the call does not
 * preserve them): before a tracer, a signal frame or the full restore can
 * see those slots of the frame, they are cleared, so that what an earlier
 * use of the stack left there never reaches user space.
 */
void syscall_frame_clear_unsaved(saved_regs *regs)
{
	for (unsigned n = 9; n <= 12; n++)
		regs->gpr[n] = 0;
	regs->ctr = 0;
	regs->xer = 0;
}

/*
 * A system-call stop for a traced task (message: entry or exit); a signal
 * the tracer resumed the task with is sent to it. False when untraced.
 */
bool trace_report(unsigned long message)
{
	task_struct *t = get_current();
	u32 word = ptrace_word_of(t);
	if (!(word & PTRACE_WORD_TRACED))
		return false;
	int code = SIGTRAP | (word & PTRACE_WORD_SYSCALL_MARK ? 0x80 : 0);
	int sig = ptrace_notify_trap(code, message);
	if (sig)
		(void)send_sig(sig, t, 1);
	return true;
}

/* The pseudo-random word behind it (one processor: one word), refreshed at every exit. */
u32 stack_offset_word;

/* A skip the tracer asked for, else the table's row. */
[[gnu::always_inline]] inline long syscall_run_row(saved_regs *regs, u32 nr)
{
	/* The atomic clear only when the flag is set: the common call pays a load. */
	if ((ti()->thread_flags & THREAD_SYSCALL_SKIP) &&
	    (thread_flags_clear(ti(), THREAD_SYSCALL_SKIP) & THREAD_SYSCALL_SKIP))
		return skipped(regs);
	if (nr >= NR_SYSCALLS)
		return -ENOSYS;
	return ppc_syscall_table[nr](regs);
}

/* The entry work of a traced, emulated or filtered call, then its dispatch. */
[[gnu::always_inline]] inline long syscall_work_run(saved_regs *regs, u32 nr, u32 work)
{
	syscall_frame_clear_unsaved(regs);
	if ((work & (SYSCALL_WORK_TRACE | SYSCALL_WORK_EMU)) &&
	    trace_report(PTRACE_SYSCALL_ENTRY) && signal_fatal_pending(get_current()))
		return skipped(regs);
	if (work & SYSCALL_WORK_EMU)
		return skipped(regs);
	long result;
	if ((work & SYSCALL_WORK_SECCOMP) && !seccomp_check(regs, &result))
		return result;
	/* The tracer may have changed the number. */
	nr = (regs->trap & 0xfffffff0) == 0xc00 ? u32(regs->gpr[0]) : u32(-1);
	if (nr == u32(-1))
		return skipped(regs);
	return syscall_run_row(regs, nr);
}

[[gnu::noinline]] long syscall_dispatch_work(saved_regs *regs, u32 nr, u32 work)
{
	return syscall_work_run(regs, nr, work);
}

/*
 * Everything after the stack offset: interrupts on, the entry work, the
 * dispatch. The common call makes no other call before the table's, so
 * it needs no frame of its own.
 */
[[gnu::always_inline]] inline long syscall_dispatch(saved_regs *regs, u32 nr)
{
	/* The entry path runs with exactly the kernel's machine state. */
	ppc_state_restore(MSR_KERNEL | MSR_EE);

	u32 work = ti()->syscall_work;
	if (unlikely(work & SYSCALL_WORK_ENTER_MASK)) {
		/* A filtered call that the allow cache covers needs no other entry work. */
		if (work == SYSCALL_WORK_SECCOMP &&
		    seccomp_cache_covers(&get_current()->seccomp, nr))
			return syscall_run_row(regs, nr);
		return syscall_dispatch_work(regs, nr, work);
	}
	return syscall_run_row(regs, nr);
}

/* The dispatch on a stack lowered by 16 to 1040 bytes, so that its depth is not known. */
[[gnu::noinline]] long syscall_dispatch_lowered(saved_regs *regs, u32 nr)
{
	void *gap = __builtin_alloca(syscall_stack_offset(stack_offset_word));
	__asm__ __volatile__("" : : "r"(gap) : "memory");
	return syscall_dispatch(regs, nr);
}

/* The return-to-user work of a system call's exit; the restore words. */
[[gnu::noinline]] unsigned long syscall_leave_user_work(saved_regs *regs, unsigned long restore,
							unsigned long flags)
{
	ppc_state_restore(MSR_KERNEL);
	exit_to_user_work(regs, flags);
	ppc_state_unrecoverable();
	return restore | ti()->exit_restore;
}

/*
 * The end of every exit. EE and RI go together in the common case (a
 * facility the kernel turned on for itself goes too: it turns it on again
 * when needed); the work loop, which may take exceptions, runs
 * recoverable and clears RI again after it.
 */
[[gnu::always_inline]] inline unsigned long syscall_leave_finish(saved_regs *regs,
								 unsigned long restore)
{
	ppc_state_restore(MSR_KERNEL & ~MSR_RI);
	unsigned long flags = ti()->thread_flags;
	if (unlikely(flags & THREAD_USER_WORK_MASK))
		return syscall_leave_user_work(regs, restore, flags);
	return restore | ti()->exit_restore;
}

/* The exit of a traced or single-stepped call, or one whose stack offset is refreshed. */
[[gnu::noinline]] unsigned long syscall_leave_work(saved_regs *regs, unsigned long restore,
						   u32 work)
{
	if (work & SYSCALL_WORK_EXIT_MASK) {
		if ((work & SYSCALL_WORK_SINGLESTEP) && !(work & SYSCALL_WORK_EMU))
			ppc_user_single_step_report(regs);
		else if (work & SYSCALL_WORK_TRACE)
			trace_report(PTRACE_SYSCALL_EXIT);
	}
	if (static_branch_unlikely(&syscall_stack_offset_key))
		stack_offset_word ^= get_random_u32();
	return syscall_leave_finish(regs, restore);
}

/*
 * An exit with flags or work: the result and error flag, the flag
 * clearing, the tracer's and single-step reports and the return-to-user
 * work, in the order of the common exit.
 */
[[gnu::noinline]] unsigned long syscall_leave_slow(long result, saved_regs *regs)
{
	regs->result = static_cast<unsigned long>(result);
	ti()->exit_restore = 0;

	unsigned long flags = ti()->thread_flags;
	if (!(flags & THREAD_RESTORE_ALL))
		syscall_frame_clear_unsaved(regs);
	if (result < 0 && result >= -MAX_ERRNO &&
	    !(flags & (THREAD_RESTORE_ALL | THREAD_NO_ERROR))) {
		regs->ccr |= CR0_SO;
		result = -result;
	}
	unsigned long restore = 0;
	if (flags & THREAD_RESTORE_ALL)
		restore = THREAD_RESTORE_ALL;
	else
		regs->gpr[3] = static_cast<unsigned long>(result);
	if (flags & (THREAD_RESTORE_ALL | THREAD_NO_ERROR))
		thread_flags_clear(ti(), THREAD_RESTORE_ALL | THREAD_NO_ERROR);
	if (flags & THREAD_FULL_RESTORE_MASK)
		restore = THREAD_RESTORE_ALL;

	if (static_branch_unlikely(&rseq_debug_key))
		rseq_check_syscall_return(regs);
	u32 work = ti()->syscall_work;
	if (unlikely(work & SYSCALL_WORK_EXIT_MASK) ||
	    static_branch_unlikely(&syscall_stack_offset_key))
		return syscall_leave_work(regs, restore, work);
	return syscall_leave_finish(regs, restore);
}

} // namespace

extern "C" {

/* The random lowering of the kernel stack at entry, switched by a boot option. */
DEFINE_STATIC_KEY_FALSE(syscall_stack_offset_key);

long sys_ni_syscall(saved_regs *regs)
{
	return -ENOSYS;
}

long syscall_enter(saved_regs *regs, u32 nr)
{
	BUG_ON((regs->msr & (MSR_RI | MSR_PR | MSR_EE)) != (MSR_RI | MSR_PR | MSR_EE));
	if (static_branch_unlikely(&syscall_stack_offset_key))
		return syscall_dispatch_lowered(regs, nr);
	return syscall_dispatch(regs, nr);
}

long syscall_enter_filtered(saved_regs *regs, u32 nr)
{
	if (static_branch_unlikely(&syscall_stack_offset_key))
		return syscall_dispatch_lowered(regs, nr);
	ppc_state_restore(MSR_KERNEL | MSR_EE);
	return syscall_work_run(regs, nr, ti()->syscall_work);
}

void syscall_stack_offset_switch(bool on)
{
	if (on)
		static_key_enable_now(&syscall_stack_offset_key.key);
	else
		static_key_disable_now(&syscall_stack_offset_key.key);
}

unsigned long syscall_leave_prepare(long result, saved_regs *regs)
{
	/*
	 * The common exit tests the thread flags and the work word once, with
	 * external interrupts already off (and RI with them: the fast restore
	 * follows), so that no flag an interrupt handler sets is missed.
	 */
	ppc_state_restore(MSR_KERNEL & ~MSR_RI);
	ppc_thread_info *t = ti();
	if (likely(!(t->thread_flags & THREAD_LEAVE_SLOW_MASK) &&
		   !(t->syscall_work & SYSCALL_WORK_EXIT_MASK)) &&
	    !static_branch_unlikely(&syscall_stack_offset_key)) {
		regs->result = static_cast<unsigned long>(result);
		t->exit_restore = 0;
		if (result < 0 && result >= -MAX_ERRNO) {
			regs->ccr |= CR0_SO;
			result = -result;
		}
		regs->gpr[3] = static_cast<unsigned long>(result);
		return 0;
	}
	ppc_state_restore(MSR_KERNEL | MSR_EE);
	return syscall_leave_slow(result, regs);
}
}
