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
