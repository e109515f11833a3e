/*
 * The end of an inode's life: the last reference parks a clean inode on
 * its super block's LRU or evicts it; the shrinker and unmount take parked
 * inodes back and evict them in one fixed order of waits and file-system
 * calls, after which the memory goes after a grace period.
 */
#include <norva/fsnotify.h>
#include <norva/filelock.h>
#include <norva/bug.h>
#include <norva/cdev.h>
#include <norva/posix_acl.h>
#include <norva/preempt.h>
#include <norva/sched.h>
#include <norva/shrinker.h>
#include <norva/slab.h>
#include <norva/wait.h>
#include <norva/writeback.h>

#include "internal.h"

namespace
{

// Runs once the grace period begun in inode_destroy has passed, so RCU readers that could still
// see the inode are done with it.
void inode_free_callback(rcu_callback *head)
{
	inode *i = record_of(head, inode, rcu);
	if (i->free_inode)
		i->free_inode(i);
	else
		free_inode_nonrcu(i);
}

/* The inode layer's own release: counts, the lock context and the cached ACLs. */
void __destroy_inode(inode *i)
{
	lock_ctx_free(i);
	posix_acl_release_slots(i);
	// An inode without links is counted in pending_removal until this point; a result below zero
	// means it was never counted in.
	if (!i->nlink)
		WARN_ON(atomic_dec_return(&i->sb->pending_removal) < 0);
	inode_count_add(-1);
}

// The file system's hooks decide who frees the memory. With inode_destroy but no inode_free, the
// hook takes over the memory and no callback is queued; otherwise the RCU callback frees it,
// through inode_free if there is one.
void inode_destroy(inode *i)
{
	// The same link threads the dispose lists, so freeing a linked inode would leave its
	// neighbours pointing into released memory.
	BUG_ON(!list_empty(&i->lru_link));
	__destroy_inode(i);
	const super_block_ops *ops = i->sb->ops;
	if (ops && ops->inode_destroy) {
		ops->inode_destroy(i);
		if (!ops->inode_free)
			return;
	}
	i->free_inode = ops ? ops->inode_free : nullptr;
	call_rcu(&i->rcu, inode_free_callback);
}

} // namespace

// Call with i->lock held, as iput and inode_lru_add do. The idle count moves only when the link
// was really added; an inode already on the LRU is instead marked referenced if rotate is set,
// which buys it one more shrinker pass.
void inode_lru_park(inode *i, bool rotate)
{
	constexpr u32 busy =
	    I_STATE_SYNCING | I_DIRTY_ALL | I_STATE_WILL_FREE | I_STATE_FREEING | I_DIRTY_TIME;
	if (i->state & busy || atomic_read(&i->refcount) || !(i->sb->flags & SB_F_ACTIVE) ||
	    !mapping_can_shrink(&i->data))
		return;
	if (list_lru_add_obj(&i->sb->inode_lru, &i->lru_link))
		inode_idle_add(1);
	else if (rotate)
		i->state |= I_STATE_REFERENCED;
}

namespace
{

void inode_dispose_batch(list_head *dispose)
{
	while (!list_empty(dispose)) {
		inode *i = list_first_entry(dispose, inode, lru_link);
		// inode_evict insists on an empty lru_link, so the inode has to leave the list first.
		list_del_init(&i->lru_link);
		inode_evict(i);
	}
}

list_lru_walk_status inode_lru_scan_one(list_head *item, list_lru_one *part,
					void *arg) NO_THREAD_SAFETY_ANALYSIS
{
	inode *i = record_of(item, inode, lru_link);
	auto *dispose = static_cast<list_head *>(arg);
	spin_lock(&i->lock);
	if (i->state & I_STATE_LRU_ISOLATING) {
		spin_unlock(&i->lock);
		return LRU_WALK_SKIP;
	}
	// An inode that was used or dirtied while parked stays on the LRU until the scan meets it
	// here. It is only unlisted, not evicted; a later last iput or inode_lru_add can park it
	// again.
	if (atomic_read(&i->refcount) ||
	    (i->state & ~(I_STATE_REFERENCED | I_DIRTY_META_BUFFERS)) ||
	    !mapping_can_shrink(&i->data)) {
		list_lru_isolate(part, item);
		spin_unlock(&i->lock);
		inode_idle_add(-1);
		return LRU_WALK_REMOVED;
	}
	if (i->state & I_STATE_REFERENCED) {
		i->state &= ~I_STATE_REFERENCED;
		spin_unlock(&i->lock);
		return LRU_WALK_ROTATE;
	}
	if (mapping_index_head(&i->data)) {
		/*
		 * Only a shadow entry is left, at the index's root (index 0):
		 * drop it without a reference, the isolating bit pinning the
		 * inode.
		 */
		i->state |= I_STATE_LRU_ISOLATING;
		// Both locks are dropped around the erase, and part->lock is not taken again: the walk's
		// position may be stale, hence the RETRY result.
		spin_unlock(&i->lock);
		spin_unlock(&part->lock);
		xa_erase(&i->data.index, 0);
		spin_lock(&i->lock);
		// If something filled the index meanwhile, the referenced mark makes a retry rotate the
		// inode rather than erase once more.
		if (mapping_index_head(&i->data))
			i->state |= I_STATE_REFERENCED;
		WARN_ON(!(i->state & I_STATE_LRU_ISOLATING));
		i->state &= ~I_STATE_LRU_ISOLATING;
		spin_unlock(&i->lock);
		// Wakes an inode_evict that waits for the isolating bit on this same word and number.
		inode_wake_state(i, 2);
		return LRU_WALK_RETRY;
	}
	// Set under i->lock, so that evict_inodes passes over the inode; the eviction itself waits
	// until the walk is over and its locks are gone.
	i->state |= I_STATE_FREEING;
	list_lru_isolate_move(part, item, dispose);
	spin_unlock(&i->lock);
	inode_idle_add(-1);
	return LRU_WALK_REMOVED;
}

} // namespace

// For an inode that is on neither the super block's list nor the hash: the unlinking done by
// inode_evict is skipped.
void inode_discard_fresh(inode *i)
{
	inode_destroy(i);
}

void inode_lru_remove(inode *i)
{
	if (list_lru_del_obj(&i->sb->inode_lru, &i->lru_link))
		inode_idle_add(-1);
}

// The caller has set I_STATE_FREEING and taken the inode off the LRU, which makes it the sole
// evictor.
void inode_evict(inode *i)
{
	BUG_ON(!(i->state & I_STATE_FREEING));
	BUG_ON(!list_empty(&i->lru_link));
	super_block *sb = i->sb;
	inode_writeback_list_remove(i);
	spin_lock(&sb->inode_list_lock);
	list_del_init(&i->sb_link);
	spin_unlock(&sb->inode_list_lock);

	// The shrinker works on the index without a reference, so the page cache must not be torn down
	// before it has finished.
	if (i->state & I_STATE_LRU_ISOLATING)
		wait_event(*bit_waitqueue(&i->state, 2),
			   !(load_once(i->state) & I_STATE_LRU_ISOLATING));
	WARN_ON(i->state & I_STATE_LRU_ISOLATING);
	if (i->state & I_STATE_SYNCING)
		wait_event(*bit_waitqueue(&i->state, 1), !(load_once(i->state) & I_STATE_SYNCING));

	if (i->nlink && (i->state & I_DIRTY_META_BUFFERS) && sb->ops &&
	    sb->ops->inode_sync_metadata)
		(void)sb->ops->inode_sync_metadata(i);
	i->state &= ~I_DIRTY_META_BUFFERS;

	fsnotify_inode_marks_destroy(i);
	// A file system's own hook has to reach clear_inode itself, or the exact state check below
	// stops the kernel.
	if (sb->ops && sb->ops->inode_evict)
		sb->ops->inode_evict(i);
	else if (!(i->state & I_STATE_CLEARED)) {
		truncate_inode_pages_final(&i->data);
		clear_inode(i);
	}
	if (mode_is_chr(i->mode))
		char_inode_forget(i);
	i->cdev = nullptr;
	// Unhashing comes after the file system's part, so a lookup of this number meets the freeing
	// inode and waits instead of building a second one too early. The wake-up follows the
	// unhashing for the same reason.
	if (inode_is_hashed(i))
		__remove_inode_hash(i);
	inode_wake_state(i, 0);
	BUG_ON(i->state != (I_STATE_FREEING | I_STATE_CLEARED));
	inode_destroy(i);
}

extern "C" {

bool mapping_can_shrink(const page_cache_mapping *m)
{
	uintptr_t head = uintptr_t(mapping_index_head(m));
	if (!head)
		return true;
	// The low two bits tag the head. 0x10002 has tag 2 and lies above 4096, so it is a node and
	// blocks shrinking; 0x1001 has the low bit set and passes.
	if ((head & 3) == 2 && head > 4096)
		return false;
	return head & 1;
}

void clear_inode(inode *i)
{
	/* The page-cache index's nodes go with the page cache; none exist yet. */
	BUG_ON(i->data.nrpages);
	BUG_ON(!(i->state & I_STATE_FREEING));
	BUG_ON(i->state & I_STATE_CLEARED);
	BUG_ON(!list_empty(&i->writeback_wait_link));
	// Assigned, not or-ed: leftover bits vanish, as inode_evict compares the whole word.
	i->state = I_STATE_FREEING | I_STATE_CLEARED;
}

// As a file system's inode_drop_test, this makes each last iput evict instead of park.
int inode_just_drop(inode *i)
{
	return 1;
}

void iput(inode *i) NO_THREAD_SAFETY_ANALYSIS
{
	if (!i)
		return;
	for (;;) {
		// Drops a reference without the lock unless it is the last: 2 becomes 1 here, while 1
		// becomes 0 only under i->lock, together with the decision on the inode's fate.
		if (atomic_add_unless(&i->refcount, -1, 1))
			return;
		// The flush runs while the reference is still held, then the loop starts over, since
		// others may have taken or dropped references meanwhile.
		if (i->nlink && (i->state & I_DIRTY_TIME)) {
			(void)inode_flush_lazy_times(i);
			continue;
		}
		spin_lock(&i->lock);
		if (i->nlink && (i->state & I_DIRTY_TIME)) {
			spin_unlock(&i->lock);
			continue;
		}
		if (!atomic_dec_and_test(&i->refcount)) {
			spin_unlock(&i->lock);
			return;
		}
		break;
	}
	WARN_ON(i->state & I_STATE_NEW);
	super_block *sb = i->sb;
	bool drop = sb->ops && sb->ops->inode_drop_test ? sb->ops->inode_drop_test(i)
							: !i->nlink || !inode_is_hashed(i);
	if (!drop && !(i->state & I_STATE_DONTCACHE) && (sb->flags & SB_F_ACTIVE)) {
		inode_lru_park(i, true);
		spin_unlock(&i->lock);
		return;
	}
	if (!drop) {
		// The lock is released for the write, and this bit keeps evict_inodes and inode_lru_park
		// off the unreferenced inode until it is back.
		i->state |= I_STATE_WILL_FREE;
		spin_unlock(&i->lock);
		(void)write_inode_now(i, 1);
		spin_lock(&i->lock);
		i->state &= ~I_STATE_WILL_FREE;
		WARN_ON(i->state & I_STATE_NEW);
	}
	i->state |= I_STATE_FREEING;
	spin_unlock(&i->lock);
	inode_lru_remove(i);
	inode_evict(i);
}

void inode_lru_add(inode *i)
{
	spin_lock(&i->lock);
	inode_lru_park(i, false);
	spin_unlock(&i->lock);
}

void evict_inodes(super_block *sb)
{
	LIST_HEAD(dispose);
again:
	spin_lock(&sb->inode_list_lock);
	inode *i;
	list_for_each_entry(i, &sb->inodes, sb_link)
	{
		// A cheap look without the inode's lock; the count is read again under it before anything
		// is decided.
		if (atomic_read(&i->refcount))
			continue;
		spin_lock(&i->lock);
		if (atomic_read(&i->refcount) ||
		    (i->state & (I_STATE_NEW | I_STATE_WILL_FREE | I_STATE_FREEING))) {
			spin_unlock(&i->lock);
			continue;
		}
		i->state |= I_STATE_FREEING;
		spin_unlock(&i->lock);
		inode_lru_remove(i);
		list_add(&i->lru_link, &dispose);
		if (resched_pending()) {
			/* Yield with nothing held, then walk again from the start. */
			spin_unlock(&sb->inode_list_lock);
			// Disposed inodes have left sb->inodes, so the restarted walk does not meet them
			// again.
			inode_dispose_batch(&dispose);
			schedule();
			goto again;
		}
	}
	spin_unlock(&sb->inode_list_lock);
	// Disposal has to wait for the unlock, because inode_evict takes inode_list_lock itself.
	inode_dispose_batch(&dispose);
}

long inode_cache_prune(super_block *sb, shrink_request *req)
{
	LIST_HEAD(dispose);
	unsigned long budget = req->nr_to_scan;
	long freed = long(
	    list_lru_walk_node(&sb->inode_lru, req->nid, inode_lru_scan_one, &dispose, &budget));
	// Evicting can sleep, so it happens after the walk, on the private list.
	inode_dispose_batch(&dispose);
	return freed;
}
}
