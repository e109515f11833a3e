/*
 * Entry and exit accounting of exception handlers and the work done before
 * a return to user mode. Handlers call irq_entry_account first and
 * irq_exit_account last; the return path (entry_32.S) ends with the
 * prepare steps, which leave the state unrecoverable until rfi.
 */
#include <norva/bug.h>
#include <norva/rseq.h>
#include <norva/sched.h>
#include <norva/task_work.h>

#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/sched_hooks.h>
#include <asm/signal.h>
#include <asm/thread_info.h>
#include <asm/traps.h>

namespace
{

// The check runs before the increment, so a nesting of 13 still enters and becomes 14, and a
// fifteenth entry stops at the BUG_ON.
constexpr unsigned NMI_NESTING_MAX = 14;

ppc_thread_info *ti()
{
	return task_thread_info(get_current());
}

// The atomic load makes each call read memory again, so the work loop sees bits set by interrupt
// handlers since its last pass.
unsigned long flags_now()
{
	return __atomic_load_n(&ti()->thread_flags, __ATOMIC_RELAXED);
}

} // namespace

extern "C" {

u32 ppc_nmi_nesting;

u8 irq_entry_account(saved_regs *regs)
{
	if (user_mode(regs)) {
		BUG_ON((regs->msr & (MSR_RI | MSR_EE)) != (MSR_RI | MSR_EE));
		get_current()->rseq.rseq_interrupted = 1;
	}
	return 0;
}

void irq_exit_account(saved_regs *regs, u8 state)
{
	if (user_mode(regs)) {
		unsigned long flags = flags_now();
		if (flags & THREAD_USER_WORK_MASK)
			exit_to_user_work(regs, flags);
		// Reset only after the work loop, so the mark from irq_entry_account is still set while
		// rseq_on_return runs.
		rseq_state *rs = &get_current()->rseq;
		rs->rseq_event_switch = rs->rseq_event_ids = rs->rseq_interrupted = 0;
		return;
	}
	// Preempts only if the interrupted kernel code had interrupts on and a zero preempt count.
	if ((regs->msr & MSR_EE) && state == 0 && !ti()->preempt_count &&
	    (flags_now() & THREAD_RESCHED))
		preempt_schedule_from_irq();
}

void nmi_entry_account(saved_regs *regs)
{
	ti()->preempt_count += PCOUNT_HARDIRQ;
	BUG_ON(ppc_nmi_nesting > NMI_NESTING_MAX - 1);
	ppc_nmi_nesting++;
	// Each level adds to the count but shares this one bit, so only the outermost exit may clear
	// it.
	ti()->preempt_count |= PCOUNT_NMI;
}

void nmi_exit_account(saved_regs *regs)
{
	BUG_ON(!(ti()->preempt_count & PCOUNT_NMI));
	ti()->preempt_count -= PCOUNT_HARDIRQ;
	if (--ppc_nmi_nesting == 0)
		ti()->preempt_count &= ~PCOUNT_NMI;
}

// Returns with interrupts off and no work bit set in the flags it last read.
unsigned long exit_to_user_work(saved_regs *regs, unsigned long flags)
{
	while (flags & THREAD_USER_WORK_MASK) {
		arch_local_irq_enable();
		if (flags & (THREAD_RESCHED | THREAD_RESCHED_LAZY))
			schedule();
		if (flags & (THREAD_SIGNAL_PENDING | THREAD_NOTIFY_SIGNAL))
			ppc_do_signal(regs);
		if (flags & THREAD_NOTIFY_RESUME) {
			// Cleared before the work runs, so a request raised meanwhile sets it again and causes
			// another pass.
			thread_flags_clear(ti(), THREAD_NOTIFY_RESUME);
			if (get_current()->task_works)
				task_work_run_pending();
			rseq_on_return(regs);
		}
		// Interrupts go off before the flags are reread; otherwise a handler could set a bit after
		// the last test.
		arch_local_irq_disable();
		flags = flags_now();
	}
	return flags;
}

unsigned long irq_return_user_prepare(saved_regs *regs)
{
	BUG_ON((regs->msr & (MSR_RI | MSR_EE)) != (MSR_RI | MSR_EE));
	unsigned long restore = ti()->exit_restore;
	ti()->exit_restore = 0;
	ppc_state_unrecoverable();
	// Never zero, so an exception return to user mode always asks for the full restore.
	return restore | THREAD_RESTORE_ALL;
}

unsigned long irq_return_kernel_prepare(saved_regs *regs)
{
	// With RI clear, the interrupted code's SRR0 and SRR1 may already be overwritten, so it cannot
	// be resumed.
	if (!(regs->msr & MSR_RI))
		ppc_unrecoverable_exception(regs);
	bool store = flags_now() & THREAD_EMULATE_STACK_STORE;
	ppc_state_unrecoverable();
	if (store) {
		thread_flags_clear(ti(), THREAD_EMULATE_STACK_STORE);
		return 1;
	}
	return 0;
}
}
