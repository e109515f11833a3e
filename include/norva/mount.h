/*
 * Mounts, least form: the public part of a mount that the permission
 * checks read (its root, super block, flags and id mapping) and the path
 * that names a dentry through a mount. The mount tree comes with the mount
 * code.
 */
#pragma once

#include <norva/types.h>

struct dentry;
struct mnt_idmap;
struct super_block;

/* Mount flags. */
#define MNT_F_NOSUID 0x1u
#define MNT_F_NODEV  0x2u
#define MNT_F_NOEXEC 0x4u

struct vfsmount {
	dentry *root;
	super_block *sb;
	u32 flags;
	mnt_idmap *idmap;
};

struct path {
	vfsmount *mnt;
	dentry *dentry;
};
