/*
 * The descriptor-based mount calls: open_tree (a path-only file, or a
 * detached copy of a tree in an anonymous namespace), fsmount (the tree of
 * a created context, detached the same way), move_mount (attaching or
 * moving such trees, beneath the top mount too, or joining peer groups)
 * and mount_setattr with its attribute record. A detached tree goes with
 * the last reference of its file unless it was attached meanwhile.
 */
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/fs_context.h>
#include <norva/mnt_idmapping.h>
#include <norva/mnt_namespace.h>
#include <norva/mount.h>
#include <norva/mount_calls.h>
#include <norva/namei.h>
#include <norva/nsfs.h>
#include <norva/nsproxy.h>
#include <norva/open.h>
#include <norva/pathname.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/task_fs.h>
#include <norva/user_copy.h>

#include <asm/current.h>

#include "mount_internal.h"
#include "pnode.h"

namespace
{

constexpr u32 OPEN_TREE_CLONE = 0x1, OPEN_TREE_NAMESPACE = 0x2, AT_NO_FOLLOW = 0x100,
	      AT_NO_AUTOMOUNT = 0x800, AT_EMPTY = 0x1000, AT_RECURSIVE = 0x8000,
	      O_CLOEXEC_FLAG = 0x80000;
constexpr u32 OPEN_TREE_FLAGS = 0x89903;
constexpr u32 USER_NS_KIND = 0x10000000u;
constexpr u32 MOVE_F_SYMLINKS = 0x1, MOVE_F_AUTOMOUNTS = 0x2, MOVE_F_EMPTY = 0x4,
	      MOVE_T_SYMLINKS = 0x10, MOVE_T_AUTOMOUNTS = 0x20, MOVE_T_EMPTY = 0x40,
	      MOVE_SET_GROUP = 0x100, MOVE_BENEATH = 0x200, MOVE_FLAGS = 0x377;
// ATTR_ATIME covers a field holding one value, not three separate bits. ATTR_RELATIME is 0, so it
// can't be tested with &; the whole field has to be compared.
constexpr u64 ATTR_RDONLY = 0x1, ATTR_NOSUID = 0x2, ATTR_NODEV = 0x4, ATTR_NOEXEC = 0x8,
	      ATTR_ATIME = 0x70, ATTR_RELATIME = 0x0, ATTR_NOATIME = 0x10, ATTR_STRICTATIME = 0x20,
	      ATTR_NODIRATIME = 0x80, ATTR_IDMAP = 0x100000, ATTR_NOSYMFOLLOW = 0x200000;

struct mount_attr_record {
	u64 set, clear, propagation, userns_fd;
};
static_assert(sizeof(mount_attr_record) == 32);

/* A checked record with the id mapping it asks for: none when it leaves the mapping, the
 * identity when it only clears it, else one made from the named namespace (referenced). */
struct attr_request {
	mount_attr_record a;
	mnt_idmap *idmap;
	// Stays null for the identity mapping; idmap_change_allowed compares it with the user
	// namespace of the super block.
	user_namespace *idmap_ns;
};

mnt_namespace *caller_ns(void)
{
	const nsproxy *own = current->nsproxy;
	return own ? own->mnt_ns : &init_mnt_ns;
}

bool mount_allowed(void)
{
	return ns_capable(caller_ns()->user_ns, CAP_SYS_ADMIN);
}

/* A new namespace holding the tree at top, which must be detached: an anonymous one
 * behind a path file, or a full one (linked by the caller) behind a namespace file. */
mnt_namespace *ns_holding(mount *top, bool anon, u64 origin) REQUIRES(mount_tree_sem)
{
	// On failure top is left as it was and still belongs to the caller, which has to free it.
	mnt_namespace *ns = alloc_mount_namespace(caller_ns()->user_ns, anon);
	if (is_error_ptr(ns))
		return ns;
	// The checks in mount_bind and open_tree_call accept a detached tree when origin_id is 0 or
	// names the caller's own mount namespace.
	ns->origin_id = origin;
	ns->root = top;
	for (mount *p = top; p; p = mount_tree_next(p, top)) {
		mount_ns_add(ns, p);
		ns->nr_mounts++;
	}
	return ns;
}

/* A path-only descriptor of m's root: the tree goes with the file when detach is set. */
long path_file_install(mount *m, bool detach, bool cloexec)
{
	int fd = get_unused_fd_flags(cloexec ? O_CLOEXEC_FLAG : 0);
	if (fd < 0)
		return fd;
	path p = {&m->mnt, m->mnt.root};
	file *f = dentry_open(&p, OPEN_F_PATH, current_cred());
	if (is_error_ptr(f)) {
		put_unused_fd(u32(fd));
		return ptr_error(f);
	}
	// Set before fd_install, since from then on another thread can close the descriptor. A failure
	// earlier leaves no file to do the release, which is why the callers put the namespace
	// themselves.
	if (detach)
		f->mode |= FM_DETACH_ON_RELEASE;
	fd_install(u32(fd), f);
	return fd;
}

/* A namespace file of ns, made by ns_holding: the file holds the only reference, so
 * the tree goes when its last descriptor closes. */
long ns_file_install(mnt_namespace *ns, bool cloexec)
{
	ns_tree_link(&ns->ns);
	int fd = get_unused_fd_flags(cloexec ? O_CLOEXEC_FLAG : 0);
	if (fd < 0) {
		mnt_namespace_put(ns);
		return fd;
	}
	file *f = nsfs_open_namespace_file(&ns->ns);
	if (is_error_ptr(f)) {
		put_unused_fd(u32(fd));
		return ptr_error(f);
	}
	fd_install(u32(fd), f);
	return fd;
}

bool new_ns_allowed(void)
{
	return ns_capable(current_cred()->user_ns, CAP_SYS_ADMIN);
}

u32 attributes_to_mount_flags(u64 attr)
{
	u32 f = 0;
	if (attr & ATTR_RDONLY)
		f |= MNT_F_READONLY;
	if (attr & ATTR_NOSUID)
		f |= MNT_F_NOSUID;
	if (attr & ATTR_NODEV)
		f |= MNT_F_NODEV;
	if (attr & ATTR_NOEXEC)
		f |= MNT_F_NOEXEC;
	if (attr & ATTR_NODIRATIME)
		f |= MNT_F_NODIRATIME;
	if (attr & ATTR_NOSYMFOLLOW)
		f |= MNT_F_NOSYMFOLLOW;
	// ATTR_STRICTATIME, 0x20, falls to the default and sets neither access-time flag, while an
	// attr of 0 yields MNT_F_RELATIME. A caller that only wants to add flags has to mask that out,
	// as mount_apply_attributes does.
	switch (attr & ATTR_ATIME) {
	case ATTR_RELATIME:
		f |= MNT_F_RELATIME;
		break;
	case ATTR_NOATIME:
		f |= MNT_F_NOATIME;
		break;
	default:
		break;
	}
	return f;
}

bool atime_value_valid(u64 attr)
{
	// Of the eight values the field can hold three are accepted; 0x30, noatime and strictatime
	// together, is refused.
	u64 a = attr & ATTR_ATIME;
	return a == ATTR_RELATIME || a == ATTR_NOATIME || a == ATTR_STRICTATIME;
}

unsigned walk_flags_of(u32 flags)
{
	unsigned walk = 0;
	if (!(flags & AT_NO_FOLLOW))
		walk |= WALK_FOLLOW;
	if (!(flags & AT_NO_AUTOMOUNT))
		walk |= WALK_AUTOMOUNT;
	if (flags & AT_EMPTY)
		walk |= WALK_EMPTY;
	return walk;
}

/* The place a move_mount side names: by path, or by its descriptor alone. */
int side_resolve(int dfd, const char *name, bool follow, bool automount, bool empty, path *out)
{
	if (!name) {
		if (dfd < 0)
			return -EBADF;
		fd_ref ref = fdget_raw(u32(dfd));
		file *f = fd_ref_file(ref);
		if (!f)
			return -EBADF;
		*out = f->f_path;
		// The path gets its own reference before the file's is released, because another thread
		// may close the file right after.
		path_get(out);
		fd_ref_release(ref);
		return 0;
	}
	unsigned walk = (follow ? WALK_FOLLOW : 0) | (automount ? WALK_AUTOMOUNT : 0) |
			(empty ? WALK_EMPTY : 0);
	return user_path_at(dfd, name, walk, out);
}

} // namespace

extern "C" {

void mount_detached_file_release(vfsmount *v)
{
	mount *m = real_mount(v);
	down_read(&mount_tree_sem);
	// If the tree was attached meanwhile, its mounts have left the anonymous namespace: ns is then
	// null and nothing is taken down. The read lock keeps an attach from changing m->ns between
	// the tests.
	mnt_namespace *ns =
	    mount_in_namespace(m) && m->ns->anon && m->ns->root == m ? m->ns : nullptr;
	up_read(&mount_tree_sem);
	mnt_namespace_put(ns);
}

// Gives one of three results: a path-only file on the existing mount, a detached copy behind a
// path-only file, or a copy in a full namespace behind a namespace file. Permission is judged
// before the path is looked up. The copy is built under mount_tree_sem and handed to a descriptor
// after the lock is dropped.
long open_tree_call(int dfd, const char *user_path, unsigned flags)
{
	if ((flags & ~OPEN_TREE_FLAGS) ||
	    ((flags & AT_RECURSIVE) && !(flags & (OPEN_TREE_CLONE | OPEN_TREE_NAMESPACE))) ||
	    ((flags & OPEN_TREE_CLONE) && (flags & OPEN_TREE_NAMESPACE)))
		return -EINVAL;
	bool new_ns = flags & OPEN_TREE_NAMESPACE;
	if (new_ns ? !new_ns_allowed() : (flags & OPEN_TREE_CLONE) && !mount_allowed())
		return -EPERM;
	bool cloexec = flags & O_CLOEXEC_FLAG;
	path p;
	TRY(user_path_at(dfd, user_path, walk_flags_of(flags), &p));
	long ret;
	if (new_ns && !d_is_dir(p.dentry)) {
		path_put(&p);
		return -ENOTDIR;
	}
	if (!(flags & (OPEN_TREE_CLONE | OPEN_TREE_NAMESPACE))) {
		int fd = get_unused_fd_flags(cloexec ? O_CLOEXEC_FLAG : 0);
		file *f = fd < 0 ? nullptr : dentry_open(&p, OPEN_F_PATH, current_cred());
		if (fd < 0) {
			ret = fd;
		} else if (is_error_ptr(f)) {
			put_unused_fd(u32(fd));
			ret = ptr_error(f);
		} else {
			fd_install(u32(fd), f);
			ret = fd;
		}
		path_put(&p);
		return ret;
	}
	down_write(&mount_tree_sem);
	mount *src = real_mount(p.mnt);
	mount *copy = nullptr;
	mnt_namespace *ns = nullptr;
	ret = 0;
	// The source must be in the caller's namespace or in a detached tree whose origin_id is 0 or
	// names that namespace. mount_in_namespace comes first because the later tests follow src->ns.
	if (!mount_in_namespace(src) ||
	    (src->ns != caller_ns() &&
	     !(src->ns->anon &&
	       (src->ns->origin_id == 0 || src->ns->origin_id == caller_ns()->ns.unique_id))))
		ret = -EINVAL;
	else if (src->propagation & MOUNT_PROP_UNBINDABLE)
		ret = -EINVAL;
	if (!ret) {
		/* A namespace's own tree leaves namespace files out, as a copied
		 * namespace does; a detached clone keeps them. */
		unsigned copy_flags =
		    new_ns ? MOUNT_CLONE_EXPIRY | MOUNT_CLONE_UNBINDABLE : MOUNT_CLONE_NSFS;
		if (flags & AT_RECURSIVE) {
			copy = mount_tree_copy(src, p.dentry, copy_flags);
		} else {
			vfsmount *c = mount_clone(p.mnt, p.dentry, 0);
			copy = is_error_ptr(c) ? error_ptr_cast<mount>(c) : real_mount(c);
		}
		if (is_error_ptr(copy)) {
			ret = ptr_error(copy);
		} else {
			// A copy of a detached tree inherits that tree's origin, not the id of its anonymous
			// namespace. Example: a tree cloned in namespace 5 and cloned again still carries 5,
			// so a caller in namespace 5 may bind either.
			u64 origin = src->ns->anon ? src->ns->origin_id : src->ns->ns.unique_id;
			ns = ns_holding(copy, !new_ns, new_ns ? 0 : origin);
			if (is_error_ptr(ns)) {
				ret = ptr_error(ns);
				mount_tree_remove(copy, TREE_REMOVE_SYNC);
			}
		}
	}
	mount_tree_sem_release();
	path_put(&p);
	if (ret)
		return ret;
	if (new_ns)
		return ns_file_install(ns, cloexec);
	ret = path_file_install(copy, true, cloexec);
	// No file was made, so nothing else will release the namespace and the copy in it.
	if (ret < 0)
		mnt_namespace_put(ns);
	return ret;
}

long fsmount_call(int fd, unsigned flags, unsigned attr_flags)
{
	if (flags > 3)
		return -EINVAL;
	bool new_ns = flags & 0x2;
	if (new_ns ? !new_ns_allowed() : !mount_allowed())
		return -EPERM;
	// 0x2000ff is made of the flag bits 0x0f, the access-time field 0x70, ATTR_NODIRATIME and
	// ATTR_NOSYMFOLLOW. ATTR_IDMAP is outside it, so a mapping can't be asked for here.
	if ((attr_flags & ~u32(0x2000ff)) || !atime_value_valid(attr_flags))
		return -EINVAL;
	fd_ref ref = fdget(u32(fd));
	file *f = fd_ref_file(ref);
	if (!f)
		return -EBADF;
	long ret = 0;
	mount *m = nullptr;
	mnt_namespace *ns = nullptr;
	// private_data is taken as an fs_context only for files with these operations, so the test has
	// to come before the cast.
	if (f->ops != &fscontext_fops) {
		fd_ref_release(ref);
		return -EINVAL;
	}
	auto *fc = static_cast<fs_context *>(f->private_data);
	// Held from the checks through fs_context_clean, so that two calls on one context can't both
	// find it awaiting its mount.
	mutex_lock(&fc->config_lock);
	u32 mnt_flags = attributes_to_mount_flags(attr_flags);
	if (!fc->root) {
		ret = -EINVAL;
	} else if (mount_too_revealing(fc->root->sb, &mnt_flags)) {
		logfc(fc->log.log, "VFS", 'e', "Mount too revealing");
		ret = -EPERM;
	} else if (fc->phase != FS_CONTEXT_AWAITING_MOUNT) {
		ret = -EBUSY;
	}
	if (!ret) {
		if (fc->sb_flags & SB_F_MANDLOCK)
			pr_warn_once("VFS: the mand mount option is deprecated and ignored\n");
		vfsmount *v = vfs_create_mount(fc);
		if (is_error_ptr(v)) {
			ret = ptr_error(v);
		} else {
			m = real_mount(v);
			if (v->sb->flags & SB_F_KERNEL_MOUNT) {
				mntput(v);
				ret = -EINVAL;
			} else {
				v->flags = mnt_flags;
				fs_context_clean(fc);
			}
		}
	}
	if (!ret) {
		down_write(&mount_tree_sem);
		// The origin is 0, as a fresh mount was copied from no namespace; mount_bind and
		// open_tree_call accept such a tree whichever namespace the caller is in.
		ns = ns_holding(m, !new_ns, 0);
		if (is_error_ptr(ns)) {
			ret = ptr_error(ns);
			ns = nullptr;
		}
		mount_tree_sem_release();
		if (ret)
			mntput(&m->mnt);
	}
	mutex_unlock(&fc->config_lock);
	fd_ref_release(ref);
	if (ret)
		return ret;
	if (new_ns)
		return ns_file_install(ns, flags & 0x1);
	ret = path_file_install(m, true, flags & 0x1);
	if (ret < 0)
		mnt_namespace_put(ns);
	return ret;
}

} // extern "C"

namespace
{

int mount_beneath(const path *from, const path *to) REQUIRES(mount_tree_sem)
{
	/* The target names the top of a stack: the new mount goes under it. */
	mount *top = real_mount(to->mnt);
	mount *src = real_mount(from->mnt);
	// The target must be an attached, unlocked mount named by its root. The two tests after this
	// one keep the caller's own root, and a mount sitting directly on the namespace's root mount,
	// from being pushed up.
	if (to->dentry != to->mnt->root || top->parent == top || (top->mnt.flags & MNT_F_LOCKED))
		return -EINVAL;
	if (current->fs && to->mnt == current->fs->root.mnt)
		return -EINVAL;
	if (top->parent == caller_ns()->root)
		return -EINVAL;
	// Climbs from top to the root of its tree; meeting src on the way would mean putting src
	// beneath itself or one of its own descendants.
	for (mount *p = top; p->parent != p; p = p->parent)
		if (p == src)
			return -EINVAL;
	if (mount_tree_may_loop(src, top->ns))
		return -ELOOP;
	// With B mounted at d on A, src goes to d on A and mount_attach_tree then moves B onto the
	// root of src, so B stays what users see at d.
	mount *under = top->parent;
	dentry *mpd = top->mountpoint;
	if (propagation_covers_check(under, top, mpd))
		return -EINVAL;
	/* src goes on under at mpd; attach puts what sat there (top) on src's root. */
	return mount_attach_tree(src, under, mpd);
}

int mount_set_group(const path *from, const path *to) REQUIRES(mount_tree_sem)
{
	mount *src = real_mount(from->mnt), *dst = real_mount(to->mnt);
	if (!mount_in_namespace(src) || !mount_in_namespace(dst))
		return -EINVAL;
	if (!ns_capable(src->ns->user_ns, CAP_SYS_ADMIN) ||
	    !ns_capable(dst->ns->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	if (from->dentry != from->mnt->root || to->dentry != to->mnt->root)
		return -EINVAL;
	// dst may show the same part of the file system as src or a smaller one, not a wider one.
	if (from->mnt->sb != to->mnt->sb || !is_subdir(to->mnt->root, from->mnt->root))
		return -EINVAL;
	// dst must not belong to a group or have a master yet, since the lists below take it in
	// without first unlinking it from others.
	if ((dst->propagation & (MOUNT_PROP_SHARED | MOUNT_PROP_UNBINDABLE)) || dst->master)
		return -EINVAL;
	if (!(src->propagation & MOUNT_PROP_SHARED) && !src->master)
		return -EINVAL;
	preempt_disable();
	seqcount_write_begin(&mount_hash_seq);
	// Both branches can run: a src that is a slave and also shared makes dst a slave of the same
	// master and a peer of src.
	if (src->master) {
		dst->master = src->master;
		list_add(&dst->slave_link, &src->slave_link);
	}
	if (src->propagation & MOUNT_PROP_SHARED) {
		dst->group_id = src->group_id;
		list_add(&dst->share, &src->share);
		dst->propagation |= MOUNT_PROP_SHARED;
	}
	seqcount_write_end(&mount_hash_seq);
	preempt_enable();
	mount_ns_event(dst->ns);
	return 0;
}

} // namespace

extern "C" {

long move_mount_call(int from_dfd, const char *from_name, int to_dfd, const char *to_name,
		     unsigned flags)
{
	if ((flags & ~MOVE_FLAGS) || ((flags & MOVE_SET_GROUP) && (flags & MOVE_BENEATH)))
		return -EINVAL;
	if (!mount_allowed())
		return -EPERM;
	path from, to;
	TRY(side_resolve(from_dfd, from_name, flags & MOVE_F_SYMLINKS, flags & MOVE_F_AUTOMOUNTS,
			 flags & MOVE_F_EMPTY, &from));
	int err = side_resolve(to_dfd, to_name, flags & MOVE_T_SYMLINKS, flags & MOVE_T_AUTOMOUNTS,
			       flags & MOVE_T_EMPTY, &to);
	if (err) {
		path_put(&from);
		return err;
	}
	if (flags & MOVE_SET_GROUP) {
		down_write(&mount_tree_sem);
		err = mount_set_group(&from, &to);
		mount_tree_sem_release();
	} else if (flags & MOVE_BENEATH) {
		mount *src = real_mount(from.mnt);
		down_write(&mount_tree_sem);
		if (from.dentry != from.mnt->root || !mount_in_namespace(src) || !src->ns->anon ||
		    src->ns->root != src || real_mount(to.mnt)->ns != caller_ns())
			err = -EINVAL;
		else
			err = mount_beneath(&from, &to);
		if (!err)
			mount_ns_event(caller_ns());
		mount_tree_sem_release();
	} else {
		// mount_move takes the inode lock and mount_tree_sem itself, so this branch must not hold
		// either.
		err = mount_move(&from, &to, false);
	}
	path_put(&to);
	path_put(&from);
	return err;
}

} // extern "C"

namespace
{

/* Copies and checks an attribute record: 1 for a record that asks something, 0, or an error. */
int attr_record_copy(const void *user_record, size_t size, mount_attr_record *out)
{
	const auto *user_attr = static_cast<const mount_attr_record *>(user_record);
	if (size > 4096)
		return -E2BIG;
	if (size < sizeof(mount_attr_record))
		return -EINVAL;
	mount_attr_record a;
	if (_copy_from_user(&a, user_attr, sizeof(a)))
		return -EFAULT;
	// A longer record is accepted when the part unknown here is zero: with size 40, bytes 32 to 39
	// must be 0. The limit of 4096 bounds this loop.
	for (size_t at = sizeof(a); at < size; at++) {
		char c;
		if (_copy_from_user(&c, reinterpret_cast<const char *>(user_attr) + at, 1))
			return -EFAULT;
		if (c)
			return -E2BIG;
	}
	if (!a.set && !a.clear && !a.propagation)
		return 0;
	u32 type = u32(a.propagation);
	if (a.propagation >> 32 || (type && type != MS_PROP_SHARED && type != MS_PROP_SLAVE &&
				    type != MS_PROP_PRIVATE && type != MS_PROP_UNBINDABLE))
		return -EINVAL;
	if ((a.set >> 32) || (a.clear >> 32) || (a.set & 0xffcfff00u) || (a.clear & 0xffcfff00u))
		return -EINVAL;
	// The access-time field is replaced as a whole. A set of 0x10 needs a clear of 0x70, and set 0
	// with clear 0x70 selects relatime; set 0x10 with clear 0, or a clear of just 0x10, is
	// refused.
	if ((a.set & ATTR_ATIME) && (a.clear & ATTR_ATIME) != ATTR_ATIME)
		return -EINVAL;
	if ((a.clear & ATTR_ATIME) && (a.clear & ATTR_ATIME) != ATTR_ATIME)
		return -EINVAL;
	if ((a.clear & ATTR_ATIME) && !atime_value_valid(a.set))
		return -EINVAL;
	*out = a;
	return 1;
}

/* The id mapping a checked record asks for, into r (see attr_request): 0 or an error. */
int attr_idmap_get(attr_request *r, bool replace_allowed)
{
	r->idmap = nullptr;
	r->idmap_ns = nullptr;
	const mount_attr_record &a = r->a;
	if (!(a.set & ATTR_IDMAP)) {
		if (!(a.clear & ATTR_IDMAP))
			return 0;
		if (!replace_allowed)
			return -EINVAL; /* only a fresh clone may drop its mapping */
		r->idmap = &nop_mnt_idmap;
		return 0;
	}
	// Checked at full width, as the cast below would cut 0x100000003 down to descriptor 3.
	if (a.userns_fd > 0x7fffffffu)
		return -EINVAL;
	file *f = fget(u32(a.userns_fd));
	if (!f)
		return -EBADF;
	namespace_common *c = nsfs_file_namespace(f);
	int err = 0;
	user_namespace *ns = nullptr;
	if (!c || c->kind_flag != USER_NS_KIND)
		err = -EINVAL;
	else if ((ns = record_of(c, user_namespace, ns)) == &init_user_ns)
		err = -EINVAL;
	else if (!ns_capable(ns, CAP_SYS_ADMIN))
		err = -EPERM;
	if (!err) {
		mnt_idmap *m = mnt_idmap_alloc(ns);
		if (is_error_ptr(m)) {
			err = int(ptr_error(m));
		} else {
			r->idmap = m;
			// Taken while f still keeps the namespace alive; this reference lasts until
			// attr_request_release.
			r->idmap_ns = user_ns_get(ns);
		}
	}
	fput(f);
	return err;
}

void attr_request_release(attr_request *r)
{
	if (r->idmap)
		mnt_idmap_ref_put(r->idmap);
	user_ns_put(r->idmap_ns);
}

/* Whether m may take the requested mapping: 0 or an error. */
int idmap_change_allowed(const mount *m, const attr_request &r, bool replace_allowed)
{
	const super_block *sb = m->mnt.sb;
	if (r.idmap_ns && sb->user_ns == r.idmap_ns)
		return -EINVAL;
	if (m->mnt.idmap != &nop_mnt_idmap && !replace_allowed)
		return -EPERM;
	if (!(sb->type->flags & FS_TYPE_IDMAP_ALLOWED) || (sb->iflags & SB_IF_NOIDMAP))
		return -EINVAL;
	if (!ns_capable(sb->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	// Only mounts in an anonymous namespace qualify, so the mapping doesn't change under the users
	// of an attached tree.
	if (!mount_in_namespace(m) || !m->ns->anon)
		return -EINVAL;
	return 0;
}

/* Applies a checked record to the mount whose root p names (and its tree when recursive). */
int mount_apply_attributes(const path *pp, const attr_request &r, bool recursive,
			   bool replace_idmap)
{
	// Works in two passes under mount_tree_sem. The first checks each mount and marks those that
	// must have no writers, changing no flags; the second applies the record, or after an error
	// just takes the marks off. So a refusal at the fifth mount leaves the first four with the
	// flags they had.
	const mount_attr_record &a = r.a;
	path p = *pp;
	u32 type = u32(a.propagation);
	mount *m = real_mount(p.mnt);
	int err = 0;
	down_write(&mount_tree_sem);
	if (p.dentry != p.mnt->root)
		err = -EINVAL;
	else if (type && !(m->ns == caller_ns() ||
			   (mount_in_namespace(m) && m->ns->anon && m->ns->root == m)))
		err = -EINVAL;
	else if (type == MS_PROP_SHARED)
		err = mount_group_ids_alloc(m, recursive);
	/* The access-time value counts only when the field is cleared with it. */
	constexpr u32 ATIME_FIELD = MNT_F_NOATIME | MNT_F_RELATIME;
	// ATTR_RELATIME is 0, so a set of just ATTR_RDONLY converts to read-only plus relatime. The
	// access-time flags are masked off here and come back below only if the caller cleared the
	// field.
	u32 set = attributes_to_mount_flags(a.set) & ~ATIME_FIELD;
	u32 clear = attributes_to_mount_flags(a.clear) & ~ATIME_FIELD;
	if (a.clear & ATTR_ATIME) {
		// Example: strictatime comes as set 0x20 with clear 0x70; both access-time flags are
		// cleared and neither is set.
		clear |= ATIME_FIELD;
		set |= attributes_to_mount_flags(a.set) & ATIME_FIELD;
	}
	mount *last = nullptr;
	if (!err) {
		for (mount *q = m; q; q = recursive ? mount_tree_next(q, m) : nullptr) {
			u32 nf = (q->mnt.flags & ~clear) | set;
			if (!mount_flags_change_allowed(q, nf)) {
				err = -EPERM;
				break;
			}
			if (r.idmap && (err = idmap_change_allowed(q, r, replace_idmap)))
				break;
			bool mapped = r.idmap && r.idmap != &nop_mnt_idmap;
			if (((nf & MNT_F_READONLY) && !(q->mnt.flags & MNT_F_READONLY)) || mapped) {
				// Bit 0 of sb_back is raised before writers is read; the other order would leave a
				// gap in which a writer could start unseen. On -EBUSY it is lowered on the spot,
				// because last still names the mount before q and the second pass stops there.
				q->sb_back |= 1;
				if (q->writers) {
					q->sb_back &= ~uintptr_t(1);
					err = -EBUSY;
					break;
				}
			}
			last = q;
		}
	}
	preempt_disable();
	seqcount_write_begin(&mount_hash_seq);
	for (mount *q = m; last && q; q = recursive ? mount_tree_next(q, m) : nullptr) {
		if (!err) {
			q->mnt.flags = (q->mnt.flags & ~clear) | set;
			if (type)
				propagation_type_apply(q, type);
			if (r.idmap) {
				mnt_idmap *old = q->mnt.idmap;
				// Each mount takes its own reference; the one held in r is dropped by
				// attr_request_release.
				q->mnt.idmap = mnt_idmap_ref_get(r.idmap);
				mnt_idmap_ref_put(old);
			}
		}
		q->sb_back &= ~uintptr_t(1);
		if (q == last)
			break;
	}
	seqcount_write_end(&mount_hash_seq);
	preempt_enable();
	if (err && type == MS_PROP_SHARED)
		mount_group_ids_release(m, nullptr);
	if (!err)
		mount_ns_event(m->ns);
	mount_tree_sem_release();
	return err;
}

} // namespace

extern "C" {

long mount_setattr_call(int dfd, const char *user_path, unsigned flags, const void *user_record,
			size_t size)
{
	if (flags & ~(AT_NO_FOLLOW | AT_NO_AUTOMOUNT | AT_EMPTY | AT_RECURSIVE))
		return -EINVAL;
	if (size > 4096)
		return -E2BIG;
	if (size < sizeof(mount_attr_record))
		return -EINVAL;
	if (!mount_allowed())
		return -EPERM;
	attr_request r;
	int asked = attr_record_copy(user_record, size, &r.a);
	// A record that asks nothing returns 0 before the path is looked up, so a bad path goes
	// unreported then.
	if (asked <= 0)
		return asked;
	// With false, a mapping can be put on a mount that has none, but not dropped or replaced.
	TRY(attr_idmap_get(&r, false));
	path p;
	int err = user_path_at(dfd, user_path, walk_flags_of(flags), &p);
	if (!err) {
		err = mount_apply_attributes(&p, r, flags & AT_RECURSIVE, false);
		path_put(&p);
	}
	attr_request_release(&r);
	return err;
}

long open_tree_attr_call(int dfd, const char *user_path, unsigned flags, const void *user_record,
			 size_t size)
{
	if (!user_record && size)
		return -EINVAL;
	attr_request r = {};
	int asked = 0;
	/* A clone may have its mapping replaced; its own file's mount has none yet. */
	bool replace = flags & OPEN_TREE_CLONE;
	if (user_record) {
		asked = attr_record_copy(user_record, size, &r.a);
		if (asked < 0)
			return asked;
		if (asked > 0)
			TRY(attr_idmap_get(&r, replace));
	}
	long fd = open_tree_call(dfd, user_path, flags);
	if (fd < 0 || asked <= 0) {
		attr_request_release(&r);
		return fd;
	}
	// The descriptor is already visible to other threads, which may have closed it by now; f is
	// then null and -EBADF is returned.
	fd_ref ref = fdget_raw(u32(fd));
	file *f = fd_ref_file(ref);
	int err = -EBADF;
	if (f && (flags & OPEN_TREE_NAMESPACE)) {
		/* A namespace file: the attributes go to the root of the tree it holds. */
		namespace_common *c = nsfs_file_namespace(f);
		mount *top = c ? record_of(c, mnt_namespace, ns)->root : nullptr;
		path root = {top ? &top->mnt : nullptr, top ? top->mnt.root : nullptr};
		err =
		    top ? mount_apply_attributes(&root, r, flags & AT_RECURSIVE, replace) : -EINVAL;
	} else if (f) {
		err = mount_apply_attributes(&f->f_path, r, flags & AT_RECURSIVE, replace);
	}
	fd_ref_release(ref);
	attr_request_release(&r);
	// The caller gets a descriptor with the attributes applied or none at all; closing it also
	// gives up a copy made for it.
	if (err) {
		(void)close_fd(u32(fd));
		return err;
	}
	return fd;
}

} // extern "C"
