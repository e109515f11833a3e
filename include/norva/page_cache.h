/*
 * The page cache, as the library reads files through it. The page cache
 * owns it; until it exists no folio can be read (lib/early_services.cc).
 */
#pragma once

#include <norva/types.h>

struct file;

/*
 * One folio (PAGE_CACHE_FOLIO_SIZE bytes) of a file at a time: the folio's
 * data or an error pointer (-EFAULT when it is not in memory and may_wait
 * is false); each successful get is put back.
 */
#define PAGE_CACHE_FOLIO_SIZE size_t(4096)

extern "C" {
const void *page_cache_folio_get(file *f, u64 index, bool may_wait);
void page_cache_folio_put(const void *folio);
}

#include <norva/rbtree.h>
#include <norva/rwsem.h>

/*
 * A file's cached pages, as the memory-area code reaches them: the
 * interval tree of the areas that map the file under its own lock, the
 * count of shared writable areas and the allocation flags of its pages.
 * The page-cache index itself comes with the page cache.
 */
struct page_cache_mapping {
	rbtree_root_cached area_tree;
	rwsem area_tree_lock;
	s32 writable_areas;
	u32 gfp;
};
