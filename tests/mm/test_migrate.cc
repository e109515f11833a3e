/*
 * Page migration cases of the address-space test kernel (kimage-mm):
 *	migrate		anonymous folios move with their contents and every
 *			mapping; a page-cache folio moves with its contents
 *			and its index slot; a folio with a reference beyond its
 *			owners' is put back after the asynchronous passes;
 *			compaction on demand keeps a fragmented pattern and
 *			frees larger blocks; a range cut out of a free
 *			top-order block is not isolated; a range of LRU
 *			folios is taken out of the allocator; a test CMA
 *			area's bitmap follows allocations and releases;
 *			aligned and compound ranges; an area of two ranges;
 *			with free memory scattered, direct compaction serves
 *			an order-4 allocation
 *	migrate_pin	(with "movablecore=") a long-term pin moves user
 *			pages out of the Movable zone first
 *	migrate_bench	migration_run_list over 256 touched anonymous pages
 *			in rounds of 16, beside one page copy, in time-base
 *			ticks (make bench)
 */
#include <norva/bitmap.h>
#include <norva/bug.h>
#include <norva/cma.h>
#include <norva/compaction.h>
#include <norva/err.h>
#include <norva/jiffies.h>
#include <norva/file.h>
#include <norva/gfp.h>
#include <norva/gup.h>
#include <norva/lru.h>
#include <norva/migrate.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/mm_helpers.h>
#include <norva/mmzone.h>
#include <norva/page_cache.h>
#include <norva/pagemap.h>
#include <norva/printk.h>
#include <norva/shmem_fs.h>
#include <norva/string.h>
#include <norva/user_copy.h>
#include <norva/vmstat.h>

#include "../../mm/internal.h"

#include <asm/current.h>
#include <asm/traps.h>

#include "../harness/test_address_space.h"
#include "../harness/test_checks.h"
#include "test_migrate.h"

namespace
{

constexpr unsigned long ANON_BASE = 0x24000000;
constexpr unsigned ANON_PAGES = 16;
constexpr unsigned long BENCH_BASE = 0x28000000;
constexpr unsigned BENCH_PAGES = 256;
constexpr u32 ANON_FLAGS = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;

test_checks checks = {"migrate selftest", true, 0, 0};
mm_struct *space;
u8 buffer[PAGE_SIZE];

void check(const char *what, bool ok)
{
	test_check(checks, what, ok);
}

void *user_at(unsigned long addr)
{
	return reinterpret_cast<void *>(addr);
}

bool fill_page(unsigned long addr, u8 value)
{
	memset(buffer, value, sizeof(buffer));
	return _copy_to_user(user_at(addr), buffer, sizeof(buffer)) == 0;
}

bool page_reads(unsigned long addr, u8 value)
{
	memset(buffer, ~value, sizeof(buffer));
	return _copy_from_user(buffer, user_at(addr), sizeof(buffer)) == 0 &&
	       !memchr_inv(buffer, value, sizeof(buffer));
}

/* Isolates the folios mapped at [base, base + pages) onto list: how many were taken. */
unsigned isolate_mapped(unsigned long base, unsigned pages, list_head *list)
{
	lru_drain_local_batches();
	unsigned taken = 0;
	for (unsigned i = 0; i < pages; i++) {
		page *p = test_page_mapped_at(space, base + i * PAGE_SIZE);
		if (p && folio_isolate_from_lru(page_folio(p))) {
			list_add_tail(&page_folio(p)->head.lru, list);
			taken++;
		}
	}
	return taken;
}

void anonymous_folios(void)
{
	test_add_area(space, ANON_BASE, ANON_PAGES, ANON_FLAGS);
	bool filled = true;
	unsigned long old_pfn[ANON_PAGES];
	for (unsigned i = 0; i < ANON_PAGES; i++) {
		filled &= fill_page(ANON_BASE + i * PAGE_SIZE, u8(0x40 + i));
		old_pfn[i] = page_to_pfn(test_page_mapped_at(space, ANON_BASE + i * PAGE_SIZE));
	}
	list_head list;
	INIT_LIST_HEAD(&list);
	unsigned taken = isolate_mapped(ANON_BASE, ANON_PAGES, &list);
	check("16 touched anonymous pages are isolated", filled && taken == ANON_PAGES);
	long anon_before = node_stat[NS_NR_ANON_PAGES];
	unsigned moved = 0;
	migration_target target = {-1, GFP_HIGHUSER_MOVABLE};
	int left =
	    migration_run_list(&list, nullptr, nullptr, reinterpret_cast<unsigned long>(&target),
			       MIGRATE_MODE_SYNC, MIGRATE_REASON_COMPACTION, &moved);
	migration_putback_list(&list);
	check("migration_run_list moves all of them", left == 0 && moved == ANON_PAGES);
	lru_drain_local_batches();
	bool elsewhere = true, same = true, mapped_once = true;
	for (unsigned i = 0; i < ANON_PAGES; i++) {
		page *p = test_page_mapped_at(space, ANON_BASE + i * PAGE_SIZE);
		elsewhere &= p && page_to_pfn(p) != old_pfn[i];
		same &= page_reads(ANON_BASE + i * PAGE_SIZE, u8(0x40 + i));
		mapped_once &= p && folio_mapcount(page_folio(p)) == 1 &&
			       folio_ref_count(page_folio(p)) == 1 &&
			       folio_test_flag(page_folio(p), PG_lru);
	}
	check("each page is now mapped from another frame", elsewhere);
	check("and reads what was written", same);
	check("the new folios are mapped once, on the LRU, with one reference", mapped_once);
	check("the anonymous page count is unchanged", node_stat[NS_NR_ANON_PAGES] == anon_before);
	/* A write after the move goes to the new page. */
	check("the moved pages stay writable",
	      fill_page(ANON_BASE, 0x7e) && page_reads(ANON_BASE, 0x7e));
}

void extra_reference(void)
{
	list_head list;
	INIT_LIST_HEAD(&list);
	unsigned taken = isolate_mapped(ANON_BASE + PAGE_SIZE, 1, &list);
	if (!taken) {
		check("a folio is isolated for the extra-reference case", false);
		return;
	}
	folio *f = reinterpret_cast<folio *>(record_of(list.next, page, lru));
	folio_get(f);
	unsigned long fails = vm_event_states[VE_PGMIGRATE_FAIL];
	unsigned moved = 0;
	int left = migration_run_list(&list, nullptr, nullptr, 0, MIGRATE_MODE_ASYNC,
				      MIGRATE_REASON_COMPACTION, &moved);
	check("a folio with an extra reference is left after the passes",
	      left == 1 && moved == 0 && list.next == &f->head.lru);
	check("and counted as failed", vm_event_states[VE_PGMIGRATE_FAIL] == fails + 1);
	migration_putback_list(&list);
	folio_put(f);
	lru_drain_local_batches();
	check("put back, it is still mapped where it was and reads the same",
	      test_page_mapped_at(space, ANON_BASE + PAGE_SIZE) == &f->head &&
		  folio_test_flag(f, PG_lru) && page_reads(ANON_BASE + PAGE_SIZE, 0x41));
}

void page_cache_folio(void)
{
	file *fp = shmem_kernel_file_setup("migrate", 2 * PAGE_SIZE, 0);
	if (is_error_ptr(fp)) {
		check("a tmpfs file for the page-cache case", false);
		return;
	}
	memset(buffer, 0x5a, sizeof(buffer));
	s64 pos = 0;
	bool written = kernel_write(fp, buffer, sizeof(buffer), &pos) == PAGE_SIZE;
	page_cache_mapping *m = fp->mapping;
	lru_drain_local_batches();
	folio *old = __filemap_get_folio_mpol(m, 0, 0, 0, nullptr);
	bool isolated = !is_error_or_null(old) && folio_isolate_from_lru(old);
	list_head list;
	INIT_LIST_HEAD(&list);
	if (isolated)
		list_add_tail(&old->head.lru, &list);
	if (!is_error_or_null(old))
		folio_put(old);
	unsigned moved = 0;
	int left = isolated ? migration_run_list(&list, nullptr, nullptr, 0, MIGRATE_MODE_SYNC,
						 MIGRATE_REASON_COMPACTION, &moved)
			    : -1;
	migration_putback_list(&list);
	check("a page-cache folio of a tmpfs file is moved", written && isolated && left == 0);
	folio *now = __filemap_get_folio_mpol(m, 0, 0, 0, nullptr);
	check("its index slot holds the new folio", !is_error_or_null(now) && now != old &&
							now->head.mapping == m &&
							now->head.file_index == 0);
	if (!is_error_or_null(now))
		folio_put(now);
	memset(buffer, 0, sizeof(buffer));
	pos = 0;
	check("and the file reads what was written",
	      kernel_read_checked(fp, buffer, sizeof(buffer), &pos) == PAGE_SIZE &&
		  !memchr_inv(buffer, 0x5a, sizeof(buffer)));
	fput(fp);
}

void compaction_on_demand(void)
{
	constexpr unsigned pages = 512;
	constexpr unsigned long base = 0x2c000000;
	test_add_area(space, base, pages, ANON_FLAGS);
	bool filled = true;
	for (unsigned i = 0; i < pages; i++)
		filled &= fill_page(base + i * PAGE_SIZE, u8(i * 3 + 1));
	/* Every other page goes: what stays is scattered. */
	for (unsigned i = 1; i < pages; i += 2)
		(void)sys_munmap(base + i * PAGE_SIZE, PAGE_SIZE);
	unsigned long succeeded = vm_event_states[VE_PGMIGRATE_SUCCESS];
	int err = compaction_compact_node(&contig_page_data, false);
	bool kept = true;
	for (unsigned i = 0; i < pages; i += 2)
		kept &= page_reads(base + i * PAGE_SIZE, u8(i * 3 + 1));
	check("compacting the node moves pages and keeps what they hold",
	      filled && err == 0 && vm_event_states[VE_PGMIGRATE_SUCCESS] > succeeded && kept);
}

/* The first free order-10 block of the Normal zone, or 0. */
unsigned long free_top_block(void) NO_THREAD_SAFETY_ANALYSIS
{
	zone *z = &contig_page_data.node_zones[ZONE_NORMAL];
	unsigned long flags = spin_lock_irqsave_flags(&z->lock);
	unsigned long pfn = 0;
	list_head *l = &z->free_area[MAX_PAGE_ORDER].free_list[MIGRATE_MOVABLE];
	if (!list_empty(l))
		pfn = page_to_pfn(record_of(l->next, page, lru));
	spin_unlock_irqrestore(&z->lock, flags);
	return pfn;
}

void range_isolation(void)
{
	unsigned long block = free_top_block();
	check("a range starting inside a free order-10 block cannot be isolated",
	      block &&
		  pageblock_range_isolate(block + 16, block + 2 * PAGEBLOCK_NR_PAGES, 2) == -EBUSY);
	long free_before =
	    zone_page_state(&contig_page_data.node_zones[ZONE_NORMAL], NR_FREE_PAGES);
	bool whole = block && pageblock_range_isolate(block, block + PAGEBLOCK_NR_PAGES, 2) == 0;
	bool isolated =
	    whole && pages_range_isolated_check(block, block + PAGEBLOCK_NR_PAGES, 2) == 0;
	if (whole)
		pageblock_range_unisolate(block, block + PAGEBLOCK_NR_PAGES);
	check("the whole block is isolated and found free, then released",
	      isolated && zone_page_state(&contig_page_data.node_zones[ZONE_NORMAL],
					  NR_FREE_PAGES) == free_before);
}

/* A 4-page range in use by the anonymous pages of an area: taken out of the allocator. */
void contiguous_range(void)
{
	constexpr unsigned pages = 256;
	constexpr unsigned long base = 0x2e000000;
	constexpr unsigned long run = 4;
	test_add_area(space, base, pages, ANON_FLAGS);
	for (unsigned i = 0; i < pages; i++)
		(void)fill_page(base + i * PAGE_SIZE, u8(0x90 + i));
	lru_drain_local_batches();
	/* An aligned run of frames all mapped here. */
	unsigned long start = 0;
	for (unsigned i = 0; i < pages && !start; i++) {
		unsigned long pfn = page_to_pfn(test_page_mapped_at(space, base + i * PAGE_SIZE));
		if (pfn & (run - 1))
			continue;
		unsigned found = 0;
		for (unsigned j = 0; j < pages; j++) {
			unsigned long q =
			    page_to_pfn(test_page_mapped_at(space, base + j * PAGE_SIZE));
			found += q >= pfn && q < pfn + run;
		}
		if (found == run)
			start = pfn;
	}
	if (!start) {
		check("the area's pages give an aligned run of frames", false);
		return;
	}
	int err = contig_range_alloc(start, start + run, 0, GFP_KERNEL);
	bool frozen = true;
	for (unsigned long pfn = start; pfn < start + run; pfn++)
		frozen &= page_count(pfn_to_page(pfn)) == 0;
	bool moved = true, kept = true;
	for (unsigned i = 0; i < pages; i++) {
		unsigned long pfn = page_to_pfn(test_page_mapped_at(space, base + i * PAGE_SIZE));
		moved &= pfn < start || pfn >= start + run;
		kept &= page_reads(base + i * PAGE_SIZE, u8(0x90 + i));
	}
	check("contig_range_alloc takes a range of LRU folios", err == 0 && frozen);
	check("its folios moved elsewhere with their contents", moved && kept);
	if (!err)
		contig_range_free(start, run);
}

/* Set bits of the first word of an area's bitmap. */
unsigned bits_set(const cma *c)
{
	unsigned n = 0;
	for (unsigned long b = 0; b < c->ranges[0].count; b++)
		n += test_bit(b, c->ranges[0].bitmap);
	return n;
}

/* A 4 MB area made of a free pageblock-aligned range taken for the test. */
void test_cma_area(void)
{
	unsigned long block = free_top_block();
	cma *c = nullptr;
	bool made = block && contig_range_alloc(block, block + 1024, 0, GFP_KERNEL) == 0 &&
		    cma_area_register(block, 1024, 0, "test-cma", &c) == 0 &&
		    cma_area_activate(c) == 0;
	if (!made) {
		check("a 4 MB test area is set up", false);
		return;
	}
	zone *z = page_zone(pfn_to_page(block));
	long cma_free = zone_page_state(z, NR_FREE_CMA_PAGES);
	page *three = cma_allocate(c, 3, 0, false);
	bool first_three = three && bits_set(c) == 3 && test_bit(0, c->ranges[0].bitmap) &&
			   test_bit(2, c->ranges[0].bitmap) && c->available == 1021;
	check("cma_allocate of 3 pages sets exactly 3 bits", first_three);
	check("the zone's free CMA count drops by 3",
	      zone_page_state(z, NR_FREE_CMA_PAGES) == cma_free - 3);
	check("and releasing them clears them",
	      three && cma_release(c, three, 3) && bits_set(c) == 0 && c->available == 1024 &&
		  zone_page_state(z, NR_FREE_CMA_PAGES) == cma_free);
	page *all = cma_allocate(c, 1024, 0, false);
	check("the whole area can be taken", all && bits_set(c) == 1024);
	unsigned long fails = vm_event_states[VE_CMA_ALLOC_FAIL];
	check("a full bitmap refuses another page",
	      !cma_allocate(c, 1, 0, false) && vm_event_states[VE_CMA_ALLOC_FAIL] == fails + 1);
	if (all)
		(void)cma_release(c, all, 1024);
}

/*
 * Any aligned range found by contig_pages_alloc, and compound ranges: a
 * free block taken whole becomes one folio and goes back whole; a range
 * that is not a power of two is refused.
 */
void range_shapes(void) NO_THREAD_SAFETY_ANALYSIS
{
	page *p = contig_pages_alloc(16, GFP_KERNEL, -1, nullptr);
	unsigned long pfn = p ? page_to_pfn(p) : 1;
	bool frozen = p && !(pfn & 15);
	for (unsigned i = 0; frozen && i < 16; i++)
		frozen = page_count(p + i) == 0 && !page_is_buddy(p + i);
	check("contig_pages_alloc takes 16 aligned frozen pages", frozen);
	if (p)
		contig_range_free(pfn, 16);
	unsigned long block = free_top_block();
	if (!block) {
		check("a free block for the compound ranges", false);
		return;
	}
	int err = contig_range_alloc(block, block + 1024, 0, GFP_KERNEL | __GFP_COMP);
	page *head = pfn_to_page(block);
	check("a free block's compound range is one folio of order 10",
	      !err && page_is_head(head) && folio_order(page_folio(head)) == 10 &&
		  page_folio(head + 1023) == page_folio(head) && page_count(head) == 0);
	if (!err) {
		contig_range_free(block, 1024);
		check("and goes back as one free block",
		      page_is_buddy(head) && head->private_word == 10);
	}
	check("a 3-page compound range is refused",
	      contig_range_alloc(block, block + 3, 0, GFP_KERNEL | __GFP_COMP) == -EINVAL &&
		  page_is_buddy(pfn_to_page(block)));
	check("a forbidden allocation flag is refused",
	      contig_range_alloc(block, block + 4, 0, GFP_KERNEL | __GFP_NOFAIL) == -EINVAL);
}

/*
 * An area of two ranges, each a free block taken for the test: once the
 * first range is full a request is served by the second, and one larger
 * than every range is refused.
 */
void test_cma_ranges(void)
{
	unsigned long first = free_top_block();
	bool taken = first && contig_range_alloc(first, first + 1024, 0, GFP_KERNEL) == 0;
	unsigned long second = taken ? free_top_block() : 0;
	cma_range parts[2] = {{first, 1024, nullptr}, {second, 1024, nullptr}};
	cma *c = nullptr;
	bool made = second && contig_range_alloc(second, second + 1024, 0, GFP_KERNEL) == 0 &&
		    cma_area_register_ranges(parts, 2, 0, nullptr, &c) == 0 &&
		    cma_area_activate(c) == 0;
	if (!made) {
		check("a two-range area is set up", false);
		return;
	}
	page *a = cma_allocate(c, 1024, 0, false);
	page *b = cma_allocate(c, 1024, 0, false);
	check("the first range serves first, then the second",
	      a && b && page_to_pfn(a) == first && page_to_pfn(b) == second && !c->available);
	check("a request larger than every range is refused", !cma_allocate(c, 1500, 0, true));
	check("each block goes back to its own range",
	      b && cma_release(c, b, 1024) && !test_bit(0, c->ranges[1].bitmap) &&
		  test_bit(0, c->ranges[0].bitmap) && a && cma_release(c, a, 1024) &&
		  c->available == 2048);
}

/*
 * Most of free memory is filled with anonymous pages and two of every
 * three dropped: no free block of order 4 is left, and an order-4
 * allocation gets one through direct compaction. (A period of three, not
 * two, so that the free scanner's strides in asynchronous mode, a power of
 * two, still land on the free pages wherever the pages were placed; two
 * of three free, so that the one asynchronous pass the allocator makes
 * finds targets enough wherever the kernel's own pages lie.)
 */
void direct_compaction(void) NO_THREAD_SAFETY_ANALYSIS
{
	constexpr unsigned long base = 0x40000000;
	zone *z = &contig_page_data.node_zones[ZONE_NORMAL];
	long spare = long(wmark_pages(z, WMARK_HIGH)) + 256;
	long free = zone_page_state(z, NR_FREE_PAGES);
	unsigned pages = free > spare ? unsigned(free - spare) : 0;
	test_add_area(space, base, pages, ANON_FLAGS);
	unsigned filled = 0;
	for (unsigned i = 0; i < pages; i++) {
		u32 word = 0x5a5a0000u | i;
		filled += _copy_to_user(user_at(base + i * PAGE_SIZE), &word, sizeof(word)) == 0;
	}
	down_read(&space->map_lock);
	vm_area_struct *a = mm_find_vma_at_or_after(space, base);
	for (unsigned i = 1; a && i < pages; i += 3)
		vma_zap_range(a, base + i * PAGE_SIZE, (i + 1 < pages ? 2 : 1) * PAGE_SIZE);
	up_read(&space->map_lock);
	pcp_drain_all(z);
	/* What is left in large blocks is held, so that only scattered pages stay free. */
	list_head held;
	INIT_LIST_HEAD(&held);
	while (page *big = alloc_pages(GFP_NOWAIT | __GFP_MOVABLE | __GFP_NOWARN, 4))
		list_add(&big->lru, &held);
	/* The test runs before the late start-up steps: the allocator's seams are set here. */
	compaction_seams_install();
	unsigned long stalls = vm_event_states[VE_COMPACT_STALL];
	page *p = alloc_pages(GFP_HIGHUSER_MOVABLE | __GFP_NOWARN, 4);
	while (!list_empty(&held)) {
		page *big = record_of(held.next, page, lru);
		list_del(&big->lru);
		__free_pages(big, 4);
	}
	check("with no free order-4 block left, direct compaction serves an order-4 allocation",
	      filled == pages && p && vm_event_states[VE_COMPACT_STALL] > stalls);
	if (p)
		__free_pages(p, 4);
	bool kept = true;
	for (unsigned i = 0; i < pages; i++) {
		if (i % 3 != 0)
			continue;
		u32 word = 0;
		kept &= _copy_from_user(&word, user_at(base + i * PAGE_SIZE), sizeof(word)) == 0 &&
			word == (0x5a5a0000u | i);
	}
	check("the pages it moved keep what they held", kept);
	(void)sys_munmap(base, pages * PAGE_SIZE);
}

} // namespace

void migrate_selftest(void)
{
	space = test_enter_address_space();
	anonymous_folios();
	extra_reference();
	page_cache_folio();
	compaction_on_demand();
	range_isolation();
	contiguous_range();
	test_cma_area();
	range_shapes();
	test_cma_ranges();
	direct_compaction();
	test_checks_report(checks);
}

/* Under "movablecore=": a long-term pin of user pages in the Movable zone moves them first. */
void migrate_pin(void)
{
	space = test_enter_address_space();
	constexpr unsigned pages = 4;
	test_add_area(space, ANON_BASE, pages, ANON_FLAGS);
	bool movable = true;
	unsigned long old_pfn[pages];
	for (unsigned i = 0; i < pages; i++) {
		movable &= fill_page(ANON_BASE + i * PAGE_SIZE, u8(0x20 + i));
		page *p = test_page_mapped_at(space, ANON_BASE + i * PAGE_SIZE);
		movable &= p && page_zone_index(p) == ZONE_MOVABLE;
		old_pfn[i] = p ? page_to_pfn(p) : 0;
	}
	check("user pages lie in the Movable zone", movable);
	lru_drain_local_batches();
	page *pinned[pages] = {};
	long got = gup_fast_pin_pages(ANON_BASE, pages, GUP_WRITE | GUP_LONGTERM, pinned);
	bool moved = got == pages;
	for (unsigned i = 0; moved && i < pages; i++)
		moved &= page_zone_index(pinned[i]) == ZONE_NORMAL &&
			 page_to_pfn(pinned[i]) != old_pfn[i] &&
			 test_page_mapped_at(space, ANON_BASE + i * PAGE_SIZE) == pinned[i] &&
			 page_reads(ANON_BASE + i * PAGE_SIZE, u8(0x20 + i));
	check("a long-term pin moves them out of it, mappings and contents with them", moved);
	if (got > 0)
		gup_unpin_pages(pinned, got);
	test_checks_report(checks);
}

/*
 * The pages move in rounds of 16 folios; rounds that a tick interrupted
 * are left out of the figure, which counts the moves alone.
 */
void migrate_bench(void)
{
	constexpr unsigned ROUND = 16;
	space = test_enter_address_space();
	test_add_area(space, BENCH_BASE, BENCH_PAGES, ANON_FLAGS);
	for (unsigned i = 0; i < BENCH_PAGES; i++)
		BUG_ON(!fill_page(BENCH_BASE + i * PAGE_SIZE, u8(i)));
	list_head all;
	INIT_LIST_HEAD(&all);
	unsigned taken = isolate_mapped(BENCH_BASE, BENCH_PAGES, &all);
	unsigned moved = 0, counted = 0;
	int left = 0;
	u64 ticks = 0;
	while (!list_empty(&all)) {
		list_head round;
		INIT_LIST_HEAD(&round);
		for (unsigned i = 0; i < ROUND && !list_empty(&all); i++)
			list_move_tail(all.next, &round);
		unsigned done = 0;
		unsigned long tick = jiffies;
		u64 start = ppc_read_time_base();
		int l = migration_run_list(&round, nullptr, nullptr, 0, MIGRATE_MODE_SYNC,
					   MIGRATE_REASON_COMPACTION, &done);
		u64 spent = ppc_read_time_base() - start;
		if (jiffies == tick) {
			ticks += spent;
			counted += done;
		}
		moved += done;
		left += l;
		migration_putback_list(&round);
	}
	page *p = alloc_page(GFP_KERNEL);
	BUG_ON(!p);
	u64 start = ppc_read_time_base();
	ppc_page_copy_user(page_address(p), page_address(test_page_mapped_at(space, BENCH_BASE)),
			   BENCH_BASE, p);
	u64 one_copy = ppc_read_time_base() - start;
	__free_page(p);
	_printk(KERN_INFO
		"migrate-bench: %u of %u pages moved (%u in rounds no tick interrupted) in %llu "
		"time-base ticks (%d), page copy %llu\n",
		moved, taken, counted, ticks, left, one_copy);
}
