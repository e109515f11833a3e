/* What the mount files share: the hash tables and the tree primitives. */
#pragma once

#include <norva/list.h>
#include <norva/mount.h>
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

/* All tree changes; the hash tables and parent links under the sequence count too. */
extern rwsem mount_tree_sem;
extern seqcount mount_hash_seq;

extern "C" {
/* A fresh mount record with its ids and device name (none: "none"), or null. */
mount *mount_alloc(const char *name);
/* Binds a mount to a root of sb, taking an active reference on it. */
void mount_bind_root(mount *m, super_block *sb, dentry *root);
/* The record of a dentry, made and marked mounted on first use; -ENOENT when unhashed. */
[[nodiscard]] mount_point_record *mount_point_get(dentry *d);
void mount_point_put(mount_point_record *mp);
/* The child mounted on d under parent, unreferenced: under RCU or the sequence count. */
mount *mount_lookup_child(vfsmount *parent, dentry *d);
void mount_attach(mount *child, mount *parent, mount_point_record *mp);
void mount_detach(mount *m);
}
