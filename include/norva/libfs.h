/*
 * Ready-made operations for file systems whose contents live only in
 * memory: the dentry cache serves as the directory (a positive entry holds
 * one pin on its dentry), permanently empty directories, and the trivial
 * operations every such file system shares.
 */
#pragma once

#include <norva/fs.h>
#include <norva/time64.h>
#include <norva/types.h>

struct dentry;
struct inode_attr_change;

/* The largest name a directory entry of these file systems may have. */
#define SIMPLE_NAME_MAX 255
/* Rename flags. */
#define RENAME_F_NOREPLACE 0x1u
#define RENAME_F_EXCHANGE  0x2u
#define RENAME_F_WHITEOUT  0x4u
/* Block size and file-size limit of the in-memory file systems (2^44 - 4096 bytes). */
#define SIMPLE_BLOCKSIZE_BITS 12
#define SIMPLE_MAX_BYTES      0xFFFFFFFF000ll

/* One directory entry handed to a reader: true when taken, false when the buffer is full. */
struct readdir_context;
typedef bool (*readdir_actor)(readdir_context *ctx, const char *name, int len, s64 pos, u64 ino,
			      unsigned type);
struct readdir_context {
	readdir_actor actor;
	s64 pos;
};

/* Directory-entry type codes of a reader. */
#define DT_UNKNOWN 0
#define DT_DIR     4

static inline bool dir_emit(readdir_context *ctx, const char *name, int len, u64 ino, unsigned type)
{
	return ctx->actor(ctx, name, len, ctx->pos, ino, type);
}

extern "C" {
extern const inode_operations simple_dir_inode_ops;
extern const inode_operations empty_dir_inode_ops;
extern const file_ops empty_dir_file_ops;
extern const dentry_ops simple_dentry_ops;

timespec64 simple_inode_init_ts(inode *i);
dentry *simple_lookup(inode *dir, dentry *d, unsigned flags);
[[nodiscard]] int simple_add_link(dentry *old, inode *dir, dentry *d);
void simple_unlink_update(inode *dir, dentry *d);
[[nodiscard]] int simple_unlink(inode *dir, dentry *d);
[[nodiscard]] int simple_rmdir(inode *dir, dentry *d);
bool simple_empty(dentry *d);
void simple_rename_timestamp(inode *old_dir, dentry *old, inode *new_dir, dentry *d);
[[nodiscard]] int simple_rename_swap(inode *old_dir, dentry *old, inode *new_dir, dentry *d);
[[nodiscard]] int simple_rename_entries(mnt_idmap *idmap, inode *old_dir, dentry *old,
					inode *new_dir, dentry *d, unsigned flags);
/* The statistics of an in-memory file system: its magic, 4096-byte blocks, 255-byte names. */
[[nodiscard]] int simple_statfs(dentry *d, void *statfs_result);
extern const super_block_ops simple_super_ops;
[[nodiscard]] int simple_setattr(mnt_idmap *idmap, dentry *d, void *change);
int dentry_delete_always(const dentry *d);
const char *simple_get_link(dentry *d, inode *i, link_release *release);

/* Page-cache operations of files that live only in memory: new pages read as zeroes. */
struct folio;
struct kiocb;
struct page_cache_mapping;
struct mapping_operations;
extern const mapping_operations ram_mapping_ops;
[[nodiscard]] int ram_read_folio(file *f, folio *fo);
[[nodiscard]] int ram_write_begin(kiocb *req, page_cache_mapping *m, s64 pos, unsigned len,
				  folio **out, void **cookie);
[[nodiscard]] int ram_write_end(kiocb *req, page_cache_mapping *m, s64 pos, unsigned len,
				unsigned copied, folio *fo, void *cookie);

/* Permanently empty directories. */
void simple_make_empty_dir_inode(inode *i);
bool dir_is_always_empty(const inode *i);
[[nodiscard]] s64 empty_dir_seek(file *f, s64 offset, int whence);
[[nodiscard]] ssize_t generic_read_dir(file *f, char *buf, size_t count, s64 *pos);
[[nodiscard]] int empty_dir_iterate(readdir_context *ctx, inode *dir, u64 parent_ino);

/*
 * Reading a cached directory: "." and ".." at positions 0 and 1, then the
 * positive children after the cursor, which is parked in front of the
 * first child not yet emitted so that removals between two reads neither
 * skip nor repeat another child.
 */
/* The directory operations of in-memory file systems: the dentry cache is the directory. */
extern const file_ops simple_dir_file_ops;
[[nodiscard]] int dcache_dir_open(inode *i, file *f);
int dcache_dir_close(inode *i, file *f);
[[nodiscard]] s64 dcache_dir_lseek(file *f, s64 offset, int whence);
[[nodiscard]] int dcache_readdir(file *f, readdir_context *ctx);
[[nodiscard]] int dcache_readdir_at(dentry *dir, dentry *cursor, readdir_context *ctx);
/* Places the cursor for a new position: the offset, or -EINVAL. */
[[nodiscard]] s64 dcache_dir_seek_to(dentry *dir, dentry *cursor, s64 pos, s64 offset, int whence);
}
