/*
 * The text of /proc/vmstat, buddyinfo, pagetypeinfo and zoneinfo, as
 * sequential-file iterators over the one node; the memory statistics' own
 * start-up step registers buddyinfo and pagetypeinfo.
 */
#include <norva/kernel.h>
#include <norva/proc_fs.h>
#include <norva/seq_file.h>
#include <norva/string.h>
#include <norva/vmstat.h>
#include <norva/writeback.h>

#include "internal.h"

namespace
{

// Produces four text reports on memory state. Each runs through the same one-record iterator, so a
// single show call writes the whole text and ignores the record it is handed. The show functions
// walk the zones themselves and read counters in place; names come from vmstat_text, whose order
// the code here must follow. Locking differs by report: buddyinfo takes none, zoneinfo holds a
// zone's lock while printing it, and pagetypeinfo takes it anew for each free list it counts.
constexpr unsigned long PAGETYPE_COUNT_MAX = 100000;

/* The node iterators: one record, the node itself. */
void *node_start(seq_file *, loff_t *pos)
{
	// The address only has to be non-null to say that a record exists. Any position past 0 ends
	// the sequence.
	return *pos == 0 ? &contig_page_data : nullptr;
}

void *node_next(seq_file *, void *, loff_t *pos)
{
	// The position must move even though there is no next record; otherwise the next start would
	// find 0 again and repeat the text.
	++*pos;
	return nullptr;
}

// Nothing to release, because node_start takes no lock or reference.
void node_stop(seq_file *, void *) {}

void buddyinfo_zone(seq_file *m, zone *z) NO_THREAD_SAFETY_ANALYSIS
{
	/* Without the zone lock: a snapshot of the counts. */
	seq_printf(m, "Node %d, zone %8s ", 0, z->name);
	// These are numbers of free blocks, not pages: a 3 in the order-2 column stands for 12 pages.
	for (unsigned o = 0; o < NR_PAGE_ORDERS; o++)
		seq_printf(m, "%6lu ", z->free_area[o].nr_free);
	seq_putc(m, '\n');
}

int buddyinfo_show(seq_file *m, void *)
{
	for_each_zone(z) if (zone_populated(z)) buddyinfo_zone(m, z);
	return 0;
}

// Walks the zone block by block and tests one page in each. The caller repeats the walk for every
// migrate type.
unsigned long pageblocks_of_type(zone *z, int mt)
{
	unsigned long n = 0;
	// Rounds down to a block boundary, as the zone may start inside a block. With 512-page blocks
	// and a start at 700, base is 512; the first pass then tests page 700, the next page 1024.
	unsigned long base = z->zone_start_pfn & ~(PAGEBLOCK_NR_PAGES - 1);
	for (unsigned long pfn = base; pfn < zone_end_pfn(z); pfn += PAGEBLOCK_NR_PAGES) {
		unsigned long valid = max(pfn, z->zone_start_pfn);
		// The record check comes first, since a hole in the zone has no page record to look at.
		if (pfn_has_record(valid) &&
		    pageblock_migratetype_get(pfn_to_page(valid), valid) == mt)
			n++;
	}
	return n;
}

int pagetypeinfo_show(seq_file *m, void *)
{
	seq_printf(m, "Page block order: %d\n", PAGEBLOCK_ORDER);
	seq_printf(m, "Pages per block:  %lu\n", PAGEBLOCK_NR_PAGES);
	seq_putc(m, '\n');
	// 43 characters and a space match the width of the "Node, zone, type" prefix that
	// zone_pagetype_counts_show prints, so the order numbers stand above their columns.
	seq_printf(m, "%-43s ", "Free pages count per migrate type at order");
	for (int o = 0; o < NR_PAGE_ORDERS; o++)
		seq_printf(m, "%6d ", o);
	seq_putc(m, '\n');
	for_each_zone(z) if (zone_populated(z)) zone_pagetype_counts_show(m, z);
	seq_printf(m, "\n%-23s", "Number of blocks type ");
	for (const char *name : migratetype_names)
		seq_printf(m, "%12s ", name);
	seq_putc(m, '\n');
	for_each_zone(z)
	{
		if (!zone_populated(z))
			continue;
		seq_printf(m, "Node %d, zone %8s ", 0, z->name);
		for (int mt = 0; mt < MIGRATE_TYPES; mt++)
			seq_printf(m, "%12lu ", pageblocks_of_type(z, mt));
		seq_putc(m, '\n');
	}
	return 0;
}

int vmstat_show(seq_file *m, void *)
{
	// Filled section by section in the order of vmstat_text; the sections together must come to
	// exactly NR_VMSTAT_ITEMS.
	unsigned long values[NR_VMSTAT_ITEMS];
	unsigned k = 0;
	for (long v : vm_zone_stat)
		values[k++] = (unsigned long)v;
	for (long v : vm_node_stat)
		values[k++] = (unsigned long)v;
	unsigned long background, dirty;
	dirty_global_limits(&background, &dirty);
	// The dirty limit goes before the background limit, the reverse of the call's argument order,
	// because the names are in that order.
	values[k++] = dirty;
	values[k++] = background;
	values[k++] = nr_memmap_pages;
	values[k++] = nr_memmap_boot_pages;
	// k is not advanced here: it stays the base of the event section, so the two lines below can
	// index it by event number.
	vm_events_snapshot(&values[k]);
	// Halved in the copy only, so the live counter keeps its own unit; a count of 10 is shown as
	// 5.
	values[k + VE_PGPGIN] /= 2;
	values[k + VE_PGPGOUT] /= 2;
	for (unsigned i = 0; i < NR_VMSTAT_ITEMS; i++)
		seq_printf(m, "%s %lu\n", vmstat_text[i], values[i]);
	seq_puts(m, "nr_unstable 0\n");
	return 0;
}

// node_shown is shared across the zones of one report, so the node's counters appear once, under
// the first populated zone.
void zoneinfo_zone(seq_file *m, zone *z, bool *node_shown)
{
	zone_lock_guard guard(z);
	seq_printf(m, "Node %d, zone %8s", 0, z->name);
	if (zone_populated(z) && !*node_shown) {
		*node_shown = true;
		seq_puts(m, "\n  per-node stats");
		for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
			seq_printf(m, "\n      %-12s %lu", vmstat_text[NR_VM_ZONE_STAT_ITEMS + i],
				   (unsigned long)node_stat[i]);
	}
	seq_printf(m,
		   "\n  pages free     %lu\n        boost    %lu\n        min      %lu\n        "
		   "low      %lu\n        high     %lu\n        promo    %lu\n        spanned  "
		   "%lu\n        present  %lu\n        managed  %lu\n        cma      %lu",
		   (unsigned long)zone_page_state(z, NR_FREE_PAGES), z->watermark_boost,
		   wmark_pages(z, WMARK_MIN), wmark_pages(z, WMARK_LOW), wmark_pages(z, WMARK_HIGH),
		   wmark_pages(z, WMARK_PROMO), z->spanned_pages, z->present_pages,
		   z->managed_pages, 0UL);
	seq_printf(m, "\n        protection: (%ld", z->lowmem_reserve[0]);
	for (int i = 1; i < MAX_NR_ZONES; i++)
		seq_printf(m, ", %ld", z->lowmem_reserve[i]);
	seq_putc(m, ')');
	// A zone with no managed pages ends after its watermarks and protection values.
	if (z->managed_pages) {
		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
			seq_printf(m, "\n      %-12s %lu", vmstat_text[i],
				   (unsigned long)z->vm_stat[i]);
		seq_puts(m, "\n  pagesets");
		per_cpu_pages *pcp = z->per_cpu_pageset;
		// Stands in for a missing page set so that the same print shows zeros. It is declared
		// outside the if because pcp may point to it until the print is done.
		per_cpu_pages none = {};
		if (!pcp)
			pcp = &none;
		seq_printf(m,
			   "\n    cpu: %i\n              count:    %i\n              high:     "
			   "%i\n              batch:    %i\n              high_min: %i\n    "
			   "          high_max: %i",
			   0, pcp->count, pcp->high, pcp->batch, pcp->high_min, pcp->high_max);
		seq_printf(m,
			   "\n  node_unreclaimable:  %u\n  start_pfn:           %lu\n  "
			   "reserved_highatomic: %lu\n  free_highatomic:     %lu",
			   unsigned(contig_page_data.reclaim_given_up), z->zone_start_pfn,
			   z->nr_reserved_highatomic, z->nr_free_highatomic);
	}
	seq_putc(m, '\n');
}

int zoneinfo_show(seq_file *m, void *)
{
	bool node_shown = false;
	for_each_zone(z) zoneinfo_zone(m, z, &node_shown);
	return 0;
}

} // namespace

extern "C" {

// Counts by walking each list, since nr_free does not separate the types.
void zone_pagetype_counts_show(seq_file *m, zone *z)
{
	for (int mt = 0; mt < MIGRATE_TYPES; mt++) {
		seq_printf(m, "Node %4d, zone %8s, type %12s ", 0, z->name, migratetype_names[mt]);
		for (unsigned o = 0; o < NR_PAGE_ORDERS; o++) {
			unsigned long n = 0;
			bool overflow = false;
			{
				/* The lock is dropped and retaken between orders. */
				zone_lock_guard guard(z);
				list_head *pos;
				list_for_each(pos, &z->free_area[o].free_list[mt])
				{
					// Limits how long the lock is held for a long list. The walk stops at the
					// 100000th entry, shown as ">100000".
					if (++n >= PAGETYPE_COUNT_MAX) {
						overflow = true;
						break;
					}
				}
			}
			seq_printf(m, "%s%6lu ", overflow ? ">" : "", n);
		}
		seq_putc(m, '\n');
	}
}

// The initialisers are positional: start, stop, next, show.
const seq_iterator_ops vmstat_seq_ops = {node_start, node_stop, node_next, vmstat_show};
const seq_iterator_ops buddyinfo_seq_ops = {node_start, node_stop, node_next, buddyinfo_show};
const seq_iterator_ops pagetypeinfo_seq_ops = {node_start, node_stop, node_next, pagetypeinfo_show};
const seq_iterator_ops zoneinfo_seq_ops = {node_start, node_stop, node_next, zoneinfo_show};

/*
 * The counters are updated in place on this one processor, so no periodic
 * folding work exists; what remains of the step is its two files.
 */
void vmstat_boot_init(void)
{
	(void)proc_create_seq("buddyinfo", 0, nullptr, &buddyinfo_seq_ops);
	(void)proc_create_seq("pagetypeinfo", 0400, nullptr, &pagetypeinfo_seq_ops);
}

} // extern "C"
