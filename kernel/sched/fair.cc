/*
 * The fair class: earliest eligible virtual deadline first. Each entity's
 * virtual runtime grows inversely to its weight; an entity is eligible when
 * its virtual runtime is not ahead of the queue's weighted average; among
 * the eligible the earliest virtual deadline runs. A sleep of an entity that
 * is not eligible is delayed until it would have been picked, so that
 * sleeping does not shed negative lag.
 *
 * The queue average is kept as a weighted sum of keys against a moving zero
 * point: one division, no walk. The timeline is ordered by deadline and
 * augmented with each subtree's smallest virtual runtime, so the eligible
 * entity with the earliest deadline is found in one walk from the root.
 */
#include <norva/bug.h>
#include <norva/jiffies.h>
#include <norva/kernel.h>
#include <norva/math64.h>
#include <norva/rbtree_augmented.h>
#include <norva/sched.h>

#include "sched_internal.h"

#include <asm/irqflags.h>

namespace
{

inline task_struct *task_of(sched_fair_entity *se)
{
	return static_cast<task_struct *>(record_of(se, task_head, se));
}

inline s64 entity_key(const cfs_rq *q, const sched_fair_entity *se)
{
	return s64(se->vruntime - q->zero_vruntime);
}

inline bool vruntime_before(u64 a, u64 b)
{
	return s64(a - b) < 0;
}

/* (a × mul) >> shift for a 64-bit a and a 32-bit mul, without losing the high part. */
inline u64 mul_shift_64x32(u64 a, u32 mul, unsigned shift)
{
	u32 lo = u32(a), hi = u32(a >> 32);
	u64 ret = (u64(lo) * mul) >> shift;
	if (hi)
		ret += (u64(hi) * mul) << (32 - shift);
	return ret;
}

inline sched_fair_entity *entity_of_node(rbtree_node *n)
{
	return n ? rb_entry(n, sched_fair_entity, tree_node) : nullptr;
}

/* Folds a child's subtree summary into the one being computed. */
inline void summary_merge(const rbtree_node *child, u64 *min_v, u64 *min_s, u64 *max_s)
{
	const sched_fair_entity *ce = rb_entry(child, sched_fair_entity, tree_node);
	if (vruntime_before(ce->sub_min_vruntime, *min_v))
		*min_v = ce->sub_min_vruntime;
	if (ce->sub_min_slice < *min_s)
		*min_s = ce->sub_min_slice;
	if (ce->sub_max_slice > *max_s)
		*max_s = ce->sub_max_slice;
}

/* Recomputes one node's subtree summary; true when it changed. */
bool summary_compute(sched_fair_entity *se)
{
	u64 min_v = se->vruntime, min_s = se->slice, max_s = se->slice;
	if (se->tree_node.left)
		summary_merge(se->tree_node.left, &min_v, &min_s, &max_s);
	if (se->tree_node.right)
		summary_merge(se->tree_node.right, &min_v, &min_s, &max_s);
	bool changed = min_v != se->sub_min_vruntime || min_s != se->sub_min_slice ||
		       max_s != se->sub_max_slice;
	se->sub_min_vruntime = min_v;
	se->sub_min_slice = min_s;
	se->sub_max_slice = max_s;
	return changed;
}

[[gnu::noinline]] void summary_propagate_from(rbtree_node *node, rbtree_node *stop)
{
	do {
		if (!summary_compute(rb_entry(node, sched_fair_entity, tree_node)))
			break;
		node = rb_parent(node);
	} while (node != stop);
}

/* Often called with nothing to walk: that case stays short. */
void summary_propagate(rbtree_node *node, rbtree_node *stop)
{
	if (node != stop)
		summary_propagate_from(node, stop);
}

void summary_copy(rbtree_node *old_node, rbtree_node *new_node)
{
	sched_fair_entity *o = entity_of_node(old_node), *n = entity_of_node(new_node);
	n->sub_min_vruntime = o->sub_min_vruntime;
	n->sub_min_slice = o->sub_min_slice;
	n->sub_max_slice = o->sub_max_slice;
}

void summary_rotate(rbtree_node *old_node, rbtree_node *new_node)
{
	summary_copy(old_node, new_node);
	summary_compute(entity_of_node(old_node));
}

constexpr rbtree_augment_callbacks timeline_callbacks = {
    .propagate = summary_propagate,
    .copy = summary_copy,
    .rotate = summary_rotate,
};

/* An entity's key × weight, the part of the sums it brings to the tree. */
[[gnu::always_inline]] inline s64 key_product(const cfs_rq *q, const sched_fair_entity *se)
{
	s64 product = entity_key(q, se) * s64(se->key_weight.weight);
	WARN_ON_ONCE(((u64(product) >> 62) ^ (u64(product) >> 63)) & 1);
	return product;
}

[[gnu::always_inline]] inline void sum_add(cfs_rq *q, sched_fair_entity *se)
{
	q->sum_w_vruntime += key_product(q, se);
	q->sum_weight += se->key_weight.weight;
}

/*
 * The sums are exactly those of the entities in the tree (every move of
 * the zero point moves them with it), so a tree left empty has sums of 0
 * and a tree of one entity has its key × weight and its weight.
 */
[[gnu::always_inline]] inline void sum_clear(cfs_rq *q)
{
	q->sum_w_vruntime = 0;
	q->sum_weight = 0;
}

[[gnu::always_inline]] inline void sum_sub(cfs_rq *q, sched_fair_entity *se)
{
	q->sum_w_vruntime -= entity_key(q, se) * s64(se->key_weight.weight);
	q->sum_weight -= se->key_weight.weight;
}

/* An insertion below the root: the walk, the summaries and the balancing. */
[[gnu::noinline]] void timeline_insert_below(cfs_rq *q, sched_fair_entity *se)
{
	rbtree_node **link = &q->timeline.root.node, *parent = nullptr;
	bool leftmost = true;
	while (*link) {
		parent = *link;
		sched_fair_entity *pe = entity_of_node(parent);
		if (s64(se->deadline - pe->deadline) < 0) {
			link = &parent->left;
		} else {
			link = &parent->right;
			leftmost = false;
		}
	}
	rb_link_node(&se->tree_node, parent, link);
	if (parent)
		summary_propagate(parent, nullptr);
	rb_insert_augmented_cached(&se->tree_node, &q->timeline, leftmost, &timeline_callbacks);
}

/* The switch between two tasks always inserts into an empty tree: that case stays inline. */
inline void timeline_insert(cfs_rq *q, sched_fair_entity *se)
{
	se->sub_min_vruntime = se->vruntime;
	se->sub_min_slice = se->sub_max_slice = se->slice;
	rbtree_node **link = &q->timeline.root.node;
	if (*link) {
		sum_add(q, se);
		timeline_insert_below(q, se);
		return;
	}
	/*
	 * The first node: the black root, leftmost, nothing to balance or
	 * propagate; the sums of the empty tree (0) become its own.
	 */
	q->sum_w_vruntime = key_product(q, se);
	q->sum_weight = se->key_weight.weight;
	rb_link_node(&se->tree_node, nullptr, link);
	se->tree_node.parent_color = RB_BLACK;
	q->timeline.leftmost = &se->tree_node;
}

/* A removal that rebalances: the tree holds more than this one entity. */
[[gnu::noinline]] void timeline_erase(cfs_rq *q, sched_fair_entity *se)
{
	rb_erase_augmented_cached(&se->tree_node, &q->timeline, &timeline_callbacks);
}

/* The one entity of the tree leaves it inline: nothing to balance or propagate. */
inline void timeline_remove(cfs_rq *q, sched_fair_entity *se)
{
	rbtree_node *n = &se->tree_node;
	if (q->timeline.root.node == n && !n->left && !n->right) {
		q->timeline.root.node = nullptr;
		q->timeline.leftmost = nullptr;
		sum_clear(q);
	} else {
		timeline_erase(q, se);
		sum_sub(q, se);
	}
	RB_CLEAR_NODE(n);
}

sched_fair_entity *timeline_first(cfs_rq *q)
{
	return entity_of_node(rb_first_cached(&q->timeline));
}

/* The weighted sums with the running entity counted while it is queued. */
void queue_sums(cfs_rq *q, s64 *avg, s64 *load)
{
	*avg = q->sum_w_vruntime;
	*load = s64(q->sum_weight);
	sched_fair_entity *curr = q->curr;
	if (curr && curr->on_queue) {
		*avg += entity_key(q, curr) * s64(curr->key_weight.weight);
		*load += curr->key_weight.weight;
	}
}

/* fair_avg_vruntime, inline in the class's own paths. */
[[gnu::always_inline]] inline u64 avg_vruntime(cfs_rq *q)
{
	/*
	 * The running entity alone: its key × weight over its weight is its
	 * key, exactly, and the zero point moves onto its virtual runtime.
	 */
	sched_fair_entity *curr = q->curr;
	if (!q->sum_weight && !q->sum_w_vruntime && curr && curr->on_queue) {
		q->zero_vruntime = curr->vruntime;
		return curr->vruntime;
	}
	s64 avg, load;
	queue_sums(q, &avg, &load);
	if (!load)
		return q->zero_vruntime;
	/* Round towards minus infinity. */
	if (avg < 0)
		avg -= load - 1;
	s64 offset = sched_div_s64(avg, load);
	u64 value = q->zero_vruntime + u64(offset);
	q->sum_w_vruntime -= offset * s64(q->sum_weight);
	q->zero_vruntime = value;
	return value;
}

bool update_deadline(cfs_rq *q, sched_fair_entity *se)
{
	if (vruntime_before(se->vruntime, se->deadline))
		return false;
	if (!se->slice_custom)
		se->slice = SCHED_BASE_SLICE_NS;
	se->deadline = se->vruntime + fair_calc_delta(se->slice, se);
	(void)avg_vruntime(q);
	return true;
}

/* Charges a positive delta of task time to the running entity. */
[[gnu::always_inline]] inline void charge_current_inline(run_queue *rq, sched_fair_entity *curr,
							 u64 now, s64 delta)
{
	cfs_rq *q = &rq->fair_queue;
	curr->exec_start = now;
	curr->sum_exec_runtime += u64(delta);
	charge_cgroup_runtime(task_of(curr), delta);
	rq->fair_server_pending += u32(delta); /* reported at the tick */
	curr->vruntime += fair_calc_delta(u64(delta), curr);
	bool new_deadline = update_deadline(q, curr);
	if (q->h_nr_queued == 1)
		return;
	if (new_deadline || !vruntime_before(curr->vruntime, curr->protect_until)) {
		resched_current_lazy(rq);
		if (q->next_buddy == curr)
			q->next_buddy = nullptr;
	}
}

[[gnu::noinline]] void charge_current(run_queue *rq, sched_fair_entity *curr, u64 now, s64 delta)
{
	charge_current_inline(rq, curr, now, delta);
}

/*
 * Most calls find no time passed since the last: those stay inline and
 * short. A yield always finds some, so its charge is inline too.
 */
template <bool usually_charges = false>
[[gnu::always_inline]] inline void update_current(run_queue *rq)
{
	sched_fair_entity *curr = rq->fair_queue.curr;
	if (!curr)
		return;
	u64 now = rq_clock_task(rq);
	s64 delta = s64(now - curr->exec_start);
	if (delta <= 0)
		return;
	if (usually_charges)
		charge_current_inline(rq, curr, now, delta);
	else
		charge_current(rq, curr, now, delta);
}

/* avg − vruntime clamped to the entity's lag limit (fair_entity_lag). */
[[gnu::always_inline]] inline s64 entity_lag_of(cfs_rq *q, sched_fair_entity *se, s64 lag)
{
	u64 max_slice = 0;
	if (q->curr && q->curr->on_queue)
		max_slice = q->curr->slice;
	if (sched_fair_entity *root = entity_of_node(q->timeline.root.node))
		if (root->sub_max_slice > max_slice)
			max_slice = root->sub_max_slice;
	s64 limit = s64(fair_calc_delta(max_slice + SCHED_TICK_NS, se));
	/* Most lags lie within it: lag + limit against 2 × limit, unsigned, tests both ends. */
	if (likely(limit >= 0 && u64(lag) + u64(limit) <= 2 * u64(limit)))
		return lag;
	if (lag > limit)
		lag = limit;
	if (lag < -limit)
		lag = -limit;
	return lag;
}

u64 entity_lag(cfs_rq *q, sched_fair_entity *se, u64 avg)
{
	return u64(entity_lag_of(q, se, s64(avg - se->vruntime)));
}

[[gnu::always_inline]] inline void place_entity_inline(cfs_rq *q, sched_fair_entity *se,
						       unsigned flags)
{
	u64 v = avg_vruntime(q);
	if (!se->slice_custom)
		se->slice = SCHED_BASE_SLICE_NS;
	u64 vslice = fair_calc_delta(se->slice, se);
	s64 lag = 0;
	u32 others = q->nr_queued - ((flags & QUEUE_ADD_NOT_CURR) && se->on_queue ? 1 : 0);
	s64 w = se->key_weight.weight;
	s64 load = s64(q->sum_weight);
	if (q->curr && q->curr->on_queue && q->curr != se)
		load += q->curr->key_weight.weight;
	if (others && se->lag) {
		if (WARN_ON_ONCE(!load))
			load = 1;
		lag = se->lag + sched_div_s64(se->lag * w, load);
	}
	se->vruntime = v - u64(lag);
	if (w > load) {
		q->zero_vruntime -= u64(lag);
		q->sum_w_vruntime += lag * s64(q->sum_weight);
	}
	if (se->deadline_relative) {
		se->deadline += se->vruntime;
		se->deadline_relative = 0;
	} else {
		if (flags & QUEUE_ADD_INITIAL)
			vslice /= 2;
		se->deadline = se->vruntime + vslice;
	}
}

[[gnu::noinline]] void place_entity(cfs_rq *q, sched_fair_entity *se, unsigned flags)
{
	place_entity_inline(q, se, flags);
}

/* What an update of an entity's averages does besides ageing it and its queue. */
constexpr unsigned LOAD_AVG_SKIP_AGE = 0x2; /* the entity keeps its time */
constexpr unsigned LOAD_AVG_ATTACH = 0x4;   /* an entity that never was on the queue joins it */
constexpr unsigned LOAD_AVG_DETACH = 0x8;   /* the entity takes its averages away */
/* The queue was brought to this clock a moment ago (the switch's put of the previous task). */
constexpr unsigned LOAD_AVG_QUEUE_CURRENT = 0x100;

/*
 * Takes an average and its sum out of a queue's, neither below 0; the sum
 * stays at least what the average needs, as rounding may have left it short.
 */
template <typename Sum>
void average_take(u32 *avg, Sum *sum, u32 value, Sum value_sum)
{
	*avg -= value < *avg ? value : *avg;
	*sum -= value_sum < *sum ? value_sum : *sum;
	if (*sum < Sum(*avg) * PELT_MIN_DIVIDER)
		*sum = Sum(*avg) * PELT_MIN_DIVIDER;
}

void averages_take(load_avg_record *qa, u32 load, u64 load_sum, u32 util, u32 util_sum,
		   u32 runnable, u64 runnable_sum)
{
	average_take(&qa->load_avg, &qa->load_sum, load, load_sum);
	average_take(&qa->util_avg, &qa->util_sum, util, util_sum);
	average_take(&qa->runnable_avg, &qa->runnable_sum, runnable, runnable_sum);
}

/* Folds the averages of tasks that died into the queue's; rare, so kept out of line. */
[[gnu::noinline]] void removed_fold(cfs_rq *q)
{
	unsigned long flags = arch_local_irq_save();
	u32 load = q->removed.load_avg, util = q->removed.util_avg,
	    runnable = q->removed.runnable_avg;
	q->removed = {};
	arch_local_irq_restore(flags);
	u32 divider = PELT_MIN_DIVIDER + q->avg.period_partial;
	averages_take(&q->avg, load, u64(load) * divider, util, util * divider, runnable,
		      u64(runnable) * divider);
}

/*
 * Makes an entity's averages part of its queue's: it takes the queue's
 * time and period position, and sums that give back its averages.
 */
[[gnu::noinline]] void averages_attach(cfs_rq *q, sched_fair_entity *se, u64 now)
{
	load_avg_record *sa = &se->avg, *qa = &q->avg;
	u32 divider = PELT_MIN_DIVIDER + qa->period_partial;
	sa->last_update_time = qa->last_update_time ? qa->last_update_time : now;
	sa->period_partial = qa->period_partial;
	sa->util_sum = sa->util_avg * divider;
	sa->runnable_sum = u64(sa->runnable_avg) * divider;
	u32 w = se->load.weight;
	u64 load_sum = u64(sa->load_avg) * divider;
	sa->load_sum = w && w < load_sum ? div_u64(load_sum, w) : 1;
	qa->load_avg += sa->load_avg;
	qa->load_sum += u64(w) * sa->load_sum;
	qa->util_avg += sa->util_avg;
	qa->util_sum += sa->util_sum;
	qa->runnable_avg += sa->runnable_avg;
	qa->runnable_sum += sa->runnable_sum;
}

[[gnu::noinline]] void averages_detach(cfs_rq *q, sched_fair_entity *se)
{
	const load_avg_record *sa = &se->avg;
	averages_take(&q->avg, sa->load_avg, u64(se->load.weight) * sa->load_sum, sa->util_avg,
		      sa->util_sum, sa->runnable_avg, sa->runnable_sum);
}

/*
 * A new load weight: the load average follows it from the same sum. An
 * attached entity's (queued or asleep) moves in the queue's with it; one
 * never attached starts at its weight.
 */
[[gnu::noinline]] void averages_reweight(cfs_rq *q, sched_fair_entity *se, u32 weight)
{
	load_avg_record *sa = &se->avg;
	if (!sa->last_update_time) {
		sa->load_avg = weight;
		return;
	}
	average_take(&q->avg.load_avg, &q->avg.load_sum, sa->load_avg,
		     u64(se->load.weight) * sa->load_sum);
	sa->load_avg =
	    u32(div_u64(u64(weight) * sa->load_sum, PELT_MIN_DIVIDER + sa->period_partial));
	q->avg.load_avg += sa->load_avg;
	q->avg.load_sum += u64(weight) * sa->load_sum;
}

/*
 * The entity's and the queue's averages at the load-tracking clock (now,
 * read by the caller), with the averages of tasks that died folded out of
 * the queue's first.
 */
[[gnu::always_inline]] inline void update_load_avg_at(run_queue *rq, sched_fair_entity *se, u64 now,
						      unsigned flags = 0)
{
	cfs_rq *q = &rq->fair_queue;
	if (se->avg.last_update_time && !(flags & LOAD_AVG_SKIP_AGE))
		(void)pelt_entity_update_inline(now, q, se);
	if (!(flags & LOAD_AVG_QUEUE_CURRENT)) {
		if (unlikely(q->removed.count))
			removed_fold(q);
		(void)pelt_queue_update_inline(now, q);
	}
	if (!se->avg.last_update_time && (flags & LOAD_AVG_ATTACH))
		averages_attach(q, se, now);
	else if (flags & LOAD_AVG_DETACH)
		averages_detach(q, se);
}

[[gnu::always_inline]] inline void update_load_avg(run_queue *rq, sched_fair_entity *se,
						   unsigned flags = 0)
{
	update_load_avg_at(rq, se, pelt_clock_now(rq), flags);
}

void sync_key_weight(sched_fair_entity *se)
{
	u32 w = se->load.weight & 0x3fffff;
	if (w < 2)
		w = 2;
	if (se->key_weight.weight != w)
		se->key_weight = {w, 0};
}

/*
 * The utilisation estimate at a sleep: the average when it rose, else the
 * old estimate when the average fell by less than 10 or stays well below
 * the runnable average, else a quarter of the way down. Marked unchanged
 * until the average moves again.
 */
void util_est_update(sched_fair_entity *se)
{
	u32 est = se->avg.util_est;
	if (est & PELT_UTIL_EST_UNCHANGED)
		return;
	u32 util = se->avg.util_avg;
	u32 next = est;
	if (util >= est)
		next = util;
	else if (!(est - util < 10 || util + 10 < se->avg.runnable_avg))
		next = (util + 3 * est) / 4;
	se->avg.util_est = next | PELT_UTIL_EST_UNCHANGED;
}

[[gnu::always_inline]] inline void requeue_delayed(cfs_rq *q, sched_fair_entity *se)
{
	WARN_ON_ONCE(!se->delayed || !se->on_queue);
	bool eligible;
	s64 gap = fair_entity_avg_gap(q, se, &eligible);
	/*
	 * The lag kept is at most 0: an entity not behind the average keeps
	 * none, whatever its limit.
	 */
	s64 lag = 0;
	if (gap < 0) {
		lag = entity_lag_of(q, se, gap);
		lag = lag < se->lag ? se->lag : lag;
		if (lag > 0)
			lag = 0;
	}
	se->lag = lag;
	/* vruntime ≠ avg − lag */
	if (gap != lag) {
		rbtree_node *n = &se->tree_node;
		if (se == q->curr) {
			place_entity_inline(q, se, 0); /* every wake-up of a delayed entity */
		} else if (q->timeline.root.node == n && !n->left && !n->right) {
			/* The one entity of the tree: it stays its root, the sums are its own. */
			sum_clear(q);
			place_entity_inline(q, se, 0);
			q->sum_w_vruntime = key_product(q, se);
			q->sum_weight = se->key_weight.weight;
			se->sub_min_vruntime = se->vruntime;
			se->sub_min_slice = se->sub_max_slice = se->slice;
		} else {
			timeline_remove(q, se);
			place_entity_inline(q, se, 0);
			timeline_insert(q, se);
		}
	}
	se->delayed = 0;
	q->h_nr_runnable++;
}

} // namespace

/*
 * The wake-up of an entity whose sleep was delayed: its estimate left the
 * queue at the delayed dequeue and comes back. In a frame of its own below,
 * or in the wake-up's (fair_wake_delayed).
 */
[[gnu::always_inline]] static inline void enqueue_delayed_inline(run_queue *rq,
								 sched_fair_entity *se)
{
	cfs_rq *q = &rq->fair_queue;
	q->avg.util_est += se->avg.util_est & ~PELT_UTIL_EST_UNCHANGED;
	update_current<true>(rq); /* a wake-up finds time run */
	requeue_delayed(q, se);
}

[[gnu::noinline]] static void enqueue_delayed(run_queue *rq, sched_fair_entity *se)
{
	enqueue_delayed_inline(rq, se);
}

/* Any other enqueue; a delayed entity's estimate is still in the queue's. */
[[gnu::noinline]] static void enqueue_entity(run_queue *rq, task_struct *t, unsigned flags)
{
	cfs_rq *q = &rq->fair_queue;
	sched_fair_entity *se = &t->se;
	if (!se->delayed)
		q->avg.util_est += se->avg.util_est & ~PELT_UTIL_EST_UNCHANGED;
	update_current<true>(rq); /* a wake-up finds time run */
	bool curr = q->curr == se;
	if (curr)
		place_entity(q, se, flags);
	update_load_avg(rq, se, LOAD_AVG_ATTACH);
	if (!se->on_queue) {
		q->load.weight += se->load.weight;
		q->load.inv_weight = 0;
		list_add(&se->list_link, &rq->fair_task_list);
		q->nr_queued++;
		if (flags & QUEUE_ADD_MIGRATED)
			se->exec_start = 0;
		se->on_queue = 1;
	}
	if (!q->h_nr_queued)
		dl_server_activate(&rq->fair_deadline_server);
	q->h_nr_runnable++;
	q->h_nr_queued++;
	if (t->policy == POLICY_IDLE)
		q->h_nr_idle++;
	if (!curr) {
		sync_key_weight(se);
		place_entity(q, se, flags | QUEUE_ADD_NOT_CURR);
		timeline_insert(q, se);
	}
	rq->nr_running++;
}

void fair_enqueue(run_queue *rq, task_struct *t, unsigned flags)
{
	if (flags & QUEUE_ADD_DELAYED)
		enqueue_delayed(rq, &t->se);
	else
		enqueue_entity(rq, t, flags);
}

[[gnu::always_inline]] static inline bool dequeue_inline(run_queue *rq, task_struct *t,
							 unsigned flags)
{
	cfs_rq *q = &rq->fair_queue;
	sched_fair_entity *se = &t->se;
	if (!se->delayed) {
		u32 est = se->avg.util_est & ~PELT_UTIL_EST_UNCHANGED;
		q->avg.util_est -= est < q->avg.util_est ? est : q->avg.util_est;
	}
	if (q->next_buddy == se)
		q->next_buddy = nullptr;
	update_current<true>(rq); /* a wake-up or a sleep finds time run */
	bool eligible;
	s64 lag = entity_lag_of(q, se, fair_entity_avg_gap(q, se, &eligible));
	if (se->delayed) {
		lag = lag > se->lag ? lag : se->lag;
		if (lag > 0)
			lag = 0;
	}
	se->lag = lag;

	if (!(flags & QUEUE_DEL_DELAYED)) {
		if ((flags & QUEUE_DEL_SLEEP) && !(flags & (QUEUE_DEL_SPECIAL | 0x20000u)) &&
		    !WARN_ON_ONCE(se->delayed) && !eligible) {
			update_load_avg(rq, se);
			util_est_update(se);
			se->delayed = 1;
			q->h_nr_runnable--;
			return false;
		}
	} else {
		WARN_ON_ONCE(!se->delayed);
	}

	bool was_delayed = se->delayed;
	update_load_avg(rq, se);
	if ((flags & QUEUE_DEL_SLEEP) && !(flags & QUEUE_DEL_DELAYED))
		util_est_update(se);
	se->on_queue = 0;
	q->load.weight -= se->load.weight;
	q->load.inv_weight = 0;
	list_del_init(&se->list_link);
	q->nr_queued--;
	if (!was_delayed || (flags & (QUEUE_DEL_SLEEP | QUEUE_DEL_DELAYED)))
		q->h_nr_runnable--;
	q->h_nr_queued--;
	if (t->policy == POLICY_IDLE)
		q->h_nr_idle--;
	if (!(flags & QUEUE_DEL_SLEEP)) {
		se->deadline -= se->vruntime;
		se->deadline_relative = 1;
	}
	if (se != q->curr)
		timeline_remove(q, se);
	rq->nr_running--;
	if (flags & QUEUE_DEL_DELAYED) {
		/* The runnable count dropped when the sleep was delayed: restore it. */
		se->delayed = 0;
		q->h_nr_runnable++;
		sched_sleep_dequeued(rq, t);
	}
	return true;
}

bool fair_dequeue(run_queue *rq, task_struct *t, unsigned flags)
{
	return dequeue_inline(rq, t, flags);
}

/* Leaving the class: a delayed entity is asleep, so its dequeue is finished first. */
void fair_leaving(run_queue *rq, task_struct *t)
{
	if (t->se.delayed)
		(void)fair_dequeue(rq, t,
				   QUEUE_DEL_SLEEP | QUEUE_DEL_CLOCK_DONE | QUEUE_DEL_DELAYED);
}

/* Leaving the class takes the entity's averages off the queue; one never attached has none. */
void fair_left(run_queue *rq, task_struct *t)
{
	if (t->se.avg.last_update_time)
		update_load_avg(rq, &t->se, LOAD_AVG_DETACH);
}

/* Joining it brings them back, aged over the time away. */
void fair_joined(run_queue *rq, task_struct *t)
{
	sched_fair_entity *se = &t->se;
	update_load_avg(rq, se);
	averages_attach(&rq->fair_queue, se, pelt_clock_now(rq));
}

/*
 * Whether the running entity is queued and eligible, as a caller may know
 * it already at these sums: no, yes, or not known (computed here).
 */
enum class curr_state { ineligible, eligible, unknown };

/*
 * The walk from the root for the eligible entity with the earliest
 * deadline, when the leftmost one is not eligible; none when the tree holds
 * none.
 */
[[gnu::noinline]] static sched_fair_entity *pick_entity_walk(cfs_rq *q)
{
	rbtree_node *node = q->timeline.root.node;
	while (node) {
		rbtree_node *left = node->left;
		sched_fair_entity *le = entity_of_node(left);
		sched_fair_entity *se = entity_of_node(node);
		s64 avg, load;
		queue_sums(q, &avg, &load);
		if (le && avg >= s64(le->sub_min_vruntime - q->zero_vruntime) * load) {
			node = left;
			continue;
		}
		if (fair_entity_eligible(q, se))
			return se;
		node = node->right;
	}
	return nullptr;
}

/*
 * The search behind pick_entity: the running entity against the tree's
 * eligible ones. Inline, as the leftmost entity is most often the answer;
 * the walk goes out of line.
 */
[[gnu::always_inline]] static inline sched_fair_entity *pick_entity_search(cfs_rq *q, bool protect,
									   curr_state known)
{
	sched_fair_entity *curr = q->curr;
	if (curr && (known == curr_state::unknown ? !curr->on_queue || !fair_curr_eligible(q)
						  : known == curr_state::ineligible))
		curr = nullptr;
	if (curr && protect && vruntime_before(curr->vruntime, curr->protect_until))
		return curr;
	sched_fair_entity *best = timeline_first(q);
	if (!best || !fair_queued_eligible(q, best))
		best = pick_entity_walk(q);
	if (!best || (curr && s64(curr->deadline - best->deadline) < 0))
		best = curr;
	return best;
}

/* The eligible entity with the earliest deadline, or none; one queued or a buddy inline. */
[[gnu::always_inline]] static inline sched_fair_entity *
pick_entity(cfs_rq *q, bool protect, curr_state known = curr_state::unknown)
{
	sched_fair_entity *curr = q->curr;
	if (q->h_nr_queued == 1)
		return curr && curr->on_queue ? curr : timeline_first(q);
	if (protect && q->next_buddy && fair_queued_eligible(q, q->next_buddy)) {
		WARN_ON_ONCE(q->next_buddy->delayed);
		return q->next_buddy;
	}
	return pick_entity_search(q, protect, known);
}

/*
 * The pick, inline in both fair_pick and fair_pick_switch. curr_delayed:
 * the running entity's sleep was delayed a moment ago, at this clock, for
 * not being eligible: it is charged and known not eligible until a delayed
 * dequeue changes the sums. curr_charged: the running entity was charged
 * at this clock a moment ago (a yield), so a second charge finds no time.
 */
[[gnu::always_inline]] static inline task_struct *
pick_task(run_queue *rq, bool curr_delayed = false, bool curr_charged = false)
{
	cfs_rq *q = &rq->fair_queue;
	while (q->nr_queued) {
		if (!curr_delayed && !curr_charged && q->curr && q->curr->on_queue)
			update_current(rq);
		sched_fair_entity *se = pick_entity(
		    q, true, curr_delayed ? curr_state::ineligible : curr_state::unknown);
		if (!se)
			break;
		if (se->delayed) {
			fair_dequeue(rq, task_of(se), QUEUE_DEL_SLEEP | QUEUE_DEL_DELAYED);
			curr_delayed = false;
			continue;
		}
		return task_of(se);
	}
	/* Newly idle: no domain to balance with. */
	rq->idle_since = rq->clock;
	if (time_after(rq->next_balance, jiffies + 1000))
		rq->next_balance = jiffies + 1000;
	return nullptr;
}

task_struct *fair_pick(run_queue *rq, void *)
{
	return pick_task(rq);
}

/*
 * The switch's common case: the next task is the one entity in the tree.
 * It leaves the tree here, before prev enters, instead of in set_next,
 * which finds its node cleared; prev then takes its place as the tree's
 * one entity, with the sums its own, directly: the tree and the sums end
 * as a removal and an insertion into the empty tree would leave them.
 * picked: next came from this queue's pick, so it is a queued fair task.
 * Whether prev went in.
 */
template <bool picked>
static inline bool timeline_replace_sole(cfs_rq *q, task_struct *next, sched_fair_entity *se)
{
	rbtree_node *n = &next->se.tree_node;
	if (!picked && (next->class_ops != fair_class || !next->se.on_queue))
		return false;
	if (q->timeline.root.node != n || n->left || n->right)
		return false;
	RB_CLEAR_NODE(n);
	se->sub_min_vruntime = se->vruntime;
	se->sub_min_slice = se->sub_max_slice = se->slice;
	q->sum_w_vruntime = key_product(q, se);
	q->sum_weight = se->key_weight.weight;
	rb_link_node(&se->tree_node, nullptr, &q->timeline.root.node);
	se->tree_node.parent_color = RB_BLACK;
	q->timeline.leftmost = &se->tree_node;
	return true;
}

/*
 * The previous task back into the tree; whether the queue's averages were
 * brought to now. picked: next is another task this queue's pick found
 * just now, which charged the running entity at this clock already, so
 * that a second charge would find no time passed. averaged: prev's and
 * the queue's averages were brought to this clock a moment ago (its
 * delayed sleep), so that updating them again would find no time passed.
 */
template <bool picked = false>
[[gnu::always_inline]] static inline bool put_prev_entity(run_queue *rq, task_struct *prev,
							  task_struct *next, bool averaged = false,
							  const u64 *pelt_now = nullptr)
{
	cfs_rq *q = &rq->fair_queue;
	sched_fair_entity *se = &prev->se;
	bool queue_current = false;
	if (se->on_queue) {
		if (!picked)
			update_current(rq);
		if (!averaged)
			update_load_avg_at(rq, se, pelt_now ? *pelt_now : pelt_clock_now(rq));
		queue_current = true;
		if (!((picked || next != prev) && timeline_replace_sole<picked>(q, next, se)))
			timeline_insert(q, se);
	}
	WARN_ON_ONCE(q->curr && q->curr != se);
	q->curr = nullptr;
	return queue_current;
}

/*
 * picked: t came from this queue's pick, so it is queued. pelt_now: the
 * load-tracking clock, when the caller read it already.
 */
template <bool picked = false>
[[gnu::always_inline]] static inline void set_next_entity(run_queue *rq, task_struct *t, int first,
							  bool queue_current,
							  const u64 *pelt_now = nullptr)
{
	cfs_rq *q = &rq->fair_queue;
	sched_fair_entity *se = &t->se;
	bool queued = picked || se->on_queue;
	if (q->next_buddy == se)
		q->next_buddy = nullptr;
	if (queued) {
		/* Taken out of the tree already when it was the one entity there (put_prev). */
		if (!RB_EMPTY_NODE(&se->tree_node))
			timeline_remove(q, se);
		update_load_avg_at(rq, se, pelt_now ? *pelt_now : pelt_clock_now(rq),
				   queue_current ? LOAD_AVG_QUEUE_CURRENT : 0);
	}
	se->exec_start = rq_clock_task(rq);
	WARN_ON_ONCE(q->curr);
	q->curr = se;
	se->slice_start_runtime = se->sum_exec_runtime;
	sync_key_weight(se);
	if (first == 1) {
		se->protect_until = se->deadline;
		sched_fair_entity *root = entity_of_node(q->timeline.root.node);
		if (root && root->sub_min_slice < se->slice) {
			s64 avg = q->sum_w_vruntime, load = s64(q->sum_weight);
			u64 others =
			    q->zero_vruntime + u64(load ? sched_div_s64(avg, load) : 0) + 1;
			if (vruntime_before(others, se->protect_until))
				se->protect_until = others;
		}
		WARN_ON_ONCE(se->delayed);
	}
	if (queued)
		list_move(&se->list_link, &rq->fair_task_list);
}

void fair_put_prev(run_queue *rq, task_struct *prev, task_struct *next)
{
	(void)put_prev_entity(rq, prev, next);
}

void fair_set_next(run_queue *rq, task_struct *t, int first)
{
	if (first != 2)
		set_next_entity(rq, t, first, false);
}

/*
 * A switch between two fair tasks: put_prev then set_next in one step,
 * with the queue's averages brought to the clock once.
 */
void fair_switch(run_queue *rq, task_struct *prev, task_struct *next)
{
	bool queue_current = put_prev_entity(rq, prev, next);
	set_next_entity(rq, next, 1, queue_current);
}

/*
 * The pick and the hand-over in one frame. Between two fair tasks the pick
 * charged the running entity at this clock already, which put_prev would
 * do again to no effect. prev_delayed: prev's sleep was delayed a moment
 * ago (pick_task), with its averages brought to this clock.
 */
template <bool one_clock = false>
[[gnu::always_inline]] static inline task_struct *
pick_switch_inline(run_queue *rq, task_struct *prev, bool prev_delayed = false,
		   bool prev_charged = false)
{
	task_struct *next = pick_task(rq, prev_delayed, prev_charged);
	if (!next || next == prev) /* set_next of a fair task kept running does nothing */
		return next;
	if (prev->class_ops == fair_class) {
		/* A delayed entity picked first was dequeued for good, and its update went on. */
		bool averaged = prev_delayed && prev->se.on_queue;
		/*
		 * one_clock (a yield's switch, whose prev stays queued): both
		 * entities' averages move on at one clock, read once, as nothing
		 * moves it between them.
		 */
		u64 now = one_clock ? pelt_clock_now(rq) : 0;
		const u64 *at = one_clock ? &now : nullptr;
		bool queue_current = put_prev_entity<true>(rq, prev, next, averaged, at);
		set_next_entity<true>(rq, next, 1, queue_current, at);
	} else {
		prev->class_ops->put_prev(rq, prev, next);
		set_next_entity<true>(rq, next, 1, false);
	}
	return next;
}

task_struct *fair_pick_switch(run_queue *rq, task_struct *prev)
{
	return pick_switch_inline(rq, prev);
}

/*
 * A fair task's sleep in one frame: its dequeue with the switch's
 * bookkeeping, then, when only fair tasks are queued, the pick and the
 * hand-over. Nothing when the core must pick: other classes have tasks,
 * or the fair pick found none (the core's pick then finds the same).
 */
task_struct *fair_sleep_pick_switch(run_queue *rq, task_struct *prev, unsigned flags)
{
	bool dequeued = dequeue_inline(rq, prev, flags);
	if (dequeued)
		sched_sleep_dequeued(rq, prev);
	if (rq->nr_running != rq->fair_queue.h_nr_queued)
		return nullptr;
	return pick_switch_inline(rq, prev, !dequeued);
}

/* charged: the running entity was charged at this clock a moment ago. */
[[gnu::always_inline]] static inline void check_preempt_inline(run_queue *rq, task_struct *t,
							       int wake_flags, bool charged = false)
{
	task_struct *curr_task = rq->curr;
	cfs_rq *q = &rq->fair_queue;
	sched_fair_entity *se = &t->se, *curr = &curr_task->se;
	if (curr_task == t || curr_task->class_ops != fair_class)
		return;
	bool curr_idle = curr_task->policy == POLICY_IDLE, t_idle = t->policy == POLICY_IDLE;
	bool curr_eligible;
	if (curr_idle && !t_idle)
		goto preempt;
	if (!charged)
		update_current(rq);
	/* Asked by the pick and by the protection below, at the same sums. */
	curr_eligible = curr->on_queue && fair_curr_eligible(q);
	if (curr_idle == t_idle && t->policy == POLICY_NORMAL && !se->delayed) {
		bool shorter = se->slice < curr->slice;
		if (shorter || !(wake_flags & WAKE_FORK)) {
			sched_fair_entity *pick = pick_entity(
			    q, !shorter,
			    curr_eligible ? curr_state::eligible : curr_state::ineligible);
			if (pick == se || (shorter && fair_entity_eligible(q, se))) {
				if (shorter && !(q->next_buddy && q->next_buddy->slice < se->slice))
					q->next_buddy = se;
				goto preempt;
			}
		}
	}
	{
		u64 min_slice = curr->slice;
		if (sched_fair_entity *root = entity_of_node(q->timeline.root.node))
			if (root->sub_min_slice < min_slice)
				min_slice = root->sub_min_slice;
		/*
		 * The earlier of the average and the running entity's virtual
		 * runtime: its own when it is queued and eligible (the average
		 * is not before it), which needs no division.
		 */
		u64 base = curr_eligible ? curr->vruntime : avg_vruntime(q);
		u64 limit = base + fair_calc_delta(min_slice, curr);
		if (vruntime_before(limit, curr->protect_until))
			curr->protect_until = limit;
	}
	return;
preempt:
	if (vruntime_before(curr->vruntime, curr->protect_until))
		curr->protect_until = curr->vruntime;
	resched_current_lazy(rq);
}

void fair_check_preempt(run_queue *rq, task_struct *t, int wake_flags)
{
	check_preempt_inline(rq, t, wake_flags);
}

/*
 * The wake-up of a delayed task while the fair class is the run queue's
 * top one: its requeue and the preemption test in one frame, as the
 * class's enqueue and check_preempt would make them in turn.
 */
void fair_wake_delayed(run_queue *rq, task_struct *t, int wake_flags)
{
	enqueue_delayed_inline(rq, &t->se);
	check_preempt_inline(rq, t, wake_flags, true);
}

bool fair_wake_delayed_unlock(run_queue *rq, task_struct *t, int wake_flags, unsigned long flags)
{
	rq_clock_update_inline(rq);
	enqueue_delayed_inline(rq, &t->se);
	check_preempt_inline(rq, t, wake_flags, true);
	wakeup_preempt_clock_skip(rq);
	mark_running(rq, t);
	rq->clock_flags &= ~CLOCK_UPDATED;
	arch_local_irq_restore(flags);
	preempt_enable();
	return true;
}

void fair_tick(run_queue *rq, task_struct *curr, int queued)
{
	if (!curr->se.on_queue) {
		dl_server_flush(rq);
		return;
	}
	update_current(rq);
	dl_server_flush(rq);
	update_load_avg(rq, &curr->se);
	if (queued)
		resched_current(rq);
	sync_key_weight(&curr->se);
}

[[gnu::always_inline]] static inline void yield_entity(run_queue *rq)
{
	cfs_rq *q = &rq->fair_queue;
	if (rq->nr_running == 1)
		return;
	sched_fair_entity *se = q->curr;
	if (q->next_buddy == se)
		q->next_buddy = nullptr;
	rq_clock_update_inline(rq);
	update_current<true>(rq);
	rq->clock_flags |= CLOCK_SKIP_REQUESTED;
	if (se && fair_curr_eligible(q)) {
		se->vruntime = se->deadline;
		se->deadline += fair_calc_delta(se->slice, se);
	}
}

void fair_yield(run_queue *rq)
{
	yield_entity(rq);
}

[[gnu::always_inline]] static inline bool yield_to_inline(run_queue *rq, task_struct *t)
{
	if (!t->se.on_queue || t->se.delayed)
		return false;
	rq->fair_queue.next_buddy = &t->se;
	yield_entity(rq);
	return true;
}

bool fair_yield_to(run_queue *rq, task_struct *t)
{
	return yield_to_inline(rq, t);
}

/*
 * The pick runs at the yield's clock, as it would in the switch that
 * follows: the yield asked that switch to skip its clock read.
 */
task_struct *fair_yield_to_switch(run_queue *rq, task_struct *prev, task_struct *t)
{
	if (!yield_to_inline(rq, t))
		return nullptr;
	/* The yield charged the running entity unless it was alone on the queue. */
	task_struct *next = pick_switch_inline<true>(rq, prev, false, rq->nr_running != 1);
	/* t is queued and runnable, so the pick finds a task; prev keeps running otherwise. */
	return next ? next : prev;
}

int fair_select_cpu(task_struct *, int cpu, int)
{
	return cpu;
}

/*
 * A change of CPU (never made with one): a task that does not move as a
 * queued task leaves its averages behind, and the new queue attaches them
 * afresh.
 */
void fair_migrate(task_struct *t, int)
{
	if (t->queue_state != 2)
		fair_remove_averages(t);
	t->se.avg.last_update_time = 0;
}

/*
 * The averages of an idle queue at the current clock: the real-time and
 * deadline classes' and the fair queue's, which no task's update brings
 * forward while nothing runs.
 */
void fair_blocked_averages_update(run_queue *rq)
{
	(void)pelt_update_other(rq);
	cfs_rq *q = &rq->fair_queue;
	if (unlikely(q->removed.count))
		removed_fold(q);
	(void)pelt_queue_update_inline(pelt_clock_now(rq), q);
	rq->blocked_load_tick = jiffies;
}

void fair_update_current(run_queue *rq)
{
	update_current(rq);
}

void fair_reweight_task(run_queue *rq, task_struct *t, const entity_weight *lw)
{
	cfs_rq *q = &rq->fair_queue;
	sched_fair_entity *se = &t->se;
	if (se->on_queue)
		update_current(rq);
	if (se->load.weight == lw->weight) {
		se->load = *lw;
		return;
	}
	if (se->on_queue) {
		q->load.weight += lw->weight - se->load.weight;
		q->load.inv_weight = 0;
	}
	averages_reweight(q, se, lw->weight);
	se->load = *lw;
	u32 w = lw->weight & 0x3fffff;
	if (w < 2)
		w = 2;
	if (w == se->key_weight.weight)
		return;
	if (!se->on_queue) {
		se->key_weight = {w, 0};
		return;
	}
	/* Keep the lag and the relative deadline proportional to the weight. */
	bool in_tree = se != q->curr;
	u64 avg = avg_vruntime(q);
	s64 lag = s64(entity_lag(q, se, avg));
	s64 rel_deadline = s64(se->deadline - se->vruntime);
	if (in_tree)
		timeline_remove(q, se);
	else
		sum_sub(q, se), q->sum_weight += se->key_weight.weight,
		    q->sum_w_vruntime += entity_key(q, se) * s64(se->key_weight.weight);
	u32 old_w = se->key_weight.weight;
	lag = sched_div_s64(lag * s64(old_w), s64(w));
	rel_deadline = sched_div_s64(rel_deadline * s64(old_w), s64(w));
	se->key_weight = {w, 0};
	se->vruntime = avg - u64(lag);
	se->deadline = se->vruntime + u64(rel_deadline);
	if (in_tree)
		timeline_insert(q, se);
}

unsigned fair_rr_interval(run_queue *rq, task_struct *t)
{
	return rq->fair_queue.load.weight ? unsigned(t->se.slice / 1000000) : 0;
}

void fair_priority_changed(run_queue *rq, task_struct *t, u64 old_key)
{
	if (!t->se.on_queue || rq->fair_queue.h_nr_queued <= 1)
		return;
	if (rq->curr == t) {
		if (u64(t->prio) > old_key)
			resched_current(rq);
	} else {
		sched_check_wakeup_preempt(rq, t, 0);
	}
}

extern "C" {

u64 fair_calc_delta(u64 delta, sched_fair_entity *se)
{
	entity_weight *lw = &se->key_weight;
	if (lw->weight == WEIGHT_NICE_0)
		return delta;
	if (!lw->inv_weight)
		lw->inv_weight = lw->weight ? 0xffffffffu / lw->weight : 0xffffffffu;
	u64 fact = u64(WEIGHT_NICE_0) * lw->inv_weight;
	unsigned shift = 32;
	while (fact >> 32) {
		fact >>= 1;
		shift--;
	}
	return mul_shift_64x32(delta, u32(fact), shift);
}

u64 fair_avg_vruntime(cfs_rq *q)
{
	return avg_vruntime(q);
}

bool fair_entity_eligible(cfs_rq *q, sched_fair_entity *se)
{
	s64 avg, load;
	queue_sums(q, &avg, &load);
	return avg >= entity_key(q, se) * load;
}

void fair_init_queue(cfs_rq *q)
{
	*q = {};
	q->timeline = RB_ROOT_CACHED;
	q->zero_vruntime = u64(-(s64(1) << 20));
}

/*
 * A task that died: its averages, aged to the queue's time, leave the
 * queue's at the queue's next update. Runs without the run-queue lock.
 */
void fair_remove_averages(task_struct *t)
{
	sched_fair_entity *se = &t->se;
	if (!se->avg.last_update_time)
		return;
	cfs_rq *q = &sched_run_queue.fair_queue;
	unsigned long flags = arch_local_irq_save();
	(void)pelt_update_blocked_entity(q->avg.last_update_time, se);
	q->removed.count++;
	q->removed.load_avg += se->avg.load_avg;
	q->removed.util_avg += se->avg.util_avg;
	q->removed.runnable_avg += se->avg.runnable_avg;
	arch_local_irq_restore(flags);
}

/* The averages start empty, the load as if always queued. */
void fair_init_entity_averages(sched_fair_entity *se)
{
	se->avg = {};
	se->avg.load_avg = se->load.weight;
}

void fair_post_init_averages(run_queue *rq, task_struct *t)
{
	load_avg_record *sa = &t->se.avg;
	if (t->class_ops != fair_class) {
		sa->last_update_time = pelt_clock_now(rq);
		return;
	}
	const load_avg_record *qa = &rq->fair_queue.avg;
	s64 cap = (s64(1024) - s64(qa->util_avg)) / 2;
	if (cap > 0) {
		if (!qa->util_avg) {
			sa->util_avg = u32(cap);
		} else {
			u64 share = u64(qa->util_avg) * t->se.load.weight / (u64(qa->load_avg) + 1);
			sa->util_avg = u32(share < u64(cap) ? share : u64(cap));
		}
	}
	sa->runnable_avg = sa->util_avg;
}

void fair_set_params(task_struct *t, const sched_attr *attr)
{
	t->base_prio = prio_of_nice(attr->nice);
	u64 runtime = attr->runtime;
	if (!runtime) {
		t->se.slice_custom = 0;
		t->se.slice = SCHED_BASE_SLICE_NS;
	} else {
		if (runtime < SCHED_SLICE_MIN_NS)
			runtime = SCHED_SLICE_MIN_NS;
		if (runtime > SCHED_SLICE_MAX_NS)
			runtime = SCHED_SLICE_MAX_NS;
		t->se.slice_custom = 1;
		t->se.slice = runtime;
	}
}

void charge_current_runtime(run_queue *rq)
{
	update_current(rq);
}

/* Raised by nothing without a domain: it would only fold an idle queue's averages. */
void fair_balance_softirq(void)
{
	run_queue *rq = &sched_run_queue;
	unsigned long flags = run_queue_lock_irqsave(rq);
	rq_clock_update(rq);
	fair_blocked_averages_update(rq);
	rq->clock_flags &= ~CLOCK_UPDATED;
	run_queue_unlock_irqrestore(rq, flags);
}

/*
 * The utilisation of the CPU's fair queue in 0..1024, as if t (when given)
 * ran on dst: its share is added when dst is this CPU and the task's
 * averages are not in the queue yet, and taken away when they are and dst
 * is another CPU or -1 (none). Boost counts the runnable average too; the
 * utilisation estimate is a floor and the CPU's capacity (1024) the
 * ceiling. Every task's CPU is 0 here.
 */
unsigned long fair_cpu_util(int cpu, task_struct *t, int dst, int boost)
{
	const run_queue *rq = &sched_run_queue;
	const cfs_rq *q = &rq->fair_queue;
	u32 util = load_once(q->avg.util_avg);
	u32 runnable = load_once(q->avg.runnable_avg);
	u32 est = load_once(q->avg.util_est);
	if (t) {
		const sched_fair_entity *se = &t->se;
		bool there = cpu == 0 && t->class_ops == fair_class && se->avg.last_update_time;
		/* The estimate counts only while the task is queued and not delayed. */
		bool counted = se->on_queue && !se->delayed;
		u32 t_util = load_once(se->avg.util_avg);
		u32 t_runnable = load_once(se->avg.runnable_avg);
		u32 t_est = load_once(se->avg.util_est) & ~PELT_UTIL_EST_UNCHANGED;
		if (dst == cpu && !there) {
			util += t_util;
			runnable += t_runnable;
			est += t_est;
		} else if (there && dst != cpu) {
			util -= t_util < util ? t_util : util;
			runnable -= t_runnable < runnable ? t_runnable : runnable;
			if (counted)
				est -= t_est < est ? t_est : est;
		}
	}
	if (boost && runnable > util)
		util = runnable;
	if (est > util)
		util = est;
	return util < rq->capacity ? util : rq->capacity;
}

} // extern "C"
