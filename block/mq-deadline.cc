/*
 * The deadline I/O scheduler, "mq-deadline" (alias "deadline"): requests
 * in three priority levels, each with a sort tree and a FIFO per direction;
 * served in sector order in batches, with FIFO expiry bounding the wait,
 * writes protected from starvation by reads, and lower levels protected by
 * aging. The default scheduler of every single-queue device.
 */
#include <norva/elevator.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/ioprio.h>
#include <norva/jiffies.h>
#include <norva/kstrtox.h>
#include <norva/mm.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/time64.h>

#include "mq-deadline.h"

namespace
{

/* Priority class to level: none and best effort share level 1. */
constexpr u8 class_to_level[4] = {DD_BE_PRIO, DD_RT_PRIO, DD_BE_PRIO, DD_IDLE_PRIO};

deadline_sched_data *dd_of(request_queue *q)
{
	return static_cast<deadline_sched_data *>(q->scheduler->data);
}

unsigned rq_dir(const blk_request *rq)
{
	return rq->op_flags & 1u;
}

unsigned level_of_class(unsigned cls)
{
	return cls < 4 ? class_to_level[cls] : DD_BE_PRIO;
}

unsigned rq_level(const blk_request *rq)
{
	return level_of_class(rq->first_bio ? rq->first_bio->priority >> IOPRIO_CLASS_SHIFT : 0);
}

bool queued(const deadline_prio_queue *p)
{
	return p->inserted != u32(atomic_read(&p->completed));
}

/* Whether a level holds requests waiting for dispatch (every sorted request is also on a FIFO). */
bool waiting(const deadline_prio_queue *p)
{
	return !list_empty(&p->fifo[DD_READ]) || !list_empty(&p->fifo[DD_WRITE]);
}

/* The first request at or after the level's latest position in a direction. */
blk_request *next_in_order(deadline_prio_queue *p, unsigned dir)
{
	rbtree_node *n = p->sort[dir].node;
	blk_request *best = nullptr;
	u64 pos = p->latest_pos[dir];
	while (n) {
		blk_request *rq = rb_entry(n, blk_request, sort_node);
		if (rq->sector >= pos) {
			best = rq;
			n = n->left;
		} else {
			n = n->right;
		}
	}
	return best;
}

/* Whether the FIFO's first request has expired (low 32 bits, wrap-safe). */
bool fifo_expired(deadline_prio_queue *p, unsigned dir, unsigned long now)
{
	if (list_empty(&p->fifo[dir]))
		return false;
	blk_request *rq = list_first_entry(&p->fifo[dir], blk_request, link);
	return s32(u32(now) - u32(rq->fifo_time)) >= 0;
}

void remove_request(request_queue *q, deadline_prio_queue *p, blk_request *rq)
{
	list_del_init(&rq->link);
	if (!RB_EMPTY_NODE(&rq->sort_node))
		elv_rb_del(&p->sort[rq_dir(rq)], rq);
	elv_rqhash_del(q, rq);
	if (q->last_merge == rq)
		q->last_merge = nullptr;
}

/*
 * Dispatches a request that started no later than latest_start: off its
 * FIFO, the merge hash and its sort tree, marked started. Inline in the
 * level's selection; the tree removal, its one call, comes last.
 */
__always_inline blk_request *start_request(request_queue *q, deadline_sched_data *dd,
					   deadline_prio_queue *p, blk_request *rq,
					   unsigned long latest_start)
{
	unsigned dir = rq_dir(rq);
	unsigned long started = u32(rq->fifo_time) - u32(dd->fifo_expire[dir]);
	if (s32(u32(started) - u32(latest_start)) > 0)
		return nullptr;
	dd->batching++;
	list_del_init(&rq->link);
	elv_rqhash_del(q, rq);
	if (q->last_merge == rq)
		q->last_merge = nullptr;
	p->latest_pos[dir] = rq->sector;
	p->dispatched++;
	rq->flags |= RF_STARTED;
	if (!RB_EMPTY_NODE(&rq->sort_node))
		elv_rb_del(&p->sort[dir], rq);
	return rq;
}

/* The per-level selection: inline where one call site serves the common case. */
__always_inline blk_request *select_in_level(request_queue *q, deadline_sched_data *dd,
					     deadline_prio_queue *p, unsigned long latest_start,
					     unsigned long now)
{
	blk_request *rq = next_in_order(p, dd->last_dir);
	if (rq && dd->batching < unsigned(dd->fifo_batch))
		return start_request(q, dd, p, rq, latest_start);
	unsigned dir;
	bool reads = !list_empty(&p->fifo[DD_READ]), writes = !list_empty(&p->fifo[DD_WRITE]);
	if (reads) {
		BUG_ON(RB_EMPTY_ROOT(&p->sort[DD_READ]));
		dir = DD_READ;
		if (writes && dd->starved++ >= unsigned(dd->writes_starved)) {
			dir = DD_WRITE;
			dd->starved = 0;
		}
	} else if (writes) {
		dir = DD_WRITE;
		dd->starved = 0;
	} else {
		return nullptr;
	}
	if (dir == DD_WRITE)
		BUG_ON(RB_EMPTY_ROOT(&p->sort[DD_WRITE]));
	rq = next_in_order(p, dir);
	if (fifo_expired(p, dir, now) || !rq)
		rq = list_empty(&p->fifo[dir]) ? nullptr
					       : list_first_entry(&p->fifo[dir], blk_request, link);
	if (!rq)
		return nullptr;
	dd->last_dir = dir;
	dd->batching = 0;
	return start_request(q, dd, p, rq, latest_start);
}

__noinline blk_request *dispatch_from_level(request_queue *q, deadline_sched_data *dd,
					    deadline_prio_queue *p, unsigned long latest_start,
					    unsigned long now)
{
	return select_in_level(q, dd, p, latest_start, now);
}

/*
 * With two or more levels queued: the aging pass for the best-effort and
 * idle levels, then the levels in turn.
 */
__noinline blk_request *dispatch_by_levels(request_queue *q, deadline_sched_data *dd,
					   unsigned long now)
{
	for (unsigned lvl = DD_BE_PRIO; lvl <= DD_IDLE_PRIO; lvl++) {
		deadline_prio_queue *p = &dd->per_prio[lvl];
		if (!waiting(p))
			continue;
		blk_request *rq =
		    dispatch_from_level(q, dd, p, now - unsigned(dd->prio_aging_expire), now);
		if (rq)
			return rq;
	}
	/* A level with nothing waiting yields nothing: it is only asked whether it is queued. */
	for (unsigned lvl = 0; lvl < DD_LEVELS; lvl++) {
		deadline_prio_queue *p = &dd->per_prio[lvl];
		blk_request *rq = waiting(p) ? dispatch_from_level(q, dd, p, now, now) : nullptr;
		if (rq || queued(p))
			return rq;
	}
	return nullptr;
}

void dd_depth_changed(request_queue *q)
{
	for (u32 i = 0; i < q->hw_queue_count; i++) {
		blk_mq_tag_table *tags = q->hw_queues[i]->scheduler_tags;
		if (tags)
			sbitmap_queue_min_shallow_depth(&tags->normal_bits, q->async_depth);
	}
}

int dd_init_queue(request_queue *q, io_scheduler_queue *e)
{
	auto *dd = static_cast<deadline_sched_data *>(
	    __kmalloc_node_noprof(sizeof(deadline_sched_data), GFP_KERNEL | __GFP_ZERO, q->node));
	if (!dd)
		return -ENOMEM;
	INIT_LIST_HEAD(&dd->dispatch);
	for (deadline_prio_queue &p : dd->per_prio) {
		for (unsigned d = 0; d < 2; d++) {
			INIT_LIST_HEAD(&p.fifo[d]);
			p.sort[d] = RB_ROOT;
		}
	}
	dd->last_dir = DD_WRITE;
	dd->fifo_expire[DD_READ] = DD_READ_EXPIRE;
	dd->fifo_expire[DD_WRITE] = DD_WRITE_EXPIRE;
	dd->fifo_batch = DD_FIFO_BATCH;
	dd->writes_starved = DD_WRITES_STARVED;
	dd->front_merges = 1;
	dd->prio_aging_expire = DD_PRIO_AGING_EXPIRE;
	spin_lock_init(&dd->lock);
	blk_queue_flag_set(QF_SINGLE_QUEUE_SCHED, q);
	e->data = dd;
	q->scheduler = e;
	q->async_depth = q->nr_requests;
	dd_depth_changed(q);
	return 0;
}

void dd_exit_queue(io_scheduler_queue *e)
{
	auto *dd = static_cast<deadline_sched_data *>(e->data);
	for (unsigned i = 0; i < DD_LEVELS; i++) {
		deadline_prio_queue *p = &dd->per_prio[i];
		WARN_ON_ONCE(!list_empty(&p->fifo[DD_READ]) || !list_empty(&p->fifo[DD_WRITE]));
		if (queued(p))
			WARN_ONCE(true, "statistics for priority %d: i %u m %u d %u c %u\n", int(i),
				  p->inserted, p->merged, p->dispatched,
				  u32(atomic_read(&p->completed)));
	}
	kfree(dd);
	e->data = nullptr;
}

void dd_depth_restrict(u32 opf, blk_mq_alloc_args *a)
{
	if ((opf & IO_OP_MASK) == IO_OP_READ || (opf & (IOF_SYNC | IOF_FUA | IOF_FLUSH_BEFORE)))
		return;
	a->shallow_depth = a->queue->async_depth;
}

void dd_request_prepare(blk_request *rq)
{
	rq->sched_private[0] = nullptr;
}

void dd_request_finish(blk_request *rq)
{
	if (auto *p = static_cast<deadline_prio_queue *>(rq->sched_private[0]))
		atomic_inc(&p->completed);
}

/*
 * A request that did not merge into its place: at the head of the dispatch
 * list, or into the merge hash, its FIFO and its sort tree. The tree
 * insertion comes last: its balancing is the only call most requests make,
 * and nothing is left to keep across it.
 */
__always_inline void insert_in_place(request_queue *q, deadline_sched_data *dd,
				     deadline_prio_queue *p, blk_request *rq, unsigned flags,
				     unsigned long now, bool mergeable)
{
	if (flags & BLK_INSERT_AT_HEAD) {
		list_add(&rq->link, &dd->dispatch);
		rq->fifo_time = now;
		return;
	}
	unsigned dir = rq_dir(rq);
	if (mergeable) {
		elv_rqhash_add(q, rq);
		if (!q->last_merge)
			q->last_merge = rq;
	}
	rq->fifo_time = now + unsigned(dd->fifo_expire[dir]);
	list_add_tail(&rq->link, &p->fifo[dir]);
	elv_rb_add(&p->sort[dir], rq);
}

/* The insert merge, and the request's place when it did not merge. */
__noinline void insert_merged_or_in_place(request_queue *q, deadline_sched_data *dd,
					  deadline_prio_queue *p, blk_request *rq, unsigned flags,
					  unsigned long now, list_head *freed)
{
	if (blk_mq_sched_try_insert_merge(q, rq, freed))
		return;
	insert_in_place(q, dd, p, rq, flags, now, rq_mergeable(rq));
}

/* One request into the scheduler, under its lock; a merged one goes on the freed list. */
__always_inline void insert_one(request_queue *q, deadline_sched_data *dd, blk_request *rq,
				unsigned flags, unsigned long now, list_head *freed)
{
	deadline_prio_queue *p = &dd->per_prio[rq_level(rq)];
	if (!rq->sched_private[0]) {
		p->inserted++;
		rq->sched_private[0] = p;
	}
	bool mergeable = rq_mergeable(rq);
	if (mergeable && elv_insert_merge_worth_trying(q, rq))
		insert_merged_or_in_place(q, dd, p, rq, flags, now, freed);
	else
		insert_in_place(q, dd, p, rq, flags, now, mergeable);
}

__noinline void insert_list(request_queue *q, deadline_sched_data *dd, list_head *list,
			    unsigned flags, unsigned long now, list_head *freed)
{
	while (!list_empty(list)) {
		blk_request *rq = list_first_entry(list, blk_request, link);
		list_del_init(&rq->link);
		insert_one(q, dd, rq, flags, now, freed);
	}
}

/* Any list, under the lock; the requests merged away are freed after it. */
__noinline void insert_locked(request_queue *q, deadline_sched_data *dd, list_head *list,
			      unsigned flags)
{
	list_head freed;
	INIT_LIST_HEAD(&freed);
	unsigned long now = jiffies;
	spin_lock(&dd->lock);
	insert_list(q, dd, list, flags, now, &freed);
	spin_unlock(&dd->lock);
	while (!list_empty(&freed)) {
		blk_request *rq = list_first_entry(&freed, blk_request, link);
		list_del_init(&rq->link);
		blk_mq_free_request(rq);
	}
}

/*
 * A list of one, the request of a submission, that has no insert merge to
 * try goes into its place without the loop and the freed list, which
 * would keep their state in saved registers; anything else takes the
 * general path.
 */
void dd_requests_insert(blk_mq_hw_queue *hctx, list_head *list, unsigned flags)
{
	request_queue *q = hctx->queue;
	deadline_sched_data *dd = dd_of(q);
	if (list_is_singular(list)) {
		blk_request *rq = list_first_entry(list, blk_request, link);
		unsigned long now = jiffies;
		spin_lock(&dd->lock);
		bool mergeable = rq_mergeable(rq);
		if (!mergeable || !elv_insert_merge_worth_trying(q, rq)) {
			list_del_init(&rq->link);
			deadline_prio_queue *p = &dd->per_prio[rq_level(rq)];
			if (!rq->sched_private[0]) {
				p->inserted++;
				rq->sched_private[0] = p;
			}
			insert_in_place(q, dd, p, rq, flags, now, mergeable);
			spin_unlock(&dd->lock);
			return;
		}
		spin_unlock(&dd->lock);
	}
	insert_locked(q, dd, list, flags);
}

blk_request *dd_request_dispatch(blk_mq_hw_queue *hctx)
{
	request_queue *q = hctx->queue;
	deadline_sched_data *dd = dd_of(q);
	unsigned long now = jiffies;
	blk_request *rq = nullptr;
	spin_lock(&dd->lock);
	if (!list_empty(&dd->dispatch)) {
		rq = list_first_entry(&dd->dispatch, blk_request, link);
		list_del_init(&rq->link);
		auto *p = static_cast<deadline_prio_queue *>(rq->sched_private[0]);
		if (p) {
			p->latest_pos[rq_dir(rq)] = rq->sector;
			p->dispatched++;
		}
		rq->flags |= RF_STARTED;
		goto out;
	}
	if (queued(&dd->per_prio[0]) + queued(&dd->per_prio[1]) + queued(&dd->per_prio[2]) >= 2) {
		rq = dispatch_by_levels(q, dd, now);
		goto out;
	}
	/*
	 * At most one level queued: no aging pass, and the levels in turn with
	 * the selection inline, so that the common dispatch makes no call but
	 * the sort tree's.
	 */
#pragma clang loop unroll(disable)
	for (unsigned lvl = 0; lvl < DD_LEVELS; lvl++) {
		deadline_prio_queue *p = &dd->per_prio[lvl];
		if (waiting(p)) {
			rq = select_in_level(q, dd, p, now, now);
			if (rq)
				break;
		}
		if (queued(p))
			break;
	}
out:
	spin_unlock(&dd->lock);
	return rq;
}

bool dd_work_pending(blk_mq_hw_queue *hctx)
{
	deadline_sched_data *dd = dd_of(hctx->queue);
	/* The best-effort level first: requests without a class are in it. */
	return waiting(&dd->per_prio[DD_BE_PRIO]) || !list_empty(&dd->dispatch) ||
	       waiting(&dd->per_prio[DD_RT_PRIO]) || waiting(&dd->per_prio[DD_IDLE_PRIO]);
}

/* The request the front-merge look-up finds: one starting where the bio ends, in its tree. */
__always_inline blk_request *front_candidate(deadline_sched_data *dd, bio *b, u64 *end)
{
	deadline_prio_queue *p = &dd->per_prio[level_of_class(b->priority >> IOPRIO_CLASS_SHIFT)];
	*end = b->pos.sector + bio_sectors(b);
	return elv_rb_find(&p->sort[bio_op(b) & 1u], *end);
}

/*
 * The merge is called only when its look-up has something to go on: most
 * bios of a queue whose requests do not adjoin find nothing, and the test
 * inline costs less than the calls.
 */
bool dd_merge_bio(request_queue *q, bio *b, unsigned segs)
{
	deadline_sched_data *dd = dd_of(q);
	blk_request *freed = nullptr;
	bool merged = false;
	u64 end;
	spin_lock(&dd->lock);
	elv_bio_lookup look = elv_bio_merge_lookup(q, b);
	if (look == ELV_LOOKUP_TRY ||
	    (look == ELV_LOOKUP_TYPE && dd->front_merges && front_candidate(dd, b, &end)))
		merged = blk_mq_sched_try_merge(q, b, segs, &freed);
	spin_unlock(&dd->lock);
	if (freed)
		blk_mq_free_request(freed);
	return merged;
}

/* A request starting where the bio ends: a front (or discard) merge if it takes the bio. */
__noinline int front_merge_kind(request_queue *q, blk_request **req, bio *b, blk_request *rq,
				u64 end)
{
	BUG_ON(rq->sector != end);
	if (!elv_bio_merge_ok(rq, b))
		return MERGE_NONE;
	*req = rq;
	return req_op(rq) == IO_OP_DISCARD && q->limits.max_discard_segments > 1 ? MERGE_DISCARD
										 : MERGE_FRONT;
}

/* The look-up inline, the checks of a found request apart: most bios find none. */
int dd_find_merge(request_queue *q, blk_request **req, bio *b)
{
	deadline_sched_data *dd = dd_of(q);
	if (!dd->front_merges)
		return MERGE_NONE;
	u64 end;
	blk_request *rq = front_candidate(dd, b, &end);
	if (!rq)
		return MERGE_NONE;
	return front_merge_kind(q, req, b, rq, end);
}

void dd_request_absorbed(request_queue *, blk_request *rq, int kind)
{
	if (kind != MERGE_FRONT)
		return;
	auto *p = static_cast<deadline_prio_queue *>(rq->sched_private[0]);
	rbtree_root *root = &p->sort[rq_dir(rq)];
	elv_rb_del(root, rq);
	elv_rb_add(root, rq);
}

void dd_requests_joined(request_queue *q, blk_request *rq, blk_request *next)
{
	auto *p = static_cast<deadline_prio_queue *>(next->sched_private[0]);
	if (p)
		p->merged++;
	if (!list_empty(&rq->link) && !list_empty(&next->link) &&
	    s32(u32(next->fifo_time) - u32(rq->fifo_time)) < 0) {
		list_move(&rq->link, &next->link);
		rq->fifo_time = next->fifo_time;
	}
	if (p)
		remove_request(q, p, next);
	else
		elv_rqhash_del(q, next);
}

/* The "iosched" files. */
deadline_sched_data *dd_of_instance(io_scheduler_queue *e)
{
	return static_cast<deadline_sched_data *>(e->data);
}

long show_int(char *page, int v)
{
	return snprintf(page, PAGE_SIZE, "%d\n", v);
}

template <int deadline_sched_data::*F>
long attr_show(io_scheduler_queue *e, char *page)
{
	return show_int(page, dd_of_instance(e)->*F);
}

template <int deadline_sched_data::*F, bool TICKS, int MIN, int MAX>
long attr_store(io_scheduler_queue *e, const char *page, size_t count)
{
	int v;
	int err = kstrtoint(page, 0, &v);
	if (err)
		return err;
	if (v < MIN)
		v = MIN;
	if (v > MAX)
		v = MAX;
	if (TICKS)
		v = int(__msecs_to_jiffies(u32(v)));
	dd_of_instance(e)->*F = v;
	return long(count);
}

long read_expire_show(io_scheduler_queue *e, char *page)
{
	return show_int(page, dd_of_instance(e)->fifo_expire[DD_READ]);
}

long write_expire_show(io_scheduler_queue *e, char *page)
{
	return show_int(page, dd_of_instance(e)->fifo_expire[DD_WRITE]);
}

long expire_store(io_scheduler_queue *e, const char *page, size_t count, unsigned dir)
{
	int v;
	int err = kstrtoint(page, 0, &v);
	if (err)
		return err;
	dd_of_instance(e)->fifo_expire[dir] = int(__msecs_to_jiffies(u32(max(v, 0))));
	return long(count);
}

long read_expire_store(io_scheduler_queue *e, const char *page, size_t count)
{
	return expire_store(e, page, count, DD_READ);
}

long write_expire_store(io_scheduler_queue *e, const char *page, size_t count)
{
	return expire_store(e, page, count, DD_WRITE);
}

constexpr int INT_MIN_VALUE = -2147483647 - 1, INT_MAX_VALUE = 2147483647;

constexpr io_sched_attribute deadline_attrs[] = {
    {"read_expire", 0644, read_expire_show, read_expire_store},
    {"write_expire", 0644, write_expire_show, write_expire_store},
    {"writes_starved", 0644, attr_show<&deadline_sched_data::writes_starved>,
     attr_store<&deadline_sched_data::writes_starved, false, INT_MIN_VALUE, INT_MAX_VALUE>},
    {"front_merges", 0644, attr_show<&deadline_sched_data::front_merges>,
     attr_store<&deadline_sched_data::front_merges, false, 0, 1>},
    {"fifo_batch", 0644, attr_show<&deadline_sched_data::fifo_batch>,
     attr_store<&deadline_sched_data::fifo_batch, false, 0, INT_MAX_VALUE>},
    {"prio_aging_expire", 0644, attr_show<&deadline_sched_data::prio_aging_expire>,
     attr_store<&deadline_sched_data::prio_aging_expire, true, 0, INT_MAX_VALUE>},
    {nullptr, 0, nullptr, nullptr},
};

constexpr io_scheduler_ops deadline_ops = {
    .init_queue = dd_init_queue,
    .exit_queue = dd_exit_queue,
    .depth_changed = dd_depth_changed,
    .merge_bio = dd_merge_bio,
    .find_merge = dd_find_merge,
    .request_absorbed = dd_request_absorbed,
    .requests_joined = dd_requests_joined,
    .depth_restrict = dd_depth_restrict,
    .request_prepare = dd_request_prepare,
    .request_finish = dd_request_finish,
    .requests_insert = dd_requests_insert,
    .request_dispatch = dd_request_dispatch,
    .work_pending = dd_work_pending,
    .request_before = elv_rb_former_request,
    .request_after = elv_rb_latter_request,
};

} // namespace

extern "C" {

constinit io_scheduler_type deadline_type = {
    .ops = deadline_ops,
    .attrs = deadline_attrs,
    .name = "mq-deadline",
    .alias = "deadline",
};

int deadline_start_up(void)
{
	return elv_register(&deadline_type);
}
device_initcall(deadline_start_up);

} // extern "C"
