/*
 * Controller operations and flow handlers: the state operations built on a
 * controller's slots (start-up, shut-down, enable, disable, mask, unmask,
 * acknowledge, trigger type), the simple and level flows, and installing
 * flow handlers, chained (cascade) handlers included.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/interrupt.h>
#include <norva/irq.h>
#include <norva/printk.h>

#include "internals.h"

namespace
{
irqreturn_t chained_placeholder(int irq, void *)
{
	WARN_ONCE(true, "Chained irq %d should not call an action\n", irq);
	return IRQ_NONE;
}

irq_desc *locked_lookup(unsigned irq, unsigned long *flags)
{
	return irq_desc_get_locked(irq, flags, false);
}

void set_common(irq_desc *d, u32 bits)
{
	d->common_state |= bits;
}
void clear_common(irq_desc *d, u32 bits)
{
	d->common_state &= ~bits;
}
} // namespace

irq_action chained_action = {.handler = chained_placeholder, .name = "chained-irq"};

extern "C" {
int irq_bind_chip(unsigned irq, const irq_chip *chip)
{
	unsigned long flags;
	irq_desc *desc = locked_lookup(irq, &flags);
	if (!desc)
		return -EINVAL;
	desc->data.chip = chip ? chip : &no_irq_chip;
	irq_desc_put_locked(desc, flags, false);
	irq_proc_note_chip(desc->data.chip);
	return 0;
}

int irq_bind_handler_data(unsigned irq, void *data)
{
	unsigned long flags;
	irq_desc *desc = locked_lookup(irq, &flags);
	if (!desc)
		return -EINVAL;
	desc->handler_data = data;
	irq_desc_put_locked(desc, flags, false);
	return 0;
}

int irq_set_chip_data(unsigned irq, void *data)
{
	unsigned long flags;
	irq_desc *desc = locked_lookup(irq, &flags);
	if (!desc)
		return -EINVAL;
	desc->data.chip_data = data;
	irq_desc_put_locked(desc, flags, false);
	return 0;
}

int irq_set_trigger_type(unsigned irq, u32 type)
{
	unsigned long flags;
	irq_desc *desc = irq_desc_get_locked(irq, &flags, true);
	if (!desc)
		return -EINVAL;
	int ret = irq_apply_trigger(desc, type);
	irq_desc_put_locked(desc, flags, true);
	return ret;
}

void irq_line_mask(irq_desc *desc)
{
	if (desc->common_state & IRQD_MASKED)
		return;
	if (desc->data.chip->irq_mask) {
		desc->data.chip->irq_mask(&desc->data);
		set_common(desc, IRQD_MASKED);
	}
}

void irq_mask_all_for_kexec(void)
{
	for (unsigned irq = 0; irq < NR_IRQS; irq++) {
		unsigned long flags;
		irq_desc *desc = irq_desc_get_locked(irq, &flags, false);
		if (!desc)
			continue;
		const irq_chip *chip = desc->data.chip;
		if (desc->action && chip) {
			/* A line still being handled is ended first where its controller asks for
			 * it. */
			if ((desc->common_state & IRQD_IN_PROGRESS) && chip->irq_eoi)
				chip->irq_eoi(&desc->data);
			irq_line_mask(desc);
			if (!chip->irq_mask && chip->irq_disable)
				chip->irq_disable(&desc->data);
		}
		irq_desc_put_locked(desc, flags, false);
	}
}

void irq_line_unmask(irq_desc *desc)
{
	if (!(desc->common_state & IRQD_MASKED) || !desc->data.chip->irq_unmask)
		return;
	desc->data.chip->irq_unmask(&desc->data);
	clear_common(desc, IRQD_MASKED);
}

void irq_line_mask_ack(irq_desc *desc)
{
	const irq_chip *chip = desc->data.chip;
	if (chip->irq_mask_ack) {
		chip->irq_mask_ack(&desc->data);
		set_common(desc, IRQD_MASKED);
	} else {
		irq_line_mask(desc);
		if (chip->irq_ack)
			chip->irq_ack(&desc->data);
	}
}

void irq_line_enable(irq_desc *desc)
{
	if (!(desc->common_state & IRQD_DISABLED)) {
		irq_line_unmask(desc);
		return;
	}
	clear_common(desc, IRQD_DISABLED);
	if (desc->data.chip->irq_enable) {
		desc->data.chip->irq_enable(&desc->data);
		clear_common(desc, IRQD_MASKED);
	} else {
		irq_line_unmask(desc);
	}
}

void irq_line_disable(irq_desc *desc)
{
	set_common(desc, IRQD_DISABLED);
	if (desc->data.chip->irq_disable) {
		desc->data.chip->irq_disable(&desc->data);
		set_common(desc, IRQD_MASKED);
	} else if (desc->status & IRQ_DISABLE_UNLAZY) {
		irq_line_mask(desc);
	}
}

int irq_line_resend(irq_desc *desc, bool inject)
{
	if (desc->common_state & IRQD_LEVEL) {
		desc->istate &= ~IRQS_PENDING;
		return -EINVAL;
	}
	if (desc->istate & IRQS_REPLAY)
		return -EBUSY;
	if (!(desc->istate & IRQS_PENDING) && !inject)
		return 0;
	desc->istate &= ~IRQS_PENDING;
	if (desc->data.chip->irq_retrigger && desc->data.chip->irq_retrigger(&desc->data)) {
		desc->istate |= IRQS_REPLAY;
		return 0;
	}
	return -EINVAL;
}

int irq_line_startup(irq_desc *desc, bool resend, bool)
{
	int ret = 0;
	desc->depth = 0;
	if (desc->common_state & IRQD_STARTED) {
		irq_line_enable(desc);
	} else {
		WARN_ON_ONCE(!(desc->common_state & IRQD_ACTIVATED));
		if (desc->data.chip->irq_startup) {
			ret = int(desc->data.chip->irq_startup(&desc->data));
			clear_common(desc, IRQD_DISABLED | IRQD_MASKED);
		} else {
			irq_line_enable(desc);
		}
		set_common(desc, IRQD_STARTED);
	}
	if (resend)
		(void)irq_line_resend(desc, false);
	return ret;
}

void irq_line_shutdown(irq_desc *desc)
{
	if (desc->common_state & IRQD_STARTED) {
		desc->depth++;
		if (desc->data.chip->irq_shutdown) {
			desc->data.chip->irq_shutdown(&desc->data);
			set_common(desc, IRQD_DISABLED | IRQD_MASKED);
		} else {
			set_common(desc, IRQD_DISABLED);
			if (desc->data.chip->irq_disable) {
				desc->data.chip->irq_disable(&desc->data);
				set_common(desc, IRQD_MASKED);
			} else {
				irq_line_mask(desc);
			}
		}
		clear_common(desc, IRQD_STARTED);
	}
	irq_line_deactivate(desc);
}

void irq_line_deactivate(irq_desc *desc)
{
	clear_common(desc, IRQD_ACTIVATED);
}

int irq_apply_trigger(irq_desc *desc, u32 type)
{
	const irq_chip *chip = desc->data.chip;
	if (!chip || !chip->irq_set_type)
		return 0;
	bool unmask = false;
	if ((chip->flags & IRQCHIP_SET_TYPE_MASKED) && !(desc->common_state & IRQD_MASKED)) {
		irq_line_mask(desc);
		unmask = true;
	}
	type &= IRQ_TYPE_SENSE_MASK;
	int ret = chip->irq_set_type(&desc->data, type);
	if (ret == IRQ_SET_MASK_OK || ret == IRQ_SET_MASK_OK_DONE) {
		desc->common_state = (desc->common_state & ~IRQ_TYPE_SENSE_MASK) | type;
		desc->common_state |= IRQD_TYPE_SET;
	}
	if (ret == IRQ_SET_MASK_OK || ret == IRQ_SET_MASK_OK_NOCOPY ||
	    ret == IRQ_SET_MASK_OK_DONE) {
		u32 now = desc->common_state & IRQ_TYPE_SENSE_MASK;
		desc->status = (desc->status & ~IRQ_TYPE_SENSE_MASK) | now;
		if (now & IRQ_TYPE_LEVEL_MASK) {
			desc->status |= IRQ_LEVEL;
			set_common(desc, IRQD_LEVEL);
		} else {
			desc->status &= ~IRQ_LEVEL;
			clear_common(desc, IRQD_LEVEL);
		}
		ret = 0;
	} else {
		pr_err("genirq: Setting trigger mode %lu for irq %u failed (%pS)\n",
		       (unsigned long)type, desc->data.irq, (void *)chip->irq_set_type);
	}
	if (unmask)
		irq_line_unmask(desc);
	return ret;
}

bool irq_event_can_run(irq_desc *desc)
{
	u32 st = desc->common_state;
	if (st & (IRQD_IN_PROGRESS | IRQD_WAKEUP_ARMED)) {
		if (st & IRQD_WAKEUP_ARMED) {
			irq_wake_check(desc);
			return false;
		}
		if (desc->istate & IRQS_POLL_ACTIVE)
			WARN_ONCE(true, "irq poll in progress on cpu %d for irq %d\n", 0,
				  desc->data.irq);
		return false;
	}
	desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
	if (!desc->action || (st & IRQD_DISABLED)) {
		desc->istate |= IRQS_PENDING;
		return false;
	}
	return true;
}

void handle_simple_irq(irq_desc *desc)
{
	unsigned long flags = irq_desc_lock(desc);
	if (!irq_event_can_run(desc)) {
		if (desc->common_state & IRQD_RESEND_WHEN_BUSY)
			desc->istate |= IRQS_PENDING;
	} else {
		(*desc->stats)++;
		desc->tot_count++;
		irq_run_event(desc);
	}
	irq_desc_unlock(desc, flags);
}

void handle_level_flow(irq_desc *desc)
{
	unsigned long flags = irq_desc_lock(desc);
	irq_line_mask_ack(desc);
	if (irq_event_can_run(desc)) {
		(*desc->stats)++;
		desc->tot_count++;
		irq_run_event(desc);
		if (!(desc->common_state & IRQD_DISABLED) && (desc->common_state & IRQD_MASKED) &&
		    !desc->threads_oneshot)
			irq_line_unmask(desc);
	}
	irq_desc_unlock(desc, flags);
}

void irq_update_proc_visibility(irq_desc *desc)
{
	bool show = desc->action && desc->action != &chained_action && !(desc->status & IRQ_HIDDEN);
	if (show)
		desc->status |= IRQ_STATUS_SHOW_IN_PROC;
	else
		desc->status &= ~IRQ_STATUS_SHOW_IN_PROC;
}

void irq_install_flow(unsigned irq, irq_flow_handler_t handle, bool is_chained, const char *name)
{
	unsigned long flags;
	irq_desc *desc = irq_desc_get_locked(irq, &flags, true);
	if (!desc)
		return;
	if (!handle) {
		handle = handle_unbound_irq;
	} else if (is_chained && (!desc->data.chip || desc->data.chip == &no_irq_chip)) {
		WARN(true, "chained handler for irq %u on a line without a controller\n", irq);
		irq_desc_put_locked(desc, flags, true);
		return;
	}
	if (handle == handle_unbound_irq) {
		if (desc->data.chip != &no_irq_chip)
			irq_line_mask_ack(desc);
		set_common(desc, IRQD_DISABLED);
		if (is_chained) {
			desc->action = nullptr;
			desc->depth = 1;
		}
	}
	desc->handle_irq = handle;
	desc->name = name;
	if (handle != handle_unbound_irq && is_chained) {
		desc->status |= IRQ_NOREQUEST | IRQ_NOPROBE | IRQ_NOTHREAD;
		desc->action = &chained_action;
		set_common(desc, IRQD_ACTIVATED);
		(void)irq_line_startup(desc, true, true);
	}
	irq_update_proc_visibility(desc);
	irq_desc_put_locked(desc, flags, true);
}

void irq_set_chip_and_handler_name(unsigned irq, const irq_chip *chip, irq_flow_handler_t handle,
				   const char *name)
{
	if (irq_bind_chip(irq, chip) < 0)
		return;
	irq_install_flow(irq, handle, false, name);
}

void irq_set_chained_handler_with_data(unsigned irq, irq_flow_handler_t handle, void *data)
{
	if (irq_bind_handler_data(irq, data) < 0)
		return;
	irq_install_flow(irq, handle, true, nullptr);
}

void irq_modify_status(unsigned irq, u32 clear, u32 set)
{
	unsigned long flags;
	irq_desc *desc = locked_lookup(irq, &flags);
	if (!desc)
		return;
	clear &= IRQ_STATUS_CHANGEABLE;
	set &= IRQ_STATUS_CHANGEABLE;
	desc->status = (desc->status & ~clear) | set;
	/* Re-derive the common-state copies. */
	u32 st = desc->common_state & ~(IRQD_PER_CPU | IRQD_NO_BALANCING | IRQD_LEVEL);
	if (desc->status & IRQ_PER_CPU)
		st |= IRQD_PER_CPU;
	if (desc->status & IRQ_NO_BALANCING)
		st |= IRQD_NO_BALANCING;
	if (desc->status & IRQ_LEVEL)
		st |= IRQD_LEVEL;
	u32 trigger = desc->status & IRQ_TYPE_SENSE_MASK;
	if (trigger)
		st = (st & ~IRQ_TYPE_SENSE_MASK) | trigger;
	desc->common_state = st;
	irq_update_proc_visibility(desc);
	irq_desc_put_locked(desc, flags, false);
}
}
