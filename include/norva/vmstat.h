/*
 * Memory counters: zone counters and node counters (each also kept as a
 * system-wide total) and event counters, with their names.
 */
#pragma once

#include <asm/irqflags.h>
#include <norva/mmzone.h>
#include <norva/types.h>

enum node_stat_item {
	NS_NR_INACTIVE_ANON,
	NS_NR_ACTIVE_ANON,
	NS_NR_INACTIVE_FILE,
	NS_NR_ACTIVE_FILE,
	NS_NR_UNEVICTABLE,
	NS_NR_SLAB_RECLAIMABLE,
	NS_NR_SLAB_UNRECLAIMABLE,
	NS_NR_ISOLATED_ANON,
	NS_NR_ISOLATED_FILE,
	NS_WORKINGSET_NODES,
	NS_WORKINGSET_REFAULT_ANON,
	NS_WORKINGSET_REFAULT_FILE,
	NS_WORKINGSET_ACTIVATE_ANON,
	NS_WORKINGSET_ACTIVATE_FILE,
	NS_WORKINGSET_RESTORE_ANON,
	NS_WORKINGSET_RESTORE_FILE,
	NS_WORKINGSET_NODERECLAIM,
	NS_NR_ANON_PAGES,
	NS_NR_MAPPED,
	NS_NR_FILE_PAGES,
	NS_NR_DIRTY,
	NS_NR_WRITEBACK,
	NS_NR_SHMEM,
	NS_NR_SHMEM_HUGEPAGES,
	NS_NR_SHMEM_PMDMAPPED,
	NS_NR_FILE_HUGEPAGES,
	NS_NR_FILE_PMDMAPPED,
	NS_NR_ANON_TRANSPARENT_HUGEPAGES,
	NS_NR_VMSCAN_WRITE,
	NS_NR_VMSCAN_IMMEDIATE_RECLAIM,
	NS_NR_DIRTIED,
	NS_NR_WRITTEN,
	NS_NR_THROTTLED_WRITTEN,
	NS_NR_KERNEL_MISC_RECLAIMABLE,
	NS_NR_FOLL_PIN_ACQUIRED,
	NS_NR_FOLL_PIN_RELEASED,
	NS_NR_VMALLOC,
	NS_NR_KERNEL_STACK,
	NS_NR_PAGE_TABLE_PAGES,
	NS_NR_SEC_PAGE_TABLE_PAGES,
	NS_NR_SWAPCACHED,
	NS_PGDEMOTE_KSWAPD,
	NS_PGDEMOTE_DIRECT,
	NS_PGDEMOTE_KHUGEPAGED,
	NS_PGDEMOTE_PROACTIVE,
	NS_PGSTEAL_KSWAPD,
	NS_PGSTEAL_DIRECT,
	NS_PGSTEAL_KHUGEPAGED,
	NS_PGSTEAL_PROACTIVE,
	NS_PGSTEAL_ANON,
	NS_PGSTEAL_FILE,
	NS_PGSCAN_KSWAPD,
	NS_PGSCAN_DIRECT,
	NS_PGSCAN_KHUGEPAGED,
	NS_PGSCAN_PROACTIVE,
	NS_PGSCAN_ANON,
	NS_PGSCAN_FILE,
	NS_PGROTATE_ANON,
	NS_PGROTATE_FILE,
	NS_PGREFILL,
	NS_NR_BALLOON_PAGES,
	NS_NR_KERNEL_FILE_PAGES,
	NS_NR_GPU_ACTIVE,
	NS_NR_GPU_RECLAIM,
	NR_VM_NODE_STAT_ITEMS
};

enum vm_event_item {
	VE_PGPGIN,
	VE_PGPGOUT,
	VE_PSWPIN,
	VE_PSWPOUT,
	VE_PGALLOC_NORMAL,
	VE_PGALLOC_MOVABLE,
	VE_ALLOCSTALL_NORMAL,
	VE_ALLOCSTALL_MOVABLE,
	VE_PGSKIP_NORMAL,
	VE_PGSKIP_MOVABLE,
	VE_PGFREE,
	VE_PGACTIVATE,
	VE_PGDEACTIVATE,
	VE_PGLAZYFREE,
	VE_PGFAULT,
	VE_PGMAJFAULT,
	VE_PGLAZYFREED,
	VE_PGREUSE,
	VE_PGSCAN_DIRECT_THROTTLE,
	VE_PGINODESTEAL,
	VE_SLABS_SCANNED,
	VE_KSWAPD_INODESTEAL,
	VE_KSWAPD_LOW_WMARK_HIT_QUICKLY,
	VE_KSWAPD_HIGH_WMARK_HIT_QUICKLY,
	VE_PAGEOUTRUN,
	VE_PGROTATED,
	VE_DROP_PAGECACHE,
	VE_DROP_SLAB,
	VE_OOM_KILL,
	VE_PGMIGRATE_SUCCESS,
	VE_PGMIGRATE_FAIL,
	VE_THP_MIGRATION_SUCCESS,
	VE_THP_MIGRATION_FAIL,
	VE_THP_MIGRATION_SPLIT,
	VE_COMPACT_MIGRATE_SCANNED,
	VE_COMPACT_FREE_SCANNED,
	VE_COMPACT_ISOLATED,
	VE_COMPACT_STALL,
	VE_COMPACT_FAIL,
	VE_COMPACT_SUCCESS,
	VE_COMPACT_DAEMON_WAKE,
	VE_COMPACT_DAEMON_MIGRATE_SCANNED,
	VE_COMPACT_DAEMON_FREE_SCANNED,
	VE_CMA_ALLOC_SUCCESS,
	VE_CMA_ALLOC_FAIL,
	VE_UNEVICTABLE_PGS_CULLED,
	VE_UNEVICTABLE_PGS_SCANNED,
	VE_UNEVICTABLE_PGS_RESCUED,
	VE_UNEVICTABLE_PGS_MLOCKED,
	VE_UNEVICTABLE_PGS_MUNLOCKED,
	VE_UNEVICTABLE_PGS_CLEARED,
	VE_UNEVICTABLE_PGS_STRANDED,
	VE_SWAP_RA,
	VE_SWAP_RA_HIT,
	VE_SWPIN_ZERO,
	VE_SWPOUT_ZERO,
	VE_ZSWPIN,
	VE_ZSWPOUT,
	VE_ZSWPWB,
	VE_NRSWPIN,
	VE_NRSWPOUT,
	NR_VM_EVENT_ITEMS
};

/* zone counters, node counters, two dirty thresholds, two memory-map counters, events */
#define NR_VMSTAT_ITEMS \
	(int(NR_VM_ZONE_STAT_ITEMS) + int(NR_VM_NODE_STAT_ITEMS) + 2 + 2 + int(NR_VM_EVENT_ITEMS))
static_assert(NR_VMSTAT_ITEMS == 140);

extern "C" {
extern long vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
extern long vm_node_stat[NR_VM_NODE_STAT_ITEMS];
extern long node_stat[NR_VM_NODE_STAT_ITEMS]; /* the one node's */
extern unsigned long vm_event_states[NR_VM_EVENT_ITEMS];
extern unsigned long nr_memmap_pages, nr_memmap_boot_pages;
extern const char *const vmstat_text[NR_VMSTAT_ITEMS];

/* Byte deltas for the two slab counters, pages otherwise. */
void node_stat_add(pglist_data *node, enum node_stat_item item, long delta);
void vm_events_snapshot(unsigned long *buffer);
void memmap_boot_count_add(long count);
/* Back to all zeroes (tests and start-up). */
void vmstat_reset(void);

int zone_extfrag_percent(zone *z, unsigned order);
int zone_fragmentation_index(zone *z, unsigned order);
unsigned long mem_available_estimate(void);

struct sysinfo_memory {
	unsigned long totalram, sharedram, freeram, bufferram, totalhigh, freehigh;
	unsigned mem_unit;
};
void mm_fill_sysinfo(sysinfo_memory *info);

struct seq_file;
struct seq_iterator_ops;
/* The text of /proc/vmstat, buddyinfo, pagetypeinfo and zoneinfo. */
extern const seq_iterator_ops vmstat_seq_ops, buddyinfo_seq_ops, pagetypeinfo_seq_ops,
    zoneinfo_seq_ops;
/* Start-up of the init thread: the files "buddyinfo" and "pagetypeinfo". */
void vmstat_boot_init(void);
/* One zone's free-list counts per type and order ("pagetypeinfo"). */
void zone_pagetype_counts_show(seq_file *m, zone *z);

struct nodemask;
/* Filter bit 0: skip nodes outside the node mask. */
#define SHOW_MEM_FILTER_NODES 0x1
void mm_show_memory_state(unsigned filter, nodemask *nodes, int highest_zone_idx);
}

static inline long zone_page_state(const zone *z, enum zone_stat_item item)
{
	long v = z->vm_stat[item];
	return v < 0 ? 0 : v;
}

static inline long global_zone_page_state(enum zone_stat_item item)
{
	long v = vm_zone_stat[item];
	return v < 0 ? 0 : v;
}

static inline long global_node_page_state(enum node_stat_item item)
{
	long v = vm_node_stat[item];
	return v < 0 ? 0 : v;
}

/* Adds to a zone counter and its system-wide total (atomic adds: interrupts count too). */
static inline void zone_stat_add(zone *z, enum zone_stat_item item, long delta)
{
	__atomic_fetch_add(&z->vm_stat[item], delta, __ATOMIC_RELAXED);
	__atomic_fetch_add(&vm_zone_stat[item], delta, __ATOMIC_RELAXED);
}

/* Adds to an event counter with external interrupts off around the add. */
static inline void vm_event_count(enum vm_event_item item, unsigned long count)
{
	unsigned long flags = arch_local_irq_save();
	vm_event_states[item] += count;
	arch_local_irq_restore(flags);
}
