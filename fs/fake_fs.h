/*
 * The small fake file system of the VFS object tests: a hand-made super
 * block with its caches, a root directory whose lookup answers from a table
 * of names, and helpers to make inodes and dentries.
 */
#pragma once

#include "../lib/test_errno.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asm/host_rcu.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/fs.h>
#include <norva/fs_context.h>
#include <norva/radix-tree.h>
#include <norva/shrinker.h>
#include <norva/timekeeping.h>
#include <norva/wait.h>

#include "../tests/vfs/table_fs.h"

/* The caches the VFS tests need, made once per test program. */
inline void fake_fs_caches_init()
{
	static bool caches;
	if (!caches) {
		bit_waitqueues_init();
		timekeeping_init();
		inode_cache_init();
		dentry_cache_init();
		radix_tree_boot_init();
		caches = true;
	}
}

/* The fill step of a mounted table file system: its root directory. */
inline int fake_fs_fill_root(super_block *sb, fs_context *)
{
	inode *root = table_fs_inode(sb, 1, MODE_DIR | 0755);
	if (!root)
		return -ENOMEM;
	sb->root = d_make_root(root);
	return sb->root ? 0 : -ENOMEM;
}

/* A mount context for a type of the table file system: a new super block per mount. */
inline int fake_fs_get_tree(fs_context *fc)
{
	return get_tree_nodev(fc, fake_fs_fill_root);
}

inline constexpr fs_context_callbacks fake_fs_context_ops = {.free = nullptr,
							     .dup = nullptr,
							     .parse_option = nullptr,
							     .parse_monolithic = nullptr,
							     .get_tree = fake_fs_get_tree,
							     .reconfigure = nullptr};

inline int fake_fs_context_init(fs_context *fc)
{
	fc->ops = &fake_fs_context_ops;
	return 0;
}

struct fake_fs {
	super_block sb{};
	fs_type type{.name = "fakefs", .flags = 0};
	table_fs_data table{};
	inode *root_inode = nullptr;

	void init()
	{
		fake_fs_caches_init();
		sb.type = &type;
		sb.fs_info = &table;
		sb.blocksize_bits = 12;
		ASSERT_EQ(super_caches_init(&sb, type.name), 0);
		sb.flags |= SB_F_BORN | SB_F_ACTIVE;
		root_inode = inode_of(1, MODE_DIR | 0755);
		sb.root = d_make_root(root_inode);
		ASSERT_NE(sb.root, nullptr);
	}

	inode *inode_of(u64 ino, unsigned mode) { return table_fs_inode(&sb, ino, mode); }

	dentry *child(dentry *parent, const char *name)
	{
		hashed_name q = table_fs_name(parent, name);
		return d_alloc(parent, &q);
	}

	/* The whole teardown of an unmount: dentries, then inodes. */
	void destroy()
	{
		sb.flags &= ~SB_F_ACTIVE;
		dentry_cache_umount(&sb);
		evict_inodes(&sb);
		host_rcu_quiescent();
		super_caches_destroy(&sb);
		host_rcu_quiescent();
	}

	/* One pass of the super block's shrinker at priority 0. */
	unsigned long shrink()
	{
		unsigned long n = shrinkers_scan_all(GFP_KERNEL, 0, nullptr, 0);
		host_rcu_quiescent();
		return n;
	}
};
