/*
 * Nodes of the kernel's hierarchical node file system, as the library's
 * named objects use them: a directory with a name, a parent, its children
 * and a reference count. The flags' low four bits are the node type.
 */
#pragma once

#include <norva/list.h>
#include <norva/refcount.h>
#include <norva/types.h>

#define KERNFS_TYPE_MASK 0x0fu
#define KERNFS_DIR       0x01u
#define KERNFS_FILE      0x02u
/* A record of an attribute group (the least form keeps groups by name). */
#define KERNFS_GROUP 0x04u
/* The directory's entries carry namespace tags. */
#define KERNFS_NS 0x20u

struct kernfs_node {
	u32 flags;
	refcount_t count;
	const char *name;
	const void *ns; /* the namespace tag of this entry */
	kernfs_node *parent;
	list_head children;
	list_head sibling;
	void *priv; /* the object this directory shows */
};

extern "C" {
void kernfs_node_get_ref(kernfs_node *kn);
/* Drops a reference, freeing the node (and unreferencing its parent) on the last. */
void kernfs_put(kernfs_node *kn);
/* Marks a directory as holding namespace-tagged entries; warns on a non-directory or one with
 * children. */
void kernfs_dir_mark_ns(kernfs_node *kn);
/* The child of `parent` with this name and tag, or null. */
kernfs_node *kernfs_find_child(kernfs_node *parent, const char *name, const void *ns);
/* The same with a reference taken (kernfs_put drops it). */
kernfs_node *kernfs_lookup_child_ns(kernfs_node *parent, const char *name, const void *ns);
}
