/*
 * Early memory blocks: adding and merging, reservations that fill gaps,
 * flags that split regions, the allocator's direction, limits and the
 * never-returned first page, freeing, the memory limit, and the stop when a
 * table is full (it cannot grow before the page tables cover the memory).
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <asm/linear_map.h>
#include <asm/page.h>
#include <norva/memblock.h>

namespace
{

struct Memblock : ::testing::Test {
	void SetUp() override { memblock_reset(); }
	void TearDown() override { memblock_reset(); }

	struct range {
		phys_addr_t base, size;
		u32 flags;
		bool operator==(const range &o) const
		{
			return base == o.base && size == o.size && flags == o.flags;
		}
	};
	static std::vector<range> regions(const memblock_type &t)
	{
		std::vector<range> v;
		for (unsigned long i = 0; i < t.cnt; i++)
			v.push_back({t.regions[i].base, t.regions[i].size, t.regions[i].flags});
		return v;
	}
};

TEST_F(Memblock, OverlappingAddsMerge)
{
	ASSERT_EQ(memblock_add(0x1000, 0x2000), 0);
	ASSERT_EQ(memblock_add(0x2000, 0x3000), 0);
	EXPECT_EQ(regions(memblock.memory), (std::vector<range>{{0x1000, 0x4000, 0}}));
	EXPECT_EQ(memblock.memory.total_size, 0x4000u);
	ASSERT_EQ(memblock_add(0x10000, 0x1000), 0);
	ASSERT_EQ(memblock_add(0x8000, 0x1000), 0);
	EXPECT_EQ(
	    regions(memblock.memory),
	    (std::vector<range>{{0x1000, 0x4000, 0}, {0x8000, 0x1000, 0}, {0x10000, 0x1000, 0}}));
	EXPECT_EQ(memblock_memory_start(), 0x1000u);
	EXPECT_EQ(memblock_memory_end(), 0x11000u);
	EXPECT_EQ(memblock_memory_total(), 0x6000u);
}

TEST_F(Memblock, ReservationStraddlingTwoFillsTheGap)
{
	ASSERT_EQ(memblock_reserve(0x1000, 0x1000), 0);
	ASSERT_EQ(memblock_reserve(0x4000, 0x1000), 0);
	ASSERT_EQ(memblock_reserve(0x1800, 0x3000), 0);
	EXPECT_EQ(regions(memblock.reserved), (std::vector<range>{{0x1000, 0x4000, 0}}));
	EXPECT_EQ(memblock.reserved.total_size, 0x4000u);
}

TEST_F(Memblock, SizeIsCutAtTheTopOfTheAddressSpace)
{
	ASSERT_EQ(memblock_add(0xfffff000, 0x10000), 0);
	EXPECT_EQ(memblock.memory.regions[0].size, 0xfffu);
	ASSERT_EQ(memblock_add(0x5000, 0), 0);
	EXPECT_EQ(memblock.memory.cnt, 1u) << "an empty range adds nothing";
}

TEST_F(Memblock, FlagsSplitAndMergeBack)
{
	ASSERT_EQ(memblock_add(0, 0x4000), 0);
	ASSERT_EQ(memblock_memory_flag_set(0x1000, 0x1000, REGION_NO_MAP), 0);
	EXPECT_EQ(regions(memblock.memory),
		  (std::vector<range>{
		      {0, 0x1000, 0}, {0x1000, 0x1000, REGION_NO_MAP}, {0x2000, 0x2000, 0}}));
	EXPECT_EQ(memblock_phys_alloc_range(0x1000, 0x1000, 0, 0x3000), 0x2000u)
	    << "no-map memory is not handed out";
	ASSERT_EQ(memblock_memory_flag_clear(0x1000, 0x1000, REGION_NO_MAP), 0);
	EXPECT_EQ(regions(memblock.memory), (std::vector<range>{{0, 0x4000, 0}}));
}

TEST_F(Memblock, TopDownNeverTheFirstPage)
{
	ASSERT_EQ(memblock_add(0, 24u << 20), 0);
	EXPECT_EQ(memblock_phys_alloc_range(4096, 4096, 0, ALLOC_LIMIT_ANYWHERE),
		  (24u << 20) - 4096);
	EXPECT_EQ(regions(memblock.reserved),
		  (std::vector<range>{{(24u << 20) - 4096, 4096, REGION_RESERVED_KERNEL}}));
	memblock_reset();
	ASSERT_EQ(memblock_add(0, 0x2000), 0);
	EXPECT_EQ(memblock_phys_alloc_range(0x1000, 0x1000, 0, 0), 0x1000u);
	EXPECT_EQ(memblock_phys_alloc_range(0x1000, 0x1000, 0, 0), 0u) << "page 0 stays";
}

TEST_F(Memblock, AllocatorSkipsReservationsAndObeysTheLimit)
{
	ASSERT_EQ(memblock_add(0, 0x100000), 0);
	ASSERT_EQ(memblock_reserve(0xf0000, 0x10000), 0);
	EXPECT_EQ(memblock_phys_alloc_range(0x10000, 0x10000, 0, 0), 0xe0000u);
	memblock_limit_set(0x80000);
	EXPECT_EQ(memblock_phys_alloc_range(0x10000, 0x10000, 0, 0), 0x70000u);
	EXPECT_EQ(memblock_find_in_range(0, 0, 0x100000, 0x1000), 0u) << "too big for the limit";
	memblock.bottom_up = true;
	EXPECT_EQ(memblock_phys_alloc_range(0x3000, 0x4000, 0, 0), 0x4000u)
	    << "bottom-up: the lowest aligned fit above the first page";
}

TEST_F(Memblock, AllocTryNidZeroesAndRetriesBelowTheMinimum)
{
	alignas(4096) static u8 ram[0x10000];
	uintptr_t saved = host_linear_offset;
	host_linear_offset = reinterpret_cast<uintptr_t>(ram) - 0x100000;
	memset(ram, 0xa5, sizeof(ram));
	ASSERT_EQ(memblock_add(0x100000, sizeof(ram)), 0);
	void *p =
	    memblock_alloc_try_nid(0x100, 0x100, 0x200000, ALLOC_LIMIT_ACCESSIBLE, NUMA_NO_NODE);
	ASSERT_NE(p, nullptr) << "nothing above the minimum: retried from 0";
	EXPECT_EQ(__pa(p), 0x10ff00u);
	EXPECT_EQ(static_cast<u8 *>(p)[0], 0);
	EXPECT_EQ(static_cast<u8 *>(p)[0xff], 0);
	EXPECT_EQ(ram[0xfeff], 0xa5) << "only the block is zeroed";
	EXPECT_EQ(memblock_kernel_reserved_below(0x10ff80), 0x80u);
	EXPECT_DEATH(memblock_alloc_must(0x100000, 0x1000, "memblock_test"), "");
	host_linear_offset = saved;
}

TEST_F(Memblock, FreeRemovesTheReservation)
{
	ASSERT_EQ(memblock_add(0, 0x10000), 0);
	ASSERT_EQ(memblock_reserve(0x2000, 0x4000), 0);
	ASSERT_EQ(memblock_phys_free(0x3000, 0x1000), 0);
	EXPECT_EQ(regions(memblock.reserved),
		  (std::vector<range>{{0x2000, 0x1000, 0}, {0x4000, 0x2000, 0}}));
	EXPECT_FALSE(memblock_range_overlaps_reserved(0x3000, 0x1000));
	EXPECT_TRUE(memblock_range_overlaps_reserved(0x3fff, 2));
	ASSERT_EQ(memblock_phys_free(0, 0x10000), 0);
	EXPECT_EQ(memblock.reserved.cnt, 0u);
	EXPECT_EQ(memblock.reserved.total_size, 0u);
}

TEST_F(Memblock, MemoryLimitKeepsTheFirstBytes)
{
	ASSERT_EQ(memblock_add(0, 24u << 20), 0);
	ASSERT_EQ(memblock_add(0x10000000, 64u << 20), 0);
	ASSERT_EQ(memblock_reserve(0x10800000, 0x1000), 0);
	memblock_limit_memory_to(30u << 20);
	EXPECT_EQ(regions(memblock.memory),
		  (std::vector<range>{{0, 24u << 20, 0}, {0x10000000, 6u << 20, 0}}));
	EXPECT_EQ(memblock.reserved.cnt, 0u) << "reservations above the cut go too";
	memblock_limit_memory_to(16u << 20);
	EXPECT_EQ(regions(memblock.memory), (std::vector<range>{{0, 16u << 20, 0}}));
}

TEST_F(Memblock, Lookups)
{
	ASSERT_EQ(memblock_add(0, 0x1000000), 0);
	ASSERT_EQ(memblock_add(0x10000000, 0x1000000), 0);
	EXPECT_TRUE(memblock_addr_in_memory(0));
	EXPECT_TRUE(memblock_addr_in_memory(0x10ffffff));
	EXPECT_FALSE(memblock_addr_in_memory(0x1000000));
	EXPECT_FALSE(memblock_addr_in_memory(0x11000000));
	EXPECT_TRUE(memblock_range_in_memory(0x10000000, 0x1000000));
	EXPECT_FALSE(memblock_range_in_memory(0xfff000, 0x2000)) << "crosses into the hole";
}

TEST_F(Memblock, FullTableStops)
{
	for (unsigned i = 0; i < REGION_TABLE_INITIAL_SIZE; i++)
		ASSERT_EQ(memblock_add(i * 0x2000, 0x1000), 0);
	EXPECT_EQ(memblock.memory.cnt, unsigned(REGION_TABLE_INITIAL_SIZE));
	EXPECT_DEATH(memblock_add(REGION_TABLE_INITIAL_SIZE * 0x2000, 0x1000), "");
}

} // namespace
