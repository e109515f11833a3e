/*
 * What the node tree, the node files and the mounts of the node file
 * system share: the instance record of a mount, the hooks between the
 * tree and the open files, and the inode and directory operations.
 */
#pragma once

#include <norva/kernfs.h>

struct file_ops;
struct inode_operations;

/* One mounted super block of a hierarchy and tag. */
struct kernfs_instance {
	super_block *sb;
	kernfs_hierarchy *hierarchy;
	const namespace_common *ns_tag;
	list_head link;
};

extern "C" {
extern const file_ops kernfs_file_fops;
extern const file_ops kernfs_dir_fops;
extern const inode_operations kernfs_dir_iops;
extern const inode_operations kernfs_file_iops;
extern const inode_operations kernfs_link_iops;

/* The namespace id a tag is ordered by (0 without a tag). */
u64 kernfs_tag_id(const namespace_common *tag);
u32 kernfs_name_hash(const char *name, const namespace_common *tag);
/* The child at (hash, tag, name) or the first one not below it; hierarchy semaphore held. */
kernfs_node *kernfs_find_child_locked(kernfs_node *parent, const char *name,
				      const namespace_common *tag);
kernfs_node *kernfs_first_child_from(kernfs_node *parent, u32 hash, const namespace_common *tag);
kernfs_node *kernfs_next_sibling(kernfs_node *kn);
/* A new unlinked node of the parent's hierarchy, and its linking into the tree. */
kernfs_node *kernfs_node_new(kernfs_node *parent, const char *name, u16 mode, u32 uid, u32 gid,
			     u16 flags);
[[nodiscard]] int kernfs_add_node(kernfs_node *kn);
/* Adds the new node, or drops it: the node, or the error. */
kernfs_node *kernfs_add_or_drop(kernfs_node *kn);
/* The inode of a node in an instance (new or cached); null without memory. */
inode *kernfs_get_inode(super_block *sb, kernfs_node *kn);
/* Sets the link counts of the node's inodes to 0 in every instance; supers semaphore held. */
void kernfs_instances_unlink_node(kernfs_node *kn);
/* The node's open-file mutex. */
mutex *kernfs_open_file_mutex(const kernfs_node *kn);
/* File handles: the node id in two words (type 0xfe), and the node a handle names. */
int kernfs_encode_fh(inode *i, u32 *words, int *len, inode *parent);
kernfs_node *kernfs_fh_node(kernfs_hierarchy *root, const u32 *words, int len, int type);
/* A zero-terminated copy of the data of a link target path; 0 or an error. */
int kernfs_link_body(kernfs_node *parent, kernfs_node *target, char *buf, size_t size);
}
