/*
 * The control-group core: the default hierarchy, membership sets and
 * their table, cgroup references and walks, the populated state, moving
 * tasks between cgroups and the fork, exit and release hooks.
 */
#include <norva/bug.h>
#include <norva/cgroup.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/list.h>
#include <norva/pid.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/task_create.h>

#include "cgroup_internal.h"

extern "C" {

// Outer lock: the release work holds it while a dead cgroup leaves the tree, and a fork into a
// chosen cgroup holds it from the check to the commit or cancel. It may be held when
// cgroup_set_lock is taken.
constinit mutex cgroup_tree_mutex = MUTEX_INIT(cgroup_tree_mutex);
// Covers the set table, the links between sets and cgroups, the task lists of sets, the populated
// counts and kill_seq. It is a spinlock taken with interrupts off, so nothing done under it may
// sleep.
constinit spinlock cgroup_set_lock = __SPIN_LOCK_UNLOCKED(cgroup_set_lock);
// The code here files and searches sets in chain 0, so a lookup compares against the whole list.
list_head cgroup_set_table[CGROUP_SET_CHAINS];
// Starts at 1 for the static initial set, which early init puts in the table without counting it.
int cgroup_set_count = 1;
constinit list_head cgroup_hierarchy_list = LIST_HEAD_INIT(cgroup_hierarchy_list);
cgroup_hierarchy cgroup_default_hierarchy;
cgroup_membership_set cgroup_initial_set;
workqueue *cgroup_release_queue;
/* Every fork, exec and exit reads it; a move of all thread groups writes it. */
percpu_rwsem cgroup_global_threadgroup_lock;
// While false, the begin and end of a threadgroup change do nothing. It must not flip between a
// begin and its end, as the end would then release a lock that the begin never took.
bool cgroup_threadgroup_lock_ready;
// Written under the global write side and never cleared here, so whoever holds the read side sees
// a stable value.
bool cgroup_dynmods_flag;

} // extern "C"

namespace
{

// Static, so that early init can tie the initial set to the default root without allocating.
cgroup_membership_link initial_link;
u64 next_serial = 1;

task_struct *task_of_set_node(list_head *n)
{
	return static_cast<task_struct *>(record_of(n, task_head, cgroup_set_node));
}

void set_free_rcu(rcu_callback *head)
{
	// Runs after the grace period that the last put asks for, so an RCU reader that still holds
	// the pointer never sees freed memory.
	kfree(record_of(head, cgroup_membership_set, rcu));
}

bool core_ready()
{
	// Static storage leaves domain_set null until early init points the initial set at itself, so
	// that pointer doubles as the "core has started" flag.
	return load_once(cgroup_initial_set.domain_set) != nullptr;
}

bool set_populated(const cgroup_membership_set *s)
{
	// Tasks in the middle of a migration still count, so parking them on the other list does not
	// make a cgroup look empty. Dying leaders on dying_tasks do not count.
	return !list_empty(&s->tasks) || !list_empty(&s->migrating_tasks);
}

// Queued by the put that drops the last reference. It runs from a workqueue because it takes a
// mutex and waits for a grace period, while puts also happen under the set spinlock.
void cgroup_state_release_work(work_item *w)
{
	cgroup *c = record_of(w, cgroup, self.release_work);
	if (!cgroup_parent(c)) {
		cgroup_hierarchy_destroy(c->hierarchy); /* a legacy root */
		return;
	}
	mutex_lock(&cgroup_tree_mutex);
	// Set before the unlink, so that a walker standing on this cgroup knows its sibling pointer is
	// stale and finds its place again by serial number.
	c->self.flags |= CGROUP_STATE_RELEASED;
	__list_del_entry(&c->self.sibling); /* RCU walkers may still step on */
	unsigned long irq = spin_lock_irqsave_flags(&cgroup_set_lock);
	// Each ancestor had counted this cgroup as dying. Freeing /a/b/c lowers the count of b, of a
	// and of the root.
	for (cgroup *a = cgroup_parent(c); a; a = cgroup_parent(a))
		a->nr_dying_descendants--;
	spin_unlock_irqrestore(&cgroup_set_lock, irq);
	if (c->kn)
		rcu_assign_pointer(c->kn->owner_data, static_cast<void *>(nullptr));
	/* The released cgroup's time stays counted in its parent's subtree. */
	cgroup_stat_state_exit(&c->self);
	atomic_dec(&c->hierarchy->nr_cgroups);
	mutex_unlock(&cgroup_tree_mutex);
	if (c->hierarchy != &cgroup_default_hierarchy) {
		// The agent work is embedded in the cgroup, so it must be finished or cancelled before the
		// memory goes.
		cgroup_pid_list_destroy_all(c);
		(void)cancel_work_sync(&c->release_agent_work);
	}
	// Both pointers are read now because c is freed before the parent is put.
	cgroup *parent = cgroup_parent(c);
	kernfs_node *kn = c->kn;
	// Walkers and readers of owner_data that found the cgroup before it was unlinked must finish
	// before the kernfs node is put and the memory is freed.
	synchronize_rcu();
	if (kn)
		kernfs_put(kn);
	kfree(c);
	// A child pins its parent, so this comes last. It may be the parent's final reference and
	// queue this same work for it, which frees a dead branch from the leaf upwards.
	if (parent)
		cgroup_put(parent);
}

} // namespace

extern "C" {

// The caller must already hold a reference or be sure the cgroup is alive. Cgroups marked NO_REF,
// such as the default root, are not counted, and the put skips them in the same way.
void cgroup_get(cgroup *c)
{
	if (!(c->self.flags & CGROUP_STATE_NO_REF))
		refcount_inc(&c->self.refs);
}

void cgroup_put(cgroup *c)
{
	if (c->self.flags & CGROUP_STATE_NO_REF)
		return;
	if (refcount_dec_and_test(&c->self.refs)) {
		work_init(&c->self.release_work, cgroup_state_release_work);
		// Before the dedicated queue exists, the general system queue does the release.
		queue_work(cgroup_release_queue ? cgroup_release_queue : system_percpu_wq,
			   &c->self.release_work);
	}
}

// Two tests are needed: the flag turns away cgroups taken offline, and the conditional increment
// turns away one whose count has already reached zero. The cgroup may still go offline right after
// success; the reference only keeps its memory.
bool cgroup_tryget_online(cgroup *c)
{
	if (c->self.flags & CGROUP_STATE_NO_REF)
		return true;
	if (!(load_once(c->self.flags) & CGROUP_STATE_ONLINE))
		return false;
	return refcount_inc_not_zero(&c->self.refs);
}

bool cgroup_is_online(const cgroup *c)
{
	return c->self.flags & CGROUP_STATE_ONLINE;
}

// The first count is of the cgroup's own sets that have tasks, the second of direct children that
// are themselves populated, so no walk of the subtree is needed.
bool cgroup_is_populated(const cgroup *c)
{
	return c->self.nr_populated_sets || c->self.nr_populated_children;
}

cgroup *cgroup_parent(const cgroup *c)
{
	return c->self.parent ? c->self.parent->owner : nullptr;
}

// Steps to the sibling after pos, or to the first child when pos is null. Returns null at the end
// of the list.
cgroup *cgroup_next_child(cgroup *pos, cgroup *parent)
{
	list_head *next;
	if (!pos) {
		next = parent->self.children.next;
	} else if (!(pos->self.flags & CGROUP_STATE_RELEASED)) {
		next = pos->self.sibling.next;
	} else {
		/* pos was unlinked: continue with the first younger child. */
		next = &parent->self.children;
		// This relies on siblings being listed by rising serial. With children 3 and 9 left and
		// pos 5 unlinked, the scan stops at 9; if no serial is larger, next stays at the list head
		// and the walk ends.
		for (list_head *n = parent->self.children.next; n != &parent->self.children;
		     n = n->next) {
			cgroup *c = list_entry(n, cgroup, self.sibling);
			if (c->self.serial > pos->self.serial) {
				next = n;
				break;
			}
		}
	}
	if (next == &parent->self.children)
		return nullptr;
	return list_entry(next, cgroup, self.sibling);
}

// Pre-order walk: a parent comes before its children. For a root with children a and b, where a
// has a child a1, successive calls give root, a, a1, b and then null.
cgroup *cgroup_next_descendant_pre(cgroup *pos, cgroup *root)
{
	if (!pos)
		return root;
	if (cgroup *child = cgroup_next_child(nullptr, pos))
		return child;
	// With no children left below, climb until some ancestor under the root has a next sibling.
	// The test against root keeps the walk from leaving the subtree.
	while (pos != root) {
		cgroup *parent = cgroup_parent(pos);
		if (cgroup *next = cgroup_next_child(pos, parent))
			return next;
		pos = parent;
	}
	return nullptr;
}

// The default hierarchy has its own pointer in the set; for others the links are searched. Null
// means that the set has no membership in h.
cgroup *cgroup_of_set(const cgroup_membership_set *set, const cgroup_hierarchy *h)
{
	if (h == &cgroup_default_hierarchy)
		return set->dfl_cgroup;
	for (list_head *n = set->links.next; n != &set->links; n = n->next) {
		auto *l = list_entry(n, cgroup_membership_link, set_node);
		if (l->cgrp->hierarchy == h)
			return l->cgrp;
	}
	return nullptr;
}

void cgroup_membership_set_get(cgroup_membership_set *set)
{
	refcount_inc(&set->refs);
}

// Caller holds cgroup_set_lock. The last put takes the set out of the table and off its cgroups at
// once, so no lookup can find it, and leaves the memory to RCU.
void cgroup_membership_set_put_locked(cgroup_membership_set *set)
{
	if (!refcount_dec_and_test(&set->refs))
		return;
	WARN_ON_ONCE(set == &cgroup_initial_set);
	list_del(&set->chain);
	cgroup_set_count--;
	while (!list_empty(&set->links)) {
		auto *l = list_first_entry(&set->links, cgroup_membership_link, set_node);
		list_del(&l->set_node);
		list_del(&l->cgroup_node);
		// Links do not pin root cgroups; the test mirrors the one made when the link was built.
		if (cgroup_parent(l->cgrp))
			cgroup_put(l->cgrp);
		kfree(l);
	}
	// A set that is its own domain holds no reference on itself, since such a reference would keep
	// its count from ever reaching zero.
	if (set->domain_set != set)
		cgroup_membership_set_put_locked(set->domain_set);
	call_rcu(&set->rcu, set_free_rcu);
}

void cgroup_membership_set_put(cgroup_membership_set *set)
{
	// Drops that cannot be the last one go without the lock. The final drop is made under it,
	// because lookups take their references under the same lock and must not pick up a set that is
	// going away.
	if (refcount_dec_not_one(&set->refs))
		return;
	unsigned long irq = spin_lock_irqsave_flags(&cgroup_set_lock);
	cgroup_membership_set_put_locked(set);
	spin_unlock_irqrestore(&cgroup_set_lock, irq);
}

// Returns a referenced set with the memberships of old, except that c replaces the cgroup of c's
// own hierarchy. From {/a, legacy /x} and a default cgroup /b comes the set {/b, legacy /x}. It
// allocates and takes cgroup_set_lock itself, so the caller must not hold that lock. Null means
// out of memory.
cgroup_membership_set *cgroup_membership_set_find(cgroup_membership_set *old, cgroup *c)
{
	unsigned long irq = spin_lock_irqsave_flags(&cgroup_set_lock);
	for (list_head *n = cgroup_set_table[0].next; n != &cgroup_set_table[0]; n = n->next) {
		auto *s = list_entry(n, cgroup_membership_set, chain);
		// The default cgroup the result will have: c itself, or the old one when c belongs to
		// another hierarchy. A set whose domain set no longer matches that cgroup's current domain
		// is passed over, even if its links agree.
		cgroup *d = c->hierarchy == &cgroup_default_hierarchy ? c : old->dfl_cgroup;
		if (s->dead || d->domain != s->domain_set->dfl_cgroup)
			continue;
		bool match = true;
		list_head *sl = s->links.next, *ol = old->links.next;
		// Both link lists are walked in step, which works because new sets append their links in
		// the order of the old set, so equal positions mean equal hierarchies.
		for (; sl != &s->links && ol != &old->links; sl = sl->next, ol = ol->next) {
			auto *slink = list_entry(sl, cgroup_membership_link, set_node);
			auto *olink = list_entry(ol, cgroup_membership_link, set_node);
			cgroup *want = slink->cgrp->hierarchy == c->hierarchy ? c : olink->cgrp;
			if (slink->cgrp != want) {
				match = false;
				break;
			}
		}
		// Matching sets must have the same number of links; a leftover on either side would mean
		// that the lists cover different hierarchies.
		BUG_ON(match && (sl != &s->links || ol != &old->links));
		if (match) {
			cgroup_membership_set_get(s);
			spin_unlock_irqrestore(&cgroup_set_lock, irq);
			return s;
		}
	}
	// Links are counted here so that they can be allocated after the lock is dropped, as
	// GFP_KERNEL may sleep.
	int links = 0;
	for (list_head *n = old->links.next; n != &old->links; n = n->next)
		links++;
	spin_unlock_irqrestore(&cgroup_set_lock, irq);

	auto *s = static_cast<cgroup_membership_set *>(
	    kzalloc(sizeof(cgroup_membership_set), GFP_KERNEL));
	if (!s)
		return nullptr;
	LIST_HEAD(spare);
	for (int i = 0; i < links; i++) {
		auto *l = static_cast<cgroup_membership_link *>(
		    kzalloc(sizeof(cgroup_membership_link), GFP_KERNEL));
		if (!l) {
			// Nothing has been published yet, so undoing means just freeing the spare links and
			// the set.
			while (!list_empty(&spare)) {
				list_head *e = spare.next;
				list_del(e);
				kfree(list_entry(e, cgroup_membership_link, set_node));
			}
			kfree(s);
			return nullptr;
		}
		list_add_tail(&l->set_node, &spare);
	}
	refcount_set(&s->refs, 1);
	// Stands as its own domain until the real one is known, so an early put has no foreign domain
	// reference to drop.
	s->domain_set = s;
	INIT_LIST_HEAD(&s->tasks);
	INIT_LIST_HEAD(&s->migrating_tasks);
	INIT_LIST_HEAD(&s->dying_tasks);
	INIT_LIST_HEAD(&s->links);
	INIT_LIST_HEAD(&s->preload_node);
	INIT_LIST_HEAD(&s->mg_node);
	irq = spin_lock_irqsave_flags(&cgroup_set_lock);
	for (list_head *n = old->links.next; n != &old->links; n = n->next) {
		auto *ol = list_entry(n, cgroup_membership_link, set_node);
		cgroup *target = ol->cgrp->hierarchy == c->hierarchy ? c : ol->cgrp;
		// The number of links in old must not change while the lock is dropped; this check and the
		// one after the loop hold the code to that.
		BUG_ON(list_empty(&spare));
		auto *l = list_first_entry(&spare, cgroup_membership_link, set_node);
		list_del(&l->set_node);
		l->cgrp = target;
		l->set = s;
		list_add_tail(&l->cgroup_node, &target->links);
		list_add_tail(&l->set_node, &s->links);
		if (target->hierarchy == &cgroup_default_hierarchy)
			s->dfl_cgroup = target;
		// Each link to a cgroup other than a root holds one reference on it, dropped when the set
		// dies.
		if (cgroup_parent(target)) {
			WARN_ON_ONCE(!cgroup_is_online(target));
			cgroup_get(target);
		}
	}
	BUG_ON(!list_empty(&spare));
	cgroup_set_count++;
	// Added only once the links are complete, in the same locked stretch, so a lookup never
	// compares a half-built list.
	list_add(&s->chain, &cgroup_set_table[0]);
	spin_unlock_irqrestore(&cgroup_set_lock, irq);

	/* A threaded cgroup's set holds the set of the same memberships at its domain. */
	if (cgroup_is_threaded(s->dfl_cgroup)) {
		// The lookup recurses with s as the old set, so only the default membership changes. The
		// reference it returns is kept in domain_set and dropped with s.
		cgroup_membership_set *ds = cgroup_membership_set_find(s, s->dfl_cgroup->domain);
		if (!ds) {
			cgroup_membership_set_put(s);
			return nullptr;
		}
		irq = spin_lock_irqsave_flags(&cgroup_set_lock);
		// Until this store the lookup skips s, because its domain set still names the threaded
		// cgroup itself and not that cgroup's domain.
		s->domain_set = ds;
		spin_unlock_irqrestore(&cgroup_set_lock, irq);
	}
	return s;
}

// A threaded cgroup points at another cgroup as its domain; an ordinary one points at itself.
bool cgroup_is_threaded(const cgroup *c)
{
	return c->domain != c;
}

bool cgroup_is_thread_root(const cgroup *c)
{
	return !cgroup_is_threaded(c) && c->nr_threaded_children;
}

// A cgroup is not a valid domain if it is threaded, lies below a threaded one or lies below a
// thread root. If /a has a threaded child /a/t, then its ordinary child /a/b is not valid either.
bool cgroup_is_valid_domain(const cgroup *c)
{
	if (cgroup_is_threaded(c))
		return false;
	for (const cgroup *a = cgroup_parent(c); a; a = cgroup_parent(a)) {
		if (cgroup_is_threaded(a))
			return false;
		// The hierarchy's root is exempt: it may have threaded children and still have valid
		// domains below it.
		if (cgroup_parent(a) && cgroup_is_thread_root(a))
			return false;
	}
	return true;
}

bool cgroup_can_be_thread_root(const cgroup *c)
{
	if (!cgroup_parent(c))
		return true;
	if (cgroup_is_threaded(c))
		return false;
	// Populated children that are domains of their own rule it out; threaded ones do not.
	return !c->nr_populated_domain_children;
}

// Called when one set of c gains its first task or loses its last. The change climbs only as far
// as the state flips: if the parent already has one populated child, its count goes from 1 to 2,
// it stays populated and the walk stops there.
void cgroup_populated_update(cgroup *c, bool populated)
{
	int adj = populated ? 1 : -1;
	cgroup *child = nullptr;
	for (; c; child = c, c = cgroup_parent(c)) {
		bool was = cgroup_is_populated(c);
		// The first round concerns the cgroup's own sets; each later round reports a flip of the
		// child just left behind.
		if (!child) {
			c->self.nr_populated_sets += adj;
		} else {
			c->self.nr_populated_children += adj;
			if (child->domain == child)
				c->nr_populated_domain_children += adj;
			else
				c->nr_populated_threaded_children += adj;
		}
		if (was == cgroup_is_populated(c))
			break;
		cgroup_release_check(c);
		cgroup_notify_events(c);
	}
}

// Moves t between the task lists of two sets under cgroup_set_lock. A null from means a task that
// joins for the first time, a null to one that leaves for good. References on the sets are left to
// the callers.
void cgroup_task_move_set(task_struct *t, cgroup_membership_set *from, cgroup_membership_set *to,
			  bool migrating)
{
	// The destination is marked populated before the source is emptied. For a move from /p/a to
	// /p/b, the count of p goes 1, 2, 1 and never touches 0, so p sends no false "empty" event.
	if (to && !set_populated(to)) {
		for (list_head *n = to->links.next; n != &to->links; n = n->next)
			cgroup_populated_update(
			    list_entry(n, cgroup_membership_link, set_node)->cgrp, true);
	}
	if (from) {
		WARN_ON_ONCE(list_empty(&t->cgroup_set_node));
		list_del_init(&t->cgroup_set_node);
		from->nr_tasks--;
		if (!set_populated(from)) {
			for (list_head *n = from->links.next; n != &from->links; n = n->next)
				cgroup_populated_update(
				    list_entry(n, cgroup_membership_link, set_node)->cgrp, false);
		}
	} else {
		WARN_ON_ONCE(!list_empty(&t->cgroup_set_node));
	}
	if (to) {
		WARN_ON_ONCE(t->flags & TASK_FLAG_EXITING && t->exit_state);
		// With a null to, the task keeps its old pointer, and with it a reference, until
		// cgroup_task_free.
		rcu_assign_pointer(t->cgroup_set, to);
		to->nr_tasks++;
		// Tasks of a migration go to a separate list, so the commit step can tell them from tasks
		// that were in the set before.
		list_add_tail(&t->cgroup_set_node, migrating ? &to->migrating_tasks : &to->tasks);
	}
}

// Listeners get PREPARE, which can refuse the move, then either COMMIT after it or CANCEL if it is
// called off.
constinit notifier_chain_blocking cgroup_migration_notifier =
    NOTIFIER_CHAIN_BLOCKING_INIT(cgroup_migration_notifier);

} // extern "C"

namespace
{

/* One migration: the sets preloaded for it, and the task set of the tasks that move. */
struct migrate_context {
	// The preload lists use preload_node and own a reference on each set, while src_sets and
	// dst_sets use mg_node and name only sets with tasks really on the move. The context lives on
	// the caller's stack, so the lists must be empty again before it returns.
	list_head preloaded_sources = LIST_HEAD_INIT(preloaded_sources);
	list_head preloaded_destinations = LIST_HEAD_INIT(preloaded_destinations);
	list_head src_sets = LIST_HEAD_INIT(src_sets);
	list_head dst_sets = LIST_HEAD_INIT(dst_sets);
	int nr_tasks = 0;
};

task_struct *next_thread_of(task_struct *leader, task_struct *pos)
{
	// The list head sits in the signal structure and is not a thread, so reaching it means
	// stepping once more, to the first thread.
	pos = static_cast<task_struct *>(record_of(pos->thread_node.next, task_head, thread_node));
	if (&pos->thread_node == &leader->signal->thread_head)
		pos = static_cast<task_struct *>(
		    record_of(leader->signal->thread_head.next, task_head, thread_node));
	return pos;
}

/* Calls fn on the leader and, for a whole group, every other thread, in thread order. */
template <typename Fn>
void each_thread(task_struct *leader, bool threadgroup, Fn fn)
{
	task_struct *pos = leader;
	do {
		fn(pos);
		if (!threadgroup)
			break;
		pos = next_thread_of(leader, pos);
	} while (pos != leader);
}

void migrate_add_source(cgroup_membership_set *s, cgroup *dst, migrate_context *mc)
    REQUIRES(cgroup_set_lock)
{
	// Threads often share a set; one already preloaded is not added or referenced twice.
	if (s->dead || !list_empty(&s->preload_node))
		return;
	cgroup *src = cgroup_of_set(s, dst->hierarchy);
	WARN_ON_ONCE(s->mg_src_cgroup || s->mg_dst_cgroup || s->mg_dst_set);
	WARN_ON_ONCE(!list_empty(&s->migrating_tasks) || !list_empty(&s->mg_node));
	s->mg_src_cgroup = src;
	s->mg_dst_cgroup = dst;
	// Keeps the set alive while the lock is dropped for the destination lookup.
	cgroup_membership_set_get(s);
	list_add_tail(&s->preload_node, &mc->preloaded_sources);
}

// The fields must be null again before the set can serve another migration, which checks for
// leftovers.
void set_migration_clear(cgroup_membership_set *s) REQUIRES(cgroup_set_lock)
{
	s->mg_src_cgroup = nullptr;
	s->mg_dst_cgroup = nullptr;
	s->mg_dst_set = nullptr;
	list_del_init(&s->preload_node);
}

/* A destination set for every preloaded source: 0 or -ENOMEM. */
int migrate_prepare_destinations(migrate_context *mc)
{
	unsigned long irq = spin_lock_irqsave_flags(&cgroup_set_lock);
	list_head *n = mc->preloaded_sources.next;
	while (n != &mc->preloaded_sources) {
		auto *src = list_entry(n, cgroup_membership_set, preload_node);
		// Advance first, since src may be taken off the list below.
		n = n->next;
		cgroup *dst_cgroup = src->mg_dst_cgroup;
		// The lookup takes this lock itself and may sleep for memory.
		spin_unlock_irqrestore(&cgroup_set_lock, irq);
		cgroup_membership_set *found = cgroup_membership_set_find(src, dst_cgroup);
		irq = spin_lock_irqsave_flags(&cgroup_set_lock);
		if (!found) {
			spin_unlock_irqrestore(&cgroup_set_lock, irq);
			// Sources and destinations gathered so far stay listed; migrate_finish drops them.
			return -ENOMEM;
		}
		WARN_ON_ONCE(src->mg_dst_set || found->mg_dst_set);
		if (found == src) {
			/* Already there: nothing to do for this source. */
			set_migration_clear(src);
			// Two references go: the one from the preload and the one just returned by the lookup.
			cgroup_membership_set_put_locked(src);
			cgroup_membership_set_put_locked(found);
			continue;
		}
		src->mg_dst_set = found;
		// Different sources can lead to one destination: {/a, /x} and {/b, /x} both become {/c,
		// /x}. A set that is already on a preload list keeps that single reference and the extra
		// one is returned.
		if (list_empty(&found->preload_node))
			list_add_tail(&found->preload_node, &mc->preloaded_destinations);
		else
			cgroup_membership_set_put_locked(found);
	}
	spin_unlock_irqrestore(&cgroup_set_lock, irq);
	return 0;
}

void migrate_add_task(task_struct *t, migrate_context *mc) REQUIRES(cgroup_set_lock)
{
	// Exiting tasks stay where they are, for the exit hook to unlink.
	if (t->flags & TASK_FLAG_EXITING)
		return;
	if (WARN_ON_ONCE(list_empty(&t->cgroup_set_node)))
		return;
	cgroup_membership_set *s = t->cgroup_set;
	// No destination means that this set is not part of the move, for instance because it is
	// already in the target cgroup.
	if (list_empty(&s->preload_node) || !s->mg_dst_set)
		return;
	mc->nr_tasks++;
	list_move_tail(&t->cgroup_set_node, &s->migrating_tasks);
	if (list_empty(&s->mg_node))
		list_add_tail(&s->mg_node, &mc->src_sets);
	if (list_empty(&s->mg_dst_set->mg_node))
		list_add_tail(&s->mg_dst_set->mg_node, &mc->dst_sets);
}

/* The chain's note for every task of the source sets whose default cgroup changes. */
template <typename Fn>
bool each_changing_task(migrate_context *mc, Fn fn)
{
	cgroup_membership_set *s;
	list_for_each_entry(s, &mc->src_sets, mg_node)
	{
		// A move within a legacy hierarchy leaves the default cgroup as it was, and listeners hear
		// nothing of it.
		if (s->dfl_cgroup == s->mg_dst_set->dfl_cgroup)
			continue;
		for (list_head *n = s->migrating_tasks.next; n != &s->migrating_tasks;
		     n = n->next) {
			cgroup_migration_note note = {task_of_set_node(n), s->dfl_cgroup,
						      s->mg_dst_set->dfl_cgroup};
			if (!fn(note))
				return false;
		}
	}
	return true;
}

/* Moves every task of the task set: prepared with the chain, committed, released. */
int migrate_execute(migrate_context *mc, task_struct **moved, int room)
{
	// Returns a negative error with no task moved, or the number of tasks stored in moved, each
	// with a reference. That number covers only tasks the freezer may concern, so 0 is also a
	// success.
	int err = 0, count = 0;
	bool prepared = false;
	if (mc->nr_tasks) {
		int done = 0;
		bool ok = each_changing_task(mc, [&](cgroup_migration_note &note) {
			err = notifier_to_errno(blocking_notifier_call_with_rollback(
			    &cgroup_migration_notifier, CGROUP_MIGRATE_PREPARE,
			    CGROUP_MIGRATE_CANCEL, &note));
			if (err)
				return false;
			// Counts full successes. If the third task is refused, done is 2, and the code below
			// cancels the second and then the first.
			done++;
			return true;
		});
		if (!ok) {
			/* Cancelled in reverse order: the ones prepared before. */
			cgroup_migration_note *notes = nullptr;
			int k = 0;
			// Notes are copied into an array because the set lists are walked forwards and the
			// cancels must run backwards. The size is at least one entry, so a refusal of the
			// first task does not ask for zero bytes.
			notes = static_cast<cgroup_migration_note *>(
			    kmalloc(size_t(done ? done : 1) * sizeof(*notes), GFP_KERNEL));
			if (notes)
				(void)each_changing_task(mc, [&](cgroup_migration_note &note) {
					if (k == done)
						return false;
					notes[k++] = note;
					return true;
				});
			while (notes && k--)
				(void)blocking_notifier_call_chain(
				    &cgroup_migration_notifier, CGROUP_MIGRATE_CANCEL, &notes[k]);
			kfree(notes);
		}
		prepared = true;
	}
	unsigned long irq = spin_lock_irqsave_flags(&cgroup_set_lock);
	if (!err) {
		cgroup_membership_set *s;
		list_for_each_entry(s, &mc->src_sets, mg_node)
		{
			// Each move takes the head off this list, so the loop ends when the list is drained.
			while (!list_empty(&s->migrating_tasks)) {
				task_struct *t = task_of_set_node(s->migrating_tasks.next);
				cgroup_membership_set *to = s->mg_dst_set;
				cgroup *from = s->dfl_cgroup, *dst = to->dfl_cgroup;
				// Every member task holds a reference on its set: the new one is taken before the
				// move and the old one dropped after it.
				cgroup_membership_set_get(to);
				cgroup_task_move_set(t, s, to, true);
				/* The task's reference; the preload still holds s. */
				cgroup_membership_set_put_locked(s);
				if (s->mg_dst_cgroup->hierarchy != &cgroup_default_hierarchy)
					continue;
				/* Tasks whose freezer state may change are stopped or woken after.
				 */
				bool involved = (dst->flags & (1ul << CGROUP_FLAG_FREEZE)) ||
						(from->flags & (1ul << CGROUP_FLAG_FREEZE)) ||
						(t->task_bits & TASK_BIT_CGROUP_FROZEN);
				cgroup_freezer_migrate_task(t, from, dst);
				if (involved && count < room) {
					// The lock is gone by the time the caller acts on the task, so the array needs
					// its own reference.
					task_get(t);
					moved[count++] = t;
				}
			}
		}
	}
	spin_unlock_irqrestore(&cgroup_set_lock, irq);
	if (!err && prepared) {
		cgroup_membership_set *s;
		list_for_each_entry(s, &mc->dst_sets, mg_node)
		{
			// After the move the tasks sit on the migrating lists of the destinations. The notes
			// go out without the spinlock because the chain may block.
			for (list_head *n = s->migrating_tasks.next; n != &s->migrating_tasks;
			     n = n->next) {
				cgroup_migration_note note = {task_of_set_node(n), nullptr,
							      s->dfl_cgroup};
				(void)blocking_notifier_call_chain(&cgroup_migration_notifier,
								   CGROUP_MIGRATE_COMMIT, &note);
			}
		}
	}
	/* Release: every set's migrating tasks back onto its own list. */
	irq = spin_lock_irqsave_flags(&cgroup_set_lock);
	// Joining the lists serves both outcomes: after a refusal the tasks are still on the source
	// sets, after a success on the destinations.
	list_splice_tail_init(&mc->dst_sets, &mc->src_sets);
	while (!list_empty(&mc->src_sets)) {
		auto *s = list_first_entry(&mc->src_sets, cgroup_membership_set, mg_node);
		list_splice_tail_init(&s->migrating_tasks, &s->tasks);
		list_del_init(&s->mg_node);
	}
	mc->nr_tasks = 0;
	spin_unlock_irqrestore(&cgroup_set_lock, irq);
	return err ? err : count;
}

// Runs on success and failure alike, and drops the one reference that each preloaded set holds.
void migrate_finish(migrate_context *mc)
{
	unsigned long irq = spin_lock_irqsave_flags(&cgroup_set_lock);
	list_head *lists[] = {&mc->preloaded_sources, &mc->preloaded_destinations};
	for (list_head *l : lists) {
		while (!list_empty(l)) {
			auto *s = list_first_entry(l, cgroup_membership_set, preload_node);
			set_migration_clear(s);
			cgroup_membership_set_put_locked(s);
		}
	}
	spin_unlock_irqrestore(&cgroup_set_lock, irq);
}

} // namespace

extern "C" {

// Moves t, or its whole thread group, to dst in its hierarchy. Sources are preloaded, destinations
// found, tasks collected and moved, and the preloads released. What can run out of memory comes
// before the tasks move, so an error leaves them in their old sets. Returns 0 or a negative error.
int cgroup_migrate(task_struct *t, bool threadgroup, cgroup *dst)
{
	task_struct *leader = threadgroup ? t->group_leader : t;
	migrate_context mc;
	int threads = 0;
	rcu_read_lock();
	unsigned long irq = spin_lock_irqsave_flags(&cgroup_set_lock);
	each_thread(leader, threadgroup, [&](task_struct *pos) NO_THREAD_SAFETY_ANALYSIS {
		if (!list_empty(&pos->cgroup_set_node))
			migrate_add_source(pos->cgroup_set, dst, &mc);
		// Counts threads that belong to no set too, so it is an upper bound for the array below.
		threads++;
	});
	spin_unlock_irqrestore(&cgroup_set_lock, irq);
	rcu_read_unlock();
	int err = migrate_prepare_destinations(&mc);
	task_struct **moved = nullptr;
	if (!err) {
		moved = static_cast<task_struct **>(
		    kmalloc(size_t(threads) * sizeof(*moved), GFP_KERNEL));
		if (!moved)
			err = -ENOMEM;
	}
	int count = 0;
	if (!err) {
		rcu_read_lock();
		irq = spin_lock_irqsave_flags(&cgroup_set_lock);
		// The threads are walked again because the lock was dropped meanwhile; one that has begun
		// to exit is now left out.
		each_thread(leader, threadgroup, [&](task_struct *pos) NO_THREAD_SAFETY_ANALYSIS {
			migrate_add_task(pos, &mc);
		});
		spin_unlock_irqrestore(&cgroup_set_lock, irq);
		rcu_read_unlock();
		count = migrate_execute(&mc, moved, threads);
		if (count < 0)
			err = count;
	}
	migrate_finish(&mc);
	/* Each moved task the freezer may concern stops or runs as its new cgroup says. */
	for (int i = 0; i < (err ? 0 : count); i++) {
		task_struct *m = moved[i];
		if (!(m->flags & TASK_FLAG_KERNEL_THREAD))
			cgroup_freezer_apply(m, dst->flags & (1ul << CGROUP_FLAG_FREEZE));
		task_put(m);
	}
	kfree(moved);
	return err;
}

// Sends SIGKILL to the processes in the online cgroups of the subtree. Kernel threads are spared.
void cgroup_kill_subtree(cgroup *root)
{
	for (cgroup *c = nullptr; (c = cgroup_next_descendant_pre(c, root));) {
		if (!cgroup_is_online(c))
			continue;
		unsigned long irq = spin_lock_irqsave_flags(&cgroup_set_lock);
		c->kill_seq++; /* a fork into c from now on kills its child */
		spin_unlock_irqrestore(&cgroup_set_lock, irq);
		// The signal is sent without the set lock, so the lists may change and the scan starts
		// afresh after each victim. The tests below skip processes already being killed, so the
		// same one is not picked again.
		for (;;) {
			task_struct *victim = nullptr;
			irq = spin_lock_irqsave_flags(&cgroup_set_lock);
			for (list_head *l = c->links.next; l != &c->links && !victim; l = l->next) {
				auto *link = list_entry(l, cgroup_membership_link, cgroup_node);
				for (list_head *n = link->set->tasks.next; n != &link->set->tasks;
				     n = n->next) {
					task_struct *t = task_of_set_node(n);
					if ((t->flags &
					     (TASK_FLAG_KERNEL_THREAD | TASK_FLAG_EXITING)) ||
					    (t->signal->flags & SIGNAL_STATE_GROUP_EXIT) ||
					    signal_set_has(&t->pending.signal, SIGKILL) ||
					    signal_set_has(&t->signal->shared_pending.signal,
							   SIGKILL))
						continue;
					victim = t;
					task_get(t);
					break;
				}
			}
			spin_unlock_irqrestore(&cgroup_set_lock, irq);
			if (!victim)
				break;
			(void)signal_send_info(SIGKILL, SEND_PRIVATE, victim, SEND_PROCESS);
			task_put(victim);
		}
	}
}

cgroup_membership_set *cgroup_namespace_set_of_current(void)
{
	if (!core_ready())
		return nullptr; /* the initial set's root */
	unsigned long irq = spin_lock_irqsave_flags(&cgroup_set_lock);
	cgroup_membership_set *s = get_current()->cgroup_set;
	// A task not yet in any set is treated as a member of the initial one.
	if (!s)
		s = &cgroup_initial_set;
	cgroup_membership_set_get(s);
	spin_unlock_irqrestore(&cgroup_set_lock, irq);
	return s;
}

cgroup_membership_set *cgroup_namespace_set_get(cgroup_membership_set *set)
{
	if (set)
		cgroup_membership_set_get(set);
	return set;
}

void cgroup_namespace_set_put(cgroup_membership_set *set)
{
	if (set)
		cgroup_membership_set_put(set);
}

/* Start-up before anything else: the initial task joins the initial set. */
void cgroup_record_init(cgroup *c)
{
	// Starts with one reference, online, without limits and as its own domain, which makes it an
	// ordinary, not a threaded, cgroup.
	c->self.owner = c;
	refcount_set(&c->self.refs, 1);
	INIT_LIST_HEAD(&c->self.sibling);
	INIT_LIST_HEAD(&c->self.children);
	INIT_LIST_HEAD(&c->links);
	c->self.flags = CGROUP_STATE_ONLINE;
	c->domain = c;
	c->max_depth = c->max_descendants = CGROUP_LIMIT_MAX;
	INIT_LIST_HEAD(&c->pid_lists);
	mutex_init_generic(&c->pid_list_mutex);
	work_init(&c->release_agent_work, cgroup_release_agent_run);
}

void cgroup_early_init(void)
{
	cgroup_stat_boot_init();
	for (list_head &chain : cgroup_set_table)
		INIT_LIST_HEAD(&chain);
	cgroup_hierarchy *h = &cgroup_default_hierarchy;
	cgroup *root = &h->root;
	cgroup_record_init(root);
	// Replaces the flags set by the common initialisation: the default root is static and must
	// never be released by a put.
	root->self.flags = CGROUP_STATE_NO_REF | CGROUP_STATE_ONLINE;
	root->hierarchy = h;
	h->id = 0;
	atomic_set(&h->nr_cgroups, 1);
	INIT_LIST_HEAD(&h->node);
	list_add_tail(&h->node, &cgroup_hierarchy_list);

	cgroup_membership_set *s = &cgroup_initial_set;
	// This reference belongs to the static set itself. The initial task takes a second one below,
	// so the count does not reach zero when tasks leave.
	refcount_set(&s->refs, 1);
	s->domain_set = s;
	s->dfl_cgroup = root;
	INIT_LIST_HEAD(&s->tasks);
	INIT_LIST_HEAD(&s->migrating_tasks);
	INIT_LIST_HEAD(&s->dying_tasks);
	INIT_LIST_HEAD(&s->links);
	INIT_LIST_HEAD(&s->preload_node);
	INIT_LIST_HEAD(&s->mg_node);
	initial_link.cgrp = root;
	initial_link.set = s;
	list_add_tail(&initial_link.cgroup_node, &root->links);
	list_add_tail(&initial_link.set_node, &s->links);
	list_add(&s->chain, &cgroup_set_table[0]);

	task_struct *t = &init_task;
	INIT_LIST_HEAD(&t->cgroup_set_node);
	t->cgroup_set = nullptr;
	unsigned long irq = spin_lock_irqsave_flags(&cgroup_set_lock);
	cgroup_membership_set_get(s);
	cgroup_task_move_set(t, nullptr, s, false);
	spin_unlock_irqrestore(&cgroup_set_lock, irq);
}

// A plain increment without a lock, so callers must not overlap. Rising values are what lets the
// child walk resume after an unlink.
u64 cgroup_next_serial(void)
{
	return next_serial++;
}

// With a null set, cgroup_task_free returns at once if the fork fails before the commit.
void cgroup_fork_init(task_struct *child)
{
	child->cgroup_set = nullptr;
	INIT_LIST_HEAD(&child->cgroup_set_node);
}

// The global lock comes first, because holding it freezes the flag that decides whether the
// group's own lock is taken as well. The end reads the same value and so releases exactly what was
// taken.
void cgroup_threadgroup_change_begin(task_struct *t) NO_THREAD_SAFETY_ANALYSIS
{
	if (!cgroup_threadgroup_lock_ready)
		return;
	percpu_rwsem_down_read(&cgroup_global_threadgroup_lock);
	if (load_once(cgroup_dynmods_flag))
		down_read(&t->signal->cgroup_threadgroup_rwsem);
}

void cgroup_threadgroup_change_end(task_struct *t) NO_THREAD_SAFETY_ANALYSIS
{
	if (!cgroup_threadgroup_lock_ready)
		return;
	/* The flag cannot change while the global read side is held. */
	if (load_once(cgroup_dynmods_flag))
		up_read(&t->signal->cgroup_threadgroup_rwsem);
	percpu_rwsem_up_read(&cgroup_global_threadgroup_lock);
}

void cgroup_dynmods_favor(cgroup_hierarchy *h, bool on)
{
	if (!cgroup_threadgroup_lock_ready)
		return;
	// Waits until every reader is out, so no threadgroup change spans a switch of the flag.
	percpu_rwsem_down_write(&cgroup_global_threadgroup_lock);
	// A repeated request changes nothing, which keeps writer enter and exit in balance.
	bool was = h->flags & CGROUP_HIER_FAVORDYNMODS;
	if (on && !was) {
		store_once(cgroup_dynmods_flag, true);
		/* Readers stay on their slow path: the per-group locks make moves cheap. */
		rcu_sync_writer_enter(&cgroup_global_threadgroup_lock.rss);
		h->flags |= CGROUP_HIER_FAVORDYNMODS;
	} else if (!on && was) {
		if (cgroup_dynmods_flag)
			pr_warn_once("cgroup: cgroup favordynmods: per threadgroup rwsem mechanism "
				     "can't be disabled\n");
		rcu_sync_writer_exit(&cgroup_global_threadgroup_lock.rss);
		h->flags &= ~CGROUP_HIER_FAVORDYNMODS;
	}
	percpu_rwsem_up_write(&cgroup_global_threadgroup_lock);
}

// On success this leaves held, until the commit or cancel, the threadgroup read side, a reference
// on the child's set and, for a fork into a chosen cgroup, the tree mutex and the target. On
// failure it undoes everything itself, so no cancel must follow.
int cgroup_fork_check(task_struct *child, task_create_args *args) NO_THREAD_SAFETY_ANALYSIS
{
	args->cgroup_target = nullptr;
	args->cgroup_set = nullptr;
	args->cgroup_child_locked = false;
	/* Before start-up (and in worlds that never start the core) tasks stay outside. */
	if (!core_ready())
		return (args->flags & CL_INTO_CGROUP) ? -EBADF : 0;
	bool into = args->flags & CL_INTO_CGROUP;
	task_struct *me = get_current();
	if (into)
		mutex_lock(&cgroup_tree_mutex);
	cgroup_threadgroup_change_begin(me);
	unsigned long irq = spin_lock_irqsave_flags(&cgroup_set_lock);
	cgroup_membership_set *cur = me->cgroup_set ? me->cgroup_set : &cgroup_initial_set;
	cgroup_membership_set_get(cur);
	// Sampled now and compared at the commit: if it reads 4 here and a kill raises it to 5
	// meanwhile, the commit sees the difference and kills the child.
	args->cgroup_kill_seq = cur->dfl_cgroup->kill_seq;
	spin_unlock_irqrestore(&cgroup_set_lock, irq);
	args->cgroup_set = cur;
	if (into) {
		cgroup *dst = nullptr;
		int err = cgroup_fork_target_find(args->cgroup, !(args->flags & CL_THREAD), &dst);
		cgroup_membership_set *found = err ? nullptr : cgroup_membership_set_find(cur, dst);
		if (!err && !found)
			err = -ENOMEM;
		if (err) {
			cgroup_threadgroup_change_end(me);
			mutex_unlock(&cgroup_tree_mutex);
			// The target may have been found before the set lookup ran out of memory, so its
			// reference goes back here.
			if (dst)
				cgroup_put(dst);
			cgroup_membership_set_put(cur);
			args->cgroup_set = nullptr;
			return err;
		}
		cgroup_membership_set_put(cur);
		args->cgroup_set = found;
		args->cgroup_target = dst;
		irq = spin_lock_irqsave_flags(&cgroup_set_lock);
		// The child will live in dst, so it is the kill count of dst that matters, not that of the
		// parent's cgroup.
		args->cgroup_kill_seq = dst->kill_seq;
		spin_unlock_irqrestore(&cgroup_set_lock, irq);
	}
	/* A new process's own lock, so that a migration of it waits for the commit. */
	if (load_once(cgroup_dynmods_flag) && child->signal != me->signal) {
		down_read(&child->signal->cgroup_threadgroup_rwsem);
		// Remembered in args so that the release follows what was really taken. A new thread
		// shares the parent's signal structure, whose lock is already held.
		args->cgroup_child_locked = true;
	}
	return 0;
}

namespace
{

/* What cancel and commit share at their end. */
void fork_common_put(task_create_args *args) NO_THREAD_SAFETY_ANALYSIS
{
	task_struct *me = get_current();
	cgroup_threadgroup_change_end(me);
	// The commit has cleared this field, having handed the reference on; only a cancel still finds
	// one to drop.
	if (cgroup_membership_set *s = args->cgroup_set) {
		args->cgroup_set = nullptr;
		cgroup_membership_set_put(s);
	}
	if (args->flags & CL_INTO_CGROUP) {
		mutex_unlock(&cgroup_tree_mutex);
		if (cgroup *dst = args->cgroup_target) {
			args->cgroup_target = nullptr;
			cgroup_put(dst);
		}
	}
}

/* The read side of a new process's own lock, taken by the check. */
void fork_child_unlock(task_struct *child, task_create_args *args) NO_THREAD_SAFETY_ANALYSIS
{
	if (args->cgroup_child_locked) {
		args->cgroup_child_locked = false;
		up_read(&child->signal->cgroup_threadgroup_rwsem);
	}
}

} // namespace

void cgroup_fork_cancel(task_struct *child, task_create_args *args) NO_THREAD_SAFETY_ANALYSIS
{
	if (!core_ready())
		return;
	fork_child_unlock(child, args);
	fork_common_put(args);
}

void cgroup_fork_commit(task_struct *child, task_create_args *args) NO_THREAD_SAFETY_ANALYSIS
{
	if (!core_ready())
		return;
	cgroup_membership_set *s = args->cgroup_set;
	// The reference now passes to the child, or is dropped below for an idle task, which joins no
	// set.
	args->cgroup_set = nullptr;
	bool kill = false, freeze = false;
	unsigned long irq = spin_lock_irqsave_flags(&cgroup_set_lock);
	if (!args->idle) {
		cgroup *g = args->cgroup_target ? args->cgroup_target : s->dfl_cgroup;
		cgroup_task_move_set(child, nullptr, s, false);
		if (!(child->flags & TASK_FLAG_KERNEL_THREAD)) {
			freeze = g->flags & (1ul << CGROUP_FLAG_FREEZE);
			if (freeze) {
				WARN_ON_ONCE(child->task_bits & TASK_BIT_CGROUP_FROZEN);
				cgroup_frozen_update(g);
			}
			/* A kill of the cgroup after the check reaches this child too. */
			kill = args->cgroup_kill_seq != g->kill_seq;
		}
	} else {
		// The lock is already held here; the plain put could try to take it again and hang.
		cgroup_membership_set_put_locked(s);
	}
	spin_unlock_irqrestore(&cgroup_set_lock, irq);
	/* Born into a freeze: the child stops in the trap before it reaches user mode. */
	if (freeze) {
		child->job_state |= JOB_TRAP_FREEZE;
		thread_flags_set(&child->thread_info, THREAD_SIGNAL_PENDING);
	}
	if (!args->idle && (args->flags & CL_NEWCGROUP))
		cgroup_namespace_root_set_replace(child->nsproxy->cgroup_ns, child->cgroup_set);
	if (kill)
		(void)signal_send_info(SIGKILL, SEND_PRIVATE, child, SEND_PROCESS);
	// Released only now, with the child on its set's list, so a migration of the new process finds
	// it there.
	fork_child_unlock(child, args);
	fork_common_put(args);
}

// Takes an exiting task off its set's list so that the cgroup can become empty. The pointer and
// the reference stay until cgroup_task_free.
void cgroup_task_unlink_dead(task_struct *t)
{
	if (!core_ready() || !t->cgroup_set)
		return;
	unsigned long irq = spin_lock_irqsave_flags(&cgroup_set_lock);
	cgroup_membership_set *s = t->cgroup_set;
	WARN_ON_ONCE(list_empty(&t->cgroup_set_node));
	if (!list_empty(&t->cgroup_set_node)) {
		cgroup_task_move_set(t, s, nullptr, false);
		/* A leader that dies before its threads stays listed until the last one goes. */
		if (t->group_leader == t && atomic_read(&t->signal->live) > 0)
			list_add_tail(&t->cgroup_set_node, &s->dying_tasks);
		/* A task killed in the freezer trap leaves it here. */
		cgroup *g = s->dfl_cgroup;
		if (t->task_bits & TASK_BIT_CGROUP_FROZEN) {
			t->task_bits &= ~TASK_BIT_CGROUP_FROZEN;
			// The frozen count must cover only tasks still in the cgroup.
			g->freezer.nr_frozen_tasks--;
		}
		if (!(t->flags & TASK_FLAG_KERNEL_THREAD) &&
		    (g->flags & (1ul << CGROUP_FLAG_FREEZE)))
			cgroup_frozen_update(g);
	}
	spin_unlock_irqrestore(&cgroup_set_lock, irq);
}

void cgroup_task_free(task_struct *t)
{
	cgroup_membership_set *s = t->cgroup_set;
	if (!s)
		return;
	// Only a task still listed, such as a leader parked on dying_tasks, needs the lock for the
	// unlink.
	if (!list_empty(&t->cgroup_set_node)) {
		unsigned long irq = spin_lock_irqsave_flags(&cgroup_set_lock);
		list_del_init(&t->cgroup_set_node);
		spin_unlock_irqrestore(&cgroup_set_lock, irq);
	}
	t->cgroup_set = nullptr;
	// Gives back the task's own reference, which may be the set's last.
	cgroup_membership_set_put(s);
}

} // extern "C"
