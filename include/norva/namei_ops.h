/*
 * Directory-entry operations: the vfs_* calls file systems and kernel code
 * make with a locked parent, the helpers that find and lock parents, and
 * the name-based bodies of the mknod, mkdir, rmdir, unlink, symlink, link
 * and rename calls.
 */
#pragma once

#include <norva/types.h>

struct dentry;
struct hashed_name;
struct inode;
struct mnt_idmap;
struct path;
struct pathname;

/* "at" flags of the name calls. */
#define AT_REMOVEDIR      0x200u
#define AT_SYMLINK_FOLLOW 0x400u
/* Inode flag: kernel-internal directory that rmdir refuses. */
#define INODE_F_KERNEL_INTERNAL 0x20000u

/* Both sides of a rename, filled by the rename helpers and consumed by vfs_rename. */
struct rename_request {
	mnt_idmap *old_idmap;
	dentry *old_parent;
	dentry *old_dentry;
	dentry *new_parent;
	dentry *new_dentry;
	inode **delegated;
	u32 flags;
};

extern "C" {
/* The mode of a new inode: permission bits within perm_mask less the umask, plus type. */
unsigned new_inode_mode(const inode *dir, unsigned mode, unsigned perm_mask, unsigned type);
bool is_namespace_mountpoint(const dentry *d);
void dentry_mark_unmountable(dentry *d);

dentry *dirop_start(dentry *parent, const hashed_name *name, unsigned flags, bool killable);
void end_dirop(dentry *d);
dentry *name_create_start(int dirfd, pathname *name, path *out, unsigned flags);
void path_create_done(path *p, dentry *d);

[[nodiscard]] int vfs_create(mnt_idmap *idmap, dentry *d, unsigned mode, inode **delegated);
[[nodiscard]] int vfs_mknod(mnt_idmap *idmap, inode *dir, dentry *d, unsigned mode, u32 dev,
			    inode **delegated);
/* The new dentry (or the given one), or an error after releasing it and the parent's lock. */
[[nodiscard]] dentry *vfs_mkdir(mnt_idmap *idmap, inode *dir, dentry *d, unsigned mode,
				inode **delegated);
[[nodiscard]] int vfs_symlink(mnt_idmap *idmap, inode *dir, dentry *d, const char *body,
			      inode **delegated);
[[nodiscard]] int vfs_link(dentry *old, mnt_idmap *idmap, inode *dir, dentry *d, inode **delegated);
[[nodiscard]] int vfs_unlink(mnt_idmap *idmap, inode *dir, dentry *d, inode **delegated);
[[nodiscard]] int vfs_rmdir(mnt_idmap *idmap, inode *dir, dentry *d, inode **delegated);
[[nodiscard]] int vfs_rename(rename_request *rq);

/* Rename locking: the trap (a child of one parent on the way to the other), null or -EXDEV. */
dentry *rename_dirs_lock(dentry *p1, dentry *p2);
void rename_dirs_unlock(dentry *p1, dentry *p2);
[[nodiscard]] int rename_start_names(rename_request *rq, unsigned flags,
				     const hashed_name *old_name, const hashed_name *new_name);
void end_renaming(rename_request *rq);

[[nodiscard]] int mknod_at(int dirfd, pathname *name, unsigned mode, u32 dev);
[[nodiscard]] int mkdir_at(int dirfd, pathname *name, unsigned mode);
[[nodiscard]] int rmdir_at(int dirfd, pathname *name);
[[nodiscard]] int unlink_at(int dirfd, pathname *name);
[[nodiscard]] int symlink_at(pathname *target, int dirfd, pathname *name);
[[nodiscard]] int link_at(int old_dirfd, pathname *old_name, int new_dirfd, pathname *new_name,
			  unsigned flags);
[[nodiscard]] int rename_at(int old_dirfd, pathname *old_name, int new_dirfd, pathname *new_name,
			    unsigned flags);

long mknod_call(const char *name, unsigned mode, unsigned dev);
long mknodat_call(int dirfd, const char *name, unsigned mode, unsigned dev);
long mkdir_call(const char *name, unsigned mode);
long mkdirat_call(int dirfd, const char *name, unsigned mode);
long rmdir_call(const char *name);
long unlink_call(const char *name);
long unlinkat_call(int dirfd, const char *name, unsigned flags);
long symlink_call(const char *target, const char *name);
long symlinkat_call(const char *target, int dirfd, const char *name);
long link_call(const char *old_name, const char *new_name);
long linkat_call(int old_dirfd, const char *old_name, int new_dirfd, const char *new_name,
		 unsigned flags);
long rename_call(const char *old_name, const char *new_name);
long renameat_call(int old_dirfd, const char *old_name, int new_dirfd, const char *new_name);
long renameat2_call(int old_dirfd, const char *old_name, int new_dirfd, const char *new_name,
		    unsigned flags);
}
