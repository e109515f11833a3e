/*
 * Reading the folios of regular files: runs of file blocks are mapped through
 * ext4_map_blocks, folios whose blocks follow each other on the device share
 * one read bio, holes and the part past the end of the file are zeroed
 * without I/O, and a folio that cannot be read whole (buffers attached,
 * blocks out of order on disk, data after a hole) is read buffer by buffer.
 */
#include "../buffer_internal.h"
#include "ext4.h"

#include <norva/bio.h>
#include <norva/blkdev.h>
#include <norva/kernel.h>
#include <norva/page_cache.h>
#include <norva/readahead.h>

namespace
{

/* What one call carries from folio to folio. */
struct read_state {
	inode *i;
	bio *b;
	u64 last_device_block;
	ext4_map_request map;
	u32 pages_left;
	bool readahead;
};

bio *read_submit(bio *b)
{
	if (!b)
		return nullptr;
	b->on_complete = ext4_read_end_io;
	bio_trim_at_device_end(b);
	submit_bio(b);
	return nullptr;
}

/* The buffer-by-buffer read of a folio the whole-folio read cannot take. */
void read_fallback(read_state *st, folio *f)
{
	st->b = read_submit(st->b);
	if (folio_test_flag(f, PG_uptodate))
		folio_unlock(f);
	else
		(void)block_folio_read_by_buffers(f, ext4_map_buffer);
}

void read_one(read_state *st, folio *f)
{
	inode *i = st->i;
	unsigned bits = i->blkbits;
	u32 bsize = 1u << bits;
	unsigned per_folio = unsigned(bh_folio_size(f) >> bits);
	if (folio_buffers(f))
		return read_fallback(st, f);
	u64 first = u64(bh_folio_pos(f)) >> bits;
	u64 last = min<u64>(first + ((u64(st->pages_left) << PAGE_SHIFT) >> bits),
			    (u64(inode_size_read(i)) + bsize - 1) >> bits);
	ext4_map_request *map = &st->map;
	unsigned done = 0, first_hole = per_folio;
	bool fully_mapped = true;
	u64 first_device = 0;
	/* The previous mapping may still cover this folio's first blocks. */
	if ((map->m_flags & EXT4_MAP_MAPPED) && first > map->m_lblk &&
	    first < u64(map->m_lblk) + map->m_len) {
		u64 avail = u64(map->m_lblk) + map->m_len - first;
		first_device = map->m_pblk + (first - map->m_lblk);
		done = unsigned(min<u64>(per_folio, avail));
		if (done == avail)
			map->m_flags &= ~EXT4_MAP_MAPPED;
	}
	while (done < per_folio) {
		u64 block = first + done;
		if (block < last) {
			map->m_lblk = u32(block);
			map->m_len = u32(last - block);
			int ret = ext4_map_blocks(nullptr, i, map, 0);
			if (ret < 0) {
				/* The reader sees the error: the folio stays not up to date. */
				bh_zero(f, 0, bh_folio_size(f));
				folio_unlock(f);
				return;
			}
		} else {
			map->m_flags = 0;
		}
		if (!(map->m_flags & EXT4_MAP_MAPPED)) {
			fully_mapped = false;
			if (first_hole == per_folio)
				first_hole = done;
			done++;
			continue;
		}
		if (first_hole != per_folio)
			return read_fallback(st, f);
		if (done && map->m_pblk != first_device + done)
			return read_fallback(st, f);
		if (!done)
			first_device = map->m_pblk;
		/* What the folio does not take of the mapping serves the next one. */
		u32 take = min(map->m_len, u32(per_folio - done));
		done += take;
		if (take == map->m_len)
			map->m_flags &= ~EXT4_MAP_MAPPED;
	}
	if (first_hole != per_folio) {
		bh_zero(f, size_t(first_hole) << bits, bh_folio_size(f));
		if (first_hole == 0) {
			folio_end_read(f, true);
			return;
		}
	} else if (fully_mapped) {
		folio_set_flag(f, PG_mappedtodisk);
	}
	if (st->b && st->last_device_block + 1 != first_device)
		st->b = read_submit(st->b);
	u32 bytes = first_hole << bits;
	for (;;) {
		if (!st->b) {
			st->b = bio_alloc(i->sb->bdev, min(st->pages_left, u32(BIO_MAX_SEGS)),
					  IO_OP_READ | (st->readahead ? IOF_READAHEAD : 0),
					  bh_folio_mapping(f)->gfp & GFP_KERNEL);
			if (!st->b)
				return read_fallback(st, f);
			st->b->pos.sector = first_device << (bits - BLK_SECTOR_SHIFT);
		}
		if (bio_add_folio(st->b, f, bytes, 0))
			break;
		st->b = read_submit(st->b);
	}
	/* A boundary (the next block needs another pointer block) or a hole ends the bio. */
	bool boundary = (map->m_flags & EXT4_MAP_BOUNDARY) && !(map->m_flags & EXT4_MAP_MAPPED);
	if (boundary || first_hole != per_folio)
		st->b = read_submit(st->b);
	else
		st->last_device_block = first_device + per_folio - 1;
}

} // namespace

extern "C" {

int ext4_read_pages(inode *i, readahead_request *ra, folio *f)
{
	read_state st = {};
	st.i = i;
	st.readahead = ra != nullptr;
	if (!ra) {
		st.pages_left = folio_nr_pages(f);
		read_one(&st, f);
	} else {
		while ((f = ra_next_folio(ra))) {
			st.pages_left = ra->nr_pages;
			read_one(&st, f);
		}
	}
	(void)read_submit(st.b);
	return 0;
}

void ext4_read_end_io(bio *b)
{
	bool ok = b->status == BLK_STATUS_OK;
	bio_folio_iter fi;
	bio_for_each_folio(fi, b) folio_end_read(fi.cur, ok);
	bio_put(b);
}

} // extern "C"
