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
