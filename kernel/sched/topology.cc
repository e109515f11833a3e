/*
 * The pieces of a multi-processor scheduler that run here on one CPU: the
 * stop class (never holds a task: stop work runs on the system work queue),
 * the root domain with its deadline bandwidth and CPU priority map, the
 * one-level domain build whose only domain is degenerate, and membarrier.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/kstrtox.h>
#include <norva/list.h>
#include <norva/mm_area.h>
#include <norva/mutex.h>
#include <norva/percpu.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/sched_classes.h>
#include <norva/slab.h>

#include "sched_internal.h"

namespace
{

// Serialises changes to the domain set and to capacity_list; sched_domains_init and
// sched_domains_partition hold it across their whole update.
DEFINE_MUTEX(domain_rebuild_mutex);
DEFINE_MUTEX(membarrier_mutex);
// Static storage for the default root domain, which is set up without allocating. cpupri_map_free
// compares against this address to avoid passing it to kfree.
int default_cpu_priority[1] = {CPUPRI_INVALID};
dl_heap_item default_dl_heap_items[NR_CPUS];
bool sched_verbose;
constexpr sched_domain_attr default_domain_attr = {-1};
/* The domain set in force: its CPUs (0 when none was built) and attributes. */
u32 domain_set_cpus GUARDED_BY(domain_rebuild_mutex);
sched_domain_attr domain_set_attr GUARDED_BY(domain_rebuild_mutex) = default_domain_attr;

// Covers the fields that both kinds of root domain start with alike. The priority map and the
// deadline heap are left to the callers, as the default domain uses static arrays and the others
// allocate theirs.
void rd_setup_common(sched_root_domain *rd)
{
	rd->span_cpus = rd->online_cpus = 0;
	rd->refcount = 1;
	rd->overload_mark = rd->overutil_mark = 0;
	rd->rt_overload_cpus = rd->dl_overload_cpus = 0;
	rd->rt_overload_count = rd->dl_overload_count = 0;
	rd->visit_generation = 0;
	dl_bw_init(&rd->dl_bandwidth);
}

/* One distinct CPU capacity and the CPUs that have it. */
struct capacity_entry {
	list_head link;
	unsigned long capacity;
	u32 cpus;
	rcu_callback rcu;
};

/* Descending by capacity; changed only under domain_rebuild_mutex. */
LIST_HEAD(capacity_list);

// Runs after a grace period, so a reader still walking the list does not lose the entry under its
// feet.
void capacity_entry_free_rcu(rcu_callback *head)
{
	kfree(record_of(head, capacity_entry, rcu));
}

/* Adds the CPU under its capacity; false when no entry could be allocated. */
bool capacity_list_add(int cpu, unsigned long capacity)
{
	list_head *pos;
	// When the loop ends early, pos is the first smaller entry; when it runs out, pos is the list
	// head, and adding before the head appends. With 1024 and 512 listed, 768 stops at 512 and
	// lands between them.
	list_for_each(pos, &capacity_list)
	{
		auto *e = list_entry(pos, capacity_entry, link);
		if (e->capacity == capacity) {
			e->cpus |= 1u << cpu;
			return true;
		}
		if (e->capacity < capacity)
			break;
	}
	auto *e = static_cast<capacity_entry *>(kzalloc(sizeof(capacity_entry), GFP_KERNEL));
	if (!e)
		return false;
	e->capacity = capacity;
	e->cpus = 1u << cpu;
	list_add_tail(&e->link, pos); /* before the first smaller capacity */
	return true;
}

void rd_free_rcu(rcu_callback *head)
{
	root_domain_free(static_cast<sched_root_domain *>(record_of(head, sched_root_domain, rcu)));
}

} // namespace

extern "C" {

// Static and never freed: the run queue falls back to it when no domain set exists or when a new
// root domain cannot be allocated.
sched_root_domain default_root_domain;

/* Real-time priority to map index: normal 0, real-time levels 1..99, above 100. */
int cpupri_convert(int prio)
{
	// The kernel's priority runs downwards, the map's index upwards: 98 becomes 1, 89 becomes 10
	// and 0 becomes 99. Values outside the known cases return unchanged, so the callers check the
	// result against CPUPRI_VECTORS.
	if (prio == CPUPRI_INVALID)
		return CPUPRI_INVALID;
	if (prio == 100)
		return CPUPRI_HIGHER;
	if (prio == 99)
		return 0;
	if (prio >= 0 && prio <= 98)
		return 99 - prio;
	return prio;
}

void cpupri_map_set(cpupri_map *cp, int cpu, int prio)
{
	int idx = cpupri_convert(prio);
	BUG_ON(idx >= CPUPRI_VECTORS);
	// A map without its priority array, as cpupri_map_free leaves it, ignores updates.
	if (!cp->cpu_priority)
		return;
	int old = cp->cpu_priority[cpu];
	if (idx == old)
		return;
	// The new level is entered before the old one is left, so a CPU moving from index 0 to 10 is
	// at no step missing from both. The count rises after the mask bit is set and falls before it
	// is cleared, because a search skips levels whose count is 0.
	if (idx != CPUPRI_INVALID) {
		cp->vectors[idx].mask |= 1u << cpu;
		__atomic_add_fetch(&cp->vectors[idx].count, 1, __ATOMIC_RELAXED);
	}
	if (old != CPUPRI_INVALID) {
		__atomic_sub_fetch(&cp->vectors[old].count, 1, __ATOMIC_RELAXED);
		cp->vectors[old].mask &= ~(1u << cpu);
	}
	cp->cpu_priority[cpu] = idx;
}

/*
 * The lowest-priority CPUs the task may run on, from the normal level up to
 * just below its own; with a fitness check the unfit CPUs are dropped, and
 * when no fit CPU exists at any level the search is made again without it.
 */
int cpupri_lowest_find_checked(cpupri_map *cp, task_struct *t, u32 *lowest_mask,
			       cpupri_fitness fits)
{
	// A task at prio 89 has index 10 and so searches levels 0 to 9. A normal task has index 0 and
	// finds nothing.
	int task_idx = cpupri_convert(t->prio);
	WARN_ON_ONCE(task_idx >= CPUPRI_VECTORS);
	for (int i = 0; i < task_idx && i < CPUPRI_VECTORS; i++) {
		const cpupri_vector &v = cp->vectors[i];
		if (!__atomic_load_n(&v.count, __ATOMIC_RELAXED))
			continue;
		u32 m = v.mask & *t->allowed_cpus_ref;
		if (!m)
			continue;
		if (lowest_mask && fits) {
			// Walks a copy, clearing its lowest set bit each round, because m itself loses the
			// unfit CPUs on the way.
			for (u32 left = m; left; left &= left - 1) {
				int cpu = __builtin_ctz(left);
				if (!fits(t, cpu))
					m &= ~(1u << cpu);
			}
			if (!m)
				continue;
		}
		if (lowest_mask)
			*lowest_mask = m;
		return 1;
	}
	// The second search passes no fitness check, so the recursion goes one level deep at most.
	if (fits)
		return cpupri_lowest_find_checked(cp, t, lowest_mask, nullptr);
	return 0;
}

int cpupri_lowest_find(cpupri_map *cp, task_struct *t, u32 *lowest_mask)
{
	return cpupri_lowest_find_checked(cp, t, lowest_mask, nullptr);
}

int cpupri_map_init(cpupri_map *cp)
{
	for (auto &v : cp->vectors)
		v = {0, 0};
	// One int is enough, as CPU 0 is the only index.
	cp->cpu_priority = static_cast<int *>(kmalloc(sizeof(int), GFP_KERNEL));
	if (!cp->cpu_priority)
		return -ENOMEM;
	cp->cpu_priority[0] = CPUPRI_INVALID;
	return 0;
}

void cpupri_map_free(cpupri_map *cp)
{
	if (cp->cpu_priority != default_cpu_priority)
		kfree(cp->cpu_priority);
	cp->cpu_priority = nullptr;
}

// On failure nothing allocated here remains, but rd itself still belongs to the caller, which has
// to free it.
int root_domain_init(sched_root_domain *rd)
{
	rd_setup_common(rd);
	int err = dl_heap_init(&rd->dl_heap);
	if (err)
		return err;
	err = cpupri_map_init(&rd->cpupri);
	if (err)
		dl_heap_free(&rd->dl_heap);
	return err;
}

// Frees rd as well, so it must come from the allocator; the default root domain must never be
// passed.
void root_domain_free(sched_root_domain *rd)
{
	cpupri_map_free(&rd->cpupri);
	dl_heap_free(&rd->dl_heap);
	kfree(rd);
}

void domain_rebuild_lock(void) ACQUIRE(domain_rebuild_mutex) NO_THREAD_SAFETY_ANALYSIS
{
	// The lock is still held on return, which is why the analysis of this body is switched off
	// while the annotation informs callers.
	mutex_lock(&domain_rebuild_mutex);
}

void domain_rebuild_unlock(void) RELEASE(domain_rebuild_mutex) NO_THREAD_SAFETY_ANALYSIS
{
	mutex_unlock(&domain_rebuild_mutex);
}

void root_domain_default_init(void)
{
	sched_root_domain *rd = &default_root_domain;
	// The count starts at 1 with no run queue attached. That spare reference keeps attaching and
	// detaching from bringing it to 0.
	rd_setup_common(rd);
	for (auto &v : rd->cpupri.vectors)
		v = {0, 0};
	default_cpu_priority[0] = CPUPRI_INVALID;
	rd->cpupri.cpu_priority = default_cpu_priority;
	rd->dl_heap.size = 0;
	rd->dl_heap.free_cpus = 0;
	for (auto &item : default_dl_heap_items)
		item = {0, 0, -1};
	rd->dl_heap.items = default_dl_heap_items;
}

void run_queue_attach_root(run_queue *rq, sched_root_domain *rd)
{
	unsigned long flags = run_queue_lock_irqsave(rq);
	sched_root_domain *old = rq->root;
	if (old) {
		// The classes go offline while rq->root is still the old domain, so that their state is
		// withdrawn from the domain they were using.
		if (old->online_cpus & 1u) {
			rt_offline(rq);
			dl_offline(rq);
			old->online_cpus &= ~1u;
			rq->is_online = 0;
		}
		old->span_cpus &= ~1u;
		// The last run queue to leave frees the domain, but after a grace period, since RCU
		// readers may still be looking at it.
		if (--old->refcount == 0 && old != &default_root_domain)
			call_rcu(&old->rcu, rd_free_rcu);
	}
	// Attaching the default domain to a queue already on it also works: the count goes 2, 1, 2 and
	// the CPU bits are cleared and set again. The classes come online only once rq->root points to
	// the new domain.
	rd->refcount++;
	rq->root = rd;
	rd->span_cpus |= 1u;
	rd->online_cpus |= 1u;
	rq->is_online = 1;
	rt_online(rq);
	dl_online(rq);
	dl_server_rd_attach(&rq->fair_deadline_server);
	run_queue_unlock_irqrestore(rq, flags);
}

/* One level ("PKG") spanning the one CPU: degenerate, so CPU 0 gets no domain. */
void sched_domains_build(u32 mask, const sched_domain_attr *attr) REQUIRES(domain_rebuild_mutex)
{
	run_queue *rq = &sched_run_queue;
	if (!(mask & 1u))
		return;
	domain_set_cpus = mask & 1u;
	domain_set_attr = attr ? *attr : default_domain_attr;
	auto *rd = static_cast<sched_root_domain *>(kzalloc(sizeof(sched_root_domain), GFP_KERNEL));
	// A failed init has already released its own parts, so just the structure is left to free.
	if (rd && root_domain_init(rd)) {
		kfree(rd);
		rd = nullptr;
	}
	// A fresh domain gives up its initial count, because run_queue_attach_root adds the run
	// queue's own: 0 becomes 1, and the next detach brings it back to 0 and frees it. Keeping the
	// initial 1 would leak the domain.
	if (!rd)
		rd = &default_root_domain;
	else
		rd->refcount = 0;
	if (sched_verbose)
		_printk(KERN_DEBUG "CPU%d attaching NULL sched-domain.\n", 0);
	run_queue_attach_root(rq, rd);
}

void capacity_list_scan(void)
{
	list_head *pos, *next;
	// Masks are emptied first, so that entries no CPU claims afterwards can be recognised and
	// dropped.
	list_for_each(pos, &capacity_list) list_entry(pos, capacity_entry, link)->cpus = 0;
	if (!capacity_list_add(0, CPU_CAPACITY_FULL))
		WARN_ONCE(1, "Failed to allocate memory for asymmetry data\n");
	/* One capacity means no asymmetry: the list keeps nothing then. */
	bool single =
	    capacity_list.next != &capacity_list && capacity_list.next->next == &capacity_list;
	// Entries are unlinked inside the loop, hence the variant that fetches the next one
	// beforehand. Starting from an empty list, the scan adds one entry for CPU 0, finds it single
	// and removes it again.
	list_for_each_safe(pos, next, &capacity_list)
	{
		auto *e = list_entry(pos, capacity_entry, link);
		if (e->cpus && !single)
			continue;
		list_del(&e->link);
		call_rcu(&e->rcu, capacity_entry_free_rcu);
	}
}

int capacity_list_count(void)
{
	// Counts distinct capacities only when they differ; after a scan that found one capacity the
	// result is 0, not 1.
	int n = 0;
	list_head *pos;
	list_for_each(pos, &capacity_list) n++;
	return n;
}

void sched_domains_init(u32 mask)
{
	domain_rebuild_lock();
	capacity_list_scan();
	sched_domains_build(mask, nullptr);
	domain_rebuild_unlock();
}

void sched_domains_partition(int count, const u32 *masks, const sched_domain_attr *attrs)
{
	// Just bit 0 of the first mask counts. A null masks with a positive count means CPU 0, while a
	// mask such as 0x6 becomes 0 and acts like no set at all.
	u32 mask = count > 0 ? (masks ? masks[0] : 1u) & 1u : 0;
	sched_domain_attr attr = count > 0 && attrs ? attrs[0] : default_domain_attr;
	domain_rebuild_lock();
	// An unchanged request leaves the root domain alone; a different relax level is enough for a
	// rebuild.
	if (mask != domain_set_cpus || attr.relax_level != domain_set_attr.relax_level) {
		if (mask) {
			sched_domains_build(mask, &attr);
		} else {
			/* No set: the CPU goes back to the default root domain. */
			domain_set_cpus = 0;
			domain_set_attr = default_domain_attr;
			run_queue_attach_root(&sched_run_queue, &default_root_domain);
		}
	}
	domain_rebuild_unlock();
}

/* An early option: 0 is success. */
int sched_option_verbose(char *)
{
	sched_verbose = true;
	return 0;
}

int relax_domain_level = -1;

int sched_option_relax_domain_level(char *value)
{
	int level;
	// Base 0 lets the value be decimal, octal or hexadecimal. A missing or malformed value leaves
	// the level as it was, and the option returns 1 either way.
	if (!value || kstrtoint(value, 0, &level) < 0)
		_printk(KERN_WARNING "Unable to set relax_domain_level\n");
	else
		relax_domain_level = level;
	return 1;
}

/* The stop class: its task slot stays empty on this system, so it never picks one. */
void stop_enqueue(run_queue *rq, task_struct *, unsigned)
{
	add_runnable(rq, 1);
}

bool stop_dequeue(run_queue *rq, task_struct *, unsigned)
{
	rq->nr_running--;
	return true;
}

void stop_yield(run_queue *)
{
	// The stop task must never yield; reaching this is a kernel bug.
	BUG();
}

int stop_pre_pick_balance(run_queue *rq, void *)
{
	return stop_task_queued(rq);
}

task_struct *stop_pick(run_queue *rq, void *)
{
	return stop_task_queued(rq) ? rq->stop_task : nullptr;
}

void stop_put_prev(run_queue *rq, task_struct *, task_struct *)
{
	charge_current_runtime(rq);
}

void stop_set_next(run_queue *rq, task_struct *t, int first)
{
	// Restarts the clock that stop_put_prev charges from, so that time before this point is not
	// billed to the task.
	if (first != 2)
		t->se.exec_start = rq_clock_task(rq);
}

void stop_joining(run_queue *, task_struct *)
{
	// No task may enter this class by a policy change.
	BUG();
}

void stop_priority_changed(run_queue *, task_struct *t, u64 old_key)
{
	// old_key is the former priority, widened with its sign, and the stop task's priority must not
	// change.
	BUG_ON(u64(s64(t->prio)) != old_key);
}

/* membarrier (command, flags, CPU). */
int membarrier_call(int cmd, unsigned flags, int)
{
	// Flags are judged before any registration, so bad flags give -EINVAL even where -EPERM would
	// follow.
	if (cmd == MEMBARRIER_PRIVATE_EXPEDITED_RSEQ) {
		if (flags & ~MEMBARRIER_FLAG_CPU)
			return -EINVAL;
	} else if (flags) {
		return -EINVAL;
	}
	// A task without an mm, such as a kernel thread, has no state: it reads as 0, and registering
	// succeeds without effect.
	u32 *state = current->mm ? &current->mm->membarrier_state : nullptr;
	// Needs a non-null state, which the callers check first. The bits go into the mm, then the run
	// queue's copy is refreshed with interrupts off so that nothing on this CPU comes between the
	// load and the store.
	auto set_state = [&](u32 bits) {
		__atomic_or_fetch(state, bits, __ATOMIC_RELAXED);
		unsigned long irq = arch_local_irq_save();
		sched_run_queue.barrier_state = __atomic_load_n(state, __ATOMIC_RELAXED);
		arch_local_irq_restore(irq);
	};
	u32 s = state ? __atomic_load_n(state, __ATOMIC_RELAXED) : 0;
	switch (cmd) {
	case MEMBARRIER_QUERY:
		return 0x3ff;
	case MEMBARRIER_GLOBAL:
	case MEMBARRIER_GLOBAL_EXPEDITED:
		return 0;
	case MEMBARRIER_REGISTER_GLOBAL_EXPEDITED:
		if (!state || (s & MEMBARRIER_STATE_GLOBAL_READY))
			return 0;
		// Two steps: first the kind, then the ready bit that the commands and repeated
		// registrations test.
		set_state(MEMBARRIER_STATE_GLOBAL);
		set_state(MEMBARRIER_STATE_GLOBAL_READY);
		return 0;
	case MEMBARRIER_PRIVATE_EXPEDITED:
		return (s & MEMBARRIER_STATE_PRIVATE_READY) ? 0 : -EPERM;
	case MEMBARRIER_REGISTER_PRIVATE_EXPEDITED:
	case MEMBARRIER_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE:
	case MEMBARRIER_REGISTER_PRIVATE_EXPEDITED_RSEQ: {
		// The SYNC_CORE and RSEQ variants add the plain private bit but not its ready bit, so
		// registering one of them does not open MEMBARRIER_PRIVATE_EXPEDITED.
		u32 ready = MEMBARRIER_STATE_PRIVATE_READY, bits = MEMBARRIER_STATE_PRIVATE;
		if (cmd == MEMBARRIER_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE) {
			ready = MEMBARRIER_STATE_SYNC_CORE_READY;
			bits |= MEMBARRIER_STATE_SYNC_CORE;
		} else if (cmd == MEMBARRIER_REGISTER_PRIVATE_EXPEDITED_RSEQ) {
			ready = MEMBARRIER_STATE_RSEQ_READY;
			bits |= MEMBARRIER_STATE_RSEQ;
		}
		if (!state || (s & ready))
			return 0;
		set_state(bits);
		set_state(ready);
		return 0;
	}
	case MEMBARRIER_PRIVATE_EXPEDITED_SYNC_CORE:
		if (!(s & MEMBARRIER_STATE_SYNC_CORE_READY))
			return -EPERM;
		/* The one CPU runs the caller: nothing else to synchronise. */
		mutex_lock(&membarrier_mutex);
		mutex_unlock(&membarrier_mutex);
		return 0;
	case MEMBARRIER_PRIVATE_EXPEDITED_RSEQ:
		return (s & MEMBARRIER_STATE_RSEQ_READY) ? 0 : -EPERM;
	case MEMBARRIER_GET_REGISTRATIONS: {
		static constexpr struct {
			u32 state;
			int cmd;
		} pairs[] = {
		    {MEMBARRIER_STATE_GLOBAL_READY | MEMBARRIER_STATE_GLOBAL,
		     MEMBARRIER_REGISTER_GLOBAL_EXPEDITED},
		    {MEMBARRIER_STATE_PRIVATE_READY | MEMBARRIER_STATE_PRIVATE,
		     MEMBARRIER_REGISTER_PRIVATE_EXPEDITED},
		    {MEMBARRIER_STATE_SYNC_CORE_READY | MEMBARRIER_STATE_SYNC_CORE,
		     MEMBARRIER_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE},
		    {MEMBARRIER_STATE_RSEQ_READY | MEMBARRIER_STATE_RSEQ,
		     MEMBARRIER_REGISTER_PRIVATE_EXPEDITED_RSEQ},
		};
		int ret = 0;
		u32 left = s;
		for (const auto &p : pairs) {
			// One bit of a pair is enough for it to be reported. Bits that belong to no pair stay
			// in left and raise the warning.
			if (s & p.state)
				ret |= p.cmd;
			left &= ~p.state;
		}
		WARN_ON_ONCE(left);
		return ret;
	}
	default:
		return -EINVAL;
	}
}

void membarrier_exec_reset(mm_struct *mm)
{
	// Drops the registrations in the mm and in the run queue's copy together, so mm has to be the
	// running task's.
	__atomic_store_n(&mm->membarrier_state, 0u, __ATOMIC_RELAXED);
	unsigned long irq = arch_local_irq_save();
	sched_run_queue.barrier_state = 0;
	arch_local_irq_restore(irq);
}

void membarrier_rq_state_update(mm_struct *next)
{
	// A next without an mm counts as having no registrations, so the previous task's bits do not
	// linger on the queue.
	u32 s = next ? __atomic_load_n(&next->membarrier_state, __ATOMIC_RELAXED) : 0;
	if (sched_run_queue.barrier_state != s)
		sched_run_queue.barrier_state = s;
}

} // extern "C"
