/*
 * Runtime power management of a request queue: before its device
 * suspends the queue must be idle and admit only power-management
 * requests; after it resumes normal requests flow again, and the device
 * is asked to autosuspend once idle. The hooks do nothing until a device
 * is set for the queue.
 */
#include <norva/blk_mq.h>
#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/percpu-refcount.h>
#include <norva/pm_runtime.h>
#include <norva/spinlock.h>
#include <norva/timekeeping.h>

extern "C" {

void blk_pm_runtime_init(request_queue *q, device *dev)
{
	q->pm_device = dev;
	q->pm_status = QUEUE_PM_ACTIVE;
	/* Autosuspend stays off until user space sets a delay. */
	pm_runtime_set_autosuspend_delay(dev, -1);
	pm_runtime_set_use_autosuspend(dev, true);
}

int blk_pre_runtime_suspend(request_queue *q)
{
	if (!q->pm_device)
		return 0;
	WARN_ON_ONCE(q->pm_status != QUEUE_PM_ACTIVE);
	unsigned long flags;
	spin_lock_irqsave(&q->queue_lock, flags);
	q->pm_status = QUEUE_PM_SUSPENDING;
	spin_unlock_irqrestore(&q->queue_lock, flags);

	/* Only power-management requests from here; is anything in flight or entering? */
	blk_pm_only_set(q);
	blk_queue_freeze_start(q);
	percpu_ref_to_atomic_wait(&q->usage);
	int ret = percpu_ref_counts_zero(&q->usage) ? 0 : -EBUSY;
	blk_mq_unfreeze_queue_nomemrestore(q);

	if (ret) {
		spin_lock_irqsave(&q->queue_lock, flags);
		q->pm_status = QUEUE_PM_ACTIVE;
		pm_runtime_mark_busy(q->pm_device);
		spin_unlock_irqrestore(&q->queue_lock, flags);
		blk_pm_only_clear(q);
	}
	return ret;
}

void blk_post_runtime_suspend(request_queue *q, int err)
{
	if (!q->pm_device)
		return;
	unsigned long flags;
	spin_lock_irqsave(&q->queue_lock, flags);
	if (!err) {
		q->pm_status = QUEUE_PM_SUSPENDED;
	} else {
		q->pm_status = QUEUE_PM_ACTIVE;
		pm_runtime_mark_busy(q->pm_device);
	}
	spin_unlock_irqrestore(&q->queue_lock, flags);
	if (err)
		blk_pm_only_clear(q);
}

void blk_pre_runtime_resume(request_queue *q)
{
	if (!q->pm_device)
		return;
	unsigned long flags;
	spin_lock_irqsave(&q->queue_lock, flags);
	if (q->pm_status == QUEUE_PM_SUSPENDED)
		q->pm_status = QUEUE_PM_RESUMING;
	spin_unlock_irqrestore(&q->queue_lock, flags);
}

void blk_post_runtime_resume(request_queue *q)
{
	if (!q->pm_device)
		return;
	unsigned long flags;
	spin_lock_irqsave(&q->queue_lock, flags);
	int old = q->pm_status;
	q->pm_status = QUEUE_PM_ACTIVE;
	pm_runtime_mark_busy(q->pm_device);
	(void)__pm_runtime_suspend(q->pm_device, PM_RT_AUTO | PM_RT_ASYNC);
	spin_unlock_irqrestore(&q->queue_lock, flags);
	if (old == QUEUE_PM_RESUMING)
		blk_pm_only_clear(q);
}
}
