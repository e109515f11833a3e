/*
 * External interrupts: the handler of vector 0x500, which asks the board
 * for the pending line and hands it to the interrupt core, and the
 * architecture's rows in /proc/interrupts.
 *
 * The handler runs on the hard-interrupt stack that interrupt set-up
 * allocates; it reaches the board's hook through the patchable
 * get-interrupt call, which returns 0 until set-up binds it.
 */
#include <asm/get_irq_call.h>
#include <asm/hw_irq.h>
#include <asm/machdep.h>
#include <asm/static_call.h>
#include <norva/static_call.h>
#include <asm/traps.h>
#include <norva/bug.h>
#include <norva/gfp.h>
#include <norva/mm.h>
#include <norva/interrupt.h>
#include <norva/irq.h>
#include <norva/panic.h>

namespace
{
struct stat_row {
	const char *label;
	u32 ppc_irq_counters::*counter;
	const char *text;
};
constexpr stat_row stat_rows[] = {
    {"LOC", &ppc_irq_counters::timer_irqs_event, "  Local timer interrupts for timer event device"},
    {"BCT", &ppc_irq_counters::broadcast_irqs_event,
     "  Broadcast timer interrupts for timer event device"},
    {"LOC", &ppc_irq_counters::timer_irqs_others, "  Local timer interrupts for others"},
    {"SPU", &ppc_irq_counters::spurious_irqs, "  Spurious interrupts"},
    {"PMI", &ppc_irq_counters::pmu_irqs, "  Performance monitoring interrupts"},
    {"MCE", &ppc_irq_counters::mce_exceptions, "  Machine check exceptions"},
    {"NMI", &ppc_irq_counters::sreset_irqs, "  System Reset interrupts"},
};
constexpr unsigned IRQ_STACK_ORDER = 2;

void dispatch_on_stack(void *)
{
	ppc_irq_dispatch();
}
} // namespace

extern "C" {
/* The get-interrupt call's key: "return 0" until interrupt set-up binds the board's hook. */
static_call_target ppc_get_irq_key = STATIC_CALL_TARGET_INIT(static_call_return_zero);

/* Out of line: the get-interrupt call keeps one site. */
__noinline void ppc_irq_dispatch(void)
{
	unsigned irq = ppc_get_irq_call();
	if (!irq || irq_desc_run_flow(irq_desc_lookup(irq)) < 0)
		ppc_irq_stat.spurious_irqs++;
}

void ppc_irq_init(void)
{
	/* 16 KB blocks, each stack in the lower half: the exception entry's overflow test. */
	page *soft = alloc_pages(GFP_KERNEL, IRQ_STACK_ORDER);
	page *hard = alloc_pages(GFP_KERNEL, IRQ_STACK_ORDER);
	if (!soft || !hard)
		panic("%s: no interrupt stacks\n", "ppc_irq_init");
	ppc_softirq_stack = page_address(soft);
	ppc_hardirq_stack = page_address(hard);
	if (ppc_md.init_IRQ)
		ppc_md.init_IRQ();
	if (!ppc_md.get_irq)
		panic("%s: the machine has no get-interrupt hook\n", "ppc_irq_init");
	__static_call_update(&ppc_get_irq_key, ppc_get_irq_tramp,
			     reinterpret_cast<void *>(ppc_md.get_irq));
}

void ppc_do_irq(saved_regs *regs)
{
	u8 state = irq_entry_account(regs);
	hardirq_enter();
	saved_regs *old = ppc_irq_regs;
	ppc_irq_regs = regs;
	ppc_run_on_irq_stack(ppc_hardirq_stack, dispatch_on_stack, nullptr);
	ppc_irq_regs = old;
	hardirq_exit();
	irq_exit_account(regs, state);
}

unsigned long ppc_virq_to_hw(unsigned irq)
{
	irq_data *d = irq_data_lookup(irq);
	if (WARN_ON(!d))
		return 0;
	return d->hwirq;
}

int ppc_show_interrupts(seq_buf *s, int prec)
{
	for (const stat_row &r : stat_rows) {
		int err = seq_buf_format(s, "%*s: %10u%s\n", prec, r.label, ppc_irq_stat.*r.counter,
					 r.text);
		if (err < 0)
			return err;
	}
	return 0;
}

u64 ppc_irq_stat_sum(void)
{
	u64 sum = 0;
	for (const stat_row &r : stat_rows)
		sum += ppc_irq_stat.*r.counter;
	return sum;
}
}
