/* The release list of managed device resources, and the mappings made on it. */
#include "test_errno.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <asm/cputable.h>
#include <asm/host_slab.h>
#include <asm/mmu.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <asm/spr.h>
#include <norva/device.h>
#include <norva/devres.h>
#include <norva/err.h>
#include <norva/ioport.h>
#include <norva/of.h>
#include <norva/of_fdt.h>

#include "../drivers/of/fdt_blob_test.h"
#include "../drivers/of/of_test_tree.h"
#include "printk_capture.h"

namespace
{

std::vector<int> ran;

void record(void *data)
{
	ran.push_back(*static_cast<int *>(data));
}

void other(void *data)
{
	ran.push_back(-*static_cast<int *>(data));
}

TEST(Devres, ReleaseInReverseAndLookup)
{
	ran.clear();
	size_t before = host_kmalloc_in_use();
	devres_list list;
	devres_list_init(&list);
	int v[4] = {1, 2, 3, 4};
	for (int &x : v)
		ASSERT_EQ(devres_list_add(&list, record, &x, "record"), 0);
	ASSERT_EQ(devres_list_add(&list, other, &v[0], "other"), 0);

	EXPECT_TRUE(devres_list_find(&list, record, &v[2]));
	EXPECT_FALSE(devres_list_find(&list, other, &v[2])) << "function and data both match";
	EXPECT_EQ(devres_list_remove(&list, record, &v[2]), 0);
	EXPECT_FALSE(devres_list_find(&list, record, &v[2]));
	EXPECT_EQ(devres_list_remove(&list, record, &v[2]), -ENOENT);
	EXPECT_TRUE(ran.empty()) << "removing does not run it";

	EXPECT_EQ(devres_list_release(&list, record, &v[1]), 0);
	EXPECT_EQ(ran, std::vector<int>{2});
	ran.clear();
	EXPECT_EQ(devres_list_release_all(&list), 3);
	EXPECT_EQ(ran, (std::vector<int>{-1, 4, 1})) << "newest first";
	EXPECT_EQ(devres_list_release_all(&list), 0);
	EXPECT_EQ(host_kmalloc_in_use(), before);

	host_slab_fail_after(0, 1);
	EXPECT_EQ(devres_list_add(&list, record, &v[0], "record"), -ENOMEM);
	EXPECT_TRUE(list_empty(&list.entries));
}

/* A device over the kernel's early page tables, where I/O mappings can be made. */
struct DevresMapping : ::testing::Test {
	device dev = {};
	void SetUp() override
	{
		host_ppc_reset();
		cpu_identify(0, 0x00087102);
		memset(ppc_kernel_pgdir, 0, sizeof(ppc_kernel_pgdir));
		memset(ppc_fixmap_pte, 0, sizeof(ppc_fixmap_pte));
		memset(ppc_early_ioremap_slot, 0, sizeof(ppc_early_ioremap_slot));
		ppc_ioremap_bot = IOREMAP_TOP;
		ppc_early_fixmap_init();
		dev.object.name = "exi";
		devres_list_init(&dev.devres_head);
	}
	void TearDown() override { devres_list_release_all(&dev.devres_head); }
	static resource mem(u32 start, u32 end, unsigned long flags = IORESOURCE_MEM)
	{
		resource r = {};
		r.start = start;
		r.end = end;
		r.flags = flags;
		return r;
	}
	/* Whether the range can be claimed now (and gives the claim back). */
	static bool region_free(u32 start, u32 size)
	{
		resource *r = resource_claim_region(&iomem_resource, start, size, "probe", 0);
		if (r)
			resource_release_region(&iomem_resource, start, size);
		return r != nullptr;
	}
};

TEST_F(DevresMapping, ResourceMappingHoldsItsRegionUntilUnbind)
{
	printk_capture cap;
	resource regs = mem(0x0d006800, 0x0d0068ff);
	regs.name = "regs";
	void *addr = devm_resource_ioremap(&dev, &regs);
	ASSERT_FALSE(is_error_ptr(addr)) << cap.text();
	EXPECT_NE(addr, nullptr);
	EXPECT_FALSE(region_free(0x0d006800, 0x100));
	resource *claim = resource_claim_conflict(&iomem_resource, &regs);
	ASSERT_NE(claim, nullptr);
	EXPECT_STREQ(claim->name, "exi regs");

	resource again = mem(0x0d006800, 0x0d0068ff);
	EXPECT_EQ(devm_resource_ioremap(&dev, &again), error_ptr(-EBUSY));
	EXPECT_TRUE(
	    cap.contains("exi: can't request region for resource [mem 0x0d006800-0x0d0068ff]"));

	EXPECT_GT(devres_list_release_all(&dev.devres_head), 0);
	EXPECT_TRUE(region_free(0x0d006800, 0x100)) << "unbind gives the region back";
}

TEST_F(DevresMapping, RefusalsAndTheirMessages)
{
	printk_capture cap;
	resource port = mem(0x3f8, 0x3ff, IORESOURCE_IO);
	EXPECT_EQ(devm_map_resource(&dev, &port, false), error_ptr(-EINVAL));
	EXPECT_TRUE(cap.contains("exi: invalid resource [io  0x03f8-0x03ff]")) << cap.text();
	EXPECT_EQ(devm_map_resource(&dev, nullptr, false), error_ptr(-EINVAL));

	/* A non-posted range has no mapping here: the region is let go again. */
	resource np = mem(0x0d800000, 0x0d8000ff, IORESOURCE_MEM | IORESOURCE_MEM_NONPOSTED);
	EXPECT_EQ(devm_map_resource(&dev, &np, false), error_ptr(-ENOMEM));
	EXPECT_TRUE(cap.contains("exi: ioremap failed for resource [mem 0x0d800000-0x0d8000ff]"));
	EXPECT_TRUE(region_free(0x0d800000, 0x100));

	EXPECT_EQ(devm_map_range(&dev, 0x0d800000, 0x100, devm_map_kind_write_through), nullptr);
	EXPECT_EQ(devm_map_range(&dev, 0x0d800000, 0x100, devm_map_kind_nonposted), nullptr);

	void *wc = devm_map_range(&dev, 0x0c000000, 0x1000, devm_map_kind_write_combining);
	ASSERT_NE(wc, nullptr);
	cap.clear();
	devm_unmap(&dev, wc);
	EXPECT_FALSE(cap.contains("WARNING"));
	devm_unmap(&dev, wc);
	EXPECT_TRUE(cap.contains("WARNING")) << "an address not mapped here";
	cap.clear();
	devm_unmap_port(&dev, wc);
	EXPECT_TRUE(cap.contains("WARNING"));
}

TEST_F(DevresMapping, NodeRangeMapping)
{
	blob b;
	b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1});
	b.begin("exi@d006800").cells("reg", {0x0d006800, 0x40}).end().end();
	test_tree tree(b.finish());
	of_node *node = tree.path("/exi@d006800");
	ASSERT_NE(node, nullptr);

	phys_addr_t size = 0;
	printk_capture cap;
	void *addr = devm_map_node(&dev, node, 0, &size);
	EXPECT_FALSE(is_error_ptr(addr)) << cap.text() << ptr_error(addr);
	EXPECT_EQ(size, 0x40u);
	EXPECT_FALSE(region_free(0x0d006800, 0x40));
	EXPECT_EQ(devm_map_node(&dev, node, 1, nullptr), error_ptr(-EINVAL)) << "no second range";
	EXPECT_GT(devres_list_release_all(&dev.devres_head), 0);
	EXPECT_TRUE(region_free(0x0d006800, 0x40));
}

} // namespace
