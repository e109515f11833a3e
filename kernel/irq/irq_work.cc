/*
 * Deferred interrupt work: two lock-free lists (raised and lazy) of one
 * processor. The pending bit keeps an item queued at most once; the busy
 * bit tells irq_work_wait_idle that its last run has not finished.
 */
#include <norva/bug.h>
#include <norva/irq_work.h>
#include <norva/preempt.h>

#include <asm/cmpxchg.h>
#include <asm/irqflags.h>

namespace
{
constinit irq_work *raised_list;
constinit irq_work *lazy_list;

u32 flags_or(irq_work *w, u32 bits)
{
	u32 old = load_once(w->flags);
	for (;;) {
		u32 seen = arch_cmpxchg32(&w->flags, old, old | bits);
		if (seen == old)
			return old;
		old = seen;
	}
}

/* Pushes w; true when the list was empty before. */
bool list_push(irq_work **head, irq_work *w)
{
	irq_work *old = load_once(*head);
	for (;;) {
		w->next = old;
		auto seen = reinterpret_cast<irq_work *>(
		    arch_cmpxchg32(reinterpret_cast<volatile u32 *>(head), u32(uintptr_t(old)),
				   u32(uintptr_t(w))));
		if (seen == old)
			return !old;
		old = seen;
	}
}

void run_list(irq_work **head)
{
	WARN_ON_ONCE(!arch_irqs_disabled_flags(arch_local_save_flags()));
	if (!load_once(*head))
		return;
	auto *w =
	    reinterpret_cast<irq_work *>(arch_xchg32(reinterpret_cast<volatile u32 *>(head), 0));
	while (w) {
		irq_work *next = w->next;
		u32 flags = load_once(w->flags) & ~IRQ_WORK_PENDING;
		store_once(w->flags, flags);
		w->func(w);
		/* Fails harmlessly when the function queued the item again. */
		(void)arch_cmpxchg32(&w->flags, flags, flags & ~IRQ_WORK_BUSY);
		w = next;
	}
}
} // namespace

extern "C" {
bool irq_work_queue(irq_work *work)
{
	u32 old = flags_or(work, IRQ_WORK_PENDING | IRQ_WORK_BUSY | IRQ_WORK_CLAIMED);
	if (old & IRQ_WORK_PENDING)
		return false;
	preempt_disable();
	if (work->flags & IRQ_WORK_LAZY) {
		if (list_push(&lazy_list, work) && tick_nohz_tick_stopped())
			arch_irq_work_raise();
	} else if (list_push(&raised_list, work)) {
		arch_irq_work_raise();
	}
	preempt_enable();
	return true;
}

void irq_work_run_all(void)
{
	run_list(&raised_list);
	run_list(&lazy_list);
}

void irq_work_run_lazy(void)
{
	run_list(&lazy_list);
}

bool irq_work_needs_tick(void)
{
	return load_once(lazy_list) != nullptr;
}

void irq_work_wait_idle(irq_work *work)
{
	while (load_once(work->flags) & IRQ_WORK_BUSY)
		__asm__ __volatile__("" ::: "memory");
}
}
