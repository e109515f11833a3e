/*
 * Locking memory: the mlock family marks areas locked, charges them to the
 * locked-memory limit and faults them in; munlock and munlockall undo it.
 * Folios move through the mlock batch: they wait here (holding one
 * reference each) until 31 have gathered, then go onto or off the
 * unevictable list under one hold of the node's list lock. msync, which
 * writes back shared file mappings, and the locked-memory charge of shared
 * memory segments live here too.
 */
#include <asm/current.h>
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/err.h>
#include <norva/cred.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/gup.h>
#include <norva/lru.h>
#include <norva/mlock.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/mmzone.h>
#include <norva/pgtable.h>
#include <norva/preempt.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/ucount.h>
#include <norva/vmstat.h>

namespace
{

/* Sets the mlocked bit; the first setter counts the folio's pages. */
void folio_mark_mlocked(folio *f)
{
	unsigned long bit = 1ul << PG_mlocked;
	// The old flags decide: of two callers racing on one folio, only the one that found the bit
	// clear goes on to count, so NR_MLOCK rises once per folio.
	if (__atomic_fetch_or(&f->head.flags, bit, __ATOMIC_ACQ_REL) & bit)
		return;
	long nr = folio_nr_pages(f);
	zone_stat_add(page_zone(&f->head), NR_MLOCK, nr);
	vm_event_count(VE_UNEVICTABLE_PGS_MLOCKED, nr);
}

/* A new folio's move, under the list lock: it was never listed. */
void mlock_new_step(folio *f)
{
	folio_mark_mlocked(f);
	if (!folio_can_be_evicted(f)) {
		folio_clear_flag(f, PG_active);
		folio_set_flag(f, PG_unevictable);
		folio_mlock_count_set(f, 1);
		vm_event_count(VE_UNEVICTABLE_PGS_CULLED, folio_nr_pages(f));
	}
	folio_lru_add_locked(f);
	// Set last, once the folio is on a list: lru_bit_take succeeds only from here on.
	folio_set_flag(f, PG_lru);
}

constexpr unsigned long LRU_BIT = 1ul << PG_lru;

// Clearing the lru bit claims a listed folio; true means the caller got it and must set the bit
// again when done. False means the folio is not listed or someone else holds it.
bool lru_bit_take(folio *f)
{
	return __atomic_fetch_and(&f->head.flags, ~LRU_BIT, __ATOMIC_ACQ_REL) & LRU_BIT;
}

/* Moves a listed folio (its lru bit taken) to the list its flags now name. */
void relist(folio *f, bool unevictable)
{
	// The unlink comes before the flags change, while they still name the list the folio is on;
	// the add below goes by the new ones.
	folio_lru_unlink_locked(f);
	if (unevictable) {
		folio_clear_flag(f, PG_active);
		folio_set_flag(f, PG_unevictable);
	} else {
		folio_clear_flag(f, PG_unevictable);
	}
	folio_lru_add_locked(f);
}

// Without the lru bit nothing is done here: the folio keeps the mlocked bit set when it was
// queued, but gets no count.
void mlock_lock_step(folio *f)
{
	if (!lru_bit_take(f))
		return;
	long nr = folio_nr_pages(f);
	if (!folio_can_be_evicted(f)) {
		if (!folio_test_flag(f, PG_unevictable)) {
			relist(f, true);
			// The count starts at this one lock; later lock entries for a folio already on the
			// unevictable list add one each.
			folio_mlock_count_set(f, 1);
			vm_event_count(VE_UNEVICTABLE_PGS_CULLED, nr);
		} else {
			(void)folio_mlock_count_add(f, 1);
		}
	} else if (folio_test_flag(f, PG_unevictable)) {
		relist(f, false);
		vm_event_count(VE_UNEVICTABLE_PGS_RESCUED, nr);
	}
	folio_set_flag(f, PG_lru);
}

// Drops one lock. The count is consulted only for a folio that was listed and unevictable; in the
// other cases the first unlock clears the mlocked bit outright.
void mlock_unlock_step(folio *f)
{
	bool listed = lru_bit_take(f);
	long nr = folio_nr_pages(f);
	// With a count of 2, the first unlock leaves 1 and the folio stays mlocked; the second reaches
	// 0 and falls through to clear the bit.
	if (listed && folio_test_flag(f, PG_unevictable) && folio_mlock_count_add(f, -1) > 0) {
		folio_set_flag(f, PG_lru);
		return;
	}
	unsigned long bit = 1ul << PG_mlocked;
	// As in folio_mark_mlocked, only the caller that really cleared the bit takes the pages off
	// NR_MLOCK, so it cannot be subtracted twice.
	if (__atomic_fetch_and(&f->head.flags, ~bit, __ATOMIC_ACQ_REL) & bit) {
		zone_stat_add(page_zone(&f->head), NR_MLOCK, -nr);
		vm_event_count(folio_can_be_evicted(f) ? VE_UNEVICTABLE_PGS_MUNLOCKED
						       : VE_UNEVICTABLE_PGS_STRANDED,
			       nr);
	}
	if (listed) {
		if (folio_test_flag(f, PG_unevictable) && folio_can_be_evicted(f))
			relist(f, false);
		folio_set_flag(f, PG_lru);
	}
}

// Runs the queued steps in order under one hold of the list lock and empties the batch. The caller
// keeps preemption off, since the batch is also filled from there.
void mlock_batch_apply(mlock_batch *b) NO_THREAD_SAFETY_ANALYSIS
{
	folio_batch refs;
	folio_batch_init(&refs);
	{
		spin_guard_irqsave guard(&node_lru_lists.lock);
		for (unsigned i = 0; i < b->nr; i++) {
			folio *f = reinterpret_cast<folio *>(b->entries[i] & ~MLOCK_OP_MASK);
			switch (b->entries[i] & MLOCK_OP_MASK) {
			case MLOCK_OP_NEW:
				mlock_new_step(f);
				break;
			case MLOCK_OP_LOCK:
				mlock_lock_step(f);
				break;
			default:
				mlock_unlock_step(f);
				break;
			}
			folio_batch_add(&refs, f);
		}
	}
	b->nr = 0;
	// The references taken at queueing go only after the list lock is released, as the last one
	// may free its folio.
	folio_batch_put_refs(&refs, nullptr);
}

void mlock_batch_queue(folio *f, unsigned long op)
{
	folio_get(f);
	preempt_disable();
	mlock_batch *b = &mlock_batches;
	// The operation travels in the pointer's low bits, which the folio's alignment leaves zero;
	// mlock_batch_apply masks them apart again.
	b->entries[b->nr++] = reinterpret_cast<unsigned long>(f) | op;
	// A full batch must be emptied now, as the next entry would have no slot. Large folios and
	// disabled batching do not wait either.
	if (b->nr == MLOCK_BATCH_SIZE || folio_order(f) || load_once(lru_batching_disabled))
		mlock_batch_apply(b);
	preempt_enable();
}

constexpr u32 LOCK_BITS = VM_LOCKED | VM_LOCKONFAULT;
constexpr unsigned long MLOCK_ONFAULT = 1;
constexpr unsigned long MCL_CURRENT = 0x2000, MCL_FUTURE = 0x4000, MCL_ONFAULT = 0x8000;
constexpr unsigned long MS_ASYNC = 1, MS_INVALIDATE = 2, MS_SYNC = 4;
/* The top of the user address range that mlockall faults in. */
constexpr unsigned long USER_TOP = 0xafc00000ul;

// Only asks whether locking is permitted at all: any nonzero limit will do. The callers compare
// the amount with the limit themselves.
bool may_lock_memory()
{
	return mm_task_limit(RLIMIT_MEMLOCK) || capable(CAP_IPC_LOCK);
}

/* Locks or unlocks the present folios of [start, end) of an area. */
void area_lock_walk(vm_area_struct *area, unsigned long start, unsigned long end,
		    bool lock) NO_THREAD_SAFETY_ANALYSIS
{
	mm_struct *mm = area->mm;
	unsigned long lo = start > area->start ? start : area->start;
	unsigned long hi = end < area->end ? end : area->end;
	for (unsigned long addr = start; addr < end;) {
		unsigned long next = (addr + (1ul << PGDIR_SHIFT)) & ~((1ul << PGDIR_SHIFT) - 1);
		// Comparing last bytes copes with the top of the address space: there next wraps to 0,
		// next - 1 becomes the highest address, and next is cut to end.
		if (next - 1 >= end - 1)
			next = end;
		u32 *dir = mm_dir_entry(mm, addr);
		spinlock *ptl;
		// An empty directory entry maps nothing, so the walk skips to the next entry's range.
		ppc_pte *ptep = load_once(*dir) ? pte_map_and_lock(mm, dir, addr, &ptl) : nullptr;
		if (!ptep) {
			addr = next;
			continue;
		}
		ppc_pte *first = ptep;
		while (addr < next) {
			ppc_pte e = *ptep;
			unsigned long step = 1;
			folio *f =
			    pte_present(e) ? vma_pte_to_normal_folio(area, addr, e) : nullptr;
			if (f) {
				unsigned long nr = folio_nr_pages(f);
				if (nr > 1) {
					/* The rest of the folio mapped on from here is taken at
					 * once. */
					unsigned long idx = pte_pfn(e) - page_to_pfn(&f->head);
					unsigned long fstart = addr - idx * PAGE_SIZE;
					// For a 16-page folio entered at its page 3, idx is 3, fstart lies three pages
					// below addr and step is 13, unless the table or range ends sooner.
					step = nr - idx;
					if ((next - addr) / PAGE_SIZE < step)
						step = (next - addr) / PAGE_SIZE;
					// A large folio is locked only when all of it is mapped from here within both
					// the area and the range; a partial one is passed over. Unlocking has no such
					// condition.
					bool inside = fstart >= lo &&
						      fstart + nr * PAGE_SIZE <= hi && idx == 0 &&
						      step == nr;
					if (lock && inside)
						folio_mlock_queue(f);
					else if (!lock)
						folio_munlock_queue(f);
				} else if (lock) {
					folio_mlock_queue(f);
				} else {
					folio_munlock_queue(f);
				}
			}
			addr += step * PAGE_SIZE;
			ptep += step;
		}
		// Uses the saved first entry, because ptep may by now point past the end of the table.
		pte_page_unlock_unmap(first, ptl);
	}
}

/* The pages of [start, end) that already lie in locked areas. */
unsigned long locked_pages_in(mm_struct *mm, unsigned long start, unsigned long end)
{
	unsigned long count = 0;
	area_iterator it;
	area_iter_init(&it, mm, start);
	for (vm_area_struct *a = area_iter_next(&it); a && a->start < end;
	     a = area_iter_next(&it)) {
		if (!(a->flags & VM_LOCKED))
			continue;
		// Only the overlap counts: with 4 KiB pages, an area 0x1000-0x5000 and a range
		// 0x3000-0x9000 give 2 pages.
		unsigned long lo = a->start > start ? a->start : start;
		unsigned long hi = a->end < end ? a->end : end;
		count += (hi - lo) >> PAGE_SHIFT;
	}
	return count;
}

// Gives each area in the range the lock bits in flags, 0 meaning unlock. A hole ends the walk with
// -ENOMEM, and areas before it keep their new flags: nothing is rolled back.
int area_apply_lock_flags(mm_struct *mm, unsigned long start, unsigned long len, u32 flags)
{
	unsigned long end = start + len;
	if (end < start)
		return -EINVAL;
	if (!len)
		return 0;
	area_iterator it;
	area_iter_init(&it, mm, start);
	vm_area_struct *area = area_iter_next(&it);
	if (!area)
		return -ENOMEM;
	// prev is the area before the one being changed, or that area itself when start lies inside
	// it.
	vm_area_struct *prev = area;
	if (area->start >= start && start) {
		area_iterator before;
		area_iter_init(&before, mm, start - 1);
		prev = area_iter_prev(&before);
	}
	unsigned long nstart = start;
	if (area->start > start)
		return -ENOMEM;
	while (area && area->start < end) {
		if (area->start > nstart)
			return -ENOMEM;
		unsigned long tmp = area->end < end ? area->end : end;
		// Both lock bits are replaced, not added to, so a plain mlock over an on-fault area drops
		// VM_LOCKONFAULT.
		u32 fresh = (area->flags & ~LOCK_BITS) | flags;
		int err = area_set_lock_flags(&it, area, &prev, nstart, tmp, fresh);
		if (err)
			return err;
		nstart = tmp;
		if (nstart >= end)
			return 0;
		// The change may have replaced the area, so the next one is looked up afresh by address.
		area_iter_reset(&it, nstart);
		area = area_iter_next(&it);
	}
	return nstart < end ? -ENOMEM : 0;
}

void mm_apply_lock_all(mm_struct *mm, unsigned long flags)
{
	// Cleared first, so a call without MCL_FUTURE, munlockall included, also cancels an earlier
	// MCL_FUTURE.
	mm->default_flags &= ~LOCK_BITS;
	if (flags & MCL_FUTURE) {
		mm->default_flags |= VM_LOCKED;
		if (flags & MCL_ONFAULT)
			mm->default_flags |= VM_LOCKONFAULT;
	}
	/* Flags 0 (munlockall) unlock every area. */
	if (flags && !(flags & MCL_CURRENT))
		return;
	u32 to_add = flags ? VM_LOCKED | (flags & MCL_ONFAULT ? VM_LOCKONFAULT : 0) : 0;
	area_iterator it;
	area_iter_init(&it, mm, 0);
	vm_area_struct *prev = nullptr;
	for (vm_area_struct *a = area_iter_next(&it); a;) {
		// Read before the call, after which the area may no longer be the same.
		unsigned long end = a->end;
		// A failure on one area does not stop the others. prev is set again because
		// area_set_lock_flags has left an error pointer in it.
		if (area_set_lock_flags(&it, a, &prev, a->start, a->end,
					(a->flags & ~LOCK_BITS) | to_add))
			prev = a;
		area_iter_reset(&it, end);
		a = area_iter_next(&it);
	}
}

} // namespace

extern "C" {

// Touched with preemption off, so that two tasks cannot interleave their entries.
mlock_batch mlock_batches;

void folio_mlock_queue_new(folio *f)
{
	folio_mark_mlocked(f);
	mlock_batch_queue(f, MLOCK_OP_NEW);
}

void folio_mlock_queue(folio *f)
{
	folio_mark_mlocked(f);
	mlock_batch_queue(f, MLOCK_OP_LOCK);
}

// Leaves the mlocked bit alone: whether it goes depends on the lock count, which mlock_unlock_step
// reads under the list lock.
void folio_munlock_queue(folio *f)
{
	mlock_batch_queue(f, MLOCK_OP_UNLOCK);
}

void mlock_batch_drain_local(void)
{
	preempt_disable();
	if (mlock_batches.nr)
		mlock_batch_apply(&mlock_batches);
	preempt_enable();
}

int area_set_lock_flags(area_iterator *it, vm_area_struct *area, vm_area_struct **pprev,
			unsigned long start, unsigned long end, u32 fresh)
{
	u32 old = area->flags;
	// When only sticky bits differ, or the area is special or droppable, this succeeds without
	// changing anything; callers cannot tell such an area was not locked.
	if (((old ^ fresh) & ~VM_STICKY) == 0 || (old & (VM_SPECIAL | VM_DROPPABLE))) {
		*pprev = area;
		return 0;
	}
	vm_area_struct *got = area_modify_flags(it, *pprev, area, start, end, &fresh);
	if (is_error_ptr(got)) {
		*pprev = got;
		return int(ptr_error(got));
	}
	area = got;
	long pages = long((end - start) >> PAGE_SHIFT);
	// locked_pages moves only when VM_LOCKED itself changes; switching on-fault on a locked area
	// costs nothing and needs no walk.
	bool was = old & VM_LOCKED, now = fresh & VM_LOCKED;
	if (now && !was)
		area->mm->locked_pages += u32(pages);
	else if (was && !now)
		area->mm->locked_pages -= u32(pages);
	if (was && now) {
		area->flags = (fresh & ~VM_STICKY) | (area->flags & VM_STICKY);
	} else {
		/* The I/O bit keeps the pages from migrating while they are being locked. */
		u32 word = now ? fresh | VM_IO : fresh;
		area->flags = (word & ~VM_STICKY) | (area->flags & VM_STICKY);
		// Folios still in the local lru batches are put on their lists first, since the lock step
		// skips a folio whose lru bit it cannot take.
		lru_drain_local_batches();
		area_lock_walk(area, start, end, now);
		lru_drain_local_batches();
		mlock_batch_drain_local();
		area->flags &= ~(now ? VM_IO : 0u);
		// Puts the I/O bit back if the wanted flags had it in their own right.
		area->flags |= fresh & VM_IO;
	}
	*pprev = area;
	return 0;
}

int mlock_range(unsigned long start, unsigned long len, u32 flags) NO_THREAD_SAFETY_ANALYSIS
{
	if (!may_lock_memory())
		return -EPERM;
	mm_struct *mm = get_current()->mm;
	unsigned long limit = mm_task_limit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
	/* A length that wraps when rounded up would lock a short range: refused. */
	unsigned long offset = start & ~PAGE_MASK;
	if (len + offset < len || len + offset + PAGE_SIZE - 1 < len + offset)
		return -EINVAL;
	// With 4 KiB pages, start 0x1ffc and len 8 give offset 0xffc and a rounded len of 0x2000 from
	// 0x1000: both pages touched are locked.
	len = (len + offset + PAGE_SIZE - 1) & PAGE_MASK;
	start &= PAGE_MASK;
	if (start + len < start)
		return -EINVAL;
	if (down_write_killable(&mm->map_lock))
		return -EINTR;
	unsigned long locked = (len >> PAGE_SHIFT) + mm->locked_pages;
	int err = 0;
	if (locked > limit && !capable(CAP_IPC_LOCK)) {
		// Pages already locked were counted twice. With a limit of 16, 10 locked and 8 asked for,
		// of which 4 are locked, 18 becomes 14 and passes.
		locked -= locked_pages_in(mm, start, start + len);
		if (locked > limit)
			err = -ENOMEM;
	}
	if (!err)
		err = area_apply_lock_flags(mm, start, len, flags);
	up_write(&mm->map_lock);
	if (err)
		return err;
	// Faulting in runs after the map lock is released. If it fails, the areas stay marked locked
	// and charged.
	err = mm_populate_range(mm, start, len, false);
	if (err == -EFAULT)
		return -ENOMEM;
	if (err == -ENOMEM)
		return -EAGAIN;
	return err;
}

long sys_mlock(unsigned long start, unsigned long len)
{
	return mlock_range(start, len, VM_LOCKED);
}

long sys_mlock2(unsigned long start, unsigned long len, unsigned long flags)
{
	if (flags & ~MLOCK_ONFAULT)
		return -EINVAL;
	return mlock_range(start, len, VM_LOCKED | (flags ? VM_LOCKONFAULT : 0));
}

long sys_munlock(unsigned long start, unsigned long len) NO_THREAD_SAFETY_ANALYSIS
{
	mm_struct *mm = get_current()->mm;
	unsigned long offset = start & ~PAGE_MASK;
	if (len + offset < len || len + offset + PAGE_SIZE - 1 < len + offset)
		return -EINVAL;
	len = (len + offset + PAGE_SIZE - 1) & PAGE_MASK;
	start &= PAGE_MASK;
	if (down_write_killable(&mm->map_lock))
		return -EINTR;
	int err = area_apply_lock_flags(mm, start, len, 0);
	up_write(&mm->map_lock);
	return err;
}

long sys_mlockall(unsigned long flags) NO_THREAD_SAFETY_ANALYSIS
{
	// MCL_ONFAULT only modifies the other two flags, so alone it is refused.
	if (!flags || flags == MCL_ONFAULT || (flags & ~(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT)))
		return -EINVAL;
	if (!may_lock_memory())
		return -EPERM;
	mm_struct *mm = get_current()->mm;
	unsigned long limit = mm_task_limit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
	if (down_write_killable(&mm->map_lock))
		return -EINTR;
	int err = 0;
	if ((flags & MCL_CURRENT) && mm->total_vm > limit && !capable(CAP_IPC_LOCK))
		err = -ENOMEM;
	else
		mm_apply_lock_all(mm, flags);
	up_write(&mm->map_lock);
	// The result is dropped: the areas are locked by now, and the call succeeds even if some pages
	// could not be faulted in.
	if (!err && (flags & MCL_CURRENT))
		(void)mm_populate_range(mm, 0, USER_TOP, true);
	return err;
}

long sys_munlockall(void) NO_THREAD_SAFETY_ANALYSIS
{
	mm_struct *mm = get_current()->mm;
	if (down_write_killable(&mm->map_lock))
		return -EINTR;
	mm_apply_lock_all(mm, 0);
	up_write(&mm->map_lock);
	return 0;
}

long sys_msync(unsigned long start, unsigned long len,
	       unsigned long flags) NO_THREAD_SAFETY_ANALYSIS
{
	if ((flags & ~(MS_ASYNC | MS_INVALIDATE | MS_SYNC)) || (start & ~PAGE_MASK) ||
	    ((flags & MS_ASYNC) && (flags & MS_SYNC)))
		return -EINVAL;
	unsigned long end = start + ((len + PAGE_SIZE - 1) & PAGE_MASK);
	if (end < start || len + PAGE_SIZE - 1 < len)
		return -ENOMEM;
	if (end == start)
		return 0;
	mm_struct *mm = get_current()->mm;
	down_read(&mm->map_lock);
	int unmapped_error = 0;
	int result = 0;
	for (;;) {
		vm_area_struct *area = mm_find_vma_at_or_after(mm, start);
		if (!area) {
			result = -ENOMEM;
			break;
		}
		if (start < area->start) {
			if (flags == MS_ASYNC || area->start >= end) {
				result = -ENOMEM;
				break;
			}
			// A hole is remembered and the areas after it are still handled; a bare MS_ASYNC has
			// nothing to write, so it fails at once.
			unmapped_error = -ENOMEM;
			start = area->start;
		}
		if ((flags & MS_INVALIDATE) && (area->flags & VM_LOCKED)) {
			result = -EBUSY;
			break;
		}
		unsigned long stop = end < area->end ? end : area->end;
		// Byte offsets in the file, the last one inclusive: pgoff 2 and a start 0x1000 into the
		// area give 0x3000 with 4 KiB pages.
		s64 fstart = (s64(area->pgoff) << PAGE_SHIFT) + s64(start - area->start);
		s64 fend = fstart + s64(stop - start) - 1;
		start = area->end;
		file *f = area->file;
		if ((flags & MS_SYNC) && f && (area->flags & VM_SHARED)) {
			// The area may vanish once the map lock is dropped for the write, so the file is
			// pinned first and start has already moved past the area.
			get_file(f);
			up_read(&mm->map_lock);
			int err = vfs_fsync_range(f, fstart, fend, 1);
			fput(f);
			if (err)
				return err;
			if (start >= end)
				return unmapped_error;
			down_read(&mm->map_lock);
			continue;
		}
		if (start >= end) {
			result = unmapped_error;
			break;
		}
	}
	up_read(&mm->map_lock);
	return result;
}

bool shm_lock_charge(unsigned long size, ucounts *counter)
{
	long pages = long((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	unsigned long limit = mm_task_limit(RLIMIT_MEMLOCK);
	// Charges first and checks the new total, so concurrent callers see each other's pages; a
	// refusal takes the charge back.
	long now = ucounts_rlimit_add(counter, UCOUNT_RLIMIT_MEMLOCK, pages);
	bool allowed = (now != UCOUNT_UNBOUNDED &&
			(limit == ~0ul || (unsigned long)now <= limit >> PAGE_SHIFT)) ||
		       capable(CAP_IPC_LOCK);
	// The reference keeps the counter alive until shm_lock_uncharge, which must be given the same
	// size.
	if (allowed)
		ucounts_hold(counter);
	else
		(void)ucounts_rlimit_sub(counter, UCOUNT_RLIMIT_MEMLOCK, pages);
	return allowed;
}

void shm_lock_uncharge(unsigned long size, ucounts *counter)
{
	long pages = long((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	(void)ucounts_rlimit_sub(counter, UCOUNT_RLIMIT_MEMLOCK, pages);
	// Put last, since this may be the counter's final reference.
	ucounts_put(counter);
}
}
