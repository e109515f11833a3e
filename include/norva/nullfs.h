/*
 * The two internal file systems start-up mounts from their type records:
 * nullfs, an empty read-only root with a null file that reads as empty and
 * swallows writes, and failfs, whose root refuses everything.
 */
#pragma once

#include <norva/mount.h>
#include <norva/types.h>

struct fs_type;
struct super_block;

/* The descriptor value naming the failfs root in the calls that change directory or root. */
#define FD_FAILFS_ROOT (-10004)

#define NULLFS_MAGIC 0x4e554c4cu
#define FAILFS_MAGIC 0x4641494cu

extern "C" {
extern fs_type nullfs_fs_type;
extern fs_type failfs_fs_type;
/* Kept by start-up: the private read-only nullfs mount and the null-file stand-in. */
extern vfsmount *nullfs_private_mount;
extern vfsmount *nullfs_file_substitute;

/* A new dentry holding the null file of a nullfs super block, or -ENOMEM. */
dentry *nullfs_make_null_file(super_block *sb);
/* Start-up: mounts failfs internally and keeps its root (panics on failure). */
void failfs_boot_init(void);
void failfs_root_path_get(path *out);
bool failfs_is_root(const vfsmount *m);
[[nodiscard]] int failfs_set_pwd(void);
}
