/*
 * Private to the I/O iterator and its scatter-list builder: the walks over
 * the folios of a folio queue and of an xarray range, and the page-by-page
 * steps inside a folio.
 */
#pragma once

#include <norva/bug.h>
#include <norva/folio_queue.h>
#include <norva/iov_iter.h>
#include <norva/mm.h>
#include <norva/rcupdate.h>
#include <norva/xarray.h>

#include <asm/page.h>

/*
 * The folios of the iterator's xarray range from its position, under the
 * RCU read side: `piece(folio, offset in folio, length)` for each, which
 * returns the bytes it took (fewer ends the walk). A retry entry restarts
 * the lookup, a zero entry is skipped, a value entry (no folio) ends the
 * walk with a warning. Returns the bytes taken.
 */
template <typename Piece>
size_t xarray_folio_walk(const iov_iter *i, size_t bytes, Piece piece)
{
	u64 start = u64(i->xarray_start) + i->offset;
	size_t progress = 0;
	rcu_read_lock();
	XA_CURSOR(xas, i->xa, static_cast<unsigned long>(start >> PAGE_SHIFT));
	for (void *entry = xas_find(&xas, ULONG_MAX); entry && progress < bytes;
	     entry = xas_find(&xas, ULONG_MAX)) {
		if (xas_retry(&xas, entry))
			continue;
		if (WARN_ON(xa_is_value(entry)))
			break;
		folio *f = static_cast<folio *>(entry);
		size_t fsize = size_t(PAGE_SIZE) << folio_order(f);
		size_t at = size_t(start + progress) & (fsize - 1);
		size_t len = bytes - progress < fsize - at ? bytes - progress : fsize - at;
		size_t took = piece(f, at, len);
		progress += took;
		if (took < len)
			break;
	}
	rcu_read_unlock();
	return progress;
}

/* A folio-queue position: the segment, the slot in it, the offset in that slot's folio. */
struct folioq_cursor {
	const folio_queue_segment *q;
	unsigned slot;
	size_t offset;
};

/*
 * The folios of a queue from the cursor: `piece(folio, offset in folio,
 * length)` returns the bytes it took (fewer ends the walk); a null slot
 * ends the data. Past slot 30 the cursor moves to the next segment as
 * soon as there is one. Returns the bytes taken; the cursor follows.
 */
template <typename Piece>
size_t folioq_folio_walk(folioq_cursor *c, size_t bytes, Piece piece)
{
	size_t progress = 0;
	while (progress < bytes) {
		if (c->slot == folioq_slots) {
			if (!c->q->next)
				break;
			c->q = c->q->next;
			c->slot = 0;
		}
		folio *f = c->q->folios[c->slot];
		if (!f)
			break;
		size_t fsize = size_t(PAGE_SIZE) << c->q->orders[c->slot];
		size_t len =
		    bytes - progress < fsize - c->offset ? bytes - progress : fsize - c->offset;
		size_t took = piece(f, c->offset, len);
		progress += took;
		c->offset += took;
		if (c->offset == fsize) {
			c->offset = 0;
			if (++c->slot == folioq_slots && c->q->next) {
				c->q = c->q->next;
				c->slot = 0;
			}
		}
		if (took < len)
			break;
	}
	return progress;
}

/*
 * A folio piece page by page: `page_piece(page, offset in page, length)`
 * returns the bytes it took (fewer ends it). Returns the bytes taken.
 */
template <typename PagePiece>
size_t folio_pages_walk(folio *f, size_t at, size_t len, PagePiece page_piece)
{
	size_t took = 0;
	while (took < len) {
		size_t pos = at + took;
		size_t in_page = pos % PAGE_SIZE;
		size_t part = len - took < PAGE_SIZE - in_page ? len - took : PAGE_SIZE - in_page;
		size_t done = page_piece(&f->head + pos / PAGE_SIZE, in_page, part);
		took += done;
		if (done < part)
			break;
	}
	return took;
}
