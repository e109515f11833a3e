/*
 * Mounts: the public part that other subsystems hold (root, super block,
 * flags, id mapping), the path that names a dentry through a mount, and
 * the mount record with its references, writers and ids.
 */
#pragma once

#include <norva/kernel.h>
#include <norva/list.h>
#include <norva/llist.h>
#include <norva/rbtree.h>
#include <norva/rcupdate.h>
#include <norva/task_work.h>
#include <norva/types.h>

struct dentry;
struct fs_context;
struct fs_type;
struct mnt_idmap;
struct mnt_namespace;
struct super_block;

/* Mount flags. */
#define MNT_F_NOSUID      0x1u
#define MNT_F_NODEV       0x2u
#define MNT_F_NOEXEC      0x4u
#define MNT_F_NOATIME     0x8u
#define MNT_F_NODIRATIME  0x10u
#define MNT_F_RELATIME    0x20u
#define MNT_F_READONLY    0x40u
#define MNT_F_NOSYMFOLLOW 0x80u
#define MNT_F_SHRINKABLE  0x100u
#define MNT_F_INTERNAL    0x4000u
#define MNT_F_LOCK_ATIME  0x40000u
#define MNT_F_LOCK_NOEXEC 0x80000u
#define MNT_F_LOCK_NOSUID 0x100000u
#define MNT_F_LOCK_NODEV  0x200000u
#define MNT_F_LOCK_RO     0x400000u
#define MNT_F_LOCKED      0x800000u
#define MNT_F_DOOMED      0x1000000u
#define MNT_F_SYNC_UMOUNT 0x2000000u
#define MNT_F_UMOUNT      0x8000000u
#define MNT_F_USER_MASK   0xffu
#define MNT_F_ATIME_MASK  0x38u
/* What survives a copy of flags to a new mount. */
#define MNT_F_COPY_MASK 0xf47fbfffu

/* The super-block flag of kernel-internal mounts. */
#define SB_F_KERNMOUNT 0x400000u

struct vfsmount {
	dentry *root;
	super_block *sb;
	u32 flags;
	mnt_idmap *idmap;
};

struct path {
	vfsmount *mnt;
	dentry *dentry;
};

/* The namespace value of internal kernel mounts, never in a namespace. */
#define MNT_NS_INTERNAL (reinterpret_cast<mnt_namespace *>(-22L))

/* One mount. Its writers' hold bit lives in the low bit of sb_back. */
struct mount {
	hash_list_node hash;
	mount *parent;
	dentry *mountpoint;
	vfsmount mnt;
	union {
		/* In a namespace: its tree node (a self link when in none). */
		rbtree_node ns_tree_node;
		/* Once doomed: the release's task work, or its link in the delayed releases. */
		task_work_entry release_work;
		llist_node release_link;
	};
	int count;
	int writers;
	list_head children;
	list_head child_link;
	mount *sb_next;
	uintptr_t sb_back;
	const char *devname;
	list_head list;
	list_head expire_link;
	/* Propagation: the peer ring, the mounts receiving from this one, and its master. */
	list_head share;
	list_head slaves;
	list_head slave_link;
	mount *master;
	mnt_namespace *ns;
	u8 propagation;
	int id;
	u64 unique_id;
	int group_id;
	int expiry_mark;
	hash_list_head pins;
	mount *overmount;
	rcu_callback rcu;
	/* Where it is attached, and its link among that point's users (or in the unmounted batch).
	 */
	struct mount_point_record *mp;
	list_head mp_link;
	/* Made with the mount so that a lazy unmount never allocates; null once the parent holds
	 * it. */
	struct mount_stuck_record *stuck_self;
	/* Records of lazily unmounted children left connected here. */
	list_head stuck_children;
	/* Change-notification marks on the mount and their interest. */
	struct fsnotify_mark_connector *notify_marks;
	u32 notify_mask;
};

extern "C" {
/* A path's references: its mount and its dentry. */
void path_get(const path *p);
void path_put(const path *p);
vfsmount *mntget(vfsmount *m);
void mntput(vfsmount *m);
[[nodiscard]] int mnt_get_write_access(vfsmount *m);
void mnt_put_write_access(vfsmount *m);
bool __mnt_is_readonly(const vfsmount *m);
/* Write access bracketed by the super block's first freeze level. */
[[nodiscard]] int mnt_want_write(vfsmount *m);
void mnt_drop_write(vfsmount *m);
/* The same for an open file: a file opened for writing holds write access already. */
[[nodiscard]] int mnt_want_write_file(struct file *f);
void mnt_drop_write_file(struct file *f);
/*
 * Readies a super block for a read-only switch: -EBUSY while an inode
 * awaits removal or a writable mount of it has writers; else writers are
 * refused from now on.
 */
[[nodiscard]] int super_prepare_readonly(super_block *sb);
/* Makes a mount read-only: -EBUSY, and still writable, while it has writers. */
[[nodiscard]] int mount_make_readonly(mount *m);
[[nodiscard]] vfsmount *vfs_create_mount(fs_context *fc);
[[nodiscard]] vfsmount *fc_mount(fs_context *fc);
[[nodiscard]] vfsmount *vfs_mount_type(fs_type *type, u32 sb_flags, const char *name, void *data);
[[nodiscard]] vfsmount *kern_mount_type(fs_type *type);
void kern_unmount(vfsmount *m);
void kern_unmount_array(vfsmount *mounts[], unsigned count);

/* The mount on path's dentry under path's mount, referenced; null when none. */
vfsmount *lookup_mnt(const path *p);
bool path_is_mountpoint(const path *p);
/* Whether anything is mounted under p's mount on p's dentry or a dentry below it. */
bool path_has_submounts(const path *p);
/* 1 when no mount of the tree at m is held beyond the tree (and, for m, one caller). */
[[nodiscard]] int may_umount_tree(vfsmount *m);
/* 1 unless m has children or is held beyond the tree and one caller. */
[[nodiscard]] int may_umount(vfsmount *m);
/*
 * Whether set-id bits count on m: not a no-set-id mount, in the caller's
 * namespace, and the caller's user namespace at or below its super block's.
 */
bool mount_may_suid(const vfsmount *m);
/* Whether a's dentry is reached from b by climbing parents and mount points. */
bool path_below_check(const path *a, const path *b);
/*
 * A mounted-on dentry goes away: each mount on it is removed with its tree
 * (lazily: children stay connected) and the stuck records naming it drop.
 */
void mount_detach_all_at(dentry *d);

/* Start-up: "mnt_cache" and the "Mount-cache" and "Mountpoint-cache" tables. */
void mount_caches_init(void);
/* "mnt_cache" alone (the host tests have no memory for the tables). */
void mount_cache_init(void);
/* "mhash_entries=" and "mphash_entries=": 1 consumed, 0 not handled. */
int mount_hash_entries_option(const char *value);
int mountpoint_hash_entries_option(const char *value);
}

static inline mount *real_mount(vfsmount *m)
{
	return record_of(m, mount, mnt);
}

static inline bool path_equal(const path *a, const path *b)
{
	return a->mnt == b->mnt && a->dentry == b->dentry;
}
