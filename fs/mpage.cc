/*
 * Multi-page block I/O: reading and writing page-cache folios of
 * block-mapped files without buffer heads, one bio covering many folios
 * whose blocks are consecutive on the device. A folio that does not fit
 * the simple case falls back to the buffer-based helpers.
 */
#include "buffer_internal.h"

#include <norva/bio.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/readahead.h>
#include <norva/writeback.h>

namespace
{

// Moves folios between the page cache and a block device with as few bios as it can, growing one
// bio while each folio's blocks follow the previous folio's on the device. The read entry points
// pass an mpage_read_state through mpage_read_one, and __mpage_writepages passes an
// mpage_write_state through mpage_write_folio. The open bio in that state is submitted when the
// next folio is not adjacent, when it is full, or before a folio goes to the buffer-based
// fallback; whatever is left goes out at the end. The completion handlers then finish each folio.
struct mpage_read_state {
	bio *b;
	folio *f;
	u32 pages_left;
	bool readahead;
	u64 last_device_block;
	buffer_head map; /* the last get_block result, reused across folios */
	u64 map_first;   /* the file block it was asked for */
	get_block_callback get_block;
};

struct mpage_write_state {
	bio *b;
	u64 last_device_block;
	get_block_callback get_block;
};

void mpage_read_end(bio *b)
{
	bool ok = b->status == BLK_STATUS_OK;
	bio_folio_iter fi;
	bio_for_each_folio(fi, b) folio_end_read(fi.cur, ok);
	bio_put(b);
}

void mpage_write_end(bio *b)
{
	int err = blk_status_to_errno(b->status);
	bio_folio_iter fi;
	bio_for_each_folio(fi, b)
	{
		// Latched before writeback ends, so a waiter woken by the next call already finds the
		// error.
		if (err)
			mapping_latch_error(bh_folio_mapping(fi.cur), err);
		folio_end_writeback(fi.cur);
	}
	bio_put(b);
}

// Returns null in either case, so a caller's assignment also clears the open bio.
bio *mpage_submit(bio *b, bio_end_fn done)
{
	if (!b)
		return nullptr;
	b->on_complete = done;
	bio_trim_at_device_end(b);
	submit_bio(b);
	return nullptr;
}

void read_fallback(mpage_read_state *st, folio *f)
{
	st->b = mpage_submit(st->b, mpage_read_end);
	if (folio_test_flag(f, PG_uptodate))
		folio_unlock(f);
	else
		(void)block_folio_read_by_buffers(f, st->get_block);
}

// One bio has to hold the folio's data, so its blocks must be consecutive, with holes only at the
// tail. With 4 blocks, 100, 101, hole, hole reads two blocks and zeroes the rest; a mapped block
// after a hole goes to read_fallback.
void mpage_read_one(mpage_read_state *st, folio *f)
{
	inode *i = bh_folio_mapping(f)->host;
	unsigned shift = i->blkbits;
	u32 bsize = 1u << shift;
	unsigned per_folio = unsigned(bh_folio_size(f) >> shift);
	u32 op = IO_OP_READ | (st->readahead ? IOF_READAHEAD : 0);
	gfp_mask gfp = bh_folio_mapping(f)->gfp & GFP_KERNEL;
	if (st->readahead)
		gfp |= __GFP_NORETRY | __GFP_NOWARN;
	if (folio_buffers(f))
		return read_fallback(st, f);
	u64 first = u64(bh_folio_pos(f)) >> shift;
	u64 last = first + ((u64(st->pages_left) * PAGE_SIZE) >> shift);
	// Rounds up: 5000 bytes in 1024-byte blocks give 5. Blocks from last on are not looked up and
	// count as holes.
	u64 limit = (u64(inode_size_read(i)) + bsize - 1) >> shift;
	if (last > limit)
		last = limit;
	u64 blocks[16];
	unsigned done = 0, first_hole = per_folio;
	blk_device *bdev = nullptr;
	buffer_head *map = &st->map;
	/* Reuse of a mapping that covers this folio's first blocks. */
	if (buffer_mapped(map) && first > st->map_first &&
	    first < st->map_first + (map->b_size >> shift)) {
		// A mapping of 12 blocks asked for at block 8 leaves 8 for a folio starting at 12, from
		// the mapping's fifth device block on.
		u64 avail = st->map_first + (map->b_size >> shift) - first;
		u64 dev = map->b_blocknr + (first - st->map_first);
		for (; done < per_folio && done < avail; done++)
			blocks[done] = dev + done;
		bdev = map->b_device;
		if (done == avail)
			buffer_clear(map, BH_mapped);
	}
	while (done < per_folio) {
		u64 block = first + done;
		map->b_state = 0;
		map->b_size = 0;
		if (block < last) {
			// Asks for the whole remaining range, so that one callback can serve several folios.
			map->b_size = u32((last - block) << shift);
			if (st->get_block(i, block, map, 0))
				return read_fallback(st, f);
			st->map_first = block;
		}
		if (!buffer_mapped(map)) {
			if (first_hole == per_folio)
				first_hole = done;
			done++;
			continue;
		}
		if (buffer_uptodate(map))
			/* The callback filled the data itself: the buffers carry it. */
			return read_fallback(st, f);
		if (first_hole != per_folio)
			return read_fallback(st, f);
		if (done && map->b_blocknr != blocks[0] + done)
			return read_fallback(st, f);
		u64 avail = map->b_size >> shift;
		u64 k = 0;
		for (; k < avail && done < per_folio; k++, done++)
			blocks[done] = map->b_blocknr + k;
		bdev = map->b_device;
		if (k == avail)
			buffer_clear(map, BH_mapped);
	}
	if (first_hole != per_folio) {
		bh_zero(f, size_t(first_hole) << shift, bh_folio_size(f));
		if (first_hole == 0) {
			folio_end_read(f, true);
			return;
		}
	} else {
		folio_set_flag(f, PG_mappedtodisk);
	}
	if (st->b && st->last_device_block + 1 != blocks[0])
		st->b = mpage_submit(st->b, mpage_read_end);
	u32 bytes = first_hole << shift;
	for (;;) {
		if (!st->b) {
			st->b = bio_alloc(bdev, min(st->pages_left, u32(BIO_MAX_SEGS)), op, gfp);
			// Readahead allocates with __GFP_NORETRY and may get null, which the fallback covers.
			if (!st->b)
				return read_fallback(st, f);
			st->b->pos.sector = blocks[0] << (shift - BLK_SECTOR_SHIFT);
		}
		if (bio_add_folio(st->b, f, bytes, 0))
			break;
		st->b = mpage_submit(st->b, mpage_read_end);
	}
	// The boundary lies at the mapping's end, so it counts only once the mapped bit was cleared
	// because this folio used the mapping up.
	bool boundary = buffer_test(map, BH_boundary) && !buffer_mapped(map);
	if (boundary || first_hole != per_folio)
		st->b = mpage_submit(st->b, mpage_read_end);
	else
		st->last_device_block = blocks[0] + per_folio - 1;
}

int write_fallback(mpage_write_state *st, folio *f, writeback_request *req)
{
	st->b = mpage_submit(st->b, mpage_write_end);
	page_cache_mapping *m = bh_folio_mapping(f);
	int err = block_folio_writeback(f, req, st->get_block);
	mapping_latch_error(m, err);
	return err;
}

// Takes the direct path only if the mapped blocks come first, are consecutive and, where buffers
// exist, are all dirty and up to date. Otherwise write_fallback does the work.
int mpage_write_folio(mpage_write_state *st, folio *f, writeback_request *req)
{
	page_cache_mapping *m = bh_folio_mapping(f);
	inode *i = m->host;
	unsigned shift = i->blkbits;
	u32 bsize = 1u << shift;
	unsigned per_folio = unsigned(bh_folio_size(f) >> shift);
	s64 size = inode_size_read(i);
	u64 first = u64(bh_folio_pos(f)) >> shift;
	u64 dev_first = 0;
	unsigned first_unmapped = per_folio;
	blk_device *bdev = nullptr;
	bool boundary = false;
	u64 boundary_block = 0;
	blk_device *boundary_bdev = nullptr;
	buffer_head *head = folio_buffers(f);
	if (head) {
		buffer_head *bh = head;
		unsigned n = 0;
		do {
			BUG_ON(buffer_locked(bh));
			if (!buffer_mapped(bh)) {
				if (buffer_dirty(bh))
					return write_fallback(st, f, req);
				if (first_unmapped == per_folio)
					first_unmapped = n;
			} else {
				if (first_unmapped != per_folio)
					return write_fallback(st, f, req);
				if (!buffer_dirty(bh) || !buffer_uptodate(bh))
					return write_fallback(st, f, req);
				if (n == 0)
					dev_first = bh->b_blocknr;
				else if (bh->b_blocknr != dev_first + n)
					return write_fallback(st, f, req);
				bdev = bh->b_device;
				boundary = buffer_test(bh, BH_boundary);
				if (boundary) {
					boundary_block = bh->b_blocknr;
					boundary_bdev = bh->b_device;
				}
			}
			n++;
			bh = bh->b_ring_next;
		} while (bh != head);
		if (first_unmapped == 0)
			return write_fallback(st, f, req);
	} else {
		BUG_ON(!folio_test_flag(f, PG_uptodate));
		if (first >= (u64(size) + bsize - 1) >> shift)
			return write_fallback(st, f, req);
		// The last block that holds data: for 5000 bytes in 1024-byte blocks, 4999 >> 10 is 4, so
		// a four-block folio at 4096 maps one block and leaves three.
		u64 last = size ? u64(size - 1) >> shift : 0;
		unsigned n = 0;
		for (; n < per_folio && first + n <= last; n++) {
			buffer_head map = {};
			INIT_LIST_HEAD(&map.b_list_link);
			map.b_size = bsize;
			if (st->get_block(i, first + n, &map, 1) || !buffer_mapped(&map))
				return write_fallback(st, f, req);
			// The block device's own cache may hold old buffers for a block just allocated;
			// written later, they would overwrite the new data.
			if (buffer_test(&map, BH_new))
				clean_bdev_aliases(map.b_device, map.b_blocknr, 1);
			if (buffer_test(&map, BH_boundary)) {
				boundary = true;
				boundary_block = map.b_blocknr;
				boundary_bdev = map.b_device;
			}
			if (n == 0)
				dev_first = map.b_blocknr;
			else if (map.b_blocknr != dev_first + n)
				return write_fallback(st, f, req);
			bdev = map.b_device;
		}
		BUG_ON(n == 0);
		first_unmapped = n;
	}
	s64 pos = bh_folio_pos(f);
	if (pos >= size)
		return write_fallback(st, f, req);
	// In the same example the bytes from 904 to the folio's end are zeroed, so stale memory past
	// the file's end does not reach the disk.
	if (pos + s64(bh_folio_size(f)) > size)
		bh_zero(f, size_t(size - pos), bh_folio_size(f));
	if (st->b && st->last_device_block + 1 != dev_first)
		st->b = mpage_submit(st->b, mpage_write_end);
	u32 op = IO_OP_WRITE | (req->integrity == WB_DATA_INTEGRITY ? IOF_SYNC : 0);
	u32 bytes = first_unmapped << shift;
	for (;;) {
		if (!st->b) {
			st->b = bio_alloc(bdev, BIO_MAX_SEGS, op, GFP_NOFS);
			st->b->pos.sector = dev_first << (shift - BLK_SECTOR_SHIFT);
			st->b->lifetime_hint = i->write_hint;
		}
		if (bio_add_folio(st->b, f, bytes, 0))
			break;
		st->b = mpage_submit(st->b, mpage_write_end);
	}
	// Dirty bits are cleared only now, past the last return to write_fallback, which needs them to
	// find the work.
	if (head) {
		buffer_head *bh = head;
		unsigned n = 0;
		do {
			if (n < first_unmapped)
				buffer_clear(bh, BH_dirty);
			n++;
			bh = bh->b_ring_next;
		} while (bh != head);
		if (load_once(buffer_head_excess) && folio_test_flag(f, PG_uptodate))
			(void)buffer_folio_try_free(f, 0);
	}
	BUG_ON(folio_test_flag(f, PG_writeback));
	// Set before the bio holding this folio can be submitted, as mpage_write_end ends the
	// writeback of every folio in it.
	folio_start_writeback(f);
	folio_unlock(f);
	if (boundary || first_unmapped != per_folio) {
		st->b = mpage_submit(st->b, mpage_write_end);
		if (boundary && boundary_bdev)
			buffer_write_next_after_boundary(boundary_bdev, boundary_block, bsize);
	} else {
		st->last_device_block = dev_first + per_folio - 1;
	}
	return 0;
}

} // namespace

extern "C" {

int mpage_read_folio(folio *f, get_block_callback get_block)
{
	mpage_read_state st = {};
	INIT_LIST_HEAD(&st.map.b_list_link);
	st.get_block = get_block;
	st.pages_left = folio_nr_pages(f);
	mpage_read_one(&st, f);
	(void)mpage_submit(st.b, mpage_read_end);
	// A failed read shows on the folio through its completion, not in this result.
	return 0;
}

void mpage_readahead(readahead_request *req, get_block_callback get_block)
{
	mpage_read_state st = {};
	INIT_LIST_HEAD(&st.map.b_list_link);
	st.get_block = get_block;
	st.readahead = true;
	folio *f;
	while ((f = ra_next_folio(req))) {
		st.pages_left = req->nr_pages;
		mpage_read_one(&st, f);
	}
	(void)mpage_submit(st.b, mpage_read_end);
}

int __mpage_writepages(page_cache_mapping *m, writeback_request *req, get_block_callback get_block,
		       int (*folio_callback)(folio *f, writeback_request *req))
{
	mpage_write_state st = {};
	st.get_block = get_block;
	blk_submit_plug plug;
	blk_start_plug(&plug);
	int err = 0;
	folio *f = nullptr;
	while ((f = writeback_iter(m, req, f, &err))) {
		if (folio_callback) {
			err = folio_callback(f, req);
			// Zero means the callback dealt with the folio and a negative value is its error; a
			// positive one asks for the usual path. Either way err goes back to writeback_iter,
			// which gets it by address.
			if (err <= 0)
				continue;
		}
		err = mpage_write_folio(&st, f, req);
	}
	(void)mpage_submit(st.b, mpage_write_end);
	blk_finish_plug(&plug);
	return err;
}
}
