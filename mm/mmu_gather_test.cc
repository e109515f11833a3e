/*
 * TLB gather and PTE-page installation on a fake address space: the
 * embedded batch spilling into a page of entries (or asking for a flush
 * when none can be had), the reference-count limit, overlapping gathers,
 * and two installers racing for one directory entry.
 */
#include "area_test_fixture.h"

#include <asm/host_rcu.h>
#include <asm/host_slab.h>
#include <norva/slab.h>
#include <norva/tlb_gather.h>

namespace
{

// Drives the gather through its normal and its out-of-memory paths, and PTE-page allocation
// through a lost race. Pointing tlb_batch_page_alloc at this function makes every batch allocation
// fail; a test that does so must restore the real one before it ends. Freed memory is judged by
// the free-page count, and grace periods pass only when a test calls host_rcu_quiescent(), so
// tests that count callbacks call it first to clear old ones.
void *no_page(void)
{
	return nullptr;
}

using Gather = AddressSpace;

long free_pages(void)
{
	return global_zone_page_state(NR_FREE_PAGES);
}

TEST_F(Gather, TheSeventhPageSpillsIntoAnExtraBatch)
{
	page *pages[8];
	for (auto &p : pages)
		p = alloc_page(GFP_KERNEL);
	void *(*const real_alloc)(void) = tlb_batch_page_alloc;
	for (bool can_allocate : {true, false}) {
		tlb_batch_page_alloc = can_allocate ? real_alloc : no_page;
		tlb_gather g;
		tlb_gather_begin(&g, &mm);
		// The embedded batch counts as full one slot early, at 7 used of 8, because a run of pages
		// takes two slots. Six single pages therefore fit without a spill.
		for (unsigned i = 0; i < 6; i++) {
			// The gather takes over this reference and drops it at the end, which brings the count
			// back to the 1 from the allocation.
			folio_get(page_folio(pages[i]));
			EXPECT_FALSE(tlb_gather_add_pages(&g, pages[i], 1, false)) << i;
		}
		folio_get(page_folio(pages[6]));
		// The seventh page is recorded in both rounds; true only asks the caller to flush before
		// adding more.
		EXPECT_EQ(tlb_gather_add_pages(&g, pages[6], 1, false), !can_allocate);
		EXPECT_EQ(g.extra_batches, can_allocate ? 1u : 0u);
		EXPECT_EQ(g.filling != &g.embedded, can_allocate);
		tlb_gather_finish(&g);
		for (unsigned i = 0; i < 7; i++)
			EXPECT_EQ(page_count(pages[i]), 1) << "the gathered reference is dropped";
	}
	tlb_batch_page_alloc = real_alloc;
}

TEST_F(Gather, AFolioNearTheReferenceLimitAsksForAFlush)
{
	page *p = alloc_page(GFP_KERNEL);
	tlb_gather g;
	tlb_gather_begin(&g, &mm);
	set_page_count(p, TLB_FOLIO_REF_LIMIT);
	EXPECT_TRUE(tlb_gather_add_pages(&g, p, 1, false));
	set_page_count(p, TLB_FOLIO_REF_LIMIT - 1);
	EXPECT_FALSE(tlb_gather_add_pages(&g, p, 1, false));
	// The counts above were set by hand and no references were taken for the two entries, so
	// finishing must not drop any.
	g.embedded.used = 0; /* nothing to release */
	tlb_gather_finish(&g);
	set_page_count(p, 1);
	__free_page(p);
}

TEST_F(Gather, OfTwoOverlappingGathersTheFirstToFinishFlushesEverything)
{
	/* A loaded entry far from both gathers' ranges. */
	const unsigned long far = 0x30000000;
	// The hash bit of this entry is the witness: a flush of the whole space clears it, while one
	// limited to the range at 0x10000000 leaves it set.
	ASSERT_EQ(pte_table_alloc(&mm, mm_dir_entry(&mm, far)), 0);
	ppc_pte *ptep = static_cast<ppc_pte *>(__va(*mm_dir_entry(&mm, far))) + pte_index(far);
	*ptep = 0x00123000 | _PAGE_PRESENT | _PAGE_HASHPTE;

	tlb_gather outer, inner;
	tlb_gather_begin(&outer, &mm);
	tlb_gather_begin(&inner, &mm);
	// The old entry has no hash bit, so adding it widens the range without flushing a hash entry
	// on the spot.
	u32 cleared = 0;
	tlb_gather_add_range(&inner, &cleared, 1, 0x10000000);
	// Two gathers are pending at this point, which turns this finish into a full flush. It also
	// lowers the count to 1, so the outer one keeps to its range.
	tlb_gather_finish(&inner);
	EXPECT_TRUE(inner.whole_space);
	EXPECT_FALSE(*ptep & _PAGE_HASHPTE) << "the whole address space was flushed";

	*ptep |= _PAGE_HASHPTE;
	tlb_gather_add_range(&outer, &cleared, 1, 0x10000000);
	tlb_gather_finish(&outer);
	EXPECT_FALSE(outer.whole_space);
	EXPECT_TRUE(*ptep & _PAGE_HASHPTE) << "the last one flushes its range only";
	EXPECT_EQ(mm.pending_flushes, 0);
}

TEST_F(Gather, TablesAreFreedAfterAGracePeriod)
{
	host_rcu_quiescent();
	void *(*const real_alloc)(void) = tlb_batch_page_alloc;
	for (bool batched : {true, false}) {
		tlb_batch_page_alloc = batched ? real_alloc : no_page;
		page *table = ppc_pgtable_page_alloc(&mm, 0);
		tlb_gather g;
		tlb_gather_begin(&g, &mm);
		// Read after the table was allocated, so giving the table back shows as one page more than
		// this.
		long before = free_pages();
		tlb_gather_add_table(&g, reinterpret_cast<unsigned long>(page_address(table)));
		tlb_gather_finish(&g);
		if (batched) {
			EXPECT_EQ(free_pages(), before - 1) << "a batch page taken, the table kept";
			EXPECT_EQ(host_rcu_pending(), 1u);
			host_rcu_quiescent();
			// The batch page only returns to the old level; the one page above it is the table.
			EXPECT_EQ(free_pages(), before + 1) << "the table and its batch page freed";
		} else {
			// With no batch page to queue the table in, the gather waits out the grace period
			// itself and frees the table directly, leaving no callback.
			EXPECT_EQ(free_pages(), before + 1) << "freed after waiting in place";
		}
	}
	tlb_batch_page_alloc = real_alloc;
}

TEST_F(Gather, TwoInstallersGetOneTable)
{
	u32 *dir = mm_dir_entry(&mm, 0x40000000);
	page *loser = ppc_pgtable_page_alloc(&mm, 0);
	ASSERT_EQ(pte_table_alloc(&mm, dir), 0);
	u32 installed = *dir;
	long before = free_pages();
	/* The second installer allocated before the first installed. */
	pte_table_install(&mm, dir, &loser);
	ASSERT_NE(loser, nullptr) << "the later installer keeps its page";
	ppc_pgtable_page_free(loser, 0);
	// The loser was allocated before the count was read, so freeing it adds one page.
	EXPECT_EQ(free_pages(), before + 1);
	ASSERT_EQ(pte_table_alloc(&mm, dir), 0);
	EXPECT_EQ(*dir, installed);
	EXPECT_EQ(free_pages(), before + 1) << "a losing allocation is freed at once";
	// One table is accounted, however many installers tried.
	EXPECT_EQ(mm.page_table_bytes, 4096);
}

TEST_F(Gather, TablePagesCountTheirFragmentsAndDeferWhenMarked)
{
	host_rcu_quiescent();
	long tables = node_stat[NS_NR_PAGE_TABLE_PAGES];
	page *table = ppc_pgtable_page_alloc(&mm, 0);
	ASSERT_NE(table, nullptr);
	EXPECT_EQ(page_type_byte(table), PAGE_TYPE_TABLE);
	EXPECT_EQ(node_stat[NS_NR_PAGE_TABLE_PAGES], tables + 1);
	long before = free_pages();
	/* A second user of the page: freed with the last fragment only. */
	table->private_word++;
	// The first free only drops one of the two users, so the page stays allocated.
	ppc_pgtable_page_free(table, 0);
	EXPECT_EQ(free_pages(), before);
	ppc_pgtable_page_free(table, 0);
	EXPECT_EQ(free_pages(), before + 1);
	EXPECT_EQ(node_stat[NS_NR_PAGE_TABLE_PAGES], tables);

	for (int kernel : {0, 1}) {
		table = ppc_pgtable_page_alloc(&mm, kernel);
		table->flags |= 0x100; /* marked for deferred freeing */
		before = free_pages();
		ppc_pgtable_page_free(table, kernel);
		if (kernel) {
			EXPECT_EQ(free_pages(), before + 1) << "a kernel table goes at once";
			continue;
		}
		EXPECT_EQ(free_pages(), before) << "lock-free walkers may still read it";
		EXPECT_EQ(host_rcu_pending(), 1u);
		host_rcu_quiescent();
		EXPECT_EQ(free_pages(), before + 1);
		// The mark goes with the table, so the next user of the page does not inherit it.
		EXPECT_EQ(table->flags & 0x100, 0u);
	}
	EXPECT_EQ(node_stat[NS_NR_PAGE_TABLE_PAGES], tables);
}

TEST_F(Gather, SmallTableBlocksGoBackToTheirCache)
{
	ppc_pgtable_cache_add(2);
	kmem_cache *c = ppc_pgtable_cache(2);
	ASSERT_NE(c, nullptr);
	ppc_pgtable_cache_add(2);
	EXPECT_EQ(ppc_pgtable_cache(2), c) << "made once";
	EXPECT_EQ(ppc_pgtable_cache(3), nullptr);
	// Index 2 stands for 2^2 entries of four bytes each.
	EXPECT_EQ(kmem_cache_size(c), 16u);
	auto *block = static_cast<u32 *>(kmem_cache_alloc(c, GFP_KERNEL));
	ASSERT_NE(block, nullptr);
	// The gather keeps the cache index in the low four bits of the table address, so these must be
	// zero in the block itself.
	EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u) << "aligned to its size";
	for (unsigned i = 0; i < 4; i++)
		EXPECT_EQ(block[i], 0u);
	EXPECT_EQ(host_slab_find("pgtable-2^2"), c) << "named by its order";
	EXPECT_EQ(host_slab_in_use(c), 1u);
	tlb_gather g;
	tlb_gather_begin(&g, &mm);
	// The 2 travels with the address and later picks the cache; a plain address would be freed as
	// a whole PTE page.
	tlb_gather_add_table(&g, reinterpret_cast<unsigned long>(block) | 2);
	tlb_gather_finish(&g);
	EXPECT_EQ(host_slab_in_use(c), 1u) << "kept for a grace period";
	host_rcu_quiescent();
	EXPECT_EQ(host_slab_in_use(c), 0u) << "then back to the cache of its size index";
}

} // namespace
