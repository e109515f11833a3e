/*
 * Tag pools and hardware contexts: validating and completing a driver's
 * pool, the CPU-to-queue maps, setting up and tearing down the hardware
 * contexts (each with its flush queue) and software queues of a request
 * queue, sharing a pool between queues, the request depth; and freezing and
 * quiescing queues.
 */
#include <norva/blk_mq.h>
#include <norva/elevator.h>
#include <norva/bug.h>
#include <norva/cpuhotplug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/interrupt.h>
#include <norva/kobject.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/timer.h>
#include <norva/xarray.h>

#include "blk_mq_internal.h"

namespace
{

// Completes tag pools, builds and retires the hardware contexts of request queues, and stops
// queues while their layout changes. A pool is completed first; a queue set up on it then gets its
// software queues and contexts, is mapped, and joins the pool's list last. Retired contexts wait
// on the queue's spare list until they are reused or the queue is released. The pool's list_mutex
// covers its list of queues, its shared flag and the reallocation of contexts. Freezing waits for
// the queue's usage references to drain, while quiescing stops dispatch and waits for running
// dispatch sections.
constexpr gfp_mask NOIO_ZERO = GFP_NOIO | __GFP_ZERO;

/* Allocates every hardware queue's tags (the shared ones first): true on success. */
bool pool_alloc_all_tags(blk_mq_tag_pool *pool)
{
	if (pool->flags & TPF_ONE_TAG_SET) {
		pool->common_tags = blk_mq_tags_alloc_with_requests(pool, 0, pool->depth);
		if (!pool->common_tags)
			return false;
	}
	for (u32 i = 0; i < pool->hw_queue_count; i++) {
		if (blk_mq_pool_tags_alloc(pool, i))
			continue;
		// The index that failed owns nothing, so the walk starts one below it: a failure at 3
		// frees 2, 1 and 0. The caller can then retry at a smaller depth with no tags left over.
		while (i--)
			blk_mq_pool_tags_free(pool, i);
		if (pool->common_tags) {
			blk_mq_tags_free_with_requests(pool, pool->common_tags, 0);
			pool->common_tags = nullptr;
		}
		return false;
	}
	return true;
}

/* Tags at the pool's depth, halving it on failure: 0 or -ENOMEM. */
int pool_alloc_tags_backing_off(blk_mq_tag_pool *pool)
{
	u32 depth = pool->depth;
	bool ok;
	for (;;) {
		ok = pool_alloc_all_tags(pool);
		if (ok)
			break;
		// At least one tag must remain beside the reserved ones. With depth 64 and 20 reserved, 64
		// and 32 are tried; 16 is below 21, so the loop ends with ok still false.
		pool->depth >>= 1;
		if (pool->depth < pool->reserved + 1)
			break;
	}
	if (!pool->depth || !ok) {
		pr_err("blk-mq: failed to allocate request map\n");
		return -ENOMEM;
	}
	if (depth != pool->depth)
		pr_info("blk-mq: reduced tag depth (%u -> %u)\n", depth, pool->depth);
	return 0;
}

// Visits every map slot, not just the first map_count, so a slot that was never filled must hold
// null. Clearing the pointers lets it run again harmlessly.
void pool_free_maps(blk_mq_tag_pool *pool)
{
	for (auto &map : pool->maps) {
		kfree(map.cpu_to_queue);
		map.cpu_to_queue = nullptr;
	}
}

int hw_queue_node(blk_mq_tag_pool *pool, unsigned index)
{
	return blk_mq_hw_queue_node(&pool->maps[BLK_MQ_TYPE_DEFAULT], index);
}

// The unhashed tests make a second call a no-op. Stacking contexts skip the online state and are
// registered only for the dead one.
void hotplug_add(blk_mq_hw_queue *hctx)
{
	if (!(hctx->flags & TPF_STACKING) && hash_list_unhashed(&hctx->online_node))
		(void)__cpuhp_state_add_instance(CPUHP_BLK_MQ_ONLINE, &hctx->online_node, false);
	if (hash_list_unhashed(&hctx->dead_node))
		(void)__cpuhp_state_add_instance(CPUHP_BLK_MQ_DEAD, &hctx->dead_node, false);
}

/*
 * The nodes are left unhashed, not poisoned, by their removal: a context
 * kept spare and reused when the hardware queues change is added and
 * removed again.
 */
void hotplug_remove(blk_mq_hw_queue *hctx)
{
	if (!hash_list_unhashed(&hctx->online_node)) {
		(void)__cpuhp_state_remove_instance(CPUHP_BLK_MQ_ONLINE, &hctx->online_node, false);
		hash_list_node_init(&hctx->online_node);
	}
	if (!hash_list_unhashed(&hctx->dead_node)) {
		(void)__cpuhp_state_remove_instance(CPUHP_BLK_MQ_DEAD, &hctx->dead_node, false);
		hash_list_node_init(&hctx->dead_node);
	}
}

/* Allocated tags of a context: requests it still has out. */
unsigned hw_queue_tags_in_use(blk_mq_hw_queue *hctx)
{
	blk_mq_tag_table *tags = hctx->driver_tags;
	return tags
		   ? sbitmap_weight(&tags->normal_bits.sb) + sbitmap_weight(&tags->reserved_bits.sb)
		   : 0;
}

/* Clears every tag entry that still names the flush request, so walks cannot find it. */
void flush_rq_unmap(blk_mq_tag_table *tags, blk_request *flush_rq)
{
	WARN_ON_ONCE(atomic_read(&flush_rq->refcount) != 0);
	// The exchange clears an entry only while it still holds the flush request; one that already
	// names another request is left alone.
	for (u32 i = 0; i < tags->tag_count; i++)
		(void)cmpxchg_ptr(&tags->by_tag[i], flush_rq, static_cast<blk_request *>(nullptr));
}

// Retires a context without freeing it. The hotplug nodes go first, so CPU callbacks no longer
// reach it, and the driver's request_exit precedes hw_exit, the reverse of the order in
// hw_queue_alloc. The flush state must exist.
void hw_queue_exit(request_queue *q, blk_mq_tag_pool *pool, blk_mq_hw_queue *hctx, unsigned index)
{
	hotplug_remove(hctx);
	if (hctx->sw_count)
		blk_mq_tag_user_drop(hctx);
	flush_sequencer *fq = hctx->flush_state;
	if (blk_queue_flag_test(QF_INIT_DONE, q) && hctx->driver_tags && hctx->driver_tags->by_tag)
		flush_rq_unmap(hctx->driver_tags, fq->flush_rq);
	if (pool->operations->request_exit)
		pool->operations->request_exit(pool, fq->flush_rq, index);
	if (pool->operations->hw_exit)
		pool->operations->hw_exit(hctx, index);
	flush_sequencer_destroy_after_walks(fq);
	// The spare context no longer owns a flush sequencer; hw_object_release would otherwise
	// destroy the same one again.
	hctx->flush_state = nullptr;
	list_add(&hctx->spare_link, &q->spare_hw_queues);
}

/*
 * The settings objects of a queue's contexts, as plain records until their
 * directories are registered: the "mq" object frees the software queues'
 * owner, each software queue's object holds a reference on it, and a
 * hardware context's object frees the context.
 */
void mq_object_release(kobject *obj)
{
	kfree(record_of(obj, blk_mq_sw_owner, object));
}

void sw_object_release(kobject *obj)
{
	// The software queue is embedded in its owner, so the owner is read first and nothing may
	// touch the object after the put, which may free both.
	auto *owner =
	    static_cast<blk_mq_sw_owner *>(record_of(obj, blk_mq_sw_queue, object)->owner);
	kobject_put(&owner->object);
}

void hw_object_release(kobject *obj)
{
	blk_mq_hw_queue *hctx = record_of(obj, blk_mq_hw_queue, object);
	flush_sequencer_destroy(hctx->flush_state);
	sbitmap_free(&hctx->pending_map);
	kfree(hctx->mapped_sw);
	kfree(hctx);
}

constexpr ktype mq_object_type = {.release = mq_object_release};
constexpr ktype sw_object_type = {.release = sw_object_release};
constexpr ktype hw_object_type = {.release = hw_object_release,
				  .sysfs_ops = &blk_mq_hw_sysfs_ops,
				  .default_groups = blk_mq_hw_groups};

blk_mq_hw_queue *hw_queue_alloc(blk_mq_tag_pool *pool, request_queue *q, unsigned index, int node)
{
	blk_mq_hw_queue *hctx = nullptr;
	bool reused = false;
	blk_mq_hw_queue *spare;
	list_for_each_entry(spare, &q->spare_hw_queues, spare_link)
	{
		if (spare->node == node) {
			hctx = spare;
			reused = true;
			list_del_init(&hctx->spare_link);
			break;
		}
	}
	// Only a fresh context gets its lock, work item, bitmap and object initialised. Repeating this
	// on a spare one would overwrite a runner that may still be queued.
	if (!hctx) {
		constexpr gfp_mask gfp = NOIO_ZERO | __GFP_NOWARN | __GFP_NORETRY;
		hctx = static_cast<blk_mq_hw_queue *>(kzalloc(sizeof(*hctx), gfp));
		if (!hctx)
			return nullptr;
		hctx->node = node == -1 ? pool->node : node;
		spin_lock_init(&hctx->lock);
		delayed_work_init(&hctx->runner, blk_mq_run_work);
		INIT_LIST_HEAD(&hctx->issue_first);
		INIT_LIST_HEAD(&hctx->spare_link);
		hctx->queue = q;
		hctx->flags = pool->flags & ~TPF_SHARED;
		hctx->mapped_sw = static_cast<blk_mq_sw_queue **>(
		    kcalloc(NR_CPUS, sizeof(blk_mq_sw_queue *), gfp));
		// The object is not initialised yet, so a failure here frees the pieces by hand; later
		// failures of a fresh context go through kobject_put and hw_object_release.
		if (!hctx->mapped_sw || sbitmap_init_node(&hctx->pending_map, NR_CPUS, 3, gfp,
							  hctx->node, false, false)) {
			kfree(hctx->mapped_sw);
			kfree(hctx);
			return nullptr;
		}
		init_wait_entry(&hctx->tag_waiter, 0);
		// Set after init_wait_entry, which installs its own wake function. The link is kept as an
		// empty list because dispatch tests it to learn whether the context is already waiting.
		hctx->tag_waiter.wake_fn = blk_mq_tag_waiter_woken;
		INIT_LIST_HEAD(&hctx->tag_waiter.link);
		kobject_init(&hctx->object, &hw_object_type);
	}
	// Needed for reused contexts too, since hw_queue_exit gave up the previous sequencer.
	hctx->flush_state = flush_sequencer_create(
	    hctx->node, NOIO_ZERO | __GFP_NOWARN | __GFP_NORETRY, pool->payload_size);
	if (!hctx->flush_state)
		goto give_back;
	hctx->index = index;
	clear_bit(HWQ_INACTIVE, &hctx->state);
	hctx->driver_tags = pool->queue_tags[index];
	if (pool->operations->hw_init && pool->operations->hw_init(hctx, pool->driver_data, index))
		goto free_flush;
	if (pool->operations->request_init &&
	    pool->operations->request_init(pool, hctx->flush_state->flush_rq, index, hctx->node)) {
		if (pool->operations->hw_exit)
			pool->operations->hw_exit(hctx, index);
		goto free_flush;
	}
	hctx->flush_state->flush_rq->state = RQ_IDLE;
	return hctx;
free_flush:
	flush_sequencer_destroy(hctx->flush_state);
	hctx->flush_state = nullptr;
give_back:
	/* A fresh context is freed; a reused one stays spare, its runner may still be queued. */
	if (reused)
		list_add(&hctx->spare_link, &q->spare_hw_queues);
	else
		kobject_put(&hctx->object);
	return nullptr;
}

/* Every queue of the pool is frozen, marked or unmarked, and unfrozen. */
void pool_queues_mark_shared(blk_mq_tag_pool *pool, bool shared)
{
	request_queue *q;
	list_for_each_entry(q, &pool->queues, tag_pool_link)
	{
		// Driver tags are counted in active_count only while shared. A request that took its tag
		// before the flag changed and released it afterwards would unbalance that count, so none
		// may be out here.
		blk_mq_freeze_queue_nomemsave(q);
		blk_mq_queue_mark_shared(q, shared);
		blk_mq_unfreeze_queue_nomemrestore(q);
	}
}

void pool_add_queue(blk_mq_tag_pool *pool, request_queue *q)
{
	mutex_lock(&pool->list_mutex);
	// The second queue to join turns sharing on and marks the first one. A third finds the flag
	// set and marks only itself, below, before it is linked.
	if (!list_empty(&pool->queues) && !(pool->flags & TPF_SHARED)) {
		pool->flags |= TPF_SHARED;
		pool_queues_mark_shared(pool, true);
	}
	if (pool->flags & TPF_SHARED)
		blk_mq_queue_mark_shared(q, true);
	list_add_tail(&q->tag_pool_link, &pool->queues);
	mutex_unlock(&pool->list_mutex);
}

} // namespace

extern "C" {

// Yields node 0 only for the queue that CPU 0 maps to, and -1, no preference, for others or a null
// map. After a default mapping of three queues from 0, queue 2 gets 0 while queues 0 and 1 get -1.
int blk_mq_hw_queue_node(const blk_mq_queue_map *map, unsigned index)
{
	/* One memory node, node 0, holds CPU 0. */
	return map->cpu_to_queue && map->cpu_to_queue[0] == index ? 0 : -1;
}

void blk_mq_map_queues_default(blk_mq_queue_map *map)
{
	/* One CPU, one group: each queue in turn takes CPU 0, so the last one keeps it. */
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		map->cpu_to_queue[cpu] = map->first_queue;
	// With no queues this loop does nothing and the entries keep first_queue from above; with
	// first_queue 0 and four queues they end at 3.
	for (u32 q = 0; q < map->queue_count; q++)
		for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
			map->cpu_to_queue[cpu] = map->first_queue + q;
}

void blk_mq_map_pool(blk_mq_tag_pool *pool)
{
	if (pool->operations->map_cpus) {
		pool->operations->map_cpus(pool);
		return;
	}
	// The default filling handles one map only, so a driver with several must supply map_cpus.
	BUG_ON(pool->map_count > 1);
	blk_mq_map_queues_default(&pool->maps[BLK_MQ_TYPE_DEFAULT]);
}

int blk_mq_alloc_tag_set(blk_mq_tag_pool *pool)
{
	const blk_mq_operations *ops = pool->operations;
	// The depth must leave one tag beyond the reserved ones, so 4 reserved need at least 5. The
	// two negations require the budget callbacks to come as a pair or not at all.
	if (!pool->hw_queue_count || !pool->depth || pool->depth < pool->reserved + 1 ||
	    !ops->issue || !ops->budget_get != !ops->budget_put)
		return -EINVAL;
	if (pool->depth > BLK_MQ_MAX_DEPTH) {
		pr_info("blk-mq: reduced tag depth to %u\n", BLK_MQ_MAX_DEPTH);
		pool->depth = BLK_MQ_MAX_DEPTH;
	}
	if (!pool->map_count)
		pool->map_count = 1;
	else if (pool->map_count > BLK_MQ_TYPE_COUNT)
		return -EINVAL;
	// In a single map each CPU names one queue, so queues beyond NR_CPUS could never be given a
	// software queue.
	if (pool->map_count == 1 && pool->hw_queue_count > NR_CPUS)
		pool->hw_queue_count = NR_CPUS;
	if (pool->flags & TPF_BLOCKING) {
		pool->sleep_rcu =
		    static_cast<srcu_struct *>(kzalloc(sizeof(srcu_struct), GFP_KERNEL));
		if (!pool->sleep_rcu)
			return -ENOMEM;
		int err = init_srcu_struct(pool->sleep_rcu);
		if (err) {
			kfree(pool->sleep_rcu);
			pool->sleep_rcu = nullptr;
			return err;
		}
	}
	__init_rwsem(&pool->update_nr_hwq_lock, "&set->update_nr_hwq_lock", nullptr);
	int err = -ENOMEM;
	pool->queue_tags = static_cast<blk_mq_tag_table **>(
	    kcalloc(pool->hw_queue_count, sizeof(blk_mq_tag_table *), GFP_KERNEL));
	if (!pool->queue_tags)
		goto free_srcu;
	for (u32 i = 0; i < pool->map_count; i++) {
		pool->maps[i].cpu_to_queue =
		    static_cast<u32 *>(kcalloc(NR_CPUS, sizeof(u32), GFP_KERNEL));
		if (!pool->maps[i].cpu_to_queue)
			goto free_maps;
		// Must precede the mapping, since the default filling reads queue_count.
		pool->maps[i].queue_count = pool->hw_queue_count;
	}
	blk_mq_map_pool(pool);
	err = pool_alloc_tags_backing_off(pool);
	if (err)
		goto free_maps;
	mutex_init_generic(&pool->list_mutex);
	INIT_LIST_HEAD(&pool->queues);
	return 0;
// Freeing the bare pointer array is enough, because a failed tag allocation has already released
// every table. This label falls through to the SRCU clean-up.
free_maps:
	pool_free_maps(pool);
	kfree(pool->queue_tags);
	pool->queue_tags = nullptr;
free_srcu:
	if (pool->sleep_rcu) {
		cleanup_srcu_struct(pool->sleep_rcu);
		kfree(pool->sleep_rcu);
		pool->sleep_rcu = nullptr;
	}
	return err;
}

// Overwrites the whole pool, so it must not hold live tags or queues. The driver's data, reserved
// count and payload size are therefore zero while the tags are built, and a zero timeout later
// selects the default.
int blk_mq_tag_pool_init_single(blk_mq_tag_pool *pool, const blk_mq_operations *ops, u32 depth,
				u32 flags)
{
	*pool = {};
	pool->operations = ops;
	pool->hw_queue_count = 1;
	pool->map_count = 1;
	pool->depth = depth;
	pool->node = -1;
	pool->flags = flags;
	return blk_mq_alloc_tag_set(pool);
}

void blk_mq_free_tag_set(blk_mq_tag_pool *pool)
{
	for (u32 i = 0; i < pool->hw_queue_count; i++)
		blk_mq_pool_tags_free(pool, i);
	if (pool->common_tags) {
		blk_mq_tags_free_with_requests(pool, pool->common_tags, 0);
		pool->common_tags = nullptr;
	}
	pool_free_maps(pool);
	kfree(pool->queue_tags);
	pool->queue_tags = nullptr;
	if (pool->sleep_rcu) {
		synchronize_srcu(pool->sleep_rcu);
		cleanup_srcu_struct(pool->sleep_rcu);
		kfree(pool->sleep_rcu);
		pool->sleep_rcu = nullptr;
	}
}

// Reports through q->hw_queue_count: it equals the pool's count on success and keeps its old value
// on failure, which callers compare. Every existing context is retired and rebuilt, so the caller
// holds list_mutex and the queue must be idle.
void blk_mq_hw_queues_realloc(blk_mq_tag_pool *pool, request_queue *q)
{
	u32 capacity = q->hw_queue_count;
	if (q->hw_queue_count < pool->hw_queue_count) {
		auto **grown = static_cast<blk_mq_hw_queue **>(
		    kcalloc(pool->hw_queue_count, sizeof(blk_mq_hw_queue *), NOIO_ZERO));
		if (grown) {
			for (u32 i = 0; i < q->hw_queue_count; i++)
				grown[i] = q->hw_queues[i];
			kfree(q->hw_queues);
			q->hw_queues = grown;
			capacity = pool->hw_queue_count;
		}
	}
	u32 i;
	u32 old_count = q->hw_queue_count;
	// If the larger array could not be had, capacity is still the old count: growing from 4 to 8
	// then rebuilds 0 to 3, stops at 4 and takes the failure path.
	for (i = 0; i < pool->hw_queue_count && i < capacity; i++) {
		int node = hw_queue_node(pool, i);
		blk_mq_hw_queue *old = i < old_count ? q->hw_queues[i] : nullptr;
		int old_node = old ? old->node : -1;
		if (old)
			hw_queue_exit(q, pool, old, i);
		blk_mq_hw_queue *hctx = hw_queue_alloc(pool, q, i, node);
		if (!hctx && old) {
			pr_warn("Allocate new hctx on node %d fails, fallback to previous one on "
				"node %d\n",
				node, old_node);
			// The context just retired sits on the spare list under its old node, so this attempt
			// can pick it up again without allocating a new context.
			hctx = hw_queue_alloc(pool, q, i, old_node);
			WARN_ON_ONCE(!hctx);
		}
		if (!hctx)
			break;
		q->hw_queues[i] = hctx;
	}
	// Only contexts beyond the old count are undone. Growing from 2 to 6 with a failure at 4
	// retires 2 and 3, and the queue keeps its count of 2.
	if (i < pool->hw_queue_count) {
		for (u32 j = old_count; j < i; j++) {
			hw_queue_exit(q, pool, q->hw_queues[j], j);
			q->hw_queues[j] = nullptr;
		}
		return;
	}
	for (u32 j = i; j < old_count; j++) {
		hw_queue_exit(q, pool, q->hw_queues[j], j);
		q->hw_queues[j] = nullptr;
	}
	q->hw_queue_count = pool->hw_queue_count;
}

void blk_mq_map_sw_queues(request_queue *q)
{
	blk_mq_tag_pool *pool = q->tag_pool;
	for (u32 i = 0; i < q->hw_queue_count; i++) {
		q->hw_queues[i]->cpus = 0;
		q->hw_queues[i]->sw_count = 0;
		q->hw_queues[i]->next_sw_queue = 0;
	}
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
		blk_mq_sw_queue *swq = &q->sw_queues[cpu];
		for (unsigned t = 0; t < BLK_MQ_TYPE_COUNT; t++) {
			// A type without a map of its own shares the CPU's default context, which relies on
			// the default type being handled first.
			if (t >= pool->map_count || !pool->maps[t].queue_count) {
				swq->hw[t] = swq->hw[BLK_MQ_TYPE_DEFAULT];
				continue;
			}
			u32 n = pool->maps[t].cpu_to_queue[cpu];
			// Tags of a context that had no CPUs may have been freed by the last loop here, so
			// they are made again on demand. If that fails, the CPU is moved to queue 0.
			if (!pool->queue_tags[n] && !blk_mq_pool_tags_alloc(pool, n)) {
				pool->maps[t].cpu_to_queue[cpu] = 0;
				n = 0;
			}
			blk_mq_hw_queue *hctx = q->hw_queues[n];
			swq->hw[t] = hctx;
			// A context reached through several types lists the software queue once and keeps the
			// first type. Lookups go by hctx->type, so that one index is sufficient.
			if (hctx->cpus & (1ul << cpu))
				continue;
			hctx->cpus |= 1ul << cpu;
			hctx->type = u16(t);
			swq->index_in_hw[t] = hctx->sw_count;
			BUG_ON(hctx->sw_count >= NR_CPUS);
			hctx->mapped_sw[hctx->sw_count++] = swq;
		}
	}
	for (u32 i = 0; i < q->hw_queue_count; i++) {
		blk_mq_hw_queue *hctx = q->hw_queues[i];
		// A context without software queues gives up its tags, except queue 0, whose tags must
		// stay because it is the fallback for failed allocations above.
		if (!hctx->sw_count) {
			if (i)
				blk_mq_pool_tags_free(pool, i);
			hctx->driver_tags = nullptr;
			continue;
		}
		hctx->driver_tags = pool->queue_tags[i];
		WARN_ON_ONCE(!hctx->driver_tags);
		sbitmap_set_depth(&hctx->pending_map, hctx->sw_count);
		hctx->run_cpu = __builtin_ctzl(hctx->cpus);
		hctx->run_cpu_left = 8;
	}
}

void blk_mq_queue_mark_shared(request_queue *q, bool shared)
{
	for (u32 i = 0; i < q->hw_queue_count; i++) {
		blk_mq_hw_queue *hctx = q->hw_queues[i];
		if (shared) {
			hctx->flags |= TPF_SHARED;
		} else {
			hctx->flags &= ~TPF_SHARED;
			blk_mq_tag_user_drop(hctx);
		}
	}
}

int blk_mq_queue_setup(blk_mq_tag_pool *pool, request_queue *q)
{
	q->tag_pool = pool;
	q->mq_operations = pool->operations;
	auto *owner = static_cast<blk_mq_sw_owner *>(kzalloc(sizeof(blk_mq_sw_owner), GFP_KERNEL));
	if (!owner)
		return -ENOMEM;
	q->sw_queues = owner->queues;
	kobject_init(&owner->object, &mq_object_type);
	// Each software queue holds a reference on the owner besides the initial one, so N queues make
	// N + 1, all dropped in blk_mq_queue_release.
	for (blk_mq_sw_queue &swq : owner->queues) {
		swq.owner = owner;
		(void)kobject_get(&owner->object);
		kobject_init(&swq.object, &sw_object_type);
	}
	INIT_LIST_HEAD(&q->spare_hw_queues);
	mutex_lock(&pool->list_mutex);
	blk_mq_hw_queues_realloc(pool, q);
	mutex_unlock(&pool->list_mutex);
	if (!q->hw_queue_count) {
		blk_mq_queue_release(q);
		return -ENOMEM;
	}
	work_init(&q->expiry_work, blk_mq_timeout_work);
	q->request_timeout = pool->timeout ? pool->timeout : BLK_MQ_DEFAULT_TIMEOUT;
	blk_queue_flag_set(QF_SAME_CPU_GROUP, q);
	delayed_work_init(&q->requeue_dwork, blk_mq_requeue_work);
	INIT_LIST_HEAD(&q->flush_requeue_list);
	INIT_LIST_HEAD(&q->requeued_requests);
	q->nr_requests = q->async_depth = pool->depth;
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
		blk_mq_sw_queue *swq = &owner->queues[cpu];
		spin_lock_init(&swq->lock);
		swq->cpu = cpu;
		for (auto &l : swq->lists)
			INIT_LIST_HEAD(&l);
		swq->queue = q;
	}
	blk_mq_map_sw_queues(q);
	for (u32 i = 0; i < q->hw_queue_count; i++)
		hotplug_add(q->hw_queues[i]);
	// Joining comes last, so that walks over the pool's queues find this one complete and mapped.
	pool_add_queue(pool, q);
	return 0;
}

request_queue *blk_mq_queue_alloc(blk_mq_tag_pool *pool, const queue_limits *lim, void *data)
{
	queue_limits l = lim ? *lim : queue_limits{};
	l.features |= QFEAT_IO_STAT | QFEAT_NOWAIT;
	if (pool->map_count == BLK_MQ_TYPE_COUNT)
		l.features |= QFEAT_POLL;
	request_queue *q = blk_queue_alloc(&l, pool->node);
	if (is_error_ptr(q))
		return q;
	q->driver_data = data;
	int err = blk_mq_queue_setup(pool, q);
	if (err) {
		blk_put_queue(q);
		return error_ptr<request_queue>(err);
	}
	return q;
}

// Needs every context pointer still in place, so it must run before blk_mq_queue_exit clears them.
void blk_mq_cancel_work(request_queue *q)
{
	(void)cancel_delayed_work_sync(&q->requeue_dwork);
	for (u32 i = 0; i < q->hw_queue_count; i++)
		(void)cancel_delayed_work_sync(&q->hw_queues[i]->runner);
}

void blk_mq_queue_exit(request_queue *q)
{
	blk_mq_tag_pool *pool = q->tag_pool;
	mutex_lock(&pool->list_mutex);
	u32 n = q->hw_queue_count < pool->hw_queue_count ? q->hw_queue_count : pool->hw_queue_count;
	for (u32 i = 0; i < n; i++) {
		hw_queue_exit(q, pool, q->hw_queues[i], i);
		q->hw_queues[i] = nullptr;
	}
	list_del_init(&q->tag_pool_link);
	// True when exactly one queue remains: the head's next is that queue, and its next is the head
	// again. That queue then stops counting as shared.
	if (!list_empty(&pool->queues) && pool->queues.next->next == &pool->queues) {
		pool->flags &= ~TPF_SHARED;
		pool_queues_mark_shared(pool, false);
	}
	mutex_unlock(&pool->list_mutex);
}

// New users are turned away and the old ones waited for before pending work is cancelled; only
// then can the contexts be retired without a runner using them.
void blk_mq_queue_destroy(request_queue *q)
{
	WARN_ON_ONCE(!queue_is_mq(q) || blk_queue_flag_test(QF_REGISTERED, q));
	blk_queue_flag_set(QF_DYING, q);
	blk_queue_drain_start(q);
	blk_queue_freeze_wait(q);
	blk_queue_sync(q);
	blk_mq_cancel_work(q);
	blk_mq_queue_exit(q);
}

void blk_mq_queue_release(request_queue *q)
{
	for (u32 i = 0; i < q->hw_queue_count; i++)
		WARN_ON_ONCE(q->hw_queues[i]);
	while (!list_empty(&q->spare_hw_queues)) {
		blk_mq_hw_queue *hctx =
		    list_first_entry(&q->spare_hw_queues, blk_mq_hw_queue, spare_link);
		list_del(&hctx->spare_link);
		kobject_put(&hctx->object);
	}
	kfree(q->hw_queues);
	q->hw_queues = nullptr;
	q->hw_queue_count = 0;
	if (!q->sw_queues)
		return;
	auto *owner = static_cast<blk_mq_sw_owner *>(q->sw_queues[0].owner);
	q->sw_queues = nullptr;
	// The owner's initial reference is dropped after this loop, which keeps the array being walked
	// alive.
	for (blk_mq_sw_queue &swq : owner->queues)
		kobject_put(&swq.object);
	kobject_put(&owner->object);
}

void *blk_mq_set_depth(request_queue *q, u32 count)
{
	blk_mq_quiesce_queue(q);
	blk_mq_tag_pool *pool = q->tag_pool;
	if (pool->flags & TPF_ONE_TAG_SET) {
		blk_mq_resize_common_tags(pool, count);
	} else {
		// The count includes the reserved tags, so 64 with 4 reserved leaves 60 normal ones. It
		// must exceed the reserved count.
		for (u32 i = 0; i < q->hw_queue_count; i++) {
			blk_mq_hw_queue *hctx = q->hw_queues[i];
			if (hctx->driver_tags)
				sbitmap_queue_resize(&hctx->driver_tags->normal_bits,
						     count - hctx->driver_tags->reserved_count);
		}
	}
	// Scales the asynchronous share in proportion, before nr_requests changes: 96 of 128 becomes
	// 48 of 64. The 64-bit product cannot overflow, and the result is at least 1.
	u32 async = q->nr_requests ? u32(u64(count) * q->async_depth / q->nr_requests) : 0;
	q->async_depth = async ? async : 1;
	q->nr_requests = count;
	blk_mq_unquiesce_queue(q);
	return nullptr;
}

/* Freezing and quiescing. */

void blk_queue_freeze_start(request_queue *q)
{
	mutex_lock(&q->freeze_mutex);
	// Freezes nest: only the first kills the usage reference, and only the matching last unfreeze
	// revives it.
	if (++q->freeze_count == 1) {
		percpu_ref_kill(&q->usage);
		mutex_unlock(&q->freeze_mutex);
		// Requests still held in lists keep the queue in use; running the contexts lets them
		// finish. This happens after the mutex is dropped.
		if (queue_is_mq(q))
			blk_mq_run_hw_queues(q, false);
		return;
	}
	mutex_unlock(&q->freeze_mutex);
}

// A caller that itself holds a usage reference would wait here for ever.
void blk_queue_freeze_wait(request_queue *q)
{
	wait_event(q->mq_freeze_wq, percpu_ref_counts_zero(&q->usage));
}

void blk_mq_freeze_queue_nomemsave(request_queue *q)
{
	blk_queue_freeze_start(q);
	blk_queue_freeze_wait(q);
}

void blk_mq_unfreeze_queue_force_atomic(request_queue *q, bool force_atomic)
{
	mutex_lock(&q->freeze_mutex);
	if (force_atomic)
		q->usage.data->flags |= PERCPU_REF_FORCE_ATOMIC;
	if (WARN_ON_ONCE(q->freeze_count <= 0)) {
		mutex_unlock(&q->freeze_mutex);
		return;
	}
	if (--q->freeze_count == 0) {
		percpu_ref_revive(&q->usage);
		wake_up_all(&q->mq_freeze_wq);
	}
	mutex_unlock(&q->freeze_mutex);
}

void blk_mq_unfreeze_queue_nomemrestore(request_queue *q)
{
	blk_mq_unfreeze_queue_force_atomic(q, false);
}

void blk_mq_quiesce_start(request_queue *q)
{
	unsigned long irq = arch_local_irq_save();
	if (!q->quiesce_count++)
		blk_queue_flag_set(QF_QUIESCED, q);
	arch_local_irq_restore(irq);
}

// A dispatch that began before the flag was set may have missed it, so such sections are waited
// for. Blocking pools use SRCU because their sections may sleep.
void blk_mq_quiesce_wait(blk_mq_tag_pool *pool)
{
	if (pool->flags & TPF_BLOCKING)
		synchronize_srcu(pool->sleep_rcu);
	else
		synchronize_rcu();
}

void blk_mq_quiesce_queue(request_queue *q)
{
	blk_mq_quiesce_start(q);
	if (queue_is_mq(q))
		blk_mq_quiesce_wait(q->tag_pool);
}

void blk_mq_unquiesce_queue(request_queue *q)
{
	unsigned long irq = arch_local_irq_save();
	bool run = false;
	if (WARN_ON_ONCE(q->quiesce_count <= 0)) {
		arch_local_irq_restore(irq);
		return;
	}
	if (!--q->quiesce_count) {
		blk_queue_flag_clear(QF_QUIESCED, q);
		run = true;
	}
	arch_local_irq_restore(irq);
	// Requests inserted while the queue was quiesced were left waiting, so the last unquiesce has
	// to start them.
	if (run)
		blk_mq_run_hw_queues(q, true);
}

/*
 * The number of hardware queues changes with every queue of the pool
 * frozen: the schedulers' tags and data for the new count are made first
 * and each scheduler taken off; then the tags array grows, the maps are
 * refilled and each queue's contexts reallocated, falling back to the old
 * count when a queue cannot have the new one; each scheduler is attached
 * again, which unfreezes its queue.
 */
void blk_mq_update_nr_hw_queues(blk_mq_tag_pool *pool, u32 count)
{
	down_write(&pool->update_nr_hwq_lock);
	mutex_lock(&pool->list_mutex);
	if (pool->map_count == 1 && count > NR_CPUS)
		count = NR_CPUS;
	u32 old = pool->hw_queue_count;
	// With several maps an unchanged count still goes on, because the driver's map_cpus may now
	// spread the queues differently.
	if (count < 1 || (pool->map_count == 1 && count == old))
		goto out;
	{
		xarray prepared;
		xa_init(&prepared);
		if (blk_mq_sched_resources_alloc_pool(pool, &prepared, count))
			goto out;
		request_queue *q;
		list_for_each_entry(q, &pool->queues, tag_pool_link)
		{
			blk_mq_sysfs_unregister_hw_queues(q);
			if (q->scheduler)
				elevator_set_none(q);
		}
		list_for_each_entry(q, &pool->queues, tag_pool_link)
		    blk_mq_freeze_queue_nomemsave(q);
		if (count > old) {
			auto **grown = static_cast<blk_mq_tag_table **>(
			    kcalloc(count, sizeof(blk_mq_tag_table *), NOIO_ZERO));
			if (!grown) {
				// This path skips elevator_reattach, which otherwise unfreezes each queue, so the
				// freeze is undone here.
				list_for_each_entry(q, &pool->queues, tag_pool_link)
				    blk_mq_unfreeze_queue_nomemrestore(q);
				goto reregister;
			}
			for (u32 i = 0; i < old; i++)
				grown[i] = pool->queue_tags[i];
			kfree(pool->queue_tags);
			pool->queue_tags = grown;
		}
		pool->hw_queue_count = count;
		// A second pass runs after a fallback. Going from 2 to 4, if the first queue succeeds and
		// the next fails, the count returns to 2, the maps are refilled and the first queue
		// retires contexts 2 and 3.
		for (;;) {
			if (pool->map_count == 1)
				pool->maps[BLK_MQ_TYPE_DEFAULT].queue_count = pool->hw_queue_count;
			blk_mq_map_pool(pool);
			bool fell_back = false;
			list_for_each_entry(q, &pool->queues, tag_pool_link)
			{
				blk_mq_hw_queues_realloc(pool, q);
				if (q->hw_queue_count != pool->hw_queue_count) {
					pr_warn("Increasing nr_hw_queues to %d fails, fallback to "
						"%d\n",
						int(pool->hw_queue_count), int(old));
					for (u32 i = old; i < pool->hw_queue_count; i++)
						blk_mq_pool_tags_free(pool, i);
					pool->hw_queue_count = old;
					fell_back = true;
					break;
				}
				blk_mq_map_sw_queues(q);
			}
			if (!fell_back)
				break;
		}
		list_for_each_entry(q, &pool->queues, tag_pool_link) elevator_reattach(
		    q, static_cast<io_sched_prepared *>(xa_load(&prepared, q->id)));
	reregister:
		list_for_each_entry(q, &pool->queues, tag_pool_link)
		{
			if (blk_mq_sysfs_register_hw_queues(q))
				pr_warn(
				    "%s: the hardware queues' directories were not made again\n",
				    q->disk ? q->disk->disk_name : "queue");
			// Rebuilding took every context off the hotplug lists, so each is added again; the
			// removal first covers contexts that were never rebuilt.
			for (u32 i = 0; i < q->hw_queue_count; i++) {
				hotplug_remove(q->hw_queues[i]);
				hotplug_add(q->hw_queues[i]);
			}
		}
		// Surplus tags go only after every queue has left them. When the count grew or fell back
		// to the old one, the loop does nothing.
		for (u32 i = pool->hw_queue_count; i < old; i++)
			blk_mq_pool_tags_free(pool, i);
		blk_mq_sched_resources_free_pool(&prepared);
	}
out:
	mutex_unlock(&pool->list_mutex);
	up_write(&pool->update_nr_hwq_lock);
}

int blk_mq_hw_queue_online(unsigned cpu, hash_list_node *node)
{
	blk_mq_hw_queue *hctx = record_of(node, blk_mq_hw_queue, online_node);
	if (hctx->queue->sw_queues[cpu].hw[hctx->type] == hctx)
		clear_bit(HWQ_INACTIVE, &hctx->state);
	return 0;
}

int blk_mq_hw_queue_offline(unsigned cpu, hash_list_node *node)
{
	blk_mq_hw_queue *hctx = record_of(node, blk_mq_hw_queue, online_node);
	// Only the last online CPU of a context matters: if it serves CPUs 0 and 1 and CPU 1 leaves
	// while 0 is online, nothing is done.
	unsigned long others = hctx->cpus & cpu_online_bits() & ~(1ul << cpu);
	if (!hctx->sw_count || !(hctx->cpus & (1ul << cpu)) || others)
		return 0;
	set_bit(HWQ_INACTIVE, &hctx->state);
	request_queue *q = hctx->queue;
	// A failed get means the usage count has already drained, so no request holds a tag. A
	// successful one keeps a freeze from completing during the wait.
	if (percpu_ref_tryget(&q->usage)) {
		/* The queue's own reference holds no tag: wait for the requests out. */
		while (hw_queue_tags_in_use(hctx))
			msleep(5);
		blk_exit_queue(q);
	}
	return 0;
}

int blk_mq_hw_queue_dead(unsigned cpu, hash_list_node *node)
{
	blk_mq_hw_queue *hctx = record_of(node, blk_mq_hw_queue, dead_node);
	if (!(hctx->cpus & (1ul << cpu)))
		return 0;
	blk_mq_sw_queue *swq = &hctx->queue->sw_queues[cpu];
	list_head left;
	INIT_LIST_HEAD(&left);
	unsigned type = hctx->type;
	spin_lock(&swq->lock);
	// The list is emptied and its pending bit cleared under one lock, so an insertion cannot fall
	// between them. The local list avoids nesting this lock with the context's.
	list_splice_init(&swq->lists[type], &left);
	unsigned bit = swq->index_in_hw[type];
	blk_mq_pending_clear(hctx, bit);
	spin_unlock(&swq->lock);
	if (list_empty(&left))
		return 0;
	spin_lock(&hctx->lock);
	list_splice_tail_init(&left, &hctx->issue_first);
	spin_unlock(&hctx->lock);
	blk_mq_run_hw_queue(hctx, true);
	return 0;
}

void blk_mq_wake_tag_waiters(request_queue *q)
{
	for (u32 i = 0; i < q->hw_queue_count; i++) {
		blk_mq_hw_queue *hctx = q->hw_queues[i];
		// Entries are null once blk_mq_queue_exit has run, and an unmapped context has no tags to
		// wait for.
		if (hctx && hctx->sw_count && hctx->driver_tags)
			blk_mq_tag_wake_all(hctx->driver_tags, true);
	}
}

} // extern "C"
