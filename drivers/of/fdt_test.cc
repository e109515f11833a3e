/*
 * The early scans of the flattened tree, on blobs built here: verification
 * and the root's cell sizes, "/chosen" (command line, initial RAM image,
 * random seed), the memory nodes, the reservations and compatible matching.
 */
#include "../../lib/test_errno.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libfdt.h>

#include <asm/linear_map.h>
#include <asm/sections.h>
#include <asm/setup.h>
#include <norva/crc32.h>
#include <norva/initrd.h>
#include <norva/memblock.h>
#include <norva/of_fdt.h>

#include "../../lib/printk_capture.h"
#include "fdt_blob_test.h"
#include "of_test_tree.h"

namespace
{

/* The root with one address and one size cell. */
blob &root(blob &b)
{
	return b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1});
}

/* The root and a "/chosen" naming [start, end); the root is left open. */
blob &root_naming_initrd(blob &b, std::initializer_list<u32> start, std::initializer_list<u32> end)
{
	return root(b)
	    .begin("chosen")
	    .cells("norva,initrd-start", start)
	    .cells("norva,initrd-end", end)
	    .end();
}

struct EarlyScan : ::testing::Test {
	char cmdline[COMMAND_LINE_SIZE];
	void SetUp() override
	{
		early_scan_state_reset();
		memset(cmdline, 0, sizeof(cmdline));
	}
	void TearDown() override
	{
		memblock_reset();
		boot_fdt = nullptr;
	}
	void use(void *fdt) { ASSERT_TRUE(early_fdt_verify(fdt, 0x01700000)); }
};

TEST_F(EarlyScan, VerifyAndRootCells)
{
	blob b;
	b.begin("").cells("#address-cells", {2}).cells("#size-cells", {1}).end();
	void *fdt = b.finish();
	use(fdt);
	EXPECT_EQ(boot_fdt, fdt);
	EXPECT_EQ(boot_fdt_phys, 0x01700000u);
	EXPECT_EQ(fdt_root_addr_cells, 2u);
	EXPECT_EQ(fdt_root_size_cells, 1u);
	EXPECT_EQ(boot_fdt_crc, crc32_be(0xffffffff, fdt, fdt_totalsize(fdt)));

	std::vector<char> bad(b.buf);
	memset(bad.data(), 0, 4);
	EXPECT_FALSE(early_fdt_verify(bad.data(), 0));
	EXPECT_FALSE(early_fdt_verify(nullptr, 0));
	EXPECT_EQ(boot_fdt, fdt) << "a refused blob changes nothing";
}

TEST_F(EarlyScan, MissingCellSizesWarnAndDefaultToOne)
{
	blob b;
	b.begin("").end();
	printk_capture cap;
	use(b.finish());
	EXPECT_TRUE(cap.contains("No '#size-cells' in root node")) << cap.text();
	EXPECT_TRUE(cap.contains("No '#address-cells' in root node"));
	EXPECT_EQ(fdt_root_addr_cells, 1u);
	EXPECT_EQ(fdt_root_size_cells, 1u);
}

TEST_F(EarlyScan, ChosenCommandLineAndInitrd)
{
	blob b;
	root(b)
	    .begin("chosen")
	    .str("bootargs", "console=udbg quiet")
	    .cells("norva,initrd-start", {0x01200000})
	    .cells("norva,initrd-end", {0x01280000})
	    .end()
	    .end();
	use(b.finish());
	EXPECT_EQ(early_fdt_scan_chosen(cmdline), 0);
	EXPECT_GT(fdt_chosen_offset, 0);
	EXPECT_STREQ(cmdline, "console=udbg quiet");
	EXPECT_EQ(initrd_start, reinterpret_cast<unsigned long>(__va(0x01200000)))
	    << "linear-map addresses";
	EXPECT_EQ(initrd_end, reinterpret_cast<unsigned long>(__va(0x01280000)));
	EXPECT_EQ(phys_initrd_start, 0x01200000u);
	EXPECT_EQ(phys_initrd_size, 0x80000ul);
	EXPECT_EQ(initrd_below_start_ok, 1);
}

TEST_F(EarlyScan, InitrdBounds)
{
	struct {
		std::initializer_list<u32> start, end;
		bool recorded;
		unsigned long size;
	} cases[] = {
	    {{0x2000}, {0x1000}, false, 0},           /* start above end */
	    {{0x3000}, {0x3000}, true, 0},            /* empty is accepted */
	    {{0, 0x4000}, {0, 0x6000}, true, 0x2000}, /* two cells each */
	};
	for (const auto &c : cases) {
		SetUp();
		blob b;
		root_naming_initrd(b, c.start, c.end).end();
		use(b.finish());
		(void)early_fdt_scan_chosen(cmdline);
		EXPECT_EQ(initrd_below_start_ok, c.recorded ? 1 : 0);
		EXPECT_EQ(phys_initrd_size, c.size);
	}
}

TEST_F(EarlyScan, AnInitrdOutsideMemoryOrOverTheKernelImageIsDropped)
{
	/* The kernel image ends at physical 0x00400000 here. */
	struct linear_map_guard {
		uintptr_t saved = host_linear_offset;
		~linear_map_guard() { host_linear_offset = saved; }
	} guard;
	host_linear_offset = reinterpret_cast<uintptr_t>(_end) - 0x00400000;
	ASSERT_EQ(__pa(_end), 0x00400000u);

	struct {
		const char *why;
		std::initializer_list<u32> start, end;
		unsigned long size; /* what is kept; 0: dropped */
		const char *message;
	} cases[] = {
	    {"in memory, clear of the image", {0x01200000}, {0x01280000}, 0x80000, nullptr},
	    {"right after the image", {0x00400000}, {0x00401000}, 0x1000, nullptr},
	    {"over the image's end", {0x003ff000}, {0x00401000}, 0, "overlaps the kernel image"},
	    {"over the image's start", {0x00000000}, {0x00001000}, 0, "overlaps the kernel image"},
	    {"past the end of MEM1", {0x017ff000}, {0x01801000}, 0, "lies outside memory"},
	    {"in the hole between the banks", {0x02000000}, {0x02001000}, 0, "lies outside memory"},
	    {"in the firmware's top of MEM2", {0x13f80000}, {0x13f81000}, 0, "lies outside memory"},
	    {"above 4 GB", {1, 0x01200000}, {1, 0x01280000}, 0, "lies outside memory"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.why);
		SetUp();
		blob b;
		root_naming_initrd(b, c.start, c.end)
		    .begin("memory@0")
		    .str("device_type", "memory")
		    .cells("reg", {0x00000000, 0x01800000, 0x10000000, 0x03f00000})
		    .end()
		    .end();
		use(b.finish());
		printk_capture cap;
		(void)early_fdt_scan_chosen(cmdline);
		EXPECT_TRUE(early_fdt_scan_memory());
		EXPECT_EQ(phys_initrd_size, c.size);
		if (c.size) {
			EXPECT_EQ(initrd_end - initrd_start, c.size);
			EXPECT_EQ(cap.text(), "");
		} else {
			EXPECT_EQ(initrd_start, 0ul);
			EXPECT_EQ(initrd_end, 0ul);
			EXPECT_EQ(phys_initrd_start, 0u);
			EXPECT_TRUE(cap.contains(c.message)) << cap.text();
		}
	}
}

TEST_F(EarlyScan, LongBootargsAreCut)
{
	std::string longline(3000, 'x');
	blob b;
	root(b).begin("chosen@0").str("bootargs", longline.c_str()).end().end();
	use(b.finish());
	(void)early_fdt_scan_chosen(cmdline);
	EXPECT_EQ(strlen(cmdline), 2047u) << "found as /chosen@0, cut to 2047 and a terminator";
}

TEST_F(EarlyScan, NoChosen)
{
	blob b;
	root(b).end();
	use(b.finish());
	strcpy(cmdline, "");
	(void)early_fdt_scan_chosen(cmdline);
	EXPECT_EQ(fdt_chosen_offset, -1);
	EXPECT_STREQ(cmdline, "") << "the built-in command line is empty";
	EXPECT_EQ(initrd_start, 0ul);
}

TEST_F(EarlyScan, RandomSeedIsWipedAndTheCrcFollows)
{
	const u8 seed[16] = {1, 2, 3, 4};
	blob b;
	root(b)
	    .begin("chosen")
	    .raw("rng-seed", seed, sizeof(seed))
	    .str("bootargs", "x")
	    .end()
	    .end();
	void *fdt = b.finish();
	use(fdt);
	u32 before = boot_fdt_crc;
	(void)early_fdt_scan_chosen(cmdline);
	int node = fdt_path_offset(fdt, "/chosen"), len;
	EXPECT_EQ(fdt_getprop(fdt, node, "rng-seed", &len), nullptr);
	EXPECT_NE(fdt_getprop(fdt, node, "bootargs", &len), nullptr);
	EXPECT_NE(boot_fdt_crc, before);
	EXPECT_EQ(boot_fdt_crc, crc32_be(0xffffffff, fdt, fdt_totalsize(fdt)));
}

TEST_F(EarlyScan, MemoryNodes)
{
	blob b;
	root(b)
	    .begin("memory@0")
	    .str("device_type", "memory")
	    .cells("reg", {0x00000000, 0x01698000, 0x01698000, 0x00168000, 0x10000000, 0x03f00000})
	    .end()
	    .begin("memory@20000000")
	    .str("device_type", "memory")
	    .cells("reg", {0x20000000, 0x1000, 0})
	    .end() /* 12 bytes: not whole entries under 1/1 cells */
	    .begin("memory@30000000")
	    .str("device_type", "memory")
	    .str("status", "disabled")
	    .cells("reg", {0x30000000, 0x1000})
	    .end()
	    .begin("memory@40000000")
	    .str("device_type", "memoryx")
	    .cells("reg", {0x40000000, 0x1000})
	    .end()
	    .begin("memory@50000000")
	    .str("device_type", "memory")
	    .cells("reg", {0x50000000, 0x4000})
	    .cells("norva,usable-memory", {0x50001000, 0x1000, 0x50003000, 0})
	    .raw("hotpluggable", "", 0)
	    .end()
	    .end();
	use(b.finish());
	EXPECT_TRUE(early_fdt_scan_memory());
	ASSERT_EQ(memblock.memory.cnt, 3u);
	EXPECT_EQ(memblock.memory.regions[0].base, 0u);
	EXPECT_EQ(memblock.memory.regions[0].size, 0x01800000u) << "MEM1 and its top area merge";
	EXPECT_EQ(memblock.memory.regions[1].base, 0x10000000u);
	EXPECT_EQ(memblock.memory.regions[2].base, 0x50001000u) << "usable memory wins over reg";
	EXPECT_EQ(memblock.memory.regions[2].size, 0x1000u) << "a size-0 entry is skipped";
	EXPECT_EQ(memblock.memory.regions[2].flags, u32(REGION_HOTPLUG));
	EXPECT_EQ(first_memblock_base, 0u);
	EXPECT_EQ(first_memblock_size, 0x01698000u) << "the lowest range as given";
}

/* Cell counts whose entry size overflows 32 bits describe no whole entry of any property. */
TEST_F(EarlyScan, HugeCellCountsReadNothing)
{
	blob b;
	b.begin("")
	    .cells("#address-cells", {0x40000001})
	    .cells("#size-cells", {0x00000001}) /* (a + s) * 4 is 8 modulo 2^32 */
	    .begin("memory@0")
	    .str("device_type", "memory")
	    .cells("reg", {0x00000000, 0x01000000})
	    .end()
	    .end();
	use(b.finish());
	int entries = -1;
	int node = fdt_path_offset(boot_fdt, "/memory@0");
	EXPECT_EQ(early_fdt_get_reg_prop(node, "reg", &entries), nullptr);
	EXPECT_EQ(entries, 0);
	EXPECT_FALSE(early_fdt_scan_memory());
	EXPECT_EQ(memblock_memory_total(), 0u);
}

TEST_F(EarlyScan, Reservations)
{
	blob b;
	b.rsv(0x13400000, 0x00c00000).rsv(0, 0);
	root(b)
	    .begin("reserved-memory")
	    .cells("#address-cells", {1})
	    .cells("#size-cells", {1})
	    .raw("ranges", "", 0)
	    .begin("usb-bounce@13c00000")
	    .cells("reg", {0x13c00000, 0x200000})
	    .end()
	    .begin("efb@1000000")
	    .cells("reg", {0x01000000, 0x100000})
	    .raw("no-map", "", 0)
	    .end()
	    .begin("busy@1700000")
	    .cells("reg", {0x01700000, 0x1000})
	    .raw("no-map", "", 0)
	    .end()
	    .begin("usb-dma")
	    .cells("size", {0x80000})
	    .end()
	    .end()
	    .end();
	void *fdt = b.finish();
	use(fdt);
	ASSERT_EQ(memblock_add(0, 0x01800000), 0);
	early_fdt_reserve_blob();
	printk_capture cap;
	early_fdt_reserve_regions();
	EXPECT_TRUE(cap.contains("failed to reserve memory for node 'busy@1700000'"))
	    << "no-map over a range already reserved (the blob's own)";
	EXPECT_TRUE(memblock_range_overlaps_reserved(0x01700000, fdt_totalsize(fdt)));
	EXPECT_TRUE(memblock_range_overlaps_reserved(0x13400000, 1));
	EXPECT_TRUE(memblock_range_overlaps_reserved(0x13ffffff, 1));
	EXPECT_TRUE(memblock_range_overlaps_reserved(0x13c00000, 0x200000));
	ASSERT_EQ(memblock.memory.cnt, 3u);
	EXPECT_EQ(memblock.memory.regions[1].base, 0x01000000u);
	EXPECT_EQ(memblock.memory.regions[1].flags, u32(REGION_NO_MAP)) << "no-map is marked";
	EXPECT_FALSE(memblock_range_overlaps_reserved(0x01000000, 0x100000)) << "not reserved";
}

TEST_F(EarlyScan, CompatibleAndStatus)
{
	blob b;
	root(b)
	    .begin("a")
	    .raw("compatible", "vendor,one\0Nintendo,Flipper-EXI", 32)
	    .str("status", "okay")
	    .end()
	    .begin("b")
	    .str("status", "ok")
	    .end()
	    .begin("c")
	    .str("status", "disabled")
	    .end()
	    .end();
	void *fdt = b.finish();
	use(fdt);
	int a = fdt_path_offset(fdt, "/a");
	EXPECT_EQ(fdt_node_compatible_score(fdt, a, "nintendo,flipper-exi"), 2u);
	EXPECT_EQ(fdt_node_compatible_score(fdt, a, "vendor,one"), 1u);
	EXPECT_EQ(fdt_node_compatible_score(fdt, a, "vendor,on"), 0u);
	EXPECT_TRUE(fdt_node_is_available(fdt, a));
	EXPECT_TRUE(fdt_node_is_available(fdt, fdt_path_offset(fdt, "/b")));
	EXPECT_FALSE(fdt_node_is_available(fdt, fdt_path_offset(fdt, "/c")));
	EXPECT_TRUE(fdt_node_is_available(fdt, 0)) << "no status";
}

int count_until_pic(int node, const char *name, int depth, void *data)
{
	auto *seen = static_cast<std::vector<std::string> *>(data);
	seen->push_back(std::string(name) + "@" + std::to_string(depth));
	return strcmp(name, "pic") == 0 ? 7 : 0;
}

TEST_F(EarlyScan, WalkVisitsDepthFirstAndStops)
{
	blob b;
	root(b).begin("pi").begin("pic").end().end().begin("after").end().end();
	use(b.finish());
	std::vector<std::string> seen;
	EXPECT_EQ(early_fdt_walk_nodes(count_until_pic, &seen), 7);
	EXPECT_EQ(seen, (std::vector<std::string>{"@0", "pi@1", "pic@2"}));
}

} // namespace
