/*
 * TLB gather: pages never go before the translations that point to them
 * have been flushed, and page-table pages only after a grace period, so
 * that lock-free page-table walkers never see a freed table. Batch pages
 * are allocated without sleeping; when none can be had the caller flushes
 * sooner.
 */
#include <asm/linear_map.h>
#include <asm/pgtable.h>
#include <norva/gfp.h>
#include <norva/kernel.h>
#include <norva/lru.h>
#include <norva/mlock.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/rcupdate.h>
#include <norva/slab.h>
#include <norva/swap_area.h>
#include <norva/tlb_gather.h>

namespace
{

void *batch_page_alloc_default(void)
{
	page *p = alloc_page(GFP_NOWAIT | __GFP_NOWARN);
	return p ? page_address(p) : nullptr;
}

void batch_page_free(void *addr)
{
	__free_page(virt_to_page(addr));
}

void table_free(unsigned long entry)
{
	/* Low 4 bits: 0 for a PTE page, else the cache of a smaller block. */
	void *table = reinterpret_cast<void *>(entry & ~0xful);
	if (unsigned index = entry & 0xf)
		kmem_cache_free(ppc_pgtable_cache(index), table);
	else
		ppc_pgtable_page_free(virt_to_page(table), 0);
}

void table_batch_free_rcu(rcu_callback *head)
{
	tlb_table_batch *b = record_of(head, tlb_table_batch, rcu);
	for (u32 i = 0; i < b->count; i++)
		table_free(b->tables[i]);
	batch_page_free(b);
}

void table_batch_hand_over(tlb_gather *g)
{
	if (!g->table_batch)
		return;
	call_rcu(&g->table_batch->rcu, table_batch_free_rcu);
	g->table_batch = nullptr;
}

void start_state(tlb_gather *g, mm_struct *mm, bool whole)
{
	g->addr_space = mm;
	g->flush_everything = false;
	g->whole_space = whole;
	g->rmap_deferred = false;
	g->area_exec = g->area_huge = g->area_raw_frames = false;
	g->embedded.next = nullptr;
	g->embedded.used = 0;
	g->embedded.capacity = TLB_EMBEDDED_ENTRIES;
	g->filling = &g->embedded;
	g->extra_batches = 0;
	g->table_batch = nullptr;
	g->entry_page_size = 0;
	tlb_gather_reset_range(g);
	__atomic_fetch_add(&mm->pending_flushes, 1, __ATOMIC_RELAXED);
}

/*
 * Releases the gathered pages: one reference each (a count entry: that
 * many), after letting unmapped swap-cache folios go.
 */
void tlb_batch_release(tlb_page_batch *b)
{
	swap_release_gathered_pages(tlb_batch_entries(b), b->used);
	b->used = 0;
}

} // namespace

extern "C" {

void *(*tlb_batch_page_alloc)(void) = batch_page_alloc_default;

void tlb_gather_begin(tlb_gather *g, mm_struct *mm)
{
	start_state(g, mm, false);
}

void tlb_gather_begin_full(tlb_gather *g, mm_struct *mm)
{
	start_state(g, mm, true);
}

void tlb_gather_reset_range(tlb_gather *g)
{
	if (g->whole_space) {
		g->flush_start = g->flush_end = ~0ul;
	} else {
		g->flush_start = TASK_SIZE;
		g->flush_end = 0;
	}
	g->tables_freed = false;
	g->entries_cleared = g->dir_entries_cleared = false;
	g->level3_cleared = g->level2_cleared = g->level1_cleared = false;
}

void tlb_gather_add_range(tlb_gather *g, u32 *ptes, unsigned n, unsigned long addr)
{
	unsigned long end = addr + n * PAGE_SIZE;
	if (addr < g->flush_start)
		g->flush_start = addr;
	if (end > g->flush_end)
		g->flush_end = end;
	g->entries_cleared = true;
	mm_struct *mm = g->addr_space;
	u32 dir = mm->arch.pgd[pgd_index(addr)];
	for (unsigned i = 0; i < n; i++)
		if (ptes[i] & _PAGE_HASHPTE)
			ppc_flush_hash_pages(mm->arch.context.id, addr + i * PAGE_SIZE, dir, 1);
}

bool tlb_gather_add_pages(tlb_gather *g, page *p, unsigned n, bool defer_rmap)
{
	tlb_page_batch *b = g->filling;
	unsigned long e =
	    reinterpret_cast<unsigned long>(p) | (defer_rmap ? TLB_ENTRY_DEFER_RMAP : 0);
	unsigned long *entries = tlb_batch_entries(b);
	if (n > 1) {
		entries[b->used++] = e | TLB_ENTRY_COUNT_NEXT;
		entries[b->used++] = static_cast<unsigned long>(n) << 2;
	} else {
		entries[b->used++] = e;
	}
	g->entry_page_size = PAGE_SIZE;
	if (page_count(p) >= TLB_FOLIO_REF_LIMIT)
		return true;
	if (b->used < b->capacity - 1)
		return false;
	/* The batch is full: on to the next one. */
	if (g->rmap_deferred && b != &g->embedded)
		return true;
	if (b->next) {
		g->filling = b->next;
		return false;
	}
	if (g->extra_batches == TLB_MAX_EXTRA_BATCHES)
		return true;
	auto *next = static_cast<tlb_page_batch *>(tlb_batch_page_alloc());
	if (!next)
		return true;
	g->extra_batches++;
	next->next = nullptr;
	next->used = 0;
	next->capacity = TLB_BATCH_PAGE_ENTRIES;
	b->next = next;
	g->filling = next;
	return false;
}

void tlb_gather_add_table(tlb_gather *g, unsigned long table)
{
	g->tables_freed = true;
	if (!g->table_batch) {
		g->table_batch = static_cast<tlb_table_batch *>(tlb_batch_page_alloc());
		if (!g->table_batch) {
			synchronize_rcu();
			table_free(table);
			return;
		}
		g->table_batch->count = 0;
	}
	g->table_batch->tables[g->table_batch->count++] = table;
	if (g->table_batch->count == TLB_TABLE_BATCH_ENTRIES)
		table_batch_hand_over(g);
}

void tlb_gather_flush_range(tlb_gather *g)
{
	if (!(g->tables_freed || g->entries_cleared || g->dir_entries_cleared ||
	      g->level3_cleared || g->level2_cleared || g->level1_cleared))
		return;
	ppc_tlb_flush_gather(g);
	tlb_gather_reset_range(g);
}

void tlb_gather_flush(tlb_gather *g)
{
	tlb_gather_flush_range(g);
	table_batch_hand_over(g);
	for (tlb_page_batch *b = &g->embedded; b; b = b->next)
		tlb_batch_release(b);
	g->filling = &g->embedded;
}

void tlb_gather_finish(tlb_gather *g)
{
	/* Unlocks queued by the unmapping go through first: their references hold the pages. */
	mlock_batch_drain_local();
	mm_struct *mm = g->addr_space;
	if (__atomic_load_n(&mm->pending_flushes, __ATOMIC_RELAXED) > 1) {
		/* Another gather is open on this address space: flush all of it. */
		g->whole_space = true;
		tlb_gather_reset_range(g);
		g->tables_freed = true;
	}
	tlb_gather_flush(g);
	for (tlb_page_batch *b = g->embedded.next, *next; b; b = next) {
		next = b->next;
		batch_page_free(b);
	}
	g->embedded.next = nullptr;
	g->extra_batches = 0;
	__atomic_fetch_sub(&mm->pending_flushes, 1, __ATOMIC_RELAXED);
}
}
