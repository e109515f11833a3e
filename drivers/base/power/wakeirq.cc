/*
 * Wake interrupts: a device's wake line, either its normal interrupt or
 * a dedicated line requested disabled, that runtime suspend enables (before
 * the suspend callback, or after a successful one in reverse mode) and
 * runtime resume disables, and that is armed as a system wakeup interrupt
 * around the noirq sleep phases.
 */
#include <norva/bug.h>
#include <norva/device.h>
#include <norva/errno.h>
#include <norva/interrupt.h>
#include <norva/irq.h>
#include <norva/pm_wakeirq.h>
#include <norva/slab.h>
#include <norva/sprintf.h>

#include "power_internal.h"

namespace
{
// Ties a wake interrupt to a device and switches it as the device suspends and resumes. A setter
// allocates a record and attaches it to the device under the power lock, and clearing detaches and
// frees it. The runtime helpers act on dedicated lines alone and track them in the record's status
// bits, while arming and disarming for system sleep apply to both kinds. The status bits also keep
// enable and disable calls on a line paired.
constinit bool attach_warned = false;

// A line marked for system wakeup, as dev_wake_irq_arm marks it, reports a wakeup event; otherwise
// the interrupt resumes the device at runtime. A failed resume is only logged, and the interrupt
// still counts as handled.
irqreturn_t dev_wake_irq_thread(int irq, void *cookie)
{
	auto *wirq = static_cast<wake_irq_record *>(cookie);
	irq_desc *desc = irq_desc_lookup(unsigned(irq));
	if (desc && (desc->common_state & IRQD_WAKEUP_SET)) {
		pm_wakeup_dev_event(wirq->dev, 0, false);
		return IRQ_HANDLED;
	}
	int r = pm_runtime_resume_with_flags(wirq->dev, 0);
	if (r < 0)
		dev_warn(wirq->dev, "wake IRQ with no resume: %i\n", r);
	return IRQ_HANDLED;
}

// A record made by dev_wake_irq_set has no status bits and yields null here, so runtime suspend
// and resume leave a normal interrupt alone.
wake_irq_record *dedicated(device *dev)
{
	wake_irq_record *w = dev->power.wake_irq;
	return w && (w->status & WAKE_IRQ_DEDICATED_MASK) ? w : nullptr;
}
} // namespace

extern "C" {

// A device holds one record at a time. On success the record belongs to the device until
// dev_wake_irq_clear; on failure the caller still owns it and must free it.
int dev_wake_irq_attach(device *dev, wake_irq_record *wirq)
{
	if (!dev || !wirq)
		return -EINVAL;
	unsigned long irq = pm_lock_irqsave(dev);
	if (dev->power.wake_irq) {
		pm_unlock_irqrestore(dev, irq);
		// The flag is shared by all devices, so only the first duplicate prints a warning, and it
		// does so after the lock is dropped.
		if (!attach_warned) {
			attach_warned = true;
			WARN(1, "%s %s: wake irq already initialized\n",
			     dev->driver ? dev->driver->name : "", dev_name(dev));
		}
		return -EEXIST;
	}
	dev->power.wake_irq = wirq;
	device_wakeup_attach_wake_irq(dev, wirq);
	pm_unlock_irqrestore(dev, irq);
	return 0;
}

int dev_wake_irq_set(device *dev, int irq)
{
	if (irq < 0)
		return -EINVAL;
	auto *wirq = static_cast<wake_irq_record *>(kzalloc(sizeof(wake_irq_record), GFP_KERNEL));
	if (!wirq)
		return -ENOMEM;
	wirq->dev = dev;
	wirq->irq = u32(irq);
	int err = dev_wake_irq_attach(dev, wirq);
	if (err)
		kfree(wirq);
	return err;
}

int dev_wake_irq_set_dedicated(device *dev, int irq)
{
	if (irq < 0)
		return -EINVAL;
	auto *wirq = static_cast<wake_irq_record *>(kzalloc(sizeof(wake_irq_record), GFP_KERNEL));
	if (!wirq)
		return -ENOMEM;
	char *name = kasprintf(GFP_KERNEL, "%s:wakeup", dev_name(dev));
	if (!name) {
		kfree(wirq);
		return -ENOMEM;
	}
	wirq->name = name;
	wirq->dev = dev;
	wirq->irq = u32(irq);
	irq_modify_status(unsigned(irq), 0, IRQ_DISABLE_UNLAZY);
	// With no primary handler, IRQF_ONESHOT keeps the line masked until the thread has finished.
	// IRQF_NO_AUTOEN leaves it disabled until a helper below enables it.
	int err = request_threaded_irq(unsigned(irq), nullptr, dev_wake_irq_thread,
				       IRQF_ONESHOT | IRQF_NO_AUTOEN, name, wirq);
	if (!err) {
		err = dev_wake_irq_attach(dev, wirq);
		// The interrupt has to go before the name and the record are freed, since it refers to
		// both.
		if (err)
			(void)free_irq(unsigned(irq), wirq);
	}
	if (err) {
		kfree(name);
		kfree(wirq);
		return err;
	}
	wirq->status = WAKE_IRQ_DEDICATED_ALLOCATED;
	return 0;
}

void dev_wake_irq_clear(device *dev)
{
	unsigned long irq = pm_lock_irqsave(dev);
	wake_irq_record *wirq = dev->power.wake_irq;
	if (!wirq) {
		pm_unlock_irqrestore(dev, irq);
		return;
	}
	device_wakeup_detach_wake_irq(dev);
	dev->power.wake_irq = nullptr;
	// free_irq can sleep while it waits for a running handler, so it must come after the unlock.
	// The record is freed last because that handler uses it as its cookie.
	pm_unlock_irqrestore(dev, irq);
	if (wirq->status & WAKE_IRQ_DEDICATED_ALLOCATED) {
		(void)free_irq(wirq->irq, wirq);
		wirq->status &= ~WAKE_IRQ_DEDICATED_MASK;
	}
	kfree(wirq->name);
	kfree(wirq);
}

void dev_wake_irq_enable_check(device *dev, bool can_change)
{
	wake_irq_record *wirq = dedicated(dev);
	if (!wirq)
		return;
	if (!(wirq->status & WAKE_IRQ_DEDICATED_MANAGED)) {
		// Management starts with the first call that may change the state; until then calls
		// without that right do nothing.
		if (!can_change)
			return;
		wirq->status |= WAKE_IRQ_DEDICATED_MANAGED;
	}
	/* Reverse mode waits for the suspend to succeed. */
	if (can_change && (wirq->status & WAKE_IRQ_DEDICATED_REVERSE))
		return;
	wirq->status |= WAKE_IRQ_DEDICATED_ENABLED;
	enable_irq(wirq->irq);
}

void dev_wake_irq_disable_check(device *dev, bool cond_disable)
{
	wake_irq_record *wirq = dedicated(dev);
	if (!wirq)
		return;
	// In reverse mode a conditional disable leaves the line as it is.
	if (cond_disable && (wirq->status & WAKE_IRQ_DEDICATED_REVERSE))
		return;
	// The nosync variant matters: the resume may run in this line's own handler thread, and
	// waiting for that handler to finish would deadlock.
	if (wirq->status & WAKE_IRQ_DEDICATED_MANAGED) {
		wirq->status &= ~WAKE_IRQ_DEDICATED_ENABLED;
		(void)disable_irq_nosync(wirq->irq);
	}
}

void dev_wake_irq_enable_complete(device *dev)
{
	wake_irq_record *wirq = dedicated(dev);
	if (!wirq)
		return;
	constexpr u32 both = WAKE_IRQ_DEDICATED_MANAGED | WAKE_IRQ_DEDICATED_REVERSE;
	if ((wirq->status & both) == both) {
		enable_irq(wirq->irq);
		wirq->status |= WAKE_IRQ_DEDICATED_ENABLED;
	}
}

void dev_wake_irq_arm(wake_irq_record *wirq)
{
	if (!wirq || !device_may_wakeup(wirq->dev))
		return;
	// A dedicated line that runtime suspend left disabled is enabled just for the sleep. ENABLED
	// stays clear on purpose, so dev_wake_irq_disarm sees the same condition and disables the line
	// again.
	if ((wirq->status & WAKE_IRQ_DEDICATED_ALLOCATED) &&
	    !(wirq->status & WAKE_IRQ_DEDICATED_ENABLED))
		enable_irq(wirq->irq);
	(void)irq_set_irq_wake(wirq->irq, 1);
}

void dev_wake_irq_disarm(wake_irq_record *wirq)
{
	if (!wirq || !device_may_wakeup(wirq->dev))
		return;
	(void)irq_set_irq_wake(wirq->irq, 0);
	if ((wirq->status & WAKE_IRQ_DEDICATED_ALLOCATED) &&
	    !(wirq->status & WAKE_IRQ_DEDICATED_ENABLED))
		(void)disable_irq_nosync(wirq->irq);
}

} // extern "C"
