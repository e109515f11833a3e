/* Scatter lists and tables: chunking and chaining, the free walk, the pools. */
#include "test_errno.h"

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include <asm/host_slab.h>
#include <norva/memblock.h>
#include <norva/mm.h>
#include <norva/scatterlist.h>
#include <norva/vmstat.h>

#include "printk_capture.h"

namespace
{

/* Every entry reached from the table's first, with the number of arrays walked. */
struct walk {
	unsigned entries = 0, arrays = 1;
	bool ends_at_last = false;
};

walk walk_table(sg_table *t)
{
	walk w;
	for (scatterlist *sg = t->sgl; sg; sg = sg_next_entry(sg)) {
		w.entries++;
		if (sg_is_last(sg))
			w.ends_at_last = true;
		scatterlist *n = sg + 1;
		if (!sg_is_last(sg) && sg_is_chain(n))
			w.arrays++;
	}
	return w;
}

TEST(SgList, OneEntryForADirectMappedBuffer)
{
	/* Three pages of host memory as physical pages 0-2, with their records. */
	void *ram = aligned_alloc(PAGE_SIZE, 3 * PAGE_SIZE);
	ASSERT_NE(ram, nullptr);
	page pages[3] = {};
	uintptr_t saved_offset = host_linear_offset;
	page *saved_map = mem_map;
	host_linear_offset = reinterpret_cast<uintptr_t>(ram);
	mem_map = pages;

	struct {
		unsigned at, length, page, offset;
	} cases[] = {{0, 4096, 0, 0}, {4096 + 100, 200, 1, 100}, {2 * 4096 - 1, 4097, 1, 4095}};
	for (const auto &c : cases) {
		scatterlist sg;
		sg.page_link = sg_chain;
		sg_init_one(&sg, static_cast<char *>(ram) + c.at, c.length);
		EXPECT_EQ(sg_page(&sg), &pages[c.page]) << c.at;
		EXPECT_EQ(sg.offset, c.offset) << c.at;
		EXPECT_EQ(sg.length, c.length) << c.at;
		EXPECT_TRUE(sg_is_last(&sg));
		EXPECT_FALSE(sg_is_chain(&sg));
		EXPECT_EQ(sg_nents(&sg), 1);
	}

	mem_map = saved_map;
	host_linear_offset = saved_offset;
	free(ram);
}

/* A page allocator over 2048 pages of host memory; the top pageblock holds the map. */
struct page_memory : ::testing::Test {
	static constexpr unsigned long pages = 2048;
	void *ram = nullptr;
	uintptr_t saved_offset = host_linear_offset;

	void SetUp() override
	{
		ram = aligned_alloc(PAGE_SIZE, pages * PAGE_SIZE);
		ASSERT_NE(ram, nullptr);
		host_linear_offset = reinterpret_cast<uintptr_t>(ram);
		memblock_reset();
		ASSERT_EQ(memblock_add(0, pages * PAGE_SIZE), 0);
		memory_set_up(pages);
		ASSERT_EQ(memblock_reserve((pages - 1024) * PAGE_SIZE, 1024 * PAGE_SIZE), 0);
		memory_core_set_up();
	}
	void TearDown() override
	{
		memblock_reset();
		host_linear_offset = saved_offset;
		free(ram);
	}
};

using SgPageList = page_memory;

TEST_F(SgPageList, AllocCoversTheLengthAndFreesEveryBlock)
{
	long free_before = global_zone_page_state(NR_FREE_PAGES);
	size_t kmalloc_before = host_kmalloc_in_use();
	struct {
		u64 length;
		unsigned order;
		bool chainable;
		std::vector<u32> lengths;
	} cases[] = {
	    {10000, 0, false, {4096, 4096, 1808}},
	    {4096, 0, true, {4096}},
	    {9000, 1, false, {8192, 808}},
	};
	for (const auto &c : cases) {
		unsigned nents = 0;
		scatterlist *sgl =
		    sgl_alloc_pages(c.length, c.order, c.chainable, GFP_KERNEL, &nents);
		ASSERT_NE(sgl, nullptr);
		EXPECT_EQ(nents, c.lengths.size());
		std::vector<u32> got;
		for (scatterlist *sg = sgl; sg; sg = sg_next_entry(sg))
			if (sg_page(sg)) {
				got.push_back(sg->length);
				EXPECT_EQ(sg->offset, 0u);
			}
		EXPECT_EQ(got, c.lengths);
		EXPECT_EQ(unsigned(sg_nents(sgl)), nents + c.chainable);
		EXPECT_LT(global_zone_page_state(NR_FREE_PAGES), free_before);
		sgl_free_pages(sgl, c.order);
		EXPECT_EQ(global_zone_page_state(NR_FREE_PAGES), free_before);
	}
	EXPECT_EQ(sgl_alloc(0, GFP_KERNEL, nullptr), nullptr);
	EXPECT_EQ(sgl_alloc(1ull << 32, GFP_KERNEL, nullptr), nullptr);
	/* More than the memory: what was taken goes back. */
	EXPECT_EQ(sgl_alloc(4096 * 2048, GFP_KERNEL | __GFP_NOWARN, nullptr), nullptr);
	EXPECT_EQ(global_zone_page_state(NR_FREE_PAGES), free_before);
	EXPECT_EQ(host_kmalloc_in_use(), kmalloc_before);
}

TEST(SgTable, FromPagesMergesAdjacentPagesUpToMaxSegment)
{
	size_t before = host_kmalloc_in_use();
	page pg[600] = {};
	struct {
		unsigned n_pages, stride, offset;
		unsigned long size;
		unsigned max_segment;
		std::vector<u32> lengths;
	} cases[] = {
	    {4, 1, 100, 16000, 8192, {8092, 7908}},
	    {4, 1, 0, 16384, 10000, {8192, 8192}},
	    {3, 2, 10, 9000, 65536, {4086, 4096, 818}},
	    {1, 1, 4000, 50, 4096, {50}},
	};
	for (const auto &c : cases) {
		std::vector<page *> pages;
		for (unsigned i = 0; i < c.n_pages; i++)
			pages.push_back(&pg[i * c.stride]);
		sg_table t;
		ASSERT_EQ(sg_table_from_pages(&t, pages.data(), c.n_pages, c.offset, c.size,
					      c.max_segment, GFP_KERNEL),
			  0);
		std::vector<u32> got;
		for (scatterlist *sg = t.sgl; sg; sg = sg_next_entry(sg))
			got.push_back(sg->length);
		EXPECT_EQ(got, c.lengths) << c.max_segment;
		EXPECT_EQ(t.orig_nents, c.lengths.size());
		EXPECT_EQ(t.sgl->offset, c.offset);
		sg_table_free(&t);
	}

	/* 300 separate pages need a chained second array; the free walk finds it. */
	std::vector<page *> pages;
	for (unsigned i = 0; i < 300; i++)
		pages.push_back(&pg[i * 2]);
	sg_table t;
	ASSERT_EQ(sg_table_from_pages(&t, pages.data(), 300, 0, 300 * 4096, 4096, GFP_KERNEL), 0);
	EXPECT_EQ(sg_nents(t.sgl), 300);
	EXPECT_EQ(walk_table(&t).arrays, 2u);
	sg_table_free(&t);

	/* Allocation failures give -ENOMEM and leave nothing allocated. */
	for (size_t skip = 0; skip < 2; skip++) {
		host_slab_fail_after(skip, 1);
		EXPECT_EQ(
		    sg_table_from_pages(&t, pages.data(), 300, 0, 300 * 4096, 4096, GFP_KERNEL),
		    -ENOMEM);
		host_slab_fail_after(0, 0);
	}
	{
		printk_capture cap;
		EXPECT_EQ(sg_table_from_pages(&t, pages.data(), 1, 0, 4096, 4095, GFP_KERNEL),
			  -EINVAL);
		EXPECT_NE(cap.text().find("WARNING"), std::string::npos);
	}
	EXPECT_EQ(host_kmalloc_in_use(), before);
}

TEST(SgTable, AppendingContinuesTheLastEntry)
{
	size_t before = host_kmalloc_in_use();
	page pg[8] = {};
	page *first[] = {&pg[0], &pg[1]};
	page *second[] = {&pg[2], &pg[5]};
	sg_append_table a = {};
	ASSERT_EQ(sg_append_pages(&a, first, 2, 0, 8192, 65536, 2, GFP_KERNEL), 0);
	ASSERT_EQ(sg_append_pages(&a, second, 2, 0, 4096 + 100, 65536, 0, GFP_KERNEL), 0);
	std::vector<u32> got;
	for (scatterlist *sg = a.sgt.sgl; sg; sg = sg_next_entry(sg))
		got.push_back(sg->length);
	EXPECT_EQ(got, (std::vector<u32>{3 * 4096, 100}));
	EXPECT_EQ(sg_page(&a.sgt.sgl[1]), &pg[5]);
	EXPECT_EQ(a.sgt.nents, 2u);
	sg_append_table_free(&a);
	EXPECT_EQ(host_kmalloc_in_use(), before);
}

TEST(SgTable, ChunksAndChain)
{
	size_t before = host_kmalloc_in_use();
	struct {
		unsigned nents, arrays, chain_at;
	} cases[] = {{1, 1, 0}, {204, 1, 0}, {205, 2, 203}, {407, 2, 203}, {408, 3, 203}};
	for (const auto &c : cases) {
		sg_table t;
		ASSERT_EQ(sg_table_alloc(&t, c.nents, GFP_KERNEL), 0) << c.nents;
		EXPECT_EQ(t.orig_nents, c.nents);
		EXPECT_EQ(t.nents, c.nents);
		walk w = walk_table(&t);
		EXPECT_EQ(w.entries, c.nents) << "chain entries are not data";
		EXPECT_EQ(w.arrays, c.arrays) << c.nents;
		EXPECT_TRUE(w.ends_at_last);
		EXPECT_EQ(sg_nents(t.sgl), int(c.nents));
		if (c.chain_at)
			EXPECT_TRUE(sg_is_chain(&t.sgl[c.chain_at]));
		EXPECT_EQ(host_kmalloc_in_use(), before + c.arrays);
		EXPECT_EQ(sg_last(t.sgl, c.nents), sg_last(t.sgl, c.nents));
		sg_table_free(&t);
		EXPECT_EQ(t.sgl, nullptr);
		EXPECT_EQ(host_kmalloc_in_use(), before) << c.nents;
	}
	sg_table t;
	EXPECT_EQ(sg_table_alloc(&t, 0, GFP_KERNEL), -EINVAL);

	/* A failure after the first chunk frees what was built. */
	host_slab_fail_after(1, 1);
	EXPECT_EQ(sg_table_alloc(&t, 500, GFP_KERNEL), -ENOMEM);
	EXPECT_EQ(host_kmalloc_in_use(), before);
	host_slab_fail_after(0, 1);
	EXPECT_EQ(sg_table_alloc(&t, 5, GFP_KERNEL), -ENOMEM);
	EXPECT_EQ(host_kmalloc_in_use(), before);
}

TEST(SgList, CountsAndLast)
{
	scatterlist sg[4];
	sg_init_table(sg, 4);
	EXPECT_TRUE(sg_is_last(&sg[3]));
	for (int k = 0; k < 4; k++)
		sg[k].length = 100;
	EXPECT_EQ(sg_nents_for_len(sg, 0), 0);
	EXPECT_EQ(sg_nents_for_len(sg, 100), 1);
	EXPECT_EQ(sg_nents_for_len(sg, 101), 2);
	EXPECT_EQ(sg_nents_for_len(sg, 400), 4);
	EXPECT_EQ(sg_nents_for_len(sg, 401), -EINVAL);
	EXPECT_EQ(sg_last(sg, 4), &sg[3]);

	alignas(4) static char fake_page[4];
	sg_set_page(&sg[3], reinterpret_cast<page *>(fake_page), 10, 20);
	EXPECT_TRUE(sg_is_last(&sg[3])) << "the flags stay";
	EXPECT_EQ(sg_page(&sg[3]), reinterpret_cast<page *>(fake_page));
}

TEST(SgListDeathTest, FatalChecks)
{
	scatterlist sg[4];
	sg_init_table(sg, 4);
	EXPECT_DEATH(sg_last(sg, 3), "");
	EXPECT_DEATH(sg_set_page_link(&sg[0], reinterpret_cast<page *>(0x1002)), "");
}

TEST(SgPool, ChainedTables)
{
	ASSERT_EQ(sg_pool_init(), 0);
	kmem_cache *pool8 = host_slab_find("sgpool-8");
	kmem_cache *pool16 = host_slab_find("sgpool-16");
	kmem_cache *pool128 = host_slab_find("sgpool-128");
	ASSERT_NE(pool128, nullptr);
	size_t a8 = host_slab_allocated(pool8), a16 = host_slab_allocated(pool16),
	       a128 = host_slab_allocated(pool128);

	scatterlist first[8];
	sg_table t;
	ASSERT_EQ(sg_alloc_table_chained(&t, 8, first, 8), 0);
	EXPECT_EQ(t.sgl, first);
	EXPECT_EQ(host_slab_allocated(pool8), a8);
	EXPECT_EQ(host_slab_allocated(pool16), a16);
	sg_free_table_chained(&t, 8);

	ASSERT_EQ(sg_alloc_table_chained(&t, 9, nullptr, 0), 0);
	EXPECT_EQ(host_slab_allocated(pool16), a16 + 1) << "9 entries from sgpool-16";
	sg_free_table_chained(&t, 0);
	EXPECT_EQ(host_slab_in_use(pool16), 0u);

	/* 300 entries: 127 + chain, 127 + chain, then 46 from sgpool-64. */
	ASSERT_EQ(sg_alloc_table_chained(&t, 300, nullptr, 0), 0);
	EXPECT_EQ(host_slab_allocated(pool128), a128 + 2);
	EXPECT_EQ(host_slab_in_use(host_slab_find("sgpool-64")), 1u);
	EXPECT_EQ(walk_table(&t).entries, 300u);
	sg_free_table_chained(&t, 0);
	EXPECT_EQ(host_slab_in_use(pool128), 0u);
	EXPECT_EQ(host_slab_in_use(host_slab_find("sgpool-64")), 0u);

	/* The caller's chunk first, then the pools; the caller's is not freed. */
	ASSERT_EQ(sg_alloc_table_chained(&t, 20, first, 8), 0);
	EXPECT_EQ(t.sgl, first);
	EXPECT_TRUE(sg_is_chain(&first[7]));
	EXPECT_EQ(host_slab_in_use(pool16), 1u) << "the other 13 entries";
	EXPECT_EQ(walk_table(&t).entries, 20u);
	sg_free_table_chained(&t, 8);
	EXPECT_EQ(host_slab_in_use(pool16), 0u);

	host_slab_fail_after(1, 1);
	EXPECT_EQ(sg_alloc_table_chained(&t, 300, nullptr, 0), -ENOMEM);
	EXPECT_EQ(host_slab_in_use(pool128), 0u) << "the partial table is given back";
}

} // namespace
