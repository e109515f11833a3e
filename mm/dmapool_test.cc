/*
 * DMA pools over the hosted coherent memory: block sizes and counts per
 * unit, boundaries, bus addresses, the attribute text and busy destroys.
 */
#include "../lib/test_errno.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include <asm/host_dma.h>
#include <norva/device.h>
#include <norva/devres.h>
#include <norva/dmapool.h>
#include <norva/seq_buf.h>

#include "../lib/printk_capture.h"
#include "../lib/sysfs_ready.h"

namespace
{

// Checks the pools from outside, through their counters, the addresses they return and the number
// of DMA bytes the host has in use. Most cases run on a bare device that is only given a name,
// which is enough for pool creation but leaves it without a sysfs directory; the case about the
// file adds a real device. Tests that measure memory take the amount in use first and compare
// differences. A test that leaves a pool busy frees the kept unit itself.
class DmaPool : public ::testing::Test
{
protected:
	device dev = {};
	void SetUp() override { dev.object.name = "ehci"; }
	// The string is built from the buffer's length, so the text need not end in a null byte.
	static std::string attr(device *d)
	{
		char buf[512];
		seq_buf s;
		seq_buf_init(&s, buf, sizeof(buf));
		dma_pool_attr_show(d, &s);
		return std::string(buf, s.len);
	}
};

TEST_F(DmaPool, BlockSizesAndBlocksPerUnit)
{
	struct {
		size_t size, align, boundary;
		size_t block, per_unit, unit;
	} cases[] = {
	    {12, 4, 0, 32, 128, 4096},    /* alignment raised to 32 */
	    {96, 32, 1024, 96, 40, 4096}, /* ten per 1024 bytes, the rest skipped */
	    {5000, 32, 0, 5024, 1, 5024}, /* a unit of the block's size */
	};
	for (auto &t : cases) {
		size_t base = host_dma_in_use();
		dma_pool *p = dma_pool_create("t", &dev, t.size, t.align, t.boundary);
		ASSERT_NE(p, nullptr) << t.size;
		EXPECT_EQ(p->block_size, t.block) << t.size;
		dma_addr_t bus;
		// The first block makes the pool allocate and carve its first unit; before that
		// blocks_made is 0, so the per-unit count can only be checked afterwards.
		void *b = dma_pool_get_block(p, GFP_KERNEL, &bus);
		ASSERT_NE(b, nullptr);
		EXPECT_EQ(p->blocks_made, t.per_unit) << t.size;
		EXPECT_EQ(p->unit_bytes, t.unit) << t.size;
		// The host counts whole pages: the unit of 5024 bytes adds 8192.
		EXPECT_EQ(host_dma_in_use() - base, (t.unit + 4095) & ~size_t(4095));
		EXPECT_EQ(bus, dma_addr_t(reinterpret_cast<uintptr_t>(b) + HOST_DMA_BUS_OFFSET));
		dma_pool_put_block(p, b, bus);
		dma_pool_destroy(p);
		EXPECT_EQ(host_dma_in_use(), base);
	}
}

TEST_F(DmaPool, BlocksStayInsideBoundariesAndKeepBusAddresses)
{
	dma_pool *p = dma_pool_create("bounded", &dev, 96, 0, 1024);
	ASSERT_NE(p, nullptr);
	std::set<uintptr_t> seen;
	void *blocks[40];
	dma_addr_t bus[40];
	for (int i = 0; i < 40; i++) {
		blocks[i] = dma_pool_get_block(p, GFP_KERNEL | __GFP_ZERO, &bus[i]);
		ASSERT_NE(blocks[i], nullptr);
		auto a = reinterpret_cast<uintptr_t>(blocks[i]);
		// The first and last byte must share one 1024-byte window. A block at offset 864 ends at
		// 959 and passes; one at 960 would end at 1055 and fail.
		EXPECT_EQ(a / 1024, (a + 95) / 1024) << i;
		EXPECT_EQ(bus[i], dma_addr_t(a + HOST_DMA_BUS_OFFSET));
		// The first byte belongs to the free link while a block is on the chain, so this shows
		// that zeroing happens after the block was taken off.
		EXPECT_EQ(static_cast<unsigned char *>(blocks[i])[0], 0);
		EXPECT_TRUE(seen.insert(a).second);
	}
	// Four windows of ten blocks make 40, so the loop used up exactly one unit.
	EXPECT_EQ(p->units, 1u);
	for (int i = 0; i < 40; i++)
		dma_pool_put_block(p, blocks[i], bus[i]);
	dma_addr_t again;
	// Blocks come back last in, first out, so the one returned last is handed out first, with the
	// bus address given on its return.
	EXPECT_EQ(dma_pool_get_block(p, GFP_KERNEL, &again), blocks[39]);
	EXPECT_EQ(again, bus[39]);
	dma_pool_put_block(p, blocks[39], again);
	dma_pool_destroy(p);
}

TEST_F(DmaPool, CreationRefusals)
{
	EXPECT_EQ(dma_pool_create("x", nullptr, 32, 0, 0), nullptr);
	EXPECT_EQ(dma_pool_create("x", &dev, 0, 0, 0), nullptr);
	// An alignment of 48 is above the minimum but no power of two: 48 & 47 leaves 32.
	EXPECT_EQ(dma_pool_create("x", &dev, 32, 48, 0), nullptr);
	EXPECT_EQ(dma_pool_create("x", &dev, 128, 0, 64), nullptr);  /* boundary below a block */
	EXPECT_EQ(dma_pool_create("x", &dev, 32, 0, 1000), nullptr); /* not a power of two */
	dma_pool *p = dma_pool_create("x", &dev, 32, 0, 0);
	ASSERT_NE(p, nullptr);
	// The pool itself is created without DMA memory, so the failure strikes the first block
	// request. The unit must not be counted then.
	host_dma_fail_next(1);
	dma_addr_t bus;
	EXPECT_EQ(dma_pool_get_block(p, GFP_KERNEL, &bus), nullptr);
	EXPECT_EQ(p->units, 0u);
	dma_pool_destroy(p);
}

TEST_F(DmaPool, AttributeListsTheDevicesPools)
{
	device other = {};
	other.object.name = "other";
	EXPECT_FALSE(dma_pool_attr_present(&dev));
	dma_pool *a = dma_pool_create("ehci_qh", &dev, 96, 32, 4096);
	// The name is cut to 31 characters, and the 12-byte size shows up as a block of 32. No block
	// is taken from this pool, so its other columns stay 0.
	dma_pool *b = dma_pool_create("a-name-longer-than-thirty-one-chars", &dev, 12, 0, 0);
	dma_pool *c = dma_pool_create("elsewhere", &other, 64, 0, 0);
	ASSERT_TRUE(a && b && c);
	EXPECT_TRUE(dma_pool_attr_present(&dev));
	dma_addr_t bus;
	void *blk = dma_pool_get_block(a, GFP_KERNEL, &bus);
	// The newest pool comes first, and the pool of the other device is left out. The boundary of
	// 4096 equals the unit, so 42 blocks of 96 fit without gaps between them.
	EXPECT_EQ(attr(&dev), "poolinfo - 0.1\n"
			      "a-name-longer-than-thirty-one-c    0    0   32  0\n"
			      "ehci_qh             1   42   96  1\n");
	dma_pool_put_block(a, blk, bus);
	dma_pool_destroy(a);
	dma_pool_destroy(b);
	EXPECT_FALSE(dma_pool_attr_present(&dev));
	EXPECT_TRUE(dma_pool_attr_present(&other));
	dma_pool_destroy(c);
}

/* On an added device the file "pools" comes with the first pool and goes with the last. */
TEST_F(DmaPool, PoolsFileFollowsTheFirstAndLastPool)
{
	sysfs_ready();
	// The device model is set up once per process, so the test can be repeated in one run.
	static bool model;
	if (!model) {
		ASSERT_EQ(devices_init(), 0);
		ASSERT_EQ(buses_init(), 0);
		ASSERT_EQ(classes_init(), 0);
		model = true;
	}
	static device added;
	added = {};
	// The device has static storage, so there is nothing to free on release.
	added.release = [](device *) {};
	device_initialize(&added);
	ASSERT_EQ(dev_set_name(&added, "pooled"), 0);
	// The device must be added before the first pool, because creation makes the file only for a
	// registered device.
	ASSERT_EQ(device_add(&added), 0);
	EXPECT_FALSE(sysfs_has_child(added.object.dir, "pools"));
	dma_pool *a = dma_pool_create("first", &added, 64, 0, 0);
	dma_pool *b = dma_pool_create("second", &added, 64, 0, 0);
	ASSERT_TRUE(a && b);
	EXPECT_TRUE(sysfs_has_child(added.object.dir, "pools"));
	// The second pool still belongs to the device, so the file must outlive the first one.
	dma_pool_destroy(a);
	EXPECT_TRUE(sysfs_has_child(added.object.dir, "pools"));
	dma_pool_destroy(b);
	EXPECT_FALSE(sysfs_has_child(added.object.dir, "pools"));
	device_unregister(&added);
}

TEST_F(DmaPool, BusyDestroyReportsAndKeepsUnits)
{
	printk_capture log;
	size_t base = host_dma_in_use();
	dma_pool *p = dma_pool_create("busy", &dev, 64, 0, 0);
	ASSERT_NE(p, nullptr);
	dma_addr_t bus;
	void *b = dma_pool_get_block(p, GFP_KERNEL, &bus);
	ASSERT_NE(b, nullptr);
	dma_pool_destroy(p);
	// The first "busy" is the pool's name, the second the end of the message.
	EXPECT_NE(log.text().find("ehci: dma_pool_destroy busy busy"), std::string::npos);
	/* the unit was not returned: the device may still write to it */
	EXPECT_EQ(host_dma_in_use() - base, 4096u);
	// The unit's record went with the pool, so the test frees the memory itself. This works
	// because a fresh unit hands out its lowest block first, whose two addresses are those of the
	// unit.
	dma_free_attrs(&dev, 4096, b, bus, 0); /* the first block starts the unit */
}

TEST_F(DmaPool, ManagedPoolsGoWithTheDeviceOrEarlier)
{
	printk_capture log;
	// The device never goes through device_initialize here, so the list that holds the release
	// actions is set up by hand.
	INIT_LIST_HEAD(&dev.devres_head);
	size_t base = host_dma_in_use();
	dma_pool *early = dma_pool_create_managed("early", &dev, 64, 0, 0);
	dma_pool *late = dma_pool_create_managed("late", &dev, 64, 0, 0);
	ASSERT_NE(early, nullptr);
	ASSERT_NE(late, nullptr);
	dma_addr_t bus;
	void *a = dma_pool_get_block(early, GFP_KERNEL, &bus);
	ASSERT_NE(a, nullptr);
	// With its block back, the early pool is idle and its unit can be freed; the late pool keeps
	// its block to stay busy.
	dma_pool_put_block(early, a, bus);
	dma_addr_t late_bus;
	void *busy = dma_pool_get_block(late, GFP_KERNEL, &late_bus);
	ASSERT_NE(busy, nullptr);
	EXPECT_EQ(host_dma_in_use() - base, 8192u);
	// This runs the release action and also takes it off the device, which is why the drain below
	// finds one action and not two.
	dma_pool_managed_destroy(early);
	EXPECT_EQ(host_dma_in_use() - base, 4096u);
	EXPECT_EQ(attr(&dev).find("early"), std::string::npos);
	EXPECT_FALSE(log.contains("WARNING"));
	/* a pool the device does not hold: a warning, and the pool stays */
	dma_pool *plain = dma_pool_create("plain", &dev, 64, 0, 0);
	ASSERT_NE(plain, nullptr);
	// This pool was made without a release action, so there is none to run and it has to be
	// destroyed directly.
	dma_pool_managed_destroy(plain);
	EXPECT_TRUE(log.contains("WARNING"));
	EXPECT_NE(attr(&dev).find("plain"), std::string::npos);
	dma_pool_destroy(plain);
	/* the device goes: its pool with it, the busy unit kept */
	EXPECT_EQ(devres_drain(&dev), 1);
	EXPECT_FALSE(dma_pool_attr_present(&dev));
	EXPECT_TRUE(log.contains("dma_pool_destroy late busy"));
	EXPECT_EQ(host_dma_in_use() - base, 4096u);
	dma_free_attrs(&dev, 4096, busy, late_bus, 0);
}

} // namespace
