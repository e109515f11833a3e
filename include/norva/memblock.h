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

/* Named reservations of the "reserve_mem=" option. */
#define RESERVE_MEM_MAX_ENTRIES 8
#define RESERVE_MEM_NAME_SIZE   16

extern "C" {
extern memblock_state memblock;
/* Set by the "memblock=debug" option: every change is printed. */
extern bool memblock_debug;
/* The arrays may be doubled (the page tables cover where a new one may go). */
extern bool memblock_can_resize;
/* The slab allocator runs: doubled arrays come from the heap, frees go to the pages. */
extern bool memblock_slab_available;

/* The kernel heap, as the slab allocator hands it over once it runs. */
struct memblock_heap_ops {
	void *(*alloc)(size_t size); /* a GFP_KERNEL allocation */
	void (*free)(const void *ptr);
};
void memblock_heap_set(const memblock_heap_ops *heap);
/* "kernelcore=mirror": early allocations prefer mirrored memory. */
extern bool memblock_mirror_kernel;

void memblock_allow_resize(void);

/* Start-up option handlers: "memblock=", "reserve_mem=", "kernelcore=", "movablecore=". */
int memblock_debug_option(const char *value);
[[nodiscard]] int reserve_mem_option(const char *value);
[[nodiscard]] int kernelcore_option(const char *value);
[[nodiscard]] int movablecore_option(const char *value);
/* Looks a named reservation up; true when found. */
bool reserve_mem_lookup(const char *name, phys_addr_t *start, phys_addr_t *size);
void reserve_mem_reset(void);

/* A Movable-zone size request: pages, or a percentage of all pages. */
struct zone_size_request {
	unsigned long pages;
	unsigned long percent;
	bool is_percent;
	bool given;
};
void movable_zone_request_set(bool kernelcore, zone_size_request req);

/*
 * The first pfn of the Movable zone from "kernelcore=" / "movablecore=",
 * for memory ending at max_pfn; 0 when the zone stays empty.
 */
unsigned long movable_zone_start_pfn(unsigned long max_pfn);

[[nodiscard]] int memblock_add(phys_addr_t base, phys_addr_t size);
[[nodiscard]] int __memblock_reserve(phys_addr_t base, phys_addr_t size, int nid, u32 flags);
[[nodiscard]] int memblock_phys_free(phys_addr_t base, phys_addr_t size);
[[nodiscard]] int memblock_range_cut(memblock_type *type, phys_addr_t base, phys_addr_t size);
[[nodiscard]] int memblock_memory_flag_set(phys_addr_t base, phys_addr_t size, u32 flag);
[[nodiscard]] int memblock_memory_flag_clear(phys_addr_t base, phys_addr_t size, u32 flag);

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
void *memblock_alloc_exact_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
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

/*
 * Releases a reserved linear range [start, end) to the page allocator, each
 * page filled with poison first when it is 0 to 255; prints "Freeing %s
 * memory" with a name. The pages released.
 */
unsigned long reserved_range_release(void *start, void *end, int poison, const char *name);

/* Back to the boot state: both tables empty, no limit (start-up and tests). */
void memblock_reset(void);
}

[[nodiscard]] static inline int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
	return __memblock_reserve(base, size, NUMA_NO_NODE, 0);
}
