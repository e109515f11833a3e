/*
 * Working-set detection. Reclaim leaves a shadow entry where it evicted a
 * page-cache folio, stamped with the node's non-resident age (which
 * advances with every eviction and activation). A folio read back while
 * the distance since its eviction is within the working set is activated
 * at once and counted, so that reclaim sees which type refaults.
 */
#include <norva/bug.h>
#include <norva/init.h>
#include <norva/kernel.h>
#include <norva/lru.h>
#include <norva/mm.h>
#include <norva/printk.h>
#include <norva/vmscan.h>
#include <norva/vmstat.h>
#include <norva/workingset.h>
#include <norva/xarray.h>

namespace
{

constexpr unsigned FILE_STAMP_BITS = 30, ANON_STAMP_BITS = 25;

unsigned long nonresident_age;
unsigned file_bucket_order, anon_bucket_order;

unsigned long node_pages(node_stat_item item)
{
	long v = global_node_page_state(item);
	return v > 0 ? static_cast<unsigned long>(v) : 0;
}

int workingset_init(void)
{
	unsigned long pages = ram_pages_total ? ram_pages_total - 1 : 0;
	unsigned max_order = pages ? unsigned(32 - __builtin_clzl(pages)) : 0;
	file_bucket_order = max_order > FILE_STAMP_BITS ? max_order - FILE_STAMP_BITS : 0;
	anon_bucket_order = max_order > ANON_STAMP_BITS ? max_order - ANON_STAMP_BITS : 0;
	pr_info(
	    "workingset: timestamp_bits=%d (anon: %d) max_order=%d bucket_order=%u (anon: %d)\n",
	    FILE_STAMP_BITS, ANON_STAMP_BITS, max_order, file_bucket_order, int(anon_bucket_order));
	return 0;
}

} // namespace

core_initcall(workingset_init);

extern "C" {

void nonresident_age_advance(unsigned long pages)
{
	__atomic_fetch_add(&nonresident_age, pages, __ATOMIC_RELAXED);
}

void *workingset_make_shadow(folio *f)
{
	bool file = !folio_test_flag(f, PG_swapbacked);
	unsigned long age =
	    __atomic_fetch_add(&nonresident_age, folio_nr_pages(f), __ATOMIC_RELAXED);
	unsigned bits = file ? FILE_STAMP_BITS : ANON_STAMP_BITS;
	unsigned long stamp =
	    (age >> (file ? file_bucket_order : anon_bucket_order)) & ((1ul << bits) - 1);
	unsigned long entry = (stamp << 1) | (folio_test_flag(f, PG_workingset) ? 1 : 0);
	WARN_ON_ONCE(static_cast<long>((entry << 1) | 1) < 0);
	/* xa_mk_value shifts left by one and sets bit 0: (stamp << 2) | (workingset << 1) | 1. */
	return xa_mk_value(entry);
}

bool workingset_shadow_is_recent(void *shadow, bool file, bool *workingset)
{
	unsigned long entry = reinterpret_cast<unsigned long>(shadow);
	*workingset = entry & 2;
	unsigned bits = file ? FILE_STAMP_BITS : ANON_STAMP_BITS;
	unsigned long eviction = (entry >> 2) << (file ? file_bucket_order : anon_bucket_order);
	unsigned long now = __atomic_load_n(&nonresident_age, __ATOMIC_RELAXED);
	unsigned long distance = (now - eviction) & ((1ul << bits) - 1);
	unsigned long size = node_pages(NS_NR_ACTIVE_FILE);
	if (!file)
		size += node_pages(NS_NR_INACTIVE_FILE);
	if (free_swap_slots()) {
		size += node_pages(NS_NR_ACTIVE_ANON);
		if (file)
			size += node_pages(NS_NR_INACTIVE_ANON);
	}
	return distance <= size;
}

void workingset_note_refault(folio *f, void *shadow)
{
	bool file = !folio_test_flag(f, PG_swapbacked);
	unsigned nr = folio_nr_pages(f);
	node_stat_add(&contig_page_data,
		      file ? NS_WORKINGSET_REFAULT_FILE : NS_WORKINGSET_REFAULT_ANON, nr);
	bool workingset = false;
	if (!workingset_shadow_is_recent(shadow, file, &workingset))
		return;
	folio_set_flag(f, PG_active);
	nonresident_age_advance(nr);
	node_stat_add(&contig_page_data,
		      file ? NS_WORKINGSET_ACTIVATE_FILE : NS_WORKINGSET_ACTIVATE_ANON, nr);
	if (workingset) {
		folio_set_flag(f, PG_workingset);
		node_stat_add(&contig_page_data,
			      file ? NS_WORKINGSET_RESTORE_FILE : NS_WORKINGSET_RESTORE_ANON, nr);
	}
}
}
