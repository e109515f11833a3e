/*
 * Unhandled-event accounting: a line that keeps firing with nobody
 * handling it (more than 99,900 of 100,000 events) is reported and
 * disabled; the poll timer then runs it now and then. The misrouting
 * options and the poll timer itself wait for the timer wheel.
 */
#include <norva/bug.h>
#include <norva/interrupt.h>
#include <norva/irq.h>
#include <norva/jiffies.h>
#include <norva/printk.h>

#include "internals.h"

namespace
{
constexpr u32 SPURIOUS_WINDOW = 100000;
constexpr u32 SPURIOUS_LIMIT = 99900;
constexpr u32 UNHANDLED_GAP = HZ / 10; /* 100 ms: older unhandled events are forgotten */
constexpr u32 THREADS_DEFERRED = 0x80000000u;

constinit bool noirqdebug;
constinit int bad_report_budget = 100;

void report_bad(irq_desc *desc, irqreturn_t ret)
{
	unsigned irq = desc->data.irq;
	if (ret > IRQ_WAKE_THREAD + IRQ_HANDLED)
		pr_err("irq event %d: bogus return value %x\n", irq, unsigned(ret));
	else
		pr_err("irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", irq);
	dump_stack();
	pr_err("handlers:\n");
	for (irq_action *a = desc->action; a; a = a->next) {
		pr_err("[<%p>] %ps", (void *)a->handler, (void *)a->handler);
		if (a->thread_fn)
			pr_cont(" threaded [<%p>] %ps", (void *)a->thread_fn, (void *)a->thread_fn);
		pr_cont("\n");
	}
}
} // namespace

extern "C" {
bool irq_debug_disabled(void)
{
	return noirqdebug;
}

void irq_account_event(irq_desc *desc, irqreturn_t ret)
{
	if ((desc->istate & IRQS_POLL_ACTIVE) || (desc->status & IRQ_IS_POLLED))
		return;
	if (ret > IRQ_WAKE_THREAD + IRQ_HANDLED) {
		if (bad_report_budget > 0) {
			bad_report_budget--;
			report_bad(desc, ret);
		}
	}
	if (ret & IRQ_WAKE_THREAD) {
		if (ret == IRQ_WAKE_THREAD) {
			if (!(desc->threads_handled_last & THREADS_DEFERRED)) {
				desc->threads_handled_last |= THREADS_DEFERRED;
				return;
			}
			u32 handled = u32(atomic_read(&desc->threads_handled)) | THREADS_DEFERRED;
			if (handled != desc->threads_handled_last) {
				desc->threads_handled_last = handled;
				ret = IRQ_HANDLED;
			} else {
				ret = IRQ_NONE;
			}
		} else {
			desc->threads_handled_last &= ~THREADS_DEFERRED;
			ret = IRQ_HANDLED;
		}
	}
	if (ret == IRQ_NONE) {
		u32 now = u32(jiffies);
		if (time_after(now, desc->last_unhandled + UNHANDLED_GAP))
			desc->irqs_unhandled = 1;
		else
			desc->irqs_unhandled++;
		desc->last_unhandled = now;
	}
	if (!desc->irqs_unhandled)
		return;
	if (++desc->irq_count < SPURIOUS_WINDOW)
		return;
	desc->irq_count = 0;
	if (desc->irqs_unhandled > SPURIOUS_LIMIT) {
		report_bad(desc, ret);
		pr_emerg("Disabling IRQ #%d\n", desc->data.irq);
		desc->istate |= IRQS_SPURIOUS_OFF;
		desc->depth++;
		irq_line_disable(desc);
	}
	desc->irqs_unhandled = 0;
}
}
