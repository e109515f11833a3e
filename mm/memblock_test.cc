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

#include "../lib/printk_capture.h"

namespace
{

// Every test works on the one global memblock state, so the fixture resets it and the option state
// before and after each test. Most tests use invented physical addresses and only compare the
// region tables with literal lists. Tests in which the allocator must write to the memory first
// point host_linear_offset at a static buffer, and the fixture puts the saved offset back at the
// end.
struct Memblock : ::testing::Test {
	void SetUp() override
	{
		memblock_reset();
		reserve_mem_reset();
	}
	void TearDown() override
	{
		memblock_reset();
		reserve_mem_reset();
		host_linear_offset = saved_offset;
	}
	// Taken when the fixture is constructed, before a test body can change it, so TearDown
	// restores it even when an ASSERT ends the test early.
	uintptr_t saved_offset = host_linear_offset;

	/* Host memory standing in for physical memory from 0. */
	void back_memory(void *buf) { host_linear_offset = reinterpret_cast<uintptr_t>(buf); }

	struct range {
		phys_addr_t base, size;
		u32 flags;
		bool operator==(const range &o) const
		{
			return base == o.base && size == o.size && flags == o.flags;
		}
	};
	// Copies the first cnt entries into a vector, so a whole table can be compared at once,
	// including order and flags.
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
	// The ranges 0x1000-0x3000 and 0x2000-0x5000 become one of 0x4000 bytes; the shared 0x1000 is
	// counted once in total_size.
	EXPECT_EQ(regions(memblock.memory), (std::vector<range>{{0x1000, 0x4000, 0}}));
	EXPECT_EQ(memblock.memory.total_size, 0x4000u);
	ASSERT_EQ(memblock_add(0x10000, 0x1000), 0);
	// Added after a higher region, yet expected before it: the table stays sorted by base.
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
	// Covers 0x1800-0x4800, touching both earlier reservations; only 0x2000-0x4000 is new, and the
	// result is one region from 0x1000 to 0x5000.
	ASSERT_EQ(memblock_reserve(0x1800, 0x3000), 0);
	EXPECT_EQ(regions(memblock.reserved), (std::vector<range>{{0x1000, 0x4000, 0}}));
	EXPECT_EQ(memblock.reserved.total_size, 0x4000u);
}

TEST_F(Memblock, SizeIsCutAtTheTopOfTheAddressSpace)
{
	ASSERT_EQ(memblock_add(0xfffff000, 0x10000), 0);
	// The end is held at 0xffffffff, so 0xfffff000 plus the cut size of 0xfff still fits in 32
	// bits.
	EXPECT_EQ(memblock.memory.regions[0].size, 0xfffu);
	ASSERT_EQ(memblock_add(0x5000, 0), 0);
	EXPECT_EQ(memblock.memory.cnt, 1u) << "an empty range adds nothing";
}

TEST_F(Memblock, FlagsSplitAndMergeBack)
{
	ASSERT_EQ(memblock_add(0, 0x4000), 0);
	// Flagging the middle of one region leaves three, because neighbours with different flags
	// can't be one entry; clearing the flag below makes them equal and they merge again.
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
	// An allocation is recorded with the kernel flag, while a plain memblock_reserve leaves the
	// flags at 0.
	EXPECT_EQ(regions(memblock.reserved),
		  (std::vector<range>{{(24u << 20) - 4096, 4096, REGION_RESERVED_KERNEL}}));
	memblock_reset();
	ASSERT_EQ(memblock_add(0, 0x2000), 0);
	// With two pages of memory, the first request takes page 1. Only page 0 is left for the
	// second, and 0 is the failure value.
	EXPECT_EQ(memblock_phys_alloc_range(0x1000, 0x1000, 0, 0), 0x1000u);
	EXPECT_EQ(memblock_phys_alloc_range(0x1000, 0x1000, 0, 0), 0u) << "page 0 stays";
}

TEST_F(Memblock, AllocatorSkipsReservationsAndObeysTheLimit)
{
	ASSERT_EQ(memblock_add(0, 0x100000), 0);
	ASSERT_EQ(memblock_reserve(0xf0000, 0x10000), 0);
	// The top 0x10000 bytes are reserved, so the highest free block ends at 0xf0000.
	EXPECT_EQ(memblock_phys_alloc_range(0x10000, 0x10000, 0, 0), 0xe0000u);
	memblock_limit_set(0x80000);
	// An end argument of 0 follows the current limit: 0x80000 - 0x10000 = 0x70000.
	EXPECT_EQ(memblock_phys_alloc_range(0x10000, 0x10000, 0, 0), 0x70000u);
	EXPECT_EQ(memblock_find_in_range(0, 0, 0x100000, 0x1000), 0u) << "too big for the limit";
	memblock.bottom_up = true;
	// The search begins above the first page, and 0x1000 rounded up to the 0x4000 alignment gives
	// 0x4000.
	EXPECT_EQ(memblock_phys_alloc_range(0x3000, 0x4000, 0, 0), 0x4000u)
	    << "bottom-up: the lowest aligned fit above the first page";
}

TEST_F(Memblock, AllocTryNidZeroesAndRetriesBelowTheMinimum)
{
	alignas(4096) static u8 ram[0x10000];
	uintptr_t saved = host_linear_offset;
	// Maps physical 0x100000 to ram[0], so the allocator's zeroing lands in the buffer.
	host_linear_offset = reinterpret_cast<uintptr_t>(ram) - 0x100000;
	// A non-zero fill makes it visible which bytes were cleared.
	memset(ram, 0xa5, sizeof(ram));
	ASSERT_EQ(memblock_add(0x100000, sizeof(ram)), 0);
	void *p =
	    memblock_alloc_try_nid(0x100, 0x100, 0x200000, ALLOC_LIMIT_ACCESSIBLE, NUMA_NO_NODE);
	ASSERT_NE(p, nullptr) << "nothing above the minimum: retried from 0";
	// Memory ends at 0x110000, below the requested minimum of 0x200000; the retry takes the top
	// 0x100 bytes, at 0x10ff00.
	EXPECT_EQ(__pa(p), 0x10ff00u);
	EXPECT_EQ(static_cast<u8 *>(p)[0], 0);
	EXPECT_EQ(static_cast<u8 *>(p)[0xff], 0);
	EXPECT_EQ(ram[0xfeff], 0xa5) << "only the block is zeroed";
	// The block starts at 0x10ff00, so 0x80 of its bytes lie below 0x10ff80.
	EXPECT_EQ(memblock_kernel_reserved_below(0x10ff80), 0x80u);
	// 1 MB can't come from 64 KB of memory, and this variant stops instead of returning null. The
	// death test runs in a child process, so the state here is unchanged.
	EXPECT_DEATH(memblock_alloc_must(0x100000, 0x1000, "memblock_test"), "");
	host_linear_offset = saved;
}

TEST_F(Memblock, FreeRemovesTheReservation)
{
	ASSERT_EQ(memblock_add(0, 0x10000), 0);
	ASSERT_EQ(memblock_reserve(0x2000, 0x4000), 0);
	// Freeing the second page of a four-page reservation leaves one page before the hole and two
	// after it.
	ASSERT_EQ(memblock_phys_free(0x3000, 0x1000), 0);
	EXPECT_EQ(regions(memblock.reserved),
		  (std::vector<range>{{0x2000, 0x1000, 0}, {0x4000, 0x2000, 0}}));
	EXPECT_FALSE(memblock_range_overlaps_reserved(0x3000, 0x1000));
	// The two bytes are 0x3fff, which is free, and 0x4000, which is reserved; one shared byte is
	// enough.
	EXPECT_TRUE(memblock_range_overlaps_reserved(0x3fff, 2));
	// The freed range may be wider than what is reserved; the parts without a reservation are no
	// error.
	ASSERT_EQ(memblock_phys_free(0, 0x10000), 0);
	EXPECT_EQ(memblock.reserved.cnt, 0u);
	EXPECT_EQ(memblock.reserved.total_size, 0u);
}

TEST_F(Memblock, MemoryLimitKeepsTheFirstBytes)
{
	ASSERT_EQ(memblock_add(0, 24u << 20), 0);
	ASSERT_EQ(memblock_add(0x10000000, 64u << 20), 0);
	ASSERT_EQ(memblock_reserve(0x10800000, 0x1000), 0);
	// The limit counts bytes of memory, not addresses: 24 MB come from the first region and 6 MB
	// from the second, so the cut falls at 0x10600000, below the reservation.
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
	// Region ends are exclusive: 0x10ffffff is the last byte inside, and 0x11000000 is already
	// outside.
	EXPECT_TRUE(memblock_addr_in_memory(0x10ffffff));
	EXPECT_FALSE(memblock_addr_in_memory(0x1000000));
	EXPECT_FALSE(memblock_addr_in_memory(0x11000000));
	EXPECT_TRUE(memblock_range_in_memory(0x10000000, 0x1000000));
	EXPECT_FALSE(memblock_range_in_memory(0xfff000, 0x2000)) << "crosses into the hole";
}

TEST_F(Memblock, The129thRegionDoublesTheTable)
{
	// Real backing is needed because the doubled table is placed in this memory and written
	// through the linear map.
	alignas(4096) static u8 ram[130 * 0x2000];
	back_memory(ram);
	memblock_allow_resize();
	memblock_debug = true;
	printk_capture cap;
	// Each region is followed by a gap of 0x1000, so none merge and every add uses up one entry.
	for (unsigned i = 0; i < REGION_TABLE_INITIAL_SIZE; i++)
		ASSERT_EQ(memblock_add(i * 0x2000, 0x1000), 0);
	cap.clear();
	memblock_debug = false;
	EXPECT_EQ(memblock.memory.max, unsigned(REGION_TABLE_INITIAL_SIZE));
	memblock_debug = true;
	ASSERT_EQ(memblock_add(REGION_TABLE_INITIAL_SIZE * 0x2000, 0x1000), 0);
	memblock_debug = false;
	EXPECT_EQ(memblock.memory.max, 256u);
	EXPECT_EQ(memblock.memory.cnt, 129u);
	EXPECT_TRUE(cap.contains("memblock: memory is doubled to 256 at ["));
	size_t first = cap.text().find("is doubled");
	EXPECT_EQ(cap.text().find("is doubled", first + 1), std::string::npos) << "one doubling";
	/* The new array is a kernel reservation inside memory; the regions survived. */
	ASSERT_EQ(memblock.reserved.cnt, 1u);
	EXPECT_EQ(memblock.reserved.regions[0].flags, u32(REGION_RESERVED_KERNEL));
	EXPECT_EQ(memblock.reserved.regions[0].size, 4096u);
	// The table pointer now leads into the reserved block, no longer to the initial array.
	EXPECT_EQ(__va(memblock.reserved.regions[0].base), memblock.memory.regions);
	for (unsigned i = 0; i < 129; i++)
		ASSERT_EQ(memblock.memory.regions[i].base, i * 0x2000u);
}

TEST_F(Memblock, DoublingWithoutRoomFails)
{
	// Growth is allowed, but no memory was added, so the new array has nowhere to go and the call
	// returns -ENOMEM.
	memblock_allow_resize();
	printk_capture cap;
	for (unsigned i = 0; i < REGION_TABLE_INITIAL_SIZE; i++)
		ASSERT_EQ(memblock_reserve(i * 0x2000, 0x1000), 0);
	EXPECT_EQ(memblock_reserve(REGION_TABLE_INITIAL_SIZE * 0x2000, 0x1000), -ENOMEM)
	    << "no memory to put a new array in";
	EXPECT_TRUE(
	    cap.contains("memblock: Failed to double reserved array from 128 to 256 entries !"));
	// The failed attempt leaves the existing 128 entries as they were.
	EXPECT_EQ(memblock.reserved.cnt, unsigned(REGION_TABLE_INITIAL_SIZE));
}

TEST_F(Memblock, ReserveMemOption)
{
	ASSERT_EQ(memblock_add(0, 24u << 20), 0);
	printk_capture cap;
	// The order matters: the first case records "x", which the later duplicate case relies on.
	struct {
		const char *value;
		int err;
		const char *message;
	} cases[] = {
	    {"4096:0:x", 0, nullptr},
	    {"100:4096:y", -EINVAL,
	     "reserve_mem: size and align must be multiples of the page size"},
	    {"4096:4096", -EINVAL, "reserve_mem: empty or malformed parameter"},
	    {"4096:4096:   ", -EINVAL, "reserve_mem: empty or malformed parameter"},
	    {"4096:4096:sixteen-letters!", -EINVAL, "reserve_mem: empty or malformed parameter"},
	    {"4096:4096:x", -EBUSY, "reserve_mem: name \"x\" was already used"},
	    {"1G:0:big", -ENOMEM, "reserve_mem: memblock allocation failed"},
	};
	for (const auto &c : cases) {
		cap.clear();
		EXPECT_EQ(reserve_mem_option(c.value), c.err) << c.value;
		if (c.message)
			EXPECT_TRUE(cap.contains(c.message)) << c.value << ": " << cap.text();
	}
	phys_addr_t start = 0, size = 0;
	ASSERT_TRUE(reserve_mem_lookup("x", &start, &size));
	EXPECT_EQ(size, 4096u);
	EXPECT_EQ(start % 4096, 0u);
	EXPECT_TRUE(memblock_range_overlaps_reserved(start, size));
	EXPECT_FALSE(reserve_mem_lookup("y", &start, &size));

	// Starts at 1 because "x" already holds a slot, so the loop fills the table exactly.
	for (int i = 1; i < RESERVE_MEM_MAX_ENTRIES; i++)
		ASSERT_EQ(reserve_mem_option(("4096:0:n" + std::to_string(i)).c_str()), 0);
	cap.clear();
	// The value is well formed and the name is new, so -EBUSY can only come from the full table.
	EXPECT_EQ(reserve_mem_option("4096:0:last"), -EBUSY);
	EXPECT_TRUE(cap.contains("reserve_mem: no more room for reserved memory"));
}

TEST_F(Memblock, MirroredRequestsFallBackToPlainMemory)
{
	ASSERT_EQ(memblock_add(0, 0x100000), 0);
	ASSERT_EQ(memblock_memory_flag_set(0, 0x10000, REGION_MIRROR), 0);
	ASSERT_EQ(kernelcore_option("mirror"), 0);
	printk_capture cap;
	// The mirror covers 0-0x10000, so its highest page is 0xf000, although plain memory reaches
	// higher.
	EXPECT_EQ(memblock_phys_alloc_range(0x1000, 0x1000, 0, 0), 0xf000u)
	    << "mirrored memory first";
	// 0x20000 bytes exceed the whole mirror; the fallback takes the top of plain memory, 0x100000
	// - 0x20000.
	EXPECT_EQ(memblock_phys_alloc_range(0x20000, 0x1000, 0, 0), 0xe0000u)
	    << "too big for the mirror: plain memory";
	EXPECT_TRUE(cap.contains("Could not allocate ")) << cap.text();
	EXPECT_TRUE(cap.contains(" bytes of mirrored memory")) << cap.text();
}

TEST_F(Memblock, MovableZoneFromTheOptions)
{
	ASSERT_EQ(memblock_add(0, 24u << 20), 0);
	ASSERT_EQ(memblock_add(0x10000000, 64u << 20), 0);
	// The page just past the second region: 0x10000000 plus 64 MB is 0x14000000.
	unsigned long max_pfn = 0x14000;
	EXPECT_EQ(movable_zone_start_pfn(max_pfn), 0u) << "no option: no Movable zone";
	ASSERT_EQ(movablecore_option("32M"), 0);
	// 32 MB is 0x2000 pages, counted down from 0x14000.
	EXPECT_EQ(movable_zone_start_pfn(max_pfn), 0x12000u);
	// Drops the previous request, so each option is measured alone.
	reserve_mem_reset();
	ASSERT_EQ(kernelcore_option("72M"), 0);
	// Memory totals 88 MB; 72 MB for the kernel leaves 16 MB, or 0x1000 pages, at the top.
	EXPECT_EQ(movable_zone_start_pfn(max_pfn), 0x13000u) << "16 MB left movable";
	reserve_mem_reset();
	ASSERT_EQ(movablecore_option("50%"), 0);
	// Half of 88 MB is 0x2c00 pages, and 0x14000 - 0x2c00 = 0x11400.
	EXPECT_EQ(movable_zone_start_pfn(max_pfn), 0x11400u) << "44 MB from the top";
}

TEST_F(Memblock, FullTableStops)
{
	// Resizing is not enabled in this test, so the add after the table is full stops instead of
	// doubling it.
	for (unsigned i = 0; i < REGION_TABLE_INITIAL_SIZE; i++)
		ASSERT_EQ(memblock_add(i * 0x2000, 0x1000), 0);
	EXPECT_EQ(memblock.memory.cnt, unsigned(REGION_TABLE_INITIAL_SIZE));
	EXPECT_DEATH((void)memblock_add(REGION_TABLE_INITIAL_SIZE * 0x2000, 0x1000), "");
}

} // namespace
