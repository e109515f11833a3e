/*
 * The extended-attribute system calls: by path (following or not), by
 * descriptor, and relative to a directory descriptor with an argument
 * record. Names, values and records are checked and copied here; the
 * access checks and the handlers are reached through the VFS operations.
 */
#include <norva/byteorder.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/mount.h>
#include <norva/namei.h>
#include <norva/pathname.h>
#include <norva/posix_acl.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/user_copy.h>
#include <norva/user_string.h>
#include <norva/xattr.h>

namespace
{

// Turns each system call into one of four common routines, for set, get, list and remove, which
// take either a descriptor or a path with lookup flags; a descriptor of -1 selects the path. The
// common routine copies the name, and for a set the value, before it resolves the target, so bad
// arguments are reported ahead of a missing file. It then runs the matching do_ step on the target
// and releases it. Changes are made between taking and dropping write access to the mount, and
// access-control-list names branch off to the ACL operations there. Attribute data passes through
// kernel buffers, not directly between user memory and the handlers.
constexpr unsigned AT_NO_FOLLOW = 0x100;
constexpr unsigned AT_EMPTY = 0x1000;
constexpr size_t ARGS_SIZE = 16;
// Upper bound on a record, which limits how many trailing bytes args_from_user has to scan.
constexpr size_t ARGS_SIZE_MAX = 4096;

/* The argument record of the directory-relative set and get, as the caller lays it out. */
struct xattr_args_user {
	be64 value;
	be32 size;
	be32 flags;
};
// The layout is shared with callers, so size and offsets are pinned: value at 0, size at 8, flags
// at 12.
static_assert(sizeof(xattr_args_user) == ARGS_SIZE);
static_assert(offsetof(xattr_args_user, size) == 8 && offsetof(xattr_args_user, flags) == 12);

struct xattr_name {
	// One extra byte for the terminator of a name of the longest allowed length.
	char chars[xattr_name_max + 1];
};

bool is_acl_name(const char *name)
{
	return !strcmp(name, XATTR_NAME_POSIX_ACL_ACCESS) ||
	       !strcmp(name, XATTR_NAME_POSIX_ACL_DEFAULT);
}

// Both an empty name and an overlong one give -ERANGE. A name of xattr_name_max characters is the
// longest accepted; a result equal to the buffer's size means that no terminator fitted.
int name_from_user(const char *user_name, xattr_name *out)
{
	long len = user_strncpy(out->chars, user_name, long(sizeof(out->chars)));
	if (len < 0)
		return -EFAULT;
	if (len == 0 || size_t(len) >= sizeof(out->chars))
		return -ERANGE;
	return 0;
}

/* The object of a call: a path looked up, or a descriptor's open file. */
struct xattr_target {
	// When f is set, p is borrowed from the open file and ref is what must be released. When f is
	// null, p holds its own references. Release and write access both choose by f.
	path p;
	fd_ref ref = 0;
	file *f = nullptr;
};

int target_by_path(int dirfd, const char *user_path, unsigned at_flags, xattr_target *t)
{
	pathname *name = pathname_from_user_at(user_path, at_flags & AT_EMPTY);
	if (is_error_ptr(name))
		return int(ptr_error(name));
	// Following a final symbolic link is the default; the flag turns it off.
	unsigned walk = (at_flags & AT_NO_FOLLOW) ? 0 : WALK_FOLLOW;
	if (at_flags & AT_EMPTY)
		walk |= WALK_EMPTY;
	/* The walk itself repeats once, revalidating, after a stale answer. */
	int err = path_lookup_by_name(dirfd, name, walk, &t->p, nullptr);
	pathname_put(name);
	return err;
}

int target_by_fd(int fd, xattr_target *t)
{
	t->ref = fdget(u32(fd));
	t->f = fd_ref_file(t->ref);
	if (!t->f)
		return -EBADF;
	// A plain copy that takes no reference of its own: the descriptor reference keeps the file,
	// and so its path, in place until target_release.
	t->p = t->f->f_path;
	return 0;
}

/*
 * The directory-relative form: the descriptor itself with the empty-path
 * flag and an empty or missing path; else a lookup (also for a negative
 * descriptor, which then starts at the working directory).
 */
int target_at(int dirfd, const char *user_path, unsigned at_flags, xattr_target *t)
{
	if (at_flags & AT_EMPTY) {
		// This copy only tells an empty path from a non-empty one, and target_by_path reads the
		// string again. Descriptor 5 with an empty or null path uses the open file. A negative
		// descriptor goes on to the lookup with an empty string, but gives -EFAULT with a null
		// path.
		pathname *name = user_path ? pathname_maybe_empty(user_path) : nullptr;
		if (is_error_ptr(name))
			return int(ptr_error(name));
		if (name)
			pathname_put(name);
		else if (dirfd >= 0)
			return target_by_fd(dirfd, t);
		else if (!user_path)
			return -EFAULT;
	}
	return target_by_path(dirfd, user_path, at_flags, t);
}

// Call once, and only after a target was resolved successfully; a failed resolution leaves nothing
// to release.
void target_release(xattr_target *t)
{
	if (t->f)
		fd_ref_release(t->ref);
	else
		path_put(&t->p);
}

// Success must be paired with target_drop_write on the same target, which picks the matching file
// or mount form.
int target_want_write(xattr_target *t)
{
	return t->f ? mnt_want_write_file(t->f) : mnt_want_write(t->p.mnt);
}

void target_drop_write(xattr_target *t)
{
	if (t->f)
		mnt_drop_write_file(t->f);
	else
		mnt_drop_write(t->p.mnt);
}

/* An ACL value is decoded in the caller's namespace and set as a list. */
long do_set_acl(xattr_target *t, const char *name, const void *value, size_t size)
{
	// Decoded before write access is taken, so a malformed value fails without touching the mount.
	// The list is dropped below whether or not it was set.
	posix_acl *acl = posix_acl_from_xattr(current_cred()->user_ns, value, size);
	if (is_error_ptr(acl))
		return ptr_error(acl);
	int err = target_want_write(t);
	if (!err) {
		err = vfs_set_acl(t->p.mnt->idmap, t->p.dentry, name, acl);
		target_drop_write(t);
	}
	posix_acl_drop(acl);
	return err;
}

long do_set(xattr_target *t, const char *name, const void *value, size_t size, int flags)
{
	if (is_acl_name(name))
		return do_set_acl(t, name, value, size);
	int err = target_want_write(t);
	if (err)
		return err;
	err = vfs_setxattr(t->p.mnt->idmap, t->p.dentry, name, value, size, flags);
	target_drop_write(t);
	return err;
}

// Size 0 is a query: no buffer is made, nothing is copied out, and the value's length is returned.
long do_get(xattr_target *t, const char *name, void *user_value, size_t size)
{
	// Caps the kernel allocation however large a buffer the caller claims to have.
	size_t room = size < xattr_size_max ? size : xattr_size_max;
	char *kvalue = nullptr;
	if (room) {
		// Zeroed, so bytes a handler counts but leaves unwritten reach the caller as zeros.
		kvalue = static_cast<char *>(kvmalloc(room, GFP_KERNEL | __GFP_ZERO));
		if (!kvalue)
			return -ENOMEM;
	}
	ssize_t ret = is_acl_name(name)
			  ? acl_xattr_get(t->p.mnt->idmap, t->p.dentry, name, kvalue, room)
			  : vfs_getxattr(t->p.mnt->idmap, t->p.dentry, name, kvalue, room);
	// If the caller already offered the maximum, -ERANGE cannot be cured by a bigger buffer, so it
	// becomes -E2BIG.
	if (ret > 0 && size && _copy_to_user(user_value, kvalue, size_t(ret)))
		ret = -EFAULT;
	else if (ret == -ERANGE && size >= xattr_size_max)
		ret = -E2BIG;
	kvfree(kvalue);
	return ret;
}

// Works as do_get does, with the list limit in place of the value limit and no name to branch on.
long do_list(xattr_target *t, char *user_list, size_t size)
{
	size_t room = size < xattr_list_max ? size : xattr_list_max;
	char *klist = nullptr;
	if (room) {
		klist = static_cast<char *>(kvmalloc(room, GFP_KERNEL | __GFP_ZERO));
		if (!klist)
			return -ENOMEM;
	}
	ssize_t ret = vfs_listxattr(t->p.dentry, klist, room);
	if (ret > 0 && size && _copy_to_user(user_list, klist, size_t(ret)))
		ret = -EFAULT;
	else if (ret == -ERANGE && size >= xattr_list_max)
		ret = -E2BIG;
	kvfree(klist);
	return ret;
}

// Either removal runs inside the same write access, which is dropped whatever the result.
long do_remove(xattr_target *t, const char *name)
{
	int err = target_want_write(t);
	if (err)
		return err;
	err = is_acl_name(name) ? vfs_remove_acl(t->p.mnt->idmap, t->p.dentry, name)
				: vfs_removexattr(t->p.mnt->idmap, t->p.dentry, name);
	target_drop_write(t);
	return err;
}

/* The value of a set: checked, then copied into a buffer of exactly its size. */
int value_from_user(const void *user_value, size_t size, int flags, char **out)
{
	*out = nullptr;
	// Only the two low flag bits are accepted, and this is tested before the size or the user
	// memory.
	if (flags & ~0x3)
		return -EINVAL;
	if (size > xattr_size_max)
		return -E2BIG;
	// An empty value succeeds with *out null and user_value unread; set_common then substitutes an
	// empty string.
	if (!size)
		return 0;
	char *kvalue = static_cast<char *>(kvmalloc(size, GFP_KERNEL));
	if (!kvalue)
		return -ENOMEM;
	if (_copy_from_user(kvalue, user_value, size)) {
		kvfree(kvalue);
		return -EFAULT;
	}
	*out = kvalue;
	return 0;
}

// Accepts records longer than the known 16 bytes if the rest is zero, so a caller with a larger
// layout works as long as it uses none of the added fields. A 24-byte record has bytes 16 to 23
// checked and a nonzero one gives -E2BIG; a 15-byte record gives -EINVAL.
int args_from_user(const void *user_args, size_t args_size, xattr_args_user *out)
{
	if (args_size < ARGS_SIZE)
		return -EINVAL;
	if (args_size > ARGS_SIZE_MAX)
		return -E2BIG;
	if (args_size > ARGS_SIZE) {
		int zero = user_range_is_zeroed(static_cast<const char *>(user_args) + ARGS_SIZE,
						args_size - ARGS_SIZE);
		if (zero < 0)
			return -EFAULT;
		if (!zero)
			return -E2BIG;
	}
	// Only the known part is copied, whatever args_size says.
	if (_copy_from_user(out, user_args, ARGS_SIZE))
		return -EFAULT;
	return 0;
}

// User addresses are 32 bits wide here, so only the low half of the 64-bit field is used.
void *user_pointer(be64 word)
{
	return reinterpret_cast<void *>(uintptr_t(u32(be64_to_cpu(word))));
}

long set_common(int dirfd, const char *user_path, unsigned at_flags, int fd, const char *user_name,
		const void *user_value, size_t size, int flags)
{
	xattr_name name;
	int err = name_from_user(user_name, &name);
	if (err)
		return err;
	char *kvalue;
	// From here on kvalue is owned by this function, and the one exit below frees it whether or
	// not the target was found. It is null for an empty value.
	err = value_from_user(user_value, size, flags, &kvalue);
	if (err)
		return err;
	xattr_target t;
	err = fd >= 0 ? target_by_fd(fd, &t) : target_at(dirfd, user_path, at_flags, &t);
	long ret = err;
	if (!err) {
		/* A value of size 0 is an empty attribute, not a removal. */
		ret = do_set(&t, name.chars, kvalue ? kvalue : "", size, flags);
		target_release(&t);
	}
	kvfree(kvalue);
	return ret;
}

long get_common(int dirfd, const char *user_path, unsigned at_flags, int fd, const char *user_name,
		void *user_value, size_t size)
{
	xattr_name name;
	int err = name_from_user(user_name, &name);
	if (err)
		return err;
	xattr_target t;
	// A non-negative fd wins and the path arguments are ignored; dirfd matters only in the path
	// form.
	err = fd >= 0 ? target_by_fd(fd, &t) : target_at(dirfd, user_path, at_flags, &t);
	if (err)
		return err;
	long ret = do_get(&t, name.chars, user_value, size);
	target_release(&t);
	return ret;
}

long list_common(int dirfd, const char *user_path, unsigned at_flags, int fd, char *user_list,
		 size_t size)
{
	xattr_target t;
	int err = fd >= 0 ? target_by_fd(fd, &t) : target_at(dirfd, user_path, at_flags, &t);
	if (err)
		return err;
	long ret = do_list(&t, user_list, size);
	// Reached only with a resolved target, so the release is always matched.
	target_release(&t);
	return ret;
}

long remove_common(int dirfd, const char *user_path, unsigned at_flags, int fd,
		   const char *user_name)
{
	xattr_name name;
	int err = name_from_user(user_name, &name);
	if (err)
		return err;
	xattr_target t;
	err = fd >= 0 ? target_by_fd(fd, &t) : target_at(dirfd, user_path, at_flags, &t);
	if (err)
		return err;
	long ret = do_remove(&t, name.chars);
	target_release(&t);
	return ret;
}

} // namespace

extern "C" {

long setxattr_call(const char *path, const char *name, const void *value, size_t size, int flags)
{
	return set_common(WALK_AT_CWD, path, 0, -1, name, value, size, flags);
}

long lsetxattr_call(const char *path, const char *name, const void *value, size_t size, int flags)
{
	return set_common(WALK_AT_CWD, path, AT_NO_FOLLOW, -1, name, value, size, flags);
}

long fsetxattr_call(int fd, const char *name, const void *value, size_t size, int flags)
{
	// A negative fd must stop here, because set_common would read it as a request to look up the
	// path, which is null.
	if (fd < 0)
		return -EBADF;
	return set_common(WALK_AT_CWD, nullptr, 0, fd, name, value, size, flags);
}

long getxattr_call(const char *path, const char *name, void *value, size_t size)
{
	return get_common(WALK_AT_CWD, path, 0, -1, name, value, size);
}

long lgetxattr_call(const char *path, const char *name, void *value, size_t size)
{
	return get_common(WALK_AT_CWD, path, AT_NO_FOLLOW, -1, name, value, size);
}

long fgetxattr_call(int fd, const char *name, void *value, size_t size)
{
	// As in the set, a negative descriptor would otherwise select the path form.
	if (fd < 0)
		return -EBADF;
	return get_common(WALK_AT_CWD, nullptr, 0, fd, name, value, size);
}

long listxattr_call(const char *path, char *list, size_t size)
{
	return list_common(WALK_AT_CWD, path, 0, -1, list, size);
}

long llistxattr_call(const char *path, char *list, size_t size)
{
	return list_common(WALK_AT_CWD, path, AT_NO_FOLLOW, -1, list, size);
}

long flistxattr_call(int fd, char *list, size_t size)
{
	if (fd < 0)
		return -EBADF;
	return list_common(WALK_AT_CWD, nullptr, 0, fd, list, size);
}

long removexattr_call(const char *path, const char *name)
{
	return remove_common(WALK_AT_CWD, path, 0, -1, name);
}

long lremovexattr_call(const char *path, const char *name)
{
	return remove_common(WALK_AT_CWD, path, AT_NO_FOLLOW, -1, name);
}

long fremovexattr_call(int fd, const char *name)
{
	if (fd < 0)
		return -EBADF;
	return remove_common(WALK_AT_CWD, nullptr, 0, fd, name);
}

long setxattrat_call(int dirfd, const char *path, unsigned at_flags, const char *name,
		     const void *args, size_t args_size)
{
	// Unknown flags are refused before any user memory is read.
	if (at_flags & ~(AT_NO_FOLLOW | AT_EMPTY))
		return -EINVAL;
	xattr_args_user a;
	int err = args_from_user(args, args_size, &a);
	if (err)
		return err;
	// The -1 leaves the choice to target_at, which may still use dirfd itself as the object when
	// the path is empty.
	return set_common(dirfd, path, at_flags, -1, name, user_pointer(a.value),
			  be32_to_cpu(a.size), int(be32_to_cpu(a.flags)));
}

long getxattrat_call(int dirfd, const char *path, unsigned at_flags, const char *name, void *args,
		     size_t args_size)
{
	if (at_flags & ~(AT_NO_FOLLOW | AT_EMPTY))
		return -EINVAL;
	xattr_args_user a;
	int err = args_from_user(args, args_size, &a);
	if (err)
		return err;
	// The record is shared with the set, but a get defines no flags, so the field must be zero.
	if (be32_to_cpu(a.flags))
		return -EINVAL;
	return get_common(dirfd, path, at_flags, -1, name, user_pointer(a.value),
			  be32_to_cpu(a.size));
}

long listxattrat_call(int dirfd, const char *path, unsigned at_flags, char *list, size_t size)
{
	if (at_flags & ~(AT_NO_FOLLOW | AT_EMPTY))
		return -EINVAL;
	// Needs no argument record: the buffer and its size are passed directly.
	return list_common(dirfd, path, at_flags, -1, list, size);
}

long removexattrat_call(int dirfd, const char *path, unsigned at_flags, const char *name)
{
	if (at_flags & ~(AT_NO_FOLLOW | AT_EMPTY))
		return -EINVAL;
	return remove_common(dirfd, path, at_flags, -1, name);
}
}
