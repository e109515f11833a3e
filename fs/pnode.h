/* Mount propagation between the mount files: the walks, group ids, copies and unmount help. */
#pragma once

#include <norva/list.h>
#include <norva/types.h>

#include "mount_internal.h"

struct dentry;
struct mount;
struct path;
struct vfsmount;

/* Propagation types in the mount call's encoding. */
constexpr u32 MS_PROP_UNBINDABLE = 0x20000;
constexpr u32 MS_PROP_PRIVATE = 0x40000;
constexpr u32 MS_PROP_SLAVE = 0x80000;
constexpr u32 MS_PROP_SHARED = 0x100000;

/* Clone flags of propagation: make a slave of the source, make shared. */
constexpr unsigned MOUNT_CLONE_SLAVE = 0x2;
constexpr unsigned MOUNT_CLONE_SHARED = 0x8;

/* The working marks of the propagation walks. */
constexpr u8 MOUNT_PROP_MARK = 0x4;
constexpr u8 MOUNT_PROP_CANDIDATE = 0x8;

extern "C" {
/* The next mount of origin's propagation set after m, in propagation order; null at the end. */
mount *propagation_walk_next(mount *m, mount *origin);
mount *propagation_walk_skip_slaves(mount *m, mount *origin);
[[nodiscard]] int mount_group_id_alloc(mount *m);
/* Ids for every mount of the tree (or only top) without one: 0, or the error, none kept. */
[[nodiscard]] int mount_group_ids_alloc(mount *top, bool recursive);
/* Frees the ids of the tree's mounts (up to stop) that have one but are not shared. */
void mount_group_ids_release(mount *top, mount *stop);
void mount_group_id_free(int id);
void propagation_type_apply(mount *m, u32 type);
/* Links a fresh copy into src's peer ring or slave list as the clone flags say. */
void propagation_link_copy(mount *copy, mount *src, unsigned flags);
/*
 * Copies of source for every peer and slave of dest that sees the mount
 * point mp, each on copies (through its list link) with its parent and
 * mount point set but not attached: 0 or the first error.
 */
[[nodiscard]] int propagation_copy_tree(mount *dest, dentry *mp, mount *source, list_head *copies)
    REQUIRES(mount_tree_sem);
mount *propagation_counterpart(mount *n, const mount *m);
/* Whether unmounting m, or a counterpart it propagates to, is refused for its users. */
bool propagation_busy_check(mount *m, int expected);
void propagation_umount_unlock(mount *m);
/*
 * Adds to removed (through their list links, marked as being removed) the
 * counterparts of the batch's mounts on peers and slaves that carry
 * nothing of their own.
 */
void propagation_umount_extend(list_head *batch, list_head *removed);
/* Takes every batch mount out of its peer group and master, handing its slaves on. */
void propagation_umount_prepare(list_head *batch);
bool propagation_covers_check(mount *from, mount *to, dentry *mp);
/* The id of the nearest master group with a peer in m's namespace seen from root; 0 when none. */
int mount_dominating_group(mount *m, const path *root);
/* m's propagation in the mount call's encoding. */
u32 vfsmount_to_propagation_flags(vfsmount *m);
}
