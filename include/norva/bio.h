/*
 * Bios and bio sets: initialising, filling, cloning, splitting, chaining
 * and completing bios; the sets they come from, with their slabs, reserve
 * pools, per-CPU caches and rescuers; and the helpers between bios and the
 * memory callers own (user buffers, bounce folios, kernel buffers).
 */
#pragma once

#include <norva/blk_types.h>
#include <norva/gfp.h>
#include <norva/list.h>
#include <norva/mempool.h>
#include <norva/percpu.h>
#include <norva/preempt.h>
#include <norva/spinlock.h>
#include <norva/workqueue.h>

#include <asm/irqflags.h>
#include <asm/thread_info.h>

struct folio;
struct kmem_cache;
struct page;

/* Flags of bioset_init. */
#define BSF_SEGMENTS    0x1u
#define BSF_PUNT_WORKER 0x2u
#define BSF_CPU_CACHE   0x4u

/*
 * The per-CPU cache of a set: bios freed in task context and in hard
 * interrupts, kept for the next allocation.
 */
struct bio_cpu_cache {
	bio *task_list;
	bio *irq_list;
	u32 task_count;
	u32 irq_count;
};
/* The interrupt list is taken over from this many bios. */
#define BIO_CACHE_IRQ_TAKEOVER 16u
/* A bio is cached while the two lists hold at most this many. */
#define BIO_CACHE_LIMIT 256u

struct bioset {
	kmem_cache *slab;
	u32 head_room;
	bio_cpu_cache *cpu_cache; /* per-CPU, or none */
	mempool obj_reserve;
	mempool seg_reserve;
	u32 tail_room;
	spinlock punt_lock;
	bio_list punt_list GUARDED_BY(punt_lock);
	work_item punt_work;
	workqueue *punt_queue;
	hash_list_node hotplug_node;
};

/* Flag of bio_submit_wait_killable. */
#define BIO_WAIT_KILLABLE 0x4u

/* A walk over the folios a bio's segments cover. */
struct bio_folio_iter {
	folio *cur;
	u32 offset;
	u32 length;
	u32 seg_left;
	folio *next_folio;
	u32 seg_index;
};

extern "C" {
/* The set of file systems and callers without a set of their own. */
extern bioset fs_bio_set;

void bio_init(bio *b, blk_device *bdev, bio_segment *table, u16 capacity, u32 opf);
void bio_reset(bio *b, blk_device *bdev, u32 opf);
bio *bio_kmalloc(unsigned nr_segs, gfp_mask gfp);

u32 bio_add_page(bio *b, page *p, u32 len, u32 offset);
void __bio_add_page(bio *b, page *p, u32 len, u32 offset);
bool bio_add_folio(bio *b, folio *f, u32 len, u32 offset);
void bio_add_folio_nofail(bio *b, folio *f, u32 len, u32 offset);
void bio_add_virt_nofail(bio *b, void *addr, u32 len);
u32 bio_add_vmalloc_chunk(bio *b, void *addr, u32 len);
bool bio_add_vmalloc(bio *b, void *addr, u32 len);
/* The segment array for iteration (a one-time warning for a clone). */
bio_segment *bio_segment_table(bio *b);

bio *bio_alloc_clone(blk_device *bdev, bio *src, gfp_mask gfp, bioset *set);
bio *bio_split(bio *b, int sectors, gfp_mask gfp, bioset *set);
void bio_trim(bio *b, u64 offset, u64 size);
void __bio_advance(bio *b, u32 bytes);

void bio_chain(bio *b, bio *parent);
void bio_endio(bio *b);
/* Ends a bio with a status. */
void bio_end_with(bio *b, blk_status status);
[[nodiscard]] int submit_bio_wait(bio *b);
[[nodiscard]] int bio_submit_wait_killable(bio *b, u32 flags);
bio *bio_chain_submit_prev(bio *prev, bio *next);
bio *bio_chain_next(bio *prev, blk_device *bdev, unsigned nr_segs, u32 opf, gfp_mask gfp);
/* The number of bios on the deferred-completion list (test equipment reads it). */
unsigned bio_task_complete_pending(void);

[[nodiscard]] int bioset_init(bioset *set, unsigned pool_size, u32 head_room, u32 flags);
void bioset_exit(bioset *set);
/*
 * The allocation and the end of a bio beyond the cached common cases
 * (bio_alloc_bioset and bio_put below): the interrupt list's take-over, the
 * slab and the reserve pools; references, interrupt context and freeing.
 */
bio *bio_alloc_slow(blk_device *bdev, unsigned nr_segs, u32 opf, gfp_mask gfp, bioset *set);
void bio_put_slow(bio *b);
/* The bios a set's per-CPU cache holds now. */
unsigned bioset_cached(const bioset *set);

/* The start-up of block I/O: segment slabs, deferred completion, fs_bio_set. */
int bio_start_up(void);

/* Memory helpers. */
[[nodiscard]] int bdev_rw_virt(blk_device *bdev, u64 sector, void *data, u32 len, u32 op);
void zero_fill_bio(bio *b);
void bio_trim_at_device_end(bio *b);
void bio_free_pages(bio *b);
void bio_dirty_all_folios(bio *b);
void bio_check_folios_dirty(bio *b);
void bio_unpin_pages(bio *b, bool mark_dirty);
[[nodiscard]] int bio_add_iter_pages(bio *b, iov_iter *it, u32 offset_mask, u32 len_mask);
[[nodiscard]] int bio_bounce_from_iter(bio *b, iov_iter *it, u32 max_bytes, u32 alignment);
void bio_unbounce(bio *b, int error, bool mark_dirty);
void bio_folio_iter_first(bio_folio_iter *fi, bio *b, u32 seg_index);
void bio_folio_iter_next(bio_folio_iter *fi, bio *b);
/* The bios on the re-dirty list (test equipment reads it). */
unsigned bio_redirty_pending(void);
}

/* Releases per-bio attachments before reuse or freeing; this build has none. */
static inline void bio_uninit(bio *) {}

/* The fields bio_init sets, for the allocation paths that inline it. */
static inline void bio_init_fields(bio *b, blk_device *bdev, bio_segment *table, u16 capacity,
				   u32 opf)
{
	/* In field order, so that neighbouring stores merge. */
	b->next = nullptr;
	b->device = bdev;
	b->op_flags = opf;
	b->flags = 0;
	b->priority = 0;
	b->lifetime_hint = 0;
	b->stream_hint = 0;
	b->status = BLK_STATUS_OK;
	b->seg_gap_shift = 0;
	atomic_set(&b->pending, 1);
	b->segments = table;
	b->pos = {};
	b->poll_cookie = ~0u;
	b->on_complete = nullptr;
	b->owner_data = nullptr;
	b->seg_count = 0;
	b->seg_capacity = capacity;
	atomic_set(&b->refcount, 1);
	b->set = nullptr;
}

/*
 * The cache's task list is touched with interrupts off for its few
 * instructions: on this one processor that keeps preemption away as well,
 * without a rescheduling check on the way out.
 */

/* The first bio of this CPU's task list, or none when it is empty. */
static __always_inline bio *bio_cache_pop(bio_cpu_cache *cache)
{
	unsigned long flags = arch_local_irq_save();
	bio *b = cache->task_list;
	if (b) {
		cache->task_list = b->next;
		cache->task_count--;
	}
	arch_local_irq_restore(flags);
	return b;
}

/* A bio from the cache made ready: its inline segments serve 1 to 4. */
static __always_inline bio *bio_cache_ready(bio *b, bioset *set, blk_device *bdev, unsigned nr_segs,
					    u32 opf)
{
	if (nr_segs)
		bio_init_fields(b, bdev, bio_inline_segments(b), BIO_INLINE_SEGS, opf);
	else
		bio_init_fields(b, bdev, nullptr, 0, opf);
	b->set = set;
	return b;
}

/*
 * Keeps a bio in the cache from task context (no hard or soft interrupt,
 * no NMI) while the cache has room; false, having changed nothing,
 * otherwise.
 */
static __always_inline bool bio_cache_keep_in_task(bio *b)
{
	bio_cpu_cache *cache = this_cpu_ptr(b->set->cpu_cache);
	if (cache->task_count + cache->irq_count > BIO_CACHE_LIMIT)
		return false;
	if (u32(preempt_count()) & (PCOUNT_HARDIRQ_MASK | PCOUNT_SOFTIRQ | PCOUNT_NMI))
		return false;
	bio_uninit(b);
	b->device = nullptr;
	unsigned long flags = arch_local_irq_save();
	b->next = cache->task_list;
	cache->task_list = b;
	cache->task_count++;
	arch_local_irq_restore(flags);
	return true;
}

/*
 * Inline, so that the common cases make no call of their own: a small bio
 * from a set with a per-CPU cache that holds one, and the end of an
 * unshared cached bio in task context.
 */
static inline bio *bio_alloc_bioset(blk_device *bdev, unsigned nr_segs, u32 opf, gfp_mask gfp,
				    bioset *set)
{
	if (set->cpu_cache && nr_segs <= BIO_INLINE_SEGS && (set->tail_room || !nr_segs)) {
		opf |= IOF_CACHED;
		if (bio *b = bio_cache_pop(this_cpu_ptr(set->cpu_cache)))
			return bio_cache_ready(b, set, bdev, nr_segs, opf);
	} else {
		opf &= ~IOF_CACHED;
	}
	return bio_alloc_slow(bdev, nr_segs, opf, gfp, set);
}

static inline void bio_put(bio *b)
{
	if (!(b->flags & BF_REFCOUNTED) && (b->op_flags & IOF_CACHED) && bio_cache_keep_in_task(b))
		return;
	bio_put_slow(b);
}

static inline bio *bio_alloc(blk_device *bdev, unsigned nr_segs, u32 opf, gfp_mask gfp)
{
	return bio_alloc_bioset(bdev, nr_segs, opf, gfp, &fs_bio_set);
}

static inline void bio_advance(bio *b, u32 bytes)
{
	__bio_advance(b, bytes);
}

#define bio_for_each_folio(fi, b) \
	for (bio_folio_iter_first(&(fi), (b), 0); (fi).cur; bio_folio_iter_next(&(fi), (b)))
