/*
 * make bench: nanoseconds per 64 KiB read through the card block driver
 * and the card layer's core (a 16-page bio on mmcblk0's queue: dispatch
 * with the card claim, CMD18 with CMD23 prepared, started and completed
 * by a host that runs it on the card model over memory and completes in
 * its completing context, then post-processing and completion), beside
 * the same read through a bare multi-queue driver that copies from memory
 * and completes, in the same run. The two sides run in turn, round after
 * round; each figure is its side's best round. Goal: at most 2 times the
 * bare driver. This half holds the kernel side; bench_mmcblk_main.cc
 * times it.
 */
#include "../../lib/test_errno.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <norva/backing-dev.h>
#include <norva/bio.h>
#include <norva/blk_mq.h>
#include <norva/blkdev.h>
#include <norva/buffer_head.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/fs.h>
#include <norva/mm.h>
#include <norva/mount.h>
#include <norva/percpu.h>
#include <norva/radix-tree.h>
#include <norva/slab.h>
#include <norva/timekeeping.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

#include "../../drivers/mmc/core/mmc_model_host.h"
#include "../../lib/sysfs_ready.h"
#include "../mm/bench_memory_set_up.h"

extern "C" int mmc_core_setup(void);
extern "C" int mmcblk_setup(void);

namespace
{

constexpr unsigned card_bytes = 32u << 20;
constexpr unsigned read_pages = 16; /* 64 KiB */
constexpr unsigned read_sectors = read_pages * 8;
constexpr unsigned places = card_bytes / 512 / read_sectors;
constexpr int reads = 20000;

sim::sd_card card(card_bytes);
mmc_model_ctrl ctrl;
std::vector<u8> bare_medium;

/* The bare driver: copies the request's pages from memory and completes it. */
blk_status bare_issue(blk_mq_hw_queue *, const blk_mq_queue_args *args)
{
	blk_request *rq = args->rq;
	blk_mq_start_request(rq);
	u64 at = rq->sector * 512;
	for (bio *b = rq->first_bio; b; b = b->next) {
		for (unsigned i = 0; i < b->seg_count; i++) {
			bio_segment *s = &b->segments[i];
			memcpy(static_cast<u8 *>(page_address(s->page)) + s->offset,
			       bare_medium.data() + at, s->len);
			at += s->len;
		}
	}
	blk_mq_complete_request(rq);
	return BLK_STATUS_OK;
}

void bare_complete(blk_request *rq)
{
	blk_mq_end_request(rq, BLK_STATUS_OK);
}

constexpr blk_mq_operations bare_ops = {.issue = bare_issue, .complete = bare_complete};

struct block_device_over {
	gendisk disk = {};
	blk_device whole = {};
	void attach(request_queue *q, const char *name)
	{
		q->disk = &disk;
		strcpy(disk.disk_name, name);
		disk.queue = q;
		disk.whole = &whole;
		whole.disk = &disk;
		whole.queue = q;
		whole.stats = alloc_percpu_gfp(blk_io_stats, GFP_KERNEL);
		whole.nr_sectors = card_bytes / 512;
	}
};

unsigned ended;
blk_device *card_whole, *bare_whole;
page *bench_pages[read_pages];

void note_end(bio *b)
{
	if (!b->status)
		ended++;
	bio_put(b);
}

/* 64 KiB reads at successive places of the device; false when one fails. */
bool read_loop(blk_device *dev)
{
	unsigned before = ended;
	for (int i = 0; i < reads; i++) {
		bio *b = bio_alloc(dev, read_pages, IO_OP_READ, GFP_KERNEL);
		b->pos.sector = u64(i % places) * read_sectors;
		for (page *p : bench_pages)
			if (bio_add_page(b, p, PAGE_SIZE, 0) != PAGE_SIZE)
				return false;
		b->on_complete = note_end;
		submit_bio(b);
	}
	return ended - before == unsigned(reads);
}

} // namespace

bool bench_ok = true;

bool bench_mmcblk_set_up()
{
	if (!bench_memory_set_up(8192))
		return false;
	timekeeping_init();
	kmem_cache_init();
	radix_tree_boot_init();
	workqueue_start_early();
	if (bio_start_up())
		return false;
	blk_queue_start_up();
	if (blk_mq_start_up())
		return false;

	/* mmcblk adds a real disk: the driver model, the block class and the disks' page caches. */
	sysfs_ready();
	bit_waitqueues_init();
	inode_cache_init();
	dentry_cache_init();
	if (devices_init() || buses_init() || classes_init() || bdi_class_start() ||
	    block_class_register())
		return false;
	buffer_cache_startup();
	mount_cache_init();
	bdev_cache_init();
	if (mmc_core_setup() || mmcblk_setup())
		return false;

	for (size_t i = 0; i < card.image.size(); i++)
		card.image[i] = u8(i * 13 + (i >> 12));
	bare_medium = card.image;
	ctrl.card = &card;
	mmc_host *host = mmc_model_host_add(&ctrl, MMC_CAP_DONE_COMPLETE, false);
	if (!host)
		return false;
	mmc_blk_disk *md = mmc_model_disk(host);
	if (!md)
		return false;
	card_whole = md->disk->whole;

	static blk_mq_tag_pool pool = {};
	pool.operations = &bare_ops;
	pool.hw_queue_count = 1;
	pool.depth = 64;
	pool.node = -1;
	if (blk_mq_alloc_tag_set(&pool))
		return false;
	queue_limits lim = {};
	request_queue *bare_q = blk_mq_queue_alloc(&pool, &lim, nullptr);
	if (is_error_ptr(bare_q))
		return false;
	static block_device_over bare_dev;
	bare_dev.attach(bare_q, "bare0");
	bare_whole = &bare_dev.whole;

	for (page *&p : bench_pages)
		if (!(p = alloc_page(GFP_KERNEL)))
			return false;
	return true;
}

void bench_mmcblk_through_card()
{
	bench_ok = read_loop(card_whole) && bench_ok;
}

void bench_mmcblk_through_bare()
{
	bench_ok = read_loop(bare_whole) && bench_ok;
}

/* The last read's data came from the card's image. */
bool bench_mmcblk_data_ok()
{
	u64 last = u64((reads - 1) % places) * read_sectors * 512;
	for (unsigned i = 0; i < read_pages; i++)
		if (memcmp(page_address(bench_pages[i]), bare_medium.data() + last + i * PAGE_SIZE,
			   PAGE_SIZE))
			return false;
	return bench_ok;
}

unsigned bench_mmcblk_requests()
{
	return ctrl.requests;
}

int bench_mmcblk_reads()
{
	return reads;
}
