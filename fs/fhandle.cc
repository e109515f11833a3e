/*
 * File handles for user space: call 345 encodes a handle for a looked-up
 * path, call 346 decodes one relative to a mount and opens the file. The
 * user record is {body bytes, type, body}; the permission model decides
 * who may decode and which decoded dentries the caller may reach.
 */
#include <norva/byteorder.h>
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/exportfs.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/mnt_namespace.h>
#include <norva/mount.h>
#include <norva/namei.h>
#include <norva/nsfs.h>
#include <norva/open.h>
#include <norva/pathname.h>
#include <norva/pidfs.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/task_fs.h>
#include <norva/user_copy.h>

#include "mount_internal.h"

namespace
{

constexpr u32 HANDLE_BODY_MAX = 128;
constexpr unsigned AT_HANDLE_MNT_ID_UNIQUE = 0x1, AT_HANDLE_CONNECTABLE = 0x2,
		   AT_HANDLE_FID = 0x200, AT_FOLLOW = 0x400, AT_EMPTY = 0x1000;
constexpr unsigned NAME_TO_HANDLE_FLAGS =
    AT_HANDLE_MNT_ID_UNIQUE | AT_HANDLE_CONNECTABLE | AT_HANDLE_FID | AT_FOLLOW | AT_EMPTY;
constexpr u32 HANDLE_TYPE_CONNECTABLE = 0x10000, HANDLE_TYPE_DIR = 0x20000,
	      HANDLE_TYPE_FLAGS_MAX = 0x3ffff;
constexpr int ANCHOR_CWD = -100, ANCHOR_PIDFS_ROOT = -10002, ANCHOR_NSFS_ROOT = -10003;

struct handle_header {
	be32 bytes;
	be32 type;
};
static_assert(sizeof(handle_header) == 8);

int encode_path(const path *p, void *user_handle, void *user_mnt_id, unsigned flags)
{
	dentry *d = p->dentry;
	unsigned fh_flags = 0;
	if (flags & AT_HANDLE_CONNECTABLE)
		fh_flags |= FH_REQ_CONNECTABLE;
	if (flags & AT_HANDLE_FID)
		fh_flags |= FH_REQ_ID_ONLY;
	const exportfs_ops *ops = d->sb->export_ops;
	if (fh_flags & FH_REQ_ID_ONLY) {
		if (ops && !ops->encode_fh)
			return -EOPNOTSUPP;
	} else if (!ops || !ops->fh_to_dentry ||
		   ((fh_flags & FH_REQ_CONNECTABLE) && !ops->fh_to_parent)) {
		return -EOPNOTSUPP;
	}
	if ((fh_flags & FH_REQ_CONNECTABLE) && WARN_ON_ONCE(d->d_flags & DF_DISCONNECTED))
		return -EINVAL;
	handle_header h;
	if (_copy_from_user(&h, user_handle, sizeof(h)))
		return -EFAULT;
	u32 room = be32_to_cpu(h.bytes);
	if (room > HANDLE_BODY_MAX)
		return -EINVAL;
	u32 words[HANDLE_BODY_MAX / 4] = {};
	int len = int(room / 4);
	int type = exportfs_encode_dentry(d, words, &len, fh_flags);
	u32 needed = u32(len) * 4;
	h.bytes = cpu_to_be32(needed);
	int ret = 0;
	if (needed > room || type == FILEID_INVALID || type < 0) {
		ret = type < 0 && type != -ENOSPC ? type : -EOVERFLOW;
		needed = 0; /* only the header goes out */
	} else {
		u32 t = u32(type);
		if (fh_flags & FH_REQ_CONNECTABLE) {
			t |= HANDLE_TYPE_CONNECTABLE;
			if (d_is_dir(d))
				t |= HANDLE_TYPE_DIR;
		}
		h.type = cpu_to_be32(t);
	}
	mount *m = real_mount(p->mnt);
	if (flags & AT_HANDLE_MNT_ID_UNIQUE) {
		be64 id = cpu_to_be64(m->unique_id);
		if (_copy_to_user(user_mnt_id, &id, sizeof(id)))
			return -EFAULT;
	} else {
		be32 id = cpu_to_be32(u32(m->id));
		if (_copy_to_user(user_mnt_id, &id, sizeof(id)))
			return -EFAULT;
	}
	if (_copy_to_user(user_handle, &h, sizeof(h)))
		return -EFAULT;
	if (needed && _copy_to_user(static_cast<char *>(user_handle) + sizeof(h), words, needed))
		return -EFAULT;
	return ret;
}

int anchor_path(int mount_fd, path *out)
{
	if (mount_fd >= 0) {
		fd_ref ref = fdget_raw(u32(mount_fd));
		file *f = fd_ref_file(ref);
		if (!f)
			return -EBADF;
		*out = f->f_path;
		path_get(out);
		fd_ref_release(ref);
		return 0;
	}
	switch (mount_fd) {
	case ANCHOR_CWD:
		task_fs_get_pwd(get_current()->fs, out);
		return 0;
	case ANCHOR_PIDFS_ROOT:
		pidfs_root_path_get(out);
		return 0;
	case ANCHOR_NSFS_ROOT:
		nsfs_root_path_get(out);
		return 0;
	}
	return -EBADF;
}

/* Mounts beneath the anchor that the namespace's creator locked in place. */
bool locked_children_beneath(mount *m, dentry *anchor)
{
	bool found = false;
	down_read(&mount_tree_sem);
	mount *child;
	list_for_each_entry(child, &m->children, child_link)
	{
		if ((child->mnt.flags & MNT_F_LOCKED) && is_subdir(child->mountpoint, anchor)) {
			found = true;
			break;
		}
	}
	up_read(&mount_tree_sem);
	return found;
}

/* Who may decode, when the file system does not decide itself. */
int may_decode(handle_decode_ctx *ctx, unsigned open_flags)
{
	if (capable(CAP_DAC_READ_SEARCH))
		return 0; /* no further checks */
	if (!(open_flags & OPEN_F_DIRECTORY))
		return -EPERM;
	vfsmount *mnt = ctx->root->mnt;
	mount *m = real_mount(mnt);
	mnt_namespace *ns = m->ns;
	if (ns_capable(mnt->sb->user_ns, CAP_SYS_ADMIN)) {
		ctx->checks = HANDLE_CHECK_PERMS;
	} else if (ns && ns != MNT_NS_INTERNAL && ns_capable(ns->user_ns, CAP_SYS_ADMIN) &&
		   !locked_children_beneath(m, ctx->root->dentry)) {
		ctx->checks = HANDLE_CHECK_PERMS | HANDLE_CHECK_SUBTREE;
	} else {
		return -EPERM;
	}
	if (!ns_capable(current_cred()->user_ns, CAP_DAC_READ_SEARCH))
		return -EPERM;
	ctx->fh_flags |= FH_REQ_DIR_ONLY;
	return 0;
}

bool ids_mapped(const handle_decode_ctx *ctx, const dentry *d)
{
	return inode_ids_mapped_in_ns(current_cred()->user_ns, ctx->root->mnt->idmap, d_inode(d));
}

} // namespace

extern "C" {

bool handle_dentry_acceptable(void *context, dentry *d)
{
	auto *ctx = static_cast<handle_decode_ctx *>(context);
	dentry *anchor = ctx->root ? ctx->root->dentry : nullptr;
	if (!anchor || !ctx->checks)
		return true;
	if (!ids_mapped(ctx, d))
		return false;
	dentry *cur = dentry_get(d);
	while (cur != anchor && !d_is_root(cur)) {
		dentry *parent = dget_parent(cur);
		dput(cur);
		cur = parent;
		if (!ids_mapped(ctx, cur)) {
			dput(cur);
			return false;
		}
	}
	bool at_anchor = cur == anchor;
	bool accepted = !(ctx->checks & HANDLE_CHECK_SUBTREE) || at_anchor;
	if ((ctx->fh_flags & FH_REQ_DIR_ONLY) && !at_anchor)
		WARN_ON_ONCE(cur != d->sb->root);
	dput(cur);
	return accepted;
}

long name_to_handle_at_call(int dirfd, const char *name, void *handle, void *mnt_id, unsigned flags)
{
	if (flags & ~NAME_TO_HANDLE_FLAGS)
		return -EINVAL;
	if ((flags & AT_HANDLE_CONNECTABLE) && (flags & (AT_HANDLE_FID | AT_EMPTY)))
		return -EINVAL;
	unsigned walk = (flags & AT_FOLLOW) ? WALK_FOLLOW : 0;
	if (flags & AT_EMPTY)
		walk |= WALK_EMPTY;
	pathname *pn = pathname_from_user_flags(name, walk);
	if (is_error_ptr(pn))
		return ptr_error(pn);
	path p;
	int err = path_lookup_by_name(dirfd, pn, walk, &p, nullptr);
	if (err == -ESTALE)
		err = path_lookup_by_name(dirfd, pn, walk | WALK_REVAL, &p, nullptr);
	pathname_put(pn);
	if (err)
		return err;
	err = encode_path(&p, handle, mnt_id, flags);
	path_put(&p);
	return err;
}

long open_by_handle_at_call(int mount_fd, void *handle, unsigned open_flags)
{
	handle_header h;
	if (_copy_from_user(&h, handle, sizeof(h)))
		return -EFAULT;
	u32 bytes = be32_to_cpu(h.bytes);
	u32 type = be32_to_cpu(h.type);
	if (!bytes || bytes > HANDLE_BODY_MAX || type > HANDLE_TYPE_FLAGS_MAX)
		return -EINVAL;
	path root;
	TRY(anchor_path(mount_fd, &root));
	handle_decode_ctx ctx = {&root, 0, 0};
	const exportfs_ops *ops = root.mnt->sb->export_ops;
	int err = ops && ops->permission ? ops->permission(&ctx, open_flags)
					 : may_decode(&ctx, open_flags);
	if (err) {
		path_put(&root);
		return err;
	}
	/* Only the body of the size checked above: the header is not read again. */
	u32 *words = static_cast<u32 *>(kzalloc((bytes + 3) & ~3u, GFP_KERNEL));
	if (!words) {
		path_put(&root);
		return -ENOMEM;
	}
	if (_copy_from_user(words, static_cast<const char *>(handle) + sizeof(h), bytes)) {
		kfree(words);
		path_put(&root);
		return -EFAULT;
	}
	if (type & HANDLE_TYPE_CONNECTABLE) {
		ctx.fh_flags |= FH_REQ_CONNECTABLE;
		ctx.checks |= ctx.checks ? HANDLE_CHECK_SUBTREE : 0;
	}
	if (type & HANDLE_TYPE_DIR)
		ctx.fh_flags |= FH_REQ_DIR_ONLY;
	dentry *d = exportfs_decode_handle(root.mnt, words, int(bytes / 4), int(type & FH_TYPE_MAX),
					   ctx.fh_flags, handle_dentry_acceptable, &ctx);
	kfree(words);
	if (!d || is_error_ptr(d)) {
		err = d && ptr_error(d) == -ENOMEM ? -ENOMEM : -ESTALE;
		path_put(&root);
		return err;
	}
	path target = {mntget(root.mnt), d};
	path_put(&root);
	int fd = get_unused_fd_flags(open_flags);
	if (fd < 0) {
		path_put(&target);
		return fd;
	}
	file *f;
	if (ops && ops->open) {
		f = ops->open(&target, open_flags);
	} else {
		open_request req =
		    open_request_from_flags(open_flags & ~(OPEN_F_CREAT | OPEN_F_EXCL), 0);
		open_intent in;
		err = open_request_check(&req, &in);
		f = err ? error_ptr<file>(err) : file_open_at_path(&target, &in);
	}
	path_put(&target);
	if (!f)
		f = error_ptr<file>(-ENOMEM);
	if (is_error_ptr(f)) {
		put_unused_fd(u32(fd));
		return ptr_error(f);
	}
	fd_install(u32(fd), f);
	return fd;
}

} // extern "C"
