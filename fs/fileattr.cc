/*
 * File attribute flags: the translation between the flag word and the
 * extended flags, the completion of a partial request from the current
 * values, the capability and type rules, and the four ioctls and calls
 * 468 and 469 that reach them. The file system stores what passes.
 */
#include <norva/byteorder.h>
#include <norva/capability.h>
#include <norva/compiler.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fileattr.h>
#include <norva/fs.h>
#include <norva/fs_attr.h>
#include <norva/fsnotify.h>
#include <norva/mount.h>
#include <norva/namei.h>
#include <norva/pathname.h>
#include <norva/rwsem.h>
#include <norva/uidgid.h>
#include <norva/user_copy.h>

namespace
{

constexpr int CAP_IMMUTABLE_FLAGS = 9;
constexpr unsigned AT_NO_FOLLOW = 0x100;
constexpr unsigned AT_EMPTY = 0x1000;
constexpr u32 INVALID_PROJID = 0xffffffff;

/* Each pair converts exactly these bits in both directions. */
struct flag_pair {
	u32 flag, xflag;
};
// Bits without a pair here convert to nothing, so a record filled from one vocabulary says nothing
// about the private bits of the other; complete_request takes those from the current values.
constexpr flag_pair flag_pairs[] = {
    {FA_F_SYNC, FA_X_SYNC},
    {FA_F_IMMUTABLE, FA_X_IMMUTABLE},
    {FA_F_APPEND, FA_X_APPEND},
    {FA_F_NODUMP, FA_X_NODUMP},
    {FA_F_NOATIME, FA_X_NOATIME},
    {FA_F_DAX, FA_X_DAX},
    {FA_F_PROJINHERIT, FA_X_PROJINHERIT},
    {FA_F_VERITY, FA_X_VERITY},
    {FA_F_CASEFOLD, FA_X_CASEFOLD},
};

/* The 28-byte record of the extended ioctls. */
struct fsxattr_user {
	// The numbers lie big-endian in user memory, and ioctl_fileattr converts them on the way in
	// and out.
	be32 xflags;
	be32 extsize;
	be32 nextents;
	be32 projid;
	be32 cowextsize;
	u8 pad[8];
};
static_assert(sizeof(fsxattr_user) == 28);

/* The record of calls 468 and 469 (24 bytes; a longer one has a zero tail). */
struct file_attr_user {
	be64 xflags;
	be32 extsize;
	be32 nextents;
	be32 projid;
	be32 cowextsize;
};
static_assert(sizeof(file_attr_user) == FILE_ATTR_SIZE_VER0);
// Eight bytes of flags and two four-byte fields put projid at 16, so there is no hidden padding
// before it.
static_assert(offsetof(file_attr_user, projid) == 16);

/* Completes a partial request from the current values (the old ones in *old). */
void complete_request(file_attr_record *fa, const file_attr_record *old)
{
	// A flag-word request can't express sizes, a project id or private extended bits, so these
	// come from the old values. With old xflags 0x880 and a request for flag 0x80 (extended 0x40),
	// the result is 0x840: 0x800 is outside the common bits and stays, while the common 0x80 goes
	// because the request left it out.
	if (fa->flags_valid) {
		fa->xflags |= old->xflags & ~FA_X_COMMON;
		fa->extsize = old->extsize;
		fa->nextents = old->nextents;
		fa->projid = old->projid;
		fa->cowextsize = old->cowextsize;
	} else {
		// An extended request carries its own sizes and project id, so the private bits of the
		// flag word are the one thing to bring over.
		fa->flags |= old->flags & ~FA_F_COMMON;
	}
}

// Runs on a request that complete_request has already filled in, with the inode's i_rwsem held, so
// that old and fa are comparable field by field. On success it may still clear hint bits in *fa.
int check_change(inode *i, const file_attr_record *old, file_attr_record *fa)
{
	// The exclusive or finds changed bits: setting and clearing both need the capability, while a
	// request that repeats the current immutable bit passes without it.
	if (((old->flags ^ fa->flags) & (FA_F_IMMUTABLE | FA_F_APPEND)) &&
	    !capable(CAP_IMMUTABLE_FLAGS))
		return -EPERM;
	// Outside the initial user namespace the project id and its inheritance bit can't change at
	// all; repeating the current values is accepted.
	if (current_cred()->user_ns != &init_user_ns) {
		if (old->projid != fa->projid)
			return -EINVAL;
		if ((old->xflags ^ fa->xflags) & FA_X_PROJINHERIT)
			return -EINVAL;
	} else if (old->projid != fa->projid && fa->projid == INVALID_PROJID) {
		return -EINVAL;
	}
	bool reg = mode_is_reg(i->mode), dir = mode_is_dir(i->mode);
	if ((fa->xflags & FA_X_EXTSIZE) && !reg)
		return -EINVAL;
	if ((fa->xflags & FA_X_EXTSZINHERIT) && !dir)
		return -EINVAL;
	if ((fa->xflags & FA_X_COWEXTSIZE) && !reg && !dir)
		return -EINVAL;
	if ((fa->xflags & FA_X_DAX) && !reg && !dir)
		return -EINVAL;
	// A hint without a size is dropped rather than refused. This follows the type tests, so an
	// inherited extent size on a regular file fails even when the size is zero.
	if (!fa->extsize)
		fa->xflags &= ~(FA_X_EXTSIZE | FA_X_EXTSZINHERIT);
	if (!fa->cowextsize)
		fa->xflags &= ~FA_X_COWEXTSIZE;
	return 0;
}

// The ioctl path keeps the "no such ioctl" codes, while calls 468 and 469 answer -EOPNOTSUPP for
// the same condition; other results pass through.
long unsupported_to_eopnotsupp(long err)
{
	return err == -ENOIOCTLCMD || err == -ENOTTY ? -EOPNOTSUPP : err;
}

// Holds write access to the mount around the change, and gives it back whether or not the change
// succeeded. The caller keeps mnt and d referenced meanwhile.
long set_with_write_access(vfsmount *mnt, dentry *d, file_attr_record *fa)
{
	int err = mnt_want_write(mnt);
	if (err)
		return err;
	err = vfs_fileattr_set(mnt->idmap, d, fa);
	mnt_drop_write(mnt);
	return err;
}

/* The object of calls 468 and 469: a path, or without one the descriptor's open file. */
struct fileattr_target {
	// With by_fd set, p is a plain copy of the open file's path and ref is what keeps it alive;
	// otherwise p holds the references of the lookup. target_put releases the matching one.
	path p;
	fd_ref ref = 0;
	bool by_fd = false;
};

int target_by_path(int dirfd, const char *user_path, unsigned at_flags, fileattr_target *t)
{
	pathname *name = pathname_from_user_at(user_path, at_flags & AT_EMPTY);
	if (is_error_ptr(name))
		return int(ptr_error(name));
	unsigned walk = (at_flags & AT_NO_FOLLOW) ? 0 : WALK_FOLLOW;
	if (at_flags & AT_EMPTY)
		walk |= WALK_EMPTY;
	// The name is released on success and failure alike; on failure the caller has no path to put.
	int err = path_lookup_by_name(dirfd, name, walk, &t->p, nullptr);
	pathname_put(name);
	return err;
}

/* Without a path (none, or empty with the empty-path flag) a non-negative dirfd's file. */
int target_get(int dirfd, const char *user_path, unsigned at_flags, fileattr_target *t)
{
	bool no_path = !user_path;
	// With the empty-path flag a null result from pathname_maybe_empty, which is not an error,
	// means an empty string and counts as no path.
	if (user_path && (at_flags & AT_EMPTY)) {
		pathname *name = pathname_maybe_empty(user_path);
		if (is_error_ptr(name))
			return int(ptr_error(name));
		no_path = !name;
		pathname_put(name);
	}
	// A negative dirfd has no open file to use: a null path then ends in -EFAULT, while an empty
	// string goes on to the lookup, where WALK_EMPTY permits it.
	if (no_path && dirfd >= 0) {
		t->ref = fdget(u32(dirfd));
		file *f = fd_ref_file(t->ref);
		if (!f)
			return -EBADF;
		t->p = f->f_path;
		t->by_fd = true;
		return 0;
	}
	if (!user_path)
		return -EFAULT;
	return target_by_path(dirfd, user_path, at_flags, t);
}

// Call it once, and only after target_get returned 0.
void target_put(fileattr_target *t)
{
	if (t->by_fd)
		fd_ref_release(t->ref);
	else
		path_put(&t->p);
}

// The flags are tested before the size. A size of 23 gives -EINVAL because the first version of
// the record has 24 bytes; a size above the maximum gives -E2BIG.
int check_call_args(size_t size, unsigned flags)
{
	if (flags & ~(AT_NO_FOLLOW | AT_EMPTY))
		return -EINVAL;
	if (size > FILE_ATTR_SIZE_MAX)
		return -E2BIG;
	if (size < FILE_ATTR_SIZE_VER0)
		return -EINVAL;
	return 0;
}

} // namespace

extern "C" {

// Overwrites the whole record, so sizes and project id must be set after this call. The valid mark
// tells complete_request which side the caller supplied.
void fileattr_fill_flags(file_attr_record *fa, u32 flags)
{
	*fa = {};
	fa->flags = flags;
	fa->flags_valid = true;
	for (const flag_pair &p : flag_pairs)
		if (flags & p.flag)
			fa->xflags |= p.xflag;
}

void fileattr_fill_xflags(file_attr_record *fa, u32 xflags)
{
	*fa = {};
	fa->xflags = xflags;
	fa->xflags_valid = true;
	for (const flag_pair &p : flag_pairs)
		if (xflags & p.xflag)
			fa->flags |= p.flag;
}

// The caller sets flags_valid or xflags_valid in *fa beforehand; the file system's operation sees
// that mark.
int vfs_fileattr_get(dentry *d, file_attr_record *fa)
{
	inode *i = d_inode(d);
	if (!i->ops || !i->ops->fileattr_get)
		return -ENOIOCTLCMD;
	return i->ops->fileattr_get(d, fa);
}

// Reads the current values, completes and checks the request against them, then stores it. The
// caller must already hold write access to the mount, as set_with_write_access does. *fa is
// changed in the process.
int vfs_fileattr_set(mnt_idmap *idmap, dentry *d, file_attr_record *fa)
{
	inode *i = d_inode(d);
	if (!i->ops || !i->ops->fileattr_set)
		return -ENOIOCTLCMD;
	if (!inode_owner_or_capable(idmap, i))
		return -EPERM;
	// The lock spans the read, the check and the store, so two setters can't both complete their
	// requests from the same old values and lose one change.
	down_write(&i->i_rwsem);
	file_attr_record old = {};
	old.flags_valid = fa->flags_valid;
	old.xflags_valid = fa->xflags_valid;
	int err = vfs_fileattr_get(d, &old);
	if (!err) {
		complete_request(fa, &old);
		err = check_change(i, &old, fa);
	}
	if (!err)
		err = i->ops->fileattr_set(idmap, d, fa);
	up_write(&i->i_rwsem);
	// Sent after the lock is dropped, and not for a failed change.
	if (!err)
		fsnotify_attr_change(d, 0x1);
	return err;
}

long ioctl_fileattr(file *f, unsigned cmd, unsigned long arg)
{
	dentry *d = f->f_path.dentry;
	void *user = reinterpret_cast<void *>(arg);
	file_attr_record fa = {};
	switch (cmd) {
	case FS_IOC_GETFLAGS: {
		fa.flags_valid = true;
		int err = vfs_fileattr_get(d, &fa);
		if (err)
			return err;
		be32 v = cpu_to_be32(fa.flags);
		return _copy_to_user(user, &v, sizeof(v)) ? -EFAULT : 0;
	}
	case FS_IOC_SETFLAGS: {
		be32 v;
		if (_copy_from_user(&v, user, sizeof(v)))
			return -EFAULT;
		fileattr_fill_flags(&fa, be32_to_cpu(v));
		return set_with_write_access(f->f_path.mnt, d, &fa);
	}
	case FS_IOC_FSGETXATTR: {
		fa.xflags_valid = true;
		int err = vfs_fileattr_get(d, &fa);
		if (err)
			return err;
		fsxattr_user u = {};
		// Bits outside the reported set are masked off, even if the file system returned them.
		u.xflags = cpu_to_be32(fa.xflags & FA_X_REPORTED);
		u.extsize = cpu_to_be32(fa.extsize);
		u.nextents = cpu_to_be32(fa.nextents);
		u.projid = cpu_to_be32(fa.projid);
		u.cowextsize = cpu_to_be32(fa.cowextsize);
		return _copy_to_user(user, &u, sizeof(u)) ? -EFAULT : 0;
	}
	case FS_IOC_FSSETXATTR: {
		fsxattr_user u;
		if (_copy_from_user(&u, user, sizeof(u)))
			return -EFAULT;
		u32 x = be32_to_cpu(u.xflags);
		// A refused bit fails the request, while a bit that is neither refused nor accepted is
		// silently dropped by the mask below.
		if (x & FA_X_REFUSED)
			return -EOPNOTSUPP;
		fileattr_fill_xflags(&fa, x & FA_X_ACCEPTED);
		// The fill cleared these fields, hence the assignments come after it.
		fa.extsize = be32_to_cpu(u.extsize);
		fa.nextents = be32_to_cpu(u.nextents);
		fa.projid = be32_to_cpu(u.projid);
		fa.cowextsize = be32_to_cpu(u.cowextsize);
		return set_with_write_access(f->f_path.mnt, d, &fa);
	}
	}
	return -ENOIOCTLCMD;
}

// Answers in extended flags, although the query is marked as a flag-word one. A caller may pass a
// record longer than 24 bytes and gets the excess cleared.
long file_getattr_call(int dirfd, const char *path, void *record, size_t size, unsigned flags)
{
	TRY(check_call_args(size, flags));
	fileattr_target t;
	TRY(target_get(dirfd, path, flags, &t));
	file_attr_record fa = {};
	fa.flags_valid = true;
	long err = vfs_fileattr_get(t.p.dentry, &fa);
	// The target is no longer needed once the values are in fa, so the later copy failures have
	// nothing to release.
	target_put(&t);
	if (err)
		return unsupported_to_eopnotsupp(err);
	file_attr_user u = {};
	u.xflags = cpu_to_be64(u64(fa.xflags & FA_X_REPORTED));
	u.extsize = cpu_to_be32(fa.extsize);
	u.nextents = cpu_to_be32(fa.nextents);
	u.projid = cpu_to_be32(fa.projid);
	u.cowextsize = cpu_to_be32(fa.cowextsize);
	if (_copy_to_user(record, &u, sizeof(u)))
		return -EFAULT;
	/* The rest of a larger record reads as zero. */
	static const u8 zeros[64] = {};
	// Clears the tail in pieces of up to 64 bytes: a size of 200 leaves 176 bytes, written as 64,
	// 64 and 48.
	for (size_t k = sizeof(u); k < size;) {
		size_t n = size - k < sizeof(zeros) ? size - k : sizeof(zeros);
		if (_copy_to_user(static_cast<char *>(record) + k, zeros, n))
			return -EFAULT;
		k += n;
	}
	return 0;
}

long file_setattr_call(int dirfd, const char *path, const void *record, size_t size, unsigned flags)
{
	TRY(check_call_args(size, flags));
	file_attr_user u;
	if (_copy_from_user(&u, record, sizeof(u)))
		return -EFAULT;
	// A non-zero tail is a field this code does not know, so the call fails with -E2BIG instead of
	// ignoring it.
	if (size > sizeof(u)) {
		int zeroed = user_range_is_zeroed(static_cast<const char *>(record) + sizeof(u),
						  size - sizeof(u));
		if (zeroed < 0)
			return zeroed;
		if (!zeroed)
			return -E2BIG;
	}
	u64 x = be64_to_cpu(u.xflags);
	// The accepted flags fit in 32 bits, so a bit in the high word is refused before the value is
	// narrowed. Here a refused bit gives -EINVAL, where the ioctl gives -EOPNOTSUPP.
	if ((x >> 32) || (u32(x) & FA_X_REFUSED))
		return -EINVAL;
	file_attr_record fa;
	fileattr_fill_xflags(&fa, u32(x) & FA_X_ACCEPTED);
	// The caller's nextents is not taken over; it stays zero from the fill.
	fa.extsize = be32_to_cpu(u.extsize);
	fa.projid = be32_to_cpu(u.projid);
	fa.cowextsize = be32_to_cpu(u.cowextsize);
	fileattr_target t;
	TRY(target_get(dirfd, path, flags, &t));
	long err = set_with_write_access(t.p.mnt, t.p.dentry, &fa);
	target_put(&t);
	return unsupported_to_eopnotsupp(err);
}

} // extern "C"
