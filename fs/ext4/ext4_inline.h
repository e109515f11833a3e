/*
 * ext4 inline data: small files, directories and link targets kept in the
 * inode's 60-byte block area and the value of its "system.data" attribute.
 */
#pragma once

#include "ext4.h"

struct folio;
struct hashed_name;
struct iomap;
struct iov_iter;
struct kiocb;

/* The block area's size and, in an inline directory, the parent number before the records. */
#define EXT4_MIN_INLINE_DATA_SIZE 60u
#define EXT4_INLINE_DOTDOT_SIZE   4u
/* Listing positions: "." at 0, ".." at 12, the records from 24. */
#define EXT4_INLINE_DOTDOT_OFFSET 12u
#define EXT4_INLINE_RECORDS_POS   24u

static inline bool ext4_has_inline_data(inode *i)
{
	ext4_incore_inode *ei = EXT4_I(i);
	return (ei->i_flags & EXT4_INLINE_DATA_FL) && ei->i_inline_off;
}

extern "C" {
/* Copies up to len bytes of the inline data (the attribute lock held): the count or an error. */
[[nodiscard]] int ext4_inline_read(inode *i, void *buffer, u32 len);
/* Page reads: the locked form for the read path, and the fill itself (lock held). */
int ext4_inline_read_page(inode *i, folio *f);
int ext4_read_inline_folio(inode *i, folio *f);
/* One mapping of the whole inline content, at its place in the inode table; -EAGAIN without. */
int ext4_inline_map_report(inode *i, iomap *map);
/* The target of a link kept inline, NUL-terminated in a new allocation, or an error pointer. */
char *ext4_inline_read_link(inode *i);
buffer_head *ext4_inline_find_entry(inode *dir, const char *name, u32 len, ext4_disk_dirent **found,
				    int *has_inline);
int ext4_read_inline_dir(file *f, readdir_context *ctx, int *has_inline);
int ext4_inlinedir_to_tree(file *f, inode *dir, const ext4_dx_hash_info *hinfo, u32 start_hash,
			   u32 start_minor_hash, int *has_inline);
bool empty_inline_dir(inode *dir, int *has_inline);
/* The largest inline content the inode could hold (0 without an extra area). */
u32 ext4_get_max_inline_size(inode *i);
/* The write-begin paths of a file that is (or may become) inline: 1 when the write stays in
 * the inode, with page 0 locked and the handle running in the task; 0 sends the caller to the
 * block path (after moving a grown file's data out); or an error. */
[[nodiscard]] int ext4_inline_try_write(page_cache_mapping *m, inode *i, s64 pos, unsigned len,
					folio **out);
/* The same for delayed allocation: a write the inode cannot hold leaves the data in page 0
 * for write-back to move into a delayed block. */
[[nodiscard]] int ext4_inline_try_delayed_write(page_cache_mapping *m, inode *i, s64 pos,
						unsigned len, folio **out);
[[nodiscard]] int ext4_generic_write_inline_data(page_cache_mapping *m, inode *i, s64 pos,
						 unsigned len, folio **out, bool delayed);
/* The write-end of an inline write: the page's bytes into the inode, the size, the handle
 * stopped; the bytes copied or an error. */
int ext4_write_inline_data_end(inode *i, s64 pos, unsigned len, unsigned copied, folio *f,
			       jbd2_journal_handle *h);
/* Moves a file's inline data into a block (the inode's lock held). */
[[nodiscard]] int ext4_convert_inline_data(inode *i);
/* The rest take the attribute lock's write side unless their comment says otherwise. */
/* "system.data" made for len inline bytes (zeros), or grown to them (old bytes kept). */
[[nodiscard]] int ext4_create_inline_data(jbd2_journal_handle *h, inode *i, u32 len);
[[nodiscard]] int ext4_update_inline_data(jbd2_journal_handle *h, inode *i, u32 len);
/* Room for len inline bytes, created or grown; -ENOSPC when the inode cannot hold them. */
[[nodiscard]] int ext4_inline_prepare(jbd2_journal_handle *h, inode *i, u32 len);
/* len bytes of buffer stored at pos of the inline data (pos + len within its size). */
[[nodiscard]] int ext4_inline_write(jbd2_journal_handle *h, inode *i, const void *buffer, u32 pos,
				    u32 len);
/* The inline data removed, the inode given an empty extent root; the second takes the lock. */
[[nodiscard]] int ext4_destroy_inline_data_nolock(jbd2_journal_handle *h, inode *i);
[[nodiscard]] int ext4_inline_destroy(jbd2_journal_handle *h, inode *i);
/* The inline data (buf, size bytes, a copy of all of it) moved to block 0; a directory's records
 * are checked first and laid out behind "." and ".."; restored into the inode on failure. */
[[nodiscard]] int ext4_convert_inline_data_nolock(jbd2_journal_handle *h, inode *i, char *buf,
						  u32 size);
/* The last record of buf's first old_size bytes stretched to new_size (one free record when
 * old_size is 0), lengths coded for a block of new_size. */
void ext4_inline_stretch_last(char *buf, u32 old_size, u32 new_size);
/* name -> i into one inline area (its records cover size bytes): 1, or -ENOSPC without room. */
[[nodiscard]] int ext4_add_dirent_to_inline(inode *dir, char *area, u32 size,
					    const hashed_name *name, inode *i);
/* A new directory kept inline (the parent number and one free record); -ENOSPC when the
 * inode cannot hold it, and the caller gives it a block. */
[[nodiscard]] int ext4_inline_try_create_dir(jbd2_journal_handle *h, inode *parent, inode *i);
/* Adds name -> i inside an inline directory: 1 when added, 0 without inline data or when both
 * inline areas were full and the directory moved to a block (the caller adds it there). */
[[nodiscard]] int ext4_try_add_inline_entry(jbd2_journal_handle *h, const hashed_name *name,
					    inode *dir, inode *i);
/* Removes name -> ino from an inline directory (*has_inline 0 when it is not inline): 0, or
 * -ENOENT when the name does not name ino. */
[[nodiscard]] int ext4_delete_inline_entry(jbd2_journal_handle *h, inode *dir,
					   const hashed_name *name, u64 ino, int *has_inline);
/* For a rename of an inline directory: the inode's table buffer and its ".." record (the block
 * area, of which only the inode number counts; a change is stored by marking the inode dirty),
 * or none with *err. */
buffer_head *ext4_inline_first_block(inode *dir, ext4_disk_dirent **dotdot, int *err);
/* The inline data cut or zero-extended to i_size (at most the maximum inline size). */
int ext4_inline_data_truncate(jbd2_journal_handle *h, inode *i);
}
