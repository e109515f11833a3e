/*
 * Work queues, creation and start-up: queues and their links to pools,
 * the per-CPU, bottom-half and unbound pools, the system queues, max- and
 * min-active settings, freezing, and the per-queue attribute handlers.
 * On one CPU every affinity scope has one pod holding CPU 0, so unbound
 * pools differ only by nice: they are kept on one list and matched by it.
 */
#include <norva/bitmap.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/cpuhotplug.h>
#include <norva/jiffies.h>
#include <norva/kstrtox.h>
#include <norva/moduleparam.h>
#include <norva/kthread.h>
#include <norva/panic.h>
#include <norva/percpu.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>

#include <asm/current.h>
#include <asm/irqflags.h>

#include "workqueue_internal.h"

#include <stdarg.h>

extern "C" {
// Outermost of the two queue locks: wherever both are held here, it is taken before a queue's own
// mutex. Reversing that order in new code could deadlock against queue creation, freezing or an
// attribute change.
constinit mutex wq_pool_mutex = MUTEX_INIT(wq_pool_mutex);
constinit mutex wq_attach_mutex = MUTEX_INIT(wq_attach_mutex);
constinit list_head workqueues = LIST_HEAD_INIT(workqueues);
// While false, pools get no worker threads and queues no rescuers. workqueue_start_threads makes
// up for everything created until then and sets it last.
bool wq_online;
bool wq_freezing;
// While false, workqueue_adjust_max_active leaves the node limits at WQ_DFL_MIN_ACTIVE;
// workqueue_start_topology raises them.
bool wq_topology_ready;
workqueue_worker_pool *worker_pool_ids[WORKER_POOL_IDS];
workqueue_worker_pool wq_percpu_pools[2];
workqueue_worker_pool wq_bh_pools[2];
// All ones marks a threshold nobody has set; workqueue_start_threads replaces it with a computed
// default.
unsigned long wq_cpu_heavy_thresh_us = ~0ul;
bool wq_debug_force_rr_cpu;
bool wq_power_efficient;
unsigned wq_cache_shard_size = 8;
unsigned long wq_unbound_cpumask = 1, wq_requested_cpumask, wq_isolated_cpumask;
unsigned long wq_cmdline_cpumask; /* "workqueue.unbound_cpus=" (0: not given) */
int wq_default_affinity_scope = WQ_AFFN_CACHE;

workqueue *system_percpu_wq, *system_highpri_wq, *system_long_wq, *system_dfl_wq,
    *system_freezable_wq, *system_power_efficient_wq, *system_bh_wq;
/* The deprecated aliases and the internal system queues. */
workqueue *system_wq_alias, *system_unbound_wq_alias, *system_freezable_pwr_efficient_wq,
    *system_bh_highpri_wq, *system_dfl_long_wq;
}

namespace
{

constinit kmem_cache *pwq_cache;
constinit list_head unbound_pools = LIST_HEAD_INIT(unbound_pools);

// Hands out the lowest free slot of worker_pool_ids. Returns -ENOSPC with the pool untouched when
// all are taken.
int pool_id_alloc(workqueue_worker_pool *pool)
{
	for (int id = 0; id < WORKER_POOL_IDS; id++)
		if (!worker_pool_ids[id]) {
			worker_pool_ids[id] = pool;
			pool->id = id;
			return id;
		}
	return -ENOSPC;
}

/* Pools are shared by attributes: nice, strictness, pod mask, and the mask unless strict. */
bool pool_attrs_match(const unbound_pool_attrs *a, const unbound_pool_attrs *b)
{
	return a->nice == b->nice && a->affn_strict == b->affn_strict &&
	       a->pod_cpumask == b->pod_cpumask && (a->affn_strict || a->cpumask == b->cpumask);
}

// Returns a pool matching attrs with one more reference, or builds one; the caller holds
// wq_pool_mutex. A new pool is listed only once it has its ID and, when online, a worker, so a
// failure can free it without unlinking. Null means no memory, no free ID or no worker.
workqueue_worker_pool *unbound_pool_get(const unbound_pool_attrs *attrs)
{
	workqueue_worker_pool *pool;
	list_for_each_entry(pool, &unbound_pools,
			    hash_link) if (pool_attrs_match(&pool->attrs, attrs))
	{
		pool->refcnt++;
		return pool;
	}
	pool = static_cast<workqueue_worker_pool *>(kzalloc(sizeof(*pool), GFP_KERNEL));
	if (!pool)
		return nullptr;
	workqueue_pool_init(pool);
	pool->attrs = *attrs;
	pool->attrs.affn_scope = 7; /* a pool's own copy has no scope */
	// Neither scope nor ordering takes part in pool_attrs_match, so queues that differ only in
	// these share a pool.
	pool->attrs.ordered = 0;
	pool->node = 0;
	if (pool_id_alloc(pool) < 0) {
		kfree(pool);
		return nullptr;
	}
	// Before the queues are online the pool is listed without a worker; workqueue_start_threads
	// walks unbound_pools and gives it the first one.
	if (wq_online && wq_has_threads && !workqueue_pool_create_worker(pool)) {
		// The ID slot must be emptied before the pool is freed, or the map would keep a dangling
		// pointer that workqueue_show_busy follows.
		worker_pool_ids[pool->id] = nullptr;
		kfree(pool);
		return nullptr;
	}
	list_add_tail(&pool->hash_link, &unbound_pools);
	return pool;
}

// Links a queue to a pool and puts the link on the queue's list. The link takes over the pool
// reference the caller got; when null comes back, the caller still owns that reference and must
// drop it.
pool_workqueue *pwq_make(workqueue *wq, workqueue_worker_pool *pool)
{
	auto *pwq = static_cast<pool_workqueue *>(kmem_cache_zalloc(pwq_cache, GFP_KERNEL));
	if (!pwq)
		return nullptr;
	// A work item's data word stores this pointer with flags in its low 8 bits, and pwq_of masks
	// them off. A link at 0x12345610 would read back as 0x12345600, so the low byte must be zero.
	BUG_ON(reinterpret_cast<uintptr_t>(pwq) & 0xff);
	pwq->pool = pool;
	pwq->wq = wq;
	// Colours index in_flight_count from 0, so -1 can equal none of them.
	pwq->flush_color = -1;
	pwq->refcnt = 1;
	// A link added to a queue later in its life starts at the queue's present colour, not at 0, so
	// its items count towards the right flush.
	pwq->work_color = wq->work_color;
	INIT_LIST_HEAD(&pwq->inactive_works);
	INIT_LIST_HEAD(&pwq->pending_node);
	INIT_LIST_HEAD(&pwq->pwqs_node);
	INIT_LIST_HEAD(&pwq->mayday_node);
	work_init(&pwq->rescue_cursor, nullptr);
	list_add_tail(&pwq->pwqs_node, &wq->pwqs);
	return pwq;
}

// Frees the queue's own memory only; its links must be gone already. Both pointers are null for a
// queue that is not unbound, and either may be null after a failed creation.
void wq_free(workqueue *wq)
{
	kfree(wq->node_limits);
	kfree(wq->unbound_attrs);
	kfree(wq);
}

// Gives the queue its rescuer thread; returns 0 or a negative error. wq->rescuer is set only once
// the thread exists, so destroy_workqueue can use it as the test for whether there is one to stop.
int rescuer_create(workqueue *wq)
{
	workqueue_worker *rescuer = workqueue_worker_alloc();
	if (!rescuer) {
		_printk(KERN_ERR "workqueue: Failed to allocate a rescuer for wq \"%s\"\n",
			wq->name);
		return -ENOMEM;
	}
	// The thread receives nothing but the rescuer, so its queue has to be reachable from there.
	rescuer->rescue_wq = wq;
	task_struct *t =
	    kthread_create_on_node(workqueue_rescuer_main, rescuer, -1, "kworker/R-%s", wq->name);
	if (is_error_ptr(t)) {
		_printk(KERN_ERR
			"workqueue: Failed to create a rescuer kthread for wq \"%s\": %pe\n",
			wq->name, t);
		kfree(rescuer);
		return int(ptr_error(t));
	}
	// kthread_create_on_node leaves the thread asleep, so the task and rescuer pointers are both
	// in place before workqueue_rescuer_main runs.
	rescuer->task = t;
	wq->rescuer = rescuer;
	(void)wake_up_process(t);
	return 0;
}

// Brings a limit into 1..WQ_MAX_ACTIVE with a warning instead of failing: 0 becomes 1, and
// WQ_MAX_ACTIVE + 1 becomes WQ_MAX_ACTIVE. The name serves the message only.
int clamp_max_active(int max_active, const char *name)
{
	if (max_active < 1 || max_active > WQ_MAX_ACTIVE) {
		_printk(KERN_WARNING "workqueue: max_active %d requested for %s is out of range, "
				     "clamping between %d and %d\n",
			max_active, name, 1, WQ_MAX_ACTIVE);
		return max_active < 1 ? 1 : WQ_MAX_ACTIVE;
	}
	return max_active;
}

// Offers room to waiting items after a limit changed. Each link gets one activation per pass, so
// links take turns instead of the first one using up the room, and the loop ends when a whole pass
// activates nothing.
void wq_activate_all(workqueue *wq)
{
	bool activated;
	do {
		activated = false;
		pool_workqueue *pwq;
		list_for_each_entry(pwq, &wq->pwqs, pwqs_node)
		{
			// Interrupts go off for one link at a time and come back on in between, which keeps
			// the off periods short when many items wait.
			unsigned long flags = arch_local_irq_save();
			if (pwq_activate_first_inactive(pwq, true)) {
				activated = true;
				(void)workqueue_kick_pool(pwq->pool);
			}
			arch_local_irq_restore(flags);
		}
	} while (activated);
}

/* Freezing or thawing: every queue's max-active follows (freezable ones drop to 0). */
void set_freezing(bool on)
{
	mutex_lock(&wq_pool_mutex);
	// Changed under the mutex that queue creation also holds: a queue made at the same time is
	// either listed already and adjusted below, or reads the new value when it sets its own
	// limits.
	wq_freezing = on;
	workqueue *wq;
	list_for_each_entry(wq, &workqueues, list)
	{
		mutex_lock(&wq->mutex);
		workqueue_adjust_max_active(wq);
		mutex_unlock(&wq->mutex);
	}
	mutex_unlock(&wq_pool_mutex);
}

// Never returns null, since start-up cannot go on without these queues. The name goes through "%s"
// so that a percent sign in it would not be read as a format.
workqueue *must_alloc(const char *name, unsigned flags, int max_active)
{
	workqueue *wq = alloc_workqueue_noprof("%s", flags, max_active, name);
	if (!wq)
		panic("workqueue: failed to create system queue %s", name);
	return wq;
}

} // namespace

extern "C" {

// Derives the limits in force from the saved ones; the caller holds wq->mutex. The saved values
// stay as they are, so a freezable queue saved at 16 runs at 0 while frozen and returns to 16 on
// thaw.
void workqueue_adjust_max_active(workqueue *wq)
{
	int new_max = wq->saved_max_active, new_min = wq->saved_min_active;
	if ((wq->flags & WQ_FREEZE_ALLOWED) && wq_freezing)
		new_max = new_min = 0;
	if (wq->max_active == new_max && wq->min_active == new_min)
		return;
	// Paired with the load_once in workqueue_max_active, which reads without the mutex.
	store_once(wq->max_active, new_max);
	wq->min_active = new_min;
	if ((wq->flags & WQ_UNBOUND) && wq_topology_ready) {
		/* One node holding every CPU: its limit is max-active, as is the no-node one. */
		wq->node_limits[0].limit = new_max < new_min ? new_min : new_max;
		wq->node_limits[1].limit = new_max;
	}
	// Comes after the new limits are stored, so that waiting items are tried against them and not
	// the old ones.
	wq_activate_all(wq);
}

// Settles the flags, builds the queue with one link under wq_pool_mutex, lists it, then adds the
// rescuer and the settings directory. A failure before listing is undone by wq_free; after it, the
// queue has a link and a list entry, so destroy_workqueue must do it. Null on any failure.
workqueue *alloc_workqueue_noprof(const char *fmt, unsigned flags, int max_active, ...)
{
	if (flags & WQ_BOTTOM_HALF) {
		// A bottom-half queue accepts only the priority and per-CPU flags besides its own, and the
		// caller must pass 0 as max_active because no limit applies to it.
		if (WARN_ON_ONCE((flags & ~(WQ_BOTTOM_HALF | WQ_HIGH_PRIORITY | WQ_PERCPU)) ||
				 max_active))
			return nullptr;
	} else if ((flags & WQ_POWER_SAVING) && wq_power_efficient) {
		// Decided once, at creation: changing wq_power_efficient later does not move queues that
		// already exist.
		flags = (flags | WQ_UNBOUND) & ~WQ_PERCPU;
	}

	auto *wq = static_cast<workqueue *>(kzalloc(sizeof(workqueue), GFP_KERNEL));
	if (!wq)
		return nullptr;
	va_list args;
	va_start(args, max_active);
	// vsnprintf returns the length the full name needs, so a result equal to WQ_NAME_LEN already
	// means the last character was lost to the terminator.
	int len = vsnprintf(wq->name, sizeof(wq->name), fmt, args);
	va_end(args);
	if (len >= WQ_NAME_LEN)
		printk_once(KERN_WARNING "workqueue: name exceeds WQ_NAME_LEN. Truncating to: %s\n",
			    wq->name);

	// After this step exactly one of WQ_PERCPU and WQ_UNBOUND is set, which lets the rest of the
	// code test WQ_UNBOUND alone.
	if ((flags & WQ_PERCPU) && (flags & WQ_UNBOUND)) {
		printk_once(KERN_WARNING
			    "workqueue: %s uses both WQ_PERCPU and WQ_UNBOUND. Dropped "
			    "WQ_PERCPU, keeping WQ_UNBOUND.\n",
			    wq->name);
		flags &= ~WQ_PERCPU;
	} else if (!(flags & (WQ_PERCPU | WQ_UNBOUND))) {
		printk_once(KERN_WARNING "workqueue: %s is using neither WQ_PERCPU or WQ_UNBOUND. "
					 "Setting WQ_PERCPU.\n",
			    wq->name);
		flags |= WQ_PERCPU;
	}

	// Bottom-half queues get the largest int, in effect no limit. For the others 0 asks for
	// WQ_DFL_ACTIVE, so it is replaced before clamping and draws no warning.
	if (flags & WQ_BOTTOM_HALF)
		max_active = 2147483647;
	else
		max_active = clamp_max_active(max_active ? max_active : WQ_DFL_ACTIVE, wq->name);
	wq->flags = flags;
	wq->saved_max_active = max_active;
	// The minimum may not exceed the maximum, so a queue limited below WQ_DFL_MIN_ACTIVE takes its
	// own maximum as the minimum.
	wq->saved_min_active = max_active < WQ_DFL_MIN_ACTIVE ? max_active : WQ_DFL_MIN_ACTIVE;
	mutex_init_generic(&wq->mutex);
	atomic_set(&wq->nr_pwqs_to_flush, 0);
	INIT_LIST_HEAD(&wq->pwqs);
	INIT_LIST_HEAD(&wq->list);
	INIT_LIST_HEAD(&wq->flusher_queue);
	INIT_LIST_HEAD(&wq->flusher_overflow);
	INIT_LIST_HEAD(&wq->maydays);

	mutex_lock(&wq_pool_mutex);
	workqueue_worker_pool *pool;
	bool high = flags & WQ_HIGH_PRIORITY;
	if (flags & WQ_UNBOUND) {
		wq->node_limits = static_cast<node_active_limit *>(
		    kcalloc(2, sizeof(node_active_limit), GFP_KERNEL));
		wq->unbound_attrs = static_cast<unbound_pool_attrs *>(
		    kzalloc(sizeof(unbound_pool_attrs), GFP_KERNEL));
		const unbound_pool_attrs std = {.nice = high ? -20 : 0,
						.cpumask = wq_unbound_cpumask,
						.pod_cpumask = wq_unbound_cpumask};
		// If either allocation failed the pool stays null, and the shared failure path below frees
		// whichever one succeeded.
		pool = wq->node_limits && wq->unbound_attrs ? unbound_pool_get(&std) : nullptr;
		if (pool) {
			for (int i = 0; i < 2; i++) {
				wq->node_limits[i].limit = WQ_DFL_MIN_ACTIVE;
				INIT_LIST_HEAD(&wq->node_limits[i].pending_pwqs);
			}
			*wq->unbound_attrs = pool->attrs;
			// The attributes were copied from the pool, whose own copy has ordering cleared, so
			// the queue's setting is put back.
			wq->unbound_attrs->ordered = (flags & WQ_ORDERED_QUEUE) != 0;
			// Replaces the 7 copied from the pool, which would index past the seven scope names. 0
			// is WQ_AFFN_DFL, follow the default scope.
			wq->unbound_attrs->affn_scope = 0;
		}
	} else {
		pool = flags & WQ_BOTTOM_HALF ? &wq_bh_pools[high] : &wq_percpu_pools[high];
	}
	pool_workqueue *pwq = pool ? pwq_make(wq, pool) : nullptr;
	if (!pwq) {
		// Gives back the reference from unbound_pool_get. The per-CPU and bottom-half pools are
		// static and not counted per queue.
		if (pool && (flags & WQ_UNBOUND))
			pool->refcnt--;
		mutex_unlock(&wq_pool_mutex);
		wq_free(wq);
		return nullptr;
	}
	wq->cpu_pwq = wq->dfl_pwq = pwq;

	mutex_lock(&wq->mutex);
	// The limits in force start at zero from kzalloc; this call sets them, and leaves them at zero
	// for a freezable queue created during a freeze.
	workqueue_adjust_max_active(wq);
	mutex_unlock(&wq->mutex);
	// Listed before wq_pool_mutex is released, so no freeze or thaw can fall between reading
	// wq_freezing and becoming visible to set_freezing.
	list_add_tail(&wq->list, &workqueues);
	mutex_unlock(&wq_pool_mutex);

	// Runs with wq_pool_mutex released, because destroy_workqueue on the failure path takes it.
	// Queues created before the threads start get their rescuer from workqueue_start_threads.
	if (wq_online && wq_has_threads && (flags & WQ_MEM_RECLAIM) && rescuer_create(wq)) {
		destroy_workqueue(wq);
		return nullptr;
	}
	if ((flags & WQ_SYSFS_VISIBLE) && workqueue_sysfs_register(wq)) {
		destroy_workqueue(wq);
		return nullptr;
	}
	return wq;
}

// The order matters: the settings directory goes first so no attribute write arrives during
// teardown, then the queue is marked and drained, the rescuer stopped, and only a queue whose
// links are all idle is unlinked and freed.
void destroy_workqueue(workqueue *wq)
{
	workqueue_sysfs_unregister(wq);
	mutex_lock(&wq->mutex);
	wq->flags |= WQ_STATE_DESTROYING;
	mutex_unlock(&wq->mutex);
	drain_workqueue(wq);
	// Stopped only after the drain, since items may still depend on the rescuer to run.
	if (wq->rescuer) {
		(void)kthread_stop_put(wq->rescuer->task);
		kfree(wq->rescuer);
		wq->rescuer = nullptr;
	}
	mutex_lock(&wq_pool_mutex);
	mutex_lock(&wq->mutex);
	pool_workqueue *pwq;
	list_for_each_entry(pwq, &wq->pwqs, pwqs_node)
	{
		// pwq_make leaves one base reference, so a count above 1 means something else still holds
		// the link.
		bool busy =
		    pwq->refcnt > 1 || pwq->active_items || !list_empty(&pwq->inactive_works);
		for (int c = 0; c < WORK_NR_COLORS; c++)
			busy |= pwq->in_flight_count[c] != 0;
		// Items may still point at this link, so the queue stays listed and neither it nor its
		// links are freed.
		if (busy) {
			WARN_ON(1);
			_printk(KERN_WARNING "%s: %s has the following busy pwq\n",
				"destroy_workqueue", wq->name);
			mutex_unlock(&wq->mutex);
			mutex_unlock(&wq_pool_mutex);
			return;
		}
	}
	list_del(&wq->list);
	pool_workqueue *n;
	list_for_each_entry_safe(pwq, n, &wq->pwqs, pwqs_node)
	{
		list_del(&pwq->pwqs_node);
		// Each link of an unbound queue holds one reference on its pool, including links left over
		// from an earlier attribute change.
		if (wq->flags & WQ_UNBOUND)
			pwq->pool->refcnt--;
		kmem_cache_free(pwq_cache, pwq);
	}
	mutex_unlock(&wq->mutex);
	mutex_unlock(&wq_pool_mutex);
	wq_free(wq);
}

void workqueue_set_max_active(workqueue *wq, int max_active)
{
	// Bottom-half queues have no limit to change, and an ordered queue depends on its fixed one.
	if (WARN_ON(wq->flags & (WQ_BOTTOM_HALF | WQ_ORDERED_QUEUE)))
		return;
	max_active = clamp_max_active(max_active, wq->name);
	mutex_lock(&wq->mutex);
	wq->saved_max_active = max_active;
	// Lowers the minimum when needed but does not raise it again: with a minimum of 8, setting 4
	// makes it 4, and setting 100 afterwards leaves it at 4.
	if (wq->flags & WQ_UNBOUND)
		wq->saved_min_active =
		    max_active < wq->saved_min_active ? max_active : wq->saved_min_active;
	workqueue_adjust_max_active(wq);
	mutex_unlock(&wq->mutex);
}

void workqueue_set_min_active_limit(workqueue *wq, int min_active)
{
	// Comparing both flags at once passes only a queue that is unbound and not ordered.
	if (WARN_ON((wq->flags & (WQ_UNBOUND | WQ_ORDERED_QUEUE)) != WQ_UNBOUND))
		return;
	mutex_lock(&wq->mutex);
	if (min_active < 0)
		min_active = 0;
	if (min_active > wq->saved_max_active)
		min_active = wq->saved_max_active;
	wq->saved_min_active = min_active;
	workqueue_adjust_max_active(wq);
	mutex_unlock(&wq->mutex);
}

int workqueue_max_active(workqueue *wq)
{
	// This is the limit in force, so a frozen queue reports 0, while workqueue_max_active_show
	// prints the saved limit.
	return load_once(wq->max_active);
}

const char *workqueue_name(workqueue *wq)
{
	return wq->name;
}

int workqueue_min_active(workqueue *wq)
{
	return wq->min_active;
}

/* The "max_active" and "nice" attribute writes of a visible queue. */
int workqueue_max_active_store(workqueue *wq, const char *buf)
{
	int v;
	// Values below 1 are refused here, but one above WQ_MAX_ACTIVE passes and is clamped with a
	// warning by workqueue_set_max_active.
	if (kstrtoint(buf, 0, &v) || v < 1)
		return -EINVAL;
	workqueue_set_max_active(wq, v);
	return 0;
}

int workqueue_apply_unbound_attrs(workqueue *wq, const unbound_pool_attrs *attrs)
{
	if (WARN_ON(!(wq->flags & WQ_UNBOUND)))
		return -EINVAL;
	if (WARN_ON(attrs->affn_scope < WQ_AFFN_DFL || attrs->affn_scope > WQ_AFFN_SYSTEM))
		return -EINVAL;
	/* An ordered queue keeps its one link: a second pool could run two of its items at once. */
	if (wq->flags & WQ_ORDERED_QUEUE)
		return -EINVAL;
	// The pool is chosen from this adjusted copy, while the queue stores the caller's request.
	// With wq_unbound_cpumask 1, a request for mask 2 gives 2 & 1 = 0 and falls back to 1.
	unbound_pool_attrs want = *attrs;
	want.cpumask &= wq_unbound_cpumask;
	if (!want.cpumask)
		want.cpumask = wq_unbound_cpumask;
	want.pod_cpumask = want.cpumask; /* one pod per scope, holding every CPU */
	mutex_lock(&wq_pool_mutex);
	workqueue_worker_pool *pool = unbound_pool_get(&want);
	pool_workqueue *pwq = nullptr;
	// The same pool comes back when only the scope changed, as the scope plays no part in
	// matching; then no second link is made.
	if (pool && pool != wq->dfl_pwq->pool) {
		mutex_lock(&wq->mutex);
		pwq = pwq_make(wq, pool);
		if (pwq) {
			/* The old link stays listed until the queue goes: its items finish there.
			 */
			wq->cpu_pwq = wq->dfl_pwq = pwq;
			workqueue_adjust_max_active(wq);
		}
		mutex_unlock(&wq->mutex);
		if (!pwq)
			pool->refcnt--;
	} else if (pool) {
		pool->refcnt--; /* the link in force already uses it */
		pwq = wq->dfl_pwq;
	}
	// Without a link the move failed, and the queue keeps both its old link and its old
	// attributes.
	if (pwq) {
		*wq->unbound_attrs = *attrs;
		wq->unbound_attrs->cpumask &= cpu_possible_bits();
	}
	mutex_unlock(&wq_pool_mutex);
	return pwq ? 0 : -ENOMEM;
}

namespace
{

// The size the show handlers assume for the buffer they are given; a caller must not pass a
// smaller one.
constexpr size_t ATTR_BUF = 4096;
// Indexed by the WQ_AFFN_ values, and scope_parse returns the index as the scope, so the order
// must follow that enum.
const char *const scope_names[] = {"default",     "cpu",  "smt",   "cache",
				   "cache_shard", "numa", "system"};

/* Copies the requested attributes, changes one field and applies them. */
int attrs_update(workqueue *wq, void (*change)(unbound_pool_attrs *, long), long value)
{
	if (!(wq->flags & WQ_UNBOUND))
		return -EINVAL;
	auto *copy =
	    static_cast<unbound_pool_attrs *>(kmalloc(sizeof(unbound_pool_attrs), GFP_KERNEL));
	if (!copy)
		return -ENOMEM;
	mutex_lock(&wq_pool_mutex);
	*copy = *wq->unbound_attrs;
	// Released before the apply step, which takes the same mutex itself.
	mutex_unlock(&wq_pool_mutex);
	change(copy, value);
	int ret = workqueue_apply_unbound_attrs(wq, copy);
	kfree(copy);
	return ret;
}

/* A scope name, a trailing newline allowed: its index, else -EINVAL. */
int scope_parse(const char *buf)
{
	size_t len = strlen(buf);
	if (len && buf[len - 1] == '\n')
		len--;
	// Lengths are compared first so that a name cannot match as a prefix of another: "cache\n" has
	// length 5 and gives 3, not the entry for "cache_shard".
	for (int i = 0; i <= WQ_AFFN_SYSTEM; i++)
		if (strlen(scope_names[i]) == len && !strncmp(buf, scope_names[i], len))
			return i;
	return -EINVAL;
}

/* A hexadecimal CPU mask, a trailing newline allowed. */
int cpumask_parse_hex(const char *buf, unsigned long *mask)
{
	char tmp[32];
	size_t len = strlen(buf);
	if (len && buf[len - 1] == '\n')
		len--;
	// Leaves one byte of tmp for the terminator, so at most 31 digits fit; an empty string or a
	// lone newline is refused.
	if (!len || len >= sizeof(tmp))
		return -EINVAL;
	// The input is read-only, so the newline is cut off in a copy: "3\n" becomes "3" and yields a
	// mask of CPUs 0 and 1.
	memcpy(tmp, buf, len);
	tmp[len] = 0;
	return kstrtoul(tmp, 16, mask) ? -EINVAL : 0;
}

} // namespace

int workqueue_nice_store(workqueue *wq, const char *buf)
{
	int v;
	if (!(wq->flags & WQ_UNBOUND))
		return -EINVAL;
	if (kstrtoint(buf, 0, &v) || v < -20 || v > 19)
		return -EINVAL;
	// The lambda captures nothing, so it converts to the plain function pointer attrs_update
	// takes; the new value travels separately.
	return attrs_update(
	    wq, [](unbound_pool_attrs *a, long n) { a->nice = int(n); }, v);
}

int workqueue_per_cpu_show(workqueue *wq, char *buf)
{
	return scnprintf(buf, ATTR_BUF, "%d\n", !(wq->flags & WQ_UNBOUND));
}

int workqueue_max_active_show(workqueue *wq, char *buf)
{
	// Prints the saved limit, so a freeze does not show up as 0 and the text matches what was last
	// set.
	return scnprintf(buf, ATTR_BUF, "%d\n", load_once(wq->saved_max_active));
}

// For unbound queues only: unbound_attrs is null for the others. The same holds for the mask,
// scope and strictness readers below.
int workqueue_nice_show(workqueue *wq, char *buf)
{
	mutex_lock(&wq_pool_mutex);
	int n = scnprintf(buf, ATTR_BUF, "%d\n", wq->unbound_attrs->nice);
	mutex_unlock(&wq_pool_mutex);
	return n;
}

int workqueue_cpumask_show(workqueue *wq, char *buf)
{
	mutex_lock(&wq_pool_mutex);
	int n = scnprintf(buf, ATTR_BUF, "%*pb\n", 1, &wq->unbound_attrs->cpumask);
	mutex_unlock(&wq_pool_mutex);
	return n;
}

int workqueue_cpumask_store(workqueue *wq, const char *buf)
{
	unsigned long mask;
	if (cpumask_parse_hex(buf, &mask))
		return -EINVAL;
	// The mask passes through long and back with its bits unchanged. Zero is accepted and makes
	// workqueue_apply_unbound_attrs choose a pool for the whole wq_unbound_cpumask.
	return attrs_update(
	    wq, [](unbound_pool_attrs *a, long m) { a->cpumask = (unsigned long)m; }, long(mask));
}

int workqueue_affinity_scope_show(workqueue *wq, char *buf)
{
	mutex_lock(&wq_pool_mutex);
	int scope = wq->unbound_attrs->affn_scope;
	mutex_unlock(&wq_pool_mutex);
	// A queue following the default also shows what that currently is, such as "default (cache)"
	// with the initial setting.
	if (scope == WQ_AFFN_DFL)
		return scnprintf(buf, ATTR_BUF, "%s (%s)\n", scope_names[WQ_AFFN_DFL],
				 scope_names[wq_default_affinity_scope]);
	return scnprintf(buf, ATTR_BUF, "%s\n", scope_names[scope]);
}

int workqueue_affinity_scope_store(workqueue *wq, const char *buf)
{
	int scope = scope_parse(buf);
	if (scope < 0)
		return scope;
	return attrs_update(
	    wq, [](unbound_pool_attrs *a, long v) { a->affn_scope = int(v); }, scope);
}

int workqueue_affinity_strict_show(workqueue *wq, char *buf)
{
	mutex_lock(&wq_pool_mutex);
	int n = scnprintf(buf, ATTR_BUF, "%d\n", wq->unbound_attrs->affn_strict);
	mutex_unlock(&wq_pool_mutex);
	return n;
}

int workqueue_affinity_strict_store(workqueue *wq, const char *buf)
{
	int v;
	if (kstrtoint(buf, 0, &v))
		return -EINVAL;
	// Any non-zero number counts as strict and is stored as 1. Strictness is part of pool
	// matching, so a change moves the queue to another pool.
	return attrs_update(
	    wq, [](unbound_pool_attrs *a, long s) { a->affn_strict = s != 0; }, v);
}

int workqueue_bus_cpumask_show(char *buf)
{
	return scnprintf(buf, ATTR_BUF, "%*pb\n", 1, &wq_unbound_cpumask);
}

int workqueue_bus_cpumask_store(const char *buf)
{
	unsigned long mask;
	if (cpumask_parse_hex(buf, &mask))
		return -EINVAL;
	// Bits of impossible CPUs are dropped silently; only a mask with nothing left is refused,
	// since unbound pools need at least one CPU.
	mask &= cpu_possible_bits();
	if (!mask)
		return -EINVAL;
	mutex_lock(&wq_pool_mutex);
	wq_requested_cpumask = mask;
	// Takes effect when a queue is created or its attributes are next applied; links in force are
	// not touched here.
	wq_unbound_cpumask = mask;
	mutex_unlock(&wq_pool_mutex);
	return 0;
}

int workqueue_bus_cpumask_requested_show(char *buf)
{
	return scnprintf(buf, ATTR_BUF, "%*pb\n", 1, &wq_requested_cpumask);
}

int workqueue_bus_cpumask_isolated_show(char *buf)
{
	return scnprintf(buf, ATTR_BUF, "%*pb\n", 1, &wq_isolated_cpumask);
}

int workqueue_default_scope_show(char *buf)
{
	return scnprintf(buf, ATTR_BUF, "%s\n", scope_names[wq_default_affinity_scope]);
}

int workqueue_default_scope_store(const char *buf)
{
	int scope = scope_parse(buf);
	// Rejects both a failed parse, which is negative, and "default" itself, which cannot serve as
	// the meaning of the default.
	if (scope <= WQ_AFFN_DFL)
		return -EINVAL;
	/* Every scope has the one pod here: re-applying the queues' pods changes nothing. */
	wq_default_affinity_scope = scope;
	return 0;
}

int workqueue_unbound_cpus_option(char *value)
{
	unsigned long mask = 0;
	// A range that does not parse leaves wq_cmdline_cpumask at 0, the value for an option not
	// given.
	if (bitmap_parse_ranges(value, &mask, NR_CPUS) < 0)
		pr_warn("workqueue.unbound_cpus: incorrect CPU range, using default\n");
	else
		wq_cmdline_cpumask = mask;
	return 1;
}

// The steps build on each other: the CPU mask is settled before unbound queues copy it, the link
// cache exists before pwq_make uses it, and the static pools have IDs before the system queues
// link to them.
void workqueue_start_early(void)
{
	if (wq_cmdline_cpumask && !(wq_unbound_cpumask & wq_cmdline_cpumask))
		pr_warn("workqueue: Restricting unbound_cpumask (%*pb) with %s (%*pb) leaves no "
			"CPU, ignoring\n",
			NR_CPUS, &wq_unbound_cpumask, "workqueue.unbound_cpus", NR_CPUS,
			&wq_cmdline_cpumask);
	else if (wq_cmdline_cpumask)
		wq_unbound_cpumask &= wq_cmdline_cpumask;
	cache_create_args args = {};
	// Provides the zero low byte that pwq_make checks for.
	args.align = 256;
	pwq_cache = __kmem_cache_create_args("pool_workqueue", sizeof(pool_workqueue), &args, 0);
	BUG_ON(!pwq_cache);
	// Index 0 is the normal pool and 1 the high-priority one, matching how alloc_workqueue_noprof
	// picks a pool by its priority flag.
	for (int i = 0; i < 2; i++) {
		workqueue_worker_pool *bh = &wq_bh_pools[i];
		workqueue_pool_init(bh);
		bh->cpu = 0;
		bh->flags |= POOL_FLAG_BH;
		bh->attrs.nice = i ? -20 : 0;
		bh->attrs.cpumask = bh->attrs.pod_cpumask = 1; /* CPU 0 */
		BUG_ON(pool_id_alloc(bh) < 0);
	}
	for (int i = 0; i < 2; i++) {
		workqueue_worker_pool *pool = &wq_percpu_pools[i];
		workqueue_pool_init(pool);
		pool->cpu = 0;
		pool->attrs.nice = i ? -20 : 0;
		pool->attrs.cpumask = pool->attrs.pod_cpumask = 1;
		// IDs are handed out lowest first, so on an empty map the bottom-half pools take 0 and 1
		// and these take 2 and 3.
		BUG_ON(pool_id_alloc(pool) < 0);
	}
	// The alias is a separate queue with the same name as system_percpu_wq, told apart by its
	// WQ_DEPRECATED_ALIAS flag.
	system_wq_alias = must_alloc("events", WQ_PERCPU | WQ_DEPRECATED_ALIAS, 0);
	system_percpu_wq = must_alloc("events", WQ_PERCPU, 0);
	system_highpri_wq = must_alloc("events_highpri", WQ_PERCPU | WQ_HIGH_PRIORITY, 0);
	system_long_wq = must_alloc("events_long", WQ_PERCPU, 0);
	system_unbound_wq_alias =
	    must_alloc("events_unbound", WQ_UNBOUND | WQ_DEPRECATED_ALIAS, WQ_MAX_ACTIVE);
	system_dfl_wq = must_alloc("events_unbound", WQ_UNBOUND, WQ_MAX_ACTIVE);
	system_freezable_wq = must_alloc("events_freezable", WQ_PERCPU | WQ_FREEZE_ALLOWED, 0);
	system_power_efficient_wq =
	    must_alloc("events_power_efficient", WQ_PERCPU | WQ_POWER_SAVING, 0);
	system_freezable_pwr_efficient_wq = must_alloc(
	    "events_freezable_pwr_efficient", WQ_PERCPU | WQ_FREEZE_ALLOWED | WQ_POWER_SAVING, 0);
	system_bh_wq = must_alloc("events_bh", WQ_BOTTOM_HALF | WQ_PERCPU, 0);
	system_bh_highpri_wq =
	    must_alloc("events_bh_highpri", WQ_BOTTOM_HALF | WQ_PERCPU | WQ_HIGH_PRIORITY, 0);
	system_dfl_long_wq = must_alloc("events_dfl_long", WQ_UNBOUND, WQ_MAX_ACTIVE);
}

/* The CPU-heavy threshold's default from the processor speed estimate (loops per jiffy). */
unsigned long workqueue_cpu_heavy_default(unsigned long loops_per_jiffy)
{
	// Dividing first makes the speed move in steps of 1000. A value of 1000000 gives 2 * 1000 =
	// 2000 and a threshold of 40000000 / 2000 = 20000; 400000 gives 0, raised to 1, and the result
	// is capped at 1000000.
	unsigned long speed = loops_per_jiffy / 500000 * 1000;
	if (speed >= 4000)
		return 10000;
	if (!speed)
		speed = 1;
	unsigned long thresh = 40000000 / speed;
	return thresh > 1000000 ? 1000000 : thresh;
}

// Gives workers and rescuers to everything workqueue_start_early and later callers created while
// no threads could exist.
void workqueue_start_threads(void)
{
	// A speed of 0 ends at the cap, so the default here is 1000000.
	if (wq_cpu_heavy_thresh_us == ~0ul)
		wq_cpu_heavy_thresh_us = workqueue_cpu_heavy_default(0);
	mutex_lock(&wq_pool_mutex);
	workqueue *wq;
	// A missing rescuer only draws a warning here and the queue stays in use, whereas creation
	// after start-up fails without one.
	list_for_each_entry(wq, &workqueues,
			    list) if ((wq->flags & WQ_MEM_RECLAIM) && rescuer_create(wq))
	    _printk(KERN_WARNING "workqueue: failed to create early rescuer for %s\n", wq->name);
	mutex_unlock(&wq_pool_mutex);
	for (auto &bh : wq_bh_pools) {
		bh.bh_worker = workqueue_pool_create_worker(&bh);
		BUG_ON(!bh.bh_worker);
	}
	for (auto &pool : wq_percpu_pools) {
		pool.flags &= ~POOL_FLAG_DETACHED;
		BUG_ON(!workqueue_pool_create_worker(&pool));
	}
	workqueue_worker_pool *pool;
	list_for_each_entry(pool, &unbound_pools, hash_link)
	    BUG_ON(!workqueue_pool_create_worker(pool));
	// Set after the loops above; from here on, new pools and queues create their own threads.
	wq_online = true;
}

void workqueue_start_topology(void)
{
	if (!wq_cache_shard_size) {
		_printk(KERN_WARNING "workqueue: cache_shard_size must be > 0, setting to 1\n");
		wq_cache_shard_size = 1;
	}
	mutex_lock(&wq_pool_mutex);
	wq_topology_ready = true;
	workqueue *wq;
	list_for_each_entry(wq, &workqueues, list)
	{
		if (!(wq->flags & WQ_UNBOUND))
			continue;
		mutex_lock(&wq->mutex);
		// Written directly because workqueue_adjust_max_active returns early when the maximum has
		// not changed, which would leave the start-up limits in place.
		wq->node_limits[0].limit = wq->max_active;
		wq->node_limits[1].limit = wq->max_active;
		wq_activate_all(wq);
		mutex_unlock(&wq->mutex);
	}
	mutex_unlock(&wq_pool_mutex);
}

void workqueue_freeze_begin(void)
{
	WARN_ON_ONCE(load_once(wq_freezing));
	set_freezing(true);
}

// Counts only active items. Waiting ones do not keep a freeze from completing, as the zero limit
// holds them back until the thaw.
bool workqueue_freeze_busy(void)
{
	bool busy = false;
	mutex_lock(&wq_pool_mutex);
	WARN_ON_ONCE(!wq_freezing);
	workqueue *wq;
	list_for_each_entry(wq, &workqueues, list)
	{
		if (!(wq->flags & WQ_FREEZE_ALLOWED))
			continue;
		pool_workqueue *pwq;
		list_for_each_entry(pwq, &wq->pwqs, pwqs_node) busy |= pwq->active_items > 0;
	}
	mutex_unlock(&wq_pool_mutex);
	return busy;
}

/* The freezable queues that still hold items, for a freeze that timed out. */
void workqueue_show_freezable(void)
{
	mutex_lock(&wq_pool_mutex);
	workqueue *wq;
	list_for_each_entry(wq, &workqueues, list)
	{
		if (!(wq->flags & WQ_FREEZE_ALLOWED))
			continue;
		pool_workqueue *pwq;
		unsigned active = 0;
		list_for_each_entry(pwq, &wq->pwqs, pwqs_node) active +=
		    unsigned(pwq->active_items);
		if (active)
			pr_info(" %s: %u active\n", wq->name, active);
	}
	mutex_unlock(&wq_pool_mutex);
}

void workqueue_thaw_all(void)
{
	set_freezing(false);
}

namespace
{

/* A link with active or waiting items. */
bool pwq_busy(const pool_workqueue *pwq)
{
	return pwq->active_items || !list_empty(&pwq->inactive_works);
}

void pool_attrs_print(const workqueue_worker_pool *pool)
{
	pr_cont(" cpus=%*pbl", 1, &pool->attrs.cpumask);
	if (pool->node >= 0)
		pr_cont(" node=%d", pool->node);
	pr_cont(" flags=0x%x", pool->flags);
	if (pool->flags & POOL_FLAG_BH)
		pr_cont(" bh%s", pool->attrs.nice == -20 ? "-hi" : "");
	else
		pr_cont(" nice=%d", pool->attrs.nice);
}

/* Prints one list entry: runs of one function collapse into "N*fn"; barriers show their waiter. */
struct item_printer {
	const char *sep = "";
	work_func run_func = nullptr;
	long run = 0;

	void flush()
	{
		// With no run open nothing is printed and the separator stays, so callers may flush at any
		// time.
		if (!run)
			return;
		if (run == 1)
			pr_cont("%s %ps", sep, reinterpret_cast<void *>(run_func));
		else
			pr_cont("%s %ld*%ps", sep, run, reinterpret_cast<void *>(run_func));
		sep = ",";
		run = 0;
	}

	void add(work_item *work)
	{
		int waiter = workqueue_barrier_waiter(work);
		if (waiter >= 0) {
			// The open run is printed first, so the barrier appears at its true place in the list.
			flush();
			pr_cont("%s BAR(%d)", sep, waiter);
			sep = ",";
			return;
		}
		if (run && work->func != run_func)
			flush();
		run_func = work->func;
		run++;
	}
};

// The link an item is queued on, or null when the data word holds no link pointer; null equals no
// real link, so show_pwq skips such items.
pool_workqueue *pwq_of(const work_item *work)
{
	if (!(work->data & WORK_DATA_PWQ))
		return nullptr;
	return reinterpret_cast<pool_workqueue *>(uintptr_t(work->data & ~0xffu));
}

/* The pool's lock is held. */
void show_pwq(pool_workqueue *pwq)
{
	workqueue_worker_pool *pool = pwq->pool;
	_printk(KERN_INFO "  pwq %d:", pool->id);
	pool_attrs_print(pool);
	pr_cont(" active=%d refcnt=%d%s\n", pwq->active_items, pwq->refcnt,
		list_empty(&pwq->mayday_node) ? "" : " MAYDAY");

	bool any = false;
	const char *sep = "";
	for (hash_list_head &bucket : pool->busy_hash)
		for (hash_list_node *n = bucket.first; n; n = n->next) {
			auto *worker = record_of(n, workqueue_worker, hentry);
			// The pool is shared by links of other queues, so its busy workers, and the worklist
			// further down, are filtered to this link.
			if (worker->current_pwq != pwq)
				continue;
			if (!any)
				_printk(KERN_INFO "    in-flight:");
			any = true;
			if (pool->flags & POOL_FLAG_BH)
				pr_cont("%sbh%s", sep, pool->attrs.nice == -20 ? "-hi" : "");
			else
				pr_cont("%s%d%s", sep, worker->task ? worker->task->pid : 0,
					worker->rescue_wq ? " (RESCUER)" : "");
			// Whole seconds; the unsigned subtraction stays right when jiffies wraps around.
			pr_cont(":%ps for %us", reinterpret_cast<void *>(worker->current_func),
				unsigned((jiffies - worker->current_at) / HZ));
			item_printer items;
			items.sep = "";
			work_item *w;
			list_for_each_entry(w, &worker->scheduled, entry) items.add(w);
			items.flush();
			sep = " ";
		}
	if (any)
		pr_cont("\n");

	item_printer pending;
	work_item *w;
	bool have = false;
	list_for_each_entry(w, &pool->worklist, entry) if (pwq_of(w) == pwq)
	{
		if (!have)
			_printk(KERN_INFO "    pending:");
		have = true;
		pending.add(w);
	}
	if (have) {
		pending.flush();
		pr_cont("\n");
	}
	if (!list_empty(&pwq->inactive_works)) {
		_printk(KERN_INFO "    inactive:");
		item_printer inactive;
		list_for_each_entry(w, &pwq->inactive_works, entry) inactive.add(w);
		inactive.flush();
		pr_cont("\n");
	}
}

/* The pool's lock is held. */
void show_pool(workqueue_worker_pool *pool)
{
	// Stays 0 with an empty worklist, because an old watchdog_ts means nothing when no item is
	// waiting.
	unsigned long hung = 0;
	if (!list_empty(&pool->worklist))
		hung = (jiffies - pool->watchdog_ts) / HZ;
	_printk(KERN_INFO "pool %d:", pool->id);
	pool_attrs_print(pool);
	pr_cont(" hung=%lus workers=%d", hung, pool->worker_count);
	if (pool->manager && pool->manager->task)
		pr_cont(" manager: %d", pool->manager->task->pid);
	pr_cont(" idle: ");
	const char *sep = "";
	workqueue_worker *worker;
	list_for_each_entry(worker, &pool->idle_list, entry)
	{
		pr_cont("%s%d", sep, worker->task ? worker->task->pid : 0);
		sep = " ";
	}
	pr_cont("\n");
}

} // namespace

void workqueue_show_busy(void)
{
	_printk(KERN_INFO "Showing busy workqueues and worker pools:\n");
	workqueue *wq;
	list_for_each_entry(wq, &workqueues, list)
	{
		pool_workqueue *pwq;
		bool shown = false;
		list_for_each_entry(pwq, &wq->pwqs, pwqs_node)
		{
			if (!pwq_busy(pwq))
				continue;
			// The queue's heading appears with its first busy link, so idle queues leave no trace
			// in the log.
			if (!shown) {
				_printk(KERN_INFO "workqueue %s: flags=0x%x\n", wq->name,
					wq->flags);
				shown = true;
			}
			unsigned long flags;
			spin_lock_irqsave(&pwq->pool->lock, flags);
			show_pwq(pwq);
			spin_unlock_irqrestore(&pwq->pool->lock, flags);
		}
	}
	for (workqueue_worker_pool *pool : worker_pool_ids) {
		// Skips pools whose workers are all idle, which includes a pool with no workers, where
		// both counts are 0.
		if (!pool || pool->idle_count == pool->worker_count)
			continue;
		unsigned long flags;
		spin_lock_irqsave(&pool->lock, flags);
		show_pool(pool);
		spin_unlock_irqrestore(&pool->lock, flags);
	}
}

void workqueue_worker_comm(char *buf, size_t size, task_struct *task)
{
	if (!(task->flags & TASK_FLAG_WORKER)) {
		(void)sized_strscpy(buf, task->comm, size);
		return;
	}
	kthread_full_name(buf, size, task);
	auto *worker = static_cast<workqueue_worker *>(kthread_thread_data(task));
	// The suffix needs a worker that is attached to a pool and has a description; otherwise the
	// plain thread name stands.
	if (worker && worker->pool && worker->desc[0]) {
		size_t len = strlen(buf);
		// Appends only where room is left, with '+' while an item is running and '-' otherwise:
		// "kworker/0:1" described as "events" reads "kworker/0:1+events" when busy.
		if (len < size)
			(void)snprintf(buf + len, size - len, "%c%s",
				       worker->current_work ? '+' : '-', worker->desc);
	}
}
}

namespace
{
// The module parameter and the bus attribute share one parser, so both accept the same names and
// refuse "default".
int default_scope_param_set(const char *val, const kernel_param *)
{
	return workqueue_default_scope_store(val);
}

int default_scope_param_get(char *buffer, const kernel_param *)
{
	return workqueue_default_scope_show(buffer);
}
} // namespace

// The last entry is null because the setter keeps an index and not the string, leaving nothing to
// release.
extern "C" const param_ops workqueue_scope_param_ops = {0, default_scope_param_set,
							default_scope_param_get, nullptr};
