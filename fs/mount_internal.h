/* What the mount files share: the hash tables and the tree primitives. */
#pragma once

#include <norva/list.h>
#include <norva/mount.h>
#include <norva/rcupdate.h>
#include <norva/rwsem.h>
#include <norva/seqcount.h>

/* A mounted-on dentry: its users are the mounts attached there. */
struct mount_point_record {
	hash_list_node hash;
	dentry *d;
	list_head users;
	list_head stuck;
};

extern hash_list_head *mount_hashtable;
extern unsigned m_hash_shift, m_hash_mask;
extern hash_list_head *mountpoint_hashtable;
extern unsigned mp_hash_shift, mp_hash_mask;

/*
 * A lazily unmounted child left connected to a parent that is itself being
 * removed: a walk reaching the mount point finds a substitute in its place.
 */
struct mount_stuck_record {
	list_head parent_link;
	list_head mp_link;
	dentry *mountpoint;
	mount_point_record *mp;
	rcu_callback rcu;
};

/* Tree removal: synchronous unmount, propagate to peers and slaves, keep lazy children connected.
 */
constexpr unsigned TREE_REMOVE_SYNC = 0x1;
constexpr unsigned TREE_REMOVE_PROPAGATE = 0x2;
constexpr unsigned TREE_REMOVE_KEEP_CONNECTED = 0x4;

/* Clone flags of tree copies besides the private copy: expiry membership, unbindable
 * mounts, mounts of namespace files. */
constexpr unsigned MOUNT_CLONE_EXPIRY = 0x1;
constexpr unsigned MOUNT_CLONE_UNBINDABLE = 0x4;
constexpr unsigned MOUNT_CLONE_NSFS = 0x40;

/* Propagation flag bits of a mount. */
constexpr u8 MOUNT_PROP_SHARED = 0x1;
constexpr u8 MOUNT_PROP_UNBINDABLE = 0x2;

/* All tree changes; the hash tables and parent links under the sequence count too. */
extern rwsem mount_tree_sem;
extern seqcount mount_hash_seq;

/* Attached in a namespace: neither detached nor an internal kernel mount. */
static inline bool mount_in_namespace(const mount *m)
{
	return m->ns && m->ns != MNT_NS_INTERNAL;
}

extern "C" {
/* A fresh mount record with its ids and device name (none: "none"), or null. */
mount *mount_alloc(const char *name);
/* Binds a mount to a root of sb, taking an active reference on it. */
void mount_bind_root(mount *m, super_block *sb, dentry *root);
/* The record of a dentry, made and marked mounted on first use; -ENOENT when unhashed. */
[[nodiscard]] mount_point_record *mount_point_get(dentry *d);
void mount_point_put(mount_point_record *mp);
/* Runs at once the releases of kernel threads' last puts, due one tick later. */
void mount_delayed_release_flush(void);
/* mntput without clearing the expiry mark. */
void mount_put_keep_mark(vfsmount *m);
/* The child mounted on d under parent, unreferenced: under RCU or the sequence count. */
mount *mount_lookup_child(vfsmount *parent, dentry *d);
void mount_attach(mount *child, mount *parent, mount_point_record *mp);
void mount_detach(mount *m);

/*
 * Removes the tree at top from its namespace and parent, batching each
 * mount for a put after the grace period that follows mount_tree_sem_release.
 */
void mount_tree_remove(mount *top, unsigned flags) REQUIRES(mount_tree_sem);
/* An anonymous namespace whose tree was attached elsewhere, freed at the lock's release. */
extern mnt_namespace *mount_emptied_ns;
/* Drops mount_tree_sem, then puts what tree removal batched. */
void mount_tree_sem_release(void) RELEASE(mount_tree_sem);
/* Unlinks and frees (after a grace period) a stuck record. */
void mount_stuck_drop(mount_stuck_record *r);
/* Busy: children, or more references than expected (propagation adds its peers). */
bool mount_busy(const mount *m, int expected);
/*
 * A copy of the tree at src whose top is bound to root, the copies attached
 * as in the source, or an error pointer: -EINVAL for an unbindable top
 * without MOUNT_CLONE_UNBINDABLE or a mount-namespace file's top without
 * MOUNT_CLONE_NSFS, -EPERM for a locked unbindable mount below. Without those
 * flags such mounts below are left out with their subtrees.
 */
[[nodiscard]] mount *mount_tree_copy(mount *src, dentry *root, unsigned flags)
    REQUIRES(mount_tree_sem);
/* Whether a locked mount sits on d or below it in m. */
bool mount_locked_child_below(mount *m, dentry *d) REQUIRES_SHARED(mount_tree_sem);
/* The mount namespace a namespace file's dentry stands for, or none. */
mnt_namespace *mount_ns_file_target(const dentry *d);
/* Whether the tree at top holds a file of a mount namespace no newer than ns: placing
 * it in ns could let two namespaces keep each other alive. */
bool mount_tree_may_loop(mount *top, const mnt_namespace *ns) REQUIRES_SHARED(mount_tree_sem);
/* Locks the properties of each mount of a copied tree for a less privileged namespace. */
void mount_tree_lock_flags(mount *top);
/*
 * Attaches the tree at src (new, from an anonymous namespace, or moving)
 * on dest at the dentry mpd, with copies for every peer and slave of a
 * shared dest; a mount already there goes on top of the new one.
 */
[[nodiscard]] int mount_attach_tree(mount *src, mount *dest, dentry *mpd) REQUIRES(mount_tree_sem);
/* The mount call's branches besides a new mount: 0 or an error. */
[[nodiscard]] int mount_reconfigure_mount(const path *p, u32 mnt_flags);
[[nodiscard]] int mount_remount(const path *p, u32 sb_flags, u32 mnt_flags, void *data);
[[nodiscard]] int mount_bind(const path *where, const char *source, bool recursive);
[[nodiscard]] int mount_change_propagation(const path *where, u32 flags);
[[nodiscard]] int mount_move(const path *from, const path *where, bool beneath);
[[nodiscard]] int mount_move_by_name(const path *where, const char *source);
/* Whether new flags keep every locked property of m. */
bool mount_flags_change_allowed(const mount *m, u32 new_flags);
}
