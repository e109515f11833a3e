/*
 * Soft interrupts, least form: a pending word, one handler per number and
 * the run on hard-interrupt exit. Handlers that keep raising themselves
 * are run again up to a bound; the rest waits for the soft-interrupt
 * thread, which comes with kernel threads.
 */
#include <norva/interrupt.h>
#include <norva/preempt.h>

#include <asm/irqflags.h>
#include <asm/thread_info.h>

namespace
{
constexpr unsigned MAX_RESTARTS = 10;
constexpr int SOFTIRQ_RUN_OFFSET = 0x100; /* the lowest bit of the soft-interrupt count */

constinit u32 pending_word;
constinit void (*actions[NR_SOFTIRQS])(void);
} // namespace

extern "C" {
void softirq_register(unsigned nr, void (*action)(void))
{
	if (nr < NR_SOFTIRQS)
		actions[nr] = action;
}

void softirq_mark_pending(unsigned nr)
{
	unsigned long flags = arch_local_irq_save();
	if (nr < NR_SOFTIRQS)
		pending_word |= 1u << nr;
	arch_local_irq_restore(flags);
}

u32 softirq_pending(void)
{
	return load_once(pending_word);
}

void softirq_run_pending(void)
{
	unsigned long flags = arch_local_irq_save();
	preempt_count_add(SOFTIRQ_RUN_OFFSET);
	for (unsigned round = 0; pending_word && round < MAX_RESTARTS; round++) {
		u32 pending = pending_word;
		pending_word = 0;
		arch_local_irq_enable();
		while (pending) {
			unsigned nr = unsigned(__builtin_ctz(pending));
			pending &= pending - 1;
			if (actions[nr])
				actions[nr]();
		}
		arch_local_irq_disable();
	}
	preempt_count_sub(SOFTIRQ_RUN_OFFSET);
	arch_local_irq_restore(flags);
}

void hardirq_enter(void)
{
	preempt_count_add(PCOUNT_HARDIRQ);
}

void hardirq_exit(void)
{
	preempt_count_sub(PCOUNT_HARDIRQ);
	if (!(preempt_count() & (PCOUNT_HARDIRQ_MASK | PCOUNT_SOFTIRQ_MASK)) && softirq_pending())
		ppc_do_softirq_on_own_stack();
}
}
