/*
 * Copies of mount trees (for binds and new namespaces), the locking of
 * their properties for a less privileged namespace, and the questions
 * asked of a tree: may it be unmounted, is one path below another.
 */
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/mnt_namespace.h>
#include <norva/mount.h>
#include <norva/mount_calls.h>
#include <norva/nsfs.h>
#include <norva/nsproxy.h>
#include <norva/rcupdate.h>
#include <norva/sched.h>
#include <norva/uidgid.h>

#include <asm/current.h>

#include "mount_internal.h"

namespace
{

constexpr u32 MNT_NS_KIND = 0x20000u; /* a namespace record's kind flag */

/* The last mount of the tree at m in tree order. */
mount *mount_tree_last(mount *m)
{
	while (!list_empty(&m->children))
		m = list_last_entry(&m->children, mount, child_link);
	return m;
}

/* Copies the trees under src's children mounted below root, each under copy. */
int mount_subtrees_copy(mount *src, dentry *root, mount *copy, unsigned flags)
    REQUIRES(mount_tree_sem)
{
	mount *r;
	list_for_each_entry(r, &src->children, child_link)
	{
		if (!is_subdir(r->mountpoint, root))
			continue;
		/* p walks the source, q its copy: climbing one climbs the other. */
		mount *p = src, *q = copy;
		for (mount *s = r; s; s = mount_tree_next(s, r)) {
			if (!(flags & MOUNT_CLONE_UNBINDABLE) &&
			    (s->propagation & MOUNT_PROP_UNBINDABLE)) {
				if (s->mnt.flags & MNT_F_LOCKED)
					return -EPERM;
				s = mount_tree_last(s);
				continue;
			}
			if (!(flags & MOUNT_CLONE_NSFS) && mount_ns_file_target(s->mnt.root)) {
				s = mount_tree_last(s);
				continue;
			}
			while (p != s->parent) {
				p = p->parent;
				q = q->parent;
			}
			vfsmount *c = mount_clone(&s->mnt, s->mnt.root, flags);
			if (is_error_ptr(c))
				return ptr_error(c);
			mount *m = real_mount(c);
			m->mnt.flags |= s->mnt.flags & MNT_F_LOCKED;
			if ((flags & MOUNT_CLONE_EXPIRY) && !list_empty(&s->expire_link))
				list_add(&m->expire_link, &s->expire_link);
			mount_point_record *mp = mount_point_get(s->mountpoint);
			if (is_error_ptr(mp)) {
				mntput(c);
				return ptr_error(mp);
			}
			mount_attach(m, q, mp);
			p = s;
			q = m;
		}
	}
	return 0;
}

/* A mount of the caller's namespace, or the root of an anonymous one. */
bool mount_is_clonable(const mount *m)
{
	if ((m->propagation & MOUNT_PROP_UNBINDABLE) || !mount_in_namespace(m))
		return false;
	const nsproxy *own = current->nsproxy;
	return (own && m->ns == own->mnt_ns) || (m->ns->anon && m->ns->root == m);
}

} // namespace

extern "C" {

vfsmount *clone_private_mount(const path *p)
{
	mount *m = real_mount(p->mnt);
	vfsmount *copy;
	down_read(&mount_tree_sem);
	if (!mount_is_clonable(m))
		copy = error_ptr<vfsmount>(-EINVAL);
	else if (!ns_capable(m->ns->user_ns, CAP_SYS_ADMIN))
		copy = error_ptr<vfsmount>(-EPERM);
	else if (mount_locked_child_below(m, p->dentry))
		copy = error_ptr<vfsmount>(-EINVAL);
	else
		copy = mount_clone(p->mnt, p->dentry, MOUNT_CLONE_PRIVATE);
	if (!is_error_ptr(copy))
		real_mount(copy)->ns = MNT_NS_INTERNAL;
	up_read(&mount_tree_sem);
	return copy;
}

/* Whether a locked mount sits on d or below it in m. */
bool mount_locked_child_below(mount *m, dentry *d)
{
	mount *c;
	list_for_each_entry(c, &m->children, child_link)
	{
		if ((c->mnt.flags & MNT_F_LOCKED) && is_subdir(c->mountpoint, d))
			return true;
	}
	return false;
}

mnt_namespace *mount_ns_file_target(const dentry *d)
{
	namespace_common *c = nsfs_dentry_namespace(d);
	return c && c->kind_flag == MNT_NS_KIND ? record_of(c, mnt_namespace, ns) : nullptr;
}

bool mount_tree_may_loop(mount *top, const mnt_namespace *ns)
{
	for (mount *p = top; p; p = mount_tree_next(p, top))
		if (const mnt_namespace *t = mount_ns_file_target(p->mnt.root);
		    t && t->ns.unique_id <= ns->ns.unique_id)
			return true;
	return false;
}

mount *mount_tree_copy(mount *src, dentry *root, unsigned flags)
{
	if (!(flags & MOUNT_CLONE_UNBINDABLE) && (src->propagation & MOUNT_PROP_UNBINDABLE))
		return error_ptr<mount>(-EINVAL);
	if (!(flags & MOUNT_CLONE_NSFS) && mount_ns_file_target(root))
		return error_ptr<mount>(-EINVAL);
	vfsmount *top = mount_clone(&src->mnt, root, flags);
	if (is_error_ptr(top))
		return error_ptr_cast<mount>(top);
	mount *copy = real_mount(top);
	if (int err = mount_subtrees_copy(src, root, copy, flags)) {
		/* The partial copy goes with the caller's release of mount_tree_sem. */
		mount_tree_remove(copy, TREE_REMOVE_SYNC);
		return error_ptr<mount>(err);
	}
	return copy;
}

void mount_tree_lock_flags(mount *top)
{
	for (mount *p = top; p; p = mount_tree_next(p, top)) {
		u32 f = p->mnt.flags | MNT_F_LOCK_ATIME;
		if (f & MNT_F_READONLY)
			f |= MNT_F_LOCK_RO;
		if (f & MNT_F_NODEV)
			f |= MNT_F_LOCK_NODEV;
		if (f & MNT_F_NOSUID)
			f |= MNT_F_LOCK_NOSUID;
		if (f & MNT_F_NOEXEC)
			f |= MNT_F_LOCK_NOEXEC;
		/* Nothing may be revealed below it, unless it may expire away. */
		if (p != top && list_empty(&p->expire_link))
			f |= MNT_F_LOCKED;
		p->mnt.flags = f;
	}
}

bool mount_flags_change_allowed(const mount *m, u32 new_flags)
{
	constexpr struct {
		u32 lock, flag;
	} locks[] = {{MNT_F_LOCK_RO, MNT_F_READONLY},
		     {MNT_F_LOCK_NODEV, MNT_F_NODEV},
		     {MNT_F_LOCK_NOSUID, MNT_F_NOSUID},
		     {MNT_F_LOCK_NOEXEC, MNT_F_NOEXEC}};
	u32 f = m->mnt.flags;
	for (const auto &l : locks)
		if ((f & l.lock) && !(new_flags & l.flag))
			return false;
	return !((f & MNT_F_LOCK_ATIME) && ((f ^ new_flags) & MNT_F_ATIME_MASK));
}

int may_umount_tree(vfsmount *m)
{
	mount *top = real_mount(m);
	int ret = 1;
	down_read(&mount_tree_sem);
	for (mount *p = top; p && ret; p = mount_tree_next(p, top))
		if (p->count > (p == top ? 2 : 1))
			ret = 0;
	up_read(&mount_tree_sem);
	return ret;
}

int may_umount(vfsmount *m)
{
	down_read(&mount_tree_sem);
	int ret = !mount_busy(real_mount(m), 2);
	up_read(&mount_tree_sem);
	return ret;
}

bool path_below_check(const path *a, const path *b)
{
	for (;;) {
		rcu_read_lock();
		u32 seq = seqcount_read_begin(&mount_hash_seq);
		mount *m = real_mount(a->mnt);
		dentry *d = a->dentry;
		while (&m->mnt != b->mnt && m->parent != m) {
			d = m->mountpoint;
			m = m->parent;
		}
		bool below = &m->mnt == b->mnt && is_subdir(d, b->dentry);
		rcu_read_unlock();
		if (!seqcount_read_retry(&mount_hash_seq, seq))
			return below;
	}
}

bool mount_may_suid(const vfsmount *m)
{
	if (m->flags & MNT_F_NOSUID)
		return false;
	const nsproxy *own = current->nsproxy;
	if (!own || real_mount(const_cast<vfsmount *>(m))->ns != own->mnt_ns)
		return false;
	/* The caller's user namespace is the super block's or one below it. */
	for (const user_namespace *ns = current_cred()->user_ns; ns; ns = ns->parent)
		if (ns == m->sb->user_ns)
			return true;
	return false;
}
}
