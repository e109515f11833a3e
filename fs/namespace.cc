/*
 * Mount namespaces: the initial one, new ones copied for fork, clone and
 * unshare, anonymous ones behind detached trees, their members ordered by
 * unique id, their events with the poll queue, their release, and the
 * "mnt" operations of the namespace files.
 */
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/mnt_namespace.h>
#include <norva/mount.h>
#include <norva/mount_calls.h>
#include <norva/namei.h>
#include <norva/nsproxy.h>
#include <norva/rcupdate.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/gfp.h>
#include <norva/task_fs.h>
#include <norva/ucount.h>
#include <norva/uidgid.h>

#include <asm/current.h>

#include "mount_internal.h"
#include "pnode.h"

namespace
{

constexpr int UCOUNT_MNT_NAMESPACES = 5;

namespace_common *mnt_ns_get(task_struct *t);
void mnt_ns_put(namespace_common *ns);
int mnt_ns_install(namespace_set_request *req, namespace_common *ns);
user_namespace *mnt_ns_owner(namespace_common *ns);

/* The global event counter: every namespace change takes the next value. */
constinit u64 mount_events;

mnt_namespace *ns_of(namespace_common *c)
{
	return record_of(c, mnt_namespace, ns);
}

} // namespace

extern "C" {

constinit const namespace_operations mnt_ns_operations = {.kind_name = "mnt",
							  .display_name = nullptr,
							  .get_of_task = mnt_ns_get,
							  .put_ref = mnt_ns_put,
							  .install_in = mnt_ns_install,
							  .owner_ns = mnt_ns_owner,
							  .parent_ns = nullptr};

// Its id equals MNT_NS_INIT_ID, so counted() is false for it: get and put leave its count alone
// and mount_ns_free is not reached from there, which is why it can do without a ucounts_ref.
mnt_namespace init_mnt_ns = {
    .ns = NS_COMMON_INITIAL(0x20000u, mnt_ns_operations, 0xeffffff8u, MNT_NS_INIT_ID),
    .root = nullptr,
    .mounts = {nullptr},
    .user_ns = &init_user_ns,
    .ucounts_ref = nullptr,
    .poll = WAITQUEUE_HEAD_INIT(init_mnt_ns.poll),
    .origin_id = 0,
    .event = 0,
    .nr_mounts = 0,
    .pending_mounts = 0,
    .passive = 1,
    .anon = false,
    .notify_marks = nullptr,
    .notify_mask = 0};

// Null and MNT_NS_INTERNAL are accepted and ignored, so a caller need not check where a mount
// belongs.
void mount_ns_event(mnt_namespace *ns)
{
	if (!ns || ns == MNT_NS_INTERNAL)
		return;
	// The counter is raised before it is stored, so the first event is 1 and differs from the 0 a
	// namespace starts with. The store comes before the wake-up so that a woken poller finds the
	// new number. The increment is a plain one: callers must exclude one another.
	store_once(ns->event, ++mount_events);
	wake_up_all(&ns->poll);
}

// The mount must not be in any namespace's tree yet. Neither nr_mounts nor root is touched here;
// mount_subtree and copy_mount_namespace set them themselves.
void mount_ns_add(mnt_namespace *ns, mount *m)
{
	WARN_ON(!RB_EMPTY_NODE(&m->ns_tree_node));
	rbtree_node **link = &ns->mounts.node, *parent = nullptr;
	while (*link) {
		parent = *link;
		mount *other = record_of(parent, mount, ns_tree_node);
		link = m->unique_id < other->unique_id ? &parent->left : &parent->right;
	}
	rb_link_node(&m->ns_tree_node, parent, link);
	rb_insert_color(&m->ns_tree_node, &ns->mounts);
	m->ns = ns;
}

void mount_ns_remove(mount *m)
{
	if (!mount_in_namespace(m) || RB_EMPTY_NODE(&m->ns_tree_node))
		return;
	rb_erase(&m->ns_tree_node, &m->ns->mounts);
	// A cleared node makes a second removal do nothing and lets mount_ns_add take the mount again
	// without its warning. m->ns keeps its old value.
	RB_CLEAR_NODE(&m->ns_tree_node);
}

// Finds the member with the smallest id not below the one given, or null if there is none. With 7
// at the top, 3 to its left and 9 to its right, asking for 5 notes 7, goes left to 3, then right
// to nothing, and returns 7; asking for 10 returns null.
mount *mount_ns_find_from(mnt_namespace *ns, u64 id)
{
	rbtree_node *n = ns->mounts.node;
	mount *best = nullptr;
	while (n) {
		mount *m = record_of(n, mount, ns_tree_node);
		if (m->unique_id >= id) {
			best = m;
			n = n->left;
		} else {
			n = n->right;
		}
	}
	return best;
}

mount *mount_ns_member_next(mount *m)
{
	rbtree_node *n = rb_next(&m->ns_tree_node);
	return n ? record_of(n, mount, ns_tree_node) : nullptr;
}

// The result has no root and no members, and is not yet linked where namespaces are looked up:
// copy_mount_namespace does that once the tree is complete, and anonymous ones stay unlinked.
mnt_namespace *alloc_mount_namespace(user_namespace *user_ns, bool anon)
{
	ucounts *uc = inc_ucount(user_ns, current_cred()->euid, UCOUNT_MNT_NAMESPACES);
	if (!uc)
		return error_ptr<mnt_namespace>(-ENOSPC);
	auto *ns = static_cast<mnt_namespace *>(kzalloc(sizeof(mnt_namespace), GFP_KERNEL_ACCOUNT));
	int err = ns ? namespace_common_setup(&ns->ns, 0x20000u, &mnt_ns_operations,
					      anon ? MNT_NS_ANON_INUM : 0)
		     : -ENOMEM;
	if (err) {
		// kfree accepts null, so a failed allocation and a failed setup share this path. The
		// charge taken above has to be given back on both.
		kfree(ns);
		dec_ucount(uc, UCOUNT_MNT_NAMESPACES);
		return error_ptr<mnt_namespace>(err);
	}
	ns->ucounts_ref = uc;
	ns->anon = anon;
	ns->passive = 1;
	ns->user_ns = user_ns_get(user_ns);
	init_waitqueue_head(&ns->poll);
	return ns;
}

namespace
{

/*
 * Whether references count: not for the initial namespace (nor one made
 * by hand before the tree of namespaces), but for anonymous ones, which
 * have no id.
 */
bool counted(const mnt_namespace *ns)
{
	return ns->anon || ns->ns.unique_id > MNT_NS_INIT_ID;
}

} // namespace

void mnt_namespace_get(mnt_namespace *ns)
{
	if (ns && counted(ns))
		refcount_inc(&ns->ns.ref_count);
}

namespace
{

void mount_ns_free(mnt_namespace *ns)
{
	if (!ns->anon)
		ns_tree_unlink(&ns->ns);
	dec_ucount(ns->ucounts_ref, UCOUNT_MNT_NAMESPACES);
	// RCU readers that found the namespace before the unlink may still be using it, so the wait
	// must stand between the unlink and the kfree.
	synchronize_rcu();
	namespace_common_release(&ns->ns);
	user_ns_put(ns->user_ns);
	kfree(ns);
}

} // namespace

void mnt_namespace_put(mnt_namespace *ns)
{
	if (!ns || ns == MNT_NS_INTERNAL || !counted(ns))
		return;
	if (!refcount_dec_and_test(&ns->ns.ref_count))
		return;
	down_write(&mount_tree_sem);
	if (ns->root)
		mount_tree_remove(ns->root, 0);
	ns->root = nullptr;
	mount_tree_sem_release();
	// Freeing waits for a grace period, so it is done after the semaphore is released.
	mount_ns_free(ns);
}

// Consumes the caller's reference to the mount, on failure too. On success the caller gets the
// dentry with its reference, an active reference on its superblock, and that superblock's umount
// semaphore held for writing; it must release all three.
dentry *mount_subtree(vfsmount *m, const char *name) NO_THREAD_SAFETY_ANALYSIS
{
	/* Alone in a namespace of its own, the walk below its root can cross its mounts. */
	mnt_namespace *ns = alloc_mount_namespace(&init_user_ns, true);
	if (is_error_ptr(ns)) {
		mntput(m);
		return error_ptr<dentry>(ptr_error(ns));
	}
	mount *r = real_mount(m);
	down_write(&mount_tree_sem);
	mount_ns_add(ns, r);
	ns->root = r;
	ns->nr_mounts = 1;
	mount_tree_sem_release();
	path found;
	int err = vfs_path_lookup(m->root, m, name, WALK_FOLLOW | WALK_AUTOMOUNT, &found);
	/* The namespace's end unmounts the tree; what was found keeps its own references. */
	mnt_namespace_put(ns);
	if (err)
		return error_ptr<dentry>(err);
	super_block *sb = found.mnt->sb;
	// Taken before the mntput, which may drop the last reference to the mount and, with it, what
	// kept the superblock active.
	atomic_inc(&sb->active);
	mntput(found.mnt);
	down_write(&sb->umount);
	return found.dentry;
}

// Without MNT_NS_CLONE_FLAG the old namespace comes back with one more reference, so the caller
// owns a reference either way. If fs is given, its root and working directory are moved to the
// matching copied mounts.
mnt_namespace *copy_mount_namespace(u64 flags, mnt_namespace *old, user_namespace *user_ns,
				    task_fs_state *fs)
{
	if (!(flags & MNT_NS_CLONE_FLAG)) {
		mnt_namespace_get(old);
		return old;
	}
	mnt_namespace *ns = alloc_mount_namespace(user_ns, false);
	if (is_error_ptr(ns))
		return ns;
	unsigned copy_flags = MOUNT_CLONE_EXPIRY | MOUNT_CLONE_UNBINDABLE;
	if (user_ns != old->user_ns)
		copy_flags |= MOUNT_CLONE_SLAVE;
	down_write(&mount_tree_sem);
	mount *src = old->root;
	mount *copy;
	if (flags & MNT_NS_CLONE_EMPTY) {
		vfsmount *c = mount_clone(&src->mnt, src->mnt.root, copy_flags & MOUNT_CLONE_SLAVE);
		copy = is_error_ptr(c) ? error_ptr_cast<mount>(c) : real_mount(c);
	} else {
		copy = mount_tree_copy(src, src->mnt.root, copy_flags);
	}
	if (is_error_ptr(copy)) {
		mount_tree_sem_release();
		refcount_set(&ns->ns.ref_count, 1);
		mount_ns_free(ns);
		return error_ptr_cast<mnt_namespace>(copy);
	}
	if (user_ns != old->user_ns)
		mount_tree_lock_flags(copy);
	ns->root = copy;
	/* Old and new trees in step: the copies in the order of their sources. */
	path root = {}, pwd = {};
	// These two only borrow: the dentries are held by root and pwd above, and the mounts by the
	// new namespace. The path_put calls must therefore come after both have been set in fs.
	path new_root = {}, new_pwd = {};
	if (fs) {
		task_fs_get_root(fs, &root);
		task_fs_get_pwd(fs, &pwd);
	}
	mount *p = src;
	for (mount *q = copy; q; q = mount_tree_next(q, copy)) {
		// A source without a copy has to be passed over. For sources A, B, C and copies of A and C
		// only, p stands at B when q is the copy of C; the roots differ, so p moves on to C.
		while (p && p->mnt.root != q->mnt.root)
			p = mount_tree_next(p, src);
		mount_ns_add(ns, q);
		ns->nr_mounts++;
		if (flags & MNT_NS_CLONE_EMPTY)
			continue;
		// Only the mount is exchanged; the dentry stays the same. If fs points at a mount outside
		// the old tree, nothing matches and that path is left as it was.
		if (p && root.mnt == &p->mnt)
			new_root = {&q->mnt, root.dentry};
		if (p && pwd.mnt == &p->mnt)
			new_pwd = {&q->mnt, pwd.dentry};
		if (p)
			p = mount_tree_next(p, src);
	}
	if (flags & MNT_NS_CLONE_EMPTY)
		new_root = new_pwd = {&copy->mnt, copy->mnt.root};
	mount_tree_sem_release();
	if (fs) {
		if (new_root.mnt)
			task_fs_state_set_root(fs, &new_root);
		if (new_pwd.mnt)
			task_fs_state_set_pwd(fs, &new_pwd);
		path_put(&root);
		path_put(&pwd);
	}
	// Linked last, so that a lookup finds the namespace only with its root and members in place.
	ns_tree_link(&ns->ns);
	return ns;
}

// Compares the task's root with the topmost mount stacked on the namespace's root. If B is mounted
// over root mount A, a task still rooted at A counts as chrooted. A namespace without a root also
// gives true, a task without fs state false.
bool current_is_chrooted(void)
{
	const nsproxy *own = current->nsproxy;
	mnt_namespace *ns = own ? own->mnt_ns : &init_mnt_ns;
	if (!current->fs)
		return false;
	path root;
	task_fs_get_root(current->fs, &root);
	down_read(&mount_tree_sem);
	mount *top = ns->root;
	while (top && top->overmount)
		top = top->overmount;
	bool chrooted = !top || root.mnt != &top->mnt || root.dentry != top->mnt.root;
	up_read(&mount_tree_sem);
	path_put(&root);
	return chrooted;
}

// The result carries a reference to be dropped with mnt_namespace_put, which ignores the uncounted
// initial namespace. The reference on the namespace passed in is left to the caller. The end of
// the list arrives as an error pointer from namespace_list_next.
mnt_namespace *mount_ns_next_visible(mnt_namespace *ns, bool previous)
{
	namespace_common *c = &ns->ns;
	for (;;) {
		c = namespace_list_next(c, previous);
		if (is_error_ptr(c))
			return error_ptr_cast<mnt_namespace>(c);
		if (c->kind_flag != 0x20000u)
			continue;
		mnt_namespace *next = ns_of(c);
		if (!ns_capable_noaudit(next->user_ns, CAP_SYS_ADMIN))
			continue;
		if (c->unique_id <= MNT_NS_INIT_ID)
			return next;
		// A count of zero means the namespace is already being released; it must not be revived,
		// so the search goes on.
		if (refcount_inc_not_zero(&c->ref_count))
			return next;
	}
}

} // extern "C"

namespace
{

namespace_common *mnt_ns_get(task_struct *t)
{
	nsproxy *set = t->nsproxy;
	mnt_namespace *ns = set ? set->mnt_ns : &init_mnt_ns;
	mnt_namespace_get(ns);
	return &ns->ns;
}

void mnt_ns_put(namespace_common *c)
{
	mnt_namespace_put(ns_of(c));
}

user_namespace *mnt_ns_owner(namespace_common *c)
{
	return ns_of(c)->user_ns;
}

int mnt_ns_install(namespace_set_request *req, namespace_common *c)
{
	mnt_namespace *ns = ns_of(c);
	if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) ||
	    !ns_capable(current_cred()->user_ns, CAP_SYS_CHROOT) ||
	    !ns_capable(current_cred()->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	task_fs_state *fs = req->fs ? req->fs : current->fs;
	// Root and working directory are replaced below, which would also move every other task
	// sharing this fs state; a shared one is refused.
	if (ns->anon || !fs || fs->users > 1)
		return -EINVAL;
	mnt_namespace *old = req->set->mnt_ns;
	// Taken before the old reference is dropped at the end, so installing the namespace already in
	// use cannot free it: a count of 1 goes to 2 and back to 1.
	mnt_namespace_get(ns);
	req->set->mnt_ns = ns;
	/* "/" of the new namespace: its root with whatever is stacked on it. */
	down_read(&mount_tree_sem);
	path root = {&ns->root->mnt, ns->root->mnt.root};
	// The reference is taken under the semaphore, so the root mount cannot be removed between
	// reading it and holding it.
	path_get(&root);
	up_read(&mount_tree_sem);
	while (follow_down_one(&root)) {
	}
	task_fs_state_set_pwd(fs, &root);
	task_fs_state_set_root(fs, &root);
	path_put(&root);
	mnt_namespace_put(old);
	return 0;
}

} // namespace
