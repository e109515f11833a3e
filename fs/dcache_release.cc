/*
 * The end of a dentry's life: dput decides whether an unreferenced entry
 * stays cached on its super block's LRU or is killed; killing unlinks it
 * from the hash, its inode, its parent and its lists, may kill the parent
 * in turn, and releases the memory after a grace period. Memory pressure,
 * unmounting and invalidation empty parts of the cache through private
 * shrink lists and a walk over a subtree. Also the counters and settings.
 */
#pragma clang diagnostic ignored "-Wthread-safety-analysis"

#include <norva/fsnotify.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/mount.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/shrinker.h>
#include <norva/slab.h>

#include <asm/irqflags.h>

#include <norva/init.h>
#include <norva/sysctl.h>

#include "dcache_internal.h"
#include "fs_settings.h"

// nr_dentry_unused covers entries on an LRU and on shrink lists; nr_dentry_negative covers those
// without an inode on an LRU alone, so a move to a shrink list lowers just the latter.
long nr_dentry, nr_dentry_unused, nr_dentry_negative;

int vfs_cache_pressure = 100;
int vfs_cache_pressure_denom = 100;
// With 1, d_delete() also unhashes an entry whose inode it takes away; with 0 the entry stays
// hashed as a negative one.
int dentry_negative_unhash = 0;
static constinit int int_zero = 0, int_one = 1, int_hundred = 100;

namespace
{
/* "dentry-state": the counters copied in before each read. */
unsigned long dentry_state_words[6];
} // namespace

extern "C" const sysctl_table_entry vm_dcache_sysctls[2] = {
    {"vfs_cache_pressure", &vfs_cache_pressure, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
     &int_zero, nullptr},
    {"vfs_cache_pressure_denom", &vfs_cache_pressure_denom, sizeof(int), 0644, proc_dointvec_minmax,
     nullptr, &int_hundred, nullptr},
};
extern "C" const sysctl_table_entry fs_dcache_sysctls[2] = {
    {"dentry-state", dentry_state_words, sizeof(dentry_state_words), 0444,
     sysctl_refreshed_ulong_handler<dentry_state_read>, nullptr, nullptr, nullptr},
    {"dentry-negative", &dentry_negative_unhash, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
     &int_zero, &int_one},
};
SYSCTL_TABLE_LATE(vm_dcache_sysctls_init, "vm", vm_dcache_sysctls, 2);
SYSCTL_TABLE_LATE(fs_dcache_sysctls_init, "fs", fs_dcache_sysctls, 2);

// The addition is a separate load and store, so an interrupt that changed the same counter in the
// middle would have its change overwritten.
void dentry_counter_add(long *counter, long n)
{
	unsigned long flags = arch_local_irq_save();
	*counter += n;
	arch_local_irq_restore(flags);
}

namespace
{

// The two bits are read as a pair: DF_ON_LRU alone means the super block's LRU, both together mean
// a private shrink list, and neither means that lru_link is free. A mismatch is reported once, and
// the callers go on regardless.
bool lru_flags_sane(const dentry *d, u32 want)
{
	u32 bits = d->d_flags & (DF_ON_LRU | DF_ON_SHRINK_LIST);
	if (bits != want) {
		static bool warned;
		if (!warned) {
			warned = true;
			_printk(KERN_WARNING "dentry=%p d_flags=0x%x\n", d, d->d_flags);
			WARN_ON(1);
		}
		return false;
	}
	return true;
}

void lru_unlink_dentry(dentry *d)
{
	lru_flags_sane(d, DF_ON_LRU);
	d->d_flags &= ~DF_ON_LRU;
	dentry_counter_add(&nr_dentry_unused, -1);
	if (d_is_negative(d))
		dentry_counter_add(&nr_dentry_negative, -1);
	WARN_ON_ONCE(!list_lru_del_obj(&d->sb->dentry_lru, &d->lru_link));
}

// The entry keeps DF_ON_LRU and stays in nr_dentry_unused until shrink_dentry_list() takes it off
// the list.
void dentry_lru_to_shrink(dentry *d, list_lru_one *part, list_head *list)
{
	lru_flags_sane(d, DF_ON_LRU);
	d->d_flags |= DF_ON_SHRINK_LIST;
	if (d_is_negative(d))
		dentry_counter_add(&nr_dentry_negative, -1);
	list_lru_isolate_move(part, &d->lru_link, list);
}

/* The keep-or-kill decision at the last reference (the entry's lock held). */
bool dentry_should_keep(dentry *d, bool locked)
{
	// Without the lock nothing may be written and delete_ may not be asked, so a path that would
	// need either answers false.
	u32 flags = d->d_flags;
	if (d_unhashed(d) || (flags & DF_DISCONNECTED))
		return false;
	if (flags & DF_OP_DELETE) {
		if (!locked || d->ops->delete_(d))
			return false;
	}
	if (flags & DF_DONT_CACHE)
		return false;
	// An entry that is used again while on the LRU earns DF_REFERENCED, which makes
	// lru_isolate_cb() pass it over once before it is collected.
	if (flags & DF_ON_LRU) {
		if (!(flags & DF_REFERENCED)) {
			if (!locked)
				return false;
			d->d_flags |= DF_REFERENCED;
		}
		return true;
	}
	if (!locked)
		return false;
	WARN_ON_ONCE(flags & (DF_ON_LRU | DF_ON_SHRINK_LIST));
	d->d_flags |= DF_ON_LRU;
	dentry_counter_add(&nr_dentry_unused, 1);
	if (d_is_negative(d))
		dentry_counter_add(&nr_dentry_negative, 1);
	WARN_ON_ONCE(!list_lru_add_obj(&d->sb->dentry_lru, &d->lru_link));
	return true;
}

/* Unlinks the inode (both locks held; both released on return), then drops it. */
void dentry_detach_inode(dentry *d)
{
	inode *i = d->d_inode;
	// The type bits and the inode pointer change inside one sequence section, so a lock-free
	// reader that saw half of the change can tell and retry.
	seqcount_write_begin(&d->rename_seq);
	d->d_flags &= ~(DF_TYPE_MASK | DF_NEED_AUTOMOUNT);
	d->d_inode = nullptr;
	seqcount_write_end(&d->rename_seq);
	if ((d->d_flags & (DF_ON_LRU | DF_ON_SHRINK_LIST)) == DF_ON_LRU)
		dentry_counter_add(&nr_dentry_negative, 1);
	hash_list_del_init(&d->alias_link);
	// Worked out while both locks still hold the alias list steady; the notifications and the
	// final iput run after the locks are gone.
	bool last_name = !i->nlink && hash_list_empty(&i->dentry_aliases);
	spin_unlock(&d->refs.lock);
	spin_unlock(&i->lock);
	/* The last name of an unlinked inode: the object itself is gone for its watchers. */
	if (last_name) {
		fsnotify_self_deleted(i);
		fsnotify_inode_marks_destroy(i);
	}
	if (d->ops && d->ops->iput)
		d->ops->iput(d, i);
	else
		iput(i);
}

void dentry_release(dentry *d)
{
	WARN_ON(d->d_inode);
	WARN_ON(!lockref_is_dead(&d->refs));
	WARN_ON(d->d_flags & (DF_ON_LRU | DF_ON_SHRINK_LIST));
	dentry_free(d);
}

/*
 * Kills d (locked, count 0). Returns its parent, locked, when that reached
 * count 0, else null.
 */
dentry *dentry_destroy(dentry *d)
{
	// The entry was referenced again or is already dying under another task, so this kill is
	// called off.
	if (d->refs.count != 0) {
		spin_unlock(&d->refs.lock);
		return nullptr;
	}
	inode *i = d->d_inode;
	if (i) {
		/* The order is inode then entry; on one processor taking it now is the same. */
		spin_lock(&i->lock);
	}
	// From here on lockref_get_not_dead() fails, so a lookup that still finds the entry cannot
	// revive it while it is taken apart.
	lockref_mark_dead(&d->refs);
	if (d->d_flags & DF_OP_PRUNE)
		d->ops->prune(d);
	if ((d->d_flags & (DF_ON_LRU | DF_ON_SHRINK_LIST)) == DF_ON_LRU)
		lru_unlink_dentry(d);
	__d_drop(d);
	if (i)
		dentry_detach_inode(d);
	else
		spin_unlock(&d->refs.lock);
	dentry_counter_add(&nr_dentry, -1);
	if (d->ops && d->ops->release)
		d->ops->release(d);

	dentry *parent = d->parent;
	bool root = parent == d;
	// The order is parent before child. d's own lock was released above, so both can be taken in
	// that order.
	if (!root)
		spin_lock(&parent->refs.lock);
	spin_lock(&d->refs.lock);
	d->d_flags |= DF_KILLED;
	// A waiter lives on the stack of the task that sleeps on it and may vanish as soon as
	// complete() runs, so next is read first.
	for (dentry_kill_waiter *w = d->kill_waiters, *next; w; w = next) {
		next = w->next;
		complete(&w->done);
	}
	d->kill_waiters = nullptr;
	if (!hash_list_unhashed(&d->sibling_link)) {
		if (root) {
			spin_lock(&d->sb->disconnected_lock);
			hash_list_del_init(&d->sibling_link);
			spin_unlock(&d->sb->disconnected_lock);
		} else {
			/* The next pointer stays, advanced past cursors, for walks resuming here.
			 */
			hash_list_node *next = d->sibling_link.next;
			while (next &&
			       (hash_list_entry(next, dentry, sibling_link)->d_flags & DF_CURSOR))
				next = next->next;
			hash_unlink_keep_next(&d->sibling_link);
			d->sibling_link.next = next;
		}
	}
	// While the entry is on a shrink list, the list's owner still reaches it through lru_link and
	// frees it on seeing DF_KILLED. Flag and list state are read under one lock, so exactly one
	// side releases the memory.
	bool on_shrink = d->d_flags & DF_ON_SHRINK_LIST;
	spin_unlock(&d->refs.lock);
	if (!on_shrink)
		dentry_release(d);
	if (root)
		return nullptr;
	// The dead child's reference on its parent ends here. At 0 the parent is handed back still
	// locked, so nobody can take it up before the caller keeps or kills it.
	if (--parent->refs.count == 0)
		return parent;
	spin_unlock(&parent->refs.lock);
	return nullptr;
}

// An entry in use is just taken off the LRU, as dput() adds it again at its last reference. An
// idle one with DF_REFERENCED loses the flag and goes round once more; the others move to the
// caller's list.
list_lru_walk_status lru_isolate_cb(list_head *item, list_lru_one *part, void *arg)
{
	dentry *d = record_of(item, dentry, lru_link);
	auto *list = static_cast<list_head *>(arg);
	spin_lock(&d->refs.lock);
	list_lru_walk_status res;
	if (d->refs.count) {
		d->d_flags &= ~DF_ON_LRU;
		dentry_counter_add(&nr_dentry_unused, -1);
		if (d_is_negative(d))
			dentry_counter_add(&nr_dentry_negative, -1);
		list_lru_isolate(part, item);
		res = LRU_WALK_REMOVED;
	} else if (d->d_flags & DF_REFERENCED) {
		d->d_flags &= ~DF_REFERENCED;
		res = LRU_WALK_ROTATE;
	} else {
		dentry_lru_to_shrink(d, part, list);
		res = LRU_WALK_REMOVED;
	}
	spin_unlock(&d->refs.lock);
	return res;
}

// Takes entries whatever their count or DF_REFERENCED says; shrink_dentry_list() later lets go of
// those in use.
list_lru_walk_status lru_isolate_all_cb(list_head *item, list_lru_one *part, void *arg)
{
	dentry *d = record_of(item, dentry, lru_link);
	spin_lock(&d->refs.lock);
	dentry_lru_to_shrink(d, part, static_cast<list_head *>(arg));
	spin_unlock(&d->refs.lock);
	return LRU_WALK_REMOVED;
}

/*
 * Waits until a dying entry (locked, dead) is finally killed, emptying
 * the caller's shrink list first; returns with the lock released.
 */
void wait_for_final_kill(dentry *d, list_head *to_shrink)
{
	// Once DF_KILLED is set nobody will complete a new waiter. The test and the queueing share the
	// lock under which dentry_destroy() sets the flag and wakes the waiters, so the wakeup cannot
	// be missed.
	if (d->d_flags & DF_KILLED) {
		spin_unlock(&d->refs.lock);
		return;
	}
	dentry_kill_waiter w;
	completion_init(&w.done);
	w.next = d->kill_waiters;
	d->kill_waiters = &w;
	spin_unlock(&d->refs.lock);
	if (to_shrink)
		shrink_dentry_list(to_shrink);
	wait_for_completion(&w.done);
}

/* The subtree walk's record of collected and busy entries. */
struct shrink_collect {
	dentry *start;
	// Entries seen at count 0 or dying, whether or not they could be collected; 0 together with an
	// empty list means that the subtree is done.
	long found;
	// An entry at count 0 or dying that could not be collected, because it is on another shrink
	// list or being killed.
	dentry *victim;
	list_head list;
	// Set for an unmount, when the walk also gives up the reference that DF_PERSISTENT stands for.
	bool unpin;
};

bool try_move_to_collect(shrink_collect *c, dentry *d)
{
	if (d->refs.count > 0)
		return false;
	if (c->unpin && (d->d_flags & DF_PERSISTENT)) {
		/* Only an unmount unpins. */
		return false;
	}
	if (__move_to_shrink_list(d, &c->list))
		return true;
	return false;
}

dentry_walk_result collect_unused_cb(void *data, dentry *d)
{
	auto *c = static_cast<shrink_collect *>(data);
	if (d == c->start)
		return DW_CONTINUE;
	// Flag and reference go together, so a repeated walk does not drop the same pin twice.
	if (c->unpin && (d->d_flags & DF_PERSISTENT)) {
		d->d_flags &= ~DF_PERSISTENT;
		d->refs.count--;
	}
	if (d->refs.count <= 0) {
		try_move_to_collect(c, d);
		c->found++;
	}
	if (list_empty(&c->list))
		return DW_CONTINUE;
	// Once something is collected the walk may stop early, because subtree_shrink() frees it and
	// walks again. DW_NORETRY likewise lets a rename end this walk instead of restarting it.
	return resched_pending() ? DW_QUIT : DW_NORETRY;
}

dentry_walk_result collect_busy_victim_cb(void *data, dentry *d)
{
	auto *c = static_cast<shrink_collect *>(data);
	if (d == c->start)
		return DW_CONTINUE;
	if (d->refs.count <= 0) {
		if (!try_move_to_collect(c, d)) {
			c->victim = d;
			return DW_QUIT;
		}
	}
	return DW_CONTINUE;
}

// Repeats until a walk meets no entry at count 0 or dying. If such entries exist but none could be
// collected, a second walk picks one as victim, which is killed here or, if already dying, waited
// for; without that step the loop would spin until the other task was done.
void subtree_shrink(dentry *parent, bool for_unmount)
{
	for (;;) {
		shrink_collect c = {
		    .start = parent, .found = 0, .victim = nullptr, .unpin = for_unmount};
		INIT_LIST_HEAD(&c.list);
		dentry_tree_walk(parent, &c, collect_unused_cb);
		if (!list_empty(&c.list)) {
			shrink_dentry_list(&c.list);
			continue;
		}
		if (!c.found)
			return;
		c.found = 0;
		dentry_tree_walk(parent, &c, collect_busy_victim_cb);
		dentry *v = c.victim;
		if (v) {
			spin_lock(&v->refs.lock);
			if (lockref_is_dead(&v->refs))
				wait_for_final_kill(v, &c.list);
			else
				dentry_kill_chain(v);
		}
		shrink_dentry_list(&c.list);
	}
}

dentry_walk_result umount_busy_report_cb(void *data, dentry *d)
{
	auto *root = static_cast<dentry *>(data);
	// The root may have the single reference that the unmount itself holds. Entries with children
	// are passed over, since the children account for references on them; the lowest entries are
	// the ones worth reporting.
	if (d == root && d->refs.count == 1)
		return DW_CONTINUE;
	if (d->children.first)
		return DW_CONTINUE;
	inode *i = d->d_inode;
	_printk(KERN_ERR "BUG: Dentry %p{i=%llx,n=%pd}  still in use (%d) [unmount of %s %s]\n", d,
		i ? (unsigned long long)i->ino : 0ULL, d, d->refs.count,
		d->sb->type ? d->sb->type->name : "", d->sb->id);
	WARN_ON(1);
	return DW_CONTINUE;
}

void umount_dentry_tree(dentry *d)
{
	subtree_shrink(d, true);
	dentry_tree_walk(d, d, umount_busy_report_cb);
	d_drop(d);
	spin_lock(&d->refs.lock);
	// Someone else still holds this root, so the dput() below will not kill it. It has to leave
	// the list here, or dentry_cache_umount() would pick it again and again.
	if (d->refs.count > 1 && !hash_list_unhashed(&d->sibling_link) && d_is_root(d)) {
		spin_lock(&d->sb->disconnected_lock);
		hash_list_del_init(&d->sibling_link);
		spin_unlock(&d->sb->disconnected_lock);
	}
	spin_unlock(&d->refs.lock);
	dput(d);
}

/* A walk callback runs with the entry's lock held. */
/* The first mounted-on dentry of a subtree, referenced. */
dentry_walk_result find_mounted_cb(void *data, dentry *d)
{
	if (!(d->d_flags & DF_MOUNTED))
		return DW_CONTINUE;
	d->refs.count++;
	*static_cast<dentry **>(data) = d;
	return DW_QUIT;
}

dentry_walk_result locked_callback(dentry_walk_result (*cb)(void *, dentry *), void *data,
				   dentry *d)
{
	spin_lock(&d->refs.lock);
	dentry_walk_result r = cb(data, d);
	spin_unlock(&d->refs.lock);
	return r;
}

} // namespace

/* The chain of a shrink list: parents left unreferenced go too, without the keep test. */
void dentry_kill_chain_nokeep(dentry *d)
{
	while ((d = dentry_destroy(d))) {
	}
}

void dentry_kill_chain(dentry *d)
{
	// The first entry dies without a test, since the caller has already decided. If c in /a/b/c
	// dies and held the last reference on b, b comes back locked at 0: it is kept if
	// dentry_should_keep() agrees, otherwise it is destroyed and a is next.
	while ((d = dentry_destroy(d))) {
		if (dentry_should_keep(d, true)) {
			spin_unlock(&d->refs.lock);
			return;
		}
	}
}

extern "C" {

long dentries_total(void)
{
	return counter_shown(nr_dentry);
}
long dentries_unused(void)
{
	return counter_shown(nr_dentry_unused);
}
long dentries_negative(void)
{
	return counter_shown(nr_dentry_negative);
}

void dentry_state_read(unsigned long out[6])
{
	out[0] = (unsigned long)dentries_total();
	out[1] = (unsigned long)dentries_unused();
	out[2] = 45;
	out[3] = 0;
	out[4] = (unsigned long)dentries_negative();
	out[5] = 0;
}

unsigned long vfs_pressure_ratio(unsigned long value)
{
	unsigned long p = (unsigned long)load_once(vfs_cache_pressure);
	unsigned long den = (unsigned long)load_once(vfs_cache_pressure_denom);
	// Dividing first keeps p * value from overflowing for large values, and the second term brings
	// back the remainder. With p 50, den 100 and value 250 this is 50 * 2 + 50 * 50 / 100 = 125.
	// The sysctl minimum of 100 keeps the divisor from being 0.
	return p * (value / den) + p * (value % den) / den;
}

void dput(dentry *d)
{
	if (!d)
		return;
	spin_lock(&d->refs.lock);
	if (d->refs.count <= 0) {
		WARN_ON_ONCE(1);
		spin_unlock(&d->refs.lock);
		return;
	}
	// The order of the tests matters: dentry_should_keep() can put the entry on the LRU, so it may
	// be asked only when the count has reached 0.
	if (--d->refs.count > 0 || dentry_should_keep(d, true)) {
		spin_unlock(&d->refs.lock);
		return;
	}
	dentry_kill_chain(d);
}

void dput_to_shrink_list(dentry *d, list_head *list)
{
	spin_lock(&d->refs.lock);
	if (--d->refs.count > 0 || dentry_should_keep(d, true)) {
		spin_unlock(&d->refs.lock);
		return;
	}
	// A root waiting on a private list is also linked among the disconnected roots, where an
	// unmount in the meantime can find it.
	if (d_is_root(d) && hash_list_unhashed(&d->sibling_link)) {
		spin_lock(&d->sb->disconnected_lock);
		hash_list_add_head(&d->sibling_link, &d->sb->disconnected_roots);
		spin_unlock(&d->sb->disconnected_lock);
	}
	__move_to_shrink_list(d, list);
	spin_unlock(&d->refs.lock);
}

// Expects the entry's lock. Returns 0 and changes nothing if the entry is in use, dying or on a
// shrink list already, as lru_link can serve one list at a time. For an entry from the LRU,
// lru_unlink_dentry() takes 1 off the unused count and the end adds it back.
int __move_to_shrink_list(dentry *d, list_head *list)
{
	if (d->refs.count != 0 || (d->d_flags & DF_ON_SHRINK_LIST))
		return 0;
	if (d->d_flags & DF_ON_LRU) {
		lru_unlink_dentry(d);
	}
	list_add(&d->lru_link, list);
	d->d_flags |= DF_ON_LRU | DF_ON_SHRINK_LIST;
	dentry_counter_add(&nr_dentry_unused, 1);
	return 1;
}

void shrink_dentry_list(list_head *list)
{
	while (!list_empty(list)) {
		dentry *d = list_last_entry(list, dentry, lru_link);
		spin_lock(&d->refs.lock);
		lru_flags_sane(d, DF_ON_LRU | DF_ON_SHRINK_LIST);
		list_del_init(&d->lru_link);
		d->d_flags &= ~(DF_ON_LRU | DF_ON_SHRINK_LIST);
		dentry_counter_add(&nr_dentry_unused, -1);
		// Another task finished the kill while the entry sat on this list and left the memory to
		// the list's owner.
		if (d->d_flags & DF_KILLED) {
			spin_unlock(&d->refs.lock);
			dentry_release(d);
			continue;
		}
		if (d->refs.count != 0) {
			/* Referenced again, or dying under another task: left alone. */
			spin_unlock(&d->refs.lock);
			continue;
		}
		dentry_kill_chain_nokeep(d);
	}
}

void __d_drop(dentry *d)
{
	if (d_unhashed(d))
		return;
	spin_lock(&dentry_bucket_lock);
	hash_unlink_keep_next(&d->hash_link);
	spin_unlock(&dentry_bucket_lock);
	// Adding 2 keeps the sequence even, so readers do not take it for a change in progress, yet a
	// lookup that matched at 6 now finds 8 and starts over. The caller holds the entry's lock.
	store_once(d->rename_seq.sequence, d->rename_seq.sequence + 2);
}

void d_drop(dentry *d)
{
	spin_lock(&d->refs.lock);
	__d_drop(d);
	spin_unlock(&d->refs.lock);
}

void d_delete(dentry *d)
{
	inode *i = d->d_inode;
	spin_lock(&i->lock);
	spin_lock(&d->refs.lock);
	// If the caller is the sole user, the entry loses its inode and turns negative;
	// dentry_detach_inode() releases both locks. Other users still need the inode, so with them
	// the entry is merely unhashed.
	if (d->refs.count == 1) {
		if (load_once(dentry_negative_unhash))
			__d_drop(d);
		d->d_flags &= ~DF_CANNOT_MOUNT;
		dentry_detach_inode(d);
		return;
	}
	__d_drop(d);
	spin_unlock(&d->refs.lock);
	spin_unlock(&i->lock);
}

void d_invalidate(dentry *d)
{
	spin_lock(&d->refs.lock);
	if (d_unhashed(d)) {
		spin_unlock(&d->refs.lock);
		return;
	}
	__d_drop(d);
	spin_unlock(&d->refs.lock);
	if (!d->d_inode)
		return;
	// A dentry_mark_mounted() that climbed before the entry was unhashed may still be at work;
	// once the value is even, its DF_MOUNTED is visible to the walks below.
	while (load_once(mountpoint_seq.seq.sequence) & 1)
		barrier();
	shrink_dcache_parent(d);
	/* Whatever is mounted below goes with the subtree; a last shrink takes what it held. */
	for (bool found = false;;) {
		// The walk stops at one mount point and hands it over referenced, so that detaching
		// happens outside the walk's locks; then the search starts again from the top.
		dentry *mounted = nullptr;
		dentry_tree_walk(d, &mounted, find_mounted_cb);
		if (!mounted) {
			if (found)
				shrink_dcache_parent(d);
			return;
		}
		found = true;
		if (load_once(mounted->d_flags) & DF_MOUNTED)
			mount_detach_all_at(mounted);
		dput(mounted);
	}
}

void shrink_dcache_parent(dentry *d)
{
	subtree_shrink(d, false);
}

void d_prune_aliases(inode *i)
{
	LIST_HEAD(list);
	// Aliases are collected under i->lock and killed after its release, because dentry_destroy()
	// takes that lock itself.
	spin_lock(&i->lock);
	for (hash_list_node *n = i->dentry_aliases.first; n; n = n->next) {
		dentry *d = hash_list_entry(n, dentry, alias_link);
		if (d->d_flags & DF_NO_RCU_FREE)
			continue;
		spin_lock(&d->refs.lock);
		__move_to_shrink_list(d, &list);
		spin_unlock(&d->refs.lock);
	}
	spin_unlock(&i->lock);
	shrink_dentry_list(&list);
}

void shrink_dcache_sb(super_block *sb)
{
	do {
		LIST_HEAD(list);
		unsigned long budget = 1024;
		list_lru_walk_node(&sb->dentry_lru, 0, lru_isolate_all_cb, &list, &budget);
		shrink_dentry_list(&list);
	} while (list_lru_count(&sb->dentry_lru));
}

long dentry_prune_sb(super_block *sb, shrink_request *req)
{
	LIST_HEAD(list);
	unsigned long budget = req->nr_to_scan;
	long freed =
	    long(list_lru_walk_node(&sb->dentry_lru, req->nid, lru_isolate_cb, &list, &budget));
	shrink_dentry_list(&list);
	return freed;
}

void dentry_cache_umount(super_block *sb)
{
	dentry *root = sb->root;
	sb->root = nullptr;
	if (root)
		umount_dentry_tree(root);
	for (;;) {
		spin_lock(&sb->disconnected_lock);
		hash_list_node *n = sb->disconnected_roots.first;
		if (!n) {
			spin_unlock(&sb->disconnected_lock);
			break;
		}
		dentry *d = hash_list_entry(n, dentry, sibling_link);
		spin_unlock(&sb->disconnected_lock);
		spin_lock(&d->refs.lock);
		// A dying root cannot be referenced any more. The wait, which also releases its lock,
		// lasts until its killer is done with it, and then the list's head is read anew.
		if (lockref_is_dead(&d->refs)) {
			wait_for_final_kill(d, nullptr);
			continue;
		}
		d->refs.count++;
		spin_unlock(&d->refs.lock);
		umount_dentry_tree(d);
	}
}

// Walks depth first without recursion and calls cb with the entry's lock held. DW_SKIP leaves out
// an entry's children. If a rename is noticed, the walk restarts from start with rename_lock held,
// so cb can meet an entry twice; after DW_NORETRY it ends there instead.
void dentry_tree_walk(dentry *start, void *data, dentry_walk_result (*cb)(void *, dentry *))
{
	bool retry = true, locked = false;
	u32 seq = seqcount_read_begin(&rename_lock.seq);
again:
	dentry *this_parent = start;
	if (this_parent->d_flags & DF_CURSOR)
		goto out;
	switch (locked_callback(cb, data, this_parent)) {
	case DW_QUIT:
	case DW_SKIP:
		goto out;
	case DW_NORETRY:
		retry = false;
		break;
	case DW_CONTINUE:
		break;
	}
	{
		hash_list_node *next = this_parent->children.first;
	resume:
		while (next) {
			dentry *d = hash_list_entry(next, dentry, sibling_link);
			next = d->sibling_link.next;
			if (d->d_flags & DF_CURSOR)
				continue;
			switch (locked_callback(cb, data, d)) {
			case DW_QUIT:
				goto out;
			case DW_SKIP:
				continue;
			case DW_NORETRY:
				retry = false;
				[[fallthrough]];
			case DW_CONTINUE:
				break;
			}
			// The place among d's siblings need not be saved, because the climb finds it again
			// through d's own sibling_link.
			if (d->children.first) {
				this_parent = d;
				next = d->children.first;
				goto resume;
			}
		}
		/* Back up to the parent and on to the next sibling of the finished child. */
		rcu_read_lock();
		while (this_parent != start) {
			dentry *child = this_parent;
			this_parent = child->parent;
			if (!locked && seqcount_read_retry(&rename_lock.seq, seq)) {
				rcu_read_unlock();
				goto rename_retry;
			}
			// The child may have been killed while its subtree was walked. dentry_destroy() leaves
			// it a next pointer to go on from, and siblings killed since are stepped over.
			next = child->sibling_link.next;
			while (next &&
			       (hash_list_entry(next, dentry, sibling_link)->d_flags & DF_KILLED))
				next =
				    hash_list_entry(next, dentry, sibling_link)->sibling_link.next;
			if (next) {
				rcu_read_unlock();
				goto resume;
			}
		}
		rcu_read_unlock();
		if (!locked && seqcount_read_retry(&rename_lock.seq, seq))
			goto rename_retry;
	}
out:
	if (locked) {
		seqcount_write_end(&rename_lock.seq);
		spin_unlock(&rename_lock.lock);
	}
	return;
rename_retry:
	if (!retry)
		return;
	spin_lock(&rename_lock.lock);
	seqcount_write_begin(&rename_lock.seq);
	locked = true;
	goto again;
}
}
