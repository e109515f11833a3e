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
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/vmscan.h>
#include <norva/vmstat.h>
#include <norva/workingset.h>
#include <norva/fs.h>
#include <norva/list_lru.h>
#include <norva/mmzone.h>
#include <norva/page_cache.h>
#include <norva/shmem_fs.h>
#include <norva/shrinker.h>
#include <norva/spinlock.h>
#include <norva/xarray.h>

extern "C" {
list_lru shadow_node_list;
shrinker *workingset_shadow_shrinker;
}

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

} // namespace

extern "C" long workingset_shadow_count(shrinker *, shrink_request *req)
{
	unsigned long n = list_lru_count_node(&shadow_node_list, req->nid);
	if (!n)
		return SHRINK_RESULT_EMPTY;
	/* At most one node per eight shadows worth keeping: half the present pages. */
	unsigned long limit = contig_page_data.node_present_pages >> 1;
	return n > limit ? long(n - limit) : 0;
}

namespace
{

list_lru_walk_status shadow_node_isolate(list_head *item, list_lru_one *part,
					 void *) NO_THREAD_SAFETY_ANALYSIS
{
	xarray_node *node = record_of(item, xarray_node, private_list);
	auto *m = record_of(node->array, page_cache_mapping, index);
	inode *host = m->host;
	/*
	 * The inverse of the usual order (list, then index and inode): on one
	 * processor the nested locks cannot be contended. Interrupts stay off
	 * until the index lock is released.
	 */
	if (host)
		spin_lock(&host->lock);
	spin_lock(&m->index.xa_lock);
	list_lru_isolate(part, item);
	node_stat_add(&contig_page_data, NS_WORKINGSET_NODES, -1);
	spin_unlock(&part->lock);
	if (WARN_ON_ONCE(!node->nr_values || node->count != node->nr_values)) {
		/* Not shadows only after all: it stays in the index. */
	} else {
		xa_node_delete(node, workingset_track_node);
		node_stat_add(&contig_page_data, NS_WORKINGSET_NODERECLAIM, 1);
	}
	void *head = m->index.xa_head;
	bool idle = !head || (xa_is_value(head) && !xa_is_node(head));
	spin_unlock(&m->index.xa_lock);
	arch_local_irq_enable();
	if (host) {
		/* The inode is parked under its own lock: taken again, with no preemption between.
		 */
		preempt_disable();
		spin_unlock(&host->lock);
		if (idle && mapping_can_shrink(m))
			inode_lru_add(host);
		preempt_enable();
	}
	return LRU_WALK_REMOVED_RETRY;
}

} // namespace

extern "C" long workingset_shadow_scan(shrinker *, shrink_request *req)
{
	unsigned long budget = req->nr_to_scan;
	return long(list_lru_walk_one_irqsafe(&shadow_node_list, req->nid, nullptr,
					      shadow_node_isolate, nullptr, &budget));
}

namespace
{

int workingset_init(void)
{
	unsigned long pages = ram_pages_total ? ram_pages_total - 1 : 0;
	unsigned max_order = pages ? unsigned(32 - __builtin_clzl(pages)) : 0;
	file_bucket_order = max_order > FILE_STAMP_BITS ? max_order - FILE_STAMP_BITS : 0;
	anon_bucket_order = max_order > ANON_STAMP_BITS ? max_order - ANON_STAMP_BITS : 0;
	pr_info(
	    "workingset: timestamp_bits=%d (anon: %d) max_order=%d bucket_order=%u (anon: %d)\n",
	    FILE_STAMP_BITS, ANON_STAMP_BITS, max_order, file_bucket_order, int(anon_bucket_order));
	shrinker *s = shrinker_alloc(SHRINKER_FLAG_NODE_AWARE, "mm-shadow");
	if (!s || list_lru_init(&shadow_node_list)) {
		if (s)
			shrinker_free(s);
		pr_warn("workingset: no shadow-node shrinker\n");
		return 0;
	}
	s->count = workingset_shadow_count;
	s->scan = workingset_shadow_scan;
	s->seeks = 0;
	shrinker_register(s);
	workingset_shadow_shrinker = s;
	return 0;
}

} // namespace

core_initcall(workingset_init);

extern "C" {

void workingset_track_node(xarray_node *node)
{
	if (!shadow_node_list.node)
		return;
	if (node->count && node->count == node->nr_values) {
		if (list_empty(&node->private_list) &&
		    list_lru_insert(&shadow_node_list, &node->private_list, 0, nullptr))
			node_stat_add(&contig_page_data, NS_WORKINGSET_NODES, 1);
	} else if (!list_empty(&node->private_list)) {
		if (list_lru_remove(&shadow_node_list, &node->private_list, 0, nullptr))
			node_stat_add(&contig_page_data, NS_WORKINGSET_NODES, -1);
	}
}

void mapping_track_shadows(xarray_cursor *xas, page_cache_mapping *m)
{
	/* Shared memory keeps swap entries as values: those are not shadows. */
	if (!m->host || !inode_is_tmpfs(m->host))
		xas_set_update(xas, workingset_track_node);
}

void nonresident_age_advance(unsigned long pages)
{
	__atomic_fetch_add(&nonresident_age, pages, __ATOMIC_RELAXED);
}

void *workingset_make_shadow(folio *f)
{
	bool file = !folio_test_flag(f, PG_swapbacked);
	if (lru_gen_enabled()) {
		/* The type's oldest sequence and the accesses beyond the first. */
		lru_generations &g = node_lru_lists.gen;
		unsigned refs = lru_gen_folio_refs(f);
		bool ws = folio_test_flag(f, PG_workingset);
		__atomic_fetch_add(&g.evicted[file][lru_gen_tier(refs, ws)], folio_nr_pages(f),
				   __ATOMIC_RELAXED);
		unsigned long stamp = (g.oldest_seq[file] << 2) | (refs ? refs - 1 : 0);
		stamp &= (1ul << (file ? FILE_STAMP_BITS : ANON_STAMP_BITS)) - 1;
		return xa_mk_value((stamp << 1) | (ws ? 1 : 0));
	}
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
	if (lru_gen_enabled()) {
		unsigned long mask =
		    (1ul << (file ? FILE_STAMP_BITS - 2 : ANON_STAMP_BITS - 2)) - 1;
		unsigned long newest = node_lru_lists.gen.newest_seq & mask;
		return ((newest - (entry >> 4)) & mask) < LRU_GEN_MAX_GENS;
	}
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
	if (lru_gen_enabled()) {
		unsigned long stamp_refs = (reinterpret_cast<unsigned long>(shadow) >> 2) & 3;
		unsigned tier = lru_gen_tier(unsigned(stamp_refs) + 1, workingset);
		__atomic_fetch_add(&node_lru_lists.gen.refaulted[file][tier], nr, __ATOMIC_RELAXED);
		if (!workingset) {
			unsigned long old = __atomic_load_n(&f->head.flags, __ATOMIC_RELAXED);
			while (!__atomic_compare_exchange_n(
			    &f->head.flags, &old,
			    (old & ~LRU_REFS_MASK) | (stamp_refs << LRU_REFS_SHIFT), true,
			    __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
			}
			return;
		}
		/* A refault taken by a fault is an activation. */
		if (__atomic_load_n(&get_current()->task_bits, __ATOMIC_RELAXED) &
		    TASK_BIT_FAULT_RECENCY)
			node_stat_add(
			    &contig_page_data,
			    file ? NS_WORKINGSET_ACTIVATE_FILE : NS_WORKINGSET_ACTIVATE_ANON, nr);
		folio_set_flag(f, PG_workingset);
		node_stat_add(&contig_page_data,
			      file ? NS_WORKINGSET_RESTORE_FILE : NS_WORKINGSET_RESTORE_ANON, nr);
		return;
	}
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
