/*
 * Streaming mappings over the hosted layer's record of cache-block
 * operations: the maintenance each direction and attribute gives, the
 * reach checks with their one warning, scatter lists failing part way,
 * and the mask rules.
 */
#include "../../lib/test_errno.h"

#include <string>

#include <gtest/gtest.h>

#include <asm/host_dcache.h>
#include <asm/setup.h>
#include <norva/device.h>
#include <norva/dma-mapping.h>
#include <norva/mm.h>
#include <norva/scatterlist.h>

#include "../../lib/printk_capture.h"

namespace
{

// Drives the mapping calls on a made-up device and compares the cache operations they log with the
// expected string. The fixture swaps in its own page records and memory size, so page frames and
// mask limits are known numbers, and puts the real ones back afterwards. Each check reads the log
// through ops(), which also empties it, so a string covers just the calls since the previous read.
// Logged addresses are kernel addresses, this base plus the physical address.
constexpr unsigned long linear = 0xc0000000;

/* Page records up to physical 16 MB and one beyond. */
page page_records[0x1001];

// Starts each test with a non-coherent device, no offset, a full 32-bit mask and an empty log.
struct Mapping : ::testing::Test {
	device dev = {};
	// The device only points at its streaming mask, so tests change the device's reach by
	// assigning to this member.
	u64 mask = 0xffffffff;
	page *pages = page_records;
	page *saved_map = nullptr;
	unsigned long saved_max = 0;
	void SetUp() override
	{
		dev.dma_mask = &mask;
		dev.coherent_dma_mask = mask;
		saved_map = mem_map;
		saved_max = max_pfn;
		// Page frame numbers are counted from mem_map, so pages[n] is frame n and lies at physical
		// n * 0x1000.
		mem_map = pages;
		max_pfn = 0x14000000 >> 12; /* the end of MEM2 */
		host_dcache_log().clear();
	}
	void TearDown() override
	{
		mem_map = saved_map;
		max_pfn = saved_max;
	}
	// The text is taken before the log is cleared, so calling this and ignoring the result is a
	// way to discard operations.
	std::string ops()
	{
		std::string s = host_dcache_ops();
		host_dcache_log().clear();
		return s;
	}
};

TEST_F(Mapping, MaintenanceByDirectionAndAttribute)
{
	// The strings hold one letter for each 32-byte block, then a y. 64 bytes at 0x1000 are two
	// blocks; 100 bytes at 0x1008 end at 0x106b and so touch four, the first and last only in
	// part, which changes the letter from i to f.
	struct {
		const char *what;
		phys_addr_t pa;
		size_t size;
		dma_direction dir;
		unsigned long attrs;
		const char *map_ops, *unmap_ops;
	} rows[] = {
	    {"aligned receive", 0x1000, 64, DMA_DIR_FROM_DEVICE, 0, "iiy", "iiy"},
	    {"receive 8 into a block", 0x1008, 100, DMA_DIR_FROM_DEVICE, 0, "ffffy", "ffffy"},
	    {"transmit", 0x1000, 64, DMA_DIR_TO_DEVICE, 0, "ssy", "ssy"},
	    {"no CPU sync", 0x1000, 64, DMA_DIR_FROM_DEVICE, DMA_ATTR_NO_CPU_SYNC, "", ""},
	};
	for (auto &r : rows) {
		dma_addr_t bus = dma_map_phys_attrs(&dev, r.pa, r.size, r.dir, r.attrs);
		// With no offset the bus address is the physical one.
		EXPECT_EQ(bus, r.pa) << r.what;
		EXPECT_EQ(ops(), r.map_ops) << r.what;
		dma_unmap_phys_attrs(&dev, bus, r.size, r.dir, r.attrs);
		EXPECT_EQ(ops(), r.unmap_ops) << r.what;
	}
	/* The sync calls maintain whatever the map was told. */
	__dma_sync_single_for_cpu(&dev, 0x1000, 64, DMA_DIR_FROM_DEVICE);
	EXPECT_EQ(ops(), "iiy");
	__dma_sync_single_for_device(&dev, 0x1000, 64, DMA_DIR_TO_DEVICE);
	EXPECT_EQ(ops(), "ssy");

	/* The offset moves the bus address, not the blocks maintained. */
	dev.dma_offset = 0x100000;
	EXPECT_EQ(dma_map_phys_attrs(&dev, 0x1000, 32, DMA_DIR_TO_DEVICE, 0), 0x101000u);
	EXPECT_EQ(host_dcache_log().at(0).second, linear + 0x1000);
	dma_unmap_phys_attrs(&dev, 0x101000, 32, DMA_DIR_FROM_DEVICE, 0);
	// Entry 2 is the unmap's first: the map logged one block and a y as entries 0 and 1, and the
	// log was not emptied in between.
	EXPECT_EQ(host_dcache_log().at(2).second, linear + 0x1000) << "back to physical";
	dev.dma_offset = 0;
	// Drops the operations just examined by position, so they do not show up in the next string.
	ops();

	/* A coherent device has nothing maintained; a peer's registers neither. */
	dev_flag_set(&dev, DEV_FLAG_DMA_COHERENT);
	EXPECT_EQ(dma_map_phys_attrs(&dev, 0x1000, 64, DMA_DIR_BOTH, DMA_ATTR_COHERENT_ONLY),
		  0x1000u);
	__dma_sync_single_for_cpu(&dev, 0x1000, 64, DMA_DIR_BOTH);
	EXPECT_EQ(ops(), "");
	dev_flag_clear(&dev, DEV_FLAG_DMA_COHERENT);
	// The same call as before on a device that is no longer coherent: it is refused before any
	// reach check or cache work.
	EXPECT_EQ(dma_map_phys_attrs(&dev, 0x1000, 64, DMA_DIR_BOTH, DMA_ATTR_COHERENT_ONLY),
		  DMA_MAPPING_FAILED);
	EXPECT_EQ(dma_map_phys_attrs(&dev, 0x1000, 64, DMA_DIR_BOTH, DMA_ATTR_NOT_RAM), 0x1000u);
	EXPECT_EQ(dma_map_page_attrs(&dev, &pages[1], 0, 64, DMA_DIR_BOTH, DMA_ATTR_NOT_RAM),
		  DMA_MAPPING_FAILED);
	dma_unmap_page_attrs(&dev, 0x1000, 64, DMA_DIR_BOTH, DMA_ATTR_NOT_RAM);
	// One read covers the refused maps, the accepted non-RAM map and the non-RAM unmap; none may
	// have touched the cache.
	EXPECT_EQ(ops(), "");
	// Frame 2 plus offset 0x20 is 0x2020, and 32 aligned bytes are a single block.
	EXPECT_EQ(dma_map_page_attrs(&dev, &pages[2], 0x20, 32, DMA_DIR_TO_DEVICE, 0), 0x2020u);
	EXPECT_EQ(ops(), "sy");
}

// The warning text is expected here, so no earlier map in the same process may have failed its
// reach check. The refusals in the test above return before that check and leave the report
// unused.
TEST_F(Mapping, ReachAndTheOverflowWarning)
{
	mask = 0x00ffffff;
	printk_capture cap;
	// 0x00ffffc0 + 0x40 - 1 is 0x00ffffff, equal to the mask.
	EXPECT_EQ(dma_map_phys_attrs(&dev, 0x00ffffc0, 0x40, DMA_DIR_TO_DEVICE, 0), 0x00ffffc0u)
	    << "the last byte on the mask";
	ops();
	EXPECT_EQ(dma_map_phys_attrs(&dev, 0x00ffffc0, 0x41, DMA_DIR_TO_DEVICE, 0),
		  DMA_MAPPING_FAILED)
	    << "one byte beyond";
	EXPECT_EQ(ops(), "") << "nothing maintained for a failed map";
	// The size is printed in decimal, so 0x41 appears as 65.
	EXPECT_NE(cap.text().find("DMA addr 0x00ffffc0+65 overflow (mask ffffff, bus limit 0)"),
		  std::string::npos)
	    << cap.text();
	// An unchanged length after a second identical failure shows that nothing more was printed.
	size_t once = cap.text().size();
	EXPECT_EQ(dma_map_phys_attrs(&dev, 0x00ffffc0, 0x41, DMA_DIR_TO_DEVICE, 0),
		  DMA_MAPPING_FAILED);
	EXPECT_EQ(cap.text().size(), once) << "reported once per boot";

	mask = 0xffffffff;
	dev.bus_dma_limit = 0x0fffffff;
	// The full mask would allow this address; the bus limit, one byte below it, does not.
	EXPECT_EQ(dma_map_phys_attrs(&dev, 0x10000000, 16, DMA_DIR_TO_DEVICE, 0),
		  DMA_MAPPING_FAILED)
	    << "the bus limit binds too";
	dev.bus_dma_limit = 0;
	// The last byte is 0x10000000f in 64 bits. Cut to 32 bits it would be 0xf and look reachable.
	EXPECT_EQ(dma_map_phys_attrs(&dev, 0xfffffff0, 0x20, DMA_DIR_TO_DEVICE, 0),
		  DMA_MAPPING_FAILED)
	    << "a range running past the top";
	dev.dma_offset = 0x1000;
	// An address near the top is still accepted when the offset carries it to 0xffffe000, since
	// the range ends below the mask.
	EXPECT_EQ(dma_map_phys_attrs(&dev, 0xffffe000 - 0x1000, 16, DMA_DIR_TO_DEVICE, 0),
		  0xffffe000u);
	dev.dma_offset = 0;
}

TEST_F(Mapping, ScatterListFailingAtItsThirdEntry)
{
	mask = 0x00ffffff;
	scatterlist sg[4] = {};
	for (int i = 0; i < 4; i++)
		sg_set_page(&sg[i], &pages[i], 64, 0);
	sg_mark_end(&sg[3]);
	// This is the last of the 0x1001 records, there so that an entry can lie just past a 24-bit
	// mask.
	page *far = pages + 0x1000; /* page frame 0x1000: physical 16 MB, beyond the mask */
	sg_set_page(&sg[2], far, 64, 0);
	printk_capture cap;
	// Entry index 2 starts at 0x1000000, one above the mask, so two entries are already mapped
	// when the call fails.
	EXPECT_EQ(dma_map_sg_checked(&dev, sg, 4, DMA_DIR_FROM_DEVICE, 0), -EIO);
	EXPECT_EQ(ops(), "iiyiiy") << "entries 1 and 2 mapped, then unmapped without maintenance";
	// The same failure seen through the counting call, which has no way to return the error.
	EXPECT_EQ(dma_map_sg_count(&dev, sg, 4, DMA_DIR_FROM_DEVICE, 0), 0u);
	ops();

	sg_set_page(&sg[2], &pages[2], 64, 0);
	// The counts are the mapped one, 0 until the call fills it in, and the original one, 4.
	sg_table table = {sg, 0, 4};
	ASSERT_EQ(dma_map_sg_table(&dev, &table, DMA_DIR_TO_DEVICE, 0), 0);
	EXPECT_EQ(table.nents, 4u);
	EXPECT_EQ(sg[3].dma_address, 0x3000u);
	EXPECT_EQ(sg[3].dma_length, 64u);
	// Four entries of two blocks each, every entry closed by its own y.
	EXPECT_EQ(ops(), "ssyssyssyssy");
	dma_unmap_sg_list(&dev, sg, 4, DMA_DIR_TO_DEVICE, DMA_ATTR_NO_CPU_SYNC);
	EXPECT_EQ(ops(), "");
	// Only the first two of the four entries are asked for, so the count ends the walk before the
	// end mark does.
	__dma_sync_sg_for_cpu(&dev, sg, 2, DMA_DIR_FROM_DEVICE);
	EXPECT_EQ(ops(), "iiyiiy");

	dev_flag_set(&dev, DEV_FLAG_DMA_COHERENT);
	EXPECT_EQ(dma_map_sg_checked(&dev, sg, 4, DMA_DIR_BOTH, 0), 4);
	dev_flag_clear(&dev, DEV_FLAG_DMA_COHERENT);
	EXPECT_EQ(dma_map_sg_checked(&dev, sg, 4, DMA_DIR_BOTH, DMA_ATTR_COHERENT_ONLY), -EIO)
	    << "refused, and reported as an I/O error";
}

TEST_F(Mapping, Masks)
{
	// Memory ends at 0x13ffffff, so that mask just passes and one less fails. 0x1ffffffff passes
	// for its high bit and is stored cut to 32 bits.
	struct {
		u64 mask;
		int err;
		u64 stored;
	} rows[] = {
	    {~0ull, 0, 0xffffffff}, {0xffffffff, 0, 0xffffffff}, {0x13ffffff, 0, 0x13ffffff},
	    {0x13fffffe, -EIO, 0},  {0x00ffffff, -EIO, 0},       {0x1ffffffff, 0, 0xffffffff},
	};
	for (auto &r : rows) {
		// A value no row stores, so a refused mask can be seen to leave the old one untouched.
		mask = 0x12345678;
		EXPECT_EQ(dma_set_mask(&dev, r.mask), r.err) << std::hex << r.mask;
		EXPECT_EQ(mask, r.err ? 0x12345678 : r.stored) << std::hex << r.mask;
	}
	EXPECT_EQ(dma_set_coherent_mask(&dev, ~0ull), 0);
	EXPECT_EQ(dev.coherent_dma_mask, 0xffffffffu);
	EXPECT_EQ(dma_set_coherent_mask(&dev, 0x00ffffff), -EIO);
	EXPECT_EQ(dev.coherent_dma_mask, 0xffffffffu) << "unchanged";

	dev_flag_set(&dev, DEV_FLAG_DMA_COHERENT);
	ASSERT_EQ(dma_set_mask(&dev, ~0ull), 0);
	EXPECT_TRUE(dev_flag_test(&dev, DEV_FLAG_DMA_SKIP_SYNC));
	EXPECT_FALSE(__dma_need_sync(&dev, 0));
	dev_flag_clear(&dev, DEV_FLAG_DMA_COHERENT);
	// Clearing the coherence flag does not by itself update the skip flag; setting the mask again
	// does.
	ASSERT_EQ(dma_set_mask(&dev, ~0ull), 0);
	EXPECT_FALSE(dev_flag_test(&dev, DEV_FLAG_DMA_SKIP_SYNC));
	EXPECT_TRUE(__dma_need_sync(&dev, 0));

	EXPECT_EQ(dma_max_mapping_size_get(&dev), ~size_t(0));
	// Its mask pointer is null, so there is nowhere to store a streaming mask and no mapping size
	// to offer.
	device bare = {};
	EXPECT_EQ(dma_set_mask(&bare, ~0ull), -EIO) << "no mask storage";
	EXPECT_EQ(dma_max_mapping_size_get(&bare), 0u);
	EXPECT_TRUE(dma_can_mmap(&bare));
	EXPECT_EQ(dma_merge_boundary_get(&bare), 0u);
}

} // namespace
