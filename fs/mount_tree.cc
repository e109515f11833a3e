/*
 * The mount tree: mount points, the hash of child mounts by parent and
 * mount point, attaching and detaching, and the lock-free lookup the path
 * walk uses to cross into a mounted file system.
 */
#include <norva/bug.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/mnt_namespace.h>
#include <norva/mount.h>
#include <norva/nullfs.h>
#include <norva/uidgid.h>
#include <norva/preempt.h>
#include <norva/rcupdate.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/sysctl.h>

#include "mount_internal.h"
#include "pnode.h"

// Keeps mounts in a tree and in a hash keyed by parent mount and covered dentry. Changes to the
// links are bracketed by mount_hash_seq; lookup_mnt and path_is_mountpoint compare the count
// before and after their search and start over when it moved. Removal has two stages:
// mount_tree_remove unhooks mounts and parks them on unmounted_batch, then mount_tree_sem_release
// drops the semaphore, waits for a grace period and puts them. Mounts on one dentry share one
// mount point record.
rwsem mount_tree_sem = RWSEM_INIT(mount_tree_sem);
seqcount mount_hash_seq;

constinit unsigned sysctl_mount_max = 100000;
static constinit unsigned mount_max_floor = 1;

extern "C" const sysctl_table_entry fs_namespace_sysctls[1] = {
    {"mount-max", &sysctl_mount_max, sizeof(unsigned), 0644, proc_douintvec_minmax, nullptr,
     &mount_max_floor, nullptr},
};
SYSCTL_TABLE_LATE(fs_namespace_sysctls_init, "fs", fs_namespace_sysctls, 1);
namespace
{

hash_list_head *mount_slot(vfsmount *parent, dentry *d)
{
	uintptr_t t =
	    (reinterpret_cast<uintptr_t>(parent) >> 5) + (reinterpret_cast<uintptr_t>(d) >> 5);
	t += t >> m_hash_shift;
	return &mount_hashtable[t & m_hash_mask];
}

hash_list_head *mountpoint_slot(dentry *d)
{
	uintptr_t t = reinterpret_cast<uintptr_t>(d) >> 5;
	t += t >> mp_hash_shift;
	return &mountpoint_hashtable[t & mp_hash_mask];
}

mount_point_record *mount_point_find(dentry *d)
{
	hash_list_node *n;
	hash_list_for_each(n, mountpoint_slot(d))
	{
		mount_point_record *mp = record_of(n, mount_point_record, hash);
		if (mp->d == d)
			return mp;
	}
	return nullptr;
}

} // namespace

// Finds or makes the record for d, or returns an error pointer. A new record has no users yet, so
// a caller that then attaches nothing has to hand it to mount_point_put, or the dentry stays
// marked and pinned.
mount_point_record *mount_point_get(dentry *d)
{
	for (;;) {
		if (mount_point_record *mp = mount_point_find(d))
			return mp;
		auto *mp = static_cast<mount_point_record *>(
		    kmalloc(sizeof(mount_point_record), GFP_KERNEL));
		if (!mp)
			return error_ptr<mount_point_record>(-ENOMEM);
		int err = dentry_mark_mounted(d);
		if (err == -EBUSY) {
			/* Marked already: by an earlier record or a racing one. */
			kfree(mp);
			if (mount_point_record *found = mount_point_find(d))
				return found;
			continue;
		}
		if (err < 0) {
			kfree(mp);
			return error_ptr<mount_point_record>(err);
		}
		mp->d = dentry_get(d);
		INIT_LIST_HEAD(&mp->users);
		INIT_LIST_HEAD(&mp->stuck);
		hash_list_add_head(&mp->hash, mountpoint_slot(d));
		return mp;
	}
}

// There is no counter: the record lives while either list has an entry, so calling this after each
// removal does nothing until the last one.
void mount_point_put(mount_point_record *mp)
{
	if (!list_empty(&mp->users) || !list_empty(&mp->stuck))
		return;
	// Saved because mp is freed before dput, which gives back the reference mount_point_get took
	// and may free the dentry.
	dentry *d = mp->d;
	spin_lock(&d->refs.lock);
	d->d_flags &= ~DF_MOUNTED;
	spin_unlock(&d->refs.lock);
	hash_list_del(&mp->hash);
	kfree(mp);
	dput(d);
}

mount *mount_lookup_child(vfsmount *parent, dentry *d)
{
	hash_list_node *n;
	for (n = load_once(mount_slot(parent, d)->first); n; n = load_once(n->next)) {
		mount *m = record_of(n, mount, hash);
		if (&m->parent->mnt == parent && m->mountpoint == d)
			return m;
	}
	// Stuck records are left only under parents that carry this flag, so a miss under a live
	// parent ends here.
	if (!(load_once(parent->flags) & MNT_F_UMOUNT))
		return nullptr;
	/* A child left connected to a lazily removed parent: an empty stand-in covers its place. */
	mount *p = real_mount(parent);
	for (list_head *l = load_once(p->stuck_children.next); l != &p->stuck_children;
	     l = load_once(l->next)) {
		auto *r = record_of(l, mount_stuck_record, parent_link);
		if (r->mountpoint != d)
			continue;
		vfsmount *sub = d_is_dir(d) ? nullfs_private_mount : nullfs_file_substitute;
		return sub ? real_mount(sub) : nullptr;
	}
	return nullptr;
}

void mount_attach(mount *child, mount *parent, mount_point_record *mp)
{
	// A reader waits while the count is odd, so the writer must not be scheduled away inside the
	// section.
	preempt_disable();
	seqcount_write_begin(&mount_hash_seq);
	child->parent = parent;
	child->mp = mp;
	child->mountpoint = mp->d;
	list_add_tail(&child->mp_link, &mp->users);
	if (mp->d == parent->mnt.root)
		parent->overmount = child;
	// Goes in at the head, so it is found before a mount with the same parent and dentry, as when
	// mount_tree_remove slides an overmount to the place of one about to go.
	hash_list_add_head(&child->hash, mount_slot(&parent->mnt, mp->d));
	list_add_tail(&child->child_link, &parent->children);
	seqcount_write_end(&mount_hash_seq);
	preempt_enable();
}

namespace
{

/* Unlinks m from its parent and mount point (inside a sequence-count write): the record to put. */
mount_point_record *mount_unlink(mount *m)
{
	mount *parent = m->parent;
	mount_point_record *mp = m->mp;
	// A mount slid down earlier may already have taken this slot, and then it has to stay.
	if (parent->overmount == m)
		parent->overmount = nullptr;
	m->parent = m;
	m->mountpoint = m->mnt.root;
	m->mp = nullptr;
	list_del_init(&m->child_link);
	hash_list_del_init(&m->hash);
	list_del_init(&m->mp_link);
	return mp;
}

/* Hands m's own stuck record to its parent, naming m's mount point. */
void mount_stuck_keep(mount *m)
{
	mount_stuck_record *r = m->stuck_self;
	m->stuck_self = nullptr;
	r->mountpoint = m->mountpoint;
	r->mp = m->mp;
	list_add_tail(&r->parent_link, &m->parent->stuck_children);
	list_add_tail(&r->mp_link, &m->mp->stuck);
}

/* Detaches m, first leaving a stuck record at its place when keep is set. */
void mount_detach_keeping(mount *m, bool keep)
{
	preempt_disable();
	seqcount_write_begin(&mount_hash_seq);
	// Has to precede mount_unlink, which resets the parent and mount point that the stuck record
	// copies.
	if (keep)
		mount_stuck_keep(m);
	mount_point_record *mp = mount_unlink(m);
	seqcount_write_end(&mount_hash_seq);
	preempt_enable();
	if (mp)
		mount_point_put(mp);
}

void stuck_free_rcu(rcu_callback *head)
{
	kfree(record_of(head, mount_stuck_record, rcu));
}

/* Removed mounts, put after the grace period that follows mount_tree_sem_release. */
constinit list_head unmounted_batch GUARDED_BY(mount_tree_sem) = LIST_HEAD_INIT(unmounted_batch);

} // namespace

void mount_detach(mount *m)
{
	mount_detach_keeping(m, false);
}

void mount_stuck_drop(mount_stuck_record *r)
{
	preempt_disable();
	seqcount_write_begin(&mount_hash_seq);
	list_del_init(&r->parent_link);
	list_del_init(&r->mp_link);
	seqcount_write_end(&mount_hash_seq);
	preempt_enable();
	mount_point_put(r->mp);
	call_rcu(&r->rcu, stuck_free_rcu);
}

void mount_tree_remove(mount *top, unsigned flags)
{
	LIST_HEAD(batch);
	if ((flags & TREE_REMOVE_PROPAGATE) && top->parent != top)
		propagation_umount_unlock(top);
	for (mount *p = top; p; p = mount_tree_next(p, top)) {
		p->mnt.flags |= MNT_F_UMOUNT;
		mount_ns_remove(p);
		list_add_tail(&p->list, &batch);
	}
	if (flags & TREE_REMOVE_PROPAGATE) {
		/* The counterparts on peers and slaves go too; what sat on them slides down. */
		LIST_HEAD(removed);
		propagation_umount_extend(&batch, &removed);
		mount *k;
		list_for_each_entry(k, &removed, list)
		{
			mount_ns_remove(k);
			mount *over = k->overmount;
			if (over && !(over->mnt.flags & MNT_F_UMOUNT) && k->parent != k) {
				/* Down to the nearest ancestor that stays. */
				mount *high = k;
				// With k on P and P on Q, where P goes and Q stays, high stops at P, and the
				// overmount lands on Q at P's mount point.
				while (high->parent != high &&
				       high->parent->parent != high->parent &&
				       (high->parent->mnt.flags & MNT_F_UMOUNT))
					high = high->parent;
				mount_detach(over);
				mount_attach(over, high->parent, high->mp);
				mount_ns_event(over->ns);
			}
		}
		list_splice_tail(&removed, &batch);
	}
	preempt_disable();
	seqcount_write_begin(&mount_hash_seq);
	mount *p;
	list_for_each_entry(p, &batch, list)
	{
		list_del_init(&p->child_link);
	}
	seqcount_write_end(&mount_hash_seq);
	preempt_enable();
	/* Every removed mount leaves its peer group and master, handing its slaves on. */
	propagation_umount_prepare(&batch);
	while (!list_empty(&batch)) {
		p = list_first_entry(&batch, mount, list);
		list_del_init(&p->expire_link);
		list_del_init(&p->list);
		if (mount_in_namespace(p)) {
			p->ns->nr_mounts--;
			mount_ns_event(p->ns);
		}
		p->ns = nullptr;
		if (flags & TREE_REMOVE_SYNC)
			p->mnt.flags |= MNT_F_SYNC_UMOUNT;
		if (p->parent != p) {
			/* Under a parent that goes too, a lazy removal may leave it connected. */
			bool keep =
			    !(flags & TREE_REMOVE_SYNC) && (p->parent->mnt.flags & MNT_F_UMOUNT) &&
			    ((flags & TREE_REMOVE_KEEP_CONNECTED) || (p->mnt.flags & MNT_F_LOCKED));
			// A lazy removal of a with a locked b on it leaves a record in a, so a lookup there
			// finds the empty substitute; an unlocked b without TREE_REMOVE_KEEP_CONNECTED just
			// goes. If b has no stuck_self, it is detached plainly.
			mount_detach_keeping(p, keep && !WARN_ON(!p->stuck_self));
		}
		// mount_unlink left mp_link free, so it can chain the mount until its reference is put.
		list_add_tail(&p->mp_link, &unmounted_batch);
	}
}

mnt_namespace *mount_emptied_ns;

void mount_tree_sem_release(void)
{
	LIST_HEAD(removed);
	// Both hand-over variables are emptied while the semaphore is still held, so the next writer
	// starts with none of this work.
	list_splice_init(&unmounted_batch, &removed);
	mnt_namespace *emptied = mount_emptied_ns;
	mount_emptied_ns = nullptr;
	up_write(&mount_tree_sem);
	if (emptied)
		mnt_namespace_put(emptied);
	if (list_empty(&removed))
		return;
	// lookup_mnt may have found one of these mounts and not yet taken its reference. The wait
	// comes after up_write so that other writers are not held up.
	synchronize_rcu();
	while (!list_empty(&removed)) {
		mount *m = list_first_entry(&removed, mount, mp_link);
		list_del_init(&m->mp_link);
		mntput(&m->mnt); /* the tree's reference */
	}
}

bool mount_busy(const mount *m, int expected)
{
	return !list_empty(&m->children) || m->count > expected;
}

void mount_detach_all_at(dentry *d)
{
	down_write(&mount_tree_sem);
	mount_point_record *mp = mount_point_find(d);
	if (mp) {
		/* Pinned so that the record outlives the removals below. */
		list_head pin;
		list_add_tail(&pin, &mp->users);
		d_drop(d);
		while (mp->users.next != &pin) {
			mount *m = record_of(mp->users.next, mount, mp_link);
			mount_tree_remove(m, TREE_REMOVE_KEEP_CONNECTED);
		}
		// Each drop also puts mp, which only the pin still on users keeps from being freed here.
		while (!list_empty(&mp->stuck))
			mount_stuck_drop(list_first_entry(&mp->stuck, mount_stuck_record, mp_link));
		list_del(&pin);
		mount_point_put(mp);
	}
	mount_tree_sem_release();
}

vfsmount *lookup_mnt(const path *p)
{
	for (;;) {
		rcu_read_lock();
		u32 seq = seqcount_read_begin(&mount_hash_seq);
		mount *child = mount_lookup_child(p->mnt, p->dentry);
		vfsmount *m = child ? &child->mnt : nullptr;
		if (m && (m->flags & (MNT_F_DOOMED | MNT_F_SYNC_UMOUNT)))
			m = nullptr;
		// Taken inside the RCU section, which is what holds off the put in mount_tree_sem_release;
		// a reference gained from a stale search is given back below.
		mntget(m);
		rcu_read_unlock();
		if (!seqcount_read_retry(&mount_hash_seq, seq))
			return m;
		mntput(m);
	}
}

bool path_is_mountpoint(const path *p)
{
	// The flag belongs to the dentry, not to one mount of it, so a set flag still needs the lookup
	// under this parent.
	if (!(load_once(p->dentry->d_flags) & DF_MOUNTED))
		return false;
	for (;;) {
		rcu_read_lock();
		u32 seq = seqcount_read_begin(&mount_hash_seq);
		mount *child = mount_lookup_child(p->mnt, p->dentry);
		bool res = child && !(child->mnt.flags & MNT_F_SYNC_UMOUNT);
		rcu_read_unlock();
		if (!seqcount_read_retry(&mount_hash_seq, seq))
			return res;
	}
}

// Preorder walk without a stack: first child, else next sibling, else the nearest ancestor's
// sibling. For b on a and c on b, starting at a, it gives b, c, then null; root's own siblings are
// not visited.
mount *mount_tree_next(mount *p, mount *root)
{
	list_head *next = p->children.next;
	if (next == &p->children) {
		for (;;) {
			if (p == root)
				return nullptr;
			next = p->child_link.next;
			if (next != &p->parent->children)
				break;
			p = p->parent;
		}
	}
	return record_of(next, mount, child_link);
}

int mount_count_check(mnt_namespace *ns, mount *top)
{
	unsigned max = load_once(sysctl_mount_max);
	if (ns->nr_mounts >= max)
		return -ENOSPC;
	// The checks keep the unsigned differences from wrapping. With a limit of 100, 90 mounts and 4
	// pending, room is 10 and a tree of 6 still fits, while 7 gives -ENOSPC.
	unsigned room = max - ns->nr_mounts;
	if (ns->pending_mounts >= room)
		return -ENOSPC;
	unsigned mounts = 0;
	for (mount *p = top; p; p = mount_tree_next(p, top))
		mounts++;
	if (mounts > room - ns->pending_mounts)
		return -ENOSPC;
	ns->pending_mounts += mounts;
	return 0;
}
