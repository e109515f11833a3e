/*
 * Mount propagation: peer groups (rings of mounts that see each other's
 * mounts and unmounts) with their ids, slaves that receive a master
 * group's events, the type changes between shared, slave, private and
 * unbindable, the copies a new tree gets on every peer and slave, and the
 * extension of an unmount to the counterparts it propagates to.
 * Everything here runs with mount_tree_sem held for writing.
 */
#include <norva/bug.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/idr.h>
#include <norva/mnt_namespace.h>
#include <norva/mount.h>
#include <norva/mount_calls.h>
#include <norva/gfp.h>

#include "mount_internal.h"
#include "pnode.h"

namespace
{

constinit DEFINE_IDA(mount_group_ids);

bool is_shared(const mount *m)
{
	return m->propagation & MOUNT_PROP_SHARED;
}

mount *next_peer(mount *m)
{
	return record_of(m->share.next, mount, share);
}

mount *first_slave(mount *m)
{
	return record_of(m->slaves.next, mount, slave_link);
}

mount *next_slave(mount *m)
{
	return record_of(m->slave_link.next, mount, slave_link);
}

bool peers(const mount *a, const mount *b)
{
	return a->group_id && a->group_id == b->group_id;
}

/* Attached in an ordinary namespace: the mounts propagation may reach. */
bool mount_receives(const mount *m)
{
	return mount_in_namespace(m) && !m->ns->anon;
}

/* Gives m's slaves to master (or frees them, without one). */
void slaves_hand_over(mount *m, mount *master)
{
	mount *s;
	list_for_each_entry(s, &m->slaves, slave_link)
	{
		s->master = master;
	}
	if (master)
		list_splice_init(&m->slaves, &master->slaves);
	else
		while (!list_empty(&m->slaves))
			list_del_init(m->slaves.next);
}

/* Takes m out of its peer group: the mount that takes over its slaves. */
mount *peer_group_leave(mount *m)
{
	mount *heir = m->master;
	if (list_empty(&m->share)) {
		if (m->group_id)
			ida_free(&mount_group_ids, unsigned(m->group_id));
	} else {
		heir = next_peer(m);
		list_del_init(&m->share);
	}
	m->group_id = 0;
	m->propagation &= u8(~MOUNT_PROP_SHARED);
	slaves_hand_over(m, heir);
	return heir;
}

/* Whether m receives propagation from x: m, or a master up its chain, is x or x's peer. */
bool receives_from(const mount *m, const mount *x)
{
	if (m == x)
		return false;
	for (const mount *p = m; p; p = p->master)
		if (p == x || peers(p, x))
			return true;
	return false;
}

} // namespace

extern "C" {

mount *propagation_walk_next(mount *m, mount *origin)
{
	if (mount_in_namespace(m) && !list_empty(&m->slaves))
		return first_slave(m);
	for (;;) {
		mount *master = m->master;
		if (master == origin->master) {
			mount *next = next_peer(m);
			return next == origin ? nullptr : next;
		}
		if (m->slave_link.next != &master->slaves)
			return next_slave(m);
		m = master;
	}
}

mount *propagation_walk_skip_slaves(mount *m, mount *origin)
{
	for (;;) {
		mount *master = m->master;
		if (master == origin->master) {
			mount *next = next_peer(m);
			return next == origin ? nullptr : next;
		}
		if (m->slave_link.next != &master->slaves)
			return next_slave(m);
		m = master;
	}
}

int mount_group_id_alloc(mount *m)
{
	if (m->group_id)
		return 0;
	int id = ida_alloc_min(&mount_group_ids, 1, GFP_KERNEL);
	if (id < 0)
		return id;
	m->group_id = id;
	return 0;
}

int mount_group_ids_alloc(mount *top, bool recursive)
{
	for (mount *p = top; p; p = recursive ? mount_tree_next(p, top) : nullptr) {
		if (p->group_id)
			continue;
		int err = mount_group_id_alloc(p);
		if (err) {
			mount_group_ids_release(top, p);
			return err;
		}
	}
	return 0;
}

void mount_group_ids_release(mount *top, mount *stop)
{
	for (mount *p = top; p && p != stop; p = mount_tree_next(p, top)) {
		if (p->group_id && !is_shared(p)) {
			ida_free(&mount_group_ids, unsigned(p->group_id));
			p->group_id = 0;
		}
	}
}

void mount_group_id_free(int id)
{
	ida_free(&mount_group_ids, unsigned(id));
}

void propagation_type_apply(mount *m, u32 type)
{
	if (type == MS_PROP_SHARED) {
		m->propagation = u8((m->propagation | MOUNT_PROP_SHARED) & ~MOUNT_PROP_UNBINDABLE);
		return;
	}
	mount *heir = m->master;
	if (is_shared(m))
		heir = peer_group_leave(m);
	list_del_init(&m->slave_link);
	m->master = nullptr;
	if (type == MS_PROP_SLAVE) {
		if (heir) {
			m->master = heir;
			list_add(&m->slave_link, &heir->slaves);
		}
		return;
	}
	if (!is_shared(m) && !m->master)
		slaves_hand_over(m, nullptr);
	if (type == MS_PROP_UNBINDABLE)
		m->propagation |= MOUNT_PROP_UNBINDABLE;
	else
		m->propagation &= u8(~MOUNT_PROP_UNBINDABLE);
}

void propagation_link_copy(mount *copy, mount *src, unsigned flags)
{
	if (flags & MOUNT_CLONE_PRIVATE)
		return;
	if (copy->group_id && copy->group_id == src->group_id)
		list_add(&copy->share, &src->share);
	/* A tree being attached under a shared mount has its group ids but is not shared yet. */
	if ((flags & MOUNT_CLONE_SLAVE) && (is_shared(src) || src->group_id)) {
		copy->master = src;
		list_add(&copy->slave_link, &src->slaves);
	} else if (src->master) {
		copy->master = src->master;
		list_add(&copy->slave_link, &src->slave_link);
	}
}

} // extern "C"

namespace
{

struct copy_walk {
	mount *source;
	dentry *mp;
	list_head *copies;
	list_head visited;
};

/* Whether n gets a copy: attached, not anonymous, and the mount point under its root. */
bool copy_wanted(const mount *n, const copy_walk *w)
{
	return mount_receives(n) && is_subdir(w->mp, n->mnt.root);
}

/* A copy of tree for n, put on the copy list with n as its parent-to-be. */
mount *copy_for(mount *n, mount *tree, unsigned flags, copy_walk *w) REQUIRES(mount_tree_sem)
{
	mount *c = mount_tree_copy(tree, tree->mnt.root, flags);
	if (is_error_ptr(c))
		return c;
	c->parent = n;
	c->mountpoint = w->mp;
	list_add(&c->list, w->copies);
	if (int err = mount_count_check(n->ns, c))
		return error_ptr<mount>(err);
	return c;
}

int propagate_group(mount *first, mount *master_tree, mount *received, copy_walk *w)
    REQUIRES(mount_tree_sem);

/*
 * The slave groups of every member of first's group: each gets a slave copy
 * of what the member (or, when it got none, the group) received.
 */
int propagate_slaves(mount *first, mount *first_got, mount *fallback, copy_walk *w)
    REQUIRES(mount_tree_sem)
{
	mount *m = first;
	do {
		mount *got = m == first && first_got ? first_got : fallback;
		mount *c;
		list_for_each_entry(c, w->copies, list)
		{
			if (c->parent == m)
				got = c;
		}
		mount *s;
		list_for_each_entry(s, &m->slaves, slave_link)
		{
			if (s->propagation & MOUNT_PROP_MARK)
				continue;
			TRY(propagate_group(s, got, nullptr, w));
		}
		m = next_peer(m);
	} while (m != first);
	return 0;
}

/*
 * One peer group: first's peers each get a copy; the first copy of a slave
 * group is a slave of master_tree, the later ones peers of the copy before.
 */
int propagate_group(mount *first, mount *master_tree, mount *received, copy_walk *w)
{
	mount *prev = received;
	mount *m = first;
	do {
		m->propagation |= MOUNT_PROP_MARK;
		list_add(&m->list, &w->visited);
		if (m != first || !received) {
			if (copy_wanted(m, w)) {
				mount *c;
				if (prev)
					c = copy_for(m, prev, MOUNT_CLONE_SHARED, w);
				else
					c = copy_for(m, master_tree,
						     MOUNT_CLONE_SLAVE |
							 (is_shared(m) ? MOUNT_CLONE_SHARED : 0),
						     w);
				if (is_error_ptr(c))
					return ptr_error(c);
				prev = c;
			}
		}
		m = next_peer(m);
	} while (m != first);
	return propagate_slaves(first, received, prev ? prev : master_tree, w);
}

} // namespace

extern "C" {

int propagation_copy_tree(mount *dest, dentry *mp, mount *source, list_head *copies)
{
	copy_walk w = {source, mp, copies, LIST_HEAD_INIT(w.visited)};
	int err = propagate_group(dest, source, source, &w);
	while (!list_empty(&w.visited)) {
		mount *m = list_first_entry(&w.visited, mount, list);
		m->propagation &= u8(~MOUNT_PROP_MARK);
		list_del_init(&m->list);
	}
	return err;
}

/* The counterpart of m's place on n: the child of n at m's mount point, if any. */
mount *propagation_counterpart(mount *n, const mount *m)
{
	return mount_lookup_child(&n->mnt, m->mountpoint);
}

/* Whether only n's overmount sits on n. */
static bool only_overmount(const mount *n)
{
	if (list_empty(&n->children))
		return true;
	return n->overmount && n->children.next == &n->overmount->child_link &&
	       n->children.prev == &n->overmount->child_link;
}

bool propagation_busy_check(mount *m, int expected)
{
	if (!list_empty(&m->children) || m->count > expected)
		return true;
	mount *parent = m->parent;
	if (parent == m)
		return false;
	for (mount *n = propagation_walk_next(parent, parent); n;
	     n = propagation_walk_next(n, parent)) {
		mount *k = propagation_counterpart(n, m);
		if (!k || k == m || !receives_from(n, parent))
			continue;
		/* One that carries more than its overmount stays: it cannot make this busy. */
		if (only_overmount(k) && k->count > 1)
			return true;
	}
	return false;
}

void propagation_umount_unlock(mount *m)
{
	mount *parent = m->parent;
	if (WARN_ON(parent == m))
		return;
	for (mount *n = propagation_walk_next(parent, parent); n;
	     n = propagation_walk_next(n, parent)) {
		if (mount *k = propagation_counterpart(n, m))
			k->mnt.flags &= ~MNT_F_LOCKED;
	}
}

void propagation_umount_extend(list_head *batch, list_head *removed)
{
	/* Gathering: the counterparts of every batch mount on its parent's peers and slaves. */
	LIST_HEAD(candidates);
	mount *m;
	list_for_each_entry(m, batch, list)
	{
		mount *parent = m->parent;
		if (parent == m)
			continue;
		for (mount *n = propagation_walk_next(parent, parent); n;
		     n = propagation_walk_next(n, parent)) {
			mount *k = propagation_counterpart(n, m);
			if (!k || (k->mnt.flags & (MNT_F_UMOUNT | MNT_F_LOCKED)) ||
			    (k->propagation & MOUNT_PROP_CANDIDATE))
				continue;
			k->propagation |= MOUNT_PROP_CANDIDATE;
			list_add_tail(&k->list, &candidates);
		}
	}
	/*
	 * Trimming: a candidate carrying a mount of its own (one that is neither
	 * going nor its overmount, which slides down) stays, and so keeps what
	 * it sits on; repeated until nothing changes.
	 */
	for (bool changed = true; changed;) {
		changed = false;
		mount *k, *next;
		list_for_each_entry_safe(k, next, &candidates, list)
		{
			mount *c;
			bool keep = false;
			list_for_each_entry(c, &k->children, child_link)
			{
				bool going = (c->mnt.flags & MNT_F_UMOUNT) ||
					     (c->propagation & MOUNT_PROP_CANDIDATE);
				if (!going && c != k->overmount) {
					keep = true;
					break;
				}
			}
			if (keep) {
				list_del_init(&k->list);
				k->propagation &= u8(~MOUNT_PROP_CANDIDATE);
				changed = true;
			}
		}
	}
	while (!list_empty(&candidates)) {
		mount *k = list_first_entry(&candidates, mount, list);
		k->propagation &= u8(~MOUNT_PROP_CANDIDATE);
		k->mnt.flags |= MNT_F_UMOUNT;
		list_move_tail(&k->list, removed);
	}
}

void propagation_umount_prepare(list_head *batch)
{
	mount *m;
	list_for_each_entry(m, batch, list)
	{
		mount *heir = nullptr;
		/* The next peer that stays, else the nearest master that stays. */
		for (mount *p = next_peer(m); p != m; p = next_peer(p))
			if (!(p->mnt.flags & MNT_F_UMOUNT)) {
				heir = p;
				break;
			}
		if (!heir)
			for (mount *p = m->master; p; p = p->master)
				if (!(p->mnt.flags & MNT_F_UMOUNT)) {
					heir = p;
					break;
				}
		if (list_empty(&m->share) && m->group_id && is_shared(m))
			ida_free(&mount_group_ids, unsigned(m->group_id));
		list_del_init(&m->share);
		list_del_init(&m->slave_link);
		m->group_id = 0;
		m->propagation &= u8(~MOUNT_PROP_SHARED);
		m->master = nullptr;
		slaves_hand_over(m, heir);
	}
}

bool propagation_covers_check(mount *from, mount *to, dentry *mp)
{
	if (!is_shared(from) || to->mnt.root != mp)
		return false;
	for (mount *p = to; p; p = p->master)
		if (peers(p, from))
			return true;
	return false;
}

int mount_dominating_group(mount *m, const path *root)
{
	for (mount *master = m->master; master; master = master->master) {
		mount *p = master;
		do {
			if (p->ns == m->ns) {
				path at = {&p->mnt, p->mnt.root};
				if (path_below_check(&at, root))
					return p->group_id;
			}
			p = next_peer(p);
		} while (p != master);
	}
	return 0;
}

u32 vfsmount_to_propagation_flags(vfsmount *v)
{
	mount *m = real_mount(v);
	u32 flags = 0;
	if (is_shared(m))
		flags |= MS_PROP_SHARED;
	if (m->master)
		flags |= MS_PROP_SLAVE;
	if (m->propagation & MOUNT_PROP_UNBINDABLE)
		flags |= MS_PROP_UNBINDABLE;
	if (!flags)
		flags = MS_PROP_PRIVATE;
	return flags;
}

} // extern "C"
