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
#include <norva/preempt.h>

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
	list_head marked;
	mount *last_dest, *last_source;
};

/* Whether n gets a copy: attached, not anonymous, and the mount point under its root. */
bool copy_wanted(const mount *n, const copy_walk *w)
{
	return mount_receives(n) && is_subdir(w->mp, n->mnt.root);
}

void master_mark(mount *m, copy_walk *w)
{
	if (!m || (m->propagation & MOUNT_PROP_MARK))
		return;
	m->propagation |= MOUNT_PROP_MARK;
	list_add(&m->list, &w->marked);
}

bool marked(const mount *m)
{
	return m->propagation & MOUNT_PROP_MARK;
}

/*
 * The first mount of the next peer group after m's in group order from
 * origin: slaves before the peers' runs, climbing back up master by master.
 * Null at the end.
 */
mount *propagation_group_next(mount *m, mount *origin)
{
	for (;;) {
		for (;;) {
			if (mount_in_namespace(m) && !list_empty(&m->slaves))
				return first_slave(m);
			mount *next = next_peer(m);
			if (peers(m, origin)) {
				if (next == origin)
					return nullptr;
			} else if (m->slave_link.next != &next->slave_link) {
				break;
			}
			m = next;
		}
		/* m is the last peer of its run on its master's slave list: climb. */
		for (;;) {
			mount *master = m->master;
			if (m->slave_link.next != &master->slaves)
				return next_slave(m);
			m = next_peer(master);
			if (peers(master, origin) || master->slave_link.next == &m->slave_link)
				break;
			m = master;
		}
		if (m == origin)
			return nullptr;
	}
}

/*
 * The tree the first mount n of a further group copies: what its nearest
 * marked (or missing) master's group received, found from the last copy.
 */
mount *copy_source_for(mount *n, copy_walk *w)
{
	mount *m = n;
	while (m->master && !marked(m->master))
		m = m->master;
	mount *top = m->master;
	mount *t = w->last_source;
	while (!peers(t, w->source)) {
		mount *q = t->parent;
		if (q->master == top) {
			if (!peers(q, m))
				t = t->master;
			break;
		}
		t = t->master;
	}
	return t;
}

/* n's copy, when it gets one: a peer of the last copy in n's group, else a slave. */
int copy_for(mount *n, copy_walk *w) REQUIRES(mount_tree_sem)
{
	if (!copy_wanted(n, w))
		return 0;
	mount *tree;
	unsigned flags;
	if (peers(n, w->last_dest)) {
		tree = w->last_source;
		flags = MOUNT_CLONE_SHARED;
	} else {
		tree = copy_source_for(n, w);
		flags = MOUNT_CLONE_SLAVE | (is_shared(n) ? MOUNT_CLONE_SHARED : 0);
	}
	mount *c = mount_tree_copy(tree, tree->mnt.root, flags);
	if (is_error_ptr(c))
		return ptr_error(c);
	w->last_dest = n;
	w->last_source = c;
	c->parent = n;
	c->mountpoint = w->mp;
	master_mark(n->master, w);
	list_add(&c->list, w->copies);
	return mount_count_check(n->ns, c);
}

} // namespace

extern "C" {

int propagation_copy_tree(mount *dest, dentry *mp, mount *source, list_head *copies)
{
	copy_walk w = {source, mp, copies, LIST_HEAD_INIT(w.marked), dest, source};
	master_mark(dest->master, &w);
	int err = 0;
	/* dest's own group: the source stands for dest. */
	for (mount *n = next_peer(dest); n != dest && !err; n = next_peer(n))
		err = copy_for(n, &w);
	for (mount *first = propagation_group_next(dest, dest); first && !err;
	     first = propagation_group_next(first, dest)) {
		mount *n = first;
		do {
			err = copy_for(n, &w);
			n = next_peer(n);
		} while (n != first && !err);
	}
	while (!list_empty(&w.marked)) {
		mount *m = list_first_entry(&w.marked, mount, list);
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

/* Whether n carries a child other than the ones given (any may be null). */
static bool has_other_child(const mount *n, const mount *a, const mount *b, const mount *c)
{
	const mount *k;
	list_for_each_entry(k, &n->children, child_link)
	{
		if (k != a && k != b && k != c)
			return true;
	}
	return false;
}

bool propagation_busy_check(mount *m, int expected)
{
	if (!list_empty(&m->children) || m->count > expected)
		return true;
	mount *parent = m->parent;
	if (parent == m)
		return false;
	dentry *d = m->mountpoint;
	for (mount *n = propagation_walk_next(parent, parent); n;
	     n = propagation_walk_next(n, parent)) {
		mount *k = propagation_counterpart(n, m);
		if (!k)
			continue;
		/* n sits at the same place on a mount that receives: its base covers it. */
		if (n->mountpoint == d && n->parent != n && receives_from(n->parent, parent))
			continue;
		/*
		 * The stack at the place: S0 = k and each one mounted on the one
		 * below at the same dentry, followed while it receives; f is the
		 * highest that carries something of its own.
		 */
		constexpr int STACK = 16;
		mount *stack[STACK + 1];
		int depth = 0;
		stack[0] = k;
		while (depth < STACK && receives_from(stack[depth], parent)) {
			mount *up = mount_lookup_child(&stack[depth]->mnt, d);
			if (!up)
				break;
			stack[++depth] = up;
		}
		int f = -1;
		for (int i = 0; i <= depth; i++) {
			mount *above = i < depth ? stack[i + 1] : nullptr;
			if (has_other_child(stack[i], above, m, nullptr))
				f = i;
		}
		for (int i = 0; i <= depth; i++) {
			mount *s = stack[i];
			mount *above = i < depth ? stack[i + 1] : nullptr;
			if (has_other_child(s, above, s->overmount, m))
				continue;
			if (f >= 0 && i < f && above != s->overmount)
				continue;
			if (s->count > 1)
				return true;
		}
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

namespace
{

constexpr u8 PROP_WORK_BITS = MOUNT_PROP_MARK | MOUNT_PROP_CANDIDATE;

bool candidate(const mount *m)
{
	return m->propagation & MOUNT_PROP_CANDIDATE;
}

bool has_parent(const mount *m)
{
	return m->parent != m;
}

/* Leaves the candidate list, without its working bits. */
void candidate_drop(mount *k)
{
	list_del_init(&k->list);
	k->propagation &= u8(~PROP_WORK_BITS);
}

/* Marked as going: off its parent's children and namespace, onto removed. */
void candidate_remove(mount *k, list_head *removed)
{
	k->mnt.flags |= MNT_F_UMOUNT;
	k->propagation &= u8(~PROP_WORK_BITS);
	preempt_disable();
	seqcount_write_begin(&mount_hash_seq);
	list_del_init(&k->child_link);
	seqcount_write_end(&mount_hash_seq);
	preempt_enable();
	mount_ns_remove(k);
	list_move_tail(&k->list, removed);
}

/* Every child of k is a candidate (or k has none). */
bool children_all_candidates(const mount *k, const mount **unmarked_other)
{
	bool all = true;
	*unmarked_other = nullptr;
	const mount *c;
	list_for_each_entry(c, &k->children, child_link)
	{
		if (candidate(c))
			continue;
		all = false;
		if (c != k->overmount && !*unmarked_other)
			*unmarked_other = c;
	}
	return all;
}

} // namespace

void propagation_umount_extend(list_head *batch, list_head *removed)
{
	/*
	 * Gathering: the counterpart at the same place on every mount of each
	 * batch mount's parent's propagation set. A counterpart met before
	 * means its peers were gathered already: skip to the next group.
	 */
	LIST_HEAD(candidates);
	mount *m;
	list_for_each_entry(m, batch, list)
	{
		if (candidate(m))
			continue;
		m->propagation |= MOUNT_PROP_CANDIDATE;
		mount *parent = m->parent;
		if (!has_parent(m))
			continue;
		mount *n = propagation_walk_next(parent, parent);
		while (n) {
			mount *k = propagation_counterpart(n, m);
			if (k && candidate(k)) {
				mount *next = propagation_walk_skip_slaves(n, parent);
				while (next && peers(next, n))
					next = propagation_walk_skip_slaves(next, parent);
				n = next;
				continue;
			}
			if (k) {
				k->propagation |= MOUNT_PROP_CANDIDATE;
				if (!(k->mnt.flags & MNT_F_UMOUNT))
					list_add_tail(&k->list, &candidates);
			}
			n = propagation_walk_next(n, parent);
		}
	}
	list_for_each_entry(m, batch, list)
	{
		m->propagation &= u8(~MOUNT_PROP_CANDIDATE);
	}

	/*
	 * Trimming: a candidate carrying a mount of its own stays, and so does
	 * the chain of candidates it sits on; a bare, unlocked one goes now.
	 */
	mount *k, *next;
	list_for_each_entry_safe(k, next, &candidates, list)
	{
		if (!candidate(k)) {
			candidate_drop(k);
			continue;
		}
		const mount *other;
		if (!children_all_candidates(k, &other)) {
			for (mount *x = k; !(x->propagation & MOUNT_PROP_MARK);) {
				x->propagation |= MOUNT_PROP_MARK;
				mount *p = x->parent;
				if (p == x || !candidate(p))
					break;
				if (x != p->overmount)
					p->propagation &= u8(~MOUNT_PROP_CANDIDATE);
				x = p;
			}
			if (other)
				candidate_drop(k);
		} else if (!(k->mnt.flags & MNT_F_LOCKED) && list_empty(&k->children)) {
			candidate_remove(k, removed);
		}
	}

	/*
	 * What is left goes with the chain of candidates above it, cut off
	 * below the locked mounts at its top: a locked mount goes only with
	 * the mount it sits on.
	 */
	while (!list_empty(&candidates)) {
		k = list_first_entry(&candidates, mount, list);
		if (!candidate(k)) {
			candidate_drop(k);
			continue;
		}
		mount *top = k, *highest_unlocked = nullptr;
		for (mount *x = k;; x = x->parent) {
			if (!(x->mnt.flags & MNT_F_LOCKED))
				highest_unlocked = x;
			top = x;
			if (!has_parent(x) || !candidate(x->parent))
				break;
		}
		mount *above = top->parent;
		mount *cut;
		if (has_parent(top) && (above->mnt.flags & MNT_F_UMOUNT))
			cut = above;
		else if (highest_unlocked)
			cut = highest_unlocked->parent;
		else
			cut = k;
		/* The chain leaves the list; the part below the cut-off goes. */
		bool going = cut != k;
		for (mount *x = k;; x = x->parent) {
			if (x == cut)
				going = false;
			if (going)
				candidate_remove(x, removed);
			else if (!list_empty(&x->list))
				candidate_drop(x);
			else
				x->propagation &= u8(~PROP_WORK_BITS);
			if (x == top)
				break;
		}
	}
}

void propagation_umount_prepare(list_head *batch)
{
	auto going = [](const mount *m) { return m->mnt.flags & MNT_F_UMOUNT; };
	/*
	 * Each batch mount's heir: its next peer that stays, else the nearest
	 * master that stays, with the going masters on the way pointed at it.
	 * The heir is kept in the master field until every mount has left its
	 * group, then takes the slaves.
	 */
	mount *m;
	list_for_each_entry(m, batch, list)
	{
		mount *heir = nullptr;
		for (mount *p = next_peer(m); p != m; p = next_peer(p))
			if (!going(p)) {
				heir = p;
				break;
			}
		if (!heir) {
			for (heir = m->master; heir && going(heir); heir = heir->master)
				;
			for (mount *p = m->master; p && p != heir;) {
				mount *up = p->master;
				p->master = heir;
				p = up;
			}
		}
		if (list_empty(&m->share) && m->group_id && is_shared(m))
			ida_free(&mount_group_ids, unsigned(m->group_id));
		list_del_init(&m->share);
		list_del_init(&m->slave_link);
		m->group_id = 0;
		m->propagation &= u8(~MOUNT_PROP_SHARED);
		m->master = heir;
	}
	list_for_each_entry(m, batch, list)
	{
		slaves_hand_over(m, m->master);
		m->master = nullptr;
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
