/*
 * The pages behind an I/O iterator's next bytes: with references for the
 * page getter (`iov_iter_get_pages2` and its allocating form), pinned for
 * user memory and without references for kernel memory when extracting.
 * Each moves the iterator past the bytes its pages cover.
 */
#include <norva/errno.h>
#include <norva/folio_queue.h>
#include <norva/mm_area.h>
#include <norva/gup.h>
#include <norva/iov_iter.h>
#include <norva/kernel.h>
#include <norva/mm.h>
#include <norva/slab.h>
#include <norva/vmalloc.h>

#include <asm/page.h>

#include "iov_iter_internal.h"

namespace
{

constexpr size_t page_bytes = PAGE_SIZE;
/* Besides slab pages, the page type a folio-queue getter stores without a reference. */
constexpr unsigned unheld_page_type = 0xf8;

enum class page_hold : u8 { reference, pin, none };

/* The caller's array, or one allocated for `n` pages (null when that fails). */
page **page_array(page ***pages, size_t n)
{
	if (!*pages)
		*pages = static_cast<page **>(kvmalloc(n * sizeof(page *), GFP_KERNEL));
	return *pages;
}

size_t pages_for(size_t offset, size_t len, unsigned maxpages)
{
	return min(DIV_ROUND_UP(offset + len, page_bytes), size_t(maxpages));
}

/* The first non-empty user segment from the cursor: its address and length. */
uintptr_t first_user_segment(const iov_iter *i, size_t *len)
{
	if (i->kind == iter_ubuf) {
		*len = i->count;
		return reinterpret_cast<uintptr_t>(i->ubuf) + i->offset;
	}
	size_t skip = i->offset;
	for (const iovec *p = i->iov;; p++, skip = 0) {
		if (p->len > skip) {
			*len = p->len - skip;
			return reinterpret_cast<uintptr_t>(p->base) + skip;
		}
	}
}

ssize_t user_pages(iov_iter *i, page ***pages, size_t maxsize, unsigned maxpages, size_t *offset0,
		   page_hold hold, unsigned extraction_flags)
{
	size_t len;
	uintptr_t addr = first_user_segment(i, &len);
	len = min(len, maxsize);
	size_t offset = addr % page_bytes;
	size_t n = pages_for(offset, len, maxpages);
	if (!page_array(pages, n))
		return -ENOMEM;
	u32 flags = 0;
	if (!i->data_source)
		flags |= GUP_WRITE;
	if (i->nofault)
		flags |= GUP_NOFAULT;
	long got;
	if (hold == page_hold::pin) {
		if (extraction_flags & 1)
			flags |= GUP_P2PDMA;
		got = gup_fast_pin_pages(addr - offset, long(n), flags, *pages);
	} else {
		got = gup_fast_get_pages(addr - offset, long(n), flags, *pages);
	}
	if (got <= 0)
		return -EFAULT;
	*offset0 = offset;
	size_t bytes = min(size_t(got) * page_bytes - offset, len);
	iov_iter_advance(i, bytes);
	return ssize_t(bytes);
}

/* Takes the reference a getter gives; slab pages get none. */
void hold_page(page *p, page_hold hold)
{
	if (hold == page_hold::reference && page_type_byte(p) != PAGE_TYPE_SLAB)
		get_page(p);
}

/*
 * Page pieces: the getter takes the current entry only; extraction goes on
 * across entries while each piece after the first starts a page and each
 * before the last ends one.
 */
ssize_t bvec_pages(iov_iter *i, page ***pages, size_t maxsize, unsigned maxpages, size_t *offset0,
		   page_hold hold)
{
	const bio_segment *bv = i->bvec;
	size_t skip = i->offset;
	size_t at = bv->offset + skip;
	size_t offset = at % page_bytes;
	size_t len = min(size_t(bv->len) - skip, maxsize);
	if (hold == page_hold::none) {
		/* How far the pieces join up page to page. */
		size_t end = at + len;
		for (unsigned long k = 1; k < i->nr_segs && len < maxsize; k++) {
			if (end % page_bytes || bv[k].offset % page_bytes)
				break;
			len = min(len + bv[k].len, maxsize);
			end = bv[k].offset + bv[k].len;
		}
	}
	size_t n = pages_for(offset, len, maxpages);
	if (!page_array(pages, n))
		return -ENOMEM;
	/* Walk the pieces page by page, filling the array. */
	size_t filled = 0, covered = 0;
	const bio_segment *seg = bv;
	size_t pos = at;
	while (filled < n && covered < len) {
		size_t part = min(page_bytes - pos % page_bytes, len - covered);
		part = min(part, size_t(seg->offset + seg->len - pos));
		page *p = seg->page + pos / page_bytes;
		hold_page(p, hold);
		(*pages)[filled++] = p;
		covered += part;
		pos += part;
		if (pos == seg->offset + seg->len && covered < len) {
			seg++;
			pos = seg->offset;
		}
	}
	*offset0 = offset;
	size_t bytes = min(covered, len);
	iov_iter_advance(i, bytes);
	return ssize_t(bytes);
}

/* Pages of the folios from the current slot, page by page. */
ssize_t folioq_pages(iov_iter *i, page ***pages, size_t maxsize, unsigned maxpages, size_t *offset0,
		     page_hold hold)
{
	size_t n = pages_for(i->offset % page_bytes, maxsize, maxpages);
	if (!page_array(pages, n))
		return -ENOMEM;
	*offset0 = i->offset % page_bytes;
	size_t filled = 0;
	folioq_cursor c = {i->folioq, i->folioq_slot, i->offset};
	size_t bytes = folioq_folio_walk(&c, maxsize, [&](folio *f, size_t at, size_t len) {
		return folio_pages_walk(f, at, len, [&](page *p, size_t, size_t part) -> size_t {
			if (filled == n)
				return 0;
			unsigned type = page_type_byte(p);
			if (hold == page_hold::reference &&
			    (type == PAGE_TYPE_SLAB || type == unheld_page_type))
				WARN_ON_ONCE(1);
			else if (hold == page_hold::reference)
				get_page(p);
			(*pages)[filled++] = p;
			return part;
		});
	});
	iov_iter_advance(i, bytes);
	return ssize_t(bytes);
}

ssize_t xarray_pages(iov_iter *i, page ***pages, size_t maxsize, unsigned maxpages, size_t *offset0,
		     page_hold hold)
{
	u64 pos = u64(i->xarray_start) + i->offset;
	size_t n = pages_for(size_t(pos % page_bytes), maxsize, maxpages);
	if (!page_array(pages, n))
		return -ENOMEM;
	*offset0 = size_t(pos % page_bytes);
	size_t filled = 0;
	size_t bytes = xarray_folio_walk(i, maxsize, [&](folio *f, size_t at, size_t len) {
		return folio_pages_walk(f, at, len, [&](page *p, size_t, size_t part) -> size_t {
			if (filled == n)
				return 0;
			hold_page(p, hold);
			(*pages)[filled++] = p;
			return part;
		});
	});
	iov_iter_advance(i, bytes);
	return ssize_t(bytes);
}

/* Kernel vectors: the pages behind the addresses of the current entry, without references. */
ssize_t kvec_pages(iov_iter *i, page ***pages, size_t maxsize, unsigned maxpages, size_t *offset0)
{
	size_t skip = i->offset;
	const kvec *kv = i->kv;
	while (kv->len <= skip) {
		skip -= kv->len;
		kv++;
	}
	const char *addr = static_cast<const char *>(kv->base) + skip;
	size_t offset = reinterpret_cast<uintptr_t>(addr) % page_bytes;
	size_t len = min(kv->len - skip, maxsize);
	size_t n = pages_for(offset, len, maxpages);
	if (!page_array(pages, n))
		return -ENOMEM;
	const char *base = addr - offset;
	for (size_t k = 0; k < n; k++) {
		const char *at = base + k * page_bytes;
		(*pages)[k] =
		    is_vmalloc_or_module_addr(at) ? vmalloc_to_page(at) : virt_to_page(at);
	}
	*offset0 = offset;
	size_t bytes = min(n * page_bytes - offset, len);
	iov_iter_advance(i, bytes);
	return ssize_t(bytes);
}

ssize_t pages_of(iov_iter *i, page ***pages, size_t maxsize, unsigned maxpages, size_t *offset0,
		 page_hold hold, unsigned extraction_flags)
{
	maxsize = min(min(maxsize, i->count), max_rw_count);
	if (!maxsize || !maxpages)
		return 0;
	switch (i->kind) {
	case iter_ubuf:
	case iter_iovec:
		return user_pages(i, pages, maxsize, maxpages, offset0,
				  hold == page_hold::none ? page_hold::pin : hold,
				  extraction_flags);
	case iter_bvec:
		return bvec_pages(i, pages, maxsize, maxpages, offset0, hold);
	case iter_folioq:
		return folioq_pages(i, pages, maxsize, maxpages, offset0, hold);
	case iter_xarray:
		return xarray_pages(i, pages, maxsize, maxpages, offset0, hold);
	case iter_kvec:
		if (hold == page_hold::none)
			return kvec_pages(i, pages, maxsize, maxpages, offset0);
		return -EFAULT;
	default:
		return -EFAULT;
	}
}

} // namespace

extern "C" {

ssize_t iov_iter_get_pages2(iov_iter *i, page **pages, size_t maxsize, unsigned maxpages,
			    size_t *start)
{
	if (!maxpages)
		return 0;
	BUG_ON(!pages);
	return pages_of(i, &pages, maxsize, maxpages, start, page_hold::reference, 0);
}

ssize_t iov_iter_get_pages_alloc2(iov_iter *i, page ***pages, size_t maxsize, size_t *start)
{
	*pages = nullptr;
	ssize_t len = pages_of(i, pages, maxsize, UINT_MAX, start, page_hold::reference, 0);
	if (len <= 0) {
		kvfree(*pages);
		*pages = nullptr;
	}
	return len;
}

ssize_t iov_iter_extract_pages(iov_iter *i, page ***pages, size_t maxsize, unsigned maxpages,
			       unsigned extraction_flags, size_t *offset0)
{
	page **given = *pages;
	ssize_t len =
	    pages_of(i, pages, maxsize, maxpages, offset0, page_hold::none, extraction_flags);
	if (len <= 0 && !given) {
		kvfree(*pages);
		*pages = nullptr;
	}
	return len;
}

ssize_t iov_iter_extract_to_bvecs(iov_iter *i, bio_segment *bv, size_t max_size, unsigned *nr_vecs,
				  unsigned max_vecs, unsigned long align_mask,
				  unsigned extraction_flags)
{
	unsigned long align;
	if (i->kind == iter_ubuf)
		align = (reinterpret_cast<uintptr_t>(i->ubuf) + i->offset) | i->count;
	else if ((i->kind == iter_iovec || i->kind == iter_kvec) && i->nr_segs)
		align = (reinterpret_cast<uintptr_t>(i->iov->base) + i->offset) |
			(i->iov->len - i->offset);
	else
		align = iov_iter_alignment(i);
	if (align & align_mask)
		return -EINVAL;

	/* Page pointers are smaller than entries: each is read before an entry covers it. */
	unsigned room = max_vecs - *nr_vecs;
	page **pages = reinterpret_cast<page **>(bv + max_vecs) - room;
	size_t offset;
	ssize_t size = iov_iter_extract_pages(i, &pages, max_size, room, extraction_flags, &offset);
	if (size <= 0)
		return size ? size : -EFAULT;

	size_t npages = DIV_ROUND_UP(offset + size_t(size), page_bytes);
	size_t left = size_t(size), k = 0;
	while (k < npages && left) {
		page *first = pages[k];
		folio *f = page_folio(first);
		size_t len = min(page_bytes - offset, left);
		/* Following pages of the same folio, next to each other, join the entry. */
		for (k++; k < npages && len < left && pages[k] == pages[k - 1] + 1 &&
			  page_folio(pages[k]) == f;
		     k++)
			len += min(page_bytes, left - len);
		bv[*nr_vecs] = {first, u32(len), u32(offset)};
		(*nr_vecs)++;
		left -= len;
		offset = 0;
	}
	if (user_backed_iter(i))
		for (; k < npages; k++)
			unpin_user_page(pages[k]);
	return size;
}
}
