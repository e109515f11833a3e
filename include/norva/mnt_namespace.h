/*
 * Mount namespaces, least form: one mount tree with its root, its mount
 * counts for the "mount-max" limit and its event counter; the initial
 * namespace (id 8) is never freed.
 */
#pragma once

#include <norva/types.h>

struct mount;
struct user_namespace;

struct mnt_namespace {
	int count;
	u64 ns_id;
	mount *root;
	user_namespace *user_ns;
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

extern "C" {
extern mnt_namespace init_mnt_ns;
/* "mount-max": the most mounts one namespace may hold. */
extern unsigned sysctl_mount_max;
/* Reserves room in ns for the tree at top: 0, or -ENOSPC past "mount-max". */
[[nodiscard]] int mount_count_check(mnt_namespace *ns, mount *top);
/* The mount after p in tree order below root, or null. */
mount *mount_tree_next(mount *p, mount *root);
}
