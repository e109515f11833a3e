/*
 * Name resolution: the walk flags and the single-name lookups kernel code
 * uses on a directory it already holds.
 */
#pragma once

#include <norva/pathname.h>
#include <norva/types.h>

struct dentry;
struct hashed_name;
struct mnt_idmap;

/* Walk flags (WALK_EMPTY is with the path-name buffers). */
#define WALK_FOLLOW        0x1u
#define WALK_DIRECTORY     0x2u
#define WALK_AUTOMOUNT     0x4u
#define WALK_LINKAT_EMPTY  0x10u
#define WALK_DOWN          0x20u
#define WALK_MOUNTPOINT    0x40u
#define WALK_REVAL         0x80u
#define WALK_RCU           0x100u
#define WALK_CACHED        0x200u
#define WALK_PARENT        0x400u
#define WALK_OPEN          0x10000u
#define WALK_CREATE        0x20000u
#define WALK_EXCL          0x40000u
#define WALK_RENAME_TARGET 0x80000u
#define WALK_NO_SYMLINKS   0x1000000u
#define WALK_NO_MAGICLINKS 0x2000000u
#define WALK_NO_XDEV       0x4000000u
#define WALK_BENEATH       0x8000000u
#define WALK_IN_ROOT       0x10000000u

extern "C" {
[[nodiscard]] int lookup_name_check(hashed_name *name, dentry *parent);
[[nodiscard]] int lookup_name_check_perm(mnt_idmap *idmap, hashed_name *name, dentry *parent);
dentry *lookup_in_dcache(const hashed_name *name, dentry *parent, unsigned flags);
/*
 * What a cached, referenced dentry's revalidation answer (>0 valid, 0
 * invalid, <0 an error) leaves: d itself, or null once it is invalidated,
 * or the error; the reference goes unless d is returned.
 */
dentry *dentry_revalidated(dentry *d, int valid);
/* The parent inode's lock is held (shared or exclusive) by the caller. */
dentry *lookup_slow_locked(const hashed_name *name, dentry *parent, unsigned flags);
dentry *lookup_one_exclusive(const hashed_name *name, dentry *parent, unsigned flags);
dentry *try_lookup_noperm(hashed_name *name, dentry *parent);
dentry *lookup_noperm(hashed_name *name, dentry *parent);
dentry *lookup_one(mnt_idmap *idmap, hashed_name *name, dentry *parent);
dentry *lookup_noperm_unlocked(hashed_name *name, dentry *parent);
dentry *lookup_one_unlocked(mnt_idmap *idmap, hashed_name *name, dentry *parent);
dentry *lookup_noperm_positive_unlocked(hashed_name *name, dentry *parent);
dentry *lookup_one_positive_unlocked(mnt_idmap *idmap, hashed_name *name, dentry *parent);
/* As the positive lookup, but a fatal signal while waiting for the directory gives -EINTR. */
dentry *lookup_one_positive_killable(mnt_idmap *idmap, hashed_name *name, dentry *parent);
}

/* Whole-path lookups. */
#include <norva/mount.h>

/* The descriptor value that starts a walk at the working directory. */
#define WALK_AT_CWD (-100)
/* Links one walk follows at most. */
#define WALK_MAX_LINKS 40

/* What the last component of a walk was. */
enum walk_component_kind { COMP_NORMAL = 0, COMP_ROOT = 1, COMP_DOT = 2, COMP_DOTDOT = 3 };

extern "C" {
/*
 * A path name resolved from dirfd (or from root, when given, which then
 * also bounds ".."): the result is referenced in *out. Tried lock-free,
 * then with references, then revalidating after a stale answer.
 */
[[nodiscard]] int path_lookup_by_name(int dirfd, pathname *name, unsigned flags, path *out,
				      const path *root);
/* The parent of the last component, referenced, and that component unresolved. */
[[nodiscard]] int path_parent_lookup_by_name(int dirfd, pathname *name, unsigned flags, path *out,
					     hashed_name *last, int *kind);
[[nodiscard]] int kern_path(const char *name, unsigned flags, path *out);
[[nodiscard]] int vfs_path_lookup(dentry *d, vfsmount *m, const char *name, unsigned flags,
				  path *out);
/* A user path name (WALK_EMPTY allows an empty one) resolved from dirfd. */
[[nodiscard]] int user_path_at(int dirfd, const char *user_name, unsigned flags, path *out);
/*
 * Crosses every mount and managed dentry at *p as a walk with these flags
 * would; *p stays referenced wherever it ends, also on an error.
 */
[[nodiscard]] int path_cross_mounts(path *p, unsigned flags);
/*
 * From the pseudo-terminal multiplexer node at *p to the "pts" directory
 * beside it (crossing what is mounted there); *p stays referenced.
 */
[[nodiscard]] int path_to_pts(path *p);
/*
 * Called from a get_link operation: the running walk goes on at *p (the
 * caller keeps its own references) and the link body is taken as empty.
 */
[[nodiscard]] int lookup_jump_to_path(const path *p);
/* Up to the mount point of the path's mount, or down into the mount on it: 1 moved, 0 not. */
int follow_up(path *p);
int follow_down_one(path *p);
}
