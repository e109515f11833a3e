/*
 * The capability layer's part in extended attributes: the file-capability
 * attribute's conversion before it is stored (checked against the caller's
 * capability over the inode) and the checks before setting or removing a
 * "security." attribute.
 */
#pragma once

#include <norva/types.h>

struct dentry;
struct mnt_idmap;

/* Revisions and sizes of the stored file-capability value. */
constexpr u32 VFS_CAP_REVISION_MASK = 0xff000000u;
constexpr u32 VFS_CAP_FLAGS_EFFECTIVE = 0x1u;
constexpr u32 VFS_CAP_REVISION_2 = 0x02000000u;
constexpr u32 VFS_CAP_REVISION_3 = 0x03000000u;
constexpr size_t XATTR_CAPS_SZ_2 = 20;
constexpr size_t XATTR_CAPS_SZ_3 = 24;

extern "C" {
/* The size to store (the value may be replaced by a new buffer in *value), or an error. */
[[nodiscard]] int commoncap_convert_nscap(mnt_idmap *idmap, dentry *d, const void **value,
					  size_t size);
[[nodiscard]] int commoncap_inode_setxattr(dentry *d, const char *name);
[[nodiscard]] int commoncap_inode_removexattr(mnt_idmap *idmap, dentry *d, const char *name);
}
