/*
 * Write faults on shared mappings of mapped files, and the release of
 * delayed-allocation reservations that a failed write leaves, kept where
 * the page cache still holds dirty data.
 */
#include "iomap_internal.h"

#include <norva/buffer_head.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/kernel.h>
#include <norva/mm_area.h>
#include <norva/mm_fault.h>
#include <norva/page_cache.h>
#include <norva/writeback.h>

namespace
{

// Dirties the part of the folio under the current mapping, then advances by that much, so a folio
// spread over several mappings takes several steps.
int fault_mapping(iomap_iteration *it, folio *f)
{
	const iomap *map = &it->map;
	u64 len = iomap_iteration_length(it);
	if (map->flags & IOMAP_MF_BUFFER_HEADS) {
		// The position moves with each step, so the buffer range is relative to the folio: a
		// mapping that begins 4096 bytes into it starts at 4096, not at 0.
		size_t from = size_t(it->pos - iomap_folio_pos(f));
		if (int err = block_prepare_write_range(f, it->pos, unsigned(len), nullptr, map))
			return err;
		block_commit_write(f, from, from + size_t(len));
	} else {
		// Without buffer heads nothing is read in here, so the folio must already be up to date.
		WARN_ON_ONCE(!folio_test_flag(f, PG_uptodate));
		(void)iomap_dirty_folio(folio_mapping(f), f);
	}
	return iomap_iteration_advance(it, len);
}

u32 fault_result(int err)
{
	switch (err) {
	case -EFAULT:
	case -EAGAIN:
		return IOMAP_FAULT_RETRY;
	case -ENOMEM:
		return IOMAP_FAULT_OOM;
	default:
		return IOMAP_FAULT_SIGBUS;
	}
}

} // namespace

extern "C" {

u32 iomap_page_mkwrite(page_fault_request *fault, const iomap_callbacks *ops, void *private_data)
{
	folio *f = page_folio(fault->result_page);
	page_cache_mapping *m = fault->area->file->mapping;
	inode *i = m->host;
	// The lock comes before the checks: a truncation could otherwise remove the folio between the
	// check and its use.
	folio_lock(f);
	s64 size = inode_size_read(i);
	s64 pos = iomap_folio_pos(f);
	if (folio_mapping(f) != m || pos >= size) {
		folio_unlock(f);
		return IOMAP_FAULT_RETRY;
	}
	iomap_iteration it = {};
	it.inode = i;
	it.pos = pos;
	// Stops at the end of the file: for a size of 10000 and a 4096-byte folio at 8192, only 1808
	// bytes are mapped.
	it.len = u64(min<s64>(s64(iomap_folio_size(f)), size - pos));
	it.flags = IOMAP_IF_WRITE | IOMAP_IF_FAULT;
	it.private_data = private_data;
	int ret;
	while ((ret = iomap_iterate(&it, ops)) > 0)
		it.status = fault_mapping(&it, f);
	if (ret < 0) {
		folio_unlock(f);
		return fault_result(ret);
	}
	// Waits while writeback needs the content unchanged. On this path the folio stays locked, as
	// the result tells the caller.
	folio_wait_stable(f);
	return IOMAP_FAULT_LOCKED;
}

void iomap_write_delalloc_release(inode *i, s64 start, s64 end, unsigned, page_cache_mapping *m,
				  void (*punch)(inode *i, s64 offset, s64 length,
						page_cache_mapping *m))
{
	s64 scan_end = min(inode_size_read(i), end);
	// Everything before punch_start is settled, either punched or kept under dirty data.
	s64 punch_start = start;
	unsigned bits = i->blkbits;
	while (start < scan_end) {
		s64 data = filemap_seek_hole_data(m, start, scan_end, SEEK_DATA);
		if (data == -ENXIO || data == scan_end)
			break;
		if (WARN_ON_ONCE(data < 0))
			return;
		WARN_ON_ONCE(data < punch_start || data > scan_end);
		s64 hole = filemap_seek_hole_data(m, data, scan_end, SEEK_HOLE);
		if (WARN_ON_ONCE(hole < 0))
			return;
		if (hole == data)
			continue; /* the data went away: look again from start */
		WARN_ON_ONCE(hole < data || hole > scan_end);
		/* Keep the reservation under dirty data, punch the rest. */
		s64 scan = data;
		while (scan < hole) {
			folio *f = filemap_lock_folio(m, u32(scan >> PAGE_SHIFT));
			if (is_error_or_null(f)) {
				// No folio is cached here: go on at the next page boundary and leave punch_start
				// behind, so that a later punch covers the gap.
				scan = (scan + s64(PAGE_SIZE)) & ~s64(PAGE_SIZE - 1);
				continue;
			}
			s64 fend = iomap_folio_pos(f) + s64(iomap_folio_size(f));
			if (folio_test_flag(f, PG_dirty)) {
				if (scan > punch_start)
					punch(i, punch_start, scan - punch_start, m);
				folio_block_state *st = folio_state(f);
				if (st) {
					// A dirty folio can hold clean blocks; their reservations are punched one
					// block at a time.
					unsigned n = folio_blocks(i, f);
					s64 fpos = iomap_folio_pos(f);
					unsigned first = unsigned((scan - fpos) >> bits);
					unsigned last =
					    unsigned((min(hole - 1, fend - 1) - fpos) >> bits);
					for (unsigned b = first; b <= last; b++)
						if (!fbs_block_dirty(st, n, b))
							punch(i, fpos + (s64(b) << bits),
							      s64(1) << bits, m);
				}
				punch_start = min(fend, hole);
			}
			folio_unlock(f);
			folio_put(f);
			scan = fend;
		}
		start = hole;
	}
	// The remainder reaches to end, not scan_end, so it includes the part past the file size.
	if (punch_start < end)
		punch(i, punch_start, end - punch_start, m);
}
}
