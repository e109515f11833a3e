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
#include <norva/shrinker.h>
#include <norva/timekeeping.h>
#include <norva/wait.h>

struct fake_entry {
	const char *name;
	unsigned mode;
	u64 ino;
};

struct fake_fs {
	super_block sb{};
	fs_type type{"fakefs", 0};
	std::vector<fake_entry> table;
	inode *root_inode = nullptr;

	static fake_fs *of(super_block *sb) { return static_cast<fake_fs *>(sb->fs_info); }

	/* The directory lookup: an inode from the table, or a negative answer. */
	static dentry *lookup(inode *dir, dentry *d, unsigned)
	{
		fake_fs *fs = of(dir->sb);
		for (const fake_entry &e : fs->table) {
			if (std::string(e.name) == std::string(d->name.name, d->name.len)) {
				inode *i = fs->inode_of(e.ino, e.mode);
				return d_splice_alias(i, d);
			}
		}
		return d_splice_alias(nullptr, d);
	}
	static constexpr inode_operations dir_ops = {.lookup = lookup};

	void init()
	{
		static bool caches;
		if (!caches) {
			bit_waitqueues_init();
			timekeeping_init();
			inode_cache_init();
			dentry_cache_init();
			caches = true;
		}
		sb.type = &type;
		sb.fs_info = this;
		sb.blocksize_bits = 12;
		ASSERT_EQ(super_caches_init(&sb, type.name), 0);
		sb.flags |= SB_F_BORN | SB_F_ACTIVE;
		root_inode = inode_of(1, MODE_DIR | 0755);
		sb.root = d_make_root(root_inode);
		ASSERT_NE(sb.root, nullptr);
	}

	/* The inode of a number, made and hashed on first use. */
	inode *inode_of(u64 ino, unsigned mode)
	{
		inode *i = iget_locked(&sb, ino);
		if (i && (i->state & I_STATE_NEW)) {
			i->mode = u16(mode);
			if (mode_is_dir(mode))
				i->ops = &dir_ops;
			unlock_new_inode(i);
		}
		return i;
	}

	dentry *child(dentry *parent, const char *name)
	{
		u64 hl = hashlen_string(parent, name);
		hashed_name q = hashed_name_of(name, hashlen_len(hl), hashlen_hash(hl));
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
