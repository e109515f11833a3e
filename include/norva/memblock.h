/*
 * Early memory blocks: the physical memory that exists ("memory") and what
 * is taken ("reserved"), as sorted tables of ranges, and the allocator that
 * hands out the gaps before the page allocator runs.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/types.h>

#define REGION_HOTPLUG          0x1
#define REGION_MIRROR           0x2
#define REGION_NO_MAP           0x4
#define REGION_DRIVER_MANAGED   0x8
#define REGION_RESERVED_NO_INIT 0x10
#define REGION_RESERVED_KERNEL  0x20
#define REGION_HANDOVER_SCRATCH 0x40

#define ALLOC_LIMIT_ANYWHERE   (~(phys_addr_t)0)
#define ALLOC_LIMIT_ACCESSIBLE 0
#define NUMA_NO_NODE           (-1)

#define REGION_TABLE_INITIAL_SIZE 128

struct memblock_region {
	phys_addr_t base;
	phys_addr_t size;
	u32 flags;
};
static_assert(sizeof(memblock_region) == 12);

struct memblock_type {
	unsigned long cnt;
	unsigned long max;
	phys_addr_t total_size;
	memblock_region *regions;
	const char *name;
};

struct memblock_state {
	bool bottom_up;
	phys_addr_t current_limit;
	memblock_type memory;
	memblock_type reserved;
};

extern "C" {
extern memblock_state memblock;
/* Set by the "memblock=debug" option: every change is printed. */
extern bool memblock_debug;

int memblock_add(phys_addr_t base, phys_addr_t size);
int __memblock_reserve(phys_addr_t base, phys_addr_t size, int nid, u32 flags);
int memblock_phys_free(phys_addr_t base, phys_addr_t size);
int memblock_range_cut(memblock_type *type, phys_addr_t base, phys_addr_t size);
int memblock_memory_flag_set(phys_addr_t base, phys_addr_t size, u32 flag);
int memblock_memory_flag_clear(phys_addr_t base, phys_addr_t size, u32 flag);

phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size,
				   phys_addr_t align);
phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start,
				     phys_addr_t end, int nid, bool exact_nid);
phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
				      phys_addr_t end);
void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
			     phys_addr_t max_addr, int nid);
void *memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				 phys_addr_t max_addr, int nid);
/* Stops the system with the caller's name when nothing can be found. */
void *memblock_alloc_must(phys_addr_t size, phys_addr_t align, const char *caller);

/* The highest address early allocations may return (all ones: anywhere). */
void memblock_limit_set(phys_addr_t limit);
/* Keeps only the first `limit` bytes of memory. */
void memblock_limit_memory_to(phys_addr_t limit);

bool memblock_addr_in_memory(phys_addr_t addr);
bool memblock_range_in_memory(phys_addr_t base, phys_addr_t size);
bool memblock_range_overlaps_reserved(phys_addr_t base, phys_addr_t size);
phys_addr_t memblock_memory_start(void);
phys_addr_t memblock_memory_end(void);
phys_addr_t memblock_memory_total(void);
phys_addr_t memblock_kernel_reserved_below(phys_addr_t limit);
void memblock_print_table(void);

/* Back to the boot state: both tables empty, no limit (start-up and tests). */
void memblock_reset(void);
}

static inline int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
	return __memblock_reserve(base, size, NUMA_NO_NODE, 0);
}
