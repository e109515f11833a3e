/*
 * Device-tree lookups over a small console-like tree: compatible search,
 * parents, properties, register ranges, and interrupts mapped through the
 * domain of their interrupt parent.
 */
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include <norva/irq.h>
#include <norva/irqdomain.h>
#include <norva/maple_tree.h>
#include <norva/of.h>
#include <norva/of_fdt.h>

#include "fdt_blob_test.h"

namespace
{
int map_none(irq_domain *, unsigned irq, unsigned long)
{
	irq_modify_status(irq, IRQ_NOREQUEST, 0);
	return 0;
}
const irq_domain_operations ops = {.map = map_none};

struct OfBase : ::testing::Test {
	blob b;
	void SetUp() override
	{
		static bool booted;
		if (!booted) {
			booted = true;
			maple_tree_boot_init();
			ASSERT_EQ(early_irq_init(), 0);
		}
		b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1});
		b.begin("pi@0c000000")
		    .str("compatible", "nintendo,flipper-pi")
		    .cells("#address-cells", {1})
		    .cells("#size-cells", {1})
		    .raw("ranges", nullptr, 0)
		    .cells("reg", {0x0c000000, 0x8000});
		b.begin("pic@0c003000")
		    .str("compatible", "nintendo,flipper-pic")
		    .raw("interrupt-controller", nullptr, 0)
		    .cells("#interrupt-cells", {1})
		    .cells("phandle", {1})
		    .cells("reg", {0x0c003000, 8})
		    .end()
		    .end();
		b.begin("hollywood@0d000000")
		    .str("compatible", "nintendo,hollywood")
		    .cells("#address-cells", {1})
		    .cells("#size-cells", {1})
		    .raw("ranges", nullptr, 0)
		    .cells("interrupt-parent", {2});
		b.begin("pic@0d800030")
		    .str("compatible", "nintendo,hollywood-pic")
		    .cells("#interrupt-cells", {1})
		    .cells("phandle", {2})
		    .cells("interrupt-parent", {1})
		    .cells("interrupts", {14})
		    .cells("reg", {0x0d800030, 0x10})
		    .end();
		b.begin("ipc@0d000000")
		    .str("compatible", "nintendo,hollywood-ipc")
		    .cells("interrupts", {30})
		    .cells("reg", {0x0d000000, 0x10})
		    .end()
		    .end()
		    .end();
		boot_fdt = b.finish();
		of_nodes_reset();
	}
	void TearDown() override
	{
		boot_fdt = nullptr;
		of_nodes_reset();
	}
};

TEST_F(OfBase, LookupsAndRanges)
{
	device_node *pic = of_find_node_by_compatible(nullptr, "nintendo,flipper-pic");
	ASSERT_NE(pic, nullptr);
	EXPECT_STREQ(pic->full_name, "/pi@0c000000/pic@0c003000");
	EXPECT_EQ(of_find_node_by_compatible(pic, "nintendo,flipper-pic"), nullptr);
	device_node *pi = of_node_parent_get(pic);
	EXPECT_TRUE(of_device_is_compatible(pi, "nintendo,flipper-pi"));
	EXPECT_FALSE(of_device_is_compatible(pi, "nintendo,hollywood"));
	EXPECT_EQ(of_find_node_by_compatible(nullptr, "nintendo,flipper-pic"), pic);

	resource r;
	ASSERT_EQ(of_node_address_to_resource(pic, 0, &r), 0);
	EXPECT_EQ(r.start, 0x0c003000u);
	EXPECT_EQ(r.end, 0x0c003007u);
	EXPECT_NE(of_node_address_to_resource(pic, 1, &r), 0);
	int len;
	EXPECT_NE(of_get_property(pic, "interrupt-controller", &len), nullptr);
	EXPECT_EQ(of_get_property(pic, "interrupts", &len), nullptr);
}

TEST_F(OfBase, InterruptsMapThroughTheParentsDomain)
{
	device_node *fpic = of_find_node_by_compatible(nullptr, "nintendo,flipper-pic");
	device_node *hpic = of_find_node_by_compatible(nullptr, "nintendo,hollywood-pic");
	device_node *ipc = of_find_node_by_compatible(nullptr, "nintendo,hollywood-ipc");
	irq_domain *fd = irq_domain_create_simple(&fpic->fwnode, 32, 0, &ops, nullptr);
	irq_domain *hd = irq_domain_create_simple(&hpic->fwnode, 32, 0, &ops, nullptr);
	ASSERT_TRUE(fd && hd);
	EXPECT_STREQ(fd->name, ":pi@0c000000:pic@0c003000");

	unsigned cascade = irq_of_parse_and_map(hpic, 0);
	ASSERT_NE(cascade, 0u);
	EXPECT_EQ(irq_find_mapping(fd, 14), cascade);
	unsigned ipc_irq = irq_of_parse_and_map(ipc, 0); /* parent inherited from the bus */
	ASSERT_NE(ipc_irq, 0u);
	EXPECT_EQ(irq_find_mapping(hd, 30), ipc_irq);
	EXPECT_EQ(irq_of_parse_and_map(ipc, 1), 0u);  /* only one interrupt */
	EXPECT_EQ(irq_of_parse_and_map(fpic, 0), 0u); /* none at all */

	irq_dispose_mapping(cascade);
	irq_dispose_mapping(ipc_irq);
	irq_domain_remove(hd);
	irq_domain_remove(fd);
}
} // namespace
