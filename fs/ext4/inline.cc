/*
 * ext4 inline data, read side: files, directories and link targets whose
 * bytes live in the inode's block area (60 bytes) followed by the value of
 * its "system.data" attribute. Directories keep the parent's number in the
 * first 4 bytes and their records after it; they list at positions 0 (".")
 * and 12 (".."), then 24 and on. Inline writes come with the write path.
 */
#include "ext4_inline.h"

#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs_attr.h>
#include <norva/iov_iter.h>
#include <norva/iomap.h>
#include <norva/kernel.h>
#include <norva/libfs.h>
#include <norva/mm.h>
#include <norva/page_cache.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/writeback.h>

namespace
{

/* The inline bytes inside the inode's table block: the block area and the value. */
struct inline_view {
	ext4_iloc iloc;
	char *block_area;
	char *value;
	u32 value_size;
};

int inline_view_get(inode *i, inline_view *v)
{
	ext4_incore_inode *ei = EXT4_I(i);
	v->iloc = {};
	int err = ext4_get_inode_loc(i, &v->iloc);
	if (err)
		return err;
	char *raw = v->iloc.bh->b_addr + v->iloc.offset;
	v->block_area = raw + __builtin_offsetof(ext4_disk_inode, block);
	auto *e = reinterpret_cast<ext4_disk_xattr_entry *>(raw + ei->i_inline_off);
	char *first = raw + EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize + 4;
	v->value = first + le16_to_cpu(e->e_value_offs);
	v->value_size = le32_to_cpu(e->e_value_size);
	if (e->e_value_inum.raw || e->e_name_index != EXT4_XATTR_INDEX_SYSTEM ||
	    v->value + v->value_size > raw + EXT4_SB(i->sb)->inode_size) {
		ext4_error_inode(i, 0, "inline data xattr refers to an external xattr inode");
		brelse(v->iloc.bh);
		return -EUCLEAN;
	}
	return 0;
}

/* A copy of the whole inline data, in a new allocation; *size is its length. */
char *inline_copy(inode *i, u32 *size)
{
	u32 n = EXT4_I(i)->i_inline_size;
	char *buf = static_cast<char *>(kmalloc(n ? n : 1, GFP_NOFS));
	if (!buf)
		return error_ptr<char>(-ENOMEM);
	down_read(&EXT4_I(i)->xattr_sem);
	int got = ext4_inline_read(i, buf, n);
	up_read(&EXT4_I(i)->xattr_sem);
	if (got < 0) {
		kfree(buf);
		return error_ptr<char>(got);
	}
	*size = u32(got);
	return buf;
}

u32 inline_parent(const char *buf)
{
	return le32_to_cpu(*reinterpret_cast<const le32 *>(buf));
}

} // namespace

extern "C" {

int ext4_inline_read(inode *i, void *buffer, u32 len)
{
	inline_view v;
	TRY(inline_view_get(i, &v));
	u32 n = min<u32>(len, EXT4_MIN_INLINE_DATA_SIZE);
	memcpy(buffer, v.block_area, n);
	u32 rest = len > n ? min<u32>(len - n, v.value_size) : 0;
	memcpy(static_cast<char *>(buffer) + n, v.value, rest);
	brelse(v.iloc.bh);
	return int(n + rest);
}

int ext4_inline_map_report(inode *i, iomap *map)
{
	if (!ext4_has_inline_data(i))
		return -EAGAIN;
	ext4_iloc iloc = {};
	int err = ext4_get_inode_loc(i, &iloc);
	if (err)
		return err;
	u64 addr = iloc.bh->b_blocknr * ext4_block_size(i->sb) + iloc.offset +
		   __builtin_offsetof(ext4_disk_inode, block);
	brelse(iloc.bh);
	*map = {};
	map->bdev = i->sb->bdev;
	map->addr = addr;
	map->offset = 0;
	map->length = u64(min<s64>(i->size, EXT4_I(i)->i_inline_size));
	map->type = IOMAP_TYPE_INLINE;
	return 0;
}

/* Page 0 filled from the inline data, the rest of it zeroed; other pages are zeros. */
int ext4_read_inline_folio(inode *i, folio *f)
{
	char *page = static_cast<char *>(page_address(&f->head));
	int err = 0;
	u32 got = 0;
	if (!f->head.file_index) {
		u32 want = u32(min<s64>(i->size, EXT4_I(i)->i_inline_size));
		int n = 0;
		if (!EXT4_I(i)->i_inline_off) {
			ext4_warning(i->sb, "inode %llu doesn't have inline data.",
				     (unsigned long long)i->ino);
		} else if (want > PAGE_SIZE) {
			ext4_error_inode(i, 0, "inline size %zu exceeds PAGE_SIZE", size_t(want));
			n = -EFSCORRUPTED;
		} else {
			n = ext4_inline_read(i, page, want);
		}
		if (n < 0)
			err = n;
		else
			got = u32(n);
	}
	memset(page + got, 0, PAGE_SIZE - got);
	folio_end_read(f, !err);
	return err;
}

int ext4_inline_read_page(inode *i, folio *f)
{
	down_read(&EXT4_I(i)->xattr_sem);
	int err = ext4_read_inline_folio(i, f);
	up_read(&EXT4_I(i)->xattr_sem);
	return err;
}

char *ext4_inline_read_link(inode *i)
{
	u32 len = u32(i->size);
	char *link = static_cast<char *>(kmalloc(len + 1, GFP_NOFS));
	if (!link)
		return error_ptr<char>(-ENOMEM);
	down_read(&EXT4_I(i)->xattr_sem);
	int n = ext4_inline_read(i, link, len);
	up_read(&EXT4_I(i)->xattr_sem);
	if (n < 0) {
		kfree(link);
		return error_ptr<char>(n);
	}
	link[n] = '\0';
	return link;
}

buffer_head *ext4_inline_find_entry(inode *dir, const char *name, u32 len, ext4_disk_dirent **found,
				    int *has_inline)
{
	if (!ext4_has_inline_data(dir)) {
		*has_inline = 0;
		return nullptr;
	}
	inline_view v;
	down_read(&EXT4_I(dir)->xattr_sem);
	int err = inline_view_get(dir, &v);
	up_read(&EXT4_I(dir)->xattr_sem);
	if (err)
		return error_ptr<buffer_head>(err);
	int r = ext4_search_dir(v.iloc.bh, v.block_area + EXT4_INLINE_DOTDOT_SIZE,
				EXT4_MIN_INLINE_DATA_SIZE - EXT4_INLINE_DOTDOT_SIZE, dir, name, len,
				0, found);
	if (r == 0 && EXT4_I(dir)->i_inline_size > EXT4_MIN_INLINE_DATA_SIZE)
		r = ext4_search_dir(v.iloc.bh, v.value, v.value_size, dir, name, len, 0, found);
	if (r == 1)
		return v.iloc.bh;
	brelse(v.iloc.bh);
	return r < 0 ? error_ptr<buffer_head>(r) : nullptr;
}

int ext4_read_inline_dir(file *f, readdir_context *ctx, int *has_inline)
{
	inode *dir = f->f_inode;
	if (!ext4_has_inline_data(dir)) {
		*has_inline = 0;
		return 0;
	}
	u32 size;
	char *buf = inline_copy(dir, &size);
	if (is_error_ptr(buf))
		return int(ptr_error(buf));
	auto *r = static_cast<ext4_dir_reader *>(f->private_data);
	/* Position p of a record is its offset in the copy plus this. */
	constexpr u32 extra = EXT4_INLINE_RECORDS_POS - EXT4_INLINE_DOTDOT_SIZE;
	u32 end_pos = size + extra;
	if (r && r->cookie != dir->version) {
		u32 pos = 0;
		while (pos < u32(ctx->pos)) {
			if (pos < EXT4_INLINE_RECORDS_POS) {
				pos += EXT4_INLINE_DOTDOT_OFFSET;
				continue;
			}
			if (pos - extra + 8 > size)
				break;
			auto *de = reinterpret_cast<ext4_disk_dirent *>(buf + pos - extra);
			u32 rec = ext4_dirent_len_decode(le16_to_cpu(de->rec_len),
							 ext4_block_size(dir->sb));
			if (rec < 12 || pos - extra + rec > size)
				break;
			pos += rec;
		}
		ctx->pos = pos;
		r->cookie = dir->version;
	}
	while (u64(ctx->pos) < end_pos) {
		if (ctx->pos == 0) {
			if (!dir_emit(ctx, ".", 1, dir->ino, DT_DIR))
				break;
			ctx->pos = EXT4_INLINE_DOTDOT_OFFSET;
			continue;
		}
		if (ctx->pos < EXT4_INLINE_RECORDS_POS) {
			if (!dir_emit(ctx, "..", 2, inline_parent(buf), DT_DIR))
				break;
			ctx->pos = EXT4_INLINE_RECORDS_POS;
			continue;
		}
		u32 at = u32(ctx->pos) - extra;
		auto *de = reinterpret_cast<ext4_disk_dirent *>(buf + at);
		if (__ext4_verify_dirent("ext4_read_inline_dir", __LINE__, dir, f, de, nullptr, buf,
					 size, at))
			break;
		if (de->inode.raw && !dir_emit(ctx, de->name, de->name_len, le32_to_cpu(de->inode),
					       ext4_dirent_listing_type(dir->sb, de->file_type)))
			break;
		ctx->pos +=
		    ext4_dirent_len_decode(le16_to_cpu(de->rec_len), ext4_block_size(dir->sb));
	}
	kfree(buf);
	return 0;
}

int ext4_inlinedir_to_tree(file *f, inode *dir, const ext4_dx_hash_info *hinfo, u32 start_hash,
			   u32 start_minor_hash, int *has_inline)
{
	if (!ext4_has_inline_data(dir)) {
		*has_inline = 0;
		return 0;
	}
	u32 size;
	char *buf = inline_copy(dir, &size);
	if (is_error_ptr(buf))
		return int(ptr_error(buf));
	auto *r = static_cast<ext4_dir_reader *>(f->private_data);
	bool filetype = ext4_has_incompat(EXT4_SB(dir->sb), EXT4_INCOMPAT_FILETYPE);
	int count = 0;
	/* "." and "..", made up and hashed by their names; then the records. */
	struct {
		ext4_disk_dirent de;
	} dots[2] = {};
	dots[0].de.inode = cpu_to_le32(u32(dir->ino));
	dots[0].de.name_len = 1;
	dots[0].de.name[0] = '.';
	dots[1].de.inode = cpu_to_le32(inline_parent(buf));
	dots[1].de.name_len = 2;
	dots[1].de.name[0] = dots[1].de.name[1] = '.';
	for (auto &d : dots) {
		d.de.rec_len = cpu_to_le16(12);
		d.de.file_type = filetype ? 2 : 0;
	}
	u32 at = 0;
	int k = 0;
	for (;;) {
		ext4_disk_dirent *de;
		if (k < 2) {
			de = &dots[k++].de;
		} else {
			if (!at)
				at = EXT4_INLINE_DOTDOT_SIZE;
			if (at >= size)
				break;
			de = reinterpret_cast<ext4_disk_dirent *>(buf + at);
			if (__ext4_verify_dirent("ext4_inlinedir_to_tree", __LINE__, dir, nullptr,
						 de, nullptr, buf, size, at))
				break;
			at += ext4_dirent_len_decode(le16_to_cpu(de->rec_len),
						     ext4_block_size(dir->sb));
		}
		if (!de->inode.raw)
			continue;
		ext4_dx_hash_info h = *hinfo;
		int err = __ext4fs_dirhash(dir, de->name, de->name_len, &h);
		if (err) {
			count = err;
			break;
		}
		if (h.hash < start_hash ||
		    (h.hash == start_hash && h.minor_hash < start_minor_hash))
			continue;
		err = ext4_dir_tree_insert(r, h.hash, h.minor_hash, de, de->name, de->name_len);
		if (err) {
			count = err;
			break;
		}
		count++;
	}
	kfree(buf);
	return count;
}

bool empty_inline_dir(inode *dir, int *has_inline)
{
	if (!ext4_has_inline_data(dir)) {
		*has_inline = 0;
		return true;
	}
	u32 size;
	char *buf = inline_copy(dir, &size);
	if (is_error_ptr(buf)) {
		ext4_warning(dir->sb, "error %d getting inode %llu block", int(ptr_error(buf)),
			     (unsigned long long)dir->ino);
		return false;
	}
	bool empty = true;
	if (!inline_parent(buf)) {
		ext4_warning(dir->sb, "bad inline directory (dir #%llu) - no `..'",
			     (unsigned long long)dir->ino);
		empty = false;
	}
	for (u32 at = EXT4_INLINE_DOTDOT_SIZE; empty && at < size;) {
		/* Below 60 the area is the block area, from 60 the value area. */
		const char *area =
		    at < EXT4_MIN_INLINE_DATA_SIZE ? buf : buf + EXT4_MIN_INLINE_DATA_SIZE;
		u32 area_size = at < EXT4_MIN_INLINE_DATA_SIZE ? EXT4_MIN_INLINE_DATA_SIZE
							       : size - EXT4_MIN_INLINE_DATA_SIZE;
		u32 off = at < EXT4_MIN_INLINE_DATA_SIZE ? at : at - EXT4_MIN_INLINE_DATA_SIZE;
		auto *de = reinterpret_cast<const ext4_disk_dirent *>(area + off);
		if (__ext4_verify_dirent("empty_inline_dir", __LINE__, dir, nullptr, de, nullptr,
					 area, area_size, off)) {
			ext4_warning(dir->sb,
				     "bad inline directory (dir #%llu) - inode %u, rec_len %u, "
				     "name_len %dinline size %d",
				     (unsigned long long)dir->ino, le32_to_cpu(de->inode),
				     unsigned(le16_to_cpu(de->rec_len)), int(de->name_len),
				     int(size));
			empty = false;
			break;
		}
		if (de->inode.raw)
			empty = false;
		at += ext4_dirent_len_decode(le16_to_cpu(de->rec_len), ext4_block_size(dir->sb));
	}
	kfree(buf);
	return empty;
}

} // extern "C"

/* ---- The write side of inline files ---- */

namespace
{

/* Whether the entry the inode records as its "system.data" attribute is one in its slot. */
int inline_attr_present(inode *i)
{
	if (!EXT4_I(i)->i_inline_off)
		return 0;
	inline_view v;
	TRY(inline_view_get(i, &v));
	brelse(v.iloc.bh);
	return 1;
}

/* The attribute's value set to its first vlen bytes, zeros after them. */
int inline_value_resize(jbd2_journal_handle *h, inode *i, u32 vlen)
{
	/* A new attribute is all zeros. */
	if (!EXT4_I(i)->i_inline_off)
		return ext4_xattr_set_inline_value(h, i, EXT4_XATTR_ZERO_VALUE, vlen);
	char none = 0;
	char *value = vlen ? static_cast<char *>(kzalloc(vlen, GFP_NOFS)) : &none;
	if (!value)
		return -ENOMEM;
	int err = 0;
	if (EXT4_I(i)->i_inline_off) {
		inline_view v;
		err = inline_view_get(i, &v);
		if (!err) {
			memcpy(value, v.value, min(vlen, v.value_size));
			brelse(v.iloc.bh);
		}
	}
	if (!err)
		err = ext4_xattr_set_inline_value(h, i, value, vlen);
	if (vlen)
		kfree(value);
	return err;
}

/* Page 0 filled from the inline data (the attribute lock held), the rest zeroed; the folio
 * stays locked. */
int inline_fill_folio(inode *i, folio *f)
{
	char *page = static_cast<char *>(page_address(&f->head));
	u32 want = u32(min<s64>(i->size, EXT4_I(i)->i_inline_size));
	if (want > PAGE_SIZE) {
		ext4_error_inode(i, 0, "inline size %zu exceeds PAGE_SIZE", size_t(want));
		return -EFSCORRUPTED;
	}
	int n = ext4_inline_read(i, page, want);
	if (n < 0)
		return n;
	memset(page + n, 0, PAGE_SIZE - u32(n));
	folio_set_flag(f, PG_uptodate);
	return 0;
}

/* Whether a write to i may keep (or start) its data inline. */
bool may_write_inline(inode *i)
{
	ext4_incore_inode *ei = EXT4_I(i);
	/* Without the state the data is leaving the inode (or never may enter it). */
	if (!(ei->i_state_flags & EXT4_STATE_MAY_INLINE_DATA))
		return false;
	if (ext4_has_inline_data(i))
		return true;
	if (i->size || !mode_is_reg(i->mode))
		return false;
	/* Never written: no extents, no blocks but an attribute block. */
	auto *eh = reinterpret_cast<const ext4_disk_extent_header *>(ei->i_data);
	u64 acl =
	    ei->i_file_acl ? u64(EXT4_SB(i->sb)->cluster_ratio) << (i->sb->blocksize_bits - 9) : 0;
	return (ei->i_flags & EXT4_EXTENTS_FL) && !eh->eh_entries.raw && i->blocks == acl;
}

/* An empty extent root in the block area, for an inode leaving inline data. */
void inline_to_extent_root(inode *i)
{
	ext4_incore_inode *ei = EXT4_I(i);
	memset(ei->i_data, 0, sizeof(ei->i_data));
	if (!ext4_has_incompat(EXT4_SB(i->sb), EXT4_INCOMPAT_EXTENTS) ||
	    !(mode_is_dir(i->mode) || mode_is_reg(i->mode) || mode_is_lnk(i->mode)))
		return;
	ei->i_flags |= EXT4_EXTENTS_FL;
	auto *eh = reinterpret_cast<ext4_disk_extent_header *>(ei->i_data);
	eh->eh_magic = cpu_to_le16(EXT4_EXT_MAGIC);
	eh->eh_max = cpu_to_le16(4);
}

} // namespace

extern "C" {

u32 ext4_get_max_inline_size(inode *i)
{
	if (!EXT4_I(i)->i_extra_isize)
		return 0;
	ext4_iloc iloc = {};
	if (ext4_get_inode_loc(i, &iloc)) {
		ext4_error_inode(i, 0, "can't get inode location %llu", (unsigned long long)i->ino);
		return 0;
	}
	u32 n = EXT4_MIN_INLINE_DATA_SIZE +
		get_max_inline_xattr_value_size(
		    i, reinterpret_cast<const ext4_disk_inode *>(iloc.bh->b_addr + iloc.offset));
	brelse(iloc.bh);
	return n;
}

int ext4_create_inline_data(jbd2_journal_handle *h, inode *i, u32 len)
{
	ext4_incore_inode *ei = EXT4_I(i);
	int present = inline_attr_present(i);
	if (present < 0)
		return present;
	if (present) {
		ext4_error_inode(i, 0, "unexpected inline data xattr");
		return -EFSCORRUPTED;
	}
	int err = inline_value_resize(
	    h, i, len > EXT4_MIN_INLINE_DATA_SIZE ? len - EXT4_MIN_INLINE_DATA_SIZE : 0);
	if (err) {
		if (err == -ENOSPC)
			ei->i_state_flags &= ~EXT4_STATE_MAY_INLINE_DATA;
		return err;
	}
	memset(ei->i_data, 0, EXT4_MIN_INLINE_DATA_SIZE);
	ei->i_flags = (ei->i_flags & ~EXT4_EXTENTS_FL) | EXT4_INLINE_DATA_FL;
	return ext4_mark_inode_dirty(h, i);
}

int ext4_update_inline_data(jbd2_journal_handle *h, inode *i, u32 len)
{
	ext4_incore_inode *ei = EXT4_I(i);
	if (len <= ei->i_inline_size)
		return 0;
	int present = inline_attr_present(i);
	if (present < 0)
		return present;
	if (!present) {
		ext4_error_inode(i, 0, "missing inline data xattr");
		return -EFSCORRUPTED;
	}
	TRY(inline_value_resize(h, i, len - EXT4_MIN_INLINE_DATA_SIZE));
	ei->i_state_flags |= EXT4_STATE_MAY_INLINE_DATA;
	return ext4_mark_inode_dirty(h, i);
}

int ext4_inline_prepare(jbd2_journal_handle *h, inode *i, u32 len)
{
	ext4_incore_inode *ei = EXT4_I(i);
	bool inline_now = ext4_has_inline_data(i);
	if ((!inline_now && !(ei->i_state_flags & EXT4_STATE_MAY_INLINE_DATA)) ||
	    ::max<u32>(ext4_get_max_inline_size(i), ei->i_inline_size) < len)
		return -ENOSPC;
	return inline_now ? ext4_update_inline_data(h, i, len) : ext4_create_inline_data(h, i, len);
}

int ext4_inline_write(jbd2_journal_handle *h, inode *i, const void *buffer, u32 pos, u32 len)
{
	ext4_incore_inode *ei = EXT4_I(i);
	u32 size = ei->i_inline_size;
	if (u64(pos) + len > size)
		return -EINVAL;
	if (ext4_emergency_check(i->sb))
		return 0;
	const char *src = static_cast<const char *>(buffer);
	if (pos < EXT4_MIN_INLINE_DATA_SIZE)
		memcpy(reinterpret_cast<char *>(ei->i_data) + pos, src,
		       min(len, EXT4_MIN_INLINE_DATA_SIZE - pos));
	if (pos + len <= EXT4_MIN_INLINE_DATA_SIZE)
		return 0;
	/* The value's part: its bytes as they are with the written ones over them. */
	u32 vlen = size - EXT4_MIN_INLINE_DATA_SIZE;
	u32 from = ::max(pos, EXT4_MIN_INLINE_DATA_SIZE);
	char *value = static_cast<char *>(kzalloc(vlen, GFP_NOFS));
	if (!value)
		return -ENOMEM;
	inline_view v;
	int err = inline_view_get(i, &v);
	if (!err) {
		memcpy(value, v.value, min(vlen, v.value_size));
		brelse(v.iloc.bh);
		memcpy(value + (from - EXT4_MIN_INLINE_DATA_SIZE), src + (from - pos),
		       pos + len - from);
		err = ext4_xattr_set_inline_value(h, i, value, vlen);
	}
	kfree(value);
	return err;
}

int ext4_destroy_inline_data_nolock(jbd2_journal_handle *h, inode *i)
{
	ext4_incore_inode *ei = EXT4_I(i);
	if (!ei->i_inline_off)
		return 0;
	int present = inline_attr_present(i);
	if (present < 0)
		return present;
	if (!present) {
		ext4_error_inode(i, 0, "corrupted inline data without system.data xattr");
		return -EFSCORRUPTED;
	}
	int err = ext4_xattr_set_inline_value(h, i, nullptr, 0);
	if (err && err != -ENODATA)
		return err;
	ei->i_flags &= ~EXT4_INLINE_DATA_FL;
	inline_to_extent_root(i);
	ei->i_inline_off = 0;
	ei->i_inline_size = 0;
	ei->i_state_flags &= ~EXT4_STATE_MAY_INLINE_DATA;
	return ext4_mark_inode_dirty(h, i);
}

int ext4_inline_destroy(jbd2_journal_handle *h, inode *i)
{
	down_write(&EXT4_I(i)->xattr_sem);
	int err = ext4_destroy_inline_data_nolock(h, i);
	up_write(&EXT4_I(i)->xattr_sem);
	return err;
}

/*
 * A conversion whose write into the block failed before any block joined the file: the data
 * goes back into the inode as it was. Only a failure of that is reported, as data loss.
 * Called with the attribute lock held.
 */
void restore_inline(jbd2_journal_handle *h, inode *i, const char *buf, u32 size)
{
	ext4_incore_inode *ei = EXT4_I(i);
	int err = ext4_create_inline_data(h, i, size);
	if (!err)
		err = ext4_inline_write(h, i, buf, 0, size);
	if (!err)
		err = ext4_mark_inode_dirty(h, i);
	if (err) {
		printk(KERN_EMERG "EXT4-fs: error restoring inline_data for inode -- potential "
				  "data loss! (inode %llu, error %d)\n",
		       (unsigned long long)i->ino, err);
		return;
	}
	ei->i_state_flags |= EXT4_STATE_MAY_INLINE_DATA;
}

/*
 * Moves the inline data into block 0, under the attribute lock. A directory's
 * records are checked first, then laid out behind "." and ".." in a new first
 * block; a file's bytes go through the page cache, so that the block is
 * allocated the way any write allocates it. On failure the data goes back
 * into the inode.
 */
int ext4_convert_inline_data_nolock(jbd2_journal_handle *h, inode *i, char *buf, u32 size)
{
	bool dir = mode_is_dir(i->mode);
	if (dir && size < EXT4_INLINE_DOTDOT_SIZE)
		return -EFSCORRUPTED;
	if (dir)
		TRY(ext4_check_all_de(i, nullptr, buf + EXT4_INLINE_DOTDOT_SIZE,
				      size - EXT4_INLINE_DOTDOT_SIZE));
	TRY(ext4_destroy_inline_data_nolock(h, i));
	if (!dir)
		return 0;
	/* The directory's one block: block 0, the size following it. */
	s64 old_size = i->size;
	i->size = 0;
	EXT4_I(i)->i_disksize = 0;
	u32 block;
	buffer_head *bh = ext4_append(h, i, &block);
	int err = 0;
	if (is_error_ptr(bh)) {
		err = int(ptr_error(bh));
	} else {
		err = ext4_dirblock_init_dots(h, i, bh, inline_parent(buf),
					      buf + EXT4_INLINE_DOTDOT_SIZE,
					      size - EXT4_INLINE_DOTDOT_SIZE);
		brelse(bh);
	}
	if (!err)
		return ext4_mark_inode_dirty(h, i);
	i->size = old_size;
	EXT4_I(i)->i_disksize = u64(old_size);
	restore_inline(h, i, buf, size);
	return err;
}

/*
 * A file's inline data moved into a block, with the inode's lock held: the
 * bytes leave the inode, which gets an empty extent tree, and are written
 * back at offset 0 in the same handle.
 */
int ext4_convert_inline_data(inode *i)
{
	ext4_incore_inode *ei = EXT4_I(i);
	if (!ext4_has_inline_data(i)) {
		ei->i_state_flags &= ~EXT4_STATE_MAY_INLINE_DATA;
		return 0;
	}
	if (!(ei->i_state_flags & EXT4_STATE_MAY_INLINE_DATA)) {
		/* A delayed conversion: write-back takes the data out of the inode. */
		TRY(filemap_flush(i->mapping));
		if (!ext4_has_inline_data(i))
			return 0;
	}
	const u32 old_size = ei->i_inline_size;
	char *buf = static_cast<char *>(kzalloc(old_size, GFP_NOFS));
	if (!buf)
		return -ENOMEM;
	jbd2_journal_handle *h = ext4_journal_start(i, EXT4_HT_WRITE_PAGE,
						    int(ext4_credits_for_write_chunk(i, 1)) +
							2 * EXT4_XATTR_SET_CREDITS);
	if (is_error_ptr(h)) {
		kfree(buf);
		return int(ptr_error(h));
	}
	down_write(&ei->xattr_sem);
	int got = ext4_has_inline_data(i)
		      ? ext4_inline_read(i, buf, u32(min<s64>(i->size, old_size)))
		      : 0;
	int err = got < 0 ? got : ext4_convert_inline_data_nolock(h, i, buf, old_size);
	up_write(&ei->xattr_sem);
	/* The cached page was filled from the inode: it is read again from the block. */
	truncate_inode_pages_range(&i->data, 0, PAGE_SIZE - 1);
	if (!err && got > 0) {
		u32 n = u32(got);
		page_cache_mapping *m = &i->data;
		folio *f = nullptr;
		void *cookie = nullptr;
		err = m->ops->write_begin(nullptr, m, 0, n, &f, &cookie);
		if (!err) {
			memcpy(page_address(&f->head), buf, n);
			int r = m->ops->write_end(nullptr, m, 0, n, n, f, cookie);
			err = r < 0 ? r : (u32(r) == n ? 0 : -EIO);
		}
		auto *eh = reinterpret_cast<const ext4_disk_extent_header *>(ei->i_data);
		if (err && !((ei->i_flags & EXT4_EXTENTS_FL) && eh->eh_entries.raw)) {
			truncate_inode_pages_range(&i->data, 0, PAGE_SIZE - 1);
			down_write(&ei->xattr_sem);
			restore_inline(h, i, buf, old_size);
			up_write(&ei->xattr_sem);
		}
	}
	int err2 = ext4_journal_stop(h);
	kfree(buf);
	return err ? err : err2;
}

namespace
{

/*
 * The inline data moves to a delayed block: page 0 takes it, its first buffer is reserved as
 * delayed and dirty, and the inode loses the may-have-inline-data state, so that write-back
 * takes the data out of the inode before it allocates the block.
 */
int inline_delay_conversion(page_cache_mapping *m, inode *i)
{
	ext4_incore_inode *ei = EXT4_I(i);
	int retries = 0;
	for (;;) {
		folio *f = __filemap_get_folio_mpol(
		    m, 0, GETF_LOCK | GETF_CREATE | GETF_WRITE | GETF_STABLE, m->gfp & ~__GFP_FS,
		    nullptr);
		if (is_error_or_null(f))
			return f ? int(ptr_error(f)) : -ENOMEM;
		int err = 0;
		down_read(&ei->xattr_sem);
		if (ext4_has_inline_data(i)) {
			if (!folio_test_flag(f, PG_uptodate))
				err = inline_fill_folio(i, f);
			if (!err)
				err = __block_write_begin(f, 0, ei->i_inline_size,
							  ext4_map_buffer_delayed);
			if (!err) {
				buffer_clear(folio_buffers(f), BH_new);
				(void)folio_mark_dirty(f);
				folio_set_flag(f, PG_uptodate);
				ei->i_state_flags &= ~EXT4_STATE_MAY_INLINE_DATA;
			}
		}
		up_read(&ei->xattr_sem);
		folio_unlock(f);
		folio_put(f);
		if (!err)
			return 0;
		/* The page was only filled from the inode: dropping it loses nothing. */
		truncate_inode_pages_range(m, 0, PAGE_SIZE - 1);
		if (err != -ENOSPC || !ext4_retry_after_enospc(i->sb, &retries))
			return err;
	}
}

} // namespace

int ext4_generic_write_inline_data(page_cache_mapping *m, inode *i, s64 pos, unsigned len,
				   folio **out, bool delayed)
{
	ext4_incore_inode *ei = EXT4_I(i);
	jbd2_journal_handle *h = ext4_journal_start(i, EXT4_HT_INODE, EXT4_XATTR_SET_CREDITS);
	if (is_error_ptr(h))
		return int(ptr_error(h));
	down_write(&ei->xattr_sem);
	int err = ext4_inline_prepare(h, i, u32(pos) + len);
	up_write(&ei->xattr_sem);
	if (err) {
		(void)ext4_journal_stop(h);
		if (err != -ENOSPC)
			return err;
		/* No room in the inode: the data moves to a block, with delayed allocation at
		 * write-back. */
		err = delayed ? inline_delay_conversion(m, i) : ext4_convert_inline_data(i);
		return err ? err : 0;
	}
	folio *f = __filemap_get_folio_mpol(
	    m, 0, GETF_LOCK | GETF_CREATE | GETF_WRITE | GETF_STABLE, m->gfp & ~__GFP_FS, nullptr);
	if (is_error_or_null(f)) {
		(void)ext4_journal_stop(h);
		return f ? int(ptr_error(f)) : -ENOMEM;
	}
	down_read(&ei->xattr_sem);
	if (!ext4_has_inline_data(i)) {
		/* The data left the inode meanwhile: the block path takes the write. */
		up_read(&ei->xattr_sem);
		folio_unlock(f);
		folio_put(f);
		(void)ext4_journal_stop(h);
		return 0;
	}
	if (!folio_test_flag(f, PG_uptodate))
		err = inline_fill_folio(i, f);
	ext4_iloc iloc = {};
	if (!err)
		err = ext4_get_inode_loc(i, &iloc);
	if (!err) {
		err = ext4_journal_get_write_access(h, i->sb, iloc.bh, EXT4_TRIGGER_NONE);
		brelse(iloc.bh);
	}
	up_read(&ei->xattr_sem);
	if (err) {
		folio_unlock(f);
		folio_put(f);
		(void)ext4_journal_stop(h);
		return err;
	}
	*out = f;
	return 1;
}

int ext4_inline_try_write(page_cache_mapping *m, inode *i, s64 pos, unsigned len, folio **out)
{
	if (!may_write_inline(i))
		return 0;
	if (pos + s64(len) > s64(ext4_get_max_inline_size(i))) {
		/* It outgrows the inode: the data moves to a block, the write takes the block path.
		 */
		int err = ext4_convert_inline_data(i);
		return err ? err : 0;
	}
	return ext4_generic_write_inline_data(m, i, pos, len, out, false);
}

int ext4_inline_try_delayed_write(page_cache_mapping *m, inode *i, s64 pos, unsigned len,
				  folio **out)
{
	if (!may_write_inline(i))
		return 0;
	return ext4_generic_write_inline_data(m, i, pos, len, out, true);
}

int ext4_write_inline_data_end(inode *i, s64 pos, unsigned len, unsigned copied, folio *f,
			       jbd2_journal_handle *h)
{
	ext4_incore_inode *ei = EXT4_I(i);
	/* A short copy into a page that was not read counts as nothing. */
	if (copied < len && !folio_test_flag(f, PG_uptodate))
		copied = 0;
	int err = 0;
	if (copied) {
		down_write(&ei->xattr_sem);
		if (ext4_has_inline_data(i)) {
			err = ext4_inline_write(h, i,
						static_cast<char *>(page_address(&f->head)) + pos,
						u32(pos), copied);
			if (!err) {
				folio_set_flag(f, PG_uptodate);
				if (folio_test_flag(f, PG_dirty))
					(void)folio_clear_dirty_for_io(f);
			}
		} else {
			err = -EIO;
		}
		up_write(&ei->xattr_sem);
		if (!err && pos + s64(copied) > i->size) {
			store_once(i->size, pos + s64(copied));
			down_write(&ei->i_data_sem);
			ei->i_disksize = u64(i->size);
			up_write(&ei->i_data_sem);
		}
	}
	folio_unlock(f);
	folio_put(f);
	if (!err && copied)
		err = ext4_mark_inode_dirty(h, i);
	/* A write that ended short of what it asked for leaves nothing past the size. */
	int err2 = pos + s64(len) > inode_size_read(i) ? ext4_end_failed_write(h, i)
						       : ext4_journal_stop(h);
	if (!err)
		err = err2;
	return err ? err : int(copied);
}

void ext4_inline_stretch_last(char *buf, u32 old_size, u32 new_size)
{
	if (!old_size) {
		auto *de = reinterpret_cast<ext4_disk_dirent *>(buf);
		de->inode = le32{};
		de->rec_len = cpu_to_le16(u16(ext4_dirent_len_encode(new_size, new_size)));
		return;
	}
	ext4_disk_dirent *last = nullptr;
	for (u32 at = 0; at < old_size;) {
		last = reinterpret_cast<ext4_disk_dirent *>(buf + at);
		u32 rec = ext4_dirent_len_decode(le16_to_cpu(last->rec_len), new_size);
		if (!rec)
			break;
		at += rec;
	}
	if (last) {
		u32 rec = ext4_dirent_len_decode(le16_to_cpu(last->rec_len), new_size);
		last->rec_len =
		    cpu_to_le16(u16(ext4_dirent_len_encode(rec + new_size - old_size, new_size)));
	}
}

int ext4_inline_try_create_dir(jbd2_journal_handle *h, inode *parent, inode *i)
{
	ext4_incore_inode *ei = EXT4_I(i);
	down_write(&ei->xattr_sem);
	int err = ext4_inline_prepare(h, i, EXT4_MIN_INLINE_DATA_SIZE);
	if (!err) {
		char buf[EXT4_MIN_INLINE_DATA_SIZE] = {};
		*reinterpret_cast<le32 *>(buf) = cpu_to_le32(u32(parent->ino));
		ext4_inline_stretch_last(buf + EXT4_INLINE_DOTDOT_SIZE, 0,
					 EXT4_MIN_INLINE_DATA_SIZE - EXT4_INLINE_DOTDOT_SIZE);
		err = ext4_inline_write(h, i, buf, 0, sizeof(buf));
	}
	up_write(&ei->xattr_sem);
	TRY(err);
	set_nlink(i, 2);
	i->size = EXT4_MIN_INLINE_DATA_SIZE;
	ei->i_disksize = EXT4_MIN_INLINE_DATA_SIZE;
	return 0;
}

int ext4_add_dirent_to_inline(inode *dir, char *area, u32 size, const hashed_name *name, inode *i)
{
	ext4_disk_dirent *de = nullptr;
	TRY(ext4_find_dest_de(dir, nullptr, area, size, name->name, name->len, &de));
	ext4_dirent_fill(dir, i, de, name->name, name->len, nullptr);
	timespec64 now = current_time(dir);
	dir->mtime_sec = dir->ctime_sec = now.tv_sec;
	dir->mtime_nsec = dir->ctime_nsec = u32(now.tv_nsec);
	ext4_dx_flag_refresh(dir);
	dir->version++;
	return 1;
}

int ext4_try_add_inline_entry(jbd2_journal_handle *h, const hashed_name *name, inode *dir, inode *i)
{
	ext4_incore_inode *ei = EXT4_I(dir);
	down_write(&ei->xattr_sem);
	if (!ext4_has_inline_data(dir)) {
		up_write(&ei->xattr_sem);
		return 0;
	}
	u32 n = ei->i_inline_size;
	u32 room = ::max<u32>(ext4_get_max_inline_size(dir), n);
	char *buf = static_cast<char *>(kzalloc(room, GFP_NOFS));
	if (!buf) {
		up_write(&ei->xattr_sem);
		return -ENOMEM;
	}
	int err = ext4_inline_read(dir, buf, n);
	err = err < 0 ? err : u32(err) == n ? 0 : -EFSCORRUPTED;
	if (!err)
		err = ext4_add_dirent_to_inline(dir, buf + EXT4_INLINE_DOTDOT_SIZE,
						EXT4_MIN_INLINE_DATA_SIZE - EXT4_INLINE_DOTDOT_SIZE,
						name, i);
	/* The block area is full: a second area of records opens in the attribute value when
	 * it can hold more than one smallest record. */
	if (err == -ENOSPC && n == EXT4_MIN_INLINE_DATA_SIZE && room - n > 12) {
		int r = ext4_update_inline_data(h, dir, room);
		if (!r) {
			ext4_inline_stretch_last(buf + n, 0, room - n);
			n = room;
			dir->size = n;
			ei->i_disksize = n;
		} else if (r != -ENOSPC) {
			err = r;
		}
	}
	if (err == -ENOSPC && n > EXT4_MIN_INLINE_DATA_SIZE)
		err = ext4_add_dirent_to_inline(dir, buf + EXT4_MIN_INLINE_DATA_SIZE,
						n - EXT4_MIN_INLINE_DATA_SIZE, name, i);
	if (err == 1)
		err = ext4_inline_write(h, dir, buf, 0, n);
	else if (err == -ENOSPC) {
		/* Both areas are full: the directory moves to a block, where the caller adds. */
		int r = ext4_convert_inline_data_nolock(h, dir, buf, n);
		err = r ? r : -ENOSPC;
	}
	up_write(&ei->xattr_sem);
	kfree(buf);
	if (err == -ENOSPC)
		return 0;
	if (err)
		return err;
	dir->size = n;
	ei->i_disksize = n;
	TRY(ext4_mark_inode_dirty(h, dir));
	return 1;
}

int ext4_delete_inline_entry(jbd2_journal_handle *h, inode *dir, const hashed_name *name, u64 ino,
			     int *has_inline)
{
	ext4_incore_inode *ei = EXT4_I(dir);
	down_write(&ei->xattr_sem);
	if (!ext4_has_inline_data(dir)) {
		up_write(&ei->xattr_sem);
		*has_inline = 0;
		return 0;
	}
	*has_inline = 1;
	u32 n = ei->i_inline_size;
	char *buf = static_cast<char *>(kzalloc(n, GFP_NOFS));
	if (!buf) {
		up_write(&ei->xattr_sem);
		return -ENOMEM;
	}
	int err = ext4_inline_read(dir, buf, n);
	err = err < 0 ? err : u32(err) == n ? 0 : -EFSCORRUPTED;
	/* The name's area: the records of the block area after the parent, or the value's. */
	char *area = buf + EXT4_INLINE_DOTDOT_SIZE;
	u32 size = EXT4_MIN_INLINE_DATA_SIZE - EXT4_INLINE_DOTDOT_SIZE;
	ext4_disk_dirent *de = nullptr;
	int r = 0;
	if (!err)
		r = ext4_search_dir(nullptr, area, size, dir, name->name, name->len, 0, &de);
	if (!err && r == 0 && n > EXT4_MIN_INLINE_DATA_SIZE) {
		area = buf + EXT4_MIN_INLINE_DATA_SIZE;
		size = n - EXT4_MIN_INLINE_DATA_SIZE;
		r = ext4_search_dir(nullptr, area, size, dir, name->name, name->len, 0, &de);
	}
	if (!err)
		err = r < 0 ? r : r == 0 || le32_to_cpu(de->inode) != ino ? -ENOENT : 0;
	if (!err)
		err = ext4_generic_delete_entry(dir, de, nullptr, area, size, 0);
	if (!err)
		err = ext4_inline_write(h, dir, buf, 0, n);
	if (!err)
		err = ext4_mark_inode_dirty(h, dir);
	up_write(&ei->xattr_sem);
	kfree(buf);
	if (err && err != -ENOENT)
		ext4_std_error(dir->sb, err);
	return err;
}

buffer_head *ext4_inline_first_block(inode *dir, ext4_disk_dirent **dotdot, int *err)
{
	ext4_iloc iloc = {};
	*err = ext4_get_inode_loc(dir, &iloc);
	if (*err)
		return nullptr;
	/* The parent number is the first word of the block area, as a record's inode field. */
	*dotdot = reinterpret_cast<ext4_disk_dirent *>(EXT4_I(dir)->i_data);
	return iloc.bh;
}

int ext4_inline_data_truncate(jbd2_journal_handle *h, inode *i)
{
	ext4_incore_inode *ei = EXT4_I(i);
	down_write(&ei->xattr_sem);
	int err = 0;
	u32 size = u32(min<s64>(i->size, U32_MAX));
	if (!ext4_has_inline_data(i)) {
		err = 0;
	} else if (u64(i->size) > ei->i_inline_size) {
		/* Growing: zeros up to the new size, when the inode holds it. */
		err = u64(i->size) > ::max<u32>(ext4_get_max_inline_size(i), ei->i_inline_size)
			  ? -EFBIG
			  : ext4_update_inline_data(h, i, size);
	} else {
		if (ei->i_inline_size > EXT4_MIN_INLINE_DATA_SIZE) {
			int present = inline_attr_present(i);
			err = present < 0 ? present : present ? 0 : -EFSCORRUPTED;
			if (present == 0)
				ext4_error_inode(i, 0, "missing inline data xattr");
			if (!err)
				err = inline_value_resize(h, i,
							  size > EXT4_MIN_INLINE_DATA_SIZE
							      ? size - EXT4_MIN_INLINE_DATA_SIZE
							      : 0);
		}
		if (!err && size < EXT4_MIN_INLINE_DATA_SIZE)
			memset(reinterpret_cast<char *>(ei->i_data) + size, 0,
			       EXT4_MIN_INLINE_DATA_SIZE - size);
	}
	up_write(&ei->xattr_sem);
	if (!err) {
		ei->i_disksize = u64(i->size);
		truncate_inode_pages_range(&i->data, 0, PAGE_SIZE - 1);
		err = ext4_mark_inode_dirty(h, i);
	}
	return err;
}

} // extern "C"
