/*
 * Online defragmentation: the blocks of a range of a file (the source) are
 * exchanged with those a tool laid out well in another file (the donor),
 * while the source keeps its contents. The range goes piece by piece, each
 * inside one page-cache folio of both files and in its own handle: the
 * source's data is brought into its folio first, the extents of the two
 * files are exchanged (the donor's become unwritten), and the folio's
 * buffers, mapped to the blocks the source now has, are dirtied as ordered
 * data, so write-back stores the kept data there before the exchange
 * commits. The donor's data is never read.
 */
#include "ext4.h"

#include "../buffer_internal.h"

#include <norva/buffer_head.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/file.h>
#include <norva/jbd2.h>
#include <norva/mm.h>
#include <norva/page_cache.h>
#include <norva/printk.h>
#include <norva/string.h>
#include <norva/writeback.h>

namespace
{

/* The mapping of [lblk, +len) (a lookup, no allocation): its length is cut to the first
 * piece found; 0 when it is a hole. */
int lookup_range(inode *i, u32 lblk, u32 len, ext4_map_request *map)
{
	*map = {};
	map->m_lblk = lblk;
	map->m_len = len;
	return ext4_ext_map_blocks(i, map);
}

/* One piece as the range walk looked it up. */
struct mext_request {
	inode *src, *donor;
	ext4_map_request map; /* the source's piece */
	u64 seq;              /* the source's extent-status change sequence at the lookup */
	u32 donor_lblk;
};

/* The folio of each file at the piece, locked (the inode at the lower address first), with
 * write-back over. */
int lock_two_folios(mext_request *mr, folio **sf, folio **df)
{
	u32 bits = mr->src->blkbits;
	struct {
		inode *i;
		u32 lblk;
		folio **out;
	} side[2] = {{mr->src, mr->map.m_lblk, sf}, {mr->donor, mr->donor_lblk, df}};
	if (mr->donor < mr->src) {
		auto t = side[0];
		side[0] = side[1];
		side[1] = t;
	}
	for (int k = 0; k < 2; k++) {
		page_cache_mapping *m = side[k].i->mapping;
		folio *f = __filemap_get_folio_mpol(
		    m, u32((u64(side[k].lblk) << bits) >> PAGE_SHIFT),
		    GETF_LOCK | GETF_CREATE | GETF_ACCESSED | GETF_WRITE | GETF_NOFS, m->gfp,
		    nullptr);
		if (is_error_or_null(f)) {
			if (k) {
				folio_unlock(*side[0].out);
				folio_put(*side[0].out);
			}
			return f ? int(ptr_error(f)) : -ENOMEM;
		}
		*side[k].out = f;
	}
	folio_wait_writeback(*sf);
	folio_wait_writeback(*df);
	return 0;
}

/* The buffer of file block lblk in the source's folio f (its ring made when missing). */
buffer_head *folio_block(folio *f, inode *i, u32 lblk)
{
	buffer_head *bh = buffer_ring_for_file(f, i, 0);
	u32 first = u32(u64(bh_folio_pos(f)) >> i->blkbits);
	for (u32 k = first; k < lblk; k++)
		bh = bh->b_ring_next;
	return bh;
}

/* The source's data of [lblk, +len) brought into its folio: blocks not up to date are read,
 * or zeroed past the end of the file or where nothing is written. */
int bring_up_to_date(folio *f, inode *i, u32 lblk, u32 len)
{
	if (folio_test_flag(f, PG_uptodate))
		return 0;
	u32 bits = i->blkbits;
	s64 size = inode_size_read(i);
	for (u32 k = 0; k < len; k++) {
		buffer_head *bh = folio_block(f, i, lblk + k);
		if (buffer_uptodate(bh))
			continue;
		size_t at = bh_offset(bh);
		if (!buffer_mapped(bh))
			TRY(ext4_map_buffer(i, lblk + k, bh, 0));
		if ((s64(lblk + k) << bits) >= size || !buffer_mapped(bh) ||
		    buffer_test(bh, BH_unwritten)) {
			bh_zero(f, at, at + bh->b_size);
			buffer_set(bh, BH_uptodate);
			continue;
		}
		buffer_lock(bh);
		TRY(__bh_read(bh, 0, true));
	}
	/* The folio is up to date when every one of its blocks is. */
	buffer_head *head = folio_buffers(f), *bh = head;
	bool all = true;
	do {
		all = all && buffer_uptodate(bh);
		bh = bh->b_ring_next;
	} while (bh != head);
	if (all)
		folio_set_flag(f, PG_uptodate);
	return 0;
}

/* After the exchange: the source's buffers of the piece map its new blocks and are dirtied as
 * ordered data, so the kept data reaches them before the exchange commits. */
int keep_source_data(jbd2_journal_handle *h, folio *f, inode *i, u32 lblk, u32 len)
{
	for (u32 k = 0; k < len; k++) {
		buffer_head *bh = folio_block(f, i, lblk + k);
		buffer_clear(bh, BH_mapped);
		TRY(ext4_map_buffer(i, lblk + k, bh, 0));
		if (!buffer_mapped(bh))
			return -EIO;
	}
	u32 bits = i->blkbits;
	size_t from = size_t((s64(lblk) << bits) - bh_folio_pos(f));
	block_commit_write(f, from, from + (size_t(len) << bits));
	ext4_incore_inode *ei = EXT4_I(i);
	if (!ext4_handle_valid(h) || ext4_data_mode_of(i) == EXT4_DATA_WRITEBACK)
		return 0;
	if (!ei->i_jinode_live) {
		jbd2_inode_init(&ei->i_jinode, i);
		ei->i_jinode_live = true;
	}
	return jbd2_inode_add_write_range(h, &ei->i_jinode, s64(lblk) << bits, s64(len) << bits);
}

/*
 * One piece, inside one folio of each file: *len is cut to what was handled; *moved counts
 * the blocks exchanged (0 for a hole in the donor). -ESTALE when the source's mapping changed
 * since the walk looked it up; -EBUSY when a folio's buffers cannot be let go.
 */
int mext_move_extent(mext_request *mr, u32 *len, u32 *moved)
{
	inode *src = mr->src, *donor = mr->donor;
	super_block *sb = src->sb;
	*moved = 0;
	jbd2_journal_handle *h = ext4_journal_start(
	    src, EXT4_HT_MOVE_EXTENTS, 2 * ext4_credits_for_write_chunk(src, *len) + 8);
	if (is_error_ptr(h))
		return int(ptr_error(h));
	ext4_fc_set_ineligible(sb, EXT4_FC_REASON_MOVE_EXT, h);
	folio *sf, *df;
	int ret = lock_two_folios(mr, &sf, &df);
	if (ret) {
		(void)ext4_journal_stop(h);
		return ret;
	}
	u32 s = mr->map.m_lblk, d = mr->donor_lblk;
	ext4_map_request md;
	bool copy = false;
	if (EXT4_I(src)->i_es_seq != mr->seq) {
		ret = -ESTALE;
		goto unlock;
	}
	{
		/* Within both folios (the starts share their offset in a page). */
		u32 per_page = u32(PAGE_SIZE) >> src->blkbits;
		*len = min(min(*len, mr->map.m_len), per_page - s % per_page);
	}
	ret = lookup_range(donor, d, *len, &md);
	if (ret < 0)
		goto unlock;
	*len = md.m_len;
	if (ret == 0) {
		/* A hole in the donor: nothing to exchange for this piece. */
		ret = 0;
		goto unlock;
	}
	/* Data to keep only where the source has written blocks: an unwritten source keeps its
	 * state through the exchange and reads as zeros either way. */
	copy = !(mr->map.m_flags & EXT4_MAP_UNWRITTEN);
	if (copy) {
		ret = bring_up_to_date(sf, src, s, *len);
		if (ret)
			goto unlock;
	}
	if (!filemap_release_folio(sf, 0) || !filemap_release_folio(df, 0)) {
		ret = -EBUSY;
		goto unlock;
	}
	{
		int err;
		ext4_lock_two_block_maps(src, donor);
		u32 swapped = ext4_swap_extents(h, src, donor, s, d, *len, true, &err);
		ext4_unlock_two_block_maps(src, donor);
		ret = err;
		if (!err && swapped != *len) {
			WARN_ON_ONCE(1);
			ret = -EIO;
		}
		*moved = swapped;
		ext4_note_fsync_tid(h, EXT4_I(src), true);
		ext4_note_fsync_tid(h, EXT4_I(donor), true);
		if (!ret && copy)
			ret = keep_source_data(h, sf, src, s, *len);
		if (ret && swapped) {
			/* The exchange goes back, or the source's data would be lost. */
			ext4_lock_two_block_maps(src, donor);
			u32 back = ext4_swap_extents(h, donor, src, d, s, swapped, false, &err);
			ext4_unlock_two_block_maps(src, donor);
			if (err || back != swapped) {
				ext4_error(sb, "Unable to copy data block, data will be lost!");
				ret = -EIO;
			}
			*moved = 0;
		}
	}
	if (!ret)
		ret = ext4_mark_inode_dirty(h, src);
	if (!ret)
		ret = ext4_mark_inode_dirty(h, donor);
unlock:
	folio_unlock(sf);
	folio_put(sf);
	folio_unlock(df);
	folio_put(df);
	int err = ext4_journal_stop(h);
	return ret < 0 ? ret : err;
}

u64 end_block(inode *i)
{
	u32 bits = i->blkbits;
	return (u64(inode_size_read(i)) + (1u << bits) - 1) >> bits;
}

} // namespace

extern "C" {

int ext4_defrag_range(file *source, file *donor_file, u64 s_start, u64 d_start, u64 len, u64 *moved)
{
	inode *src = source->f_inode, *donor = donor_file->f_inode;
	super_block *sb = src->sb;
	ext4_fs_info *s = EXT4_SB(sb);
	*moved = 0;
	if (src == donor || src->sb != donor->sb || !mode_is_reg(src->mode) ||
	    !mode_is_reg(donor->mode))
		return -EINVAL;
	lock_two_nondirectories(src, donor);
	int err = 0;
	if (ext4_has_ro_compat(s, EXT4_RO_COMPAT_BIGALLOC)) {
		ext4_msg(sb, KERN_ERR, "Online defrag not supported with bigalloc");
		err = -EOPNOTSUPP;
	} else if (ext4_data_mode_of(src) == EXT4_DATA_JOURNAL ||
		   ext4_data_mode_of(donor) == EXT4_DATA_JOURNAL) {
		ext4_msg(sb, KERN_ERR, "Online defrag not supported with data journaling");
		err = -EOPNOTSUPP;
	} else if ((EXT4_I(src)->i_flags | EXT4_I(donor)->i_flags) & EXT4_ENCRYPT_FL) {
		ext4_msg(sb, KERN_ERR, "Online defrag not supported for encrypted files");
		err = -EOPNOTSUPP;
	} else if (!(EXT4_I(src)->i_flags & EXT4_EXTENTS_FL) ||
		   !(EXT4_I(donor)->i_flags & EXT4_EXTENTS_FL)) {
		ext4_msg(sb, KERN_ERR, "Online defrag not supported for non-extent files");
		err = -EOPNOTSUPP;
	} else if (donor->mode & (MODE_SETUID | MODE_SETGID)) {
		err = -EINVAL;
	} else if (donor->flags & (INODE_F_IMMUTABLE | INODE_F_APPEND)) {
		err = -EPERM;
	} else if ((src->flags | donor->flags) & INODE_F_SWAPFILE) {
		err = -ETXTBSY;
	} else if (!inode_size_read(src) || !inode_size_read(donor)) {
		err = -EINVAL;
	}
	if (err)
		goto out;
	inode_dio_wait(src);
	inode_dio_wait(donor);
	{
		const u32 per_page = u32(PAGE_SIZE) >> src->blkbits;
		if (s_start % per_page != d_start % per_page || s_start >= 0xFFFFFFFFull ||
		    d_start >= 0xFFFFFFFFull || len > 0xFFFFFFFFull ||
		    s_start + len >= 0xFFFFFFFFull || d_start + len >= 0xFFFFFFFFull) {
			err = -EINVAL;
			goto out;
		}
		u64 s_end = end_block(src), d_end = end_block(donor);
		if (s_start >= s_end)
			len = 0;
		else if (s_start + len > s_end)
			len = s_end - s_start;
		if (d_start >= d_end)
			len = 0;
		else if (d_start + len > d_end)
			len = d_end - d_start;
		if (!len) {
			err = -EINVAL;
			goto out;
		}
		/* What the page caches hold goes to the disk first. */
		const u32 bits = src->blkbits;
		err = filemap_write_and_wait_range(src->mapping, s64(s_start << bits),
						   s64((s_start + len) << bits) - 1);
		if (!err)
			err = filemap_write_and_wait_range(donor->mapping, s64(d_start << bits),
							   s64((d_start + len) << bits) - 1);
		int retries = 0;
		for (u64 k = 0; !err && k < len;) {
			mext_request mr = {src, donor, {}, 0, u32(d_start + k)};
			int r = lookup_range(src, u32(s_start + k), u32(len - k), &mr.map);
			if (r < 0) {
				err = r;
				break;
			}
			mr.seq = EXT4_I(src)->i_es_seq;
			u32 piece = mr.map.m_len, got = 0;
			if (r > 0)
				r = mext_move_extent(&mr, &piece, &got);
			*moved += got;
			if (!r) {
				retries = 0;
				k += piece;
				continue;
			}
			k += got;
			if (r == -ESTALE)
				continue;
			if (r == -ENOSPC && ext4_retry_after_enospc(sb, &retries))
				continue;
			/* Buffers still dirty (an earlier piece in the same folio) or held by the
			 * journal: write-back and a commit let them go. */
			if (r == -EBUSY && s->journal && retries++ < 4) {
				s64 at = s64((s_start + k) << bits) & ~s64(PAGE_SIZE - 1);
				if (!filemap_write_and_wait_range(src->mapping, at,
								  at + s64(PAGE_SIZE) - 1) &&
				    !jbd2_force_commit(s->journal))
					continue;
			}
			err = r;
		}
		/* Whole pages: a partial one would only be zeroed in part. */
		auto drop = [&](inode *i, u64 first) {
			s64 from = s64(first << bits) & ~s64(PAGE_SIZE - 1);
			s64 to =
			    (s64((first + len) << bits) + s64(PAGE_SIZE) - 1) & ~s64(PAGE_SIZE - 1);
			truncate_inode_pages_range(i->mapping, from, to - 1);
		};
		/* The donor's old data is not its data any more; the source's folios hold its
		 * kept data, dirty. */
		drop(donor, d_start);
		if (*moved) {
			ext4_discard_preallocations(src);
			ext4_discard_preallocations(donor);
		}
	}
out:
	unlock_two_nondirectories(src, donor);
	return err;
}

} // extern "C"
