/*
 * The multi-generation LRU: the generation primitives that the list code
 * calls, aging (a new youngest generation, the oldest moved up when four
 * exist), eviction from the oldest generation with tiers protected by
 * refault feedback, the look-around over page-table neighbours of a
 * referenced folio, the switch between this scheme and the classic
 * lists, and the two files under /sys/kernel/mm/lru_gen.
 */
#include <asm/current.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/jiffies.h>
#include <norva/kobject.h>
#include <norva/kstrtox.h>
#include <norva/lru.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/mmzone.h>
#include <norva/mutex.h>
#include <norva/pagemap.h>
#include <norva/pgtable.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/shrinker.h>
#include <norva/signal.h>
#include <norva/sprintf.h>
#include <norva/sysfs.h>
#include <norva/time64.h>
#include <norva/vmscan.h>
#include <norva/vmstat.h>
#include <norva/writeback.h>

#include "internal.h"

extern "C" {
// Sorts folios by age into a ring of generation lists and evicts from the oldest. A folio's flags
// hold its generation plus one; newest_seq and oldest_seq, taken modulo the ring size, tell which
// lists are in use. lru_gen_scan_node drives a pass: it ages when generations run short,
// evict_batch isolates folios under the lru lock, and evict_list reclaims them without it. With a
// walk record, the look-around makes neighbours young in their flags alone, leaving the counts to
// apply_walk and the list move to scan_oldest.
bool lru_gen_scheme_on = true;
bool lru_gen_switching;
unsigned long lru_gen_min_ttl;
kobject *mm_kobj;

kobject *mm_kobject(void)
{
	// Created on first use; while kernel_kobj is missing or creation has failed, the result is
	// null and a later call tries again.
	if (!mm_kobj && kernel_kobj)
		mm_kobj = kobject_create_and_add("mm", kernel_kobj);
	return mm_kobj;
}
}

namespace
{

constexpr unsigned TF_KSWAPD = 0x20000u;
constexpr int SWAPPINESS_ANON_ONLY = 201;
constexpr unsigned long REFERENCED = 1ul << PG_referenced;
constexpr unsigned long WORKINGSET = 1ul << PG_workingset;
constexpr unsigned long ACTIVE = 1ul << PG_active;

/* Bits 1 and 2 of "enabled": accepted and shown back, consulted by nothing. */
unsigned extra_switches;
constinit DEFINE_MUTEX(switch_lock);

/*
 * kswapd's walk record, and the task whose eviction the look-around
 * serves with its walk record (read under a page-table lock, so with
 * preemption off, by that task only).
 */
gen_walk_record kswapd_walk;
gen_walk_record *lookaround_walk;
task_struct *lookaround_owner;

lru_generations &gens(node_lru *lru) NO_THREAD_SAFETY_ANALYSIS
{
	return lru->gen;
}

unsigned long folio_flags(const folio *f)
{
	return __atomic_load_n(&f->head.flags, __ATOMIC_RELAXED);
}

/* Replaces the bits of clear by those of set, racing with other flag updates. */
unsigned long flags_update(folio *f, unsigned long clear, unsigned long set)
{
	unsigned long old = folio_flags(f);
	// A failed exchange reloads old, so the new value is built from the flags just seen and no
	// concurrent bit change is lost.
	while (!__atomic_compare_exchange_n(&f->head.flags, &old, (old & ~clear) | set, true,
					    __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
	}
	return old;
}

int folio_type(const folio *f)
{
	return folio_test_flag(f, PG_swapbacked) ? 0 : 1;
}

int folio_zone(const folio *f)
{
	return int((folio_flags(f) >> PAGE_ZONE_SHIFT) & 1);
}

unsigned gen_of_seq(unsigned long seq)
{
	return unsigned(seq % LRU_GEN_MAX_GENS);
}

/* The list-kind counters of a type in a zone. */
void kind_count(int type, int zone, bool active, long nr)
{
	// Relies on the counters being laid out as inactive anon, active anon, inactive file, active
	// file: an active file folio gives 1 * 2 + 1 = 3.
	int kind = type * 2 + (active ? 1 : 0);
	node_stat_add(&contig_page_data, node_stat_item(int(NS_NR_INACTIVE_ANON) + kind), nr);
	zone_stat_add(&contig_page_data.node_zones[zone],
		      zone_stat_item(int(NR_ZONE_INACTIVE_ANON) + kind), nr);
}

void move_count(lru_generations &g, unsigned from, unsigned to, int type, int zone, long nr)
{
	g.pages[from][type][zone] -= nr;
	g.pages[to][type][zone] += nr;
	// The list-kind counters know only active and inactive, so they change only when the move
	// crosses that border.
	bool a_from = lru_gen_counts_active(g.newest_seq, from);
	bool a_to = lru_gen_counts_active(g.newest_seq, to);
	if (a_from != a_to) {
		kind_count(type, zone, a_from, -nr);
		kind_count(type, zone, a_to, nr);
	}
}

/* The age offset of a folio entering a generation. */
unsigned long insert_offset(const folio *f, bool reclaiming)
{
	unsigned long fl = folio_flags(f);
	// The offset counts back from the newest generation: insert_seq turns 1 into newest_seq and 4
	// into newest_seq - 3.
	if ((fl & ACTIVE) && (fl & WORKINGSET))
		return 1;
	if (fl & ACTIVE)
		return 2;
	if (reclaiming)
		return 4;
	if (((fl & (1ul << PG_swapbacked)) && !(fl & (1ul << PG_swapcache))) ||
	    ((fl & (1ul << PG_reclaim)) && (fl & ((1ul << PG_dirty) | (1ul << PG_writeback)))))
		return 2;
	return (fl & (WORKINGSET | REFERENCED)) ? 3 : 4;
}

unsigned long insert_seq(lru_generations &g, const folio *f, bool reclaiming)
{
	unsigned long seq = g.newest_seq - insert_offset(f, reclaiming) + 1;
	unsigned long oldest = g.oldest_seq[folio_type(f)];
	// With newest_seq 9 and offset 3 the sequence is 7; if the oldest is already 8, the folio goes
	// there. The signed difference keeps the comparison right when sequences wrap.
	return long(seq - oldest) < 0 ? oldest : seq;
}

bool type_allowed(int type, int swappiness)
{
	// Swappiness 0 rules out type 0, anon, and 201 rules out type 1, file; other values allow
	// both.
	if (type == 0)
		return swappiness != 0;
	return swappiness != SWAPPINESS_ANON_ONLY;
}

void fold_feedback(lru_generations &g, int type)
{
	for (int t = 0; t < LRU_GEN_TIERS; t++) {
		// Each fold halves the past: an average of 40 with 20 new refaults becomes 30, then 15
		// after a fold with none. The counters are cleared below so that nothing is counted twice.
		g.avg_refaulted[type][t] = (g.avg_refaulted[type][t] + g.refaulted[type][t]) / 2;
		g.avg_total[type][t] =
		    (g.avg_total[type][t] + g.protected_pages[type][t] + g.evicted[type][t]) / 2;
		g.refaulted[type][t] = g.evicted[type][t] = g.protected_pages[type][t] = 0;
	}
}

bool gen_empty(lru_generations &g, unsigned gen, int type)
{
	return list_empty(&g.folios[gen][type][0]) && list_empty(&g.folios[gen][type][1]);
}

void raise_min_seq(lru_generations &g, int swappiness)
{
	unsigned long want[LRU_GEN_TYPES];
	for (int type = 0; type < LRU_GEN_TYPES; type++) {
		want[type] = g.oldest_seq[type];
		if (!type_allowed(type, swappiness))
			continue;
		// Empty oldest generations are passed over, but at least LRU_GEN_MIN_GENS remain.
		while (g.newest_seq >= want[type] + LRU_GEN_MIN_GENS &&
		       gen_empty(g, gen_of_seq(want[type]), type))
			want[type]++;
	}
	// With both types in play, one may not run ahead while the other lags: the leader is held at
	// newest_seq - LRU_GEN_MIN_GENS. That can fall below its current oldest, which the loop below
	// treats as no change.
	if (swappiness >= 1 && swappiness <= 200) {
		unsigned long seq = g.newest_seq - LRU_GEN_MIN_GENS;
		if (want[0] > seq && want[1] < seq)
			want[0] = seq;
		else if (want[1] > seq && want[0] < seq)
			want[1] = seq;
	}
	for (int type = 0; type < LRU_GEN_TYPES; type++) {
		if (want[type] <= g.oldest_seq[type])
			continue;
		fold_feedback(g, type);
		g.oldest_seq[type] = want[type];
	}
}

/* A position on the refault feedback: refaulted and total pages of a range of tiers. */
struct feedback_position {
	unsigned long long refaulted, total, gain;
};

feedback_position position_of(lru_generations &g, int type, int first, int last, unsigned long gain)
{
	feedback_position p = {0, 0, gain};
	for (int t = first; t <= last; t++) {
		p.refaulted += g.avg_refaulted[type][t] + g.refaulted[type][t];
		p.total += g.avg_total[type][t] + g.protected_pages[type][t] + g.evicted[type][t];
	}
	return p;
}

/* Whether the candidate refaults no more, for its size, than the reference. */
bool feedback_position_allows(const feedback_position &ref, const feedback_position &cand)
{
	// Cross-multiplying compares refault rates without division. With ref.refaulted 99, ref.total
	// + LRU_GEN_BATCH at 1000, gains 2 and 3 and cand.total 2000, the candidate passes with up to
	// 300 refaults: 15 percent against about 10. Fewer refaults than a batch pass anyway, and the
	// + 1 keeps a reference without refaults from refusing every larger candidate.
	return cand.refaulted < LRU_GEN_BATCH ||
	       cand.refaulted * (ref.total + LRU_GEN_BATCH) * ref.gain <=
		   (ref.refaulted + 1) * cand.total * cand.gain;
}

int type_to_scan(lru_generations &g, int swappiness)
{
	if (swappiness < 2)
		return 1;
	if (swappiness >= 200)
		return 0;
	// Swappiness is the gain of anon and the rest of 200 that of file: at 60 the gains are 60 and
	// 140, so file may refault a little over twice as much as anon and still be chosen.
	feedback_position anon = position_of(g, 0, 0, LRU_GEN_TIERS - 1, swappiness);
	feedback_position file = position_of(g, 1, 0, LRU_GEN_TIERS - 1, 200 - swappiness);
	return feedback_position_allows(anon, file) ? 1 : 0;
}

int tier_index(lru_generations &g, int type)
{
	// Tier 0 is the yardstick. Gains of 2 and 3 let a higher tier refault up to about one and a
	// half times as much; the first tier beyond that, and all above it, are protected.
	feedback_position ref = position_of(g, type, 0, 0, 2);
	for (int t = 1; t < LRU_GEN_TIERS; t++) {
		feedback_position cand = position_of(g, type, t, t, 3);
		if (!feedback_position_allows(ref, cand))
			return t - 1;
	}
	return LRU_GEN_TIERS - 1;
}

folio *lru_entry_folio(list_head *e)
{
	return reinterpret_cast<folio *>(record_of(e, page, lru));
}

bool reclaimer_is_kswapd(void)
{
	return get_current()->flags & TF_KSWAPD;
}

void count_reclaimer(node_stat_item kswapd_item, node_stat_item direct_item, unsigned long n)
{
	node_stat_add(&contig_page_data, reclaimer_is_kswapd() ? kswapd_item : direct_item,
		      long(n));
}

/* Takes up to a batch of pages from the oldest generation of a type; pages taken. */
unsigned long scan_oldest(lru_generations &g, int type, int tier_idx, unsigned long budget,
			  reclaim_request *rr, list_head *out, unsigned long *scanned_out)
{
	unsigned long scanned = 0, isolated = 0, moved = 0;
	*scanned_out = 0;
	// At the minimum number of generations nothing may be taken; lru_gen_age_one_step has to add
	// one first.
	if (g.newest_seq - g.oldest_seq[type] + 1 <= LRU_GEN_MIN_GENS)
		return 0;
	unsigned gen = gen_of_seq(g.oldest_seq[type]);
	int reclaim_zone = rr->reclaim_idx < 0 ? 0 : min(int(rr->reclaim_idx), LRU_GEN_ZONES - 1);
	for (int i = 0; i < LRU_GEN_ZONES && scanned < budget && isolated < LRU_GEN_BATCH; i++) {
		// Begins at the highest zone the request can use and wraps round: with two zones and an
		// index of 0 the order is 0, then 1.
		int zone = (reclaim_zone - i + LRU_GEN_ZONES) % LRU_GEN_ZONES;
		list_head *list = &g.folios[gen][type][zone];
		LIST_HEAD(skipped);
		unsigned long zone_isolated = 0, zone_skipped = 0;
		while (!list_empty(list) && scanned < budget) {
			folio *f = lru_entry_folio(list->prev);
			unsigned long nr = folio_nr_pages(f);
			scanned += nr;
			bool evictable = folio_can_be_evicted(f);
			int fgen = lru_gen_folio_gen(f);
			// The look-around may have changed the generation in the flags while the folio stayed
			// on this list. Its page counts travel through the walk record, so only the list
			// position is mended here.
			if (evictable && fgen >= 0 && unsigned(fgen) != gen) {
				list_move(&f->head.lru, &g.folios[fgen][type][zone]);
				moved += nr;
				continue;
			}
			unsigned refs = lru_gen_folio_refs(f);
			bool ws = folio_test_flag(f, PG_workingset);
			unsigned tier = lru_gen_tier(refs, ws);
			// Tiers above tier_idx refault too much to evict, so they move up a generation. A
			// folio whose refs + ws is 5, such as 4 references plus workingset, moves up as well
			// but stays out of protected_pages.
			if (evictable && (int(tier) > tier_idx || refs + ws == 5)) {
				unsigned to = lru_gen_move_to_next_gen(nullptr, f);
				list_move(&f->head.lru, &g.folios[to][type][zone]);
				if (refs + ws != 5)
					g.protected_pages[type][tier] += nr;
				moved += nr;
				continue;
			}
			// A folio from a zone above the request's limit cannot help it, so it moves up instead
			// of blocking the tail.
			if (evictable && zone > rr->reclaim_idx) {
				unsigned to = lru_gen_move_to_next_gen(nullptr, f);
				list_move_tail(&f->head.lru, &g.folios[to][type][zone]);
				moved += nr;
				continue;
			}
			// A failed get means that the reference count has already dropped to zero, so the
			// folio is only set aside.
			if (!folio_try_get(f)) {
				list_move(&f->head.lru, &skipped);
				zone_skipped += nr;
			} else if (!(__atomic_fetch_and(&f->head.flags, ~(1ul << PG_lru),
							__ATOMIC_ACQ_REL) &
				     (1ul << PG_lru))) {
				/* Someone else isolated it and holds it: this is not the last put.
				 */
				folio_put(f);
				list_move(&f->head.lru, &skipped);
				zone_skipped += nr;
			} else {
				// Without PG_referenced the reference field has no meaning; clearing it lets later
				// references count from the start.
				if (!folio_test_flag(f, PG_referenced))
					flags_update(f, LRU_REFS_MASK, 0);
				(void)lru_gen_folio_remove(&node_lru_lists, f, true);
				list_add(&f->head.lru, out);
				isolated += nr;
				zone_isolated += nr;
			}
			if (zone_isolated >= LRU_GEN_BATCH || zone_skipped >= LRU_GEN_BATCH)
				break;
		}
		if (zone_skipped) {
			// Put back at the head, away from the tail being scanned, so that the next call does
			// not meet the same folios first.
			list_splice(&skipped, list);
			vm_event_count(zone == ZONE_MOVABLE ? VE_PGSKIP_MOVABLE : VE_PGSKIP_NORMAL,
				       zone_skipped);
		}
	}
	count_reclaimer(NS_PGSCAN_KSWAPD, NS_PGSCAN_DIRECT, isolated);
	node_stat_add(&contig_page_data, type ? NS_PGSCAN_FILE : NS_PGSCAN_ANON, long(isolated));
	node_stat_add(&contig_page_data, NS_PGREFILL, long(moved));
	*scanned_out = scanned;
	return isolated;
}

// Needs the lru lock. Each delta is cleared once added, so the record can be used again for the
// next batch.
void apply_walk(lru_generations &g, gen_walk_record *walk)
{
	if (!walk || !walk->batched)
		return;
	for (unsigned gen = 0; gen < LRU_GEN_MAX_GENS; gen++)
		for (int type = 0; type < LRU_GEN_TYPES; type++)
			for (int zone = 0; zone < LRU_GEN_ZONES; zone++) {
				long d = walk->delta[gen][type][zone];
				if (!d)
					continue;
				g.pages[gen][type][zone] += d;
				kind_count(type, zone, lru_gen_counts_active(g.newest_seq, gen), d);
				walk->delta[gen][type][zone] = 0;
			}
	walk->batched = 0;
}

/* Reclaims an isolated list and puts back the rest: pages reclaimed. */
unsigned long evict_list(lru_generations &g, gen_walk_record *walk, list_head *list,
			 reclaim_request *rr, unsigned long isolated, bool first, list_head *retry)
{
	reclaim_list_stats st = {};
	unsigned long scanned_before = rr->nr_scanned;
	task_struct *me = get_current();
	preempt_disable();
	// Owner and record are set with preemption off, so that a task switch cannot leave one without
	// the other.
	lookaround_owner = me;
	lookaround_walk = walk;
	preempt_enable();
	unsigned long reclaimed = reclaim_isolated_folios(list, &contig_page_data, rr, &st, false);
	preempt_disable();
	// Another reclaimer may have registered itself during the reclaim, and its entry must survive.
	// Our own must be cleared, as walk can point into the stack of lru_gen_scan_node.
	if (lookaround_owner == me) {
		lookaround_owner = nullptr;
		lookaround_walk = nullptr;
	}
	preempt_enable();
	rr->nr_scanned = scanned_before;
	rr->nr_reclaimed += reclaimed;
	if (first) {
		rr->fb_dirty += st.dirty;
		rr->fb_congested += st.congested;
		rr->fb_writeback += st.writeback;
		rr->fb_immediate += st.immediate;
		rr->fb_taken += isolated;
		if (isolated && st.unqueued_dirty == isolated)
			writeback_wake_all_flushers(WB_REASON_VMSCAN);
	}
	/* Survivors: a clean, unmapped inactive folio gets one more try. */
	for (list_head *e = list->prev, *p = e->prev; e != list; e = p, p = e->prev) {
		folio *f = lru_entry_folio(e);
		if (folio_test_flag(f, PG_unevictable) || !folio_can_be_evicted(f))
			continue;
		// Only the first pass fills retry; the second gets a null list, so a folio is tried at
		// most twice in one batch.
		if (first && retry && !folio_test_flag(f, PG_active) && folio_mapcount(f) <= 0 &&
		    !folio_test_flag(f, PG_dirty) && !folio_test_flag(f, PG_writeback)) {
			list_move(e, retry);
			continue;
		}
		spin_guard_irqsave guard(&node_lru_lists.lock);
		// Such a survivor would go straight back to the oldest generation and be met again at
		// once. PG_active makes insert_offset place it in one of the two youngest instead.
		if (insert_seq(g, f, false) == g.oldest_seq[folio_type(f)])
			flags_update(f, REFERENCED | LRU_REFS_MASK, ACTIVE);
	}
	(void)lru_putback_isolated(&node_lru_lists, list);
	{
		spin_guard_irqsave guard(&node_lru_lists.lock);
		apply_walk(g, walk);
	}
	count_reclaimer(NS_PGSTEAL_KSWAPD, NS_PGSTEAL_DIRECT, reclaimed);
	return reclaimed;
}

/* One eviction batch: pages scanned. */
unsigned long evict_batch(lru_generations &g, gen_walk_record *walk, reclaim_request *rr,
			  int swappiness, unsigned long batch) NO_THREAD_SAFETY_ANALYSIS
{
	LIST_HEAD(list);
	unsigned long scanned = 0, isolated = 0;
	int type;
	{
		spin_guard_irqsave guard(&node_lru_lists.lock);
		raise_min_seq(g, swappiness);
		type = type_to_scan(g, swappiness);
		isolated = scan_oldest(g, type, tier_index(g, type), batch, rr, &list, &scanned);
		// Pages scanned but none isolated means that folios were sorted, moved up or set aside, so
		// the same type gets another try. Nothing scanned at all switches to the other type.
		if (!isolated && type_allowed(0, swappiness) && type_allowed(1, swappiness)) {
			if (!scanned)
				type = !type;
			unsigned long more = 0;
			isolated =
			    scan_oldest(g, type, tier_index(g, type), batch, rr, &list, &more);
			scanned += more;
		}
		if (scanned)
			raise_min_seq(g, swappiness);
	}
	if (!isolated)
		return scanned;
	bool file = type == 1;
	node_stat_add(&contig_page_data, file ? NS_NR_ISOLATED_FILE : NS_NR_ISOLATED_ANON,
		      long(isolated));
	LIST_HEAD(retry);
	unsigned long reclaimed = evict_list(g, walk, &list, rr, isolated, true, &retry);
	if (!list_empty(&retry)) {
		unsigned long n = 0;
		for (list_head *e = retry.next; e != &retry; e = e->next)
			n += folio_nr_pages(lru_entry_folio(e));
		reclaimed += evict_list(g, walk, &retry, rr, n, false, nullptr);
	}
	node_stat_add(&contig_page_data, file ? NS_NR_ISOLATED_FILE : NS_NR_ISOLATED_ANON,
		      -long(isolated));
	node_stat_add(&contig_page_data, file ? NS_PGSTEAL_FILE : NS_PGSTEAL_ANON, long(reclaimed));
	node_stat_add(&contig_page_data, file ? NS_PGROTATE_FILE : NS_PGROTATE_ANON,
		      long(isolated > reclaimed ? isolated - reclaimed : 0));
	return scanned;
}

bool zones_balanced_for_kswapd(pglist_data *pgdat, int highest)
{
	for (int i = 0; i <= highest && i < MAX_NR_ZONES; i++) {
		zone *z = &pgdat->node_zones[i];
		if (!z->managed_pages)
			continue;
		if (!zone_watermark_check(z, 0, wmark_pages(z, WMARK_HIGH) + LRU_GEN_BATCH, highest,
					  0))
			return false;
	}
	return true;
}

unsigned long oldest_allowed_seq(lru_generations &g, int swappiness)
{
	// All ones stands for no allowed type, which lru_gen_kswapd_age tests before using the value
	// as an index.
	unsigned long oldest = ~0ul;
	for (int type = 0; type < LRU_GEN_TYPES; type++)
		if (type_allowed(type, swappiness) && g.oldest_seq[type] < oldest)
			oldest = g.oldest_seq[type];
	return oldest;
}

/* Moves every folio between the generation lists and the classic lists. */
void move_all_folios(bool to_gens) NO_THREAD_SAFETY_ANALYSIS
{
	node_lru *lru = &node_lru_lists;
	lru_generations &g = gens(lru);
	for (;;) {
		unsigned moved = 0;
		spin_lock_irq(&lru->lock);
		// lru_gen_folio_insert accepts folios only while enabled is set, so lru_gen_switch changes
		// that flag before calling here; otherwise folios would return to the scheme they came
		// from.
		if (to_gens) {
			for (int kind = LRU_INACTIVE_ANON; kind <= LRU_ACTIVE_FILE; kind++) {
				list_head *l = &lru->lists[kind];
				while (!list_empty(l) && moved < LRU_GEN_MAX_MOVES) {
					folio *f = lru_entry_folio(l->prev);
					folio_lru_unlink_locked(f);
					folio_lru_add_locked(f);
					moved++;
				}
			}
		} else {
			for (unsigned gen = 0; gen < LRU_GEN_MAX_GENS; gen++)
				for (int type = 0; type < LRU_GEN_TYPES; type++)
					for (int zone = 0; zone < LRU_GEN_ZONES; zone++) {
						list_head *l = &g.folios[gen][type][zone];
						while (!list_empty(l) &&
						       moved < LRU_GEN_MAX_MOVES) {
							folio *f = lru_entry_folio(l->prev);
							folio_lru_unlink_locked(f);
							folio_lru_add_locked(f);
							moved++;
						}
					}
		}
		spin_unlock_irq(&lru->lock);
		// Fewer moves than the limit means that the lists were found empty. Otherwise the lock was
		// dropped only to let others in, and another round begins.
		if (moved < LRU_GEN_MAX_MOVES)
			break;
	}
}

} // namespace

extern "C" {

int lru_gen_folio_gen(const folio *f)
{
	if (folio_test_flag(f, PG_unevictable))
		return -1;
	// The field holds the generation plus one, so zero, meaning on no generation list, comes out
	// as -1.
	unsigned long gen = (folio_flags(f) & LRU_GEN_MASK) >> LRU_GEN_SHIFT;
	return int(gen) - 1;
}

unsigned lru_gen_folio_refs(const folio *f)
{
	if (!folio_test_flag(f, PG_referenced))
		return 0;
	// PG_referenced is itself the first reference and the field counts the further ones: a field
	// of 2 gives 3.
	return unsigned((folio_flags(f) & LRU_REFS_MASK) >> LRU_REFS_SHIFT) + 1;
}

unsigned lru_gen_tier(unsigned refs, bool workingset)
{
	if (workingset)
		return LRU_GEN_TIERS - 1;
	if (refs < 2)
		return 0;
	// Rounds the base-two logarithm up: 2 references give tier 1, 3 and 4 give tier 2. The test
	// above also keeps zero from __builtin_clz, whose result is undefined for it.
	return unsigned(32 - __builtin_clz(refs - 1));
}

bool lru_gen_counts_active(unsigned long newest_seq, unsigned gen)
{
	// The two youngest generations count as active: in a ring of four with newest_seq 9, these are
	// slots 1 and 0.
	return gen == gen_of_seq(newest_seq) || gen == gen_of_seq(newest_seq - 1);
}

bool lru_gen_folio_insert(node_lru *lru, folio *f, bool reclaiming)
{
	lru_generations &g = gens(lru);
	if (folio_test_flag(f, PG_unevictable) || !g.enabled)
		return false;
	int type = folio_type(f), zone = folio_zone(f);
	unsigned gen = gen_of_seq(insert_seq(g, f, reclaiming));
	// PG_active has done its part in choosing the generation and is dropped; from here on the
	// generation's age tells whether the folio is active.
	flags_update(f, LRU_GEN_MASK | ACTIVE, (unsigned long)(gen + 1) << LRU_GEN_SHIFT);
	long nr = long(folio_nr_pages(f));
	g.pages[gen][type][zone] += nr;
	kind_count(type, zone, lru_gen_counts_active(g.newest_seq, gen), nr);
	// Reclaim inserts at the tail, where scan_oldest takes folios first; others enter at the head.
	if (reclaiming)
		list_add_tail(&f->head.lru, &g.folios[gen][type][zone]);
	else
		list_add(&f->head.lru, &g.folios[gen][type][zone]);
	return true;
}

bool lru_gen_folio_remove(node_lru *lru, folio *f, bool)
{
	int gen = lru_gen_folio_gen(f);
	if (gen < 0)
		return false;
	lru_generations &g = gens(lru);
	int type = folio_type(f), zone = folio_zone(f);
	bool active = lru_gen_counts_active(g.newest_seq, unsigned(gen));
	// A folio leaving one of the two youngest generations carries this as PG_active, which
	// insert_offset reads if it is added again.
	flags_update(f, LRU_GEN_MASK, active ? ACTIVE : 0);
	long nr = long(folio_nr_pages(f));
	g.pages[gen][type][zone] -= nr;
	kind_count(type, zone, active, -nr);
	list_del(&f->head.lru);
	return true;
}

// Clears the usage marks of a folio on a generation list and answers whether it is in its type's
// oldest generation. A folio on no such list is left as it is and also yields true.
bool lru_gen_folio_forget_refs(folio *f)
{
	int gen = lru_gen_folio_gen(f);
	if (gen < 0)
		return true;
	flags_update(f, LRU_REFS_MASK | REFERENCED | WORKINGSET, 0);
	return unsigned(gen) == gen_of_seq(gens(&node_lru_lists).oldest_seq[folio_type(f)]);
}

void lru_gen_init_node_lru(node_lru *lru)
{
	lru_generations &g = gens(lru);
	// Leaves oldest_seq at 0, so with newest_seq at LRU_GEN_MAX_GENS - 1 the whole ring is in use
	// from the start. The list heads must be set up after this, since an empty head points to
	// itself.
	g = {};
	g.newest_seq = LRU_GEN_MAX_GENS - 1;
	for (auto &b : g.birth)
		b = jiffies;
	for (auto &per_gen : g.folios)
		for (auto &per_type : per_gen)
			for (auto &l : per_type)
				INIT_LIST_HEAD(&l);
	g.enabled = lru_gen_enabled();
}

unsigned long lru_gen_insert_seq(node_lru *lru, folio *f)
{
	return insert_seq(gens(lru), f, false);
}

unsigned lru_gen_move_to_next_gen(node_lru *, folio *f)
{
	lru_generations &g = gens(&node_lru_lists);
	int type = folio_type(f), zone = folio_zone(f);
	unsigned old = unsigned(lru_gen_folio_gen(f));
	// A folio that is no longer in the oldest generation, for instance because the look-around
	// made it young, keeps its place, and callers file it under the returned value.
	if (old != gen_of_seq(g.oldest_seq[type]))
		return old;
	unsigned to = gen_of_seq(g.oldest_seq[type] + 1);
	flags_update(f, LRU_GEN_MASK | LRU_REFS_MASK | REFERENCED,
		     (unsigned long)(to + 1) << LRU_GEN_SHIFT);
	move_count(g, old, to, type, zone, long(folio_nr_pages(f)));
	return to;
}

unsigned long lru_gen_evictable_pages(node_lru *lru, int swappiness)
{
	lru_generations &g = gens(lru);
	unsigned long total = 0;
	for (int type = 0; type < LRU_GEN_TYPES; type++) {
		if (!type_allowed(type, swappiness))
			continue;
		for (unsigned long seq = g.oldest_seq[type]; seq <= g.newest_seq; seq++)
			for (int zone = 0; zone < LRU_GEN_ZONES; zone++) {
				// A count can dip below zero: a folio made young in its flags may leave the new
				// generation before apply_walk has credited it there. Such a count is taken as
				// zero.
				long n = g.pages[gen_of_seq(seq)][type][zone];
				total += n > 0 ? static_cast<unsigned long>(n) : 0;
			}
	}
	return total;
}

void lru_gen_age_one_step(node_lru *lru, int swappiness) NO_THREAD_SAFETY_ANALYSIS
{
	lru_generations &g = gens(lru);
	spin_lock_irq(&lru->lock);
retry:
	for (int type = 0; type < LRU_GEN_TYPES; type++) {
		// Only a full ring has to retire its oldest generation, as the coming one reuses that
		// slot.
		if (g.newest_seq - g.oldest_seq[type] != LRU_GEN_MAX_GENS - 1)
			continue;
		// A type that swappiness rules out keeps its folios in place; since their slot is the
		// coming one, they become part of the newest generation.
		if (type_allowed(type, swappiness)) {
			unsigned old = gen_of_seq(g.oldest_seq[type]);
			unsigned moves = 0;
			for (int zone = 0; zone < LRU_GEN_ZONES; zone++) {
				list_head *l = &g.folios[old][type][zone];
				while (!list_empty(l)) {
					folio *f = lru_entry_folio(l->prev);
					unsigned refs = lru_gen_folio_refs(f);
					bool ws = folio_test_flag(f, PG_workingset);
					unsigned to = lru_gen_move_to_next_gen(lru, f);
					list_move_tail(&f->head.lru, &g.folios[to][type][zone]);
					if (refs + ws != 5)
						g.protected_pages[type][lru_gen_tier(refs, ws)] +=
						    folio_nr_pages(f);
					if (++moves >= LRU_GEN_MAX_MOVES) {
						spin_unlock_irq(&lru->lock);
						// Dropping the lock lets waiters in, after which the lists may have
						// changed, so the scan starts over. A type already advanced no longer
						// fills the ring and is passed by.
						spin_lock_irq(&lru->lock);
						goto retry;
					}
				}
			}
		}
		fold_feedback(g, type);
		g.oldest_seq[type]++;
	}
	// Opening a generation takes the active state from newest_seq - 1 and gives it to the coming
	// slot. With 30 pages in the first and 10 in the second, d is 20: active loses 20 and inactive
	// gains them.
	unsigned leaving = gen_of_seq(g.newest_seq - 1), coming = gen_of_seq(g.newest_seq + 1);
	for (int type = 0; type < LRU_GEN_TYPES; type++)
		for (int zone = 0; zone < LRU_GEN_ZONES; zone++) {
			long d = g.pages[leaving][type][zone] - g.pages[coming][type][zone];
			kind_count(type, zone, true, -d);
			kind_count(type, zone, false, d);
		}
	g.birth[coming] = jiffies;
	g.newest_seq++;
	spin_unlock_irq(&lru->lock);
}

unsigned long lru_gen_scan_node(pglist_data *pgdat, reclaim_request *rr)
{
	// Folios are evicted only if the request may both write pages and unmap them; otherwise just
	// the shrinkers run and the result is 0.
	if ((rr->flags & (RR_MAY_WRITEPAGE | RR_MAY_UNMAP)) != (RR_MAY_WRITEPAGE | RR_MAY_UNMAP)) {
		(void)shrinkers_scan_all(rr->gfp_mask, 0, nullptr, rr->priority);
		reclaim_absorb_slab_pages(rr);
		return 0;
	}
	lru_generations &g = gens(&node_lru_lists);
	lru_drain_local_batches();
	bool kswapd = reclaimer_is_kswapd();
	gen_walk_record own = {};
	gen_walk_record *walk = nullptr;
	// kswapd has a lasting record and a proactive request one on the stack. Other direct
	// reclaimers have none, so their look-around promotes folios at once.
	if (kswapd)
		walk = &kswapd_walk;
	else if (rr->flags & RR_PROACTIVE)
		walk = &own;
	if (walk)
		walk->lru = &node_lru_lists;
	if (rr->priority == RECLAIM_DEF_PRIORITY && rr->nr_to_reclaim >= LRU_GEN_BATCH)
		reclaim_initial_priority(pgdat, rr);
	unsigned long reclaimed_before = rr->nr_reclaimed;
	// kswapd's progress is measured per call, so the earlier total is set aside and added back
	// after the loop.
	if (kswapd)
		rr->nr_reclaimed = 0;
	int swappiness = reclaim_swappiness(rr);
	static bool warned;
	bool evict = true;
	if (swappiness == SWAPPINESS_ANON_ONLY) {
		if (!(rr->flags & RR_PROACTIVE) && !warned) {
			warned = true;
			pr_warn("vmscan: swappiness=max outside a proactive request\n");
		}
		if (!free_swap_slots())
			evict = false;
	}
	// Each step down in priority doubles the goal: 40960 evictable pages give 5120 at priority 3
	// and 10240 at 2. A pool too small for the shift gives 0 and skips the loop.
	unsigned long scan =
	    evict ? lru_gen_evictable_pages(&node_lru_lists, swappiness) >> rr->priority : 0;
	// Order 0 gives 2 pages and order 3 gives 16; from order 4 on the cap of 32 holds.
	unsigned long gap = min(2ul << unsigned(rr->order > 0 ? rr->order : 0), 32ul);
	while (scan > 0) {
		bool last = false;
		unsigned long oldest = oldest_allowed_seq(g, swappiness);
		unsigned long newest = g.newest_seq;
		// Ages when too few generations are left for scan_oldest to take anything and, once
		// priority has fallen below its default, also when just one can be evicted. One batch then
		// ends the loop, so a call opens at most one generation.
		if (newest < oldest + LRU_GEN_MIN_GENS ||
		    (rr->priority < RECLAIM_DEF_PRIORITY && newest == oldest + LRU_GEN_MIN_GENS)) {
			if (g.newest_seq == newest)
				lru_gen_age_one_step(&node_lru_lists, swappiness);
			last = true;
		}
		unsigned long batch = min(scan, static_cast<unsigned long>(LRU_GEN_BATCH));
		unsigned long done = evict_batch(g, walk, rr, swappiness, batch);
		if (!done)
			break;
		// Large folios and the second scan in evict_batch can push done past the goal; the min
		// keeps the unsigned difference from wrapping.
		scan -= min(scan, done);
		if ((rr->flags & RR_PROACTIVE) && signal_pending_check(get_current()))
			break;
		if (rr->nr_reclaimed >= max(rr->nr_to_reclaim, gap))
			break;
		if (kswapd && rr->order <= 0 && zones_balanced_for_kswapd(pgdat, rr->reclaim_idx))
			break;
		if (last)
			break;
	}
	(void)shrinkers_scan_all(rr->gfp_mask, 0, nullptr, rr->priority);
	reclaim_absorb_slab_pages(rr);
	unsigned long pass = kswapd ? rr->nr_reclaimed : rr->nr_reclaimed - reclaimed_before;
	if (kswapd)
		rr->nr_reclaimed += reclaimed_before;
	if (pass)
		reclaim_node_balanced_reset(pgdat, rr);
	return pass;
}

void lru_gen_kswapd_age(pglist_data *pgdat, reclaim_request *rr)
{
	reclaim_initial_priority(pgdat, rr);
	if (lru_gen_min_ttl) {
		lru_generations &g = gens(&node_lru_lists);
		int swappiness = reclaim_swappiness(rr);
		unsigned long oldest = oldest_allowed_seq(g, swappiness);
		bool reclaimable =
		    (lru_gen_evictable_pages(&node_lru_lists, swappiness) >> rr->priority) != 0;
		// If even the oldest allowed generation is younger than lru_gen_min_ttl, it counts as not
		// reclaimable and the OOM path below is tried instead. time_after copes with jiffies
		// wrapping.
		if (reclaimable && oldest != ~0ul &&
		    time_after(g.birth[gen_of_seq(oldest)] + lru_gen_min_ttl, jiffies))
			reclaimable = false;
		if (!reclaimable && mm_slow_ops->oom_trylock()) {
			(void)mm_slow_ops->oom_kill(nullptr, nullptr, rr->gfp_mask,
						    unsigned(rr->order > 0 ? rr->order : 0));
			mm_slow_ops->oom_unlock();
		}
	}
	// During a switch, folios can still sit on the classic lists, so a low inactive anon list is
	// refilled from the active one.
	if (lru_gen_switching && free_swap_slots() && lru_inactive_is_low(LRU_INACTIVE_ANON))
		(void)lru_shrink_list(LRU_ACTIVE_ANON, RECLAIM_BATCH, rr);
}

bool lru_gen_note_reference(folio *f, u32 area_flags)
{
	bool referenced = folio_test_flag(f, PG_referenced);
	if (!referenced && !folio_test_flag(f, PG_workingset)) {
		// Executable file mappings skip the first step: a single reference makes them workingset.
		if ((area_flags & VM_EXEC) && !folio_test_flag(f, PG_swapbacked)) {
			flags_update(f, REFERENCED | LRU_REFS_MASK, WORKINGSET);
			return true;
		}
		flags_update(f, LRU_REFS_MASK, REFERENCED);
		return false;
	}
	if (lru_gen_folio_refs(f) < 2) {
		folio_mark_accessed(f);
		return true;
	}
	// From two recorded references on, the count is traded for PG_workingset, which lru_gen_tier
	// puts in the top tier.
	flags_update(f, REFERENCED | LRU_REFS_MASK, WORKINGSET);
	return true;
}

bool lru_gen_lookaround_wanted(void)
{
	// The owner test also ensures that lookaround_walk belongs to the calling task.
	return lru_gen_enabled() && lookaround_owner == get_current();
}

bool lru_gen_scan_neighbours(vm_area_struct *area, unsigned long addr, u32 *ptep)
{
	if (!pte_clear_young_flush(area, addr, ptep))
		return false;
	if (area->flags & VM_SPECIAL)
		return true;
	constexpr unsigned long window = LRU_GEN_BATCH * PAGE_SIZE, half = window / 2;
	// Both ends stay inside the area and the aligned 4 MiB around addr, because ptep is stepped
	// directly and must not leave its page table.
	unsigned long start = max(addr & ~0x3ffffful, static_cast<unsigned long>(area->start));
	unsigned long end = min((addr | 0x3ffffful) + 1, static_cast<unsigned long>(area->end));
	if (end - start <= PAGE_SIZE)
		return true;
	// The window slides to fit. Were a batch 64 pages, an address 10 pages in would take the first
	// 64, one 10 pages before the end the last 64, and one in the middle 32 on either side.
	if (end - start > window) {
		if (addr - start < half)
			end = start + window;
		else if (end - addr <= half)
			start = end - window;
		else {
			start = addr - half;
			end = addr + half;
		}
	}
	lru_generations &g = gens(&node_lru_lists);
	unsigned young_gen = gen_of_seq(g.newest_seq);
	gen_walk_record *walk = lookaround_walk;
	static bool warned;
	folio *prev = nullptr;
	bool prev_dirty = false;
	// Runs once for a run of entries of the same folio, with their dirty bits merged, so a large
	// folio does not gain a reference per page.
	auto update = [&](folio *f, bool dirty) {
		if (dirty && !folio_test_flag(f, PG_dirty) &&
		    !(folio_test_anon(f) && folio_test_flag(f, PG_swapbacked) &&
		      !folio_test_flag(f, PG_swapcache)))
			folio_mark_dirty(f);
		if (walk) {
			if (!folio_test_flag(f, PG_referenced) &&
			    !folio_test_flag(f, PG_workingset)) {
				(void)lru_gen_note_reference(f, area->flags);
				return;
			}
			int old = lru_gen_folio_gen(f);
			if (old < 0)
				return;
			// With a record, only flags and deltas change, as the lru lock is not taken here; the
			// folio stays on its old list until scan_oldest sorts it.
			flags_update(f, LRU_GEN_MASK | REFERENCED | LRU_REFS_MASK,
				     WORKINGSET |
					 ((unsigned long)(young_gen + 1) << LRU_GEN_SHIFT));
			if (unsigned(old) != young_gen) {
				long nr = long(folio_nr_pages(f));
				walk->delta[old][folio_type(f)][folio_zone(f)] -= nr;
				walk->delta[young_gen][folio_type(f)][folio_zone(f)] += nr;
				walk->batched++;
			}
			return;
		}
		if (lru_gen_note_reference(f, area->flags) &&
		    lru_gen_folio_gen(f) != int(young_gen))
			folio_promote_now(f);
	};
	for (unsigned long a = start; a < end; a += PAGE_SIZE) {
		// An address before addr wraps the unsigned difference; the cast to long turns it into a
		// negative step, so two pages earlier is -2.
		u32 *e = ptep + long(a - addr) / long(PAGE_SIZE);
		u32 v = *e;
		if (!pte_present(v) || !(v & _PAGE_ACCESSED))
			continue;
		unsigned long pfn = pte_pfn(v);
		if (pfn < contig_page_data.node_start_pfn)
			continue;
		if (!pfn_has_record(pfn)) {
			if (pfn < memmap_gap_end)
				continue; /* between the banks: device memory */
			if (!warned) {
				warned = true;
				WARN_ON_ONCE(1);
			}
			continue;
		}
		folio *f = vma_pte_to_normal_folio(area, a, v);
		// Tested before the accessed bit is cleared, so a folio on no generation list keeps that
		// mark in its entry.
		if (!f || lru_gen_folio_gen(f) < 0)
			continue;
		(void)pte_clear_young_flush(area, a, e);
		if (f != prev) {
			if (prev)
				update(prev, prev_dirty);
			prev = f;
			prev_dirty = false;
		}
		prev_dirty |= (v & _PAGE_DIRTY) != 0;
	}
	// The loop updates a folio only when the next one appears, so the last is still pending.
	if (prev)
		update(prev, prev_dirty);
	return true;
}

void lru_gen_switch(bool on) NO_THREAD_SAFETY_ANALYSIS
{
	mutex_lock(&switch_lock);
	if (on == lru_gen_enabled()) {
		mutex_unlock(&switch_lock);
		return;
	}
	// Folios waiting in batches must reach the lists first, or move_all_folios would not find
	// them.
	lru_drain_all_batches();
	lru_gen_switching = true;
	__atomic_store_n(&lru_gen_scheme_on, on, __ATOMIC_RELAXED);
	{
		spin_guard_irqsave lock(&node_lru_lists.lock);
		// Changed under the lru lock, so an insertion holding it sees one scheme throughout; new
		// folios then go to the new lists while the old ones are emptied.
		gens(&node_lru_lists).enabled = on;
	}
	move_all_folios(on);
	lru_gen_switching = false;
	mutex_unlock(&switch_lock);
}

long lru_gen_enabled_show(char *buf)
{
	return sysfs_emit(buf, "0x%04x\n", (lru_gen_enabled() ? 1u : 0u));
}

long lru_gen_enabled_store(const char *buf, unsigned long len)
{
	unsigned long bits;
	// A leading y sets every bit and n none; otherwise a number is parsed, its base taken from the
	// prefix. Writing 5 turns the scheme on through bit 0 and stores 4 in extra_switches.
	if (len && (buf[0] == 'y' || buf[0] == 'Y'))
		bits = ~0ul;
	else if (len && (buf[0] == 'n' || buf[0] == 'N'))
		bits = 0;
	else if (kstrtoul(buf, 0, &bits))
		return -EINVAL;
	extra_switches = unsigned(bits & 6);
	lru_gen_switch(bits & 1);
	return long(len);
}

long lru_gen_min_ttl_show(char *buf)
{
	// Kept in jiffies and rounded down here, so a written value that is not a whole number of
	// ticks may read back differently.
	return sysfs_emit(buf, "%u\n", unsigned(lru_gen_min_ttl * 1000 / HZ));
}

long lru_gen_min_ttl_store(const char *buf, unsigned long len)
{
	unsigned ms;
	if (kstrtouint(buf, 0, &ms))
		return -EINVAL;
	lru_gen_min_ttl = __msecs_to_jiffies(ms);
	return long(len);
}

} // extern "C"

namespace
{

// Declared ahead because the attributes point to these functions, which in turn compare against
// the address of an attribute.
ssize_t attr_show(kobject *, kobject_attribute *ka, char *buf);
ssize_t attr_store(kobject *, kobject_attribute *ka, const char *buf, size_t count);

kobject_attribute enabled_attr = {{"enabled", 0644}, attr_show, attr_store};
kobject_attribute min_ttl_attr = {{"min_ttl_ms", 0644}, attr_show, attr_store};
sysfs_attribute *lru_gen_attrs[] = {&min_ttl_attr.attr, &enabled_attr.attr, nullptr};
const sysfs_attribute_group lru_gen_group = {.name = "lru_gen", .attrs = lru_gen_attrs};

ssize_t attr_show(kobject *, kobject_attribute *ka, char *buf)
{
	// Whatever is not enabled_attr is treated as min_ttl_ms, so a further file in the group needs
	// its own test here and in attr_store.
	return ka == &enabled_attr ? lru_gen_enabled_show(buf) : lru_gen_min_ttl_show(buf);
}

ssize_t attr_store(kobject *, kobject_attribute *ka, const char *buf, size_t count)
{
	return ka == &enabled_attr ? lru_gen_enabled_store(buf, count)
				   : lru_gen_min_ttl_store(buf, count);
}

/* /sys/kernel/mm and its "lru_gen" directory. */
int lru_gen_sysfs_init(void)
{
	kobject *mm = mm_kobject();
	// A failure costs only the two files: it is logged, and the initcall still returns 0.
	if (!mm || sysfs_create_group(mm, &lru_gen_group))
		pr_err("vmscan: lru_gen: failed to create sysfs group\n");
	return 0;
}

} // namespace
late_initcall(lru_gen_sysfs_init);
