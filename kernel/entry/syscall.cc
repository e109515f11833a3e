/*
 * System-call entry and exit around the table dispatch. The entry path
 * (vector 0xc00) calls syscall_enter with the frame and the number, then
 * syscall_leave_prepare with its result; a zero from the latter lets the
 * path restore only r1, r2, r3, CR, LR, nip and msr.
 */
#include <norva/bug.h>
#include <norva/errno.h>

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

} // namespace

extern "C" {

long sys_ni_syscall(saved_regs *regs)
{
	return -ENOSYS;
}

int seccomp_check_syscall(int nr)
{
	return 0;
}

long syscall_enter(saved_regs *regs, u32 nr)
{
	BUG_ON((regs->msr & (MSR_RI | MSR_PR | MSR_EE)) != (MSR_RI | MSR_PR | MSR_EE));
	/* The entry path runs with exactly the kernel's machine state. */
	ppc_state_restore(MSR_KERNEL | MSR_EE);

	u32 work = ti()->syscall_work;
	if (work & SYSCALL_WORK_ENTER_MASK) {
		/* Tracer stops come with the tracing subsystem. */
		if (work & SYSCALL_WORK_EMU)
			return skipped(regs);
		if ((work & SYSCALL_WORK_SECCOMP) && seccomp_check_syscall(int(nr)))
			return skipped(regs);
		/* The tracer may have changed the number. */
		nr = (regs->trap & 0xfffffff0) == 0xc00 ? u32(regs->gpr[0]) : u32(-1);
		if (nr == u32(-1))
			return skipped(regs);
	}
	/* The atomic clear only when the flag is set: the common call pays a load. */
	if ((ti()->thread_flags & THREAD_SYSCALL_SKIP) &&
	    (thread_flags_clear(ti(), THREAD_SYSCALL_SKIP) & THREAD_SYSCALL_SKIP))
		return skipped(regs);
	if (nr >= NR_SYSCALLS)
		return -ENOSYS;
	return ppc_syscall_table[nr](regs);
}

unsigned long syscall_leave_prepare(long result, saved_regs *regs)
{
	regs->result = static_cast<unsigned long>(result);
	ti()->exit_restore = 0;

	unsigned long flags = ti()->thread_flags;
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

	u32 work = ti()->syscall_work;
	if ((work & SYSCALL_WORK_EXIT_MASK) && (work & SYSCALL_WORK_SINGLESTEP) &&
	    !(work & SYSCALL_WORK_EMU))
		ppc_user_single_step_report(regs);

	/*
	 * EE and RI go together in the common case (a facility the kernel
	 * turned on for itself goes too: it turns it on again when needed);
	 * the work loop, which may take exceptions, runs recoverable and
	 * clears RI again after it.
	 */
	ppc_state_restore(MSR_KERNEL & ~MSR_RI);
	flags = ti()->thread_flags;
	if (flags & THREAD_USER_WORK_MASK) {
		ppc_state_restore(MSR_KERNEL);
		exit_to_user_work(regs, flags);
		ppc_state_unrecoverable();
	}
	return restore | ti()->exit_restore;
}
}
