/*
 * The generic special-memory pool: pieces of memory regions the general
 * allocator does not manage (a reserved area, a device's memory). Each
 * chunk tracks its range with a bitmap of 2^order-byte units; allocation and
 * freeing change the bits with compare-and-exchange and read the chunk list
 * under RCU, so they take no lock.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/list.h>
#include <norva/spinlock.h>
#include <norva/types.h>

struct gen_pool;

/*
 * A fit: the first bit of a run of nr clear bits in map[0, size) from
 * start, or a value above size - nr when there is none. start_addr is the
 * chunk's first address.
 */
typedef unsigned long (*gen_pool_fit_fn)(unsigned long *map, unsigned long size,
					 unsigned long start, unsigned nr, void *data,
					 gen_pool *pool, unsigned long start_addr);

struct gen_pool {
	list_head chunks; /* newest first; read under RCU */
	spinlock lock;    /* serialises the writers of the chunk list */
	int min_alloc_order;
	gen_pool_fit_fn algo;
	void *data;
	const char *name;
};

struct gen_pool_chunk {
	list_head next_chunk;
	unsigned long avail; /* free bytes, changed atomically */
	phys_addr_t phys_addr;
	void *owner;
	unsigned long start_addr;
	unsigned long end_addr; /* inclusive */
	unsigned long bits[];   /* a set bit is allocated */
};

/* The data of the aligned fit: the alignment in bytes. */
struct gen_pool_align_data {
	int align;
};

/* The data of the fixed-offset fit: the byte offset from the chunk's start. */
struct gen_pool_offset_data {
	unsigned long offset;
};

extern "C" {
gen_pool *gen_pool_new(int min_alloc_order, int node);
[[nodiscard]] int gen_pool_add_chunk(gen_pool *pool, unsigned long addr, phys_addr_t phys,
				     size_t size, int node, void *owner);
unsigned long gen_pool_alloc_with_algo(gen_pool *pool, size_t size, gen_pool_fit_fn algo,
				       void *data, void **owner);
unsigned long gen_pool_dma_alloc_align(gen_pool *pool, size_t size, dma_addr_t *dma, int align);
unsigned long gen_pool_dma_zalloc_align(gen_pool *pool, size_t size, dma_addr_t *dma, int align);
void gen_pool_free_owner(gen_pool *pool, unsigned long addr, size_t size, void **owner);
phys_addr_t gen_pool_phys_of(gen_pool *pool, unsigned long addr);
bool gen_pool_has_range(gen_pool *pool, unsigned long start, size_t size);
size_t gen_pool_available(gen_pool *pool);
size_t gen_pool_total(gen_pool *pool);
void gen_pool_walk_chunks(gen_pool *pool,
			  void (*func)(gen_pool *pool, gen_pool_chunk *chunk, void *data),
			  void *data);
void gen_pool_choose_fit(gen_pool *pool, gen_pool_fit_fn algo, void *data);
void gen_pool_delete(gen_pool *pool);

unsigned long gen_pool_first_fit(unsigned long *map, unsigned long size, unsigned long start,
				 unsigned nr, void *data, gen_pool *pool, unsigned long start_addr);
unsigned long gen_pool_first_fit_aligned(unsigned long *map, unsigned long size,
					 unsigned long start, unsigned nr, void *data,
					 gen_pool *pool, unsigned long start_addr);
unsigned long gen_pool_first_fit_order_aligned(unsigned long *map, unsigned long size,
					       unsigned long start, unsigned nr, void *data,
					       gen_pool *pool, unsigned long start_addr);
unsigned long gen_pool_fixed_offset(unsigned long *map, unsigned long size, unsigned long start,
				    unsigned nr, void *data, gen_pool *pool,
				    unsigned long start_addr);
}

static inline int gen_pool_add_virt(gen_pool *pool, unsigned long addr, phys_addr_t phys,
				    size_t size, int node)
{
	return gen_pool_add_chunk(pool, addr, phys, size, node, nullptr);
}
static inline int gen_pool_add(gen_pool *pool, unsigned long addr, size_t size, int node)
{
	return gen_pool_add_chunk(pool, addr, phys_addr_t(-1), size, node, nullptr);
}
static inline unsigned long gen_pool_alloc_owner(gen_pool *pool, size_t size, void **owner)
{
	return gen_pool_alloc_with_algo(pool, size, pool->algo, pool->data, owner);
}
static inline unsigned long gen_pool_alloc(gen_pool *pool, size_t size)
{
	return gen_pool_alloc_owner(pool, size, nullptr);
}
static inline unsigned long gen_pool_dma_alloc(gen_pool *pool, size_t size, dma_addr_t *dma)
{
	return gen_pool_dma_alloc_align(pool, size, dma, 1);
}
static inline void gen_pool_free(gen_pool *pool, unsigned long addr, size_t size)
{
	gen_pool_free_owner(pool, addr, size, nullptr);
}
