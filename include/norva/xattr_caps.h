/*
 * The capability layer's part in extended attributes: the file-capability
 * attribute's conversion before it is stored (checked against the caller's
 * capability over the inode), its presentation to a reader, its removal by
 * a write, and the checks before setting or removing a "security."
 * attribute.
 */
#pragma once

#include <norva/types.h>
#include <norva/uidgid.h>

struct dentry;
struct inode;
struct mnt_idmap;

/* Revisions and sizes of the stored file-capability value. */
constexpr u32 VFS_CAP_REVISION_MASK = 0xff000000u;
constexpr u32 VFS_CAP_FLAGS_EFFECTIVE = 0x1u;
constexpr u32 VFS_CAP_REVISION_2 = 0x02000000u;
constexpr u32 VFS_CAP_REVISION_3 = 0x03000000u;
constexpr size_t XATTR_CAPS_SZ_2 = 20;
constexpr size_t XATTR_CAPS_SZ_3 = 24;

/* A file's capabilities as an execution applies them. */
struct file_caps_decoded {
	u32 magic_etc; /* revision and the effective flag */
	kuid_t rootid;
	u64 permitted;
	u64 inheritable;
};

extern "C" {
/* The file's stored capabilities: 0, -ENODATA (none, or for a foreign root), -EINVAL. */
[[nodiscard]] int commoncap_read_file_caps(mnt_idmap *idmap, dentry *d, file_caps_decoded *out);
/* "no_file_caps": executions ignore file capabilities. */
int commoncap_no_file_caps_option(char *value);
/* The size to store (the value may be replaced by a new buffer in *value), or an error. */
[[nodiscard]] int commoncap_convert_nscap(mnt_idmap *idmap, dentry *d, const void **value,
					  size_t size);
[[nodiscard]] int commoncap_inode_setxattr(dentry *d, const char *name);
/* 1 when the file carries a non-empty file-capability value a write must remove, else 0. */
[[nodiscard]] int commoncap_inode_need_killpriv(dentry *d);
/* Removes that value; a file system without attributes counts as success. */
[[nodiscard]] int commoncap_inode_killpriv(mnt_idmap *idmap, dentry *d);
/*
 * The file-capability value ("capability", the name after "security.") as
 * the caller's namespace sees it: its size, with a copy in a new *buffer
 * when alloc; -EOVERFLOW when the value's root uid is not visible there.
 */
[[nodiscard]] int commoncap_inode_getsecurity(mnt_idmap *idmap, inode *i, const char *name,
					      void **buffer, bool alloc);
[[nodiscard]] int commoncap_inode_removexattr(mnt_idmap *idmap, dentry *d, const char *name);
}
