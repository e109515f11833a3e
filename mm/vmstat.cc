/*
 * Memory counters and reports: zone, node and event counters with their
 * names, the fragmentation measures, the sysinfo totals, the available-
 * memory estimate and the "Mem-Info" report. One processor: every update
 * goes straight to the counter and its system-wide total.
 */
#include <asm/irqflags.h>
#include <norva/kernel.h>
#include <norva/bug.h>
#include <norva/printk.h>
#include <norva/string.h>
#include <norva/swap_area.h>
#include <norva/vmstat.h>

#include "internal.h"

extern "C" {

// Keeps the counters in global arrays and derives measures and reports from them. Updates add to
// the arrays in place; the available-memory estimate, the sysinfo totals and the console report
// then read them through the global_* accessors, while the fragmentation measures work from the
// free-block counts that summarise collects from one zone. No lock spans a whole report, so
// figures printed together can come from slightly different moments. Counters are kept in pages or
// events, and kb converts page counts only when they are printed.
long vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
long vm_node_stat[NR_VM_NODE_STAT_ITEMS];
// Receives the same deltas as vm_node_stat, since there is one node. The two arrays must move
// together: zoneinfo prints this one and /proc/vmstat prints the other.
long node_stat[NR_VM_NODE_STAT_ITEMS];
unsigned long vm_event_states[NR_VM_EVENT_ITEMS];
unsigned long nr_memmap_pages, nr_memmap_boot_pages;

// The position is the key: zone items come first, then node items, the two dirty limits, the two
// memmap counts and the events. vmstat_show fills its values in this same order, and zoneinfo_zone
// finds node names at NR_VM_ZONE_STAT_ITEMS + i. A counter added to an enum needs its name at the
// matching place here; too few names would leave null pointers at the end of the table, and two
// swapped names would mislabel values without any error.
const char *const vmstat_text[NR_VMSTAT_ITEMS] = {
    "nr_free_pages",
    "nr_free_pages_blocks",
    "nr_zone_inactive_anon",
    "nr_zone_active_anon",
    "nr_zone_inactive_file",
    "nr_zone_active_file",
    "nr_zone_unevictable",
    "nr_zone_write_pending",
    "nr_mlock",
    "nr_zspages",
    "nr_free_cma",
    "nr_inactive_anon",
    "nr_active_anon",
    "nr_inactive_file",
    "nr_active_file",
    "nr_unevictable",
    "nr_slab_reclaimable",
    "nr_slab_unreclaimable",
    "nr_isolated_anon",
    "nr_isolated_file",
    "workingset_nodes",
    "workingset_refault_anon",
    "workingset_refault_file",
    "workingset_activate_anon",
    "workingset_activate_file",
    "workingset_restore_anon",
    "workingset_restore_file",
    "workingset_nodereclaim",
    "nr_anon_pages",
    "nr_mapped",
    "nr_file_pages",
    "nr_dirty",
    "nr_writeback",
    "nr_shmem",
    "nr_shmem_hugepages",
    "nr_shmem_pmdmapped",
    "nr_file_hugepages",
    "nr_file_pmdmapped",
    "nr_anon_transparent_hugepages",
    "nr_vmscan_write",
    "nr_vmscan_immediate_reclaim",
    "nr_dirtied",
    "nr_written",
    "nr_throttled_written",
    "nr_kernel_misc_reclaimable",
    "nr_foll_pin_acquired",
    "nr_foll_pin_released",
    "nr_vmalloc",
    "nr_kernel_stack",
    "nr_page_table_pages",
    "nr_sec_page_table_pages",
    "nr_swapcached",
    "pgdemote_kswapd",
    "pgdemote_direct",
    "pgdemote_khugepaged",
    "pgdemote_proactive",
    "pgsteal_kswapd",
    "pgsteal_direct",
    "pgsteal_khugepaged",
    "pgsteal_proactive",
    "pgsteal_anon",
    "pgsteal_file",
    "pgscan_kswapd",
    "pgscan_direct",
    "pgscan_khugepaged",
    "pgscan_proactive",
    "pgscan_anon",
    "pgscan_file",
    "pgrotate_anon",
    "pgrotate_file",
    "pgrefill",
    "nr_balloon_pages",
    "nr_kernel_file_pages",
    "nr_gpu_active",
    "nr_gpu_reclaim",
    "nr_dirty_threshold",
    "nr_dirty_background_threshold",
    "nr_memmap_pages",
    "nr_memmap_boot_pages",
    "pgpgin",
    "pgpgout",
    "pswpin",
    "pswpout",
    "pgalloc_normal",
    "pgalloc_movable",
    "allocstall_normal",
    "allocstall_movable",
    "pgskip_normal",
    "pgskip_movable",
    "pgfree",
    "pgactivate",
    "pgdeactivate",
    "pglazyfree",
    "pgfault",
    "pgmajfault",
    "pglazyfreed",
    "pgreuse",
    "pgscan_direct_throttle",
    "pginodesteal",
    "slabs_scanned",
    "kswapd_inodesteal",
    "kswapd_low_wmark_hit_quickly",
    "kswapd_high_wmark_hit_quickly",
    "pageoutrun",
    "pgrotated",
    "drop_pagecache",
    "drop_slab",
    "oom_kill",
    "pgmigrate_success",
    "pgmigrate_fail",
    "thp_migration_success",
    "thp_migration_fail",
    "thp_migration_split",
    "compact_migrate_scanned",
    "compact_free_scanned",
    "compact_isolated",
    "compact_stall",
    "compact_fail",
    "compact_success",
    "compact_daemon_wake",
    "compact_daemon_migrate_scanned",
    "compact_daemon_free_scanned",
    "cma_alloc_success",
    "cma_alloc_fail",
    "unevictable_pgs_culled",
    "unevictable_pgs_scanned",
    "unevictable_pgs_rescued",
    "unevictable_pgs_mlocked",
    "unevictable_pgs_munlocked",
    "unevictable_pgs_cleared",
    "unevictable_pgs_stranded",
    "swap_ra",
    "swap_ra_hit",
    "swpin_zero",
    "swpout_zero",
    "zswpin",
    "zswpout",
    "zswpwb",
    "nrswpin",
    "nrswpout",
};

// Both additions are relaxed atomics: each counter stays exact, but a reader may see one array
// updated before the other.
void node_stat_add(pglist_data *node, enum node_stat_item item, long delta)
{
	(void)node; /* one node */
	// Deltas for the two slab items arrive in bytes while the counters hold pages. With 4096-byte
	// pages a delta of 8192 becomes 2, and -8192 becomes -2. Deltas for the other items are
	// already in their counter's unit.
	if (item == NS_NR_SLAB_RECLAIMABLE || item == NS_NR_SLAB_UNRECLAIMABLE)
		delta >>= PAGE_SHIFT;
	__atomic_fetch_add(&node_stat[item], delta, __ATOMIC_RELAXED);
	__atomic_fetch_add(&vm_node_stat[item], delta, __ATOMIC_RELAXED);
}

// The buffer must have room for NR_VM_EVENT_ITEMS words, as the whole array is copied with no
// length check. Events counted during the copy may or may not be included.
void vm_events_snapshot(unsigned long *buffer)
{
	KLIBC(memcpy)(buffer, vm_event_states, sizeof(vm_event_states));
}

void memmap_boot_count_add(long count)
{
	// A negative count subtracts: converted to unsigned it wraps, and the sum wraps back, so 10
	// plus -3 gives 7. The total must not be taken below zero.
	nr_memmap_boot_pages += count;
}

// Clears the system-wide and node arrays only. The vm_stat array inside each zone is not touched,
// so a caller wanting those at zero has to clear them separately.
void vmstat_reset(void)
{
	KLIBC(memset)(vm_zone_stat, 0, sizeof(vm_zone_stat));
	KLIBC(memset)(vm_node_stat, 0, sizeof(vm_node_stat));
	KLIBC(memset)(node_stat, 0, sizeof(node_stat));
	KLIBC(memset)(vm_event_states, 0, sizeof(vm_event_states));
	nr_memmap_pages = nr_memmap_boot_pages = 0;
}

} // extern "C"

namespace
{

// suitable is counted in blocks of the requested order, not in pages; free_pages is in pages, and
// free_blocks_total counts free blocks of whatever size.
struct free_summary {
	unsigned long free_blocks_total, free_pages, suitable;
};

free_summary summarise(zone *z, unsigned order) NO_THREAD_SAFETY_ANALYSIS
{
	/* Counts read without the lock: a snapshot is all the measures need. */
	free_summary s = {0, 0, 0};
	for (unsigned k = 0; k < NR_PAGE_ORDERS; k++) {
		unsigned long n = z->free_area[k].nr_free;
		s.free_blocks_total += n;
		s.free_pages += n << k;
		// A larger block counts as the number of requested blocks it splits into: for order 2, one
		// free block of order 4 adds 1 << 2 = 4. Smaller blocks add nothing, even when neighbours
		// could merge.
		if (k >= order)
			s.suitable += n << (k - order);
	}
	return s;
}

unsigned long kb(unsigned long pages)
{
	// With 4096-byte pages the shift is 2, so 3 pages give 12 kB.
	return pages << (PAGE_SHIFT - 10);
}

} // namespace

extern "C" {

// The share of free memory, in percent, lying in blocks too small for the order. A zone with no
// free pages gives 0, which also avoids dividing by zero.
int zone_extfrag_percent(zone *z, unsigned order)
{
	free_summary s = summarise(z, order);
	if (!s.free_pages)
		return 0;
	// Example for order 2 with four single pages and one order-2 block free: free_pages is 8 and
	// suitable is 1, so (8 - 4) * 100 / 8 = 50.
	return int((s.free_pages - (s.suitable << order)) * 100 / s.free_pages);
}

// Tells why a request of this order would fail: values near 1000 point to fragmentation, values
// near 0 or below to a lack of memory. An order out of range or a zone without free blocks gives
// 0.
int zone_fragmentation_index(zone *z, unsigned order)
{
	if (WARN_ON_ONCE(order > MAX_PAGE_ORDER))
		return 0;
	free_summary s = summarise(z, order);
	if (!s.free_blocks_total)
		return 0;
	// A large enough block is already free, so there is no failure to explain; -1000 marks that
	// case.
	if (s.suitable)
		return -1000;
	// Scaled by 1000 to keep three decimals in integer arithmetic, and 64 bits wide so the
	// multiplication has room. For order 3 with ten single pages free: 1000 + 10 * 1000 / 8 =
	// 2250, divided by 10 blocks is 225, and the index is 775.
	u64 pages_per_block = u64(1) << order;
	return int(1000 - s64(1000 + u64(s.free_pages) * 1000 / pages_per_block) /
			      s64(s.free_blocks_total));
}

// Estimates how many pages new work could use without swapping: free pages above the reserves,
// plus the part of the file cache and reclaimable kernel memory that can be given up.
unsigned long mem_available_estimate(void)
{
	unsigned long low = 0;
	for_each_zone(z) low += wmark_pages(z, WMARK_LOW);
	// Signed on purpose: the reserves can exceed the free pages, and the shortfall must reduce
	// what is added below. The clamp to 0 waits until the return.
	long available = global_zone_page_state(NR_FREE_PAGES) - long(totalreserve_pages);
	long file =
	    global_node_page_state(NS_NR_ACTIVE_FILE) + global_node_page_state(NS_NR_INACTIVE_FILE);
	// Part of the cache is held back, either half of it or the sum of the low watermarks,
	// whichever is less. With low at 200, a cache of 1000 pages adds 800 and one of 300 adds 150.
	available += file - min(file / 2, long(low));
	long reclaimable = global_node_page_state(NS_NR_SLAB_RECLAIMABLE) +
			   global_node_page_state(NS_NR_KERNEL_MISC_RECLAIMABLE);
	available += reclaimable - min(reclaimable / 2, long(low));
	return available < 0 ? 0 : unsigned(available);
}

// Amounts are in units of mem_unit, here whole pages, so a reader multiplies by it to get bytes.
// Swap totals are not filled in here.
void mm_fill_sysinfo(sysinfo_memory *info)
{
	info->totalram = ram_pages_total;
	info->sharedram = unsigned(global_node_page_state(NS_NR_SHMEM));
	info->freeram = unsigned(global_zone_page_state(NR_FREE_PAGES));
	info->bufferram = 0; /* block-device caches come with the block layer */
	info->totalhigh = info->freehigh = 0;
	info->mem_unit = PAGE_SIZE;
}

// Prints the totals in pages, the node in kB, each selected zone, then each zone's free blocks by
// order. highest_zone_idx limits only the two per-zone loops; the closing totals cover all zones.
void mm_show_memory_state(unsigned filter, nodemask *nodes, int highest_zone_idx)
{
	(void)filter;
	(void)nodes; /* one node: it is always shown */
	auto g = [](enum node_stat_item i) { return (unsigned long)global_node_page_state(i); };
	unsigned long free_pcp = 0;
	// A zone may have no page set yet, so the pointer is tested before its count is read.
	for_each_zone(z) if (z->per_cpu_pageset) free_pcp += unsigned(z->per_cpu_pageset->count);
	_printk(KERN_DEFAULT "Mem-Info:\n");
	_printk(KERN_DEFAULT
		"active_anon:%lu inactive_anon:%lu isolated_anon:%lu\n active_file:%lu "
		"inactive_file:%lu isolated_file:%lu\n unevictable:%lu dirty:%lu writeback:%lu\n "
		"slab_reclaimable:%lu slab_unreclaimable:%lu\n mapped:%lu shmem:%lu "
		"pagetables:%lu\n sec_pagetables:%lu bounce:%lu\n kernel_misc_reclaimable:%lu\n "
		"free:%lu free_pcp:%lu free_cma:%lu\n",
		g(NS_NR_ACTIVE_ANON), g(NS_NR_INACTIVE_ANON), g(NS_NR_ISOLATED_ANON),
		g(NS_NR_ACTIVE_FILE), g(NS_NR_INACTIVE_FILE), g(NS_NR_ISOLATED_FILE),
		g(NS_NR_UNEVICTABLE), g(NS_NR_DIRTY), g(NS_NR_WRITEBACK), g(NS_NR_SLAB_RECLAIMABLE),
		g(NS_NR_SLAB_UNRECLAIMABLE), g(NS_NR_MAPPED), g(NS_NR_SHMEM),
		g(NS_NR_PAGE_TABLE_PAGES), g(NS_NR_SEC_PAGE_TABLE_PAGES), 0UL,
		g(NS_NR_KERNEL_MISC_RECLAIMABLE),
		(unsigned long)global_zone_page_state(NR_FREE_PAGES), free_pcp,
		(unsigned long)global_zone_page_state(NR_FREE_CMA_PAGES));
	_printk(KERN_DEFAULT
		"Node %d active_anon:%lukB inactive_anon:%lukB active_file:%lukB "
		"inactive_file:%lukB unevictable:%lukB isolated(anon):%lukB isolated(file):%lukB "
		"mapped:%lukB dirty:%lukB writeback:%lukB shmem:%lukB kernel_stack:%lukB "
		"pagetables:%lukB sec_pagetables:%lukB all_unreclaimable? %s Balloon:%lukB "
		"gpu_active:%lukB gpu_reclaim:%lukB\n",
		0, kb(g(NS_NR_ACTIVE_ANON)), kb(g(NS_NR_INACTIVE_ANON)), kb(g(NS_NR_ACTIVE_FILE)),
		kb(g(NS_NR_INACTIVE_FILE)), kb(g(NS_NR_UNEVICTABLE)), kb(g(NS_NR_ISOLATED_ANON)),
		kb(g(NS_NR_ISOLATED_FILE)), kb(g(NS_NR_MAPPED)), kb(g(NS_NR_DIRTY)),
		kb(g(NS_NR_WRITEBACK)), kb(g(NS_NR_SHMEM)), kb(g(NS_NR_KERNEL_STACK)),
		kb(g(NS_NR_PAGE_TABLE_PAGES)), kb(g(NS_NR_SEC_PAGE_TABLE_PAGES)),
		contig_page_data.reclaim_given_up ? "yes" : "no", kb(g(NS_NR_BALLOON_PAGES)),
		kb(g(NS_NR_GPU_ACTIVE)), kb(g(NS_NR_GPU_RECLAIM)));
	for_each_zone(z)
	{
		// The index is compared as a signed number, so a limit of -1 skips every zone instead of
		// turning into a huge unsigned value.
		if (!zone_populated(z) || int(zone_idx(z)) > highest_zone_idx)
			continue;
		auto zs = [z](enum zone_stat_item i) {
			return kb(unsigned(zone_page_state(z, i)));
		};
		// Printed as both free_pcp and local_pcp below: with one processor the two are the same
		// number.
		unsigned long pcp = z->per_cpu_pageset ? unsigned(z->per_cpu_pageset->count) : 0;
		_printk(
		    KERN_CONT
		    "%s free:%lukB boost:%lukB min:%lukB low:%lukB high:%lukB "
		    "reserved_highatomic:%lukB free_highatomic:%lukB active_anon:%lukB "
		    "inactive_anon:%lukB active_file:%lukB inactive_file:%lukB "
		    "unevictable:%lukB writepending:%lukB zspages:%lukB present:%lukB "
		    "managed:%lukB mlocked:%lukB bounce:%lukB free_pcp:%lukB local_pcp:%lukB "
		    "free_cma:%lukB\n",
		    z->name, zs(NR_FREE_PAGES), kb(z->watermark_boost), kb(z->watermark[WMARK_MIN]),
		    kb(z->watermark[WMARK_LOW]), kb(z->watermark[WMARK_HIGH]),
		    kb(z->nr_reserved_highatomic), kb(z->nr_free_highatomic),
		    zs(NR_ZONE_ACTIVE_ANON), zs(NR_ZONE_INACTIVE_ANON), zs(NR_ZONE_ACTIVE_FILE),
		    zs(NR_ZONE_INACTIVE_FILE), zs(NR_ZONE_UNEVICTABLE), zs(NR_ZONE_WRITE_PENDING),
		    zs(NR_ZSPAGES), kb(z->present_pages), kb(z->managed_pages), zs(NR_MLOCK), 0UL,
		    kb(pcp), kb(pcp), zs(NR_FREE_CMA_PAGES));
		_printk(KERN_DEFAULT "lowmem_reserve[]:");
		for (long r : z->lowmem_reserve)
			_printk(KERN_CONT " %ld", r);
		_printk(KERN_CONT "\n");
	}
	for_each_zone(z)
	{
		if (!zone_populated(z) || int(zone_idx(z)) > highest_zone_idx)
			continue;
		unsigned long nr[NR_PAGE_ORDERS];
		// One letter per migrate type plus the terminating zero, enough even when every type has
		// free blocks.
		char types[NR_PAGE_ORDERS][MIGRATE_TYPES + 1];
		unsigned long total = 0;
		{
			// The lock covers only the copy into the local arrays. Printing happens after it is
			// released, so slow console output does not hold up the allocator.
			zone_lock_guard guard(z);
			for (unsigned o = 0; o < NR_PAGE_ORDERS; o++) {
				free_area *area = &z->free_area[o];
				nr[o] = area->nr_free;
				total += nr[o] << o;
				// Letters are packed without gaps: if only types 0 and 2 have free blocks, the
				// string is "UE". The letters must stay in migrate type order.
				unsigned k = 0;
				for (int mt = 0; mt < MIGRATE_TYPES; mt++)
					if (!list_empty(&area->free_list[mt]))
						types[o][k++] = "UMEHCI"[mt];
				types[o][k] = 0;
			}
		}
		_printk(KERN_DEFAULT "%s: ", z->name);
		for (unsigned o = 0; o < NR_PAGE_ORDERS; o++) {
			// Three free blocks of order 2 print as "3*16kB" with 4096-byte pages and add 12
			// pages, or 48kB, to the zone's total.
			_printk(KERN_CONT "%lu*%lukB ", nr[o], kb(1UL << o));
			if (nr[o])
				_printk(KERN_CONT "(%s) ", types[o]);
		}
		_printk(KERN_CONT "= %lukB\n", kb(total));
	}
	unsigned long present = 0, reserved = 0;
	for_each_zone(z)
	{
		present += z->present_pages;
		// Pages that exist but were never handed to the page allocator.
		reserved += z->present_pages - z->managed_pages;
	}
	_printk(KERN_DEFAULT "%lu total pagecache pages\n", g(NS_NR_FILE_PAGES));
	swap_show_info();
	_printk(KERN_DEFAULT "%lu pages RAM\n", present);
	_printk(KERN_DEFAULT "%lu pages HighMem/MovableOnly\n", 0UL);
	_printk(KERN_DEFAULT "%lu pages reserved\n", reserved);
	_printk(KERN_DEFAULT "%lu pages cma reserved\n", cma_pages_total);
}

} // extern "C"
