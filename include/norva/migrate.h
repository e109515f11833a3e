/*
 * Moving folios to other pages: taking a folio off its LRU list for a move,
 * moving a list of such folios with their contents, mappings and map
 * entries, putting back what stays, and the driver pages that bring their
 * own move operations.
 */
#pragma once

#include <norva/gfp.h>
#include <norva/list.h>
#include <norva/mm_types.h>

/* Migration modes and the reasons callers give. */
#define MIGRATE_MODE_ASYNC          0
#define MIGRATE_MODE_SYNC_LIGHT     1
#define MIGRATE_MODE_SYNC           2
#define MIGRATE_REASON_COMPACTION   0
#define MIGRATE_REASON_CONTIG_RANGE 6
#define MIGRATE_REASON_LONGTERM_PIN 7

/* The most pages one batch of a list move handles. */
#define MIGRATION_BATCH_PAGES 512
/* Passes: asynchronous runs, the asynchronous round of a synchronous run, then per folio. */
#define MIGRATION_ASYNC_PASSES      10
#define MIGRATION_SYNC_FIRST_PASSES 3
#define MIGRATION_SYNC_PASSES       7

/* The head flag of a driver page isolated for a move. */
#define PAGE_MOVABLE_ISOLATED_BIT 16
/* The head flag of a page that carries move operations (with type 0xf1 or 0xf6). */
#define PAGE_MOVABLE_OPS_BIT 3

/*
 * Where moved folios go when no allocator is given: a node (-1: any) and
 * the allocation flags of the new pages.
 */
struct migration_target {
	int node;
	gfp_mask gfp;
};

using migration_alloc_fn = folio *(*)(folio *src, unsigned long data);
using migration_free_fn = void (*)(folio *dst, unsigned long data);

/* The move operations of a page type whose pages belong to a driver. */
struct movable_operations {
	bool (*isolate_page)(page *p, int mode);
	int (*migrate_page)(page *dst, page *src, int mode);
	void (*putback_page)(page *p);
};

struct page_cache_mapping;

extern "C" {
/*
 * Takes a folio off its LRU list with a reference of its own; its lru
 * word is then the caller's: false when it is on no list.
 */
[[nodiscard]] bool folio_isolate_from_lru(folio *f);
/*
 * Moves the isolated folios of list to pages from alloc (null: the default
 * allocator with data a migration_target): 0 when all moved, else the
 * number left (they stay on the list for the caller to put back), or a
 * negative error (-ENOMEM when no target could be had); succeeded gets the
 * moved count.
 */
[[nodiscard]] int migration_run_list(list_head *list, migration_alloc_fn alloc,
				     migration_free_fn free_fn, unsigned long data, int mode,
				     int reason, unsigned *succeeded);
/* Puts isolated folios back with their owners and lowers the isolated counters. */
void migration_putback_list(list_head *list);
void movable_pages_putback(list_head *list);
/* The default target allocator: data is a migration_target. */
folio *migration_target_alloc(folio *src, unsigned long data);

/* The generic moves: 0, -EAGAIN when the folio has references beyond the expected ones. */
[[nodiscard]] int migrate_folio(page_cache_mapping *m, folio *dst, folio *src, int mode);
[[nodiscard]] int filemap_migrate_folio(page_cache_mapping *m, folio *dst, folio *src, int mode);
/*
 * Folios with buffer heads: every buffer locked (asynchronous mode: none
 * may be locked already), then moved and re-pointed at the target. The
 * checked form also refuses (-EAGAIN) while a buffer is referenced, after
 * emptying the lookup caches once.
 */
[[nodiscard]] int buffer_migrate_folio(page_cache_mapping *m, folio *dst, folio *src, int mode);
[[nodiscard]] int buffer_migrate_folio_checked(page_cache_mapping *m, folio *dst, folio *src,
					       int mode);

/* Registers (ops non-null) or clears the move operations of page type 0xf1 or 0xf6. */
[[nodiscard]] int movable_ops_set(const movable_operations *ops, unsigned type);
[[nodiscard]] bool movable_ops_isolate(page *p, int mode);
static inline bool page_has_movable_ops(const page *p)
{
	unsigned type = unsigned(p->_mapcount) >> 24;
	return (p->flags & (1ul << PAGE_MOVABLE_OPS_BIT)) && (type == 0xf1 || type == 0xf6);
}

/*
 * Pageblock isolation of a pfn range (mode 0 memory off-lining, 1 CMA, 2
 * other contiguous allocations): 0 or -EBUSY; the release; the check that
 * every page of an isolated range is free.
 */
[[nodiscard]] int pageblock_range_isolate(unsigned long start, unsigned long end, int mode);
void pageblock_range_unisolate(unsigned long start, unsigned long end);
[[nodiscard]] int pages_range_isolated_check(unsigned long start, unsigned long end, int mode);
/*
 * Takes the exact range [start, end) out of the allocator as frozen single
 * pages, or with __GFP_COMP as one compound block of a power-of-two size
 * (flags bit 0: for a CMA area): 0, -EINVAL, -EINTR, -EBUSY or -ENOMEM.
 */
[[nodiscard]] int contig_range_alloc(unsigned long start, unsigned long end, unsigned flags,
				     gfp_mask gfp);
/*
 * Finds and takes a range of count pages aligned to count in the zones gfp
 * allows: its first page (the pages frozen), or null.
 */
page *contig_pages_alloc(unsigned long count, gfp_mask gfp, int node, nodemask *nodes);
/* Gives a range back: a compound block of exactly its size whole, else page by page. */
void contig_range_free(unsigned long pfn, unsigned long count);

/*
 * A fault met a migration entry: waits until the folio under the move is
 * unlocked (the page-table lock is dropped first), or returns at once when
 * the entry is gone.
 */
struct mm_struct;
void migration_wait_on_entry(mm_struct *mm, u32 *dir_entry, unsigned long addr);
/* Waits for the folio a migration entry names; drops the page-table lock given. */
struct spinlock;
void folio_wait_migration_unlock(u32 entry, spinlock *ptl);
}
