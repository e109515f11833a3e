/*
 * ext4 truncation, hole punching and attributes: `ext4_truncate` frees the blocks
 * past the size in one handle (the tail of the last block zeroed first),
 * setattr with its size path (growth only moves the size; shrinking
 * truncates), and the deletion at eviction of an inode with no names left:
 * its blocks and then the inode itself, in one handle, so the inode is
 * never left half freed; it leaves the orphan chain it joined when its last
 * name went in that handle too.
 */
#include "ext4.h"

#include "ext4_inline.h"

#include <norva/blkdev.h>
#include <norva/buffer_head.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/rmap.h>
#include <norva/posix_acl.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs_attr.h>
#include <norva/mm.h>
#include <norva/mm_types.h>
#include <norva/jbd2.h>
#include <norva/page_cache.h>
#include <norva/mount.h>
#include <norva/stat.h>
#include <norva/string.h>
#include <norva/timekeeping.h>
#include <norva/writeback.h>

/* The data-transaction credits and the file's block count, kept within 2..64. */
extern "C" int ext4_truncate_credits(inode *i)
{
	u64 blocks = u64(i->blocks) >> (i->sb->blocksize_bits - 9);
	int base = int(min<u64>(max<u64>(blocks, 2), 64));
	return base + (ext4_has_incompat(EXT4_SB(i->sb), EXT4_INCOMPAT_EXTENTS) ? 24 : 12);
}

namespace
{

int truncate_credits(inode *i)
{
	if (!(EXT4_I(i)->i_flags & EXT4_EXTENTS_FL))
		return ext4_truncate_credits(i);
	return int(ext4_credits_for_write_chunk(i, 1)) + 8;
}

/* Block-pointer trees: 12 pointers in the inode, then the single, double and triple trees. */
constexpr u32 IND_DIRECT = 12;

/*
 * Credits for the next step of a block-mapped truncation: the handle grows,
 * or restarts (under i_data_sem held for writing, dropped meanwhile) after
 * logging the pointer block being emptied and the inode; write access to
 * that block is taken again then.
 */
int ext4_ind_truncate_ensure_credits(jbd2_journal_handle *h, inode *i, buffer_head *bh, int revokes)
{
	int credits = ext4_truncate_credits(i);
	int ret = ext4_journal_ensure_credits_at(h, 12, credits, revokes);
	if (ret <= 0)
		return ret;
	if (bh)
		TRY(ext4_handle_dirty_metadata(h, i, bh));
	TRY(ext4_mark_inode_dirty(h, i));
	ret = ext4_ext_credits_or_restart(h, i, 12, credits, revokes);
	if (ret < 0)
		return ret;
	if (bh)
		TRY(ext4_journal_get_write_access(h, i->sb, bh, EXT4_TRIGGER_NONE));
	return 0;
}

/* Data blocks that are forgotten (revoked) when freed: metadata-like files and journalled data. */
bool ind_data_forgotten(inode *i)
{
	return mode_is_dir(i->mode) || mode_is_lnk(i->mode) ||
	       (EXT4_I(i)->i_flags & EXT4_EA_INODE_FL) || ext4_data_mode_of(i) == EXT4_DATA_JOURNAL;
}

/* Frees the run [block, block + count) whose pointers are [first, last); 1 when skipped. */
int ext4_clear_blocks(jbd2_journal_handle *h, inode *i, buffer_head *bh, u64 block, u32 count,
		      le32 *first, le32 *last)
{
	if (!ext4_inode_block_range_valid(i, block, count)) {
		ext4_error_inode(i, block, "attempt to clear invalid blocks %llu len %lu",
				 (unsigned long long)block, (unsigned long)count);
		return 1;
	}
	bool forget = ind_data_forgotten(i);
	int err = ext4_ind_truncate_ensure_credits(h, i, bh, forget ? int(count) : 0);
	if (err) {
		ext4_std_error(i->sb, err);
		return err;
	}
	for (le32 *p = first; p < last; p++)
		*p = {};
	return ext4_free_blocks(h, i, nullptr, block, count,
				EXT4_FREE_VALIDATED | ext4_ext_free_flags(i));
}

/* Frees the data blocks that [first, last) point at, in runs; bh holds the pointers, or none
 * (the inode's own). */
int free_data_pointers(jbd2_journal_handle *h, inode *i, buffer_head *bh, le32 *first, le32 *last)
{
	if (bh) {
		int err = ext4_journal_get_write_access(h, i->sb, bh, EXT4_TRIGGER_NONE);
		if (err) {
			ext4_std_error(i->sb, err);
			return err;
		}
	}
	u64 run = 0;
	u32 count = 0;
	le32 *run_first = nullptr;
	for (le32 *p = first; p <= last; p++) {
		u32 b = p < last ? le32_to_cpu(*p) : 0;
		if (b && count && b == run + count) {
			count++;
			continue;
		}
		if (count) {
			int err = ext4_clear_blocks(h, i, bh, run, count, run_first, p);
			if (err < 0)
				return err;
			count = 0;
		}
		if (b) {
			run = b;
			count = 1;
			run_first = p;
		}
	}
	if (!bh)
		return 0;
	/* A block the walk freed and forgot under itself pointed at itself. */
	if (EXT4_SB(i->sb)->journal && !buffer_test(bh, BH_journal_head)) {
		ext4_error_inode(i, bh->b_blocknr, "circular indirect block detected at block %llu",
				 (unsigned long long)bh->b_blocknr);
		return 0;
	}
	return ext4_handle_dirty_metadata(h, i, bh);
}

/*
 * Frees the subtrees of depth `depth` that [first, last) point at, last
 * first, each pointer block after what it points at; a pointer block's slot
 * in its parent (parent, or none for the inode) is cleared after the block
 * is freed.
 */
int ext4_free_branches(jbd2_journal_handle *h, inode *i, buffer_head *parent, le32 *first,
		       le32 *last, int depth)
{
	if (jbd2_handle_aborted(h))
		return -EROFS;
	if (!depth)
		return free_data_pointers(h, i, parent, first, last);
	u32 size = ext4_block_size(i->sb);
	u32 per_block = size / 4;
	for (le32 *p = last; p-- > first;) {
		u32 nr = le32_to_cpu(*p);
		if (!nr)
			continue;
		if (!ext4_inode_block_range_valid(i, nr, 1)) {
			ext4_error_inode(i, nr, "invalid indirect mapped block %lu (level %d)",
					 (unsigned long)nr, depth);
			break;
		}
		buffer_head *bh = ext4_sb_bread(i->sb, nr, 0);
		if (is_error_or_null(bh)) {
			int err = bh ? int(ptr_error(bh)) : -EIO;
			ext4_error_inode(i, nr, "Read failure, inode=%llu, block=%u (err %d)",
					 (unsigned long long)i->ino, nr, err);
			continue;
		}
		auto *slots = reinterpret_cast<le32 *>(bh->b_addr);
		int err = ext4_free_branches(h, i, bh, slots, slots + per_block, depth - 1);
		brelse(bh);
		if (err)
			return err;
		if (jbd2_handle_aborted(h))
			return -EROFS;
		err = ext4_ind_truncate_ensure_credits(h, i, nullptr,
						       int(EXT4_SB(i->sb)->cluster_ratio));
		if (err)
			return err;
		/* Freed as metadata and forgotten: a revoke keeps replay off its old copy. */
		err = ext4_free_blocks(h, i, nullptr, nr, 1, EXT4_FREE_METADATA | EXT4_FREE_FORGET);
		if (err)
			return err;
		if (parent) {
			err = ext4_journal_get_write_access(h, i->sb, parent, EXT4_TRIGGER_NONE);
			if (err)
				return err;
			*p = {};
			err = ext4_handle_dirty_metadata(h, i, parent);
			if (err)
				return err;
		} else {
			*p = {};
		}
	}
	return 0;
}

/* Whether the pointers [first, last) are all zero. */
bool all_zero(const le32 *first, const le32 *last)
{
	for (const le32 *p = first; p < last; p++)
		if (p->raw)
			return false;
	return true;
}

/*
 * Frees what lies in [from, to) (in blocks, relative to the subtree) of the
 * subtree of depth `depth` that *slot (in parent, or the inode) points at.
 * A pointer block the range covers goes whole; one it covers in part keeps
 * its other pointers, and with free_empty it goes too once nothing is left
 * in it (truncation: nothing before the range was mapped there).
 */
int ind_cut(jbd2_journal_handle *h, inode *i, buffer_head *parent, le32 *slot, int depth, u64 from,
	    u64 to, bool free_empty)
{
	u32 nr = le32_to_cpu(*slot);
	u32 per_bits = i->sb->blocksize_bits - 2;
	u32 shift = u32(depth - 1) * per_bits;
	if (!nr || from >= to)
		return 0;
	if (!from && to >= (u64(1) << (shift + per_bits)))
		return ext4_free_branches(h, i, parent, slot, slot + 1, depth);
	if (!ext4_inode_block_range_valid(i, nr, 1)) {
		ext4_error_inode(i, nr, "invalid indirect mapped block %lu (level %d)",
				 (unsigned long)nr, depth);
		return 0;
	}
	buffer_head *bh = ext4_sb_bread(i->sb, nr, 0);
	if (is_error_or_null(bh)) {
		int err = bh ? int(ptr_error(bh)) : -EIO;
		ext4_error_inode(i, nr, "Read failure, inode=%llu, block=%u (err %d)",
				 (unsigned long long)i->ino, nr, err);
		return 0;
	}
	u32 per_block = u32(1) << per_bits;
	u64 child = u64(1) << shift;
	u32 kf = u32(from >> shift), kl = u32((to - 1) >> shift);
	auto *slots = reinterpret_cast<le32 *>(bh->b_addr);
	int err = 0;
	if (depth == 1) {
		err = free_data_pointers(h, i, bh, slots + kf, slots + kl + 1);
	} else {
		/* The children strictly inside go whole, the two at the edges are cut. */
		if (kl > kf + 1)
			err = ext4_free_branches(h, i, bh, slots + kf + 1, slots + kl, depth - 1);
		if (!err && kl != kf)
			err = ind_cut(h, i, bh, slots + kl, depth - 1, 0, to - kl * child,
				      free_empty);
		if (!err)
			err = ind_cut(h, i, bh, slots + kf, depth - 1, from - kf * child,
				      min(to - kf * child, child), free_empty);
	}
	bool empty = !err && free_empty && all_zero(slots, slots + per_block);
	brelse(bh);
	if (err || !empty)
		return err;
	return ext4_free_branches(h, i, parent, slot, slot + 1, depth);
}

/* Frees the blocks of [start, end) of a block-mapped file (i_data_sem held for writing). */
int ext4_ind_remove_range(jbd2_journal_handle *h, inode *i, u64 start, u64 end, bool free_empty)
{
	u32 bits = i->sb->blocksize_bits;
	u64 max_blocks = (ext4_max_bitmap_size(
			      bits, ext4_has_ro_compat(EXT4_SB(i->sb), EXT4_RO_COMPAT_HUGE_FILE)) +
			  (u64(1) << bits) - 1) >>
			 bits;
	end = min(end, max_blocks);
	if (start >= end)
		return 0;
	ext4_discard_preallocations(i);
	u32 first = u32(min<u64>(start, 0xFFFFFFFFu));
	ext4_es_drop_range(i, first, u32(min<u64>(end, 0xFFFFFFFFu)) - first);
	le32 *data = EXT4_I(i)->i_data;
	if (start < IND_DIRECT)
		TRY(free_data_pointers(h, i, nullptr, data + start,
				       data + min<u64>(end, IND_DIRECT)));
	/* The trees: single (slot 12), double (13), triple (14), each covering per^depth. */
	u64 base = IND_DIRECT;
	for (int depth = 1; depth <= 3 && base < end; depth++) {
		u64 span = u64(1) << ((bits - 2) * u32(depth));
		if (start < base + span)
			TRY(ind_cut(h, i, nullptr, data + IND_DIRECT + depth - 1, depth,
				    start > base ? start - base : 0, min(end, base + span) - base,
				    free_empty));
		base += span;
	}
	return ext4_mark_inode_dirty(h, i);
}

/* Frees every block of a block-mapped file from logical block start on. */
int ext4_ind_truncate(jbd2_journal_handle *h, inode *i, u64 start)
{
	return ext4_ind_remove_range(h, i, start, ~u64(0), true);
}

} // namespace

extern "C" {

bool ext4_truncatable(inode *i)
{
	return mode_is_reg(i->mode) || mode_is_dir(i->mode) ||
	       (mode_is_lnk(i->mode) && i->ops != &ext4_fast_symlink_inode_operations);
}

/* Frees the blocks past i_size under h and logs the inode with its new size. */
int ext4_truncate_in(jbd2_journal_handle *h, inode *i)
{
	ext4_incore_inode *ei = EXT4_I(i);
	if (!(mode_is_reg(i->mode) || mode_is_dir(i->mode) || mode_is_lnk(i->mode)))
		return 0;
	if (ext4_has_inline_data(i))
		return ext4_inline_data_truncate(h, i);
	u32 bits = i->blkbits;
	u32 start = u32((u64(i->size) + (1u << bits) - 1) >> bits);
	u64 old_end = (max(ei->i_disksize, u64(i->blocks) << 9) + (1u << bits) - 1) >> bits;
	ei->i_disksize = u64(i->size);
	if (!(ei->i_flags & EXT4_EXTENTS_FL)) {
		/* A fast symbolic link keeps its target in the pointers: nothing to free. */
		if (!i->blocks || i->ops == &ext4_fast_symlink_inode_operations)
			return ext4_mark_inode_dirty(h, i);
		/* Fast commits log extents: a block-mapped file commits in full. */
		if (mode_is_reg(i->mode))
			ext4_fc_set_ineligible(i->sb, EXT4_FC_REASON_MIGRATE, h);
		down_write(&ei->i_data_sem);
		int err = ext4_ind_truncate(h, i, start);
		up_write(&ei->i_data_sem);
		return err;
	}
	if (old_end > start)
		ext4_fc_note_range(h, i, start, u32(min<u64>(old_end, 0xFFFFFFFEu) - 1));
	down_write(&ei->i_data_sem);
	ext4_discard_preallocations(i);
	int err = ext4_ext_truncate(h, i);
	/* What was removed reads as a hole from the cache (a fast commit logs it from there). */
	if (!err && old_end > start)
		ext4_es_cache_extent(i, start, u32(min<u64>(old_end, 0xFFFFFFFFu) - start), ~0ull,
				     ES_HOLE);
	up_write(&ei->i_data_sem);
	return err;
}

int ext4_truncate(inode *i)
{
	WARN_ON_ONCE(!(i->state & (I_STATE_NEW | I_STATE_FREEING)) &&
		     !load_once(i->i_rwsem.count_word));
	if (!ext4_truncatable(i))
		return 0;
	/* A file emptied to be written anew gets its new data out at its close. */
	if (!i->size && !(EXT4_SB(i->sb)->mount_opt & EXT4_OPT_NO_AUTO_DA_ALLOC))
		EXT4_I(i)->i_state_flags |= EXT4_STATE_DA_ALLOC_CLOSE;
	if (!ext4_has_inline_data(i) && (i->size & (ext4_block_size(i->sb) - 1))) {
		TRY(ext4_attach_journal_record(i));
		TRY(ext4_block_zero_eof(i, i->size, S64_MAX));
	}
	jbd2_journal_handle *h = ext4_journal_start(i, EXT4_HT_TRUNCATE, truncate_credits(i));
	if (is_error_ptr(h))
		return int(ptr_error(h));
	/* A removal may span several transactions: the orphan record lets the next mount
	 * finish one a crash cut short. An unlinked inode is on the list already. */
	int err = i->nlink ? ext4_orphan_add(h, i) : 0;
	if (!err) {
		ext4_fc_note_inode(h, i);
		err = ext4_truncate_in(h, i);
		if (!err && inode_needs_sync(i))
			ext4_handle_sync(h);
	}
	if (i->nlink) {
		int err2 = ext4_orphan_del(h, i);
		if (!err)
			err = err2;
	}
	int err2 = ext4_journal_stop(h);
	return err ? err : err2;
}

} // extern "C"

extern "C" {

/*
 * The buffer of the block holding pos, its folio locked and referenced, up to date; null for
 * a hole (the folio released), or an error.
 */
buffer_head *ext4_load_tail_buffer(inode *i, s64 pos)
{
	page_cache_mapping *m = i->mapping;
	folio *f = __filemap_get_folio_mpol(m, u32(u64(pos) >> PAGE_SHIFT),
					    GETF_LOCK | GETF_CREATE | GETF_ACCESSED | GETF_NOFS,
					    m->gfp & ~__GFP_FS, nullptr);
	if (is_error_or_null(f))
		return error_ptr<buffer_head>(f ? int(ptr_error(f)) : -ENOMEM);
	u32 bits = i->blkbits;
	buffer_head *bh = buffer_ring_for_file(f, i, 0);
	size_t offset = size_t(u64(pos) & ((PAGE_SIZE << folio_order(f)) - 1));
	u64 block = (u64(f->head.file_index) << (PAGE_SHIFT - bits)) + (offset >> bits);
	for (size_t at = 0; at + (size_t(1) << bits) <= offset; at += size_t(1) << bits)
		bh = bh->b_ring_next;
	int err = 0;
	if (!buffer_mapped(bh)) {
		bh->b_size = 1u << bits;
		err = ext4_map_buffer_flags(i, block, bh, 0);
		if (err || !buffer_mapped(bh))
			goto release;
	}
	if (folio_test_flag(f, PG_uptodate))
		buffer_set(bh, BH_uptodate);
	/* Delayed and unwritten blocks hold nothing on disk yet. */
	if (!buffer_uptodate(bh) && !buffer_test(bh, BH_delayed) &&
	    !buffer_test(bh, BH_unwritten)) {
		buffer_lock(bh);
		err = __bh_read(bh, 0, true);
		if (err)
			goto release;
	}
	return bh;
release:
	folio_unlock(f);
	folio_put(f);
	return err ? error_ptr<buffer_head>(err) : nullptr;
}

/*
 * Zeroes [pos, pos + len) inside one block through the page cache, if the block holds data:
 * *zeroed tells that it did, *written_zeroed that the block was a written one.
 */
int ext4_zero_block_part(inode *i, s64 pos, u32 len, bool *zeroed, bool *written_zeroed)
{
	if (zeroed)
		*zeroed = false;
	if (written_zeroed)
		*written_zeroed = false;
	u32 bsize = ext4_block_size(i->sb);
	len = min(len, u32(bsize - (u64(pos) & (bsize - 1))));
	if (!len)
		return 0;
	/* Journalled data: the zeroed block joins the running transaction. */
	bool journalled = ext4_data_mode_of(i) == EXT4_DATA_JOURNAL;
	jbd2_journal_handle *h = nullptr;
	if (journalled) {
		h = ext4_journal_start(i, EXT4_HT_MISC, 1);
		if (is_error_ptr(h))
			return int(ptr_error(h));
	}
	buffer_head *bh = ext4_load_tail_buffer(i, pos);
	int err = 0;
	if (is_error_or_null(bh)) {
		err = bh ? int(ptr_error(bh)) : 0;
		goto stop;
	}
	{
		folio *f = bh->b_cache_folio;
		if (journalled)
			err = __ext4_journal_get_write_access("ext4_block_journalled_zero_range",
							      __LINE__, h, i->sb, bh,
							      EXT4_TRIGGER_NONE);
		if (!err) {
			memset(static_cast<char *>(page_address(&f->head)) +
				   (u64(pos) & ((PAGE_SIZE << folio_order(f)) - 1)),
			       0, len);
			if (journalled) {
				err = ext4_dirty_journalled_data(h, bh);
			} else {
				mark_buffer_dirty(bh);
				if (written_zeroed)
					*written_zeroed = !buffer_test(bh, BH_unwritten) &&
							  !buffer_test(bh, BH_delayed);
			}
			if (zeroed && !err)
				*zeroed = true;
		}
		folio_unlock(f);
		folio_put(f);
	}
stop:
	if (h) {
		int err2 = ext4_journal_stop(h);
		if (!err)
			err = err2;
	}
	return err;
}

int ext4_block_zero_eof(inode *i, s64 from, s64 end)
{
	u32 bsize = ext4_block_size(i->sb);
	if (!(u64(from) & (bsize - 1)) || from >= end || ext4_has_inline_data(i) ||
	    (EXT4_I(i)->i_flags & EXT4_ENCRYPT_FL))
		return 0;
	s64 block_end = (from | s64(bsize - 1)) + 1;
	u32 len = u32(min(end, block_end) - from);
	bool written = false;
	TRY(ext4_zero_block_part(i, from, len, nullptr, &written));
	/* Ordered data: the zeroed tail reaches the disk before the new size commits. */
	if (!written || ext4_data_mode_of(i) != EXT4_DATA_ORDERED)
		return 0;
	jbd2_journal_handle *h = ext4_journal_start(i, EXT4_HT_MISC, 1);
	if (is_error_ptr(h))
		return int(ptr_error(h));
	int err = 0;
	if (ext4_handle_valid(h) && EXT4_I(i)->i_jinode_live)
		err = jbd2_inode_add_write_range(h, &EXT4_I(i)->i_jinode, from, len);
	int err2 = ext4_journal_stop(h);
	return err ? err : err2;
}

int ext4_zero_range_edges(inode *i, s64 start, s64 length, unsigned *flags)
{
	*flags = 0;
	u32 bits = i->blkbits;
	s64 bs = s64(1) << bits;
	s64 end = start + length;
	u64 first = u64(start) >> bits, last = u64(end - 1) >> bits;
	bool zeroed = false;
	if (first != last) {
		if (start & (bs - 1)) {
			TRY(ext4_zero_block_part(i, start, u32(bs - (start & (bs - 1))), nullptr,
						 &zeroed));
			*flags |= zeroed ? 1 : 0;
		}
		if (end & (bs - 1)) {
			TRY(ext4_zero_block_part(i, end & ~(bs - 1), u32(end & (bs - 1)), nullptr,
						 &zeroed));
			*flags |= zeroed ? 2 : 0;
		}
	} else if ((start & (bs - 1)) || length != bs) {
		TRY(ext4_zero_block_part(i, start, u32(length), nullptr, &zeroed));
		*flags |= zeroed ? 3 : 0;
	}
	return 0;
}

int ext4_update_disksize_before_punch(inode *i, s64 offset, s64 length)
{
	s64 size = inode_size_read(i);
	if (offset > size)
		return 0;
	size = min(size, offset + length);
	ext4_incore_inode *ei = EXT4_I(i);
	if (ei->i_disksize >= u64(size))
		return 0;
	jbd2_journal_handle *h = ext4_journal_start(i, EXT4_HT_MISC, 1);
	if (is_error_ptr(h))
		return int(ptr_error(h));
	down_write(&ei->i_data_sem);
	ei->i_disksize = u64(size);
	up_write(&ei->i_data_sem);
	int err = ext4_mark_inode_dirty(h, i);
	(void)ext4_journal_stop(h);
	return err;
}

int ext4_truncate_folio_mappings(inode *i, s64 start, s64 end)
{
	s64 bs = s64(ext4_block_size(i->sb));
	/* Only a range that covers a whole block frees anything under a mapping. */
	if (((start + bs - 1) & ~(bs - 1)) >= (end & ~(bs - 1)))
		return 0;
	folio *f = __filemap_get_folio_mpol(i->mapping, u32(u64(start) >> PAGE_SHIFT), GETF_LOCK, 0,
					    nullptr);
	if (is_error_or_null(f))
		return 0;
	/* Mapped writers fault again, and get the block back through page_mkwrite. */
	if (folio_mapcount(f) > 0 && folio_mkclean(f))
		(void)folio_mark_dirty(f);
	folio_unlock(f);
	folio_put(f);
	return 0;
}

int ext4_drop_page_cache_blocks(inode *i, s64 start, s64 end)
{
	/* Dirty data over the range reaches its blocks first: delayed blocks are allocated, so
	 * no reservation outlives the blocks punched. */
	TRY(filemap_write_and_wait_range(i->mapping, start, end - 1));
	u32 bsize = ext4_block_size(i->sb);
	if (((start | end) & (PAGE_SIZE - 1)) && bsize < PAGE_SIZE && start < inode_size_read(i)) {
		s64 boundary = min<s64>((start + PAGE_SIZE - 1) & ~s64(PAGE_SIZE - 1), end);
		(void)ext4_truncate_folio_mappings(i, start, boundary);
		if (end > boundary)
			(void)ext4_truncate_folio_mappings(i, end & ~s64(PAGE_SIZE - 1), end);
	}
	truncate_pagecache_range(i, start, end - 1);
	return 0;
}

int ext4_check_layout_lock(inode *i)
{
	if (WARN_ON_ONCE(!load_once(i->mapping->invalidate_lock.count_word)))
		return -EINVAL;
	return 0;
}

/*
 * Punching [offset, offset + length): the partial blocks at its edges are
 * zeroed, the page cache over it is dropped and its whole blocks are freed
 * in one handle (from the extent tree or the block pointers); the size
 * stays.
 */
int ext4_punch_hole(file *fl, s64 offset, s64 length)
{
	inode *i = fl->f_inode;
	TRY(ext4_emergency_check(i->sb));
	if (ext4_has_inline_data(i))
		return -EOPNOTSUPP;
	down_write(&i->i_rwsem);
	ext4_incore_inode *ei = EXT4_I(i);
	u32 bits = i->blkbits;
	s64 bs = s64(1) << bits;
	s64 size = inode_size_read(i);
	s64 max_end = (ei->i_flags & EXT4_EXTENTS_FL) ? i->sb->maxbytes
						      : s64(EXT4_SB(i->sb)->bitmap_maxbytes) - bs;
	int err = 0;
	jbd2_journal_handle *h;
	s64 end = offset + length;
	u32 first, last;
	unsigned edges = 0;
	bool sync = (fl->flags & (OPEN_SYNC | OPEN_DSYNC)) || inode_needs_sync(i);
	if (offset >= size || offset >= max_end)
		goto out;
	if (end >= size)
		end = (size + bs - 1) & ~(bs - 1);
	end = min(end, max_end);
	length = end - offset;
	inode_dio_wait(i);
	down_write(&i->mapping->invalidate_lock);
	err = ext4_update_disksize_before_punch(i, offset, length);
	if (!err)
		err = ext4_drop_page_cache_blocks(i, offset, end);
	if (!err)
		err = ext4_zero_range_edges(i, offset, length, &edges);
	if (!err && sync && edges)
		err = filemap_write_and_wait_range(i->mapping, offset, end - 1);
	if (err)
		goto unlock;
	h = ext4_journal_start(i, EXT4_HT_TRUNCATE, truncate_credits(i) + 8);
	if (is_error_ptr(h)) {
		err = int(ptr_error(h));
		ext4_std_error(i->sb, err);
		goto unlock;
	}
	first = u32(u64(offset + bs - 1) >> bits);
	last = u32(u64(end) >> bits);
	if (first < last) {
		/* Fast commits log extents: a block-mapped file commits in full. */
		if (ei->i_flags & EXT4_EXTENTS_FL)
			ext4_fc_note_inode(h, i);
		else
			ext4_fc_set_ineligible(i->sb, EXT4_FC_REASON_MIGRATE, h);
		down_write(&ei->i_data_sem);
		ext4_discard_preallocations(i);
		if (ei->i_flags & EXT4_EXTENTS_FL)
			err = ext4_ext_punch_range(h, i, first, last);
		else
			err = ext4_ind_remove_range(h, i, first, last, false);
		if (!err)
			ext4_es_cache_extent(i, first, last - first, ~0ull, ES_HOLE);
		up_write(&ei->i_data_sem);
		if (err) {
			(void)ext4_journal_stop(h);
			goto unlock;
		}
		if (ei->i_flags & EXT4_EXTENTS_FL)
			ext4_fc_note_range(h, i, first, last - 1);
	}
	{
		timespec64 now = current_time(i);
		i->mtime_sec = i->ctime_sec = now.tv_sec;
		i->mtime_nsec = i->ctime_nsec = u32(now.tv_nsec);
	}
	err = ext4_mark_inode_dirty(h, i);
	if (!err) {
		ext4_note_fsync_tid(h, ei, true);
		if (sync)
			ext4_handle_sync(h);
	}
	{
		int err2 = ext4_journal_stop(h);
		if (!err)
			err = err2;
	}
unlock:
	up_write(&i->mapping->invalidate_lock);
out:
	up_write(&i->i_rwsem);
	return err;
}

} // extern "C"

namespace
{

/* The checks collapse and insert share: extent-mapped, cluster-aligned, inside the file. */
int range_checks(inode *i, s64 offset, s64 length)
{
	if (!(EXT4_I(i)->i_flags & EXT4_EXTENTS_FL) || ext4_has_inline_data(i))
		return -EOPNOTSUPP;
	s64 cluster = s64(1) << (i->blkbits + EXT4_SB(i->sb)->cluster_bits);
	if ((offset & (cluster - 1)) || (length & (cluster - 1)))
		return -EINVAL;
	return 0;
}

/* Writes back and drops the page cache from offset's page to the end of the file. */
int flush_from(inode *i, s64 offset)
{
	s64 from = offset & ~s64(PAGE_SIZE - 1);
	inode_dio_wait(i);
	TRY(filemap_write_and_wait_range(i->mapping, from, S64_MAX));
	truncate_pagecache(i, from);
	return 0;
}

/* Synchronous files, inodes and volumes commit a range request before it returns. */
void sync_handle_if_wanted(file *f, inode *i, jbd2_journal_handle *h)
{
	if (ext4_handle_valid(h) && ((f->flags & (OPEN_SYNC | OPEN_DSYNC)) ||
				     (i->sb->flags & SB_F_SYNC) || (i->flags & INODE_F_SYNC)))
		h->flags |= JBD2_HANDLE_SYNC;
}

void touch_times(inode *i)
{
	timespec64 now = current_time(i);
	i->mtime_sec = i->ctime_sec = now.tv_sec;
	i->mtime_nsec = i->ctime_nsec = u32(now.tv_nsec);
}

} // namespace

extern "C" {

/*
 * Collapsing [offset, offset + length) out of a file: its blocks are freed
 * and every later extent moves left over the gap; the file shrinks by
 * length. The range must end before the end of the file.
 */
int ext4_collapse_range(file *f, s64 offset, s64 length)
{
	inode *i = f->f_inode;
	TRY(ext4_emergency_check(i->sb));
	TRY(range_checks(i, offset, length));
	down_write(&i->i_rwsem);
	ext4_incore_inode *ei = EXT4_I(i);
	int err = offset + length >= inode_size_read(i) ? -EINVAL : 0;
	if (!err)
		err = file_modified(f);
	if (!err)
		err = flush_from(i, offset);
	if (!err) {
		u32 bits = i->blkbits;
		u32 s = u32(offset >> bits), e = u32((offset + length) >> bits);
		jbd2_journal_handle *h =
		    ext4_journal_start(i, EXT4_HT_TRUNCATE, truncate_credits(i) + 16);
		if (is_error_ptr(h)) {
			err = int(ptr_error(h));
		} else {
			ext4_fc_set_ineligible(i->sb, EXT4_FC_REASON_FALLOC_RANGE, h);
			down_write(&ei->i_data_sem);
			err = ext4_ext_punch_range(h, i, s, e);
			ext4_discard_preallocations(i);
			if (!err)
				err = ext4_ext_shift_extents(h, i, e, e - s, 0);
			if (!err) {
				s64 size = inode_size_read(i) - length;
				i->size = size;
				ei->i_disksize = u64(size);
			}
			up_write(&ei->i_data_sem);
			touch_times(i);
			int err2 = ext4_mark_inode_dirty(h, i);
			if (!err)
				err = err2;
			if (!err)
				sync_handle_if_wanted(f, i, h);
			err2 = ext4_journal_stop(h);
			if (!err)
				err = err2;
		}
	}
	up_write(&i->i_rwsem);
	return err;
}

/*
 * Inserting a hole of length bytes at offset: every extent from there on
 * moves right and the file grows by length (first, so that a failed shift
 * leaves the longer size).
 */
int ext4_insert_range(file *f, s64 offset, s64 length)
{
	inode *i = f->f_inode;
	TRY(ext4_emergency_check(i->sb));
	TRY(range_checks(i, offset, length));
	down_write(&i->i_rwsem);
	ext4_incore_inode *ei = EXT4_I(i);
	s64 size = inode_size_read(i);
	int err = offset >= size ? -EINVAL : 0;
	if (!err && length > i->sb->maxbytes - size)
		err = -EFBIG;
	if (!err)
		err = file_modified(f);
	if (!err)
		err = flush_from(i, offset);
	if (!err) {
		u32 bits = i->blkbits;
		u32 s = u32(offset >> bits), n = u32(length >> bits);
		jbd2_journal_handle *h =
		    ext4_journal_start(i, EXT4_HT_TRUNCATE, truncate_credits(i) + 16);
		if (is_error_ptr(h)) {
			err = int(ptr_error(h));
		} else {
			ext4_fc_set_ineligible(i->sb, EXT4_FC_REASON_FALLOC_RANGE, h);
			i->size = size + length;
			ei->i_disksize = u64(size + length);
			touch_times(i);
			err = ext4_mark_inode_dirty(h, i);
			if (!err) {
				down_write(&ei->i_data_sem);
				ext4_discard_preallocations(i);
				err = ext4_split_extent_at_block(h, i, s);
				if (!err)
					err = ext4_ext_shift_extents(h, i, s, n, 1);
				up_write(&ei->i_data_sem);
			}
			int err2 = ext4_mark_inode_dirty(h, i);
			if (!err)
				err = err2;
			if (!err)
				sync_handle_if_wanted(f, i, h);
			err2 = ext4_journal_stop(h);
			if (!err)
				err = err2;
		}
	}
	up_write(&i->i_rwsem);
	return err;
}

/* 1 when direct I/O goes at the device's own alignment; 0 when the file cannot take it. */
u32 ext4_direct_io_alignment(inode *i)
{
	if (ext4_data_mode_of(i) == EXT4_DATA_JOURNAL || ext4_has_inline_data(i) ||
	    (EXT4_I(i)->i_flags & EXT4_ENCRYPT_FL))
		return 0;
	return 1;
}

/* Creation time, direct-I/O alignment and the inode's attribute bits. */
int ext4_getattr_op(mnt_idmap *idmap, const path *p, stat_result *stat, u32 mask, unsigned)
{
	inode *i = d_inode(p->dentry);
	ext4_incore_inode *ei = EXT4_I(i);
	if ((mask & STAT_MASK_BTIME) && ei->i_extra_isize >= 20) {
		stat->result_mask |= STAT_MASK_BTIME;
		stat->btime.tv_sec = ei->i_crtime;
		stat->btime.tv_nsec = ei->i_crtime_nsec;
	}
	if ((mask & STAT_MASK_DIOALIGN) && mode_is_reg(i->mode)) {
		u32 align = ext4_direct_io_alignment(i);
		stat->result_mask |= STAT_MASK_DIOALIGN;
		if (align == 1) {
			request_queue *q = i->sb->bdev->queue;
			stat->dio_mem_align = q->limits.dma_alignment + 1;
			stat->dio_offset_align = queue_logical_block_size(q);
		} else {
			stat->dio_mem_align = stat->dio_offset_align = align;
		}
	}
	u32 flags = ei->i_flags;
	if (flags & EXT4_APPEND_FL)
		stat->attributes |= STAT_ATTR_APPEND;
	if (flags & EXT4_COMPR_FL)
		stat->attributes |= STAT_ATTR_COMPRESSED;
	if (flags & EXT4_ENCRYPT_FL)
		stat->attributes |= STAT_ATTR_ENCRYPTED;
	if (flags & EXT4_IMMUTABLE_FL)
		stat->attributes |= STAT_ATTR_IMMUTABLE;
	if (flags & EXT4_NODUMP_FL)
		stat->attributes |= STAT_ATTR_NODUMP;
	stat->attributes_mask |= STAT_ATTR_APPEND | STAT_ATTR_COMPRESSED | STAT_ATTR_ENCRYPTED |
				 STAT_ATTR_IMMUTABLE | STAT_ATTR_NODUMP;
	generic_fillattr(idmap, mask, i, stat);
	return 0;
}

/* The block count adds inline data and the blocks reserved for delayed data. */
int ext4_file_getattr_op(mnt_idmap *idmap, const path *p, stat_result *stat, u32 mask,
			 unsigned flags)
{
	inode *i = d_inode(p->dentry);
	TRY(ext4_getattr_op(idmap, p, stat, mask, flags));
	ext4_fs_info *s = EXT4_SB(i->sb);
	if (ext4_has_inline_data(i))
		stat->blocks += (u64(i->size) + 511) >> 9;
	stat->blocks += u64(EXT4_I(i)->i_reserved_clusters)
			<< (s->cluster_bits + i->sb->blocksize_bits - 9);
	return 0;
}

int ext4_setattr(mnt_idmap *idmap, dentry *d, void *arg)
{
	auto *change = static_cast<inode_attr_change *>(arg);
	inode *i = d_inode(d);
	TRY(ext4_emergency_check(i->sb));
	/* The file's own flags hold even when the caller checked none (a descriptor opened
	 * before they were set). */
	if (i->flags & INODE_F_IMMUTABLE)
		return -EPERM;
	if ((i->flags & INODE_F_APPEND) &&
	    (change->valid &
	     (ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_ATIME_SET | ATTR_MTIME_SET | ATTR_TIMES_SET)))
		return -EPERM;
	TRY(setattr_prepare(idmap, d, change));
	if (change->valid & ATTR_SIZE) {
		/* A block-mapped file cannot reach what its pointers do not address. */
		if (!(EXT4_I(i)->i_flags & EXT4_EXTENTS_FL) &&
		    u64(change->size) > EXT4_SB(i->sb)->bitmap_maxbytes)
			return -EFBIG;
		if (!mode_is_reg(i->mode))
			return -EINVAL;
		if (change->size > i->sb->maxbytes)
			return -EFBIG;
		inode_dio_wait(i);
		s64 old = i->size;
		if (change->size != old) {
			TRY(filemap_write_and_wait_range(i->mapping, 0, S64_MAX));
			/* Inline data grows in the inode while it fits, else it moves to a block.
			 */
			bool inlined = ext4_has_inline_data(i);
			if (inlined && change->size > old &&
			    change->size > s64(ext4_get_max_inline_size(i))) {
				TRY(ext4_convert_inline_data(i));
				inlined = false;
			}
			/* No fault maps the file's pages while its size moves. */
			page_cache_mapping *m = i->mapping;
			down_write(&m->invalidate_lock);
			int err = ext4_check_layout_lock(i);
			u32 bmask = ext4_block_size(i->sb) - 1;
			if (!err && ((u64(old) | u64(change->size)) & bmask))
				err = ext4_attach_journal_record(i);
			/* What a mapping wrote past the old size in its block reads as zeros now.
			 */
			if (!err && change->size > old && !inlined)
				err = ext4_block_zero_eof(i, old, S64_MAX);
			/* Buffers past the new size that a commit still logs are waited for. */
			if (!err && change->size < old && ext4_data_mode_of(i) == EXT4_DATA_JOURNAL)
				ext4_wait_for_tail_folio_commit(i, change->size);
			if (!err) {
				truncate_setsize(i, change->size);
				if (change->size < old || inlined)
					err = ext4_truncate(i);
				else
					EXT4_I(i)->i_disksize = u64(change->size);
			}
			up_write(&m->invalidate_lock);
			TRY(err);
			timespec64 now = current_time(i);
			i->mtime_sec = i->ctime_sec = now.tv_sec;
			i->mtime_nsec = i->ctime_nsec = u32(now.tv_nsec);
		} else if (mode_is_reg(i->mode) && (EXT4_I(i)->i_flags & EXT4_EXTENTS_FL) &&
			   !ext4_has_inline_data(i) &&
			   (u64(i->blocks) << 9) > ((u64(old) + ext4_block_size(i->sb) - 1) &
						    ~u64(ext4_block_size(i->sb) - 1))) {
			/* The same size: blocks preallocated past it (kept-size allocations) may
			 * hold more than it needs; they go. */
			TRY(filemap_write_and_wait_range(i->mapping, 0, S64_MAX));
			TRY(ext4_truncate(i));
		}
	}
	inode_attr_change copy = *change;
	copy.valid &= ~ATTR_SIZE;
	setattr_copy(idmap, i, &copy);
	jbd2_journal_handle *h = ext4_journal_start(i, EXT4_HT_INODE, 2);
	if (is_error_ptr(h))
		return int(ptr_error(h));
	int err = ext4_mark_inode_dirty(h, i);
	int err2 = ext4_journal_stop(h);
	/* A new mode reaches the access ACL's owner, group (or mask) and others entries. */
	if (!err && !err2 && (change->valid & ATTR_MODE))
		err = posix_acl_chmod(idmap, d, i->mode);
	return err ? err : err2;
}

/*
 * Eviction of an inode whose last name went: with the page cache dropped,
 * its blocks and the inode are freed in one handle. Failing that, the inode
 * stays allocated (the checker finds it), never half freed.
 */
void ext4_evict_delete(inode *i)
{
	if (is_bad_inode(i) || (i->sb->flags & SB_F_RDONLY) || ext4_emergency_check(i->sb))
		return;
	jbd2_journal_handle *h = ext4_journal_start(
	    i, EXT4_HT_TRUNCATE, truncate_credits(i) + 4 + EXT4_XATTR_SET_CREDITS);
	if (is_error_ptr(h)) {
		ext4_std_error(i->sb, int(ptr_error(h)));
		(void)ext4_orphan_del(nullptr, i);
		return;
	}
	if (inode_needs_sync(i))
		ext4_handle_sync(h);
	i->size = 0;
	int err = ext4_mark_inode_dirty(h, i);
	if (err) {
		ext4_warning(i->sb, "couldn't mark inode dirty (err %d)", err);
	} else if (i->blocks && (err = ext4_truncate_in(h, i))) {
		/* It stays on the orphan chain for the next mount. */
		ext4_error(i->sb, "couldn't truncate inode %llu (err %d)",
			   (unsigned long long)i->ino, err);
	} else if ((err = ext4_xattr_delete_inode(h, i, 6))) {
		/* Likewise: the checker or the next mount finds it. */
		ext4_warning(i->sb, "xattr delete (err %d)", err);
	} else {
		(void)ext4_orphan_del(h, i);
		ext4_free_inode(h, i);
	}
	(void)ext4_journal_stop(h);
	/* A failure leaves the record on disk; only the in-memory list lets go. */
	if (err)
		(void)ext4_orphan_del(nullptr, i);
}

} // extern "C"
