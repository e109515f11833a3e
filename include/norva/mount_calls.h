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
[[nodiscard]] int mount_finish_automount(vfsmount *m, const path *where);
/* Puts a mount on an expiry list (a file system's own list of mounts it may expire). */
void mnt_set_expiry(vfsmount *m, list_head *list);
/*
 * Marks each mount of the list; one already marked and still unused since
 * (a put clears the mark) is unmounted. So a mount goes at the second pass.
 */
void mark_mounts_for_expiry(list_head *list);
/*
 * Whether a new mount of sb would show a less privileged namespace more
 * than it sees already: without a mount of the same type shown whole and
 * no more writable; else the new flags take over that mount's locks.
 */
[[nodiscard]] bool mount_too_revealing(const struct super_block *sb, u32 *new_mnt_flags);
/*
 * Warns once per super block, for a writable mount, when its timestamps
 * end within 30 years: "mounted" for a new mount, "remounted" else.
 */
void mount_timestamp_warn(vfsmount *m);
/* Call 21: new mounts, remounts, binds, moves and propagation changes. */
[[nodiscard]] long mount_call(const char *dev_name, const char *dir_name, const char *type,
			      unsigned long flags, const void *data);
/* The "[fscontext]" descriptor's operations: fsmount finds its context by them. */
extern const struct file_ops fscontext_fops;
/* Calls 430, 433 and 431: open a context for a type, pick one of a mounted tree, configure. */
[[nodiscard]] long fs_context_open_call(const char *type_name, unsigned flags);
[[nodiscard]] long fs_context_pick_call(int dirfd, const char *path, unsigned flags);
[[nodiscard]] long fs_context_configure_call(int fd, unsigned cmd, const char *key,
					     const void *value, int aux);
/* Calls 428, 432, 429 and 442: detached trees, attaching them, mount attributes. */
[[nodiscard]] long open_tree_call(int dfd, const char *path, unsigned flags);
[[nodiscard]] long fsmount_call(int fd, unsigned flags, unsigned attr_flags);
[[nodiscard]] long move_mount_call(int from_dfd, const char *from_name, int to_dfd,
				   const char *to_name, unsigned flags);
[[nodiscard]] long mount_setattr_call(int dfd, const char *path, unsigned flags, const void *attr,
				      size_t size);
/* Call 467: open_tree, then the attribute record applied to the new file's mount. */
[[nodiscard]] long open_tree_attr_call(int dfd, const char *path, unsigned flags, const void *attr,
				       size_t size);
/* The last reference of a file made for a detached tree: the tree goes unless attached since. */
void mount_detached_file_release(vfsmount *m);
/* Calls 457 and 458: one mount's record with its strings; the ids of the mounts below one. */
[[nodiscard]] long statmount_call(const void *req, void *buf, size_t bufsize, unsigned flags);
[[nodiscard]] long listmount_call(const void *req, u64 *ids, size_t count, unsigned flags);
/* Calls 22, 52 and 203. */
[[nodiscard]] long umount_call(const char *target);
[[nodiscard]] long umount2_call(const char *target, int flags);
[[nodiscard]] long pivot_root_call(const char *new_root, const char *put_old);
/* Start-up of the initial namespace, after the mount caches (steps 2 to 10). */
void mount_init(void);
}
