/*
 * The compressed-object allocator over the real page allocator on a fake
 * RAM: the class table, the errors, an object across a page end through
 * both read forms, deferred freeing, compaction and page migration.
 */
#include <norva/errno.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <asm/host_slab.h>
#include <norva/err.h>
#include <norva/migrate.h>
#include <norva/mm.h>
#include <norva/mmzone.h>
#include <norva/radix-tree.h>
#include <norva/scatterlist.h>
#include <norva/shrinker.h>
#include <norva/slab.h>
#include <norva/vmstat.h>
#include <norva/workqueue.h>
#include <norva/zsmalloc.h>

#include "fake_ram.h"
#include "zsmalloc_internal.h"

namespace
{

// Drives the allocator through its public calls on a fresh fake RAM for each test, then looks into
// the pool's records to see what the calls did. SetUp builds the memory core and one pool;
// TearDown destroys the pool before the RAM under it goes. Objects are filled from a seed by
// alloc_filled and compared later by holds, so a move that damages one shows as a wrong byte. A
// handle is read as a pointer to a word with the page frame number from bit 12 up and the object
// index below, which tells where the object lies at that moment.
struct Zsmalloc : ::testing::Test {
	fake_ram ram;
	zs_pool *pool = nullptr;

	static void SetUpTestSuite()
	{
		kmem_cache_init();
		radix_tree_boot_init();
		workqueue_start_early();
	}
	void SetUp() override
	{
		ram.begin(2048);
		// A fatal assertion in a helper returns only from that helper, so the failure is checked
		// here before anything is built on the RAM.
		if (HasFatalFailure())
			return;
		memory_core_set_up();
		ASSERT_EQ(zsmalloc_init(), 0);
		pool = zs_create_pool("test");
		ASSERT_NE(pool, nullptr);
	}
	void TearDown() override
	{
		// Null when SetUp stopped early; the RAM still has to be given back.
		if (pool)
			zs_destroy_pool(pool);
		ram.end();
	}

	static long zspages_counted()
	{
		// The counter is in pages, not chains: one zspage of the 48-byte class shows as 3.
		return long(zone_page_state(&contig_page_data.node_zones[ZONE_NORMAL], NR_ZSPAGES));
	}
	unsigned long alloc_filled(size_t size, u8 seed)
	{
		unsigned long h = zs_malloc(pool, size, GFP_KERNEL, -1);
		EXPECT_FALSE(is_error_value(h));
		std::vector<u8> data(size);
		// Byte k is seed + 7k modulo 256: seed 85 gives 85, 92, 99. Neighbouring bytes differ, so
		// a shifted copy is noticed too.
		for (size_t k = 0; k < size; k++)
			data[k] = u8(seed + k * 7);
		zs_obj_write(pool, h, data.data(), size);
		return h;
	}
	bool holds(unsigned long h, size_t size, u8 seed)
	{
		std::vector<u8> buffer(size);
		auto *got =
		    static_cast<const u8 *>(zs_obj_read_begin(pool, h, size, buffer.data()));
		// A mismatch is only remembered, so that the read is ended on both outcomes.
		bool same = true;
		for (size_t k = 0; k < size; k++)
			same &= got[k] == u8(seed + k * 7);
		zs_obj_read_end(pool, h, const_cast<u8 *>(got));
		return same;
	}
	static u32 location(unsigned long h) { return *reinterpret_cast<u32 *>(h); }
	/* n objects of 44 bytes (the 48-byte class), object k filled from seed k. */
	std::vector<unsigned long> fill_48_class(int n)
	{
		std::vector<unsigned long> handles;
		for (int k = 0; k < n; k++)
			handles.push_back(alloc_filled(44, u8(k)));
		return handles;
	}
	/* The first `checked` objects still hold their filling; then all go and no page is left. */
	void check_then_free_all(const std::vector<unsigned long> &handles, size_t checked)
	{
		// Seeds wrap at 256, so `checked` must stop before objects that were filled from something
		// other than their own index.
		for (size_t k = 0; k < checked; k++)
			EXPECT_TRUE(holds(handles[k], 44, u8(k))) << k;
		for (unsigned long h : handles)
			zs_free(pool, h);
		EXPECT_EQ(zs_get_total_pages(pool), 0u);
		EXPECT_EQ(zspages_counted(), 0);
	}
};

TEST_F(Zsmalloc, ClassTableAndWhichClassAnObjectTakes)
{
	int distinct = 0;
	// Merged sizes point at one shared class, whose index matches only one of the slots; counting
	// those matches counts each class once.
	for (int i = 0; i < ZS_CLASS_COUNT; i++)
		distinct += pool->size_class[i]->index == i;
	EXPECT_EQ(distinct, 119);
	// The smallest data size that no longer fits the 3632-byte class: 3628 bytes plus the 4-byte
	// header fill it exactly.
	EXPECT_EQ(zs_huge_class_size(pool), 3629u);

	struct Case {
		size_t data;
		int class_size, pages;
		u32 objs;
	} cases[] = {
	    {1, 32, 1, 128},    {28, 32, 1, 128},   {29, 48, 3, 256},
	    {44, 48, 3, 256},   {3628, 3632, 8, 9}, {3629, 4096, 1, 1},
	    {3644, 4096, 1, 1}, {4093, 4096, 1, 1}, {4096, 4096, 1, 1},
	};
	for (const Case &c : cases) {
		unsigned long h = zs_malloc(pool, c.data, GFP_KERNEL, -1);
		ASSERT_FALSE(is_error_value(h)) << c.data;
		zs_size_class *got = nullptr;
		// One object is live at a time, so a class with used objects must be the one it took.
		// Several slots may hold that same pointer, which does no harm.
		for (int i = 0; i < ZS_CLASS_COUNT; i++)
			if (pool->size_class[i]->objs_used)
				got = pool->size_class[i];
		ASSERT_NE(got, nullptr) << c.data;
		EXPECT_EQ(got->size, c.class_size) << c.data;
		EXPECT_EQ(got->pages_per_zspage, c.pages) << c.data;
		EXPECT_EQ(got->objs_per_zspage, c.objs) << c.data;
		EXPECT_EQ(zs_get_total_pages(pool), static_cast<unsigned long>(c.pages)) << c.data;
		zs_free(pool, h);
		EXPECT_EQ(zs_get_total_pages(pool), 0u) << c.data;
	}
	/* From 3648 bytes every size shares the one-page, one-object class. */
	EXPECT_EQ(pool->size_class[(3648 - 32) / 16], pool->size_class[ZS_CLASS_COUNT - 1]);
	// Slot 225 is the last class of its own before the shared one begins at slot 226.
	EXPECT_NE(pool->size_class[(3632 - 32) / 16], pool->size_class[ZS_CLASS_COUNT - 1]);
}

TEST_F(Zsmalloc, ErrorsAndNoOpFrees)
{
	EXPECT_EQ(long(zs_malloc(pool, 0, GFP_KERNEL, -1)), -EINVAL);
	EXPECT_EQ(long(zs_malloc(pool, 4097, GFP_KERNEL, -1)), -ENOSPC);
	// The injected slab failure must come back as an error value in the handle, with no pages left
	// behind.
	host_slab_fail_after(0, 1);
	EXPECT_EQ(long(zs_malloc(pool, 100, GFP_KERNEL, -1)), -ENOMEM);
	// Zero and error values are not handles, and freeing them has to leave the pool as it was.
	zs_free(pool, 0);
	zs_free(pool, static_cast<unsigned long>(-ENOMEM));
	EXPECT_EQ(zs_get_total_pages(pool), 0u);
}

TEST_F(Zsmalloc, The48ByteClassPacksAPageCrossingObjectReadBothWays)
{
	std::vector<unsigned long> handles = fill_48_class(256);
	EXPECT_EQ(zs_get_total_pages(pool), 3u) << "256 objects of 48 bytes fill 3 pages";
	EXPECT_EQ(zspages_counted(), 3);
	// The 257th object finds the first zspage full and brings in a second chain of 3 pages.
	handles.push_back(alloc_filled(44, 0x55));
	EXPECT_EQ(zs_get_total_pages(pool), 6u);

	/* Object 85 starts at 4080: its header and 12 bytes here, 32 in the next page. */
	unsigned long crossing = handles[85];
	EXPECT_EQ(location(crossing) & 0xfff, 85u);
	u8 copy[44];
	const void *got = zs_obj_read_begin(pool, crossing, 44, copy);
	EXPECT_EQ(got, copy) << "a crossing object is copied into the caller's buffer";
	zs_obj_read_end(pool, crossing, const_cast<void *>(got));
	EXPECT_TRUE(holds(crossing, 44, 85));
	got = zs_obj_read_begin(pool, handles[84], 44, copy);
	EXPECT_NE(got, copy) << "an object in one page is read in place";
	zs_obj_read_end(pool, handles[84], const_cast<void *>(got));

	scatterlist sg[2];
	zs_obj_read_pieces_begin(pool, crossing, sg, 44);
	EXPECT_FALSE(sg_is_last(&sg[0]));
	EXPECT_TRUE(sg_is_last(&sg[1]));
	EXPECT_EQ(sg[0].length, 12u);
	EXPECT_EQ(sg[1].length, 32u);
	// 85 * 48 = 4080, and the 4-byte header puts the data at 4084, which leaves 12 bytes before
	// the page end at 4096.
	EXPECT_EQ(sg[0].offset, 4084u);
	EXPECT_EQ(sg[1].offset, 0u);
	u8 joined[44];
	memcpy(joined, static_cast<u8 *>(page_address(sg_page(&sg[0]))) + sg[0].offset, 12);
	memcpy(joined + 12, page_address(sg_page(&sg[1])), 32);
	zs_obj_read_pieces_end(pool, crossing);
	for (int k = 0; k < 44; k++)
		EXPECT_EQ(joined[k], u8(85 + k * 7)) << k;
	zs_obj_read_pieces_begin(pool, handles[84], sg, 44);
	EXPECT_TRUE(sg_is_last(&sg[0])) << "one page, one entry";
	zs_obj_read_pieces_end(pool, handles[84]);

	// Object 256 was filled from 0x55 and not from its index, so only the first 256 are compared.
	check_then_free_all(handles, 256);
}

TEST_F(Zsmalloc, FreeingWhileAPageIsLockedIsDeferred)
{
	unsigned long h = alloc_filled(3000, 1);
	unsigned long pages = zs_get_total_pages(pool);
	ASSERT_GT(pages, 1u);
	/* Its first page, locked as page migration would hold it. */
	folio *f = page_folio(pfn_to_page(location(h) >> 12));
	// One locked page is enough to put off freeing the whole zspage, whose pages stay counted
	// until the work runs.
	ASSERT_TRUE(folio_trylock(f));
	zs_free(pool, h);
	EXPECT_EQ(zs_get_total_pages(pool), pages);
	EXPECT_TRUE(work_busy(&pool->free_work) & 1);
	folio_unlock(f);
	// The queued item is taken back and its body called directly, so the result does not depend on
	// when a worker would run.
	EXPECT_TRUE(cancel_work(&pool->free_work));
	zs_run_deferred_free(pool);
	EXPECT_EQ(zs_get_total_pages(pool), 0u);
	EXPECT_EQ(zspages_counted(), 0);
}

TEST_F(Zsmalloc, CompactionEmptiesTheEmptiestZspageIntoTheFullest)
{
	std::vector<unsigned long> handles = fill_48_class(512);
	ASSERT_EQ(zs_get_total_pages(pool), 6u);
	/* Leave 200 in the first zspage and 56 in the second. */
	for (int k = 200; k < 456; k++)
		zs_free(pool, handles[size_t(k)]);
	// 512 objects of room hold 256, so one whole zspage of 3 pages can be gained.
	EXPECT_EQ(zs_free_pages_estimate(pool), 3u);
	EXPECT_EQ(pool->shrink->count(pool->shrink, nullptr), 3);
	EXPECT_EQ(zs_compact(pool), 3u);
	EXPECT_EQ(zs_get_total_pages(pool), 3u);
	zs_pool_counters stats;
	zs_pool_stats(pool, &stats);
	EXPECT_EQ(stats.pages_compacted, 3u);
	// The survivors' seeds are 0-199 and, after wrapping, 200-255. All differ, so an object that
	// landed under the wrong handle would be caught.
	for (int k = 0; k < 512; k++)
		if (k < 200 || k >= 456)
			EXPECT_TRUE(holds(handles[size_t(k)], 44, u8(k))) << k;
	EXPECT_EQ(zs_compact(pool), 0u) << "nothing left to gain";
	// The shrinker answers -1, its stop value, when a scan gains nothing.
	EXPECT_EQ(pool->shrink->scan(pool->shrink, nullptr), -1);
	for (int k = 0; k < 512; k++)
		if (k < 200 || k >= 456)
			zs_free(pool, handles[size_t(k)]);
	EXPECT_EQ(zs_get_total_pages(pool), 0u);
}

TEST_F(Zsmalloc, APageMovedByMigrationKeepsItsObjects)
{
	std::vector<unsigned long> handles = fill_48_class(256);
	// Object 100 starts at 4800, inside the second page of the chain.
	page *second = pfn_to_page(location(handles[100]) >> 12);
	ASSERT_TRUE(page_has_movable_ops(second));
	ASSERT_TRUE(movable_ops_isolate(second, MIGRATE_MODE_SYNC));
	LIST_HEAD(list);
	list_add(&second->lru, &list);
	migration_target target = {-1, GFP_KERNEL};
	unsigned succeeded = 0;
	EXPECT_EQ(migration_run_list(&list, nullptr, nullptr,
				     reinterpret_cast<unsigned long>(&target), MIGRATE_MODE_SYNC,
				     MIGRATE_REASON_COMPACTION, &succeeded),
		  0);
	EXPECT_EQ(succeeded, 1u);
	// The handle stays the same through the move; the word behind it is what changes, so it is
	// read again.
	page *moved = pfn_to_page(location(handles[100]) >> 12);
	EXPECT_NE(moved, second);
	EXPECT_TRUE(page_has_movable_ops(moved));
	/* Objects 86-170 start in the second page; 85 and 170 cross into and out of it. */
	EXPECT_EQ(pfn_to_page(location(handles[86]) >> 12), moved);
	EXPECT_NE(pfn_to_page(location(handles[85]) >> 12), moved);
	check_then_free_all(handles, 256);
}

} // namespace
