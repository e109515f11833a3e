/*
 * Swap slots: the cluster records and slot words of each area, the
 * priority-ordered lists of enabled areas, slot allocation for folios that
 * reclaim writes out, reference counts with their overflow tables, freeing,
 * and the swap cache that lives in the slot words themselves.
 *
 * This system has one processor: a cluster's lock and the list lock only
 * hold off preemption, so the counters below need no atomic operations.
 */
#include <asm/irqflags.h>
#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/lru.h>
#include <norva/mm_helpers.h>
#include <norva/timer.h>
#include <norva/errno.h>
#include <norva/mm.h>
#include <norva/mmzone.h>
#include <norva/vmstat.h>
#include <norva/pagemap.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/rcupdate.h>
#include <norva/rmap.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/swap_area.h>
#include <norva/zswap.h>
#include <norva/workingset.h>

namespace
{

/* Enabled areas by descending priority; the available list only those with free slots. */
LIST_HEAD(active_areas);
// Areas on this list also have on_avail set; swap_area_make_unavailable takes an area off once its
// slots are used up, and slot_range_free brings it back through swap_area_make_available.
LIST_HEAD(available_areas);
DEFINE_SPINLOCK(swap_lists_lock);
// Both totals cover writable areas alone: swap_area_disable subtracts an area's share and
// swap_area_enable adds it back, so frees in between must leave free_swap_pages as it is.
u32 free_swap_pages, usable_swap_pages;
/* Bumped on every change of the available list, so a walk knows to start again. */
u32 available_generation;

/* The allocation hint of non-rotating areas: the area and the next offset. */
swap_area *hint_area;
// Offset 0 means no hint. It can stand for that because slot 0 is marked bad when the clusters are
// built and so is not handed out.
u32 hint_offset;

kmem_cache *swap_table_cache;

// The low 27 bits of a slot word. They hold either a page frame number shifted left by 2 with tag
// 2, or a shadow with bit 0 set. Page frame 5, for example, is stored as 5 * 4 + 2 = 22. The bits
// above hold the count field and SLOT_ZERO_MARK, and survive a change of content.
constexpr u32 CONTENT_MASK = 0x07ffffffu;

// SLOT_BAD is tested first because it is a special value of the whole word, whose low bits must
// not be read as a tag.
bool slot_word_has_folio(u32 w)
{
	return w != SLOT_BAD && (w & 3) == 2;
}

u32 slot_field(u32 w)
{
	return w >> SLOT_COUNT_SHIFT;
}

// The field must fit four bits, 0 to 15. Content and mark bits stay as they were, so a count can
// change while a folio or a shadow is in the slot.
u32 slot_with_field(u32 w, u32 field)
{
	return (w & ~(0xfu << SLOT_COUNT_SHIFT)) | (field << SLOT_COUNT_SHIFT);
}

u32 *cluster_table_alloc(gfp_mask gfp)
{
	swap_table_cache_init();
	return static_cast<u32 *>(kmem_cache_zalloc(swap_table_cache, gfp));
}

// The pointer is cleared because a null table is how the rest of the code knows that a cluster has
// no slot words. Lock-free readers in swap_cache_find may still be looking at the memory, which
// the cache's RCU flag allows.
void cluster_table_free(slot_cluster *c)
{
	if (c->table)
		kmem_cache_free(swap_table_cache, c->table);
	c->table = nullptr;
}

slot_cluster *cluster_of(swap_area *a, u32 offset)
{
	return &a->clusters[offset / SLOTS_PER_CLUSTER];
}

u32 cluster_first(swap_area *a, slot_cluster *c)
{
	return u32(c - a->clusters) * SLOTS_PER_CLUSTER;
}

/* The real count of the slot at index k of the cluster; -EINVAL for a bad slot. */
int slot_count_at(slot_cluster *c, u32 k)
{
	// A cluster without a table reads as count 0 throughout, so callers need no test of their own.
	u32 w = c->table ? c->table[k] : 0;
	if (w == SLOT_BAD)
		return -EINVAL;
	// Fields 0 to 14 are the count itself. The top value, 15, says that the count is in the
	// overflow table, which must exist while a slot of the cluster has that field.
	u32 field = slot_field(w);
	if (field == SLOT_COUNT_MAX)
		return int(c->overflow[k]);
	return int(field);
}

// A cache-only slot counts as in use although its count is 0: the folio tag makes its word
// nonzero. So does a slot whose shadow is 0, since bit 0 is still set.
bool slot_in_use(u32 w)
{
	return w && w != SLOT_BAD;
}

/* The shadow a slot word holds: its content when bit 0 is set, else 0. */
u32 slot_shadow(u32 w)
{
	if (w == SLOT_BAD || !(w & 1))
		return 0;
	return w & CONTENT_MASK;
}

/* Takes a user reference; false when the area is dead (not enabled or going away). */
bool area_get(swap_area *a)
{
	spin_guard g(&swap_lists_lock);
	if (!a->users_live)
		return false;
	a->users++;
	return true;
}

/* Puts an area behind the others of its priority on a priority-ordered list. */
void prio_insert(list_head *head, list_head *node, swap_area *a, size_t link_at)
{
	// The link's offset within swap_area lets one routine serve both lists. The walk stops at the
	// first lower priority: with 5, 3, 3, 1 on the list, a new 3 goes in just before the 1. Equal
	// priorities thus keep their order of arrival, on which the rotation in slot_alloc_folio
	// rests.
	list_head *pos = head->next;
	for (; pos != head; pos = pos->next) {
		auto *other =
		    reinterpret_cast<swap_area *>(reinterpret_cast<char *>(pos) - link_at);
		if (other->prio < a->prio)
			break;
	}
	list_add_tail(node, pos);
}

void avail_insert(swap_area *a)
{
	prio_insert(&available_areas, &a->avail_link, a, __builtin_offsetof(swap_area, avail_link));
	a->on_avail = true;
	available_generation++;
}

// Calling this for an area that is not on the list does nothing, and leaves the generation alone,
// so walkers do not restart for no reason.
void avail_remove(swap_area *a)
{
	if (!a->on_avail)
		return;
	list_del_init(&a->avail_link);
	a->on_avail = false;
	available_generation++;
}

// The state doubles as the index into the list table, so the order of that table must match the
// state constants. Clusters join at the tail and cluster_isolate_first takes the head, which makes
// the lists first in, first out.
void cluster_move(swap_area *a, slot_cluster *c, u8 state)
{
	list_head *lists[] = {nullptr,         &a->free_clusters, &a->partly_freed,
			      &a->partly_used, &a->full_clusters, &a->discard_clusters};
	// A detached cluster is on no list. A cluster record fresh from zeroed memory is in this state
	// too, so its first move only adds it.
	if (c->state != CLUSTER_DETACHED)
		list_del_init(&c->link);
	c->state = state;
	if (lists[state])
		list_add_tail(&c->link, lists[state]);
}

/*
 * An emptied cluster: on an area that discards clusters as they free it
 * waits for its discard, run by the area's work item; otherwise its table
 * goes and it joins the free list.
 */
void cluster_release(swap_area *a, slot_cluster *c)
{
	if ((a->flags & AREA_WRITABLE) && (a->flags & AREA_DISCARD_CLUSTERS)) {
		// The table stays until pending_discards_run has finished with the cluster. Meanwhile the
		// state keeps alloc_at_hint and cluster_relocate away from it.
		cluster_move(a, c, CLUSTER_AWAITING_DISCARD);
		(void)schedule_work(&a->discard_work);
		return;
	}
	cluster_table_free(c);
	c->order = 0;
	cluster_move(a, c, CLUSTER_FREE);
}

// Files a cluster by its count after an allocation or a failed attempt: empty, full or in between.
// A cluster that is in between goes to the partly used list even if it came from the partly freed
// one, so the latter drains as it is tried.
void cluster_relocate(swap_area *a, slot_cluster *c)
{
	if (c->state == CLUSTER_AWAITING_DISCARD)
		return;
	if (!c->count) {
		if (c->state != CLUSTER_FREE)
			cluster_release(a, c);
	} else if (c->count == SLOTS_PER_CLUSTER) {
		if (c->state != CLUSTER_FULL)
			cluster_move(a, c, CLUSTER_FULL);
	} else if (c->state != CLUSTER_PARTLY_USED) {
		cluster_move(a, c, CLUSTER_PARTLY_USED);
	}
}

/* Frees a run of slots of one cluster, its lock held. */
void slot_range_free(swap_area *a, slot_cluster *c, u32 first, u32 nr)
{
	// The slots must have no folio and no count left. Clearing the words comes before
	// cluster_release below, which may free the table they are in.
	u32 base = cluster_first(a, c);
	c->count = u16(c->count - nr);
	for (u32 k = 0; k < nr; k++) {
		c->table[first - base + k] = 0;
		zswap_drop_slot(swap_entry_make(u32(a->type), first + k));
	}
	/* A whole-device area tells its disk, which may drop what it holds for the slots. */
	if ((a->flags & AREA_ON_BLOCKDEV) && a->bdev && a->bdev->disk &&
	    a->bdev->disk->ops->swap_slot_free_notify)
		for (u32 k = 0; k < nr; k++)
			a->bdev->disk->ops->swap_slot_free_notify(a->bdev, first + k);
	/* Only writable areas' free slots count: an area being turned off left the count. */
	if (a->flags & AREA_WRITABLE)
		free_swap_pages += nr;
	// The flag AREA_OFF_LIST shares the word with the number of slots in use. The old value is
	// kept to see whether the area had been full, in which case these free slots put it back on
	// the available list.
	u32 was = a->inuse;
	a->inuse -= nr;
	if ((was & AREA_OFF_LIST) && (a->flags & AREA_WRITABLE))
		swap_area_make_available(a, false);
	if (!c->count)
		cluster_release(a, c);
	else if (c->state != CLUSTER_PARTLY_FREED)
		cluster_move(a, c, CLUSTER_PARTLY_FREED);
}

// The overflow table belongs to the whole cluster, so one slot that still has a count in it keeps
// it allocated.
void overflow_maybe_free(slot_cluster *c)
{
	if (!c->overflow)
		return;
	for (u32 k = 0; k < SLOTS_PER_CLUSTER; k++)
		if (c->overflow[k])
			return;
	kfree(c->overflow);
	c->overflow = nullptr;
}

/* One reference less on the slot at index k, its lock held. */
void slot_count_dec(slot_cluster *c, u32 k)
{
	u32 w = c->table[k];
	u32 field = slot_field(w);
	if (field == SLOT_COUNT_MAX) {
		// A count of 16 is field 15 with 16 in the overflow table. One drop leaves 15 there; the
		// next finds 15, clears the entry and writes 14 into the field. An entry is therefore zero
		// whenever its field is below 15, which overflow_maybe_free depends on.
		if (c->overflow[k] == SLOT_COUNT_MAX) {
			c->overflow[k] = 0;
			c->table[k] = slot_with_field(w, 14);
			overflow_maybe_free(c);
		} else {
			c->overflow[k]--;
		}
		return;
	}
	c->table[k] = slot_with_field(w, field - 1);
	// At 13 the slot is no longer one step from overflowing, so a table set aside by
	// slot_reserve_overflow but not used can go as well.
	if (field - 1 == 13)
		overflow_maybe_free(c);
}

/* One more reference on nr slots from index first; undone on failure. */
int slot_count_inc(slot_cluster *c, u32 first, u32 nr) NO_THREAD_SAFETY_ANALYSIS
{
	for (u32 k = first; k < first + nr; k++) {
		int err = 0;
		for (;;) {
			if (!c->table) {
				err = -ENOENT;
				break;
			}
			u32 w = c->table[k];
			u32 field = slot_field(w);
			if (w == SLOT_BAD) {
				WARN_ON_ONCE(1);
				err = -EINVAL;
				break;
			}
			// A count of 0 is accepted when a folio is in the slot: newly allocated slots start
			// that way and get their first reference here. A free slot, or one with just a shadow
			// and no count, is refused.
			if (!field && !slot_word_has_folio(w)) {
				WARN_ON_ONCE(1);
				err = -ENOENT;
				break;
			}
			if (field < 14) {
				c->table[k] = slot_with_field(w, field + 1);
				break;
			}
			if (field == SLOT_COUNT_MAX) {
				c->overflow[k]++;
				break;
			}
			// Going from 14 to 15 moves the count out: the entry is set to 15 before the field
			// says to look there. The next reference makes the entry 16 and leaves the field at
			// 15.
			if (c->overflow) {
				c->overflow[k] = SLOT_COUNT_MAX;
				c->table[k] = slot_with_field(w, SLOT_COUNT_MAX);
				break;
			}
			// The lock is let go for the allocation, so the word read above may be stale
			// afterwards. The loop therefore starts again from the table, and callers that hold
			// the lock through a guard get it back held on return.
			spin_unlock(&c->lock);
			auto *fresh = static_cast<u32 *>(
			    kzalloc(SLOTS_PER_CLUSTER * sizeof(u32), GFP_ATOMIC));
			spin_lock(&c->lock);
			if (!fresh) {
				err = -ENOMEM;
				break;
			}
			u32 now = c->table ? slot_field(c->table[k]) : 0;
			// The new table is kept only if the slot is still at the edge and no other table has
			// been installed meanwhile. Otherwise it is freed, and the next turn of the loop uses
			// what is there.
			if (c->table && (now == 14 || now == SLOT_COUNT_MAX) && !c->overflow)
				c->overflow = fresh;
			else
				kfree(fresh);
		}
		if (err) {
			// Only slots before k have gained a reference. The decrement runs before the
			// comparison's result is used in the body, so the failed slot itself is left alone.
			while (k-- > first)
				slot_count_dec(c, k);
			return err;
		}
	}
	return 0;
}

/* Drops one reference on nr slots of one cluster; true when a slot became cache-only. */
bool slot_range_put(swap_area *a, u32 offset, u32 nr) NO_THREAD_SAFETY_ANALYSIS
{
	slot_cluster *c = cluster_of(a, offset);
	u32 base = cluster_first(a, c);
	bool reclaim = false;
	spin_lock(&c->lock);
	u32 run_start = 0, run_len = 0;
	for (u32 o = offset; o < offset + nr; o++) {
		u32 k = o - base;
		u32 w = c->table ? c->table[k] : 0;
		if (!slot_in_use(w)) {
			WARN_ON_ONCE(1);
			continue;
		}
		int count = slot_count_at(c, k);
		// Last reference and no folio: the slot can be freed. Neighbours are gathered into a run
		// so that the cluster is moved and the area's totals are changed once for the run.
		if (count == 1 && !slot_word_has_folio(w)) {
			if (!run_len)
				run_start = o;
			run_len++;
			continue;
		}
		if (run_len) {
			slot_range_free(a, c, run_start, run_len);
			run_len = 0;
		}
		if (count == 1) {
			// The folio still occupies the slot, so it stays allocated with count 0 until the
			// folio leaves the swap cache. The return value tells slot_release_range that trying
			// to drop such folios is worthwhile.
			c->table[k] = slot_with_field(w, 0);
			reclaim = true;
		} else if (count > 1) {
			slot_count_dec(c, k);
		}
	}
	if (run_len)
		slot_range_free(a, c, run_start, run_len);
	spin_unlock(&c->lock);
	return reclaim;
}

/*
 * Swap-backed, in the swap cache and not under writeback, while storage is
 * not suspended (the global allocation mask still allows I/O and file-system
 * calls, as it does except around a system sleep).
 */
bool folio_may_leave_cache(folio *f)
{
	// Both bits must be set, not just one, as a sleep transition may clear them. A folio that
	// leaves the cache loses its slot and must be written out again, which needs storage.
	constexpr gfp_mask storage = __GFP_IO | __GFP_FS;
	return folio_test_flag(f, PG_swapbacked) && folio_test_flag(f, PG_swapcache) &&
	       !folio_test_flag(f, PG_writeback) &&
	       (load_once(gfp_global_mask) & storage) == storage;
}

/* Whether no slot of the folio has a count, read under the cluster lock. */
bool folio_slots_unreferenced(swap_area *a, folio *f)
{
	// The folio's slots lie in one cluster, so a single lock gives a consistent view of their
	// counts.
	u32 offset = swap_entry_offset(folio_swap_entry(f));
	slot_cluster *c = cluster_of(a, offset);
	spin_guard g(&c->lock);
	for (u32 k = 0; k < folio_nr_pages(f); k++)
		if (slot_count_at(c, offset - cluster_first(a, c) + k) > 0)
			return false;
	return true;
}

/* Whether the nr slots from index k are free; cache_only tells of cache-only slots among them. */
bool slots_free(slot_cluster *c, u32 k, u32 nr, bool *cache_only)
{
	*cache_only = false;
	for (u32 j = 0; j < nr; j++) {
		u32 w = c->table[k + j];
		if (!w)
			continue;
		// A counted slot, a bad one or one with a shadow ends the scan as unusable. A run with
		// cache-only slots is not free either, but the flag lets the caller try to empty it.
		if (!slot_word_has_folio(w) || slot_field(w))
			return false;
		*cache_only = true;
	}
	return !*cache_only;
}

/*
 * Takes over a run of cache-only slots while swap is half used: their
 * folios are dropped from the swap cache with the cluster lock let go.
 * The first slot of the run when it is now free, 0 to go on scanning, or
 * ~0 when the cluster is no longer usable.
 */
u32 slots_take_over(swap_area *a, slot_cluster *c, u32 o, u32 nr) NO_THREAD_SAFETY_ANALYSIS
{
	u32 base = cluster_first(a, c);
	// cache_slot_try_reclaim takes this cluster's lock itself when it removes a folio, so it must
	// be called without it.
	spin_unlock(&c->lock);
	for (u32 k = 0; k < nr;) {
		int got = cache_slot_try_reclaim(a, o + k, 1);
		if (got < 0)
			break;
		k += got ? u32(got) : 1;
	}
	spin_lock(&c->lock);
	// While the lock was open the cluster may have filled up, gone to discard or lost its table.
	// The test relies on the state order of cluster_move, where full and awaiting discard come
	// after partly used.
	if (c->state > CLUSTER_PARTLY_USED || !c->table)
		return ~0u;
	// An empty cluster can be used from its first slot. This does not return offset 0 for cluster
	// 0, because bad slot 0 keeps that cluster's count above zero.
	if (!c->count)
		return base;
	bool cache_only;
	return slots_free(c, o - base, nr, &cache_only) ? o : 0;
}

/* Allocates the folio's slots in one cluster from start: the offset, or 0. */
u32 slot_alloc_in_cluster(swap_area *a, slot_cluster *c, folio *f, u32 start)
{
	// The caller holds the cluster lock and the cluster has a table. A result of 0 means failure.
	u32 nr = folio_nr_pages(f);
	u32 base = cluster_first(a, c);
	u32 last = base + SLOTS_PER_CLUSTER - nr;
	u32 found = 0;
	if (c->count + nr > SLOTS_PER_CLUSTER || !(a->flags & AREA_WRITABLE))
		return 0;
	// A hint that no longer fits falls back to the start of the cluster. With nr slots wanted, the
	// last usable start is the cluster's end minus nr.
	if (!c->count || start < base || start > last)
		start = base;
	for (u32 o = start; o <= last && !found; o += nr) {
		bool cache_only;
		if (slots_free(c, o - base, nr, &cache_only)) {
			found = o;
		} else if (cache_only && swap_half_used()) {
			u32 got = slots_take_over(a, c, o, nr);
			if (got == ~0u)
				return 0;
			found = got;
		}
	}
	/* swapoff may have begun while the lock was let go: no allocation, and no warning. */
	if (!found || !(a->flags & AREA_WRITABLE))
		return 0;
	u32 entry = swap_entry_make(u32(a->type), found);
	// Puts the folio in the slot words with a count of 0. The slots are cache-only from here until
	// slot_share_folio adds references for page tables.
	swap_cache_insert_new(c, f, entry);
	if (!c->count)
		c->order = u8(folio_order(f));
	c->count = u16(c->count + nr);
	a->inuse += nr;
	free_swap_pages -= nr;
	// The last free slot is gone, so the area leaves the available list. If swap as a whole is
	// also more than half used, background work starts looking for cache-only slots in full
	// clusters.
	if ((a->inuse & ~AREA_OFF_LIST) >= a->pages) {
		swap_area_make_unavailable(a, false);
		if (swap_half_used())
			(void)schedule_work(&a->reclaim_work);
	}
	u32 next = found + nr;
	if (c->count == SLOTS_PER_CLUSTER || next > last)
		next = 0;
	cluster_relocate(a, c);
	if (a->flags & AREA_NONROTATING) {
		/* The per-CPU hint: written with interrupts off, as this CPU's own. */
		unsigned long flags = arch_local_irq_save();
		hint_area = a;
		hint_offset = next;
		arch_local_irq_restore(flags);
	} else {
		*a->cluster_hint = next;
	}
	return found;
}

/* Allocates at a hint offset in its cluster, when that cluster is usable. */
bool alloc_at_hint(swap_area *a, folio *f, u32 offset)
{
	// Covers both the missing hint, 0, and a hint beyond the end of this area.
	if (!offset || offset >= a->max)
		return false;
	slot_cluster *c = cluster_of(a, offset);
	spin_guard g(&c->lock);
	if (c->state > CLUSTER_PARTLY_USED || !c->table)
		return false;
	return slot_alloc_in_cluster(a, c, f, offset) != 0;
}

/* Takes the first cluster of a list (a free one gets its table); NULL when none. */
slot_cluster *cluster_isolate_first(swap_area *a, list_head *list)
{
	if (!(a->flags & AREA_WRITABLE) || list_empty(list))
		return nullptr;
	auto *c = reinterpret_cast<slot_cluster *>(reinterpret_cast<char *>(list->next) -
						   __builtin_offsetof(slot_cluster, link));
	bool was_free = c->state == CLUSTER_FREE;
	cluster_move(a, c, CLUSTER_DETACHED);
	if (was_free) {
		// The first attempt is quiet and does not enter reclaim. The second may sleep and reclaim,
		// so this function must not be called with a spinlock held. If both fail the cluster goes
		// back to the free list, since its slots are untouched.
		c->table = cluster_table_alloc(__GFP_HIGH | __GFP_NOWARN | __GFP_NOMEMALLOC);
		if (!c->table)
			c->table = cluster_table_alloc(GFP_KERNEL | __GFP_HIGH | __GFP_NOMEMALLOC);
		if (!c->table) {
			cluster_move(a, c, CLUSTER_FREE);
			return nullptr;
		}
	}
	return c;
}

// With repeat set, the loop goes on until the list is empty. It ends because cluster_relocate
// files a cluster that failed on another list, partly used or full, rather than back on the partly
// freed one.
bool alloc_from_list(swap_area *a, folio *f, list_head *list, bool repeat) NO_THREAD_SAFETY_ANALYSIS
{
	do {
		slot_cluster *c = cluster_isolate_first(a, list);
		if (!c)
			return false;
		spin_lock(&c->lock);
		bool done = slot_alloc_in_cluster(a, c, f, cluster_first(a, c)) != 0;
		if (!done)
			cluster_relocate(a, c);
		spin_unlock(&c->lock);
		if (done)
			return true;
	} while (repeat);
	return false;
}

bool alloc_in_area(swap_area *a, folio *f)
{
	if (!(a->flags & AREA_NONROTATING) && alloc_at_hint(a, f, *a->cluster_hint))
		return true;
	/* An area that discards freed clusters takes a fresh one first, so that discards get
	 * time to finish. */
	if (a->flags & AREA_DISCARD_CLUSTERS) {
		if (alloc_from_list(a, f, &a->free_clusters, false) ||
		    alloc_from_list(a, f, &a->partly_freed, true))
			return true;
	} else if (alloc_from_list(a, f, &a->partly_freed, true) ||
		   alloc_from_list(a, f, &a->free_clusters, false)) {
		return true;
	}
	// Looks for cache-only slots in one full cluster. What this frees ends up on the partly used
	// list, which is tried next.
	if (swap_half_used())
		full_clusters_reclaim(a, false);
	return alloc_from_list(a, f, &a->partly_used, false);
}

void area_discard_work(work_item *w)
{
	swap_area *a = record_of(w, swap_area, discard_work);
	(void)pending_discards_run(a);
}

void area_reclaim_work(work_item *w)
{
	swap_area *a = record_of(w, swap_area, reclaim_work);
	full_clusters_reclaim(a, true);
}

/* The pending discards of every active area that discards clusters: true when one ran. */
bool run_all_pending_discards(void)
{
	swap_area *found[MAX_SWAP_AREAS];
	u32 n = 0;
	{
		// The list lock cannot be held across a discard, which sleeps. Taking a user reference on
		// each area found keeps swapoff from finishing until swap_area_put below.
		spin_guard g(&swap_lists_lock);
		for (list_head *pos = active_areas.next; pos != &active_areas && n < MAX_SWAP_AREAS;
		     pos = pos->next) {
			swap_area *a = record_of(pos, swap_area, active_link);
			if ((a->flags & AREA_DISCARD_CLUSTERS) && a->users_live) {
				a->users++;
				found[n++] = a;
			}
		}
	}
	bool any = false;
	for (u32 k = 0; k < n; k++) {
		any |= pending_discards_run(found[k]);
		swap_area_put(found[k]);
	}
	return any;
}

} // namespace

extern "C" {

// Called before each table allocation, so the cache comes into being with the first one and later
// calls return at once.
void swap_table_cache_init(void)
{
	if (swap_table_cache)
		return;
	/* Type-safe under RCU: a lock-free lookup may still read a table freed meanwhile. */
	cache_create_args args = {};
	swap_table_cache = __kmem_cache_create_args("swap_table", SLOTS_PER_CLUSTER * sizeof(u32),
						    &args, SLABF_PANIC | SLABF_RCU_TYPESAFE);
}

unsigned long swap_cache_pages;
u32 nr_rotating_areas;

// A successful return holds a user reference that the caller must give back with swap_area_put.
// Until then the wait for the area's users cannot complete. An entry of 0 gives NULL without a
// message, while a bad type or offset is logged.
swap_area *get_swap_device(u32 entry)
{
	if (!entry)
		return nullptr;
	swap_area *a = swap_area_of_type(swap_entry_type(entry));
	if (!a) {
		pr_err_ratelimited("%s: %s%08lx\n", "get_swap_device", "Bad swap file entry ",
				   (unsigned long)entry);
		return nullptr;
	}
	if (!area_get(a))
		return nullptr;
	if (swap_entry_offset(entry) >= a->max) {
		pr_err_ratelimited("%s: %s%08lx\n", "get_swap_device", "Bad swap offset entry ",
				   (unsigned long)entry);
		swap_area_put(a);
		return nullptr;
	}
	return a;
}

void swap_area_put(swap_area *a)
{
	spin_guard g(&swap_lists_lock);
	// Completion is signalled only once the area has been killed. While it is live its base
	// reference keeps the number above zero.
	if (a->users > 0 && !--a->users && !a->users_live)
		complete(&a->done);
}

void swap_area_record_init(swap_area *a)
{
	a->users = 0;
	a->users_live = false;
	completion_init(&a->done);
	work_init(&a->discard_work, area_discard_work);
	work_init(&a->reclaim_work, area_reclaim_work);
	INIT_LIST_HEAD(&a->discard_clusters);
}

bool pending_discards_run(swap_area *a) NO_THREAD_SAFETY_ANALYSIS
{
	bool any = false;
	for (;;) {
		slot_cluster *c;
		{
			spin_guard g(&swap_lists_lock);
			if (list_empty(&a->discard_clusters))
				break;
			c = record_of(a->discard_clusters.next, slot_cluster, link);
			/* Off the list but still awaiting: no allocator takes it meanwhile. */
			list_del_init(&c->link);
		}
		/* The cluster's slots, run by run of contiguous sectors (extent by extent). */
		u32 first = cluster_first(a, c);
		u64 start = 0, len = 0;
		int err = 0;
		// The loop makes one extra turn at k == SLOTS_PER_CLUSTER to send the final run. Before
		// that, a run is sent when the next slot's sector does not follow on: with start 800 and
		// len 16, a sector of 816 extends the run and any other ends it.
		for (u32 k = 0; k <= SLOTS_PER_CLUSTER && !err; k++) {
			u64 sector =
			    k < SLOTS_PER_CLUSTER
				? swap_area_entry_sector(swap_entry_make(u32(a->type), first + k))
				: 0;
			if (len && (k == SLOTS_PER_CLUSTER || sector != start + len)) {
				err = blkdev_issue_discard(a->bdev, start, len, GFP_NOIO);
				len = 0;
			}
			if (k < SLOTS_PER_CLUSTER) {
				if (!len)
					start = sector;
				// A slot is one 4 KB page, which is eight sectors of 512 bytes.
				len += 8;
			}
		}
		// The cluster becomes free even if a discard failed; the error just stops the remaining
		// runs. Setting the state to detached first tells cluster_move that the cluster is already
		// off its list.
		spin_lock(&c->lock);
		c->state = CLUSTER_DETACHED;
		cluster_table_free(c);
		c->order = 0;
		cluster_move(a, c, CLUSTER_FREE);
		spin_unlock(&c->lock);
		any = true;
	}
	return any;
}

// Works on the array passed in, as a->clusters is not set yet. Slot 0 and the padding beyond the
// end are marked without lowering a->pages, so they must not have been counted there. Other bad
// slots take one page off each.
int slot_mark_bad(swap_area *a, slot_cluster *clusters, u32 offset, bool beyond_end)
{
	if (offset < a->max && !beyond_end) {
		if (offset)
			a->pages--;
	} else if (!beyond_end) {
		return 0;
	}
	if (!a->pages) {
		pr_warn("Empty swap-file\n");
		return -EINVAL;
	}
	slot_cluster *c = &clusters[offset / SLOTS_PER_CLUSTER];
	if (!c->count && !c->table) {
		c->table = cluster_table_alloc(GFP_KERNEL);
		if (!c->table)
			return -ENOMEM;
	}
	u32 k = offset % SLOTS_PER_CLUSTER;
	u32 old = c->table[k];
	c->table[k] = SLOT_BAD;
	if (old) {
		pr_warn("Duplicated bad slot offset %d\n", int(offset));
		return -EINVAL;
	}
	// Bad slots count as used, so a cluster containing one does not become empty and its table is
	// not released while the area is on.
	c->count++;
	WARN_ON_ONCE(c->count > SLOTS_PER_CLUSTER || c->state != CLUSTER_DETACHED);
	return 0;
}

// The clusters must hold nothing but bad slots, as the checks below stop the system on a slot
// still in use, a wrong count or a leftover overflow table.
void cluster_array_free(slot_cluster *clusters, u32 max)
{
	if (!clusters)
		return;
	u32 n = (max + SLOTS_PER_CLUSTER - 1) / SLOTS_PER_CLUSTER;
	for (u32 i = 0; i < n; i++) {
		slot_cluster *c = &clusters[i];
		if (!c->table)
			continue;
		u32 bad = 0;
		for (u32 k = 0; k < SLOTS_PER_CLUSTER; k++) {
			BUG_ON(c->table[k] && c->table[k] != SLOT_BAD);
			bad += c->table[k] == SLOT_BAD;
		}
		BUG_ON(bad != c->count || c->overflow);
		cluster_table_free(c);
	}
	kfree(clusters);
}

int swap_area_build_clusters(swap_area *a, const u32 *bad, u32 nr_bad, u32 last_usable)
{
	u32 n = (a->max + SLOTS_PER_CLUSTER - 1) / SLOTS_PER_CLUSTER;
	auto *clusters = static_cast<slot_cluster *>(kzalloc(n * sizeof(slot_cluster), GFP_KERNEL));
	a->cluster_hint = static_cast<u32 *>(kzalloc(sizeof(u32), GFP_KERNEL));
	if (!clusters || !a->cluster_hint) {
		kfree(clusters);
		kfree(a->cluster_hint);
		a->cluster_hint = nullptr;
		return -ENOMEM;
	}
	for (u32 i = 0; i < n; i++) {
		INIT_LIST_HEAD(&clusters[i].link);
		spin_lock_init(&clusters[i].lock);
	}
	// Slot 0 is put out of use before the listed bad slots. This is what lets an offset of 0 mean
	// failure or no hint elsewhere.
	int err = slot_mark_bad(a, clusters, 0, false);
	for (u32 k = 0; !err && k < nr_bad; k++) {
		if (!bad[k] || bad[k] > last_usable) {
			pr_warn("Bad slot offset is out of border: %d (last_page: %d)\n",
				int(bad[k]), int(last_usable));
			err = -EINVAL;
		} else {
			err = slot_mark_bad(a, clusters, bad[k], false);
		}
	}
	// The last cluster may reach past the area. If a cluster had 256 slots and max were 1000,
	// there would be four clusters and slots 1000 to 1023 would be marked bad, so allocation needs
	// no test for the end.
	for (u32 o = a->max; !err && o < n * SLOTS_PER_CLUSTER; o++)
		err = slot_mark_bad(a, clusters, o, true);
	if (err) {
		cluster_array_free(clusters, n * SLOTS_PER_CLUSTER);
		kfree(a->cluster_hint);
		a->cluster_hint = nullptr;
		return err;
	}
	INIT_LIST_HEAD(&a->free_clusters);
	INIT_LIST_HEAD(&a->full_clusters);
	INIT_LIST_HEAD(&a->partly_freed);
	INIT_LIST_HEAD(&a->partly_used);
	INIT_LIST_HEAD(&a->discard_clusters);
	// Clusters with bad slots already have a table and cannot count as free, because taking a free
	// cluster allocates a new one. One made up entirely of bad slots also starts as partly freed,
	// and moves to the full list when an allocation first tries it.
	for (u32 i = 0; i < n; i++)
		cluster_move(a, &clusters[i],
			     clusters[i].count ? CLUSTER_PARTLY_FREED : CLUSTER_FREE);
	a->clusters = clusters;
	return 0;
}

void swap_area_enable(swap_area *a, int prio)
{
	spin_guard g(&swap_lists_lock);
	a->prio = s16(prio);
	/* Revived at swapon with its base reference; a failed swapoff keeps the users it has. */
	if (!a->users_live) {
		a->users_live = true;
		a->users++;
		completion_reinit(&a->done);
	}
	/* Its free slots: all at swapon, those left in it after a failed swapoff. */
	free_swap_pages += a->pages - (a->inuse & ~AREA_OFF_LIST);
	usable_swap_pages += a->pages;
	mm_swap_pages = usable_swap_pages;
	prio_insert(&active_areas, &a->active_link, a, __builtin_offsetof(swap_area, active_link));
	a->on_active = true;
	a->flags |= AREA_WRITABLE;
	if ((a->inuse & ~AREA_OFF_LIST) < a->pages) {
		a->inuse &= ~AREA_OFF_LIST;
		avail_insert(a);
	}
}

void swap_area_disable(swap_area *a)
{
	spin_guard g(&swap_lists_lock);
	// With the flag cleared, allocation stops, and slot_range_free neither adds to the free total
	// nor puts the area back on the available list.
	a->flags &= ~AREA_WRITABLE;
	a->inuse |= AREA_OFF_LIST;
	avail_remove(a);
	if (a->on_active)
		list_del_init(&a->active_link);
	a->on_active = false;
	/* The slots still in use were never counted free. */
	free_swap_pages -= a->pages - (a->inuse & ~AREA_OFF_LIST);
	usable_swap_pages -= a->pages;
	mm_swap_pages = usable_swap_pages;
	if (hint_area == a)
		hint_area = nullptr;
}

void swap_area_kill_users(swap_area *a)
{
	spin_guard g(&swap_lists_lock);
	if (!a->users_live)
		return;
	// Drops the base reference taken by swap_area_enable. If nobody else is using the area it
	// completes here, otherwise in the last swap_area_put.
	a->users_live = false;
	if (!--a->users)
		complete(&a->done);
}

void swap_area_make_unavailable(swap_area *a, bool turning_off)
{
	spin_guard g(&swap_lists_lock);
	if (!(a->inuse & AREA_OFF_LIST))
		a->inuse |= AREA_OFF_LIST;
	// The count is looked at again under the lock: a slot may have been freed since the caller
	// found the area full, and then the area stays listed.
	if (turning_off || (a->inuse & ~AREA_OFF_LIST) >= a->pages)
		avail_remove(a);
}

void swap_area_make_available(swap_area *a, bool turning_on)
{
	spin_guard g(&swap_lists_lock);
	if (!(a->flags & AREA_WRITABLE) && !turning_on)
		return;
	if (!(a->inuse & AREA_OFF_LIST))
		return;
	a->inuse &= ~AREA_OFF_LIST;
	if (!a->on_avail)
		avail_insert(a);
}

bool swap_half_used(void)
{
	// True when less than half is free. Of 1000 usable pages, 499 free gives 998 < 1000 and true,
	// while 500 free gives false. With no usable swap it is false.
	return free_swap_pages * 2 < usable_swap_pages;
}

// Gives an order-0 folio a slot and puts it in the swap cache; larger folios get -EAGAIN. The
// hinted area is tried first, then the available ones by priority. -ENOMEM is returned only when a
// full walk failed and no pending discard was left to run.
int slot_alloc_folio(folio *f)
{
	if (folio_order(f))
		return -EAGAIN;
	for (;;) {
		swap_area *h = hint_area;
		if (h && hint_offset && area_get(h)) {
			bool done = alloc_at_hint(h, f, hint_offset);
			swap_area_put(h);
			if (done)
				return 0;
		}
		for (;;) {
			/* The head of the list goes behind the others of its priority. */
			swap_area *visit[MAX_SWAP_AREAS];
			u32 n = 0, gen;
			{
				spin_guard g(&swap_lists_lock);
				list_head *pos;
				for (pos = available_areas.next;
				     pos != &available_areas && n < MAX_SWAP_AREAS; pos = pos->next)
					visit[n++] = reinterpret_cast<swap_area *>(
					    reinterpret_cast<char *>(pos) -
					    __builtin_offsetof(swap_area, avail_link));
				// Pointers copied to the array are used only while the generation matches. A
				// change from elsewhere means an area may have left or joined, and the walk starts
				// over.
				gen = available_generation;
			}
			bool changed = false;
			for (u32 k = 0; k < n && !changed; k++) {
				swap_area *a = visit[k];
				{
					spin_guard g(&swap_lists_lock);
					if (!a->on_avail || gen != available_generation) {
						changed = true;
						break;
					}
					list_del(&a->avail_link);
					a->on_avail = false;
					avail_insert(a);
					// Moving the area to the back has itself bumped the generation, so the new
					// value is taken to avoid mistaking this step for someone else's change.
					gen = available_generation;
				}
				if (!area_get(a))
					continue;
				bool done = alloc_in_area(a, f);
				swap_area_put(a);
				if (done)
					return 0;
				spin_guard g(&swap_lists_lock);
				changed = gen != available_generation;
			}
			if (!changed)
				break;
		}
		/* Clusters awaiting discard become free once discarded: then try again. */
		if (!run_all_pending_discards())
			return -ENOMEM;
	}
}

// Adds a reference to the slots of the whole folio, or to the one slot of page p. Entries of a
// folio are consecutive, so the third page's entry is the folio's plus 2. The folio must be in the
// swap cache, as its entry is read from it.
int slot_share_folio(folio *f, page *p)
{
	u32 entry = folio_swap_entry(f);
	u32 nr = folio_nr_pages(f);
	if (p) {
		entry += u32(p - &f->head);
		nr = 1;
	}
	swap_area *a = swap_area_of_type(swap_entry_type(entry));
	if (!a || !a->clusters)
		return -EINVAL;
	u32 offset = swap_entry_offset(entry);
	slot_cluster *c = cluster_of(a, offset);
	spin_guard g(&c->lock);
	return slot_count_inc(c, offset - cluster_first(a, c), nr);
}

// Takes no user reference on the area, so the caller's own hold on the entry must keep the area
// from going away.
int swap_dup_entry_direct(u32 entry)
{
	swap_area *a = swap_entry_type(entry) < MAX_SWAP_AREAS
			   ? swap_area_of_type(swap_entry_type(entry))
			   : nullptr;
	u32 offset = swap_entry_offset(entry);
	if (!a || !a->clusters || offset >= a->max) {
		WARN_ON_ONCE(1);
		pr_err_ratelimited("%s%08lx\n", "Bad swap file entry ", (unsigned long)entry);
		return -EINVAL;
	}
	slot_cluster *c = cluster_of(a, offset);
	spin_guard g(&c->lock);
	return slot_count_inc(c, offset - cluster_first(a, c), 1);
}

// Installs the overflow table ahead of need, with the caller's choice of allocation flags, where
// slot_count_inc can only try an atomic allocation. After -ENOMEM from that function, a caller can
// reserve here and try again. A dead area gives 0, with nothing reserved.
int slot_reserve_overflow(u32 entry, gfp_mask gfp) NO_THREAD_SAFETY_ANALYSIS
{
	swap_area *a = get_swap_device(entry);
	if (!a)
		return 0;
	int err = 0;
	auto *fresh = static_cast<u32 *>(kzalloc(SLOTS_PER_CLUSTER * sizeof(u32), gfp));
	if (!fresh) {
		err = -ENOMEM;
	} else {
		slot_cluster *c = cluster_of(a, swap_entry_offset(entry));
		spin_lock(&c->lock);
		if (!c->overflow && c->table) {
			c->overflow = fresh;
			fresh = nullptr;
		}
		spin_unlock(&c->lock);
		kfree(fresh);
	}
	swap_area_put(a);
	return err;
}

void slot_release_folio(folio *f, page *p)
{
	u32 entry = folio_swap_entry(f);
	u32 nr = folio_nr_pages(f);
	if (p) {
		entry += u32(p - &f->head);
		nr = 1;
	}
	swap_area *a = swap_area_of_type(swap_entry_type(entry));
	if (a && a->clusters)
		(void)slot_range_put(a, swap_entry_offset(entry), nr);
}

void slot_release_range(u32 entry, u32 nr)
{
	swap_area *a = get_swap_device(entry);
	if (!a) {
		WARN_ON_ONCE(entry);
		return;
	}
	u32 offset = swap_entry_offset(entry);
	// The second test catches a sum that wraps around 32 bits and would otherwise look small.
	if (offset + nr > a->max || offset + nr < offset) {
		WARN_ON_ONCE(1);
		swap_area_put(a);
		return;
	}
	bool reclaim = false;
	// slot_range_put holds a single cluster's lock, so the range is cut at cluster boundaries.
	for (u32 o = offset; o < offset + nr;) {
		u32 end = (o / SLOTS_PER_CLUSTER + 1) * SLOTS_PER_CLUSTER;
		if (end > offset + nr)
			end = offset + nr;
		reclaim |= slot_range_put(a, o, end - o);
		o = end;
	}
	for (u32 o = offset; reclaim && o < offset + nr;) {
		// Flags 2 and 4 together drop a folio that is unmapped, or even a mapped one when swap is
		// more than half used. A negative result is a folio that was kept; its slots are stepped
		// over as well.
		int got = cache_slot_try_reclaim(a, o, 6);
		o += got ? u32(got < 0 ? -got : got) : 1;
	}
	swap_area_put(a);
}

u32 slot_count_of(u32 entry)
{
	swap_area *a = get_swap_device(entry);
	if (!a)
		return 0;
	u32 offset = swap_entry_offset(entry);
	slot_cluster *c = cluster_of(a, offset);
	int count;
	{
		spin_guard g(&c->lock);
		count = slot_count_at(c, offset - cluster_first(a, c));
	}
	swap_area_put(a);
	return count < 0 ? 0 : u32(count);
}

bool swap_cache_release_folio(folio *f)
{
	if (!folio_may_leave_cache(f))
		return false;
	swap_area *a = swap_area_of_type(swap_entry_type(folio_swap_entry(f)));
	if (!a || !folio_slots_unreferenced(a, f))
		return false;
	swap_cache_remove(f);
	// The slots, and with them the copy on disk, are given up, so the folio's memory is now the
	// sole copy and must be written out again before it can be reclaimed.
	folio_set_flag(f, PG_dirty);
	return true;
}

// Returns the folio's page count if it was dropped, the same number negated if it was kept, and 0
// if the slot has no folio. Flag 1 asks for no further condition, flag 2 for an unmapped folio,
// and with neither swap must be more than half used. The folio lock is only tried, so this does
// not wait for it.
int cache_slot_try_reclaim(swap_area *a, u32 offset, unsigned flags)
{
	u32 entry = swap_entry_make(u32(a->type), offset);
	for (;;) {
		folio *f = swap_cache_find(entry);
		if (!f)
			return 0;
		int nr = int(folio_nr_pages(f));
		if (!folio_trylock(f)) {
			folio_put(f);
			return -nr;
		}
		// The lookup gave a reference but no lock, so the folio may have left the cache or moved
		// to another entry since. Dividing by nr compares aligned blocks: with nr 4, a folio at
		// offset 8 covers offset 10, as both give 2.
		if (!folio_test_flag(f, PG_swapcache) ||
		    swap_entry_offset(folio_swap_entry(f)) / u32(nr) != offset / u32(nr) ||
		    swap_entry_type(folio_swap_entry(f)) != u32(a->type)) {
			folio_unlock(f);
			folio_put(f);
			continue;
		}
		bool yes;
		if (flags & 1)
			yes = true;
		else if (flags & 2)
			yes = !folio_mapcount(f) || ((flags & 4) && swap_half_used());
		else
			yes = swap_half_used();
		int result = -nr;
		if (yes && folio_may_leave_cache(f) && folio_slots_unreferenced(a, f)) {
			swap_cache_remove(f);
			folio_set_flag(f, PG_dirty);
			result = nr;
		}
		folio_unlock(f);
		folio_put(f);
		return result;
	}
}

void full_clusters_reclaim(swap_area *a, bool from_work) NO_THREAD_SAFETY_ANALYSIS
{
	// Called from allocation it looks at one cluster to keep the delay short. The work item goes
	// through about as many clusters as the slots in use would fill.
	u32 rounds = from_work ? (a->inuse & ~AREA_OFF_LIST) / SLOTS_PER_CLUSTER : 1;
	for (u32 r = 0; r < rounds; r++) {
		slot_cluster *c;
		{
			spin_guard g(&swap_lists_lock);
			if (list_empty(&a->full_clusters))
				return;
			c = reinterpret_cast<slot_cluster *>(
			    reinterpret_cast<char *>(a->full_clusters.next) -
			    __builtin_offsetof(slot_cluster, link));
			// Detaching keeps the cluster off the lists while its lock is repeatedly let go below.
			// The table is tested on each turn because the last slot may have been freed in that
			// time.
			cluster_move(a, c, CLUSTER_DETACHED);
		}
		u32 base = cluster_first(a, c);
		spin_lock(&c->lock);
		for (u32 k = 0; k < SLOTS_PER_CLUSTER && c->table;) {
			u32 w = c->table[k];
			if (slot_word_has_folio(w) && !slot_field(w)) {
				spin_unlock(&c->lock);
				int got = cache_slot_try_reclaim(a, base + k, 1);
				spin_lock(&c->lock);
				k += got > 0 ? u32(got) : 1;
			} else {
				k++;
			}
		}
		cluster_relocate(a, c);
		spin_unlock(&c->lock);
	}
}

u32 swap_cache_shadow_of(u32 entry)
{
	swap_area *a = swap_area_of_type(swap_entry_type(entry));
	if (!a || !a->clusters || swap_entry_offset(entry) >= a->max)
		return 0;
	slot_cluster *c = cluster_of(a, swap_entry_offset(entry));
	spin_guard g(&c->lock);
	return c->table ? slot_shadow(c->table[swap_entry_offset(entry) % SLOTS_PER_CLUSTER]) : 0;
}

folio *swap_cache_find(u32 entry)
{
	swap_area *a = swap_area_of_type(swap_entry_type(entry));
	if (!a || !a->clusters || swap_entry_offset(entry) >= a->max)
		return nullptr;
	u32 offset = swap_entry_offset(entry);
	slot_cluster *c = cluster_of(a, offset);
	/* No cluster lock: the table stays a slot table while the read section lasts. */
	folio *found = nullptr;
	rcu_read_lock();
	for (;;) {
		u32 *table = load_once(c->table);
		u32 w = table ? load_once(table[offset - cluster_first(a, c)]) : 0;
		if (!slot_word_has_folio(w))
			break;
		folio *f = page_folio(pfn_to_page((w & CONTENT_MASK) >> 2));
		// This fails while the count is 0, as when migration or detaching has frozen it. The loop
		// then rereads the word, which will name another folio or none.
		if (!folio_try_get(f))
			continue;
		table = load_once(c->table);
		u32 again = table ? load_once(table[offset - cluster_first(a, c)]) : 0;
		// The page may have been freed and reused between reading the word and getting the
		// reference. Only an unchanged word shows that the reference is on the folio that is in
		// the slot.
		if (again == w) {
			found = f;
			break;
		}
		folio_put(f);
	}
	rcu_read_unlock();
	return found;
}

// Checks, with the cluster lock held, that nr slots can take a new folio. nr must be a power of
// two, since the start is rounded down to a multiple of it. -ENOENT means the first slot has no
// references, -EEXIST that it has a folio already, and -EBUSY that a later slot does not match it.
int swap_cache_check_slots(slot_cluster *c, u32 entry, u32 nr, u32 *shadow_out)
{
	u32 k = (swap_entry_offset(entry) & ~(nr - 1)) % SLOTS_PER_CLUSTER;
	if (!c->table || slot_count_at(c, k) <= 0)
		return -ENOENT;
	u32 first = c->table[k];
	if (slot_word_has_folio(first))
		return -EEXIST;
	if (shadow_out)
		*shadow_out = slot_shadow(first);
	for (u32 j = 1; j < nr; j++) {
		u32 w = c->table[k + j];
		if (slot_count_at(c, k + j) <= 0 || slot_word_has_folio(w) ||
		    (w & SLOT_ZERO_MARK) != (first & SLOT_ZERO_MARK))
			return -EBUSY;
	}
	return 0;
}

// Changes just the page frame numbers, slot by slot, so counts and marks carry over to the new
// folio. The two folios must have the same size.
void swap_cache_substitute(slot_cluster *c, folio *fresh, folio *old)
{
	u32 nr = folio_nr_pages(old);
	u32 k = swap_entry_offset(folio_swap_entry(old)) % SLOTS_PER_CLUSTER;
	u32 old_pfn = u32(page_to_pfn(&old->head)), pfn = u32(page_to_pfn(&fresh->head));
	for (u32 j = 0; j < nr; j++) {
		u32 w = c->table[k + j];
		if (!slot_word_has_folio(w) || ((w & CONTENT_MASK) >> 2) != old_pfn + j) {
			WARN_ON_ONCE(1);
			continue;
		}
		c->table[k + j] = (w & ~CONTENT_MASK) | (((pfn + j) << 2) & CONTENT_MASK) | 2;
	}
}

slot_cluster *swap_entry_cluster(u32 entry)
{
	swap_area *a = swap_area_of_type(swap_entry_type(entry));
	if (!a || !a->clusters || swap_entry_offset(entry) >= a->max)
		return nullptr;
	return cluster_of(a, swap_entry_offset(entry));
}

int swap_cache_migrate(folio *dst, folio *src, int expected)
{
	u32 entry = folio_swap_entry(src);
	swap_area *a = swap_area_of_type(swap_entry_type(entry));
	if (!a || !a->clusters)
		return -EAGAIN;
	slot_cluster *c = cluster_of(a, swap_entry_offset(entry));
	int nr = int(folio_nr_pages(src));
	spin_guard g(&c->lock);
	int refs = expected;
	// Freezing the count at 0 succeeds only if nobody holds a reference beyond the expected ones.
	// Until it is set again below, lock-free lookups cannot take the old folio.
	if (!__atomic_compare_exchange_n(&src->head._refcount, &refs, 0, false, __ATOMIC_ACQ_REL,
					 __ATOMIC_RELAXED))
		return -EAGAIN;
	// The target gets its references, flag and entry before the slot words name it, since a lookup
	// may use it as soon as they do.
	folio_ref_add(dst, nr);
	folio_set_flag(dst, PG_swapcache);
	dst->head.private_word = entry;
	swap_cache_substitute(c, dst, src);
	folio_clear_flag(src, PG_swapcache);
	src->head.private_word = 0;
	if (folio_test_flag(src, PG_dirty)) {
		folio_set_flag(dst, PG_dirty);
		folio_clear_flag(src, PG_dirty);
	}
	/* The cache's references now belong to the target. */
	set_page_count(&src->head, expected - nr);
	return 0;
}

// The caller holds the cluster lock and has checked the slots. Each slot names its own page rather
// than the folio's head, and the cache takes one reference per page. Any shadow in the slots is
// overwritten, so it must have been read before.
void swap_cache_insert_new(slot_cluster *c, folio *f, u32 entry)
{
	u32 nr = folio_nr_pages(f);
	u32 k = swap_entry_offset(entry) % SLOTS_PER_CLUSTER;
	u32 pfn = u32(page_to_pfn(&f->head));
	for (u32 j = 0; j < nr; j++)
		c->table[k + j] =
		    (c->table[k + j] & ~CONTENT_MASK) | (((pfn + j) << 2) & CONTENT_MASK) | 2;
	folio_ref_add(f, int(nr));
	folio_set_flag(f, PG_swapcache);
	f->head.private_word = entry;
	swap_cache_pages += nr;
	node_stat_add(&contig_page_data, NS_NR_FILE_PAGES, long(nr));
	node_stat_add(&contig_page_data, NS_NR_SWAPCACHED, long(nr));
}

// Leaves the cache's references on the folio to the caller: swap_cache_remove drops them
// afterwards, and swap_cache_detach_clean has already frozen the count at 0.
void swap_cache_remove_locked(slot_cluster *c, folio *f, u32 entry, u32 shadow)
{
	u32 nr = folio_nr_pages(f);
	u32 offset = swap_entry_offset(entry);
	u32 k = offset % SLOTS_PER_CLUSTER;
	swap_area *a = swap_area_of_type(swap_entry_type(entry));
	bool any_count = false;
	for (u32 j = 0; j < nr; j++) {
		u32 w = c->table[k + j];
		BUG_ON(!slot_word_has_folio(w));
		// Bit 0 is set even with a shadow of 0, so a slot that still has references does not look
		// free.
		c->table[k + j] = (w & ~CONTENT_MASK) | (shadow & CONTENT_MASK) | 1;
		any_count |= slot_field(w) != 0;
	}
	f->head.private_word = 0;
	folio_clear_flag(f, PG_swapcache);
	swap_cache_pages -= nr;
	node_stat_add(&contig_page_data, NS_NR_FILE_PAGES, -long(nr));
	node_stat_add(&contig_page_data, NS_NR_SWAPCACHED, -long(nr));
	if (!any_count) {
		slot_range_free(a, c, offset, nr);
		return;
	}
	// Some slot here still has a count, so the cluster cannot become empty and its table stays
	// valid throughout the loop.
	for (u32 j = 0; j < nr; j++)
		if (!slot_field(c->table[k + j]))
			slot_range_free(a, c, offset + j, 1);
}

// For reclaim of a clean folio whose contents are already in its slots. On success the folio is
// out of the cache with a reference count of 0, and the caller owns it and must free it. On
// failure nothing has changed.
bool swap_cache_detach_clean(folio *f)
{
	u32 entry = folio_swap_entry(f);
	swap_area *a = swap_area_of_type(swap_entry_type(entry));
	if (!a || !a->clusters || folio_test_flag(f, PG_dirty) || folio_test_flag(f, PG_writeback))
		return false;
	slot_cluster *c = cluster_of(a, swap_entry_offset(entry));
	// One reference for the caller and one per page for the cache. Anyone else holding the folio
	// makes the exchange fail.
	int expected = 1 + int(folio_nr_pages(f));
	spin_guard g(&c->lock);
	if (!__atomic_compare_exchange_n(&f->head._refcount, &expected, 0, false, __ATOMIC_ACQ_REL,
					 __ATOMIC_RELAXED))
		return false;
	/* The slots keep the working-set shadow for the refault test of a later swap-in. */
	u32 shadow = u32(reinterpret_cast<uintptr_t>(workingset_make_shadow(f)));
	swap_cache_remove_locked(c, f, entry, shadow);
	return true;
}

void swap_cache_remove(folio *f)
{
	u32 entry = folio_swap_entry(f);
	swap_area *a = swap_area_of_type(swap_entry_type(entry));
	slot_cluster *c = cluster_of(a, swap_entry_offset(entry));
	u32 nr = folio_nr_pages(f);
	{
		spin_guard g(&c->lock);
		swap_cache_remove_locked(c, f, entry, 0);
	}
	// Done after the lock is released. The caller needs a reference of its own to go on using the
	// folio.
	folio_put_refs(f, int(nr));
}

void swap_fill_sysinfo(u32 *total_pages, u32 *free_pages)
{
	u32 extra = 0;
	for (u32 t = 0; t < MAX_SWAP_AREAS; t++) {
		swap_area *a = swap_area_of_type(t);
		// If an area of 1000 pages with 300 in use is being turned off, the usable total loses
		// 1000 and the free total 700. Adding back the 300 keeps total minus free equal to what is
		// really used.
		if (a && (a->flags & AREA_IN_USE) && !(a->flags & AREA_WRITABLE) && a->clusters)
			extra += a->inuse & ~AREA_OFF_LIST;
	}
	/* An area being turned off is neither freed nor gone: its slots in use stay used. */
	*total_pages = usable_swap_pages + extra;
	*free_pages = free_swap_pages;
}

void swap_show_info(void)
{
	_printk(KERN_INFO "%lu pages in swap cache\n", swap_cache_pages);
	_printk(KERN_INFO "Free swap  = %ldkB\n", long(free_swap_pages) * 4);
	_printk(KERN_INFO "Total swap = %lukB\n", (unsigned long)usable_swap_pages * 4);
}

} // extern "C"

extern "C" {

folio *swap_cache_new_folio(u32 entry, gfp_mask gfp, bool charged)
{
	if (!charged) {
		WARN_ON_ONCE(1);
		return error_ptr<folio>(-EINVAL);
	}
	swap_area *a = swap_area_of_type(swap_entry_type(entry));
	if (!a || !a->clusters || swap_entry_offset(entry) >= a->max)
		return error_ptr<folio>(-EINVAL);
	u32 offset = swap_entry_offset(entry);
	slot_cluster *c = cluster_of(a, offset);
	u32 shadow = 0;
	auto check = [&]() -> int { return swap_cache_check_slots(c, entry, 1, &shadow); };
	int err;
	{
		spin_guard g(&c->lock);
		// This first check saves an allocation in the common cases of failure. It has to be
		// repeated below, because the allocation may sleep and another task may fill or free the
		// slot.
		err = check();
	}
	if (err)
		return error_ptr<folio>(err);
	page *p = alloc_page(gfp);
	if (!p)
		return error_ptr<folio>(-ENOMEM);
	folio *f = page_folio(p);
	{
		spin_guard g(&c->lock);
		err = check();
		if (!err) {
			// The folio is locked before the slot names it, so whoever finds it in the cache can
			// wait on the lock until its contents have been read.
			folio_set_flag(f, PG_locked);
			folio_set_flag(f, PG_swapbacked);
			swap_cache_insert_new(c, f, entry);
		}
	}
	if (err) {
		folio_put(f);
		return error_ptr<folio>(err);
	}
	// The shadow was left by swap_cache_detach_clean when the slot's previous folio was reclaimed,
	// and was saved by the check before the insertion overwrote it.
	if (shadow)
		workingset_note_refault(f, reinterpret_cast<void *>(uintptr_t(shadow)));
	folio_add_lru(f);
	return f;
}

// Reads one entry without read-ahead and returns a referenced folio or an error pointer. A folio
// found in the cache is returned at once, perhaps still locked by its reader; for one it creates,
// it waits until the folio is unlocked.
folio *swap_read_single(u32 entry, gfp_mask gfp)
{
	for (;;) {
		folio *f = swap_cache_find(entry);
		if (f)
			return f;
		f = swap_cache_new_folio(entry, gfp, true);
		// Another task put a folio in the slot after the lookup, so the next turn should find that
		// one.
		if (is_error_ptr(f) && ptr_error(f) == -EEXIST)
			continue;
		if (is_error_ptr(f))
			return f;
		swap_io_plug plug = {};
		swap_fill_folio(&plug, f);
		// The plug gathers requests, so it must be submitted before the wait; otherwise the read
		// might not have been started and the lock would not be released.
		swap_read_submit(&plug);
		folio_wait_locked(f);
		return f;
	}
}

} // extern "C"
