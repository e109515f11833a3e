/*
 * Unhandled-event accounting: a line that keeps firing with nobody
 * handling it (more than 99,900 of 100,000 events) is reported and
 * disabled; the poll timer then runs it every 100 ms. With "irqfixup" an
 * unhandled event, and with "irqpoll" every event of line 0 or of a line
 * that asks for it, also tries the other shared lines (misrouting).
 */
#include <norva/bug.h>
#include <norva/interrupt.h>
#include <norva/irq.h>
#include <norva/jiffies.h>
#include <norva/printk.h>
#include <norva/timer.h>

#include "internals.h"

namespace
{
constexpr u32 SPURIOUS_WINDOW = 100000;
constexpr u32 SPURIOUS_LIMIT = 99900;
constexpr u32 UNHANDLED_GAP = HZ / 10; /* 100 ms: older unhandled events are forgotten */
constexpr u32 THREADS_DEFERRED = 0x80000000u;

constexpr unsigned long POLL_PERIOD = HZ / 10; /* the poll timer's period: 100 ms */

constinit bool noirqdebug;
constinit int misroute = MISROUTE_OFF;
constinit int bad_report_budget = 100;
constinit atomic_t polls_running = ATOMIC_INIT(0);
timer_list poll_timer;
bool poll_timer_ready;

/*
 * Runs one line for the poller or the misrouting check; whether one of its
 * actions handled the event. Per-CPU, nested-thread and polled lines are
 * never tried, disabled ones only when forced, and only lines whose first
 * action is shared (no action flag marks a timer here). A line already
 * running is only marked pending: its own run repeats.
 */
bool try_one_line(irq_desc *desc, bool force)
{
	unsigned long flags = irq_desc_lock(desc);
	bool handled = false;
	irq_action *action = desc->action;
	bool eligible = !(desc->status & (IRQ_PER_CPU | IRQ_NESTED_THREAD | IRQ_IS_POLLED)) &&
			(force || !irqd_irq_disabled(&desc->data)) && action &&
			action != &chained_action && (action->flags & IRQF_SHARED);
	if (eligible && (desc->common_state & IRQD_IN_PROGRESS)) {
		desc->istate |= IRQS_PENDING;
	} else if (eligible) {
		desc->istate |= IRQS_POLL_ACTIVE;
		do {
			if (irq_run_event(desc) & IRQ_HANDLED)
				handled = true;
		} while ((desc->istate & IRQS_PENDING) && desc->action);
		desc->istate &= ~IRQS_POLL_ACTIVE;
	}
	irq_desc_unlock(desc, flags);
	return handled;
}

/* Tries every other line once, unless a poll already runs; whether one handled it. */
bool try_other_lines(unsigned irq)
{
	if (atomic_inc_return(&polls_running) != 1) {
		atomic_dec(&polls_running);
		return false;
	}
	bool handled = false;
	for (unsigned i = 0; i < irq_get_nr_descriptors(); i++) {
		irq_desc *desc = i == irq ? nullptr : irq_desc_lookup(i);
		if (desc && try_one_line(desc, false))
			handled = true;
	}
	atomic_dec(&polls_running);
	return handled;
}

/* Every 100 ms: runs each line disabled as spurious, with local interrupts off. */
void poll_spurious_lines(timer_list *)
{
	if (atomic_inc_return(&polls_running) == 1) {
		for (unsigned i = 0; i < irq_get_nr_descriptors(); i++) {
			irq_desc *desc = irq_desc_lookup(i);
			if (!desc)
				continue;
			unsigned long flags = arch_local_irq_save();
			if (desc->istate & IRQS_SPURIOUS_OFF)
				(void)try_one_line(desc, true);
			arch_local_irq_restore(flags);
		}
	}
	atomic_dec(&polls_running);
	(void)mod_timer(&poll_timer, jiffies + POLL_PERIOD);
}

void poll_timer_start(void)
{
	if (!poll_timer_ready) {
		timer_setup(&poll_timer, poll_spurious_lines, 0);
		poll_timer_ready = true;
	}
	(void)mod_timer(&poll_timer, jiffies + POLL_PERIOD);
}

/* Whether this event also tries the other lines. */
bool misrouting_applies(irq_desc *desc, irqreturn_t ret)
{
	if (misroute == MISROUTE_UNHANDLED)
		return ret == IRQ_NONE;
	if (misroute == MISROUTE_EVERY)
		return desc->data.irq == 0 ||
		       (desc->action && (desc->action->flags & IRQF_IRQPOLL));
	return false;
}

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

int irq_option_noirqdebug(char *)
{
	noirqdebug = true;
	pr_warn("IRQ lockup detection disabled\n");
	return 1;
}

void irq_misroute_set(int mode)
{
	misroute = mode;
}

int irq_option_irqfixup(char *)
{
	irq_misroute_set(MISROUTE_UNHANDLED);
	pr_warn("Misrouted IRQ fixup support enabled.\n");
	pr_warn("This may impact system performance.\n");
	return 1;
}

int irq_option_irqpoll(char *)
{
	irq_misroute_set(MISROUTE_EVERY);
	pr_warn("Misrouted IRQ fixup and polling support enabled\n");
	pr_warn("This may significantly impact system performance\n");
	return 1;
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
	if (misrouting_applies(desc, ret)) {
		bool elsewhere = try_other_lines(desc->data.irq);
		/* An unhandled event that another line handled was that line's. */
		if (ret == IRQ_NONE && elsewhere && desc->irqs_unhandled)
			desc->irqs_unhandled--;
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
		poll_timer_start();
	}
	desc->irqs_unhandled = 0;
}
}
