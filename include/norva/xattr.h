/*
 * Extended attributes: named byte strings on an inode, grouped into
 * namespaces by prefix. The VFS checks access per namespace and routes each
 * name to the file system's handler for its prefix; the super block holds
 * the handlers as a null-terminated array.
 */
#pragma once

#include <norva/types.h>

/* Declares three levels of attribute access: calls that take a path or descriptor, functions that
   take a dentry, and the callbacks a handler supplies. A full name such as "user.foo" is resolved
   to a handler and cut down to the suffix "foo", which is the form get and set receive. The dentry
   functions for get, set and remove come in a plain and a _nocheck form, and the plain get also
   needs the mount's idmap. */
struct dentry;
struct inode;
struct mnt_idmap;

/* Counts the characters of a name without its null byte, so a buffer for the longest name needs
   256 bytes. */
constexpr size_t xattr_name_max = 255;
constexpr size_t xattr_size_max = 0x10000;
constexpr size_t xattr_list_max = 0x10000;

/* The dot belongs to the prefix: "security." is 9 characters and sizeof gives 10, so a length
   taken with sizeof must drop the null byte. */
#define XATTR_SECURITY_PREFIX        "security."
#define XATTR_SYSTEM_PREFIX          "system."
#define XATTR_TRUSTED_PREFIX         "trusted."
#define XATTR_USER_PREFIX            "user."
#define XATTR_NAME_CAPS              "security.capability"
#define XATTR_NAME_POSIX_ACL_ACCESS  "system.posix_acl_access"
#define XATTR_NAME_POSIX_ACL_DEFAULT "system.posix_acl_default"

struct xattr_prefix_handler {
	/* Exactly one of the two is set. */
	const char *name;
	const char *prefix;
	u32 flags;
	bool (*list)(dentry *d);
	/* The handler is passed back to its own callback, so one function can serve several handlers
	   and tell them apart by h->flags or h->prefix. */
	int (*get)(const xattr_prefix_handler *h, dentry *d, inode *i, const char *suffix,
		   void *buffer, size_t size);
	/* The flags argument belongs to this one call and is separate from h->flags, which is fixed
	   per handler. */
	int (*set)(const xattr_prefix_handler *h, mnt_idmap *idmap, dentry *d, inode *i,
		   const char *suffix, const void *value, size_t size, int flags);
};

extern "C" {
/* The handler for *name (moved past the prefix), or an error pointer. */
const xattr_prefix_handler *xattr_handler_resolve(inode *i, const char **name);
/* Needs the handler because a suffix alone is ambiguous: "foo" may stand for "user.foo" or
   "trusted.foo". */
const char *xattr_full_name(const xattr_prefix_handler *h, const char *suffix);

[[nodiscard]] ssize_t vfs_getxattr_nocheck(dentry *d, inode *i, const char *name, void *buffer,
					   size_t size);
[[nodiscard]] int vfs_setxattr_nocheck(mnt_idmap *idmap, dentry *d, inode *i, const char *name,
				       const void *value, size_t size, int flags);
[[nodiscard]] int vfs_removexattr_nocheck(mnt_idmap *idmap, dentry *d, const char *name);
[[nodiscard]] int xattr_set_and_notify(mnt_idmap *idmap, dentry *d, const char *name,
				       const void *value, size_t size, int flags);

[[nodiscard]] int xattr_access_check(mnt_idmap *idmap, inode *i, const char *name, int mask);
[[nodiscard]] ssize_t vfs_getxattr(mnt_idmap *idmap, dentry *d, const char *name, void *buffer,
				   size_t size);
[[nodiscard]] int vfs_setxattr(mnt_idmap *idmap, dentry *d, const char *name, const void *value,
			       size_t size, int flags);
[[nodiscard]] int vfs_removexattr(mnt_idmap *idmap, dentry *d, const char *name);
/* The buffer goes in by address so the call can replace it, while buffer_size goes in by value, so
   a new capacity is not reported through it. */
[[nodiscard]] ssize_t xattr_get_alloc(mnt_idmap *idmap, dentry *d, const char *name, char **buffer,
				      size_t buffer_size, u32 gfp);
[[nodiscard]] ssize_t vfs_listxattr(dentry *d, char *buffer, size_t size);
[[nodiscard]] ssize_t generic_listxattr(dentry *d, char *buffer, size_t size);

/* Calls 209-220 and 463-466. */
long setxattr_call(const char *path, const char *name, const void *value, size_t size, int flags);
long lsetxattr_call(const char *path, const char *name, const void *value, size_t size, int flags);
long fsetxattr_call(int fd, const char *name, const void *value, size_t size, int flags);
/* A size of 0 asks only for the value's length, which lets the caller size its buffer first. */
long getxattr_call(const char *path, const char *name, void *value, size_t size);
long lgetxattr_call(const char *path, const char *name, void *value, size_t size);
long fgetxattr_call(int fd, const char *name, void *value, size_t size);
long listxattr_call(const char *path, char *list, size_t size);
long llistxattr_call(const char *path, char *list, size_t size);
long flistxattr_call(int fd, char *list, size_t size);
long removexattr_call(const char *path, const char *name);
long lremovexattr_call(const char *path, const char *name);
long fremovexattr_call(int fd, const char *name);
/* The value, its size and the set flags have no parameters here and travel in the args structure,
   with args_size giving that structure's size, not the value's. */
long setxattrat_call(int dirfd, const char *path, unsigned at_flags, const char *name,
		     const void *args, size_t args_size);
long getxattrat_call(int dirfd, const char *path, unsigned at_flags, const char *name, void *args,
		     size_t args_size);
long listxattrat_call(int dirfd, const char *path, unsigned at_flags, char *list, size_t size);
long removexattrat_call(int dirfd, const char *path, unsigned at_flags, const char *name);
}
