/*
 * The table-driven file system of the VFS object tests, shared by the host
 * tests (fs/fake_fs.h) and the self-test kernel: a super block whose
 * directories answer lookups from a table of names, inodes made and hashed
 * on first use, and the one-name lookup the path walk makes through the
 * cache.
 */
#pragma once

#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/fs.h>

struct table_fs_entry {
	const char *name;
	u64 ino;
	unsigned mode;
};

/* What sb->fs_info points to. */
struct table_fs_data {
	const table_fs_entry *entries;
	unsigned count;
};

inline dentry *table_fs_lookup(inode *dir, dentry *d, unsigned);
inline constexpr inode_operations table_fs_dir_ops = {.lookup = table_fs_lookup};

/* The inode of a number, made and hashed on first use. */
inline inode *table_fs_inode(super_block *sb, u64 ino, unsigned mode)
{
	inode *i = iget_locked(sb, ino);
	if (i && (i->state & I_STATE_NEW)) {
		i->mode = u16(mode);
		if (mode_is_dir(mode))
			i->ops = &table_fs_dir_ops;
		unlock_new_inode(i);
	}
	return i;
}

/* The directory lookup: an inode from the table, or a negative answer. */
inline dentry *table_fs_lookup(inode *dir, dentry *d, unsigned)
{
	auto *t = static_cast<const table_fs_data *>(dir->sb->fs_info);
	for (unsigned k = 0; t && k < t->count; k++) {
		const table_fs_entry &e = t->entries[k];
		if (d->name.len == __builtin_strlen(e.name) &&
		    !__builtin_memcmp(d->name.name, e.name, d->name.len))
			return d_splice_alias(table_fs_inode(dir->sb, e.ino, e.mode), d);
	}
	return d_splice_alias(nullptr, d);
}

inline hashed_name table_fs_name(const dentry *parent, const char *s)
{
	u32 len = u32(__builtin_strlen(s));
	return hashed_name_of(s, len, full_name_hash(parent, s, len));
}

/* One name as the path walk looks it up: from the cache, else the file system once. */
inline dentry *table_fs_walk_one(dentry *parent, const char *s)
{
	hashed_name q = table_fs_name(parent, s);
	dentry *d = d_alloc_parallel(parent, &q);
	if (is_error_ptr(d) || !d_in_lookup(d))
		return d;
	dentry *res = parent->d_inode->ops->lookup(parent->d_inode, d, 0);
	dentry_lookup_finish(d);
	if (res) {
		dput(d);
		return res;
	}
	return d;
}
