/*
 * Folio helpers of the page cache: speculative references for lock-free
 * lookups, dropping several references at once, and the allocation of a
 * page-cache folio.
 */
#pragma once

#include <norva/gfp.h>
#include <norva/mm.h>
#include <norva/page_cache.h>
#include <norva/rmap.h>

/* A reference unless the count is already zero (the folio is being freed). */
static inline bool folio_try_get(folio *f)
{
	int refs = __atomic_load_n(&f->head._refcount, __ATOMIC_RELAXED);
	do {
		if (!refs)
			return false;
	} while (!__atomic_compare_exchange_n(&f->head._refcount, &refs, refs + 1, false,
					      __ATOMIC_ACQUIRE, __ATOMIC_RELAXED));
	return true;
}

static inline void folio_put_refs(folio *f, int n)
{
	if (page_ref_sub_return(&f->head, n) == 0)
		__folio_put(f);
}

static inline folio *filemap_alloc_folio(gfp_mask gfp, unsigned order)
{
	page *p = alloc_pages(gfp, order);
	return p ? page_folio(p) : nullptr;
}

/*
 * The page-cache mapping of a folio; null for anonymous folios (their
 * mapping word names the anon root) and for typed pages. Swap-cache folios
 * are anonymous until the swap cache has a mapping of its own.
 */
static inline page_cache_mapping *folio_mapping(const folio *f)
{
	if (page_has_type(&f->head) || folio_test_anon(f))
		return nullptr;
	return static_cast<page_cache_mapping *>(f->head.mapping);
}
