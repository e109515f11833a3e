/*
 * Command time-outs: the host driver's own verdict first, then an abort
 * scheduled 10 ms later on the host's task-management queue; a command
 * whose abort fails, or that times out again, is handed to recovery with
 * a time-out status. Exactly one of the done path and this path owns a
 * command (its complete bit).
 */
#include <norva/blk_mq.h>
#include <norva/capability.h>
#include <norva/errno.h>
#include <norva/timer.h>
#include <norva/slab.h>
#include <norva/user_copy.h>
#include <norva/scsi_words.h>
#include <norva/jiffies.h>
#include <norva/printk.h>
#include <norva/scsi.h>
#include <norva/scsi_driver.h>

#include "scsi_internal.h"

namespace
{

void start_deadline(scsi_host *host)
{
	if (!host->last_reset && host->eh_deadline != -1)
		host->last_reset = jiffies;
}

bool may_retry(scsi_command *cmd)
{
	if (scsi_command_no_retry(cmd))
		return false;
	if (cmd->allowed != -1 && ++cmd->retries > cmd->allowed)
		return false;
	const scsi_host_type *t = cmd->device->host->hostt;
	return !t->eh_should_retry_cmd || t->eh_should_retry_cmd(cmd);
}

} // namespace

extern "C" {

bool scsi_host_eh_past_deadline(scsi_host *host)
{
	if (!host->last_reset || host->eh_deadline == -1)
		return false;
	return !time_before(jiffies, host->last_reset + unsigned(host->eh_deadline));
}

void scsi_eh_queue_command(scsi_command *cmd)
{
	scsi_host *host = cmd->device->host;
	unsigned long flags;
	spin_lock_irqsave(host->host_lock, flags);
	if (scsi_host_change_state(host, SHOST_RECOVERY))
		WARN_ON_ONCE(scsi_host_change_state(host, SHOST_CANCEL_RECOVERY));
	start_deadline(host);
	scsi_device *dev = cmd->device;
	if (!blk_rq_is_passthrough(scsi_command_to_rq(cmd)) && dev->upper && dev->upper->eh_reset)
		dev->upper->eh_reset(cmd);
	list_add_tail(&cmd->eh_entry, &host->eh_cmd_q);
	host->host_failed++;
	spin_unlock_irqrestore(host->host_lock, flags);
}

void scsi_eh_abort_work(work_item *work)
{
	scsi_command *cmd = record_of(work, scsi_command, abort_work.work);
	scsi_host *host = cmd->device->host;
	unsigned long flags;
	if (!scsi_host_eh_past_deadline(host) && host->hostt->eh_abort_handler &&
	    host->hostt->eh_abort_handler(cmd) == disp_success) {
		cmd->result = scsi_set_host_byte(cmd->result, hs_time_out);
		if (!scsi_host_eh_past_deadline(host)) {
			spin_lock_irqsave(host->host_lock, flags);
			list_del_init(&cmd->eh_entry);
			if (list_empty(&host->eh_abort_list) && list_empty(&host->eh_cmd_q) &&
			    host->eh_deadline != -1)
				host->last_reset = 0;
			spin_unlock_irqrestore(host->host_lock, flags);
			if (may_retry(cmd))
				scsi_command_requeue_eh_retry(cmd);
			else
				scsi_command_finish_eh(cmd);
			return;
		}
	}
	spin_lock_irqsave(host->host_lock, flags);
	list_del_init(&cmd->eh_entry);
	spin_unlock_irqrestore(host->host_lock, flags);
	scsi_eh_queue_command(cmd);
}

int scsi_command_timed_out(blk_request *rq)
{
	scsi_command *cmd = blk_rq_to_scsi_command(rq);
	scsi_device *dev = cmd->device;
	scsi_host *host = dev->host;
	atomic_inc(&dev->iotmo_cnt);
	start_deadline(host);
	if (host->hostt->eh_timed_out) {
		switch (host->hostt->eh_timed_out(cmd)) {
		case 0:
			return 0;
		case 1:
			return 1;
		default:
			break;
		}
	}
	if (test_and_set_bit(cmd_complete, &cmd->state))
		return 0;
	atomic_inc(&dev->iodone_cnt);
	if (host->hostt->eh_abort_handler && !(cmd->eh_eflags & eh_abort_scheduled)) {
		unsigned long flags;
		spin_lock_irqsave(host->host_lock, flags);
		start_deadline(host);
		list_add_tail(&cmd->eh_entry, &host->eh_abort_list);
		spin_unlock_irqrestore(host->host_lock, flags);
		cmd->eh_eflags |= eh_abort_scheduled;
		delayed_work_init(&cmd->abort_work, scsi_eh_abort_work);
		(void)queue_delayed_work(host->tmf_work_q, &cmd->abort_work, 10);
		return 0;
	}
	cmd->result = scsi_set_host_byte(cmd->result, hs_time_out);
	scsi_eh_queue_command(cmd);
	return 0;
}

} // extern "C"

namespace
{

void mark_device_reset(scsi_device *dev)
{
	dev->bits |= sdev_bit_was_reset | sdev_bit_expecting_ua;
}

/* Marks every device of the host on channel (and id, unless any_id). */
void mark_devices(scsi_host *host, unsigned channel, unsigned id, bool any_id)
{
	unsigned long flags;
	spin_lock_irqsave(host->host_lock, flags);
	scsi_device *dev;
	list_for_each_entry(dev, &host->devices, siblings)
	{
		if (dev->channel == channel && (any_id || dev->id == id))
			mark_device_reset(dev);
	}
	spin_unlock_irqrestore(host->host_lock, flags);
}

int try_reset(scsi_command *cmd, int step)
{
	scsi_device *dev = cmd->device;
	scsi_host *host = dev->host;
	const scsi_host_type *t = host->hostt;
	int (*hook)(scsi_command *) = step == SG_SCSI_RESET_DEVICE   ? t->eh_device_reset_handler
				      : step == SG_SCSI_RESET_TARGET ? t->eh_target_reset_handler
				      : step == SG_SCSI_RESET_BUS    ? t->eh_bus_reset_handler
								     : t->eh_host_reset_handler;
	if (!hook)
		return disp_failed;
	int disp = hook(cmd);
	if (disp != disp_success)
		return disp;
	switch (step) {
	case SG_SCSI_RESET_DEVICE:
		mark_device_reset(dev);
		break;
	case SG_SCSI_RESET_TARGET:
		mark_devices(host, dev->channel, dev->id, false);
		break;
	default:
		if (!(t->flags & SHT_SKIP_SETTLE_DELAY))
			msleep(10000);
		mark_devices(host, dev->channel, 0, true);
		break;
	}
	return disp;
}

} // namespace

extern "C" int scsi_reset_request(scsi_device *dev, int value)
{
	scsi_host *host = dev->host;
	unsigned size =
	    unsigned(sizeof(blk_request) + sizeof(scsi_command) + host->hostt->cmd_size);
	auto *rq = static_cast<blk_request *>(kzalloc(size, GFP_KERNEL));
	if (!rq)
		return -EIO;
	scsi_command *cmd = blk_rq_to_scsi_command(rq);
	cmd->device = dev;
	cmd->submitter = submitted_by_reset_ioctl;
	cmd->flags = cf_last;
	cmd->cmd_len = 0;
	cmd->sc_data_direction = 0; /* both ways */
	INIT_LIST_HEAD(&cmd->eh_entry);
	unsigned long flags;
	spin_lock_irqsave(host->host_lock, flags);
	host->flags |= SHOST_FLAG_TMF_IN_PROGRESS;
	spin_unlock_irqrestore(host->host_lock, flags);

	/* The steps from weakest to strongest, each failure escalating. */
	static const int ladder[] = {SG_SCSI_RESET_DEVICE, SG_SCSI_RESET_TARGET, SG_SCSI_RESET_BUS,
				     SG_SCSI_RESET_HOST};
	bool escalate = !(value & SG_SCSI_RESET_NO_ESCALATE);
	int step = value & ~SG_SCSI_RESET_NO_ESCALATE;
	int result = -EIO;
	if (step == SG_SCSI_RESET_NOTHING) {
		result = 0;
	} else {
		unsigned first = 4;
		for (unsigned i = 0; i < 4; i++)
			if (ladder[i] == step)
				first = i;
		for (unsigned i = first; i < 4; i++) {
			if (try_reset(cmd, ladder[i]) == disp_success) {
				result = 0;
				break;
			}
			if (!escalate)
				break;
		}
	}

	spin_lock_irqsave(host->host_lock, flags);
	host->flags &= ~SHOST_FLAG_TMF_IN_PROGRESS;
	spin_unlock_irqrestore(host->host_lock, flags);
	wake_up(&host->host_wait);
	scsi_device *d;
	list_for_each_entry(d, &host->devices, siblings)
	{
		blk_mq_run_hw_queues(d->request_queue, true);
	}
	kfree(rq);
	return result;
}

extern "C" int scsi_reset_request_ioctl(scsi_device *dev, const void *arg)
{
	if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO))
		return -EACCES;
	int value;
	if (_copy_from_user(&value, arg, sizeof(value)))
		return -EFAULT;
	if (scsi_host_pm_get(dev->host) < 0)
		return -EIO;
	int result = scsi_reset_request(dev, value);
	scsi_host_pm_put(dev->host);
	return result;
}
