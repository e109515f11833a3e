/*
 * Cache maintenance by direction over the hosted layer's record of block
 * operations: which blocks a buffer touches and whether they are written
 * back, invalidated, or both.
 */
#include <string>

#include <gtest/gtest.h>

#include <asm/dma_noncoherent.h>
#include <asm/host_dcache.h>

namespace
{

constexpr unsigned long linear = 0xc0000000;

struct row {
	const char *what;
	phys_addr_t pa;
	size_t size;
	dma_direction dir;
	const char *ops;   /* the operations, the sync last */
	phys_addr_t first; /* the first block touched */
};

const row rows[] = {
    {"aligned receive buffer: invalidated only", 0x1000, 64, DMA_DIR_FROM_DEVICE, "iiy", 0x1000},
    {"receive buffer 4 into a block: flushed", 0x1004, 64, DMA_DIR_FROM_DEVICE, "fffy", 0x1000},
    {"100 bytes 8 into a block: flushed", 0x2008, 100, DMA_DIR_FROM_DEVICE, "ffffy", 0x2000},
    {"receive buffer ending inside a block", 0x1000, 40, DMA_DIR_FROM_DEVICE, "ffy", 0x1000},
    {"transmit: written back", 0x1004, 64, DMA_DIR_TO_DEVICE, "sssy", 0x1000},
    {"both ways: flushed", 0x1000, 64, DMA_DIR_BOTH, "ffy", 0x1000},
    {"empty at a block boundary: no block", 0x1000, 0, DMA_DIR_FROM_DEVICE, "y", 0},
    {"empty inside a block: that block", 0x1010, 0, DMA_DIR_FROM_DEVICE, "fy", 0x1000},
    {"empty transmit inside a block", 0x1010, 0, DMA_DIR_TO_DEVICE, "sy", 0x1000},
};

TEST(DmaCacheMaintenance, BlocksByDirection)
{
	for (const row &r : rows) {
		for (auto sync : {ppc_dma_sync_for_device, ppc_dma_sync_for_cpu}) {
			host_dcache_log().clear();
			sync(r.pa, r.size, r.dir);
			EXPECT_EQ(host_dcache_ops(), r.ops) << r.what;
			auto &log = host_dcache_log();
			/* Consecutive blocks of the linear map, from the first one touched. */
			for (size_t i = 0; i + 1 < log.size(); i++)
				EXPECT_EQ(log[i].second, linear + r.first + 32 * i) << r.what;
		}
	}
}

TEST(DmaCacheMaintenance, UnknownDirectionDoesNothing)
{
	host_dcache_log().clear();
	ppc_dma_sync_for_device(0x1000, 64, dma_direction(7));
	EXPECT_EQ(host_dcache_ops(), "");
}

TEST(DmaCacheMaintenance, FlushRange)
{
	host_dcache_log().clear();
	ppc_flush_dcache_range(linear + 0x101f, linear + 0x1021);
	EXPECT_EQ(host_dcache_ops(), "ffy") << "both blocks the two bytes straddle";
	EXPECT_EQ(host_dcache_log()[0].second, linear + 0x1000);
}

} // namespace
