/*
 * Ready-made operations for file systems whose contents live only in
 * memory: the dentry cache serves as the directory (a positive entry holds
 * one pin on its dentry), permanently empty directories, and the trivial
 * operations every such file system shares.
 */
#pragma once

#include <norva/exportfs.h>
#include <norva/fs.h>
#include <norva/mutex.h>
#include <norva/time64.h>
#include <norva/types.h>

struct dentry;
struct inode_attr_change;
struct stat_result;
struct path;
struct fs_context;
struct fs_context_callbacks;
struct vfsmount;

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
/* A transaction file's buffer: one page, the reply's size and its bytes. */
struct simple_transaction_buffer {
	u32 size;
	char data[4092];
};
static_assert(sizeof(simple_transaction_buffer) == 4096);
/* The longest request a transaction file takes. */
#define SIMPLE_TRANSACTION_LIMIT 4091u

/* An attribute file's state, its private data while open. */
struct simple_attr_record {
	int (*get)(void *data, u64 *value);
	int (*set)(void *data, u64 value);
	char get_buf[24];
	char set_buf[24];
	void *data;
	const char *format;
	mutex lock;
};

/* The inode change counter: the count above bit 0, which says it was queried. */
#define IVERSION_QUERIED   1ull
#define IVERSION_INCREMENT 2ull

/* The private record of a pseudo file system's mount context. */
struct pseudo_fs_context {
	const super_block_ops *ops; /* none: simple_super_ops */
	const struct exportfs_ops *export_ops;
	const struct xattr_prefix_handler *const *xattr_handlers;
	const dentry_ops *dentry_ops;
	u32 magic;
	u32 dentry_flags; /* set on every dentry of the super block */
};

/* One file of simple_fill_super's tree; its index is its inode number. */
struct simple_tree_entry {
	const char *name; /* none: skip this index; "": the end */
	const file_ops *ops;
	u32 mode;
};

struct readdir_context;
typedef bool (*readdir_actor)(readdir_context *ctx, const char *name, int len, s64 pos, u64 ino,
			      unsigned type);
struct readdir_context {
	readdir_actor actor;
	s64 pos;
	int count;     /* a space hint: 1 for readdir, what is left of a getdents buffer */
	u32 flag_mask; /* the flags the actor takes in the type argument's high bits */
};

/* In the type argument: the actor must not stop for a pending signal. */
#define DIRENT_FLAG_NOINTR 0x1000u

/* Directory-entry type codes of a reader. */
#define DT_UNKNOWN 0
#define DT_DIR     4
#define DT_REG     8

static inline bool dir_emit(readdir_context *ctx, const char *name, int len, u64 ino, unsigned type)
{
	return ctx->actor(ctx, name, len, ctx->pos, ino, type);
}

/* "." and ".." at positions 0 and 1 as far as the position asks; false when refused. */
static inline bool dir_emit_dots(readdir_context *ctx, u64 ino, u64 parent_ino)
{
	if (ctx->pos == 0) {
		if (!dir_emit(ctx, ".", 1, ino, DT_DIR))
			return false;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		if (!dir_emit(ctx, "..", 2, parent_ino, DT_DIR))
			return false;
		ctx->pos = 2;
	}
	return true;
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
/* Removes d and everything below it, calling callback on each entry before it goes. */
void simple_recursive_removal(dentry *d, void (*callback)(dentry *));
/* The same, the caller holding the lock of d's parent. */
void locked_recursive_removal(dentry *d, void (*callback)(dentry *));
/* Looks name up below parent without permission checks and removes what it finds. */
void simple_remove_by_name(dentry *parent, const char *name, void (*callback)(dentry *));
void simple_rename_timestamp(inode *old_dir, dentry *old, inode *new_dir, dentry *d);
[[nodiscard]] int simple_rename_swap(inode *old_dir, dentry *old, inode *new_dir, dentry *d);
[[nodiscard]] int simple_rename_entries(mnt_idmap *idmap, inode *old_dir, dentry *old,
					inode *new_dir, dentry *d, unsigned flags);
/* The statistics of an in-memory file system: its magic, 4096-byte blocks, 255-byte names. */
[[nodiscard]] int simple_statfs(dentry *d, void *statfs_result);
extern const super_block_ops simple_super_ops;
/* The generic attributes, with the blocks of the cached pages (512-byte units). */
[[nodiscard]] int simple_getattr_blocks(mnt_idmap *idmap, const path *p, stat_result *stat,
					u32 mask, unsigned flags);
[[nodiscard]] int simple_setattr(mnt_idmap *idmap, dentry *d, void *change);
/*
 * Exclusive creation of a name under parent: the name is checked, the
 * parent locked and a negative dentry returned for the caller to fill
 * (-EEXIST when the name exists, the parent unlocked again on any error).
 * simple_done_creating unlocks the parent and drops the dentry.
 */
[[nodiscard]] dentry *simple_start_creating(dentry *parent, const char *name);
void simple_done_creating(dentry *d);
int dentry_delete_always(const dentry *d);
/* The fsync of files with nothing to make durable. */
int fsync_noop(file *f, s64 start, s64 end, int datasync);
/*
 * An inode of a pseudo file system on no list: the next inode number, mode
 * 0600 without a type, the caller's file-system ids, private and anonymous,
 * never queued for writeback; null without memory.
 */
[[nodiscard]] inode *anon_inode_alloc_pseudo(super_block *sb);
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
/* Copies between a buffer of available bytes and a file position (advanced by what moved). */
[[nodiscard]] ssize_t simple_read_from_buffer(char *user_to, size_t count, s64 *pos,
					      const void *from, size_t available);
[[nodiscard]] ssize_t simple_copy_into_buffer(void *to, size_t available, s64 *pos,
					      const char *user_from, size_t count);
[[nodiscard]] ssize_t kernel_buffer_read_at_pos(void *to, size_t count, s64 *pos, const void *from,
						size_t available);
/* Transaction files: the request in the file's buffer, then reads of the reply. */
[[nodiscard]] char *simple_transaction_get(file *f, const char *user_buf, size_t size);
void simple_transaction_set_size(file *f, size_t size);
[[nodiscard]] ssize_t simple_transaction_read(file *f, char *user_buf, size_t count, s64 *pos);
int simple_transaction_release(inode *i, file *f);
[[nodiscard]] int simple_attr_open(inode *i, file *f, int (*get)(void *, u64 *),
				   int (*set)(void *, u64), const char *format);
int simple_attr_release(inode *i, file *f);
/* Steps the change counter when forced or queried since the last step: whether it did. */
bool inode_maybe_inc_iversion(inode *i, bool force);
u64 inode_query_iversion(inode *i);
/* 0 when blocks of 2^bits bytes fit the sector and page numbers; -EFBIG or -EINVAL. */
[[nodiscard]] int fs_size_addressable_check(unsigned blocksize_bits, u64 blocks);
/* File handles of 32-bit inode numbers and generations (with the parent's). */
int generic_encode_ino32_fh(inode *i, u32 *words, int *len, inode *parent);
dentry *generic_fh_to_dentry(super_block *sb, const u32 *words, int len, int type,
			     inode *(*get)(super_block *, u64, u32));
dentry *generic_fh_to_parent(super_block *sb, const u32 *words, int len, int type,
			     inode *(*get)(super_block *, u64, u32));

/* Pseudo file systems: a context that mounts a one-directory tree without a device. */
extern const fs_context_callbacks pseudo_fs_callbacks;
pseudo_fs_context *pseudo_fs_context_init(fs_context *fc, u32 magic);
void pseudo_fs_context_free(fs_context *fc);
[[nodiscard]] int pseudo_fs_get_tree_nodev(fs_context *fc);
[[nodiscard]] int simple_fill_super(super_block *sb, u32 magic, const simple_tree_entry *entries);
/* Counted internal mounts of a type in a slot shared by its users. */
[[nodiscard]] int simple_pin_fs(fs_type *type, vfsmount **slot, int *count);
void simple_release_fs(vfsmount **slot, int *count);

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
