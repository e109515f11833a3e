/*
 * Whole-range operations on a block device, built as chains of bios and
 * waited for synchronously: flushing the device's volatile cache,
 * discarding, securely erasing and zeroing a range of sectors. File
 * systems, swap and the block ioctls call them from process context.
 */
#include <norva/bio.h>
#include <norva/blkdev.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/mm.h>
#include <norva/sched.h>
#include <norva/signal.h>

namespace
{

/* The largest run of a secure-erase or write-zeroes bio: within 0x7fffff, whole logical blocks. */
u32 whole_block_limit(const blk_device *bdev, u32 max_sectors)
{
	u32 lbs_sectors = queue_logical_block_size(bdev->queue) >> BLK_SECTOR_SHIFT;
	if (!lbs_sectors)
		lbs_sectors = 1;
	u32 m = min(max_sectors, 0x7fffffu);
	return m - m % lbs_sectors;
}

/* Whether start and count are whole logical blocks of the device. */
bool whole_blocks(const blk_device *bdev, u64 sector, u64 nr_sects)
{
	u64 mask = (queue_logical_block_size(bdev->queue) >> BLK_SECTOR_SHIFT) - 1;
	return !((sector | nr_sects) & mask);
}

/* Waits for the last bio of a chain (killably when asked) and drops it. */
int wait_chain(bio *last, bool killable)
{
	if (!last)
		return 0;
	int err =
	    killable ? bio_submit_wait_killable(last, BIO_WAIT_KILLABLE) : submit_bio_wait(last);
	bio_put(last);
	return err;
}

int zeroout_with_command(blk_device *bdev, u64 sector, u64 nr_sects, gfp_mask gfp, unsigned flags)
{
	u32 max = whole_block_limit(bdev, bdev->queue->limits.max_write_zeroes_sectors);
	u32 opf = IO_OP_WRITE_ZEROES | ((flags & BLKDEV_ZERO_NOUNMAP) ? IOF_NOUNMAP : 0);
	bool killable = flags & BLKDEV_ZERO_KILLABLE;
	bio *chain = nullptr;
	blk_submit_plug plug;
	blk_start_plug(&plug);
	while (nr_sects && max) {
		if (killable && signal_fatal_pending(current))
			break;
		u32 len = u32(min(nr_sects, u64(max)));
		bio *b = bio_alloc(bdev, 0, opf, gfp);
		b->pos.sector = sector;
		b->pos.bytes_left = len << BLK_SECTOR_SHIFT;
		chain = bio_chain_submit_prev(chain, b);
		sector += len;
		nr_sects -= len;
	}
	int err = wait_chain(chain, killable);
	blk_finish_plug(&plug);
	return err;
}

int zeroout_with_pages(blk_device *bdev, u64 sector, u64 nr_sects, gfp_mask gfp, unsigned flags)
{
	bool killable = flags & BLKDEV_ZERO_KILLABLE;
	page *zero = pfn_to_page(zero_page_pfn);
	bio *chain = nullptr;
	blk_submit_plug plug;
	blk_start_plug(&plug);
	while (nr_sects) {
		if (killable && signal_fatal_pending(current))
			break;
		u64 pages = (nr_sects + (PAGE_SIZE >> BLK_SECTOR_SHIFT) - 1) /
			    (PAGE_SIZE >> BLK_SECTOR_SHIFT);
		unsigned vecs = unsigned(min(pages, u64(BIO_MAX_SEGS)));
		bio *b = bio_alloc(bdev, vecs, IO_OP_WRITE, gfp);
		b->pos.sector = sector;
		while (nr_sects) {
			u32 len = u32(min(u64(PAGE_SIZE), nr_sects << BLK_SECTOR_SHIFT));
			if (bio_add_page(b, zero, len, 0) != len)
				break;
			nr_sects -= len >> BLK_SECTOR_SHIFT;
			sector += len >> BLK_SECTOR_SHIFT;
		}
		chain = bio_chain_submit_prev(chain, b);
	}
	int err = wait_chain(chain, killable);
	blk_finish_plug(&plug);
	return err;
}

} // namespace

extern "C" {

int blkdev_issue_flush(blk_device *bdev)
{
	bio b;
	bio_init(&b, bdev, nullptr, 0, IO_OP_WRITE | IOF_FLUSH_BEFORE);
	return submit_bio_wait(&b);
}

bio *blk_alloc_discard_bio(blk_device *bdev, u64 *sector, u64 *nr_sects, gfp_mask gfp)
{
	u64 pos = *sector + (bdev_is_partition(bdev) ? bdev->start_sector : 0);
	u64 g = max(bdev->queue->limits.discard_granularity >> BLK_SECTOR_SHIFT, 1u);
	u64 aligned = ((pos - 1) | (g - 1)) + 1;
	u64 room = aligned != pos ? aligned - pos
				  : ((1ull << 32) - bdev->queue->limits.discard_granularity) >>
					BLK_SECTOR_SHIFT;
	u64 len = min(room, *nr_sects);
	if (!len)
		return nullptr;
	bio *b = bio_alloc(bdev, 0, IO_OP_DISCARD, gfp);
	if (!b)
		return nullptr;
	b->pos.sector = *sector;
	b->pos.bytes_left = u32(len << BLK_SECTOR_SHIFT);
	*sector += len;
	*nr_sects -= len;
	return b;
}

int __blkdev_issue_discard(blk_device *bdev, u64 sector, u64 nr_sects, gfp_mask gfp, bio **chain)
{
	while (bio *b = blk_alloc_discard_bio(bdev, &sector, &nr_sects, gfp))
		*chain = bio_chain_submit_prev(*chain, b);
	return 0;
}

int blkdev_issue_discard(blk_device *bdev, u64 sector, u64 nr_sects, gfp_mask gfp)
{
	/* Discarding drops the data as writing would: a read-only device refuses it. */
	if (bdev_read_only(bdev))
		return -EPERM;
	bio *chain = nullptr;
	blk_submit_plug plug;
	blk_start_plug(&plug);
	(void)__blkdev_issue_discard(bdev, sector, nr_sects, gfp, &chain);
	int err = 0;
	if (chain) {
		err = submit_bio_wait(chain);
		if (err == -EOPNOTSUPP)
			err = 0;
		bio_put(chain);
	}
	blk_finish_plug(&plug);
	return err;
}

int blkdev_issue_secure_erase(blk_device *bdev, u64 sector, u64 nr_sects, gfp_mask gfp)
{
	u32 max = whole_block_limit(bdev, bdev->queue->limits.max_secure_erase_sectors);
	if (!max)
		return -EOPNOTSUPP;
	if (!whole_blocks(bdev, sector, nr_sects))
		return -EINVAL;
	if (bdev_read_only(bdev))
		return -EPERM;
	bio *chain = nullptr;
	blk_submit_plug plug;
	blk_start_plug(&plug);
	while (nr_sects) {
		u32 len = u32(min(nr_sects, u64(max)));
		chain = bio_chain_next(chain, bdev, 0, IO_OP_SECURE_ERASE, gfp);
		chain->pos.sector = sector;
		chain->pos.bytes_left = len << BLK_SECTOR_SHIFT;
		sector += len;
		nr_sects -= len;
	}
	int err = wait_chain(chain, false);
	blk_finish_plug(&plug);
	return err;
}

int blkdev_issue_zeroout(blk_device *bdev, u64 sector, u64 nr_sects, gfp_mask gfp, unsigned flags)
{
	if (!whole_blocks(bdev, sector, nr_sects))
		return -EINVAL;
	if (bdev_read_only(bdev))
		return -EPERM;
	if (bdev->queue->limits.max_write_zeroes_sectors) {
		int err = zeroout_with_command(bdev, sector, nr_sects, gfp, flags);
		/* A device that dropped write zeroes after an error gets the fallback. */
		if (!err || (err != -EOPNOTSUPP && bdev->queue->limits.max_write_zeroes_sectors))
			return err;
	}
	if (flags & BLKDEV_ZERO_NOFALLBACK)
		return -EOPNOTSUPP;
	return zeroout_with_pages(bdev, sector, nr_sects, gfp, flags);
}

} // extern "C"
