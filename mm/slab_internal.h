/*
 * The slab allocator's records, shared by its files and its host test.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/gfp.h>
#include <norva/kobject.h>
#include <norva/list.h>
#include <norva/mutex.h>
#include <norva/reciprocal_div.h>
#include <norva/slab.h>
#include <norva/types.h>

struct page;
struct workqueue;

/* Full sheaves a node's store takes by exchange at most. */
#define SHEAF_STORE_MAX 10
/* Bytes of a sheaf before its slots. */
#define SHEAF_HEADER_BYTES 20u
#define KMALLOC_SMALLEST   32u
/* Objects at most per slab (15 bits of the occupancy word). */
#define SLAB_MAX_OBJECTS 32767u

struct object_sheaf {
	void *link[2];
	kmem_cache *owner_cache;
	u32 count;
	s32 home_node;
	void *slots[];
};
static_assert(sizeof(object_sheaf) == SHEAF_HEADER_BYTES);

struct sheaf_store {
	list_head full_list;
	list_head empty_list;
	object_sheaf *partial_full;
	u32 full_count;
	u32 empty_count;
};

struct cpu_sheaf_slots {
	u8 busy;
	object_sheaf *current_sheaf;
	object_sheaf *spare_sheaf;
	void *unused;
};

struct kmem_cache_node {
	u32 partial_count;
	list_head partial_list;
};

struct kmem_cache {
	cpu_sheaf_slots *cpu_slots;
	u32 flags;
	u32 min_partial;
	u32 slab_size;
	u32 object_size;
	struct reciprocal_value size_recip;
	u32 free_link_offset;
	u32 sheaf_capacity;
	u32 layout_pref;
	u32 layout_min;
	u32 page_gfp;
	s32 alias_count;
	void (*ctor)(void *object);
	u32 used_bytes;
	u32 align;
	u32 left_pad;
	const char *name;
	list_head cache_link;
	kobject kobj; /* the /sys/kernel/slab directory */
	bool in_sysfs;
	sheaf_store *store;
	kmem_cache_node *node;
};

extern "C" {
/* The cache list (newest at the head) and the slab start-up state. */
/* The cache list; its mutex serialises creation, merging, destruction and the walks. */
extern mutex slab_list_mutex;
extern list_head slab_cache_list GUARDED_BY(slab_list_mutex);
extern int slab_state;

/* Where slabs get their pages; the host test puts a fake here. */
struct slab_page_source {
	page *(*alloc)(gfp_mask gfp, unsigned order);
	void (*free)(page *p, unsigned order);
};
extern slab_page_source slab_pages;

kmem_cache *kmalloc_class_of(size_t size, gfp_mask gfp);
size_t kmalloc_usable_size(const void *ptr);
void slab_cache_shrink(kmem_cache *cache);
/* Whether the cache may never be merged with another. */
bool slab_cache_unmergeable(const kmem_cache *c);
/* Frees the cache record itself (its object's release once it has a directory). */
void slab_cache_free_record(kmem_cache *c);
/* /sys/kernel/slab: a cache's directory, an alias (queued before the set exists), removal. */
[[nodiscard]] int slab_sysfs_add(kmem_cache *c);
[[nodiscard]] int slab_sysfs_alias(kmem_cache *c, const char *name);
bool slab_sysfs_remove(kmem_cache *c);
void *slab_object_start(const void *ptr);
void *__kmalloc_large_noprof(size_t size, gfp_mask gfp);
void *__kmalloc_large_node_noprof(size_t size, gfp_mask gfp, int node);
void *krealloc_node_align_noprof(const void *ptr, size_t new_size, u32 align, gfp_mask gfp,
				 int node);
}

/* A CPU's slots emptied: the spare sheaf flushed and freed, the current one flushed. */
void slab_flush_cpu_slots(kmem_cache *c);

/* The queue the sheaf flushes of every CPU run on (slab_late_init). */
extern "C" workqueue *slub_flushwq;

/* The slab record kept in a slab's head page. */
kmem_cache *slab_owner(const void *object);
u32 slab_in_use(const page *head);
u32 slab_objects(const page *head);

int slab_compute_layout(kmem_cache *c, u32 size, const cache_create_args *args);
u32 sheaf_capacity_for(u32 slab_size, u32 asked);
/* Internal cache state: objects are cleared when freed; and at every allocation. */
#define SLAB_INIT_FREE  0x40000000u
#define SLAB_INIT_ALLOC 0x20000000u

/* The allocation when the current sheaf cannot serve it. */
void *slab_alloc_slow(kmem_cache *c, gfp_mask gfp);
/* The clearing rules of "init_on_alloc", "init_on_free" and __GFP_ZERO for a new object. */
void slab_alloc_init(kmem_cache *c, void *obj, gfp_mask gfp);

/*
 * An object of the cache. The fast path pops the current sheaf with busy
 * set, which keeps an interrupt handler or a task that preempts this one
 * off the slots (they take the slow path, which then goes to the slabs); a
 * cache without sheaves has the shared empty sheaf, so it always takes the
 * slow path.
 */
static inline void *slab_alloc(kmem_cache *c, gfp_mask gfp)
{
	cpu_sheaf_slots *slots = c->cpu_slots;
	if (likely(!slots->busy)) {
		slots->busy = 1;
		barrier();
		object_sheaf *cur = slots->current_sheaf;
		u32 n = cur->count;
		if (likely(n != 0)) {
			void *obj = cur->slots[n - 1];
			cur->count = n - 1;
			barrier();
			slots->busy = 0;
			if (unlikely((gfp & __GFP_ZERO) ||
				     (c->flags & (SLAB_INIT_FREE | SLAB_INIT_ALLOC))))
				slab_alloc_init(c, obj, gfp);
			return obj;
		}
		barrier();
		slots->busy = 0;
	}
	return slab_alloc_slow(c, gfp);
}
/* Sheaves and the store, shared with the prefilled-sheaf interface. */
object_sheaf *sheaf_alloc_sized(kmem_cache *c, gfp_mask gfp, u32 capacity);
object_sheaf *store_take(list_head *list, u32 *count);
void store_put(list_head *list, u32 *count, object_sheaf *sh);
/* Up to max objects (at least min wanted) from the partial slabs, then new ones. */
u32 slab_alloc_from_slabs(kmem_cache *c, gfp_mask gfp, void **out, u32 min, u32 max);
/* Returns every object of the sheaf to its slab. */
void sheaf_drain(kmem_cache *c, object_sheaf *sh);
bool slab_shutdown(kmem_cache *c);
extern object_sheaf empty_shared_sheaf;
/* The cache records and node parts come from these two caches. */
extern kmem_cache *kmem_cache_cache, *kmem_cache_node_cache;
