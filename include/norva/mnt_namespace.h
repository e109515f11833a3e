/*
 * Mount namespaces: one mount tree with its root, its members ordered by
 * unique mount id, its mount counts for the "mount-max" limit, its event
 * counter with the poll queue the mount tables wait on, and its owner.
 * The initial namespace (id 8) is never freed. Anonymous namespaces hold
 * the detached trees behind descriptors and are never entered.
 */
#pragma once

#include <norva/nsproxy.h>
#include <norva/rbtree.h>
#include <norva/types.h>
#include <norva/wait.h>

struct dentry;
struct mount;
struct path;
struct task_fs_state;
struct ucounts;
struct user_namespace;
struct vfsmount;

struct mnt_namespace {
	namespace_common ns;
	mount *root;
	/* The members, keyed by unique mount id. */
	rbtree_root mounts;
	user_namespace *user_ns;
	ucounts *ucounts_ref;
	waitqueue_head poll;
	/* For an anonymous namespace: the id of the namespace it was made from (0: none). */
	u64 origin_id;
	u64 event;
	u32 nr_mounts;
	u32 pending_mounts;
	int passive;
	bool anon;
	/* Change-notification marks on the namespace and their interest. */
	struct fsnotify_mark_connector *notify_marks;
	u32 notify_mask;
};

/* The id of the initial mount namespace; ids up to it are never freed. */
constexpr u64 MNT_NS_INIT_ID = 8;
/* The inode number of every anonymous namespace. */
constexpr u32 MNT_NS_ANON_INUM = 0xeffffff7u;
/* Creation flags: a new mount namespace; one holding only a copy of the root mount. */
constexpr u64 MNT_NS_CLONE_FLAG = 0x20000;
constexpr u64 MNT_NS_CLONE_EMPTY = 0x2000000000ull;

extern "C" {
extern mnt_namespace init_mnt_ns;
extern const namespace_operations mnt_ns_operations;
/* The mount tables of /proc/<pid>. */
extern const struct file_ops proc_mounts_fops, proc_mountinfo_fops, proc_mountstats_fops;
/* "mount-max": the most mounts one namespace may hold. */
extern unsigned sysctl_mount_max;
/* Reserves room in ns for the tree at top: 0, or -ENOSPC past "mount-max". */
[[nodiscard]] int mount_count_check(mnt_namespace *ns, mount *top);
/* The mount after p in tree order below root, or null. */
mount *mount_tree_next(mount *p, mount *root);

/* A new empty namespace owned by user_ns (anonymous or not), or an error pointer. */
[[nodiscard]] mnt_namespace *alloc_mount_namespace(user_namespace *user_ns, bool anon);
void mnt_namespace_get(mnt_namespace *ns);
/* Drops a reference; the last one removes the whole tree. */
void mnt_namespace_put(mnt_namespace *ns);
/*
 * The dentry at name below a fresh mount's root (the caller's reference to
 * the mount goes with it), with an active reference on its super block and
 * the umount lock held for writing; an error pointer on failure.
 */
[[nodiscard]] dentry *mount_subtree(vfsmount *m, const char *name);
/*
 * The namespace for a new task or an unshare: old (referenced) without
 * MNT_NS_CLONE_FLAG, else a copy of its tree, fs's root and working
 * directory moved onto the copies; or an error pointer.
 */
[[nodiscard]] mnt_namespace *copy_mount_namespace(u64 flags, mnt_namespace *old,
						  user_namespace *user_ns, task_fs_state *fs);
/* The member of ns with the lowest unique id at or above id, or null. */
mount *mount_ns_find_from(mnt_namespace *ns, u64 id);
/* The member after m in id order, or null. */
mount *mount_ns_member_next(mount *m);
/* Joins m to ns's member tree; leaves it. */
void mount_ns_add(mnt_namespace *ns, mount *m);
void mount_ns_remove(mount *m);
/* Counts a change of ns: a new global event value and a wake-up of its poll queue. */
void mount_ns_event(mnt_namespace *ns);
/* Whether the caller's root is not the top of its namespace's root mount stack. */
bool current_is_chrooted(void);
/* The next (or previous) namespace the caller administers, referenced; or an error pointer. */
[[nodiscard]] mnt_namespace *mount_ns_next_visible(mnt_namespace *ns, bool previous);
}
