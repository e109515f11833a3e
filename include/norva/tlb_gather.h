/*
 * TLB gather: batches the removal of user mappings. The range to flush,
 * the pages whose references go once their translations are gone, and
 * the page-table pages freed after a grace period.
 */
#pragma once

#include <norva/mm_types.h>
#include <norva/rcupdate.h>
#include <norva/types.h>

struct mm_struct;

/* Entry bits of a gathered page: deferred rmap removal, and a count follows. */
#define TLB_ENTRY_DEFER_RMAP    0x1ul
#define TLB_ENTRY_COUNT_NEXT    0x2ul
#define TLB_EMBEDDED_ENTRIES    8
#define TLB_BATCH_PAGE_ENTRIES  1021
#define TLB_MAX_EXTRA_BATCHES   9
#define TLB_TABLE_BATCH_ENTRIES 1021
/* A folio at this reference count makes the caller flush now. */
#define TLB_FOLIO_REF_LIMIT 0x77ffffff

/* A page batch's header; its entries follow it. */
struct tlb_page_batch {
	tlb_page_batch *next;
	u32 used;
	u32 capacity;
};
static_assert(sizeof(tlb_page_batch) + TLB_BATCH_PAGE_ENTRIES * sizeof(long) == 4096);

static inline unsigned long *tlb_batch_entries(tlb_page_batch *b)
{
	return reinterpret_cast<unsigned long *>(b + 1);
}

struct tlb_table_batch {
	rcu_callback rcu;
	u32 count;
	unsigned long tables[TLB_TABLE_BATCH_ENTRIES];
};
static_assert(sizeof(tlb_table_batch) == 4096);

struct tlb_gather {
	mm_struct *addr_space;
	tlb_table_batch *table_batch;
	unsigned long flush_start, flush_end;
	bool whole_space, flush_everything, tables_freed, rmap_deferred;
	bool entries_cleared, dir_entries_cleared, level3_cleared, level2_cleared, level1_cleared;
	bool area_exec, area_huge, area_raw_frames;
	u32 extra_batches;
	tlb_page_batch *filling;
	tlb_page_batch embedded;
	unsigned long embedded_entries[TLB_EMBEDDED_ENTRIES];
	u32 entry_page_size;
};
static_assert(__builtin_offsetof(tlb_gather, embedded_entries) ==
	      __builtin_offsetof(tlb_gather, embedded) + sizeof(tlb_page_batch));

extern "C" {
void tlb_gather_begin(tlb_gather *g, mm_struct *mm);
void tlb_gather_begin_full(tlb_gather *g, mm_struct *mm);
void tlb_gather_reset_range(tlb_gather *g);
void tlb_gather_add_range(tlb_gather *g, u32 *ptes, unsigned n, unsigned long addr);
/* True when the caller must flush now. */
[[nodiscard]] bool tlb_gather_add_pages(tlb_gather *g, page *p, unsigned n, bool defer_rmap);
void tlb_gather_add_table(tlb_gather *g, unsigned long table);
void tlb_gather_flush_range(tlb_gather *g);
void tlb_gather_flush(tlb_gather *g);
void tlb_gather_finish(tlb_gather *g);
/* The batch page allocator (a seam for tests). */
extern void *(*tlb_batch_page_alloc)(void);
}
