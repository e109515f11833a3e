/*
 * Exception handlers that are neither page faults, interrupts nor system
 * calls, the signals that faults send, and the kernel crash report. Every
 * handler has one shape: entry accounting, the body, external interrupts
 * off, exit accounting (kernel/entry). A fault in user mode ends in a
 * signal, delivered on the way back to user mode; a fault in kernel mode
 * ends in ppc_die.
 */
#include <norva/bug.h>
#include <norva/sched.h>
#include <norva/task_exit.h>
#include <norva/user_copy.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/kernel.h>
#include <norva/mm_fault.h>
#include <norva/module.h>
#include <norva/notifier.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/signal.h>
#include <norva/string.h>

#include <asm/hash_defs.h>
#include <asm/cputable.h>
#include <asm/current.h>
#include <asm/insn_emulate.h>
#include <asm/irqflags.h>
#include <asm/linear_map.h>
#include <asm/machdep.h>
#include <asm/mmu.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/signal.h>
#include <asm/spr.h>
#include <asm/stacktrace.h>
#include <asm/switch_to.h>
#include <asm/thread_info.h>
#include <asm/traps.h>

namespace
{

/* Codes of fault reports. */
constexpr int ILL_ILLOPC = 1, ILL_PRVOPC = 5;
constexpr int TRAP_BRKPT = 1, TRAP_TRACE = 2, TRAP_HWBKPT = 4, TRAP_UNK = 5;
constexpr int SEGV_MAPERR = 1;

/* Program-check reasons in the saved msr. */
constexpr unsigned long REASON_FP = 0x00100000, REASON_ILLEGAL = 0x00080000,
			REASON_PRIVILEGED = 0x00040000, REASON_TRAP = 0x00020000;

constexpr unsigned TAINT_MACHINE_CHECK = 4, TAINT_DIE = 7;
/* The die chain's event of a crash report. */
constexpr unsigned long DIE_EVENT_OOPS = 1;

// This number appears in brackets on the "Oops" line and counts reports since boot. die_nest_count
// below is above zero only while ppc_die is producing a report.
int die_counter;
int die_nest_count;
// At most 10 user fault reports get through per interval. ppc_exception_report tests this limit
// last, so a signal that is handled or not to be shown uses up none of the allowance.
DEFINE_RATELIMIT_STATE(fault_report_limit, 5000, 10);

const char *signal_name(int sig)
{
	switch (sig) {
	case SIGILL:
		return "illegal instruction";
	case SIGTRAP:
		return "unhandled trap";
	case SIGBUS:
		return "bus error";
	case SIGFPE:
		return "floating point exception";
	case SIGSEGV:
		return "segfault";
	default:
		return "unknown signal";
	}
}

task_struct *cur()
{
	return get_current();
}

u32 preempt_word()
{
	return task_thread_info(cur())->preempt_count;
}

// The result is a reference, so the same helper reads and writes a register of the frame. The mask
// keeps the index within 0 to 31.
u32 &gpr(saved_regs *regs, u32 n)
{
	return *reinterpret_cast<u32 *>(&regs->gpr[n & 31]);
}

// Each byte of the result holds the number of one bits in the same byte of v, so 0xff010300 gives
// 0x08010200.
u32 popcount_bytes(u32 v)
{
	u32 r = 0;
	for (unsigned b = 0; b < 32; b += 8)
		r |= u32(__builtin_popcount((v >> b) & 0xff)) << b;
	return r;
}

/*
 * Instructions a user program may use that this processor lacks or keeps
 * privileged: 0 when emulated, -EFAULT when the word cannot be read,
 * -EINVAL otherwise. (The string loads and stores are not emulated.)
 */
int emulate_user_instruction(saved_regs *regs)
{
	u32 insn;
	if (regs->nip >= TASK_SIZE ||
	    _copy_from_user(&insn, reinterpret_cast<const void *>(regs->nip), 4))
		return -EFAULT;
	// The rd field names the target of most forms below, but the source register for popcntb and
	// for a write to a GQR.
	u32 rd = (insn >> 21) & 31, ra = (insn >> 16) & 31, rb = (insn >> 11) & 31;
	ppc_thread_state *ts = task_thread(cur());
	// Masks clear the operand fields before comparing, so any register matches: 0x7c7f42a6 has rd
	// = 3 and still reduces to 0x7c1f42a6.
	if ((insn & 0xfc1ffffe) == 0x7c1f42a6) { /* mfpvr */
		gpr(regs, rd) = mfpvr();
		return 0;
	}
	// dcba is only a cache hint, so doing nothing is a correct result.
	if ((insn & 0xfc0007fe) == 0x7c0005ec) /* dcba */
		return 0;
	if ((insn & 0xfc0007fe) == 0x7c000400) { /* mcrxr */
		// The target is a 4-bit condition field, numbered from the top of ccr, so the low two bits
		// of rd are dropped. With rd = 8 the field is 2, the mask is 0x00f00000 and the shift is
		// 20.
		unsigned field = rd >> 2;
		u32 bits = (regs->xer >> 28) & 0xf;
		regs->ccr =
		    (regs->ccr & ~(0xf0000000u >> (4 * field))) | (bits << (28 - 4 * field));
		// The instruction moves the four bits rather than copying them, so they are cleared in
		// xer.
		regs->xer &= 0x0fffffff;
		return 0;
	}
	if ((insn & 0xfc0007fe) == 0x7c0000f4) { /* popcntb rA, rS */
		gpr(regs, ra) = popcount_bytes(gpr(regs, rd));
		return 0;
	}
	if ((insn & 0xfc00003e) == 0x7c00001e) { /* isel rD, rA, rB, BC */
		unsigned bc = (insn >> 6) & 31;
		// Condition bits count from the most significant end: bc = 2 tests ccr >> 29. In the
		// selection below, ra = 0 means the value zero, not register 0.
		bool set = (regs->ccr >> (31 - bc)) & 1;
		gpr(regs, rd) = set ? (ra ? gpr(regs, ra) : 0) : gpr(regs, rb);
		return 0;
	}
	// The mask ignores the operand fields, so variants such as lwsync (0x7c2004ac) also land here
	// and get the full, stronger barrier.
	if ((insn & 0xfc0007fe) == 0x7c0004ac) { /* sync */
		__asm__ __volatile__("sync" ::: "memory");
		return 0;
	}
	if ((insn & 0xfc18ffff) == 0x7c10e2a6 || (insn & 0xfc18ffff) == 0x7c10e3a6) {
		/* mfspr/mtspr GQRn: the hardware register while the thread owns the FP unit. */
		unsigned n = (insn >> 16) & 7;
		// Bit 0x100 is the one difference between the two opcodes: set in 0xe3a6 (write), clear in
		// 0xe2a6 (read).
		bool to = (insn & 0x100) != 0;
		if (regs->msr & MSR_FP) {
			u32 saved[8];
			// The helpers move all eight registers at once, so writing one means storing all,
			// changing one entry and loading all back.
			ppc_gqr_store(saved);
			if (to) {
				saved[n] = gpr(regs, rd);
				ppc_gqr_load(saved);
			} else {
				gpr(regs, rd) = saved[n];
			}
		} else if (to) {
			ts->gqr_regs[n] = gpr(regs, rd);
		} else {
			gpr(regs, rd) = ts->gqr_regs[n];
		}
		return 0;
	}
	return -EINVAL;
}

/* End of a handler body: a user frame must be recoverable with interrupts on. */
void handler_end(saved_regs *regs)
{
	if (user_mode(regs))
		BUG_ON((regs->msr & (MSR_RI | MSR_EE)) != (MSR_RI | MSR_EE));
	// Interrupts go off for kernel frames too, because irq_exit_account follows in the handlers.
	arch_local_irq_disable();
}

} // namespace

extern "C" {

/* One second on the time base (60.75 MHz), without the timer subsystem. */
void ppc_wait_one_second(void)
{
	constexpr u64 TB_PER_SECOND = 60750000;
	u64 start = ppc_read_time_base();
	// The unsigned difference stays right even if the counter wraps during the wait.
	while (ppc_read_time_base() - start < TB_PER_SECOND)
		;
}

u32 ppc_machine_check_count;
u32 ppc_pmu_interrupt_count;

// Prints the crash report, then decides how the crash ends: return, panic or end of the current
// task. It can return, so a caller that must not continue has to panic itself afterwards.
void ppc_die(const char *msg, saved_regs *regs, long sig)
{
	unsigned long flags = arch_local_irq_save();
	die_nest_count++;
	console_verbose_enable();
	/* Oops mode: log dumpers, the end-of-trace line and "pause_on_oops=" come with it. */
	oops_report_begin();

	die_counter++;
	printk("Oops: %s, sig: %ld [#%d]\n", msg, sig, die_counter);
	const char *machine = ppc_md.name ? ppc_md.name : "";
	printk("%s PAGE_SIZE=%luK%s %s%s%s%s %s\n", "BE", PAGE_SIZE >> 10,
	       mmu_has_feature(MMU_FTR_HPTE_TABLE) ? " MMU=Hash" : "", "", "", "", "", machine);
	if (die_notify(DIE_EVENT_OOPS, msg, regs, 0, int(regs_trap(regs)), SIGSEGV) &
	    NOTIFIER_STOP_FLAG) {
		// A notifier that stops the chain takes over the crash: the register dump is skipped, and
		// the cleared signal makes ppc_die return below without ending the task.
		sig = 0;
	} else {
		module_print_loaded();
		ppc_show_regs(regs);
	}

	oops_report_end();
	taint_add(TAINT_DIE, LOCK_DEBUG_NOW_UNRELIABLE);
	die_nest_count--;
	printk("\n");
	arch_local_irq_restore(flags);

	if (regs_trap(regs) == 0x100 || !sig)
		return;

	/*
	 * A crash in interrupt context or in the idle task cannot end a task:
	 * it panics, whatever the panic-on-oops setting.
	 */
	if (preempt_word() & (PCOUNT_HARDIRQ_MASK | PCOUNT_NMI))
		panic("Fatal exception in interrupt");
	// Both ways panic here; the setting only adds the one-second wait.
	if (early_task_pid() == 0) {
		if (panic_on_oops)
			ppc_wait_one_second();
		panic("Fatal exception");
	}
	if (panic_on_oops) {
		ppc_wait_one_second();
		panic("Fatal exception");
	}
	oops_task_end(int(sig));
}

// Returns true only for a user-mode frame, which tells the caller to send the signal. A kernel
// frame goes to ppc_die, and if that returns, false keeps a signal from being sent.
bool ppc_exception_report(int sig, saved_regs *regs, int code, unsigned long addr)
{
	if (!user_mode(regs)) {
		ppc_die("Exception in kernel mode", regs, sig);
		return false;
	}
	/* A signal that a handler or a tracer takes is no fault to report. */
	if (show_unhandled_signals && signal_unhandled(cur(), sig) &&
	    __ratelimit(&fault_report_limit)) {
		pr_info("%s[%d]: %s (%d) at %lx nip %lx lr %lx code %x", early_task_comm(),
			early_task_pid(), signal_name(sig), sig, addr, regs->nip, regs->link,
			unsigned(code));
		vma_print_fault_location(KERN_CONT " in ", regs->nip);
		pr_cont("\n");
		ppc_show_user_instructions(regs);
	}
	task_thread(cur())->trap_number = unsigned(code);
	return true;
}

void ppc_exception(int sig, saved_regs *regs, int code, unsigned long addr)
{
	if (ppc_exception_report(sig, regs, code, addr))
		signal_force_fault(sig, code, addr);
}

void ppc_program_check_exception(saved_regs *regs)
{
	u8 state = irq_entry_account(regs);
	unsigned long reason = regs->msr;

	if (reason & REASON_FP) {
		// The status word is read from the thread's saved state, so the live registers must be
		// written there first.
		ppc_flush_fp_to_thread(cur());
		u32 fpscr = u32(task_thread(cur())->fp_regs[32]);
		ppc_exception(SIGFPE, regs, ppc_fpscr_code(fpscr), regs->nip);
	} else if (reason & REASON_TRAP) {
		if (!user_mode(regs)) {
			unsigned long bugaddr = regs->nip;
			// With instruction translation off, nip is a real address. Adding PAGE_OFFSET gives
			// the kernel address that bug_report is passed: 0x1000 becomes PAGE_OFFSET + 0x1000.
			if (bugaddr < TASK_SIZE && !(regs->msr & MSR_IR))
				bugaddr += PAGE_OFFSET;
			if (bug_report(bugaddr, regs) == BUG_TRAP_TYPE_WARN) {
				// A warning continues after the 4-byte trap instruction; without this step the
				// same trap would be taken again. Other results fall through to ppc_exception.
				regs->nip += 4;
				goto out;
			}
		}
		ppc_exception(SIGTRAP, regs, TRAP_BRKPT, regs->nip);
	} else {
		// Interrupts come back on only if the interrupted user code had them on. The msr is tested
		// in the frame, not in the processor.
		if (user_mode(regs) && (regs->msr & MSR_EE))
			arch_local_irq_enable();
		if (user_mode(regs) && (reason & (REASON_ILLEGAL | REASON_PRIVILEGED))) {
			int err = emulate_user_instruction(regs);
			if (!err) {
				regs->nip += 4;
				// The instruction was emulated, not executed, so a program being single-stepped is
				// sent its trace trap from here.
				if (regs->msr & MSR_SE)
					ppc_exception(SIGTRAP, regs, TRAP_TRACE, regs->nip);
				goto out;
			}
			// An unreadable instruction word is a memory fault, not an illegal instruction. The
			// remaining error, -EINVAL, goes on to SIGILL.
			if (err == -EFAULT) {
				ppc_exception(SIGSEGV, regs, SEGV_MAPERR, regs->nip);
				goto out;
			}
		}
		ppc_exception(SIGILL, regs, reason & REASON_PRIVILEGED ? ILL_PRVOPC : ILL_ILLOPC,
			      regs->nip);
	}
out:
	handler_end(regs);
	irq_exit_account(regs, state);
}

void ppc_machine_check_exception(saved_regs *regs)
{
	nmi_entry_account(regs);
	ppc_machine_check_count++;
	taint_add(TAINT_MACHINE_CHECK, LOCK_DEBUG_NOW_UNRELIABLE);
	// The processor's own decoder is preferred. A result above zero means handled; otherwise the
	// port fix-up gets a try before the crash report.
	cpu_machine_check_t decode = cur_cpu_spec ? cur_cpu_spec->machine_check : nullptr;
	int handled = decode ? decode(regs) : ppc_machine_check_decode(regs);
	if (handled <= 0 && !ppc_machine_check_port_fixup(regs)) {
		// The accounting is closed before ppc_die, which panics if the preempt count still shows
		// NMI context.
		nmi_exit_account(regs);
		ppc_die("Machine check", regs, SIGBUS);
		return;
	}
	// Even a handled machine check cannot resume when MSR_RI is clear, as the interrupted state
	// may already be lost.
	if (!(regs->msr & MSR_RI)) {
		nmi_exit_account(regs);
		ppc_die("Unrecoverable Machine check", regs, SIGBUS);
		return;
	}
	nmi_exit_account(regs);
}

// Only names the cause and returns 0, "not handled", so the caller goes on to the port fix-up.
int ppc_machine_check_decode(saved_regs *regs)
{
	unsigned long reason = regs->msr;
	printk("Machine check in kernel mode.\n");
	printk("Caused by (from SRR1=%lx): ", reason);
	// The mask drops the ordinary msr bits: 0x00049032 leaves 0x40000. Combinations without a
	// case, such as 0xc0000, take the default.
	switch (reason & 0x601f0000) {
	case 0x80000:
		pr_cont("Machine check signal\n");
		break;
	case 0x40000:
	case 0x140000:
		pr_cont("Transfer error ack signal\n");
		break;
	case 0x20000:
		pr_cont("Data parity error signal\n");
		break;
	case 0x10000:
		pr_cont("Address parity error signal\n");
		break;
	case 0x20000000:
		pr_cont("L1 Data Cache error\n");
		break;
	case 0x40000000:
		pr_cont("L1 Instruction Cache error\n");
		break;
	case 0x100000:
		pr_cont("L2 data cache parity error\n");
		break;
	default:
		pr_cont("Unknown values in msr\n");
	}
	return 0;
}

void ppc_single_step_exception(saved_regs *regs)
{
	u8 state = irq_entry_account(regs);
	// Both trace bits are cleared in the frame first, so returning through it does not trap again
	// at once.
	regs->msr &= ~(MSR_SE | MSR_BE);
	ppc_exception(SIGTRAP, regs, TRAP_TRACE, regs->nip);
	handler_end(regs);
	irq_exit_account(regs, state);
}

// Does no accounting and leaves the trace bits alone, unlike ppc_single_step_exception.
void ppc_user_single_step_report(saved_regs *regs)
{
	ppc_exception(SIGTRAP, regs, TRAP_TRACE, regs->nip);
}

void ppc_instruction_breakpoint(saved_regs *regs)
{
	u8 state = irq_entry_account(regs);
	ppc_exception(SIGTRAP, regs, TRAP_BRKPT, regs->nip);
	handler_end(regs);
	irq_exit_account(regs, state);
}

void ppc_data_breakpoint_exception(saved_regs *regs)
{
	ppc_thread_state *ts = task_thread(cur());
	ts->trap_number = TRAP_HWBKPT;
	// The breakpoint register is cleared first, so the access does not hit it again when the
	// program resumes. The signal carries the data address from dar, not nip.
	mtspr(SPR_DABR, 0);
	memset(&ts->dabr_state, 0, sizeof(ts->dabr_state));
	ts->dabr_state.flags = 1;
	ppc_exception(SIGTRAP, regs, TRAP_HWBKPT, regs->dar);
}

void ppc_performance_monitor_exception(saved_regs *regs)
{
	u8 state = irq_entry_account(regs);
	// handler_end insists on MSR_RI in a user frame.
	regs->msr |= MSR_RI;
	ppc_pmu_interrupt_count++;
	/* The default hook: this processor's monitor raises no further exceptions. */
	handler_end(regs);
	irq_exit_account(regs, state);
}

void ppc_smi_exception(saved_regs *regs)
{
	ppc_die("System Management Interrupt", regs, SIGABRT);
}

void ppc_unknown_exception(saved_regs *regs)
{
	u8 state = irq_entry_account(regs);
	printk("Bad trap at PC: %lx, SR: %lx, vector=%lx\n", regs->nip, regs->msr, regs->trap);
	ppc_exception(SIGTRAP, regs, TRAP_UNK, 0);
	handler_end(regs);
	irq_exit_account(regs, state);
}

void ppc_unknown_async_exception(saved_regs *regs)
{
	u8 state = irq_entry_account(regs);
	// With the hard-interrupt count raised, a kernel-mode trap here makes ppc_die panic instead of
	// ending whichever task was interrupted.
	task_thread_info(cur())->preempt_count += PCOUNT_HARDIRQ;
	printk("Bad trap at PC: %lx, SR: %lx, vector=%lx\n", regs->nip, regs->msr, regs->trap);
	ppc_exception(SIGTRAP, regs, TRAP_UNK, 0);
	task_thread_info(cur())->preempt_count -= PCOUNT_HARDIRQ;
	handler_end(regs);
	irq_exit_account(regs, state);
}

void ppc_run_mode_exception(saved_regs *regs)
{
	u8 state = irq_entry_account(regs);
	ppc_exception(SIGTRAP, regs, TRAP_UNK, 0);
	handler_end(regs);
	irq_exit_account(regs, state);
}

void ppc_stack_overflow_exception(saved_regs *regs)
{
	ppc_die("Kernel stack overflow", regs, SIGSEGV);
	// Reached when ppc_die returns, for instance after a notifier stopped the chain; execution
	// must not go on from this frame.
	panic("kernel stack overflow");
}

void ppc_kernel_fp_unavailable_exception(saved_regs *regs)
{
	pr_emerg("Unrecoverable FP Unavailable Exception %lx at %lx\n", regs->trap, regs->nip);
	ppc_die("Unrecoverable FP Unavailable Exception", regs, SIGABRT);
}

void ppc_altivec_unavailable_exception(saved_regs *regs)
{
	u8 state = irq_entry_account(regs);
	if (user_mode(regs)) {
		ppc_exception(SIGILL, regs, ILL_ILLOPC, regs->nip);
	} else {
		pr_emerg("Unrecoverable VMX/Altivec Unavailable Exception %lx at %lx\n", regs->trap,
			 regs->nip);
		ppc_die("Unrecoverable VMX/Altivec Unavailable Exception", regs, SIGABRT);
	}
	handler_end(regs);
	irq_exit_account(regs, state);
}

void ppc_unrecoverable_exception(saved_regs *regs)
{
	pr_emerg("Unrecoverable exception %lx at %lx (msr=%lx)\n", regs->trap, regs->nip,
		 regs->msr);
	ppc_die("Unrecoverable exception", regs, SIGABRT);
	panic("Unrecoverable exception");
}

/* A user thread's first FP instruction: its state is loaded and the instruction runs again. */
void ppc_fp_unavailable_exception(saved_regs *regs)
{
	if (!user_mode(regs)) {
		ppc_kernel_fp_unavailable_exception(regs);
		return;
	}
	ppc_load_up_fpu(regs);
}

void ppc_data_storage_exception(saved_regs *regs)
{
	if (regs->dsisr & 0x00400000) {
		// ppc_data_breakpoint_exception does no accounting itself, so it is done around the call.
		// The page-fault path below is entered without it.
		u8 state = irq_entry_account(regs);
		ppc_data_breakpoint_exception(regs);
		handler_end(regs);
		irq_exit_account(regs, state);
		return;
	}
	ppc_do_page_fault(regs);
}

void ppc_instruction_storage_exception(saved_regs *regs)
{
	ppc_do_page_fault(regs);
}

void ppc_alignment_exception(saved_regs *regs)
{
	u8 state = irq_entry_account(regs);
	// Unlike the program check, this also turns interrupts on for kernel frames that had them on.
	if (regs->msr & MSR_EE)
		arch_local_irq_enable();
	ppc_alignment_resolve(regs);
	handler_end(regs);
	irq_exit_account(regs, state);
}
}
