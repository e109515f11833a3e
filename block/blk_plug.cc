/*
 * Plugging: a task's batch of requests and callbacks, flushed when it
 * fills, when the task sleeps and when it ends. Also polling for a bio's
 * completion and the I/O accounting of block devices (busy time, requests
 * in flight, completed I/Os with their sectors and time).
 */
#include <norva/blk_mq.h>
#include <norva/bug.h>
#include <norva/file.h>
#include <norva/percpu.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/time64.h>
#include <norva/timekeeping.h>

#include "blk_mq_internal.h"

extern "C" {

// Only the outermost plug of a task takes effect. When one is already installed, the new plug is
// left untouched, not even initialised, so nested submitters batch into the outer one and the
// inner blk_finish_plug returns without flushing.
void blk_start_plug_batch(blk_submit_plug *plug, unsigned count)
{
	task_struct *t = current;
	if (t->plug)
		return;
	plug->requests = {};
	plug->cached_requests = {};
	plug->cached_time = 0;
	// Clamping comes before the narrowing to u16, so a count of 65537 gives the cap and does not
	// wrap to 1.
	plug->alloc_batch = u16(count < BLK_PLUG_MAX_BATCH ? count : BLK_PLUG_MAX_BATCH);
	plug->request_count = 0;
	plug->spans_queues = false;
	plug->has_scheduler = false;
	INIT_LIST_HEAD(&plug->callbacks);
	t->plug = plug;
}

void blk_start_plug(blk_submit_plug *plug)
{
	blk_start_plug_batch(plug, 1);
}

// Room is made before the append, so the new request stays in the plug even when its arrival
// triggers a flush. Of the sizes only the head's is looked at, and only if the new request's queue
// allows merging.
void blk_plug_add_request(blk_submit_plug *plug, blk_request *rq)
{
	blk_request *first = plug->requests.head;
	if (first) {
		unsigned limit =
		    plug->spans_queues ? BLK_PLUG_MAX_REQUESTS_MULTI : BLK_PLUG_MAX_REQUESTS;
		if (plug->request_count >= limit || (!blk_queue_flag_test(QF_NOMERGES, rq->queue) &&
						     first->bytes >= BLK_PLUG_FLUSH_SIZE)) {
			blk_mq_plug_list_flush(plug, false);
			plug->cached_time = 0;
			current->flags &= ~TASK_FLAG_PLUG_STAMP;
			// The old head may already have been handed on by the flush, so it must be read again.
			first = plug->requests.head;
		}
	}
	if (first && rq->queue != first->queue)
		plug->spans_queues = true;
	if (rq->flags & RF_SCHED_TAG)
		plug->has_scheduler = true;
	rq->rq_next = nullptr;
	if (plug->requests.tail)
		plug->requests.tail->rq_next = rq;
	else
		plug->requests.head = rq;
	plug->requests.tail = rq;
	plug->request_count++;
}

// Callbacks run first because they may add requests to the plug; those then leave with the rest,
// and unused cached requests are freed last.
void blk_plug_flush(blk_submit_plug *plug, bool from_schedule)
{
	while (!list_empty(&plug->callbacks)) {
		// Callbacks registered while these run land on the plug's own list, and the outer loop
		// picks them up.
		list_head taken;
		INIT_LIST_HEAD(&taken);
		list_splice_init(&plug->callbacks, &taken);
		while (!list_empty(&taken)) {
			blk_plug_callback *cb = list_first_entry(&taken, blk_plug_callback, link);
			// Unlinked before the call and not touched after it, since nothing here frees the
			// entry: it belongs to its callback from now on.
			list_del(&cb->link);
			cb->callback(cb, from_schedule);
		}
	}
	if (plug->request_count)
		blk_mq_plug_list_flush(plug, from_schedule);
	while (blk_request *rq = plug->cached_requests.head) {
		plug->cached_requests.head = rq->rq_next;
		INIT_LIST_HEAD(&rq->link);
		blk_mq_free_request(rq);
	}
	plug->cached_requests.tail = nullptr;
	// The flag is what makes the cached time valid, so both are dropped and the next reader takes
	// a fresh stamp.
	plug->cached_time = 0;
	current->flags &= ~TASK_FLAG_PLUG_STAMP;
}

void blk_finish_plug(blk_submit_plug *plug)
{
	task_struct *t = current;
	if (plug != t->plug)
		return;
	blk_plug_flush(plug, false);
	t->plug = nullptr;
}

// Returns the entry already registered for this callback and data, with its state kept, or a new
// zeroed one of size bytes that starts with the blk_plug_callback. Null means no plug or no
// memory, and the caller has to cope without a deferred call.
blk_plug_callback *blk_check_plugged(blk_plug_callback_fn callback, void *data, size_t size)
{
	blk_submit_plug *plug = current->plug;
	if (!plug)
		return nullptr;
	blk_plug_callback *cb;
	list_for_each_entry(cb, &plug->callbacks, link)
	{
		if (cb->callback == callback && cb->data == data)
			return cb;
	}
	BUG_ON(size < sizeof(blk_plug_callback));
	cb = static_cast<blk_plug_callback *>(kzalloc(size, GFP_ATOMIC));
	if (!cb)
		return nullptr;
	cb->callback = callback;
	cb->data = data;
	list_add(&cb->link, &plug->callbacks);
	return cb;
}

// In task context the caller must have a plug, as it is dereferenced untested. Interrupts read the
// clock directly and leave the interrupted task's stamp alone.
u64 blk_time_get_plugged_ns(void)
{
	task_struct *t = current;
	blk_submit_plug *plug = t->plug;
	if (preempt_count() & PCOUNT_IN_INTERRUPT)
		return u64(ktime_get());
	if (!(t->flags & TASK_FLAG_PLUG_STAMP)) {
		plug->cached_time = u64(ktime_get());
		t->flags |= TASK_FLAG_PLUG_STAMP;
	}
	return plug->cached_time;
}

int bio_poll_completion(bio *b, blk_io_batch *batch, unsigned flags)
{
	if (!b->device || b->poll_cookie == ~0u)
		return 0;
	request_queue *q = bdev_get_queue(b->device);
	// The bio may still sit in this task's plug, where polling would never see it complete.
	if (current->plug)
		blk_plug_flush(current->plug, false);
	// The reference keeps the queue from draining during the poll; blk_exit_queue drops it.
	if (!percpu_ref_tryget_live(&q->usage))
		return 0;
	int found = 0;
	if (queue_is_mq(q))
		found = blk_mq_poll_queue(q, b->poll_cookie, batch, flags);
	else if ((q->limits.features & QFEAT_POLL) && q->disk && q->disk->ops->poll_bio)
		found = q->disk->ops->poll_bio(b, batch, flags);
	blk_exit_queue(q);
	return found;
}

int iocb_bio_iopoll(kiocb *iocb, blk_io_batch *batch, unsigned flags)
{
	/* Bio slabs are type-safe under RCU: in one read section the pointer still names a bio. */
	rcu_read_lock();
	// Read once, so that the null test and the poll use the same pointer even if the field changes
	// meanwhile.
	auto *b = static_cast<bio *>(load_once(iocb->private_data));
	int found = b ? bio_poll_completion(b, batch, flags) : 0;
	rcu_read_unlock();
	return found;
}

void blk_update_busy_time(blk_device *bdev, unsigned long now, bool end)
{
	blk_on_device_and_disk(bdev, [&](blk_device *d) { blk_busy_time_one(d, now, end); });
}

void blk_account_start(blk_device *bdev, u32 opf)
{
	blk_stats_start(bdev, opf);
}

void blk_account_sectors(blk_device *bdev, u32 opf, u32 sectors)
{
	blk_stats_add_sectors(bdev, opf, sectors);
}

void blk_account_done(blk_device *bdev, u32 opf, u32 sectors, u64 nsecs)
{
	blk_stats_done(bdev, opf, sectors, nsecs);
}

unsigned long bdev_io_acct_start(blk_device *bdev, u32 opf, unsigned long start)
{
	blk_account_start(bdev, opf);
	return start;
}

unsigned long bio_start_io_acct(bio *b)
{
	return bdev_io_acct_start(b->device, b->op_flags, jiffies);
}

void bdev_io_acct_end(blk_device *bdev, u32 opf, u32 sectors, unsigned long start)
{
	// A jiffy is counted as one millisecond. Unsigned subtraction survives a wrap: from ULONG_MAX
	// - 1 to 3 is 5 ticks, or 5000000 ns.
	blk_account_done(bdev, opf, sectors, u64(jiffies - start) * NSEC_PER_MSEC);
}

// The caller names the device to charge, because the bio's own device may have been changed since
// the start was accounted.
void bio_end_io_acct_remapped(bio *b, unsigned long start, blk_device *orig)
{
	bdev_io_acct_end(orig, b->op_flags, bio_sectors(b), start);
}

} // extern "C"
