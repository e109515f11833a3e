/*
 * Metadata buffer lists: the dirty device buffers a file system keeps on
 * behalf of one inode, so that fsync of the inode writes exactly them.
 */
#include "buffer_internal.h"

#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/errno.h>

extern "C" {

// Keeps dirty buffers on a per-owner list and writes them out on request. A listed buffer points
// back at its list through b_meta_list, and the list's lock guards both link and pointer.
// mmb_mark_buffer_dirty adds a buffer, mmb_sync writes and waits, and mmb_invalidate unlinks
// without writing.
void mmb_init(metadata_buffer_list *list, page_cache_mapping *owner)
{
	spin_lock_init(&list->lock);
	list->owner = owner;
	INIT_LIST_HEAD(&list->buffers);
}

bool metadata_list_nonempty(const metadata_buffer_list *list) NO_THREAD_SAFETY_ANALYSIS
{
	return !list_empty(&list->buffers);
}

void mmb_mark_buffer_dirty(buffer_head *bh, metadata_buffer_list *list)
{
	mark_buffer_dirty(bh);
	spin_lock(&list->lock);
	metadata_buffer_list *expected = nullptr;
	bool claimed = false, listed = load_once(bh->b_meta_list) != nullptr;
	if (!listed) {
		// Callers adding to different lists hold different locks, so the compare-and-swap decides
		// who gets the buffer; the loser must not touch b_list_link.
		claimed = __atomic_compare_exchange_n(&bh->b_meta_list, &expected, list, false,
						      __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
		if (claimed)
			list_move_tail(&bh->b_list_link, &list->buffers);
	}
	spin_unlock(&list->lock);
	if ((claimed || listed) && list->owner && list->owner->host) {
		inode *owner = list->owner->host;
		spin_lock(&owner->lock);
		owner->state |= I_DIRTY_META_BUFFERS;
		spin_unlock(&owner->lock);
	}
}

void buffer_meta_unlink(buffer_head *bh)
{
	WARN_ON(!bh->b_meta_list);
	list_del_init(&bh->b_list_link);
	bh->b_meta_list = nullptr;
}

void buffer_meta_unlink_locked(buffer_head *bh)
{
	for (;;) {
		// The buffer may change lists before the lock is taken, so the pointer is compared again
		// under it and the loop ends on reading null.
		metadata_buffer_list *list = load_once(bh->b_meta_list);
		if (!list)
			return;
		spin_lock(&list->lock);
		if (bh->b_meta_list == list)
			buffer_meta_unlink(bh);
		spin_unlock(&list->lock);
	}
}

void mmb_invalidate(metadata_buffer_list *list)
{
	spin_lock(&list->lock);
	while (!list_empty(&list->buffers))
		buffer_meta_unlink(list_first_entry(&list->buffers, buffer_head, b_list_link));
	spin_unlock(&list->lock);
}

int mmb_sync(metadata_buffer_list *list)
{
	if (!metadata_list_nonempty(list))
		return 0;
	int err = 0;
	list_head done;
	INIT_LIST_HEAD(&done);
	blk_submit_plug plug;
	blk_start_plug(&plug);
	spin_lock(&list->lock);
	while (!list_empty(&list->buffers)) {
		buffer_head *bh = list_first_entry(&list->buffers, buffer_head, b_list_link);
		WARN_ON_ONCE(bh->b_meta_list != list);
		buffer_meta_unlink(bh);
		// mmb_mark_buffer_dirty sets dirty and then reads b_meta_list; here the pointer is cleared
		// and then dirty is read, so the fence keeps a new dirtying from being missed.
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		if (buffer_dirty(bh) || buffer_locked(bh)) {
			list_add(&bh->b_list_link, &done);
			// Buffers on the local done list still name this list, so others unlinking them take
			// the right lock.
			bh->b_meta_list = list;
			if (buffer_dirty(bh)) {
				buffer_get(bh);
				spin_unlock(&list->lock);
				write_dirty_buffer(bh, IOF_SYNC);
				__brelse(bh);
				spin_lock(&list->lock);
			}
		}
	}
	spin_unlock(&list->lock);
	blk_finish_plug(&plug);
	spin_lock(&list->lock);
	while (!list_empty(&done)) {
		buffer_head *bh = list_last_entry(&done, buffer_head, b_list_link);
		buffer_get(bh);
		buffer_meta_unlink(bh);
		// Dirtied again during the write: back on the list for the next sync.
		if (buffer_dirty(bh)) {
			list_add(&bh->b_list_link, &list->buffers);
			bh->b_meta_list = list;
		}
		spin_unlock(&list->lock);
		buffer_wait(bh);
		if (!buffer_uptodate(bh))
			err = -EIO;
		__brelse(bh);
		spin_lock(&list->lock);
	}
	spin_unlock(&list->lock);
	return err;
}
}
