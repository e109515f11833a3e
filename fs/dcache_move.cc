/*
 * Changes of the dentry tree's shape that lock-free readers must survive:
 * parallel lookups of one name sharing one file-system call, splicing a
 * lookup's answer into the tree (a directory has at most one dentry, which
 * may move here), and moves and exchanges on rename. Each publishes through
 * rename_lock, the entries' rename sequences and the parent's dir_seq.
 */
#pragma clang diagnostic ignored "-Wthread-safety-analysis"

#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/printk.h>
#include <norva/jiffies.h>
#include <norva/ratelimit.h>
#include <norva/string.h>
#include <norva/wait.h>

#include "dcache_internal.h"
#include "mount_internal.h"

namespace
{

void rename_lock_write(void)
{
	spin_lock(&rename_lock.lock);
	seqcount_write_begin(&rename_lock.seq);
}

void rename_unlock_write(void)
{
	seqcount_write_end(&rename_lock.seq);
	spin_unlock(&rename_lock.lock);
}

/* Sleeps until an in-lookup entry (locked, referenced) leaves lookup; returns locked. */
void wait_in_lookup(dentry *d)
{
	// The task queues itself before it drops the lock and tests the state again afterwards, so a
	// wakeup between the unlock and schedule() is not lost. Waking up proves nothing by itself,
	// hence the loop under the lock.
	while (d_in_lookup(d)) {
		d->d_flags |= DF_HAS_WAITERS;
		waitqueue_head *wq = __var_waitqueue(d);
		wait_bit_entry w;
		init_wait_var_entry(&w, d, 0);
		prepare_to_wait(wq, &w.wq_entry, TASK_UNINTERRUPTIBLE);
		spin_unlock(&d->refs.lock);
		if (d_in_lookup(d))
			schedule();
		finish_wait(wq, &w.wq_entry);
		spin_lock(&d->refs.lock);
	}
}

void children_unlink(dentry *d)
{
	if (!hash_list_unhashed(&d->sibling_link))
		hash_list_del_init(&d->sibling_link);
}

/* Swaps or copies names for a move (both entries locked). */
void move_names(dentry *d, dentry *target, bool exchange)
{
	bool d_ext = dname_external(d), t_ext = dname_external(target);
	char *d_inline = reinterpret_cast<char *>(d->inline_name);
	char *t_inline = reinterpret_cast<char *>(target->inline_name);
	if (!exchange) {
		// The target keeps its name here. An external one gains a count for d; an inline one is
		// copied byte by byte, since copying target->name whole would leave d pointing into the
		// target. d's old external name is put last, once d->name no longer refers to it.
		external_name *old = d_ext ? external_name_of(d) : nullptr;
		if (t_ext) {
			atomic_inc(&external_name_of(target)->count);
			d->name = target->name;
		} else {
			memcpy(d->inline_name, target->inline_name, DNAME_INLINE_LEN);
			d->name.len = target->name.len;
			d->name.hash = target->name.hash;
			store_once(d->name.name, static_cast<const char *>(d_inline));
		}
		if (old)
			external_name_put(old);
		return;
	}
	// An exchange hands names over, so no external count changes. If one name alone is external,
	// its pointer crosses to the other entry while the inline bytes go the opposite way, and the
	// entry that receives them points at its own buffer.
	if (!d_ext && !t_ext) {
		unsigned char tmp[DNAME_INLINE_LEN];
		memcpy(tmp, d->inline_name, DNAME_INLINE_LEN);
		memcpy(d->inline_name, target->inline_name, DNAME_INLINE_LEN);
		memcpy(target->inline_name, tmp, DNAME_INLINE_LEN);
	} else if (d_ext && t_ext) {
		const char *tmp = d->name.name;
		d->name.name = target->name.name;
		target->name.name = tmp;
	} else if (d_ext) {
		memcpy(d->inline_name, target->inline_name, DNAME_INLINE_LEN);
		target->name.name = d->name.name;
		d->name.name = d_inline;
	} else {
		memcpy(target->inline_name, d->inline_name, DNAME_INLINE_LEN);
		d->name.name = target->name.name;
		target->name.name = t_inline;
	}
	u32 len = d->name.len, hash = d->name.hash;
	d->name.len = target->name.len;
	d->name.hash = target->name.hash;
	target->name.len = len;
	target->name.hash = hash;
}

} // namespace

extern "C" {

// Climbs from d and returns the entry directly below ancestor on that path, or null if the root
// comes first. For /a/b/c with ancestor a and d c the answer is b; with d equal to ancestor it is
// null. The answer holds while rename_lock is held, or if its sequence proves unchanged.
dentry *ancestor_child_of(dentry *ancestor, dentry *d)
{
	while (!d_is_root(d)) {
		dentry *p = d->parent;
		if (p == ancestor)
			return d;
		d = p;
	}
	return nullptr;
}

bool is_subdir(dentry *new_dentry, dentry *old_dentry)
{
	if (new_dentry == old_dentry)
		return true;
	rcu_read_lock();
	u32 seq = seqcount_read_begin(&rename_lock.seq);
	bool res = ancestor_child_of(old_dentry, new_dentry);
	rcu_read_unlock();
	if (seqcount_read_retry(&rename_lock.seq, seq)) {
		rename_lock_write();
		res = ancestor_child_of(old_dentry, new_dentry);
		rename_unlock_write();
	}
	return res;
}

// Puts d in target's place, under target's parent and name; the caller holds rename_lock for
// writing. Without exchange, target stays below its parent but ends up unhashed.
void dentry_move_core(dentry *d, dentry *target, bool exchange)
{
	WARN_ON(d_is_negative(d));
	if (WARN_ON(d == target))
		return;
	BUG_ON(ancestor_child_of(d, target) || ancestor_child_of(target, d));
	dentry *old_parent = d->parent;
	dentry *new_parent = target->parent;
	bool was_root = d_is_root(d);
	/* Parents in ancestor order (each lock is a preemption-off section here). */
	if (was_root) {
		spin_lock(&new_parent->refs.lock);
	} else if (ancestor_child_of(old_parent, target)) {
		spin_lock(&old_parent->refs.lock);
		if (new_parent != old_parent)
			spin_lock(&new_parent->refs.lock);
	} else {
		spin_lock(&new_parent->refs.lock);
		spin_lock(&old_parent->refs.lock);
	}
	spin_lock(&d->refs.lock);
	spin_lock(&target->refs.lock);

	inode *lookup_dir = nullptr;
	u32 n = 0;
	// A splice can move an alias onto a target that is still in lookup. Leaving the in-lookup
	// table and showing up in the main hash must look like one step to d_alloc_parallel(), so a
	// dir_seq change brackets both.
	if (d_in_lookup(target)) {
		lookup_dir = new_parent->d_inode;
		n = dir_change_begin(lookup_dir);
		in_lookup_unhash(target);
	}
	seqcount_write_begin(&d->rename_seq);
	seqcount_write_begin(&target->rename_seq);
	spin_lock(&dentry_bucket_lock);
	// The chain depends on the name's hash, so both entries come off before the names change, and
	// d_hash_locked() links by the new one.
	if (!d_unhashed(d))
		hash_unlink_keep_next(&d->hash_link);
	if (!d_unhashed(target))
		hash_unlink_keep_next(&target->hash_link);
	spin_unlock(&dentry_bucket_lock);

	d->parent = new_parent;
	move_names(d, target, exchange);
	if (!exchange) {
		// A child holds one reference on its parent. Raising the new parent first matters when
		// both are the same entry: a count of 1 goes to 2 and back to 1 without touching 0. An
		// exchange leaves both counts alone.
		new_parent->refs.count++;
		if (!was_root)
			WARN_ON(--old_parent->refs.count == 0);
	} else {
		target->parent = old_parent;
		children_unlink(target);
		hash_list_add_head(&target->sibling_link, &old_parent->children);
		d_hash_locked(target);
		target->d_flags &= ~DF_PARENT_WATCHED;
	}
	children_unlink(d);
	hash_list_add_head(&d->sibling_link, &new_parent->children);
	d_hash_locked(d);
	d->d_flags &= ~DF_PARENT_WATCHED;

	seqcount_write_end(&target->rename_seq);
	seqcount_write_end(&d->rename_seq);
	if (lookup_dir) {
		dir_change_end(lookup_dir, n);
		dentry_wake_lookup_waiters(target);
	}
	spin_unlock(&target->refs.lock);
	spin_unlock(&d->refs.lock);
	if (new_parent != old_parent)
		spin_unlock(&new_parent->refs.lock);
	if (!was_root)
		spin_unlock(&old_parent->refs.lock);
	else if (new_parent == old_parent)
		spin_unlock(&new_parent->refs.lock);
}

void d_move(dentry *d, dentry *target)
{
	rename_lock_write();
	dentry_move_core(d, target, false);
	rename_unlock_write();
}

void dentry_exchange(dentry *d1, dentry *d2)
{
	WARN_ON(d_is_negative(d1) || d_is_root(d1));
	WARN_ON(d_is_negative(d2) || d_is_root(d2));
	rename_lock_write();
	dentry_move_core(d1, d2, true);
	rename_unlock_write();
}

// Returns a new in-lookup entry, which the caller has to look up and finish, or a referenced entry
// that another task already completed; d_in_lookup() on the result tells them apart. The spare
// fresh entry is put when it is not needed.
dentry *d_alloc_parallel(dentry *parent, const hashed_name *name)
{
	dentry *fresh = dentry_alloc_raw(parent->sb, name);
	if (!fresh)
		return error_ptr<dentry>(-ENOMEM);
	fresh->d_flags |= DF_IN_LOOKUP;
	spin_lock(&parent->refs.lock);
	parent->refs.count++;
	fresh->parent = parent;
	hash_list_add_head(&fresh->sibling_link, &parent->children);
	fresh->d_flags |= parent->d_flags & DF_DISCONNECTED;
	spin_unlock(&parent->refs.lock);
	inode *dir = parent->d_inode;
	hash_list_head *b = in_lookup_hash(parent, name->hash);
	for (;;) {
		// dir_seq is read before the hash search and compared again under the bucket lock. If it
		// is unchanged, no entry passed from the in-lookup table to the hash in between, so a name
		// found in neither is really absent. An odd value means such a change is under way.
		u32 dseq = load_once(dir->dir_seq);
		u32 rseq = seqcount_read_begin(&rename_lock.seq);
		rcu_read_lock();
		u32 dseq_entry;
		dentry *found = dentry_lookup_lockless(parent, name, &dseq_entry);
		if (found) {
			// The match was made without a lock. The reference comes first, then the sequence
			// tells whether the entry still has the name and parent that matched; if either step
			// fails, the search starts over.
			if (!lockref_get_not_dead(&found->refs)) {
				rcu_read_unlock();
				continue;
			}
			if (load_once(found->rename_seq.sequence) != dseq_entry) {
				rcu_read_unlock();
				dput(found);
				continue;
			}
			rcu_read_unlock();
			dput(fresh);
			return found;
		}
		if (seqcount_read_retry(&rename_lock.seq, rseq) || (dseq & 1)) {
			rcu_read_unlock();
			continue;
		}
		spin_lock(&dentry_bucket_lock);
		if (load_once(dir->dir_seq) != dseq) {
			spin_unlock(&dentry_bucket_lock);
			rcu_read_unlock();
			continue;
		}
		dentry *busy = nullptr;
		for (hash_list_node *n = b->first; n && !busy; n = n->next) {
			dentry *d = hash_list_entry(n, dentry, alias_link);
			if (d->name.hash == name->hash && d->parent == parent &&
			    dentry_name_matches(d, parent, name))
				busy = d;
		}
		if (!busy) {
			hash_list_add_head(&fresh->alias_link, b);
			spin_unlock(&dentry_bucket_lock);
			rcu_read_unlock();
			return fresh;
		}
		spin_unlock(&dentry_bucket_lock);
		// No reference is held on busy yet, so the RCU section has to last until its lock is
		// taken.
		spin_lock(&busy->refs.lock);
		rcu_read_unlock();
		if (lockref_is_dead(&busy->refs)) {
			spin_unlock(&busy->refs.lock);
			continue;
		}
		busy->refs.count++;
		wait_in_lookup(busy);
		// The lookup may have ended without hashing the entry, or a rename or drop may have
		// followed before this task ran again, so the match is tested afresh. On a mismatch the
		// loop goes round with the same fresh entry.
		bool same = busy->name.hash == name->hash && busy->parent == parent &&
			    !d_unhashed(busy) && dentry_name_matches(busy, parent, name);
		spin_unlock(&busy->refs.lock);
		if (same) {
			dput(fresh);
			return busy;
		}
		dput(busy);
	}
}

// Null means that d itself took the inode. Otherwise the result is an error, or the directory's
// existing alias, referenced and moved into d's place; on those alias paths the inode reference
// passed in is dropped here.
dentry *d_splice_alias_ops(inode *i, dentry *d, const dentry_ops *ops)
{
	if (is_error_ptr(i))
		return error_ptr<dentry>(ptr_error(i));
	BUG_ON(!d_unhashed(d));
	if (i && mode_is_dir(i->mode)) {
		spin_lock(&i->lock);
		hash_list_node *n = i->dentry_aliases.first;
		dentry *alias = n ? hash_list_entry(n, dentry, alias_link) : nullptr;
		if (alias)
			dentry_get(alias);
		spin_unlock(&i->lock);
		if (alias) {
			rename_lock_write();
			// Moving an alias that lies above d would make it its own descendant. If looking up b
			// in /a yields the inode of a itself, the climb from b meets a and the lookup fails
			// with -ELOOP.
			if (ancestor_child_of(alias, d)) {
				rename_unlock_write();
				dput(alias);
				static ratelimit_state rs = RATELIMIT_STATE_INIT(rs, 5 * HZ, 10);
				if (__ratelimit(&rs))
					_printk(
					    KERN_WARNING
					    "VFS: Lookup of '%s' in %s %s would have caused loop\n",
					    d->name.name, d->sb->type ? d->sb->type->name : "",
					    d->sb->id);
				iput(i);
				return error_ptr<dentry>(-ELOOP);
			}
			// A disconnected root has no old directory to lock. It leaves the super block's list
			// under that list's own lock, and dentry_move_core() then finds the link unhashed.
			if (d_is_root(alias)) {
				spin_lock(&alias->sb->disconnected_lock);
				hash_list_del_init(&alias->sibling_link);
				spin_unlock(&alias->sb->disconnected_lock);
				dentry_move_core(alias, d, false);
				rename_unlock_write();
				iput(i);
				return alias;
			}
			dentry *old_parent = dentry_get(alias->parent);
			int err = 0;
			bool took_mutex = false, took_dir = false;
			// A move between directories needs two more locks. Both can sleep and rename_lock is a
			// spinlock, so they are merely tried; a failure gives -ESTALE with the tree unchanged.
			if (old_parent != d->parent) {
				if (!mutex_trylock(&alias->sb->rename_mutex))
					err = -ESTALE;
				else
					took_mutex = true;
				if (!err) {
					if (!down_read_trylock(&old_parent->d_inode->i_rwsem))
						err = -ESTALE;
					else
						took_dir = true;
				}
			}
			if (!err && alias->ops && alias->ops->unalias_trylock &&
			    !alias->ops->unalias_trylock(alias))
				err = -ESTALE;
			if (!err) {
				dentry_move_core(alias, d, false);
				if (alias->ops && alias->ops->unalias_unlock)
					alias->ops->unalias_unlock(alias);
			}
			if (took_dir)
				up_read(&old_parent->d_inode->i_rwsem);
			if (took_mutex)
				mutex_unlock(&alias->sb->rename_mutex);
			rename_unlock_write();
			if (err)
				dput(alias);
			dput(old_parent);
			iput(i);
			return err ? error_ptr<dentry>(err) : alias;
		}
	}
	dentry_add_ops(d, i, ops);
	return nullptr;
}

dentry *d_splice_alias(inode *i, dentry *d)
{
	return d_splice_alias_ops(i, d, nullptr);
}

dentry *d_add_ci(dentry *d, inode *i, hashed_name *name)
{
	dentry *found = dentry_hash_lookup(d->parent, name);
	if (found) {
		iput(i);
		return found;
	}
	dentry *fresh;
	// If d came from a parallel lookup, other tasks may be asking for this second name too, so it
	// takes the same route. A result that is no longer in lookup was completed elsewhere and is
	// returned as it is.
	if (d_in_lookup(d)) {
		fresh = d_alloc_parallel(d->parent, name);
		if (is_error_ptr(fresh) || !d_in_lookup(fresh)) {
			iput(i);
			return fresh;
		}
	} else {
		fresh = d_alloc(d->parent, name);
		if (!fresh) {
			iput(i);
			return error_ptr<dentry>(-ENOMEM);
		}
	}
	dentry *res = d_splice_alias(i, fresh);
	if (res) {
		dentry_lookup_finish(fresh);
		dput(fresh);
		return res;
	}
	return fresh;
}

namespace
{

struct submount_search {
	vfsmount *mnt;
	bool found;
};

// DF_MOUNTED belongs to the dentry and not to one mount, so it is just a quick filter; the lookup
// decides whether a child sits here in this very mount.
dentry_walk_result find_submount_cb(void *data, dentry *d)
{
	auto *q = static_cast<submount_search *>(data);
	if (!(load_once(d->d_flags) & DF_MOUNTED))
		return DW_CONTINUE;
	rcu_read_lock();
	mount *child = mount_lookup_child(q->mnt, d);
	bool live = child && !(load_once(child->mnt.flags) & MNT_F_SYNC_UMOUNT);
	rcu_read_unlock();
	if (!live)
		return DW_CONTINUE;
	q->found = true;
	return DW_QUIT;
}

} // namespace

bool path_has_submounts(const path *p)
{
	submount_search q = {.mnt = p->mnt, .found = false};
	dentry_tree_walk(p->dentry, &q, find_submount_cb);
	return q.found;
}

// Fails with -ENOENT if d or an ancestor below the root is unhashed, and with -EBUSY if d is
// already marked. d_invalidate() unhashes first and then waits for an even mountpoint_seq, so
// either the climb here sees the unhashed entry or the walk there sees the mark.
int dentry_mark_mounted(dentry *d)
{
	spin_lock(&mountpoint_seq.lock);
	seqcount_write_begin(&mountpoint_seq.seq);
	int ret = 0;
	for (dentry *p = d->parent; !d_is_root(p) || p != d; p = p->parent) {
		spin_lock(&p->refs.lock);
		bool gone = d_unhashed(p) && !d_is_root(p);
		spin_unlock(&p->refs.lock);
		if (gone) {
			ret = -ENOENT;
			break;
		}
		if (d_is_root(p))
			break;
	}
	if (!ret) {
		spin_lock(&d->refs.lock);
		if ((d_unhashed(d) && !d_is_root(d)) || (d->d_flags & DF_CANNOT_MOUNT))
			ret = -ENOENT;
		else if (d->d_flags & DF_MOUNTED)
			ret = -EBUSY;
		else
			d->d_flags |= DF_MOUNTED;
		spin_unlock(&d->refs.lock);
	}
	seqcount_write_end(&mountpoint_seq.seq);
	spin_unlock(&mountpoint_seq.lock);
	return ret;
}
}
