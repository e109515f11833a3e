/* Scatter lists and tables: chunking and chaining, the free walk, the pools. */
#include "test_errno.h"

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include <asm/current.h>
#include <asm/host_rcu.h>
#include <asm/host_slab.h>
#include <norva/folio_queue.h>
#include <norva/mm_area.h>
#include <norva/gup.h>
#include <norva/iov_iter.h>
#include <norva/lru.h>
#include <norva/memblock.h>
#include <norva/mm.h>
#include <norva/preempt.h>
#include <norva/radix-tree.h>
#include <norva/sched.h>
#include <norva/scatterlist.h>
#include <norva/xarray.h>
#include <norva/vmstat.h>

#include "../mm/area_test_fixture.h"
#include "printk_capture.h"

namespace
{

/* Every entry reached from the table's first, with the number of arrays walked. */
struct walk {
	// Starts at 1, as the first array is walked without any chain entry leading to it.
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
		// Read only when `sg` is not the last entry: past the last one there may be nothing to
		// look at.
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
	// With the linear offset at `ram`, its first byte is physical address 0, so a pointer's page
	// number is its distance from `ram` over 4096.
	host_linear_offset = reinterpret_cast<uintptr_t>(ram);
	mem_map = pages;

	struct {
		// `at` is the buffer's start in `ram`, the last two are the expected page and offset. The
		// third case starts at byte 8191, the last of page 1, and its 4097 bytes end with the
		// third page: still one entry.
		unsigned at, length, page, offset;
	} cases[] = {{0, 4096, 0, 0}, {4096 + 100, 200, 1, 100}, {2 * 4096 - 1, 4097, 1, 4095}};
	for (const auto &c : cases) {
		scatterlist sg;
		// A leftover chain flag must not survive sg_init_one, which the sg_is_chain check below
		// tests.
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
		// Pages 1024 to 2047 are reserved before memory_core_set_up, leaving at most 1024 for the
		// allocator.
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
		// Blocks are PAGE_SIZE << order and the last entry holds the rest: 10000 = 4096 + 4096 +
		// 1808 at order 0, 9000 = 8192 + 808 at order 1.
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
		// A chainable list has one spare entry without a page; it is left out of the lengths, yet
		// sg_nents counts it, hence the added bool below.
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
		// A stride of 1 gives adjacent records that may merge; 2 leaves gaps, so each page gets
		// its own entry. In the first case 8192 less the offset of 100 leaves 8092, and 16000 -
		// 8092 = 7908; in the second the limit of 10000 is cut to two whole pages, 8192.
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
	// Index 299 * 2 = 598 stays within the 600 records. A single array holds 204 entries, so 300
	// take 203 and a chain entry, then 97.
	for (unsigned i = 0; i < 300; i++)
		pages.push_back(&pg[i * 2]);
	sg_table t;
	ASSERT_EQ(sg_table_from_pages(&t, pages.data(), 300, 0, 300 * 4096, 4096, GFP_KERNEL), 0);
	EXPECT_EQ(sg_nents(t.sgl), 300);
	EXPECT_EQ(walk_table(&t).arrays, 2u);
	sg_table_free(&t);

	/* Allocation failures give -ENOMEM and leave nothing allocated. */
	for (size_t skip = 0; skip < 2; skip++) {
		// The table needs two arrays, so failing the first and then the second allocation covers
		// both points of failure.
		host_slab_fail_after(skip, 1);
		EXPECT_EQ(
		    sg_table_from_pages(&t, pages.data(), 300, 0, 300 * 4096, 4096, GFP_KERNEL),
		    -ENOMEM);
		host_slab_fail_after(0, 0);
	}
	{
		printk_capture cap;
		// The segment limit must hold at least one whole page; 4095 is refused with a warning.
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
	// Page 2 follows page 1, so its 4096 bytes join the first entry: 8192 + 4096 = 12288. Page 5
	// is not adjacent and takes the remaining 100 bytes as a new entry.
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
		// An array has 204 slots, and when another follows, its last slot, index 203, is the chain
		// entry. So 205 = 203 + 2, 407 = 203 + 204, and 408 = 203 + 203 + 2 needs a third. A
		// chain_at of 0 means no chain.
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
	// 500 entries need three arrays, 203 + 203 + 94; the second allocation fails with the first
	// already made.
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
	// Entries of 100 bytes each: a length ending on a boundary needs no further entry, one byte
	// more does, and a length beyond the total of 400 is an error.
	EXPECT_EQ(sg_nents_for_len(sg, 0), 0);
	EXPECT_EQ(sg_nents_for_len(sg, 100), 1);
	EXPECT_EQ(sg_nents_for_len(sg, 101), 2);
	EXPECT_EQ(sg_nents_for_len(sg, 400), 4);
	EXPECT_EQ(sg_nents_for_len(sg, 401), -EINVAL);
	EXPECT_EQ(sg_last(sg, 4), &sg[3]);

	// Only the address is used. page_link keeps flags in the low bits of the page pointer, so the
	// address has to be a multiple of 4.
	alignas(4) static char fake_page[4];
	sg_set_page(&sg[3], reinterpret_cast<page *>(fake_page), 10, 20);
	EXPECT_TRUE(sg_is_last(&sg[3])) << "the flags stay";
	EXPECT_EQ(sg_page(&sg[3]), reinterpret_cast<page *>(fake_page));
}

TEST(SgListDeathTest, FatalChecks)
{
	scatterlist sg[4];
	sg_init_table(sg, 4);
	// sg[2] carries no end mark, so a count of 3 is fatal. 0x1002 is not a multiple of 4 and would
	// run into the flag bits.
	EXPECT_DEATH(sg_last(sg, 3), "");
	EXPECT_DEATH(sg_set_page_link(&sg[0], reinterpret_cast<page *>(0x1002)), "");
}

TEST(SgPool, ChainedTables)
{
	ASSERT_EQ(sg_pool_init(), 0);
	kmem_cache *pool8 = host_slab_find("sgpool-8");
	kmem_cache *pool16 = host_slab_find("sgpool-16");
	kmem_cache *pool64 = host_slab_find("sgpool-64");
	kmem_cache *pool128 = host_slab_find("sgpool-128");
	ASSERT_NE(pool128, nullptr);
	/* Each pool keeps a reserve of two arrays from its cache. */
	EXPECT_EQ(host_slab_in_use(pool16), 2u);
	// Taken after sg_pool_init, so the reserve arrays are already counted and later differences
	// show only what the tables take.
	size_t a8 = host_slab_allocated(pool8), a16 = host_slab_allocated(pool16),
	       a128 = host_slab_allocated(pool128);

	scatterlist first[8];
	sg_table t;
	// Eight entries fit the caller's array, so no pool is touched. The 8 given again on freeing
	// tells that the first array is the caller's.
	ASSERT_EQ(sg_alloc_table_chained(&t, 8, first, 8), 0);
	EXPECT_EQ(t.sgl, first);
	EXPECT_EQ(host_slab_allocated(pool8), a8);
	EXPECT_EQ(host_slab_allocated(pool16), a16);
	sg_free_table_chained(&t, 8);

	ASSERT_EQ(sg_alloc_table_chained(&t, 9, nullptr, 0), 0);
	EXPECT_EQ(host_slab_allocated(pool16), a16 + 1) << "9 entries from sgpool-16";
	sg_free_table_chained(&t, 0);
	EXPECT_EQ(host_slab_in_use(pool16), 2u);

	/* 300 entries: 127 + chain, 127 + chain, then 46 from sgpool-64. */
	ASSERT_EQ(sg_alloc_table_chained(&t, 300, nullptr, 0), 0);
	EXPECT_EQ(host_slab_allocated(pool128), a128 + 2);
	EXPECT_EQ(host_slab_in_use(pool64), 3u);
	EXPECT_EQ(walk_table(&t).entries, 300u);
	sg_free_table_chained(&t, 0);
	EXPECT_EQ(host_slab_in_use(pool128), 2u);
	EXPECT_EQ(host_slab_in_use(pool64), 2u);

	/* The caller's chunk first, then the pools; the caller's is not freed. */
	ASSERT_EQ(sg_alloc_table_chained(&t, 20, first, 8), 0);
	EXPECT_EQ(t.sgl, first);
	EXPECT_TRUE(sg_is_chain(&first[7]));
	EXPECT_EQ(host_slab_in_use(pool16), 3u) << "the other 13 entries";
	EXPECT_EQ(walk_table(&t).entries, 20u);
	sg_free_table_chained(&t, 8);
	EXPECT_EQ(host_slab_in_use(pool16), 2u);

	/* With the allocator failing, the reserves still carry a table of 300. */
	host_slab_fail_after(0, 1000);
	// Needs two arrays of 128 and one of 64, no more than the two each pool keeps back.
	ASSERT_EQ(sg_alloc_table_chained(&t, 300, nullptr, 0), 0);
	EXPECT_EQ(walk_table(&t).entries, 300u);
	sg_free_table_chained(&t, 0);
	/* Three full chunks need more than the two reserved. */
	EXPECT_EQ(sg_alloc_table_chained(&t, 400, nullptr, 0), -ENOMEM);
	host_slab_fail_after(0, 0);
	EXPECT_EQ(host_slab_in_use(pool128), 2u) << "the partial table is given back";
	EXPECT_EQ(host_slab_in_use(pool64), 2u);
}

/* Host memory as the linear map of a few page frames with their records. */
struct page_frames : ::testing::Test {
	static constexpr unsigned frames = 16;
	char *ram = nullptr;
	page records[frames] = {};
	uintptr_t saved_offset = host_linear_offset;
	page *saved_map = mem_map;

	void SetUp() override
	{
		ram = static_cast<char *>(aligned_alloc(PAGE_SIZE, frames * PAGE_SIZE));
		ASSERT_NE(ram, nullptr);
		// The fill lets tests see stray writes: a byte next to a copied range must still be a dot.
		memset(ram, '.', frames * PAGE_SIZE);
		host_linear_offset = reinterpret_cast<uintptr_t>(ram);
		mem_map = records;
	}
	void TearDown() override
	{
		mem_map = saved_map;
		host_linear_offset = saved_offset;
		free(ram);
	}
	char *at(unsigned frame, unsigned offset) { return ram + frame * PAGE_SIZE + offset; }
	/* Three entries: across a page end, a short one, and one running on to frame 5. */
	void three_entries(scatterlist *sg)
	{
		// Arguments after the page are length, then offset. Entry 0 covers frame 0 from 100 and
		// frame 1 up to 1003, entry 1 the first 10 bytes of frame 3, entry 2 frame 4 from 4000 and
		// frame 5 up to 103: 5210 bytes in all.
		sg_init_table(sg, 3);
		sg_set_page(&sg[0], &records[0], 5000, 100);
		sg_set_page(&sg[1], &records[3], 10, 0);
		sg_set_page(&sg[2], &records[4], 200, 4000);
	}
};

using SgWalk = page_frames;

TEST_F(SgWalk, MappingIteratorPiecesStopAtPageEnds)
{
	scatterlist sg[3];
	three_entries(sg);
	sg_page_mapper miter;
	sg_miter_start(&miter, sg, 3, sg_miter_from_sg);
	std::vector<std::pair<char *, size_t>> pieces;
	while (sg_miter_next(&miter))
		pieces.push_back({static_cast<char *>(miter.addr), miter.length});
	sg_miter_stop(&miter);
	// 4096 - 100 = 3996, then 5000 - 3996 = 1004; likewise 4096 - 4000 = 96, then 200 - 96 = 104.
	std::vector<std::pair<char *, size_t>> want = {{at(0, 100), 3996},
						       {at(1, 0), 1004},
						       {at(3, 0), 10},
						       {at(4, 4000), 96},
						       {at(5, 0), 104}};
	EXPECT_EQ(pieces, want);

	/* Skipping lands inside a piece; a skip past the end fails. */
	sg_miter_start(&miter, sg, 3, sg_miter_from_sg);
	// Entry 0 takes 5000 of the 5005 bytes, so the next piece begins 5 bytes into entry 1 and has
	// 5 left.
	EXPECT_TRUE(sg_miter_skip(&miter, 5005));
	ASSERT_TRUE(sg_miter_next(&miter));
	EXPECT_EQ(static_cast<char *>(miter.addr), at(3, 5));
	EXPECT_EQ(miter.length, 5u);
	// The mapped piece counts as consumed when the skip stops it, so only the 200 bytes of entry 2
	// are left for 1000.
	EXPECT_FALSE(sg_miter_skip(&miter, 1000));
	sg_miter_stop(&miter);

	/* An atomic piece holds preemption and page faults off until it is stopped. */
	int preempt_before = preempt_count();
	int faults_before = get_current()->pagefault_disabled;
	sg_miter_start(&miter, sg, 3, sg_miter_atomic | sg_miter_from_sg);
	ASSERT_TRUE(sg_miter_next(&miter));
	EXPECT_EQ(preempt_count(), preempt_before + 1);
	EXPECT_EQ(get_current()->pagefault_disabled, faults_before + 1);
	sg_miter_stop(&miter);
	EXPECT_EQ(preempt_count(), preempt_before);
	EXPECT_EQ(get_current()->pagefault_disabled, faults_before);
	{
		printk_capture cap;
		sg_miter_start(&miter, sg, 3, 0);
		EXPECT_TRUE(cap.contains("WARNING")) << "neither direction given";
	}
}

TEST_F(SgWalk, CopiesAndZeroing)
{
	scatterlist sg[3];
	three_entries(sg);
	std::vector<char> src(5300);
	for (size_t k = 0; k < src.size(); k++)
		src[k] = char('a' + k % 26);
	records[1].flags |= 1ul << PG_arch_1;
	EXPECT_EQ(sg_copy_from_buffer(sg, 3, src.data(), src.size()), 5210u);
	EXPECT_EQ(*at(0, 99), '.');
	EXPECT_EQ(*at(0, 100), 'a');
	EXPECT_EQ(*at(1, 1003), src[4999]);
	EXPECT_EQ(*at(1, 1004), '.');
	EXPECT_EQ(*at(3, 0), src[5000]);
	EXPECT_EQ(*at(5, 103), src[5209]);
	EXPECT_EQ(*at(5, 104), '.');
	EXPECT_FALSE(records[1].flags & (1ul << PG_arch_1))
	    << "written pages lose their clean mark";

	std::vector<char> back(40, 0);
	// Skipping 4995 leaves 5 bytes of entry 0, then 10 of entry 1 and 25 of entry 2, 40 together.
	EXPECT_EQ(sg_pcopy_to_buffer(sg, 3, back.data(), back.size(), 4995), 40u);
	EXPECT_EQ(std::string(back.data(), 40), std::string(src.data() + 4995, 40));
	EXPECT_EQ(sg_pcopy_to_buffer(sg, 3, back.data(), back.size(), 5210), 0u);
	EXPECT_EQ(sg_pcopy_to_buffer(sg, 3, back.data(), back.size(), 6000), 0u)
	    << "a skip past the end copies nothing";
	EXPECT_EQ(sg_copy_to_buffer(sg, 1, back.data(), back.size()), 40u);
	EXPECT_EQ(back[0], 'a');

	// Clears 5 bytes in frame 1 from 999, all 10 in frame 3, and 5 in frame 4 from 4000; the
	// neighbours at 998 and 4005 keep their data.
	EXPECT_EQ(sg_buffer_zero(sg, 3, 20, 4995), 20u);
	EXPECT_EQ(*at(1, 998), src[4994]);
	EXPECT_EQ(*at(1, 999), 0);
	EXPECT_EQ(*at(3, 9), 0);
	EXPECT_EQ(*at(4, 4004), 0);
	EXPECT_EQ(*at(4, 4005), src[5015]);
}

TEST_F(SgWalk, ExtractFromKernelIterators)
{
	scatterlist ents[8];
	// nents starts at 0 because extraction appends behind the entries already counted; it is reset
	// before each new kind.
	sg_table t = {ents, 0, 8};
	auto entries = [&] {
		std::vector<std::tuple<page *, u32, u32>> e;
		for (unsigned k = 0; k < t.nents; k++)
			e.push_back({sg_page(&ents[k]), ents[k].offset, ents[k].length});
		return e;
	};

	/* Page pieces: one entry per segment from the current position. */
	bio_segment bvec[2] = {{&records[0], 6000, 100}, {&records[4], 300, 10}};
	iov_iter it;
	iov_iter_bvec(&it, iter_source, bvec, 2, 6300);
	iov_iter_advance(&it, 50);
	sg_init_table(ents, 8);
	// After 50 bytes, segment 0 has 5950 left from offset 150; the other 50 of the 6000 come from
	// segment 1. That leaves 6300 - 50 - 6000 = 250.
	EXPECT_EQ(extract_iter_to_sg(&it, 6000, &t, 8, 0), 6000);
	EXPECT_EQ(entries(),
		  (decltype(entries()){{&records[0], 150, 5950}, {&records[4], 10, 50}}));
	EXPECT_EQ(it.count, 250u);
	EXPECT_EQ(it.offset, 50u);

	/* Kernel vectors: one entry per page touched. */
	t.nents = 0;
	kvec kv[2] = {{at(2, 4000), 200}, {at(7, 0), 10}};
	iov_iter_kvec(&it, iter_source, kv, 2, 210);
	// The request of 1000 is cut to the 210 bytes in the iterator. The first vector crosses a page
	// end after 96 bytes and so takes two entries.
	EXPECT_EQ(extract_iter_to_sg(&it, 1000, &t, 8, 0), 210);
	EXPECT_EQ(entries(),
		  (decltype(entries()){
		      {&records[2], 4000, 96}, {&records[3], 0, 104}, {&records[7], 0, 10}}));
	EXPECT_EQ(it.count, 0u);
	/* Out of entries inside a vector: only the pieces added count. */
	t.nents = 0;
	iov_iter_kvec(&it, iter_source, kv, 2, 210);
	EXPECT_EQ(extract_iter_to_sg(&it, 1000, &t, 1, 0), 96);
	EXPECT_EQ(it.count, 114u);

	/* A folio queue moves its own slot and offset. */
	folio_queue_segment q = {};
	q.folios[0] = reinterpret_cast<folio *>(&records[8]);
	q.folios[1] = reinterpret_cast<folio *>(&records[9]);
	t.nents = 0;
	// Starts at slot 0, offset 4000: 96 bytes finish the first folio and 100 of the second
	// complete the 196, which leaves slot 1 at offset 100.
	iov_iter_folio_queue(&it, iter_source, &q, 0, 4000, 196);
	EXPECT_EQ(extract_iter_to_sg(&it, 1000, &t, 8, 0), 196);
	EXPECT_EQ(entries(), (decltype(entries()){{&records[8], 4000, 96}, {&records[9], 0, 100}}));
	EXPECT_EQ(it.folioq_slot, 1);
	EXPECT_EQ(it.offset, 100u);
	EXPECT_EQ(it.count, 0u);

	/* An xarray range: one entry per folio from the position. */
	if (!radix_tree_node_cachep)
		radix_tree_boot_init();
	xarray xa;
	xa_init(&xa);
	ASSERT_EQ(xa_store(&xa, 5, &records[10], GFP_KERNEL), nullptr);
	ASSERT_EQ(xa_store(&xa, 6, &records[11], GFP_KERNEL), nullptr);
	t.nents = 0;
	// Position 4000 inside the page at index 5; 96 bytes fit before index 6 supplies the other
	// 104.
	iov_iter_xarray_range(&it, iter_source, &xa, 5 * s64(PAGE_SIZE) + 4000, 200);
	EXPECT_EQ(extract_iter_to_sg(&it, 1000, &t, 8, 0), 200);
	EXPECT_EQ(entries(),
		  (decltype(entries()){{&records[10], 4000, 96}, {&records[11], 0, 104}}));
	EXPECT_EQ(it.count, 0u);
	xa_destroy(&xa);
	host_rcu_quiescent();

	/* A sink has nothing to extract. */
	t.nents = 0;
	iov_iter_discard(&it, iter_dest, 10);
	printk_capture cap;
	EXPECT_EQ(extract_iter_to_sg(&it, 10, &t, 8, 0), -EFAULT);
	EXPECT_TRUE(cap.contains("extract_iter_to_sg(6) unsupported"));
	EXPECT_EQ(t.nents, 0u);
	EXPECT_EQ(extract_iter_to_sg(&it, 0, &t, 8, 0), 0);
}

/* User memory: the pages of an address space, pinned for the entries. */
struct SgUser : AddressSpace {
	static constexpr unsigned long base = 0x10000000;
	mm_struct *saved_mm = nullptr;
	void SetUp() override
	{
		AddressSpace::SetUp();
		saved_mm = get_current()->mm;
		// User addresses are looked up in the current task's mm, so the fixture's takes its place
		// for the test.
		get_current()->mm = &mm;
	}
	void TearDown() override
	{
		get_current()->mm = saved_mm;
		AddressSpace::TearDown();
	}
	page *page_at(unsigned long addr) { return pfn_to_page(pte_pfn(entry_at(addr))); }
};

TEST_F(SgUser, UserPagesBecomePinnedEntries)
{
	vm_area_struct *a = add_area(base, 3, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE);
	for (unsigned k = 0; k < 3; k++)
		write_fault(a, base + k * PAGE_SIZE);
	// The fixture's lock is let go for the extraction and taken again at the end of the test.
	write_unlock();
	// References held by the local batches could make the counts below drift, so draining comes
	// before the baseline in `refs`.
	lru_drain_local_batches();
	page *first = page_at(base), *second = page_at(base + PAGE_SIZE);
	int refs = folio_ref_count(page_folio(first));

	scatterlist ents[4];
	sg_init_table(ents, 4);
	sg_table t = {ents, 0, 4};
	iov_iter it;
	iov_iter_ubuf(&it, iter_dest, reinterpret_cast<void *>(base + 100), 8000);
	// The request of 10000 is cut to 8000. From offset 100 the first page gives 3996 bytes and the
	// second the other 4004.
	EXPECT_EQ(extract_iter_to_sg(&it, 10000, &t, 4, 0), 8000);
	ASSERT_EQ(t.nents, 2u);
	EXPECT_EQ(sg_page(&ents[0]), first);
	EXPECT_EQ(ents[0].offset, 100u);
	EXPECT_EQ(ents[0].length, 3996u);
	EXPECT_EQ(sg_page(&ents[1]), second);
	EXPECT_EQ(ents[1].offset, 0u);
	EXPECT_EQ(ents[1].length, 4004u);
	// A pin adds 1024 to the folio's reference count, so it stands apart from a plain reference.
	EXPECT_EQ(folio_ref_count(page_folio(first)), refs + 1024) << "pinned";
	EXPECT_EQ(it.count, 0u);
	// Extraction leaves the pins to the caller, who drops them entry by entry.
	for (unsigned k = 0; k < t.nents; k++)
		unpin_user_page(sg_page(&ents[k]));

	/* Past the area the lookup fails: nothing stays added or pinned. */
	t.nents = 0;
	iov_iter_ubuf(&it, iter_dest, reinterpret_cast<void *>(base + 3 * PAGE_SIZE), 100);
	EXPECT_EQ(extract_iter_to_sg(&it, 100, &t, 4, 0), -EFAULT);
	EXPECT_EQ(t.nents, 0u);
	EXPECT_EQ(it.count, 100u);
	EXPECT_EQ(folio_ref_count(page_folio(first)), refs);

	/* A later segment that fails takes back the entries of the earlier ones. */
	iovec vec[2] = {{reinterpret_cast<void *>(base + 100), 200},
			{reinterpret_cast<void *>(base + 5 * PAGE_SIZE), 100}};
	iov_iter_init(&it, iter_dest, vec, 2, 300);
	// The first vector yields one entry before the second, two pages past the area's end, fails;
	// the result is the error, not the 200 bytes.
	EXPECT_EQ(extract_iter_to_sg(&it, 300, &t, 4, 0), -EFAULT);
	EXPECT_EQ(t.nents, 0u);
	EXPECT_EQ(folio_ref_count(page_folio(first)), refs) << "unpinned again";
	EXPECT_EQ(it.count, 300u);
	EXPECT_EQ(it.iov, &vec[0]);
	EXPECT_EQ(it.offset, 0u);
	write_lock();
}

} // namespace
