/*
 * Reserved memory over fixtures, on early memory blocks whose first
 * megabyte is host memory: the console's three regions, a size of the
 * wrong width, an overlap, a fixed region whose reservation fails, more
 * failing ones than the static record holds, pools beside the loader's
 * reservation block, and devices assigned regions by test handlers.
 */
#include <asm/linear_map.h>
#include <norva/device.h>
#include <norva/memblock.h>
#include <norva/of_reserved_mem.h>

#include <string>

#include "../../lib/printk_capture.h"
#include "../../lib/test_errno.h"
#include "fdt_blob_test.h"
#include "of_test_tree.h"

/* After the host library headers: it defines the start-up section marks. */
#include <norva/of_fdt.h>

namespace
{

// Boots fresh memblock and reserved-memory state for each test from a named fixture or a blob
// built in place, runs the early scan and the recording pass, then checks the table, the log and
// the reservations. The linear map is pointed at a host buffer, so early allocations have real
// storage behind them. The handlers add to these counters, which outlive a single test, so a test
// that reads one sets it to zero first.
int attaches, detaches, setups;

// Asks for 1 MiB alignment (0x100000); the failure test checks the result as base % 0x100000 == 0.
int pool_alignment(int, phys_addr_t *align)
{
	if (align)
		*align = 0x100000;
	return 0;
}
int setup_ok(int, reserved_mem *)
{
	return 0;
}
int attach(reserved_mem *, device *)
{
	attaches++;
	return 0;
}
void detach(reserved_mem *, device *)
{
	detaches++;
}

// Counts its calls so that a test can prove setup never ran for a region whose reservation failed.
int setup_counted(int, reserved_mem *)
{
	setups++;
	return 0;
}

// Only this table supplies an alignment callback, so a pool_ops region can be told from a
// bounce_ops one by where it lands.
const reserved_mem_callbacks pool_ops = {pool_alignment, nullptr, setup_ok, attach, detach};
const reserved_mem_callbacks bounce_ops = {nullptr, nullptr, setup_ok, attach, detach};
const reserved_mem_callbacks counted_ops = {nullptr, nullptr, setup_counted, nullptr, nullptr};
const of_match_entry test_handlers[] = {{"", "", "test,pool", &pool_ops},
					{"", "", "test,bounce", &bounce_ops},
					{"", "", "test,counted", &counted_ops},
					{}};

struct ReservedMemory : ::testing::Test {
	// 131072 words of 8 bytes make the 1 MiB that start() also sets as the allocation limit; the
	// two must stay equal.
	std::vector<u64> ram = std::vector<u64>(0x100000 / 8);
	// Read when the fixture is constructed, before start() overwrites the global, so TearDown()
	// can put it back.
	uintptr_t saved_offset = host_linear_offset;
	std::vector<u64> blob;

	void boot(const char *fixture)
	{
		blob = fixture_blob(fixture);
		start();
	}
	/* A blob the test built. */
	void boot(const void *built)
	{
		size_t size = fdt_totalsize(built);
		// Rounds up to whole words, so a 13-byte blob takes (13 + 7) / 8 = 2; u64 storage also
		// keeps the copy 8-byte aligned.
		blob.assign((size + 7) / 8, 0);
		memcpy(blob.data(), built, size);
		start();
	}
	void start()
	{
		// Makes physical address 0 correspond to the first byte of ram.
		host_linear_offset = reinterpret_cast<uintptr_t>(ram.data());
		memblock_reset();
		rmem_reset();
		reserved_mem_handlers = test_handlers;
		// Two banks with a gap: 0 to 0x017fffff and 0x10000000 to 0x13ffffff. Only the first
		// megabyte of the first has host storage.
		ASSERT_EQ(memblock_add(0, 0x01800000), 0);
		ASSERT_EQ(memblock_add(0x10000000, 0x04000000), 0);
		ASSERT_EQ(memblock_reserve(0, 0x2000), 0); /* the kernel */
		// Keeps early allocations inside ram; above this limit an address would have no host
		// memory behind it.
		memblock_limit_set(0x100000);
		ASSERT_TRUE(early_fdt_verify(blob.data(), 0x00f00000));
	}
	void TearDown() override
	{
		// Cleared before the fixture, and the blob vector with it, is destroyed.
		boot_fdt = nullptr;
		rmem_reset();
		memblock_reset();
		host_linear_offset = saved_offset;
	}
	// Lists the names in table order, so comparing the result checks the order as well as the
	// content.
	std::vector<std::string> names()
	{
		std::vector<std::string> n;
		for (unsigned i = 0; i < reserved_mem_used; i++)
			n.push_back(reserved_mem_table[i].name);
		return n;
	}
};

TEST_F(ReservedMemory, ConsoleRegionsSorted)
{
	boot("console");
	printk_capture cap;
	ASSERT_EQ(rmem_scan_early(), 0);
	EXPECT_EQ(reserved_mem_capacity, 3u);
	rmem_record_fixed_regions();
	EXPECT_EQ(names(),
		  (std::vector<std::string>{"efb@8000000", "usb-bounce@13c00000", "usb-dma"}));
	EXPECT_NE(reserved_mem_table, nullptr);
	const reserved_mem &dma = reserved_mem_table[2];
	EXPECT_GE(dma.base, 0x10000000u);
	// The allocator picks the base, so the test only requires the region to lie within the second
	// bank.
	EXPECT_LE(dma.base + dma.size, 0x14000000u);
	EXPECT_EQ(dma.size, 0x80000u);
	// The printed end is the last byte: 0x082fffff - 0x08000000 + 1 = 0x300000, which is 3072 KiB.
	// This region lies in neither memory bank.
	EXPECT_TRUE(cap.contains("OF: reserved mem: 0x08000000..0x082fffff (3072 KiB) nomap "
				 "non-reusable efb@8000000\n"));
	EXPECT_TRUE(cap.contains("OF: reserved mem: 0x13c00000..0x13dfffff (2048 KiB) map "
				 "non-reusable usb-bounce@13c00000\n"));
	EXPECT_TRUE(cap.contains("(512 KiB) nomap non-reusable usb-dma\n"));
	EXPECT_FALSE(cap.contains("OVERLAP"));
	EXPECT_TRUE(memblock_range_overlaps_reserved(0x13c00000, 0x200000));
}

TEST_F(ReservedMemory, NoNodeIsReported)
{
	boot("lookups");
	printk_capture cap;
	EXPECT_EQ(rmem_scan_early(), -ENODEV);
	// Recording after a failed scan must still be harmless and leave the table empty.
	rmem_record_fixed_regions();
	EXPECT_TRUE(
	    cap.contains("OF: reserved mem: Reserved memory: No reserved-memory node in the DT\n"));
	EXPECT_EQ(reserved_mem_used, 0u);
}

TEST_F(ReservedMemory, FaultsAreReportedAndAFailedRegionIsNotHandedOut)
{
	boot("reserved");
	printk_capture cap;
	ASSERT_EQ(rmem_scan_early(), 0);
	EXPECT_TRUE(cap.contains("OF: reserved mem: invalid size property in 'wide-size' node.\n"));
	// start() has already reserved 0 to 0x1fff, so a region at base 0 collides with it.
	EXPECT_TRUE(cap.contains("OF: reserved mem: Reserved memory: failed to reserve memory for "
				 "node 'taken@0': base 0x00000000, size 0 MiB\n"));
	EXPECT_EQ(reserved_mem_capacity, 5u) << "the failed region still counts";
	rmem_record_fixed_regions();

	EXPECT_EQ(names(), (std::vector<std::string>{"efb@8000000", "usb-bounce@13c00000",
						     "overlap@13d00000", "usb-dma"}));
	// The second region starts inside the first and both end at 0x13e00000. This message prints
	// the end exclusive, unlike the per-region lines, and both regions stay in the table.
	EXPECT_TRUE(cap.contains("OF: reserved mem: OVERLAP DETECTED!\nusb-bounce@13c00000 "
				 "(0x13c00000--0x13e00000) overlaps with overlap@13d00000 "
				 "(0x13d00000--0x13e00000)\n"));
	EXPECT_TRUE(cap.contains("initialized node usb-dma, compatible id test,pool\n"));
	const reserved_mem &dma = reserved_mem_table[3];
	EXPECT_EQ(dma.base % 0x100000, 0u) << "aligned as its handler asks";
	EXPECT_EQ(dma.ops, &pool_ops);

	test_tree t(blob.data());
	// The failed region has a node in the tree but no table entry, so the lookup must give null
	// rather than memory that was never reserved.
	EXPECT_EQ(reserved_mem_by_node(t.path("/reserved-memory/taken@0")), nullptr);
	EXPECT_EQ(reserved_mem_by_node(t.path("/reserved-memory/off@12000000")), nullptr);
}

/*
 * More failing fixed regions than the static record holds: none is handed
 * out. The larger record comes from early memory clear of the regions still
 * to be reserved, here one at the top of what may be allocated.
 */
TEST_F(ReservedMemory, EveryFailedRegionStaysOutOfTheSecondPass)
{
	::blob b;
	b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1});
	b.begin("reserved-memory").cells("#address-cells", {1}).cells("#size-cells", {1});
	b.raw("ranges", nullptr, 0);
	// One node more than the static record holds, so the scan has to move to a larger one.
	for (int i = 0; i < RESERVED_MEM_STATIC_TABLE + 1; i++) {
		std::string name = "taken@" + std::to_string(i);
		b.begin(name.c_str()).str("compatible", "test,counted").raw("no-map", nullptr, 0);
		// 0x1000 to 0x1fff lies within the range start() reserved for the kernel, so every one of
		// these fails.
		b.cells("reg", {0x1000, 0x1000}).end();
	}
	// Ends at 0xff000 + 0x1000 = 0x100000, exactly the allocation limit, where a larger record
	// placed too early could land on it.
	b.begin("top@ff000").raw("no-map", nullptr, 0).cells("reg", {0xff000, 0x1000}).end();
	b.end().end();
	boot(b.finish());
	printk_capture cap;
	setups = 0;
	ASSERT_EQ(rmem_scan_early(), 0);
	// The failing nodes number the static size plus one, and the region at the top adds one more.
	EXPECT_EQ(reserved_mem_capacity, RESERVED_MEM_STATIC_TABLE + 2u);
	rmem_record_fixed_regions();
	EXPECT_EQ(setups, 0) << "no failed region initialised";
	EXPECT_EQ(names(), std::vector<std::string>{"top@ff000"});
	EXPECT_FALSE(cap.contains("not recorded as failed")) << cap.text();
	// A node of this name exists only while RESERVED_MEM_STATIC_TABLE is at least 64.
	EXPECT_TRUE(cap.contains("failed to reserve memory for node 'taken@64'"));
}

/*
 * Pools whose ranges meet the loader's reservation block: one that fits
 * only on the block fails, one with room beside it goes there.
 */
TEST_F(ReservedMemory, AllocatedRegionsKeepOffTheReservationBlock)
{
	::blob b;
	// The zero pair ends the reservation block.
	b.rsv(0x12000000, 0x100000).rsv(0, 0);
	b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1});
	b.begin("reserved-memory").cells("#address-cells", {1}).cells("#size-cells", {1});
	b.raw("ranges", nullptr, 0);
	b.begin("loader-pool").str("compatible", "test,bounce").cells("size", {0x100000});
	// The window is exactly the reserved 1 MiB, so a 1 MiB pool has no room in it.
	b.cells("alloc-ranges", {0x12000000, 0x100000}).end();
	b.begin("wide-pool").str("compatible", "test,bounce").cells("size", {0x100000});
	// The window runs to 0x121fffff; with its lower half reserved, 0x12100000 is the only base
	// where 1 MiB fits.
	b.cells("alloc-ranges", {0x12000000, 0x200000}).end();
	b.end().end();
	boot(b.finish());
	printk_capture cap;
	// Stands in for the separate scan and recording calls of the other tests: the table is filled
	// when it returns.
	early_fdt_reserve_regions();
	EXPECT_TRUE(cap.contains(
	    "OF: reserved mem: failed to allocate memory for node 'loader-pool': size 1 MiB\n"))
	    << cap.text();
	ASSERT_EQ(reserved_mem_used, 1u);
	EXPECT_STREQ(reserved_mem_table[0].name, "wide-pool");
	EXPECT_EQ(reserved_mem_table[0].base, 0x12100000u);
	EXPECT_TRUE(memblock_range_overlaps_reserved(0x12000000, 0x100000));
	EXPECT_TRUE(memblock_range_overlaps_reserved(0x12100000, 0x100000));
}

TEST_F(ReservedMemory, DevicesGetAndDropTheirRegions)
{
	boot("reserved");
	ASSERT_EQ(rmem_scan_early(), 0);
	rmem_record_fixed_regions();
	test_tree t(blob.data());
	printk_capture cap;
	attaches = detaches = 0;
	device usb = {}, other = {};
	usb.object.name = "usb";
	of_node *usb_node = t.path("/usb@d040000");
	EXPECT_EQ(of_reserved_mem_device_init_by_idx(&usb, usb_node, 0), 0);
	EXPECT_EQ(of_reserved_mem_device_init_by_idx(&usb, usb_node, 1), 0);
	EXPECT_EQ(of_reserved_mem_device_init_by_idx(&usb, usb_node, 2), -ENODEV);
	EXPECT_EQ(of_reserved_mem_device_init_by_idx(nullptr, usb_node, 0), -EINVAL);
	// Only the two successful calls reached the handler; the index past the end and the null
	// device did not.
	EXPECT_EQ(attaches, 2);
	EXPECT_TRUE(cap.contains("usb: assigned reserved memory node usb-dma\n"));
	EXPECT_EQ(of_reserved_mem_device_init_by_idx(&other, t.path("/other"), 0), 0)
	    << "a disabled region: nothing to do";
	EXPECT_EQ(attaches, 2);
	of_reserved_mem_device_detach(&other);
	EXPECT_EQ(detaches, 0);
	of_reserved_mem_device_detach(&usb);
	// One detach call drops both regions assigned to the device.
	EXPECT_EQ(detaches, 2);
	// The assignments are gone after the first detach, so a repeated call must not reach the
	// handler again.
	of_reserved_mem_device_detach(&usb);
	EXPECT_EQ(detaches, 2);
}

} // namespace
