/*
 * The page-fragment cache: a 32 KB block (or one page when that cannot be
 * had) carved into pieces. The block's reference count is raised once by
 * 0x8000 and a local bias counts the pieces handed out, so a piece costs
 * no atomic operation; the block is reused or refilled when it is used up.
 */
#include <norva/mm.h>
#include <norva/page_frag.h>

#include "internal.h"

namespace
{

constexpr u16 BIAS_MAX = 0x8001;

page *frag_page(unsigned long encoded)
{
	return virt_to_page(reinterpret_cast<void *>(encoded & PAGE_MASK));
}

unsigned frag_size(unsigned long encoded)
{
	return unsigned(PAGE_SIZE) << (encoded & 0xff);
}

bool frag_refill(page_frag_cache *nc, gfp_mask gfp)
{
	gfp_mask big = (gfp & ~__GFP_DIRECT_RECLAIM) | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY |
		       __GFP_NOMEMALLOC;
	unsigned order = PAGE_FRAG_CACHE_MAX_ORDER;
	page *p = alloc_pages_node_noprof(-1, big, order);
	if (!p) {
		order = 0;
		p = alloc_pages_node_noprof(-1, gfp, 0);
	}
	if (!p) {
		*nc = {};
		return false;
	}
	p->_refcount += BIAS_MAX - 1;
	bool reserve = reinterpret_cast<unsigned long>(p->lru.next) == PAGE_PFMEMALLOC_MARK;
	nc->encoded_page = reinterpret_cast<unsigned long>(page_address(p)) | order |
			   (reserve ? PAGE_FRAG_PFMEMALLOC : 0);
	nc->pagecnt_bias = BIAS_MAX;
	nc->offset = 0;
	return true;
}

} // namespace

extern "C" {

void *__page_frag_alloc_align(page_frag_cache *nc, unsigned size, gfp_mask gfp, unsigned align_mask)
{
	for (;;) {
		if (!nc->encoded_page && !frag_refill(nc, gfp))
			return nullptr;
		unsigned block = frag_size(nc->encoded_page);
		unsigned offset = (nc->offset + ~align_mask) & align_mask;
		if (offset + size <= block) {
			nc->offset = u16(offset + size);
			nc->pagecnt_bias--;
			return reinterpret_cast<void *>((nc->encoded_page & PAGE_MASK) + offset);
		}
		if (size > block)
			return nullptr;
		page *p = frag_page(nc->encoded_page);
		if (page_ref_sub_return(p, nc->pagecnt_bias)) {
			nc->encoded_page = 0; /* still in use: a fresh block */
			continue;
		}
		if (nc->encoded_page & PAGE_FRAG_PFMEMALLOC) {
			page_block_free_frozen(p, unsigned(nc->encoded_page & 0xff));
			nc->encoded_page = 0;
			continue;
		}
		/* Every piece came back: reuse the block from its start. */
		set_page_count(p, BIAS_MAX);
		nc->pagecnt_bias = BIAS_MAX - 1;
		nc->offset = u16(size);
		return reinterpret_cast<void *>(nc->encoded_page & PAGE_MASK);
	}
}

void page_frag_free(void *addr)
{
	page *head = compound_head(virt_to_page(addr));
	if (page_ref_dec_and_test(head))
		page_block_free_frozen(head, folio_order(reinterpret_cast<folio *>(head)));
}

void __page_frag_cache_drain(page *p, unsigned count)
{
	if (page_ref_sub_return(p, int(count)) == 0)
		page_block_free_frozen(p, folio_order(reinterpret_cast<folio *>(p)));
}

void page_frag_cache_drain(page_frag_cache *nc)
{
	if (nc->encoded_page)
		__page_frag_cache_drain(frag_page(nc->encoded_page), nc->pagecnt_bias);
	*nc = {};
}

} // extern "C"
