/*
 * Queue limits on the host: validation's defaults, derived values and
 * refusals (table), the update transaction, read-ahead and alignment.
 */
#include "block_test_fixture.h"

#include <norva/backing-dev.h>

#include <string>

namespace
{

// Each row edits a zeroed record, runs validation on it and compares the result. A null check
// leaves the record after a refusal unexamined, so those rows say nothing about which fields
// validation had already filled in.
struct limits_case {
	const char *what;
	void (*edit)(queue_limits *lim);
	int result;
	void (*check)(const queue_limits &lim);
	// A non-null text only has to occur somewhere in the captured log. Null does not assert
	// silence: the row with a user cap of 4 sectors expects a refusal and leaves the log
	// unexamined.
	const char *message; /* printed, or null */
};

const limits_case limits_cases[] = {
    {"an all-zero record", [](queue_limits *) {}, 0,
     [](const queue_limits &l) {
	     EXPECT_EQ(l.logical_block_size, 512u);
	     EXPECT_EQ(l.physical_block_size, 512u);
	     EXPECT_EQ(l.io_min, 512u);
	     EXPECT_EQ(l.max_hw_sectors, 255u);
	     EXPECT_EQ(l.max_sectors, 255u);
	     EXPECT_EQ(l.max_segments, 128u);
	     EXPECT_EQ(l.max_segment_size, 65536u);
	     EXPECT_EQ(l.seg_boundary_mask, 0xffffffffu);
	     EXPECT_EQ(l.min_segment_size, 4096u);
	     EXPECT_EQ(l.dma_alignment, 511u);
	     EXPECT_EQ(l.max_discard_segments, 1u);
	     EXPECT_EQ(l.max_discard_sectors, 0u);
	     EXPECT_EQ(l.discard_granularity, 0u);
	     EXPECT_EQ(l.integrity.flags, QLIM_PI_NO_GENERATE | QLIM_PI_NO_VERIFY);
     },
     nullptr},
    {"1024-byte blocks round 255 sectors down",
     [](queue_limits *l) {
	     // A 1024-byte block covers two 512-byte sectors, so a transfer limit must be even: 255
	     // becomes 254, and max_sectors follows it. The physical block size, left at zero, rises
	     // to the logical one.
	     l->logical_block_size = 1024;
	     l->max_hw_sectors = 255;
     },
     0,
     [](const queue_limits &l) {
	     EXPECT_EQ(l.max_hw_sectors, 254u);
	     EXPECT_EQ(l.max_sectors, 254u);
	     EXPECT_EQ(l.physical_block_size, 1024u);
     },
     nullptr},
    {"8192-byte blocks", [](queue_limits *l) { l->logical_block_size = 8192; }, -EINVAL, nullptr,
     "Invalid logical block size (8192)"},
    {"a physical block size not a power of two",
     [](queue_limits *l) { l->physical_block_size = 3000; }, -EINVAL, nullptr,
     "Invalid physical block size (3000)"},
    {"a user cap of 4 sectors", [](queue_limits *l) { l->max_user_sectors = 4; }, -EINVAL, nullptr,
     nullptr},
    {"a user cap of 128 sectors",
     [](queue_limits *l) {
	     // The hardware limit is set well above the cap, so the 128 checked below can only come
	     // from max_user_sectors.
	     l->max_hw_sectors = 1024;
	     l->max_user_sectors = 128;
     },
     0, [](const queue_limits &l) { EXPECT_EQ(l.max_sectors, 128u); }, nullptr},
    {"an optimal size of 8 MiB",
     [](queue_limits *l) {
	     // 8 MiB is 16384 sectors of 512 bytes. That exceeds the 8192 sectors the next row gets
	     // without an optimal size, and stays below the hardware's 65535, so the optimal size
	     // decides the result.
	     l->io_opt = 8 << 20;
	     l->max_hw_sectors = 65535;
     },
     0, [](const queue_limits &l) { EXPECT_EQ(l.max_sectors, 16384u); }, nullptr},
    {"without an optimal size the cap is 8192 sectors",
     [](queue_limits *l) { l->max_hw_sectors = 65535; }, 0,
     [](const queue_limits &l) { EXPECT_EQ(l.max_sectors, 8192u); }, nullptr},
    {"FUA without a write cache", [](queue_limits *l) { l->features = QFEAT_FUA; }, 0,
     [](const queue_limits &l) { EXPECT_EQ(l.features & QFEAT_FUA, 0u); }, nullptr},
    {"FUA with a write cache", [](queue_limits *l) { l->features = QFEAT_FUA | QFEAT_WRITE_CACHE; },
     0, [](const queue_limits &l) { EXPECT_TRUE(l.features & QFEAT_FUA); }, nullptr},
    {"a maximum below one page", [](queue_limits *l) { l->max_hw_sectors = 4; }, -EINVAL, nullptr,
     "WARNING"},
    {"a boundary mask below 4095", [](queue_limits *l) { l->seg_boundary_mask = 1023; }, -EINVAL,
     nullptr, "WARNING"},
    {"a virtual boundary lifts the segment size",
     [](queue_limits *l) { l->virt_boundary_mask = 4095; }, 0,
     [](const queue_limits &l) { EXPECT_EQ(l.max_segment_size, 0xffffffffu); }, nullptr},
    {"a DMA alignment above 4096", [](queue_limits *l) { l->dma_alignment = 8191; }, -EINVAL,
     nullptr, "WARNING"},
    {"discard takes the physical block size as its granularity",
     [](queue_limits *l) {
	     l->physical_block_size = 4096;
	     // The effective discard limit is the smaller of hardware and user values, here min(100,
	     // 60) = 60. The granularity starts at zero and is raised to the 4096-byte physical block.
	     l->max_hw_discard_sectors = 100;
	     l->max_user_discard_sectors = 60;
     },
     0,
     [](const queue_limits &l) {
	     EXPECT_EQ(l.discard_granularity, 4096u);
	     EXPECT_EQ(l.max_discard_sectors, 60u);
     },
     nullptr},
    {"an alignment offset within the physical block",
     [](queue_limits *l) {
	     l->physical_block_size = 4096;
	     // The offset is reduced modulo the physical block: 4608 % 4096 = 512. The misaligned flag
	     // is set beforehand to show that validation clears it.
	     l->alignment_offset = 4096 + 512;
	     l->flags = QLIM_MISALIGNED;
     },
     0,
     [](const queue_limits &l) {
	     EXPECT_EQ(l.alignment_offset, 512u);
	     EXPECT_EQ(l.flags & QLIM_MISALIGNED, 0u);
     },
     nullptr},
    {"atomic writes: units limited by what a bio can carry",
     [](queue_limits *l) {
	     l->features = QFEAT_ATOMIC_WRITES;
	     l->max_segments = 2;
	     // 1 MiB is 2048 sectors, but max_hw_sectors is left at zero and defaults to 255, which
	     // then bounds atomic_write_max_sectors too.
	     l->atomic_write_hw_max = 1 << 20;
	     l->atomic_write_hw_unit_min = 512;
	     l->atomic_write_hw_unit_max = 65536;
     },
     0,
     [](const queue_limits &l) {
	     EXPECT_EQ(l.atomic_write_unit_min, 512u);
	     EXPECT_EQ(l.atomic_write_unit_max, 1024u) << "two segments of 512-byte blocks";
	     EXPECT_EQ(l.atomic_write_max_sectors, 255u);
     },
     nullptr},
    {"atomic writes with units that are not powers of two",
     [](queue_limits *l) {
	     l->features = QFEAT_ATOMIC_WRITES;
	     l->atomic_write_hw_max = 65536;
	     // 3000 is not a power of two. Validation still returns 0 and only switches atomic writes
	     // off, so bad atomic values do not cost the device its other limits.
	     l->atomic_write_hw_unit_min = 3000;
	     l->atomic_write_hw_unit_max = 4096;
     },
     0,
     [](const queue_limits &l) {
	     EXPECT_EQ(l.atomic_write_unit_max, 0u) << "unsupported, not refused";
     },
     "WARNING"},
    {"protection information", [](queue_limits *l) { l->integrity.tuple_size = 8; }, -EINVAL,
     nullptr, "integrity support disabled."},
    {"a checksum type without tuples", [](queue_limits *l) { l->integrity.csum_type = 1; }, -EINVAL,
     nullptr, "invalid PI settings."},
    {"a zoned device", [](queue_limits *l) { l->features = QFEAT_ZONED; }, -EINVAL, nullptr,
     "WARNING"},
    {"zone limits without zones", [](queue_limits *l) { l->max_open_zones = 4; }, -EINVAL, nullptr,
     "WARNING"},
};

TEST(QueueLimits, Validation)
{
	for (const limits_case &c : limits_cases) {
		// A fresh zeroed record for each row keeps the rows independent of their order.
		queue_limits lim = {};
		c.edit(&lim);
		// The capture begins after the edit and ends with the iteration, so a row only sees
		// messages from its own validation.
		printk_capture cap;
		EXPECT_EQ(queue_limits_validate(&lim), c.result) << c.what;
		if (c.check)
			c.check(lim);
		if (c.message)
			EXPECT_NE(cap.text().find(c.message), std::string::npos) << c.what;
	}
}

TEST_F(BlockTest, AFailedCommitKeepsTheOldLimitsAndReleasesTheLock)
{
	backing_dev_info bdi = {};
	// A small, recognisable window: the refused commit must leave it at 8 pages, and the later
	// successful one must raise it.
	bdi.readahead_pages = 8;
	d.disk.bdi = &bdi;
	queue_limits lim = queue_limits_start_update(d.q);
	// Four sectors are 2048 bytes, less than one page, which validation refuses.
	lim.max_hw_sectors = 4;
	{
		printk_capture cap;
		EXPECT_EQ(queue_limits_commit_update(d.q, &lim), -EINVAL);
	}
	EXPECT_EQ(d.q->limits.max_hw_sectors, 255u);
	EXPECT_FALSE(mutex_is_locked(&d.q->limits_lock));
	EXPECT_EQ(bdi.readahead_pages, 8u) << "nothing applied";

	// Starting a second update takes limits_lock again, so this depends on the failed commit
	// having released it.
	lim = queue_limits_start_update(d.q);
	// 1 MiB is 256 pages of 4096 bytes, giving a read-ahead window of 512 pages. The 2048 sectors
	// below are the same 1 MiB, hence 256 for io_max_pages.
	lim.io_opt = 1 << 20;
	lim.max_hw_sectors = 2048;
	EXPECT_EQ(queue_limits_commit_update_frozen(d.q, &lim), 0);
	EXPECT_FALSE(mutex_is_locked(&d.q->limits_lock));
	EXPECT_EQ(d.q->limits.max_sectors, 2048u);
	EXPECT_EQ(bdi.readahead_pages, 512u) << "twice the optimal size in pages";
	EXPECT_EQ(bdi.io_max_pages, 256u);
	// A no-wait entry fails on a queue that is still frozen. It is an ASSERT because the exit
	// below must pair with a successful entry.
	ASSERT_EQ(blk_enter_queue(d.q, BLK_ENTER_NOWAIT), 0) << "unfrozen again";
	blk_exit_queue(d.q);

	lim = queue_limits_start_update(d.q);
	lim.io_opt = 0;
	EXPECT_EQ(queue_limits_commit_update(d.q, &lim), 0);
	EXPECT_EQ(bdi.readahead_pages, 512u) << "read-ahead is never lowered";
}

TEST(QueueLimits, AlignmentOfPositions)
{
	queue_limits lim = {};
	lim.physical_block_size = 4096;
	lim.alignment_offset = 3584;
	lim.max_hw_discard_sectors = 1024;
	lim.discard_granularity = 8192;
	lim.discard_alignment = 1024;
	// Validation derives max_discard_sectors from the hardware limit of 1024. The discard results
	// below need it to be non-zero, as the last check shows.
	ASSERT_EQ(queue_limits_set_defaults(&lim), 0);
	struct {
		u64 sector;
		u32 alignment, discard;
	} cases[] = {{0, 3584, 1024}, {1, 3072, 512}, {7, 0, 5632}, {8, 3584, 5120}};
	for (auto &c : cases) {
		EXPECT_EQ(queue_limits_alignment_offset(&lim, c.sector), c.alignment) << c.sector;
		EXPECT_EQ(queue_limits_discard_alignment(&lim, c.sector), c.discard) << c.sector;
	}
	// Cleared after validation so that only the discard limit differs: sector 1 gave 512 above and
	// must now give 0.
	lim.max_discard_sectors = 0;
	EXPECT_EQ(queue_limits_discard_alignment(&lim, 1), 0u) << "no discard";
}

} // namespace
