/*
 * Stable directory offsets and stashed dentries. An in-memory directory
 * gives each entry a fixed offset (3 to 0x7FFFFFFE) that survives the
 * removal of others, so that a listing resumes at the right entry; a
 * pseudo file system keeps the dentry of a kernel object in one slot of
 * the object, made anew after the dentry is pruned.
 */
#pragma once

#include <norva/maple_tree.h>
#include <norva/types.h>

struct dentry;
struct file;
struct file_ops;
struct inode;
struct path;
struct readdir_context;
struct vfsmount;

/* Offsets 0 and 1 are "." and "..", 2 a fresh listing's start; the end is this. */
#define OFFSET_DIR_FIRST 3u
#define OFFSET_DIR_LAST  0x7ffffffeu
#define OFFSET_DIR_END   0x7fffffffll

struct simple_offset_ctx {
	maple_tree tree;
	u32 next_offset;
};

/* What a pseudo file system of stashed dentries supplies (its super block's private info). */
struct stashed_dentry_ops {
	/* The dentry to use for a new one (none: stashed_dentry_install). */
	dentry *(*stash)(dentry **slot, dentry *d);
	void (*put_data)(void *data);
	int (*init_inode)(inode *i, void *data);
};

extern "C" {
extern const file_ops simple_offset_dir_file_ops;

void simple_offset_ctx_init(simple_offset_ctx *ctx);
/* 0, -EBUSY (the dentry has one), -ENOSPC (every offset taken) or -ENOMEM. */
[[nodiscard]] int simple_offset_assign(simple_offset_ctx *ctx, dentry *d);
void simple_offset_release(simple_offset_ctx *ctx, dentry *d);
/* A rename onto an existing entry: old takes over the new one's offset in new_dir. */
void simple_offset_move(inode *old_dir, dentry *old_d, inode *new_dir, dentry *new_d);
[[nodiscard]] int simple_offset_swap(inode *old_dir, dentry *old_d, inode *new_dir, dentry *new_d);
void simple_offset_ctx_destroy(simple_offset_ctx *ctx);
[[nodiscard]] s64 offset_dir_seek(file *f, s64 offset, int whence);
[[nodiscard]] int offset_dir_iterate(file *f, readdir_context *ctx);
/* The listing of a directory whose offsets are ctx's (offset_dir_iterate's body). */
[[nodiscard]] int offset_dir_iterate_ctx(simple_offset_ctx *octx, inode *dir, u64 parent_ino,
					 readdir_context *ctx);

dentry *stashed_dentry_try_get(dentry **slot);
dentry *stashed_dentry_install(dentry **slot, dentry *d);
[[nodiscard]] int stashed_dentry_path_get(dentry **slot, vfsmount *mnt, void *data, path *out);
void stashed_dentry_prune_slot(dentry *d);
}
