/*
 * Bios: initialisation and reuse, adding pages (contiguous ranges merge
 * into the last segment), cloning, splitting, trimming and advancing,
 * chaining, completion with its deferral to task context, the waits for a
 * bio, and the start-up of block I/O.
 */
#include <asm/irqflags.h>
#include <norva/bio.h>
#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/completion.h>
#include <norva/cpuhotplug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/kernel.h>
#include <norva/mm.h>
#include <norva/panic.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/vmalloc.h>
#include <norva/workqueue.h>

#include "bio_internal.h"

namespace
{

void run_task_completions(work_item *);

/* The bios whose completion waits for task context, and the work that runs it. */
struct task_completion_list {
	bio_list list;
	work_item work;
};
constinit task_completion_list task_completions = {
    {}, WORK_ITEM_INIT(task_completions.work, run_task_completions)};
workqueue *bio_complete_wq;

u64 page_phys(const page *p)
{
	return u64(page_to_pfn(p)) << PAGE_SHIFT;
}

/* Whether (p, len, off) continues the bio's last segment; grows it when it does. */
bool merge_into_last(bio *b, page *p, u32 len, u32 off)
{
	bio_segment *last = &b->segments[b->seg_count - 1];
	u32 end = last->offset + last->len;
	if (page_phys(last->page) + end != page_phys(p) + off)
		return false;
	if (!(end % PAGE_SIZE) && last->page + end / PAGE_SIZE != p + off / PAGE_SIZE)
		return false;
	last->len += len;
	return true;
}

void append_segment(bio *b, page *p, u32 len, u32 off)
{
	b->segments[b->seg_count++] = {p, len, off};
	b->pos.bytes_left += len;
}

/* The routine of a chained bio: never called, its parent is completed instead. */
void bio_chain_marker(bio *)
{
	BUG();
}

void call_complete(bio *b)
{
	if (b->on_complete)
		b->on_complete(b);
}

/* Runs every deferred completion in order, until the list stays empty. */
void run_task_completions(work_item *)
{
	for (;;) {
		unsigned long flags = arch_local_irq_save();
		bio *b = bio_list_take(&task_completions.list);
		arch_local_irq_restore(flags);
		if (!b)
			return;
		while (b) {
			bio *next = b->next;
			call_complete(b);
			b = next;
		}
	}
}

void defer_to_task(bio *b)
{
	unsigned long flags = arch_local_irq_save();
	bool was_empty = bio_list_empty(&task_completions.list);
	bio_list_add(&task_completions.list, b);
	arch_local_irq_restore(flags);
	if (was_empty)
		(void)queue_work_on(0, bio_complete_wq, &task_completions.work);
}

void wake_waiter(bio *b)
{
	complete(static_cast<completion *>(b->owner_data));
}

/* Submits (or, with `end_only`, ends) a bio and sleeps until it has completed. */
int wait_for_bio(bio *b, bool end_only)
{
	completion done;
	completion_init(&done);
	b->owner_data = &done;
	b->on_complete = wake_waiter;
	b->op_flags |= IOF_SYNC;
	if (end_only)
		bio_endio(b);
	else
		submit_bio(b);
	wait_for_completion_io(&done);
	return blk_status_to_errno(b->status);
}

int complete_online(unsigned)
{
	(void)work_enable(&task_completions.work);
	unsigned long flags = arch_local_irq_save();
	bool pending = !bio_list_empty(&task_completions.list);
	arch_local_irq_restore(flags);
	if (pending)
		(void)queue_work_on(0, bio_complete_wq, &task_completions.work);
	return 0;
}

int complete_offline(unsigned)
{
	(void)disable_work_sync(&task_completions.work);
	return 0;
}

/* A dead CPU's deferred bios complete here. */
int complete_dead(unsigned)
{
	run_task_completions(nullptr);
	return 0;
}

} // namespace

extern "C" {

void bio_init(bio *b, blk_device *bdev, bio_segment *table, u16 capacity, u32 opf)
{
	bio_init_fields(b, bdev, table, capacity, opf);
}

void bio_reset(bio *b, blk_device *bdev, u32 opf)
{
	bio_segment *table = b->segments;
	bio_uninit(b);
	memset(b, 0, __builtin_offsetof(bio, seg_capacity));
	b->segments = table;
	atomic_set(&b->pending, 1);
	b->device = bdev;
	b->op_flags = opf;
}

bio *bio_kmalloc(unsigned nr_segs, gfp_mask gfp)
{
	if (nr_segs > 1024)
		return nullptr;
	return static_cast<bio *>(kmalloc(sizeof(bio) + nr_segs * sizeof(bio_segment), gfp));
}

u32 bio_add_page(bio *b, page *p, u32 len, u32 offset)
{
	if (WARN_ON_ONCE(b->flags & BF_SHARED_SEGS))
		return 0;
	if (WARN_ON_ONCE(!len))
		return 0;
	if (b->pos.bytes_left + len < b->pos.bytes_left)
		return 0;
	if (b->seg_count && merge_into_last(b, p, len, offset)) {
		b->pos.bytes_left += len;
		return len;
	}
	if (b->seg_count >= b->seg_capacity)
		return 0;
	append_segment(b, p, len, offset);
	return len;
}

void __bio_add_page(bio *b, page *p, u32 len, u32 offset)
{
	if (WARN_ON_ONCE(b->flags & BF_SHARED_SEGS))
		return;
	if (WARN_ON_ONCE(b->seg_count >= b->seg_capacity))
		return;
	append_segment(b, p, len, offset);
}

bool bio_add_folio(bio *b, folio *f, u32 len, u32 offset)
{
	return bio_add_page(b, &f->head + offset / PAGE_SIZE, len, offset % PAGE_SIZE) > 0;
}

void bio_add_folio_nofail(bio *b, folio *f, u32 len, u32 offset)
{
	__bio_add_page(b, &f->head + offset / PAGE_SIZE, len, offset % PAGE_SIZE);
}

void bio_add_virt_nofail(bio *b, void *addr, u32 len)
{
	__bio_add_page(b, virt_to_page(addr), len, u32(uintptr_t(addr) % PAGE_SIZE));
}

u32 bio_add_vmalloc_chunk(bio *b, void *addr, u32 len)
{
	u32 offset = u32(uintptr_t(addr) % PAGE_SIZE);
	u32 n = min(len, u32(PAGE_SIZE) - offset);
	if (bio_add_page(b, vmalloc_to_page(addr), n, offset) < n)
		return 0;
	return n;
}

bool bio_add_vmalloc(bio *b, void *addr, u32 len)
{
	do {
		u32 n = bio_add_vmalloc_chunk(b, addr, len);
		if (!n)
			return false;
		addr = static_cast<char *>(addr) + n;
		len -= n;
	} while (len);
	return true;
}

bio_segment *bio_segment_table(bio *b)
{
	WARN_ON_ONCE(b->flags & BF_SHARED_SEGS);
	return b->segments;
}

bio *bio_alloc_clone(blk_device *bdev, bio *src, gfp_mask gfp, bioset *set)
{
	bio *c = bio_alloc_bioset(bdev, 0, src->op_flags, gfp, set);
	if (!c)
		return nullptr;
	c->flags |= BF_SHARED_SEGS;
	if (bdev == src->device && (src->flags & BF_REMAPPED))
		c->flags |= BF_REMAPPED;
	c->priority = src->priority;
	c->lifetime_hint = src->lifetime_hint;
	c->stream_hint = src->stream_hint;
	c->seg_gap_shift = src->seg_gap_shift;
	c->pos = src->pos;
	c->segments = src->segments;
	return c;
}

bio *bio_split(bio *b, int sectors, gfp_mask gfp, bioset *set)
{
	if (WARN_ON_ONCE(sectors <= 0))
		return error_ptr<bio>(-EINVAL);
	if (WARN_ON_ONCE(u32(sectors) >= bio_sectors(b)))
		return error_ptr<bio>(-EINVAL);
	if (WARN_ON_ONCE(bio_op(b) == IO_OP_ZONE_APPEND))
		return error_ptr<bio>(-EINVAL);
	if (b->op_flags & IOF_ATOMIC)
		return error_ptr<bio>(-EINVAL);
	bio *front = bio_alloc_clone(b->device, b, gfp, set);
	if (!front)
		return error_ptr<bio>(-ENOMEM);
	front->pos.bytes_left = u32(sectors) << BLK_SECTOR_SHIFT;
	bio_advance(b, front->pos.bytes_left);
	b->seg_gap_shift = 0;
	return front;
}

void bio_trim(bio *b, u64 offset, u64 size)
{
	if (WARN_ON_ONCE(offset >= 0x800000 || size >= 0x800000 || offset + size > bio_sectors(b)))
		return;
	u32 bytes = u32(size) << BLK_SECTOR_SHIFT;
	if (!offset && bytes == b->pos.bytes_left)
		return;
	bio_advance(b, u32(offset) << BLK_SECTOR_SHIFT);
	b->pos.bytes_left = bytes;
}

void __bio_advance(bio *b, u32 bytes)
{
	b->pos.sector += bytes >> BLK_SECTOR_SHIFT;
	if (op_has_no_data(bio_op(b))) {
		b->pos.bytes_left -= min(bytes, b->pos.bytes_left);
		return;
	}
	if (WARN_ONCE(bytes > b->pos.bytes_left, "Attempted to advance past end of bvec iter\n")) {
		b->pos.bytes_left = 0;
		return;
	}
	b->pos.bytes_left -= bytes;
	u32 idx = b->pos.seg_index;
	bytes += b->pos.seg_done;
	while (bytes && bytes >= b->segments[idx].len) {
		bytes -= b->segments[idx].len;
		idx++;
	}
	b->pos.seg_index = idx;
	b->pos.seg_done = bytes;
}

void bio_chain(bio *b, bio *parent)
{
	BUG_ON(b->owner_data || b->on_complete);
	b->owner_data = parent;
	b->on_complete = bio_chain_marker;
	parent->flags |= BF_CHAINED;
	atomic_inc(&parent->pending);
}

void bio_endio(bio *b)
{
	for (;;) {
		if (b->flags & BF_CHAINED) {
			BUG_ON(atomic_read(&b->pending) <= 0);
			if (!atomic_dec_and_test(&b->pending))
				return;
			b->flags &= u16(~BF_CHAINED);
		}
		if (b->on_complete != bio_chain_marker)
			break;
		bio *parent = static_cast<bio *>(b->owner_data);
		if (b->status && !parent->status)
			parent->status = b->status;
		bio_put(b);
		b = parent;
	}
	if ((b->flags & BF_TASK_COMPLETE) &&
	    (preempt_count() || arch_irqs_disabled_flags(arch_local_save_flags()))) {
		defer_to_task(b);
		return;
	}
	call_complete(b);
}

void bio_end_with(bio *b, blk_status status)
{
	b->status = status;
	bio_endio(b);
}

int submit_bio_wait(bio *b)
{
	return wait_for_bio(b, false);
}

int bio_submit_wait_killable(bio *b, u32 flags)
{
	if ((flags & BIO_WAIT_KILLABLE) && signal_fatal_pending(current)) {
		(void)wait_for_bio(b, true);
		return -EINTR;
	}
	return submit_bio_wait(b);
}

bio *bio_chain_submit_prev(bio *prev, bio *next)
{
	if (prev) {
		bio_chain(prev, next);
		submit_bio(prev);
	}
	return next;
}

bio *bio_chain_next(bio *prev, blk_device *bdev, unsigned nr_segs, u32 opf, gfp_mask gfp)
{
	return bio_chain_submit_prev(prev, bio_alloc(bdev, nr_segs, opf, gfp));
}

unsigned bio_task_complete_pending(void)
{
	unsigned n = 0;
	unsigned long flags = arch_local_irq_save();
	for (bio *b = task_completions.list.head; b; b = b->next)
		n++;
	arch_local_irq_restore(flags);
	return n;
}

int bio_start_up(void)
{
	bio_segment_slabs_create();
	bio_complete_wq = alloc_workqueue_noprof("bio_complete", WQ_MEM_RECLAIM | WQ_PERCPU, 0);
	if (!bio_complete_wq)
		panic("bio: can't allocate bio_complete workqueue\n");
	/* The boot CPU is up already: the step runs for later transitions. */
	WARN_ON(__cpuhp_setup_state(CPUHP_ONLINE_DYN, "block/bio:complete:online", false,
				    complete_online, complete_offline, false) < 0);
	WARN_ON(__cpuhp_setup_state(CPUHP_PREPARE_DYN, "block/bio:complete:dead", false, nullptr,
				    complete_dead, false) < 0);
	bio_cache_hotplug_register();
	if (bioset_init(&fs_bio_set, 2, 0, BSF_SEGMENTS | BSF_CPU_CACHE))
		panic("bio: can't allocate bios\n");
	return 0;
}
subsys_initcall(bio_start_up);
}
