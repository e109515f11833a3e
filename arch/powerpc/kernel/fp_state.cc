/*
 * The switch hook and the lazy hand-over of the FP unit. A user thread owns
 * the unit exactly while FP is set in its user machine state: the first FP
 * instruction loads its state (ppc_load_up_fpu), the switch hook saves and
 * gives it up. The saved state is the 32 registers as doubles with the
 * FPSCR, the second halves of the paired singles, and the quantisation
 * registers.
 */
#include <norva/boot_options.h>
#include <norva/bug.h>
#include <norva/preempt.h>
#include <norva/string.h>

#include <asm/cputable.h>
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/switch_inline.h>
#include <asm/switch_to.h>
#include <asm/thread_info.h>

namespace
{

constexpr unsigned long MSR_VEC = 0x02000000, MSR_VSX = 0x00800000;
/* Processor feature: the quantisation registers exist. */
constexpr u32 CPU_FTR_GQR = 0x80000000;

void *fp_dest(ppc_thread_state *ts)
{
	return ts->fp_regs_save_to ? ts->fp_regs_save_to : ts->fp_regs;
}

void save_and_clear(task_struct *task)
{
	ppc_save_fpu(task);
	task_thread(task)->user_frame->msr &= ~(MSR_FP | MSR_FE0 | MSR_FE1);
}

} // namespace

extern "C" {

unsigned long ppc_msr_ensure_set(unsigned long bits)
{
	unsigned long msr = arch_mfmsr();
	if ((msr & bits) != bits)
		arch_mtmsr(msr | bits);
	return msr | bits;
}

void ppc_msr_ensure_clear(unsigned long bits)
{
	unsigned long msr = arch_mfmsr();
	/* "ppc_strict_facility_enable": the kernel drops facilities it no longer needs. */
	if (ppc_strict_facility && (msr & bits))
		arch_mtmsr(msr & ~bits);
}

void ppc_save_fpu(task_struct *task)
{
	ppc_thread_state *ts = task_thread(task);
	/* The pairs first: reading the FPSCR goes through f0. */
	ppc_ps_state_store(ts->ps_regs);
	ppc_fp_state_store(fp_dest(ts));
	if (cpu_has_feature(CPU_FTR_GQR))
		ppc_gqr_store(ts->gqr_save_to ? ts->gqr_save_to : ts->gqr_regs);
}

void ppc_load_up_fpu(saved_regs *regs)
{
	ppc_msr_ensure_set(MSR_FP);
	ppc_thread_state *ts = task_thread(get_current());
	regs->msr |= MSR_FP | ts->fp_exception_mode;
	ts->fp_load_count = 1;
	/* The pairs first: the doubles then give the first halves their full precision. */
	ppc_ps_state_load(ts->ps_regs);
	ppc_fp_state_load(fp_dest(ts));
	if (cpu_has_feature(CPU_FTR_GQR))
		ppc_gqr_load(ts->gqr_regs);
}

void ppc_giveup_fpu(task_struct *task)
{
	ppc_msr_ensure_set(MSR_FP);
	save_and_clear(task);
	ppc_msr_ensure_clear(MSR_FP);
}

void ppc_enable_kernel_fp(void)
{
	BUG_ON(!preempt_count() && !arch_irqs_disabled_flags(arch_local_save_flags()));
	ppc_msr_ensure_set(MSR_FP);
	saved_regs *regs = task_thread(get_current())->user_frame;
	if (regs && (regs->msr & MSR_FP))
		save_and_clear(get_current());
}

void ppc_giveup_all(task_struct *task)
{
	saved_regs *regs = task_thread(task)->user_frame;
	if (!regs || !(regs->msr & MSR_AVAILABLE))
		return;
	ppc_msr_ensure_set(MSR_AVAILABLE);
	BUG_ON((regs->msr & MSR_VSX) && (regs->msr & (MSR_FP | MSR_VEC)) != (MSR_FP | MSR_VEC));
	if (regs->msr & MSR_FP)
		save_and_clear(task);
	ppc_msr_ensure_clear(MSR_AVAILABLE);
}

void ppc_flush_fp_to_thread(task_struct *task)
{
	saved_regs *regs = task_thread(task)->user_frame;
	if (!regs)
		return;
	preempt_disable();
	if (regs->msr & MSR_FP) {
		BUG_ON(task != get_current());
		ppc_giveup_fpu(task);
	}
	preempt_enable();
}

void ppc_flush_all_to_thread(task_struct *task)
{
	saved_regs *regs = task_thread(task)->user_frame;
	if (!regs)
		return;
	preempt_disable();
	BUG_ON(task != get_current());
	if (regs->msr & MSR_AVAILABLE) {
		ppc_msr_ensure_set(MSR_AVAILABLE);
		BUG_ON((regs->msr & MSR_VSX) &&
		       (regs->msr & (MSR_FP | MSR_VEC)) != (MSR_FP | MSR_VEC));
		if (regs->msr & MSR_FP)
			ppc_save_fpu(task);
		ppc_msr_ensure_clear(MSR_AVAILABLE);
	}
	preempt_enable();
}

void ppc_dup_task_struct(task_struct *dst, task_struct *src)
{
	ppc_flush_all_to_thread(src);
	memcpy(dst, src, TASK_STRUCT_SIZE);
}

task_struct *ppc_switch_to(task_struct *prev, task_struct *next)
{
	return ppc_switch_to_inline(prev, next);
}
}
