/*
 * The I/O iterator: set-up, the step walk behind every copy and zero, and
 * the cursor's movement and queries. One walk serves all operations; each
 * passes a step that handles one contiguous piece and returns the bytes it
 * left undone (a user step falls short on a fault, and the walk then ends
 * with the cursor just past what was done).
 */
#include <norva/folio_queue.h>
#include <norva/iov_iter.h>
#include <norva/kernel.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/gup.h>
#include <norva/mm_helpers.h>
#include <norva/preempt.h>
#include <norva/sched.h>
#include <norva/string.h>
#include <norva/user_copy.h>
#include <norva/xarray.h>

#include <asm/page.h>

#include "iov_iter_internal.h"

namespace
{

constexpr size_t page_bytes = PAGE_SIZE;

void iter_setup(iov_iter *i, iter_kind kind, unsigned direction, const void *ptr,
		unsigned long nr_segs, size_t count)
{
	WARN_ON(direction & ~iter_source);
	*i = iov_iter{};
	i->kind = kind;
	i->data_source = direction != 0;
	i->ubuf = const_cast<void *>(ptr);
	i->count = count;
	i->nr_segs = nr_segs;
}

/* The vector kinds share one entry layout: an address and a length. */
static_assert(sizeof(iovec) == sizeof(kvec) && offsetof(iovec, len) == offsetof(kvec, len));

inline const iovec *iter_vec(const iov_iter *i)
{
	return i->iov;
}

inline bool iter_is_vector(const iov_iter *i)
{
	return i->kind == iter_iovec || i->kind == iter_kvec;
}

/*
 * The walk over a vector kind's entries from the cursor: `piece(entry,
 * offset in it, &length, progress)` handles one piece (it may shorten the
 * length) and returns the bytes it left undone, which end the walk.
 */
template <typename Entry, typename Piece>
size_t walk_entries(iov_iter *i, const Entry *&cur, size_t bytes, Piece piece)
{
	const Entry *p = cur;
	size_t skip = i->offset, progress = 0;
	while (progress < bytes && i->nr_segs) {
		size_t part = min(bytes - progress, size_t(p->len) - skip);
		size_t left = 0;
		if (part) {
			left = piece(p, skip, &part, progress);
			progress += part - left;
			skip += part - left;
		}
		if (skip == p->len) {
			p++;
			skip = 0;
			i->nr_segs--;
		}
		if (left)
			break;
	}
	cur = p;
	i->offset = skip;
	return progress;
}

/* Moves a vector kind's cursor on by bytes over whole entries. */
template <typename Entry>
void advance_entries(iov_iter *i, const Entry *&cur, size_t bytes)
{
	const Entry *p = cur;
	bytes += i->offset;
	while (i->nr_segs && bytes >= p->len) {
		bytes -= p->len;
		p++;
		i->nr_segs--;
	}
	cur = p;
	i->offset = bytes;
}

/* Moves a vector kind's cursor back by bytes beyond its offset, entry by entry. */
template <typename Entry>
void revert_entries(iov_iter *i, const Entry *&cur, size_t bytes)
{
	const Entry *p = cur;
	for (;;) {
		p--;
		i->nr_segs++;
		if (bytes <= p->len) {
			cur = p;
			i->offset = p->len - bytes;
			return;
		}
		bytes -= p->len;
	}
}

/* A folio piece through `step`, page by page at each page's kernel address. */
template <typename Step>
size_t step_folio(folio *f, size_t at, size_t len, size_t done, Step &step)
{
	return folio_pages_walk(f, at, len, [&](page *p, size_t in_page, size_t part) {
		char *base = static_cast<char *>(page_address(p)) + in_page;
		size_t took = part - step(base, done, part);
		done += took;
		return took;
	});
}

/*
 * The walk: `step(address, progress, length)` returns the bytes left
 * undone. Progress is the bytes done before this step.
 */
template <typename Step>
size_t iterate(iov_iter *i, size_t bytes, Step step)
{
	if (bytes > i->count)
		bytes = i->count;
	if (!bytes)
		return 0;

	size_t progress = 0;
	switch (i->kind) {
	case iter_ubuf: {
		char *base = static_cast<char *>(i->ubuf) + i->offset;
		progress = bytes - step(base, 0, bytes);
		i->offset += progress;
		break;
	}
	case iter_iovec:
	case iter_kvec:
		progress = walk_entries(
		    i, i->iov, bytes, [&](const iovec *p, size_t skip, size_t *part, size_t done) {
			    return step(static_cast<char *>(p->base) + skip, done, *part);
		    });
		break;
	case iter_bvec:
		progress =
		    walk_entries(i, i->bvec, bytes,
				 [&](const bio_segment *p, size_t skip, size_t *part, size_t done) {
					 /* One page at a time, through its kernel address. */
					 size_t at = p->offset + skip;
					 *part = min(*part, page_bytes - at % page_bytes);
					 char *base = static_cast<char *>(
					     page_address(p->page + at / page_bytes));
					 return step(base + at % page_bytes, done, *part);
				 });
		break;
	case iter_folioq: {
		folioq_cursor c = {i->folioq, i->folioq_slot, i->offset};
		size_t walked = 0;
		progress = folioq_folio_walk(&c, bytes, [&](folio *f, size_t at, size_t len) {
			size_t took = step_folio(f, at, len, walked, step);
			walked += took;
			return took;
		});
		i->folioq = c.q;
		i->folioq_slot = u8(c.slot);
		i->offset = c.offset;
		break;
	}
	case iter_xarray: {
		size_t walked = 0;
		progress = xarray_folio_walk(i, bytes, [&](folio *f, size_t at, size_t len) {
			size_t took = step_folio(f, at, len, walked, step);
			walked += took;
			return took;
		});
		i->offset += progress;
		break;
	}
	case iter_discard:
		progress = bytes;
		break;
	}
	i->count -= progress;
	return progress;
}

} // namespace

extern "C" {

void iov_iter_init(iov_iter *i, unsigned direction, const iovec *iov, unsigned long nr_segs,
		   size_t count)
{
	iter_setup(i, iter_iovec, direction, iov, nr_segs, count);
}

void iov_iter_kvec(iov_iter *i, unsigned direction, const kvec *kvec, unsigned long nr_segs,
		   size_t count)
{
	iter_setup(i, iter_kvec, direction, kvec, nr_segs, count);
}

void iov_iter_bvec(iov_iter *i, unsigned direction, const bio_segment *bvec, unsigned long nr_segs,
		   size_t count)
{
	iter_setup(i, iter_bvec, direction, bvec, nr_segs, count);
}

void iov_iter_folio_queue(iov_iter *i, unsigned direction, const folio_queue_segment *folioq,
			  unsigned first_slot, unsigned offset, size_t count)
{
	BUG_ON(direction & ~iter_source);
	iter_setup(i, iter_folioq, direction, folioq, 0, count);
	i->folioq_slot = u8(first_slot);
	i->offset = offset;
}

void iov_iter_xarray_range(iov_iter *i, unsigned direction, xarray *xa, s64 start, size_t count)
{
	BUG_ON(direction & ~iter_source);
	iter_setup(i, iter_xarray, direction, xa, 0, count);
	i->xarray_start = start;
}

void iov_iter_discard(iov_iter *i, unsigned direction, size_t count)
{
	BUG_ON(direction != iter_dest);
	iter_setup(i, iter_discard, direction, nullptr, 0, count);
}

size_t _copy_to_iter(const void *from, size_t bytes, iov_iter *i)
{
	if (WARN_ON_ONCE(i->data_source))
		return 0;
	const char *src = static_cast<const char *>(from);
	if (user_backed_iter(i))
		return iterate(i, bytes, [src](char *to, size_t done, size_t len) -> size_t {
			if (!user_range_ok(to, len))
				return len;
			return ppc_copy_tofrom_user(to, src + done, len);
		});
	return iterate(i, bytes, [src](char *to, size_t done, size_t len) -> size_t {
		memcpy(to, src + done, len);
		return 0;
	});
}

/*
 * A user source range that is not wholly below the limit is refused whole:
 * testing only its start would let a long copy run on into kernel memory.
 */
size_t _copy_from_iter(void *to, size_t bytes, iov_iter *i)
{
	if (WARN_ON_ONCE(!i->data_source))
		return 0;
	char *dst = static_cast<char *>(to);
	if (user_backed_iter(i))
		return iterate(i, bytes, [dst](char *from, size_t done, size_t len) -> size_t {
			if (!user_range_ok(from, len))
				return len;
			return ppc_copy_tofrom_user(dst + done, from, len);
		});
	return iterate(i, bytes, [dst](char *from, size_t done, size_t len) -> size_t {
		memcpy(dst + done, from, len);
		return 0;
	});
}

/* No cache-bypassing copy or separate flushing copy on this processor: the plain one. */
size_t _copy_from_iter_uncached(void *to, size_t bytes, iov_iter *i)
{
	return _copy_from_iter(to, bytes, i);
}

size_t _copy_from_iter_flush(void *to, size_t bytes, iov_iter *i)
{
	return _copy_from_iter(to, bytes, i);
}

size_t iov_iter_zero(size_t bytes, iov_iter *i)
{
	if (user_backed_iter(i))
		return iterate(i, bytes, [](char *to, size_t, size_t len) -> size_t {
			if (!user_range_ok(to, len))
				return len;
			return __arch_clear_user(to, len);
		});
	return iterate(i, bytes, [](char *to, size_t, size_t len) -> size_t {
		memset(to, 0, len);
		return 0;
	});
}

void iov_iter_advance(iov_iter *i, size_t bytes)
{
	if (bytes > i->count)
		bytes = i->count;
	i->count -= bytes;
	switch (i->kind) {
	case iter_ubuf:
	case iter_xarray:
		i->offset += bytes;
		break;
	case iter_iovec:
	case iter_kvec:
		advance_entries(i, i->iov, bytes);
		break;
	case iter_bvec:
		advance_entries(i, i->bvec, bytes);
		break;
	case iter_folioq: {
		const folio_queue_segment *q = i->folioq;
		unsigned slot = i->folioq_slot;
		bytes += i->offset;
		while (bytes) {
			if (slot == folioq_slots) {
				if (!q->next)
					break;
				q = q->next;
				slot = 0;
			}
			size_t fsize = page_bytes << q->orders[slot];
			if (bytes < fsize)
				break;
			bytes -= fsize;
			if (++slot == folioq_slots && q->next) {
				q = q->next;
				slot = 0;
			}
		}
		i->folioq = q;
		i->folioq_slot = u8(slot);
		i->offset = bytes;
		break;
	}
	case iter_discard:
		break;
	}
}

void iov_iter_revert(iov_iter *i, size_t bytes)
{
	if (!bytes)
		return;
	if (WARN_ON(bytes > max_rw_count))
		return;
	i->count += bytes;
	if (i->kind == iter_discard)
		return;
	if (bytes <= i->offset) {
		i->offset -= bytes;
		return;
	}
	/* A user buffer or an xarray range cannot go back before its start. */
	BUG_ON(i->kind == iter_ubuf || i->kind == iter_xarray);
	bytes -= i->offset;
	if (i->kind == iter_folioq) {
		const folio_queue_segment *q = i->folioq;
		unsigned slot = i->folioq_slot;
		for (;;) {
			if (!slot) {
				q = q->prev;
				slot = folioq_slots;
			}
			slot--;
			size_t fsize = page_bytes << q->orders[slot];
			if (bytes <= fsize) {
				i->folioq = q;
				i->folioq_slot = u8(slot);
				i->offset = fsize - bytes;
				return;
			}
			bytes -= fsize;
		}
	}
	if (i->kind == iter_bvec)
		revert_entries(i, i->bvec, bytes);
	else
		revert_entries(i, i->iov, bytes);
}

void iov_iter_restore_state(iov_iter *i, const iov_iter_state *state)
{
	if (WARN_ON_ONCE(i->kind != iter_ubuf && i->kind != iter_iovec && i->kind != iter_bvec) &&
	    i->kind != iter_kvec)
		return;
	i->offset = state->offset;
	i->count = state->count;
	if (i->kind == iter_ubuf)
		return;
	long back = long(state->nr_segs) - long(i->nr_segs);
	if (i->kind == iter_bvec)
		i->bvec -= back;
	else
		i->iov -= back;
	i->nr_segs = state->nr_segs;
}

size_t iov_iter_single_seg_count(const iov_iter *i)
{
	if (i->nr_segs > 1 && iter_is_vector(i))
		return min(i->count, iter_vec(i)->len - i->offset);
	if (i->nr_segs > 1 && i->kind == iter_bvec)
		return min(i->count, size_t(i->bvec->len) - i->offset);
	if (i->kind == iter_folioq && i->folioq_slot < folioq_slots)
		return min(i->count, page_bytes << i->folioq->orders[i->folioq_slot]);
	return i->count;
}

} // extern "C"

namespace
{

/*
 * Calls `piece(start, length)` for each covered piece of a vector kind
 * (start as an address, or as the page offset for page segments) until
 * the count is covered, or until `piece` returns false.
 */
template <typename Piece>
void for_each_piece(const iov_iter *i, Piece piece)
{
	size_t size = i->count;
	size_t skip = i->offset;
	if (iter_is_vector(i)) {
		for (const iovec *p = iter_vec(i); size; p++, skip = 0) {
			size_t len = min(p->len - skip, size);
			if (len && !piece(reinterpret_cast<uintptr_t>(p->base) + skip, len))
				return;
			size -= len;
		}
	} else if (i->kind == iter_bvec) {
		for (const bio_segment *p = i->bvec; size; p++, skip = 0) {
			size_t len = min(size_t(p->len) - skip, size);
			if (len && !piece(uintptr_t(p->offset) + skip, len))
				return;
			size -= len;
		}
	}
}

/* Where the remaining bytes start within their page, for the kinds that are one range. */
uintptr_t range_start(const iov_iter *i)
{
	switch (i->kind) {
	case iter_ubuf:
		return reinterpret_cast<uintptr_t>(i->ubuf) + i->offset;
	case iter_xarray:
		return uintptr_t(u64(i->xarray_start) + i->offset);
	default:
		return i->offset;
	}
}

} // namespace

extern "C" {

unsigned long iov_iter_alignment(const iov_iter *i)
{
	switch (i->kind) {
	case iter_ubuf:
	case iter_folioq:
	case iter_xarray:
		return range_start(i) | i->count;
	case iter_discard:
		return 0;
	default:
		break;
	}
	unsigned long res = 0;
	for_each_piece(i, [&](uintptr_t start, size_t len) {
		res |= start | len;
		return true;
	});
	return res;
}

unsigned long iov_iter_gap_mask(const iov_iter *i)
{
	if (i->kind == iter_ubuf)
		return 0;
	if (WARN_ON(i->kind != iter_iovec))
		return ~0UL;
	unsigned long res = 0;
	uintptr_t prev_end = 0;
	size_t size = i->count;
	for (unsigned long k = 0; k < i->nr_segs && size; k++) {
		const iovec *p = iter_vec(i) + k;
		if (!p->len)
			continue;
		uintptr_t base = reinterpret_cast<uintptr_t>(p->base);
		if (prev_end)
			res |= base | prev_end;
		prev_end = base + p->len;
		size -= min(size, p->len);
	}
	return res;
}

int iov_iter_npages(const iov_iter *i, int max_pages)
{
	size_t size = i->count;
	if (!size || max_pages <= 0)
		return 0;
	switch (i->kind) {
	case iter_ubuf:
	case iter_folioq:
	case iter_xarray: {
		size_t pages = DIV_ROUND_UP((range_start(i) & ~PAGE_MASK) + size, PAGE_SIZE);
		return int(min(pages, size_t(max_pages)));
	}
	case iter_discard:
		return 0;
	default:
		break;
	}
	size_t npages = 0;
	for_each_piece(i, [&](uintptr_t start, size_t len) {
		npages += DIV_ROUND_UP((start & ~PAGE_MASK) + len, PAGE_SIZE);
		return npages < size_t(max_pages);
	});
	return int(min(npages, size_t(max_pages)));
}

/* Whether [offset, offset + n) of the page lies in its folio; a warning when not. */
bool page_range_in_folio(page *p, size_t offset, size_t n)
{
	size_t end = offset + n;
	if (end >= offset && end <= PAGE_SIZE)
		return true;
	page *head = compound_head(p);
	size_t pos = size_t(p - head) * PAGE_SIZE + end;
	bool ok = end >= offset && pos >= end &&
		  pos <= (page_bytes << folio_order(reinterpret_cast<folio *>(head)));
	WARN_ON(!ok);
	return ok;
}

} // extern "C"

namespace
{

/* A page range piece by piece, each at most to its page's end, stopping at a short copy. */
template <typename Copy>
size_t copy_page_pieces(page *p, size_t offset, size_t bytes, Copy copy)
{
	if (!page_range_in_folio(p, offset, bytes))
		return 0;
	p += offset / page_bytes;
	offset %= PAGE_SIZE;
	size_t res = 0;
	while (bytes) {
		size_t n = min(bytes, page_bytes - offset);
		size_t done = copy(static_cast<char *>(page_address(p)) + offset, n);
		res += done;
		bytes -= done;
		if (done < n)
			break;
		offset += done;
		if (offset == PAGE_SIZE) {
			p++;
			offset = 0;
		}
	}
	return res;
}

} // namespace

extern "C" {

size_t copy_page_to_iter(page *p, size_t offset, size_t bytes, iov_iter *i)
{
	return copy_page_pieces(p, offset, bytes,
				[i](char *at, size_t n) { return _copy_to_iter(at, n, i); });
}

size_t copy_page_from_iter(page *p, size_t offset, size_t bytes, iov_iter *i)
{
	return copy_page_pieces(p, offset, bytes,
				[i](char *at, size_t n) { return _copy_from_iter(at, n, i); });
}

/*
 * As copy_page_to_iter, but a user step uses the copy that never takes a
 * fault (a failure copies nothing), and the first short step ends it.
 */
size_t iov_iter_copy_page_nofault(page *p, size_t offset, size_t bytes, iov_iter *i)
{
	if (WARN_ON_ONCE(i->data_source))
		return 0;
	if (!user_backed_iter(i))
		return copy_page_to_iter(p, offset, bytes, i);
	return copy_page_pieces(p, offset, bytes, [i](char *from, size_t n) {
		return iterate(i, n, [from](char *to, size_t done, size_t len) -> size_t {
			if (!user_range_ok(to, len))
				return len;
			return copy_to_user_nofault(to, from + done, len) ? len : 0;
		});
	});
}

/*
 * Into a folio at offset with page faults disabled, so that a user step
 * fails where it would otherwise fault; repeats while an attempt made
 * progress and bytes remain.
 */
size_t copy_folio_from_iter_atomic(page *p, size_t offset, size_t bytes, iov_iter *i)
{
	return copy_page_pieces(p, offset, bytes, [i](char *to, size_t n) {
		task_struct *t = get_current();
		t->pagefault_disabled++;
		size_t done = _copy_from_iter(to, n, i);
		t->pagefault_disabled--;
		return done;
	});
}

} // extern "C"

namespace
{

/* The user pages of the first min(size, count) bytes, touched segment by segment. */
size_t fault_in_iter(const iov_iter *i, size_t size, size_t (*fault_in)(unsigned long, size_t))
{
	if (i->kind == iter_ubuf) {
		size_t n = min(size, i->count);
		uintptr_t addr = reinterpret_cast<uintptr_t>(i->ubuf) + i->offset;
		return size - (n - fault_in(addr, n));
	}
	if (i->kind != iter_iovec)
		return 0;
	size_t count = min(size, i->count);
	size -= count;
	size_t skip = i->offset;
	for (const iovec *p = i->iov; count; p++, skip = 0) {
		size_t len = min(count, p->len - skip);
		if (!len)
			continue;
		size_t left = fault_in(reinterpret_cast<uintptr_t>(p->base) + skip, len);
		count -= len - left;
		if (left)
			break;
	}
	return count + size;
}

} // namespace

extern "C" {

size_t fault_in_iov_iter_readable(const iov_iter *i, size_t size)
{
	return fault_in_iter(i, size, fault_in_user_readable);
}

size_t fault_in_iov_iter_writeable(const iov_iter *i, size_t size)
{
	return fault_in_iter(i, size, fault_in_user_writes);
}
}
