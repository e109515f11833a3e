/*
 * Slab caches: creation with merging, destruction, the kmalloc size classes
 * and the entry points that pick a class, and the start-up of the slab.
 */
#include <norva/bug.h>
#include <norva/cpuhotplug.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/kstrtox.h>
#include <norva/memblock.h>
#include <norva/moduleparam.h>
#include <norva/mm.h>
#include <norva/panic.h>
#include <norva/percpu.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>
#include <norva/string.h>
#include <norva/vmalloc.h>
#include <norva/workqueue.h>

#include "slab_internal.h"

// Builds and retires caches on top of the slab core and turns sized requests into a class cache, a
// page run or a vmalloc area. Creation first looks for a cache to share; otherwise it computes the
// layout, then attaches the node record, the per-CPU slots and the sheaves, in that order.
// slab_list_mutex covers the cache list and the alias counts, so creation, destruction and the CPU
// callbacks exclude one another. kmem_cache_init has to run first, because other cache records are
// allocated from the two static caches it sets up, and slab_state rises as those stages complete.
#define SLAB_NO_MERGE_FLAGS 0x1e87u
#define SLAB_NO_SHEAF_FLAGS 0x20c87u
#define SLAB_ZONE_BITS      0x4060u
#define SLAB_DEBUG_FLAGS \
	(SLABF_CHECKS | SLABF_REDZONE | SLABF_POISON | SLABF_TRACK_USER | SLABF_TRACE)

static bool slab_nomerge;

/* The largest slab order the tunables take. */
#define SLAB_ORDER_LIMIT 10u

extern "C" int slab_nomerge_option(char *)
{
	slab_nomerge = true;
	return 1;
}

extern "C" int slab_merge_option(char *)
{
	slab_nomerge = false;
	return 1;
}

/* The two order tunables keep min <= max: setting one moves the other when needed. */
static int slab_order_param_set(const char *val, const kernel_param *kp)
{
	unsigned v;
	int err = kstrtouint(val, 0, &v);
	if (err)
		return err;
	// kp->arg tells which of the two tunables is written. With min at 2 and max at 3, writing 1 to
	// max pulls min down to 1; writing 4 to min instead lifts max to 4.
	if (kp->arg == &slab_max_order) {
		slab_max_order = min(v, SLAB_ORDER_LIMIT);
		slab_min_order = min(slab_min_order, slab_max_order);
	} else {
		slab_min_order = v;
		slab_max_order = max(slab_max_order, v);
	}
	return 0;
}

static int slab_order_param_get(char *buffer, const kernel_param *kp)
{
	return param_ops_uint.get(buffer, kp);
}

extern "C" const param_ops slab_order_param_ops = {0, slab_order_param_set, slab_order_param_get,
						   nullptr};
kmem_cache *kmem_cache_cache, *kmem_cache_node_cache;

static const char *const kmalloc_names[KMALLOC_ROWS][KMALLOC_CLASS_COUNT] = {
    {"kmalloc-0", "kmalloc-96", "kmalloc-192", "kmalloc-8", "kmalloc-16", "kmalloc-32",
     "kmalloc-64", "kmalloc-128", "kmalloc-256", "kmalloc-512", "kmalloc-1k", "kmalloc-2k",
     "kmalloc-4k", "kmalloc-8k"},
    {"kmalloc-rcl-0", "kmalloc-rcl-96", "kmalloc-rcl-192", "kmalloc-rcl-8", "kmalloc-rcl-16",
     "kmalloc-rcl-32", "kmalloc-rcl-64", "kmalloc-rcl-128", "kmalloc-rcl-256", "kmalloc-rcl-512",
     "kmalloc-rcl-1k", "kmalloc-rcl-2k", "kmalloc-rcl-4k", "kmalloc-rcl-8k"},
};
// Indexed like kmalloc_names: slots 1 and 2 hold the odd sizes 96 and 192, and from slot 3 on,
// slot n holds 2^n bytes, so slot 13 is 8192.
static const u32 kmalloc_class_sizes[KMALLOC_CLASS_COUNT] = {0,   96,  192, 8,    16,   32,   64,
							     128, 256, 512, 1024, 2048, 4096, 8192};

extern "C" kmem_cache *kmalloc_class_of(size_t size, gfp_mask gfp)
{
	return kmalloc_caches[kmalloc_row(gfp)][kmalloc_class_index(size)];
}

// Gives the bytes a request really occupies: the class size, or a power-of-two page run above the
// largest class. Zero stays zero, and a size above 4 MiB comes back unchanged. sheaf_capacity_for
// uses it to fill a sheaf's class to the end.
extern "C" size_t kmalloc_size_roundup(size_t size)
{
	if (!size)
		return 0;
	if (size <= KMALLOC_MAX_CLASS) {
		kmem_cache *c = kmalloc_caches[0][kmalloc_class_index(size)];
		// A class without a cache, as during start-up, is answered from the size table.
		return c ? c->object_size : kmalloc_class_sizes[kmalloc_class_index(size)];
	}
	if (size <= (1u << 22)) {
		unsigned order = 0;
		while ((PAGE_SIZE << order) < size)
			order++;
		return PAGE_SIZE << order;
	}
	return size;
}

extern "C" bool slab_allocator_ready(void)
{
	// State 2 is reached once the class caches exist, so kmalloc works from there on.
	return slab_state >= 2;
}

// The result is at least KMALLOC_SMALLEST and a multiple of 4, the size of a free link.
static u32 slab_align_for(u32 flags, u32 align, u32 size)
{
	if (flags & SLABF_HWALIGN) {
		u32 line = KMALLOC_SMALLEST;
		while (size <= line / 2)
			line /= 2;
		if (line > align)
			align = line;
	}
	if (align < KMALLOC_SMALLEST)
		align = KMALLOC_SMALLEST;
	return (align + 3) & ~3u;
}

// A candidate must have slots large enough, a multiple of the alignment, less than 4 bytes of
// waste and the same zone bits. For size 128 and align 32, a cache with 128-byte slots matches,
// while one with 160-byte slots fails because 32 bytes would be wasted.
static kmem_cache *slab_find_merge(u32 size, u32 align, u32 flags) REQUIRES(slab_list_mutex)
{
	kmem_cache *found = nullptr;
	kmem_cache *c;
	list_for_each_entry(c, &slab_cache_list, cache_link)
	{
		if ((c->flags & SLAB_NO_MERGE_FLAGS) || c->ctor || c->alias_count < 0)
			continue;
		if (c->slab_size < size || (c->flags & SLAB_ZONE_BITS) != (flags & SLAB_ZONE_BITS))
			continue;
		if (c->slab_size % align || c->slab_size - size >= 4)
			continue;
		found = c; /* the list runs newest first: keep the oldest match */
	}
	return found;
}

/* Per-CPU slots, store and current sheaf of a cache. */
static int slab_setup_front(kmem_cache *c, gfp_mask gfp);
static int slab_setup_sheaves(kmem_cache *c, gfp_mask gfp);

/* Set a cache up in the record `c` (zeroed). */
static int slab_create(kmem_cache *c, const char *name, u32 size, cache_create_args *args,
		       u32 flags) REQUIRES(slab_list_mutex)
{
	c->name = name;
	c->object_size = size;
	c->flags = flags;
	// A constructor runs once per object, when slab_grow makes the slab, so clearing on free would
	// destroy the constructed state. Readers of a type-safe cache may still look at a freed
	// object, so that one is not cleared either.
	if (!args->ctor && !(flags & (SLABF_RCU_TYPESAFE | SLABF_POISON))) {
		if (init_on_free)
			c->flags |= SLAB_INIT_FREE;
		if (init_on_alloc)
			c->flags |= SLAB_INIT_ALLOC;
	}
	c->ctor = args->ctor;
	c->align = args->align;
	int err = slab_compute_layout(c, size, args);
	if (err)
		return err;
	// Size-class caches stay at capacity 0 here: sheaves are themselves kmalloc memory, so
	// kmem_cache_init adds them once all the classes are there.
	if (!(flags & (SLABF_KMALLOC | SLAB_NO_SHEAF_FLAGS)))
		c->sheaf_capacity = sheaf_capacity_for(c->slab_size, args->sheaf_capacity);
	c->node = static_cast<kmem_cache_node *>(
	    slab_alloc(kmem_cache_node_cache, GFP_KERNEL | __GFP_ZERO));
	if (!c->node)
		return -ENOMEM;
	INIT_LIST_HEAD(&c->node->partial_list);
	err = slab_setup_front(c, GFP_KERNEL);
	if (err) {
		// slab_setup_front has already released its own slots, so only the node record is undone
		// here; the cache record belongs to the caller.
		kmem_cache_free(kmem_cache_node_cache, c->node);
		return err;
	}
	c->alias_count = 1;
	// Added at the head, which gives the newest-first order slab_find_merge counts on.
	list_add(&c->cache_link, &slab_cache_list);
	return 0;
}

static int slab_setup_front(kmem_cache *c, gfp_mask gfp)
{
	c->cpu_slots = static_cast<cpu_sheaf_slots *>(
	    pcpu_alloc_noprof(sizeof(cpu_sheaf_slots), 4, false, gfp));
	if (!c->cpu_slots)
		return -ENOMEM;
	// The shared sheaf holds nothing, and with capacity 0 slab_free_one never finds room in it, so
	// frees go straight to the slabs and nothing is written to the shared record.
	c->cpu_slots->current_sheaf = &empty_shared_sheaf;
	if (!c->sheaf_capacity)
		return 0;
	int err = slab_setup_sheaves(c, gfp);
	if (err)
		free_percpu(c->cpu_slots);
	return err;
}

static int slab_setup_sheaves(kmem_cache *c, gfp_mask gfp)
{
	/* The cache serves without sheaves until its store is in place. */
	auto *st = static_cast<sheaf_store *>(__kmalloc_noprof(sizeof(sheaf_store), gfp));
	// Zeroed, so the sheaf starts with count 0; the store is not, which is why each of its fields
	// is set below.
	auto *cur = static_cast<object_sheaf *>(
	    __kmalloc_noprof(SHEAF_HEADER_BYTES + 4 * c->sheaf_capacity, gfp | __GFP_ZERO));
	if (!st || !cur) {
		kfree(cur);
		kfree(st);
		return -ENOMEM;
	}
	INIT_LIST_HEAD(&st->full_list);
	INIT_LIST_HEAD(&st->empty_list);
	st->partial_full = nullptr;
	st->full_count = st->empty_count = 0;
	cur->owner_cache = c;
	// The real sheaf goes in before c->store is set. Once a store is visible, the slow paths may
	// move the current sheaf onto its lists, and the sheaf shared by all caches must not end up
	// there.
	c->cpu_slots->current_sheaf = cur;
	c->store = st;
	return 0;
}

/* A merged or new cache, or null with *err set. */
static kmem_cache *cache_create_locked(const char *name, u32 object_size, cache_create_args *args,
				       u32 flags, int *err) REQUIRES(slab_list_mutex)
{
	*err = -EINVAL;
	// Only the low 15 bits are accepted from callers; the allocator keeps marks of its own higher
	// up in the same word, such as SLAB_DOUBLE_FREE_WARNED in bit 31.
	if (flags > 0x7fff)
		return nullptr;
	args->user_copy_start = args->user_copy_len = 0;
	if (!slab_nomerge && !args->ctor && !(flags & SLAB_NO_MERGE_FLAGS)) {
		u32 align = slab_align_for(flags, args->align, object_size);
		// The slot size a new cache would get: with align 32, a 50-byte object rounds to 52 and
		// then to 64.
		u32 size = ((object_size + 3) & ~3u);
		size = (size + align - 1) / align * align;
		kmem_cache *m = slab_find_merge(size, align, flags);
		if (m) {
			// Each alias counts as one user, and kmem_cache_destroy has to be called once for each
			// before the cache goes.
			m->alias_count++;
			if (slab_sysfs_alias(m, name))
				pr_err("SLUB: Unable to add cache %s to sysfs\n", name);
			// The shared cache takes on the larger object size, so that clearing on allocation
			// covers the biggest alias. The slot already has the room, as slab_find_merge checked.
			if (object_size > m->object_size)
				m->object_size = object_size;
			if (((object_size + 3) & ~3u) > m->used_bytes)
				m->used_bytes = (object_size + 3) & ~3u;
			return m;
		}
	}
	args->align = slab_align_for(flags, args->align, object_size);
	// A caller-chosen free link must start inside the object at a multiple of 4, and is accepted
	// only for type-safe caches or those with a constructor, whose link would otherwise be put
	// after the object.
	if (args->free_link_given && (args->free_link_at >= object_size || args->free_link_at % 4 ||
				      !((flags & SLABF_RCU_TYPESAFE) || args->ctor)))
		return nullptr;
	// slab_create relies on a zeroed record: fields it leaves alone, such as store, must read as
	// null or 0.
	auto *c = static_cast<kmem_cache *>(slab_alloc(kmem_cache_cache, GFP_KERNEL | __GFP_ZERO));
	*err = -ENOMEM;
	if (!c)
		return nullptr;
	*err = slab_create(c, name, object_size, args, flags);
	if (!*err) {
		// Directories are added here only from state 3 on. A failure is logged and the cache is
		// still usable.
		if (slab_state >= 3 && slab_sysfs_add(c))
			pr_err("SLUB: Unable to add cache %s to sysfs\n", name);
		return c;
	}
	kmem_cache_free(kmem_cache_cache, c);
	return nullptr;
}

extern "C" kmem_cache *__kmem_cache_create_args(const char *name, u32 object_size,
						cache_create_args *args, u32 flags)
{
	cache_create_args none = {};
	if (!args)
		args = &none;
	// Debug options are dropped rather than refused, so such a request gets an ordinary cache.
	flags &= ~SLAB_DEBUG_FLAGS;
	// An alias keeps the sheaf capacity of the cache it joins, so a request for a particular
	// capacity asks not to be merged.
	if (args->sheaf_capacity)
		flags |= SLABF_NO_MERGE;
	int err;
	// Held from the search for a match to the insertion, so two equal requests cannot both miss
	// each other and create separate caches.
	mutex_lock(&slab_list_mutex);
	kmem_cache *c = cache_create_locked(name, object_size, args, flags, &err);
	mutex_unlock(&slab_list_mutex);
	if (c)
		return c;
	if (flags & SLABF_PANIC)
		panic("%s: Failed to create slab '%s'. Error %d\n", __func__, name, err);
	pr_warn("%s(%s) failed with error %d\n", "__kmem_cache_create_args", name, err);
	return nullptr;
}

extern "C" void kmem_cache_destroy(kmem_cache *c)
{
	if (!c)
		return;
	mutex_lock(&slab_list_mutex);
	// Other aliases still use the cache: only this user's count is dropped.
	if (--c->alias_count > 0) {
		mutex_unlock(&slab_list_mutex);
		return;
	}
	// Drains the sheaves first, since objects parked there would count as in use and keep their
	// slabs alive.
	bool live = slab_shutdown(c);
	if (live)
		pr_err("%s %s: Slab cache still has objects when called from %pS\n",
		       "kmem_cache_destroy", c->name, __builtin_return_address(0));
	list_del(&c->cache_link);
	mutex_unlock(&slab_list_mutex);
	/* With objects left the cache stays in memory, off the list. */
	if (live)
		return;
	/* Its slabs wait for a grace period and read the cache when they go. */
	if (c->flags & SLABF_RCU_TYPESAFE)
		rcu_barrier();
	// The shutdown has freed the spare sheaf and those in the store, which leaves the current one.
	// Without a store the current sheaf is the static shared one and must not be passed to kfree.
	if (c->store) {
		kfree(c->cpu_slots->current_sheaf);
		kfree(c->store);
	}
	free_percpu(c->cpu_slots);
	kmem_cache_free(kmem_cache_node_cache, c->node);
	/* A cache with a directory is freed by its object's release. */
	if (!slab_sysfs_remove(c))
		slab_cache_free_record(c);
}

extern "C" void slab_cache_free_record(kmem_cache *c)
{
	// The two start-up caches live in static records, which did not come from kmem_cache_cache.
	if (!(c->flags & SLABF_BOOTSTRAP))
		kmem_cache_free(kmem_cache_cache, c);
}

// Applies the global switch and the same tests that slab_find_merge uses to rule out a candidate.
extern "C" bool slab_cache_unmergeable(const kmem_cache *c)
{
	return slab_nomerge || (c->flags & SLAB_NO_MERGE_FLAGS) || c->ctor || c->alias_count < 0;
}

extern "C" void *__kmalloc_node_noprof(size_t size, gfp_mask gfp, int node)
{
	if (size > KMALLOC_MAX_CLASS)
		return __kmalloc_large_node_noprof(size, gfp, node);
	// A zero size yields a marker that is not null and must not be dereferenced; kfree and
	// krealloc accept it.
	if (!size)
		return ZERO_SIZE_PTR;
	return slab_alloc(kmalloc_class_of(size, gfp), gfp);
}

extern "C" void *__kmalloc_noprof(size_t size, gfp_mask gfp)
{
	return __kmalloc_node_noprof(size, gfp, NUMA_NO_NODE);
}

/* The caller is only recorded by the debugging layers, which are absent here. */
extern "C" void *kmalloc_node_for_caller(size_t size, gfp_mask gfp, int node, const void *caller)
{
	(void)caller;
	return __kmalloc_node_noprof(size, gfp, node);
}

/* The class was chosen when the caller was built: the size is only for tracing. */
extern "C" void *__kmalloc_cache_noprof(kmem_cache *cache, gfp_mask gfp, size_t size)
{
	(void)size;
	return slab_alloc(cache, gfp);
}

extern "C" void *__kmalloc_cache_node_noprof(kmem_cache *cache, gfp_mask gfp, int node, size_t size)
{
	(void)node;
	return __kmalloc_cache_noprof(cache, gfp, size);
}

/*
 * Late start-up, once interrupts are on: the queue the sheaf flushes run
 * on, and the per-CPU balance work may be queued from now on.
 */
extern "C" void slab_late_init(void)
{
	// Until this queue exists, slab_drain_all_cpus flushes the slots directly in the caller.
	slub_flushwq = alloc_workqueue_noprof("slub_flushwq", WQ_MEM_RECLAIM | WQ_PERCPU, 0);
	if (!slub_flushwq)
		panic("%s: no flush work queue\n", "slab_late_init");
	percpu_enable_balance();
}

/* A CPU coming up: every cache with sheaves has its store. */
static int slab_cpu_prepare(unsigned cpu)
{
	(void)cpu; /* one store per cache serves every CPU */
	kmem_cache *c;
	int err = 0;
	mutex_lock(&slab_list_mutex);
	list_for_each_entry(c, &slab_cache_list, cache_link)
	{
		// Only caches that have a capacity but no store yet need work. On failure, caches already
		// handled keep their new sheaves.
		if (c->sheaf_capacity && !c->store && slab_setup_sheaves(c, GFP_KERNEL)) {
			err = -ENOMEM;
			break;
		}
	}
	mutex_unlock(&slab_list_mutex);
	return err;
}

/* A CPU gone: its sheaves go back to the slabs. */
static int slab_cpu_dead(unsigned cpu)
{
	(void)cpu; /* one CPU: its slots are the only ones */
	kmem_cache *c;
	mutex_lock(&slab_list_mutex);
	list_for_each_entry(c, &slab_cache_list, cache_link)
	{
		// The spare sheaf is freed and the current one emptied but kept, so the slots stay usable.
		// Full sheaves in the store are left as they are.
		if (c->store)
			slab_flush_cpu_slots(c);
	}
	mutex_unlock(&slab_list_mutex);
	return 0;
}

/* Start-up: the two bootstrap caches, then the size classes with their sheaves. */
extern "C" void kmem_cache_init(void)
{
	// Static records break the circle: a cache needs a cache record and a node record, and these
	// two caches are the ones that supply them.
	static kmem_cache boot_node_cache, boot_cache;
	static kmem_cache_node boot_nodes[2];
	cache_create_args args = {};
	kmem_cache *boots[2] = {&boot_node_cache, &boot_cache};
	const char *names[2] = {"kmem_cache_node", "kmem_cache"};
	u32 sizes[2] = {sizeof(kmem_cache_node), sizeof(kmem_cache)};
	for (int i = 0; i < 2; i++) {
		kmem_cache *c = boots[i];
		c->name = names[i];
		c->object_size = sizes[i];
		c->flags = SLABF_HWALIGN | SLABF_BOOTSTRAP;
		c->align = slab_align_for(c->flags, 0, sizes[i]);
		if (slab_compute_layout(c, sizes[i], &args))
			panic("Out of memory when creating kmem_cache %s\n", names[i]);
		c->node = &boot_nodes[i];
		INIT_LIST_HEAD(&c->node->partial_list);
		c->cpu_slots = static_cast<cpu_sheaf_slots *>(
		    pcpu_alloc_noprof(sizeof(cpu_sheaf_slots), 4, false, GFP_NOWAIT));
		if (!c->cpu_slots)
			panic("Out of memory when creating kmem_cache %s\n", names[i]);
		// Both start-up caches stay on the shared sheaf: they have no capacity, and the later
		// passes skip them.
		c->cpu_slots->current_sheaf = &empty_shared_sheaf;
		c->alias_count = 1;
	}
	kmem_cache_node_cache = &boot_node_cache;
	slab_state = 1;
	kmem_cache_cache = &boot_cache;
	mutex_lock(&slab_list_mutex);
	list_add(&boot_node_cache.cache_link, &slab_cache_list);
	list_add(&boot_cache.cache_link, &slab_cache_list);

	for (int row = 0; row < KMALLOC_ROWS; row++) {
		for (int cls = 1; cls < KMALLOC_CLASS_COUNT; cls++) {
			// No caches are made for the 8- and 16-byte classes, and an entry that is already
			// filled is kept.
			if (cls == 3 || cls == 4 || kmalloc_caches[row][cls])
				continue;
			u32 size = kmalloc_class_sizes[cls];
			u32 flags = SLABF_KMALLOC | (row ? SLABF_RECLAIMABLE : 0);
			cache_create_args a = {};
			// The lowest set bit of the size gives the natural alignment: 96 gives 32, 192 gives
			// 64, and 256 gives 256.
			a.align = size & -size;
			if (a.align < KMALLOC_SMALLEST)
				a.align = KMALLOC_SMALLEST;
			auto *c = static_cast<kmem_cache *>(
			    slab_alloc(kmem_cache_cache, GFP_NOWAIT | __GFP_ZERO));
			if (!c)
				panic("Out of memory when creating slab %s\n",
				      kmalloc_names[row][cls]);
			int err = slab_create(c, kmalloc_names[row][cls], size, &a, flags);
			if (err)
				panic("Creation of kmalloc slab %s size=%u failed. Reason %d\n",
				      kmalloc_names[row][cls], size, err);
			kmalloc_caches[row][cls] = c;
		}
	}
	slab_state = 2;
	kmem_cache *c;
	// A second pass, because a sheaf or store for one class may be allocated from any other, so
	// the whole table has to be filled first.
	list_for_each_entry(c, &slab_cache_list, cache_link)
	{
		if (!(c->flags & SLABF_KMALLOC) || c->sheaf_capacity)
			continue;
		// Set before the sheaf is allocated, as slab_setup_sheaves sizes it from this field.
		c->sheaf_capacity = sheaf_capacity_for(c->slab_size, 0);
		if (slab_setup_sheaves(c, GFP_KERNEL))
			panic("Out of memory when creating kmem_cache %s\n", c->name);
	}
	mutex_unlock(&slab_list_mutex);
	WARN_ON_ONCE(__cpuhp_setup_state(CPUHP_SLAB_DEAD, "slub:dead", false, slab_cpu_prepare,
					 slab_cpu_dead, false) < 0);
	pr_info("SLUB: HWalign=%d, Order=%u-%u, MinObjects=%u, CPUs=%u, Nodes=%u\n", 32,
		slab_min_order, slab_max_order, slab_min_objects, 1u, 1u);
}

// Resizes in place when the block is large enough and suitably aligned, else allocates, copies and
// frees. If the allocation fails, null is returned and the old block stays intact and owned by the
// caller, which kvrealloc_node_align_noprof depends on for its fallback.
extern "C" void *krealloc_node_align_noprof(const void *ptr, size_t new_size, u32 align,
					    gfp_mask gfp, int node)
{
	if (!new_size) {
		kfree(ptr);
		return ZERO_SIZE_PTR;
	}
	if (ZERO_OR_NULL_PTR(ptr))
		return __kmalloc_node_noprof(new_size, gfp, node);
	size_t avail = kmalloc_usable_size(ptr);
	kmem_cache *c = slab_owner(ptr);
	// A slab object may be used up to object_size, which can be less than the slot size
	// kmalloc_usable_size reports. A large block has no owner and keeps its whole page run.
	if (c)
		avail = c->object_size;
	uintptr_t at = reinterpret_cast<uintptr_t>(ptr);
	if (new_size <= avail && (!align || at % align == 0)) {
		// Clears the tail given up by shrinking: going from 64 to 40 bytes zeroes bytes 40 to 63,
		// so that growing in place later finds zeros there.
		if (gfp & __GFP_ZERO)
			__builtin_memset(static_cast<char *>(const_cast<void *>(ptr)) + new_size, 0,
					 avail - new_size);
		return const_cast<void *>(ptr);
	}
	void *p = __kmalloc_node_noprof(new_size, gfp, node);
	if (!p)
		return nullptr;
	// A move made only for alignment can be to a smaller size, hence the smaller of the two
	// lengths.
	__builtin_memcpy(p, ptr, avail < new_size ? avail : new_size);
	kfree(ptr);
	return p;
}

/* ---- allocation that falls back to virtually contiguous memory ---- */

/* The slab attempt of a request above a page: quiet, and not trying hard. */
static gfp_mask kvmalloc_slab_gfp(size_t size, gfp_mask gfp)
{
	if (size <= PAGE_SIZE)
		return gfp;
	// The slab attempt is allowed to fail, since vmalloc can still serve the request. Unless the
	// caller asked for retries, it does not enter direct reclaim just to find contiguous pages.
	gfp = (gfp | __GFP_NOWARN) & ~__GFP_NOFAIL;
	if (!(gfp & __GFP_RETRY_MAYFAIL))
		gfp &= ~__GFP_DIRECT_RECLAIM;
	return gfp;
}

/* The virtually contiguous attempt once the slab one failed; sizes up to a page never get it. */
static void *kvmalloc_fallback(size_t size, u32 align, gfp_mask gfp, int node, const void *caller)
{
	if (size <= PAGE_SIZE)
		return nullptr;
	// Sizes of 2 GiB and more are refused, with a one-time warning unless the caller asked for
	// quiet.
	if (size > 0x7fffffffu) {
		if (!(gfp & __GFP_NOWARN))
			WARN_ON_ONCE(true);
		return nullptr;
	}
	return vmalloc_on_node(size, align ? align : 1, gfp, node, caller);
}

extern "C" void *__kvmalloc_node_noprof(size_t size, u32 align, gfp_mask gfp, int node)
{
	void *p = __kmalloc_node_noprof(size, kvmalloc_slab_gfp(size, gfp), node);
	if (p)
		return p;
	// The fallback gets the caller's own mask, not the softened one of the first attempt.
	return kvmalloc_fallback(size, align, gfp, node, __builtin_return_address(0));
}

extern "C" void kvfree(const void *ptr)
{
	// The address alone tells which allocator a block came from, so callers need not remember
	// whether the fallback was taken.
	if (is_vmalloc_addr(ptr))
		vfree(ptr);
	else
		kfree(ptr);
}

extern "C" void *kvrealloc_node_align_noprof(const void *ptr, size_t size, u32 align, gfp_mask gfp,
					     int node)
{
	if (is_vmalloc_addr(ptr))
		return vrealloc(ptr, size, align, gfp, node);
	// On failure this leaves ptr untouched, so its contents can still be copied into the fallback
	// block below.
	void *p = krealloc_node_align_noprof(ptr, size, align, kvmalloc_slab_gfp(size, gfp), node);
	if (p || !size)
		return p;
	p = kvmalloc_fallback(size, align, gfp, node, __builtin_return_address(0));
	if (!p)
		return nullptr;
	if (!ZERO_OR_NULL_PTR(ptr)) {
		size_t old = kmalloc_usable_size(ptr);
		__builtin_memcpy(p, ptr, old < size ? old : size);
		kfree(ptr);
	}
	return p;
}

extern "C" void kvfree_any_context(const void *ptr)
{
	if (is_vmalloc_addr(ptr))
		vfree_later(ptr);
	else
		kfree(ptr);
}

extern "C" void kfree_sensitive(const void *ptr)
{
	if (ZERO_OR_NULL_PTR(ptr))
		return;
	// Clears everything the block can hold, not just what was asked for, and does so before the
	// free, after which the memory may belong to someone else.
	__builtin_memset(const_cast<void *>(ptr), 0, kmalloc_usable_size(ptr));
	kfree(ptr);
}

// The caller supplies the length, since kmalloc_usable_size does not handle vmalloc areas; len
// must not exceed the block.
extern "C" void kvfree_scrubbed(const void *ptr, size_t len)
{
	if (ZERO_OR_NULL_PTR(ptr))
		return;
	__builtin_memset(const_cast<void *>(ptr), 0, len);
	kvfree(ptr);
}

/* ---- freeing after a grace period ---- */

/* The callback of kvfree_call_rcu: the head lies in the object it frees. */
static void kvfree_rcu_callback(rcu_callback *head)
{
	// Finds the start of the block from a head somewhere inside it. In a vmalloc area the head
	// must lie in the first page, as the address is only rounded down to a page. In a slab the
	// slot index is computed: with 96-byte slots, a head at offset 200 is in slot 2, which starts
	// at 192.
	void *obj = is_vmalloc_addr(head)
			? reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(head) & PAGE_MASK)
			: slab_object_start(head);
	kvfree(obj);
}

extern "C" void kvfree_call_rcu(rcu_callback *head, void *ptr)
{
	/* No batching: each object waits for its own callback. */
	if (head) {
		// Returns at once and does not use ptr: the callback works out the block from the head,
		// which must stay untouched until then.
		call_rcu(head, kvfree_rcu_callback);
		return;
	}
	// With no head to queue, the caller itself waits out the grace period, so this form may be
	// used only where sleeping is allowed.
	synchronize_rcu();
	kvfree(ptr);
}
