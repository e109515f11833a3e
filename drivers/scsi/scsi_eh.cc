/*
 * Command time-outs: the host driver's own verdict first, then an abort
 * scheduled 10 ms later on the host's task-management queue; a command
 * whose abort fails, or that times out again, is handed to recovery with
 * a time-out status. Exactly one of the done path and this path owns a
 * command (its complete bit).
 */
#include <norva/blk_mq.h>
#include <norva/capability.h>
#include <norva/completion.h>
#include <norva/mm.h>
#include <norva/scatterlist.h>
#include <norva/string.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/timer.h>
#include <norva/slab.h>
#include <norva/user_copy.h>
#include <norva/scsi_words.h>
#include <norva/jiffies.h>
#include <norva/kthread.h>
#include <norva/sched.h>
#include <norva/printk.h>
#include <norva/scsi.h>
#include <norva/scsi_driver.h>

#include "scsi_internal.h"

namespace
{

// Starts the recovery clock unless it runs already. A last_reset of 0 means stopped and an
// eh_deadline of -1 means no limit. An earlier start is kept, so the limit counts from the first
// time-out and not from the latest one.
void start_deadline(scsi_host *host)
{
	if (!host->last_reset && host->eh_deadline != -1)
		host->last_reset = jiffies;
}

// Charges a retry as a side effect, so call it once for each decision. With allowed at 5, five
// calls can pass and the sixth is refused, because retries is then 6. An allowed of -1 sets no
// limit and leaves the counter alone.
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

// With last_reset at 1000 and eh_deadline at 500, this is false up to jiffies 1499 and true from
// 1500 on. time_before keeps the comparison right when jiffies wraps.
bool scsi_host_eh_past_deadline(scsi_host *host)
{
	if (!host->last_reset || host->eh_deadline == -1)
		return false;
	return !time_before(jiffies, host->last_reset + unsigned(host->eh_deadline));
}

// Hands a command to the error-handler thread. The caller must have unlinked eh_entry from other
// lists, since the same link is used for eh_cmd_q here.
void scsi_eh_queue_command(scsi_command *cmd)
{
	scsi_host *host = cmd->device->host;
	unsigned long flags;
	spin_lock_irqsave(host->host_lock, flags);
	// A host that cannot change to SHOST_RECOVERY is tried with SHOST_CANCEL_RECOVERY. If that
	// fails too there is a warning, and the command is still queued.
	if (scsi_host_change_state(host, SHOST_RECOVERY))
		WARN_ON_ONCE(scsi_host_change_state(host, SHOST_CANCEL_RECOVERY));
	start_deadline(host);
	scsi_device *dev = cmd->device;
	if (!blk_rq_is_passthrough(scsi_command_to_rq(cmd)) && dev->upper && dev->upper->eh_reset)
		dev->upper->eh_reset(cmd);
	list_add_tail(&cmd->eh_entry, &host->eh_cmd_q);
	spin_unlock_irqrestore(host->host_lock, flags);
	// Counted after it is on eh_cmd_q, so a thread that wakes on the new count finds the command
	// there.
	scsi_eh_count_failed(cmd);
}

/*
 * One more failed command; the thread wakes once every command in flight has
 * failed. The count waits for a grace period, so that every path that tests
 * for recovery inside an RCU read section has seen the host's new state
 * before the thread compares the counts.
 */
void scsi_eh_count_failed(scsi_command *cmd)
{
	call_rcu(&cmd->rcu, [](rcu_callback *head) {
		scsi_host *host = record_of(head, scsi_command, rcu)->device->host;
		unsigned long flags;
		spin_lock_irqsave(host->host_lock, flags);
		host->host_failed++;
		scsi_eh_thread_wake(host);
		spin_unlock_irqrestore(host->host_lock, flags);
	});
}

void scsi_eh_thread_wake(scsi_host *host)
{
	if (host->ehandler && scsi_eh_thread_has_work(host))
		wake_up(&host->eh_wait);
}

// Failed and busy commands must be equal in number: with 3 busy and 2 failed the thread goes on
// waiting for the third. Recovery requested through host_eh_scheduled with no failed command needs
// a busy count of 0.
bool scsi_eh_thread_has_work(const scsi_host *host)
{
	return (host->host_failed || host->host_eh_scheduled) &&
	       host->host_failed == unsigned(scsi_host_count_busy(host));
}

// Thread body: sleeps on eh_wait until scsi_eh_thread_has_work holds, then does one scsi_eh_run,
// with a power reference on the host unless eh_noresume is set.
int scsi_eh_thread(void *data)
{
	auto *host = static_cast<scsi_host *>(data);
	while (!kthread_should_stop()) {
		{
			wait_entry w;
			// The thread is on the wait queue before it tests for work. A wake that arrives
			// between the test and schedule_timeout then makes the sleep return at once and is not
			// lost.
			init_wait_entry(&w, 0);
			(void)prepare_to_wait_event(&host->eh_wait, &w, TASK_INTERRUPTIBLE);
			if (!scsi_eh_thread_has_work(host) && !kthread_should_stop())
				(void)schedule_timeout(SCHEDULE_TIMEOUT_INFINITE);
			finish_wait(&host->eh_wait, &w);
		}
		if (kthread_should_stop())
			break;
		if (!scsi_eh_thread_has_work(host))
			continue;
		/* A host that cannot be resumed waits for the next wake. */
		bool resume = !host->eh_noresume;
		if (resume && scsi_host_pm_get(host) < 0)
			continue;
		scsi_eh_run(host);
		if (resume)
			scsi_host_pm_put(host);
	}
	// scsi_eh_thread_wake tests this pointer, so later failures do not try to wake a thread that
	// has ended.
	host->ehandler = nullptr;
	return 0;
}

// The delayed abort of a timed-out command. When the abort succeeds within the deadline, the
// command is retried or finished here and the host stays out of recovery; otherwise it goes to the
// error-handler thread.
void scsi_eh_abort_work(work_item *work)
{
	scsi_command *cmd = record_of(work, scsi_command, abort_work.work);
	scsi_host *host = cmd->device->host;
	unsigned long flags;
	// The deadline is tested before the abort and again after it, because the driver's handler may
	// itself use up the time that is left.
	if (!scsi_host_eh_past_deadline(host) && host->hostt->eh_abort_handler &&
	    host->hostt->eh_abort_handler(cmd) == disp_success) {
		// Set before the second deadline test, so that a command which is aborted too late still
		// enters recovery with the time-out status.
		cmd->result = scsi_set_host_byte(cmd->result, hs_time_out);
		if (!scsi_host_eh_past_deadline(host)) {
			spin_lock_irqsave(host->host_lock, flags);
			list_del_init(&cmd->eh_entry);
			// The clock stops only when no other abort is pending and nothing waits for recovery;
			// otherwise the remaining commands would get a fresh deadline.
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
	// eh_entry still links the command into eh_abort_list. It has to come off before
	// scsi_eh_queue_command adds the same link to eh_cmd_q, or both lists would be corrupted.
	list_del_init(&cmd->eh_entry);
	spin_unlock_irqrestore(host->host_lock, flags);
	scsi_eh_queue_command(cmd);
}

// Answers 0 and 1 of the driver's eh_timed_out are passed back unchanged, and the command is left
// alone. Other answers lead to the scheduled abort or straight to recovery, both of which return
// 0.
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
	// Claims the command against a completion that arrives at the same time. If the bit was
	// already set, the done path owns the command and nothing more may be touched here.
	if (test_and_set_bit(cmd_complete, &cmd->state))
		return 0;
	atomic_inc(&dev->iodone_cnt);
	// One abort per command: if the flag is still set when it times out again, or the driver has
	// no abort handler, the command goes directly to recovery.
	if (host->hostt->eh_abort_handler && !(cmd->eh_eflags & eh_abort_scheduled)) {
		unsigned long flags;
		spin_lock_irqsave(host->host_lock, flags);
		start_deadline(host);
		// The entry on eh_abort_list keeps the recovery clock running while the abort is pending,
		// since scsi_eh_abort_work tests that list before it clears last_reset.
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

void scsi_mark_device_reset(scsi_device *dev)
{
	// relock_doors later looks for the was-reset bit to find units whose door lock has to be
	// renewed.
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
			scsi_mark_device_reset(dev);
	}
	spin_unlock_irqrestore(host->host_lock, flags);
}

// Runs the driver's hook for one kind of reset. A missing hook counts as disp_failed, so callers
// move on to the next stronger reset. Devices are marked only after disp_success; other answers,
// disp_fast_io_fail included, are returned without marks.
int try_reset(scsi_command *cmd, int step)
{
	scsi_device *dev = cmd->device;
	scsi_host *host = dev->host;
	const scsi_host_type *t = host->hostt;
	int (*hook)(scsi_command *) = step == reset_device   ? t->eh_device_reset_handler
				      : step == reset_target ? t->eh_target_reset_handler
				      : step == reset_bus    ? t->eh_bus_reset_handler
							     : t->eh_host_reset_handler;
	if (!hook)
		return disp_failed;
	int disp = hook(cmd);
	if (disp != disp_success)
		return disp;
	switch (step) {
	case reset_device:
		scsi_mark_device_reset(dev);
		break;
	case reset_target:
		mark_devices(host, dev->channel, dev->id, false);
		break;
	default:
		// Bus and host resets wait ten seconds for the devices to settle, unless the driver sets
		// SHT_SKIP_SETTLE_DELAY. The caller must be able to sleep.
		if (!(t->flags & SHT_SKIP_SETTLE_DELAY))
			msleep(10000);
		mark_devices(host, dev->channel, 0, true);
		break;
	}
	return disp;
}

int scsi_eh_try_device_reset(scsi_command *cmd)
{
	return try_reset(cmd, reset_device);
}

int scsi_eh_try_target_reset(scsi_command *cmd)
{
	return try_reset(cmd, reset_target);
}

int scsi_eh_try_bus_reset(scsi_command *cmd)
{
	return try_reset(cmd, reset_bus);
}

int scsi_eh_try_host_reset(scsi_command *cmd)
{
	return try_reset(cmd, reset_host);
}

/* The resets from the weakest up, by reset-request value. */
struct reset_step {
	int value;
	int (*attempt)(scsi_command *cmd);
};
// The order matters: scsi_reset_request looks up its starting row and escalates by counting the
// index up.
constexpr reset_step reset_ladder[] = {{reset_device, scsi_eh_try_device_reset},
				       {reset_target, scsi_eh_try_target_reset},
				       {reset_bus, scsi_eh_try_bus_reset},
				       {reset_host, scsi_eh_try_host_reset}};

} // namespace

// Performs a reset asked for from outside the error handler, with a made-up command, because the
// driver hooks take one. Returns 0 when a step succeeds or reset_nothing was asked for, otherwise
// -EIO, also when memory runs out.
extern "C" int scsi_reset_request(scsi_device *dev, int value)
{
	scsi_host *host = dev->host;
	// One zeroed block holds the request, the command record and the cmd_size bytes of driver
	// data, so one kfree of rq releases it.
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
	bool escalate = !(value & reset_no_escalate);
	int step = value & ~reset_no_escalate;
	int result = -EIO;
	if (step == reset_nothing) {
		result = 0;
	} else {
		// The value 4 stands for "not found": an unknown step leaves it unchanged, the second loop
		// does not run and the result stays -EIO. A request for reset_target starts at index 1
		// and, while it fails, goes on to 2 (bus) and 3 (host).
		unsigned first = 4;
		for (unsigned i = 0; i < 4; i++)
			if (reset_ladder[i].value == step)
				first = i;
		for (unsigned i = first; i < 4; i++) {
			// Only disp_success ends the climb with 0. A disp_fast_io_fail counts as a failure
			// here, unlike in the recovery steps below.
			if (reset_ladder[i].attempt(cmd) == disp_success) {
				result = 0;
				break;
			}
			if (!escalate)
				break;
		}
	}

	spin_lock_irqsave(host->host_lock, flags);
	// Cleared before the wake-up, so that sleepers on host_wait see the new state when they test
	// it.
	host->flags &= ~SHOST_FLAG_TMF_IN_PROGRESS;
	spin_unlock_irqrestore(host->host_lock, flags);
	wake_up(&host->host_wait);
	/*
	 * Every device queue runs again, its requeue list included: what was
	 * retried or refused during recovery waits there, not kicked.
	 */
	scsi_device *d;
	list_for_each_entry(d, &host->devices, siblings)
	{
		blk_mq_requeue_kick(d->request_queue);
		blk_mq_run_hw_queues(d->request_queue, true);
	}
	kfree(rq);
	return result;
}

// Both capabilities are required. The value is copied in before the host is resumed, so a bad
// pointer needs no power reference to be dropped again.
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

/* ---- Recovery of a host whose failed commands have all come back ---- */

namespace
{

// What scsi_eh_send_command overwrites in a failed command and puts back afterwards. The
// scatterlist is not saved state: it describes the sense buffer while a REQUEST SENSE runs and
// lives here so that it lasts as long as that command.
struct saved_command {
	u16 cmd_len;
	u8 direction;
	scsi_data_buffer sdb;
	int result;
	unsigned resid;
	unsigned underflow;
	u32 eh_eflags;
	u8 submitter;
	u8 cmnd[SCSI_MAX_CDB];
	scatterlist sense_sg;
};

// Reduces the outcome of an error-handler command to disp_success, disp_retry or disp_failed, the
// three answers its callers handle. A requeue becomes a retry, and other verdicts on the sense
// data become failures.
int judge_eh_command(scsi_command *cmd)
{
	int result = cmd->result;
	u8 host_byte = scsi_host_byte(result);
	// A host byte other than hs_reset means the transport failed, so the status byte is not looked
	// at. After hs_reset the sense data decides.
	if (host_byte && host_byte != hs_reset)
		return disp_failed;
	u8 status = scsi_status_byte(result);
	if (host_byte == hs_reset || status == SAM_STAT_CHECK_CONDITION) {
		int d = scsi_sense_check(cmd);
		if (d == disp_requeue)
			return disp_retry;
		return d == disp_retry || d == disp_success || d == disp_failed ? d : disp_failed;
	}
	switch (status) {
	case SAM_STAT_GOOD: {
		scsi_sense_summary s;
		// Sense data can come with a good status. It goes through scsi_sense_check for that
		// function's own handling, and the verdict is dropped because the command did succeed.
		if (scsi_normalize_sense(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, &s))
			(void)scsi_sense_check(cmd);
		return disp_success;
	}
	case SAM_STAT_COMMAND_TERMINATED:
	case SAM_STAT_CONDITION_MET:
	case SAM_STAT_INTERMEDIATE:
	case SAM_STAT_INTERMEDIATE_CONDITION_MET:
		return disp_success;
	case SAM_STAT_RESERVATION_CONFLICT:
		// Opcode 0x00 is TEST UNIT READY: a reservation conflict shows that the device answers,
		// which is what that probe asks. For other commands it is a failure.
		return cmd->cmnd[0] == 0x00 ? disp_success : disp_failed;
	case SAM_STAT_TASK_SET_FULL:
		scsi_device_handle_queue_full(cmd->device);
		return disp_retry;
	case SAM_STAT_BUSY:
		return disp_retry;
	default:
		return disp_failed;
	}
}

/* Runs a command of the error handler in a failed command's record. */
int scsi_eh_send_command(scsi_command *cmd, const u8 *cdb, unsigned timeout, unsigned sense_bytes)
{
	scsi_device *dev = cmd->device;
	scsi_host *host = dev->host;
	saved_command saved;
	// The failed command's record is borrowed, so its fields are saved first. The sense buffer is
	// not among them: what REQUEST SENSE puts there is meant to stay for the caller.
	saved.cmd_len = cmd->cmd_len;
	saved.direction = cmd->sc_data_direction;
	saved.sdb = cmd->sdb;
	saved.result = cmd->result;
	saved.resid = cmd->resid_len;
	saved.underflow = cmd->underflow;
	saved.eh_eflags = cmd->eh_eflags;
	saved.submitter = cmd->submitter;
	memcpy(saved.cmnd, cmd->cmnd, sizeof(saved.cmnd));

	memset(cmd->cmnd, 0, sizeof(cmd->cmnd));
	// A non-zero sense_bytes builds a REQUEST SENSE into the command's own sense buffer and
	// ignores cdb, which may then be null. Otherwise cdb is sent without a data phase.
	if (sense_bytes) {
		unsigned n =
		    sense_bytes < SCSI_SENSE_BUFFERSIZE ? sense_bytes : SCSI_SENSE_BUFFERSIZE;
		const u8 request_sense[6] = {0x03, 0, 0, 0, u8(n), 0};
		memcpy(cmd->cmnd, request_sense, 6);
		memset(&saved.sense_sg, 0, sizeof(saved.sense_sg));
		auto addr = reinterpret_cast<uintptr_t>(cmd->sense_buffer);
		// One segment needs the page and the offset in it: with 4096-byte pages an address ending
		// in 0x1240 gives the offset 0x240.
		sg_set_page(&saved.sense_sg, virt_to_page(cmd->sense_buffer), n,
			    unsigned(addr & (PAGE_SIZE - 1)));
		sg_mark_end(&saved.sense_sg);
		cmd->sdb = {&saved.sense_sg, 1, 1, n};
		cmd->sc_data_direction = DMA_FROM_DEVICE;
	} else {
		cmd->sdb = {};
		cmd->sc_data_direction = DMA_NONE;
		memcpy(cmd->cmnd, cdb, scsi_command_size(cdb));
	}
	cmd->cmd_len = u16(scsi_command_size(cmd->cmnd));
	// For these levels the top three bits of byte 1 carry the LUN: LUN 3 gives 0x60, and the low
	// five bits of the command are kept.
	if (dev->scsi_level >= 1 && dev->scsi_level <= 3)
		cmd->cmnd[1] = u8((cmd->cmnd[1] & 0x1f) | ((dev->lun << 5) & 0xe0));
	cmd->result = 0;
	cmd->resid_len = 0;
	cmd->underflow = 0;
	if (sense_bytes)
		memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);

	completion done;
	completion_init(&done);
	// Published before queuecommand, because the command may complete before that call returns.
	// The completion is on this stack, so the pointer is cleared again before the function
	// returns.
	host->eh_action = &done;
	cmd->submitter = submitted_by_eh;
	cmd->flags |= cf_last;
	int disp = disp_failed;
	// Held over the state test and queuecommand, so that a state change made under this mutex
	// cannot fall between the two.
	mutex_lock(&dev->state_mutex);
	int refused = dev->sdev_state == SDEV_BLOCK ? 1 : host->hostt->queuecommand(host, cmd);
	mutex_unlock(&dev->state_mutex);
	if (!refused) {
		// A refused command and one that times out both leave disp at disp_failed. After a
		// time-out the driver is asked to abort, and its answer does not alter the result.
		if (wait_for_completion_timeout(&done, timeout))
			disp = judge_eh_command(cmd);
		else if (host->hostt->eh_abort_handler)
			(void)host->hostt->eh_abort_handler(cmd);
	}
	host->eh_action = nullptr;
	cmd->cmd_len = saved.cmd_len;
	cmd->sc_data_direction = saved.direction;
	cmd->sdb = saved.sdb;
	cmd->result = saved.result;
	cmd->resid_len = saved.resid;
	cmd->underflow = saved.underflow;
	cmd->eh_eflags = saved.eh_eflags;
	cmd->submitter = saved.submitter;
	memcpy(cmd->cmnd, saved.cmnd, sizeof(saved.cmnd));
	return disp;
}

// Tells whether the device answers. A retry verdict leads to one more try, and a second retry
// still counts as ready, since the device did respond.
bool scsi_eh_test_unit_ready(scsi_command *cmd)
{
	const u8 tur[6] = {};
	int d = scsi_eh_send_command(cmd, tur, cmd->device->eh_timeout, 0);
	if (d == disp_retry)
		d = scsi_eh_send_command(cmd, tur, cmd->device->eh_timeout, 0);
	return d == disp_success || d == disp_retry;
}

bool sense_valid(scsi_command *cmd)
{
	scsi_sense_summary s;
	return scsi_normalize_sense(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, &s);
}

// Fetches missing sense data for commands that ended in CHECK CONDITION and moves those it can
// settle to done. What stays on work goes through the reset steps.
void scsi_eh_collect_sense(scsi_host *host, list_head *work, list_head *done)
{
	scsi_command *cmd, *next;
	list_for_each_entry_safe(cmd, next, work, eh_entry)
	{
		// A command that went through a scheduled abort timed out and has no sense to fetch; one
		// with valid sense needs none.
		if ((cmd->eh_eflags & eh_abort_scheduled) || sense_valid(cmd))
			continue;
		if (scsi_host_eh_past_deadline(host))
			break;
		if (!scsi_status_is_check_condition(cmd->result))
			continue;
		if (scsi_eh_send_command(cmd, nullptr, cmd->device->eh_timeout,
					 SCSI_SENSE_BUFFERSIZE) != disp_success)
			continue;
		// The command has its own result back by now, while the sense buffer holds the fetched
		// data, so this judges the original failure with its sense.
		int d = scsi_disposition_decide(cmd);
		if (d == disp_success) {
			// The command is to finish with its sense data and not run again. Equal counters make
			// may_retry refuse: with 5 and 5 it counts to 6 and exceeds the limit. Unlimited
			// retries (-1) are replaced by 1 and 1 for the same reason.
			if (cmd->allowed == -1)
				cmd->retries = cmd->allowed = 1;
			else
				cmd->retries = cmd->allowed;
			list_move_tail(&cmd->eh_entry, done);
		} else if (d == disp_retry) {
			list_move_tail(&cmd->eh_entry, done);
		}
	}
}

/* Walks a list of commands by their links, the next one taken before the body runs. */
#define for_each_eh_command(cmd, list)                                                   \
	for (list_head *pos_ = (list)->next, *next_ = pos_->next;                        \
	     pos_ != (list) && ((cmd) = list_entry(pos_, scsi_command, eh_entry), true); \
	     pos_ = next_, next_ = pos_->next)

/* The upper driver's view of a disposition for one of its commands. */
int upper_action(scsi_command *cmd, int disposition)
{
	scsi_device *dev = cmd->device;
	// Passthrough commands, and devices whose upper driver has no eh_action hook, keep the
	// disposition unchanged.
	if (blk_rq_is_passthrough(scsi_command_to_rq(cmd)) || !dev->upper || !dev->upper->eh_action)
		return disposition;
	return dev->upper->eh_action(cmd, disposition);
}

/* START STOP UNIT (start), once more when the first answer asks for a retry. */
bool start_unit(scsi_command *cmd)
{
	const u8 start[6] = {0x1b, 0, 0, 0, 1, 0};
	int d = scsi_eh_send_command(cmd, start, cmd->device->eh_timeout, 0);
	if (d == disp_retry)
		d = scsi_eh_send_command(cmd, start, cmd->device->eh_timeout, 0);
	return d == disp_success;
}

/* The first command of the list for a device, or null. */
scsi_command *first_of_device(list_head *list, const scsi_device *dev)
{
	scsi_command *cmd;
	for_each_eh_command(cmd, list) if (cmd->device == dev) return cmd;
	return nullptr;
}

/*
 * After a reset, device by device: a device is good when it is offline or
 * answers TEST UNIT READY (with start_unit: after START STOP UNIT). Its
 * commands go to done when it is good (and, without start_unit, the upper
 * driver keeps them a success), otherwise back to the work list's tail.
 */
void scsi_eh_retest_devices(scsi_host *host, list_head *check, list_head *work, list_head *done,
			    bool with_start)
{
	// Each pass moves the commands of one device off check, to done or to work, so the loop ends
	// and a device is tested once, however many commands it has.
	while (!list_empty(check)) {
		scsi_command *first = list_first_entry(check, scsi_command, eh_entry);
		scsi_device *dev = first->device;
		// Past the deadline the untested commands return to work for the next stronger step. The
		// retest after a host reset ignores the deadline, because no stronger step follows it.
		if (!with_start && scsi_host_eh_past_deadline(host)) {
			list_splice_tail_init(check, work);
			return;
		}
		// An offline device counts as good, so its commands go to done without more probing;
		// scsi_eh_finish_done does not retry them.
		bool good = !scsi_device_not_offline(dev) ||
			    (with_start && start_unit(first) && scsi_eh_test_unit_ready(first)) ||
			    scsi_eh_test_unit_ready(first);
		scsi_command *cmd;
		for_each_eh_command(cmd, check)
		{
			if (cmd->device != dev)
				continue;
			if (good && (with_start || upper_action(cmd, disp_success) == disp_success))
				list_move_tail(&cmd->eh_entry, done);
			else
				list_move_tail(&cmd->eh_entry, work);
		}
	}
}

/* Step 1: START STOP UNIT for devices whose sense says they were stopped. */
void eh_start_units(scsi_host *host, list_head *work, list_head *done)
{
	for (scsi_device *dev = scsi_host_next_device(host, nullptr); dev;
	     dev = scsi_host_next_device(host, dev)) {
		if (list_empty(work) || scsi_host_eh_past_deadline(host)) {
			// Leaving the walk early has to give back the reference on the current device, which
			// moving on to the next device would otherwise take care of.
			scsi_device_put(dev);
			return;
		}
		scsi_command *probe = nullptr, *cmd;
		for_each_eh_command(cmd, work)
		{
			// Finds a command whose valid sense is judged disp_failed; it names the stopped device
			// and also lends its record to START STOP UNIT.
			if (cmd->device == dev && sense_valid(cmd) &&
			    scsi_sense_check(cmd) == disp_failed) {
				probe = cmd;
				break;
			}
		}
		if (!probe || !(dev->bits & sdev_bit_allow_restart) || !start_unit(probe))
			continue;
		// The start must be confirmed by TEST UNIT READY. Without an answer the commands stay on
		// work for the device reset.
		if (scsi_device_not_offline(dev) && !scsi_eh_test_unit_ready(probe))
			continue;
		for_each_eh_command(cmd, work) if (cmd->device == dev &&
						   upper_action(cmd, disp_success) == disp_success)
		    list_move_tail(&cmd->eh_entry, done);
	}
}

/* Step 2: a device reset for each device with a command left. */
void eh_device_resets(scsi_host *host, list_head *work, list_head *done)
{
	for (scsi_device *dev = scsi_host_next_device(host, nullptr); dev;
	     dev = scsi_host_next_device(host, dev)) {
		if (list_empty(work) || scsi_host_eh_past_deadline(host)) {
			scsi_device_put(dev);
			return;
		}
		scsi_command *first = first_of_device(work, dev);
		if (!first)
			continue;
		int d = scsi_eh_try_device_reset(first);
		if (d != disp_success && d != disp_fast_io_fail)
			continue;
		// The probe is skipped for an offline device and after disp_fast_io_fail, where the
		// commands are to end without waiting for the device.
		if (scsi_device_not_offline(dev) && d != disp_fast_io_fail &&
		    !scsi_eh_test_unit_ready(first))
			continue;
		scsi_command *cmd;
		for_each_eh_command(cmd, work) if (cmd->device == dev &&
						   upper_action(cmd, d) != disp_failed)
		    list_move_tail(&cmd->eh_entry, done);
	}
}

/* Step 3: a target reset for each target (by id) with a command left. */
void eh_target_resets(scsi_host *host, list_head *work, list_head *done)
{
	LIST_HEAD(pending);
	LIST_HEAD(check);
	// Commands move out of work first, so that those whose target reset fails can be put back
	// there without being picked again in this loop.
	list_splice_init(work, &pending);
	while (!list_empty(&pending)) {
		if (scsi_host_eh_past_deadline(host)) {
			list_splice_tail_init(&check, work);
			list_splice_tail_init(&pending, work);
			return;
		}
		// The first command stands for its target. The inner loop moves the other commands with
		// the same id too, so one reset serves them all and pending shrinks on every pass.
		scsi_command *first = list_first_entry(&pending, scsi_command, eh_entry);
		unsigned id = first->device->id;
		int d = scsi_eh_try_target_reset(first);
		scsi_command *cmd;
		for_each_eh_command(cmd, &pending)
		{
			if (cmd->device->id != id)
				continue;
			if (d == disp_success)
				list_move_tail(&cmd->eh_entry, &check);
			else if (d == disp_fast_io_fail)
				list_move_tail(&cmd->eh_entry, done);
			else
				list_move(&cmd->eh_entry, work);
		}
	}
	scsi_eh_retest_devices(host, &check, work, done, false);
}

/* Step 4: a bus reset for each channel with a command left. */
void eh_bus_resets(scsi_host *host, list_head *work, list_head *done)
{
	LIST_HEAD(check);
	for (unsigned channel = 0; channel <= host->max_channel; channel++) {
		if (scsi_host_eh_past_deadline(host)) {
			// Commands whose channel was reset but not yet tested go back to work, where the host
			// reset will find them.
			list_splice_tail_init(&check, work);
			return;
		}
		scsi_command *first = nullptr, *cmd;
		for_each_eh_command(cmd, work)
		{
			if (cmd->device->channel == channel) {
				first = cmd;
				break;
			}
		}
		if (!first)
			continue;
		int d = scsi_eh_try_bus_reset(first);
		if (d != disp_success && d != disp_fast_io_fail)
			continue;
		// After a successful reset the commands wait on check for the retest. With
		// disp_fast_io_fail they go straight to done. Other answers leave them on work.
		for_each_eh_command(cmd, work) if (cmd->device->channel == channel)
		    list_move_tail(&cmd->eh_entry, d == disp_success ? &check : done);
	}
	scsi_eh_retest_devices(host, &check, work, done, false);
}

/* Step 5: one host reset for everything left. */
void eh_host_reset(scsi_host *host, list_head *work, list_head *done)
{
	LIST_HEAD(check);
	// Takes the first command unconditionally, so work must not be empty; scsi_eh_recover_devices
	// tests that before each step.
	int d = scsi_eh_try_host_reset(list_first_entry(work, scsi_command, eh_entry));
	if (d == disp_success)
		list_splice_tail_init(work, &check);
	else if (d == disp_fast_io_fail)
		list_splice_tail_init(work, done);
	scsi_eh_retest_devices(host, &check, work, done, true);
}

// Runs the steps from the mildest to the strongest until work is empty. When the deadline passes,
// the first four steps hand back what they still hold and return, so recovery comes quickly to the
// host reset, which has no deadline test.
void scsi_eh_recover_devices(scsi_host *host, list_head *work, list_head *done)
{
	static void (*const steps[])(scsi_host *, list_head *, list_head *) = {
	    eh_start_units, eh_device_resets, eh_target_resets, eh_bus_resets, eh_host_reset};
	for (auto step : steps) {
		if (list_empty(work))
			return;
		step(host, work, done);
	}
	/* Step 6: what is left is taken offline. */
	scsi_command *cmd;
	for_each_eh_command(cmd, work)
	{
		scsi_device *dev = cmd->device;
		sdev_printk(KERN_INFO, dev, "Device offlined - not ready after error recovery\n");
		mutex_lock(&dev->state_mutex);
		(void)scsi_device_change_state(dev, SDEV_OFFLINE);
		mutex_unlock(&dev->state_mutex);
		// Moved to done as well, so that on return work is empty and each command gets finished.
		list_move_tail(&cmd->eh_entry, done);
	}
}

#undef for_each_eh_command

} // namespace

// Retries or finishes the commands that recovery has settled. The safe walk is needed because a
// command is unlinked and given away in the loop body.
extern "C" void scsi_eh_finish_done(list_head *done)
{
	scsi_command *cmd, *next;
	list_for_each_entry_safe(cmd, next, done, eh_entry)
	{
		list_del_init(&cmd->eh_entry);
		// The online test comes first, so a command of an offline device is finished without being
		// charged a retry.
		if (scsi_device_not_offline(cmd->device) && may_retry(cmd)) {
			scsi_command_requeue_eh_retry(cmd);
			continue;
		}
		// A result of 0 here would report success for a command that did not complete normally, so
		// it becomes a time-out. A result already set, such as a CHECK CONDITION with sense, is
		// kept, and cf_force_eh_success lets the 0 stand.
		if (!cmd->result && !(cmd->flags & cf_force_eh_success))
			cmd->result = scsi_set_host_byte(cmd->result, hs_time_out);
		scsi_command_finish_eh(cmd);
	}
}

namespace
{

/* The door lock's request after a reset frees itself. */
int relock_done(blk_request *, blk_status, blk_io_batch *)
{
	return 1;
}

/*
 * A reset unlocked the doors: each online unit that was reset with its
 * door locked gets PREVENT ALLOW MEDIUM REMOVAL again, queued at the head
 * without waiting for a request.
 */
void relock_doors(scsi_host *host)
{
	scsi_device *d;
	list_for_each_entry(d, &host->devices, siblings)
	{
		// Both bits must be set: a unit that was reset but had no locked door, or was locked but
		// not reset, needs nothing.
		if (!scsi_device_not_offline(d) ||
		    (d->bits & (sdev_bit_was_reset | sdev_bit_locked)) !=
			(sdev_bit_was_reset | sdev_bit_locked))
			continue;
		d->bits &= ~sdev_bit_was_reset;
		// With BLK_ALLOC_NOWAIT the error-handler thread does not sleep for a free request, which
		// could depend on the very queues it has yet to restart.
		blk_request *rq =
		    scsi_alloc_request(d->request_queue, IO_OP_DRV_IN, BLK_ALLOC_NOWAIT);
		if (is_error_ptr(rq))
			continue;
		scsi_command *cmd = blk_rq_to_scsi_command(rq);
		static constexpr u8 prevent[6] = {0x1e, 0, 0, 0, 1, 0};
		memcpy(cmd->cmnd, prevent, sizeof(prevent));
		cmd->cmd_len = sizeof(prevent);
		cmd->device = d;
		cmd->allowed = 5;
		rq->timeout = 10 * HZ;
		rq->flags |= RF_QUIET;
		rq->on_end = relock_done;
		rq->end_data = nullptr;
		blk_execute_rq_nowait(rq, true);
	}
}

} // namespace

/* One run of recovery: what the error-handler thread does each time it wakes. */
extern "C" void scsi_eh_run(scsi_host *host)
{
	LIST_HEAD(work);
	LIST_HEAD(done);
	unsigned long flags;
	spin_lock_irqsave(host->host_lock, flags);
	// Takes the whole queue at once under the lock; from here on work and done belong to this
	// thread alone and need no lock.
	list_splice_init(&host->eh_cmd_q, &work);
	spin_unlock_irqrestore(host->host_lock, flags);
	scsi_eh_collect_sense(host, &work, &done);
	if (!list_empty(&work))
		scsi_eh_recover_devices(host, &work, &done);
	spin_lock_irqsave(host->host_lock, flags);
	// Stops the clock, so that the next time-out starts a new deadline and does not inherit this
	// one.
	if (host->eh_deadline != -1)
		host->last_reset = 0;
	spin_unlock_irqrestore(host->host_lock, flags);
	scsi_eh_finish_done(&done);

	spin_lock_irqsave(host->host_lock, flags);
	// Must happen before the host leaves recovery. Cleared later, it could wipe out the count of a
	// command that failed after the restart, and the thread would not be woken for it.
	host->host_failed = 0;
	spin_unlock_irqrestore(host->host_lock, flags);
	relock_doors(host);
	spin_lock_irqsave(host->host_lock, flags);
	// Tries the states in turn, each one only if the previous was refused: running again, else
	// SHOST_CANCEL, else SHOST_DEL.
	if (scsi_host_change_state(host, SHOST_RUNNING) &&
	    scsi_host_change_state(host, SHOST_CANCEL))
		(void)scsi_host_change_state(host, SHOST_DEL);
	spin_unlock_irqrestore(host->host_lock, flags);
	wake_up(&host->host_wait);
	/*
	 * Every device queue runs again, its requeue list included: what was
	 * retried or refused during recovery waits there, not kicked.
	 */
	scsi_device *d;
	list_for_each_entry(d, &host->devices, siblings)
	{
		blk_mq_requeue_kick(d->request_queue);
		blk_mq_run_hw_queues(d->request_queue, true);
	}
	spin_lock_irqsave(host->host_lock, flags);
	// Recovery was requested again without a failed command. The host re-enters recovery only
	// after the queues were run, so that waiting work gets a chance to proceed between two runs.
	if (host->host_eh_scheduled && scsi_host_change_state(host, SHOST_RECOVERY))
		WARN_ON_ONCE(scsi_host_change_state(host, SHOST_CANCEL_RECOVERY));
	spin_unlock_irqrestore(host->host_lock, flags);
}
