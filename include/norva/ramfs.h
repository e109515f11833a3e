/*
 * ramfs: files that exist only as pages of the page cache, with no backing
 * store, no size limit and no writeback. Each mount is a new instance; the
 * boot root file system "rootfs" is one too.
 */
#pragma once

#include <norva/types.h>

struct fs_context;
struct fs_type;
struct inode;
struct super_block;

#define RAMFS_MAGIC        0x858458f6u
#define RAMFS_DEFAULT_MODE 0755u

extern "C" {
extern fs_type ramfs_fs_type;
/* The boot root file system, of the ramfs or the tmpfs kind. */
extern fs_type rootfs_fs_type;
/* The root's context set-up and release, of the kind rootfs_kind_choose picked. */
[[nodiscard]] int rootfs_init_fs_context(fs_context *fc);
void rootfs_kill_sb(super_block *sb);
[[nodiscard]] int ramfs_init_fs_context(fs_context *fc);
void ramfs_kill_sb(super_block *sb);
/* A new inode of the given mode under dir (or none), or null when none could be allocated. */
inode *ramfs_make_inode(super_block *sb, const inode *dir, unsigned mode, u32 dev);
/* The fs-level call that registers "ramfs". */
int ramfs_register(void);
}
