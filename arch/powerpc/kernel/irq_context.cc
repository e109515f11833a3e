/*
 * What every interrupt handler shares, apart from the interrupt core: the
 * current-interrupt-registers pointer, the interrupt statistics and the
 * soft-interrupt run at the end of a hard interrupt. Kept apart from the
 * external-interrupt handler so that the timer's handler and the
 * soft-interrupt core do not pull the interrupt core into an image.
 *
 * Soft interrupts run on their own stack once interrupt set-up has made
 * it; before that, on the interrupted one.
 */
#include <asm/hw_irq.h>
#include <asm/processor.h>
#include <norva/interrupt.h>

namespace
{
void run_softirqs(void *)
{
	softirq_run_pending();
}

uintptr_t stack_pointer(void)
{
	return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
}
} // namespace

extern "C" {
constinit ppc_irq_counters ppc_irq_stat = {};
constinit saved_regs *ppc_irq_regs;
constinit void *ppc_hardirq_stack;
constinit void *ppc_softirq_stack;

void ppc_run_on_irq_stack(void *base, void (*fn)(void *), void *arg)
{
	uintptr_t b = reinterpret_cast<uintptr_t>(base);
	if (!base || (stack_pointer() & ~uintptr_t(THREAD_SIZE - 1)) == b) {
		fn(arg);
		return;
	}
	ppc_call_on_stack(fn, arg, reinterpret_cast<void *>(b + PPC_IRQ_STACK_FRAME));
}

void ppc_do_softirq_on_own_stack(void)
{
	ppc_run_on_irq_stack(ppc_softirq_stack, run_softirqs, nullptr);
}
}
