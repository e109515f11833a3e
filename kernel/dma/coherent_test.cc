/*
 * A device's own coherent region over a lent buffer standing for the
 * reserved memory: naturally aligned page blocks, zeroed, with bus
 * addresses from the region's frames, no fall-back when full, and blocks
 * given back.
 */
#include "../../lib/test_errno.h"

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include <asm/host_memremap.h>
#include <norva/bitmap.h>
#include <norva/device.h>
#include <norva/dma-pool-atomic.h>
#include <norva/err.h>
#include <norva/slab.h>

namespace
{

constexpr phys_addr_t base = 0x13e80000;
constexpr size_t region_size = 512 * 1024;

TEST(CoherentRegion, BlocksFromTheRegionAlone)
{
	void *buf = aligned_alloc(4096, region_size);
	ASSERT_NE(buf, nullptr);
	memset(buf, 0xff, region_size);
	host_memremap_lend(base, region_size, buf);
	dma_coherent_region *r = dma_dev_coherent_init(base, u32(base), region_size, true);
	ASSERT_FALSE(is_error_or_null(r));
	EXPECT_EQ(r->pages, 128u);
	device dev = {};
	dev.dma_offset = 0x100;

	dma_addr_t bus = 0;
	void *cpu = reinterpret_cast<void *>(1);
	EXPECT_EQ(dma_dev_coherent_alloc(&dev, 4096, &bus, &cpu), 0)
	    << "no region: the caller goes on";
	dev.coherent_area = r;
	EXPECT_EQ(dma_dev_coherent_alloc(&dev, 600 * 1024, &bus, &cpu), 1);
	EXPECT_EQ(cpu, nullptr) << "too big, and no fall-back";

	ASSERT_EQ(dma_dev_coherent_alloc(&dev, 4096, &bus, &cpu), 1);
	EXPECT_EQ(cpu, buf);
	EXPECT_EQ(bus, base + 0x100) << "from the frames plus the device's offset";
	EXPECT_EQ(static_cast<u8 *>(cpu)[4095], 0) << "zeroed";
	EXPECT_EQ(static_cast<u8 *>(buf)[4096], 0xff) << "and no further";
	void *two = nullptr;
	ASSERT_EQ(dma_dev_coherent_alloc(&dev, 8192, &bus, &two), 1);
	EXPECT_EQ(two, static_cast<char *>(buf) + 8192) << "an 8 KiB block starts at an even page";

	EXPECT_EQ(dma_dev_coherent_release(&dev, 0, cpu), 1);
	int outside = 0;
	EXPECT_EQ(dma_dev_coherent_release(&dev, 0, &outside), 0);
	void *again = nullptr;
	ASSERT_EQ(dma_dev_coherent_alloc(&dev, 100, &bus, &again), 1);
	EXPECT_EQ(again, buf) << "the freed page is found first";

	/* Filling the rest: 128 pages hold the three blocks and 125 more single pages. */
	unsigned more = 0;
	void *p = nullptr;
	while (dma_dev_coherent_alloc(&dev, 4096, &bus, &p) == 1 && p)
		more++;
	EXPECT_EQ(more, 125u);

	bitmap_free(r->bitmap);
	kfree(r);
	host_memremap_clear();
	free(buf);
}

TEST(CoherentRegion, RefusedRegions)
{
	EXPECT_EQ(dma_dev_coherent_init(base, u32(base), 0, true),
		  error_ptr<dma_coherent_region>(-EINVAL));
	EXPECT_EQ(dma_dev_coherent_init(base, u32(base), 4096, true),
		  error_ptr<dma_coherent_region>(-EINVAL))
	    << "nothing maps there";
}

} // namespace
