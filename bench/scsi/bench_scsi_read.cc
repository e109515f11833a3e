/*
 * make bench: nanoseconds per 4 KiB read through the disk driver and the
 * SCSI mid layer (a one-page bio on the logical unit's queue: sd's command
 * set-up, dispatch through the budget and host gates, a host that runs the
 * READ on the scripted target over memory and completes it, disposition
 * and completion), beside the same read through a bare multi-queue driver
 * that copies from memory and completes, in the same run. The two sides
 * run in turn, round after round; each figure is its side's best round.
 * Goal: at most 2 times the bare driver. This half holds the kernel side;
 * bench_scsi_main.cc times it.
 */
#include "../../lib/test_errno.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <norva/backing-dev.h>
#include <norva/bio.h>
#include <norva/buffer_head.h>
#include <norva/dcache.h>
#include <norva/fs.h>
#include <norva/mount.h>
#include <norva/blk_mq.h>
#include <norva/blkdev.h>
#include <norva/err.h>
#include <norva/mm.h>
#include <norva/percpu.h>
#include <norva/radix-tree.h>
#include <norva/scatterlist.h>
#include <norva/platform_device.h>
#include <norva/scsi.h>
#include <norva/sd.h>
#include <norva/slab.h>
#include <norva/timekeeping.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

#include "../../drivers/scsi/scsi_fake_host.h"
#include "../../drivers/scsi/scsi_internal.h"
#include "../../lib/sysfs_ready.h"
#include "../../sim/devices/scsi_target.h"
#include "../mm/bench_memory_set_up.h"

namespace
{

constexpr unsigned disk_blocks = 8192; /* 4 MB */
constexpr int reads = 50000;

sim::scsi_target unit;
std::vector<u8> bare_medium;

/* The host: the command's scatter list straight to the unit, completed at once. */
int bench_queuecommand(scsi_host *, scsi_command *cmd)
{
	fake_host_run(cmd, &unit);
	return 0;
}

constexpr scsi_host_type bench_template = fake_host_template(bench_queuecommand, "bench", 32, 8);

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
		whole.nr_sectors = disk_blocks;
	}
};

unsigned ended;
blk_device *sd_whole, *bare_whole;
void note_end(bio *b)
{
	ended++;
	bio_put(b);
}

/* reads one-page reads at successive places of the device; false when one fails. */
bool read_loop(blk_device *dev, page *pg)
{
	unsigned before = ended;
	for (int i = 0; i < reads; i++) {
		bio *b = bio_alloc(dev, 1, IO_OP_READ, GFP_KERNEL);
		b->pos.sector = u64(i % (disk_blocks / 8)) * 8;
		if (bio_add_page(b, pg, PAGE_SIZE, 0) != PAGE_SIZE)
			return false;
		b->on_complete = note_end;
		submit_bio(b);
	}
	return ended - before == unsigned(reads);
}

} // namespace

/* The sides the timing half runs (bench_scsi_main.cc). */
page *bench_page;
bool bench_ok = true;

bool bench_scsi_set_up()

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

	/* sd adds a real disk: the driver model, the block class and the disks' page caches. */
	sysfs_ready();
	bit_waitqueues_init();
	inode_cache_init();
	dentry_cache_init();
	if (devices_init() || buses_init() || classes_init() || platform_bus_start() ||
	    bdi_class_start() || block_class_register())
		return false;
	buffer_cache_startup();
	mount_cache_init();
	bdev_cache_init();
	if (scsi_sysfs_setup() || class_register(&sd_disk_class) ||
	    class_register(&scsi_host_class))
		return false;

	unit.resize(disk_blocks, 512);
	for (size_t i = 0; i < unit.medium.size(); i++)
		unit.medium[i] = u8(i * 13);
	bare_medium = unit.medium;

	scsi_host *host = scsi_host_create(&bench_template, 0);
	if (!host || scsi_host_register(host, nullptr, nullptr))
		return false;
	scsi_device *dev = scsi_alloc_sdev(host, 0, 0, 0);
	if (!dev)
		return false;
	dev->sdev_state = SDEV_RUNNING;
	dev->type = 0;
	dev->scsi_level = 7;
	dev->bits |= sdev_bit_use_10_for_rw | sdev_bit_no_uld_attach;
	if (scsi_device_sysfs_add(dev) || sd_probe_device(dev))
		return false;
	auto *sd = static_cast<scsi_disk *>(dev->upper_data);

	static blk_mq_tag_pool pool = {};
	pool.operations = &bare_ops;
	pool.hw_queue_count = 1;
	pool.depth = 32;
	pool.node = -1;
	if (blk_mq_alloc_tag_set(&pool))
		return false;
	queue_limits lim = {};
	request_queue *bare_q = blk_mq_queue_alloc(&pool, &lim, nullptr);
	if (is_error_ptr(bare_q))
		return false;
	static block_device_over bare_dev;
	bare_dev.attach(bare_q, "bare0");

	bench_page = alloc_page(GFP_KERNEL);
	/* The unit's command log is test equipment, not a target's work: off while timed. */
	unit.keep_cdbs = false;
	sd_whole = sd->disk->whole;
	bare_whole = &bare_dev.whole;
	return bench_page != nullptr;
}

void bench_scsi_through_sd()
{
	bench_ok = read_loop(sd_whole, bench_page) && bench_ok;
}

void bench_scsi_through_bare()
{
	bench_ok = read_loop(bare_whole, bench_page) && bench_ok;
}

/* The last read's data came from the unit's medium. */
bool bench_scsi_data_ok()
{
	u64 last = u64((reads - 1) % (disk_blocks / 8)) * 8 * 512;
	return bench_ok && !memcmp(page_address(bench_page), bare_medium.data() + last, PAGE_SIZE);
}

int bench_scsi_reads()
{
	return reads;
}
