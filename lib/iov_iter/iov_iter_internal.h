/*
 * Private to the I/O iterator and its scatter-list builder: the walk over
 * the folios of an xarray range.
 */
#pragma once

#include <norva/bug.h>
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
