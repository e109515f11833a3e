/*
 * Host-test fixture of the multi-queue layer: the real page allocator over
 * a fake RAM (request blocks and bio pages come from it), and a disk whose
 * multi-queue driver records what it is given, answers from a script and
 * leaves completion to the test.
 */
#pragma once

#include "blk_mq_internal.h"
#include "block_test_fixture.h"

#include <deque>

#include "../mm/fake_ram.h"

struct mq_disk;

/* What the driver was given, over all disks in order. */
struct issue_record {
	mq_disk *disk;
	blk_request *rq;
	bool last;
};

struct mq_disk {
	blk_mq_tag_pool own_pool = {};
	blk_mq_tag_pool *pool = &own_pool;
	request_queue *q = nullptr;
	gendisk disk = {};
	blk_device whole = {};
	blk_device part = {};
	std::deque<blk_status> answers; /* scripted statuses of issue, then 0 */
	std::vector<blk_request *> accepted;
	unsigned commits = 0;

	static inline std::vector<issue_record> issued;

	static blk_status issue(blk_mq_hw_queue *hctx, const blk_mq_queue_args *args)
	{
		auto *d = static_cast<mq_disk *>(hctx->queue->driver_data);
		blk_status st = BLK_STATUS_OK;
		if (!d->answers.empty()) {
			st = d->answers.front();
			d->answers.pop_front();
		}
		issued.push_back({d, args->rq, args->last});
		if (st == BLK_STATUS_OK) {
			blk_mq_start_request(args->rq);
			d->accepted.push_back(args->rq);
		}
		return st;
	}
	static void commit(blk_mq_hw_queue *hctx)
	{
		static_cast<mq_disk *>(hctx->queue->driver_data)->commits++;
	}
	static void complete(blk_request *rq) { blk_mq_end_request(rq, BLK_STATUS_OK); }
	static constexpr blk_mq_operations ops = {
	    .issue = issue, .commit = commit, .complete = complete};

	/* The pool's queue and disk; a shared pool when given another disk's. */
	void set_up(u32 depth, u32 reserved, blk_mq_tag_pool *shared = nullptr,
		    queue_limits lim = {})
	{
		block_layer_start_once();
		if (shared) {
			pool = shared;
		} else {
			own_pool.operations = &ops;
			own_pool.hw_queue_count = 1;
			own_pool.depth = depth;
			own_pool.reserved = reserved;
			own_pool.node = -1;
			ASSERT_EQ(blk_mq_alloc_tag_set(&own_pool), 0);
		}
		q = blk_mq_queue_alloc(pool, &lim, this);
		ASSERT_FALSE(is_error_ptr(q));
		q->disk = &disk;
		strcpy(disk.disk_name, "mq0");
		disk.queue = q;
		disk.whole = &whole;
		for (blk_device *b : {&whole, &part}) {
			b->disk = &disk;
			b->queue = q;
			b->stats = alloc_percpu_gfp(blk_io_stats, GFP_KERNEL);
		}
		whole.nr_sectors = 1 << 20;
		part.start_sector = 2048;
		part.nr_sectors = 1024;
		atomic_or(1, &part.flags);
	}
	void tear_down()
	{
		blk_mq_queue_destroy(q);
		blk_put_queue(q);
		for (blk_device *b : {&whole, &part})
			free_percpu(b->stats);
		if (pool == &own_pool)
			blk_mq_free_tag_set(&own_pool);
	}
	blk_mq_hw_queue *hctx() { return q->hw_queues[0]; }
	/* Ends every accepted request, as the driver's completion would. */
	void complete_all()
	{
		auto done = std::move(accepted);
		accepted.clear();
		for (blk_request *rq : done)
			blk_mq_complete_request(rq);
	}
	/* Runs the context's runner as "kblockd" would. */
	void run_runner() { blk_mq_run_work(&hctx()->runner.work); }
	bool runner_pending()
	{
		return work_busy(&hctx()->runner.work) || timer_pending(&hctx()->runner.timer);
	}
	int usage() { return atomic_read(&q->usage.data->count); }
};

/* The page allocator over a fake RAM, for the duration of a test. */
struct MultiQueueTest : ::testing::Test {
	static constexpr unsigned long RAM_PAGES = 2048;
	fake_ram ram;
	/* The bios ended, with what they carried at their end. */
	struct ended_bio {
		bio *b;
		u16 flags;
		blk_status status;
	};
	std::vector<ended_bio> ended;

	void SetUp() override
	{
		ram.begin(RAM_PAGES);
		ASSERT_FALSE(HasFatalFailure());
		memory_core_set_up();
		block_layer_start_once();
		mq_disk::issued.clear();
	}
	void TearDown() override
	{
		/* What waits for the tag walks' grace period is freed while its memory lives. */
		srcu_run_deferred();
		ram.end();
	}

	static void note_end(bio *b)
	{
		auto *t = static_cast<MultiQueueTest *>(b->owner_data);
		t->ended.push_back({b, b->flags, b->status});
		bio_put(b);
	}
	/* A bio of `pages` fresh pages at a sector of dev. */
	bio *data_bio(blk_device *dev, u32 opf, u64 sector, unsigned pages)
	{
		bio *b = bio_alloc(dev, pages, opf, GFP_KERNEL);
		b->pos.sector = sector;
		for (unsigned i = 0; i < pages; i++) {
			page *p = alloc_page(GFP_KERNEL);
			EXPECT_NE(p, nullptr);
			EXPECT_EQ(bio_add_page(b, p, PAGE_SIZE, 0), PAGE_SIZE);
		}
		b->on_complete = note_end;
		b->owner_data = this;
		return b;
	}
};
