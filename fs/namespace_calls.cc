/*
 * The tree-changing branches of the mount calls: attaching a tree with
 * its propagated copies, remounts of a super block or of a mount alone,
 * binds, moves, propagation changes, pivot_root, and the umount calls.
 */
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/do_mounts.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/fs_context.h>
#include <norva/mnt_namespace.h>
#include <norva/mount.h>
#include <norva/mount_calls.h>
#include <norva/namei.h>
#include <norva/nsfs.h>
#include <norva/nsproxy.h>
#include <norva/pidfs.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/spinlock.h>
#include <norva/task_create.h>
#include <norva/task_fs.h>

#include <asm/current.h>

#include "mount_internal.h"
#include "pnode.h"

namespace
{

constexpr u32 MS_REC = 0x4000, MS_SILENT = 0x8000;
constexpr u32 MS_PROP_TYPES = MS_PROP_SHARED | MS_PROP_SLAVE | MS_PROP_PRIVATE | MS_PROP_UNBINDABLE;
constexpr u32 SB_RECONF_FLAGS_MASK = 0x2800051u;

mnt_namespace *caller_ns(void)
{
	const nsproxy *own = current->nsproxy;
	return own ? own->mnt_ns : &init_mnt_ns;
}

bool in_caller_ns(const mount *m)
{
	return m->ns == caller_ns();
}

bool is_mount_root(const path *p)
{
	return p->dentry == p->mnt->root;
}

/* Every mount of the tree at top joins ns. */
void tree_ns_add(mnt_namespace *ns, mount *top)
{
	for (mount *p = top; p; p = mount_tree_next(p, top)) {
		if (p->ns != ns) {
			mount_ns_remove(p);
			mount_ns_add(ns, p);
		}
		ns->nr_mounts++;
	}
}

/* Undoes copies made for an attach that failed. */
void copies_discard(list_head *copies) REQUIRES(mount_tree_sem)
{
	while (!list_empty(copies)) {
		mount *c = list_first_entry(copies, mount, list);
		list_del_init(&c->list);
		if (mount_in_namespace(c->parent))
			c->parent->ns->pending_mounts = 0;
		// A mount that is its own parent counts as unattached in these calls. The copy carries its
		// intended parent but was never attached there, so that link is undone before the tree is
		// removed.
		c->parent = c;
		c->mountpoint = c->mnt.root;
		mount_tree_remove(c, TREE_REMOVE_SYNC);
	}
}

} // namespace

extern "C" {

// The caller holds mount_tree_sem for writing. Each step that can make the call fail comes first:
// the record for mpd, the count check, the group ids and the peer copies. After that src is
// committed, and a failure costs at most a peer's copy. On an error src stays where it was and is
// not freed, so a caller that made it, like mount_bind, has to remove it.
int mount_attach_tree(mount *src, mount *dest, dentry *mpd)
{
	bool moving = src->parent != src;
	mnt_namespace *ns = dest->ns;
	mount_point_record *mp = mount_point_get(mpd);
	if (is_error_ptr(mp))
		return ptr_error(mp);
	LIST_HEAD(copies);
	int err = 0;
	if (!moving)
		err = mount_count_check(ns, src);
	bool shared = dest->propagation & MOUNT_PROP_SHARED;
	if (!err && shared) {
		// Arriving under a shared mount makes the whole tree shared, so group ids are allocated
		// for it before the copies for the peers are made. If the copying fails, both the copies
		// and the ids are undone.
		err = mount_group_ids_alloc(src, true);
		if (!err) {
			err = propagation_copy_tree(dest, mpd, src, &copies);
			if (err) {
				copies_discard(&copies);
				mount_group_ids_release(src, nullptr);
			}
		}
	}
	if (err) {
		ns->pending_mounts = 0;
		mount_point_put(mp);
		return err;
	}
	if (shared)
		for (mount *p = src; p; p = mount_tree_next(p, src))
			p->propagation |= MOUNT_PROP_SHARED;
	if (moving) {
		mount_detach(src);
		list_del_init(&src->expire_link);
	} else if (mount_in_namespace(src) && src->ns->anon) {
		// A detached tree leaves its anonymous namespace here. With root cleared and the mounts
		// moved on, mount_detached_file_release no longer finds src as the root of an anonymous
		// namespace, so closing the descriptor leaves the attached tree alone. The emptied
		// namespace is noted in mount_emptied_ns, not put, while the tree lock is held.
		mnt_namespace *anon = src->ns;
		for (mount *p = src; p; p = mount_tree_next(p, src)) {
			mount_ns_remove(p);
			p->ns = nullptr;
		}
		anon->root = nullptr;
		anon->nr_mounts = 0;
		mount_emptied_ns = anon;
	}
	src->parent = dest;
	src->mountpoint = mpd;
	// src joins the front of the list with its parent and mountpoint filled in, as the copies
	// have, so one loop attaches them all and src goes first.
	list_add(&src->list, &copies);
	while (!list_empty(&copies)) {
		mount *c = list_first_entry(&copies, mount, list);
		list_del_init(&c->list);
		mount *parent = c->parent;
		dentry *d = c->mountpoint;
		// Looked up before c is attached, since afterwards c itself sits at this place. A mount
		// already being taken down is ignored.
		mount *existing = mount_lookup_child(&parent->mnt, d);
		if (existing && (existing->mnt.flags & MNT_F_UMOUNT))
			existing = nullptr;
		if (!moving || c != src)
			tree_ns_add(parent->ns, c);
		parent->ns->pending_mounts = 0;
		mount_point_record *cmp = d == mpd ? mp : mount_point_get(d);
		if (is_error_ptr(cmp)) {
			/* Out of memory for a peer's record: that peer goes without its copy. */
			c->parent = c;
			c->mountpoint = c->mnt.root;
			mount_tree_remove(c, TREE_REMOVE_SYNC);
			continue;
		}
		mount_attach(c, parent, cmp);
		mount_ns_event(parent->ns);
		if (existing) {
			/* What was mounted there goes on top of the new arrival. */
			mount *top = c;
			// If c already has X mounted on its root, existing goes on X's root, not on c's, so it
			// stays the visible mount at this place.
			while (top->overmount)
				top = top->overmount;
			mount_point_record *tmp = mount_point_get(top->mnt.root);
			if (!is_error_ptr(tmp)) {
				mount_detach(existing);
				mount_attach(existing, top, tmp);
				// The lock goes with the place as well as the mount: c now sits directly on the
				// parent, so it takes the flag over. On top of src the displaced mount loses it,
				// on a peer's copy it keeps it.
				if (existing->mnt.flags & MNT_F_LOCKED) {
					c->mnt.flags |= MNT_F_LOCKED;
					if (c == src)
						existing->mnt.flags &= ~MNT_F_LOCKED;
				}
			}
		}
	}
	ns->pending_mounts = 0;
	return 0;
}

int mount_graft_at(mount *m, const path *where)
{
	mount *parent = real_mount(where->mnt);
	down_write(&mount_tree_sem);
	// Tested under the lock, because an unmount running alongside could take the parent out of its
	// namespace before the lock is held, and mount_attach_tree uses dest->ns unchecked. On failure
	// m stays with the caller.
	int err =
	    mount_in_namespace(parent) ? mount_attach_tree(m, parent, where->dentry) : -EINVAL;
	mount_tree_sem_release();
	return err;
}

int mount_reconfigure_mount(const path *p, u32 mnt_flags)
{
	mount *m = real_mount(p->mnt);
	if (!is_mount_root(p) || !in_caller_ns(m))
		return -EINVAL;
	if (!mount_flags_change_allowed(m, mnt_flags))
		return -EPERM;
	super_block *sb = p->mnt->sb;
	down_read(&sb->umount);
	int err = 0;
	if ((mnt_flags & MNT_F_READONLY) && !(m->mnt.flags & MNT_F_READONLY))
		err = mount_make_readonly(m);
	if (!err) {
		// Preemption is off while the sequence count is odd: a reader that preempted the writer on
		// this CPU would keep retrying while the writer could not finish.
		preempt_disable();
		seqcount_write_begin(&mount_hash_seq);
		// Bits outside MNT_F_USER_MASK keep their value whatever the caller passed in.
		m->mnt.flags = (m->mnt.flags & ~MNT_F_USER_MASK) | (mnt_flags & MNT_F_USER_MASK);
		seqcount_write_end(&mount_hash_seq);
		preempt_enable();
		mount_ns_event(m->ns);
	}
	up_read(&sb->umount);
	if (!err)
		mount_timestamp_warn(&m->mnt);
	return err;
}

int mount_remount(const path *p, u32 sb_flags, u32 mnt_flags, void *data)
{
	mount *m = real_mount(p->mnt);
	if (!is_mount_root(p) || !in_caller_ns(m))
		return -EINVAL;
	if (!mount_flags_change_allowed(m, mnt_flags))
		return -EPERM;
	fs_context *fc = fs_context_new_for_reconfigure(p->dentry, sb_flags, SB_RECONF_FLAGS_MASK);
	if (is_error_ptr(fc))
		return ptr_error(fc);
	fc->old_interface = true;
	int err = fs_context_parse_monolithic(fc, data);
	if (!err) {
		super_block *sb = p->mnt->sb;
		down_write(&sb->umount);
		err = -EPERM;
		if (ns_capable(sb->user_ns, CAP_SYS_ADMIN)) {
			// The mount's own flags follow only after the super block has accepted the new
			// options, so a refusal leaves those flags as they were.
			err = super_reconfigure(fc);
			if (!err) {
				preempt_disable();
				seqcount_write_begin(&mount_hash_seq);
				m->mnt.flags = (m->mnt.flags & ~MNT_F_USER_MASK) |
					       (mnt_flags & MNT_F_USER_MASK);
				seqcount_write_end(&mount_hash_seq);
				preempt_enable();
			}
		}
		up_write(&sb->umount);
		if (!err) {
			mount_ns_event(m->ns);
			mount_timestamp_warn(&m->mnt);
		}
	}
	put_fs_context(fc);
	return err;
}

/* The topmost mount stacked on p (referenced in *top). */
static void path_topmost(const path *p, path *top)
{
	*top = *p;
	path_get(top);
	while (follow_down_one(top)) {
	}
}

/* Files of namespaces and process handles may be bound from their internal mounts. */
static bool bind_of_handle_file(const mount *src)
{
	u32 magic = src->mnt.sb->magic;
	return magic == NSFS_MAGIC || magic == PIDFS_MAGIC;
}

int mount_bind(const path *where, const char *source, bool recursive)
{
	if (!source || !*source)
		return -EINVAL;
	path from;
	TRY(kern_path(source, WALK_FOLLOW | WALK_AUTOMOUNT, &from));
	/* A namespace file may name only a newer namespace than the one it lands in. */
	if (const mnt_namespace *t = mount_ns_file_target(from.dentry);
	    t && t->ns.unique_id <= caller_ns()->ns.unique_id) {
		// Example: from a namespace with id 5, files naming 3 or 5 are refused and one naming 7
		// passes. As ids must rise at each step, namespaces can't hold each other in a ring.
		path_put(&from);
		return -EINVAL;
	}
	path to;
	path_topmost(where, &to);
	// The inode lock comes before mount_tree_sem, here as in mount_move and pivot_root_paths;
	// taking them the other way round in one place could deadlock.
	down_write(&to.dentry->d_inode->i_rwsem);
	down_write(&mount_tree_sem);
	mount *src = real_mount(from.mnt);
	mount *parent = real_mount(to.mnt);
	// A source is accepted from the caller's namespace, from a handle file, or from a detached
	// tree whose origin_id is 0 or the id of the caller's namespace. A plain bind is refused when
	// a locked child lies below the source, as leaving that child out would uncover what it hides.
	int err = 0;
	if (!in_caller_ns(parent))
		err = -EINVAL;
	else if (!in_caller_ns(src) && !bind_of_handle_file(src) &&
		 !(mount_in_namespace(src) && src->ns->anon &&
		   (src->ns->origin_id == 0 || src->ns->origin_id == caller_ns()->ns.unique_id)))
		err = -EINVAL;
	else if (src->propagation & MOUNT_PROP_UNBINDABLE)
		err = -EINVAL;
	else if (from.dentry->d_flags & DF_NO_RCU_FREE)
		err = -EINVAL;
	else if (!recursive && mount_locked_child_below(src, from.dentry))
		err = -EINVAL;
	else if (recursive && !mount_in_namespace(src))
		err = -EINVAL;
	else if (d_is_dir(to.dentry) != d_is_dir(from.dentry))
		err = -ENOTDIR;
	mount *copy = nullptr;
	if (!err) {
		if (recursive) {
			copy = mount_tree_copy(src, from.dentry, MOUNT_CLONE_NSFS);
		} else {
			vfsmount *c = mount_clone(from.mnt, from.dentry, 0);
			copy = is_error_ptr(c) ? error_ptr_cast<mount>(c) : real_mount(c);
		}
		if (is_error_ptr(copy)) {
			err = ptr_error(copy);
		} else if (recursive && mount_tree_may_loop(copy, caller_ns())) {
			mount_tree_remove(copy, TREE_REMOVE_SYNC);
			err = -EINVAL;
		}
	}
	if (!err) {
		copy->mnt.flags &= ~MNT_F_LOCKED;
		// The copy belongs to this function until the attach succeeds, so a failure after the
		// copying has to remove it.
		err = mount_attach_tree(copy, parent, to.dentry);
		if (err)
			mount_tree_remove(copy, TREE_REMOVE_SYNC);
	}
	mount_tree_sem_release();
	up_write(&to.dentry->d_inode->i_rwsem);
	path_put(&to);
	path_put(&from);
	return err;
}

int mount_change_propagation(const path *where, u32 flags)
{
	mount *m = real_mount(where->mnt);
	if (!is_mount_root(where))
		return -EINVAL;
	u32 type = flags & ~(MS_REC | MS_SILENT);
	// Exactly one type bit must be left: type & (type - 1) clears the lowest set bit, so 4 & 3
	// gives 0 and passes, while 6 & 5 gives 4 and is refused.
	if (!type || (type & ~MS_PROP_TYPES) || (type & (type - 1)))
		return -EINVAL;
	bool recursive = flags & MS_REC;
	down_write(&mount_tree_sem);
	int err = 0;
	if (!mount_in_namespace(m))
		err = -EINVAL;
	else if (!ns_capable(m->ns->user_ns, CAP_SYS_ADMIN))
		err = -EPERM;
	else if (type == MS_PROP_SHARED)
		err = mount_group_ids_alloc(m, recursive);
	if (!err) {
		preempt_disable();
		seqcount_write_begin(&mount_hash_seq);
		for (mount *p = m; p; p = recursive ? mount_tree_next(p, m) : nullptr)
			propagation_type_apply(p, type);
		seqcount_write_end(&mount_hash_seq);
		preempt_enable();
		mount_ns_event(m->ns);
	}
	mount_tree_sem_release();
	return err;
}

/* Whether m lies in the tree at top. */
static bool mount_in_tree(const mount *m, const mount *top)
{
	for (; m; m = m->parent) {
		if (m == top)
			return true;
		if (m->parent == m)
			return false;
	}
	return false;
}

int mount_move(const path *from, const path *where, bool beneath)
{
	mount *src = real_mount(from->mnt);
	if (!is_mount_root(from))
		return -EINVAL;
	if (beneath)
		return -EINVAL; /* mounting beneath is for the descriptor calls */
	path to;
	path_topmost(where, &to);
	if (d_is_dir(to.dentry) != d_is_dir(from->dentry)) {
		path_put(&to);
		return -EINVAL;
	}
	down_write(&to.dentry->d_inode->i_rwsem);
	down_write(&mount_tree_sem);
	mount *parent = real_mount(to.mnt);
	int err = 0;
	bool attached = src->parent != src;
	if (!in_caller_ns(parent))
		err = -EINVAL;
	else if (attached) {
		// The old parent may not be shared either: its peers can hold copies of this mount, which
		// the move would leave behind.
		if (!in_caller_ns(src) || (src->mnt.flags & MNT_F_LOCKED) ||
		    (src->parent->propagation & MOUNT_PROP_SHARED))
			err = -EINVAL;
	} else if (!mount_in_namespace(src) || !src->ns->anon || src->ns->root != src) {
		err = -EINVAL;
	}
	if (!err && (parent->propagation & MOUNT_PROP_SHARED)) {
		for (mount *p = src; p && !err; p = mount_tree_next(p, src))
			if (p->propagation & MOUNT_PROP_UNBINDABLE)
				err = -EINVAL;
	}
	// Putting a tree inside itself, say /a onto /a/b, would cut it off from the namespace and
	// close a ring of parents.
	if (!err && (mount_in_tree(parent, src) || mount_tree_may_loop(src, parent->ns)))
		err = -ELOOP;
	if (!err)
		err = mount_attach_tree(src, parent, to.dentry);
	if (!err)
		mount_ns_event(parent->ns);
	mount_tree_sem_release();
	up_write(&to.dentry->d_inode->i_rwsem);
	path_put(&to);
	return err;
}

int mount_move_by_name(const path *where, const char *source)
{
	if (!source || !*source)
		return -EINVAL;
	path from;
	TRY(kern_path(source, WALK_FOLLOW, &from));
	int err = mount_move(&from, where, false);
	path_put(&from);
	return err;
}

} // extern "C"

namespace
{

/* Switches every task whose root or working directory was old to now. */
void task_roots_switch(const path *old, const path *now)
{
	spin_lock(&tasklist_lock);
	for (list_head *n = init_task.tasks.next; n != &init_task.tasks; n = n->next) {
		auto *leader = static_cast<task_struct *>(record_of(n, task_head, tasks));
		for (list_head *l = leader->signal->thread_head.next;
		     l != &leader->signal->thread_head; l = l->next) {
			auto *t = static_cast<task_struct *>(record_of(l, task_head, thread_node));
			task_fs_state *fs = t->fs;
			if (!fs)
				continue;
			// Threads may share one task_fs_state: after the first switch its root no longer
			// equals old, so the next thread finds nothing to do.
			if (path_equal(&fs->root, old))
				task_fs_state_set_root(fs, now);
			if (path_equal(&fs->pwd, old))
				task_fs_state_set_pwd(fs, now);
		}
	}
	spin_unlock(&tasklist_lock);
}

/* The pivot of the caller's root to nr, the old root going to po; both paths are dropped. */
long pivot_root_paths(path &nr, path &po)
{
	path root;
	int err;
	task_fs_get_root(current->fs, &root);
	path old_top;
	path_topmost(&po, &old_top);
	down_write(&old_top.dentry->d_inode->i_rwsem);
	down_write(&mount_tree_sem);
	mount *root_mnt = real_mount(root.mnt), *new_mnt = real_mount(nr.mnt);
	mount *old_mnt = real_mount(old_top.mnt);
	auto shared = [](const mount *m) { return m->propagation & MOUNT_PROP_SHARED; };
	err = 0;
	// Besides the namespaces, these tests refuse shared mounts at the places involved, since the
	// change would spread to their peers, and a locked new root, which can't leave its place. The
	// old and the new root must each be named by their mount roots and be attached. The place for
	// the old root has to lie below the new root, and the new root below the current one.
	if (!in_caller_ns(root_mnt) || !in_caller_ns(new_mnt))
		err = -EINVAL;
	else if (shared(old_mnt) || shared(new_mnt->parent) || shared(root_mnt->parent))
		err = -EINVAL;
	else if (new_mnt->mnt.flags & MNT_F_LOCKED)
		err = -EINVAL;
	else if ((d_unhashed(nr.dentry) && nr.dentry->parent != nr.dentry))
		err = -ENOENT;
	else if (new_mnt == root_mnt || old_mnt == root_mnt)
		err = -EBUSY;
	else if (!is_mount_root(&root) || root_mnt->parent == root_mnt || !is_mount_root(&nr) ||
		 new_mnt->parent == new_mnt)
		err = -EINVAL;
	else if (!path_below_check(&old_top, &nr) || !path_below_check(&nr, &root))
		err = -EINVAL;
	if (!err) {
		mount *root_parent = root_mnt->parent;
		dentry *root_mp = root_mnt->mountpoint;
		mount_point_record *old_mp = mount_point_get(old_top.dentry);
		mount_point_record *root_place = mount_point_get(root_mp);
		if (is_error_ptr(old_mp) || is_error_ptr(root_place)) {
			err = -ENOMEM;
		} else {
			/* Pinned: the detaches below must not free these records. */
			list_head pin_old, pin_root;
			list_add(&pin_old, &old_mp->users);
			list_add(&pin_root, &root_place->users);
			// With root R, new root N at /new and put_old /new/old: N comes off R, R comes off its
			// parent, R goes onto /old inside N, and N takes R's former place. Each mount has to
			// leave its old place before it gets another.
			mount_detach(new_mnt);
			// The lock belongs to the top place, so it passes from the outgoing root to the
			// incoming one.
			if (root_mnt->mnt.flags & MNT_F_LOCKED) {
				root_mnt->mnt.flags &= ~MNT_F_LOCKED;
				new_mnt->mnt.flags |= MNT_F_LOCKED;
			}
			mount_detach(root_mnt);
			mount_attach(root_mnt, old_mnt, old_mp);
			mount_attach(new_mnt, root_parent, root_place);
			list_del(&pin_old);
			list_del(&pin_root);
			mount_ns_event(caller_ns());
		}
	}
	mount_tree_sem_release();
	up_write(&old_top.dentry->d_inode->i_rwsem);
	if (!err)
		task_roots_switch(&root, &nr);
	path_put(&old_top);
	path_put(&root);
	path_put(&po);
	path_put(&nr);
	return err;
}

} // namespace

extern "C" {

long pivot_root_call(const char *new_root, const char *put_old)
{
	if (!ns_capable(caller_ns()->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	path nr, po;
	TRY(user_path_at(WALK_AT_CWD, new_root, WALK_FOLLOW | WALK_DIRECTORY, &nr));
	int err = user_path_at(WALK_AT_CWD, put_old, WALK_FOLLOW | WALK_DIRECTORY, &po);
	if (err) {
		// pivot_root_paths drops both paths whatever its result, so a put is needed here only when
		// the second lookup fails.
		path_put(&nr);
		return int(err);
	}
	return pivot_root_paths(nr, po);
}

int boot_pivot_root(const char *new_root, const char *put_old)
{
	if (!ns_capable(caller_ns()->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	path nr, po;
	TRY(kern_path(new_root, WALK_FOLLOW | WALK_DIRECTORY, &nr));
	int err = kern_path(put_old, WALK_FOLLOW | WALK_DIRECTORY, &po);
	if (err) {
		path_put(&nr);
		return err;
	}
	return int(pivot_root_paths(nr, po));
}

long umount2_call(const char *target, int flags)
{
	// The cast turns a negative value into a large one, so -1 is refused along with 16 and above.
	if (unsigned(flags) > 15)
		return -EINVAL;
	unsigned walk = WALK_MOUNTPOINT | ((flags & UMOUNT_NOFOLLOW) ? 0 : WALK_FOLLOW);
	path p;
	TRY(user_path_at(WALK_AT_CWD, target, walk, &p));
	return unmount_at_path(&p, unsigned(flags));
}

long umount_call(const char *target)
{
	return umount2_call(target, 0);
}

} // extern "C"
