/*
 * Contiguous-memory areas: ranges of movable pages that drivers can take
 * back as physically contiguous blocks, tracked by a bitmap of one bit per
 * 2^(order per bit) pages.
 */
#pragma once

#include <norva/mm_types.h>
#include <norva/mutex.h>
#include <norva/types.h>

#define CMA_MAX_AREAS  8
#define CMA_MAX_RANGES 8
#define CMA_NAME_LEN   64
/* State bits. */
#define CMA_KEEP_RESERVED 0x1u
#define CMA_ZONES_VALID   0x2u
#define CMA_ZONES_INVALID 0x4u
#define CMA_ACTIVATED     0x8u

struct cma_range {
	unsigned long base_pfn;
	unsigned long count;
	unsigned long *bitmap;
};

struct cma {
	unsigned long count;
	unsigned long available;
	unsigned order_per_bit;
	mutex alloc_mutex;
	char name[CMA_NAME_LEN];
	unsigned nr_ranges;
	cma_range ranges[CMA_MAX_RANGES];
	unsigned long flags;
	int nid;
};

extern "C" {
/*
 * Registers an area over [base_pfn, base_pfn + count) (name null: "cma%d"):
 * 0, or -ENOSPC when every slot is taken.
 */
[[nodiscard]] int cma_area_register(unsigned long base_pfn, unsigned long count,
				    unsigned order_per_bit, const char *name, cma **out);
/* Registers an area made of several ranges (at most CMA_MAX_RANGES). */
[[nodiscard]] int cma_area_register_ranges(const cma_range *ranges, unsigned nr_ranges,
					   unsigned order_per_bit, const char *name, cma **out);
/*
 * Reserves early memory for an area and registers it: at base when fixed,
 * else anywhere in [base, limit) (limit 0: the end of memory), aligned to
 * a pageblock at least. 0, -EINVAL, -EBUSY (a fixed range not free),
 * -ENOMEM or -ENOSPC.
 */
[[nodiscard]] int cma_area_declare(phys_addr_t base, phys_addr_t size, phys_addr_t limit,
				   phys_addr_t align, unsigned order_per_bit, bool fixed,
				   const char *name, cma **out, int nid);
/* Activates an area: its bitmaps, its pageblocks made CMA and its pages given to the allocator. */
[[nodiscard]] int cma_area_activate(cma *c);
/* Activates every registered area (start-up). */
int cma_areas_activate(void);

page *cma_allocate(cma *c, unsigned long count, unsigned align, bool no_warn);
bool cma_release(cma *c, const page *pages, unsigned long count);
unsigned long cma_area_base(const cma *c);
unsigned long cma_area_size(const cma *c);
bool cma_zones_valid(cma *c);
}
