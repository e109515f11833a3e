/*
 * The interrupt side of system suspend: device lines are disabled except
 * wake-up sources, which are armed; an event on an armed line wakes the
 * system instead of running its handler. Resume undoes both.
 */
#include <norva/interrupt.h>
#include <norva/irq.h>
#include <norva/pm_wakeup.h>

#include "internals.h"

namespace
{

bool any_action(const irq_desc *desc, u32 flag)
{
	for (irq_action *a = desc->action; a; a = a->next)
		if (a->flags & flag)
			return true;
	return false;
}

/* Enables a line once, as enable_irq does (descriptor lock held). */
void enable_once(irq_desc *desc)
{
	if (desc->depth == 1)
		(void)irq_line_startup(desc, true, true);
	else if (desc->depth)
		desc->depth--;
}

/* Suspends one line; true when it must be waited for. */
bool suspend_line(irq_desc *desc)
{
	if (!desc->action || desc->action == &chained_action || any_action(desc, IRQF_NO_SUSPEND))
		return false;
	if (desc->common_state & IRQD_WAKEUP_SET) {
		desc->common_state |= IRQD_WAKEUP_ARMED;
		if ((desc->data.chip->flags & IRQCHIP_ENABLE_WAKEUP_SUSPEND) &&
		    (desc->common_state & IRQD_DISABLED)) {
			desc->common_state |= IRQD_SUSPEND_ENABLED;
			enable_once(desc);
		}
		return true;
	}
	desc->istate |= IRQS_SUSPENDED;
	if (!desc->depth++)
		irq_line_disable(desc);
	if (desc->data.chip->flags & IRQCHIP_MASK_ON_SUSPEND)
		irq_line_mask(desc);
	return true;
}

void resume_line(irq_desc *desc)
{
	desc->common_state &= ~IRQD_WAKEUP_ARMED;
	if (desc->common_state & IRQD_SUSPEND_ENABLED) {
		desc->common_state &= ~IRQD_SUSPEND_ENABLED;
		if (!desc->depth++)
			irq_line_disable(desc);
	}
	if (desc->istate & IRQS_SUSPENDED) {
		desc->istate &= ~IRQS_SUSPENDED;
		enable_once(desc);
	} else if (any_action(desc, IRQF_FORCE_RESUME)) {
		desc->common_state |= IRQD_DISABLED | IRQD_MASKED;
		desc->depth++;
		enable_once(desc);
	}
}

template <typename Fn>
void each_line(Fn fn)
{
	unsigned nr = irq_get_nr_descriptors();
	for (unsigned irq = 0; irq < nr; irq++)
		if (irq_desc *desc = irq_desc_lookup(irq))
			if (!(desc->status & IRQ_NESTED_THREAD))
				fn(irq, desc);
}
} // namespace

extern "C" {
void irq_suspend_lines(void)
{
	each_line([](unsigned irq, irq_desc *desc) {
		unsigned long flags = irq_desc_lock(desc);
		bool wait = suspend_line(desc);
		irq_desc_unlock(desc, flags);
		if (wait)
			synchronize_irq(irq);
	});
}

void irq_resume_lines(bool early)
{
	each_line([early](unsigned, irq_desc *desc) {
		if (early && !any_action(desc, IRQF_EARLY_RESUME))
			return;
		unsigned long flags = irq_desc_lock(desc);
		resume_line(desc);
		irq_desc_unlock(desc, flags);
	});
}

void irq_wake_check(irq_desc *desc)
{
	desc->common_state &= ~IRQD_WAKEUP_ARMED;
	desc->istate |= IRQS_SUSPENDED | IRQS_PENDING;
	if (!desc->depth++)
		irq_line_disable(desc);
	/* The line goes to the power core's wake-up slots, which wake the system. */
	pm_wakeup_record_irq(desc->data.irq);
}

unsigned irq_pm_wakeup_irq(void)
{
	return pm_wakeup_irq_slot(0);
}
}
