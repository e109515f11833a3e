/*
 * Asynchronous I/O, the context side: the internal "aio" file system whose
 * inodes carry the completion rings, contexts and the per-process table,
 * the ring and its protocol (the kernel advances the tail, the consumer
 * the head), request slots, completion into the ring, the get-events
 * calls, destroy and the teardown with the address space.
 */
#include "aio_internal.h"

#include <norva/bug.h>
#include <norva/byteorder.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/eventfd.h>
#include <norva/fs.h>
#include <norva/fs_context.h>
#include <norva/hrtimer.h>
#include <norva/init.h>
#include <norva/kernel.h>
#include <norva/libfs.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/mm_helpers.h>
#include <norva/mmap_prepare.h>
#include <norva/mount.h>
#include <norva/page_cache.h>
#include <norva/panic.h>
#include <norva/poll.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/signal_calls.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/sysctl.h>
#include <norva/time_calls.h>
#include <norva/timekeeping.h>
#include <norva/user_copy.h>

#include <asm/thread_info.h>

namespace
{

// Upper bound on the doubled ring size in ioctx_alloc: 0x800000 is 8388608, so a request for up to
// 4194304 events passes that test. The bound also keeps nr_events + 2 in aio_setup_ring from
// wrapping in 32 bits.
constexpr u32 AIO_MAX_EVENTS = 0x800000;
constexpr u32 TABLE_FIRST_SLOTS = 4;
constexpr s64 NO_LIMIT_SECONDS = 9223372036;
constexpr unsigned long PROT_RW = 0x3, MAP_SHARED_FLAG = 0x1;

kmem_cache *kioctx_cache;
kmem_cache *aio_inode_cache;
vfsmount *aio_mnt;
// Guards changes to aio_nr, the sum of max_reqs over the contexts of the whole system, so that the
// limit test and the addition in ioctx_alloc are one step.
DEFINE_SPINLOCK(aio_nr_lock);

inode *aio_inode_alloc(super_block *)
{
	return static_cast<inode *>(kmem_cache_alloc(aio_inode_cache, GFP_KERNEL));
}

void aio_inode_free(inode *i)
{
	kmem_cache_free(aio_inode_cache, i);
}

constexpr super_block_ops aio_super_ops = {
    .inode_alloc = aio_inode_alloc,
    .inode_free = aio_inode_free,
    .fs_statfs = simple_statfs,
};

int aio_context_init(fs_context *fc)
{
	pseudo_fs_context *ctx = pseudo_fs_context_init(fc, AIO_RING_MAGIC);
	if (!ctx)
		return -ENOMEM;
	ctx->ops = &aio_super_ops;
	return 0;
}

fs_type aio_fs_type = {.name = "aio",
		       .flags = 0,
		       .context_init = aio_context_init,
		       .parameters = nullptr,
		       .super_kill = kill_anon_super};

// Slab constructor: it runs when the cache first builds an object, not at each allocation, so a
// freed inode must go back with these fields still in their initial state.
void inode_once(void *obj)
{
	inode_init_once(static_cast<inode *>(obj));
}

/* The ring pages exist only in memory: nothing can read them back. */
int aio_ring_read_folio(file *, folio *fo)
{
	folio_unlock(fo);
	return -EIO;
}

// Reporting nothing as newly dirtied keeps the ring pages out of writeback, which would have
// nowhere to put them.
bool aio_ring_dirty_folio(page_cache_mapping *, folio *)
{
	return false;
}

constexpr mapping_operations aio_ring_aops = {
    .read_folio = aio_ring_read_folio,
    .dirty_folio = aio_ring_dirty_folio,
    .migrate_folio = aio_migrate_folio,
};

/* Moving the ring is allowed at the same size only; the context follows it. */
int aio_ring_mremap(vm_area_struct *area)
{
	file *f = area->file;
	mm_struct *mm = area->mm;
	int res = -EINVAL;
	spin_lock(&mm->ioctx_lock);
	rcu_read_lock();
	kioctx_table *table = mm->ioctx_table;
	for (u32 i = 0; table && i < table->nr; i++) {
		kioctx *ctx = table->table[i];
		if (ctx && ctx->ring_file == f) {
			if (!atomic_read(&ctx->dead) && ctx->mmap_size == area->end - area->start) {
				ctx->user_id = ctx->mmap_base = area->start;
				res = 0;
			}
			break;
		}
	}
	rcu_read_unlock();
	spin_unlock(&mm->ioctx_lock);
	return res;
}

constexpr vm_area_operations aio_ring_vm_ops = {
    .mremap = aio_ring_mremap,
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
    .page_mkwrite = filemap_page_mkwrite,
};

int aio_ring_mmap_prepare(vm_area_descriptor *desc)
{
	// VM_DONTCOPY keeps the ring out of a forked child, whose own table would not know the
	// context. VM_DONTEXPAND stops mremap from growing the mapping past the ring's pages.
	desc->flags |= VM_DONTCOPY | VM_DONTEXPAND;
	desc->ops = &aio_ring_vm_ops;
	return 0;
}

constexpr file_ops aio_ring_fops = {.prepare_map = aio_ring_mmap_prepare};

void *folio_kaddr(folio *f)
{
	return page_address(&f->head);
}

// Undoes aio_setup_ring, also when it got only part of the way: each step tests what exists and
// clears it. It does not unmap the ring from user space; callers do that first where it is needed.
void aio_free_ring(kioctx *ctx)
{
	for (u32 i = 0; i < ctx->nr_pages; i++) {
		if (ctx->ring_folios[i]) {
			// This drops the ring's own reference; the page cache holds another, which the
			// truncation below gives up.
			folio_put(ctx->ring_folios[i]);
			ctx->ring_folios[i] = nullptr;
		}
	}
	if (ctx->ring_file) {
		inode *i = ctx->ring_file->f_inode;
		truncate_inode_pages(&i->data, 0);
		unsigned long fl = arch_local_irq_save();
		// Cuts the link from the inode to the context before the context is freed. A migration
		// that comes later finds null here and returns -EINVAL instead of using freed memory.
		i->private_data = nullptr;
		arch_local_irq_restore(fl);
		fput(ctx->ring_file);
		ctx->ring_file = nullptr;
	}
	if (ctx->ring_folios && ctx->ring_folios != ctx->internal_folios)
		kfree(ctx->ring_folios);
	ctx->ring_folios = nullptr;
}

/* The ring file, its pages (zeroed, up to date) and its mapping into the caller. */
int aio_setup_ring(kioctx *ctx, u32 nr_events)
{
	// The size is rounded up to whole pages and nr_events is then recomputed to use the slack.
	// With 4096-byte pages and 32-byte header and records, a request for 8 needs 32 + 10 * 32 =
	// 352 bytes, takes one page and ends with (4096 - 32) / 32 = 127 events.
	u64 bytes = sizeof(aio_ring_header) + u64(nr_events + 2) * sizeof(aio_event_record);
	u32 nr_pages = u32((bytes + PAGE_SIZE - 1) / PAGE_SIZE);
	inode *i = anon_inode_alloc_pseudo(aio_mnt->sb);
	if (!i)
		return -ENOMEM;
	i->data.ops = &aio_ring_aops;
	i->private_data = ctx;
	i->size = s64(PAGE_SIZE) * nr_pages;
	file *f = alloc_file_pseudo(i, aio_mnt, "[aio]", OPEN_RDWR, &aio_ring_fops);
	if (is_error_ptr(f)) {
		iput(i);
		return -ENOMEM;
	}
	ctx->ring_file = f;
	ctx->nr_events =
	    u32((PAGE_SIZE * nr_pages - sizeof(aio_ring_header)) / sizeof(aio_event_record));
	if (nr_pages <= AIO_RING_INLINE_PAGES) {
		ctx->ring_folios = ctx->internal_folios;
	} else {
		ctx->ring_folios =
		    static_cast<folio **>(kzalloc(nr_pages * sizeof(folio *), GFP_KERNEL));
		if (!ctx->ring_folios) {
			aio_free_ring(ctx);
			return -ENOMEM;
		}
	}
	for (u32 k = 0; k < nr_pages; k++) {
		folio *fo = __filemap_get_folio_mpol(
		    &i->data, k, GETF_LOCK | GETF_CREATE | GETF_WRITE, GFP_KERNEL, nullptr);
		if (is_error_ptr(fo) || !fo) {
			// Pages 0 to k - 1 are filled in, so this count makes aio_free_ring drop exactly
			// those.
			ctx->nr_pages = k;
			aio_free_ring(ctx);
			return -ENOMEM;
		}
		memset(folio_kaddr(fo), 0, PAGE_SIZE);
		folio_set_flag(fo, PG_uptodate);
		folio_unlock(fo);
		ctx->ring_folios[k] = fo;
	}
	ctx->nr_pages = nr_pages;
	ctx->mmap_size = nr_pages * PAGE_SIZE;
	unsigned long at = vm_mmap_by_pgoff(f, 0, ctx->mmap_size, PROT_RW, MAP_SHARED_FLAG, 0);
	if (is_error_value(at)) {
		// Zero means that nothing is mapped, which is how the teardown paths decide whether to
		// call sys_munmap.
		ctx->mmap_size = 0;
		aio_free_ring(ctx);
		return at == static_cast<unsigned long>(-EINTR) ? -EINTR : -ENOMEM;
	}
	ctx->mmap_base = ctx->user_id = at;
	// The header can be written only now that page 0 exists. Its id starts as ~0u, which is no
	// valid table index, until ioctx_add_table stores the real one.
	aio_ring_header *h = aio_ring_header_of(ctx);
	*h = {~0u, ctx->nr_events, 0, 0, AIO_RING_MAGIC, 1, 0, sizeof(aio_ring_header)};
	return 0;
}

// Last stage of the teardown, run from a work queue because freeing the ring and the counters may
// sleep, which the release callback that queued it may not.
void free_ioctx(work_item *w)
{
	kioctx *ctx = record_of(w, kioctx, free_rwork.work);
	aio_free_ring(ctx);
	percpu_ref_release_storage(&ctx->reqs);
	percpu_ref_release_storage(&ctx->users);
	kmem_cache_free(kioctx_cache, ctx);
}

/* The last request is done: tell the destroyer, free after a grace period. */
void free_ioctx_reqs(percpu_ref *ref)
{
	kioctx *ctx = record_of(ref, kioctx, reqs);
	if (ctx->rq_wait && atomic_dec_and_test(&ctx->rq_wait->count))
		complete(&ctx->rq_wait->comp);
	// The grace period covers aio_lookup_ioctx, which may still be looking at the context under
	// rcu_read_lock after the table slot was cleared.
	work_init(&ctx->free_rwork.work, free_ioctx);
	(void)queue_work_after_rcu(system_percpu_wq, &ctx->free_rwork);
}

/* No lookup holds the context any more: cancel what can be, let the requests drain. */
void free_ioctx_users(percpu_ref *ref)
{
	kioctx *ctx = record_of(ref, kioctx, users);
	aio_cancel_active(ctx);
	// Two references go here: the kill drops the initial one from percpu_ref_setup, the put drops
	// the one ioctx_alloc took for the table. What remains belongs to requests in flight, and the
	// last of them triggers free_ioctx_reqs.
	percpu_ref_kill(&ctx->reqs);
	percpu_ref_put(&ctx->reqs);
}

/* Inserts the context in the first free slot of the table, growing it: 0 or -ENOMEM. */
int ioctx_add_table(kioctx *ctx, mm_struct *mm)
{
	spin_lock(&mm->ioctx_lock);
	for (;;) {
		kioctx_table *table = mm->ioctx_table;
		if (table) {
			for (u32 i = 0; i < table->nr; i++) {
				if (!table->table[i]) {
					ctx->id = i;
					table->table[i] = ctx;
					spin_unlock(&mm->ioctx_lock);
					aio_ring_header_of(ctx)->id = i;
					return 0;
				}
			}
		}
		u32 nr = table ? table->nr * 4 : TABLE_FIRST_SLOTS;
		spin_unlock(&mm->ioctx_lock);
		auto *fresh = static_cast<kioctx_table *>(
		    kzalloc(sizeof(kioctx_table) + nr * sizeof(kioctx *), GFP_KERNEL));
		if (!fresh)
			return -ENOMEM;
		fresh->nr = nr;
		spin_lock(&mm->ioctx_lock);
		kioctx_table *old = mm->ioctx_table;
		if (!old) {
			// The release store pairs with the acquire load in aio_lookup_ioctx: a reader that
			// sees the new table also sees its size and slots.
			__atomic_store_n(&mm->ioctx_table, fresh, __ATOMIC_RELEASE);
		} else if (old->nr < nr) {
			memcpy(fresh->table, old->table, old->nr * sizeof(kioctx *));
			__atomic_store_n(&mm->ioctx_table, fresh, __ATOMIC_RELEASE);
			// Readers may still be walking the old table, so it is freed after a grace period
			// rather than at once.
			kvfree_call_rcu(&old->rcu, old);
		} else {
			kfree(fresh); /* another grew it meanwhile */
		}
	}
}

// Returns a context's share to the system-wide count. If the count would go below zero it warns
// once and stays at 0, since a wrapped value would make later set-ups fail with -EAGAIN.
void aio_nr_sub(u32 nr)
{
	spin_lock(&aio_nr_lock);
	if (WARN_ON_ONCE(aio_nr < nr))
		aio_nr = 0;
	else
		aio_nr -= nr;
	spin_unlock(&aio_nr_lock);
}

kioctx *ioctx_alloc(u32 nr_events)
{
	/* Doubled so that slots held by processors do not make the ring look full; in 64 bits,
	 * so that a capacity of 2^31 or more cannot wrap below the limit. */
	u64 n = u64(nr_events < 4 ? 4 : nr_events) * 2;
	if (n > AIO_MAX_EVENTS)
		return error_ptr<kioctx>(-EINVAL);
	// An early refusal without the lock, to avoid building a ring for nothing. The binding test
	// against the current total comes later under aio_nr_lock.
	if (nr_events > load_once(aio_max_nr))
		return error_ptr<kioctx>(-EAGAIN);
	auto *ctx = static_cast<kioctx *>(kmem_cache_zalloc(kioctx_cache, GFP_KERNEL));
	if (!ctx)
		return error_ptr<kioctx>(-ENOMEM);
	ctx->max_reqs = nr_events;
	mutex_init_generic(&ctx->ring_lock);
	mutex_lock(&ctx->ring_lock); /* held until set-up completes: no migration meanwhile */
	init_waitqueue_head(&ctx->wait);
	INIT_LIST_HEAD(&ctx->active_reqs);
	long err = -ENOMEM;
	if (percpu_ref_setup(&ctx->users, free_ioctx_users, 0, GFP_KERNEL))
		goto err_free;
	if (percpu_ref_setup(&ctx->reqs, free_ioctx_reqs, 0, GFP_KERNEL))
		goto err_users;
	err = aio_setup_ring(ctx, u32(n));
	if (err < 0)
		goto err_reqs;
	// One place in the ring stays empty, because head == tail has to mean empty and not full. A
	// ring of 127 thus offers 126 slots, and the batch moved to a processor at a time is 126 / 4 =
	// 31.
	atomic_set(&ctx->reqs_available, int(ctx->nr_events - 1));
	ctx->req_batch = (ctx->nr_events - 1) / 4;
	if (ctx->req_batch < 1)
		ctx->req_batch = 1;
	spin_lock(&aio_nr_lock);
	// The second half of the test catches a sum that wraps around, which would otherwise look
	// small enough to pass.
	if (aio_nr + nr_events > aio_max_nr || aio_nr + nr_events < aio_nr) {
		spin_unlock(&aio_nr_lock);
		err = -EAGAIN;
		goto err_ring;
	}
	aio_nr += nr_events;
	spin_unlock(&aio_nr_lock);
	percpu_ref_get(&ctx->users); /* the caller's, dropped at the end of set-up */
	percpu_ref_get(&ctx->reqs);  /* the table's, dropped when the users go */
	err = ioctx_add_table(ctx, get_current()->mm);
	if (err)
		goto err_cut;
	mutex_unlock(&ctx->ring_lock);
	return ctx;
// The labels undo the steps in reverse order, each falling through to the next. A failure must
// jump to the label that matches the last step completed, or storage would be released that was
// never set up.
err_cut:
	aio_nr_sub(ctx->max_reqs);
err_ring:
	if (ctx->mmap_size)
		(void)sys_munmap(ctx->mmap_base, ctx->mmap_size);
	aio_free_ring(ctx);
err_reqs:
	percpu_ref_release_storage(&ctx->reqs);
err_users:
	percpu_ref_release_storage(&ctx->users);
err_free:
	mutex_unlock(&ctx->ring_lock);
	kmem_cache_free(kioctx_cache, ctx);
	return error_ptr<kioctx>(err);
}

/* Takes the context out of the table and starts its end: 0, or -EINVAL when already dead. */
int kill_ioctx(mm_struct *mm, kioctx *ctx, ctx_rq_wait *wait)
{
	spin_lock(&mm->ioctx_lock);
	// The exchange lets one caller win when two destroy the same context; the loser gets -EINVAL
	// and its wait record is not stored, so it must not wait on it.
	if (atomic_xchg(&ctx->dead, 1)) {
		spin_unlock(&mm->ioctx_lock);
		return -EINVAL;
	}
	kioctx_table *table = mm->ioctx_table;
	WARN_ON_ONCE(ctx != table->table[ctx->id]);
	table->table[ctx->id] = nullptr;
	spin_unlock(&mm->ioctx_lock);
	// Sleepers in read_events wake, take another pass, and get -EINVAL from it because dead is
	// set.
	wake_up_all(&ctx->wait);
	aio_nr_sub(ctx->max_reqs);
	if (ctx->mmap_size)
		(void)sys_munmap(ctx->mmap_base, ctx->mmap_size);
	// Must be set before the kill, since dropping the last user can lead straight to
	// free_ioctx_reqs, which reads it.
	ctx->rq_wait = wait;
	percpu_ref_kill(&ctx->users);
	return 0;
}

/* One read pass: records from the head towards the tail into the user array. */
long aio_read_events_ring(kioctx *ctx, aio_event_record *event, long nr)
{
	mutex_lock(&ctx->ring_lock);
	long ret = 0;
	if (atomic_read(&ctx->dead)) {
		mutex_unlock(&ctx->ring_lock);
		return -EINVAL;
	}
	aio_ring_header *h = aio_ring_header_of(ctx);
	// Both indexes lie in a page that user space can write, so they may hold any value. The
	// remainder brings them into range before they select a page.
	u32 head = load_once(h->head) % ctx->nr_events;
	u32 tail = load_once(h->tail) % ctx->nr_events;
	while (ret < nr && head != tail) {
		// Takes the longest run without a wrap. With 127 places, head 125 and tail 3, the first
		// round copies 2 records and moves head to 0, the second copies 3, and the pass returns 5
		// if nr allows.
		u32 avail = (head <= tail ? tail : ctx->nr_events) - head;
		u32 page, offset;
		aio_event_place(head, &page, &offset);
		u32 in_page = AIO_EVENTS_PER_PAGE - offset / u32(sizeof(aio_event_record));
		if (avail > u32(nr - ret))
			avail = u32(nr - ret);
		// The ring's pages are separate folios that need not be adjacent in kernel memory, so one
		// copy must not cross a page boundary.
		if (avail > in_page)
			avail = in_page;
		char *from = static_cast<char *>(folio_kaddr(ctx->ring_folios[page])) + offset;
		if (_copy_to_user(event + ret, from, avail * sizeof(aio_event_record))) {
			/* The head stays: this pass's records are read again by the next call. */
			mutex_unlock(&ctx->ring_lock);
			return -EFAULT;
		}
		ret += avail;
		head = (head + avail) % ctx->nr_events;
	}
	// Publishing the head hands the places back; aio_refill_reqs_available later sees the smaller
	// ring content and turns it into free slots.
	store_once(h->head, head);
	mutex_unlock(&ctx->ring_lock);
	return ret;
}

struct aio_waiter {
	wait_entry w;
	u32 min_nr;
};

/* Wakes a get-events waiter only once the ring holds the events it still needs. */
int aio_waiter_wake(wait_entry *w, unsigned mode, int flags, void *key)
{
	aio_waiter *a = record_of(w, aio_waiter, w);
	// The key is the number of events in the ring, passed by aio_complete. A wake without a key,
	// such as that of a dying context, is let through whatever min_nr says.
	if (key && u32(reinterpret_cast<uintptr_t>(key)) < a->min_nr)
		return 0;
	return autoremove_wake_function(w, mode, flags, key);
}

// Uses the kernel's own tail from the context, not the copy in the shared page; the head exists
// only in the shared page.
u32 aio_events_now(kioctx *ctx)
{
	aio_ring_header *h = aio_ring_header_of(ctx);
	return aio_events_in_ring(load_once(h->head) % ctx->nr_events, ctx->tail, ctx->nr_events);
}

/* The passes and the wait of get-events: the events copied, or the first pass's error. */
long read_events(kioctx *ctx, long min_nr, long nr, aio_event_record *event, const s64 *end)
{
	long got = 0, err = 0;
	task_struct *me = get_current();
	for (;;) {
		long r = aio_read_events_ring(ctx, event + got, nr - got);
		if (r < 0) {
			err = r;
			break;
		}
		got += r;
		if (got >= min_nr || (end && *end == 0))
			break;
		aio_waiter a;
		init_wait_entry(&a.w, 0);
		a.w.wake_fn = aio_waiter_wake;
		// Just the rest is waited for: with min_nr 10 and 4 already copied, the waiter sleeps
		// until 6 are in the ring.
		a.min_nr = u32(min_nr - got);
		prepare_to_wait(&ctx->wait, &a.w, TASK_INTERRUPTIBLE);
		bool timed_out = false;
		// The conditions are tested after prepare_to_wait has queued the waiter. Tested before, a
		// completion arriving in between would wake nobody and the sleep could last until the
		// timeout.
		if (aio_events_now(ctx) < a.min_nr && !atomic_read(&ctx->dead) &&
		    !signal_pending_check(me)) {
			s64 at = end ? *end : 0;
			timed_out = !schedule_hrtimeout_range_mono(
			    end ? &at : nullptr, me->timer_slack_ns, HRTIMER_MODE_ABS);
		}
		finish_wait(&ctx->wait, &a.w);
		if (signal_pending_check(me) || timed_out) {
			// One last pass picks up events that arrived around the signal or the expiry. Its
			// error is ignored, as the call is ending anyway.
			r = aio_read_events_ring(ctx, event + got, nr - got);
			if (r > 0)
				got += r;
			break;
		}
	}
	return got ? got : err;
}

/* The end time of a get-events timeout (none, or 9223372036 s or more: no limit). */
int fetch_aio_timeout(const void *user, bool wide, s64 *end, bool *limited)
{
	*limited = false;
	if (!user)
		return 0;
	s64 sec, nsec;
	if (wide) {
		/* Only the low word of the nanoseconds counts (padding from a 32-bit caller). */
		timespec64 t;
		if (timespec64_get_user(&t, user))
			return -EFAULT;
		sec = t.tv_sec;
		nsec = t.tv_nsec;
	} else {
		be32 v[2];
		if (_copy_from_user(v, user, sizeof(v)))
			return -EFAULT;
		sec = s32(be32_to_cpu(v[0]));
		nsec = s32(be32_to_cpu(v[1]));
	}
	if (sec < 0 || nsec < 0 || nsec > 999999999)
		return -EINVAL;
	// Below this limit the sum in nanoseconds fits in s64: the largest is 9223372035999999999,
	// under 2^63 - 1 = 9223372036854775807. The end is an absolute time, so repeated sleeps in
	// read_events do not extend it; a zero timeout stays 0 as the mark for polling.
	if (sec >= NO_LIMIT_SECONDS)
		return 0;
	*limited = true;
	*end = (!sec && !nsec) ? 0 : ktime_add_safe(ktime_get(), sec * NSEC_PER_SEC + nsec);
	return 0;
}

long do_io_getevents(u32 ctx_id, long min_nr, long nr, void *events, const s64 *end)
{
	kioctx *ctx = aio_lookup_ioctx(ctx_id);
	if (!ctx)
		return -EINVAL;
	long ret = -EINVAL;
	// Rejects a negative min_nr and one above nr, which also rules out a negative nr. The lookup's
	// reference is dropped on either path.
	if (min_nr >= 0 && min_nr <= nr)
		ret = read_events(ctx, min_nr, nr, static_cast<aio_event_record *>(events), end);
	aio_ioctx_put(ctx);
	return ret;
}

long io_pgetevents_with(u32 ctx_id, long min_nr, long nr, void *events, const void *timeout,
			const void *sig, bool wide)
{
	s64 end = 0;
	bool limited;
	TRY(fetch_aio_timeout(timeout, wide, &end, &limited));
	bool masked = false;
	task_struct *me = get_current();
	if (sig) {
		// The argument is a two-word record, the address of the mask and its size, not the mask
		// itself. A null address inside it means no mask change.
		be32 rec[2];
		if (_copy_from_user(rec, sig, sizeof(rec)))
			return -EFAULT;
		const void *set = reinterpret_cast<const void *>(uintptr_t(be32_to_cpu(rec[0])));
		if (set) {
			if (be32_to_cpu(rec[1]) != sizeof(signal_set))
				return -EINVAL;
			be32 words[2];
			if (_copy_from_user(words, set, sizeof(words)))
				return -EFAULT;
			signal_set mask = {{be32_to_cpu(words[0]), be32_to_cpu(words[1])}};
			me->saved_sigmask = me->blocked;
			signal_set_blocked(&mask);
			masked = true;
		}
	}
	long ret = do_io_getevents(ctx_id, min_nr, nr, events, limited ? &end : nullptr);
	// A signal counts as an interruption only when no event was copied; otherwise the count is
	// returned, since those events have left the ring.
	bool interrupted = !ret && signal_pending_check(me);
	if (masked) {
		// On interruption the temporary mask stays in force so that the signal it admits can be
		// delivered; the flag asks for the saved mask to be put back afterwards. Otherwise the old
		// mask returns here.
		if (interrupted)
			task_thread_info(me)->local_flags |= TLF_RESTORE_SIGMASK;
		else
			signal_set_blocked(&me->saved_sigmask);
	}
	return interrupted ? -ERESTARTNOHAND : ret;
}

const sysctl_table_entry aio_sysctls[2] = {
    {"aio-nr", &aio_nr, sizeof(aio_nr), 0444, proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {"aio-max-nr", &aio_max_nr, sizeof(aio_max_nr), 0644, proc_doulongvec_minmax, nullptr, nullptr,
     nullptr},
};

// The order matters: mounting needs inodes, so their cache must exist first, and aio_setup_ring
// needs aio_mnt. The caches are created with SLABF_PANIC, hence no test of their result.
int aio_setup(void)
{
	cache_create_args args = {};
	kioctx_cache =
	    __kmem_cache_create_args("kioctx", sizeof(kioctx), &args, SLABF_PANIC | SLABF_HWALIGN);
	cache_create_args inode_args = {};
	inode_args.ctor = inode_once;
	aio_inode_cache = __kmem_cache_create_args("aio_inode_cache", sizeof(inode), &inode_args,
						   SLABF_PANIC | SLABF_RECLAIMABLE);
	if (register_filesystem(&aio_fs_type))
		panic("Failed to create aio fs mount.");
	vfsmount *m = kern_mount_type(&aio_fs_type);
	if (is_error_ptr(m))
		panic("Failed to create aio fs mount.");
	aio_mnt = m;
	aio_submit_caches_init();
	(void)sysctl_register_init_table("fs", aio_sysctls, "aio_sysctls", 2);
	return 0;
}
fs_initcall(aio_setup);

} // namespace

extern "C" {

constinit unsigned long aio_nr = 0;
constinit unsigned long aio_max_nr = 0x10000;

aio_ring_header *aio_ring_header_of(kioctx *ctx)
{
	return static_cast<aio_ring_header *>(folio_kaddr(ctx->ring_folios[0]));
}

// The handle is the user address of the ring, and the first word there is the index into the
// table. That word can be changed by the program, so the user_id comparison decides whether the
// slot really belongs to this handle. Returns a context with a user reference, to be dropped with
// aio_ioctx_put, or null.
kioctx *aio_lookup_ioctx(u32 ctx_id)
{
	const void *at = reinterpret_cast<const void *>(uintptr_t(ctx_id));
	u32 id;
	// Reading user memory may fault and sleep, so it happens before rcu_read_lock.
	if (!user_range_ok(at, sizeof(id)) || _copy_from_user(&id, at, sizeof(id)))
		return nullptr;
	mm_struct *mm = get_current()->mm;
	kioctx *ret = nullptr;
	rcu_read_lock();
	kioctx_table *table = __atomic_load_n(&mm->ioctx_table, __ATOMIC_ACQUIRE);
	if (table && id < table->nr) {
		kioctx *ctx = load_once(table->table[id]);
		// The live variant fails once kill_ioctx has killed the counter, so a dying context gains
		// no new users.
		if (ctx && ctx->user_id == ctx_id && percpu_ref_tryget_live(&ctx->users))
			ret = ctx;
	}
	rcu_read_unlock();
	return ret;
}

void aio_ioctx_put(kioctx *ctx)
{
	percpu_ref_put(&ctx->users);
}

// Slots collect in cpu_slots, and the surplus goes to the shared pool a batch at a time. With a
// batch of 31, reaching 62 gives 31 back and keeps 31. Interrupts are off because completions may
// change the same count.
void aio_put_reqs_available(kioctx *ctx, u32 nr)
{
	unsigned long fl = arch_local_irq_save();
	ctx->cpu_slots += nr;
	while (ctx->cpu_slots >= ctx->req_batch * 2) {
		ctx->cpu_slots -= ctx->req_batch;
		atomic_add(int(ctx->req_batch), &ctx->reqs_available);
	}
	arch_local_irq_restore(fl);
}

// Finds out how many events user space has consumed, possibly by moving the head itself without a
// call. If completed_events is 5 and the ring holds 2, then 3 were consumed and become free slots.
// Both callers here hold completion_lock, which guards completed_events.
void aio_refill_reqs_available(kioctx *ctx, u32 head, u32 tail)
{
	head %= ctx->nr_events;
	u32 in_ring = aio_events_in_ring(head, tail, ctx->nr_events);
	if (ctx->completed_events > in_ring) {
		u32 consumed = ctx->completed_events - in_ring;
		ctx->completed_events -= consumed;
		aio_put_reqs_available(ctx, consumed);
	}
}

/* Takes one slot from the processor's count, moving a batch from the pool when it is empty. */
bool take_slot(kioctx *ctx)
{
	unsigned long fl = arch_local_irq_save();
	bool ok = true;
	if (!ctx->cpu_slots) {
		int avail = atomic_read(&ctx->reqs_available);
		// A pool holding less than a batch counts as empty. From 126 slots in batches of 31, four
		// batches can be taken and the last 2 stay behind.
		if (avail < int(ctx->req_batch)) {
			ok = false;
		} else {
			atomic_sub(int(ctx->req_batch), &ctx->reqs_available);
			ctx->cpu_slots += ctx->req_batch;
		}
	}
	if (ok)
		ctx->cpu_slots--;
	arch_local_irq_restore(fl);
	return ok;
}

bool aio_get_req_slot(kioctx *ctx)
{
	if (take_slot(ctx))
		return true;
	// Without a free slot, completed events that were read since the last count may release some,
	// so they are settled and the attempt is made once more. A second failure means the context is
	// full.
	if (ctx->completed_events) {
		unsigned long fl;
		spin_lock_irqsave(&ctx->completion_lock, fl);
		aio_refill_reqs_available(ctx, load_once(aio_ring_header_of(ctx)->head), ctx->tail);
		spin_unlock_irqrestore(&ctx->completion_lock, fl);
	}
	return take_slot(ctx);
}

// There is no test for a full ring: this relies on the request having taken a slot beforehand, and
// the slots number one less than the ring's places.
void aio_complete(aio_kiocb *req)
{
	kioctx *ctx = req->ctx;
	unsigned long fl;
	spin_lock_irqsave(&ctx->completion_lock, fl);
	u32 tail = ctx->tail, page, offset;
	aio_event_place(tail, &page, &offset);
	memcpy(static_cast<char *>(folio_kaddr(ctx->ring_folios[page])) + offset, &req->ev,
	       sizeof(req->ev));
	if (++tail >= ctx->nr_events)
		tail = 0;
	ctx->tail = tail;
	aio_ring_header *h = aio_ring_header_of(ctx);
	// The tail is published after the record is in place, so a reader that sees the new tail finds
	// a complete event.
	store_once(h->tail, tail);
	ctx->completed_events++;
	if (ctx->completed_events > 1)
		aio_refill_reqs_available(ctx, load_once(h->head), tail);
	u32 avail = aio_events_in_ring(load_once(h->head) % ctx->nr_events, tail, ctx->nr_events);
	spin_unlock_irqrestore(&ctx->completion_lock, fl);
	if (req->eventfd)
		eventfd_signal_mask(req->eventfd, 0);
	if (waitqueue_active(&ctx->wait))
		__wake_up(&ctx->wait, TASK_NORMAL, 0, reinterpret_cast<void *>(uintptr_t(avail)));
}

// Replaces one ring page with a copy while the context stays in use. The locks keep out readers,
// through ring_lock, and completions, through completion_lock, while contents and pointer change.
int aio_migrate_folio(page_cache_mapping *m, folio *dst, folio *src, int)
{
	unsigned long fl = arch_local_irq_save();
	kioctx *ctx = static_cast<kioctx *>(m->host ? m->host->private_data : nullptr);
	if (!ctx) {
		arch_local_irq_restore(fl);
		return -EINVAL;
	}
	// Interrupts are off here, so sleeping for the mutex is not possible; a busy ring, including
	// one still being set up, yields -EAGAIN.
	if (!mutex_trylock(&ctx->ring_lock)) {
		arch_local_irq_restore(fl);
		return -EAGAIN;
	}
	int rc = 0;
	u32 idx = u32(src->head.file_index);
	if (idx >= ctx->nr_pages) {
		rc = -EINVAL;
	} else if (ctx->ring_folios[idx] != src) {
		rc = -EAGAIN;
	} else {
		BUG_ON(folio_test_flag(src, PG_writeback));
		/* The cache's slot now names the new folio, which takes the cache's reference. */
		xa_lock_irq(&m->index);
		void *old = __xa_store(&m->index, idx, dst, GFP_ATOMIC);
		xa_unlock_irq(&m->index);
		if (old != src) {
			rc = -EAGAIN;
		} else {
			folio_get(dst);
			dst->head.mapping = src->head.mapping;
			dst->head.file_index = src->head.file_index;
			unsigned long cfl;
			spin_lock_irqsave(&ctx->completion_lock, cfl);
			// Under completion_lock no event can be written to the old page after it was copied,
			// which would lose the event.
			memcpy(folio_kaddr(dst), folio_kaddr(src), PAGE_SIZE);
			dst->head.flags |= src->head.flags & (1ul << PG_uptodate);
			ctx->ring_folios[idx] = dst;
			spin_unlock_irqrestore(&ctx->completion_lock, cfl);
			src->head.mapping = nullptr;
			folio_put(src); /* the cache's */
			folio_put(src); /* the ring's */
			folio_get(dst); /* the ring's */
		}
	}
	mutex_unlock(&ctx->ring_lock);
	arch_local_irq_restore(fl);
	return rc;
}

void exit_aio(mm_struct *mm)
{
	kioctx_table *table = mm->ioctx_table;
	if (!table)
		return;
	ctx_rq_wait wait;
	completion_init(&wait.comp);
	// Starting from the full table size keeps the count above zero while contexts finish early.
	// With 4 slots and one context, 3 are skipped: the subtraction gives 1 if it still runs, so
	// wait, or 0 if it is already done.
	atomic_set(&wait.count, int(table->nr));
	int skipped = 0;
	for (u32 i = 0; i < table->nr; i++) {
		kioctx *ctx = table->table[i];
		if (!ctx) {
			skipped++;
			continue;
		}
		/* The address space goes: no unmapping. */
		ctx->mmap_size = 0;
		if (kill_ioctx(mm, ctx, &wait))
			skipped++;
	}
	if (atomic_sub_return(skipped, &wait.count))
		wait_for_completion(&wait.comp);
	mm->ioctx_table = nullptr;
	kvfree_call_rcu(&table->rcu, table);
}

long io_setup_call(u32 nr_events, u32 *ctxp)
{
	u32 v;
	if (!user_range_ok(ctxp, sizeof(v)) || _copy_from_user(&v, ctxp, sizeof(v)))
		return -EFAULT;
	// The caller must clear the variable beforehand; a non-zero value is refused, so an existing
	// handle is not overwritten.
	if (v || !nr_events)
		return -EINVAL;
	kioctx *ctx = ioctx_alloc(nr_events);
	if (is_error_ptr(ctx))
		return ptr_error(ctx);
	long ret = 0;
	u32 id = u32(ctx->user_id);
	if (_copy_to_user(ctxp, &id, sizeof(id))) {
		(void)kill_ioctx(get_current()->mm, ctx, nullptr);
		ret = -EFAULT;
	}
	// Drops the reference ioctx_alloc took for its caller. Until then the context could not be
	// freed, even if another thread destroyed it during the copy.
	percpu_ref_put(&ctx->users);
	return ret;
}

long io_destroy_call(u32 ctx_id)
{
	kioctx *ctx = aio_lookup_ioctx(ctx_id);
	if (!ctx)
		return -EINVAL;
	ctx_rq_wait wait;
	completion_init(&wait.comp);
	atomic_set(&wait.count, 1);
	int ret = kill_ioctx(get_current()->mm, ctx, &wait);
	// The lookup's reference must go before the wait. While it is held the user count cannot reach
	// zero, the requests would not be drained, and the wait would not end.
	percpu_ref_put(&ctx->users);
	if (!ret)
		wait_for_completion(&wait.comp);
	return ret;
}

long io_getevents_time32_call(u32 ctx_id, long min_nr, long nr, void *events, const void *timeout)
{
	s64 end = 0;
	bool limited;
	TRY(fetch_aio_timeout(timeout, false, &end, &limited));
	long ret = do_io_getevents(ctx_id, min_nr, nr, events, limited ? &end : nullptr);
	// No mask was changed on this path, so an interrupted call without events simply reports
	// -EINTR.
	if (!ret && signal_pending_check(get_current()))
		ret = -EINTR;
	return ret;
}

long io_pgetevents_time32_call(u32 ctx_id, long min_nr, long nr, void *events, const void *timeout,
			       const void *sig)
{
	return io_pgetevents_with(ctx_id, min_nr, nr, events, timeout, sig, false);
}

long io_pgetevents_call(u32 ctx_id, long min_nr, long nr, void *events, const void *timeout,
			const void *sig)
{
	return io_pgetevents_with(ctx_id, min_nr, nr, events, timeout, sig, true);
}

} // extern "C"
