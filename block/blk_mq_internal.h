/*
 * What the multi-queue files of the block layer share among themselves.
 */
#pragma once

#include <asm/current.h>
#include <norva/blk_mq.h>
#include <norva/bug.h>
#include <norva/elevator.h>
#include <norva/jiffies.h>
#include <norva/percpu.h>
#include <norva/rcupdate.h>
#include <norva/sched.h>
#include <norva/timekeeping.h>

/* The software queues of a request queue, one per CPU, with their owner. */
struct blk_mq_sw_owner {
	kobject object;
	blk_mq_sw_queue queues[NR_CPUS];
};

/* The files of a hardware queue's directory. */
struct sysfs_show_store_ops;
struct sysfs_attribute_group;
extern "C" {
extern const sysfs_show_store_ops blk_mq_hw_sysfs_ops;
extern const sysfs_attribute_group *const blk_mq_hw_groups[];
}

/* The hot-plug steps of hardware contexts. */
#define CPUHP_BLK_SOFTIRQ_DEAD 20
#define CPUHP_BLK_MQ_DEAD      24
#define CPUHP_BLK_MQ_ONLINE    149

/* A context that could not issue for lack of resources is run again after this many ms. */
#define BLK_MQ_RESOURCE_DELAY_MS 3u

/* A request with its driver payload, in 32-byte steps: a preallocated request's room. */
static inline size_t blk_mq_request_room(u32 payload_size)
{
	return (sizeof(blk_request) + payload_size + 31) & ~size_t(31);
}

/* The bit of a software queue in its context's pending map. */
static inline unsigned long *blk_mq_pending_word(blk_mq_hw_queue *hctx, unsigned bit,
						 unsigned *in_word)
{
	sbitmap *sb = &hctx->pending_map;
	*in_word = bit & ((1u << sb->shift) - 1);
	return &sb->map[bit >> sb->shift].word;
}

static inline void blk_mq_pending_set(blk_mq_hw_queue *hctx, unsigned bit)
{
	unsigned b;
	unsigned long *w = blk_mq_pending_word(hctx, bit, &b);
	set_bit(b, w);
}

static inline void blk_mq_pending_clear(blk_mq_hw_queue *hctx, unsigned bit)
{
	unsigned b;
	unsigned long *w = blk_mq_pending_word(hctx, bit, &b);
	clear_bit(b, w);
}

static inline bool blk_mq_pending_test(blk_mq_hw_queue *hctx, unsigned bit)
{
	unsigned b;
	unsigned long *w = blk_mq_pending_word(hctx, bit, &b);
	return test_bit(b, w);
}

/* The current CPU's software queue of a queue and its context for an operation. */
static inline blk_mq_sw_queue *blk_mq_current_sw_queue(request_queue *q)
{
	return &q->sw_queues[0];
}

static inline blk_mq_hw_queue *blk_mq_op_hw_queue(blk_mq_sw_queue *swq, u32 opf)
{
	return swq->hw[blk_mq_op_type(opf)];
}

/* Chooses the software queue and hardware context of an allocation (again). */
static inline void blk_mq_args_pick_queues(blk_mq_alloc_args *a)
{
	a->sw_queue = blk_mq_current_sw_queue(a->queue);
	a->hw_queue = blk_mq_op_hw_queue(a->sw_queue, a->op_flags);
}

extern "C" {

/* Hardware contexts and software queues (set-up, mapping, tear-down). */
void blk_mq_hw_queues_realloc(blk_mq_tag_pool *pool, request_queue *q);
void blk_mq_map_sw_queues(request_queue *q);
void blk_mq_map_pool(blk_mq_tag_pool *pool);
/* Marks or unmarks a queue's contexts shared. */
void blk_mq_queue_mark_shared(request_queue *q, bool shared);
/* The tag waiter's wake callback. */
int blk_mq_tag_waiter_woken(wait_entry *entry, unsigned mode, int wake_flags, void *key);
/* The runner of a context, and the requeue and time-out works of a queue. */
void blk_mq_run_work(work_item *work);
void blk_mq_requeue_work(work_item *work);
void blk_mq_timeout_work(work_item *work);

/* Requests. */
blk_request *blk_mq_alloc_request_args(blk_mq_alloc_args *a);
/* Allocation with batches, scheduler tags, shared tags and the wait for a tag. */
blk_request *blk_mq_alloc_request_loop(blk_mq_alloc_args *a);
void blk_mq_request_to_idle(blk_request *rq);
void blk_mq_busy_update(blk_mq_hw_queue *hctx, bool busy);
/* Runs a context's dispatch in its section: issue_first, then the software queues. */
void blk_mq_dispatch_hw_queue(blk_mq_hw_queue *hctx);
/* Adds a request to the task's plug. */
void blk_plug_add_request(blk_submit_plug *plug, blk_request *rq);
/* The plug's cached clock, read once per plug (the task has a plug). */
u64 blk_time_get_plugged_ns(void);
}

/*
 * Dispatch sections: RCU, or the pool's sleepable domain for blocking
 * pools. Inline, since every request passes one on its way to the driver.
 */
static __always_inline int blk_mq_dispatch_enter(blk_mq_hw_queue *hctx)
{
	if (hctx->flags & TPF_BLOCKING)
		return srcu_read_lock(hctx->queue->tag_pool->sleep_rcu);
	rcu_read_lock();
	return 0;
}

static __always_inline void blk_mq_dispatch_exit(blk_mq_hw_queue *hctx, int idx)
{
	if (hctx->flags & TPF_BLOCKING)
		srcu_read_unlock(hctx->queue->tag_pool->sleep_rcu, idx);
	else
		rcu_read_unlock();
}

/* The time stamp of a request: the plug's cached clock when one is active. */
static __always_inline u64 blk_time_get_ns(void)
{
	if (!get_current()->plug)
		return u64(ktime_get());
	return blk_time_get_plugged_ns();
}

/*
 * I/O accounting of block devices, inline because every request starts
 * and ends with it: busy time, requests in flight, completed I/Os with
 * their sectors and time, on the device and, for a partition, its disk.
 */
static inline blk_io_stats *blk_stats_here(blk_device *bdev)
{
	return this_cpu_ptr(bdev->stats);
}

static inline int blk_in_flight_total(blk_device *bdev)
{
	int n = 0;
	unsigned cpu;
	for_each_possible_cpu(cpu)
	{
		blk_io_stats *s = per_cpu_ptr(bdev->stats, cpu);
		n += s->in_flight[0] + s->in_flight[1];
	}
	return n;
}

static inline void blk_busy_time_one(blk_device *bdev, unsigned long now, bool end)
{
	unsigned long stamp = load_once(bdev->stamp);
	if (!time_after(now, stamp))
		return;
	if (__sync_val_compare_and_swap(&bdev->stamp, stamp, now) != stamp)
		return;
	if (end || blk_in_flight_total(bdev))
		blk_stats_here(bdev)->busy_jiffies += u32(now - stamp);
}

/* Runs fn on the device and, for a partition, on its whole disk. */
template <typename F>
static __always_inline void blk_on_device_and_disk(blk_device *bdev, F fn)
{
	fn(bdev);
	if (bdev_is_partition(bdev) && bdev->disk && bdev->disk->whole)
		fn(bdev->disk->whole);
}

static __always_inline void blk_stats_start(blk_device *bdev, u32 opf)
{
	preempt_disable();
	unsigned long now = jiffies;
	blk_on_device_and_disk(bdev, [&](blk_device *d) {
		blk_busy_time_one(d, now, false);
		blk_stats_here(d)->in_flight[op_is_write(opf)]++;
	});
	preempt_enable();
}

static __always_inline void blk_stats_add_sectors(blk_device *bdev, u32 opf, u32 sectors)
{
	unsigned group = op_stat_group(opf);
	preempt_disable();
	blk_on_device_and_disk(
	    bdev, [&](blk_device *d) { blk_stats_here(d)->group[group].sectors += sectors; });
	preempt_enable();
}

static __always_inline void blk_stats_done(blk_device *bdev, u32 opf, u32 sectors, u64 nsecs)
{
	unsigned group = op_stat_group(opf);
	preempt_disable();
	unsigned long now = jiffies;
	blk_on_device_and_disk(bdev, [&](blk_device *d) {
		blk_busy_time_one(d, now, true);
		blk_io_stats *s = blk_stats_here(d);
		s->group[group].ios++;
		s->group[group].sectors += sectors;
		s->group[group].nsecs += nsecs;
		s->in_flight[op_is_write(opf)]--;
	});
	preempt_enable();
}

/* A new request the scheduler will own: its private fields cleared and its prepare step run. */
static __always_inline void blk_mq_rq_prepare_sched(blk_request *rq)
{
	if (!(rq->flags & RF_SCHED_TAG) || (rq->flags & RF_RESERVED) ||
	    (rq->op_flags & IO_OP_MASK) == IO_OP_FLUSH || blk_rq_is_passthrough(rq))
		return;
	rq->flags |= RF_SCHED_OWNED;
	rq->sched_io_context = nullptr;
	rq->sched_private[0] = rq->sched_private[1] = nullptr;
	RB_CLEAR_NODE(&rq->sort_node);
	if (io_scheduler_queue *e = rq->queue->scheduler; e && e->type->ops.request_prepare)
		e->type->ops.request_prepare(rq);
}

/* Initialises a tag's preallocated request for an allocation. */
static __always_inline blk_request *blk_mq_rq_from_tag(blk_mq_alloc_args *a, unsigned tag)
{
	blk_mq_tag_table *tags = blk_mq_args_tags(a);
	blk_request *rq = tags->preallocated[tag];
	rq->queue = a->queue;
	rq->sw_queue = a->sw_queue;
	rq->hw_queue = a->hw_queue;
	rq->op_flags = a->op_flags;
	rq->flags = a->rq_flags | (a->alloc_flags & BLK_ALLOC_PM ? RF_POWER : 0);
	if (a->rq_flags & RF_SCHED_TAG) {
		rq->sched_tag = int(tag);
		rq->tag = BLK_NO_TAG;
	} else {
		rq->tag = int(tag);
		rq->sched_tag = BLK_NO_TAG;
	}
	rq->timeout = 0;
	rq->part = nullptr;
	rq->issue_ns = 0;
	rq->stat_sectors = 0;
	rq->on_end = nullptr;
	INIT_LIST_HEAD(&rq->link);
	atomic_set(&rq->refcount, 1);
	rq->deadline = 0;
	return rq;
}

/*
 * One normal tag of the table, taken directly, and its request; none when
 * the table has no free bit or the context went inactive meanwhile (the
 * tag is then given back).
 */
static __always_inline blk_request *blk_mq_take_normal_tag(blk_mq_alloc_args *a,
							   blk_mq_tag_table *tags)
{
	int bit = __sbitmap_queue_get(&tags->normal_bits);
	if (bit < 0)
		return nullptr;
	unsigned tag = unsigned(bit) + tags->reserved_count;
	if (!test_bit(HWQ_INACTIVE, &a->hw_queue->state))
		return blk_mq_rq_from_tag(a, tag);
	blk_mq_tag_put(tags, a->sw_queue, tag);
	return nullptr;
}

/*
 * Allocation of requests, its common cases inline in the submitter: one
 * normal driver tag of an unshared context without a scheduler, where
 * neither active users nor the fair share apply; or one normal scheduler
 * tag that the scheduler leaves unrestricted (the fair share does not
 * apply to scheduler tags). Everything else, and no free tag, takes the
 * loop.
 */
static __always_inline blk_request *blk_mq_alloc_request_inline(blk_mq_alloc_args *a)
{
	request_queue *q = a->queue;
	if (a->op_flags & IOF_NOWAIT)
		a->alloc_flags |= BLK_ALLOC_NOWAIT;
	if (!q->scheduler && !(a->rq_flags & RF_SCHED_TAG) &&
	    !(a->alloc_flags & BLK_ALLOC_RESERVED) && !a->shallow_depth &&
	    !(a->wanted > 1 && a->cached)) {
		blk_mq_args_pick_queues(a);
		/* Driver tags: nothing for a scheduler to prepare. */
		if (!blk_mq_hw_queue_shared(a->hw_queue))
			if (blk_request *rq = blk_mq_take_normal_tag(a, a->hw_queue->driver_tags))
				return rq;
	} else if (q->scheduler && !(a->alloc_flags & BLK_ALLOC_RESERVED) &&
		   !(a->wanted > 1 && a->cached)) {
		blk_mq_args_pick_queues(a);
		a->rq_flags |= RF_SCHED_TAG;
		if (auto limit = q->scheduler->type->ops.depth_restrict)
			limit(a->op_flags, a);
		if (!a->shallow_depth)
			if (blk_request *rq =
				blk_mq_take_normal_tag(a, a->hw_queue->scheduler_tags)) {
				blk_mq_rq_prepare_sched(rq);
				return rq;
			}
	}
	return blk_mq_alloc_request_loop(a);
}

/* The accounting start of a request (blk_request_acct_start), inline in the submitter. */
static __always_inline void blk_rq_acct_start(blk_request *rq)
{
	request_queue *q = rq->queue;
	if (!(q->limits.features & QFEAT_IO_STAT))
		return;
	if (blk_rq_is_passthrough(rq)) {
		if (!(q->limits.flags & QLIM_PASSTHROUGH_STATS) || !rq->first_bio ||
		    rq->bytes % q->limits.logical_block_size)
			return;
	}
	blk_device *part = rq->first_bio ? rq->first_bio->device
			   : q->disk     ? q->disk->whole
					 : nullptr;
	if (!part)
		return;
	rq->flags |= RF_ACCOUNTED;
	rq->start_ns = blk_time_get_ns();
	rq->part = part;
	blk_stats_start(part, rq->op_flags);
}

/* Releases a tag (blk_mq_tag_put), inline at a request's end. */
static __always_inline void blk_mq_tag_release(blk_mq_tag_table *tags, blk_mq_sw_queue *swq,
					       unsigned tag)
{
	unsigned cpu = swq ? swq->cpu : 0;
	if (!blk_mq_tag_is_reserved(tags, tag)) {
		unsigned bit = tag - tags->reserved_count;
		/* Normal bits number tag_count - reserved_count. */
		BUG_ON(bit >= tags->tag_count - tags->reserved_count);
		sbitmap_queue_clear(&tags->normal_bits, bit, cpu);
	} else {
		sbitmap_queue_clear(&tags->reserved_bits, tag, cpu);
	}
}
