/*
 * Bio sets: the slabs shared by sets of one object size, the segment-array
 * slabs, the per-CPU caches of small bios, allocation (try without reclaim
 * first, then the reserve pools, parking the submitter's own bios with the
 * rescuer so that they still move), freeing, and the global fs_bio_set.
 */
#include <asm/irqflags.h>
#include <asm/thread_info.h>
#include <norva/bio.h>
#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/cpuhotplug.h>
#include <norva/errno.h>
#include <norva/mutex.h>
#include <norva/percpu.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/xarray.h>

#include "bio_internal.h"

namespace
{

/* One slab of bio objects, shared by every set of its object size. */
struct bio_slab {
	kmem_cache *slab;
	u32 refs;
	u32 size;
	char name[12];
};
static_assert(sizeof(bio_slab) == 24);

constinit DEFINE_XARRAY(bio_slabs);
constinit DEFINE_MUTEX(bio_slab_lock);

struct segment_slab {
	u32 count;
	const char *name;
	kmem_cache *slab;
};
constinit segment_slab segment_slabs[] = {
    {16, "biovec-16", nullptr},
    {64, "biovec-64", nullptr},
    {128, "biovec-128", nullptr},
    {BIO_MAX_SEGS, "biovec-max", nullptr},
};

int dead_step = -1;

/* The slab of arrays for nr segments (5 to 256). */
segment_slab *segment_slab_for(unsigned nr)
{
	BUG_ON(nr <= BIO_INLINE_SEGS || nr > BIO_MAX_SEGS);
	for (segment_slab &s : segment_slabs)
		if (nr <= s.count)
			return &s;
	return nullptr;
}

/* Creates the registry entry of a size; called with the registry lock held. */
bio_slab *bio_slab_create(u32 size)
{
	auto *bs = static_cast<bio_slab *>(kzalloc(sizeof(bio_slab), GFP_KERNEL));
	if (!bs)
		return nullptr;
	snprintf(bs->name, sizeof(bs->name), "bio-%d", int(size));
	cache_create_args args = {};
	args.align = 32;
	bs->slab =
	    __kmem_cache_create_args(bs->name, size, &args, SLABF_HWALIGN | SLABF_RCU_TYPESAFE);
	if (!bs->slab) {
		kfree(bs);
		return nullptr;
	}
	bs->size = size;
	if (xa_is_err(xa_store(&bio_slabs, size, bs, GFP_KERNEL))) {
		kmem_cache_destroy(bs->slab);
		kfree(bs);
		return nullptr;
	}
	return bs;
}

kmem_cache *bio_slab_get(u32 size)
{
	mutex_lock(&bio_slab_lock);
	auto *bs = static_cast<bio_slab *>(xa_load(&bio_slabs, size));
	if (!bs)
		bs = bio_slab_create(size);
	kmem_cache *slab = nullptr;
	if (bs) {
		bs->refs++;
		slab = bs->slab;
	}
	mutex_unlock(&bio_slab_lock);
	return slab;
}

void bio_slab_put(bioset *set)
{
	u32 size = u32(sizeof(bio)) + set->head_room + set->tail_room;
	mutex_lock(&bio_slab_lock);
	auto *bs = static_cast<bio_slab *>(xa_load(&bio_slabs, size));
	if (!bs)
		_printk(KERN_WARNING "bio: unable to find slab!\n");
	else if (WARN_ON_ONCE(bs->slab != set->slab) || WARN_ON_ONCE(!bs->refs))
		bs = nullptr;
	else if (--bs->refs)
		bs = nullptr;
	if (bs) {
		(void)xa_erase(&bio_slabs, size);
		kmem_cache_destroy(bs->slab);
		kfree(bs);
	}
	mutex_unlock(&bio_slab_lock);
}

/* Frees a bio into its set: segment array first, then the object. */
void bio_free(bio *b)
{
	bioset *set = b->set;
	if (WARN_ON_ONCE(!set))
		return;
	unsigned cap = b->seg_capacity;
	BUG_ON(cap > BIO_MAX_SEGS);
	if (cap == BIO_MAX_SEGS)
		mempool_free(b->segments, &set->seg_reserve);
	else if (cap > BIO_INLINE_SEGS)
		kmem_cache_free(segment_slab_for(cap)->slab, b->segments);
	mempool_free(reinterpret_cast<char *>(b) - set->head_room, &set->obj_reserve);
}

/* The interrupt list becomes the task list's (which is empty). */
void take_over_irq_list(bio_cpu_cache *cache)
{
	unsigned long flags = arch_local_irq_save();
	cache->task_list = cache->irq_list;
	cache->task_count += cache->irq_count;
	cache->irq_list = nullptr;
	cache->irq_count = 0;
	arch_local_irq_restore(flags);
}

/* Frees up to `count` bios of the task list; what is left of the count. */
unsigned free_task_list(bio_cpu_cache *cache, unsigned count)
{
	while (count && cache->task_list) {
		bio *b = cache->task_list;
		cache->task_list = b->next;
		cache->task_count--;
		bio_free(b);
		count--;
	}
	return count;
}

/* Frees up to `count` cached bios, the task list first. */
void cache_prune(bio_cpu_cache *cache, unsigned count)
{
	count = free_task_list(cache, count);
	if (cache->task_list || !count)
		return;
	take_over_irq_list(cache);
	(void)free_task_list(cache, count);
}

int cache_dead(unsigned cpu, hash_list_node *node)
{
	bioset *set = record_of(node, bioset, hotplug_node);
	cache_prune(per_cpu_ptr(set->cpu_cache, cpu), ~0u);
	return 0;
}

/*
 * Keeps a bio in the cache when this context may: task context on the
 * task list, a hard interrupt on the interrupt list, a soft interrupt not.
 */
bool cache_keep(bio *b)
{
	if (bio_cache_keep_in_task(b))
		return true;
	bio_cpu_cache *cache = this_cpu_ptr(b->set->cpu_cache);
	if (cache->task_count + cache->irq_count > BIO_CACHE_LIMIT)
		return false;
	if (!(u32(preempt_count()) & PCOUNT_HARDIRQ_MASK))
		return false;
	unsigned long flags = arch_local_irq_save();
	bio_uninit(b);
	b->next = cache->irq_list;
	cache->irq_list = b;
	cache->irq_count++;
	arch_local_irq_restore(flags);
	return true;
}

/* Moves this set's bios of the task's submission lists to its rescuer. */
void punt_to_rescuer(bioset *set)
{
	bio_list punt, keep;
	bio_list_init(&punt);
	for (int i = 0; i < 2; i++) {
		bio_list *list = &current->bio_lists[i];
		bio_list_init(&keep);
		while (bio *b = bio_list_pop(list))
			bio_list_add(b->set == set ? &punt : &keep, b);
		*list = keep;
	}
	spin_lock(&set->punt_lock);
	bio_list_merge(&set->punt_list, &punt);
	spin_unlock(&set->punt_lock);
	(void)queue_work(set->punt_queue, &set->punt_work);
}

void rescue_work(work_item *w)
{
	bioset *set = record_of(w, bioset, punt_work);
	for (;;) {
		spin_lock(&set->punt_lock);
		bio *b = bio_list_pop(&set->punt_list);
		spin_unlock(&set->punt_lock);
		if (!b)
			return;
		submit_bio_unaccounted(b);
	}
}

bool task_lists_hold_bios(void)
{
	bio_list *lists = current->bio_lists;
	return lists && (!bio_list_empty(&lists[0]) || !bio_list_empty(&lists[1]));
}

/*
 * Allocation from the set's slab, without reclaim first, then from the
 * reserve pools; out of line so that the cached path stays short.
 */
__attribute__((noinline)) bio *alloc_uncached(blk_device *bdev, unsigned nr_segs, u32 opf,
					      gfp_mask gfp, bioset *set)
{
	if (WARN_ON_ONCE(nr_segs && !set->tail_room))
		return nullptr;
	gfp_mask try_gfp = gfp;
	if (gfpflags_allow_blocking(gfp))
		try_gfp = (gfp & ~(__GFP_DIRECT_RECLAIM | __GFP_IO)) | __GFP_NORETRY |
			  __GFP_NOWARN | __GFP_NOMEMALLOC;
	bio_segment *table = nullptr;
	u16 capacity = u16(nr_segs);
	void *p = kmem_cache_alloc_noprof(set->slab, try_gfp);
	if (p && nr_segs > BIO_INLINE_SEGS) {
		segment_slab *s = segment_slab_for(nr_segs);
		table = static_cast<bio_segment *>(kmem_cache_alloc_noprof(s->slab, try_gfp));
		capacity = u16(s->count);
		if (!table) {
			kmem_cache_free(set->slab, p);
			p = nullptr;
		}
	}
	if (!p) {
		if (!gfpflags_allow_blocking(gfp))
			return nullptr;
		if (set->punt_queue && task_lists_hold_bios())
			punt_to_rescuer(set);
		p = mempool_alloc_noprof(&set->obj_reserve, gfp);
		if (nr_segs > BIO_INLINE_SEGS) {
			table = static_cast<bio_segment *>(
			    mempool_alloc_noprof(&set->seg_reserve, gfp));
			capacity = BIO_MAX_SEGS;
		}
		opf &= ~IOF_CACHED;
	}
	bio *b = reinterpret_cast<bio *>(static_cast<char *>(p) + set->head_room);
	if (!nr_segs)
		capacity = 0;
	else if (nr_segs <= BIO_INLINE_SEGS)
		table = bio_inline_segments(b), capacity = BIO_INLINE_SEGS;
	bio_init_fields(b, bdev, table, capacity, opf);
	b->set = set;
	return b;
}

} // namespace

extern "C" {

constinit bioset fs_bio_set = {};

void bio_segment_slabs_create(void)
{
	for (segment_slab &s : segment_slabs) {
		cache_create_args args = {};
		s.slab = __kmem_cache_create_args(s.name, s.count * u32(sizeof(bio_segment)), &args,
						  SLABF_HWALIGN | SLABF_PANIC);
	}
}

void bio_cache_hotplug_register(void)
{
	dead_step = __cpuhp_setup_state(CPUHP_PREPARE_DYN, "block/bio:dead", false, nullptr,
					reinterpret_cast<cpuhp_callback>(cache_dead), true);
	WARN_ON(dead_step < 0);
}

int bioset_init(bioset *set, unsigned pool_size, u32 head_room, u32 flags)
{
	memset(set, 0, sizeof(*set));
	set->head_room = head_room;
	set->tail_room = (flags & BSF_SEGMENTS) ? BIO_INLINE_SEGS * u32(sizeof(bio_segment)) : 0;
	spin_lock_init(&set->punt_lock);
	bio_list_init(&set->punt_list);
	work_init(&set->punt_work, rescue_work);
	set->slab = bio_slab_get(u32(sizeof(bio)) + head_room + set->tail_room);
	if (!set->slab)
		return -ENOMEM;
	if (mempool_init_noprof(&set->obj_reserve, int(pool_size), mempool_alloc_slab,
				mempool_free_slab, set->slab))
		goto bad;
	if ((flags & BSF_SEGMENTS) &&
	    mempool_init_noprof(&set->seg_reserve, int(pool_size), mempool_alloc_slab,
				mempool_free_slab, segment_slabs[3].slab))
		goto bad;
	if (flags & BSF_PUNT_WORKER) {
		set->punt_queue = alloc_workqueue_noprof("bioset", WQ_MEM_RECLAIM | WQ_PERCPU, 0);
		if (!set->punt_queue)
			goto bad;
	}
	if (flags & BSF_CPU_CACHE) {
		set->cpu_cache = alloc_percpu_gfp(bio_cpu_cache, GFP_KERNEL);
		if (!set->cpu_cache)
			goto bad;
		if (__cpuhp_state_add_instance(dead_step, &set->hotplug_node, false)) {
			free_percpu(set->cpu_cache);
			set->cpu_cache = nullptr;
			goto bad;
		}
	}
	return 0;
bad:
	bioset_exit(set);
	return -ENOMEM;
}

void bioset_exit(bioset *set)
{
	if (set->cpu_cache) {
		(void)__cpuhp_state_remove_instance(dead_step, &set->hotplug_node, false);
		unsigned cpu;
		for_each_possible_cpu(cpu) cache_prune(per_cpu_ptr(set->cpu_cache, cpu), ~0u);
		free_percpu(set->cpu_cache);
		set->cpu_cache = nullptr;
	}
	if (set->punt_queue) {
		destroy_workqueue(set->punt_queue);
		set->punt_queue = nullptr;
	}
	mempool_exit(&set->obj_reserve);
	mempool_exit(&set->seg_reserve);
	if (set->slab) {
		bio_slab_put(set);
		set->slab = nullptr;
	}
}

/* An empty task list: the interrupt list taken over once it holds enough; then the slab and pools.
 */
bio *bio_alloc_slow(blk_device *bdev, unsigned nr_segs, u32 opf, gfp_mask gfp, bioset *set)
{
	if (opf & IOF_CACHED) {
		bio_cpu_cache *cache = this_cpu_ptr(set->cpu_cache);
		if (cache->irq_count >= BIO_CACHE_IRQ_TAKEOVER) {
			unsigned long flags = arch_local_irq_save();
			if (!cache->task_list)
				take_over_irq_list(cache);
			arch_local_irq_restore(flags);
			if (bio *b = bio_cache_pop(cache))
				return bio_cache_ready(b, set, bdev, nr_segs, opf);
		}
	}
	return alloc_uncached(bdev, nr_segs, opf, gfp, set);
}

/* The end of a bio other than a task's caching: references, interrupts, freeing. */
void bio_put_slow(bio *b)
{
	if (b->flags & BF_REFCOUNTED) {
		BUG_ON(!atomic_read(&b->refcount));
		if (!atomic_dec_and_test(&b->refcount))
			return;
	}
	/* Only an allocation from a set with a cache sets the flag: the set is there. */
	if ((b->op_flags & IOF_CACHED) && cache_keep(b))
		return;
	bio_free(b);
}

unsigned bioset_cached(const bioset *set)
{
	const bio_cpu_cache *cache = this_cpu_ptr(set->cpu_cache);
	return cache->task_count + cache->irq_count;
}
}
