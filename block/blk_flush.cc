/*
 * The flush queues of hardware contexts: each context owns one, with the
 * preallocated request that carries its flush commands. The queue is freed
 * only after the walks over the driver tags have ended, since a walk may
 * still hold the flush request it found in a tag's entry.
 */
#include <norva/blk_mq.h>
#include <norva/slab.h>
#include <norva/spinlock.h>

#include "blk_mq_internal.h"

namespace
{

void flush_sequencer_free_after_walks(rcu_callback *head)
{
	flush_sequencer_destroy(record_of(head, flush_sequencer, rcu));
}

} // namespace

extern "C" {

flush_sequencer *flush_sequencer_create(int node, gfp_mask gfp, u32 payload_size)
{
	auto *fq = static_cast<flush_sequencer *>(
	    __kmalloc_node_noprof(sizeof(flush_sequencer), gfp | __GFP_ZERO, node));
	if (!fq)
		return nullptr;
	fq->flush_rq = static_cast<blk_request *>(
	    __kmalloc_node_noprof(blk_mq_request_room(payload_size), gfp | __GFP_ZERO, node));
	if (!fq->flush_rq) {
		kfree(fq);
		return nullptr;
	}
	spin_lock_init(&fq->lock);
	INIT_LIST_HEAD(&fq->lists[0]);
	INIT_LIST_HEAD(&fq->lists[1]);
	return fq;
}

void flush_sequencer_destroy(flush_sequencer *fq)
{
	if (!fq)
		return;
	kfree(fq->flush_rq);
	kfree(fq);
}

void flush_sequencer_destroy_after_walks(flush_sequencer *fq)
{
	if (fq)
		call_srcu(&blk_mq_tag_walk_srcu, &fq->rcu, flush_sequencer_free_after_walks);
}

} // extern "C"

/*
 * Flush and FUA sequencing: a request asking for a flush of the volatile
 * cache before it and/or stable data at its end becomes the steps the
 * device needs (pre-flush, data, post-flush). Waiters of one hardware
 * queue share one flush command: those pending when it is issued are
 * served by it, later ones by the next.
 */
namespace
{

constexpr u32 SEQ_PREFLUSH = 1, SEQ_DATA = 2, SEQ_POSTFLUSH = 4, SEQ_DONE = 8;
/* A pending flush waits for data steps in flight at most this long. */
constexpr unsigned long FLUSH_PENDING_TIMEOUT = 5000;
/* The fail-fast bits and the driver-private bit a flush command inherits. */
constexpr u32 FLUSH_INHERITED_FLAGS = 0x2000700u;

flush_sequencer *fq_of(blk_request *rq)
{
	return rq->hw_queue->flush_state;
}

u32 next_step(u32 seq)
{
	u32 left = ~seq & (SEQ_PREFLUSH | SEQ_DATA | SEQ_POSTFLUSH | SEQ_DONE);
	return left & -left;
}

void issue_flush_if_due(request_queue *q, flush_sequencer *fq, u32 flags);

/* Ends a finished sequence: the request gets its bio and end routine back. */
void sequence_end(blk_request *rq, int error)
{
	bio *b = rq->flush_bio;
	rq->first_bio = rq->last_bio = b;
	rq->sector = b->pos.sector;
	rq->flags &= ~RF_FLUSH_STEP;
	rq->on_end = rq->flush_saved_end;
	blk_status st = errno_to_blk_status(error);
	if (!b->pos.bytes_left) {
		/* Its data moved in an earlier step: the bio ends here. */
		rq->first_bio = rq->last_bio = nullptr;
		rq->bytes = 0;
		if (st)
			b->status = st;
		bio_endio(b);
	}
	blk_mq_end_request(rq, st);
}

void complete_steps(blk_request *rq, flush_sequencer *fq, u32 steps, int error) REQUIRES(fq->lock)
{
	request_queue *q = rq->queue;
	BUG_ON(rq->flush_seq & steps);
	rq->flush_seq |= steps;
	u32 step = error ? SEQ_DONE : next_step(rq->flush_seq);
	list_head *pending = &fq->lists[fq->pending_index];
	switch (step) {
	case SEQ_PREFLUSH:
	case SEQ_POSTFLUSH:
		if (list_empty(pending))
			fq->pending_since = jiffies;
		list_move_tail(&rq->link, pending);
		break;
	case SEQ_DATA:
		fq->data_in_flight++;
		list_del_init(&rq->link);
		spin_lock(&q->requeue_lock);
		list_add_tail(&rq->link, &q->requeued_requests);
		spin_unlock(&q->requeue_lock);
		blk_mq_requeue_kick(q);
		break;
	case SEQ_DONE:
		list_del_init(&rq->link);
		spin_unlock(&fq->lock);
		sequence_end(rq, error);
		spin_lock(&fq->lock);
		break;
	default:
		BUG();
	}
	issue_flush_if_due(q, fq, rq->op_flags);
}

int flush_end(blk_request *flush_rq, blk_status status, blk_io_batch *)
{
	request_queue *q = flush_rq->queue;
	flush_sequencer *fq = flush_rq->hw_queue->flush_state;
	unsigned long irq = spin_lock_irqsave_flags(&fq->lock);
	if (!atomic_dec_and_test(&flush_rq->refcount)) {
		fq->saved_status = status;
		spin_unlock_irqrestore(&fq->lock, irq);
		return 0;
	}
	if (q->disk)
		blk_account_done(q->disk->whole, IO_OP_FLUSH, 0,
				 blk_time_get_ns() - flush_rq->start_ns);
	store_once(flush_rq->state, u8(RQ_IDLE));
	if (fq->saved_status) {
		status = fq->saved_status;
		fq->saved_status = 0;
	}
	if (q->scheduler) {
		blk_mq_driver_tag_release(flush_rq);
		flush_rq->sched_tag = BLK_NO_TAG;
	} else {
		flush_rq->tag = BLK_NO_TAG;
	}
	list_head *running = &fq->lists[fq->running_index];
	BUG_ON(fq->pending_index == fq->running_index);
	fq->running_index ^= 1;
	int error = blk_status_to_errno(status);
	while (!list_empty(running)) {
		blk_request *rq = list_first_entry(running, blk_request, link);
		u32 step = next_step(rq->flush_seq);
		BUG_ON(step != SEQ_PREFLUSH && step != SEQ_POSTFLUSH);
		list_del_init(&rq->link);
		complete_steps(rq, fq, step, error);
	}
	spin_unlock_irqrestore(&fq->lock, irq);
	return 0;
}

void issue_flush_if_due(request_queue *q, flush_sequencer *fq, u32 flags) REQUIRES(fq->lock)
{
	list_head *pending = &fq->lists[fq->pending_index];
	if (fq->pending_index != fq->running_index || list_empty(pending))
		return;
	if (fq->data_in_flight && time_before(jiffies, fq->pending_since + FLUSH_PENDING_TIMEOUT))
		return;
	fq->pending_index ^= 1;
	blk_request *first = list_first_entry(pending, blk_request, link);
	blk_request *flush_rq = fq->flush_rq;
	blk_request_init(q, flush_rq);
	flush_rq->sw_queue = first->sw_queue;
	flush_rq->hw_queue = first->hw_queue;
	if (q->scheduler)
		flush_rq->sched_tag = first->sched_tag;
	else
		flush_rq->tag = first->tag;
	flush_rq->op_flags = IO_OP_FLUSH | IOF_FLUSH_BEFORE | (flags & FLUSH_INHERITED_FLAGS);
	flush_rq->flags |= RF_FLUSH_STEP;
	flush_rq->on_end = flush_end;
	atomic_set(&flush_rq->refcount, 1);
	spin_lock(&q->requeue_lock);
	list_add_tail(&flush_rq->link, &q->flush_requeue_list);
	spin_unlock(&q->requeue_lock);
	blk_mq_requeue_kick(q);
}

int flush_data_end(blk_request *rq, blk_status status, blk_io_batch *)
{
	blk_mq_hw_queue *hctx = rq->hw_queue;
	flush_sequencer *fq = hctx->flush_state;
	if (rq->queue->scheduler) {
		WARN_ON_ONCE(rq->tag == BLK_NO_TAG);
		blk_mq_driver_tag_release(rq);
	}
	unsigned long irq = spin_lock_irqsave_flags(&fq->lock);
	fq->data_in_flight--;
	INIT_LIST_HEAD(&rq->link);
	complete_steps(rq, fq, SEQ_DATA, blk_status_to_errno(status));
	spin_unlock_irqrestore(&fq->lock, irq);
	if (test_bit(HWQ_SCHED_RESTART, &hctx->state) &&
	    test_and_clear_bit(HWQ_SCHED_RESTART, &hctx->state))
		blk_mq_run_hw_queue(hctx, true);
	return 0;
}

void sequence_prepare(blk_request *rq, u32 seq)
{
	rq->flush_seq = seq;
	rq->flags |= RF_FLUSH_STEP;
	rq->flush_saved_end = rq->on_end;
	rq->on_end = flush_data_end;
	rq->flush_bio = rq->first_bio;
	INIT_LIST_HEAD(&rq->link);
}

} // namespace

extern "C" {

bool blk_insert_flush(blk_request *rq)
{
	request_queue *q = rq->queue;
	flush_sequencer *fq = fq_of(rq);
	WARN_ON_ONCE(rq->first_bio != rq->last_bio);
	u32 policy = blk_rq_sectors(rq) ? SEQ_DATA : 0;
	const queue_limits *lim = &q->limits;
	bool write_cache =
	    (lim->features & QFEAT_WRITE_CACHE) && !(lim->flags & QLIM_WRITE_CACHE_OFF);
	if (write_cache) {
		if (rq->op_flags & IOF_FLUSH_BEFORE)
			policy |= SEQ_PREFLUSH;
		if ((rq->op_flags & IOF_FUA) && !(lim->features & QFEAT_FUA))
			policy |= SEQ_POSTFLUSH;
	}
	rq->op_flags &= ~IOF_FLUSH_BEFORE;
	if (!(lim->features & QFEAT_FUA))
		rq->op_flags &= ~IOF_FUA;
	rq->op_flags |= IOF_SYNC;
	if (!policy) {
		blk_mq_end_request(rq, BLK_STATUS_OK);
		return true;
	}
	if (policy == SEQ_DATA)
		return false;
	if (policy == (SEQ_DATA | SEQ_POSTFLUSH)) {
		sequence_prepare(rq, SEQ_PREFLUSH);
		unsigned long irq = spin_lock_irqsave_flags(&fq->lock);
		fq->data_in_flight++;
		spin_unlock_irqrestore(&fq->lock, irq);
		return false;
	}
	sequence_prepare(rq, 0);
	unsigned long irq = spin_lock_irqsave_flags(&fq->lock);
	complete_steps(rq, fq, (SEQ_PREFLUSH | SEQ_DATA | SEQ_POSTFLUSH) ^ policy, 0);
	spin_unlock_irqrestore(&fq->lock, irq);
	return true;
}

} // extern "C"
