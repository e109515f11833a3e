/*
 * The node, its two zones (Normal and Movable), their free areas (one list
 * per order and migration type), pageblocks, the per-CPU page set and the
 * zone reference list.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/list.h>
#include <norva/mm_types.h>
#include <norva/spinlock.h>
#include <norva/types.h>

#define MAX_PAGE_ORDER          10
#define NR_PAGE_ORDERS          (MAX_PAGE_ORDER + 1)
#define PAGE_ALLOC_COSTLY_ORDER 3
#define PAGEBLOCK_ORDER         10
#define PAGEBLOCK_NR_PAGES      (1UL << PAGEBLOCK_ORDER)

enum migratetype {
	MIGRATE_UNMOVABLE,
	MIGRATE_MOVABLE,
	MIGRATE_RECLAIMABLE,
	MIGRATE_PCPTYPES, /* the three per-CPU types end here */
	MIGRATE_HIGHATOMIC = MIGRATE_PCPTYPES,
	MIGRATE_CMA,
	MIGRATE_ISOLATE,
	MIGRATE_TYPES
};

/* Pageblock bitmap bits: 0-2 the type, 3 compaction skip, 4 isolated. */
#define PB_MIGRATETYPE_MASK 0x7
#define PB_COMPACT_SKIP     3
#define PB_ISOLATE          4

enum zone_type { ZONE_NORMAL, ZONE_MOVABLE, MAX_NR_ZONES };

enum zone_watermarks { WMARK_MIN, WMARK_LOW, WMARK_HIGH, WMARK_PROMO, NR_WMARK };

/* Zone counters, in their fixed order. */
enum zone_stat_item {
	NR_FREE_PAGES,
	NR_FREE_PAGES_BLOCKS,
	NR_ZONE_INACTIVE_ANON,
	NR_ZONE_ACTIVE_ANON,
	NR_ZONE_INACTIVE_FILE,
	NR_ZONE_ACTIVE_FILE,
	NR_ZONE_UNEVICTABLE,
	NR_ZONE_WRITE_PENDING,
	NR_MLOCK,
	NR_ZSPAGES,
	NR_FREE_CMA_PAGES,
	NR_VM_ZONE_STAT_ITEMS
};

/* Zone flag bits. */
#define ZONE_BOOSTED_WATERMARK 0
#define ZONE_BELOW_HIGH        2

struct free_area {
	list_head free_list[MIGRATE_TYPES];
	unsigned long nr_free;
};

#define PCP_LISTS           12 /* orders 0-3 times the three per-CPU types */
#define PCP_FREE_HIGH_BATCH 0x2

struct per_cpu_pages {
	int count;
	int high;
	int high_min;
	int high_max;
	int batch;
	u8 flags;
	u8 alloc_factor;
	u16 free_count;
	list_head lists[PCP_LISTS];
};

struct pglist_data;

struct zone {
	unsigned long watermark[NR_WMARK];
	unsigned long watermark_boost;
	unsigned long nr_reserved_highatomic;
	unsigned long nr_free_highatomic;
	long lowmem_reserve[MAX_NR_ZONES];
	pglist_data *zone_pgdat;
	per_cpu_pages *per_cpu_pageset;
	void *per_cpu_zonestats;
	int pageset_high_min;
	int pageset_high_max;
	int pageset_batch;
	unsigned long zone_start_pfn;
	unsigned long managed_pages;
	unsigned long spanned_pages;
	unsigned long present_pages;
	const char *name;
	spinlock lock;
	free_area free_area[NR_PAGE_ORDERS] GUARDED_BY(lock);
	unsigned long flags;
	/* Pages freed where the zone lock could not be taken (order in private_word). */
	page *deferred_free;
	u8 *pageblock_flags;
	bool contiguous;
	/*
	 * No other zone has pages in this zone's pageblocks: a free block's
	 * buddy below the pageblock order is then in the same zone, and it has
	 * a record (the map covers whole pageblocks), so freeing tests neither.
	 */
	bool pageblocks_unshared;
	long vm_stat[NR_VM_ZONE_STAT_ITEMS];
};

struct zoneref {
	zone *zone_ptr;
	int zone_idx;
};

/* The populated zones of the node from the highest index down, ended by a null zone. */
struct zone_ref_list {
	zoneref zonerefs[MAX_NR_ZONES + 1];
};

struct pglist_data {
	zone node_zones[MAX_NR_ZONES];
	zone_ref_list node_zonelist;
	int nr_zones;
	page *node_mem_map;
	unsigned long node_start_pfn;
	unsigned long node_spanned_pages;
	unsigned long node_present_pages;
	int node_id;
	unsigned long totalreserve_pages;
	bool reclaim_given_up;
};

static inline unsigned zone_idx(const zone *z)
{
	return unsigned(z - z->zone_pgdat->node_zones);
}

static inline bool zone_populated(const zone *z)
{
	return z->present_pages != 0;
}

static inline unsigned long zone_end_pfn(const zone *z)
{
	return z->zone_start_pfn + z->spanned_pages;
}

static inline bool zone_spans_pfn(const zone *z, unsigned long pfn)
{
	return pfn >= z->zone_start_pfn && pfn < zone_end_pfn(z);
}

static inline unsigned long wmark_pages(const zone *z, int mark)
{
	return z->watermark[mark] + z->watermark_boost;
}

extern "C" {
/* The one node, exported as "contig_page_data". */
extern pglist_data contig_page_data;
extern const char *const migratetype_names[MIGRATE_TYPES];
extern const char *const zone_names[MAX_NR_ZONES];
/* Mobility grouping is off when too few pages serve movable requests. */
extern bool page_group_by_mobility_disabled;
}

#define NODE_DATA(nid) (&contig_page_data)
