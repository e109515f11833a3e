/*
 * Buffer heads and the block device's buffer cache: the records and the
 * rings that folios carry, the per-CPU look-aside cache of recent
 * lookups, looking up and creating device buffers (growing the device's
 * folios), reading them, the buffer lock, and the submission of one
 * buffer as one bio.
 */
#include "buffer_internal.h"

#include <norva/bio.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/cpuhotplug.h>
#include <norva/writeback.h>
#include <norva/errno.h>
#include <norva/lru.h>
#include <norva/mm.h>
#include <norva/mmzone.h>
#include <norva/percpu.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/timer.h>
#include <norva/vmstat.h>
#include <norva/wait.h>

#include <asm/irqflags.h>

extern "C" {
// Ceiling on live buffer heads, worked out from free memory in buffer_cache_startup;
// buffer_count_change compares the live count against it.
unsigned long buffer_head_limit;
bool buffer_head_excess;
}

// Guards the link between a folio and its ring for lookups that may not sleep and so cannot take
// the folio lock. Attaching a ring and walking it in an atomic lookup both happen under it, with
// interrupts off.
constinit DEFINE_SPINLOCK(buffer_ring_lock);

namespace
{

constexpr unsigned BUFFER_LRU_SLOTS = 16;
/* Buffer heads that fit a 4096-byte page's worth of records. */
constexpr unsigned long HEADS_PER_PAGE = 73;
constexpr u32 RECHECK_EVERY = 4096;

struct buffer_lru {
	// Most recently used first. An occupied slot owns one reference on its buffer; empty slots are
	// null.
	buffer_head *slots[BUFFER_LRU_SLOTS];
};

kmem_cache *buffer_head_cache;
constinit buffer_lru lru_cache = {};
/* The count of live heads and the calls since the limit was last looked at. */
long live_heads;
// Sums the sizes of the changes, not the calls: a ring of four heads adds 4, and freeing one head
// adds 1.
u32 recheck_calls;

/* count heads came (positive) or went (negative); the limit is looked at every so many. */
void buffer_count_change(long count)
{
	// Preemption stays off so that no other task on this processor can slip in between the load
	// and the store of either counter. The excess flag may lag: it is refreshed once the
	// accumulated changes pass 4096, so 4097 single allocations trigger one look.
	preempt_disable();
	live_heads += count;
	recheck_calls += u32(count < 0 ? -count : count);
	if (recheck_calls > RECHECK_EVERY) {
		recheck_calls = 0;
		store_once(buffer_head_excess, u64(live_heads) > u64(buffer_head_limit));
	}
	preempt_enable();
}

/* A head with every field cleared, not yet counted among the live ones. */
buffer_head *buffer_head_alloc_uncounted(gfp_mask gfp)
{
	auto *bh = static_cast<buffer_head *>(kmem_cache_alloc_noprof(buffer_head_cache, gfp));
	if (!bh)
		return nullptr;
	/*
	 * Every field stored in turn rather than a memset call (which the
	 * compiler also makes of an assignment): a page of file blocks takes
	 * many heads.
	 */
	bh->b_state = 0;
	bh->b_ring_next = nullptr;
	bh->b_cache_folio = nullptr;
	bh->b_blocknr = 0;
	bh->b_size = 0;
	bh->b_addr = nullptr;
	bh->b_device = nullptr;
	bh->b_owner_data = nullptr;
	// The link must be a valid empty list from the start, because buffer_head_free insists on an
	// empty one.
	INIT_LIST_HEAD(&bh->b_list_link);
	bh->b_meta_list = nullptr;
	atomic_set(&bh->b_refs, 0);
	return bh;
}

unsigned block_shift(blk_device *bdev)
{
	return bdev->bd_inode->blkbits;
}

void ring_free_chain(buffer_head *head)
{
	// Takes a chain that ends in null, as buffer_ring_alloc builds it; a ring already closed has
	// no end to stop at. The next pointer is read before the head that holds it is freed.
	while (head) {
		buffer_head *next = head->b_ring_next;
		buffer_head_free(head);
		head = next;
	}
}

/* The last buffer of a null-terminated chain, whose next is then set to the first. */
void ring_close(buffer_head *head)
{
	buffer_head *bh = head;
	while (bh->b_ring_next)
		bh = bh->b_ring_next;
	bh->b_ring_next = head;
}

void lru_slot_release(buffer_head *bh)
{
	buffer_put(bh);
}

buffer_head *lru_lookup(blk_device *bdev, u64 block, u32 size)
{
	// The slots are protected by switching preemption off, not interrupts. A caller with
	// interrupts already disabled breaks that scheme's assumptions, so it stops here.
	BUG_ON(arch_irqs_disabled_flags(arch_local_save_flags()));
	preempt_disable();
	buffer_lru *lru = this_cpu_ptr(&lru_cache);
	buffer_head *hit = nullptr;
	for (unsigned i = 0; i < BUFFER_LRU_SLOTS; i++) {
		buffer_head *bh = lru->slots[i];
		if (bh && bh->b_blocknr == block && bh->b_device == bdev && bh->b_size == size) {
			// A hit moves to the front: found in slot 3, the entries of slots 0 to 2 shift to 1 to
			// 3 and the hit takes slot 0.
			for (; i > 0; i--)
				lru->slots[i] = lru->slots[i - 1];
			lru->slots[0] = bh;
			// The caller gets its own reference, taken before preemption returns, while the slot's
			// reference still pins the buffer.
			buffer_get(bh);
			hit = bh;
			break;
		}
	}
	preempt_enable();
	if (hit)
		folio_mark_accessed(hit->b_cache_folio);
	return hit;
}

void lru_install(buffer_head *bh)
{
	// Puts bh in slot 0 and pushes the others down by one until bh's old place, if it had one, is
	// filled. With slots A, B, C, installing B gives B, A, C and changes no reference; installing
	// a new X shifts all sixteen and drops what fell off the end.
	BUG_ON(arch_irqs_disabled_flags(arch_local_save_flags()));
	preempt_disable();
	buffer_lru *lru = this_cpu_ptr(&lru_cache);
	buffer_head *evict = nullptr;
	/* While the page cache's batching is disabled (migration), nothing is cached. */
	if (load_once(lru_batching_disabled)) {
		preempt_enable();
		return;
	}
	if (lru->slots[0] != bh) {
		buffer_head *carry = bh;
		unsigned i = 0;
		for (; i < BUFFER_LRU_SLOTS; i++) {
			buffer_head *old = lru->slots[i];
			lru->slots[i] = carry;
			if (old == bh) {
				carry = nullptr;
				break;
			}
			carry = old;
		}
		if (i == BUFFER_LRU_SLOTS) {
			/* bh was not cached: the cache takes a reference, the oldest goes. */
			buffer_get(bh);
			// Null when the last slot was empty, in which case there is nothing to release.
			evict = carry;
		}
	}
	preempt_enable();
	if (evict)
		lru_slot_release(evict);
}

void lru_release_slots(buffer_lru *lru)
{
	for (unsigned i = 0; i < BUFFER_LRU_SLOTS; i++) {
		buffer_head *bh = lru->slots[i];
		// The slot is emptied before its reference is dropped, so the array never points at a
		// buffer it no longer pins. buffer_put ignores the null of an empty slot.
		lru->slots[i] = nullptr;
		buffer_put(bh);
	}
}

// Lets one message through per second, since a mismatched block size could otherwise log on each
// lookup.
ratelimit_state slow_lookup_limit = RATELIMIT_STATE_INIT(slow_lookup_limit, HZ, 1);

buffer_head *buffer_lookup_slow(blk_device *bdev, u64 block, bool atomic) NO_THREAD_SAFETY_ANALYSIS
{
	// Finds the block through the device's page cache, without creating anything. An atomic caller
	// is kept from sleeping by using buffer_ring_lock in place of the folio lock.
	page_cache_mapping *m = bdev_buffer_mapping(bdev);
	unsigned shift = block_shift(bdev);
	// The page that holds the block: with 1024-byte blocks and 4096-byte pages, block 5 starts at
	// byte 5120 and so lies in page 1.
	u32 index = u32((block << shift) >> PAGE_SHIFT);
	folio *f = __filemap_get_folio_mpol(m, index, GETF_ACCESSED, 0, nullptr);
	if (is_error_or_null(f))
		return nullptr;
	unsigned long flags = 0;
	if (atomic)
		spin_lock_irqsave(&buffer_ring_lock, flags);
	else
		folio_lock(f);
	buffer_head *ret = nullptr;
	buffer_head *head = folio_buffers(f);
	// A ring under migration counts as a miss. Only atomic lookups should meet one, hence the
	// warning for a caller holding the folio lock.
	if (head && buffer_test(head, BH_migrating)) {
		WARN_ON_ONCE(!atomic);
		head = nullptr;
	}
	if (head) {
		// Tells an expected miss from a strange one. Unmapped buffers, such as those past the
		// device's end, explain why the block was not found; a fully mapped ring without it
		// suggests another block size, and that is logged.
		bool all_mapped = true;
		buffer_head *bh = head;
		do {
			if (!buffer_mapped(bh))
				all_mapped = false;
			else if (bh->b_blocknr == block) {
				// The reference is taken while the lock still covers the ring, so the buffer is
				// pinned before anyone else can work on it.
				buffer_get(bh);
				ret = bh;
				break;
			}
			bh = bh->b_ring_next;
		} while (bh != head);
		if (!ret && all_mapped && __ratelimit(&slow_lookup_limit))
			pr_err("__find_get_block_slow() failed. block=%llu, b_blocknr=%llu, "
			       "b_state=0x%08lx, b_size=%zu, device %pg blocksize: %d\n",
			       (unsigned long long)block, (unsigned long long)head->b_blocknr,
			       head->b_state, size_t(head->b_size), bdev, 1 << shift);
	}
	if (atomic)
		spin_unlock_irqrestore(&buffer_ring_lock, flags);
	else
		folio_unlock(f);
	folio_put(f);
	return ret;
}

buffer_head *buffer_lookup_common(blk_device *bdev, u64 block, u32 size, bool atomic)
{
	// The per-CPU slots come first, matching block, device and size. The slow path matches the
	// block number alone, and its result goes into the slots for next time.
	buffer_head *bh = lru_lookup(bdev, block, size);
	if (bh)
		return bh;
	bh = buffer_lookup_slow(bdev, block, atomic);
	if (bh)
		lru_install(bh);
	return bh;
}

/* The blocks of a grown folio from its first on; the end block (all ones: none). */
u64 buffer_ring_init_device(folio *f, blk_device *bdev, u32 size)
{
	// Reads the ring through the folio, so the ring must be attached before this runs. Buffers
	// already mapped are left alone; running it again on an old ring can map buffers that a
	// since-grown device now covers.
	buffer_head *head = folio_buffers(f);
	u64 block = u64(bh_folio_pos(f)) / size;
	u64 bytes = bdev_nr_sectors(bdev) << BLK_SECTOR_SHIFT;
	unsigned bits = u32(__builtin_ctz(size));
	// A 1 MiB device with 4096-byte blocks ends at 256, so blocks 0 to 255 get mapped. A device
	// reporting zero bytes is treated as having no known end.
	u64 end = bytes ? bytes >> bits : ~u64(0);
	bool uptodate = folio_test_flag(f, PG_uptodate);
	buffer_head *bh = head;
	do {
		if (!buffer_mapped(bh)) {
			bh->b_owner_data = nullptr;
			bh->b_device = bdev;
			bh->b_blocknr = block;
			if (uptodate)
				buffer_set(bh, BH_uptodate);
			// Buffers past the end still receive their device and number but stay unmapped, so
			// lookups pass them over.
			if (block < end)
				buffer_set(bh, BH_mapped);
		}
		block++;
		bh = bh->b_ring_next;
	} while (bh != head);
	return end;
}

/* Whether `block` now has a buffer in the device's folio at `index`; false with *fail on none. */
bool buffer_grow_device_folio(blk_device *bdev, u64 block, u32 index, u32 size, gfp_mask gfp,
			      bool *fail)
{
	// Works with the folio locked from lookup to finish. Three outcomes: a ring of the right size
	// is reused, an idle ring of another size is freed and replaced, and a folio without a ring
	// gets a new one.
	page_cache_mapping *m = bdev_buffer_mapping(bdev);
	folio *f = __filemap_get_folio_mpol(m, index, GETF_LOCK | GETF_ACCESSED | GETF_CREATE, gfp,
					    nullptr);
	if (is_error_or_null(f)) {
		*fail = true;
		return false;
	}
	// Stays zero if the ring allocation fails, which makes the final comparison false for any
	// block.
	u64 end = 0;
	buffer_head *head = folio_buffers(f);
	if (head) {
		if (head->b_size == size) {
			end = buffer_ring_init_device(f, bdev, size);
			goto done;
		}
		if (!buffer_folio_try_free(f, gfp)) {
			end = ~u64(0); /* an old ring of another size is busy: the caller retries */
			goto done;
		}
	}
	head = buffer_ring_alloc(f, size, gfp | __GFP_ACCOUNT);
	if (!head) {
		*fail = true;
		goto done;
	}
	{
		ring_close(head);
		unsigned long flags;
		// Atomic lookups do not take the folio lock, so attaching and mapping happen as one step
		// under this lock; otherwise they could meet a ring whose buffers have no block numbers
		// yet.
		spin_lock_irqsave(&buffer_ring_lock, flags);
		buffer_ring_attach(f, head);
		end = buffer_ring_init_device(f, bdev, size);
		spin_unlock_irqrestore(&buffer_ring_lock, flags);
	}
done:
	folio_unlock(f);
	folio_put(f);
	return block < end;
}

bool wait_allowed(gfp_mask gfp)
{
	return gfp & __GFP_DIRECT_RECLAIM;
}

/* Pages that buffers may use: the free pages of every zone. */
unsigned long buffer_pages_free()
{
	long n = global_zone_page_state(NR_FREE_PAGES);
	return n > 0 ? static_cast<unsigned long>(n) : 0;
}

int buffer_bit_wait(bit_wait_key *key, int mode)
{
	return bit_wait_io(key, mode);
}

} // namespace

extern "C" {

buffer_head *folio_buffers(const folio *f)
{
	// The flag tells whether the private word holds a ring at all; the word is not read without
	// it.
	if (!folio_test_flag(const_cast<folio *>(f), PG_private))
		return nullptr;
	return reinterpret_cast<buffer_head *>(f->head.private_word);
}

void buffer_ring_attach(folio *f, buffer_head *head)
{
	// The attached ring holds a folio reference of its own. The word is stored before the flag
	// that announces it.
	folio_get(f);
	f->head.private_word = reinterpret_cast<unsigned long>(head);
	folio_set_flag(f, PG_private);
}

long buffer_head_live_count(void)
{
	return load_once(live_heads);
}

buffer_head *buffer_head_alloc(gfp_mask gfp)
{
	buffer_head *bh = buffer_head_alloc_uncounted(gfp);
	if (bh)
		buffer_count_change(1);
	return bh;
}

void buffer_head_free(buffer_head *bh)
{
	// A head still linked on a list would leave its neighbours pointing at freed memory.
	BUG_ON(!list_empty(&bh->b_list_link));
	kmem_cache_free(buffer_head_cache, bh);
	buffer_count_change(-1);
}

void buffer_attach_folio_offset(buffer_head *bh, folio *f, size_t offset)
{
	BUG_ON(offset >= bh_folio_size(f));
	bh->b_cache_folio = f;
	bh->b_addr = bh_folio_address(f) + offset;
}

buffer_head *buffer_ring_alloc(folio *f, u32 size, gfp_mask gfp)
{
	// Returns an open chain; the caller closes it into a ring and attaches it. On failure the
	// heads made so far are freed and null comes back.
	buffer_head *head = nullptr;
	/* The ring's heads are counted live together, once they are all made. */
	long made = 0;
	// Runs from the folio's end to its start because each head is pushed in front. With 4096 bytes
	// and 1024-byte blocks the offsets are 3072, 2048, 1024, 0, leaving the head at offset 0. The
	// signed type lets the offset drop below zero to end the loop.
	for (s64 offset = s64(bh_folio_size(f)) - size; offset >= 0; offset -= size) {
		buffer_head *bh = buffer_head_alloc_uncounted(gfp);
		if (!bh) {
			// Counted before being freed, because buffer_head_free takes one off per head;
			// skipping this would push the live count too low.
			buffer_count_change(made);
			ring_free_chain(head);
			return nullptr;
		}
		made++;
		bh->b_ring_next = head;
		bh->b_blocknr = BUFFER_BLOCK_UNMAPPED;
		bh->b_size = size;
		buffer_attach_folio_offset(bh, f, size_t(offset));
		head = bh;
	}
	buffer_count_change(made);
	return head;
}

buffer_head *buffer_create_empty_ring(folio *f, u32 size, unsigned long state)
{
	gfp_mask gfp = (GFP_NOFS | __GFP_NOFAIL | __GFP_ACCOUNT);
	buffer_head *head = buffer_ring_alloc(f, size, gfp);
	BUG_ON(!head);
	buffer_head *bh = head;
	for (;;) {
		// The chain is not attached yet, so the state can be changed here without a lock.
		bh->b_state |= state;
		if (!bh->b_ring_next)
			break;
		bh = bh->b_ring_next;
	}
	bh->b_ring_next = head;
	unsigned long flags;
	// The folio's flags are copied to the buffers and the ring attached in one locked step, so the
	// buffers agree with the folio when an atomic lookup first sees them.
	spin_lock_irqsave(&buffer_ring_lock, flags);
	bool dirty = folio_test_flag(f, PG_dirty), uptodate = folio_test_flag(f, PG_uptodate);
	if (dirty || uptodate) {
		bh = head;
		do {
			if (dirty)
				buffer_set(bh, BH_dirty);
			if (uptodate)
				buffer_set(bh, BH_uptodate);
			bh = bh->b_ring_next;
		} while (bh != head);
	}
	buffer_ring_attach(f, head);
	spin_unlock_irqrestore(&buffer_ring_lock, flags);
	return head;
}

buffer_head *buffer_ring_for_file(folio *f, inode *i, unsigned long state)
{
	// The folio lock keeps two callers from both finding no ring and each attaching one. The state
	// applies to a new ring alone; an existing ring is returned as it is.
	BUG_ON(!folio_test_flag(f, PG_locked));
	buffer_head *head = folio_buffers(f);
	if (!head)
		head = buffer_create_empty_ring(f, 1u << i->blkbits, state);
	return head;
}

void buffer_get(buffer_head *bh)
{
	atomic_inc(&bh->b_refs);
}

void buffer_put(buffer_head *bh)
{
	if (bh)
		__brelse(bh);
}

void __brelse(buffer_head *bh)
{
	// A count of zero is reported and left alone, since lowering it would turn it negative and
	// hide the surplus release.
	if (atomic_read(&bh->b_refs)) {
		atomic_dec(&bh->b_refs);
		return;
	}
	WARN(true, "VFS: brelse: Trying to free free buffer\n");
}

buffer_head *buffer_find_get_block(blk_device *bdev, u64 block, u32 size)
{
	return buffer_lookup_common(bdev, block, size, true);
}

buffer_head *__find_get_block_nonatomic(blk_device *bdev, u64 block, u32 size)
{
	return buffer_lookup_common(bdev, block, size, false);
}

buffer_head *bdev_getblk(blk_device *bdev, u64 block, u32 size, gfp_mask gfp)
{
	// Returns a referenced buffer, which need not be uptodate, or null. A mask that forbids direct
	// reclaim also selects the lookup that does not sleep on the folio lock.
	bool atomic = !wait_allowed(gfp);
	buffer_head *bh = buffer_lookup_common(bdev, block, size, atomic);
	if (bh)
		return bh;
	u32 lbs = queue_logical_block_size(bdev->queue);
	if (size % lbs) {
		WARN_ON_ONCE(true);
		pr_err("getblk(): block size %d not aligned to logical block size %d\n", int(size),
		       int(lbs));
		return nullptr;
	}
	for (;;) {
		u64 pos;
		// Page cache indexes are 32 bits wide, so a byte position beyond the last index, or one
		// overflowing 64 bits, would wrap to an unrelated page.
		if (__builtin_mul_overflow(block, u64(size), &pos) ||
		    pos > u64(0xffffffffu) * PAGE_SIZE) {
			pr_err("%s: requested out-of-range block %llu for device %pg\n",
			       "grow_buffers", (unsigned long long)block, bdev);
			return nullptr;
		}
		bool fail = false;
		bool in_device =
		    buffer_grow_device_folio(bdev, block, u32(pos >> PAGE_SHIFT), size, gfp, &fail);
		if (fail)
			return nullptr;
		if (!in_device) {
			/* Beyond the device: none. A busy ring of another size: retry. */
			u64 bytes = bdev_nr_sectors(bdev) << BLK_SECTOR_SHIFT;
			if (bytes && pos >= bytes)
				return nullptr;
			schedule_timeout_uninterruptible(1);
		}
		// Growing returns no buffer itself; the lookup is repeated to take the reference, and a
		// miss goes round again.
		bh = buffer_lookup_common(bdev, block, size, atomic);
		if (bh)
			return bh;
	}
}

buffer_head *__bread_gfp(blk_device *bdev, u64 block, u32 size, gfp_mask gfp)
{
	// Adds the device mapping's own allocation flags, minus permission to enter the file system,
	// which stays if the caller passed it.
	gfp |= (bdev_buffer_mapping(bdev)->gfp & ~gfp_mask(__GFP_FS)) | __GFP_NOFAIL;
	buffer_head *bh = bdev_getblk(bdev, block, size, gfp);
	if (!bh || buffer_uptodate(bh))
		return bh;
	buffer_lock(bh);
	// Checked again under the lock, because another task may have finished reading the buffer
	// while this one waited.
	if (buffer_uptodate(bh)) {
		unlock_buffer(bh);
		return bh;
	}
	// An extra reference spans the read and is dropped after the wait. The one from bdev_getblk
	// passes to the caller on success; on a failed read it is dropped too, so null carries no
	// reference.
	buffer_get(bh);
	buffer_submit_io(bh, IO_OP_READ, buffer_end_read_sync);
	buffer_wait(bh);
	__brelse(bh);
	if (buffer_uptodate(bh))
		return bh;
	__brelse(bh);
	return nullptr;
}

void __breadahead(blk_device *bdev, u64 block, u32 size)
{
	buffer_head *bh = bdev_getblk(bdev, block, size, GFP_NOWAIT | __GFP_MOVABLE);
	if (!bh)
		return;
	// Readahead is a hint, so a buffer someone else has locked is skipped, not waited for.
	if (!buffer_uptodate(bh) && buffer_trylock(bh)) {
		if (buffer_uptodate(bh))
			unlock_buffer(bh);
		else
			(void)__bh_read(bh, IOF_READAHEAD, false);
	}
	__brelse(bh);
}

int __bh_read(buffer_head *bh, u32 op_flags, bool wait)
{
	// The caller passes the buffer locked and the read's completion unlocks it. Without wait, 0
	// means submitted, not that the data arrived.
	BUG_ON(!buffer_locked(bh));
	buffer_submit_io(bh, IO_OP_READ | op_flags, buffer_end_read_sync);
	if (!wait)
		return 0;
	buffer_wait(bh);
	return buffer_uptodate(bh) ? 0 : -EIO;
}

void __bh_read_batch(int count, buffer_head **bhs, u32 op_flags, bool force_lock)
{
	// Returns without waiting for the reads; callers wait on each buffer and check its uptodate
	// bit. Without force_lock, a buffer locked by someone else is silently passed over.
	for (int i = 0; i < count; i++) {
		buffer_head *bh = bhs[i];
		if (buffer_uptodate(bh))
			continue;
		if (force_lock)
			buffer_lock(bh);
		else if (!buffer_trylock(bh))
			continue;
		if (buffer_uptodate(bh)) {
			unlock_buffer(bh);
			continue;
		}
		buffer_submit_io(bh, IO_OP_READ | op_flags, buffer_end_read_sync);
	}
}

bool bh_uptodate_or_lock(buffer_head *bh)
{
	// True means the data is valid and no lock is held. False leaves the buffer locked, and the
	// caller must read or unlock it.
	if (buffer_uptodate(bh))
		return true;
	buffer_lock(bh);
	if (!buffer_uptodate(bh))
		return false;
	unlock_buffer(bh);
	return true;
}

bool buffer_trylock(buffer_head *bh)
{
	return !buffer_test_set(bh, BH_locked);
}

void __lock_buffer(buffer_head *bh)
{
	/* The wait returns with the bit taken (an uninterruptible one never fails). */
	(void)out_of_line_wait_on_bit_lock(&bh->b_state, BH_locked, buffer_bit_wait,
					   TASK_UNINTERRUPTIBLE);
}

void buffer_lock(buffer_head *bh)
{
	if (!buffer_trylock(bh))
		__lock_buffer(bh);
}

void unlock_buffer(buffer_head *bh)
{
	buffer_clear(bh, BH_locked);
	// The cleared bit must be visible before the wake-up looks for waiters; otherwise a task just
	// queuing could see the bit still set, be missed by the wake-up and sleep on.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	wake_up_bit(&bh->b_state, BH_locked);
}

void __wait_on_buffer(buffer_head *bh)
{
	(void)out_of_line_wait_on_bit(&bh->b_state, BH_locked, buffer_bit_wait,
				      TASK_UNINTERRUPTIBLE);
}

void buffer_wait(buffer_head *bh)
{
	// Waits for the lock to be released but does not take it, so the buffer may be locked again by
	// the time this returns.
	if (buffer_locked(bh))
		__wait_on_buffer(bh);
}

void buffer_submit_io_hint(buffer_head *bh, u32 op, u8 write_hint, buffer_end_fn done)
{
	// The caller hands over a locked buffer with a real device block; delayed and unwritten
	// buffers are refused. The completion function is the one to unlock it.
	BUG_ON(!buffer_locked(bh));
	BUG_ON(!buffer_mapped(bh));
	BUG_ON(buffer_test(bh, BH_delayed));
	BUG_ON(buffer_test(bh, BH_unwritten));
	bool is_write = op_is_write(op);
	// A repeated write drops the error bit of an earlier one, so that the bit reflects the latest
	// attempt.
	if (buffer_test_set(bh, BH_submitted) && is_write)
		buffer_clear(bh, BH_write_error);
	if (buffer_test(bh, BH_meta))
		op |= BUFFER_IOF_META;
	if (buffer_test(bh, BH_prio))
		op |= BUFFER_IOF_PRIO;
	bio *b = bio_alloc_bioset(bh->b_device, 1, op, GFP_NOIO, &fs_bio_set);
	/* A drop-behind folio's write completes in a task, where the folio can go. */
	if (is_write && folio_test_flag(bh->b_cache_folio, PG_dropbehind))
		b->flags |= BF_TASK_COMPLETE;
	// Converts a block number to a sector: with 4096-byte blocks and 512-byte sectors, block 10
	// begins at sector 80.
	b->pos.sector = bh->b_blocknr * (bh->b_size >> BLK_SECTOR_SHIFT);
	b->lifetime_hint = write_hint;
	bio_add_folio_nofail(b, bh->b_cache_folio, bh->b_size, u32(bh_offset(bh)));
	// Both must be set before submission, as the completion can run before submit_bio returns.
	b->on_complete = done;
	b->owner_data = bh;
	bio_trim_at_device_end(b);
	submit_bio(b);
}

void buffer_submit_io(buffer_head *bh, u32 op, buffer_end_fn done)
{
	buffer_submit_io_hint(bh, op, 0, done);
}

buffer_head *buffer_bio_complete(bio *b, bool *success)
{
	// Everything needed from the bio is read before the put, which may free it.
	auto *bh = static_cast<buffer_head *>(b->owner_data);
	if (b->flags & BF_QUIET)
		buffer_set(bh, BH_quiet);
	*success = b->status == BLK_STATUS_OK;
	bio_put(b);
	return bh;
}

void buffer_end_read_sync(bio *b)
{
	bool ok;
	buffer_head *bh = buffer_bio_complete(b, &ok);
	// The outcome is stored before the unlock, so a waiter woken by it sees the final uptodate
	// bit.
	if (ok)
		buffer_set(bh, BH_uptodate);
	else
		buffer_clear(bh, BH_uptodate);
	unlock_buffer(bh);
}

void buffer_lru_invalidate_all(void)
{
	unsigned cpu;
	for_each_possible_cpu(cpu)
	{
		buffer_lru *lru = per_cpu_ptr(&lru_cache, cpu);
		bool any = false;
		for (buffer_head *bh : lru->slots)
			any |= bh != nullptr;
		if (any)
			lru_release_slots(lru);
	}
}

void buffer_lru_drop_local(void)
{
	lru_release_slots(this_cpu_ptr(&lru_cache));
}

int buffer_lru_cpu_dead(unsigned cpu)
{
	lru_release_slots(per_cpu_ptr(&lru_cache, cpu));
	/* One processor: its live count is already the current processor's. */
	return 0;
}

void buffer_cache_startup(void)
{
	cache_create_args args = {};
	args.align = 8;
	// The panic flag means a failed creation halts startup, so the result is used without a null
	// check.
	buffer_head_cache = __kmem_cache_create_args("buffer_head", sizeof(buffer_head), &args,
						     SLABF_RECLAIMABLE | SLABF_PANIC);
	unsigned long pages = buffer_pages_free();
	// Allows heads to fill a tenth of the free pages: 100000 free pages give 10000 pages of 73
	// heads, a limit of 730000.
	buffer_head_limit = (pages * 10 / 100) * HEADS_PER_PAGE;
	int ret = __cpuhp_setup_state(
	    CPUHP_BUFFER_DEAD, "fs/buffer:dead", false, nullptr,
	    [](unsigned cpu) { return buffer_lru_cpu_dead(cpu); }, false);
	BUG_ON(ret < 0);
}
}
