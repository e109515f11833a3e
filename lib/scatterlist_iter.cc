/*
 * Walking scatter lists: the page iterator, the mapping iterator that
 * hands out one page piece at a time at its kernel address, the copies
 * between lists and linear buffers, and the list builder that turns the
 * next bytes of an I/O iterator into entries.
 */
#include <norva/errno.h>
#include <norva/folio_queue.h>
#include <norva/mm_area.h>
#include <norva/gup.h>
#include <norva/iov_iter.h>
#include <norva/kernel.h>
#include <norva/mm.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/scatterlist.h>
#include <norva/string.h>
#include <norva/vmalloc.h>

#include <asm/current.h>
#include <asm/page.h>

#include "iov_iter/iov_iter_internal.h"

namespace
{

constexpr size_t page_bytes = PAGE_SIZE;

// Steps from the entry's first page record by sg_pgoffset, which relies on the records of an
// entry's pages lying next to each other.
page *sg_page_iter_page(const sg_page_iter *piter)
{
	return sg_page(piter->sg) + piter->sg_pgoffset;
}

unsigned entry_pages(u32 offset, u32 length)
{
	// The sum is formed in 64 bits, since offset plus length may exceed 32 bits. With 4096-byte
	// pages, offset 100 and length 5000 give 9195 >> 12 = 2 pages.
	return unsigned((u64(offset) + length + page_bytes - 1) >> PAGE_SHIFT);
}

// `count` gives an entry's pages, so the CPU and the DMA walk share this step. nents counts the
// entries still to visit, the current one included; at zero each further call returns false.
template <typename Count>
bool page_iter_step(sg_page_iter *piter, Count count)
{
	if (!piter->nents || !piter->sg)
		return false;
	// pg_advance is 0 only for the first step after a start, so that step yields the starting page
	// itself.
	piter->sg_pgoffset += unsigned(piter->pg_advance);
	piter->pg_advance = 1;
	// A loop, not a single test: excess pages carry over into later entries, and entries without
	// pages are passed. A start at page 3 over entries of 2 and 4 pages lands on page 1 of the
	// second.
	while (piter->sg_pgoffset >= count(piter->sg)) {
		piter->sg_pgoffset -= count(piter->sg);
		piter->sg = sg_next_entry(piter->sg);
		if (!--piter->nents || !piter->sg)
			return false;
	}
	return true;
}

/* The next piece when the current page is used up; false at the end of the list. */
bool miter_get_page(sg_page_mapper *miter)
{
	if (miter->remaining)
		return true;
	if (!__sg_page_iter_next(&miter->piter))
		return false;
	const scatterlist *sg = miter->piter.sg;
	// Only an entry's first piece begins at the entry's offset; later pages begin at 0. An offset
	// beyond one page is folded into sg_pgoffset, so 5000 becomes page 1, offset 904.
	miter->offset = miter->piter.sg_pgoffset ? 0 : sg->offset;
	miter->piter.sg_pgoffset += miter->offset >> PAGE_SHIFT;
	miter->offset &= page_bytes - 1;
	u64 end = u64(sg->offset) + sg->length;
	u64 here = (u64(miter->piter.sg_pgoffset) << PAGE_SHIFT) + miter->offset;
	// Cut at the entry's end or the page's, whichever is nearer. Offset 100 and length 5000 give
	// 3996 bytes, then 5100 - 4096 = 1004.
	miter->remaining = unsigned(min(end - here, u64(page_bytes - miter->offset)));
	return true;
}

/* One list walk for copies and zeroing: `piece(address, offset in the buffer, length)`. */
template <typename Piece>
size_t sg_buffer_walk(scatterlist *sgl, unsigned nents, size_t buflen, u64 skip, unsigned flags,
		      Piece piece)
{
	sg_page_mapper miter;
	sg_miter_start(&miter, sgl, nents, flags | sg_miter_local);
	if (!sg_miter_skip(&miter, skip))
		return 0;
	size_t done = 0;
	// The buffer test comes first, so no further page is mapped, or has its flag cleared, once the
	// buffer is done.
	while (done < buflen && sg_miter_next(&miter)) {
		size_t len = min(miter.length, buflen - done);
		piece(static_cast<char *>(miter.addr), done, len);
		done += len;
		miter.consumed = len;
	}
	// Needed when the buffer ends first, as the last piece is then still mapped; after the list's
	// end it changes nothing.
	sg_miter_stop(&miter);
	return done;
}

/* The table's next free entry, filled with a page piece. */
void sg_add_piece(sg_table *sgtable, page *p, size_t len, size_t offset)
{
	sg_set_page(&sgtable->sgl[sgtable->nents], p, u32(len), u32(offset));
	sgtable->nents++;
}

/*
 * User memory: pinned pages, extracted into a page array kept in the free
 * tail of the entry space and turned into one entry per page. A failure
 * takes back every entry this call added, unpins its page and moves the
 * iterator back over its bytes.
 */
ssize_t extract_user_to_sg(iov_iter *iter, size_t maxsize, sg_table *sgtable, unsigned sg_max,
			   unsigned extraction_flags)
{
	// Entries below this index come from earlier calls and survive a failure here.
	unsigned first = sgtable->nents;
	scatterlist *sg = &sgtable->sgl[first];
	/* Page pointers are smaller than entries: each is read before an entry covers it. */
	page **pages = reinterpret_cast<page **>(sg + sg_max) - sg_max;
	ssize_t ret = 0;
	do {
		size_t off;
		ssize_t res =
		    iov_iter_extract_pages(iter, &pages, maxsize, sg_max, extraction_flags, &off);
		if (!res)
			break;
		if (res < 0) {
			while (sgtable->nents > first)
				unpin_user_page(sg_page(&sgtable->sgl[--sgtable->nents]));
			/* The bytes of the entries taken back are the iterator's again. */
			iov_iter_revert(iter, size_t(ret));
			return res;
		}
		size_t len = size_t(res);
		maxsize -= len;
		ret += res;
		// Offset 100 with 8000 bytes touches DIV_ROUND_UP(8100, 4096) = 2 pages. sg_max shrinks by
		// as many as `pages` moves forward, so the array keeps ending where the entry space ends.
		unsigned npages = unsigned(DIV_ROUND_UP(off + len, page_bytes));
		sg_max -= npages;
		for (; npages; npages--) {
			page *p = *pages;
			size_t seg = min(page_bytes - off, len);
			*pages++ = nullptr;
			sg_add_piece(sgtable, p, seg, off);
			len -= seg;
			off = 0;
		}
	} while (maxsize && sg_max);
	return ret;
}

ssize_t extract_bvec_to_sg(iov_iter *iter, size_t maxsize, sg_table *sgtable, unsigned sg_max)
{
	size_t start = iter->offset, ret = 0;
	for (unsigned long k = 0; k < iter->nr_segs && ret < maxsize && sg_max; k++) {
		const bio_segment *bv = &iter->bvec[k];
		// Passes the segments before the position, and empty ones, without spending an entry.
		if (start >= bv->len) {
			start -= bv->len;
			continue;
		}
		size_t len = min(size_t(bv->len) - start, maxsize - ret);
		sg_add_piece(sgtable, bv->page, len, bv->offset + start);
		sg_max--;
		ret += len;
		start = 0;
	}
	// The loop only reads the iterator; it moves once, by the bytes that got an entry.
	iov_iter_advance(iter, ret);
	return ssize_t(ret);
}

ssize_t extract_kvec_to_sg(iov_iter *iter, size_t maxsize, sg_table *sgtable, unsigned sg_max)
{
	size_t start = iter->offset, ret = 0;
	for (unsigned long k = 0; k < iter->nr_segs && ret < maxsize && sg_max; k++) {
		const kvec *kv = &iter->kv[k];
		if (start >= kv->len) {
			start -= kv->len;
			continue;
		}
		const char *kaddr = static_cast<const char *>(kv->base) + start;
		size_t len = min(kv->len - start, maxsize - ret);
		start = 0;
		/* One entry per page the piece touches. */
		while (len && sg_max) {
			size_t off = reinterpret_cast<uintptr_t>(kaddr) & (page_bytes - 1);
			size_t seg = min(len, page_bytes - off);
			// Looked up anew for each page, because neighbouring vmalloc addresses need not have
			// neighbouring page records.
			page *p = is_vmalloc_or_module_addr(kaddr) ? vmalloc_to_page(kaddr)
								   : virt_to_page(kaddr);
			sg_add_piece(sgtable, p, seg, off);
			sg_max--;
			ret += seg;
			len -= seg;
			kaddr += seg;
		}
	}
	iov_iter_advance(iter, ret);
	return ssize_t(ret);
}

/* The folio queue moves its own slot, offset and count; a missing segment is fatal. */
ssize_t extract_folioq_to_sg(iov_iter *iter, size_t maxsize, sg_table *sgtable, unsigned sg_max)
{
	folioq_cursor c = {iter->folioq, iter->folioq_slot, iter->offset};
	BUG_ON(!c.q);
	BUG_ON(c.slot >= folioq_slots && !c.q->next);
	// Offsets count from the folio's head page, so an entry may start beyond its first page;
	// miter_get_page copes with that. The callback takes 0 bytes once no entry is left.
	size_t ret = folioq_folio_walk(&c, maxsize, [&](folio *f, size_t at, size_t len) {
		if (!sg_max)
			return size_t(0);
		sg_add_piece(sgtable, &f->head, len, at);
		sg_max--;
		return len;
	});
	iter->folioq = c.q;
	iter->folioq_slot = u8(c.slot);
	iter->offset = c.offset;
	iter->count -= ret;
	return ssize_t(ret);
}

ssize_t extract_xarray_to_sg(iov_iter *iter, size_t maxsize, sg_table *sgtable, unsigned sg_max)
{
	size_t ret = xarray_folio_walk(iter, maxsize, [&](folio *f, size_t at, size_t len) {
		if (!sg_max)
			return size_t(0);
		sg_add_piece(sgtable, &f->head, len, at);
		sg_max--;
		return len;
	});
	iov_iter_advance(iter, ret);
	return ssize_t(ret);
}

} // namespace

extern "C" {

void __sg_page_iter_start(sg_page_iter *piter, scatterlist *sgl, unsigned nents,
			  unsigned long pgoffset)
{
	piter->pg_advance = 0;
	piter->nents = nents;
	piter->sg = sgl;
	piter->sg_pgoffset = unsigned(pgoffset);
}

bool __sg_page_iter_next(sg_page_iter *piter)
{
	return page_iter_step(
	    piter, [](const scatterlist *sg) { return entry_pages(sg->offset, sg->length); });
}

// Counts pages by dma_length, which can differ from length once entries were merged for the
// device.
bool __sg_page_iter_dma_next(sg_page_iter *piter)
{
	return page_iter_step(
	    piter, [](const scatterlist *sg) { return entry_pages(sg->offset, sg->dma_length); });
}

void sg_miter_start(sg_page_mapper *miter, scatterlist *sgl, unsigned nents, unsigned flags)
{
	*miter = sg_page_mapper{};
	__sg_page_iter_start(&miter->piter, sgl, nents, 0);
	WARN_ON(!(flags & (sg_miter_to_sg | sg_miter_from_sg)));
	miter->flags = flags;
}

bool sg_miter_next(sg_page_mapper *miter)
{
	// Ends the previous piece first, which books its consumed bytes. A caller that used less
	// lowers `consumed` beforehand and gets the rest as the next piece.
	sg_miter_stop(miter);
	if (!miter_get_page(miter))
		return false;
	miter->page = sg_page_iter_page(&miter->piter);
	miter->consumed = miter->length = miter->remaining;
	// Held until sg_miter_stop, so the caller must not sleep while it has the piece.
	if (miter->flags & sg_miter_atomic) {
		preempt_disable();
		get_current()->pagefault_disabled++;
	}
	miter->addr = static_cast<char *>(page_address(miter->page)) + miter->offset;
	return true;
}

bool sg_miter_skip(sg_page_mapper *miter, u64 bytes)
{
	sg_miter_stop(miter);
	// When the skip ends inside a piece, remaining stays above zero and miter_get_page then hands
	// out that rest. On false the list has been used up.
	while (bytes) {
		if (!miter_get_page(miter))
			return false;
		unsigned len = unsigned(min(bytes, u64(miter->remaining)));
		miter->offset += len;
		miter->remaining -= len;
		bytes -= len;
	}
	return true;
}

void sg_miter_stop(sg_page_mapper *miter)
{
	WARN_ON(miter->consumed > miter->length);
	// A null addr means no piece is mapped, so repeated stops change nothing.
	if (!miter->addr)
		return;
	miter->offset += unsigned(miter->consumed);
	miter->remaining -= unsigned(miter->consumed);
	/* Written data: the page's instruction-cache copy must be synchronised again. */
	if (miter->flags & sg_miter_to_sg)
		folio_clear_flag(page_folio(miter->page), PG_arch_1);
	// Undone in the reverse order of sg_miter_next.
	if (miter->flags & sg_miter_atomic) {
		WARN_ON_ONCE(!get_current()->pagefault_disabled);
		get_current()->pagefault_disabled--;
		preempt_enable();
	}
	miter->page = nullptr;
	miter->addr = nullptr;
	miter->length = 0;
	miter->consumed = 0;
}

size_t sg_buffer_copy(scatterlist *sgl, unsigned nents, void *buf, size_t buflen, u64 skip,
		      bool to_buffer)
{
	char *b = static_cast<char *>(buf);
	// Reading the list into the buffer is from_sg, writing it is to_sg; only the latter makes
	// sg_miter_stop clear PG_arch_1.
	return sg_buffer_walk(sgl, nents, buflen, skip,
			      to_buffer ? sg_miter_from_sg : sg_miter_to_sg,
			      [&](char *addr, size_t at, size_t len) {
				      if (to_buffer)
					      memcpy(b + at, addr, len);
				      else
					      memcpy(addr, b + at, len);
			      });
}

size_t sg_copy_from_buffer(scatterlist *sgl, unsigned nents, const void *buf, size_t buflen)
{
	return sg_buffer_copy(sgl, nents, const_cast<void *>(buf), buflen, 0, false);
}

size_t sg_copy_to_buffer(scatterlist *sgl, unsigned nents, void *buf, size_t buflen)
{
	return sg_buffer_copy(sgl, nents, buf, buflen, 0, true);
}

size_t sg_pcopy_from_buffer(scatterlist *sgl, unsigned nents, const void *buf, size_t buflen,
			    u64 skip)
{
	return sg_buffer_copy(sgl, nents, const_cast<void *>(buf), buflen, skip, false);
}

size_t sg_pcopy_to_buffer(scatterlist *sgl, unsigned nents, void *buf, size_t buflen, u64 skip)
{
	return sg_buffer_copy(sgl, nents, buf, buflen, skip, true);
}

size_t sg_buffer_zero(scatterlist *sgl, unsigned nents, size_t buflen, u64 skip)
{
	return sg_buffer_walk(sgl, nents, buflen, skip, sg_miter_to_sg,
			      [](char *addr, size_t, size_t len) { memset(addr, 0, len); });
}

ssize_t extract_iter_to_sg(iov_iter *iter, size_t maxsize, sg_table *sgtable, unsigned sg_max,
			   unsigned extraction_flags)
{
	maxsize = min(maxsize, iter->count);
	// Checked before the kind, so an empty request on an unsupported iterator returns 0, not
	// -EFAULT.
	if (!maxsize || !sg_max)
		return 0;
	switch (iter->kind) {
	case iter_ubuf:
	case iter_iovec:
		// Only this path yields pinned pages, so the caller has to unpin its entries later.
		return extract_user_to_sg(iter, maxsize, sgtable, sg_max, extraction_flags);
	case iter_bvec:
		return extract_bvec_to_sg(iter, maxsize, sgtable, sg_max);
	case iter_kvec:
		return extract_kvec_to_sg(iter, maxsize, sgtable, sg_max);
	case iter_folioq:
		return extract_folioq_to_sg(iter, maxsize, sgtable, sg_max);
	case iter_xarray:
		return extract_xarray_to_sg(iter, maxsize, sgtable, sg_max);
	default:
		pr_err("%s(%u) unsupported\n", "extract_iter_to_sg", unsigned(iter->kind));
		WARN_ON_ONCE(1);
		return -EFAULT;
	}
}
}
