/*
 * The exception handlers (traps.cc) and the entry and exit accounting
 * that every handler passes through (kernel/entry/common.cc).
 */
#pragma once

#include <norva/types.h>

#include <asm/irqflags.h>
#include <asm/reg.h>
#include <asm/spr.h>

struct saved_regs;

/* The 64-bit time base, read consistently across a carry into the upper half. */
static inline u64 ppc_read_time_base(void)
{
	u32 hi, lo, hi2;
	do {
		hi = u32(mfspr(SPR_TBU));
		lo = u32(mfspr(SPR_TBL));
		hi2 = u32(mfspr(SPR_TBU));
	} while (hi != hi2);
	return (u64(hi) << 32) | lo;
}

/*
 * External interrupts and RI off: from here to rfi nothing may fault.
 * Returns the machine state before.
 */
static inline unsigned long ppc_state_unrecoverable(void)
{
	unsigned long msr = arch_mfmsr();
	arch_mtmsr(msr & ~0x8002UL);
	return msr;
}

/* Back to a machine state that ppc_state_unrecoverable returned (or less). */
static inline void ppc_state_restore(unsigned long msr)
{
	arch_mtmsr(msr);
}

/*
 * The signal code of an FP enabled exception: the first raised exception
 * whose enable bit is set, invalid operation first; 14 when none is.
 */
constexpr int ppc_fpscr_code(u32 fpscr)
{
	struct cause {
		u32 bits;
		int code;
	};
	constexpr cause causes[] = {
	    {0x20000080, 7}, /* invalid operation */
	    {0x10000040, 4}, /* overflow */
	    {0x08000020, 5}, /* underflow */
	    {0x04000010, 3}, /* divide by zero */
	    {0x02000008, 6}, /* inexact */
	};
	for (const cause &c : causes)
		if ((fpscr & c.bits) == c.bits)
			return c.code;
	return 14;
}

extern "C" {
/* Entry and exit accounting of every handler; the state byte is always 0 here. */
u8 irq_entry_account(saved_regs *regs);
void irq_exit_account(saved_regs *regs, u8 state);
void nmi_entry_account(saved_regs *regs);
void nmi_exit_account(saved_regs *regs);
/* The return path's last steps: full-restore request, or the store-with-update completion. */
unsigned long irq_return_user_prepare(saved_regs *regs);
unsigned long irq_return_kernel_prepare(saved_regs *regs);
/* Work before a return to user mode; the flags last read. */
unsigned long exit_to_user_work(saved_regs *regs, unsigned long flags);

void ppc_program_check_exception(saved_regs *regs);
void ppc_machine_check_exception(saved_regs *regs);
int ppc_machine_check_decode(saved_regs *regs);
/* A failed I/O port access: true when the frame now continues at its fix-up. */
bool ppc_machine_check_port_fixup(saved_regs *regs);
void ppc_single_step_exception(saved_regs *regs);
void ppc_user_single_step_report(saved_regs *regs);
void ppc_instruction_breakpoint(saved_regs *regs);
void ppc_data_breakpoint_exception(saved_regs *regs);
void ppc_performance_monitor_exception(saved_regs *regs);
void ppc_smi_exception(saved_regs *regs);
void ppc_unknown_exception(saved_regs *regs);
void ppc_unknown_async_exception(saved_regs *regs);
void ppc_run_mode_exception(saved_regs *regs);
void ppc_stack_overflow_exception(saved_regs *regs);
void ppc_kernel_fp_unavailable_exception(saved_regs *regs);
void ppc_fp_unavailable_exception(saved_regs *regs);
void ppc_altivec_unavailable_exception(saved_regs *regs);
void ppc_unrecoverable_exception(saved_regs *regs);
void ppc_data_storage_exception(saved_regs *regs);
void ppc_instruction_storage_exception(saved_regs *regs);
void ppc_alignment_exception(saved_regs *regs);
/* One second on the time base, without the timer subsystem. */
void ppc_wait_one_second(void);

/* Exception counters shown with the interrupt statistics. */
extern u32 ppc_machine_check_count;
extern u32 ppc_pmu_interrupt_count;
extern u32 ppc_nmi_nesting;
}

/* Page faults: the storage-exception handler and its ends. */
extern "C" {
void ppc_do_page_fault(saved_regs *regs);
/* The kernel-mode end: the fix-up, else the crash report. */
void ppc_bad_page_fault(saved_regs *regs, int sig);
/* No area (code 1) or an access the area forbids (code 2, after dropping the map lock). */
int ppc_bad_area(saved_regs *regs, unsigned long addr);
int ppc_bad_access(saved_regs *regs, unsigned long addr);
}
