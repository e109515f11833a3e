/*
 * The reclaim test kernel (kimage-reclaim-test): the real kernel whose
 * thread 1, once every initialisation call has run (kswapd0 is up), works
 * reclaim over a test-only evictable mapping whose read_folio fills each
 * page with its index and whose writepages counts what it is given:
 *	4096 cached pages, then allocations below the low watermark: kswapd0
 *	brings the zone to its high watermark by stealing them, and the
 *	mapping keeps shadow entries where they were;
 *	an evicted page read back holds its index and counts as a refault
 *	(and as an activation, it being recent);
 *	a real-time thread allocating below the min watermark, which keeps
 *	kswapd0 off the processor, reclaims directly;
 *	a boosted zone is unboosted and balanced once kswapd0 has run;
 *	a dirty page reaching reclaim is activated, never written;
 *	all of it over the generation lists, and then, with that scheme
 *	switched off, kswapd0 reclaiming from the classic lists, where a
 *	recent refault is activated.
 * It times the fill of the 4096 pages and kswapd0's own run time for make
 * bench, prints "reclaim selftest: N passed, M failed" and powers off.
 */
#include <asm/ppc_time.h>
#include <asm/traps.h>
#include <norva/backing-dev.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/fs.h>
#include <norva/gfp.h>
#include <norva/kthread.h>
#include <norva/lru.h>
#include <norva/migrate.h>
#include <norva/mm.h>
#include <norva/mmzone.h>
#include <norva/pagemap.h>
#include <norva/printk.h>
#include <norva/reboot.h>
#include <norva/sched.h>
#include <norva/sched_classes.h>
#include <norva/timer.h>
#include <norva/vmscan.h>
#include <norva/vmstat.h>
#include <norva/workingset.h>
#include <norva/writeback.h>
#include <norva/xarray.h>
#include "../../mm/internal.h"
#include "../harness/test_checks.h"

extern "C" void __real_wait_for_initramfs(void);
extern "C" void __wrap_wait_for_initramfs(void);

namespace
{

constexpr u32 FILE_PAGES = 4096;
constexpr u32 KSWAPD_ROUNDS = 3;

test_checks checks = {"reclaim selftest", true, 0, 0};
unsigned written;

void check(const char *what, bool ok)
{
	test_check(checks, what, ok);
}

int fill_read_folio(file *, folio *f)
{
	u32 *words = static_cast<u32 *>(page_address(&f->head));
	for (size_t i = 0; i < PAGE_SIZE / 4; i++)
		words[i] = u32(f->head.file_index);
	folio_end_read(f, true);
	return 0;
}

int counting_writepages(page_cache_mapping *m, writeback_request *req)
{
	int err = 0;
	folio *f = nullptr;
	while ((f = writeback_iter(m, req, f, &err))) {
		__folio_start_writeback(f, false);
		folio_unlock(f);
		written++;
		folio_end_writeback(f);
	}
	return err;
}

constexpr mapping_operations test_ops = {.read_folio = fill_read_folio,
					 .writepages = counting_writepages};

super_block sb;
inode host;
page_cache_mapping *m = &host.data;
list_head held = LIST_HEAD_INIT(held);
unsigned long nr_held;

zone *normal_zone(void)
{
	return &contig_page_data.node_zones[ZONE_NORMAL];
}

long free_pages(void)
{
	return zone_page_state(normal_zone(), NR_FREE_PAGES);
}

bool page_holds_index(folio *f, u32 index)
{
	const u32 *words = static_cast<const u32 *>(page_address(&f->head));
	return words[0] == index && words[PAGE_SIZE / 4 - 1] == index;
}

/*
 * Holds as many allocated pages as take free pages below mark, plus extra,
 * counted at the start: reclaim running meanwhile does not make it take more.
 * The allocations reclaim directly when they must, unless `direct` is false:
 * then only kswapd0, which they wake, reclaims, however many of them come
 * before it runs.
 */
void hold_below(unsigned long mark, long extra, bool direct = true)
{
	pcp_drain_all(nullptr);
	long n = free_pages() - long(mark) + 1;
	gfp_mask gfp = GFP_KERNEL | __GFP_NOWARN;
	if (!direct)
		gfp &= ~__GFP_DIRECT_RECLAIM;
	for (long i = 0; i < n + extra; i++) {
		if (i < n && free_pages() < long(mark))
			i = n;
		page *p = alloc_page(gfp);
		if (!p)
			break;
		list_add(&p->lru, &held);
		nr_held++;
	}
}

void release_held(void)
{
	while (!list_empty(&held)) {
		page *p = record_of(held.next, page, lru);
		list_del(&p->lru);
		__free_page(p);
	}
	nr_held = 0;
}

/* Waits (at most two seconds) for kswapd0 to leave the zone above its high watermark. */
bool wait_balanced(void)
{
	zone *z = normal_zone();
	for (int i = 0; i < 200; i++) {
		if (free_pages() > long(wmark_pages(z, WMARK_HIGH)) && !z->watermark_boost)
			return true;
		(void)schedule_timeout_uninterruptible(HZ / 100);
	}
	return false;
}

unsigned long shadows_in(page_cache_mapping *map)
{
	unsigned long n = 0;
	for (u32 i = 0; i < FILE_PAGES; i++)
		if (xa_is_value(xa_load(&map->index, i)))
			n++;
	return n;
}

/* The index evicted last (its shadow holds the latest stamp), or FILE_PAGES. */
u32 latest_evicted(void)
{
	u32 latest = FILE_PAGES;
	unsigned long stamp = 0;
	for (u32 i = 0; i < FILE_PAGES; i++) {
		void *e = xa_load(&m->index, i);
		if (xa_is_value(e) && (latest == FILE_PAGES || xa_to_value(e) >= stamp)) {
			latest = i;
			stamp = xa_to_value(e);
		}
	}
	return latest;
}

void setup(void)
{
	sb.bdi = bdi_allocate(0);
	BUG_ON(!sb.bdi);
	host.sb = &sb;
	host.size = s64(FILE_PAGES) * PAGE_SIZE;
	mapping_init_index(m);
	m->host = &host;
	m->gfp = GFP_HIGHUSER_MOVABLE;
	m->ops = &test_ops;
}

/* Fills the mapping, timed: each is a lookup miss, an allocation, read_folio and insertion. */
void fill(u64 *ticks)
{
	u64 start = ppc_read_time_base();
	bool ok = true;
	for (u32 i = 0; i < FILE_PAGES; i++) {
		folio *f = read_cache_folio(m, i, nullptr, nullptr);
		if (is_error_ptr(f)) {
			ok = false;
			break;
		}
		folio_put(f);
	}
	*ticks = ppc_read_time_base() - start;
	lru_drain_local_batches();
	/* The upper half is used again: it goes active and makes up the working set. */
	for (u32 i = FILE_PAGES / 2; i < FILE_PAGES; i++) {
		folio *f = filemap_get_folio(m, i);
		if (is_error_ptr(f))
			continue;
		folio_mark_accessed(f);
		folio_mark_accessed(f);
		folio_put(f);
	}
	check("the mapping holds 4096 pages", ok && m->nrpages == FILE_PAGES);
}

void kswapd_reclaims(u64 fill_ticks)
{
	long stolen0 = node_stat[NS_PGSTEAL_KSWAPD];
	u64 run0 = node_reclaim.kswapd->se.sum_exec_runtime;
	zone *z = normal_zone();
	unsigned long runs = vm_event_states[VE_PAGEOUTRUN];
	hold_below(wmark_pages(z, WMARK_LOW), 0, false);
	check("allocations below the low watermark woke kswapd0",
	      free_pages() < long(wmark_pages(z, WMARK_LOW)) ||
		  vm_event_states[VE_PAGEOUTRUN] > runs);
	check("kswapd0 brings the zone to its high watermark", wait_balanced());
	/* More rounds of the same for the figure: each takes the zone below low again. */
	bool balanced = true;
	for (u32 round = 1; round < KSWAPD_ROUNDS; round++) {
		hold_below(wmark_pages(z, WMARK_LOW), 0, false);
		balanced &= wait_balanced();
	}
	check("and again in every further round", balanced);
	long stolen = node_stat[NS_PGSTEAL_KSWAPD] - stolen0;
	u64 run_ns = node_reclaim.kswapd->se.sum_exec_runtime - run0;
	check("pgsteal_kswapd rose", stolen > 0);
	check("the mapping keeps shadows of what was evicted",
	      m->nrpages < FILE_PAGES && shadows_in(m) == FILE_PAGES - m->nrpages);
	u64 run_ticks = run_ns * tb_ticks_per_sec / 1000000000ull;
	_printk(KERN_INFO "reclaim-bench: %ld pages reclaimed in %llu time-base ticks, %u fills in "
			  "%llu\n",
		stolen, (unsigned long long)run_ticks, FILE_PAGES, (unsigned long long)fill_ticks);
	release_held();
}

/* Reads back the page evicted last: its index, a refault, recent; activated on classic lists. */
void refault(bool classic)
{
	u32 index = latest_evicted();
	check("an evicted page is there to read back", index < FILE_PAGES);
	bool workingset = false;
	bool recent = index < FILE_PAGES &&
		      workingset_shadow_is_recent(xa_load(&m->index, index), true, &workingset);
	check("the latest eviction is recent", recent);
	long refaults = node_stat[NS_WORKINGSET_REFAULT_FILE];
	unsigned long tier_refaults = 0;
	for (unsigned long n : node_lru_lists.gen.refaulted[1])
		tier_refaults += n;
	long activations = node_stat[NS_WORKINGSET_ACTIVATE_FILE];
	folio *f = read_cache_folio(m, index, nullptr, nullptr);
	bool ok = !is_error_ptr(f) && page_holds_index(f, index);
	check("the page read back holds its index", ok);
	check("the read counts as a file refault",
	      node_stat[NS_WORKINGSET_REFAULT_FILE] == refaults + 1);
	if (classic)
		check("a recent refault is activated",
		      node_stat[NS_WORKINGSET_ACTIVATE_FILE] == activations + 1 &&
			  !is_error_ptr(f) && folio_test_flag(f, PG_active));
	else
		check("a recent refault feeds its tier back, not activated",
		      node_lru_lists.gen.refaulted[1][0] + node_lru_lists.gen.refaulted[1][1] +
				  node_lru_lists.gen.refaulted[1][2] +
				  node_lru_lists.gen.refaulted[1][3] >
			      tier_refaults &&
			  node_stat[NS_WORKINGSET_ACTIVATE_FILE] == activations);
	if (!is_error_ptr(f))
		folio_put(f);
}

volatile bool rt_done;

int rt_allocator(void *)
{
	/* Below the min watermark with 64 more, reclaimed directly: kswapd0 cannot run meanwhile.
	 */
	hold_below(normal_zone()->watermark[WMARK_MIN], long(normal_zone()->watermark[WMARK_MIN]));
	rt_done = true;
	return 0;
}

void direct_reclaim(void)
{
	/* Refill what kswapd took. */
	u64 ignored;
	fill(&ignored);
	unsigned long stalls = vm_event_states[VE_ALLOCSTALL_NORMAL];
	long direct = node_stat[NS_PGSTEAL_DIRECT];
	task_struct *t = kthread_create_on_node(rt_allocator, nullptr, 0, "reclaim-rt");
	BUG_ON(is_error_ptr(t));
	sched_set_fifo_default(t);
	wake_up_process(t);
	for (int i = 0; i < 500 && !rt_done; i++)
		(void)schedule_timeout_uninterruptible(HZ / 100);
	check("the real-time allocator finished", rt_done);
	check("it stalled in direct reclaim", vm_event_states[VE_ALLOCSTALL_NORMAL] > stalls);
	check("pgsteal_direct rose", node_stat[NS_PGSTEAL_DIRECT] > direct);
	release_held();
	(void)wait_balanced();
}

void boost_cleared(void)
{
	zone *z = normal_zone();
	{
		zone_lock_guard guard(z);
		z->watermark_boost = 256;
		z->flags |= 1UL << ZONE_BOOSTED_WATERMARK;
	}
	page *p = alloc_page(GFP_KERNEL);
	check("a boosted zone is unboosted and balanced once kswapd0 ran", p && wait_balanced());
	if (p)
		__free_page(p);
}

void dirty_never_written(void)
{
	u32 index = 0;
	while (index < FILE_PAGES && xa_is_value(xa_load(&m->index, index)))
		index++;
	folio *f = index < FILE_PAGES ? filemap_get_folio(m, index) : nullptr;
	if (!f || is_error_ptr(f)) {
		check("a cached page to dirty", false);
		return;
	}
	folio_mark_dirty(f);
	lru_drain_local_batches();
	unsigned before = written;
	LIST_HEAD(list);
	bool isolated = folio_isolate_from_lru(f);
	if (isolated) {
		node_stat_add(&contig_page_data, NS_NR_ISOLATED_FILE, -1);
		list_add(&f->head.lru, &list);
		(void)reclaim_isolated_list(&list, &contig_page_data);
	}
	lru_drain_local_batches();
	/* Activated: on the active list, or in one of the two youngest generations. */
	int gen = lru_gen_folio_gen(f);
	bool active =
	    folio_test_flag(f, PG_active) ||
	    (gen >= 0 && lru_gen_counts_active(node_lru_lists.gen.newest_seq, unsigned(gen)));
	check("a dirty page reaching reclaim is activated, marked and not written",
	      isolated && written == before && active && folio_test_flag(f, PG_reclaim) &&
		  folio_test_flag(f, PG_dirty) && f->head.mapping == m);
	folio_put(f);
}

/* The generation lists hold the mapping's pages now; "N" hands them to the classic lists. */
void classic_lists_reclaim(void)
{
	int gen = -2;
	for (u32 i = 0; i < FILE_PAGES && gen == -2; i++) {
		folio *f = filemap_get_folio(m, i);
		if (!f || is_error_ptr(f))
			continue;
		gen = lru_gen_folio_gen(f);
		folio_put(f);
	}
	check("the scheme is on and the mapping's pages sit in generations",
	      lru_gen_enabled() && gen >= 0);
	lru_gen_switch(false);
	bool classic = !lru_gen_enabled() &&
		       global_node_page_state(NS_NR_INACTIVE_FILE) +
			       global_node_page_state(NS_NR_ACTIVE_FILE) >=
			   long(m->nrpages) &&
		       lru_gen_evictable_pages(&node_lru_lists, 60) == 0;
	check("switched off, every page is on a classic list", classic);
	u64 ignored;
	fill(&ignored);
	long stolen = node_stat[NS_PGSTEAL_KSWAPD];
	unsigned long before = m->nrpages;
	hold_below(wmark_pages(normal_zone(), WMARK_LOW), 0, false);
	check("kswapd0 balances the zone from the classic lists", wait_balanced());
	check("and takes the mapping's pages",
	      node_stat[NS_PGSTEAL_KSWAPD] > stolen && m->nrpages < before);
	release_held();
	refault(true);
	lru_gen_switch(true);
	check("switched on again", lru_gen_enabled());
}

} // namespace

void __wrap_wait_for_initramfs(void)
{
	__real_wait_for_initramfs();
	setup();
	u64 fill_ticks = 0;
	fill(&fill_ticks);
	kswapd_reclaims(fill_ticks);
	refault(false);
	direct_reclaim();
	boost_cleared();
	dirty_never_written();
	classic_lists_reclaim();
	test_checks_report(checks);
	reboot_power_off();
}
