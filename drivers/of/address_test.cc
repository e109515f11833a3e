/*
 * Address translation over fixtures: the console's registers, a bus
 * without "ranges", "reg-names", a size of 0, addresses above 32 bits, the
 * range parser merging "dma-ranges" and a device's DMA set-up.
 */
#include <norva/device.h>
#include <norva/dma-mapping.h>
#include <norva/of_address.h>
#include <norva/slab.h>

#include "../../lib/printk_capture.h"
#include "../../lib/test_errno.h"
#include "of_test_tree.h"

namespace
{

TEST(Address, ConsoleRegisterResource)
{
	test_tree t("console");
	resource r;
	ASSERT_EQ(of_node_address_to_resource(t.path("/dodavaziv/usb@d040000"), 0, &r), 0);
	EXPECT_EQ(r.start, 0x0d040000u);
	// The end is inclusive: 0x0d040000 plus a size of 0x100, minus 1.
	EXPECT_EQ(r.end, 0x0d0400ffu);
	EXPECT_EQ(r.flags, IORESOURCE_MEM);
	EXPECT_STREQ(r.name, "usb@d040000");
	// The node has a single "reg" entry, so index 1 runs off the end of the property.
	EXPECT_EQ(of_node_address_to_resource(t.path("/dodavaziv/usb@d040000"), 1, &r), -EINVAL);
	ASSERT_EQ(
	    of_node_address_to_resource(t.path("/pi@c003000/interrupt-controller@c003000"), 0, &r),
	    0);
	EXPECT_EQ(r.start, 0x0c003000u) << "an empty ranges is the identity";
	// The node has "#address-cells" but is neither "isa" nor a three-cell bus, so it falls through
	// to the last kind.
	EXPECT_EQ(of_match_bus_kind(t.path("/dodavaziv")), &of_bus_kinds[2]);
}

TEST(Address, TranslationStopsWithoutRanges)
{
	test_tree t("address");
	resource r;
	EXPECT_EQ(of_node_address_to_resource(t.path("/closed/dev@10"), 0, &r), -EINVAL);
	EXPECT_EQ(of_node_address_to_resource(t.path("/nocells/dev@1"), 0, &r), -EINVAL)
	    << "a parent without #address-cells has no bus kind";
	EXPECT_EQ(of_match_bus_kind(t.path("/nocells")), nullptr);
	/* Under "dma-ranges" a missing table is no translation, not a stop. */
	be32 bus_addr = cpu_to_be32(0x10);
	// The same address under the same node gives two results: the "ranges" walk stops at /closed,
	// while the "dma-ranges" walk passes it unchanged up to the root.
	EXPECT_EQ(of_translate_reg_address(t.path("/closed/dev@10"), &bus_addr), OF_UNTRANSLATABLE);
	EXPECT_EQ(of_translate_dma_bus_address(t.path("/closed/dev@10"), &bus_addr), 0x10u);
}

TEST(Address, NamesSizeZeroAndRanges)
{
	test_tree t("address");
	of_node *dev = t.path("/named/dev@100");
	resource r;
	ASSERT_EQ(of_node_address_to_resource(dev, 0, &r), 0);
	EXPECT_EQ(r.start, 0x20000100u);
	EXPECT_EQ(r.end, 0x2000010fu);
	// The names come from "reg-names", whose strings run parallel to the "reg" entries; without
	// one the node's full name would appear, as in the console test.
	EXPECT_STREQ(r.name, "control");
	ASSERT_EQ(of_node_address_to_resource(dev, 1, &r), 0);
	EXPECT_STREQ(r.name, "data");
	EXPECT_EQ(r.start, 0x20000200u);
	EXPECT_EQ(r.end, r.start - 1) << "size 0";
	be32 outside = cpu_to_be32(0x1000);
	EXPECT_EQ(of_translate_reg_address(dev, &outside), OF_UNTRANSLATABLE)
	    << "outside every range";
}

TEST(Address, AboveThirtyTwoBitsOverflows)
{
	test_tree t("address");
	resource r;
	// The translated start still fits in 32 bits, so the first overflow check passes and the one
	// on the last byte fails.
	EXPECT_EQ(of_node_address_to_resource(t.path("/high/dev@0"), 0, &r), -EOVERFLOW);
	EXPECT_EQ(r.start, 0xfffff000u) << "the start is written before the end overflows";
}

TEST(Address, RangeParserMergesContiguousEntries)
{
	test_tree t("address");
	of_range_cursor parser;
	ASSERT_EQ(of_dma_range_cursor_setup(&parser, t.path("/dma-bus")), 0);
	of_range_entry r;
	ASSERT_NE(of_range_cursor_next(&parser, &r), nullptr);
	EXPECT_EQ(r.bus_addr, 0u);
	EXPECT_EQ(r.cpu_addr, 0x10000000u);
	// The cursor moved past both entries in one call, so the next call yields the separate range
	// at 0x40000000.
	EXPECT_EQ(r.size, 0x200000u) << "two adjacent entries as one";
	ASSERT_NE(of_range_cursor_next(&parser, &r), nullptr);
	EXPECT_EQ(r.bus_addr, 0x40000000u);
	EXPECT_EQ(r.cpu_addr, 0x20000000u);
	EXPECT_EQ(of_range_cursor_next(&parser, &r), nullptr);
	EXPECT_EQ(of_range_cursor_setup(&parser, t.path("/closed"), "ranges"), -ENOENT);
}

// Both masks start with every bit set, so what remains at the end is exactly the mask computed
// from the map.
TEST(Address, DmaSetupWithAMap)
{
	test_tree t("address");
	device dev = {};
	dev.of_node = t.path("/dma-bus/dev@1000");
	u64 mask = ~0ull;
	dev.dma_mask = &mask;
	dev.coherent_dma_mask = ~0ull;
	ASSERT_EQ(of_dma_setup(&dev, dev.of_node, true), 0);
	ASSERT_NE(dev.dma_range_map, nullptr);
	EXPECT_EQ(dev.dma_range_map[0].cpu_start, 0x10000000u);
	EXPECT_EQ(dev.dma_range_map[0].dma_start, 0u);
	EXPECT_EQ(dev.dma_range_map[0].size, 0x200000u);
	EXPECT_EQ(dev.dma_range_map[1].dma_start, 0x40000000u);
	EXPECT_EQ(dev.dma_range_map[2].size, 0u) << "the terminator";
	// The second range starts at 0x40000000 and its last byte is 0x4000ffff, the highest over both
	// entries. That needs 31 bits, which gives the masks 0x7fffffff below.
	EXPECT_EQ(dev.bus_dma_limit, 0x4000ffffu);
	EXPECT_EQ(mask, 0x7fffffffu);
	EXPECT_EQ(dev.coherent_dma_mask, 0x7fffffffu);
	// The map was allocated by of_dma_setup and the device here is a local variable, so the test
	// frees it.
	kfree(dev.dma_range_map);
}

TEST(Address, EmptyDmaRangesGiveNoMap)
{
	test_tree t("address");
	printk_capture cap;
	device dev = {};
	dev.object.name = "dev@2000";
	dev.of_node = t.path("/flat-dma/dev@2000");
	// dma_mask is left null on purpose: set-up has to warn and point it at this 24-bit coherent
	// mask.
	dev.coherent_dma_mask = 0x00ffffff;
	ASSERT_EQ(of_dma_setup(&dev, dev.of_node, true), 0);
	// The build fails with -ENODEV, but force_dma is true, so set-up still reaches the masks and
	// returns 0.
	EXPECT_EQ(dev.dma_range_map, nullptr);
	EXPECT_EQ(dev.dma_mask, &dev.coherent_dma_mask);
	EXPECT_TRUE(cap.contains("dev@2000: DMA mask not set\n"));
	EXPECT_EQ(dev.coherent_dma_mask, 0x00ffffffu) << "cut to its own width";
	// The limit is written only together with a map, so it keeps its initial 0.
	EXPECT_EQ(dev.bus_dma_limit, 0u);

	dma_range_entry *map = nullptr;
	EXPECT_EQ(of_dma_range_map_build(t.path("/flat-dma"), &map), -ENODEV);
	// This call returns before the mask code is reached.
	EXPECT_EQ(of_dma_setup(&dev, dev.of_node, false), 0) << "-ENODEV without force is no error";
	EXPECT_FALSE(of_dma_coherent(dev.of_node));
}

} // namespace
