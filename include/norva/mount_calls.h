/*
 * Mounting and unmounting by request: the bodies of the mount and umount
 * calls that boot code and the system calls share, and the copy of one
 * mount.
 */
#pragma once

#include <norva/list.h>
#include <norva/types.h>

struct dentry;
struct mount;
struct path;
struct vfsmount;

/* Clone flag: a private copy, without propagation links. */
#define MOUNT_CLONE_PRIVATE 0x10u
/* Unmount flags: forced, detached (lazy), expiring; do not follow a final symbolic link. */
#define UMOUNT_FORCE    0x1u
#define UMOUNT_DETACH   0x2u
#define UMOUNT_EXPIRE   0x4u
#define UMOUNT_NOFOLLOW 0x8u

extern "C" {
/* A copy of one mount bound to root (referenced once), or an error pointer. */
[[nodiscard]] vfsmount *mount_clone(vfsmount *old, dentry *root, unsigned flags);
/*
 * A private internal copy of p's mount rooted at p's dentry, for file
 * systems stacked on it: -EINVAL for an unbindable mount, one outside the
 * caller's namespace (but the root of an anonymous one) or one with a
 * locked mount at or below the dentry; -EPERM without the capability.
 */
[[nodiscard]] vfsmount *clone_private_mount(const path *p);
/* Attaches m at where in where's namespace, which takes the caller's reference. */
[[nodiscard]] int mount_graft_at(mount *m, const path *where);
[[nodiscard]] int mount_at_path(const char *source, const path *where, const char *type, u32 flags,
				void *data);
/*
 * Unmounts the mount whose root p names, taking over p's references: an
 * idle mount (-EBUSY while it has children or other users), or with
 * UMOUNT_DETACH the whole tree at once, lazily. With UMOUNT_EXPIRE the
 * first call marks the mount and fails with -EAGAIN; p is dropped without
 * clearing that mark (a plain mntput clears it), so a second call unmounts.
 */
[[nodiscard]] int unmount_at_path(const path *p, unsigned flags);
/*
 * Attaches what a dentry's automount operation gave (its reference goes to
 * the tree) at where; a null answer, or a mount already there, means
 * another task mounted it first.
 */
[[nodiscard]] int automount_finish(vfsmount *m, const path *where);
/* Puts a mount on an expiry list (a file system's own list of mounts it may expire). */
void mnt_set_expiry(vfsmount *m, list_head *list);
/*
 * Marks each mount of the list; one already marked and still unused since
 * (a put clears the mark) is unmounted. So a mount goes at the second pass.
 */
void mark_mounts_for_expiry(list_head *list);
/* Call 21: a new mount of a named type (remounts, binds and moves wait). */
[[nodiscard]] long mount_call(const char *dev_name, const char *dir_name, const char *type,
			      unsigned long flags, const void *data);
/* Start-up of the initial namespace, after the mount caches (steps 2 to 10). */
void mount_init(void);
}
