/*
 * Queue limits: every record is validated and completed with defaults
 * before a queue stores it; drivers change limits in update transactions
 * under the queue's limits lock. Also the read-ahead a disk's limits call
 * for and the alignment of positions on the device.
 */
#include <norva/backing-dev.h>
#include <norva/blk_mq.h>
#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/printk.h>
#include <norva/sched.h>

namespace
{

constexpr u32 FOUR_MIB = 4u << 20;

u32 rounddown_pow2(u32 v)
{
	// Zero is handled apart because __builtin_clz(0) is undefined. For 12288 the highest set bit
	// is 13, giving 8192.
	return v ? 1u << (31 - __builtin_clz(v)) : 0;
}

/* The bytes a bio of max_segments page segments is certain to carry. */
u32 guaranteed_bio_bytes(const queue_limits *lim)
{
	u32 segs = min(u32(lim->max_segments), BIO_MAX_SEGS);
	// The first and last segments may be partial pages and count as one logical block each; those
	// between count as 4096 bytes. Four segments with 512-byte blocks guarantee 2 * 512 + 2 * 4096
	// = 9216 bytes.
	u32 len = min(segs, 2u) * lim->logical_block_size;
	if (segs > 2)
		len += (segs - 2) * 4096;
	return len;
}

// Judges only what the driver reported. An absent feature or a maximum of zero or U32_MAX is
// refused quietly, while most contradictory values also warn.
bool atomic_writes_supported(const queue_limits *lim)
{
	if (!(lim->features & QFEAT_ATOMIC_WRITES) || !lim->atomic_write_hw_max ||
	    lim->atomic_write_hw_max == U32_MAX)
		return false;
	if (WARN_ON_ONCE(!is_power_of_2(lim->atomic_write_hw_unit_min) ||
			 !is_power_of_2(lim->atomic_write_hw_unit_max)))
		return false;
	if (WARN_ON_ONCE(lim->atomic_write_hw_unit_min > lim->atomic_write_hw_unit_max))
		return false;
	if (WARN_ON_ONCE(lim->atomic_write_hw_unit_max > lim->atomic_write_hw_max))
		return false;
	if (WARN_ON_ONCE(lim->chunk_sectors &&
			 (lim->atomic_write_hw_max >> BLK_SECTOR_SHIFT) > lim->chunk_sectors))
		return false;
	if (u32 boundary = lim->atomic_write_hw_boundary) {
		if (WARN_ON_ONCE(lim->atomic_write_hw_max > boundary))
			return false;
		u32 bsect = boundary >> BLK_SECTOR_SHIFT, chunk = lim->chunk_sectors;
		// The larger of chunk and boundary must be a multiple of the smaller: 256 and 128 pass,
		// 192 and 128 leave 64 and are refused.
		if (WARN_ON_ONCE(chunk && bsect && max(chunk, bsect) % min(chunk, bsect)))
			return false;
		// A boundary under one sector has become 0 here, which is no power of two and is refused
		// as well.
		if (!is_power_of_2(bsect))
			return false;
	}
	return true;
}

// Derives the usable atomic write limits from the hardware ones, which stay as they are. It needs
// the block size, segment count and max_hw_sectors already completed, so queue_limits_validate
// calls it late.
void validate_atomic_writes(queue_limits *lim)
{
	if (!atomic_writes_supported(lim)) {
		lim->atomic_write_max_sectors = 0;
		lim->atomic_write_unit_min = 0;
		lim->atomic_write_unit_max = 0;
		lim->atomic_write_boundary_sectors = 0;
		return;
	}
	// A unit must fit into one bio whatever its page layout, and stay a power of two: a guarantee
	// of 9216 bytes caps the units at 8192. The overall maximum below is not held to this cap.
	u32 limit =
	    rounddown_pow2(min(guaranteed_bio_bytes(lim), lim->max_hw_sectors << BLK_SECTOR_SHIFT));
	lim->atomic_write_max_sectors =
	    min(lim->atomic_write_hw_max >> BLK_SECTOR_SHIFT, lim->max_hw_sectors);
	lim->atomic_write_unit_min = min(lim->atomic_write_hw_unit_min, limit);
	lim->atomic_write_unit_max = min(lim->atomic_write_hw_unit_max, limit);
	lim->atomic_write_boundary_sectors = lim->atomic_write_hw_boundary >> BLK_SECTOR_SHIFT;
}

// Without a tuple size, any other protection setting is a contradiction and fails; otherwise
// generation and verification are turned off. A record with a tuple size is refused.
int validate_integrity(queue_limits *lim)
{
	queue_integrity *bi = &lim->integrity;
	if (!bi->tuple_size) {
		if (bi->csum_type || bi->tag_size || (bi->flags & QLIM_PI_REF_TAG)) {
			_printk(KERN_WARNING "invalid PI settings.\n");
			return -EINVAL;
		}
		bi->flags |= QLIM_PI_NO_GENERATE | QLIM_PI_NO_VERIFY;
		return 0;
	}
	_printk(KERN_WARNING "integrity support disabled.\n");
	return -EINVAL;
}

// Zoned devices are refused, and so are zone limits set on a device that does not claim to be
// zoned.
int validate_zoned(const queue_limits *lim)
{
	if (WARN_ON_ONCE(lim->features & QFEAT_ZONED))
		return -EINVAL;
	if (WARN_ON_ONCE(lim->max_open_zones) || WARN_ON_ONCE(lim->max_active_zones) ||
	    WARN_ON_ONCE(lim->zone_write_granularity) || WARN_ON_ONCE(lim->max_zone_append_sectors))
		return -EINVAL;
	return 0;
}

} // namespace

extern "C" {

// Completes the record in place, each step building on earlier ones: logical block size, then
// physical, then the I/O sizes and sector limits. On failure the record may be left partly
// changed, so callers work on a copy and store it only on success.
int queue_limits_validate(queue_limits *lim)
{
	if (!lim->logical_block_size) {
		lim->logical_block_size = 512;
	} else if (!is_power_of_2(lim->logical_block_size) || lim->logical_block_size < 512 ||
		   lim->logical_block_size > 4096) {
		_printk(KERN_WARNING "Invalid logical block size (%d)\n",
			int(lim->logical_block_size));
		return -EINVAL;
	}
	if (lim->physical_block_size < lim->logical_block_size) {
		lim->physical_block_size = lim->logical_block_size;
	} else if (!is_power_of_2(lim->physical_block_size)) {
		_printk(KERN_WARNING "Invalid physical block size (%d)\n",
			int(lim->physical_block_size));
		return -EINVAL;
	}
	lim->io_min = max(lim->io_min, lim->physical_block_size);
	// A hint smaller than a physical block becomes 0, which reads as no hint: 2048 with 4096-byte
	// blocks gives 0.
	lim->io_opt = round_down(lim->io_opt, lim->physical_block_size);

	u32 lbs_sectors = lim->logical_block_size >> BLK_SECTOR_SHIFT;
	if (!lim->max_hw_sectors)
		lim->max_hw_sectors = QLIM_DEFAULT_MAX_HW_SECTORS;
	if (WARN_ON_ONCE(lim->max_hw_sectors < QLIM_MIN_MAX_SECTORS))
		return -EINVAL;
	if (WARN_ON_ONCE(lim->max_hw_sectors < lbs_sectors))
		return -EINVAL;
	// Keeps the limit a whole number of logical blocks: 1001 sectors with 4096-byte blocks become
	// 1000.
	lim->max_hw_sectors = round_down(lim->max_hw_sectors, lbs_sectors);

	// A max_dev_sectors of zero sets no limit of its own.
	u32 hw = min_not_zero(lim->max_hw_sectors, lim->max_dev_sectors);
	// The user's limit wins, then a large optimal size, then a large minimum size, then the
	// default cap, each held to the hardware limit. An io_opt of 8 MiB asks for 16384 sectors.
	if (lim->max_user_sectors) {
		if (lim->max_user_sectors < QLIM_MIN_MAX_SECTORS)
			return -EINVAL;
		lim->max_sectors = min(hw, lim->max_user_sectors);
	} else if (lim->io_opt > FOUR_MIB) {
		lim->max_sectors = min(hw, lim->io_opt >> BLK_SECTOR_SHIFT);
	} else if (lim->io_min > FOUR_MIB) {
		lim->max_sectors = min(hw, lim->io_min >> BLK_SECTOR_SHIFT);
	} else {
		lim->max_sectors = min(hw, QLIM_DEFAULT_MAX_SECTORS_CAP);
	}
	lim->max_sectors = round_down(lim->max_sectors, lbs_sectors);

	if (!lim->max_segments)
		lim->max_segments = QLIM_DEFAULT_MAX_SEGMENTS;

	if (lim->max_hw_wzeroes_unmap_sectors &&
	    lim->max_hw_wzeroes_unmap_sectors != lim->max_write_zeroes_sectors)
		return -EINVAL;
	lim->max_wzeroes_unmap_sectors =
	    min(lim->max_hw_wzeroes_unmap_sectors, lim->max_user_wzeroes_unmap_sectors);

	// A user limit of zero turns discard off, which is why queue_limits_set_defaults starts it at
	// U32_MAX.
	lim->max_discard_sectors = min(lim->max_hw_discard_sectors, lim->max_user_discard_sectors);
	if (lim->max_hw_discard_sectors)
		lim->discard_granularity = max(lim->discard_granularity, lim->physical_block_size);
	else
		lim->discard_granularity = 0;
	if (!lim->max_discard_segments)
		lim->max_discard_segments = 1;

	if (!lim->seg_boundary_mask)
		lim->seg_boundary_mask = QLIM_DEFAULT_SEG_BOUNDARY;
	if (WARN_ON_ONCE(lim->seg_boundary_mask < QLIM_MIN_SEG_BOUNDARY))
		return -EINVAL;

	// With a virtual boundary, an unset segment size means unlimited rather than the default, and
	// a given one skips the minimum check.
	if (!lim->virt_boundary_mask) {
		if (!lim->max_segment_size)
			lim->max_segment_size = QLIM_DEFAULT_MAX_SEG_SIZE;
		if (WARN_ON_ONCE(lim->max_segment_size < QLIM_MIN_MAX_SEG_SIZE))
			return -EINVAL;
	} else if (!lim->max_segment_size) {
		lim->max_segment_size = U32_MAX;
	}
	// Widened first, because a mask of 0xffffffff plus one would wrap to 0 in 32 bits and win the
	// comparison as the smaller size.
	u64 boundary_span = u64(lim->seg_boundary_mask) + 1;
	u32 seg =
	    boundary_span <= lim->max_segment_size ? u32(boundary_span) : lim->max_segment_size;
	lim->min_segment_size = min(seg, QLIM_MAX_MIN_SEG_SIZE);

	if (!lim->dma_alignment)
		lim->dma_alignment = QLIM_DEFAULT_DMA_ALIGNMENT;
	if (WARN_ON_ONCE(lim->dma_alignment > QLIM_MAX_DMA_ALIGNMENT))
		return -EINVAL;

	if (lim->alignment_offset) {
		// Only the position within a physical block matters: 4608 with 4096-byte blocks becomes
		// 512.
		lim->alignment_offset %= lim->physical_block_size;
		lim->flags &= ~QLIM_MISALIGNED;
	}
	if (!(lim->features & QFEAT_WRITE_CACHE))
		lim->features &= ~QFEAT_FUA;

	validate_atomic_writes(lim);
	if (int err = validate_integrity(lim))
		return err;
	return validate_zoned(lim);
}

int queue_limits_set_defaults(queue_limits *lim)
{
	lim->max_user_discard_sectors = U32_MAX;
	lim->max_user_wzeroes_unmap_sectors = U32_MAX;
	return queue_limits_validate(lim);
}

// Returns a copy with limits_lock still held. The caller must end the update with exactly one
// commit or cancel, each of which unlocks.
queue_limits queue_limits_start_update(request_queue *q)
{
	mutex_lock(&q->limits_lock);
	return q->limits;
}

// Unlocks on failure too, so a failed commit must not be followed by a cancel; the queue then
// keeps its old limits.
int queue_limits_commit_update(request_queue *q, queue_limits *lim)
{
	int err = queue_limits_validate(lim);
	if (!err) {
		q->limits = *lim;
		if (q->disk && q->disk->bdi)
			queue_limits_apply_readahead(q->disk->bdi, lim);
	}
	mutex_unlock(&q->limits_lock);
	return err;
}

int queue_limits_commit_update_frozen(request_queue *q, queue_limits *lim)
{
	// The caller already holds limits_lock from queue_limits_start_update, so the order is lock
	// first, freeze second.
	blk_queue_freeze_start(q);
	blk_queue_freeze_wait(q);
	u32 saved = current->flags & TASK_FLAG_NOIO_SCOPE;
	// While the queue is frozen, an allocation that started I/O to it could wait forever. The
	// saved bit keeps an enclosing scope in force afterwards.
	current->flags |= TASK_FLAG_NOIO_SCOPE;
	int err = queue_limits_commit_update(q, lim);
	current->flags = (current->flags & ~TASK_FLAG_NOIO_SCOPE) | saved;
	blk_mq_unfreeze_queue_nomemrestore(q);
	return err;
}

void queue_limits_cancel_update(request_queue *q)
{
	mutex_unlock(&q->limits_lock);
}

void queue_limits_apply_readahead(backing_dev_info *bdi, const queue_limits *lim)
{
	u64 io = lim->io_opt;
	if (!io && (lim->features & QFEAT_ROTATIONAL))
		io = u64(lim->max_sectors) << BLK_SECTOR_SHIFT;
	// Twice the I/O size in 4096-byte pages, at least 32 pages, and never less than the present
	// value: an io_opt of 1 MiB gives 512. Lowering the limits later therefore does not shrink the
	// read-ahead.
	u64 pages = max(u64(bdi->readahead_pages), max(io * 2 / 4096, u64(32)));
	bdi->readahead_pages = u32(pages);
	bdi->io_max_pages = lim->max_sectors / 8;
}

void blk_queue_rq_timeout(request_queue *q, u32 ticks)
{
	q->request_timeout = ticks;
}

void blk_queue_set_depth(request_queue *q, u32 depth)
{
	// Stored before the policies are told, so a hook that reads the queue finds the new depth.
	q->queue_depth = depth;
	if (!blk_queue_flag_test(QF_IO_CONTROL, q))
		return;
	mutex_lock(&q->qos_mutex);
	for (rq_qos *policy = q->qos; policy; policy = policy->next) {
		if (policy->ops->queue_depth_changed)
			policy->ops->queue_depth_changed(policy);
	}
	mutex_unlock(&q->qos_mutex);
}

u32 queue_limits_alignment_offset(const queue_limits *lim, u64 sector)
{
	u32 granularity = max(lim->physical_block_size, lim->io_min);
	u32 in = sector_rem(sector, granularity >> BLK_SECTOR_SHIFT) << BLK_SECTOR_SHIFT;
	// Bytes from the sector to the next aligned position. With a granularity of 4096 and no
	// offset, sector 2049 lies 512 bytes in and gives 3584. Adding the granularity first keeps the
	// unsigned difference from going below zero.
	return (granularity + lim->alignment_offset - in) % granularity;
}

int bdev_alignment_offset(const blk_device *bdev)
{
	const queue_limits *lim = &bdev->queue->limits;
	if (lim->flags & QLIM_MISALIGNED)
		return -1;
	if (bdev_is_partition(bdev))
		return int(queue_limits_alignment_offset(lim, bdev->start_sector));
	return int(lim->alignment_offset);
}

u32 queue_limits_discard_alignment(const queue_limits *lim, u64 sector)
{
	if (!lim->max_discard_sectors)
		return 0;
	// At least one sector, so the remainders never divide by zero.
	u32 g = max(lim->discard_granularity >> BLK_SECTOR_SHIFT, 1u);
	u32 in = sector_rem(sector, g);
	// Computed in sectors and shifted to bytes last: with a granularity of 2048 sectors and no
	// offset, sector 63 gives 1985 sectors, or 1016320 bytes.
	return ((lim->discard_alignment >> BLK_SECTOR_SHIFT) + g - in) % g << BLK_SECTOR_SHIFT;
}

u32 bdev_discard_alignment(const blk_device *bdev)
{
	const queue_limits *lim = &bdev->queue->limits;
	if (bdev_is_partition(bdev))
		return queue_limits_discard_alignment(lim, bdev->start_sector);
	return lim->discard_alignment;
}
}
