/*
 * The slab allocator's interface: named caches of equal objects, object
 * sheaves for preallocation, and the general allocator (kmalloc). The
 * allocator itself belongs to physical memory; until it exists the host
 * tests take these from the hosted layer.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/gfp.h>
#include <norva/rcupdate.h>
#include <norva/types.h>

struct kmem_cache;
struct param_ops;
struct object_sheaf;
struct list_lru;

/* Cache flags. */
#define SLABF_CHECKS       0x1u
#define SLABF_REDZONE      0x2u
#define SLABF_POISON       0x4u
#define SLABF_KMALLOC      0x8u
#define SLABF_HWALIGN      0x10u
#define SLABF_ZONE_DMA     0x20u
#define SLABF_ZONE_DMA32   0x40u
#define SLABF_TRACK_USER   0x80u
#define SLABF_PANIC        0x100u
#define SLABF_RCU_TYPESAFE 0x200u
#define SLABF_TRACE        0x400u
#define SLABF_NO_SHEAF     0x800u
#define SLABF_NO_MERGE     0x1000u
#define SLABF_RECLAIMABLE  0x4000u
#define SLABF_BOOTSTRAP    0x20000u

/* Arguments of cache creation. */
struct cache_create_args {
	u32 align;
	u32 user_copy_start;
	u32 user_copy_len;
	u32 free_link_at;
	bool free_link_given;
	void (*ctor)(void *object);
	u32 sheaf_capacity;
};

/* Requests of 0 bytes get this address; every free ignores pointers up to it. */
#define ZERO_SIZE_PTR       ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((uintptr_t)(x) <= (uintptr_t)ZERO_SIZE_PTR)

extern "C" {
kmem_cache *__kmem_cache_create_args(const char *name, u32 object_size, cache_create_args *args,
				     u32 flags);
void kmem_cache_destroy(kmem_cache *cache);
u32 kmem_cache_size(kmem_cache *cache);

void *kmem_cache_alloc_noprof(kmem_cache *cache, gfp_mask gfp);
void *kmem_cache_alloc_lru_noprof(kmem_cache *cache, list_lru *lru, gfp_mask gfp);
void kmem_cache_free(kmem_cache *cache, void *object);
void kmem_cache_free_batch(kmem_cache *cache, size_t count, void **objects);

/* Object sheaves: a private stack of preallocated objects of one cache. */
object_sheaf *sheaf_prefill(kmem_cache *cache, gfp_mask gfp, u32 count);
[[nodiscard]] int sheaf_top_up(kmem_cache *cache, gfp_mask gfp, object_sheaf **sheaf, u32 count);
void sheaf_give_back(kmem_cache *cache, gfp_mask gfp, object_sheaf *sheaf);
void *slab_sheaf_take_object(kmem_cache *cache, gfp_mask gfp, object_sheaf *sheaf);
u32 sheaf_object_count(const object_sheaf *sheaf);

void *__kmalloc_noprof(size_t size, gfp_mask gfp);
void *__kmalloc_node_noprof(size_t size, gfp_mask gfp, int node);
void *kmalloc_node_for_caller(size_t size, gfp_mask gfp, int node, const void *caller);
/* A block from a size class the caller picked itself. */
void *__kmalloc_cache_noprof(kmem_cache *cache, gfp_mask gfp, size_t size);
void *__kmalloc_cache_node_noprof(kmem_cache *cache, gfp_mask gfp, int node, size_t size);
void kfree(const void *ptr);
/* kfree from any context, also where the per-CPU slots are busy; not for large blocks. */
void kfree_nolock(const void *ptr);
void *__kvmalloc_node_noprof(size_t size, u32 align, gfp_mask gfp, int node);
void kvfree(const void *ptr);
/* kvfree for callers that may not sleep: a virtual area is freed later. */
void kvfree_any_context(const void *ptr);
void *kvrealloc_node_align_noprof(const void *ptr, size_t size, u32 align, gfp_mask gfp, int node);
/* Frees after clearing the whole block; the second clears len bytes. */
void kfree_sensitive(const void *ptr);
void kvfree_scrubbed(const void *ptr, size_t len);
void kvfree_call_rcu(rcu_callback *head, void *ptr);

/* The size a request really gets. */
size_t kmalloc_size_roundup(size_t size);
/* The bytes usable in a block the allocator handed out; 0 for none. */
size_t kmalloc_usable_size(const void *ptr);
/* True once the size classes exist. */
bool slab_allocator_ready(void);
/* Start-up: the bootstrap caches and the size classes. */
void kmem_cache_init(void);
/* Late start-up: the flush work queue. */
void slab_late_init(void);

/* The layout tunables, set by their parameters before the caches exist. */
extern unsigned slab_min_objects, slab_min_order, slab_max_order;
/* The parameters "slab_max_order" and "slab_min_order" (and the "slub_" names). */
extern const param_ops slab_order_param_ops;
/* "slab_nomerge" and "slab_merge" (and the "slub_" names). */
int slab_nomerge_option(char *value);
int slab_merge_option(char *value);
}

/* Size classes with a cache: 0 to KMALLOC_CLASS_COUNT - 1; two rows. */
#define KMALLOC_CLASS_COUNT 14
#define KMALLOC_ROWS        2
#define KMALLOC_MAX_CLASS   8192u

extern "C" kmem_cache *kmalloc_caches[KMALLOC_ROWS][KMALLOC_CLASS_COUNT];

/* Classes by 8-byte step up to 192 bytes; the smallest class with a cache is 32 bytes. */
inline constexpr u8 kmalloc_step_class[24] = {5, 5, 5, 5, 6, 6, 6, 6, 1, 1, 1, 1,
					      7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2};

/* The row of classes a request uses: reclaimable objects have their own. */
constexpr unsigned kmalloc_row(gfp_mask gfp)
{
	return (gfp & __GFP_RECLAIMABLE) ? 1 : 0;
}

/* The size class of 1..KMALLOC_MAX_CLASS bytes. */
constexpr unsigned kmalloc_class_index(size_t size)
{
	if (size <= 192)
		return kmalloc_step_class[(size - 1) / 8];
	return 32 - unsigned(__builtin_clz(u32(size - 1)));
}

static inline void *kmalloc(size_t size, gfp_mask gfp)
{
#if !defined(NORVA_HOSTED_KERNEL) && !defined(NORVA_HOST_TEST)
	/* A size known when the caller is built picks its class there. */
	if (__builtin_constant_p(size) && size && size <= KMALLOC_MAX_CLASS)
		return __kmalloc_cache_noprof(
		    kmalloc_caches[kmalloc_row(gfp)][kmalloc_class_index(size)], gfp, size);
#endif
	return __kmalloc_noprof(size, gfp);
}

static inline void *kzalloc(size_t size, gfp_mask gfp)
{
	return __kmalloc_noprof(size, gfp | __GFP_ZERO);
}

static inline void *kcalloc(size_t n, size_t size, gfp_mask gfp)
{
	if (size && n > SIZE_MAX / size)
		return nullptr;
	return __kmalloc_noprof(n * size, gfp | __GFP_ZERO);
}

static inline void *kvmalloc(size_t size, gfp_mask gfp)
{
	return __kvmalloc_node_noprof(size, 0, gfp, -1);
}

static inline void *kmem_cache_alloc(kmem_cache *cache, gfp_mask gfp)
{
	return kmem_cache_alloc_noprof(cache, gfp);
}

static inline void *kmem_cache_zalloc(kmem_cache *cache, gfp_mask gfp)
{
	return kmem_cache_alloc_noprof(cache, gfp | __GFP_ZERO);
}
