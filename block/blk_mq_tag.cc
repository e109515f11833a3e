/*
 * Driver tags: the tag sets of hardware queues (a reserved and a normal
 * bitmap queue each), taking and releasing tags with waiting and fair
 * sharing, the preallocated requests carved from page blocks behind them,
 * and the walks over busy tags.
 */
#include <norva/blk_mq.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/gfp.h>
#include <norva/mm.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/slab.h>

#include "blk_mq_internal.h"

// Hands out the tags that limit how many requests a driver has at once, and finds requests from
// their tags. A table pairs its bitmaps with two arrays: preallocated gives the request a tag
// owns, by_tag the one last started under it, which may belong to a scheduler's table. Walks read
// by_tag without a lock, so they take a reference on each request and run inside this SRCU domain,
// and request pages are freed only after such walks have ended. Queues that share a table register
// as users, and blk_mq_may_queue divides the tags among them.
srcu_struct blk_mq_tag_walk_srcu;

namespace
{

/* Page blocks of preallocated requests start at 64 KB. */
constexpr unsigned REQUEST_BLOCK_MAX_ORDER = 4;
// GFP_NOIO keeps the allocation from starting I/O to reclaim memory, which could wait on block
// queues. Failure is quiet and quick because tags_carve_requests retries with smaller blocks.
// Zeroed requests have a reference count of 0, so walks ignore them.
constexpr gfp_mask REQUEST_GFP = GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY | __GFP_ZERO;

// Frees at once, so no walk may still be looking at a request in these pages.
void tags_free_record(blk_mq_tag_table *tags)
{
	while (!list_empty(&tags->pages)) {
		page *p = list_first_entry(&tags->pages, page, lru);
		list_del(&p->lru);
		// private_word holds the block's order, stored when it was carved.
		__free_pages(p, unsigned(p->private_word));
	}
	sbitmap_queue_free(&tags->normal_bits);
	sbitmap_queue_free(&tags->reserved_bits);
	kfree(tags);
}

void tags_free_after_walks(rcu_callback *head)
{
	tags_free_record(record_of(head, blk_mq_tag_table, rcu));
}

/* The node of a CPU mapped to hardware queue index, else the pool's. */
int pool_queue_node(const blk_mq_tag_pool *pool, unsigned index)
{
	int node = blk_mq_hw_queue_node(&pool->maps[BLK_MQ_TYPE_DEFAULT], index);
	return node == -1 ? pool->node : node;
}

size_t request_slot_size(const blk_mq_tag_pool *pool)
{
	return blk_mq_request_room(pool->payload_size);
}

/* Carves the requests of a tag set from page blocks: 0 or -ENOMEM. */
int tags_carve_requests(blk_mq_tag_pool *pool, blk_mq_tag_table *tags, unsigned index, u32 depth,
			int node)
{
	size_t slot = request_slot_size(pool);
	size_t left = slot * depth;
	unsigned done = 0;
	unsigned order = REQUEST_BLOCK_MAX_ORDER;
	while (done < depth) {
		// Picks the smallest order that covers the rest. With 4 KB pages, 512-byte slots and a
		// depth of 40, left is 20480: below 32 KB, so order 4 drops to 3, but not below 16 KB. The
		// 32 KB block has room for 64 slots, of which 40 are used.
		while (order && left < (PAGE_SIZE << (order - 1)))
			order--;
		page *p;
		for (;;) {
			p = alloc_pages_node_noprof(node, REQUEST_GFP, order);
			// Gives up at order 0, or when the next smaller block could not hold even one slot.
			if (p || !order || (PAGE_SIZE << (order - 1)) < slot)
				break;
			order--;
		}
		if (!p)
			return -ENOMEM;
		p->private_word = order;
		// Linked before any request is set up, so that the caller's cleanup finds the block if a
		// later step fails.
		list_add_tail(&p->lru, &tags->pages);
		char *at = static_cast<char *>(page_address(p));
		size_t room = (PAGE_SIZE << order) / slot;
		for (size_t i = 0; i < room && done < depth; i++, done++, at += slot) {
			auto *rq = reinterpret_cast<blk_request *>(at);
			tags->preallocated[done] = rq;
			if (pool->operations->request_init &&
			    pool->operations->request_init(pool, rq, index, node)) {
				// The failed slot is emptied so that request_exit runs only for requests whose
				// request_init succeeded.
				tags->preallocated[done] = nullptr;
				return -ENOMEM;
			}
			left -= slot;
		}
	}
	return 0;
}

bool request_in_pages(const blk_mq_tag_table *tags, const blk_request *rq)
{
	const page *p;
	list_for_each_entry(p, &tags->pages, lru)
	{
		auto start = reinterpret_cast<uintptr_t>(page_address(p));
		auto at = reinterpret_cast<uintptr_t>(rq);
		// The order saved in private_word gives the block's length; the end address is exclusive.
		if (at >= start && at < start + (PAGE_SIZE << p->private_word))
			return true;
	}
	return false;
}

/* The tag set a context's bitmap belongs to, for the wake-up of a moved waiter. */
sbitmap_queue *args_bitmap(blk_mq_alloc_args *a, u32 *offset)
{
	blk_mq_tag_table *tags = blk_mq_args_tags(a);
	if (a->alloc_flags & BLK_ALLOC_RESERVED) {
		*offset = 0;
		return &tags->reserved_bits;
	}
	*offset = tags->reserved_count;
	// Reserved tags come first in the numbering. With 2 reserved, they are tags 0 and 1, and bit 0
	// of the normal bitmap is tag 2.
	return &tags->normal_bits;
}

int tag_attempt(blk_mq_alloc_args *a, sbitmap_queue *bt)
{
	// The fair share is applied only to normal tags and only without a scheduler. A refusal looks
	// the same as a full bitmap, so the caller waits in both cases.
	if (!(a->alloc_flags & BLK_ALLOC_RESERVED) && !a->queue->scheduler &&
	    !blk_mq_may_queue(a->hw_queue, bt))
		return -1;
	if (a->shallow_depth) {
		WARN_ON_ONCE(a->shallow_depth < bt->min_shallow_depth);
		return sbitmap_get_bit_shallow(&bt->sb, a->shallow_depth);
	}
	return __sbitmap_queue_get(bt);
}

/* Visits the set bits of one bitmap; false from the callback stops it. */
void walk_bitmap(blk_mq_tag_table *tags, sbitmap_queue *bt, unsigned offset, request_queue *q,
		 blk_mq_hw_queue *hctx, bool started_only, blk_mq_busy_fn fn, void *data)
{
	for (unsigned bit = 0; bit < bt->sb.depth; bit++) {
		// With a shift of 6, bit 70 is bit 6 of word 1.
		const sbitmap_word &w = bt->sb.map[bit >> bt->sb.shift];
		unsigned long mask = 1ul << (bit & ((1u << bt->sb.shift) - 1));
		// A bit in cleared is a tag already released whose bit in word has not been reset yet, so
		// it counts as free.
		if (!(load_once(w.word) & mask) || (load_once(w.cleared) & mask))
			continue;
		unsigned tag = bit + offset;
		blk_request *rq = load_once(tags->by_tag[tag]);
		// The entry can outlast the request's hold on the tag, so the tag must match and the
		// reference count be above zero. The reference taken here keeps the request from being
		// released while the callback runs.
		if (!rq || rq->tag != int(tag) || !atomic_inc_not_zero(&rq->refcount))
			continue;
		bool more = true;
		// With a queue given, only its requests match, and only those of hctx if that is set.
		// Without one, started_only leaves out idle requests.
		bool match = q ? rq->queue == q && (!hctx || rq->hw_queue == hctx)
			       : !started_only || load_once(rq->state) != RQ_IDLE;
		if (match)
			more = fn(rq, data);
		// May be the last reference and release the request, so rq must not be touched after it.
		blk_mq_request_put_walked(rq);
		if (!more)
			return;
	}
}

void walk_tags(blk_mq_tag_table *tags, request_queue *q, blk_mq_hw_queue *hctx, bool started_only,
	       blk_mq_busy_fn fn, void *data)
{
	if (tags->reserved_count)
		walk_bitmap(tags, &tags->reserved_bits, 0, q, hctx, started_only, fn, data);
	walk_bitmap(tags, &tags->normal_bits, tags->reserved_count, q, hctx, started_only, fn,
		    data);
}

} // namespace

extern "C" {

bool blk_mq_may_queue(blk_mq_hw_queue *hctx, sbitmap_queue *bt)
{
	// A single tag can't be divided, so it goes to whoever comes first.
	if (!blk_mq_hw_queue_shared(hctx) || bt->sb.depth == 1)
		return true;
	request_queue *q = hctx->queue;
	unsigned users;
	int active;
	if (hctx->flags & TPF_ONE_TAG_SET) {
		if (!blk_queue_flag_test(QF_SHARED_TAGS_ACTIVE, q))
			return true;
		active = atomic_read(&q->shared_active);
	} else {
		if (!test_bit(HWQ_TAGS_ACTIVE, &hctx->state))
			return true;
		active = atomic_read(&hctx->active_count);
	}
	users = load_once(hctx->driver_tags->active_users);
	// Also guards the division below.
	if (!users)
		return true;
	// Rounded up: 64 tags for 3 users give 22 each, so a user with 21 active may take one more and
	// one with 22 may not. For 32 users the share of 2 is raised to 4, so the shares together can
	// exceed the depth.
	unsigned share = (bt->sb.depth + users - 1) / users;
	if (share < 4)
		share = 4;
	return unsigned(active) < share;
}

// Returns the tag number with the reserved offset included, or BLK_NO_TAG. Without
// BLK_ALLOC_NOWAIT it may sleep.
int blk_mq_tag_get(blk_mq_alloc_args *a)
{
	blk_mq_tag_table *tags = blk_mq_args_tags(a);
	if ((a->alloc_flags & BLK_ALLOC_RESERVED) && WARN_ON_ONCE(!tags->reserved_count))
		return BLK_NO_TAG;
	u32 offset;
	sbitmap_queue *bt = args_bitmap(a, &offset);
	int bit = tag_attempt(a, bt);
	if (bit < 0) {
		if (a->alloc_flags & BLK_ALLOC_NOWAIT)
			return BLK_NO_TAG;
		sbq_wait wait;
		sbq_wait_init(&wait);
		waitqueue_head *ws = sbq_wait_ptr(bt, &a->hw_queue->waiter_index);
		for (;;) {
			// Pushes out requests already queued, whose completion is what frees tags.
			blk_mq_run_hw_queue(a->hw_queue, false);
			bit = tag_attempt(a, bt);
			if (bit >= 0)
				break;
			sbitmap_wait_prepare(bt, ws, &wait, TASK_UNINTERRUPTIBLE);
			// Tried again after joining the wait queue: a tag released between the first attempt
			// and joining would have woken nobody here, and the task could sleep on although a tag
			// is free.
			bit = tag_attempt(a, bt);
			if (bit >= 0)
				break;
			io_schedule();
			sbitmap_wait_finish(bt, ws, &wait);
			// The task may wake up on another CPU, so the queues, the table and the bitmap are all
			// looked up again.
			blk_mq_args_pick_queues(a);
			sbitmap_queue *was = bt;
			tags = blk_mq_args_tags(a);
			bt = args_bitmap(a, &offset);
			// This task used up a wake-up of the old bitmap but will not take a tag there, so it
			// passes the wake-up on to another waiter.
			if (bt != was)
				sbitmap_queue_wake_waiters(was, 1);
			ws = sbq_wait_ptr(bt, &a->hw_queue->waiter_index);
		}
		sbitmap_wait_finish(bt, ws, &wait);
	}
	// The hardware queue is going out of use, so the tag goes straight back;
	// blk_mq_alloc_request_loop then sleeps and picks its queues again.
	if (test_bit(HWQ_INACTIVE, &a->hw_queue->state)) {
		blk_mq_tag_put(tags, a->sw_queue, unsigned(bit) + offset);
		return BLK_NO_TAG;
	}
	return bit + int(offset);
}

void blk_mq_tag_put(blk_mq_tag_table *tags, blk_mq_sw_queue *swq, unsigned tag)
{
	blk_mq_tag_release(tags, swq, tag);
}

unsigned long blk_mq_tag_get_batch(blk_mq_alloc_args *a, unsigned count, unsigned *offset)
{
	// Depth limits, reserved tags and shared hardware queues are left to blk_mq_tag_get, which
	// checks them tag by tag. An empty mask sends the caller there.
	if (a->shallow_depth || (a->alloc_flags & BLK_ALLOC_RESERVED) ||
	    blk_mq_hw_queue_shared(a->hw_queue))
		return 0;
	blk_mq_tag_table *tags = blk_mq_args_tags(a);
	unsigned long mask = sbitmap_queue_get_batch(&tags->normal_bits, count, offset);
	*offset += tags->reserved_count;
	return mask;
}

void blk_mq_tag_user_add(blk_mq_hw_queue *hctx)
{
	if (!blk_mq_hw_queue_shared(hctx))
		return;
	request_queue *q = hctx->queue;
	if (hctx->flags & TPF_ONE_TAG_SET) {
		// The plain test spares the atomic operation once the flag is set. Only the task that
		// really sets it goes on, so a user is counted once. With one common table the flag is on
		// the queue, so all its hardware queues together are one user.
		if (blk_queue_flag_test(QF_SHARED_TAGS_ACTIVE, q) ||
		    test_and_set_bit(QF_SHARED_TAGS_ACTIVE, &q->flags))
			return;
	} else if (test_bit(HWQ_TAGS_ACTIVE, &hctx->state) ||
		   test_and_set_bit(HWQ_TAGS_ACTIVE, &hctx->state)) {
		return;
	}
	blk_mq_tag_table *tags = hctx->driver_tags;
	unsigned long irq = arch_local_irq_save();
	unsigned users = ++tags->active_users;
	// More users mean fewer tags for each, so waiters must be woken after fewer releases, or a
	// small share might never free enough to wake them.
	sbitmap_queue_recalc_wake_batch(&tags->normal_bits, users);
	sbitmap_queue_recalc_wake_batch(&tags->reserved_bits, users);
	arch_local_irq_restore(irq);
}

void blk_mq_tag_user_drop(blk_mq_hw_queue *hctx)
{
	request_queue *q = hctx->queue;
	if (hctx->flags & TPF_ONE_TAG_SET) {
		// Only the task that clears the flag lowers the count, so each drop matches one
		// blk_mq_tag_user_add.
		if (!test_and_clear_bit(QF_SHARED_TAGS_ACTIVE, &q->flags))
			return;
	} else if (!test_and_clear_bit(HWQ_TAGS_ACTIVE, &hctx->state)) {
		return;
	}
	blk_mq_tag_table *tags = hctx->driver_tags;
	unsigned long irq = arch_local_irq_save();
	unsigned users = --tags->active_users;
	sbitmap_queue_recalc_wake_batch(&tags->normal_bits, users);
	sbitmap_queue_recalc_wake_batch(&tags->reserved_bits, users);
	arch_local_irq_restore(irq);
	// The remaining users' shares have grown, so waiters refused under the old share should try
	// again. Reserved tags have no share, and their waiters are left alone.
	blk_mq_tag_wake_all(tags, false);
}

void blk_mq_tag_wake_all(blk_mq_tag_table *tags, bool include_reserved)
{
	sbitmap_queue_wake_all_queues(&tags->normal_bits);
	if (include_reserved)
		sbitmap_queue_wake_all_queues(&tags->reserved_bits);
}

void blk_mq_queue_busy_iter(request_queue *q, blk_mq_busy_fn fn, void *data)
{
	// The usage reference keeps the queue in use during the walk; if it can't be had, the callback
	// is not called at all.
	if (!percpu_ref_tryget(&q->usage))
		return;
	int idx = srcu_read_lock(&blk_mq_tag_walk_srcu);
	if (q->tag_pool->flags & TPF_ONE_TAG_SET) {
		walk_tags(q->tag_pool->common_tags, q, nullptr, false, fn, data);
	} else {
		for (u32 i = 0; i < q->hw_queue_count; i++) {
			blk_mq_hw_queue *hctx = q->hw_queues[i];
			// Hardware queues with no software queue mapped or no driver tags are skipped.
			if (hctx->sw_count && hctx->driver_tags)
				walk_tags(hctx->driver_tags, q, hctx, false, fn, data);
		}
	}
	srcu_read_unlock(&blk_mq_tag_walk_srcu, idx);
	blk_exit_queue(q);
}

void blk_mq_tagset_busy_iter(blk_mq_tag_pool *pool, blk_mq_busy_fn fn, void *data)
{
	int idx = srcu_read_lock(&blk_mq_tag_walk_srcu);
	// A common table is walked once; going by hardware queue would visit its requests again for
	// each of them.
	u32 sets = pool->flags & TPF_ONE_TAG_SET ? 1 : pool->hw_queue_count;
	for (u32 i = 0; i < sets; i++) {
		blk_mq_tag_table *tags =
		    pool->flags & TPF_ONE_TAG_SET ? pool->common_tags : pool->queue_tags[i];
		if (tags)
			walk_tags(tags, nullptr, nullptr, true, fn, data);
	}
	srcu_read_unlock(&blk_mq_tag_walk_srcu, idx);
}

// Visits every request that was set up, idle ones included, without taking references, so the
// caller must keep the table from being freed meanwhile.
void blk_mq_tag_walk_all(blk_mq_tag_table *tags, blk_mq_busy_fn fn, void *data)
{
	for (u32 i = 0; i < tags->tag_count; i++)
		if (tags->preallocated[i] && !fn(tags->preallocated[i], data))
			return;
}

// Makes the record and its two bitmaps; the request arrays stay null. reserved_count must not
// exceed tag_count, or the size of the normal bitmap wraps.
blk_mq_tag_table *blk_mq_tags_init(u32 tag_count, u32 reserved_count, u32 pool_flags, int node)
{
	if (tag_count == ~0u) {
		pr_err("blk-mq: tag depth too large\n");
		return nullptr;
	}
	auto *tags = static_cast<blk_mq_tag_table *>(
	    __kmalloc_node_noprof(sizeof(blk_mq_tag_table), GFP_KERNEL | __GFP_ZERO, node));
	if (!tags)
		return nullptr;
	tags->tag_count = tag_count;
	tags->reserved_count = reserved_count;
	INIT_LIST_HEAD(&tags->pages);
	bool rr = pool_flags & TPF_ROUND_ROBIN;
	if (sbitmap_queue_init_node(&tags->normal_bits, tag_count - reserved_count, -1, rr,
				    GFP_KERNEL, node))
		goto free_tags;
	if (sbitmap_queue_init_node(&tags->reserved_bits, reserved_count, -1, rr, GFP_KERNEL, node))
		goto free_normal;
	return tags;
free_normal:
	sbitmap_queue_free(&tags->normal_bits);
free_tags:
	kfree(tags);
	return nullptr;
}

blk_mq_tag_table *blk_mq_tags_alloc_with_requests(blk_mq_tag_pool *pool, unsigned index, u32 depth)
{
	int node = pool_queue_node(pool, index);
	blk_mq_tag_table *tags = blk_mq_tags_init(depth, pool->reserved, pool->flags, node);
	if (!tags)
		return nullptr;
	// Zeroed arrays matter: a null by_tag entry tells a walk that nothing was started under that
	// tag, and a null preallocated entry tells the cleanup to skip it.
	constexpr gfp_mask array_gfp = GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY | __GFP_ZERO;
	tags->by_tag = static_cast<blk_request **>(
	    __kmalloc_node_noprof(depth * sizeof(blk_request *), array_gfp, node));
	tags->preallocated = static_cast<blk_request **>(
	    __kmalloc_node_noprof(depth * sizeof(blk_request *), array_gfp, node));
	if (tags->by_tag && tags->preallocated &&
	    !tags_carve_requests(pool, tags, index, depth, node))
		return tags;
	// Copes with a half-built table: missing arrays, or only some of the requests carved.
	blk_mq_tags_free_with_requests(pool, tags, index);
	return nullptr;
}

void blk_mq_tags_free_with_requests(blk_mq_tag_pool *pool, blk_mq_tag_table *tags, unsigned index)
{
	if (tags->preallocated && pool->operations->request_exit) {
		for (u32 i = 0; i < tags->tag_count; i++) {
			if (!tags->preallocated[i])
				continue;
			pool->operations->request_exit(pool, tags->preallocated[i], index);
			tags->preallocated[i] = nullptr;
		}
	}
	/*
	 * Scheduler tags made ahead of a change of the number of hardware
	 * queues can have an index past the driver's tags array.
	 */
	blk_mq_tag_table *drv = pool->flags & TPF_ONE_TAG_SET ? pool->common_tags
				: pool->queue_tags && index < pool->hw_queue_count
				    ? pool->queue_tags[index]
				    : nullptr;
	// Requests of a scheduler's table are recorded in the driver's by_tag when they start. Those
	// entries must go before the pages do, or a later walk would follow them into freed memory.
	if (drv && drv != tags && !list_empty(&tags->pages)) {
		for (u32 i = 0; i < drv->tag_count; i++) {
			blk_request *rq = load_once(drv->by_tag[i]);
			if (rq && request_in_pages(tags, rq)) {
				// Cleared only if the entry still names this request, because another one may have
				// been started under the tag in the meantime.
				WARN_ON_ONCE(atomic_read(&rq->refcount));
				(void)cmpxchg_ptr(&drv->by_tag[i], rq,
						  static_cast<blk_request *>(nullptr));
			}
		}
	}
	kfree(tags->by_tag);
	kfree(tags->preallocated);
	tags->by_tag = tags->preallocated = nullptr;
	// Without pages no walk can hold a request of this table, so it is freed at once. Otherwise
	// the pages wait until every walk that may have read a pointer into them has ended.
	if (list_empty(&tags->pages))
		tags_free_record(tags);
	else
		call_srcu(&blk_mq_tag_walk_srcu, &tags->rcu, tags_free_after_walks);
}

bool blk_mq_pool_tags_alloc(blk_mq_tag_pool *pool, unsigned index)
{
	if (pool->flags & TPF_ONE_TAG_SET)
		pool->queue_tags[index] = pool->common_tags;
	else
		pool->queue_tags[index] = blk_mq_tags_alloc_with_requests(pool, index, pool->depth);
	return pool->queue_tags[index];
}

void blk_mq_pool_tags_free(blk_mq_tag_pool *pool, unsigned index)
{
	blk_mq_tag_table *tags = pool->queue_tags[index];
	// A common table is only borrowed by the slots, so here the slot is just emptied.
	if (tags && !(pool->flags & TPF_ONE_TAG_SET))
		blk_mq_tags_free_with_requests(pool, tags, index);
	pool->queue_tags[index] = nullptr;
}

void blk_mq_resize_common_tags(blk_mq_tag_pool *pool, u32 depth)
{
	blk_mq_tag_table *tags = pool->common_tags;
	// depth counts the reserved tags too, and their bitmap keeps its size. The arrays are not
	// regrown, so depth must stay within the count they were made for.
	sbitmap_queue_resize(&tags->normal_bits, depth - tags->reserved_count);
}

u32 blk_mq_unique_tag(const blk_request *rq)
{
	// Hardware queue 3 and tag 5 give 0x30005. Only the low 16 bits of the tag are kept.
	return (rq->hw_queue->index << 16) | (u32(rq->tag) & 0xffffu);
}

} // extern "C"
