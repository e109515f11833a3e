/*
 * SCSI command execution on the block queue: the host life cycle with its
 * shared tag pool, logical units with their request queues and budget
 * bitmaps, the pool's operation table (queue one request, budget, init and
 * exit of requests, completion), the completion of a command's I/O with
 * requeue and retry, and internal commands with their retry rules.
 */
#include <norva/blk_mq.h>
#include <norva/completion.h>
#include <norva/blkdev.h>
#include <norva/err.h>
#include <norva/dma-mapping.h>
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/kthread.h>
#include <norva/mm.h>
#include <norva/mutex.h>
#include <norva/platform_device.h>
#include <norva/pm_runtime.h>
#include <norva/printk.h>
#include <norva/sbitmap.h>
#include <norva/scatterlist.h>
#include <norva/scsi.h>
#include <norva/scsi_driver.h>
#include <norva/slab.h>
#include <norva/string.h>

#include "scsi_internal.h"

namespace
{

// A command of one or two segments uses the scatter entries inside its own request payload. Three
// or more segments need an allocation in scsi_alloc_sgtables, which can fail and send the request
// back for a later try.
constexpr unsigned inline_sg_entries = 2;

/* The sense buffers of every host's commands, made at the first registration. */
kmem_cache *sense_cache;
// Hosts may register at the same time; the mutex lets only one of them make the shared cache.
DEFINE_MUTEX(sense_cache_mutex);

// Safe to repeat: once the cache exists, later calls return 0 at once. A failed creation leaves
// the pointer null, so the next registration tries again.
int sense_cache_make(void)
{
	mutex_lock(&sense_cache_mutex);
	if (!sense_cache) {
		cache_create_args args{};
		sense_cache =
		    __kmem_cache_create_args("scsi_sense_cache", SCSI_SENSE_BUFFERSIZE, &args, 0);
	}
	int err = sense_cache ? 0 : -ENOMEM;
	mutex_unlock(&sense_cache_mutex);
	return err;
}

/* The inline scatter entries behind the command's host-private area. */
scatterlist *inline_sg(scsi_command *cmd)
{
	// The payload is laid out as scsi_command, then cmd_size bytes for the host driver, then the
	// entries, in the order payload_size adds them up in scsi_host_setup_tag_pool. cmd->device
	// must be set before this call, because the size comes from its host.
	scsi_host *host = cmd->device->host;
	return reinterpret_cast<scatterlist *>(reinterpret_cast<u8 *>(cmd + 1) +
					       host->hostt->cmd_size);
}

// Dispatch takes the device from the queue, since cmd->device is not set until the command is
// first prepared.
scsi_device *rq_device(blk_request *rq)
{
	return static_cast<scsi_device *>(rq->queue->driver_data);
}

// Ends the command's count against the host. While the host recovers with failed commands waiting,
// it also calls scsi_eh_thread_wake under the host lock, as this may be the last running command
// that recovery waits for.
void scsi_host_release_busy(scsi_host *host, scsi_command *cmd)
{
	clear_bit(cmd_inflight, &cmd->state);
	/* Inside a read section: a command handed over meanwhile is counted after it. */
	rcu_read_lock();
	atomic_dec(&host->busy);
	if (scsi_host_recovering(host) && host->host_failed) {
		unsigned long flags;
		spin_lock_irqsave(host->host_lock, flags);
		scsi_eh_thread_wake(host);
		spin_unlock_irqrestore(host->host_lock, flags);
	}
	rcu_read_unlock();
}

// Gives back everything a dispatched command holds: the host's count, the target's count and the
// budget bit. It suits commands that got through the gates; reserved ones were never counted and
// must not come here.
void scsi_device_release_busy(scsi_device *dev, scsi_command *cmd)
{
	scsi_host_release_busy(dev->host, cmd);
	// The target is counted only when it has its own limit. The test must stay the same as in
	// target_gate, or target_busy would drift.
	if (dev->sdev_target && dev->sdev_target->can_queue)
		atomic_dec(&dev->sdev_target->target_busy);
	// A pseudo device has no map, so its token stands for no bit and nothing is cleared.
	if (cmd->budget_token >= 0 && dev->budget_map)
		sbitmap_clear_bit_deferred(dev->budget_map, unsigned(cmd->budget_token));
	// With the token at -1, a later budget return for this command clears nothing, so it cannot
	// free a bit that another command has taken meanwhile.
	cmd->budget_token = -1;
}

/* Gives back the target's count of a command that did not reach the host driver. */
void target_count_undo(scsi_device *dev)
{
	// For paths that return the budget on their own, as the exit of scsi_queue_one_request does.
	// Call it only after target_gate has passed the command.
	if (dev->sdev_target && dev->sdev_target->can_queue)
		atomic_dec(&dev->sdev_target->target_busy);
}

bool target_full(const scsi_target *t)
{
	// With can_queue 4 and target_busy 4 the target is full. With can_queue 0 there is no limit,
	// but a positive target_blocked still counts as full.
	return t && ((t->can_queue && unsigned(atomic_read(&t->target_busy)) >= t->can_queue) ||
		     atomic_read(&t->target_blocked) > 0);
}

/* The device waits on the host's starved list until a command of another ends. */
void starve(scsi_device *dev)
{
	scsi_host *host = dev->host;
	unsigned long flags;
	spin_lock_irqsave(host->host_lock, flags);
	// A device already listed keeps its place. Adding a linked entry a second time would corrupt
	// the list.
	if (list_empty(&dev->starved_entry))
		list_add_tail(&dev->starved_entry, &host->starved_list);
	spin_unlock_irqrestore(host->host_lock, flags);
}

/*
 * The target's gates: a single-LUN target serves one device at a time, and a
 * target with its own queue limit counts its commands. Resource when refused.
 */
blk_status target_gate(scsi_device *dev)
{
	scsi_target *t = dev->sdev_target;
	scsi_host *host = dev->host;
	if (!t)
		return BLK_STATUS_OK;
	if (t->flags & starget_flag_single_lun) {
		unsigned long flags;
		spin_lock_irqsave(host->host_lock, flags);
		// The device that already owns the target may send more commands. Ownership ends in
		// single_lun_run or when the device is torn down.
		if (t->starget_sdev_user && t->starget_sdev_user != dev) {
			spin_unlock_irqrestore(host->host_lock, flags);
			return BLK_STATUS_RESOURCE;
		}
		t->starget_sdev_user = dev;
		spin_unlock_irqrestore(host->host_lock, flags);
	}
	if (!t->can_queue)
		return BLK_STATUS_OK;
	// Counting comes before testing, so two racing dispatches cannot both take the last place.
	// With can_queue 1 the first sees busy 0 and passes, the second sees 1 and gives its count
	// back.
	int busy = atomic_inc_return(&t->target_busy) - 1;
	// While the target is blocked and other commands run, the device waits for them to end. On an
	// idle target each try counts the block down instead: from 3, two tries are refused and the
	// third reaches 0 and passes.
	if (atomic_read(&t->target_blocked) > 0) {
		if (busy)
			goto starved;
		if (atomic_dec_return(&t->target_blocked) > 0) {
			atomic_dec(&t->target_busy);
			return BLK_STATUS_RESOURCE;
		}
	}
	if (unsigned(busy) >= t->can_queue)
		goto starved;
	return BLK_STATUS_OK;
starved:
	unsigned long flags;
	spin_lock_irqsave(host->host_lock, flags);
	// A move rather than an add, because the device may be on the list already; it then goes to
	// the end. The entry is initialised in scsi_alloc_sdev, so moving an unlisted one works too.
	list_move_tail(&dev->starved_entry, &host->starved_list);
	spin_unlock_irqrestore(host->host_lock, flags);
	atomic_dec(&t->target_busy);
	return BLK_STATUS_RESOURCE;
}

/* The host's gates: its block count, its own hold. Resource when refused. */
blk_status host_gate(scsi_device *dev)
{
	scsi_host *host = dev->host;
	// The caller raises host->busy only after this gate, so its own command is not in the count.
	// On an idle host a block of 7 refuses six tries and lets the seventh through.
	if (atomic_read(&host->host_blocked) > 0) {
		if (scsi_host_count_busy(host) > 0) {
			starve(dev);
			return BLK_STATUS_RESOURCE;
		}
		if (atomic_dec_return(&host->host_blocked) > 0)
			return BLK_STATUS_RESOURCE;
	}
	if (host->flags & SHOST_FLAG_SELF_BLOCKED) {
		starve(dev);
		return BLK_STATUS_RESOURCE;
	}
	// A device that gets through no longer starves. The test without the lock spares the usual
	// dispatch from taking it, and list_del_init does no harm if the entry was unlinked in
	// between.
	if (!list_empty(&dev->starved_entry)) {
		unsigned long flags;
		spin_lock_irqsave(host->host_lock, flags);
		list_del_init(&dev->starved_entry);
		spin_unlock_irqrestore(host->host_lock, flags);
	}
	return BLK_STATUS_OK;
}

/* Runs the starved devices of the host while it takes commands. */
void starved_run(scsi_host *host)
{
	LIST_HEAD(starved);
	unsigned long flags;
	spin_lock_irqsave(host->host_lock, flags);
	// The list is moved to a local head, so devices that starve again during the loop land on the
	// host's list and are not visited twice. A device torn down meanwhile unlinks itself from
	// either list under the same lock.
	list_splice_init(&host->starved_list, &starved);
	while (!list_empty(&starved)) {
		// The host stopped taking commands: the devices not yet visited go back to the host's list
		// after the loop.
		if (atomic_read(&host->host_blocked) > 0 || (host->flags & SHOST_FLAG_SELF_BLOCKED))
			break;
		scsi_device *d = list_first_entry(&starved, scsi_device, starved_entry);
		list_del_init(&d->starved_entry);
		if (target_full(d->sdev_target)) {
			// Back to the host's list, not the local one, which would make this loop spin on a
			// full target.
			list_add_tail(&d->starved_entry, &host->starved_list);
			continue;
		}
		request_queue *q = d->request_queue;
		// The reference keeps the queue while the lock is dropped. A queue that gives none is left
		// off the list.
		if (!blk_get_queue(q))
			continue;
		// Running the queue leads to dispatch, and the gates there take host_lock themselves, so
		// it must not be held here.
		spin_unlock_irqrestore(host->host_lock, flags);
		blk_mq_run_hw_queues(q, false);
		blk_put_queue(q);
		spin_lock_irqsave(host->host_lock, flags);
	}
	// Puts back what an early break left; after a full pass the local list is empty.
	list_splice_tail(&starved, &host->starved_list);
	spin_unlock_irqrestore(host->host_lock, flags);
}

} // namespace

extern "C" {

/* Another device of the target may go now: its queues run from the block layer's worker. */
void scsi_kick_device_queue(scsi_device *dev, scsi_device *except)
{
	// single_lun_run has run the excepted device itself already, so it is skipped here.
	if (dev != except)
		blk_mq_run_hw_queues(dev->request_queue, true);
}

} // extern "C"

namespace
{

/* A single-LUN target is free again: its device runs, then the others of the target. */
void single_lun_run(scsi_device *dev)
{
	scsi_host *host = dev->host;
	scsi_target *t = dev->sdev_target;
	unsigned long flags;
	spin_lock_irqsave(host->host_lock, flags);
	// Ownership must go first, or the gate would go on refusing the other devices of the target.
	t->starget_sdev_user = nullptr;
	spin_unlock_irqrestore(host->host_lock, flags);
	// The device that just finished gets the first turn. The run is direct unless the host's
	// queuecommand may block, in which case it is left to a worker.
	blk_mq_run_hw_queues(dev->request_queue, (host->flags & SHOST_FLAG_MAY_BLOCK) != 0);
	spin_lock_irqsave(host->host_lock, flags);
	// The first device took the target again during its run, so kicking the others would only get
	// them refused.
	if (t->starget_sdev_user) {
		spin_unlock_irqrestore(host->host_lock, flags);
		return;
	}
	scsi_device *d;
	list_for_each_entry(d, &host->devices, siblings)
	{
		// The device reference is taken under the lock and keeps the record in memory while the
		// lock is dropped for the kick.
		if (d->sdev_target != t || d->sdev_state == SDEV_DEL ||
		    !get_device(&d->sdev_gendev))
			continue;
		spin_unlock_irqrestore(host->host_lock, flags);
		scsi_kick_device_queue(d, dev);
		spin_lock_irqsave(host->host_lock, flags);
		put_device(&d->sdev_gendev);
	}
	spin_unlock_irqrestore(host->host_lock, flags);
}

// Carries scsi_device_run_queue into process context for scsi_device_run_queue_async, which
// schedules it when a single-LUN target or starved devices need a longer run.
void scsi_requeue_work(work_item *work)
{
	scsi_device_run_queue(record_of(work, scsi_device, requeue_work));
}

// Sets how many dispatch tries the busy level will refuse once it is idle. The gates and
// scsi_budget_take count it down, and the next finished command sets it to 0 in
// scsi_command_finish.
void scsi_command_mark_blocked(scsi_command *cmd, int reason)
{
	scsi_device *dev = cmd->device;
	switch (reason) {
	case busy_host:
		atomic_set(&dev->host->host_blocked, int(dev->host->host_block_restart));
		break;
	case busy_device:
	case busy_eh_retry:
		atomic_set(&dev->device_blocked, int(dev->max_device_blocked));
		break;
	case busy_target:
		if (dev->sdev_target)
			atomic_set(&dev->sdev_target->target_blocked,
				   int(dev->sdev_target->max_target_blocked));
		break;
	}
}

// Takes a place in the device's queue depth before a request is dispatched: the token is the bit
// number in the budget map, or -1 when refused.
int scsi_budget_take(request_queue *q)
{
	scsi_device *dev = static_cast<scsi_device *>(q->driver_data);
	// A pseudo device has no depth to keep. The value only has to be non-negative to count as
	// granted, since no bit is ever cleared for it.
	if (!dev->budget_map)
		return 2147483647;
	int token = sbitmap_get_bit(dev->budget_map);
	if (token < 0)
		goto fail;
	if (atomic_read(&dev->device_blocked) > 0) {
		// The weight includes the bit just taken, so above 1 means that other commands are in
		// flight, and their completion will lift the block. Alone, the device counts down: from 3,
		// the third try goes through.
		if (sbitmap_weight(dev->budget_map) > 1 ||
		    atomic_dec_return(&dev->device_blocked) > 0) {
			sbitmap_clear_bit_deferred(dev->budget_map, unsigned(token));
			goto fail;
		}
	}
	return token;
fail:
	// Noted before looking at the map again, so a command that ends from now on sees the count in
	// scsi_device_run_queue_async and runs the queue.
	atomic_inc(&dev->restarts);
	// With no bit held, no completion is left to restart this queue, so a later run is asked for
	// here.
	if (!sbitmap_any_bit_set(dev->budget_map) && atomic_read(&dev->device_blocked) <= 0)
		blk_mq_hw_queues_run_after(q, 3);
	return -1;
}

// Also serves dispatches that scsi_queue_one_request refuses. A token of -1 or a device without a
// map leaves nothing to do.
void scsi_budget_return(request_queue *q, int token)
{
	scsi_device *dev = static_cast<scsi_device *>(q->driver_data);
	if (dev->budget_map && token >= 0)
		sbitmap_clear_bit_deferred(dev->budget_map, unsigned(token));
}

void scsi_budget_token_set(blk_request *rq, int token)
{
	blk_rq_to_scsi_command(rq)->budget_token = token;
}

int scsi_budget_token_get(blk_request *rq)
{
	return blk_rq_to_scsi_command(rq)->budget_token;
}

// Tells the block layer whether a dispatch now would probably be refused: host in recovery, all of
// the depth in use, or device blocked. It reads without a lock, so it is a hint; the gates decide.
bool scsi_queue_busy(request_queue *q)
{
	scsi_device *dev = static_cast<scsi_device *>(q->driver_data);
	if (scsi_host_recovering(dev->host))
		return true;
	if (dev->budget_map && sbitmap_weight(dev->budget_map) >= dev->queue_depth)
		return true;
	return atomic_read(&dev->device_blocked) > 0;
}

// Runs once for each request when the tag pool is built, not for each command. The sense buffer
// therefore stays with the request, and dispatch only clears it.
int scsi_request_init(blk_mq_tag_pool *pool, blk_request *rq, unsigned, int)
{
	auto *host = static_cast<scsi_host *>(pool->driver_data);
	scsi_command *cmd = blk_rq_to_scsi_command(rq);
	cmd->sense_buffer = static_cast<u8 *>(kmem_cache_alloc(sense_cache, GFP_KERNEL));
	if (!cmd->sense_buffer)
		return -ENOMEM;
	memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
	cmd->budget_token = -1;
	if (host->hostt->init_cmd_priv) {
		int err = host->hostt->init_cmd_priv(host, cmd);
		if (err) {
			// The host driver refused its part, so the sense buffer must be given back here before
			// the error is returned.
			kmem_cache_free(sense_cache, cmd->sense_buffer);
			return err;
		}
	}
	return 0;
}

// The reverse of scsi_request_init: the host driver's exit hook still sees the sense buffer, which
// is freed after it.
void scsi_request_exit(blk_mq_tag_pool *pool, blk_request *rq, unsigned)
{
	auto *host = static_cast<scsi_host *>(pool->driver_data);
	scsi_command *cmd = blk_rq_to_scsi_command(rq);
	if (host->hostt->exit_cmd_priv)
		(void)host->hostt->exit_cmd_priv(host, cmd);
	kmem_cache_free(sense_cache, cmd->sense_buffer);
}

void scsi_request_cleanup(blk_request *rq)
{
	scsi_command *cmd = blk_rq_to_scsi_command(rq);
	cmd->flags = 0;
	// A request freed while still prepared keeps its scatter table, possibly an allocated one, and
	// that has to go now.
	if (rq->flags & RF_PREPARED) {
		scsi_free_sgtables(cmd);
		rq->flags &= ~RF_PREPARED;
	}
}

// Undoes scsi_command_init: the scatter table and, for ordinary requests only, what the upper
// driver set up. Passthrough requests never went through init_command, so uninit_command is not
// called for them. RF_PREPARED is left to the caller.
void scsi_command_uninit(scsi_command *cmd)
{
	scsi_free_sgtables(cmd);
	scsi_device *dev = cmd->device;
	if (dev->upper && dev->upper->uninit_command &&
	    !blk_rq_is_passthrough(scsi_command_to_rq(cmd)))
		dev->upper->uninit_command(cmd);
}

/* Puts the request back; the resources stay when it stays prepared. */
void scsi_command_queue_again(scsi_command *cmd, int reason, bool release)
{
	scsi_command_mark_blocked(cmd, reason);
	// False when scsi_command_finish has already given the counts back, as on the way through
	// io_completion_action; releasing twice would push host->busy too low.
	if (release)
		scsi_device_release_busy(cmd->device, cmd);
	cmd->result = 0;
	// During recovery the request is only queued, not kicked, since a dispatch would be refused
	// anyway.
	blk_mq_requeue_request(scsi_command_to_rq(cmd), !scsi_host_recovering(cmd->device->host));
}

// Sends the request back to be prepared from scratch, unlike scsi_command_queue_again. That is
// needed when the command itself must change: after a part has completed, or when another form of
// the command is to be tried.
void scsi_command_requeue(scsi_command *cmd, unsigned ms)
{
	blk_request *rq = scsi_command_to_rq(cmd);
	if (rq->flags & RF_PREPARED) {
		scsi_command_uninit(cmd);
		rq->flags &= ~RF_PREPARED;
	}
	blk_mq_requeue_request(rq, false);
	// The requeue above asks for no run; the list is kicked here after ms, and not at all while
	// the host recovers.
	if (!scsi_host_recovering(cmd->device->host))
		blk_mq_requeue_kick_after(rq->queue, ms);
}

/* Ends bytes of the request: true while some remain. */
bool scsi_request_end_bytes(scsi_command *cmd, blk_status status, unsigned bytes)
{
	blk_request *rq = scsi_command_to_rq(cmd);
	// Example: of 8192 bytes, 4096 are ended; 4096 remain, the result is true and the command
	// keeps its resources. The request ends only with its last byte.
	if (blk_update_request(rq, status, bytes))
		return true;
	cmd->flags = 0;
	scsi_command_uninit(cmd);
	// Read before the request ends, because the command may belong to a new request right after
	// that.
	scsi_device *dev = cmd->device;
	blk_mq_end_request(rq, status);
	// The ended command made room, so queues that were refused before get another chance.
	scsi_device_run_queue_async(dev);
	return false;
}

// Decides the fate of the part of a request that did not succeed: end it with an error, send the
// prepared command again, or build it anew. The choice comes from the host byte first and the
// sense data after that.
void io_completion_action(scsi_command *cmd, int result)
{
	blk_request *rq = scsi_command_to_rq(cmd);
	scsi_device *dev = cmd->device;
	// Deferred sense reports on an earlier command, so it counts as no sense for this one.
	scsi_sense_summary s;
	bool valid = scsi_normalize_sense(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, &s) &&
		     !scsi_sense_is_deferred(&s);
	blk_status status = scsi_result_block_status(result);
	enum { fail, reprepare, delayed_reprepare, retry, delayed_retry } action = fail;
	// The command was lost to a reset, not refused by the device, so it is simply sent again.
	if (scsi_host_byte(result) == hs_reset) {
		action = retry;
	} else if (!valid) {
		action = fail;
	} else {
		switch (s.sense_key) {
		case SK_UNIT_ATTENTION:
			// On a removable device the medium may be a different one now: the request fails and
			// the change is noted. On a fixed device the attention is only news, and the command
			// is tried again.
			if (dev->bits & sdev_bit_removable)
				dev->bits |= sdev_bit_changed;
			else
				action = retry;
			break;
		case SK_ILLEGAL_REQUEST:
			// The device does not know READ(10) or WRITE(10) (0x28, 0x2a). The flag is cleared and
			// the command prepared again, because a plain retry would send the same refused bytes.
			if (s.asc == 0x20 && s.ascq == 0 && (dev->bits & sdev_bit_use_10_for_rw) &&
			    (cmd->cmnd[0] == 0x28 || cmd->cmnd[0] == 0x2a)) {
				dev->bits &= ~sdev_bit_use_10_for_rw;
				action = reprepare;
			} else if (s.asc == 0x20 || s.asc == 0x24) {
				status = BLK_STATUS_TARGET;
			} else if (s.asc == 0x10) {
				status = BLK_STATUS_PROTECTION;
			}
			break;
		case SK_ABORTED_COMMAND:
			if (s.asc == 0x10)
				status = BLK_STATUS_PROTECTION;
			break;
		case SK_NOT_READY:
			if (s.asc == 0x04) {
				switch (s.ascq) {
				case 0x01:
				case 0x04:
				case 0x05:
				case 0x06:
				case 0x07:
				case 0x08:
				case 0x09:
				case 0x11:
				case 0x14:
				case 0x1a:
				case 0x1b:
				case 0x1d:
					// These not-ready states can pass, so the command stays prepared. The wait
					// comes from device_blocked and not from a timer.
					action = delayed_retry;
					break;
				case 0x0a:
					// Gives up the prepared command, waits 1000 ms and builds it again.
					action = delayed_reprepare;
					break;
				}
			}
			break;
		case SK_DATA_PROTECT:
			if ((s.asc == 0x0c && s.ascq == 0x12) ||
			    (s.asc == 0x55 && s.ascq == 0x0e) || (s.asc == 0x55 && s.ascq == 0x0f))
				status = BLK_STATUS_ZONE_OPEN_RESOURCE;
			break;
		}
	}
	// Bounds the retries chosen above: once the command's total time is used up, it fails whatever
	// the sense says.
	if (action != fail && scsi_command_overdue(cmd))
		action = fail;
	switch (action) {
	case fail:
		// Quiet requests, such as those of scsi_execute_cmd, report errors to their caller and
		// print nothing here. The rate limit keeps a failing disk from flooding the log.
		if (!(rq->flags & RF_QUIET) && __printk_ratelimit("scsi_io_completion_action"))
			scsi_log_failed_command(cmd, disp_failed);
		// The whole rest is ended with the error. Should bytes remain all the same, the request
		// falls through and is requeued.
		if (!scsi_request_end_bytes(cmd, status, rq->bytes))
			return;
		[[fallthrough]];
	case reprepare:
		scsi_command_requeue(cmd, 0);
		return;
	case delayed_reprepare:
		scsi_command_requeue(cmd, 1000);
		return;
	case retry:
		// scsi_command_finish has already returned the counts and the budget, hence release is
		// false in both retry cases.
		scsi_command_queue_again(cmd, busy_eh_retry, false);
		return;
	case delayed_retry:
		scsi_command_queue_again(cmd, busy_device, false);
		return;
	}
}

// Ends the good bytes of a finished command, then settles the rest. With 8192 bytes asked and 4096
// good, the first half ends as a success and the error is judged for the second half alone.
void scsi_command_complete_io(scsi_command *cmd, unsigned good_bytes)
{
	blk_request *rq = scsi_command_to_rq(cmd);
	int result = cmd->result;
	blk_status status = BLK_STATUS_OK;
	if (result) {
		scsi_sense_summary s;
		bool valid = scsi_normalize_sense(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, &s);
		bool deferred = valid && scsi_sense_is_deferred(&s);
		if (blk_rq_is_passthrough(rq) && valid) {
			// Byte 7 of fixed sense holds the length of what follows the first 8 bytes: 10 there
			// gives 18. The sum is capped at the buffer size.
			unsigned n = cmd->sense_buffer[7] + 8u;
			cmd->sense_len = n < SCSI_SENSE_BUFFERSIZE ? n : SCSI_SENSE_BUFFERSIZE;
		}
		// An ordinary request with some good bytes keeps the OK status here, so those bytes are
		// not ended with the error of the rest.
		if (!deferred && (blk_rq_is_passthrough(rq) || !good_bytes))
			status = scsi_result_block_status(result);
		// The device recovered by itself and the data is good, so the result is cleared and
		// nothing is retried.
		if (valid && s.sense_key == SK_RECOVERED_ERROR) {
			result = 0;
			status = BLK_STATUS_OK;
		} else if (scsi_status_byte(result) && scsi_status_good(result)) {
			result = 0;
			status = BLK_STATUS_OK;
		}
		cmd->result = result;
	}
	// A failed request without data skips this step. Ending its 0 bytes would finish it at once,
	// and the retry choice below would never be reached.
	if (status == BLK_STATUS_OK || rq->bytes) {
		if (!scsi_request_end_bytes(cmd, status, good_bytes))
			return;
	}
	/*
	 * A good completion that moved none of what remains would come back
	 * the same from every requeue: the rest fails instead.
	 */
	if (!result && !good_bytes && !blk_rq_is_passthrough(rq)) {
		(void)scsi_request_end_bytes(cmd, BLK_STATUS_IOERR, rq->bytes);
		return;
	}
	// No retry is allowed, so the whole rest fails now with the status already found.
	if (status != BLK_STATUS_OK && scsi_command_no_retry(cmd)) {
		if (scsi_request_end_bytes(cmd, status, rq->bytes))
			WARN_ONCE(true, "Bytes remaining after failed, no-retry command");
		return;
	}
	// Success for a part only: the rest is prepared as a new, shorter command. A real error goes
	// on to the choice between retry and failure.
	if (!result)
		scsi_command_requeue(cmd, 0);
	else
		io_completion_action(cmd, result);
}

// Final handling of a command whose outcome is settled, good or bad: counts back, blocks lifted,
// good bytes worked out, I/O completed.
void scsi_command_finish(scsi_command *cmd)
{
	scsi_device *dev = cmd->device;
	blk_request *rq = scsi_command_to_rq(cmd);
	scsi_device_release_busy(dev, cmd);
	// A finished command shows that host, target and device take commands again, so their
	// countdowns are dropped at once.
	atomic_set(&dev->host->host_blocked, 0);
	atomic_set(&dev->device_blocked, 0);
	if (dev->sdev_target)
		atomic_set(&dev->sdev_target->target_blocked, 0);
	unsigned good = cmd->sdb.length;
	if (!blk_rq_is_passthrough(rq) && dev->upper && dev->upper->done) {
		int n = dev->upper->done(cmd);
		// An upper driver that reports the full length has not looked at the residue: 4096 bytes
		// with a residue of 512 give 3584. Any other value is taken as the driver's own count.
		if (n == int(good))
			good -= cmd->resid_len;
		else
			good = unsigned(n);
	}
	scsi_command_complete_io(cmd, good);
}

// Called by the block layer, or directly by scsi_command_done_direct, once a command has ended. It
// picks one of four ways: finish, retry, requeue, or hand over to error recovery.
void scsi_request_complete(blk_request *rq)
{
	scsi_command *cmd = blk_rq_to_scsi_command(rq);
	scsi_device *dev = cmd->device;
	// Reserved commands were never counted in dispatch, so no count is released. They end at once
	// with their result, without retries or recovery.
	if (rq->flags & RF_RESERVED) {
		WARN_ON_ONCE(!blk_rq_is_passthrough(rq));
		scsi_command_uninit(cmd);
		rq->flags &= ~RF_PREPARED;
		blk_mq_end_request(rq, scsi_result_block_status(cmd->result));
		return;
	}
	atomic_inc(&dev->iodone_cnt);
	if (cmd->result)
		atomic_inc(&dev->ioerr_cnt);
	int disp = scsi_disposition_decide(cmd);
	// Out of time: the command is finished rather than repeated. Its error is not lost, since
	// cmd->result still goes through scsi_command_finish.
	if (disp != disp_success && scsi_command_overdue(cmd))
		disp = disp_success;
	switch (disp) {
	case disp_success:
		scsi_command_finish(cmd);
		break;
	case disp_retry:
		scsi_command_queue_again(cmd, busy_eh_retry, true);
		break;
	case disp_requeue:
		scsi_command_queue_again(cmd, busy_device, true);
		break;
	// Recovery takes the command over with its counts and budget still held. They come back
	// through scsi_command_requeue_eh_retry or scsi_command_finish_eh.
	default:
		scsi_eh_queue_command(cmd);
		break;
	}
}

// Resets the command for a new preparation and builds its data description. Passthrough requests
// bring their own command bytes; for others the upper driver writes them in init_command.
blk_status scsi_command_init(scsi_command *cmd, blk_request *rq)
{
	scsi_device *dev = cmd->device;
	cmd->eh_eflags = 0;
	cmd->prot_type = cmd->prot_flags = 0;
	cmd->submitter = 0;
	cmd->sdb = {};
	cmd->underflow = cmd->transfersize = 0;
	cmd->host_scribble = nullptr;
	cmd->result = 0;
	cmd->extra_len = 0;
	// The dispatcher has set the in-flight bit just before; it must survive while older bits such
	// as cmd_complete are cleared.
	cmd->state &= 1ul << cmd_inflight;
	cmd->prot_op = 0;
	// The lowest bit of the operation gives the direction: odd ones write to the device, even ones
	// read. Without bytes there is no transfer at all.
	cmd->sc_data_direction = !rq->bytes         ? DMA_NONE
				 : (req_op(rq) & 1) ? DMA_TO_DEVICE
						    : DMA_FROM_DEVICE;
	cmd->sdb.table = inline_sg(cmd);
	if (blk_rq_is_passthrough(rq)) {
		if (rq->first_bio) {
			blk_status st = scsi_alloc_sgtables(cmd);
			if (st)
				return st;
		} else if (rq->bytes) {
			// Bytes to move but no bio to move them with: nothing could be mapped, so the request
			// is refused.
			return BLK_STATUS_IOERR;
		}
		cmd->transfersize = rq->bytes;
		return BLK_STATUS_OK;
	}
	// Cleared for ordinary requests only. For passthrough ones, the submitter has already filled
	// in allowed and cmnd, as scsi_execute_cmd does.
	cmd->allowed = 0;
	/* Fixed-size clears of every dispatch: stored in place, not through the fill's call. */
	__builtin_memset(cmd->cmnd, 0, sizeof(cmd->cmnd));
	if (!dev->upper || !dev->upper->init_command)
		return BLK_STATUS_IOERR;
	return blk_status(dev->upper->init_command(cmd));
}

// Dispatches one request whose budget is already taken. In order it checks the device state, the
// target, recovery and the host, then prepares and starts the command and hands it to the host
// driver. Each refusal gives back exactly what was taken up to that point.
blk_status scsi_queue_one_request(blk_mq_hw_queue *, const blk_mq_queue_args *args)
{
	blk_request *rq = args->rq;
	scsi_device *dev = rq_device(rq);
	scsi_host *host = dev->host;
	scsi_command *cmd = blk_rq_to_scsi_command(rq);
	blk_status st = BLK_STATUS_OK;
	int reason = 0;
	WARN_ON_ONCE(cmd->budget_token < 0);
	/* A reserved command passes no state check and no gate, and is not in flight. */
	bool reserved = rq->flags & RF_RESERVED;
	if (reserved)
		goto prepare_command;

	if (dev->sdev_state != SDEV_RUNNING) {
		switch (dev->sdev_state) {
		// A device still being set up must take commands, or a scan could not question it.
		case SDEV_CREATED:
			break;
		case SDEV_DEL:
			sdev_printk(KERN_ERR, dev, "rejecting I/O to dead device\n");
			st = BLK_STATUS_IOERR;
			break;
		case SDEV_OFFLINE:
		case SDEV_TRANSPORT_OFFLINE:
			// Logged once, since every later request to the offline device would print the same
			// line.
			if (!dev->offline_already) {
				dev->offline_already = true;
				sdev_printk(KERN_ERR, dev, "rejecting I/O to offline device\n");
			}
			st = BLK_STATUS_IOERR;
			break;
		// A blocked device is expected back, so its requests wait instead of failing.
		case SDEV_BLOCK:
		case SDEV_CREATED_BLOCK:
			st = BLK_STATUS_RESOURCE;
			break;
		// A quiesced device takes only power management requests; others are kept for later.
		case SDEV_QUIESCE:
			if (!(rq->flags & RF_POWER)) {
				WARN_ON_ONCE(true);
				st = BLK_STATUS_RESOURCE;
			}
			break;
		default:
			if (!(rq->flags & RF_POWER))
				st = BLK_STATUS_OFFLINE;
			break;
		}
		if (st)
			goto out_put_budget;
	}
	st = target_gate(dev);
	if (st)
		goto out_put_budget;
	// Checked after target_gate, so the target's count must be undone. A command marked
	// cf_fail_if_recovering fails at once; the others wait for recovery to end.
	if (scsi_host_recovering(host)) {
		st =
		    (cmd->flags & cf_fail_if_recovering) ? BLK_STATUS_OFFLINE : BLK_STATUS_RESOURCE;
		target_count_undo(dev);
		goto out_put_budget;
	}
	st = host_gate(dev);
	if (st) {
		target_count_undo(dev);
		goto out_put_budget;
	}
	// Counted only after every gate has passed. From here on a refusal must also call
	// scsi_host_release_busy.
	atomic_inc(&host->busy);
	set_bit(cmd_inflight, &cmd->state);

prepare_command:
	// The host driver's area starts zeroed for each dispatch, unless the driver sets it up once in
	// init_cmd_priv; clearing would wipe that set-up.
	if (host->hostt->cmd_size && !host->hostt->init_cmd_priv)
		memset(scsi_command_priv(cmd), 0, host->hostt->cmd_size);
	// A request put back by scsi_command_queue_again is still prepared and keeps its command bytes
	// and scatter table. Only its complete bit must go, or scsi_command_done_common would ignore
	// its next completion.
	if (!(rq->flags & RF_PREPARED)) {
		cmd->device = dev;
		st = scsi_command_init(cmd, rq);
		if (st) {
			// A reserved command skipped the gates, so it has no counts to give back.
			if (!reserved) {
				scsi_host_release_busy(host, cmd);
				target_count_undo(dev);
			}
			goto out_put_budget;
		}
		rq->flags |= RF_PREPARED;
	} else {
		clear_bit(cmd_complete, &cmd->state);
	}
	INIT_LIST_HEAD(&cmd->eh_entry);
	cmd->flags &= cf_initialized | cf_fail_if_recovering;
	// Tells the host driver that no further request of this batch follows.
	if (args->last)
		cmd->flags |= cf_last;
	cmd->resid_len = 0;
	__builtin_memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
	cmd->submitter = submitted_by_block;
	// Must come before the hand-over, because the driver may complete the command before its queue
	// call even returns.
	blk_mq_start_request(rq);

	if (reserved) {
		if (host->hostt->queue_reserved_command(host, cmd)) {
			st = BLK_STATUS_RESOURCE;
			goto out_put_budget;
		}
		return BLK_STATUS_OK;
	}
	atomic_inc(&dev->iorequest_cnt);
	// The device or host may have gone since the first check. The request is already started, so
	// it ends through the normal completion and the block layer is told OK.
	if (dev->sdev_state == SDEV_DEL || host->shost_state == SHOST_DEL) {
		cmd->result = hs_no_connect << 16;
		scsi_command_done(cmd);
		return BLK_STATUS_OK;
	}
	// Writes the LUN into the top three bits of byte 1 and keeps the lower five: LUN 3 with 0x08
	// there gives 0x68.
	if (dev->bits & sdev_bit_lun_in_cdb)
		cmd->cmnd[1] = u8((cmd->cmnd[1] & 0x1f) | ((dev->lun << 5) & 0xe0));
	// The host cannot carry a command this long, so it ends as aborted without reaching the
	// driver.
	if (cmd->cmd_len > host->max_cmd_len) {
		cmd->result = hs_abort << 16;
		scsi_command_done(cmd);
		return BLK_STATUS_OK;
	}
	// On 0 the driver owns the command, which may already be complete and reused; nothing here may
	// touch it after that.
	reason = host->hostt->queuecommand(host, cmd);
	if (!reason)
		return BLK_STATUS_OK;
	atomic_dec(&dev->iorequest_cnt);
	// Any unknown refusal from the driver is treated as a busy host, the widest of the three
	// levels.
	if (reason != busy_device && reason != busy_target)
		reason = busy_host;
	scsi_command_mark_blocked(cmd, reason);
	scsi_host_release_busy(host, cmd);
	target_count_undo(dev);
	st = BLK_STATUS_RESOURCE;

// Shared exit for refusals: the budget goes back, then the status decides whether the command
// stays prepared for the next try.
out_put_budget:
	scsi_budget_return(rq->queue, cmd->budget_token);
	cmd->budget_token = -1;
	// If the device is blocked, the status names the device as the cause of the wait.
	if (st == BLK_STATUS_RESOURCE) {
		if (dev->sdev_state == SDEV_BLOCK || dev->sdev_state == SDEV_CREATED_BLOCK)
			st = BLK_STATUS_DEV_RESOURCE;
	} else if (st != BLK_STATUS_AGAIN) {
		// A final failure: there will be no further try, so a result is stored for the submitter
		// and prepared resources are released.
		cmd->result = (scsi_device_not_offline(dev) ? hs_error : hs_no_connect) << 16;
		if (rq->flags & RF_PREPARED) {
			scsi_command_uninit(cmd);
			rq->flags &= ~RF_PREPARED;
		}
	}
	return st;
}

scsi_host *pool_host(blk_mq_tag_pool *pool)
{
	return static_cast<scsi_host *>(pool->driver_data);
}

/* The end of a batch of issued requests: the host's commit hook rings its doorbell. */
void scsi_queue_commit(blk_mq_hw_queue *hctx)
{
	auto *host = static_cast<scsi_host *>(hctx->driver_data);
	host->hostt->commit_rqs(host, u16(hctx->index));
}

/* Completions found by the host's poll hook (0 without one). */
int scsi_queue_poll(blk_mq_hw_queue *hctx, blk_io_batch *)
{
	auto *host = static_cast<scsi_host *>(hctx->driver_data);
	return host->hostt->mq_poll ? host->hostt->mq_poll(host, hctx->index) : 0;
}

// The driver data of the queue is the host, which the commit and poll hooks read back from it.
int scsi_hw_queue_init(blk_mq_hw_queue *hctx, void *driver_data, unsigned)
{
	hctx->driver_data = driver_data;
	return 0;
}

/* The host's own mapping of processors to queues, else every processor to the first. */
void scsi_queue_map(blk_mq_tag_pool *pool)
{
	scsi_host *host = pool_host(pool);
	if (host->hostt->map_queues)
		host->hostt->map_queues(host);
	else
		blk_mq_map_queues_default(&pool->maps[BLK_MQ_TYPE_DEFAULT]);
}

// scsi_host_setup_tag_pool picks this table only for hosts with commit_rqs, because
// scsi_queue_commit calls that hook without a test.
constexpr blk_mq_operations scsi_mq_operations_table = {
    .issue = scsi_queue_one_request,
    .commit = scsi_queue_commit,
    .issue_list = nullptr,
    .budget_get = scsi_budget_take,
    .budget_put = scsi_budget_return,
    .budget_token_set = scsi_budget_token_set,
    .budget_token_get = scsi_budget_token_get,
    .timed_out = scsi_command_timed_out,
    .poll = scsi_queue_poll,
    .complete = scsi_request_complete,
    .hw_init = scsi_hw_queue_init,
    .hw_exit = nullptr,
    .request_init = scsi_request_init,
    .request_exit = scsi_request_exit,
    .request_cleanup = scsi_request_cleanup,
    .busy = scsi_queue_busy,
    .map_cpus = scsi_queue_map,
};

/* The same for a host without a commit hook. */
constexpr blk_mq_operations scsi_mq_operations_table_no_commit = [] {
	blk_mq_operations ops = scsi_mq_operations_table;
	ops.commit = nullptr;
	return ops;
}();

// Runs when the last reference to the host goes. The recovery thread and the workqueue are stopped
// before the host's memory is freed, as both work on it.
void scsi_host_release(device *dev)
{
	scsi_host *host = record_of(dev, scsi_host, shost_gendev);
	/* A failed-command count may still be waiting for its grace period. */
	rcu_barrier();
	// A host still in the created state never got through registration, so nobody else counted its
	// proc directory down. Otherwise scsi_host_unregister did that.
	if (host->shost_state == SHOST_CREATED && !(host->flags & SHOST_FLAG_NO_PROC_DIR))
		scsi_proc_hostdir_remove(host->hostt);
	scsi_host_number_drop(host);
	if (host->ehandler)
		(void)kthread_stop_put(host->ehandler);
	if (host->tmf_work_q)
		destroy_workqueue(host->tmf_work_q);
	kfree(host->tag_pool);
	kfree(host);
}

// The address of this record also serves as the mark by which scsi_is_host_device recognises
// hosts.
const device_type host_gendev_type = {.name = "scsi_host", .release = scsi_host_release};

} // namespace

// For commands coming back from recovery: they still hold their counts and budget, so this requeue
// releases them.
void scsi_command_requeue_eh_retry(scsi_command *cmd)
{
	scsi_command_queue_again(cmd, busy_eh_retry, true);
}

void scsi_command_finish_eh(scsi_command *cmd)
{
	scsi_command_finish(cmd);
}

void scsi_log_failed_command(scsi_command *cmd, int disposition)
{
	scsi_log_result(cmd, nullptr, disposition);
	scsi_sense_summary s;
	if (scsi_normalize_sense(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, &s))
		scsi_log_command_sense(cmd);
	scsi_log_cdb(cmd);
}

extern "C" {

// The mid-layer byte is looked at first because it names the cause more exactly than the host
// byte. Without one, result 0 gives OK, and a bad status under hs_ok gives a plain I/O error.
u8 scsi_result_block_status(int result)
{
	switch (scsi_ml_byte(result)) {
	case ml_resv_conflict:
		return BLK_STATUS_RESV_CONFLICT;
	case ml_nospc:
		return BLK_STATUS_NOSPC;
	case ml_medium_error:
		return BLK_STATUS_MEDIUM;
	case ml_target_failure:
		return BLK_STATUS_TARGET;
	case ml_duration_limit:
		return BLK_STATUS_DURATION_LIMIT;
	default:
		break;
	}
	switch (scsi_host_byte(result)) {
	case hs_ok:
		return scsi_status_good(result) ? BLK_STATUS_OK : BLK_STATUS_IOERR;
	case hs_transport_failfast:
	case hs_transport_marginal:
		return BLK_STATUS_TRANSPORT;
	default:
		return BLK_STATUS_IOERR;
	}
}

// The limit covers the command's whole life since allocation, all tries together: 5 retries at 30
// seconds give 6 times 30, or 180 seconds. An allowed of -1 means no limit.
bool scsi_command_overdue(scsi_command *cmd)
{
	if (cmd->allowed == -1)
		return false;
	unsigned long limit = (unsigned long)(cmd->allowed + 1) * scsi_command_to_rq(cmd)->timeout;
	if (time_before(cmd->jiffies_at_alloc + limit, jiffies)) {
		sdev_printk(KERN_ERR, cmd->device, "timing out command, waited %lus\n", limit / HZ);
		return true;
	}
	return false;
}

bool scsi_is_host_device(const device *dev)
{
	return dev->type == &host_gendev_type;
}

// Called after a command ends, to let waiting requests go on. It starts the runs in a worker, so
// it does not dispatch in the completing context.
void scsi_device_run_queue_async(scsi_device *dev)
{
	scsi_host *host = dev->host;
	if (scsi_host_recovering(host))
		return;
	// These cases take locks and run several queues, which is left to requeue_work.
	if ((dev->sdev_target && (dev->sdev_target->flags & starget_flag_single_lun)) ||
	    !list_empty(&host->starved_list)) {
		(void)schedule_work(&dev->requeue_work);
		return;
	}
	/* A queue that refused dispatches for lack of budget runs again. */
	if (atomic_read(&dev->restarts) && atomic_xchg(&dev->restarts, 0))
		blk_mq_run_hw_queues(dev->request_queue, true);
}

// Others come first: the devices of a single-LUN target, then the starved ones of the host, and
// last the device's own requeued requests.
void scsi_device_run_queue(scsi_device *dev)
{
	scsi_host *host = dev->host;
	if (dev->sdev_target && (dev->sdev_target->flags & starget_flag_single_lun))
		single_lun_run(dev);
	if (!list_empty(&host->starved_list))
		starved_run(host);
	blk_mq_requeue_kick(dev->request_queue);
}

void scsi_host_run_queues(scsi_host *host)
{
	scsi_device *d;
	list_for_each_entry(d, &host->devices, siblings)
	{
		// The pseudo device carries only the host's internal commands and is left out.
		if (!(d->bits & sdev_bit_pseudo))
			blk_mq_run_hw_queues(d->request_queue, true);
	}
}

// Makes host_gate refuse new commands until scsi_host_self_unblock. Commands already with the
// driver go on, and the call does not wait for them.
void scsi_host_self_block(scsi_host *host)
{
	unsigned long flags;
	spin_lock_irqsave(host->host_lock, flags);
	host->flags |= SHOST_FLAG_SELF_BLOCKED;
	spin_unlock_irqrestore(host->host_lock, flags);
}

void scsi_host_self_unblock(scsi_host *host)
{
	unsigned long flags;
	spin_lock_irqsave(host->host_lock, flags);
	host->flags &= u16(~SHOST_FLAG_SELF_BLOCKED);
	spin_unlock_irqrestore(host->host_lock, flags);
	// Runs only after the flag is cleared and the lock dropped: earlier, the dispatches would be
	// refused again, and they need the lock themselves.
	scsi_host_run_queues(host);
}

void scsi_eh_command_done(scsi_command *cmd)
{
	if (cmd->device->host->eh_action)
		complete(cmd->device->host->eh_action);
}

} // extern "C"

namespace
{
/* The host driver's report; the direct variant completes in the caller's context. */
void scsi_command_done_common(scsi_command *cmd, bool direct)
{
	// Recovery sends commands of its own and waits on eh_action; these must not reach the block
	// layer's completion.
	if (cmd->submitter == submitted_by_eh) {
		scsi_eh_command_done(cmd);
		return;
	}
	if (cmd->submitter == submitted_by_reset_ioctl)
		return;
	// Only the first report of a command counts; a second one is dropped here, so the request
	// cannot be completed twice.
	if (test_and_set_bit(cmd_complete, &cmd->state))
		return;
	blk_request *rq = scsi_command_to_rq(cmd);
	if (direct) {
		// The direct way skips blk_mq_complete_request, so the state must be set here.
		store_once(rq->state, u8(RQ_COMPLETE));
		scsi_request_complete(rq);
	} else {
		blk_mq_complete_request(rq);
	}
}
} // namespace

extern "C" {

void scsi_command_done(scsi_command *cmd)
{
	scsi_command_done_common(cmd, false);
}

void scsi_command_done_direct(scsi_command *cmd)
{
	scsi_command_done_common(cmd, true);
}

// Builds the scatter table for the bytes the request has left. One pass counts the entries and a
// second fills them, starting in the middle of a segment when part of it is already done.
u8 scsi_alloc_sgtables(scsi_command *cmd)
{
	blk_request *rq = scsi_command_to_rq(cmd);
	/* Segments are counted by the bytes each bio has left: a split's front part
	 * shares its parent's segment table and has no segment count of its own. */
	unsigned nents = 0;
	for (bio *b = rq->first_bio; b; b = b->next) {
		unsigned skip = b->pos.seg_done, bytes = b->pos.bytes_left;
		for (unsigned i = b->pos.seg_index; bytes; i++, skip = 0) {
			unsigned len = b->segments[i].len - skip;
			// Example: 1024 bytes done of a 4096-byte segment and 5120 left give 3072 from it and
			// 2048 from the next, so two entries. Taking the smaller value keeps bytes from
			// wrapping below zero.
			bytes -= len < bytes ? len : bytes;
			nents++;
		}
	}
	if (!nents) {
		WARN_ON_ONCE(true);
		return BLK_STATUS_IOERR;
	}
	scatterlist *sg = inline_sg(cmd);
	if (nents > inline_sg_entries) {
		// Dispatch may not sleep here, hence the atomic allocation. When it fails, the request
		// waits and is tried again.
		sg = static_cast<scatterlist *>(kzalloc(nents * sizeof(scatterlist), GFP_ATOMIC));
		if (!sg)
			return BLK_STATUS_RESOURCE;
	} else {
		__builtin_memset(sg, 0, inline_sg_entries * sizeof(scatterlist));
	}
	unsigned n = 0, left = rq->bytes;
	for (bio *b = rq->first_bio; b && left; b = b->next) {
		unsigned skip = b->pos.seg_done, bytes = b->pos.bytes_left;
		for (unsigned i = b->pos.seg_index; bytes && left; i++) {
			bio_segment *seg = &b->segments[i];
			unsigned len = seg->len - skip;
			if (len > bytes)
				len = bytes;
			// The table never describes more than rq->bytes, even if the bios hold more.
			if (len > left)
				len = left;
			bytes -= len;
			sg_set_page(&sg[n++], seg->page, len, seg->offset + skip);
			left -= len;
			// Only the first segment of a bio can be partly done; the following ones start at
			// their beginning.
			skip = 0;
		}
	}
	sg_mark_end(&sg[n - 1]);
	cmd->sdb.table = sg;
	cmd->sdb.nents = cmd->sdb.orig_nents = n;
	cmd->sdb.length = rq->bytes;
	return BLK_STATUS_OK;
}

void scsi_free_sgtables(scsi_command *cmd)
{
	// Inline entries belong to the request payload and are never freed. Emptying sdb afterwards
	// makes a second call harmless.
	if (cmd->sdb.table && cmd->sdb.table != inline_sg(cmd))
		kfree(cmd->sdb.table);
	cmd->sdb = {};
}

// Makes a host with its template's values and defaults, which a driver may still change before
// scsi_host_register. The driver's own privsize bytes lie directly behind the record.
scsi_host *scsi_host_create(const scsi_host_type *hostt, unsigned privsize)
{
	auto *host = static_cast<scsi_host *>(kzalloc(sizeof(scsi_host) + privsize, GFP_KERNEL));
	if (!host)
		return nullptr;
	INIT_LIST_HEAD(&host->devices);
	INIT_LIST_HEAD(&host->targets);
	INIT_LIST_HEAD(&host->starved_list);
	INIT_LIST_HEAD(&host->eh_abort_list);
	INIT_LIST_HEAD(&host->eh_cmd_q);
	spin_lock_init(&host->default_lock);
	host->host_lock = &host->default_lock;
	mutex_init_generic(&host->scan_mutex);
	init_waitqueue_head(&host->host_wait);
	init_waitqueue_head(&host->eh_wait);
	host->shost_state = SHOST_CREATED;
	host->hostt = hostt;
	// Taken early because the workqueue, the thread and the device name all contain the number.
	if (scsi_host_number_take(host)) {
		kfree(host);
		return nullptr;
	}
	host->max_channel = 0;
	host->max_id = 8;
	host->max_lun = 8;
	// Longer commands end with hs_abort in scsi_queue_one_request, so a driver that takes 16-byte
	// commands must raise this.
	host->max_cmd_len = 12;
	host->this_id = hostt->this_id;
	host->can_queue = hostt->can_queue;
	host->nr_reserved_cmds = hostt->nr_reserved_cmds;
	host->sg_tablesize = hostt->sg_tablesize;
	host->sg_prot_tablesize = hostt->sg_prot_tablesize;
	host->cmd_per_lun = hostt->cmd_per_lun;
	if (hostt->flags & SHT_NO_WRITE_SAME)
		host->flags |= SHOST_FLAG_NO_WRITE_SAME;
	if (hostt->flags & SHT_HOST_TAGSET)
		host->flags |= SHOST_FLAG_HOST_TAGSET;
	if (hostt->flags & SHT_QUEUECOMMAND_MAY_BLOCK)
		host->flags |= SHOST_FLAG_MAY_BLOCK;
	host->eh_deadline = scsi_eh_deadline_from_param(scsi_eh_deadline_param, hostt);
	// The two-bit mode moves to bits 14 and 15 of the host flags: 2 becomes 0x8000, and none given
	// becomes 1, or 0x4000.
	unsigned mode = (hostt->flags & SHT_SUPPORTED_MODE) >> 12;
	host->flags |= u16((mode ? mode : 1) << 14);
	host->host_block_restart = hostt->host_block_restart ? hostt->host_block_restart : 7;
	host->max_sectors = hostt->max_sectors ? hostt->max_sectors : 1024;
	host->virt_boundary_mask = hostt->virt_boundary_mask;
	// With a virtual boundary, segments are split by that boundary alone, so their size is left
	// unlimited; a template that asks for a size as well gets a warning.
	if (host->virt_boundary_mask) {
		WARN_ON(hostt->max_segment_size && hostt->max_segment_size != 0xffffffffu);
		host->max_segment_size = 0xffffffffu;
	} else {
		host->max_segment_size = hostt->max_segment_size ? hostt->max_segment_size : 65536;
	}
	host->dma_alignment = hostt->dma_alignment ? hostt->dma_alignment : 3;
	host->dma_boundary = hostt->dma_boundary ? hostt->dma_boundary : 0xffffffffu;
	host->hostdata = host + 1;
	host->tmf_work_q = alloc_workqueue_noprof(
	    "scsi_tmf_%d", WQ_UNBOUND | WQ_MEM_RECLAIM | WQ_SYSFS_VISIBLE, 1, host->host_no);
	if (!host->tmf_work_q) {
		shost_printk(KERN_WARNING, host, "failed to create tmf workq\n");
		scsi_host_number_drop(host);
		kfree(host);
		return nullptr;
	}
#ifndef NORVA_HOSTED_KERNEL
	/* Host tests have no scheduler: they run recovery themselves. */
	host->ehandler =
	    kthread_create_on_node(scsi_eh_thread, host, -1, "scsi_eh_%d", host->host_no);
	// Errors up to here are undone by hand, as the embedded device has no reference count yet.
	if (is_error_ptr(host->ehandler)) {
		shost_printk(KERN_WARNING, host,
			     "error handler thread failed to spawn, error = %ld\n",
			     ptr_error(host->ehandler));
		destroy_workqueue(host->tmf_work_q);
		scsi_host_number_drop(host);
		kfree(host);
		return nullptr;
	}
	(void)wake_up_process(host->ehandler);
#endif
	// From here the reference count owns the host, and errors must go through put_device and
	// scsi_host_release instead of kfree.
	device_initialize(&host->shost_gendev);
	(void)dev_set_name(&host->shost_gendev, "host%d", host->host_no);
	host->shost_gendev.bus = &scsi_bus_type;
	host->shost_gendev.type = &host_gendev_type;
	if (scsi_proc_hostdir_add(hostt)) {
		/* Still created: the release does not count the directory down. */
		host->flags |= SHOST_FLAG_NO_PROC_DIR;
		put_device(&host->shost_gendev);
		return nullptr;
	}
	return host;
}

// Builds the tag pool that all devices of the host share. On failure host->tag_pool stays null,
// which the release accepts.
int scsi_host_setup_tag_pool(scsi_host *host)
{
	const scsi_host_type *hostt = host->hostt;
	auto *pool = static_cast<blk_mq_tag_pool *>(kzalloc(sizeof(blk_mq_tag_pool), GFP_KERNEL));
	if (!pool)
		return -ENOMEM;
	unsigned sg =
	    host->sg_tablesize < inline_sg_entries ? host->sg_tablesize : inline_sg_entries;
	pool->operations =
	    hostt->commit_rqs ? &scsi_mq_operations_table : &scsi_mq_operations_table_no_commit;
	pool->hw_queue_count = host->nr_hw_queues ? host->nr_hw_queues : 1;
	// Reserved commands come on top of the ordinary ones: can_queue 100 with 4 reserved makes 104
	// tags.
	pool->depth = u32(host->can_queue + host->nr_reserved_cmds);
	pool->reserved = u32(host->nr_reserved_cmds);
	pool->payload_size =
	    u32(sizeof(scsi_command) + hostt->cmd_size + (sg ? sg : 1) * sizeof(scatterlist));
	pool->node = -1;
	pool->driver_data = host;
	int err = blk_mq_alloc_tag_set(pool);
	if (err) {
		kfree(pool);
		return err;
	}
	host->tag_pool = pool;
	return 0;
}

// Translates the host's limits into those of a device queue. It reads them when the queue is made,
// so changes to the host afterwards do not reach existing queues.
void scsi_host_queue_limits(const scsi_host *host, queue_limits *lim)
{
	*lim = {};
	lim->max_segments = host->sg_tablesize < 2048 ? host->sg_tablesize : 2048;
	lim->max_hw_sectors = host->max_sectors;
	lim->seg_boundary_mask = host->dma_boundary;
	lim->max_segment_size = host->max_segment_size;
	lim->virt_boundary_mask = host->virt_boundary_mask;
	// These are masks: 31 asks for 32-byte boundaries. The host default of 3 is raised to 31.
	lim->dma_alignment = host->dma_alignment > 31 ? host->dma_alignment : 31;
}

// The host holds one reference and each device queue another. The last one frees the tag set and
// signals tag_pool_freed; the pool record itself stays for the waiter to deal with.
void scsi_host_tag_pool_put(scsi_host *host)
{
	if (!atomic_dec_and_test(&host->tag_pool_refs))
		return;
	blk_mq_free_tag_set(host->tag_pool);
	complete(&host->tag_pool_freed);
}

/* A registration that failed after the host was made active: runtime PM off again. */
static void scsi_host_register_unwind(scsi_host *host)
{
	device *gendev = &host->shost_gendev;
	gendev->power.flags &= ~DEV_PM_ASYNC_ALLOWED;
	pm_runtime_disable_with_check(gendev, true);
	pm_rt_set_suspended(gendev);
	pm_rt_usage_put(gendev);
	scsi_host_tag_pool_put(host);
	wait_for_completion(&host->tag_pool_freed);
	kfree(host->tag_pool);
	// Null again, so that scsi_host_release does not free the pool a second time.
	host->tag_pool = nullptr;
}

// Makes a created host ready for devices. Checks come first, then the shared sense cache and the
// tag pool, then runtime power and the device objects. On failure the caller still owns the host
// and has to put it.
int scsi_host_register(scsi_host *host, device *parent, device *dma_dev)
{
	const scsi_host_type *hostt = host->hostt;
	printk(KERN_INFO "scsi host%d: %s\n", host->host_no,
	       hostt->info ? hostt->info(host) : hostt->name);
	if (!host->can_queue) {
		shost_printk(KERN_ERR, host, "can_queue = 0 no longer supported\n");
		return -EINVAL;
	}
	if (host->nr_reserved_cmds && !hostt->queue_reserved_command) {
		shost_printk(KERN_ERR, host, "nr_reserved_cmds set but no method to queue\n");
		return -EINVAL;
	}
	if (host->cmd_per_lun > host->can_queue)
		host->cmd_per_lun = s16(host->can_queue);
	// Must precede the tag pool, whose requests take their sense buffers from this cache.
	TRY(sense_cache_make());
	device *gendev = &host->shost_gendev;
	gendev->parent = parent ? parent : &platform_bus;
	host->dma_dev = dma_dev ? dma_dev : gendev->parent;
	/* No transfer larger than the DMA device can map in one piece. */
	size_t mappable = dma_max_mapping_size_get(host->dma_dev) >> 9;
	// The mapping limit was turned into 512-byte sectors: 1 MiB gives 2048. It has to be set
	// before any queue copies the limits.
	if (mappable && (!host->max_sectors || mappable < host->max_sectors))
		host->max_sectors = unsigned(mappable);
	TRY(scsi_host_setup_tag_pool(host));
	atomic_set(&host->tag_pool_refs, 1);
	completion_init(&host->tag_pool_freed);
	int err;
	/* Held active through registration; the reference goes once the host is complete. */
	pm_rt_usage_get(gendev);
	(void)pm_runtime_set_status_checked(gendev, RPM_ACTIVE);
	pm_runtime_enable(gendev);
	gendev->power.flags |= DEV_PM_ASYNC_ALLOWED;
	// Before the bus exists the host runs without device objects, which is why the undo paths ask
	// device_is_registered.
	if (bus_registered(&scsi_bus_type)) {
		err = device_add(gendev);
		if (!err) {
			host->shost_dev.power.flags |= DEV_PM_ASYNC_ALLOWED;
			err = scsi_host_class_add(host);
			if (err)
				device_del(gendev);
		}
		if (err) {
			scsi_host_register_unwind(host);
			return err;
		}
	}
	(void)scsi_host_change_state(host, SHOST_RUNNING);
	// Reserved commands need a device to be sent through, so the host gets a pseudo device for
	// them.
	if (host->nr_reserved_cmds) {
		host->pseudo_sdev = scsi_host_pseudo_device_alloc(host);
		if (!host->pseudo_sdev) {
			if (device_is_registered(&host->shost_dev))
				scsi_host_class_del(host);
			if (device_is_registered(gendev))
				device_del(gendev);
			scsi_host_register_unwind(host);
			// Back to created, so that the final release counts the proc directory down.
			host->shost_state = SHOST_CREATED;
			return -ENOMEM;
		}
	}
	scsi_proc_host_add(host);
	scsi_host_pm_put(host);
	return 0;
}

// Takes the host out of service: state, devices, tag pool, then the device objects. The memory
// stays until the last scsi_host_put.
void scsi_host_unregister(scsi_host *host)
{
	mutex_lock(&host->scan_mutex);
	// If neither cancel state can be entered, the host is not in a state to be removed, and
	// nothing is done.
	if (scsi_host_change_state(host, SHOST_CANCEL) &&
	    scsi_host_change_state(host, SHOST_CANCEL_RECOVERY)) {
		mutex_unlock(&host->scan_mutex);
		return;
	}
	/* Awake for the devices' removal; the reference goes with the bus object. */
	(void)pm_runtime_resume_with_flags(&host->shost_gendev, PM_RT_TAKE_USAGE);
	if (host->tmf_work_q)
		__flush_workqueue(host->tmf_work_q);
	// Each device queue holds a reference to the tag pool. The devices must go before the wait
	// below, or it would never end.
	scsi_host_forget_devices(host);
	scsi_host_forget_targets(host);
	mutex_unlock(&host->scan_mutex);
	scsi_proc_host_remove(host);
	scsi_proc_hostdir_remove(host->hostt);
	/* Every device queue is gone: the host's reference is the last. */
	if (host->tag_pool) {
		scsi_host_tag_pool_put(host);
		wait_for_completion(&host->tag_pool_freed);
	}
	if (scsi_host_change_state(host, SHOST_DEL))
		(void)scsi_host_change_state(host, SHOST_DEL_RECOVERY);
	if (device_is_registered(&host->shost_dev))
		scsi_host_class_del(host);
	if (device_is_registered(&host->shost_gendev))
		device_del(&host->shost_gendev);
}

void scsi_host_put(scsi_host *host)
{
	put_device(&host->shost_gendev);
}

// The depth a device can ever reach: the host's can_queue, kept between 1 and 4096. Budget maps
// are sized for it.
unsigned scsi_device_max_queue_depth(const scsi_device *dev)
{
	int depth = dev->host->can_queue < 4096 ? dev->host->can_queue : 4096;
	return depth > 0 ? unsigned(depth) : 1;
}

/* Bits per budget word as a shift: 32 for shallow queues, else at least four words. */
static unsigned budget_word_shift(unsigned depth)
{
	if (depth < 4)
		return 5;
	unsigned shift = 5;
	// Depth 64 gives shift 4, that is four words of 16 bits; depth 200 keeps 32. Depths under 4
	// are handled above, as the shift would otherwise fall below zero.
	while ((4u << shift) > depth)
		shift--;
	return shift;
}

// Sets how many commands the device may have at once. Going from 64 to 100 keeps shift 4 and only
// changes the depth; going from 32 to 64 moves the shift from 3 to 4 and needs a new map.
int scsi_device_budget_resize(scsi_device *dev, unsigned depth)
{
	unsigned most = scsi_device_max_queue_depth(dev);
	unsigned usable = depth < most ? depth : most;
	unsigned shift = budget_word_shift(depth);
	sbitmap *old = dev->budget_map;
	/* The words always cover the deepest queue, so only a new word size needs a new map. */
	if (old && old->shift == shift) {
		sbitmap_set_depth(old, usable);
		return 0;
	}
	request_queue *q = dev->request_queue;
	/* No command may hold a budget bit of the old map while it is replaced. */
	if (old)
		blk_mq_freeze_queue_nomemsave(q);
	// GFP_NOIO matters while the queue is frozen: reclaim that waited for I/O on this very queue
	// would never return.
	auto *fresh = static_cast<sbitmap *>(kzalloc(sizeof(sbitmap), GFP_NOIO));
	int r =
	    fresh ? sbitmap_init_node(fresh, most, int(shift), GFP_NOIO, -1, false, true) : -ENOMEM;
	// On failure the old map stays in use and the device keeps its former depth.
	if (r) {
		kfree(fresh);
	} else {
		sbitmap_set_depth(fresh, usable);
		dev->budget_map = fresh;
		if (old) {
			sbitmap_free(old);
			kfree(old);
		}
	}
	if (old)
		blk_mq_unfreeze_queue_nomemrestore(q);
	return r;
}

// Makes a device with its queue and budget and links it to the host. The host needs its tag pool
// by then. Null is returned on any failure, with everything given back.
scsi_device *scsi_alloc_sdev(scsi_host *host, unsigned channel, unsigned id, u64 lun)
{
	auto *dev = static_cast<scsi_device *>(kzalloc(sizeof(scsi_device), GFP_KERNEL));
	if (!dev)
		return nullptr;
	dev->host = host;
	dev->channel = channel;
	dev->id = id;
	dev->lun = lun;
	dev->sdev_state = SDEV_CREATED;
	dev->type = 0xff;
	dev->queue_ramp_up_period = 120 * HZ;
	dev->max_device_blocked = 3;
	dev->eh_timeout = 10 * HZ;
	dev->sector_size = 512;
	dev->bits = sdev_bit_borken;
	mutex_init_generic(&dev->state_mutex);
	mutex_init_generic(&dev->vpd_mutex);
	spin_lock_init(&dev->event_lock);
	INIT_LIST_HEAD(&dev->event_list);
	work_init(&dev->event_work, scsi_device_event_work);
	INIT_LIST_HEAD(&dev->starved_entry);
	work_init(&dev->requeue_work, scsi_requeue_work);
	memcpy(dev->vendor, "nullnull", 8);
	memcpy(dev->model, "nullnullnullnull", 16);
	memcpy(dev->rev, "null", 4);
	queue_limits lim;
	scsi_host_queue_limits(host, &lim);
	request_queue *q = blk_mq_queue_alloc(host->tag_pool, &lim, dev);
	if (is_error_ptr(q)) {
		pr_err(
		    "%s: Allocation failure during SCSI scanning, some SCSI devices might not be "
		    "configured\n",
		    "scsi_alloc_sdev");
		kfree(dev);
		return nullptr;
	}
	dev->request_queue = q;
	// The queue uses the host's tags, so the pool must outlive it; scsi_device_teardown drops this
	// reference after destroying the queue.
	atomic_inc(&host->tag_pool_refs);
	q->request_timeout = 30 * HZ;
	if (lun == scsi_pseudo_lun) {
		/* No budget map: its commands take no budget (Budget, above). */
		dev->bits |= sdev_bit_pseudo;
		goto initialised;
	}
	// Declared without a value because the goto above may not jump over an initialisation.
	int depth;
	depth = host->cmd_per_lun ? host->cmd_per_lun : 1;
	// The device object is not initialised yet, so the parts are freed by hand here and not
	// through put_device.
	if (scsi_device_budget_resize(dev, unsigned(depth))) {
		blk_mq_queue_destroy(q);
		scsi_host_tag_pool_put(host);
		blk_put_queue(q);
		kfree(dev);
		return nullptr;
	}
	(void)scsi_device_set_queue_depth(dev, depth);
	dev->max_queue_depth = dev->queue_depth;
initialised:
	scsi_device_sysfs_init(dev);
	return dev;
}

// Gives the device its reference count, a name such as "0:0:1:0" for host, channel, id and LUN,
// and its place in the host's list. From here it must be freed through put_device.
void scsi_device_sysfs_init(scsi_device *dev)
{
	scsi_host *host = dev->host;
	device_initialize(&dev->sdev_gendev);
	dev->sdev_gendev.bus = &scsi_bus_type;
	dev->sdev_gendev.type = &scsi_dev_type;
	dev->sdev_gendev.parent = &host->shost_gendev;
	(void)dev_set_name(&dev->sdev_gendev, "%u:%u:%u:%llu", host->host_no, dev->channel, dev->id,
			   dev->lun);
	INIT_LIST_HEAD(&dev->same_target_siblings);
	unsigned long flags;
	spin_lock_irqsave(host->host_lock, flags);
	list_add_tail(&dev->siblings, &host->devices);
	spin_unlock_irqrestore(host->host_lock, flags);
}

// Takes a device out of use: no new commands, then off every list, then the queue destroyed. The
// record itself lives until its last reference goes.
void scsi_device_teardown(scsi_device *dev)
{
	scsi_host *host = dev->host;
	unsigned long flags;
	/* A device torn down twice (a scan's LUN 0 that a held reference keeps). */
	if (list_empty(&dev->siblings))
		return;
	scsi_device_remove(dev);
	(void)scsi_device_change_state(dev, SDEV_DEL);
	spin_lock_irqsave(host->host_lock, flags);
	list_del_init(&dev->siblings);
	list_del_init(&dev->same_target_siblings);
	list_del_init(&dev->starved_entry);
	// A device that goes while it owns a single-LUN target must let go, or target_gate would
	// refuse the other devices for good.
	if (dev->sdev_target && dev->sdev_target->starget_sdev_user == dev)
		dev->sdev_target->starget_sdev_user = nullptr;
	spin_unlock_irqrestore(host->host_lock, flags);
	blk_mq_queue_destroy(dev->request_queue);
	scsi_host_tag_pool_put(host);
	(void)cancel_work_sync(&dev->requeue_work);
	// Read now, because the put below may free the device.
	scsi_target *target = dev->sdev_target;
	put_device(&dev->sdev_gendev);
	if (target)
		scsi_target_put_scan_ref(target);
}

} // extern "C"

/* The last reference of a device is gone. */
void scsi_device_final_free(device *gendev)
{
	// Frees what teardown leaves, as holders of a reference may use it until now: the queue
	// record, the budget map, the events and the inquiry data.
	scsi_device *dev = scsi_device_of(gendev);
	blk_put_queue(dev->request_queue);
	if (dev->budget_map)
		sbitmap_free(dev->budget_map);
	kfree(dev->budget_map);
	scsi_device_events_drop(dev);
	scsi_device_vpd_free(dev);
	kfree(dev->inquiry);
	kfree(dev);
}

extern "C" {

// Clears the counters so that a table can be used for a new command. The table must end with a
// rule whose result is 0.
void scsi_failures_reset(scsi_failure_table *failures)
{
	failures->total_retries = 0;
	for (scsi_failure_rule *r = failures->failure_definitions; r->result; r++)
		r->retries = 0;
}

} // extern "C"

namespace
{

/* Whether the failure table asks for another try of result. */
bool failure_retry(scsi_failure_table *failures, int result, const u8 *sense)
{
	if (!failures)
		return false;
	// The first matching rule decides alone, even when its tries are used up; later rules are not
	// looked at.
	for (scsi_failure_rule *r = failures->failure_definitions; r->result; r++) {
		bool match = false;
		if (r->result == SCMD_FAILURE_RESULT_ANY) {
			match = true;
		} else if (scsi_host_byte(r->result)) {
			match = scsi_host_byte(r->result) == scsi_host_byte(result);
		} else if (!scsi_status_byte(result)) {
			// The rule asks about a status, but the result has none, so it cannot match.
			continue;
		} else if (r->result == SCMD_FAILURE_STAT_ANY) {
			match = !scsi_status_good(result);
		} else if (scsi_status_byte(r->result) == scsi_status_byte(result)) {
			if (scsi_status_byte(result) != SAM_STAT_CHECK_CONDITION) {
				match = true;
			} else if (r->sense_key == SCMD_FAILURE_SENSE_ANY) {
				match = true;
			} else {
				scsi_sense_summary s;
				// Check condition without readable sense cannot be compared with a key, so the
				// search ends without a retry.
				if (!scsi_normalize_sense(sense, SCSI_SENSE_BUFFERSIZE, &s))
					return false;
				match = s.sense_key == r->sense_key &&
					(r->asc == SCMD_FAILURE_ASC_ANY || r->asc == s.asc) &&
					(r->ascq == SCMD_FAILURE_ASCQ_ANY || r->ascq == s.ascq);
			}
		}
		if (!match)
			continue;
		if (r->allowed == -1)
			return true;
		// A rule's own limit: with allowed 2, the first and second match ask for a retry and the
		// third does not. A limit of 0 draws on the total shared by such rules.
		if (r->allowed > 0)
			return ++r->retries <= r->allowed;
		if (failures->total_allowed == -1)
			return true;
		return ++failures->total_retries <= failures->total_allowed;
	}
	return false;
}

} // namespace

// Returns an error pointer and never null when no request is to be had. The caller sets
// cmd->device and the command bytes before sending.
extern "C" blk_request *scsi_alloc_request(request_queue *q, u32 opf, u32 flags)
{
	blk_request *rq = blk_mq_get_new_request(q, opf, flags);
	if (is_error_ptr(rq))
		return rq;
	scsi_command *cmd = blk_rq_to_scsi_command(rq);
	memset(cmd->cmnd, 0, sizeof(cmd->cmnd));
	cmd->cmd_len = 16;
	cmd->sense_len = 0;
	// The clock for scsi_command_overdue starts here and not at dispatch.
	cmd->jiffies_at_alloc = jiffies;
	cmd->retries = 0;
	return rq;
}

// Sends one internal command and waits for its end. A negative value means that it was never sent;
// otherwise the SCSI result comes back, 0 for success.
extern "C" int scsi_execute_cmd(scsi_device *dev, const u8 *cdb, u32 opf, void *buffer,
				unsigned bufflen, unsigned timeout, int retries,
				const scsi_exec_options *args)
{
	static const scsi_exec_options none = {};
	if (!args)
		args = &none;
	if (args->sense && args->sense_len != SCSI_SENSE_BUFFERSIZE) {
		WARN_ON_ONCE(true);
		return -EINVAL;
	}
	// Each round uses a new request. The counters in args->failures last over the rounds, which is
	// what ends the loop; they start at 0 only if the caller reset them.
	for (;;) {
		blk_request *rq = scsi_alloc_request(dev->request_queue, opf, args->req_flags);
		if (is_error_ptr(rq))
			return int(ptr_error(rq));
		scsi_command *cmd = blk_rq_to_scsi_command(rq);
		if (bufflen) {
			int err = rq_map_kernel_buffer(rq, buffer, bufflen, GFP_NOIO);
			if (err) {
				blk_mq_free_request(rq);
				return err;
			}
		}
		cmd->device = dev;
		cmd->cmd_len = u16(scsi_command_size(cdb));
		memcpy(cmd->cmnd, cdb, cmd->cmd_len);
		cmd->allowed = retries;
		cmd->flags |= args->scmd_flags;
		rq->timeout = timeout;
		rq->flags |= RF_QUIET;
		(void)blk_execute_rq(rq, true);
		int result = cmd->result;
		if (result && failure_retry(args->failures, result, cmd->sense_buffer)) {
			// Freed before the next round, so that a device with few tags does not wait for the
			// one held here.
			blk_mq_free_request(rq);
			continue;
		}
		unsigned resid = cmd->resid_len;
		// The device sent less than asked, so the unfilled end is zeroed: 100 missing of 512
		// clears bytes 412 to 511. A residue larger than the buffer is ignored.
		if (resid && resid <= bufflen)
			memset(static_cast<u8 *>(buffer) + bufflen - resid, 0, resid);
		if (args->resid)
			*args->resid = int(resid);
		if (args->sense)
			memcpy(args->sense, cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE);
		if (args->sshdr)
			(void)scsi_normalize_sense(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE,
						   args->sshdr);
		// The sense and residue were copied out above, as they belong to the command and may not
		// be read after this.
		blk_mq_free_request(rq);
		return result;
	}
}
