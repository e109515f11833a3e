/*
 * Memory pools: a reserve of preallocated elements that guarantees forward
 * progress on the I/O path. The allocator is asked first; the reserve
 * serves when it fails, and a caller that may sleep waits for elements to
 * come back. Frees refill the reserve before anything goes to the
 * allocator.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/gfp.h>
#include <norva/spinlock.h>
#include <norva/types.h>
#include <norva/wait.h>

typedef void *(*mempool_alloc_fn)(gfp_mask gfp, void *cb_arg);
typedef void (*mempool_free_fn)(void *element, void *cb_arg);

struct mempool {
	spinlock lock;
	s32 reserve_min;
	s32 reserve_count GUARDED_BY(lock);
	void **reserve GUARDED_BY(lock);
	void *cb_arg;
	mempool_alloc_fn alloc_cb;
	mempool_free_fn free_cb;
	waitqueue_head wait;
};

/* The bytes of a reserved element, its last byte, and a handed-out one. */
#define MEMPOOL_POISON_FREE 0x6b
#define MEMPOOL_POISON_END  0xa5
#define MEMPOOL_POISON_USED 0x5a
/* The longest wait for an element before the allocator is tried again. */
#define MEMPOOL_WAIT_TICKS 5000

extern "C" {
/* Whether "mempool_debug" poisons reserved elements. */
extern bool mempool_poisoning;
int mempool_debug_option(char *value);

mempool *mempool_create_node_noprof(int reserve_min, mempool_alloc_fn alloc_cb,
				    mempool_free_fn free_cb, void *cb_arg, gfp_mask gfp, int node);
[[nodiscard]] int mempool_init_noprof(mempool *pool, int reserve_min, mempool_alloc_fn alloc_cb,
				      mempool_free_fn free_cb, void *cb_arg);
[[nodiscard]] int mempool_init_on_node(mempool *pool, int reserve_min, mempool_alloc_fn alloc_cb,
				       mempool_free_fn free_cb, void *cb_arg, gfp_mask gfp,
				       int node);
void *mempool_alloc_noprof(mempool *pool, gfp_mask gfp);
void mempool_free(void *element, mempool *pool);
[[nodiscard]] int mempool_resize(mempool *pool, int new_min);
void mempool_exit(mempool *pool);
void mempool_destroy(mempool *pool);

/* The ready-made element kinds: kmalloc blocks, slab objects, page runs. */
void *mempool_kmalloc(gfp_mask gfp, void *size);
void mempool_kfree(void *element, void *size);
void *mempool_alloc_slab(gfp_mask gfp, void *cache);
void mempool_free_slab(void *element, void *cache);
void *mempool_page_alloc(gfp_mask gfp, void *order);
void mempool_page_free(void *element, void *order);
}

static inline mempool *mempool_create(int reserve_min, mempool_alloc_fn alloc_cb,
				      mempool_free_fn free_cb, void *cb_arg)
{
	return mempool_create_node_noprof(reserve_min, alloc_cb, free_cb, cb_arg, GFP_KERNEL, -1);
}
