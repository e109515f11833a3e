/*
 * Host-test fixture of the block layer: its start-up once per program, and
 * a bio-based disk of hand-made device records (a whole device and one
 * partition) over a real request queue, whose submit operation records
 * each bio and, unless told to keep it, ends it.
 */
#pragma once

#include "../lib/test_errno.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <asm/current.h>
#include <norva/bio.h>
#include <norva/blk_mq.h>
#include <norva/blkdev.h>
#include <norva/err.h>
#include <norva/percpu.h>
#include <norva/radix-tree.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/timekeeping.h>
#include <norva/workqueue.h>

#include "../lib/printk_capture.h"

inline void block_layer_start_once()
{
	static bool done;
	if (done)
		return;
	done = true;
	timekeeping_init();
	kmem_cache_init();
	radix_tree_boot_init();
	workqueue_start_early();
	ASSERT_EQ(bio_start_up(), 0);
	blk_queue_start_up();
	ASSERT_EQ(blk_mq_start_up(), 0);
}

/* A bio seen by the fake driver: where it went and what it carried. */
struct seen_bio {
	bio *b;
	blk_device *device;
	u64 sector;
	u32 bytes;
	u32 op_flags;
	u16 flags;
	unsigned order; /* across all fake disks */
};

struct fake_disk {
	gendisk disk = {};
	blk_device whole = {};
	blk_device part = {};
	request_queue *q = nullptr;
	std::vector<seen_bio> seen;
	bool keep = false; /* leave the bios to the test instead of ending them */
	void (*on_submit)(fake_disk *d, bio *b) = nullptr;

	static inline unsigned submitted;

	static void submit(bio *b)
	{
		auto *d = static_cast<fake_disk *>(b->device->disk->private_data);
		d->seen.push_back({b, b->device, b->pos.sector, b->pos.bytes_left, b->op_flags,
				   b->flags, submitted++});
		if (d->on_submit)
			d->on_submit(d, b);
		else if (!d->keep)
			bio_endio(b);
	}
	static constexpr disk_operations ops = {.submit_bio = submit};

	/* A disk of `sectors` sectors; its partition starts at 2048 and holds 1024. */
	void set_up(u64 sectors, queue_limits lim = {})
	{
		block_layer_start_once();
		q = blk_queue_alloc(&lim, -1);
		ASSERT_FALSE(is_error_ptr(q));
		q->disk = &disk;
		strcpy(disk.disk_name, "fake0");
		disk.queue = q;
		disk.ops = &ops;
		disk.whole = &whole;
		disk.private_data = this;
		ASSERT_EQ(bioset_init(&disk.split_set, 2, 0, BSF_SEGMENTS), 0);
		for (blk_device *b : {&whole, &part}) {
			b->disk = &disk;
			b->queue = q;
			b->stats = alloc_percpu_gfp(blk_io_stats, GFP_KERNEL);
			atomic_set(&b->flags, int(BDEV_F_OWN_SUBMIT));
		}
		whole.nr_sectors = sectors;
		part.start_sector = 2048;
		part.nr_sectors = 1024;
		atomic_or(1, &part.flags);
	}
	void tear_down()
	{
		bioset_exit(&disk.split_set);
		for (blk_device *b : {&whole, &part})
			free_percpu(b->stats);
		blk_put_queue(q);
	}
};

/* The fake disk of 2^20 sectors, set up for each test. */
struct BlockTest : ::testing::Test {
	fake_disk d;
	void SetUp() override { d.set_up(1 << 20); }
	void TearDown() override { d.tear_down(); }

	/* A bio for dev whose size and sector are set without segments. */
	bio *sized_bio(blk_device *dev, u32 opf, u64 sector, u32 bytes)
	{
		bio *b = bio_alloc(dev, 0, opf, GFP_KERNEL);
		b->pos.sector = sector;
		b->pos.bytes_left = bytes;
		return b;
	}
};
