/*
 * Requesting and freeing interrupts: installing actions with their sharing
 * rules, the oneshot protocol that keeps a line masked until its thread is
 * done, disable/enable nesting, wake-up enabling and waiting for handlers.
 *
 * An action with a thread function gets a kernel thread "irq/N-NAME" that
 * sleeps until the primary handler asks for a run; each run is
 * irq_thread_run_once. Before the scheduler runs no thread is made, and
 * the runs are driven through irq_thread_run_once by their caller.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/interrupt.h>
#include <norva/err.h>
#include <norva/irq.h>
#include <norva/kthread.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>
#include <norva/sched.h>
#include <norva/slab.h>

#include <asm/irqflags.h>

#include "internals.h"

namespace
{
/* The primary handler of a thread-only request: always wakes the thread. */
irqreturn_t irq_default_primary_handler(int, void *)
{
	return IRQ_WAKE_THREAD;
}

irqreturn_t irq_nested_primary_handler(int irq, void *)
{
	WARN(true, "Primary handler called for nested irq %d\n", irq);
	return IRQ_NONE;
}

bool flags_bit(unsigned long word, unsigned bit)
{
	return word & (1ul << bit);
}

/* The handler thread: one run per request until it is told to stop. */
int irq_thread_main(void *data)
{
	auto *action = static_cast<irq_action *>(data);
	irq_desc *desc = irq_desc_lookup(action->irq);
	for (;;) {
		store_once(get_current()->run_state, u32(TASK_INTERRUPTIBLE));
		if (kthread_should_stop())
			break;
		if (!flags_bit(load_once(action->thread_flags), IRQTF_RUNTHREAD)) {
			schedule();
			continue;
		}
		store_once(get_current()->run_state, u32(TASK_RUNNING));
		(void)irq_thread_run_once(desc, action);
	}
	store_once(get_current()->run_state, u32(TASK_RUNNING));
	/* A run requested but never made still counts as active: drop it. */
	if (flags_bit(action->thread_flags, IRQTF_RUNTHREAD))
		(void)irq_thread_run_once(desc, action);
	return 0;
}

/* Starts the action's handler thread once the scheduler runs; 0 or -ENOMEM. */
int irq_thread_start(irq_action *action)
{
	if (!action->thread_fn || !irq_threads_possible())
		return 0;
	task_struct *t = kthread_create_on_node(irq_thread_main, action, -1, "irq/%u-%s",
						action->irq, action->name);
	if (is_error_ptr(t))
		return ptr_error(t);
	action->thread = t;
	(void)wake_up_process(t);
	return 0;
}

void irq_thread_stop(irq_action *action)
{
	if (action->thread)
		(void)kthread_stop_put(action->thread);
	action->thread = nullptr;
}

/* Oneshot finalisation after a thread run (descriptor lock held). */
void finalize_oneshot(irq_desc *desc, irq_action *action)
{
	if (!(desc->istate & IRQS_ONESHOT) || action->handler == irq_nested_primary_handler)
		return;
	if (flags_bit(action->thread_flags, IRQTF_RUNTHREAD))
		return;
	desc->threads_oneshot &= ~action->thread_mask;
	if (!desc->threads_oneshot && !(desc->common_state & IRQD_DISABLED) &&
	    (desc->common_state & IRQD_MASKED)) {
		if ((desc->data.chip->flags & IRQCHIP_EOI_THREADED) && desc->data.chip->irq_eoi)
			desc->data.chip->irq_eoi(&desc->data);
		irq_line_unmask(desc);
	}
}

/* Installs a filled action; 0 or a negative error. */
int setup_action(unsigned irq, irq_desc *desc, irq_action *na)
{
	const irq_chip *chip = desc->data.chip;
	if (chip == &no_irq_chip)
		return -ENOSYS;
	if (!(na->flags & IRQF_TRIGGER_MASK))
		na->flags |= desc->common_state & IRQ_TYPE_SENSE_MASK;
	if ((na->flags & IRQF_ONESHOT) && !na->thread_fn)
		WARN(true, "irq %u: oneshot requested without a thread function\n", irq);
	if (desc->status & IRQ_NESTED_THREAD) {
		if (!na->thread_fn)
			return -EINVAL;
		na->handler = irq_nested_primary_handler;
	}
	if (chip->flags & IRQCHIP_ONESHOT_SAFE)
		na->flags &= ~IRQF_ONESHOT;

	unsigned long flags;
	irq_desc_get_locked(irq, &flags, true);
	if (!desc->action && chip->irq_request_resources) {
		int ret = chip->irq_request_resources(&desc->data);
		if (ret) {
			pr_err("genirq: Failed to request resources for %s (irq %d) on irqchip "
			       "%s\n",
			       na->name, irq, chip->name);
			irq_desc_put_locked(desc, flags, true);
			return ret;
		}
	}

	irq_action **link = &desc->action;
	irq_action *old = *link;
	u32 thread_mask = 0;
	bool shared = false;
	int ret = 0;
	if (old) {
		if (desc->istate & IRQS_NMI) {
			pr_err("genirq: Invalid attempt to share NMI for %s (irq %d) on irqchip "
			       "%s.\n",
			       na->name, irq, chip->name);
			ret = -EINVAL;
			goto out;
		}
		u32 oldtype = (desc->common_state & IRQD_TYPE_SET)
				  ? desc->common_state & IRQ_TYPE_SENSE_MASK
				  : na->flags & IRQF_TRIGGER_MASK;
		if (!(desc->common_state & IRQD_TYPE_SET))
			desc->common_state |= oldtype | IRQD_TYPE_SET;
		if ((na->flags & IRQF_COND_ONESHOT) && (old->flags & IRQF_ONESHOT))
			na->flags |= IRQF_ONESHOT;
		if (!(old->flags & na->flags & IRQF_SHARED) ||
		    oldtype != (na->flags & IRQF_TRIGGER_MASK) ||
		    ((old->flags ^ na->flags) & (IRQF_PERCPU | IRQF_ONESHOT))) {
			if (!(na->flags & IRQF_PROBE_SHARED))
				pr_err("genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n",
				       irq, na->flags, na->name, old->flags, old->name);
			ret = -EBUSY;
			goto out;
		}
		do {
			thread_mask |= old->thread_mask;
			link = &old->next;
			old = *link;
		} while (old);
		shared = true;
	}

	if (na->flags & IRQF_ONESHOT) {
		if (thread_mask == ~0u) {
			ret = -EBUSY;
			goto out;
		}
		na->thread_mask = ~thread_mask & (thread_mask + 1); /* the lowest free bit */
	} else if (na->handler == irq_default_primary_handler &&
		   !(chip->flags & IRQCHIP_ONESHOT_SAFE)) {
		pr_err("genirq: Threaded irq requested with handler=NULL and !ONESHOT for %s "
		       "(irq %d)\n",
		       na->name, irq);
		ret = -EINVAL;
		goto out;
	}

	if (!shared) {
		if (na->flags & IRQF_TRIGGER_MASK) {
			ret = irq_apply_trigger(desc, na->flags & IRQF_TRIGGER_MASK);
			if (ret)
				goto out;
		}
		desc->common_state |= IRQD_ACTIVATED;
		desc->istate &=
		    ~(IRQS_AUTODETECT | IRQS_SPURIOUS_OFF | IRQS_ONESHOT | IRQS_WAITING);
		desc->common_state &= ~IRQD_IN_PROGRESS;
		if (na->flags & IRQF_PERCPU) {
			desc->status |= IRQ_PER_CPU;
			desc->common_state |= IRQD_PER_CPU;
			if (na->flags & IRQF_NO_DEBUG)
				desc->status |= IRQ_NO_DEBUG;
		}
		if (irq_debug_disabled())
			desc->status |= IRQ_NO_DEBUG;
		if (na->flags & IRQF_ONESHOT)
			desc->istate |= IRQS_ONESHOT;
		if (na->flags & IRQF_NOBALANCING) {
			desc->status |= IRQ_NO_BALANCING;
			desc->common_state |= IRQD_NO_BALANCING;
		}
		if (!(na->flags & IRQF_NO_AUTOEN) && !(desc->status & IRQ_NOAUTOEN))
			(void)irq_line_startup(desc, true, false);
		else
			WARN_ON_ONCE(na->flags & IRQF_SHARED);
	} else if ((na->flags & IRQF_TRIGGER_MASK) &&
		   (na->flags & IRQF_TRIGGER_MASK) != (desc->common_state & IRQ_TYPE_SENSE_MASK)) {
		pr_warn("irq %d uses trigger mode %u; requested %u\n", irq,
			desc->common_state & IRQ_TYPE_SENSE_MASK, na->flags & IRQF_TRIGGER_MASK);
	}

	*link = na;
	if (desc->istate & IRQS_SPURIOUS_OFF) {
		desc->istate &= ~IRQS_SPURIOUS_OFF;
		if (desc->depth && !--desc->depth)
			(void)irq_line_startup(desc, true, false);
	}
	irq_update_proc_visibility(desc);
out:
	if (ret && !desc->action && chip->irq_release_resources)
		chip->irq_release_resources(&desc->data);
	irq_desc_put_locked(desc, flags, true);
	return ret;
}

void synchronize_hardirq(irq_desc *desc)
{
	while (load_once(desc->common_state) & IRQD_IN_PROGRESS)
		cpu_relax();
}
} // namespace

extern "C" {
void irq_wake_action_thread(irq_desc *desc, irq_action *action)
{
	if (flags_bit(action->thread_flags, IRQTF_RUNTHREAD))
		return;
	action->thread_flags |= 1ul << IRQTF_RUNTHREAD;
	desc->threads_oneshot |= action->thread_mask;
	atomic_add(1, &desc->threads_active);
	if (action->thread)
		(void)wake_up_process(action->thread);
}

bool irq_thread_run_once(irq_desc *desc, irq_action *action)
{
	unsigned long flags = irq_desc_lock(desc);
	bool run = flags_bit(action->thread_flags, IRQTF_RUNTHREAD);
	action->thread_flags &= ~(1ul << IRQTF_RUNTHREAD);
	irq_desc_unlock(desc, flags);
	if (!run)
		return false;
	irqreturn_t ret = action->thread_fn(int(action->irq), action->dev_id);
	if (ret == IRQ_HANDLED)
		atomic_add(1, &desc->threads_handled);
	irq_desc_get_locked(desc->data.irq, &flags, true);
	while (desc->common_state & IRQD_IN_PROGRESS) {
		irq_desc_put_locked(desc, flags, true);
		cpu_relax();
		irq_desc_get_locked(desc->data.irq, &flags, true);
	}
	finalize_oneshot(desc, action);
	irq_desc_put_locked(desc, flags, true);
	atomic_sub(1, &desc->threads_active);
	return true;
}

int request_threaded_irq(unsigned irq, irq_handler_t handler, irq_handler_t thread_fn, u32 flags,
			 const char *name, void *dev_id)
{
	if (irq == IRQ_NOTCONNECTED)
		return -ENOTCONN;
	if (((flags & IRQF_SHARED) && !dev_id) ||
	    ((flags & IRQF_SHARED) && (flags & IRQF_NO_AUTOEN)) ||
	    (!(flags & IRQF_SHARED) && (flags & IRQF_COND_SUSPEND)) ||
	    ((flags & IRQF_NO_SUSPEND) && (flags & IRQF_COND_SUSPEND)))
		return -EINVAL;
	irq_desc *desc = irq_desc_lookup(irq);
	if (!desc || (desc->status & IRQ_NOREQUEST))
		return -EINVAL;
	if (WARN_ON(desc->status & IRQ_PER_CPU_DEVID))
		return -EINVAL;
	if (!handler) {
		if (!thread_fn)
			return -EINVAL;
		handler = irq_default_primary_handler;
	}
	auto *action = static_cast<irq_action *>(kzalloc(sizeof(irq_action), GFP_KERNEL));
	if (!action)
		return -ENOMEM;
	action->handler = handler;
	action->thread_fn = thread_fn;
	action->flags = flags;
	action->name = name;
	action->dev_id = dev_id;
	action->irq = irq;
	int ret = irq_thread_start(action);
	if (ret == 0)
		ret = setup_action(irq, desc, action);
	if (ret) {
		irq_thread_stop(action);
		kfree(action);
	}
	return ret;
}

int request_irq_either_context(unsigned irq, irq_handler_t handler, u32 flags, const char *name,
			       void *dev_id)
{
	irq_desc *desc = irq_desc_lookup(irq);
	if (!desc)
		return -EINVAL;
	if (desc->status & IRQ_NESTED_THREAD) {
		int ret = request_threaded_irq(irq, nullptr, handler, flags, name, dev_id);
		return ret ? ret : 1;
	}
	return request_threaded_irq(irq, handler, nullptr, flags | IRQF_COND_ONESHOT, name, dev_id);
}

const char *free_irq(unsigned irq, void *dev_id)
{
	irq_desc *desc = irq_desc_lookup(irq);
	if (!desc || WARN_ON(desc->status & IRQ_PER_CPU_DEVID))
		return nullptr;
	if (in_hardirq()) {
		WARN(true, "Trying to free IRQ %d from IRQ context!\n", irq);
		return nullptr;
	}
	unsigned long flags;
	irq_desc_get_locked(irq, &flags, true);
	irq_action **link = &desc->action;
	irq_action *action;
	for (;;) {
		action = *link;
		if (!action) {
			WARN(true, "Trying to free already-free IRQ %d\n", irq);
			irq_desc_put_locked(desc, flags, true);
			return nullptr;
		}
		if (action->dev_id == dev_id)
			break;
		link = &action->next;
	}
	*link = action->next;
	if (!desc->action) {
		desc->status &= ~IRQ_DISABLE_UNLAZY;
		irq_line_shutdown(desc);
	}
	irq_update_proc_visibility(desc);
	irq_desc_put_locked(desc, flags, true);
	synchronize_irq(irq);
	if (!desc->action && desc->data.chip->irq_release_resources) {
		irq_desc_get_locked(irq, &flags, true);
		desc->data.chip->irq_release_resources(&desc->data);
		irq_desc_put_locked(desc, flags, true);
	}
	irq_thread_stop(action);
	const char *name = action->name;
	kfree(action->secondary);
	kfree(action);
	return name;
}

void irq_wake_thread(unsigned irq, void *dev_id)
{
	unsigned long flags;
	irq_desc *desc = irq_desc_get_locked(irq, &flags, false);
	if (!desc)
		return;
	for (irq_action *a = desc->action; a; a = a->next)
		if (a->dev_id == dev_id) {
			if (a->thread_fn)
				irq_wake_action_thread(desc, a);
			break;
		}
	irq_desc_put_locked(desc, flags, false);
}

int disable_irq_nosync(unsigned irq)
{
	unsigned long flags;
	irq_desc *desc = irq_desc_get_locked(irq, &flags, true);
	if (!desc)
		return -EINVAL;
	if (!desc->depth++)
		irq_line_disable(desc);
	irq_desc_put_locked(desc, flags, true);
	return 0;
}

void disable_irq(unsigned irq)
{
	if (disable_irq_nosync(irq) == 0)
		synchronize_irq(irq);
}

void enable_irq(unsigned irq)
{
	unsigned long flags;
	irq_desc *desc = irq_desc_get_locked(irq, &flags, true);
	if (!desc)
		return;
	if (!desc->data.chip || desc->data.chip == &no_irq_chip) {
		WARN(true, "enable_irq before setup/request_irq: irq %u\n", irq);
	} else if (desc->depth == 0 || (desc->depth == 1 && (desc->istate & IRQS_SUSPENDED))) {
		WARN(true, "Unbalanced enable for IRQ %d\n", irq);
	} else if (desc->depth == 1) {
		desc->status |= IRQ_NOPROBE;
		(void)irq_line_startup(desc, true, true);
	} else {
		desc->depth--;
	}
	irq_desc_put_locked(desc, flags, true);
}

void synchronize_irq(unsigned irq)
{
	irq_desc *desc = irq_desc_lookup(irq);
	if (!desc)
		return;
	for (;;) {
		synchronize_hardirq(desc);
		unsigned long flags = irq_desc_lock(desc);
		bool busy = desc->common_state & IRQD_IN_PROGRESS;
		if (!busy && desc->data.chip->irq_get_state) {
			bool active = false;
			if (!desc->data.chip->irq_get_state(&desc->data, 0, &active))
				busy = active;
		}
		irq_desc_unlock(desc, flags);
		if (!busy)
			break;
	}
	/* Then every requested run of the handler threads. */
	while (atomic_read(&desc->threads_active) && irq_threads_possible())
		schedule();
}

int irq_set_irq_wake(unsigned irq, u32 on)
{
	unsigned long flags;
	irq_desc *desc = irq_desc_get_locked(irq, &flags, true);
	if (!desc)
		return -EINVAL;
	int ret = 0;
	const irq_chip *chip = desc->data.chip;
	if (desc->istate & IRQS_NMI) {
		ret = -EINVAL;
	} else if (on) {
		if (desc->wake_depth++ == 0) {
			if (!(chip->flags & IRQCHIP_SKIP_SET_WAKE))
				ret = chip->irq_set_wake ? chip->irq_set_wake(&desc->data, 1)
							 : -ENXIO;
			if (ret)
				desc->wake_depth = 0;
			else
				desc->common_state |= IRQD_WAKEUP_SET;
		}
	} else if (desc->wake_depth == 0) {
		WARN(true, "Unbalanced IRQ %d wake disable\n", irq);
	} else if (--desc->wake_depth == 0) {
		if (!(chip->flags & IRQCHIP_SKIP_SET_WAKE))
			ret = chip->irq_set_wake ? chip->irq_set_wake(&desc->data, 0) : -ENXIO;
		if (ret)
			desc->wake_depth = 1;
		else
			desc->common_state &= ~IRQD_WAKEUP_SET;
	}
	irq_desc_put_locked(desc, flags, true);
	return ret;
}
}
