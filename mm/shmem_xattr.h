/*
 * tmpfs's extended attributes (private to tmpfs): each inode keeps its own
 * in-memory table and list; the space of every attribute is charged to the
 * mount's inode-space limit.
 */
#pragma once

#include <norva/list.h>
#include <norva/posix_acl.h>
#include <norva/simple_xattr.h>
#include <norva/types.h>
#include <norva/xattr.h>

struct dentry;
struct mnt_idmap;
struct inode;
struct super_block;

struct tmpfs_xattrs {
	simple_xattr_table table;
	list_head owner;
};

extern "C" {
extern const xattr_prefix_handler *const tmpfs_xattr_handlers[];

void tmpfs_xattrs_init(tmpfs_xattrs *x);
/* Drops every attribute and the table: the space they held. */
size_t tmpfs_xattrs_release(tmpfs_xattrs *x);
[[nodiscard]] ssize_t tmpfs_listxattr(dentry *d, char *buffer, size_t size);
/* A regular file's set ACL operation: the in-memory one, unless it would change sealed bits. */
[[nodiscard]] int tmpfs_set_acl(mnt_idmap *idmap, dentry *d, posix_acl *acl, int type);

/* From tmpfs itself: the inode's record, and the inode-space charge (a negative delta gives back).
 */
tmpfs_xattrs *tmpfs_xattrs_of(inode *i);
[[nodiscard]] int tmpfs_xattr_charge(super_block *sb, long delta);
}
