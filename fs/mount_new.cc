/*
 * Mounting by request: the mount call with its flag translation and
 * dispatch, a new mount of a named type on a path, the copy of one mount
 * with its propagation links, unmounting (of an idle mount, or lazily of
 * a whole tree, with what propagation adds), and expiry of mounts unused
 * between two passes.
 */
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/fs_context.h>
#include <norva/mnt_idmapping.h>
#include <norva/mnt_namespace.h>
#include <norva/mount.h>
#include <norva/mount_calls.h>
#include <norva/slab.h>
#include <norva/gfp.h>
#include <norva/user_copy.h>
#include <norva/mm_helpers.h>
#include <norva/namei.h>
#include <norva/timekeeping.h>
#include <norva/dentry.h>
#include <norva/uidgid.h>
#include <norva/nsproxy.h>
#include <norva/libfs.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/string.h>
#include <norva/task_fs.h>

#include <asm/current.h>

#include "mount_internal.h"
#include "pnode.h"

namespace
{

constexpr u32 MS_MAGIC_MASK = 0xffff0000u;
constexpr u32 MS_MAGIC_VALUE = 0xc0ed0000u;
constexpr u32 MS_RDONLY = 0x1, MS_NOSUID = 0x2, MS_NODEV = 0x4, MS_NOEXEC = 0x8;
constexpr u32 MS_REMOUNT = 0x20, MS_NOATIME = 0x400, MS_NODIRATIME = 0x800;
constexpr u32 MS_BIND = 0x1000, MS_MOVE = 0x2000, MS_NOSYMFOLLOW = 0x100;
constexpr u32 MS_PROPAGATION = 0x1e0000, MS_STRICTATIME = 0x1000000, MS_REC = 0x4000;
constexpr u32 MS_MANDATORY = 0x40, MS_RELATIME = 0x200000;
constexpr u32 MS_SB_MASK = 0x28188d1u;
constexpr u32 MS_NOUSER = 0x80000000u;
// What a caller may set on a new mount. MNT_F_SHRINKABLE is held back because it lets
// mount_submounts_shrink remove a mount; mount_finish_automount sets it itself once the mount is
// attached.
constexpr u32 MNT_CALLER_FLAGS = MNT_F_COPY_MASK & ~MNT_F_SHRINKABLE;
constexpr unsigned UMOUNT_FLAGS_MAX = 15;

/* An attached mount nothing but the tree holds, with nothing mounted on it. */
bool mount_may_expire(const mount *m)
{
	return m->parent != m && mount_in_namespace(m) && !mount_busy(m, 1);
}

/* Removes the idle automounted mounts below m, leaves first. */
void mount_submounts_shrink(mount *m) REQUIRES(mount_tree_sem)
{
	// A removal changes the tree under the walk, so the walk starts again from m. With an idle
	// automount a that carries another, b, the first round removes b (a is busy through its
	// child), the second removes a, and the third finds nothing and ends the loop.
	for (bool removed = true; removed;) {
		removed = false;
		for (mount *p = mount_tree_next(m, m); p; p = mount_tree_next(p, m)) {
			if ((p->mnt.flags & MNT_F_SHRINKABLE) && !mount_busy(p, 1)) {
				mount_tree_remove(p, TREE_REMOVE_SYNC | TREE_REMOVE_PROPAGATE);
				removed = true;
				break;
			}
		}
	}
}

u32 mount_flags_from(u32 flags)
{
	u32 m = MNT_F_RELATIME;
	if (flags & MS_NOATIME)
		m = (m & ~MNT_F_RELATIME) | MNT_F_NOATIME;
	if (flags & MS_NOSUID)
		m |= MNT_F_NOSUID;
	if (flags & MS_NODEV)
		m |= MNT_F_NODEV;
	if (flags & MS_NOEXEC)
		m |= MNT_F_NOEXEC;
	if (flags & MS_NODIRATIME)
		m |= MNT_F_NODIRATIME;
	// Tested after MS_NOATIME so that it wins: with both bits set, neither relatime nor noatime is
	// left in the result.
	if (flags & MS_STRICTATIME)
		m &= ~(MNT_F_RELATIME | MNT_F_NOATIME);
	if (flags & MS_RDONLY)
		m |= MNT_F_READONLY;
	if (flags & MS_NOSYMFOLLOW)
		m |= MNT_F_NOSYMFOLLOW;
	return m;
}

bool mount_allowed(void)
{
	// The capability is asked for in the initial user namespace, so holding it in a nested one is
	// not enough.
	return ns_capable(&init_user_ns, CAP_SYS_ADMIN);
}

/* The topmost mount stacked on p (referenced in *top). */
void topmost_of(const path *p, path *top)
{
	*top = *p;
	// *top gets a reference of its own, so the walk down can replace it while the caller's path
	// stays valid. The caller drops the result with path_put.
	path_get(top);
	while (follow_down_one(top)) {
	}
}

// Attaches m at where after checking that the two fit. On success the caller's reference goes to
// the tree; on an error the caller still owns m and has to put it, as both callers here do.
int mount_add_new(mount *m, const path *where, u32 mnt_flags)
{
	mount *parent = real_mount(where->mnt);
	if (!parent->ns || parent->ns == MNT_NS_INTERNAL)
		return -EINVAL;
	// Refuses to stack a file system directly on a mount of its own super block, which would only
	// repeat what is there.
	if (where->mnt->sb == m->mnt.sb && where->mnt->root == where->dentry)
		return -EBUSY;
	if (d_is_symlink(m->mnt.root))
		return -EINVAL;
	if (m->mnt.sb->flags & MS_NOUSER)
		return -EINVAL;
	// Both must be directories or neither: a file cannot cover a directory, nor a directory a
	// file.
	if (d_is_dir(where->dentry) != d_is_dir(m->mnt.root))
		return -ENOTDIR;
	// An automount passes the flags of the mount it lands on, so the mask also keeps
	// MNT_F_SHRINKABLE from being inherited.
	m->mnt.flags = mnt_flags & MNT_CALLER_FLAGS;
	return mount_graft_at(m, where);
}

} // namespace

// Warns once per super block. A read-only mount returns before the mark is set, so a later
// writable mount of the same super block can still warn.
extern "C" void mount_timestamp_warn(vfsmount *m)
{
	super_block *sb = m->sb;
	if (__mnt_is_readonly(m) || load_once(sb->time_range_warned))
		return;
	// Thirty years of 365 days, in seconds. A file system whose last timestamp is 2147483647 warns
	// as soon as the clock passes 2147483647 - 946080000 = 1201403647.
	constexpr s64 THIRTY_YEARS = 946080000;
	if (sb->time_max >= ktime_get_real_seconds() + THIRTY_YEARS)
		return;
	char buf[256];
	path p = {m, m->root};
	char *where = d_path(&p, buf, sizeof(buf));
	if (is_error_ptr(where) || !where)
		where = const_cast<char *>("(unknown)");
	// Being in a namespace tells the two wordings apart, so mount_new_of_type has to call this
	// before it attaches the mount.
	pr_warn("%s filesystem being %s at %s supports timestamps until %ptTd (0x%llx)\n",
		sb->type->name, mount_in_namespace(real_mount(m)) ? "remounted" : "mounted", where,
		&sb->time_max, static_cast<unsigned long long>(sb->time_max));
	store_once(sb->time_range_warned, true);
}

// Returns true when the mount must be refused. When an existing mount justifies the new one, that
// mount's read-only and atime locks are added to *new_mnt_flags, so the caller must use the flags
// as they are after the call.
extern "C" bool mount_too_revealing(const super_block *sb, u32 *new_mnt_flags)
{
	const nsproxy *own = current->nsproxy;
	mnt_namespace *ns = own ? own->mnt_ns : &init_mnt_ns;
	if (ns->user_ns == &init_user_ns || !(sb->type->flags & FS_TYPE_USERNS_VISIBLE))
		return false;
	constexpr u32 REQUIRED = SB_IF_NOEXEC | SB_IF_NODEV;
	// Both bits are required, not just one; a type that takes part in this check without them is
	// reported once and refused.
	if ((sb->iflags & REQUIRED) != REQUIRED) {
		WARN_ONCE(1, "Expected s_iflags to contain 0x%lx\n",
			  static_cast<unsigned long>(REQUIRED));
		return true;
	}
	if (sb->iflags & SB_IF_USERNS_VISIBLE)
		return false;
	/* The namespace must already show a mount of the same type whole, with no more rights. */
	bool visible = false;
	down_read(&mount_tree_sem);
	for (mount *m = mount_ns_find_from(ns, 0); m && !visible; m = mount_ns_member_next(m)) {
		const super_block *other = m->mnt.sb;
		if (other->type != sb->type || m->mnt.root != other->root ||
		    (other->iflags & SB_IF_USERNS_VISIBLE))
			continue;
		u32 f = m->mnt.flags, want = *new_mnt_flags;
		// A locked read-only mount justifies only a read-only one; otherwise a second mount would
		// get round the lock.
		if ((f & MNT_F_LOCK_RO) && !(want & MNT_F_READONLY))
			continue;
		// The exclusive or leaves the atime bits that differ, and one is enough to disqualify: a
		// mount locked to relatime does not justify one with noatime.
		if ((f & MNT_F_LOCK_ATIME) && ((f ^ want) & MNT_F_ATIME_MASK))
			continue;
		bool hidden = false;
		mount *c;
		list_for_each_entry(c, &m->children, child_link)
		{
			// A locked child covers something its namespace may not see, and a fresh mount would
			// show it. A child on a directory that is always empty covers nothing and does not
			// count.
			if ((c->mnt.flags & MNT_F_LOCKED) &&
			    !(c->mountpoint->d_inode &&
			      dir_is_always_empty(c->mountpoint->d_inode)))
				hidden = true;
		}
		if (hidden)
			continue;
		*new_mnt_flags |= f & (MNT_F_LOCK_RO | MNT_F_LOCK_ATIME);
		visible = true;
	}
	up_read(&mount_tree_sem);
	return !visible;
}

namespace
{

int mount_new_of_type(const path *where, const char *type_name, u32 sb_flags, u32 mnt_flags,
		      const char *source, void *data)
{
	if (!type_name)
		return -EINVAL;
	fs_type *type = fs_type_find(type_name);
	if (!type)
		return -ENODEV;
	const char *dot = strchr(type_name, '.');
	// A type such as "name." has a dot but no subtype after it, and is refused for types that take
	// subtypes.
	if ((type->flags & FS_TYPE_SUBTYPES) && dot && !dot[1]) {
		fs_type_put(type);
		return -EINVAL;
	}
	fs_context *fc = fs_context_new_for_mount(type, sb_flags);
	fs_type_put(type);
	if (is_error_ptr(fc))
		return ptr_error(fc);
	fc->old_interface = true;
	int err = 0;
	if (dot && (type->flags & FS_TYPE_SUBTYPES))
		err = vfs_parse_fs_string(fc, "subtype", dot + 1);
	if (!err && source)
		err = vfs_parse_fs_string(fc, "source", source);
	if (!err)
		err = fs_context_parse_monolithic(fc, data);
	if (!err && !super_mount_capable(fc))
		err = -EPERM;
	// Earlier errors are folded into the pointer, so that put_fs_context below runs once for
	// success and failure alike.
	vfsmount *m = err ? error_ptr<vfsmount>(err) : fc_mount(fc);
	// Runs before mount_add_new because it may add lock bits to mnt_flags.
	if (!is_error_ptr(m) && mount_too_revealing(m->sb, &mnt_flags)) {
		logfc(fc->log.log, "VFS", 'e', "Mount too revealing");
		mntput(m);
		m = error_ptr<vfsmount>(-EPERM);
	}
	put_fs_context(fc);
	if (is_error_ptr(m))
		return ptr_error(m);
	mount_timestamp_warn(m);
	path top;
	// The new mount goes on top of whatever is already stacked at the path, not beneath it.
	topmost_of(where, &top);
	err = mount_add_new(real_mount(m), &top, mnt_flags);
	path_put(&top);
	if (err)
		mntput(m);
	return err;
}

int unmount_checked(const path *p, unsigned flags)
{
	if (flags > UMOUNT_FLAGS_MAX)
		return -EINVAL;
	if (!mount_allowed())
		return -EPERM;
	mount *m = real_mount(p->mnt);
	// The path must name the root of an attached, unlocked mount. These tests run without
	// mount_tree_sem, which is why they are repeated once it is held.
	if (p->dentry != p->mnt->root || !m->ns || m->ns == MNT_NS_INTERNAL ||
	    (p->mnt->flags & MNT_F_LOCKED))
		return -EINVAL;
	if (flags & UMOUNT_EXPIRE) {
		bool own_root = current->fs && path_equal(p, &current->fs->root);
		if ((flags & (UMOUNT_FORCE | UMOUNT_DETACH)) || own_root)
			return -EINVAL;
		/* Held by the caller and the tree alone, and marked by an earlier call. */
		if (!list_empty(&m->children) || m->count != 2)
			return -EBUSY;
		// The exchange sets the mark and returns the old one: the first call gets -EAGAIN, and a
		// second one goes on to unmount if nothing cleared the mark in between.
		if (!__atomic_exchange_n(&m->expiry_mark, 1, __ATOMIC_RELAXED))
			return -EAGAIN;
	}
	super_block *sb = p->mnt->sb;
	if ((flags & UMOUNT_FORCE) && !ns_capable(sb->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	if ((flags & UMOUNT_FORCE) && sb->ops && sb->ops->umount_start)
		sb->ops->umount_start(sb);
	if (current->fs && path_equal(p, &current->fs->root) && !(flags & UMOUNT_DETACH)) {
		/* The caller's own root is made read-only instead. */
		if (!ns_capable(sb->user_ns, CAP_SYS_ADMIN))
			return -EPERM;
		down_write(&sb->umount);
		int err = 0;
		if (!(sb->flags & SB_F_RDONLY)) {
			fs_context *fc =
			    fs_context_new_for_reconfigure(p->dentry, SB_F_RDONLY, SB_F_RDONLY);
			err = is_error_ptr(fc) ? int(ptr_error(fc)) : super_reconfigure(fc);
			if (!is_error_ptr(fc))
				put_fs_context(fc);
		}
		up_write(&sb->umount);
		return err;
	}
	down_write(&mount_tree_sem);
	int err = 0;
	if (!mount_in_namespace(m) || m->parent == m || (m->mnt.flags & MNT_F_LOCKED)) {
		err = -EINVAL;
	} else if (flags & UMOUNT_DETACH) {
		mount_ns_event(m->ns);
		// A lazy removal makes no busy check and leaves out TREE_REMOVE_SYNC.
		mount_tree_remove(m, TREE_REMOVE_PROPAGATE);
	} else {
		mount_ns_event(m->ns);
		// Idle automounts go first, since a child left below m would make it busy.
		mount_submounts_shrink(m);
		// Two references are expected: the tree's and the one in the caller's path.
		if (propagation_busy_check(m, 2))
			err = -EBUSY;
		else
			mount_tree_remove(m, TREE_REMOVE_SYNC | TREE_REMOVE_PROPAGATE);
	}
	// Not a plain up_write: the mounts batched by mount_tree_remove are put here, after the lock
	// is dropped.
	mount_tree_sem_release();
	return err;
}

} // namespace

extern "C" {

vfsmount *mount_clone(vfsmount *old, dentry *root, unsigned flags)
{
	mount *src = real_mount(old);
	mount *m = mount_alloc(src->devname);
	if (!m)
		return error_ptr<vfsmount>(-ENOMEM);
	m->mnt.flags = old->flags & MNT_F_COPY_MASK;
	m->mnt.idmap = mnt_idmap_ref_get(old->idmap);
	m->propagation = src->propagation & MOUNT_PROP_UNBINDABLE;
	// A private or slave copy leaves its source's peer group. Other copies join it, and
	// MOUNT_CLONE_SHARED opens a new group when the source has none.
	if (!(flags & (MOUNT_CLONE_PRIVATE | MOUNT_CLONE_SLAVE)))
		m->group_id = src->group_id;
	// Done before the group id is allocated, so the mntput on failure releases a complete mount.
	mount_bind_root(m, old->sb, root);
	if ((flags & MOUNT_CLONE_SHARED) && !m->group_id) {
		if (int err = mount_group_id_alloc(m)) {
			mntput(&m->mnt);
			return error_ptr<vfsmount>(err);
		}
	}
	if (m->group_id)
		m->propagation |= MOUNT_PROP_SHARED;
	propagation_link_copy(m, src, flags);
	return &m->mnt;
}

int mount_at_path(const char *source, const path *where, const char *type, u32 flags, void *data)
{
	// The magic half must go before the next test: 0xc0ed0000 contains the 0x80000000 bit of
	// MS_NOUSER, so 0xc0ed0001 would end in -EINVAL instead of becoming a plain 0x1.
	if ((flags & MS_MAGIC_MASK) == MS_MAGIC_VALUE)
		flags &= ~MS_MAGIC_MASK;
	if (flags & MS_NOUSER)
		return -EINVAL;
	if (!mount_allowed())
		return -EPERM;
	if (flags & MS_MANDATORY)
		pr_warn_once("=======================================================\n"
			     "WARNING: The mand mount option has been deprecated and\n"
			     "         and is ignored by this kernel. Remove the mand\n"
			     "         option from the mount to silence this warning.\n"
			     "=======================================================\n");
	u32 mnt_flags = mount_flags_from(flags);
	// A remount that names no atime mode keeps the mount's present one instead of falling back to
	// relatime.
	if ((flags & MS_REMOUNT) &&
	    !(flags & (MS_NOATIME | MS_NODIRATIME | MS_RELATIME | MS_STRICTATIME)))
		mnt_flags =
		    (mnt_flags & ~MNT_F_ATIME_MASK) | (where->mnt->flags & MNT_F_ATIME_MASK);
	u32 sb_flags = flags & MS_SB_MASK;
	// The pair is tested before either bit alone, or a bind remount would be taken for a remount
	// of the whole super block.
	if ((flags & (MS_REMOUNT | MS_BIND)) == (MS_REMOUNT | MS_BIND))
		return mount_reconfigure_mount(where, mnt_flags);
	if (flags & MS_REMOUNT)
		return mount_remount(where, sb_flags, mnt_flags, data);
	if (flags & MS_BIND)
		return mount_bind(where, source, flags & MS_REC);
	if (flags & MS_PROPAGATION)
		return mount_change_propagation(where, flags);
	if (flags & MS_MOVE)
		return mount_move_by_name(where, source);
	return mount_new_of_type(where, type, sb_flags, mnt_flags, source, data);
}

int unmount_at_path(const path *p, unsigned flags)
{
	int err = unmount_checked(p, flags);
	/* Dropped without clearing the mark a first expiring call set. */
	dput(p->dentry);
	mount_put_keep_mark(p->mnt);
	return err;
}

// Consumes the reference to m: it goes to the tree on success and is dropped otherwise. If
// something is already mounted at the path, m is discarded and 0 returned, so the walk uses that
// mount.
int mount_finish_automount(vfsmount *m, const path *where)
{
	if (!m)
		return 0; /* another task mounted there: the walk crosses that */
	if (is_error_ptr(m))
		return ptr_error(m);
	vfsmount *on = lookup_mnt(where);
	int err = 0;
	if (m->root == where->dentry)
		err = -ELOOP;
	else if (on)
		mntput(on);
	else if (!(err = mount_add_new(real_mount(m), where, where->mnt->flags))) {
		m->flags |= MNT_F_SHRINKABLE;
		return 0;
	}
	mntput(m);
	return err;
}

void mnt_set_expiry(vfsmount *m, list_head *list)
{
	down_write(&mount_tree_sem);
	list_add_tail(&real_mount(m)->expire_link, list);
	up_write(&mount_tree_sem);
}

void mark_mounts_for_expiry(list_head *list)
{
	if (list_empty(list))
		return;
	LIST_HEAD(graveyard);
	down_write(&mount_tree_sem);
	mount *m, *next;
	list_for_each_entry_safe(m, next, list, expire_link)
	{
		// The first pass only marks. A mount is taken in a later pass if its mark is still set,
		// meaning it was not used in between, and it is idle.
		bool marked = m->expiry_mark;
		m->expiry_mark = 1;
		if (marked && mount_may_expire(m))
			list_move(&m->expire_link, &graveyard);
	}
	while (!list_empty(&graveyard)) {
		m = list_first_entry(&graveyard, mount, expire_link);
		// Checked again because removing earlier entries may have changed the tree. A mount that
		// is busy now returns to the caller's list with its mark still set.
		if (!mount_may_expire(m)) {
			list_move(&m->expire_link, list);
			continue;
		}
		mount_ns_event(m->ns);
		// Nothing here takes m off the graveyard, so the loop relies on the removal to unlink
		// expire_link.
		mount_tree_remove(m, TREE_REMOVE_SYNC | TREE_REMOVE_PROPAGATE);
	}
	mount_tree_sem_release();
}

/*
 * Call 21 over mount_at_path. The type and the source are copied up to
 * 4096 bytes, the data into a zeroed page as far as it is readable, so no
 * stale memory reaches the option parsers; its last byte is always NUL.
 */
long mount_call(const char *dev_name, const char *dir_name, const char *type, unsigned long flags,
		const void *data)
{
	char *kernel_type = nullptr, *kernel_dev = nullptr;
	unsigned long page = 0;
	long ret;
	path where;
	if (type) {
		kernel_type = strndup_user(type, 4096);
		if (is_error_ptr(kernel_type))
			return ptr_error(kernel_type);
	}
	if (dev_name) {
		kernel_dev = strndup_user(dev_name, 4096);
		if (is_error_ptr(kernel_dev)) {
			ret = ptr_error(kernel_dev);
			// Cleared so that the kfree at the end does not receive an error pointer.
			kernel_dev = nullptr;
			goto out;
		}
	}
	if (data) {
		page = get_zeroed_page_noprof(GFP_KERNEL);
		if (!page) {
			ret = -ENOMEM;
			goto out;
		}
		// _copy_from_user returns the number of bytes it could not copy. If 100 are readable, got
		// is 100 and the rest of the page stays zero; only a copy of nothing fails.
		size_t got = 4096 - _copy_from_user(reinterpret_cast<void *>(page), data, 4096);
		if (!got) {
			ret = -EFAULT;
			goto out;
		}
		reinterpret_cast<char *>(page)[4095] = 0;
	}
	ret = user_path_at(WALK_AT_CWD, dir_name, WALK_FOLLOW, &where);
	if (ret)
		goto out;
	ret = mount_at_path(kernel_dev, &where, kernel_type, u32(flags),
			    reinterpret_cast<void *>(page));
	path_put(&where);
out:
	if (page)
		free_pages(page, 0);
	kfree(kernel_dev);
	kfree(kernel_type);
	return ret;
}
}
