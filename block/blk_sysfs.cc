/*
 * A disk's request queue in the settings tree: the directory "queue" under
 * the disk's with one file per setting (most show the limits; a few change
 * them inside an update transaction, or change the queue's flags, its
 * read-ahead window, request count or scheduler), its registration with
 * the disk, and the multi-queue directories "mq/<n>/cpu<c>" beneath it.
 */
#include <norva/backing-dev.h>
#include <norva/blk_mq.h>
#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/elevator.h>
#include <norva/errno.h>
#include <norva/kstrtox.h>
#include <norva/percpu-refcount.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/rwsem.h>
#include <norva/sched.h>
#include <norva/string.h>
#include <norva/sysfs.h>
#include <norva/time64.h>

#include "blk_mq_internal.h"

namespace
{

/*
 * One file of the queue directory: a show without lock or under the limits
 * lock, a plain store or one that edits a copy of the limits in an update
 * transaction.
 */
struct queue_attr {
	// Embedded in the record so that to_queue_attr can get from the attribute sysfs passes back to
	// the handlers around it.
	sysfs_attribute attr;
	// Called with no lock held; a handler that needs one takes it itself, as nr_requests_show
	// does.
	ssize_t (*show)(gendisk *disk, char *buf);
	ssize_t (*show_limit)(gendisk *disk, char *buf);
	// Returns the byte count or a negative error, and does its own locking.
	ssize_t (*store)(gendisk *disk, const char *buf, size_t count);
	// Returns 0 or a negative error, not a count. It may change only the copy in lim: the copy is
	// dropped on an error and validated and applied on success by queue_attr_store.
	int (*store_limit)(gendisk *disk, const char *buf, size_t count, queue_limits *lim);
};

gendisk *queue_disk(kobject *obj)
{
	// Valid only for the kobject embedded in a gendisk as queue_kobj, which is what every object
	// of queue_ktype must be.
	return record_of(obj, gendisk, queue_kobj);
}

const queue_attr *to_queue_attr(sysfs_attribute *attr)
{
	return record_of(attr, queue_attr, attr);
}

/* The common rule of written values: a decimal 32-bit unsigned number. */
int parse_u32(const char *buf, unsigned *value)
{
	// Any parse failure, a value too large for 32 bits included, reaches the writer as -EINVAL.
	return kstrtouint(buf, 10, value) ? -EINVAL : 0;
}

// The field is a template argument, so each file gets its own function without a lookup at run
// time. Widening to unsigned long lets one format serve fields of different widths.
template <auto M>
ssize_t limit_show(gendisk *disk, char *buf)
{
	return sysfs_emit(buf, "%lu\n", (unsigned long)(disk->queue->limits.*M));
}

/* A sector count shown in bytes. */
template <auto M>
ssize_t limit_bytes_show(gendisk *disk, char *buf)
{
	// The cast comes before the shift because the byte count can exceed 32 bits: 8388608 sectors
	// are already 4 GiB.
	return sysfs_emit(buf, "%llu\n", (unsigned long long)(disk->queue->limits.*M) << 9);
}

template <u32 FEATURE>
ssize_t feature_show(gendisk *disk, char *buf)
{
	return sysfs_emit(buf, "%u\n", (disk->queue->limits.features & FEATURE) ? 1u : 0u);
}

/* Non-zero sets the feature, zero clears it. */
template <u32 FEATURE>
int feature_store(gendisk *, const char *buf, size_t, queue_limits *lim)
{
	unsigned v;
	if (parse_u32(buf, &v))
		return -EINVAL;
	if (v)
		lim->features |= FEATURE;
	else
		lim->features &= ~FEATURE;
	return 0;
}

ssize_t max_hw_sectors_kb_show(gendisk *disk, char *buf)
{
	// Two sectors make one KiB, and an odd count rounds down: 255 sectors show as 127.
	return sysfs_emit(buf, "%lu\n", (unsigned long)disk->queue->limits.max_hw_sectors / 2);
}

ssize_t max_sectors_kb_show(gendisk *disk, char *buf)
{
	return sysfs_emit(buf, "%lu\n", (unsigned long)disk->queue->limits.max_sectors / 2);
}

int max_sectors_kb_store(gendisk *, const char *buf, size_t, queue_limits *lim)
{
	unsigned kb;
	// The bound keeps the doubling below within 32 bits.
	if (parse_u32(buf, &kb) || kb > U32_MAX / 2)
		return -EINVAL;
	// Writing 64 stores a cap of 128 sectors. Writing 2 stores 4, which passes here and is refused
	// by the commit.
	lim->max_user_sectors = kb * 2; /* 0 removes the cap; the commit validates */
	return 0;
}

int discard_max_bytes_store(gendisk *, const char *buf, size_t, queue_limits *lim)
{
	u64 bytes;
	if (kstrtoull(buf, 10, &bytes))
		return -EINVAL;
	// The mask test relies on the granularity being a power of two. With 4096, a write of 8192
	// passes and 30720 (seven and a half units) is refused.
	if (bytes & u64(lim->discard_granularity - 1))
		return -EINVAL;
	// The sector count must fit its 32-bit field; without this test the cast below would silently
	// cut it.
	if ((bytes >> 9) > U32_MAX)
		return -EINVAL;
	// Only the user's cap changes here. The effective max_discard_sectors is derived at commit as
	// the smaller of this and the hardware limit, so a read may show less than was written.
	lim->max_user_discard_sectors = u32(bytes >> 9);
	return 0;
}

int wzeroes_unmap_store(gendisk *, const char *buf, size_t, queue_limits *lim)
{
	u64 bytes;
	if (kstrtoull(buf, 10, &bytes))
		return -EINVAL;
	// The setting is in effect a switch: either zero or exactly the hardware limit in bytes is
	// accepted. The limit is widened before the shift for the same reason as in limit_bytes_show.
	if (bytes && bytes != u64(lim->max_hw_wzeroes_unmap_sectors) << 9)
		return -EINVAL;
	// The cast loses nothing, since bytes is zero or a 32-bit sector count times 512.
	lim->max_user_wzeroes_unmap_sectors = u32(bytes >> 9);
	return 0;
}

ssize_t zoned_show(gendisk *, char *buf)
{
	// A constant is enough because validation refuses limits with the zoned feature.
	return sysfs_emit(buf, "none\n");
}

ssize_t zero_show(gendisk *, char *buf)
{
	return sysfs_emit(buf, "%d\n", 0);
}

ssize_t nr_zones_show(gendisk *, char *buf)
{
	return sysfs_emit(buf, "%lu\n", 0ul);
}

ssize_t passthrough_stats_show(gendisk *disk, char *buf)
{
	// This bit lives in the flags word and not in features, so the feature templates cannot serve
	// it.
	return sysfs_emit(buf, "%lu\n",
			  (disk->queue->limits.flags & QLIM_PASSTHROUGH_STATS) ? 1ul : 0ul);
}

int passthrough_stats_store(gendisk *, const char *buf, size_t, queue_limits *lim)
{
	unsigned v;
	if (parse_u32(buf, &v))
		return -EINVAL;
	if (v)
		lim->flags |= QLIM_PASSTHROUGH_STATS;
	else
		lim->flags &= ~QLIM_PASSTHROUGH_STATS;
	return 0;
}

ssize_t write_cache_show(gendisk *disk, char *buf)
{
	return sysfs_emit(buf, bdev_write_cache(disk->whole) ? "write back\n" : "write through\n");
}

// The store only sets or clears an override in flags. QFEAT_WRITE_CACHE stays as it was, so
// lifting the override brings back what the feature says.
int write_cache_store(gendisk *, const char *buf, size_t, queue_limits *lim)
{
	// Only the prefix is compared, which lets the newline of a typical shell write through, along
	// with any other trailing text. "none" means the same as "write through".
	if (!strncmp(buf, "write back", 10))
		lim->flags &= ~QLIM_WRITE_CACHE_OFF;
	else if (!strncmp(buf, "write through", 13) || !strncmp(buf, "none", 4))
		lim->flags |= QLIM_WRITE_CACHE_OFF;
	else
		return -EINVAL;
	return 0;
}

// The window is not one of the limits, but the file table puts this handler in the show_limit
// slot, so it runs under limits_lock like the store below.
ssize_t read_ahead_kb_show(gendisk *disk, char *buf)
{
	return sysfs_emit(buf, "%lu\n", (unsigned long)disk->bdi->readahead_pages * 4);
}

ssize_t read_ahead_kb_store(gendisk *disk, const char *buf, size_t count)
{
	unsigned kb;
	if (parse_u32(buf, &kb))
		return -EINVAL;
	request_queue *q = disk->queue;
	// A commit of new limits can also raise the read-ahead window, so both writers use the same
	// lock.
	mutex_lock(&q->limits_lock);
	// Pages are 4 KiB and the division rounds down: 7 is stored as one page and reads back as 4,
	// and anything below 4 gives a window of zero.
	disk->bdi->readahead_pages = kb / 4;
	mutex_unlock(&q->limits_lock);
	return ssize_t(count);
}

ssize_t nomerges_show(gendisk *disk, char *buf)
{
	request_queue *q = disk->queue;
	// The two flags map to 2 and 1. The store clears both before setting at most one, so it does
	// not produce a sum of 3.
	unsigned long v = (blk_queue_flag_test(QF_NOMERGES, q) ? 2 : 0) +
			  (blk_queue_flag_test(QF_NO_EXT_MERGES, q) ? 1 : 0);
	return sysfs_emit(buf, "%lu\n", v);
}

ssize_t nomerges_store(gendisk *disk, const char *buf, size_t count)
{
	unsigned v;
	if (parse_u32(buf, &v))
		return -EINVAL;
	request_queue *q = disk->queue;
	// Clearing both first makes zero need no branch of its own and keeps the two flags exclusive.
	// A reader in between can briefly see 0.
	blk_queue_flag_clear(QF_NOMERGES, q);
	blk_queue_flag_clear(QF_NO_EXT_MERGES, q);
	// Exactly 2 turns off all merging; 1 and any value above 2 select the weaker flag.
	if (v == 2)
		blk_queue_flag_set(QF_NOMERGES, q);
	else if (v)
		blk_queue_flag_set(QF_NO_EXT_MERGES, q);
	return ssize_t(count);
}

ssize_t io_poll_show(gendisk *disk, char *buf)
{
	request_queue *q = disk->queue;
	bool on = q->limits.features & QFEAT_POLL;
	if (queue_is_mq(q))
		on = on && q->tag_pool->map_count > BLK_MQ_TYPE_POLL &&
		     q->tag_pool->maps[BLK_MQ_TYPE_POLL].queue_count;
	return sysfs_emit(buf, "%u\n", on ? 1u : 0u);
}

ssize_t io_poll_store(gendisk *disk, const char *, size_t count)
{
	// Without the polling feature the write fails; with it the write succeeds and changes nothing,
	// apart from a hint in the log.
	if (!(disk->queue->limits.features & QFEAT_POLL))
		return -EINVAL;
	// Static, so one rate limit covers the writes to all disks together.
	static DEFINE_RATELIMIT_STATE(queue_poll_store, DEFAULT_RATELIMIT_INTERVAL,
				      DEFAULT_RATELIMIT_BURST);
	if (__ratelimit(&queue_poll_store)) {
		pr_info("writes to the poll attribute are ignored.\n");
		pr_info("please use driver specific parameters instead.\n");
	}
	return ssize_t(count);
}

ssize_t io_poll_delay_show(gendisk *, char *buf)
{
	return sysfs_emit(buf, "%d\n", -1);
}

ssize_t accept_store(gendisk *, const char *, size_t count)
{
	// Reporting the full count makes the write succeed, though the value is not even parsed.
	return ssize_t(count);
}

/* Multi-queue group. */

ssize_t scheduler_show(gendisk *disk, char *buf)
{
	return elv_iosched_show(disk->queue, buf);
}

ssize_t scheduler_store(gendisk *disk, const char *buf, size_t count)
{
	return elv_iosched_store(disk->queue, buf, count);
}

ssize_t nr_requests_show(gendisk *disk, char *buf)
{
	request_queue *q = disk->queue;
	// The stores change the request count under elevator_lock. It is held only for the read;
	// formatting needs no lock.
	mutex_lock(&q->elevator_lock);
	unsigned long v = q->nr_requests;
	mutex_unlock(&q->elevator_lock);
	return sysfs_emit(buf, "%lu\n", v);
}

/* Resizes the scheduler tags of every hardware queue to hold count requests. */
void sched_tags_set_depth(request_queue *q, u32 count)
{
	// The caller must hold elevator_lock with the queue frozen, as nr_requests_store does, because
	// tag bitmaps are resized here in place.
	for (u32 i = 0; i < q->hw_queue_count; i++) {
		blk_mq_tag_table *t = q->hw_queues[i]->scheduler_tags;
		if (t)
			sbitmap_queue_resize(&t->normal_bits, count - t->reserved_count);
		// With one tag set for all hardware queues, a single resize is enough.
		if (q->tag_pool->flags & TPF_ONE_TAG_SET)
			break;
	}
	q->nr_requests = count;
	// The asynchronous depth must not exceed the request count, so shrinking the queue may lower
	// it. Growing the queue does not raise it again.
	q->async_depth = min(q->async_depth, count);
}

// The steps are ordered: the pool's update lock, allocation, freeze, elevator_lock, change, then
// release in reverse and free the unused tags last. mq_attr_visible hides this file on queues that
// are not multi-queue, so the tag pool can be used without a test.
ssize_t nr_requests_store(gendisk *disk, const char *buf, size_t count)
{
	unsigned v;
	if (parse_u32(buf, &v))
		return -EINVAL;
	request_queue *q = disk->queue;
	blk_mq_tag_pool *pool = q->tag_pool;
	// The writer gets -EBUSY at once if the lock is taken, and does not wait. Once taken, it is
	// held until the out label, which every later exit must pass.
	if (!down_write_trylock(&pool->update_nr_hwq_lock))
		return -EBUSY;
	ssize_t ret = ssize_t(count);
	// An unchanged count returns success without the cost of a freeze.
	if (v == q->nr_requests)
		goto out;
	// Small values are raised, not refused: writing 1 asks for 4. The bounds below then apply to
	// the raised value, so 4 still fails if the pool reserves 4 or more.
	v = max(v, 4u);
	// Without a scheduler, requests use the driver's tags and cannot outnumber the pool's depth. A
	// scheduler has its own tags, so a pool of depth 64 can have 128 requests, up to a limit of
	// 2048.
	if (v <= pool->reserved || (q->scheduler && v > 2048) ||
	    (!q->scheduler && v > pool->depth)) {
		ret = -EINVAL;
		goto out;
	}
	{
		/* More requests than the scheduler tags hold: new tags, made before freezing. */
		io_sched_tags *grown = nullptr;
		// A shared tag set gets no new tables here; its depth is only adjusted in
		// sched_tags_set_depth.
		if (q->scheduler && !(pool->flags & TPF_ONE_TAG_SET)) {
			blk_mq_tag_table *t = q->hw_queues[0]->scheduler_tags;
			// The first hardware queue's table stands for all of them. A count that fits in it,
			// even one above the current depth, needs only a resize of the bitmaps.
			if (!t || v > t->tag_count) {
				// Allocating memory may have to wait for I/O, which could never finish on a queue
				// that is already frozen. On failure nothing has been changed yet.
				grown = elevator_sched_tags_alloc(q, v);
				if (!grown) {
					ret = -ENOMEM;
					goto out;
				}
			}
		}
		// Freezing waits for requests in flight, so no tag is in use while the tables change. It
		// comes before elevator_lock here and in async_depth_store; keep that order, since mixing
		// the two could deadlock.
		blk_mq_freeze_queue_nomemsave(q);
		mutex_lock(&q->elevator_lock);
		// The scheduler was first read without elevator_lock, so it is tested again now that it
		// cannot change. Installing the new tags with no scheduler would leave them without an
		// owner.
		if (grown && !q->scheduler) {
			/* The scheduler went meanwhile: the count is the driver's again. */
			mutex_unlock(&q->elevator_lock);
			blk_mq_unfreeze_queue_nomemrestore(q);
			elevator_sched_tags_free(q, grown);
			ret = -EINVAL;
			goto out;
		}
		// The swap hands back the old tags, which must outlive the switch and are freed further
		// down. Without new tags there is nothing to replace.
		io_sched_tags *replaced = grown ? elevator_sched_tags_swap(q, grown) : nullptr;
		if (q->scheduler)
			sched_tags_set_depth(q, v);
		else
			(void)blk_mq_set_depth(q, v);
		mutex_unlock(&q->elevator_lock);
		blk_mq_unfreeze_queue_nomemrestore(q);
		// Freed only after the lock is dropped and the queue runs again, which keeps the frozen
		// period short.
		if (replaced)
			elevator_sched_tags_free(q, replaced);
	}
out:
	up_write(&pool->update_nr_hwq_lock);
	return ret;
}

ssize_t async_depth_show(gendisk *disk, char *buf)
{
	request_queue *q = disk->queue;
	mutex_lock(&q->elevator_lock);
	unsigned long v = q->async_depth;
	mutex_unlock(&q->elevator_lock);
	return sysfs_emit(buf, "%lu\n", v);
}

ssize_t async_depth_store(gendisk *disk, const char *buf, size_t count)
{
	request_queue *q = disk->queue;
	unsigned v;
	// Zero is refused because it would leave no room for asynchronous requests.
	if (!queue_is_mq(q) || parse_u32(buf, &v) || !v)
		return -EINVAL;
	blk_mq_freeze_queue_nomemsave(q);
	mutex_lock(&q->elevator_lock);
	ssize_t ret = ssize_t(count);
	// Tested under elevator_lock, since the scheduler can be removed up to that point. Without one
	// the setting has no user, and the write fails after the normal unlock and unfreeze.
	if (!q->scheduler) {
		ret = -EINVAL;
	} else {
		// A value above the request count is cut, not refused: 512 on a queue of 256 stores 256.
		q->async_depth = min(v, q->nr_requests);
		// The hook is optional. It runs after the new depth is stored, with the queue still frozen
		// and locked, so the scheduler can adopt the value with no request in flight.
		if (q->scheduler->type->ops.depth_changed)
			q->scheduler->type->ops.depth_changed(q);
	}
	mutex_unlock(&q->elevator_lock);
	blk_mq_unfreeze_queue_nomemrestore(q);
	return ret;
}

ssize_t rq_affinity_show(gendisk *disk, char *buf)
{
	request_queue *q = disk->queue;
	unsigned long v = 0;
	// The force flag counts only together with the group flag, giving 0, 1 or 2.
	if (blk_queue_flag_test(QF_SAME_CPU_GROUP, q))
		v = blk_queue_flag_test(QF_FORCE_SAME_CPU, q) ? 2 : 1;
	return sysfs_emit(buf, "%lu\n", v);
}

/* One processor: there is no completion affinity to choose. */
ssize_t rq_affinity_store(gendisk *, const char *, size_t)
{
	return -EINVAL;
}

ssize_t io_timeout_show(gendisk *disk, char *buf)
{
	// The timeout is kept in ticks. It is widened first because multiplying by 1000 overflows 32
	// bits from 4294968 ticks on.
	return sysfs_emit(buf, "%u\n", unsigned(u64(disk->queue->request_timeout) * 1000 / HZ));
}

ssize_t io_timeout_store(gendisk *disk, const char *buf, size_t count)
{
	unsigned ms;
	// A zero timeout is refused, so zero can never reach the queue from here.
	if (parse_u32(buf, &ms) || !ms)
		return -EINVAL;
	blk_queue_rq_timeout(disk->queue, u32(__msecs_to_jiffies(ms)));
	return ssize_t(count);
}

// The four macros fill the handler slots in the order show, show_limit, store, store_limit. The
// choice decides the locking: the _LIM forms run under limits_lock, the others with no lock from
// the dispatcher.
#define RO(name, fn)                                        \
	{                                                   \
		{name, 0444}, fn, nullptr, nullptr, nullptr \
	}
#define RO_LIM(name, fn)                                    \
	{                                                   \
		{name, 0444}, nullptr, fn, nullptr, nullptr \
	}
// The written value goes through an update transaction, so its handler must have the store_limit
// signature.
#define RW_LIM(name, fn, st)                           \
	{                                              \
		{name, 0644}, nullptr, fn, nullptr, st \
	}
#define RW(name, fn, st)                               \
	{                                              \
		{name, 0644}, fn, nullptr, st, nullptr \
	}

queue_attr mq_files[] = {
    RW("scheduler", scheduler_show, scheduler_store),
    RW("nr_requests", nr_requests_show, nr_requests_store),
    RW("async_depth", async_depth_show, async_depth_store),
    RW("rq_affinity", rq_affinity_show, rq_affinity_store),
    RW("io_timeout", io_timeout_show, io_timeout_store),
};
// The position of "io_timeout" in mq_files, counted from 0. mq_attr_visible compares it with the
// index sysfs passes, so it must change if rows are inserted before that one or reordered.
constexpr int MQ_IO_TIMEOUT = 4;

// The entry for read_ahead_kb is written out because it pairs a show under the limits lock with a
// plain store, which no macro offers.
queue_attr queue_files[] = {
    RO_LIM("max_hw_sectors_kb", max_hw_sectors_kb_show),
    RW_LIM("max_sectors_kb", max_sectors_kb_show, max_sectors_kb_store),
    RO_LIM("max_segments", limit_show<&queue_limits::max_segments>),
    RO_LIM("max_discard_segments", limit_show<&queue_limits::max_discard_segments>),
    RO_LIM("max_integrity_segments", limit_show<&queue_limits::max_integrity_segments>),
    RO_LIM("max_segment_size", limit_show<&queue_limits::max_segment_size>),
    RO_LIM("max_write_streams", limit_show<&queue_limits::max_write_streams>),
    RO_LIM("write_stream_granularity", limit_show<&queue_limits::write_stream_granularity>),
    RO_LIM("hw_sector_size", limit_show<&queue_limits::logical_block_size>),
    RO_LIM("logical_block_size", limit_show<&queue_limits::logical_block_size>),
    RO_LIM("physical_block_size", limit_show<&queue_limits::physical_block_size>),
    RO_LIM("chunk_sectors", limit_show<&queue_limits::chunk_sectors>),
    RO_LIM("minimum_io_size", limit_show<&queue_limits::io_min>),
    RO_LIM("optimal_io_size", limit_show<&queue_limits::io_opt>),
    RO_LIM("discard_granularity", limit_show<&queue_limits::discard_granularity>),
    RW_LIM("discard_max_bytes", limit_bytes_show<&queue_limits::max_discard_sectors>,
	   discard_max_bytes_store),
    RO_LIM("discard_max_hw_bytes", limit_bytes_show<&queue_limits::max_hw_discard_sectors>),
    RO_LIM("atomic_write_max_bytes", limit_bytes_show<&queue_limits::atomic_write_max_sectors>),
    RO_LIM("atomic_write_boundary_bytes",
	   limit_bytes_show<&queue_limits::atomic_write_boundary_sectors>),
    RO_LIM("atomic_write_unit_min_bytes", limit_show<&queue_limits::atomic_write_unit_min>),
    RO_LIM("atomic_write_unit_max_bytes", limit_show<&queue_limits::atomic_write_unit_max>),
    RO_LIM("write_zeroes_max_bytes", limit_bytes_show<&queue_limits::max_write_zeroes_sectors>),
    RO_LIM("write_zeroes_unmap_max_hw_bytes",
	   limit_bytes_show<&queue_limits::max_hw_wzeroes_unmap_sectors>),
    RW_LIM("write_zeroes_unmap_max_bytes",
	   limit_bytes_show<&queue_limits::max_wzeroes_unmap_sectors>, wzeroes_unmap_store),
    RO_LIM("zone_append_max_bytes", limit_bytes_show<&queue_limits::max_zone_append_sectors>),
    RO_LIM("zone_write_granularity", limit_show<&queue_limits::zone_write_granularity>),
    RW_LIM("rotational", feature_show<QFEAT_ROTATIONAL>, feature_store<QFEAT_ROTATIONAL>),
    RO("zoned", zoned_show),
    RO_LIM("max_open_zones", limit_show<&queue_limits::max_open_zones>),
    RO_LIM("max_active_zones", limit_show<&queue_limits::max_active_zones>),
    RW_LIM("iostats_passthrough", passthrough_stats_show, passthrough_stats_store),
    RW_LIM("iostats", feature_show<QFEAT_IO_STAT>, feature_store<QFEAT_IO_STAT>),
    RW_LIM("stable_writes", feature_show<QFEAT_STABLE_WRITES>, feature_store<QFEAT_STABLE_WRITES>),
    RW_LIM("add_random", feature_show<QFEAT_ADD_RANDOM>, feature_store<QFEAT_ADD_RANDOM>),
    RW_LIM("write_cache", write_cache_show, write_cache_store),
    RO_LIM("fua", feature_show<QFEAT_FUA>),
    RO_LIM("dax", feature_show<QFEAT_DAX>),
    RO_LIM("virt_boundary_mask", limit_show<&queue_limits::virt_boundary_mask>),
    RO_LIM("dma_alignment", limit_show<&queue_limits::dma_alignment>),
    {{"read_ahead_kb", 0644}, nullptr, read_ahead_kb_show, read_ahead_kb_store, nullptr},
    RO("discard_zeroes_data", zero_show),
    RO("write_same_max_bytes", zero_show),
    RO("nr_zones", nr_zones_show),
    RW("nomerges", nomerges_show, nomerges_store),
    RW("io_poll", io_poll_show, io_poll_store),
    RW("io_poll_delay", io_poll_delay_show, accept_store),
};

#undef RO
#undef RO_LIM
#undef RW_LIM
#undef RW

/* Zoned devices are not supported: their files are never shown. */
bool never_visible(const sysfs_attribute *attr)
{
	// Matched by name, so the rows of queue_files can move freely, unlike those of mq_files.
	return !strcmp(attr->name, "max_open_zones") || !strcmp(attr->name, "max_active_zones");
}

// The extra element stays null and ends the list for sysfs. Both lists are empty until
// blk_queue_sysfs_init fills them.
sysfs_attribute *mq_attr_list[ARRAY_SIZE(mq_files) + 1];
sysfs_attribute *queue_attr_list[ARRAY_SIZE(queue_files) + 1];

u16 mq_attr_visible(kobject *obj, sysfs_attribute *attr, int index)
{
	request_queue *q = queue_disk(obj)->queue;
	// A mode of 0 hides a file. Hiding the whole group here is what lets its handlers use the tag
	// pool and the hardware queues unchecked.
	if (!queue_is_mq(q))
		return 0;
	// Without a timeout handler in the driver, the setting would have no effect.
	if (index == MQ_IO_TIMEOUT && !q->mq_operations->timed_out)
		return 0;
	return attr->mode;
}

u16 queue_attr_visible(kobject *, sysfs_attribute *attr, int)
{
	return never_visible(attr) ? 0 : attr->mode;
}

const sysfs_attribute_group mq_group = {.visible_mode = mq_attr_visible, .attrs = mq_attr_list};
const sysfs_attribute_group queue_group = {.visible_mode = queue_attr_visible,
					   .attrs = queue_attr_list};
// Neither group has a name, so the files of both appear directly in "queue" and their names must
// not clash.
const sysfs_attribute_group *const queue_groups[] = {&queue_group, &mq_group, nullptr};

ssize_t queue_attr_show(kobject *obj, sysfs_attribute *attr, char *buf)
{
	const queue_attr *qa = to_queue_attr(attr);
	gendisk *disk = queue_disk(obj);
	if (qa->show_limit) {
		// Holding the lock keeps a commit from changing the limits while they are read. A
		// show_limit handler must therefore not take limits_lock itself.
		mutex_lock(&disk->queue->limits_lock);
		ssize_t ret = qa->show_limit(disk, buf);
		mutex_unlock(&disk->queue->limits_lock);
		return ret;
	}
	return qa->show ? qa->show(disk, buf) : -EIO;
}

ssize_t queue_attr_store(kobject *obj, sysfs_attribute *attr, const char *buf, size_t count)
{
	const queue_attr *qa = to_queue_attr(attr);
	gendisk *disk = queue_disk(obj);
	if (qa->store_limit) {
		request_queue *q = disk->queue;
		// This takes limits_lock and returns a copy. Every path from here must end in a cancel or
		// a commit, since those release the lock.
		queue_limits lim = queue_limits_start_update(q);
		int err = qa->store_limit(disk, buf, count, &lim);
		if (err) {
			queue_limits_cancel_update(q);
			return err;
		}
		// The commit validates the copy and applies it with the queue frozen, so no request sees
		// half-changed limits. A refused copy leaves the old limits in force, and its error goes
		// to the writer.
		err = queue_limits_commit_update_frozen(q, &lim);
		return err ? err : ssize_t(count);
	}
	return qa->store ? qa->store(disk, buf, count) : -EIO;
}

constexpr sysfs_show_store_ops queue_sysfs_ops = {.show = queue_attr_show,
						  .store = queue_attr_store};

/* The directory is part of the disk, which frees it. */
void queue_object_release(kobject *) {}

constexpr ktype queue_ktype = {
    .release = queue_object_release, .sysfs_ops = &queue_sysfs_ops, .default_groups = queue_groups};

/* The hardware-queue files, read under the queue's elevator lock. */
struct hw_queue_attr {
	sysfs_attribute attr;
	ssize_t (*show)(blk_mq_hw_queue *hctx, char *buf);
};

ssize_t nr_tags_show(blk_mq_hw_queue *hctx, char *buf)
{
	// A hardware queue without its own driver tags reports the pool's depth, the size such tags
	// would be given.
	return sysfs_emit(buf, "%u\n",
			  hctx->driver_tags ? hctx->driver_tags->tag_count
					    : hctx->queue->tag_pool->depth);
}

ssize_t nr_reserved_tags_show(blk_mq_hw_queue *hctx, char *buf)
{
	return sysfs_emit(buf, "%u\n",
			  hctx->driver_tags ? hctx->driver_tags->reserved_count
					    : hctx->queue->tag_pool->reserved);
}

ssize_t cpu_list_show(blk_mq_hw_queue *hctx, char *buf)
{
	// The running offset is also the result, so the length covers both pieces. Processor 0 is the
	// only one possible: the file holds "0" or just an empty line.
	int at = 0;
	if (hctx->cpus & 1)
		at += sysfs_emit_at(buf, at, "%u", 0u);
	at += sysfs_emit_at(buf, at, "\n");
	return at;
}

hw_queue_attr hw_files[] = {
    {{"nr_tags", 0444}, nr_tags_show},
    {{"nr_reserved_tags", 0444}, nr_reserved_tags_show},
    {{"cpu_list", 0444}, cpu_list_show},
};
// Listed by hand: a new row in hw_files stays invisible until its attribute is added here, before
// the null.
sysfs_attribute *hw_attr_list[] = {&hw_files[0].attr, &hw_files[1].attr, &hw_files[2].attr,
				   nullptr};
const sysfs_attribute_group hw_group = {.attrs = hw_attr_list};

ssize_t hw_attr_show(kobject *obj, sysfs_attribute *attr, char *buf)
{
	const hw_queue_attr *ha = record_of(attr, hw_queue_attr, attr);
	blk_mq_hw_queue *hctx = record_of(obj, blk_mq_hw_queue, object);
	if (!ha->show)
		return -EIO;
	request_queue *q = hctx->queue;
	mutex_lock(&q->elevator_lock);
	ssize_t ret = ha->show(hctx, buf);
	mutex_unlock(&q->elevator_lock);
	return ret;
}

blk_mq_sw_owner *queue_sw_owner(request_queue *q)
{
	// All software queues share one owner, so the first one is enough to find it. They must
	// already be set up when this is called.
	return static_cast<blk_mq_sw_owner *>(q->sw_queues[0].owner);
}

void hw_queue_unregister(blk_mq_hw_queue *hctx)
{
	// A hardware queue with no software queues mapped never got a directory, and registration
	// skips it by the same test.
	if (!hctx->sw_count)
		return;
	// The children go before their parent directory. Testing each object's state makes this work
	// on a partly registered queue too, which hw_queue_register relies on when it fails midway.
	for (unsigned i = 0; i < hctx->sw_count; i++) {
		kobject *o = &hctx->mapped_sw[i]->object;
		if (o->state & KOBJ_IN_SYSFS)
			kobject_del(o);
	}
	if (hctx->object.state & KOBJ_IN_SYSFS)
		kobject_del(&hctx->object);
}

int hw_queue_register(blk_mq_hw_queue *hctx)
{
	if (!hctx->sw_count)
		return 0;
	blk_mq_sw_owner *owner = queue_sw_owner(hctx->queue);
	// The directory is named by the queue's index and placed under the owner's "mq", which must
	// have been added before.
	int err = kobject_add(&hctx->object, &owner->object, "%u", hctx->index);
	if (err)
		return err;
	for (unsigned i = 0; i < hctx->sw_count; i++) {
		blk_mq_sw_queue *swq = hctx->mapped_sw[i];
		err = kobject_add(&swq->object, &hctx->object, "cpu%u", swq->cpu);
		if (err) {
			// Removes the directory and those cpu entries already added, so a failure leaves
			// nothing of this queue behind.
			hw_queue_unregister(hctx);
			return err;
		}
	}
	return 0;
}

} // namespace

extern "C" {

constinit const sysfs_show_store_ops blk_mq_hw_sysfs_ops = {.show = hw_attr_show};
constinit const sysfs_attribute_group *const blk_mq_hw_groups[] = {&hw_group, nullptr};

void blk_queue_sysfs_init(gendisk *disk)
{
	// The lists are shared by all disks and filled on the first call only. This must run before
	// blk_register_queue, whose kobject_add creates the files from them.
	if (!mq_attr_list[0]) {
		for (size_t i = 0; i < ARRAY_SIZE(mq_files); i++)
			mq_attr_list[i] = &mq_files[i].attr;
		for (size_t i = 0; i < ARRAY_SIZE(queue_files); i++)
			queue_attr_list[i] = &queue_files[i].attr;
	}
	kobject_init(&disk->queue_kobj, &queue_ktype);
}

void blk_io_wait_schedule(void)
{
	io_schedule();
}

int blk_mq_sysfs_register_hw_queues(request_queue *q)
{
	// Before registration there is no "mq" directory to add to; blk_mq_sysfs_register will add all
	// the queues later, so this counts as success.
	if (!blk_queue_flag_test(QF_REGISTERED, q))
		return 0;
	for (u32 i = 0; i < q->hw_queue_count; i++) {
		int err = hw_queue_register(q->hw_queues[i]);
		if (err)
			return err;
	}
	return 0;
}

void blk_mq_sysfs_unregister_hw_queues(request_queue *q)
{
	// blk_unregister_queue clears the flag before it removes the directories itself, so a call
	// after that does nothing.
	if (!blk_queue_flag_test(QF_REGISTERED, q))
		return;
	for (u32 i = 0; i < q->hw_queue_count; i++)
		hw_queue_unregister(q->hw_queues[i]);
}

int blk_mq_sysfs_register(gendisk *disk)
{
	request_queue *q = disk->queue;
	blk_mq_sw_owner *owner = queue_sw_owner(q);
	int err = kobject_add(&owner->object, &disk->queue_kobj, "mq");
	if (err)
		return err;
	(void)kobject_uevent(&owner->object, KOBJ_ADD);
	mutex_lock(&q->tag_pool->list_mutex);
	// Declared outside the loop because the cleanup needs to know where it stopped.
	u32 i = 0;
	for (; i < q->hw_queue_count; i++) {
		err = hw_queue_register(q->hw_queues[i]);
		if (err)
			break;
	}
	if (err) {
		// The queue that failed has already cleaned up after itself, so removal starts with the
		// one before it: a failure at index 2 removes 1 and then 0.
		while (i--)
			hw_queue_unregister(q->hw_queues[i]);
		mutex_unlock(&q->tag_pool->list_mutex);
		(void)kobject_uevent(&owner->object, KOBJ_REMOVE);
		kobject_del(&owner->object);
		return err;
	}
	mutex_unlock(&q->tag_pool->list_mutex);
	return 0;
}

void blk_mq_sysfs_unregister(gendisk *disk)
{
	request_queue *q = disk->queue;
	blk_mq_sw_owner *owner = queue_sw_owner(q);
	// The reverse of registration: the hardware queues' directories go first, and "mq" above them
	// last.
	mutex_lock(&q->tag_pool->list_mutex);
	for (u32 i = 0; i < q->hw_queue_count; i++)
		hw_queue_unregister(q->hw_queues[i]);
	mutex_unlock(&q->tag_pool->list_mutex);
	(void)kobject_uevent(&owner->object, KOBJ_REMOVE);
	kobject_del(&owner->object);
}

int blk_register_queue(gendisk *disk)
{
	request_queue *q = disk->queue;
	// The directory comes first because everything else hangs below it. Each later failure undoes
	// the completed steps in reverse order.
	int err = kobject_add(&disk->queue_kobj, &disk_to_dev(disk)->object, "queue");
	if (err)
		return err;
	if (queue_is_mq(q)) {
		err = blk_mq_sysfs_register(disk);
		if (err) {
			kobject_del(&disk->queue_kobj);
			return err;
		}
	}
	mutex_lock(&q->settings_mutex);
	err = disk_ia_ranges_register(disk);
	if (err) {
		// Dropped before the multi-queue directories are removed, as blk_unregister_queue also
		// does.
		mutex_unlock(&q->settings_mutex);
		if (queue_is_mq(q))
			blk_mq_sysfs_unregister(disk);
		kobject_del(&disk->queue_kobj);
		return err;
	}
	/* The queue counts as registered from here: scheduler switches are allowed. */
	blk_queue_flag_set(QF_REGISTERED, q);
	if (queue_is_mq(q))
		elevator_set_default(q);
	(void)kobject_uevent(&disk->queue_kobj, KOBJ_ADD);
	// A default scheduler is not certain, so both its presence and its place in the tree are
	// tested. Its event follows that of the queue, its parent in this setup.
	if (q->scheduler && (q->scheduler->object.state & KOBJ_IN_SYSFS))
		(void)kobject_uevent(&q->scheduler->object, KOBJ_ADD);
	mutex_unlock(&q->settings_mutex);
	/* Set up: the usage counter goes to its fast per-processor mode. */
	blk_queue_flag_set(QF_INIT_DONE, q);
	percpu_ref_to_percpu(&q->usage);
	return 0;
}

void blk_unregister_queue(gendisk *disk)
{
	request_queue *q = disk->queue;
	// An unregistered queue is left alone, so calling this after a failed registration, or twice,
	// does no harm.
	if (WARN_ON_ONCE(!q) || !blk_queue_flag_test(QF_REGISTERED, q))
		return;
	mutex_lock(&q->settings_mutex);
	// Cleared before anything is taken down, so that scheduler switches and changes of the
	// hardware queues stop touching the directories from here on.
	blk_queue_flag_clear(QF_REGISTERED, q);
	mutex_unlock(&q->settings_mutex);
	if (queue_is_mq(q))
		blk_mq_sysfs_unregister(disk);
	mutex_lock(&q->settings_mutex);
	disk_ia_ranges_unregister(disk);
	mutex_unlock(&q->settings_mutex);
	(void)kobject_uevent(&disk->queue_kobj, KOBJ_REMOVE);
	// The scheduler is removed while the "queue" directory still exists, mirroring registration,
	// which chose it after adding the directory.
	if (queue_is_mq(q))
		elevator_set_none(q);
	kobject_del(&disk->queue_kobj);
}
}
