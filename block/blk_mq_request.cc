/*
 * Multi-queue requests: allocation (one at a time, or a batch into the
 * plug), starting, partial and full completion, completion routing,
 * freeing, requeueing, executing driver-private requests, polling and the
 * time-out scan.
 */
#include <norva/blk_mq.h>
#include <norva/bug.h>
#include <norva/completion.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/interrupt.h>
#include <norva/cpuhotplug.h>
#include <norva/llist.h>
#include <norva/mm.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/elevator.h>
#include <norva/sched.h>
#include <norva/time64.h>
#include <norva/timer.h>

#include "blk_mq_internal.h"

namespace
{

// Takes a request from a free tag to the driver and back. Allocation finds the preallocated
// request behind a tag, starting it sets RQ_IN_FLIGHT and records it for tag walks, and ending it
// finishes its bios before the tags are released. A reference count joins this path to the walks:
// while a walk holds a request, its tags stay taken until blk_mq_request_put_walked. A request
// from blk_mq_get_new_request also holds a usage reference on its queue, which rq_free drops last.
// The time-out scan and the in-flight count are callbacks run by blk_mq_queue_busy_iter.
constinit DEFINE_RATELIMIT_STATE(request_error_ratelimit, 5 * HZ, 10);

/* Requests whose completion must run from the block soft interrupt. */
llist_head done_list;

const char *rq_disk_name(const blk_request *rq)
{
	return rq->queue->disk ? rq->queue->disk->disk_name : "?";
}

void rq_list_push(blk_rq_list *l, blk_request *rq)
{
	rq->rq_next = nullptr;
	if (l->tail)
		l->tail->rq_next = rq;
	else
		l->head = rq;
	l->tail = rq;
}

blk_request *rq_list_pop(blk_rq_list *l)
{
	blk_request *rq = l->head;
	if (rq) {
		l->head = rq->rq_next;
		if (!l->head)
			l->tail = nullptr;
		rq->rq_next = nullptr;
	}
	return rq;
}

/* A batch of consecutive tags: the first request, the others on the list; or none. */
blk_request *alloc_batch(blk_mq_alloc_args *a)
{
	// The field is declared as a request pointer array but carries the plug's blk_rq_list;
	// blk_mq_get_new_request makes the opposite cast, so the two must change together.
	blk_rq_list *cached = reinterpret_cast<blk_rq_list *>(a->cached);
	unsigned got = 0;
	while (got < a->wanted) {
		unsigned offset;
		unsigned long mask = blk_mq_tag_get_batch(a, a->wanted - got, &offset);
		if (!mask)
			break;
		// Bit n of the mask stands for tag offset + n. With offset 8 and mask 0b1011, tags 8, 9
		// and 11 are pushed and got grows by 3.
		for (unsigned bit = 0; mask; bit++, mask >>= 1) {
			if (!(mask & 1))
				continue;
			rq_list_push(cached, blk_mq_rq_from_tag(a, offset + bit));
			got++;
		}
	}
	if (!got) {
		// With wanted at 1, the caller's loop stops trying batches and takes single tags.
		a->wanted = 1;
		return nullptr;
	}
	if (!(a->rq_flags & RF_SCHED_TAG) && blk_mq_hw_queue_shared(a->hw_queue))
		atomic_add(int(got), &a->hw_queue->active_count);
	// The caller already holds one usage reference, so a batch of 8 adds 7. Each cached request
	// then owns one, which its own rq_free gives back.
	percpu_ref_get_many(&a->queue->usage, int(got) - 1);
	a->wanted -= got;
	return rq_list_pop(cached);
}

/* The bytes of a bio's current piece: its segment's rest, up to its page's end. */
u32 bio_current_piece(const bio *b)
{
	if (op_has_no_data(bio_op(b)) || !b->segments)
		return b->pos.bytes_left;
	const bio_segment &seg = b->segments[b->pos.seg_index];
	u32 left = seg.len - b->pos.seg_done;
	// With 4 KB pages, a segment at offset 1024 with 8192 bytes left has 3072 bytes to the page's
	// end, so the piece is 3072 unless the bio itself has fewer bytes left.
	u32 offset = (seg.offset + b->pos.seg_done) & (PAGE_SIZE - 1);
	u32 page_rest = PAGE_SIZE - offset;
	u32 piece = left < page_rest ? left : page_rest;
	return piece < b->pos.bytes_left ? piece : b->pos.bytes_left;
}

void rq_print_error(blk_request *rq, blk_status status)
{
	const bio *b = rq->first_bio;
	// At most ten messages pass in five seconds. Only the message is dropped beyond that;
	// rq_update still puts the status into the bios.
	if (!__ratelimit(&request_error_ratelimit))
		return;
	pr_err("%s error, dev %s, sector %llu op 0x%x:(%s) flags 0x%x phys_seg %u "
	       "prio class %u\n",
	       blk_status_to_text(status), rq_disk_name(rq), (unsigned long long)rq->sector,
	       req_op(rq), blk_op_name(req_op(rq)), rq->op_flags & ~IO_OP_MASK, rq->segments,
	       b ? unsigned(b->priority >> 13) : 0u);
}

void rq_account_done(blk_request *rq, u64 now, u32 sectors)
{
	// A clock reading at or before start_ns gives a duration of 0, where the plain unsigned
	// subtraction would wrap to a huge value.
	if (rq->part)
		blk_stats_done(rq->part, rq->op_flags, sectors,
			       now > rq->start_ns ? now - rq->start_ns : 0);
}

// Lives on the stack of blk_execute_rq, which must not return before done is completed.
struct done_flag {
	completion done;
	blk_status status;
};

int execute_rq_done(blk_request *rq, blk_status status, blk_io_batch *)
{
	auto *w = static_cast<done_flag *>(rq->end_data);
	// The status has to be stored before complete(), because the waiter may then return and its
	// stack frame with this record is gone.
	w->status = status;
	complete(&w->done);
	// Zero tells rq_complete_and_free not to free the request, so it stays with the caller of
	// blk_execute_rq.
	return 0;
}

void softirq_done(void)
{
	llist_node *n = llist_del_all(&done_list);
	// The lock-free list hands out the newest entry first; reversing it completes requests in the
	// order they were added.
	n = llist_reverse_order(n);
	while (n) {
		blk_request *rq = record_of(n, blk_request, done_link);
		// The next link is read before the driver's complete call, since that call may free the
		// request and let it be reused.
		n = n->next;
		rq->queue->mq_operations->complete(rq);
	}
}

// State of one time-out scan, shared by its two passes. next is the earliest deadline still ahead
// and means something only when have_next is set; handle is false in the pass that only looks and
// true in the one that acts.
struct expiry_scan {
	unsigned long now;
	unsigned long next;
	bool have_next;
	bool expired;
	bool handle;
};

bool rq_expired(blk_request *rq, expiry_scan *s)
{
	// A request already handed to the driver's timed_out keeps RF_TIMED_OUT and is passed over
	// until the flag is cleared.
	if (load_once(rq->state) != RQ_IN_FLIGHT || (rq->flags & RF_TIMED_OUT))
		return false;
	// A deadline equal to now counts as expired. With now at 1000, deadlines 1200 and 1100 are
	// both ahead and leave next at 1100. The time_* helpers keep this right when jiffies wraps.
	if (time_after_eq(s->now, rq->deadline))
		return true;
	if (!s->have_next || time_before(rq->deadline, s->next)) {
		s->next = rq->deadline;
		s->have_next = true;
	}
	return false;
}

bool expiry_visit(blk_request *rq, void *data)
{
	auto *s = static_cast<expiry_scan *>(data);
	if (!rq_expired(rq, s))
		return true;
	if (!s->handle) {
		s->expired = true;
		return true;
	}
	// Set before the driver is called, so that a scan does not hand the same time-out over again.
	rq->flags |= RF_TIMED_OUT;
	// Without a timed_out handler the verdict stays 1, so the request just gets a new deadline.
	int verdict = 1;
	if (rq->queue->mq_operations->timed_out)
		verdict = rq->queue->mq_operations->timed_out(rq);
	// Zero means the driver has taken charge of the request: the flag stays set and no new
	// deadline is made.
	if (verdict == 0)
		return true;
	WARN_ON_ONCE(verdict != 1);
	/* Rearmed: a fresh deadline, found again by the next scan. */
	rq->flags &= ~RF_TIMED_OUT;
	rq->deadline = jiffies + (rq->timeout ? rq->timeout : rq->queue->request_timeout);
	if (!s->have_next || time_before(rq->deadline, s->next)) {
		s->next = rq->deadline;
		s->have_next = true;
	}
	return true;
}

struct in_flight_count {
	blk_device *part;
	unsigned *counts;
};

bool count_in_flight_visit(blk_request *rq, void *data)
{
	auto *c = static_cast<in_flight_count *>(data);
	if (!(rq->flags & RF_ACCOUNTED) || load_once(rq->state) != RQ_IN_FLIGHT)
		return true;
	// For a partition only its own requests count; for the whole device every accounted request in
	// flight does.
	if (bdev_is_partition(c->part) && rq->part != c->part)
		return true;
	// Slot 0 counts reads and slot 1 writes.
	c->counts[op_is_write(rq->op_flags)]++;
	return true;
}

} // namespace

extern "C" {

blk_request *blk_mq_alloc_request_args(blk_mq_alloc_args *a)
{
	return blk_mq_alloc_request_inline(a);
}

// Relies on a usage reference that the caller holds, and takes none for a single request. Returns
// null only with BLK_ALLOC_NOWAIT; otherwise it may sleep, so it must not be called from atomic
// context.
blk_request *blk_mq_alloc_request_loop(blk_mq_alloc_args *a)
{
	request_queue *q = a->queue;
	for (;;) {
		// Picked anew in each round, as the task may have moved to another CPU or the hardware
		// queue gone inactive during the sleep.
		blk_mq_args_pick_queues(a);
		if (q->scheduler) {
			// Under a scheduler the tag comes from the scheduler's table. It is not counted as
			// active here, because no driver tag is held yet.
			a->rq_flags |= RF_SCHED_TAG;
			const io_scheduler_ops &ops = q->scheduler->type->ops;
			if (!(a->alloc_flags & BLK_ALLOC_RESERVED) && ops.depth_restrict)
				ops.depth_restrict(a->op_flags, a);
		} else
			blk_mq_tag_user_add(a->hw_queue);
		if (a->alloc_flags & BLK_ALLOC_RESERVED)
			a->rq_flags |= RF_RESERVED;
		if (a->wanted > 1 && a->cached) {
			blk_request *rq = alloc_batch(a);
			if (rq) {
				blk_mq_rq_prepare_sched(rq);
				return rq;
			}
		}
		int tag = blk_mq_tag_get(a);
		if (tag != BLK_NO_TAG) {
			if (!(a->rq_flags & RF_SCHED_TAG) && blk_mq_hw_queue_shared(a->hw_queue))
				atomic_inc(&a->hw_queue->active_count);
			blk_request *rq = blk_mq_rq_from_tag(a, unsigned(tag));
			blk_mq_rq_prepare_sched(rq);
			return rq;
		}
		if (a->alloc_flags & BLK_ALLOC_NOWAIT)
			return nullptr;
		msleep(BLK_MQ_RESOURCE_DELAY_MS);
	}
}

blk_request *blk_mq_get_new_request(request_queue *q, u32 opf, u32 flags)
{
	blk_submit_plug *plug = current->plug;
	blk_request *rq = nullptr;
	if (plug) {
		blk_request *c = plug->cached_requests.head;
		if (c) {
			if (c->queue == q && c->hw_queue->type == blk_mq_op_type(opf)) {
				// No blk_enter_queue is needed here: alloc_batch already took a usage reference
				// for each cached request. A head that does not match stays cached, and a single
				// request is allocated below.
				rq = rq_list_pop(&plug->cached_requests);
				rq->op_flags = opf;
				INIT_LIST_HEAD(&rq->link);
				blk_mq_rq_prepare_sched(rq);
			}
		} else if (plug->alloc_batch != 1) {
			int err =
			    blk_enter_queue(q, flags & BLK_ALLOC_NOWAIT ? BLK_ENTER_NOWAIT : 0);
			if (err)
				return error_ptr<blk_request>(err);
			blk_mq_alloc_args a = {
			    .queue = q,
			    .alloc_flags = flags,
			    .op_flags = opf,
			    .wanted = plug->alloc_batch,
			    .cached = reinterpret_cast<blk_request **>(&plug->cached_requests)};
			// Reset before the attempt, so a plug tries one batch and later misses allocate
			// singly. If the batch fails, its usage reference is dropped and the single path
			// enters the queue again.
			plug->alloc_batch = 1;
			rq = blk_mq_alloc_request_args(&a);
			if (!rq)
				blk_exit_queue(q);
		}
	}
	if (!rq) {
		u32 enter = (flags & BLK_ALLOC_NOWAIT ? BLK_ENTER_NOWAIT : 0) |
			    (flags & BLK_ALLOC_PM ? BLK_ENTER_PM : 0);
		int err = blk_enter_queue(q, enter);
		if (err)
			return error_ptr<blk_request>(err);
		blk_mq_alloc_args a = {
		    .queue = q, .alloc_flags = flags, .op_flags = opf, .wanted = 1};
		rq = blk_mq_alloc_request_args(&a);
		if (!rq) {
			blk_exit_queue(q);
			return error_ptr<blk_request>(-EWOULDBLOCK);
		}
	}
	rq->bytes = 0;
	// All ones marks a request that has no position yet, since sector 0 is a real one.
	rq->sector = ~u64(0);
	rq->first_bio = rq->last_bio = nullptr;
	return rq;
}

void blk_request_init(request_queue *q, blk_request *rq)
{
	*rq = {};
	rq->queue = q;
	INIT_LIST_HEAD(&rq->link);
	rq->sector = ~u64(0);
	// Zero is a valid tag, so clearing the structure is not enough to say that no tag is held.
	rq->tag = rq->sched_tag = BLK_NO_TAG;
	rq->start_ns = blk_time_get_ns();
}

void blk_mq_start_request(blk_request *rq)
{
	request_queue *q = rq->queue;
	if (blk_queue_flag_test(QF_STATS, q) && !blk_rq_is_passthrough(rq)) {
		rq->issue_ns = blk_time_get_ns();
		// Saved at the start because the request's byte count shrinks with partial completions.
		rq->stat_sectors = u16(blk_rq_sectors(rq));
		rq->flags |= RF_TIMED;
	}
	WARN_ON_ONCE(load_once(rq->state) != RQ_IDLE);
	// The timer is armed before the state changes: rq_expired looks at the deadline only in
	// RQ_IN_FLIGHT, so a scan in between skips the request.
	blk_add_timer(rq);
	store_once(rq->state, u8(RQ_IN_FLIGHT));
	// walk_bitmap gets from a set tag bit to the request through this entry. The request must hold
	// its driver tag by now, as the tag is the index.
	rq->hw_queue->driver_tags->by_tag[rq->tag] = rq;
	// The cookie is the index that blk_mq_poll_queue later uses to find the hardware queue.
	if (rq->first_bio && (rq->first_bio->op_flags & IOF_POLLED))
		rq->first_bio->poll_cookie = rq->hw_queue->index;
}

void blk_request_acct_start(blk_request *rq)
{
	blk_rq_acct_start(rq);
}

/*
 * The bodies of updating, ending and freeing, inline in blk_mq_end_request.
 * Without count_sectors the caller adds the sectors with the completion.
 */
static __always_inline bool rq_update(blk_request *rq, blk_status status, u32 bytes,
				      bool count_sectors = true)
{
	if (!rq->first_bio)
		return false;
	// Failures of passthrough and quiet requests, and those on a dead disk, reach the bios without
	// a log line.
	if (status && !blk_rq_is_passthrough(rq) && !(rq->flags & RF_QUIET) &&
	    !(rq->queue->disk && disk_state_test(rq->queue->disk, DISK_ST_DEAD)))
		rq_print_error(rq, status);
	if (count_sectors && (rq->flags & RF_ACCOUNTED) && rq->part)
		blk_stats_add_sectors(rq->part, rq->op_flags, bytes >> BLK_SECTOR_SHIFT);
	u32 total = 0;
	// Spends the completed bytes on the bios in order. With bios of 4096 and 8192 bytes and 6144
	// completed, the first takes 4096 and is unlinked, the second takes 2048 and stays first with
	// 6144 left, and the function returns true.
	while (bytes && rq->first_bio) {
		bio *b = rq->first_bio;
		u32 share = b->pos.bytes_left < bytes ? b->pos.bytes_left : bytes;
		if (status)
			b->status = status;
		// The next bio is read and this one unlinked before bio_endio, after which the bio may no
		// longer exist. The test must also come before bio_advance, which changes bytes_left.
		if (share == b->pos.bytes_left)
			rq->first_bio = b->next;
		if (rq->flags & RF_QUIET)
			b->flags |= BF_QUIET;
		bio_advance(b, share);
		if (!b->pos.bytes_left && !(rq->flags & RF_FLUSH_STEP))
			bio_endio(b);
		bytes -= share;
		total += share;
	}
	if (!rq->first_bio) {
		rq->last_bio = nullptr;
		rq->bytes = 0;
		return false;
	}
	rq->bytes -= total;
	if (!blk_rq_is_passthrough(rq))
		rq->sector += total >> BLK_SECTOR_SHIFT;
	// The merged bios had different failfast bits, so the request takes over those of the bio that
	// is now first.
	if (rq->flags & RF_MIXED_FAILFAST)
		rq->op_flags = (rq->op_flags & ~IOF_FAILFAST_MASK) |
			       (rq->first_bio->op_flags & IOF_FAILFAST_MASK);
	if (!(rq->flags & RF_PAYLOAD)) {
		u32 piece = bio_current_piece(rq->first_bio);
		// The remainder can't be smaller than the first bio's current piece; if the counts
		// disagree, the request is logged and its size raised to that piece.
		if (rq->bytes < piece) {
			blk_dump_rq_flags(rq, "request botched");
			rq->bytes = piece;
		}
		rq->segments = u16(rq_recount_segments(rq));
	}
	return true;
}

// Returns true while bytes remain, and false once the last bio is done and the request can be
// ended.
bool blk_update_request(blk_request *rq, blk_status status, u32 bytes)
{
	return rq_update(rq, status, bytes);
}

void blk_dump_rq_flags(blk_request *rq, const char *msg)
{
	pr_info("%s: dev %s: flags=%llx\n", msg, rq_disk_name(rq),
		(unsigned long long)rq->op_flags);
	// nr is the sectors left in the whole request, cnr those in the first bio's current piece.
	pr_info("  sector %llu, nr/cnr %u/%u\n", (unsigned long long)rq->sector, blk_rq_sectors(rq),
		rq->first_bio ? bio_current_piece(rq->first_bio) >> BLK_SECTOR_SHIFT : 0u);
	pr_info("  bio %p, biotail %p, len %u\n", static_cast<void *>(rq->first_bio),
		static_cast<void *>(rq->last_bio), rq->bytes);
}

/* The scheduler's last look at a request it owned. */
static void rq_sched_finish(blk_request *rq)
{
	if (io_scheduler_queue *e = rq->queue->scheduler; e)
		e->type->ops.request_finish(rq);
}

static __always_inline void rq_free(blk_request *rq)
{
	if (rq->flags & RF_SCHED_OWNED)
		rq_sched_finish(rq);
	rq->flags &= ~RF_SCHED_OWNED;
	store_once(rq->state, u8(RQ_IDLE));
	int left = atomic_dec_return(&rq->refcount);
	WARN_ON_ONCE(left < 0);
	// A tag walk still holds the request. Its tags and usage reference stay until that walk calls
	// blk_mq_request_put_walked.
	if (left)
		return;
	// Both pointers are saved first: once its tag is released, another task can be given this same
	// request.
	request_queue *q = rq->queue;
	blk_mq_hw_queue *hctx = rq->hw_queue;
	rq->hw_queue = nullptr;
	if (rq->tag != BLK_NO_TAG) {
		if (blk_mq_hw_queue_shared(hctx))
			atomic_dec(&hctx->active_count);
		blk_mq_tag_release(hctx->driver_tags, rq->sw_queue, unsigned(rq->tag));
	}
	if (rq->sched_tag != BLK_NO_TAG)
		blk_mq_tag_release(hctx->scheduler_tags, rq->sw_queue, unsigned(rq->sched_tag));
	// Runs after the tags are back, so that the restarted hardware queue can find one. The usage
	// reference goes last, since hctx is used up to here.
	blk_mq_sched_restart(hctx);
	blk_exit_queue(q);
}

void blk_mq_free_request(blk_request *rq)
{
	rq_free(rq);
}

static __always_inline void rq_complete_and_free(blk_request *rq, blk_status status,
						 u32 sectors = 0)
{
	// The clock is read only when statistics, accounting or the scheduler has a use for this
	// request.
	if (rq->flags & (RF_TIMED | RF_ACCOUNTED | RF_SCHED_OWNED)) {
		u64 now = blk_time_get_ns();
		if (rq->flags & RF_TIMED)
			blk_stat_completion_hook(rq, now);
		if ((rq->flags & RF_ACCOUNTED) && !(rq->flags & RF_FLUSH_STEP))
			rq_account_done(rq, now, sectors);
		if (rq->flags & RF_SCHED_OWNED)
			rq_sched_finish(rq);
	}
	// Cleared so that rq_free, now or later, does not call the scheduler's request_finish a second
	// time.
	rq->flags &= ~RF_SCHED_OWNED;
	if (rq->on_end) {
		// An on_end handler decides the request's fate: 1 has it freed here, and any other value
		// leaves it to the handler's owner.
		if (rq->on_end(rq, status, nullptr) == 1)
			blk_mq_free_request(rq);
		return;
	}
	rq_free(rq);
}

void blk_mq_complete_and_free_request(blk_request *rq, blk_status status)
{
	rq_complete_and_free(rq, status);
}

void blk_mq_end_request(blk_request *rq, blk_status status)
{
	/* A whole request's sectors are counted with its completion, in one pass. */
	bool at_done = (rq->flags & RF_ACCOUNTED) && !(rq->flags & RF_FLUSH_STEP);
	// Read before rq_update, which sets the byte count to zero.
	u32 sectors = at_done ? rq->bytes >> BLK_SECTOR_SHIFT : 0;
	// Completing all remaining bytes must leave no bio behind, so true here is a fatal
	// inconsistency.
	BUG_ON(rq_update(rq, status, rq->bytes, !at_done));
	rq_complete_and_free(rq, status, sectors);
}

void blk_mq_request_put_walked(blk_request *rq)
{
	if (atomic_dec_and_test(&rq->refcount)) {
		// rq_free drops one reference itself. Setting the count back to 1 lets it reach zero there
		// and take the full release path that the owner's earlier free had to skip.
		atomic_set(&rq->refcount, 1);
		blk_mq_free_request(rq);
	}
}

// Marks the request complete in either case. False means the caller must call the driver's
// complete itself; true means the soft interrupt will.
bool blk_mq_complete_deferred(blk_request *rq)
{
	store_once(rq->state, u8(RQ_COMPLETE));
	blk_mq_hw_queue *hctx = rq->hw_queue;
	if ((hctx->sw_count == 1 && hctx->mapped_sw[0]->cpu == 0) || (rq->op_flags & IOF_POLLED) ||
	    rq->queue->hw_queue_count > 1)
		return false;
	// llist_add returns true only when the list was empty, so one raise serves all requests added
	// until softirq_done empties it.
	if (llist_add(&rq->done_link, &done_list))
		softirq_raise(BLOCK_SOFTIRQ);
	return true;
}

void blk_mq_complete_request(blk_request *rq)
{
	if (!blk_mq_complete_deferred(rq))
		rq->queue->mq_operations->complete(rq);
}

void blk_mq_request_to_idle(blk_request *rq)
{
	// The driver tag is given up only if a scheduler tag still backs the request; without one, the
	// driver tag is the request's sole claim to its slot.
	if (rq->sched_tag != BLK_NO_TAG && rq->tag != BLK_NO_TAG)
		blk_mq_driver_tag_release(rq);
	if (load_once(rq->state) != RQ_IDLE) {
		store_once(rq->state, u8(RQ_IDLE));
		// Lets the time-out scan watch the request again on its next start.
		rq->flags &= ~RF_TIMED_OUT;
	}
}

void blk_mq_requeue_request(blk_request *rq, bool kick)
{
	// Must come before the request is listed: from then on the requeue work may insert it, and
	// blk_mq_start_request expects RQ_IDLE.
	blk_mq_request_to_idle(rq);
	request_queue *q = rq->queue;
	unsigned long irq = arch_local_irq_save();
	list_add_tail(&rq->link, &q->requeued_requests);
	arch_local_irq_restore(irq);
	if (kick)
		blk_mq_requeue_kick(q);
}

void blk_mq_requeue_kick(request_queue *q)
{
	(void)kblockd_queue_delayed(WORK_CPU_UNBOUND, &q->requeue_dwork, 0);
}

void blk_mq_requeue_kick_after(request_queue *q, unsigned ms)
{
	(void)kblockd_queue_delayed(WORK_CPU_UNBOUND, &q->requeue_dwork, __msecs_to_jiffies(ms));
}

void blk_mq_requeue_work(work_item *work)
{
	request_queue *q = record_of(work, request_queue, requeue_dwork.work);
	list_head requeued, flushes;
	INIT_LIST_HEAD(&requeued);
	INIT_LIST_HEAD(&flushes);
	// Interrupts are off only while both lists are moved to private ones. Requests requeued during
	// the insertions below wait for the next run of the work.
	unsigned long irq = arch_local_irq_save();
	list_splice_init(&q->requeued_requests, &requeued);
	list_splice_init(&q->flush_requeue_list, &flushes);
	arch_local_irq_restore(irq);
	while (!list_empty(&requeued)) {
		blk_request *rq = list_first_entry(&requeued, blk_request, link);
		list_del_init(&rq->link);
		if (rq->flags & RF_PREPARED)
			blk_mq_request_insert_bypass(rq, 0);
		else
			blk_mq_request_insert(rq, BLK_INSERT_AT_HEAD);
	}
	while (!list_empty(&flushes)) {
		blk_request *rq = list_first_entry(&flushes, blk_request, link);
		list_del_init(&rq->link);
		blk_mq_request_insert(rq, 0);
	}
	blk_mq_run_hw_queues(q, true);
}

void blk_execute_rq_nowait(blk_request *rq, bool at_head)
{
	WARN_ON_ONCE(!blk_rq_is_passthrough(rq));
	blk_request_acct_start(rq);
	blk_submit_plug *plug = current->plug;
	// A plugged request waits for the plug to be flushed, so no hardware queue is run for it here.
	if (plug && !at_head) {
		blk_plug_add_request(plug, rq);
		return;
	}
	blk_mq_request_insert(rq, at_head ? BLK_INSERT_AT_HEAD : 0);
	blk_mq_run_hw_queue(rq->hw_queue, rq->queue->tag_pool->flags & TPF_BLOCKING);
}

blk_status blk_execute_rq(blk_request *rq, bool at_head)
{
	WARN_ON_ONCE(!blk_rq_is_passthrough(rq));
	done_flag w;
	completion_init(&w.done);
	w.status = BLK_STATUS_OK;
	rq->on_end = execute_rq_done;
	rq->end_data = &w;
	blk_request_acct_start(rq);
	blk_mq_hw_queue *hctx = rq->hw_queue;
	blk_mq_request_insert(rq, at_head ? BLK_INSERT_AT_HEAD : 0);
	blk_mq_run_hw_queue(hctx, false);
	if (hctx->type == BLK_MQ_TYPE_POLL) {
		// On a polled hardware queue the waiter looks for the completion itself, and yields the
		// CPU when another task is due.
		while (!completion_done(&w.done)) {
			(void)blk_mq_poll_queue(rq->queue, hctx->index, nullptr, 0);
			if (resched_pending())
				schedule();
		}
	} else {
		wait_for_completion_io(&w.done);
	}
	return w.status;
}

// Returns a positive number when completions were found, and 0 when polling is impossible or found
// nothing. A pending signal also gives 1, so a positive result is no proof of a completion.
int blk_mq_poll_queue(request_queue *q, u32 cookie, blk_io_batch *batch, unsigned flags)
{
	blk_mq_tag_pool *pool = q->tag_pool;
	// map_count is checked before the poll map is read, and the cookie before it indexes
	// hw_queues.
	if (!(q->limits.features & QFEAT_POLL) || pool->map_count <= BLK_MQ_TYPE_POLL ||
	    !pool->maps[BLK_MQ_TYPE_POLL].queue_count || cookie >= q->hw_queue_count)
		return 0;
	blk_mq_hw_queue *hctx = q->hw_queues[cookie];
	if (hctx->type != BLK_MQ_TYPE_POLL)
		return 0;
	unsigned long start = jiffies;
	for (;;) {
		int found = q->mq_operations->poll(hctx, batch);
		if (found > 0)
			return found;
		if (signal_pending_check(current))
			return 1;
		// Bit 0 of flags limits the call to one poll. Otherwise it spins for at most two ticks:
		// started at tick 500, it gives up at 502.
		if (found || (flags & 1) || resched_pending() || time_after_eq(jiffies, start + 2))
			return 0;
	}
}

void blk_mq_timeout_work(work_item *work)
{
	request_queue *q = record_of(work, request_queue, expiry_work);
	if (!percpu_ref_tryget(&q->usage))
		return;
	expiry_scan s = {.now = jiffies};
	blk_mq_queue_busy_iter(q, expiry_visit, &s);
	// The first pass only looks. If something expired, running dispatches are waited for before
	// the second pass calls the driver, and next is gathered afresh because rearmed requests have
	// new deadlines.
	if (s.expired) {
		blk_mq_quiesce_wait(q->tag_pool);
		s.have_next = false;
		s.handle = true;
		blk_mq_queue_busy_iter(q, expiry_visit, &s);
	}
	if (s.have_next) {
		(void)mod_timer(&q->expiry_timer, blk_timeout_expiry(s.next));
	} else {
		// With no deadline ahead, the queue gives up its claim on shared tags, which leaves larger
		// shares for the others.
		for (u32 i = 0; i < q->hw_queue_count; i++)
			if (q->hw_queues[i]->sw_count)
				blk_mq_tag_user_drop(q->hw_queues[i]);
	}
	blk_exit_queue(q);
}

void blk_mq_count_in_flight(blk_device *bdev, unsigned counts[2])
{
	// Stays at zero if the walk can't get a usage reference on the queue.
	counts[0] = counts[1] = 0;
	in_flight_count c = {bdev, counts};
	blk_mq_queue_busy_iter(bdev->queue, count_in_flight_visit, &c);
}

int blk_mq_start_up(void)
{
	// Must be ready before the first tag walk. Failures in this function only warn, and start-up
	// carries on.
	WARN_ON(init_srcu_struct(&blk_mq_tag_walk_srcu));
	softirq_register(BLOCK_SOFTIRQ, softirq_done);
	WARN_ON(__cpuhp_setup_state(
	    CPUHP_BLK_SOFTIRQ_DEAD, "block/softirq:dead", false, nullptr,
	    [](unsigned) {
		    // Runs the completions still on the list once a CPU is gone.
		    softirq_done();
		    return 0;
	    },
	    false));
	WARN_ON(__cpuhp_setup_state(CPUHP_BLK_MQ_DEAD, "block/mq:dead", false, nullptr,
				    reinterpret_cast<cpuhp_callback>(blk_mq_hw_queue_dead), true));
	WARN_ON(__cpuhp_setup_state(CPUHP_BLK_MQ_ONLINE, "block/mq:online", false,
				    reinterpret_cast<cpuhp_callback>(blk_mq_hw_queue_online),
				    reinterpret_cast<cpuhp_callback>(blk_mq_hw_queue_offline),
				    true));
	return 0;
}
subsys_initcall(blk_mq_start_up);

} // extern "C"
