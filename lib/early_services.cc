/*
 * Least forms of the services the library calls and other subsystems own,
 * in both trees: the call trace of the register dumps, the memory
 * and file-system helpers, path names, the
 * identity of the running task and the kernel's release text. Each is
 * declared in its owner's header and is the smallest honest body: what it
 * does is what the owner's version does, minus what needs the owner's
 * machinery (noted at each). They go when their owners land.
 */
#include <norva/blk_mq.h>
#include <norva/bio.h>
#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/cred.h>
#include <norva/dentry.h>
#include <norva/devres.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs_helpers.h>
#include <norva/kernel.h>
#include <norva/mm.h>
#include <norva/mm_helpers.h>
#include <norva/module.h>
#include <norva/fs.h>
#include <norva/lru.h>
#include <norva/page_cache.h>
#include <norva/writeback.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/uts_namespace.h>
#include <norva/workqueue.h>

#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/stop.h>

extern "C" {

const char kernel_release[] = NORVA_RELEASE;
const char kernel_version[] = "#1 PREEMPT";
const char kernel_preempt_model[] = "preempt";

ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *pos, const void *from,
				size_t available)
{
	loff_t p = *pos;
	if (p < 0)
		return -EINVAL;
	if (u64(p) >= available || !count)
		return 0;
	count = min(count, available - size_t(p));
	memcpy(to, static_cast<const char *>(from) + p, count);
	*pos = p + loff_t(count);
	return ssize_t(count);
}

/*
 * Least form until inode writeback exists: the inode carries the dirty
 * kinds in its state, on no writeback list.
 */
void __mark_inode_dirty(inode *i, int kinds)
{
	spin_lock(&i->lock);
	i->state |= u32(kinds) & I_DIRTY_ALL;
	spin_unlock(&i->lock);
}

/*
 * Least forms until I/O schedulers exist: no queue has one, so there is no
 * merge candidate, no veto, no order of requests and no one to tell.
 */
int iosched_find_merge(request_queue *, blk_request **, bio *)
{
	return MERGE_NONE;
}

bool iosched_allow_bio_merge(blk_request *, bio *)
{
	return true;
}

blk_request *iosched_latter_request(request_queue *, blk_request *)
{
	return nullptr;
}

blk_request *iosched_former_request(request_queue *, blk_request *)
{
	return nullptr;
}

void iosched_merged_request(request_queue *, blk_request *, int) {}
void iosched_merged_requests(request_queue *, blk_request *, blk_request *) {}

/*
 * Least forms until inode writeback exists: the super block's list of
 * inodes under writeback has no reader (the sync that waits on it) yet.
 */
void super_note_inode_writeback(inode *) {}
void super_clear_inode_writeback(inode *) {}

/*
 * Least forms until flush sequencing and zeroing of ranges exist in the
 * block layer: a flush of a device without a write cache is not needed;
 * with one, an empty flush bio is sent. Zeroing writes zero pages.
 */
int blkdev_issue_flush(blk_device *bdev)
{
	if (!(bdev->queue->limits.features & QFEAT_WRITE_CACHE))
		return 0;
	bio b;
	bio_init(&b, bdev, nullptr, 0, IO_OP_WRITE | IOF_FLUSH_BEFORE);
	return submit_bio_wait(&b);
}

int blkdev_issue_zeroout(blk_device *bdev, u64 sector, u64 nr_sects, gfp_mask gfp, unsigned flags)
{
	if (flags & BLKDEV_ZERO_NOFALLBACK)
		return -EOPNOTSUPP;
	page *zero = alloc_page(gfp | __GFP_ZERO);
	if (!zero)
		return -ENOMEM;
	int err = 0;
	while (nr_sects && !err) {
		bio *b = bio_alloc(bdev, BIO_MAX_SEGS, IO_OP_WRITE, gfp);
		b->pos.sector = sector;
		while (nr_sects && b->seg_count < BIO_MAX_SEGS) {
			u32 len = u32(min<u64>(nr_sects << BLK_SECTOR_SHIFT, PAGE_SIZE));
			if (bio_add_page(b, zero, len, 0) != len)
				break;
			nr_sects -= len >> BLK_SECTOR_SHIFT;
			sector += len >> BLK_SECTOR_SHIFT;
		}
		err = submit_bio_wait(b);
		bio_put(b);
	}
	__free_page(zero);
	return err;
}

/* No working-set detection exists yet: a refault counts as a fresh read. */
void workingset_note_refault(folio *, void *) {}

/* Reports name the running task. */
const char *early_task_comm(void)
{
	return get_current()->comm;
}

int early_task_pid(void)
{
	return get_current()->pid;
}

unsigned early_task_uid(void)
{
	const cred *c = get_current()->cred;
	return c ? c->uid.val : 0;
}
}
