/*
 * Managed coherent buffers over the hosted allocator's byte count: freed
 * with the device's resources, early frees removing their record, a failed
 * allocation leaving no record, and a mismatched early free warning.
 */
#include <string>

#include <gtest/gtest.h>

#include <asm/host_dma.h>
#include <norva/device.h>
#include <norva/devres.h>
#include <norva/dma-mapping.h>

#include "../../lib/printk_capture.h"

namespace
{

TEST(ManagedCoherent, FreedWithTheDeviceOrEarly)
{
	device dev = {};
	INIT_LIST_HEAD(&dev.devres_head);
	size_t before = host_dma_in_use();
	dma_addr_t a = 0, b = 0;
	void *pa = dmam_alloc_attrs(&dev, 100, &a, GFP_KERNEL, 0);
	void *pb = dmam_alloc_attrs(&dev, 5000, &b, GFP_KERNEL, 0);
	ASSERT_TRUE(pa && pb);
	EXPECT_EQ(host_dma_in_use(), before + 4096 + 8192);

	dmam_free_attrs(&dev, 100, pa, a);
	EXPECT_EQ(host_dma_in_use(), before + 8192);
	host_dma_fail_next(1);
	dma_addr_t c = 0;
	EXPECT_EQ(dmam_alloc_attrs(&dev, 64, &c, GFP_KERNEL, 0), nullptr);
	EXPECT_EQ(devres_drain(&dev), 1) << "only the live buffer had a record";
	EXPECT_EQ(host_dma_in_use(), before);
}

TEST(ManagedCoherent, AnEarlyFreeWithoutItsRecordWarns)
{
	device dev = {};
	INIT_LIST_HEAD(&dev.devres_head);
	dma_addr_t a = 0;
	void *plain = dma_alloc_attrs(&dev, 64, &a, GFP_KERNEL, 0);
	ASSERT_NE(plain, nullptr);
	printk_capture cap;
	dmam_free_attrs(&dev, 64, plain, a);
	EXPECT_NE(cap.text().find("WARNING"), std::string::npos);
}

} // namespace
