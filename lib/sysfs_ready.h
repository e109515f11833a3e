/*
 * Host tests over named objects: the node caches and the settings file
 * system's hierarchy, set up once per test program as start-up would.
 */
#pragma once

#include <norva/kernfs.h>
#include <norva/radix-tree.h>
#include <norva/sysfs.h>

inline void sysfs_ready(void)
{
	static bool done;
	if (done)
		return;
	if (!radix_tree_node_cachep)
		radix_tree_boot_init();
	kernfs_init();
	(void)sysfs_init();
	done = true;
}

/* Whether parent has a child of that name and tag. */
inline bool sysfs_has_child(kernfs_node *parent, const char *name, const void *tag = nullptr)
{
	kernfs_node *kn =
	    kernfs_lookup_child_ns(parent, name, static_cast<const namespace_common *>(tag));
	kernfs_put(kn);
	return kn != nullptr;
}
