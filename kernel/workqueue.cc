/*
 * Work queues, the execution core: the item's data word, queueing onto a
 * pool's work list (or a link's inactive list beyond max-active), the
 * worker loop with concurrency management (one running worker per pool;
 * another is woken only when it blocks), delayed items, grabbing for
 * cancel and disable, flush barriers and queue flushes by colour, drain,
 * the bottom-half pools run from soft interrupts, rescuers and the
 * scheduler's hooks. Creation and start-up are in workqueue_setup.cc.
 *
 * The pool lock is interrupts off (one processor): every queueing,
 * grabbing and hook runs with interrupts disabled.
 */
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/interrupt.h>
#include <norva/jiffies.h>
#include <norva/kthread.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/sched_classes.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>

#include <asm/current.h>
#include <asm/irqflags.h>

#include "workqueue_internal.h"

#include <stdarg.h>

namespace
{

// An item's 32-bit data word drives this code: on a queue it holds the address of its link (a
// pool_workqueue) with flags and a colour, off a queue the last pool's id and a disable count.
// queue_work_on takes the pending bit, workqueue_queue_item lists the item and kicks the pool, and
// a worker claims it in assign_work and runs it in process_one_work. pwq_release_in_flight then
// frees the active slot and counts the colour down for flushes. Whoever sets the pending bit owns
// the item until it is queued or the bit is cleared.
constexpr unsigned long IDLE_WORKER_TIMEOUT = 300000; /* 300 s */
constexpr unsigned long MAYDAY_INITIAL_TIMEOUT = 10;
constexpr unsigned long MAYDAY_INTERVAL = 100;
constexpr long CREATE_COOLDOWN = 1000;
constexpr unsigned BH_MAX_ROUNDS = 10;
constexpr unsigned long BH_MAX_JIFFIES = 2;
constexpr unsigned RESCUER_BATCH = 16;

/* Cancel flags. */
constexpr unsigned CANCEL_DELAYED = 1;
// Makes cancel_grabbed raise the disable count. The delayed flag beside it may be passed only for
// an item embedded in a delayed_work_item, since the grab then computes the timer's address from
// the item's.
constexpr unsigned CANCEL_DISABLE = 2;

/* The pool lock: interrupts off on the one processor. */
unsigned long pool_lock(workqueue_worker_pool *)
{
	// The former state is returned, so sections nest: an inner unlock leaves interrupts off if
	// they were off before. The pool argument is unused, which means one section covers all pools.
	return arch_local_irq_save();
}

void pool_unlock(workqueue_worker_pool *, unsigned long flags)
{
	arch_local_irq_restore(flags);
}

/* The data word. */
pool_workqueue *work_pwq(u32 data)
{
	// The low eight bits carry flags, so a link must be aligned to 256 bytes and its address must
	// fit in 32 bits. For example, a link at 0xc0123400 is recovered by clearing those eight bits.
	return data & WORK_DATA_PWQ ? reinterpret_cast<pool_workqueue *>(uintptr_t(data & ~0xffu))
				    : nullptr;
}

int work_color(u32 data)
{
	// The mask gives the right colour only while WORK_NR_COLORS is a power of two.
	return int((data >> WORK_DATA_COLOR_SHIFT) & (WORK_NR_COLORS - 1));
}

unsigned offq_disable(u32 data)
{
	// Meaningful for an off-queue word only. In a queued word the same bits belong to the link's
	// address, which is why callers check work_pwq as well.
	return (data >> WORK_DATA_OFFQ_DISABLE_SHIFT) & WORK_DATA_OFFQ_DISABLE_MAX;
}

unsigned offq_pool_id(u32 data)
{
	return data >> WORK_DATA_OFFQ_POOL_SHIFT;
}

// The fields are not masked here. A disable count above WORK_DATA_OFFQ_DISABLE_MAX would spill
// into the pool id, so disable_inc stops at that limit.
u32 offq_data(unsigned pool_id, unsigned disable, u32 bits)
{
	return u32(pool_id) << WORK_DATA_OFFQ_POOL_SHIFT | disable << WORK_DATA_OFFQ_DISABLE_SHIFT |
	       bits;
}

/* The off-queue form of an item's current word (pool, disable count, bottom-half bit). */
struct offq_state {
	unsigned pool_id;
	unsigned disable;
	u32 bh;
};

u32 pool_offq_bits(workqueue_worker_pool *pool)
{
	return pool->flags & POOL_FLAG_BH ? WORK_DATA_OFFQ_BH : 0;
}

void set_work_pwq(work_item *work, pool_workqueue *pwq, u32 extra)
{
	// The whole word is replaced, so the former pool id and disable count are gone once the item
	// is queued.
	store_once(work->data, u32(reinterpret_cast<uintptr_t>(pwq)) | extra | WORK_DATA_PWQ |
				   WORK_DATA_PENDING);
}

/* Sets the pending bit: whether it was set already (interrupts off). */
bool test_and_set_pending(work_item *work)
{
	// A plain read and write is enough because nothing can run in between with interrupts off. The
	// caller that gets false now owns the item and must queue it or clear the bit.
	u32 old = work->data;
	work->data = old | WORK_DATA_PENDING;
	return old & WORK_DATA_PENDING;
}

workqueue_worker_pool *get_work_pool(u32 data)
{
	// A queued item names its pool through the link, an off-queue one through the id of the pool
	// it was last on. An id outside the table gives null, which callers treat as "not running
	// anywhere".
	if (pool_workqueue *pwq = work_pwq(data))
		return pwq->pool;
	unsigned id = offq_pool_id(data);
	return id < WORKER_POOL_IDS ? worker_pool_ids[id] : nullptr;
}

unsigned busy_hash_of(work_item *work)
{
	// Multiplicative hash of the item's address: the top BUSY_HASH_BITS bits of the product are
	// the bucket. An item must therefore stay at the same address while it runs.
	return (u32(reinterpret_cast<uintptr_t>(work)) * 0x61c88647u) >> (32 - BUSY_HASH_BITS);
}

workqueue_worker *find_worker_executing_work(workqueue_worker_pool *pool, work_item *work)
{
	for (hash_list_node *n = pool->busy_hash[busy_hash_of(work)].first; n; n = n->next) {
		auto *w = record_of(n, workqueue_worker, hentry);
		// The function is compared too, because an item may be freed by its own function and its
		// memory reused for a different item while the worker is still busy with the old one.
		if (w->current_work == work && w->current_func == work->func)
			return w;
	}
	return nullptr;
}

int worker_id_alloc(workqueue_worker_pool *pool)
{
	unsigned long flags = pool_lock(pool);
	int id = -ENOSPC;
	// Takes the lowest free bit; id 35, for example, is bit 3 of word 1. With all bits taken the
	// result stays -ENOSPC.
	for (unsigned i = 0; i < WORKER_ID_WORDS * 32; i++)
		if (!(pool->worker_ids[i / 32] & (1ul << (i % 32)))) {
			pool->worker_ids[i / 32] |= 1ul << (i % 32);
			id = int(i);
			break;
		}
	pool_unlock(pool, flags);
	return id;
}

void worker_id_free(workqueue_worker_pool *pool, int id)
{
	unsigned long flags = pool_lock(pool);
	pool->worker_ids[unsigned(id) / 32] &= ~(1ul << (unsigned(id) % 32));
	pool_unlock(pool, flags);
}

/* Worker flags and the running count. */
void worker_set_flags(workqueue_worker *worker, unsigned flags)
{
	// running_count holds the workers with none of the not-running flags, so only the first such
	// flag lowers it. A second one set on the same worker must not count it out twice. The test
	// reads the old flags and so has to come before they are changed.
	if ((flags & WORKER_STATE_NOT_RUNNING) && !(worker->flags & WORKER_STATE_NOT_RUNNING))
		worker->pool->running_count--;
	worker->flags |= flags;
}

void worker_clr_flags(workqueue_worker *worker, unsigned flags)
{
	unsigned old = worker->flags;
	worker->flags &= ~flags;
	// The mirror of worker_set_flags: the worker counts as running again only when the last
	// not-running flag is gone. Clearing one of two such flags leaves the count alone.
	if ((flags & WORKER_STATE_NOT_RUNNING) && (old & WORKER_STATE_NOT_RUNNING) &&
	    !(worker->flags & WORKER_STATE_NOT_RUNNING))
		worker->pool->running_count++;
}

bool need_more_worker(workqueue_worker_pool *pool)
{
	return !list_empty(&pool->worklist) && !pool->running_count;
}

bool may_start_working(workqueue_worker_pool *pool)
{
	return pool->idle_count;
}

bool keep_working(workqueue_worker_pool *pool)
{
	// The caller is normally counted itself, hence <= 1 and not zero. If it blocked during an item
	// and another worker was woken, the count may be 2 when it returns, and it stops here to leave
	// one running.
	return !list_empty(&pool->worklist) && pool->running_count <= 1;
}

bool need_to_create_worker(workqueue_worker_pool *pool)
{
	return need_more_worker(pool) && !may_start_working(pool);
}

bool too_many_workers(workqueue_worker_pool *pool)
{
	int managing = pool->flags & POOL_FLAG_MANAGING ? 1 : 0;
	int nr_idle = pool->idle_count + managing;
	int nr_busy = pool->worker_count - nr_idle;
	// Two idle workers are always tolerated; beyond that, there are too many when four times the
	// surplus reaches the busy count. With 10 workers, 3 idle give 4 >= 7, false, and 4 idle give
	// 8 >= 6, true. A managing worker is off the idle list but is counted as idle.
	return nr_idle > 2 && (nr_idle - 2) * 4 >= nr_busy;
}

void worker_enter_idle(workqueue_worker *worker)
{
	workqueue_worker_pool *pool = worker->pool;
	if (WARN_ON_ONCE(worker->flags & WORKER_STATE_IDLE))
		return;
	worker_set_flags(worker, WORKER_STATE_IDLE);
	pool->idle_count++;
	worker->last_active = jiffies;
	// Adding at the head keeps the list ordered by last use. workqueue_kick_pool wakes the head,
	// the most recently active worker, while the idle timer and the cull look at the tail, which
	// has been idle longest.
	list_add(&worker->entry, &pool->idle_list);
	if (!(pool->flags & POOL_FLAG_BH) && too_many_workers(pool) &&
	    !timer_pending(&pool->idle_timer))
		(void)mod_timer(&pool->idle_timer, jiffies + IDLE_WORKER_TIMEOUT);
}

void worker_leave_idle(workqueue_worker *worker)
{
	if (WARN_ON_ONCE(!(worker->flags & WORKER_STATE_IDLE)))
		return;
	worker_clr_flags(worker, WORKER_STATE_IDLE);
	worker->pool->idle_count--;
	list_del_init(&worker->entry);
}

/* Taking an active slot. */
node_active_limit *pwq_node_limit(pool_workqueue *pwq)
{
	// Null means the queue is not unbound and is limited per link by max_active. Unbound queues
	// share one count across their links, at index 0 as there is one node.
	return pwq->wq->flags & WQ_UNBOUND ? &pwq->wq->node_limits[0] : nullptr;
}

bool node_limit_tryinc(node_active_limit *nna)
{
	int old = atomic_read(&nna->count);
	// A failed exchange reloads old with the current count, so the limit is tested again before
	// the next try.
	while (old < nna->limit)
		if (atomic_try_cmpxchg(&nna->count, &old, old + 1))
			return true;
	return false;
}

// Takes a slot for one item and counts it in active_items, or returns false. With fill set, a link
// that already waits for a slot may still try; without it, such a link is refused so that
// newcomers do not overtake the waiting links.
bool pwq_take_active_slot(pool_workqueue *pwq, bool fill)
{
	node_active_limit *nna = pwq_node_limit(pwq);
	bool obtained;
	if (!nna) {
		obtained = pwq->active_items < pwq->wq->max_active;
	} else {
		if (pwq->plugged)
			return false;
		if (!list_empty(&pwq->pending_node) && !fill)
			return false;
		obtained = node_limit_tryinc(nna);
		if (!obtained) {
			// The link joins the waiting list before the second try. A slot released after the
			// first try but before the joining would not have found this link on the list, and the
			// second try picks it up.
			if (list_empty(&pwq->pending_node))
				list_add_tail(&pwq->pending_node, &nna->pending_pwqs);
			else if (!fill)
				return false;
			obtained = node_limit_tryinc(nna);
			if (obtained && !fill)
				list_del_init(&pwq->pending_node);
		}
	}
	if (obtained)
		pwq->active_items++;
	return obtained;
}

/* Moves the item and the barriers linked to it to head. */
void move_linked_works(work_item *work, list_head *head)
{
	for (;;) {
		// The successor and the data word are read before the move, since moving rewrites the
		// entry's links. The linked bit says that the next entry is a barrier tied to this one: an
		// item and two barriers, with the bit set on the first two, move together and in order.
		list_head *next = work->entry.next;
		u32 data = work->data;
		list_move_tail(&work->entry, head);
		if (!(data & WORK_DATA_LINKED))
			break;
		work = record_of(next, work_item, entry);
	}
}

void pwq_activate_work(pool_workqueue *pwq, work_item *work)
{
	move_linked_works(work, &pwq->pool->worklist);
	// The bit is cleared on the item alone. Barriers moved with it keep theirs, so that finishing
	// them does not give back a slot they never took.
	work->data &= ~WORK_DATA_INACTIVE;
}

void insert_work(pool_workqueue *pwq, work_item *work, list_head *head, u32 extra)
{
	set_work_pwq(work, pwq, extra);
	// The item goes in front of head. When head is a real list head that is the end of the list;
	// insert_barrier passes the target's successor instead, which puts the barrier directly behind
	// the target.
	list_add_tail(&work->entry, head);
	// This reference is given back by put_pwq at the end of pwq_release_in_flight.
	pwq->refcnt++;
}

void put_pwq(pool_workqueue *pwq)
{
	/* The last reference goes with destroy_workqueue, which frees the link. */
	WARN_ON_ONCE(--pwq->refcnt < 0);
}

// Hands a freed slot to the next waiting link, starting one item per call. A link with more items
// goes to the tail, so waiting links take turns; one with nothing left drops out. The caller's own
// pool is not kicked here, since the call comes from work already under way on it.
void node_activate_pending_pwq(node_active_limit *nna, workqueue_worker_pool *caller_pool)
{
	pool_workqueue *pwq;
	while ((pwq = list_first_entry_or_null(&nna->pending_pwqs, pool_workqueue, pending_node))) {
		if (list_empty(&pwq->inactive_works)) {
			list_del_init(&pwq->pending_node);
			continue;
		}
		if (!node_limit_tryinc(nna))
			break;
		pwq->active_items++;
		pwq_activate_work(pwq, list_first_entry(&pwq->inactive_works, work_item, entry));
		if (list_empty(&pwq->inactive_works))
			list_del_init(&pwq->pending_node);
		else
			list_move_tail(&pwq->pending_node, &nna->pending_pwqs);
		if (pwq->pool != caller_pool)
			(void)workqueue_kick_pool(pwq->pool);
		break;
	}
}

void pwq_dec_active(pool_workqueue *pwq)
{
	pwq->active_items--;
	node_active_limit *nna = pwq_node_limit(pwq);
	if (!nna) {
		(void)pwq_activate_first_inactive(pwq, false);
		return;
	}
	// The comparison matters when the count stands above the limit: releasing a slot then starts
	// nothing until the count has dropped below the limit again.
	if (atomic_dec_return(&nna->count) < nna->limit)
		node_activate_pending_pwq(nna, pwq->pool);
}

// Accounts for an item that has finished or been taken off its queue. The data argument must be
// the word saved while the item was still queued, because its colour and inactive bit are
// overwritten by the off-queue form.
void pwq_release_in_flight(pool_workqueue *pwq, u32 data)
{
	int color = work_color(data);
	if (!(data & WORK_DATA_INACTIVE))
		pwq_dec_active(pwq);
	pwq->in_flight_count[color]--;
	// The last item of the colour being flushed reports this link as done, once, since flush_color
	// goes back to -1. The link that brings nr_pwqs_to_flush to zero wakes the first flusher.
	if (pwq->flush_color == color && !pwq->in_flight_count[color]) {
		pwq->flush_color = -1;
		workqueue *wq = pwq->wq;
		if (atomic_dec_and_test(&wq->nr_pwqs_to_flush))
			complete(&wq->first_flusher->done);
	}
	put_pwq(pwq);
}

bool is_chained_work(workqueue *wq)
{
	workqueue_worker *worker = workqueue_current_worker();
	// True when the caller is itself an item of this queue. Such items may still queue further
	// work while the queue drains; callers from elsewhere are refused.
	return worker && worker->current_pwq && worker->current_pwq->wq == wq;
}

/* Queues the item (pending owned by the caller, interrupts off). */
void workqueue_queue_item(int cpu, workqueue *wq, work_item *work)
{
	(void)cpu; /* one CPU: the local one for every choice */
	if ((wq->flags & WQ_DEPRECATED_ALIAS) && !wq->warned_deprecated) {
		wq->warned_deprecated = true;
		_printk(KERN_WARNING
			"workqueue: work func %ps enqueued on deprecated workqueue. Use "
			"system_{percpu|dfl}_wq instead.\n",
			reinterpret_cast<void *>(work->func));
	}
	// WARN_ONCE yields its condition even after the message has been printed, so later outsiders
	// are turned away too. The pending bit is cleared on the way out, as a refused item would
	// otherwise look queued for good.
	if (unlikely(wq->flags & (WQ_STATE_DESTROYING | WQ_STATE_DRAINING)) &&
	    WARN_ONCE(!is_chained_work(wq), "workqueue: cannot queue %ps on wq %s\n",
		      reinterpret_cast<void *>(work->func), wq->name)) {
		work->data &= ~WORK_DATA_PENDING;
		return;
	}
	if (wq_debug_force_rr_cpu && (wq->flags & WQ_UNBOUND))
		printk_once(KERN_WARNING
			    "workqueue: round-robin CPU selection forced, expect performance "
			    "impact\n");

	pool_workqueue *pwq = wq->cpu_pwq;
	// The item may still be running on another pool it was queued to earlier. assign_work looks
	// for a running copy within one pool only, so queueing to that worker's link keeps the item
	// from running twice at once. Ordered queues are left out and stay on their own link.
	workqueue_worker_pool *last_pool = get_work_pool(work->data);
	if (last_pool && last_pool != pwq->pool && !(wq->flags & WQ_ORDERED_QUEUE)) {
		workqueue_worker *worker = find_worker_executing_work(last_pool, work);
		if (worker && worker->current_pwq->wq == wq)
			pwq = worker->current_pwq;
	}
	if (unlikely(!pwq->refcnt))
		WARN_ONCE(1, "workqueue: per-cpu pwq for %s on cpu%d has 0 refcnt", wq->name, 0);
	if (WARN_ON(!list_empty(&work->entry)))
		return;

	workqueue_worker_pool *pool = pwq->pool;
	// The colour is fixed at queueing time. A flush moves work_color on first, so items queued
	// afterwards are counted under a different colour and do not hold that flush up.
	pwq->in_flight_count[pwq->work_color]++;
	u32 extra = u32(pwq->work_color) << WORK_DATA_COLOR_SHIFT;
	// Items already waiting come first: with a non-empty inactive list the new item does not even
	// try for a slot, which keeps the order of queueing.
	if (list_empty(&pwq->inactive_works) && pwq_take_active_slot(pwq, false)) {
		// The watchdog time restarts when the list goes from empty to non-empty; otherwise the
		// time the pool had nothing to do would count as a stall.
		if (list_empty(&pool->worklist))
			pool->watchdog_ts = jiffies;
		insert_work(pwq, work, &pool->worklist, extra);
		(void)workqueue_kick_pool(pool);
	} else {
		insert_work(pwq, work, &pwq->inactive_works, extra | WORK_DATA_INACTIVE);
	}
}

/*
 * Takes the pending bit of an item for a cancel: 1 when it was pending
 * (queued, or its timer armed), 0 when idle, -EAGAIN when it is in
 * transit. Interrupts stay off on success (flags holds the saved state).
 */
int workqueue_grab_pending(work_item *work, unsigned cflags, unsigned long *flags)
{
	*flags = arch_local_irq_save();
	if (cflags & CANCEL_DELAYED) {
		auto *dwork = record_of(work, delayed_work_item, work);
		// A timer that was still armed means the pending bit is already set and now belongs to the
		// caller, with the item on no list.
		if (timer_delete(&dwork->timer))
			return 1;
	}
	// The item was idle, and this call has just taken its pending bit. The caller owns it as in
	// the other success cases.
	if (!test_and_set_pending(work))
		return 0;
	workqueue_worker_pool *pool = get_work_pool(work->data);
	pool_workqueue *pwq = work_pwq(work->data);
	if (pool && pwq && pwq->pool == pool) {
		if (work->data & WORK_DATA_INACTIVE) {
			pwq->active_items++;
			pwq_activate_work(pwq, work);
		}
		list_del_init(&work->entry);
		// The word is saved first because the release below needs its colour. The new word keeps
		// the pool id, so a later flush can still find a worker running an earlier round of the
		// item, and keeps the pending bit for the caller.
		u32 data = work->data;
		work->data =
		    offq_data(unsigned(pool->id), 0, pool_offq_bits(pool) | WORK_DATA_PENDING);
		pwq_release_in_flight(pwq, data);
		return 1;
	}
	arch_local_irq_restore(*flags);
	// Pending but on no queue: for example a timer that has fired but not yet queued its item, or
	// an item waiting for its RCU callback. Interrupts are back on, so that step can go ahead
	// before the next try.
	return -EAGAIN;
}

int grab_pending_wait(work_item *work, unsigned cflags, unsigned long *flags)
{
	int ret;
	// The retry path calls schedule(), so a caller that may meet an item in transit must be in a
	// context that can sleep.
	while ((ret = workqueue_grab_pending(work, cflags, flags)) < 0)
		schedule();
	return ret;
}

// Rewrites the word in off-queue form with a new disable count, taking the pool id from whichever
// form it had. Passing pending as false also ends the caller's ownership of the item.
void offq_store(work_item *work, unsigned disable, bool pending)
{
	u32 data = work->data;
	unsigned id = WORK_DATA_OFFQ_POOL_NONE;
	u32 bh = 0;
	if (work_pwq(data)) {
		workqueue_worker_pool *pool = work_pwq(data)->pool;
		id = unsigned(pool->id);
		bh = pool_offq_bits(pool);
	} else {
		id = offq_pool_id(data);
		bh = data & WORK_DATA_OFFQ_BH;
	}
	work->data = offq_data(id, disable, bh | (pending ? WORK_DATA_PENDING : 0));
}

unsigned disable_inc(unsigned count)
{
	// The count sticks at its maximum instead of wrapping into the neighbouring field.
	if (count == WORK_DATA_OFFQ_DISABLE_MAX) {
		WARN_ONCE(1, "workqueue: work disable count overflowed\n");
		return count;
	}
	return count + 1;
}

bool cancel_grabbed(work_item *work, unsigned cflags)
{
	unsigned long flags;
	int ret = grab_pending_wait(work, cflags, &flags);
	// Read as an off-queue word, then dropped if the word turns out to hold a link, where those
	// bits are part of an address. Storing the word below clears the pending bit, and with it the
	// item may be queued again unless the count is above zero.
	unsigned disable = offq_disable(work->data);
	if (work_pwq(work->data))
		disable = 0;
	if (cflags & CANCEL_DISABLE)
		disable = disable_inc(disable);
	offq_store(work, disable, false);
	arch_local_irq_restore(flags);
	return ret;
}

// Lives on the flusher's stack in flush_work_barrier, so that function must not return before done
// is completed. The task is kept so that workqueue_barrier_waiter can report who waits.
struct flush_barrier_item {
	work_item work;
	completion done;
	task_struct *task;
};

void barrier_func(work_item *work)
{
	complete(&record_of(work, flush_barrier_item, work)->done);
}

void check_flush_dependency(workqueue *target, work_item *target_work, bool from_cancel)
{
	// The checks below only warn. A flusher that memory reclaim relies on could wait for ever on a
	// queue without WQ_MEM_RECLAIM, whose items may need memory to make progress. Cancels are
	// exempt.
	if (from_cancel || (target->flags & WQ_MEM_RECLAIM))
		return;
	void *fn = target_work ? reinterpret_cast<void *>(target_work->func) : nullptr;
	workqueue_worker *worker = workqueue_current_worker();
	WARN_ONCE(current->flags & 0x800,
		  "workqueue: PF_MEMALLOC task %d(%s) is flushing !WQ_MEM_RECLAIM %s:%ps",
		  current->pid, current->comm, target->name, fn);
	WARN_ONCE(worker && worker->current_pwq &&
		      (worker->current_pwq->wq->flags & (WQ_MEM_RECLAIM | WQ_LEGACY_QUEUE)) ==
			  WQ_MEM_RECLAIM,
		  "workqueue: WQ_MEM_RECLAIM %s:%ps is flushing !WQ_MEM_RECLAIM %s:%ps",
		  worker && worker->current_pwq ? worker->current_pwq->wq->name : "",
		  worker ? reinterpret_cast<void *>(worker->current_func) : nullptr, target->name,
		  fn);
}

// Places a barrier so that it runs right after the target. If the target is already running, the
// barrier goes to the front of that worker's scheduled list; otherwise it goes directly behind the
// queued target and is tied to it by the linked bit.
void insert_barrier(pool_workqueue *pwq, flush_barrier_item *barr, work_item *target,
		    workqueue_worker *worker)
{
	work_init(&barr->work, barrier_func);
	barr->work.data |= WORK_DATA_PENDING;
	completion_init(&barr->done);
	barr->task = current;
	list_head *head;
	u32 linked = 0;
	int color;
	if (worker) {
		head = worker->scheduled.next;
		color = worker->current_color;
	} else {
		head = target->entry.next;
		// The new barrier takes over the target's old linked bit. If the target already had
		// barrier A, inserting B gives target, B, A, with the bit set on the target and on B, so
		// that the chain stays whole when it is moved.
		linked = target->data & WORK_DATA_LINKED;
		color = work_color(target->data);
		target->data |= WORK_DATA_LINKED;
	}
	// Counting the barrier under the target's colour makes a queue flush wait for it as well. It
	// is marked inactive because it takes no active slot.
	pwq->in_flight_count[color]++;
	insert_work(pwq, &barr->work, head,
		    u32(color) << WORK_DATA_COLOR_SHIFT | WORK_DATA_INACTIVE | linked);
	(void)workqueue_kick_pool(pwq->pool);
}

bool flush_work_barrier(work_item *work, bool from_cancel)
{
	if (WARN_ON(!wq_online))
		return false;
	if (WARN_ON(!work->func))
		return false;
	flush_barrier_item barr;
	unsigned long flags = arch_local_irq_save();
	// Looks for something to wait for. A null pool, or an off-queue item that no worker of its
	// last pool is running, means there is nothing, and the result is false without sleeping.
	workqueue_worker_pool *pool = get_work_pool(work->data);
	if (!pool) {
		arch_local_irq_restore(flags);
		return false;
	}
	pool_workqueue *pwq = work_pwq(work->data);
	workqueue_worker *worker = nullptr;
	if (pwq) {
		if (pwq->pool != pool) {
			arch_local_irq_restore(flags);
			return false;
		}
	} else {
		worker = find_worker_executing_work(pool, work);
		if (!worker) {
			arch_local_irq_restore(flags);
			return false;
		}
		pwq = worker->current_pwq;
	}
	check_flush_dependency(pwq->wq, work, from_cancel);
	insert_barrier(pwq, &barr, work, worker);
	arch_local_irq_restore(flags);

	if (from_cancel && (work->data & WORK_DATA_OFFQ_BH) && !work_pwq(work->data)) {
		/* A bottom-half item finishes in soft-interrupt context: poll. */
		while (!completion_done(&barr.done))
			softirq_run_now();
	} else {
		wait_for_completion(&barr.done);
	}
	return true;
}

bool cancel_sync(work_item *work, unsigned cflags)
{
	// The item is disabled for the whole wait even if the caller asked for a plain cancel. An item
	// that queues itself again from its own function is then refused by queue_work_on, and the
	// wait can end. The extra count is taken back by work_enable below.
	bool ret = cancel_grabbed(work, cflags | CANCEL_DISABLE);
	if (wq_online)
		(void)flush_work_barrier(work, true);
	if (!(cflags & CANCEL_DISABLE))
		(void)work_enable(work);
	return ret;
}

/* Processing one item on a worker (interrupts off on entry and exit). */
void process_one_work(workqueue_worker *worker, work_item *work)
{
	pool_workqueue *pwq = work_pwq(work->data);
	workqueue_worker_pool *pool = worker->pool;
	// A copy is kept because the item's function may free the item. After the call nothing reads
	// the item again; the release at the end works from this copy.
	u32 data = work->data;

	// Entered while interrupts are still off, so that queueing, flushing and assign_work find the
	// worker from the moment the item leaves the list.
	hash_list_add_head(&worker->hentry, &pool->busy_hash[busy_hash_of(work)]);
	worker->current_work = work;
	worker->current_func = work->func;
	worker->current_pwq = pwq;
	if (worker->task)
		worker->current_runtime_mark = worker->task->se.sum_exec_runtime;
	worker->current_at = jiffies;
	worker->current_color = work_color(data);
	(void)strscpy(worker->desc, pwq->wq->name);

	list_del_init(&work->entry);
	// A worker on a CPU-heavy queue is taken out of concurrency management for this item, so the
	// kick that follows can start another worker for the remaining items.
	if (pwq->wq->flags & WQ_CPU_HEAVY)
		worker_set_flags(worker, WORKER_STATE_CPU_HEAVY);
	(void)workqueue_kick_pool(pool);
	// Clearing the pending bit before the call lets the item be queued again while it runs, even
	// by its own function. The pool id stays behind so that the running instance can be found.
	work->data = offq_data(unsigned(pool->id), 0, pool_offq_bits(pool));
	pwq->stats[PWQ_STAT_STARTED]++;

	arch_local_irq_enable();
	worker->current_func(work);
	// Checked for thread workers only; a bottom-half worker has no task and runs inside a soft
	// interrupt, where the count is not zero anyway.
	if (worker->task && preempt_count()) {
		_printk(KERN_ERR "BUG: workqueue leaked atomic, lock or RCU: %s[%d]\n     "
				 "preempt=0x%08x lock=%d->%d RCU=%d->%d workfn=%ps\n",
			current->comm, current->pid, unsigned(preempt_count()), 0, 0, 0, 0,
			reinterpret_cast<void *>(worker->current_func));
	}
	arch_local_irq_disable();

	pwq->stats[PWQ_STAT_COMPLETED]++;
	// Undoes the flag whether it came from the queue's type or from the tick hook during the item.
	worker_clr_flags(worker, WORKER_STATE_CPU_HEAVY);
	worker->last_func = worker->current_func;
	hash_list_del_init(&worker->hentry);
	worker->current_work = nullptr;
	worker->current_func = nullptr;
	worker->current_pwq = nullptr;
	worker->current_color = WORKER_COLOR_IDLE;
	// Comes after the worker's fields are reset, since it may start another item or wake a
	// flusher.
	pwq_release_in_flight(pwq, data);
}

void process_scheduled_works(workqueue_worker *worker)
{
	bool first = true;
	work_item *work;
	// The head is read afresh on each pass, as barriers and colliding items may be added to the
	// scheduled list while an item runs.
	while ((work = list_first_entry_or_null(&worker->scheduled, work_item, entry))) {
		if (first) {
			worker->pool->watchdog_ts = jiffies;
			first = false;
		}
		process_one_work(worker, work);
	}
}

// Claims an item and its barriers for a worker. If another worker of the pool is still running the
// same item, it goes to that worker's scheduled list and runs there afterwards, so it never
// overlaps itself. False tells the caller that it has nothing to run.
bool assign_work(work_item *work, workqueue_worker *worker)
{
	workqueue_worker *collision = find_worker_executing_work(worker->pool, work);
	if (collision) {
		move_linked_works(work, &collision->scheduled);
		return false;
	}
	move_linked_works(work, &worker->scheduled);
	return true;
}

void maybe_create_worker(workqueue_worker_pool *pool, unsigned long *flags)
{
	do {
		// Creating a worker allocates and may sleep, so the lock is dropped. The mayday timer is
		// set first: if creation takes longer than 10 jiffies, the rescuers are called in. The
		// need is tested again under the lock, since the idle workers may have changed meanwhile.
		pool_unlock(pool, *flags);
		(void)mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INITIAL_TIMEOUT);
		for (;;) {
			if (workqueue_pool_create_worker(pool) || !need_to_create_worker(pool))
				break;
			store_once(current->run_state, u32(TASK_INTERRUPTIBLE));
			(void)schedule_timeout(CREATE_COOLDOWN);
			if (!need_to_create_worker(pool))
				break;
		}
		(void)timer_delete_sync(&pool->mayday_timer);
		*flags = pool_lock(pool);
	} while (need_to_create_worker(pool));
}

bool manage_workers(workqueue_worker *worker, unsigned long *flags)
{
	workqueue_worker_pool *pool = worker->pool;
	// One manager per pool. False tells the second worker to get on with the items itself, while
	// true means the lock was dropped and the caller has to test the pool again.
	if (pool->flags & POOL_FLAG_MANAGING)
		return false;
	pool->flags |= POOL_FLAG_MANAGING;
	pool->manager = worker;
	maybe_create_worker(pool, flags);
	pool->manager = nullptr;
	pool->flags &= ~POOL_FLAG_MANAGING;
	return true;
}

int worker_thread(void *arg)
{
	auto *worker = static_cast<workqueue_worker *>(arg);
	workqueue_worker_pool *pool = worker->pool;
	current->flags |= TASK_FLAG_WORKER;
	for (;;) {
		unsigned long flags = pool_lock(pool);
		// set_worker_dying has already taken this worker out of the counts and off the idle list,
		// so worker_leave_idle must not run for it. The id is returned here, and the worker itself
		// is freed by reap_dying_workers after the thread has ended.
		if (worker->flags & WORKER_STATE_DYING) {
			pool_unlock(pool, flags);
			current->flags &= ~TASK_FLAG_WORKER;
			worker_id_free(pool, worker->id);
			return 0;
		}
		worker_leave_idle(worker);
		for (;;) {
			if (!need_more_worker(pool))
				break;
			// Before starting on items, a worker sees to it that another one is idle. Without that
			// reserve, nobody could be woken if this worker blocked in an item.
			if (!may_start_working(pool) && manage_workers(worker, &flags))
				continue;
			worker_clr_flags(worker, WORKER_STATE_PREPARING | WORKER_STATE_REBOUND);
			do {
				work_item *work =
				    list_first_entry(&pool->worklist, work_item, entry);
				if (assign_work(work, worker))
					process_scheduled_works(worker);
			} while (keep_working(pool));
			worker_set_flags(worker, WORKER_STATE_PREPARING);
			break;
		}
		worker_enter_idle(worker);
		// The sleeping state is set before the lock is released. A wake-up that arrives between
		// the unlock and schedule() then sets the task running again and is not lost.
		store_once(current->run_state, u32(TASK_IDLE));
		pool_unlock(pool, flags);
		schedule();
	}
}

void send_mayday(pool_workqueue *pwq)
{
	workqueue *wq = pwq->wq;
	// A node already on the list means a request is outstanding, so one entry stands for all
	// waiting items of the link. The reference taken below is dropped by the rescuer.
	if (!wq->rescuer || !list_empty(&pwq->mayday_node))
		return;
	pwq->refcnt++;
	list_add_tail(&pwq->mayday_node, &wq->maydays);
	(void)wake_up_process(wq->rescuer->task);
	pwq->stats[PWQ_STAT_MAYDAY]++;
}

void pool_mayday_timeout(timer_list *t)
{
	auto *pool = record_of(t, workqueue_worker_pool, mayday_timer);
	unsigned long flags = pool_lock(pool);
	// The timer repeats every 100 jiffies until maybe_create_worker deletes it, so items that
	// arrive during a long shortage also get their rescuer called.
	if (need_to_create_worker(pool)) {
		work_item *work;
		list_for_each_entry(work, &pool->worklist,
				    entry) if (pool_workqueue *pwq = work_pwq(work->data))
		    send_mayday(pwq);
	}
	pool_unlock(pool, flags);
	(void)mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INTERVAL);
}

void idle_worker_timeout(timer_list *t)
{
	auto *pool = record_of(t, workqueue_worker_pool, idle_timer);
	unsigned long flags = pool_lock(pool);
	bool cull = false;
	// The tail has been idle longest; if its time is not up, nobody's is, and the timer is moved
	// to that moment. Ending threads means sleeping, which a timer function cannot do, so the cull
	// itself is queued as a work item.
	if (too_many_workers(pool)) {
		auto *worker = list_last_entry(&pool->idle_list, workqueue_worker, entry);
		unsigned long expires = worker->last_active + IDLE_WORKER_TIMEOUT;
		if (time_before(jiffies, expires))
			(void)mod_timer(&pool->idle_timer, expires);
		else
			cull = true;
	}
	pool_unlock(pool, flags);
	if (cull)
		(void)queue_work(system_dfl_wq, &pool->idle_cull_work);
}

// The worker must be idle and the pool lock held, since both counts are lowered. Moving it to the
// caller's list keeps workqueue_kick_pool from choosing it.
void set_worker_dying(workqueue_worker *worker, list_head *list)
{
	workqueue_worker_pool *pool = worker->pool;
	worker->flags |= WORKER_STATE_DYING;
	pool->worker_count--;
	pool->idle_count--;
	list_move(&worker->entry, list);
	list_del_init(&worker->node);
}

// Runs without the pool lock, because stopping a thread waits for it to end and the thread takes
// that lock to see its dying flag. The worker may be freed only after that.
void reap_dying_workers(list_head *list)
{
	workqueue_worker *worker, *tmp;
	list_for_each_entry_safe(worker, tmp, list, entry)
	{
		list_del_init(&worker->entry);
		(void)kthread_stop_put(worker->task);
		kfree(worker);
	}
}

void idle_cull_fn(work_item *work)
{
	auto *pool = record_of(work, workqueue_worker_pool, idle_cull_work);
	LIST_HEAD(cull);
	mutex_lock(&wq_attach_mutex);
	unsigned long flags = pool_lock(pool);
	// Tested again from the start, as workers may have become busy between the timer and this
	// item.
	while (too_many_workers(pool)) {
		auto *worker = list_last_entry(&pool->idle_list, workqueue_worker, entry);
		unsigned long expires = worker->last_active + IDLE_WORKER_TIMEOUT;
		if (time_before(jiffies, expires)) {
			(void)mod_timer(&pool->idle_timer, expires);
			break;
		}
		set_worker_dying(worker, &cull);
	}
	pool_unlock(pool, flags);
	mutex_unlock(&wq_attach_mutex);
	reap_dying_workers(&cull);
}

} // namespace

extern "C" {

// Call with interrupts off. The chosen worker stays on the idle list until it runs and leaves by
// itself, so several kicks in a row may wake the same one.
bool workqueue_kick_pool(workqueue_worker_pool *pool)
{
	if (!need_more_worker(pool))
		return false;
	if (pool->flags & POOL_FLAG_BH) {
		// The choice matches workqueue_bh_run: a pool with a negative nice value runs from the
		// high soft interrupt, the other from the tasklet one.
		softirq_raise_irqs_off(pool->attrs.nice < 0 ? HI_SOFTIRQ : TASKLET_SOFTIRQ);
		return true;
	}
	workqueue_worker *worker =
	    list_first_entry_or_null(&pool->idle_list, workqueue_worker, entry);
	if (!worker)
		return false;
	(void)wake_up_process(worker->task);
	return true;
}

bool pwq_activate_first_inactive(pool_workqueue *pwq, bool fill)
{
	work_item *work = list_first_entry_or_null(&pwq->inactive_works, work_item, entry);
	if (work && pwq_take_active_slot(pwq, fill)) {
		pwq_activate_work(pwq, work);
		return true;
	}
	return false;
}

void workqueue_pool_init(workqueue_worker_pool *pool)
{
	*pool = {};
	pool->cpu = -1;
	pool->node = -1;
	pool->id = -1;
	// While this flag is set, workqueue_pool_create_worker marks new workers as unbound.
	pool->flags = POOL_FLAG_DETACHED;
	pool->watchdog_ts = jiffies;
	INIT_LIST_HEAD(&pool->worklist);
	INIT_LIST_HEAD(&pool->idle_list);
	INIT_LIST_HEAD(&pool->workers);
	INIT_LIST_HEAD(&pool->hash_link);
	timer_setup(&pool->idle_timer, idle_worker_timeout, TIMER_DEFERRABLE);
	timer_setup(&pool->mayday_timer, pool_mayday_timeout, 0);
	work_init(&pool->idle_cull_work, idle_cull_fn);
	pool->refcnt = 1;
}

workqueue_worker *workqueue_worker_alloc(void)
{
	auto *worker =
	    static_cast<workqueue_worker *>(kzalloc(sizeof(workqueue_worker), GFP_KERNEL));
	if (!worker)
		return nullptr;
	INIT_LIST_HEAD(&worker->entry);
	INIT_LIST_HEAD(&worker->scheduled);
	INIT_LIST_HEAD(&worker->node);
	// Stored directly and not through worker_set_flags, which would reach for the worker's pool;
	// that is still null here, and the worker has not been counted as running.
	worker->flags = WORKER_STATE_PREPARING;
	worker->current_color = WORKER_COLOR_IDLE;
	return worker;
}

// Allocates an id, the worker and, except for bottom-half pools, a thread. A failure undoes the
// earlier steps and returns null. It can sleep, so the pool lock must not be held.
workqueue_worker *workqueue_pool_create_worker(workqueue_worker_pool *pool)
{
	int id = worker_id_alloc(pool);
	if (id < 0) {
		printk_once(KERN_ERR "workqueue: Failed to allocate a worker ID: %pe\n",
			    error_ptr<void>(id));
		return nullptr;
	}
	workqueue_worker *worker = workqueue_worker_alloc();
	if (!worker) {
		printk_once(KERN_ERR "workqueue: Failed to allocate a worker\n");
		worker_id_free(pool, id);
		return nullptr;
	}
	worker->id = id;
	worker->pool = pool;
	if (!(pool->flags & POOL_FLAG_BH)) {
		char name[WQ_NAME_LEN];
		// Worker 3 of CPU 0 is named "kworker/0:3", with an H added if the nice value is negative;
		// worker 2 of unbound pool 8 is "kworker/u8:2".
		if (pool->cpu >= 0)
			(void)snprintf(name, sizeof(name), "kworker/%d:%d%s", pool->cpu, id,
				       pool->attrs.nice < 0 ? "H" : "");
		else
			(void)snprintf(name, sizeof(name), "kworker/u%d:%d", pool->id, id);
		task_struct *t =
		    kthread_create_on_node(worker_thread, worker, pool->node, "%s", name);
		if (is_error_ptr(t)) {
			int err = int(ptr_error(t));
			if (err == -EINTR)
				_printk(KERN_ERR
					"workqueue: Interrupted when creating a worker thread "
					"\"%s\"\n",
					name);
			else
				printk_once(KERN_ERR
					    "workqueue: Failed to create a worker thread: %pe\n",
					    t);
			worker_id_free(pool, id);
			kfree(worker);
			return nullptr;
		}
		worker->task = t;
		set_user_nice(t, pool->attrs.nice);
		/* A strict unbound pool keeps to its pod, any other to its CPU mask. */
		const u32 mask =
		    u32(pool->cpu < 0 && pool->attrs.affn_strict ? pool->attrs.pod_cpumask
								 : pool->attrs.cpumask);
		if (mask)
			kthread_bind_cpu_mask(t, &mask);
	}
	mutex_lock(&wq_attach_mutex);
	if (pool->flags & POOL_FLAG_DETACHED)
		worker->flags |= WORKER_STATE_UNBOUND;
	list_add_tail(&worker->node, &pool->workers);
	mutex_unlock(&wq_attach_mutex);

	unsigned long flags = pool_lock(pool);
	pool->worker_count++;
	// The worker is made idle before its first wake-up because worker_thread begins by leaving the
	// idle state. The other way round, the warning in worker_leave_idle would fire.
	worker_enter_idle(worker);
	if (worker->task)
		(void)wake_up_process(worker->task);
	pool_unlock(pool, flags);
	return worker;
}

void workqueue_pool_release_workers(workqueue_worker_pool *pool)
{
	LIST_HEAD(cull);
	mutex_lock(&wq_attach_mutex);
	unsigned long flags = pool_lock(pool);
	workqueue_worker *worker;
	// Takes all idle workers regardless of how long they have been idle. A busy worker or a
	// leftover item shows up in the warning below, so the pool should be quiet before this call.
	while ((worker = list_first_entry_or_null(&pool->idle_list, workqueue_worker, entry)))
		set_worker_dying(worker, &cull);
	WARN_ON(pool->worker_count || !list_empty(&pool->worklist));
	pool_unlock(pool, flags);
	mutex_unlock(&wq_attach_mutex);
	reap_dying_workers(&cull);
	(void)timer_delete_sync(&pool->idle_timer);
	(void)timer_delete_sync(&pool->mayday_timer);
	(void)cancel_work_sync(&pool->idle_cull_work);
}

int workqueue_rescuer_main(void *arg)
{
	auto *rescuer = static_cast<workqueue_worker *>(arg);
	workqueue *wq = rescuer->rescue_wq;
	current->flags |= TASK_FLAG_WORKER;
	for (;;) {
		store_once(current->run_state, u32(TASK_IDLE));
		// Read before the requests are served: those already listed when the stop was asked for
		// are handled in this pass, and the thread returns afterwards.
		bool should_stop = kthread_should_stop();
		unsigned long flags = arch_local_irq_save();
		pool_workqueue *pwq;
		while (
		    (pwq = list_first_entry_or_null(&wq->maydays, pool_workqueue, mayday_node))) {
			workqueue_worker_pool *pool = pwq->pool;
			store_once(current->run_state, u32(TASK_RUNNING));
			// Removed before the items are processed, so that send_mayday can list the link again
			// in the meantime.
			list_del_init(&pwq->mayday_node);
			rescuer->pool = pool;
			unsigned done = 0;
			work_item *work, *n;
			list_for_each_entry_safe(work, n, &pool->worklist, entry)
			{
				if (work_pwq(work->data) != pwq || !assign_work(work, rescuer))
					continue;
				pwq->stats[PWQ_STAT_RESCUED]++;
				process_scheduled_works(rescuer);
				if (++done > RESCUER_BATCH)
					break;
				// Interrupts were on while the item ran, so the successor saved by the loop may
				// have left the list. The walk restarts at the first entry; if the list is now
				// empty, that is the head itself and the loop ends.
				n = list_first_entry(&pool->worklist, work_item, entry);
			}
			(void)workqueue_kick_pool(pool);
			// Drops the reference taken by send_mayday.
			put_pwq(pwq);
			rescuer->pool = nullptr;
		}
		arch_local_irq_restore(flags);
		if (should_stop) {
			store_once(current->run_state, u32(TASK_RUNNING));
			current->flags &= ~TASK_FLAG_WORKER;
			return 0;
		}
		WARN_ON_ONCE(!(rescuer->flags & WORKER_STATE_NOT_RUNNING));
		schedule();
	}
}

void delayed_work_init(delayed_work_item *dwork, work_func f)
{
	work_init(&dwork->work, f);
	timer_setup(&dwork->timer, delayed_work_timer_fn, TIMER_IRQSAFE);
	dwork->wq = nullptr;
	dwork->cpu = 0;
}

bool queue_work_on(int cpu, workqueue *wq, work_item *work)
{
	unsigned long flags = arch_local_irq_save();
	bool ret = false;
	if (!test_and_set_pending(work)) {
		// A disabled item is refused: the pending bit just taken is given back and the result is
		// false, the same as for an item that was already pending.
		if (!work_pwq(work->data) && offq_disable(work->data)) {
			work->data &= ~WORK_DATA_PENDING;
		} else {
			workqueue_queue_item(cpu, wq, work);
			ret = true;
		}
	}
	arch_local_irq_restore(flags);
	return ret;
}

bool queue_work_on_node(int node, workqueue *wq, work_item *work)
{
	WARN_ON_ONCE(!(wq->flags & WQ_UNBOUND));
	return queue_work_on(node < 0 ? WORK_CPU_UNBOUND : 0, wq, work);
}

void delayed_work_timer_fn(timer_list *timer)
{
	auto *dwork = record_of(timer, delayed_work_item, timer);
	unsigned long flags = arch_local_irq_save();
	// The pending bit has been held since the timer was armed, so the item is queued without
	// testing it again.
	workqueue_queue_item(dwork->cpu, dwork->wq, &dwork->work);
	arch_local_irq_restore(flags);
}

static void workqueue_arm_delayed(int cpu, workqueue *wq, delayed_work_item *dwork,
				  unsigned long delay)
{
	timer_list *timer = &dwork->timer;
	if (WARN_ON_ONCE(timer->function != delayed_work_timer_fn) ||
	    WARN_ON_ONCE(timer_pending(timer)) || WARN_ON_ONCE(!list_empty(&dwork->work.entry)))
		return;
	// A delay of zero queues at once and never touches the timer.
	if (!delay) {
		workqueue_queue_item(cpu, wq, &dwork->work);
		return;
	}
	// Queue and CPU are stored for the timer function and for flush_delayed_work, which queue the
	// item later without being told where.
	dwork->wq = wq;
	dwork->cpu = cpu;
	timer->expires = u32(jiffies + delay);
	if (cpu != WORK_CPU_UNBOUND) {
		timer_add_on_cpu(timer, cpu);
	} else {
		timer->flags &= ~TIMER_PINNED;
		add_timer(timer);
	}
}

bool queue_delayed_work_on(int cpu, workqueue *wq, delayed_work_item *dwork, unsigned long delay)
{
	unsigned long flags = arch_local_irq_save();
	bool ret = false;
	work_item *work = &dwork->work;
	if (!test_and_set_pending(work)) {
		if (!work_pwq(work->data) && offq_disable(work->data)) {
			work->data &= ~WORK_DATA_PENDING;
		} else {
			workqueue_arm_delayed(cpu, wq, dwork, delay);
			ret = true;
		}
	}
	arch_local_irq_restore(flags);
	return ret;
}

bool mod_delayed_work_on(int cpu, workqueue *wq, delayed_work_item *dwork, unsigned long delay)
{
	unsigned long flags;
	// Afterwards the pending bit is held whether the item was idle, waiting on its timer or
	// queued, so it can be armed anew. The result tells whether it had been pending before.
	int ret = grab_pending_wait(&dwork->work, CANCEL_DELAYED, &flags);
	unsigned disable = work_pwq(dwork->work.data) ? 0 : offq_disable(dwork->work.data);
	if (disable)
		offq_store(&dwork->work, disable, false);
	else
		workqueue_arm_delayed(cpu, wq, dwork, delay);
	arch_local_irq_restore(flags);
	return ret;
}

static void rcu_work_fn(rcu_callback *rcu)
{
	auto *rwork = record_of(rcu, rcu_work_item, rcu);
	unsigned long flags = arch_local_irq_save();
	workqueue_queue_item(WORK_CPU_UNBOUND, rwork->wq, &rwork->work);
	arch_local_irq_restore(flags);
}

bool queue_work_after_rcu(workqueue *wq, rcu_work_item *rwork)
{
	unsigned long flags = arch_local_irq_save();
	bool ret = false;
	// The bit is taken before the grace period starts, so a second call during that time returns
	// false and does not register the callback twice.
	if (!test_and_set_pending(&rwork->work)) {
		rwork->wq = wq;
		call_rcu(&rwork->rcu, rcu_work_fn);
		ret = true;
	}
	arch_local_irq_restore(flags);
	return ret;
}

// With one CPU a single item does. It lives on this stack frame, so the flush has to finish before
// the function returns.
int queue_work_on_each_cpu(work_func func)
{
	work_item work;
	work_init(&work, func);
	(void)queue_work_on(0, system_percpu_wq, &work);
	(void)flush_work(&work);
	return 0;
}

bool cancel_work(work_item *work)
{
	return cancel_grabbed(work, 0);
}

bool cancel_delayed_work(delayed_work_item *dwork)
{
	return cancel_grabbed(&dwork->work, CANCEL_DELAYED);
}

bool disable_work(work_item *work)
{
	return cancel_grabbed(work, CANCEL_DISABLE);
}

bool disable_delayed_work(delayed_work_item *dwork)
{
	return cancel_grabbed(&dwork->work, CANCEL_DELAYED | CANCEL_DISABLE);
}

bool cancel_work_sync(work_item *work)
{
	return cancel_sync(work, 0);
}

bool cancel_delayed_work_sync(delayed_work_item *dwork)
{
	return cancel_sync(&dwork->work, CANCEL_DELAYED);
}

bool disable_work_sync(work_item *work)
{
	return cancel_sync(work, CANCEL_DISABLE);
}

bool disable_delayed_work_sync(delayed_work_item *dwork)
{
	return cancel_sync(&dwork->work, CANCEL_DELAYED | CANCEL_DISABLE);
}

bool work_enable(work_item *work)
{
	unsigned long flags;
	(void)grab_pending_wait(work, 0, &flags);
	// Each disable needs its own enable. After two disables the first call leaves 1 and returns
	// false, the second leaves 0 and returns true. A count already at zero stays there with a
	// warning.
	unsigned disable = work_pwq(work->data) ? 0 : offq_disable(work->data);
	if (disable)
		disable--;
	else
		WARN_ONCE(1, "workqueue: work disable count underflowed\n");
	offq_store(work, disable, false);
	arch_local_irq_restore(flags);
	return !disable;
}

bool enable_delayed_work(delayed_work_item *dwork)
{
	return work_enable(&dwork->work);
}

bool flush_work(work_item *work)
{
	return flush_work_barrier(work, false);
}

bool flush_delayed_work(delayed_work_item *dwork)
{
	unsigned long flags = arch_local_irq_save();
	// An armed timer is cut short and the item queued now, so the wait covers its run and not the
	// rest of the delay.
	if (timer_delete(&dwork->timer))
		workqueue_queue_item(dwork->cpu, dwork->wq, &dwork->work);
	arch_local_irq_restore(flags);
	return flush_work(&dwork->work);
}

unsigned work_busy(work_item *work)
{
	// Bit 0 stands for pending and bit 1 for running; an item queued again while it runs gives 3.
	// The answer may be out of date as soon as interrupts are restored.
	unsigned ret = 0;
	unsigned long flags = arch_local_irq_save();
	if (work->data & WORK_DATA_PENDING)
		ret |= 1;
	workqueue_worker_pool *pool = get_work_pool(work->data);
	if (pool && find_worker_executing_work(pool, work))
		ret |= 2;
	arch_local_irq_restore(flags);
	return ret;
}

workqueue_worker *workqueue_current_worker(void)
{
	// In an interrupt, current is just the task that was interrupted, so its worker says nothing
	// about the caller.
	if (preempt_count() & PCOUNT_IN_INTERRUPT)
		return nullptr;
	task_struct *t = current;
	if (!(t->flags & TASK_FLAG_WORKER))
		return nullptr;
	return static_cast<workqueue_worker *>(kthread_thread_data(t));
}

work_item *current_work(void)
{
	workqueue_worker *worker = workqueue_current_worker();
	return worker ? worker->current_work : nullptr;
}

bool workqueue_current_is_rescuer(void)
{
	workqueue_worker *worker = workqueue_current_worker();
	return worker && worker->rescue_wq;
}

void work_set_description(const char *fmt, ...)
{
	workqueue_worker *worker = workqueue_current_worker();
	if (!worker)
		return;
	va_list args;
	// The text lasts for the current item: process_one_work sets it back to the queue's name when
	// the next one starts.
	va_start(args, fmt);
	(void)vsnprintf_clamped(worker->desc, sizeof(worker->desc), fmt, args);
	va_end(args);
}

// Counts a blocking worker out and wakes another if items wait. The count is lowered before the
// kick, because the kick does nothing while a worker is running. The sleeping mark stops the same
// worker from being counted out twice.
void workqueue_worker_sleep_hook(task_struct *task)
{
	auto *worker = static_cast<workqueue_worker *>(kthread_thread_data(task));
	if (!worker || (worker->flags & WORKER_STATE_NOT_RUNNING) || worker->sleeping)
		return;
	workqueue_worker_pool *pool = worker->pool;
	if (!pool)
		return;
	unsigned long flags = pool_lock(pool);
	worker->sleeping = true;
	pool->running_count--;
	if (workqueue_kick_pool(pool) && worker->current_pwq)
		worker->current_pwq->stats[PWQ_STAT_CM_WAKEUP]++;
	pool_unlock(pool, flags);
}

void workqueue_worker_wake_hook(task_struct *task)
{
	auto *worker = static_cast<workqueue_worker *>(kthread_thread_data(task));
	if (!worker || !worker->sleeping)
		return;
	unsigned long flags = arch_local_irq_save();
	if (!(worker->flags & WORKER_STATE_NOT_RUNNING))
		worker->pool->running_count++;
	// The runtime mark restarts here, so the CPU-heavy test measures the time used since the last
	// sleep and not since the item began.
	worker->current_runtime_mark = task->se.sum_exec_runtime;
	worker->sleeping = false;
	arch_local_irq_restore(flags);
}

void workqueue_worker_tick_hook(task_struct *task)
{
	auto *worker = static_cast<workqueue_worker *>(kthread_thread_data(task));
	if (!worker || !worker->current_pwq)
		return;
	pool_workqueue *pwq = worker->current_pwq;
	pwq->stats[PWQ_STAT_CPU_TIME] += 1000;
	if (!wq_cpu_heavy_thresh_us || (worker->flags & WORKER_STATE_NOT_RUNNING) ||
	    worker->sleeping)
		return;
	// Runtime is in nanoseconds and the threshold in microseconds: a threshold of 10000 is reached
	// at 10,000,000 ns.
	if (task->se.sum_exec_runtime - worker->current_runtime_mark <
	    u64(wq_cpu_heavy_thresh_us) * 1000)
		return;
	unsigned long flags = pool_lock(worker->pool);
	// A worker that has used the CPU this long no longer counts as running, so the kick can start
	// another one beside it. process_one_work clears the flag when the item ends.
	worker_set_flags(worker, WORKER_STATE_CPU_HEAVY);
	pwq->stats[PWQ_STAT_CPU_HEAVY]++;
	if (workqueue_kick_pool(worker->pool))
		pwq->stats[PWQ_STAT_CM_WAKEUP]++;
	pool_unlock(worker->pool, flags);
}

// Runs a bottom-half pool's items within limits: at most 10 rounds, and no new round once 2
// jiffies have passed. What is left raises the soft interrupt again through the final kick, so 25
// short, unlinked items take three runs of 10, 10 and 5.
void workqueue_bh_run(bool high)
{
	workqueue_worker_pool *pool = &wq_bh_pools[high ? 1 : 0];
	workqueue_worker *worker = pool->bh_worker;
	if (!worker)
		return;
	unsigned long flags = pool_lock(pool);
	worker_leave_idle(worker);
	if (need_more_worker(pool)) {
		worker_clr_flags(worker, WORKER_STATE_PREPARING | WORKER_STATE_REBOUND);
		unsigned long end = jiffies + BH_MAX_JIFFIES;
		unsigned rounds = BH_MAX_ROUNDS;
		do {
			work_item *work = list_first_entry(&pool->worklist, work_item, entry);
			if (assign_work(work, worker))
				process_scheduled_works(worker);
		} while (keep_working(pool) && --rounds && time_before(jiffies, end));
		// The worker has to stop counting as running before the final kick, which would otherwise
		// find a running worker and leave the remaining items waiting.
		worker_set_flags(worker, WORKER_STATE_PREPARING);
	}
	worker_enter_idle(worker);
	(void)workqueue_kick_pool(pool);
	pool_unlock(pool, flags);
}

#ifdef NORVA_HOSTED_KERNEL
/*
 * Host builds start no worker threads. A test that lets its work run as the
 * workers would calls this: each pool's ready items run on the calling
 * task through a worker made for the call, up to `limit` items in all; the
 * number run. Items queued meanwhile run in the same call.
 */
unsigned workqueue_host_run_ready(unsigned limit)
{
	unsigned ran = 0;
	for (workqueue_worker_pool *pool : worker_pool_ids) {
		if (!pool || (pool->flags & POOL_FLAG_BH))
			continue;
		unsigned long flags = pool_lock(pool);
		if (list_empty(&pool->worklist)) {
			pool_unlock(pool, flags);
			continue;
		}
		pool_unlock(pool, flags);
		workqueue_worker *worker = workqueue_worker_alloc();
		if (!worker)
			return ran;
		// The pool must be set before the flags are cleared, since worker_clr_flags raises that
		// pool's running count.
		worker->pool = pool;
		worker->id = -1;
		flags = pool_lock(pool);
		/* Running, never idle: no wake-up looks for its (absent) thread. */
		worker_clr_flags(worker, WORKER_STATE_PREPARING | WORKER_STATE_REBOUND);
		while (!list_empty(&pool->worklist) && ran < limit) {
			work_item *work = list_first_entry(&pool->worklist, work_item, entry);
			if (assign_work(work, worker))
				process_scheduled_works(worker);
			ran++;
		}
		worker_set_flags(worker, WORKER_STATE_PREPARING);
		pool_unlock(pool, flags);
		kfree(worker);
	}
	return ran;
}
#endif

void workqueue_print_worker_info(const char *log_lvl, task_struct *task)
{
	if (!(task->flags & TASK_FLAG_WORKER))
		return;
	auto *worker = static_cast<workqueue_worker *>(kthread_thread_data(task));
	if (!worker)
		return;
	work_func fn = worker->current_func;
	pool_workqueue *pwq = worker->current_pwq;
	const char *name = pwq ? pwq->wq->name : "";
	if (!fn && !name[0] && !worker->desc[0])
		return;
	_printk("%sWorkqueue: %s %ps", log_lvl, name, reinterpret_cast<void *>(fn));
	// The description starts out as the queue's name, so it is printed only if the item has set
	// its own.
	if (strcmp(name, worker->desc))
		_printk(KERN_CONT " (%s)", worker->desc);
	_printk(KERN_CONT "\n");
}
}

namespace
{

/*
 * Prepares the links for a flush: those with items of flush_color wait
 * (when flush_color >= 0), and all move to work_color (when >= 0).
 * Whether any link must be waited for.
 */
bool flush_prep_pwqs(workqueue *wq, int flush_color, int work_color)
{
	bool wait = false;
	// The count starts at 1 so that a link finishing early cannot complete the flush while others
	// are still being looked at. With two busy links it goes 1, 2, 3, and then back to 2 when the
	// extra one is dropped below. With none it reaches zero there, and the first flusher is
	// completed at once.
	if (flush_color >= 0)
		atomic_set(&wq->nr_pwqs_to_flush, 1);
	pool_workqueue *pwq;
	list_for_each_entry(pwq, &wq->pwqs, pwqs_node)
	{
		unsigned long flags = pool_lock(pwq->pool);
		if (flush_color >= 0 && pwq->in_flight_count[flush_color]) {
			pwq->flush_color = flush_color;
			atomic_inc(&wq->nr_pwqs_to_flush);
			wait = true;
		}
		if (work_color >= 0)
			pwq->work_color = work_color;
		pool_unlock(pwq->pool, flags);
	}
	if (flush_color >= 0 && atomic_dec_and_test(&wq->nr_pwqs_to_flush))
		complete(&wq->first_flusher->done);
	return wait;
}

int next_color(int color)
{
	return (color + 1) % WORK_NR_COLORS;
}

} // namespace

extern "C" {

int workqueue_barrier_waiter(work_item *work)
{
	// Tells a barrier from an ordinary item by its function, since only a barrier lies inside a
	// flush_barrier_item.
	if (work->func != barrier_func)
		return -1;
	return record_of(work, flush_barrier_item, work)->task->pid;
}

void __flush_workqueue(workqueue *wq)
{
	if (WARN_ON(!wq_online))
		return;
	workqueue_flusher self = {};
	INIT_LIST_HEAD(&self.list);
	self.flush_color = -1;
	completion_init(&self.done);

	mutex_lock(&wq->mutex);
	// The colours from flush_color up to work_color are in use. If the next one is flush_color
	// again, the ring is full and this flusher goes to the overflow list without a colour.
	int next = next_color(wq->work_color);
	if (next != wq->flush_color) {
		// The flusher takes the current colour and moves the queue on, so it waits for the items
		// queued so far and not for later ones.
		self.flush_color = wq->work_color;
		wq->work_color = next;
		if (!wq->first_flusher) {
			wq->first_flusher = &self;
			if (!flush_prep_pwqs(wq, wq->flush_color, wq->work_color)) {
				/* Nothing to flush: done at once. */
				wq->flush_color = next;
				wq->first_flusher = nullptr;
				mutex_unlock(&wq->mutex);
				return;
			}
		} else {
			list_add_tail(&self.list, &wq->flusher_queue);
			(void)flush_prep_pwqs(wq, -1, wq->work_color);
		}
	} else {
		/* Every colour is in use: wait for one to come free. */
		list_add_tail(&self.list, &wq->flusher_overflow);
	}
	check_flush_dependency(wq, nullptr, false);
	mutex_unlock(&wq->mutex);

	wait_for_completion(&self.done);
	// Most bookkeeping falls to the first flusher. The others were completed by it and return
	// here, unless they have been promoted to first flusher themselves.
	if (load_once(wq->first_flusher) != &self)
		return;

	mutex_lock(&wq->mutex);
	wq->first_flusher = nullptr;
	for (;;) {
		workqueue_flusher *f, *tmp;
		// Flushers waiting for the colour that has just finished are at the front of the queue, so
		// the walk stops at the first different colour.
		list_for_each_entry_safe(f, tmp, &wq->flusher_queue, list)
		{
			if (f->flush_color != wq->flush_color)
				break;
			list_del_init(&f->list);
			complete(&f->done);
		}
		wq->flush_color = next_color(wq->flush_color);
		// A colour has just come free. All overflowed flushers share the current one, and the
		// queue moves on to the next, which lets them wait as a single group.
		if (!list_empty(&wq->flusher_overflow)) {
			list_for_each_entry(f, &wq->flusher_overflow, list) f->flush_color =
			    wq->work_color;
			wq->work_color = next_color(wq->work_color);
			list_splice_tail_init(&wq->flusher_overflow, &wq->flusher_queue);
			(void)flush_prep_pwqs(wq, -1, wq->work_color);
		}
		if (list_empty(&wq->flusher_queue))
			break;
		f = list_first_entry(&wq->flusher_queue, workqueue_flusher, list);
		list_del_init(&f->list);
		wq->first_flusher = f;
		// True means the next flusher has links to wait for; it carries on the cascade when it
		// wakes, and this one is finished.
		if (flush_prep_pwqs(wq, wq->flush_color, -1))
			break;
		/* That colour was already done (f is completed): go on cascading. */
		wq->first_flusher = nullptr;
	}
	mutex_unlock(&wq->mutex);
}

void drain_workqueue(workqueue *wq)
{
	unsigned tries = 0;
	mutex_lock(&wq->mutex);
	// Overlapping drains are counted: the first sets the flag and the last one clears it.
	if (!wq->nr_drainers++)
		wq->flags |= WQ_STATE_DRAINING;
	mutex_unlock(&wq->mutex);
	for (;;) {
		// One flush may not be enough, because a running item is allowed to queue more items on a
		// draining queue. The loop goes on until a check finds all links empty, and leaves with
		// the mutex held for the count below.
		__flush_workqueue(wq);
		mutex_lock(&wq->mutex);
		bool busy = false;
		pool_workqueue *pwq;
		list_for_each_entry(pwq, &wq->pwqs, pwqs_node)
		{
			unsigned long flags = pool_lock(pwq->pool);
			busy |= pwq->active_items || !list_empty(&pwq->inactive_works);
			pool_unlock(pwq->pool, flags);
		}
		if (!busy)
			break;
		tries++;
		// Warns at try 10 and then at 100, 200 and so on up to 1000, after which it stays silent.
		if (tries == 10 || (tries % 100 == 0 && tries <= 1000))
			_printk(KERN_WARNING "workqueue %s: %s() isn't complete after %u tries\n",
				wq->name, "drain_workqueue", tries);
		mutex_unlock(&wq->mutex);
	}
	if (!--wq->nr_drainers)
		wq->flags &= ~WQ_STATE_DRAINING;
	mutex_unlock(&wq->mutex);
}
}
