/*
 * Extended attributes: handler resolution by prefix, the per-namespace
 * access checks, and the get, set, remove and list operations with and
 * without them. The access-control-list names never reach a handler: the
 * system calls hand them to the ACL layer.
 */
#include <norva/capability.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/fs_attr.h>
#include <norva/fsnotify.h>
#include <norva/mnt_idmapping.h>
#include <norva/rwsem.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/xattr.h>
#include <norva/xattr_caps.h>

namespace
{

// Carries an attribute request from the access checks down to the file system's handler for that
// name. The checked operations call xattr_access_check first, then the capability hooks where they
// apply, and finish in the unchecked ones, which find a handler in the superblock's table and pass
// it the rest of the name. Set and remove hold the inode's i_rwsem from the check through the
// change and its notification, so no other holder of that lock can slip in between. Reads take no
// lock here. Failures are negative error numbers, and get and list return a byte count on success.
bool has_prefix(const char *name, const char *prefix, size_t len)
{
	return !strncmp(name, prefix, len);
}

bool is_acl_name(const char *name)
{
	return !strcmp(name, XATTR_NAME_POSIX_ACL_ACCESS) ||
	       !strcmp(name, XATTR_NAME_POSIX_ACL_DEFAULT);
}

bool is_security_name(const char *name)
{
	return has_prefix(name, XATTR_SECURITY_PREFIX, sizeof(XATTR_SECURITY_PREFIX) - 1);
}

// An inode marked bad reports an I/O error rather than a missing feature.
int no_xattr_support(const inode *i)
{
	return is_bad_inode(i) ? -EIO : -EOPNOTSUPP;
}

void xattr_changed(dentry *d)
{
	/* Reported as an attribute change of the inode (the mode bit of the request). */
	fsnotify_attr_change(d, 0x1u);
}

/*
 * Delegations are broken before a change; none is handed out by any file
 * system here yet, so there is nothing to wait for.
 */
int xattr_try_break_delegation(inode *)
{
	return 0;
}

/*
 * The security layer's word on a "security." read: the file-capability
 * value, presented for the caller's namespace; other names fall through.
 */
ssize_t security_getxattr(mnt_idmap *idmap, inode *i, const char *name, void *buffer, size_t size)
{
	void *value = nullptr;
	const char *suffix = name + sizeof(XATTR_SECURITY_PREFIX) - 1;
	// The last argument asks for the value itself only when the caller has a buffer. With size 0
	// just the length is wanted: a 20-byte value returns 20 for size 0, but -ERANGE for size 8,
	// with the buffer untouched.
	int len = commoncap_inode_getsecurity(idmap, i, suffix, &value, size > 0);
	if (len < 0)
		return len;
	ssize_t ret = len;
	if (size) {
		if (size < size_t(len))
			ret = -ERANGE;
		else
			memcpy(buffer, value, size_t(len));
	}
	kfree(value);
	return ret;
}

} // namespace

extern "C" {

// Walks the null-terminated table and takes the first match, so table order matters. On success
// *name is moved past the matched key: with a handler for the prefix "user.", "user.color" becomes
// "color". A bare "user." gives -EINVAL, and on any error *name is left as it was.
const xattr_prefix_handler *xattr_handler_resolve(inode *i, const char **name)
{
	if (!(i->op_flags & IOP_XATTR))
		return error_ptr<const xattr_prefix_handler>(no_xattr_support(i));
	const xattr_prefix_handler *const *handlers = i->sb->xattr_handlers;
	for (; handlers && *handlers; handlers++) {
		const xattr_prefix_handler *h = *handlers;
		const char *key = h->prefix ? h->prefix : h->name;
		size_t len = strlen(key);
		if (strncmp(*name, key, len))
			continue;
		const char *rest = *name + len;
		if (h->prefix) {
			if (!*rest)
				return error_ptr<const xattr_prefix_handler>(-EINVAL);
		} else if (*rest) {
			// A handler with a full name must match to the end; a longer name that merely starts
			// with it goes on to the next handler.
			continue;
		}
		*name = rest;
		return h;
	}
	return error_ptr<const xattr_prefix_handler>(-EOPNOTSUPP);
}

// Steps back from the suffix to the start of the full name. This works only while suffix still
// points into the string that was resolved; a copy of the suffix has no prefix in front of it.
const char *xattr_full_name(const xattr_prefix_handler *h, const char *suffix)
{
	const char *key = h->prefix ? h->prefix : h->name;
	return suffix - strlen(key);
}

ssize_t vfs_getxattr_nocheck(dentry *d, inode *i, const char *name, void *buffer, size_t size)
{
	if (is_acl_name(name))
		return -EOPNOTSUPP;
	const xattr_prefix_handler *h = xattr_handler_resolve(i, &name);
	if (is_error_ptr(h))
		return ptr_error(h);
	if (!h->get)
		return -EOPNOTSUPP;
	return h->get(h, d, i, name, buffer, size);
}

int vfs_setxattr_nocheck(mnt_idmap *idmap, dentry *d, inode *i, const char *name, const void *value,
			 size_t size, int flags)
{
	if (is_acl_name(name))
		return -EOPNOTSUPP;
	const xattr_prefix_handler *h = xattr_handler_resolve(i, &name);
	if (is_error_ptr(h))
		return int(ptr_error(h));
	if (!h->set)
		return -EOPNOTSUPP;
	/* An empty value is stored as such, not taken for a removal. */
	static const char empty = 0;
	if (!size && !value)
		value = &empty;
	return h->set(h, idmap, d, i, name, value, size, flags);
}

int vfs_removexattr_nocheck(mnt_idmap *idmap, dentry *d, const char *name)
{
	inode *i = d_inode(d);
	if (is_acl_name(name))
		return -EOPNOTSUPP;
	const xattr_prefix_handler *h = xattr_handler_resolve(i, &name);
	if (is_error_ptr(h))
		return int(ptr_error(h));
	if (!h->set)
		return -EOPNOTSUPP;
	// A null value is how a handler is told to remove, which is why the set path replaces a null
	// empty value with a real pointer.
	return h->set(h, idmap, d, i, name, nullptr, 0, 0x2);
}

// Takes no lock itself; vfs_setxattr calls it with i_rwsem held.
int xattr_set_and_notify(mnt_idmap *idmap, dentry *d, const char *name, const void *value,
			 size_t size, int flags)
{
	inode *i = d_inode(d);
	// Cleared before the outcome is known, so the flag stays off even if the set then fails.
	if (is_security_name(name))
		i->flags &= ~INODE_F_NOSEC;
	if (!(i->op_flags & IOP_XATTR))
		return no_xattr_support(i);
	int err = vfs_setxattr_nocheck(idmap, d, i, name, value, size, flags);
	if (!err)
		xattr_changed(d);
	// A handler's -EAGAIN is not passed on; callers see it as an unsupported operation.
	return err == -EAGAIN ? -EOPNOTSUPP : err;
}

// Returns 0 or the error to report. The write refusals come first and hold for every name, then
// the prefix decides whether the inode's ordinary permissions count at all.
int xattr_access_check(mnt_idmap *idmap, inode *i, const char *name, int mask)
{
	if (mask & PERM_WRITE) {
		if (i->flags & (INODE_F_IMMUTABLE | INODE_F_APPEND))
			return -EPERM;
		// An owner or group with no valid mapping through this mount and the superblock's
		// namespace blocks writes.
		if (!vfsuid_valid(make_vfsuid(idmap, i->sb->user_ns, i->uid)) ||
		    !vfsgid_valid(make_vfsgid(idmap, i->sb->user_ns, i->gid)))
			return -EPERM;
	}
	// These names skip the permission bits; the capability hooks and the handlers judge them
	// instead.
	if (is_security_name(name) ||
	    has_prefix(name, XATTR_SYSTEM_PREFIX, sizeof(XATTR_SYSTEM_PREFIX) - 1))
		return 0;
	if (has_prefix(name, XATTR_TRUSTED_PREFIX, sizeof(XATTR_TRUSTED_PREFIX) - 1)) {
		if (capable(CAP_SYS_ADMIN))
			return 0;
		// An unprivileged reader is told the attribute does not exist, while a writer is refused
		// openly.
		return (mask & PERM_WRITE) ? -EPERM : -ENODATA;
	}
	if (has_prefix(name, XATTR_USER_PREFIX, sizeof(XATTR_USER_PREFIX) - 1)) {
		u32 type = i->mode & MODE_TYPE;
		if (type == MODE_DIR) {
			// In a sticky directory, write permission alone is not enough: the caller must own the
			// directory or hold the capability.
			if ((mask & PERM_WRITE) && (i->mode & MODE_STICKY) &&
			    !inode_owner_or_capable(idmap, i))
				return -EPERM;
		} else if (type != MODE_REG && type != MODE_SOCK) {
			// Other types, such as symbolic links and devices, carry no "user." attributes, so a
			// read finds no data.
			return (mask & PERM_WRITE) ? -EPERM : -ENODATA;
		}
	}
	return inode_permission(idmap, i, mask);
}

ssize_t vfs_getxattr(mnt_idmap *idmap, dentry *d, const char *name, void *buffer, size_t size)
{
	inode *i = d_inode(d);
	int err = xattr_access_check(idmap, i, name, PERM_READ);
	if (err)
		return err;
	if (is_security_name(name)) {
		ssize_t ret = security_getxattr(idmap, i, name, buffer, size);
		// Only -EOPNOTSUPP falls through to the file system's handler; a value or any other error
		// is final.
		if (ret != -EOPNOTSUPP)
			return ret;
	}
	return vfs_getxattr_nocheck(d, i, name, buffer, size);
}

int vfs_setxattr(mnt_idmap *idmap, dentry *d, const char *name, const void *value, size_t size,
		 int flags)
{
	inode *i = d_inode(d);
	// Conversion may replace this pointer with a new buffer, while value stays the caller's. The
	// comparison at the end frees only the replacement.
	const void *converted = value;
	if (!strcmp(name, XATTR_NAME_CAPS)) {
		int len = commoncap_convert_nscap(idmap, d, &converted, size);
		if (len < 0)
			return len;
		size = size_t(len);
	}
	down_write(&i->i_rwsem);
	int err = xattr_access_check(idmap, i, name, PERM_WRITE);
	if (!err)
		err = commoncap_inode_setxattr(d, name);
	if (!err)
		err = xattr_try_break_delegation(i);
	if (!err)
		err = xattr_set_and_notify(idmap, d, name, converted, size, flags);
	up_write(&i->i_rwsem);
	if (converted != value)
		kfree(converted);
	return err;
}

int vfs_removexattr(mnt_idmap *idmap, dentry *d, const char *name)
{
	inode *i = d_inode(d);
	down_write(&i->i_rwsem);
	int err = xattr_access_check(idmap, i, name, PERM_WRITE);
	if (!err)
		err = commoncap_inode_removexattr(idmap, d, name);
	if (!err)
		err = xattr_try_break_delegation(i);
	if (!err)
		err = vfs_removexattr_nocheck(idmap, d, name);
	if (!err)
		xattr_changed(d);
	up_write(&i->i_rwsem);
	return err;
}

// *buffer must be null or come from kmalloc, as it is freed when too small. The caller owns
// whatever it holds afterwards, even on an error from the second get. "security." names go
// straight to the handler here, without the capability layer's conversion.
ssize_t xattr_get_alloc(mnt_idmap *idmap, dentry *d, const char *name, char **buffer,
			size_t buffer_size, u32 gfp)
{
	inode *i = d_inode(d);
	int err = xattr_access_check(idmap, i, name, PERM_READ);
	if (err)
		return err;
	const char *suffix = name;
	const xattr_prefix_handler *h = xattr_handler_resolve(i, &suffix);
	if (is_error_ptr(h))
		return ptr_error(h);
	if (!h->get)
		return -EOPNOTSUPP;
	int len = h->get(h, d, i, suffix, nullptr, 0);
	if (len < 0)
		return len;
	if (!*buffer || buffer_size < size_t(len)) {
		// The extra zeroed byte leaves a terminator after the value: a 10-byte value gets 11
		// bytes.
		char *grown = static_cast<char *>(kzalloc(size_t(len) + 1, gfp_mask(gfp)));
		if (!grown)
			return -ENOMEM;
		kfree(*buffer);
		*buffer = grown;
	}
	return h->get(h, d, i, suffix, *buffer, size_t(len));
}

ssize_t vfs_listxattr(dentry *d, char *buffer, size_t size)
{
	inode *i = d_inode(d);
	if (!i->ops->listxattr)
		return 0;
	return i->ops->listxattr(d, buffer, size);
}

// Lists the handlers that have a full name; a prefix alone names no attribute. A null buffer only
// counts. Names of 5 and 7 characters need 6 + 8 = 14 bytes with their terminators; with size 10
// the first is copied and the second gives -ERANGE.
ssize_t generic_listxattr(dentry *d, char *buffer, size_t size)
{
	size_t total = 0;
	const xattr_prefix_handler *const *handlers = d->sb->xattr_handlers;
	for (; handlers && *handlers; handlers++) {
		const xattr_prefix_handler *h = *handlers;
		if (h->prefix || (h->list && !h->list(d)))
			continue;
		size_t len = strlen(h->name) + 1;
		if (buffer) {
			// total never exceeds size while a buffer is given, so the subtraction cannot wrap.
			if (size - total < len)
				return -ERANGE;
			memcpy(buffer + total, h->name, len);
		}
		total += len;
	}
	return ssize_t(total);
}
}
