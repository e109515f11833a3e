/*
 * The compressed swap cache. A swap-cache folio about to be written to its
 * area is compressed page by page into the current pool's object store
 * and found again by slot through one tree per 16384 slots of each area;
 * the device write is skipped. Swap-in looks here first. The pools hold a
 * share of RAM at most: past it stores are refused until the pool drops
 * below the accept threshold, and a shrinker and a work item write the
 * least recently stored entries back to the device.
 */
#include <norva/bug.h>
#include <norva/cpuhotplug.h>
#include <norva/crypto/acompress.h>
#include <norva/crypto/api.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/jump_label.h>
#include <norva/kstrtox.h>
#include <norva/list_lru.h>
#include <norva/lru.h>
#include <norva/mm.h>
#include <norva/mm_helpers.h>
#include <norva/moduleparam.h>
#include <norva/mutex.h>
#include <norva/percpu-refcount.h>
#include <norva/percpu.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/rcupdate.h>
#include <norva/scatterlist.h>
#include <norva/shrinker.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/string_helpers.h>
#include <norva/swap_area.h>
#include <norva/vmstat.h>
#include <norva/workqueue.h>
#include <norva/xarray.h>
#include <norva/zsmalloc.h>
#include <norva/zswap.h>

#include "zswap_internal.h"

namespace
{

// Keeps compressed pages as entries that sit in a per-slot tree and on one LRU list, each holding
// a reference on the pool that compressed it. A store runs from zswap_compress_folio through
// store_page and compress_page, and puts the entry in the tree before the list. Fetch, slot drop
// and writeback take the entry out of the tree first and then call zswap_entry_release. The head
// of the pools list is the current pool and takes new stores, while retired pools stay listed
// until their last entry goes. Set-up and both parameter setters are serialized by init_lock, and
// changes to the list by pools_lock.
constexpr u32 SLOTS_PER_TREE_SHIFT = 14;
constexpr u32 SLOTS_PER_TREE = 1u << SLOTS_PER_TREE_SHIFT;
constexpr const char *DEFAULT_COMPRESSOR = "lzo";
constexpr const char *COMPRESSOR_UNSET = "";
/* The shrink work's batch and its give-up point. */
constexpr unsigned long SHRINK_BATCH = 32;
constexpr int SHRINK_MAX_FAILURES = 16;

char compressor_name[CRYPTO_NAME_MAX] = "lzo";

kmem_cache *entry_cache;
LIST_HEAD(pools);
DEFINE_SPINLOCK(pools_lock);
// Set with the first pool and not cleared again; from then on an empty list is worth a warning.
bool has_pool;
/* Set once a pool exists or the setting turns zswap on; until then loads skip the trees. */
constinit static_key_false ever_enabled = STATIC_KEY_FALSE_INIT;
// Set at the limit and cleared only at or below the accept threshold, so stores do not flicker on
// and off around the limit.
bool pool_reached_full;

// The key is not switched off again: entries may remain in the trees after zswap is disabled, and
// loads must still find them.
void note_ever_enabled(void)
{
	if (!static_branch_unlikely(&ever_enabled))
		static_key_enable_now(&ever_enabled.key);
}
bool started; /* the late start-up call ran */
DEFINE_MUTEX(init_lock);
// Moves once from INIT_NONE to one of the other two, in setup_locked under init_lock. A failure is
// final, and later parameter writes are refused.
enum init_state_value { INIT_NONE, INIT_SUCCEED, INIT_FAILED } init_state;
unsigned pool_counter;

xarray *trees[MAX_SWAP_AREAS];
unsigned nr_trees[MAX_SWAP_AREAS];

workqueue *shrink_wq;
work_item shrink_work;
shrinker *zswap_shrinker;

} // namespace

xarray *zswap_slot_tree(u32 slot)
{
	u32 type = swap_entry_type(slot);
	if (type >= MAX_SWAP_AREAS || !trees[type])
		return nullptr;
	// Offset 40000 falls in tree 2, as 40000 >> 14 is 2. Within the tree the callers still use the
	// whole offset as the key, not the remainder.
	u32 index = swap_entry_offset(slot) >> SLOTS_PER_TREE_SHIFT;
	return index < nr_trees[type] ? &trees[type][index] : nullptr;
}

namespace
{

unsigned long max_pages(void)
{
	// Multiplied before dividing, so that small amounts are not rounded away: 200000 pages at 20
	// percent give 40000.
	return ram_pages_total * zswap_max_pool_percent / 100;
}

unsigned long accept_threshold_pages(void)
{
	// A percentage of the limit, not of RAM: a limit of 40000 pages at 90 percent gives 36000.
	return max_pages() * zswap_accept_threshold_percent / 100;
}

zswap_pool *__zswap_pool_current(void)
{
	zswap_pool *pool = list_first_entry_or_null(&pools, zswap_pool, list);
	WARN_ONCE(!pool && has_pool, "%s: no page storage pool!\n", __func__);
	return pool;
}

zswap_pool *pool_current_get(void)
{
	rcu_read_lock();
	zswap_pool *pool = __zswap_pool_current();
	// The RCU section keeps the pool's memory in place while the reference is tried, since the
	// release work waits for a grace period. When the count has already run out the caller gets
	// null and stores nothing.
	if (pool && !percpu_ref_tryget(&pool->ref))
		pool = nullptr;
	rcu_read_unlock();
	return pool;
}

/* A non-current pool of that compressor, taken off the list with its count revived. */
zswap_pool *pool_find_and_revive(const char *name)
{
	spin_lock_bh(&pools_lock);
	zswap_pool *pool, *found = nullptr;
	list_for_each_entry(pool, &pools, list)
	{
		/* A retired pool whose count is still switching to one counter is not revived. */
		if (strcmp(pool->tfm_name, name) || percpu_ref_percpu_counter(&pool->ref) ||
		    !percpu_ref_tryget(&pool->ref))
			continue;
		// Unlinked so that the caller can put it back at the head. Until then zswap_pool_pages
		// does not see its pages.
		list_del(&pool->list);
		found = pool;
		break;
	}
	spin_unlock_bh(&pools_lock);
	return found;
}

void pool_free(zswap_pool *pool)
{
	(void)__cpuhp_state_remove_instance(CPUHP_ZSWAP_PREPARE, &pool->node, true);
	// The hotplug instance is removed before this, because its callbacks reach the contexts
	// through pool->ctx.
	free_percpu(pool->ctx);
	zs_destroy_pool(pool->zs);
	kfree(pool);
}

void pool_release_work(work_item *w)
{
	zswap_pool *pool = record_of(w, zswap_pool, release_work);
	// Lookups under RCU may still hold the pointer from the list. The wait sleeps, which is why
	// the freeing runs from a work item and not in the reference callback.
	synchronize_rcu();
	WARN_ON(!percpu_ref_counts_zero(&pool->ref));
	percpu_ref_release_storage(&pool->ref);
	pool_free(pool);
}

/* The last reference went: unlink the pool and free it after a grace period. */
void pool_ref_released(percpu_ref *ref)
{
	zswap_pool *pool = record_of(ref, zswap_pool, ref);
	spin_lock_bh(&pools_lock);
	// The current pool still has its initial reference, so it can only get here if it was retired
	// while at the head.
	WARN_ON(pool == list_first_entry_or_null(&pools, zswap_pool, list));
	list_del(&pool->list);
	spin_unlock_bh(&pools_lock);
	queue_work(system_dfl_wq, &pool->release_work);
}

void pool_retire(zswap_pool *pool)
{
	// Gives up the initial reference. Entries still hold theirs, so the pool goes on serving loads
	// until the last of them is released.
	percpu_ref_kill(&pool->ref);
}

// Builds a pool that is not yet on the list and holds only its initial reference; the caller lists
// it. Null on failure, with everything undone.
zswap_pool *zswap_pool_new(const char *name)
{
	if (!has_pool && !strcmp(name, COMPRESSOR_UNSET))
		return nullptr;
	auto *pool = static_cast<zswap_pool *>(kzalloc(sizeof(zswap_pool), GFP_KERNEL));
	if (!pool)
		return nullptr;
	INIT_LIST_HEAD(&pool->list);
	work_init(&pool->release_work, pool_release_work);
	char zs_name[16];
	// At most 14 bytes with a 32-bit counter: five letters, eight hex digits and the terminator.
	snprintf(zs_name, sizeof(zs_name), "zswap%x", pool_counter++);
	pool->zs = zs_create_pool(zs_name);
	if (!pool->zs)
		goto error;
	(void)strscpy(pool->tfm_name, name);
	pool->ctx = alloc_percpu_gfp(zswap_cpu_ctx, GFP_KERNEL);
	if (!pool->ctx) {
		pr_err("zswap: percpu alloc failed\n");
		goto error;
	}
	unsigned cpu;
	// Done for every possible processor, not just those online, and before the instance is added,
	// since cpu_ctx_dead takes this lock.
	for_each_possible_cpu(cpu) mutex_init_generic(&per_cpu_ptr(pool->ctx, cpu)->lock);
	// The prepare callback reads tfm_name and ctx, so both are in place by now.
	if (__cpuhp_state_add_instance(CPUHP_ZSWAP_PREPARE, &pool->node, true))
		goto error;
	// A killed count can be brought back to life only with this flag; pool_find_and_revive and the
	// switch after it depend on that.
	if (percpu_ref_setup(&pool->ref, pool_ref_released, PERCPU_REF_ALLOW_REINIT, GFP_KERNEL))
		goto ref_fail;
	return pool;
ref_fail:
	(void)__cpuhp_state_remove_instance(CPUHP_ZSWAP_PREPARE, &pool->node, true);
// The record was zeroed, so a field that is still null shows a step that was not reached.
error:
	if (pool->ctx)
		free_percpu(pool->ctx);
	if (pool->zs)
		zs_destroy_pool(pool->zs);
	kfree(pool);
	return nullptr;
}

bool compressor_available(const char *name)
{
	return crypto_alg_available(name, ALG_TYPE_ACOMP, ALG_TYPE_ACOMP_MASK);
}

zswap_pool *pool_create_fallback(void)
{
	// The stored name is replaced as well, so reading the parameter shows the compressor really in
	// use.
	if (!compressor_available(compressor_name) && strcmp(compressor_name, DEFAULT_COMPRESSOR)) {
		pr_err("zswap: compressor %s not available, using default %s\n", compressor_name,
		       DEFAULT_COMPRESSOR);
		(void)strscpy(compressor_name, DEFAULT_COMPRESSOR);
	}
	if (!compressor_available(compressor_name)) {
		pr_warn_once("zswap: default compressor %s not available\n", compressor_name);
		return nullptr;
	}
	return zswap_pool_new(compressor_name);
}

int zswap_cpu_ctx_prepare(unsigned cpu, hash_list_node *node)
{
	zswap_pool *pool = record_of(node, zswap_pool, node);
	zswap_cpu_ctx *ctx = per_cpu_ptr(pool->ctx, cpu);
	// acomp is assigned last, so a context that has it is complete and is kept as it is.
	if (ctx->acomp)
		return 0;
	ctx->buffer = static_cast<u8 *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!ctx->buffer)
		return -ENOMEM;
	crypto_acomp *acomp = crypto_acomp_alloc_node(pool->tfm_name, 0, 0, -1);
	if (is_error_ptr(acomp)) {
		pr_err("zswap: could not alloc crypto acomp %s : %pe\n", pool->tfm_name, acomp);
		// Every failing path clears what it freed, so cpu_ctx_dead cannot free the buffer twice
		// and a later attempt starts from an empty context.
		kfree(ctx->buffer);
		ctx->buffer = nullptr;
		return int(ptr_error(acomp));
	}
	acomp_request *req = acomp_request_alloc(acomp, GFP_KERNEL);
	if (!req) {
		pr_err("zswap: could not alloc crypto acomp_request %s\n", pool->tfm_name);
		crypto_free_acomp(acomp);
		kfree(ctx->buffer);
		ctx->buffer = nullptr;
		return -ENOMEM;
	}
	crypto_init_wait(&ctx->wait);
	// The callback completes ctx->wait, which is what crypto_wait_req sleeps on when the algorithm
	// finishes later.
	acomp_request_set_callback(req, REQ_F_MAY_BACKLOG, crypto_req_done, &ctx->wait);
	ctx->may_sleep = acomp->base.alg->flags & ALG_F_ASYNC;
	ctx->req = req;
	ctx->acomp = acomp;
	return 0;
}

int cpu_ctx_dead(unsigned cpu, hash_list_node *node)
{
	zswap_pool *pool = record_of(node, zswap_pool, node);
	zswap_cpu_ctx *ctx = per_cpu_ptr(pool->ctx, cpu);
	// Waits for a compression or decompression that is using this context.
	mutex_lock(&ctx->lock);
	// The request was allocated for the transform, so it goes first.
	if (ctx->req)
		acomp_request_free(ctx->req);
	if (ctx->acomp)
		crypto_free_acomp(ctx->acomp);
	kfree(ctx->buffer);
	ctx->req = nullptr;
	ctx->acomp = nullptr;
	ctx->buffer = nullptr;
	mutex_unlock(&ctx->lock);
	return 0;
}

// The entry must already be out of its tree, or a lookup could still find it.
void zswap_entry_release(zswap_entry *entry)
{
	list_lru_del_obj(&zswap_list_lru, &entry->lru);
	// The object goes before the reference: the put may be the last one, and then the pool and its
	// store are freed.
	zs_free(entry->pool->zs, entry->handle);
	percpu_ref_put(&entry->pool->ref);
	__atomic_sub_fetch(&zswap_stats.stored_pages, 1, __ATOMIC_RELAXED);
	if (entry->length == PAGE_SIZE)
		__atomic_sub_fetch(&zswap_stats.stored_incompressible_pages, 1, __ATOMIC_RELAXED);
	kmem_cache_free(entry_cache, entry);
}

void count_up(unsigned long *counter)
{
	__atomic_add_fetch(counter, 1, __ATOMIC_RELAXED);
}

/* Compresses one page into the pool: false when it could not be stored. */
bool compress_page(page *p, zswap_entry *entry, zswap_pool *pool)
{
	// Nothing ties the task to this processor afterwards, so it is the mutex that keeps the buffer
	// and request to one user.
	zswap_cpu_ctx *ctx = this_cpu_ptr(pool->ctx);
	mutex_lock(&ctx->lock);
	/* From the page into the context's buffer. */
	acomp_request_set_virt(ctx->req, static_cast<const u8 *>(page_address(p)), ctx->buffer,
			       PAGE_SIZE, PAGE_SIZE);
	int err = crypto_wait_req(acomp_request_compress(ctx->req), &ctx->wait);
	u32 dlen = ctx->req->dlen;
	const void *src = ctx->buffer;
	// A length of PAGE_SIZE is the mark of an uncompressed copy, so compressed output must stay
	// below it: with 4096-byte pages, 4095 bytes are kept compressed and 4096 are replaced by the
	// page itself.
	if (err || !dlen || dlen >= PAGE_SIZE) {
		/* Incompressible: the page is kept as it is. */
		dlen = PAGE_SIZE;
		src = page_address(p);
	}
	// Must not enter reclaim: this runs while pages are being swapped out, so a failed allocation
	// is counted and the page refused.
	gfp_mask gfp = GFP_NOWAIT | __GFP_NORETRY | __GFP_HIGHMEM | __GFP_MOVABLE;
	unsigned long handle = zs_malloc(pool->zs, dlen, gfp, 0);
	if (is_error_value(handle)) {
		if (long(handle) == -ENOSPC)
			count_up(&zswap_stats.reject_compress_poor);
		else
			count_up(&zswap_stats.reject_alloc_fail);
		mutex_unlock(&ctx->lock);
		return false;
	}
	// The source may be the shared buffer, so the lock is held until its bytes are copied.
	zs_obj_write(pool->zs, handle, src, dlen);
	entry->length = dlen;
	entry->handle = handle;
	mutex_unlock(&ctx->lock);
	return true;
}

// Stores page k of the folio. On false, an older entry may still be in the tree for this slot;
// zswap_compress_folio erases it.
bool store_page(folio *f, u32 k, zswap_pool *pool)
{
	u32 slot = folio_swap_entry(f) + k;
	xarray *tree = zswap_slot_tree(slot);
	if (!tree)
		return false;
	auto *entry = static_cast<zswap_entry *>(kmem_cache_alloc(entry_cache, GFP_KERNEL));
	if (!entry) {
		count_up(&zswap_stats.reject_kmemcache_fail);
		return false;
	}
	if (!compress_page(&f->head + k, entry, pool))
		goto free_entry;
	// Filled in before xa_store makes the entry visible to lookups.
	entry->slot = slot;
	entry->pool = pool;
	entry->group = nullptr;
	INIT_LIST_HEAD(&entry->lru);
	{
		void *old = xa_store(tree, swap_entry_offset(slot), entry, GFP_KERNEL);
		if (xa_is_err(old)) {
			int err = xa_err(old);
			WARN_ONCE(err != -ENOMEM, "unexpected xarray error: %d\n", err);
			count_up(&zswap_stats.reject_alloc_fail);
			goto free_object;
		}
		/* A copy stored earlier for the slot is stale now. */
		if (old)
			zswap_entry_release(static_cast<zswap_entry *>(old));
	}
	// The caller's own reference keeps the count above zero up to here, and this one then lasts as
	// long as the entry.
	percpu_ref_get(&pool->ref);
	count_up(&zswap_stats.stored_pages);
	if (entry->length == PAGE_SIZE)
		count_up(&zswap_stats.stored_incompressible_pages);
	entry->referenced = true;
	// Last, because once listed the entry can be picked for writeback, which uses all its fields
	// and may release it.
	list_lru_add_obj(&zswap_list_lru, &entry->lru);
	return true;
free_object:
	zs_free(pool->zs, entry->handle);
free_entry:
	kmem_cache_free(entry_cache, entry);
	return false;
}

/* The pool limits: false to refuse the store. */
bool within_limits(void)
{
	// With a limit of 40000 and a threshold of 36000, reaching 40000 refuses stores; 38000 is then
	// still refused, and 36000 is accepted again.
	unsigned long total = zswap_pool_pages();
	if (total >= max_pages()) {
		count_up(&zswap_stats.pool_limit_hit);
		pool_reached_full = true;
	} else if (pool_reached_full && total > accept_threshold_pages()) {
		/* Full before and not yet drained to the accept threshold. */
	} else {
		pool_reached_full = false;
		return true;
	}
	// A refused store also starts the writeback that brings the pool down to the threshold.
	if (pool_reached_full && shrink_wq)
		queue_work(shrink_wq, &shrink_work);
	return false;
}

/* What a writeback walk reports back. */
struct writeback_walk {
	// Null when the walk should carry on after meeting a slot that is already cached.
	bool *met_cached;
	unsigned long written;
};

// Writes one entry back to its device; 0 or a negative errno. The entry may be freed at any time
// before the check below, so the slot comes as a value and the pointer is only compared until it
// matches the tree.
int zswap_writeback_one(zswap_entry *entry, u32 slot)
{
	swap_area *a = get_swap_device(slot);
	if (!a)
		return -EEXIST;
	folio *f = swap_cache_new_folio(slot, GFP_KERNEL, true);
	swap_area_put(a);
	if (is_error_ptr(f))
		return int(ptr_error(f));
	/* The folio pins the slot now; the entry may have gone while it was allocated. */
	xarray *tree = zswap_slot_tree(slot);
	int err = 0;
	if (!tree || xa_load(tree, swap_entry_offset(slot)) != entry) {
		err = -ENOMEM;
	} else if (zswap_decompress(entry, f)) {
		// Out of the tree before the release frees it, so no lookup can return a freed entry. The
		// folio now has the data.
		xa_erase(tree, swap_entry_offset(slot));
		vm_event_count(VE_ZSWPWB, 1);
		zswap_entry_release(entry);
		folio_set_flag(f, PG_uptodate);
		folio_set_flag(f, PG_reclaim);
		swap_io_plug plug = {};
		swap_write_folio_device(&plug, f);
		swap_write_submit(&plug);
		folio_put(f);
		return 0;
	} else {
		err = -EIO;
	}
	// The folio holds no valid data, so it leaves the swap cache while still locked; nobody
	// waiting for the lock then finds it there.
	swap_cache_remove(f);
	folio_unlock(f);
	folio_put(f);
	return err;
}

/*
 * The writeback walker's callback. A referenced entry gets a second
 * chance. Otherwise the list lock is dropped for the write and the walk
 * restarts; the entry leaves the list through its release, so the walk
 * is told "retry" either way and the written count travels in arg.
 */
list_lru_walk_status zswap_lru_writeback_cb(list_head *item, list_lru_one *part,
					    void *arg) NO_THREAD_SAFETY_ANALYSIS
{
	zswap_entry *entry = record_of(item, zswap_entry, lru);
	auto *walk = static_cast<writeback_walk *>(arg);
	if (entry->referenced) {
		entry->referenced = false;
		return LRU_WALK_ROTATE;
	}
	// If the write fails the entry stays listed, and at the tail it is not the first one the
	// restarted walk meets.
	list_move_tail(item, &part->list);
	// Copied while the list lock is held. A release has to take the entry off this list before
	// freeing it, so the entry is certain to exist only until the unlock.
	u32 slot = entry->slot;
	spin_unlock(&part->lock);
	int err = zswap_writeback_one(entry, slot);
	if (!err) {
		count_up(&zswap_stats.written_back_pages);
		walk->written++;
		return LRU_WALK_RETRY;
	}
	count_up(&zswap_stats.reject_reclaim_fail);
	if (err == -EEXIST && walk->met_cached) {
		*walk->met_cached = true;
		return LRU_WALK_STOP;
	}
	return LRU_WALK_RETRY;
}

long shrinker_count(shrinker *, shrink_request *req)
{
	// Writeback allocates folios and starts swap I/O, so a caller that forbids either I/O or
	// filesystem calls is offered nothing.
	if (!zswap_shrinker_enabled || (req->gfp & (__GFP_IO | __GFP_FS)) != (__GFP_IO | __GFP_FS))
		return 0;
	unsigned long stored = zswap_stored_page_count();
	if (!stored)
		return 0;
	unsigned long freeable = list_lru_count_one(&zswap_list_lru, req->nid, nullptr);
	if (!freeable)
		return 0;
	/* Recent swap-ins from the device say the pool is too small: protect that many. */
	long old = __atomic_load_n(&node_lru_lists.zswap_disk_swapins, __ATOMIC_RELAXED), left;
	do {
		// Uses up the counter by what it protects: with 1000 freeable, 300 swap-ins leave 700 and
		// a counter of 0, while 1500 leave nothing and a counter of 500 for the next call. A
		// failed exchange reloads old and repeats.
		left = old > long(freeable) ? old - long(freeable) : 0;
	} while (!__atomic_compare_exchange_n(&node_lru_lists.zswap_disk_swapins, &old, left, false,
					      __ATOMIC_RELAXED, __ATOMIC_RELAXED));
	freeable -= static_cast<unsigned long>(old - left);
	if (!freeable)
		return 0;
	unsigned long pages = zswap_pool_pages();
	// Scales entries to the pool pages they take: 700 freeable of 1000 stored in 250 pages give
	// 175. Dividing first keeps the product small enough not to overflow.
	return long((freeable / stored) * pages + ((freeable % stored) * pages) / stored);
}

long shrinker_scan(shrinker *, shrink_request *req)
{
	if (!zswap_shrinker_enabled) {
		req->nr_scanned = 0;
		return SHRINK_RESULT_STOP;
	}
	bool met_cached = false;
	writeback_walk walk = {&met_cached, 0};
	unsigned long budget = req->nr_to_scan;
	(void)list_lru_walk_one(&zswap_list_lru, req->nid, nullptr, zswap_lru_writeback_cb, &walk,
				&budget);
	// A slot already in the swap cache means the walk has reached entries being loaded now, so
	// reclaim stops even if something was written.
	if (met_cached || !walk.written)
		return SHRINK_RESULT_STOP;
	return long(walk.written);
}

void shrink_worker(work_item *)
{
	unsigned long threshold = accept_threshold_pages();
	int failures = 0;
	do {
		// No met_cached here: this work has a target to reach and goes past cached slots.
		writeback_walk walk = {nullptr, 0};
		unsigned long budget = SHRINK_BATCH;
		(void)list_lru_walk_one(&zswap_list_lru, 0, nullptr, zswap_lru_writeback_cb, &walk,
					&budget);
		// The walk takes one off the budget per entry visited, so an untouched budget means an
		// empty list.
		if (budget == SHRINK_BATCH)
			break; /* nothing left to walk */
		// Counted over the whole run and not reset by a good batch. A batch that only clears
		// referenced marks writes nothing and counts too.
		if (!walk.written && ++failures == SHRINK_MAX_FAILURES)
			break;
	} while (zswap_pool_pages() > threshold);
}

/* Under the init lock. */
int setup_locked(void)
{
	entry_cache = __kmem_cache_create_args("zswap_entry", sizeof(zswap_entry), nullptr, 0);
	if (!entry_cache) {
		pr_err("zswap: entry cache creation failed\n");
		goto fail;
	}
	// Comes before any pool, because zswap_pool_new adds its instance to this state.
	if (__cpuhp_setup_state(CPUHP_ZSWAP_PREPARE, "mm/zswap_pool:prepare", false,
				reinterpret_cast<cpuhp_callback>(zswap_cpu_ctx_prepare),
				reinterpret_cast<cpuhp_callback>(cpu_ctx_dead), true) < 0)
		goto cache_fail;
	shrink_wq = alloc_workqueue_noprof("zswap-shrink", WQ_UNBOUND | WQ_MEM_RECLAIM, 1);
	if (!shrink_wq)
		goto hp_fail;
	zswap_shrinker = shrinker_alloc(SHRINKER_FLAG_NODE_AWARE, "mm-zswap");
	if (!zswap_shrinker)
		goto wq_fail;
	if (list_lru_init(&zswap_list_lru))
		goto shrinker_fail;
	zswap_shrinker->count = shrinker_count;
	zswap_shrinker->scan = shrinker_scan;
	zswap_shrinker->seeks = SHRINK_DEFAULT_SEEKS;
	// Reclaim may call the shrinker from here on, so its callbacks and the LRU list are ready
	// first.
	shrinker_register(zswap_shrinker);
	work_init(&shrink_work, shrink_worker);
	{
		zswap_pool *pool = pool_create_fallback();
		if (pool) {
			pr_info("zswap: loaded using pool %s\n", pool->tfm_name);
			spin_lock_bh(&pools_lock);
			list_add(&pool->list, &pools);
			spin_unlock_bh(&pools_lock);
			has_pool = true;
			note_ever_enabled();
		} else {
			pr_err("zswap: pool creation failed\n");
			// Set-up still counts as done: setting a compressor later can supply the pool, after
			// which zswap can be enabled.
			zswap_enabled = false;
		}
	}
	init_state = INIT_SUCCEED;
	return 0;
// The labels undo the steps in reverse, each falling through to the ones before it.
shrinker_fail:
	shrinker_free(zswap_shrinker);
	zswap_shrinker = nullptr;
wq_fail:
	destroy_workqueue(shrink_wq);
	shrink_wq = nullptr;
hp_fail:
	__cpuhp_remove_state(CPUHP_ZSWAP_PREPARE, false);
cache_fail:
	kmem_cache_destroy(entry_cache);
	entry_cache = nullptr;
fail:
	init_state = INIT_FAILED;
	zswap_enabled = false;
	return -ENOMEM;
}

int enabled_param_set(const char *val, const kernel_param *kp)
{
	// Before the late start-up call only the flag is stored; zswap_init_all acts on it.
	if (!started)
		return param_ops_bool.set(val, kp);
	mutex_lock(&init_lock);
	int err = 0;
	switch (init_state) {
	case INIT_NONE:
		if (setup_locked())
			err = -ENODEV;
		break;
	case INIT_SUCCEED:
		if (!has_pool) {
			pr_err("zswap: can't enable, no pool configured\n");
			err = -ENODEV;
		}
		break;
	case INIT_FAILED:
		pr_err("zswap: can't enable, initialization failed\n");
		err = -ENODEV;
		break;
	}
	// The value is parsed only once set-up is known to be in order, so an error leaves it unread.
	if (!err)
		err = param_ops_bool.set(val, kp);
	if (!err && zswap_enabled)
		note_ever_enabled();
	mutex_unlock(&init_lock);
	return err;
}

/* Under the init lock: makes a pool of that compressor current. */
int compressor_switch_locked(const char *name)
{
	switch (init_state) {
	// No pool yet, so the name is just remembered for pool_create_fallback.
	case INIT_NONE:
		(void)strscpy(compressor_name, name);
		return 0;
	case INIT_FAILED:
		pr_err("zswap: can't set param, initialization failed\n");
		return -ENODEV;
	case INIT_SUCCEED:
		break;
	}
	spin_lock_bh(&pools_lock);
	zswap_pool *now = list_first_entry_or_null(&pools, zswap_pool, list);
	// Has to be settled before the search below, which would otherwise take the current pool
	// itself off the list.
	bool same = now && !strcmp(now->tfm_name, name);
	spin_unlock_bh(&pools_lock);
	if (same)
		return 0;
	if (!compressor_available(name)) {
		pr_err("zswap: compressor %s not available\n", name);
		return -ENOENT;
	}
	zswap_pool *pool = pool_find_and_revive(name);
	if (pool) {
		/* The revived count is the list's reference again; the lookup's goes. */
		percpu_ref_revive(&pool->ref);
		percpu_ref_put(&pool->ref);
	} else {
		pool = zswap_pool_new(name);
		if (!pool)
			return -EINVAL;
	}
	(void)strscpy(compressor_name, name);
	spin_lock_bh(&pools_lock);
	zswap_pool *previous = list_first_entry_or_null(&pools, zswap_pool, list);
	// The new pool becomes the head before the old one is retired, so that the release callback
	// does not find the old one still current.
	list_add(&pool->list, &pools);
	spin_unlock_bh(&pools_lock);
	has_pool = true;
	// Null when set-up ended without a pool.
	if (previous)
		pool_retire(previous);
	return 0;
}

int compressor_param_set(const char *val, const kernel_param *)
{
	char buffer[CRYPTO_NAME_MAX];
	if (!val)
		return -EINVAL;
	// A name that does not fit is refused, not cut short. Blanks at both ends go, so " lzo" with a
	// newline after it becomes "lzo".
	if (strscpy(buffer, skip_spaces(val)) < 0)
		return -ENOSPC;
	char *name = strim(buffer);

	mutex_lock(&init_lock);
	int err = compressor_switch_locked(name);
	mutex_unlock(&init_lock);
	return err;
}

int enabled_param_get(char *buffer, const kernel_param *kp)
{
	return param_ops_bool.get(buffer, kp);
}

int compressor_param_get(char *buffer, const kernel_param *)
{
	return snprintf(buffer, KERNEL_PARAM_GET_SIZE, "%s\n", compressor_name);
}

} // namespace

extern "C" {

list_lru zswap_list_lru;
zswap_counters zswap_stats;

bool zswap_enabled = true;
unsigned zswap_max_pool_percent = 20;
// Taken of the pool limit: the defaults of 20 and 90 resume stores at 18 percent of RAM.
unsigned zswap_accept_threshold_percent = 90;
// Governs only the shrinker's callbacks; the work queued at the limit runs either way.
bool zswap_shrinker_enabled = true;

const param_ops zswap_enabled_param_ops = {KERNEL_PARAM_OPS_FL_NOARG, enabled_param_set,
					   enabled_param_get, nullptr};
const param_ops zswap_compressor_param_ops = {0, compressor_param_set, compressor_param_get,
					      nullptr};

// Fills the folio's first page from the entry. The entry's own pool is used, since the current one
// may have another compressor by now. False on an error or a short result, with the entry left for
// the caller.
bool zswap_decompress(zswap_entry *entry, folio *f)
{
	zswap_pool *pool = entry->pool;
	zswap_cpu_ctx *ctx = this_cpu_ptr(pool->ctx);
	mutex_lock(&ctx->lock);
	// Two pieces are enough: an object is at most one page long, so it crosses one page end at
	// most.
	scatterlist input[2], output;
	zs_obj_read_pieces_begin(pool->zs, entry->handle, input, entry->length);
	int err = 0;
	u32 produced;
	if (entry->length == PAGE_SIZE) {
		produced = u32(sg_copy_to_buffer(input, unsigned(sg_nents(input)),
						 page_address(&f->head), PAGE_SIZE));
		folio_clear_flag(f, PG_arch_1);
	} else {
		sg_init_table(&output, 1);
		sg_set_page(&output, &f->head, PAGE_SIZE, 0);
		acomp_request_set_params(ctx->req, input, &output, entry->length, PAGE_SIZE);
		err = crypto_wait_req(acomp_request_decompress(ctx->req), &ctx->wait);
		produced = ctx->req->dlen;
	}
	// Not before the request has finished, as it reads straight from the object's pages.
	zs_obj_read_pieces_end(pool->zs, entry->handle);
	mutex_unlock(&ctx->lock);
	// A shorter result would leave part of the page without data, so it counts as a failure as
	// well.
	if (!err && produced == PAGE_SIZE)
		return true;
	zswap_stats.decompress_fail++;
	printk_ratelimited(KERN_ALERT "zswap: Decompression error from zswap (%d:%lu %s %u->%d)\n",
			   int(swap_entry_type(entry->slot)),
			   (unsigned long)swap_entry_offset(entry->slot), pool->tfm_name,
			   entry->length, int(produced));
	return false;
}

void zswap_run_shrink_work(void)
{
	shrink_worker(&shrink_work);
}

bool zswap_shrink_work_pending(void)
{
	// Bit 0 means queued; a work item that is only running does not show.
	return work_busy(&shrink_work) & 1;
}

shrinker *zswap_shrinker_of(void)
{
	return zswap_shrinker;
}

// True only when every page was stored, so the caller can skip the device write. Any failure gives
// up the whole folio and drops its slots.
bool zswap_compress_folio(folio *f)
{
	u32 first = folio_swap_entry(f);
	u32 n = folio_nr_pages(f);
	zswap_pool *pool = nullptr;
	if (zswap_enabled && within_limits())
		pool = pool_current_get();
	if (pool) {
		bool all = true;
		for (u32 k = 0; k < n && all; k++)
			all = store_page(f, k, pool);
		// The lookup's reference; each stored entry has taken its own.
		percpu_ref_put(&pool->ref);
		if (all) {
			vm_event_count(VE_ZSWPOUT, n);
			return true;
		}
	}
	/* Nothing of the folio may stay: a stale copy would be written back over newer data. */
	if (!static_branch_unlikely(&ever_enabled))
		return false;
	// Covers all the slots, both those stored a moment ago and those left from an earlier
	// swap-out, and also runs when zswap is disabled.
	for (u32 k = 0; k < n; k++) {
		xarray *tree = zswap_slot_tree(first + k);
		if (!tree)
			continue;
		void *old = xa_erase(tree, swap_entry_offset(first + k));
		if (old)
			zswap_entry_release(static_cast<zswap_entry *>(old));
	}
	return false;
}

// On -ENOENT the folio stays locked and the caller can read the device; every other result unlocks
// it.
int zswap_fetch_folio(folio *f)
{
	u32 slot = folio_swap_entry(f);
	xarray *tree = zswap_slot_tree(slot);
	if (!static_branch_unlikely(&ever_enabled) || !tree)
		return -ENOENT;
	// Some pages of a large folio could be here and others on the device, so only single pages are
	// served.
	if (folio_nr_pages(f) > 1) {
		WARN_ON_ONCE(1);
		folio_unlock(f);
		return -EINVAL;
	}
	auto *entry = static_cast<zswap_entry *>(xa_load(tree, swap_entry_offset(slot)));
	if (!entry)
		return -ENOENT;
	if (!zswap_decompress(entry, f)) {
		folio_unlock(f);
		return -EIO;
	}
	folio_set_flag(f, PG_uptodate);
	vm_event_count(VE_ZSWPIN, 1);
	/* The stored copy goes: reclaim must write the page again. */
	folio_set_flag(f, PG_dirty);
	// Erased before the release and under the folio lock, so no later lookup returns the freed
	// entry.
	xa_erase(tree, swap_entry_offset(slot));
	zswap_entry_release(entry);
	folio_unlock(f);
	return 0;
}

void zswap_drop_slot(u32 slot)
{
	xarray *tree = zswap_slot_tree(slot);
	// A tree without entries is the cheap case, settled without an erase.
	if (!tree || xa_empty(tree))
		return;
	void *entry = xa_erase(tree, swap_entry_offset(slot));
	if (entry)
		zswap_entry_release(static_cast<zswap_entry *>(entry));
}

int zswap_area_attach(int type, unsigned long pages)
{
	// Rounded up so that the last, partly used tree exists: 40000 slots need 3 trees.
	unsigned n = unsigned((pages + SLOTS_PER_TREE - 1) / SLOTS_PER_TREE);
	auto *t = static_cast<xarray *>(kvmalloc(sizeof(xarray) * n, GFP_KERNEL | __GFP_ZERO));
	if (!t) {
		pr_err("zswap: alloc failed, zswap disabled for swap type %d\n", type);
		return -ENOMEM;
	}
	for (unsigned k = 0; k < n; k++)
		xa_init(&t[k]);
	trees[type] = t;
	// Set after the array: until then the lookup compares against 0 and returns null.
	nr_trees[type] = n;
	return 0;
}

void zswap_area_detach(int type)
{
	xarray *t = trees[type];
	if (!t)
		return;
	// Entries are not released here, so the slots must have been dropped beforehand; a tree with
	// entries left only warns.
	for (unsigned k = 0; k < nr_trees[type]; k++)
		WARN_ON_ONCE(!xa_empty(&t[k]));
	kvfree(t);
	trees[type] = nullptr;
	nr_trees[type] = 0;
}

void zswap_note_disk_swapin(folio *)
{
	// shrinker_count spends this count to hold back as many entries.
	__atomic_add_fetch(&node_lru_lists.zswap_disk_swapins, 1, __ATOMIC_RELAXED);
}

void zswap_lruvec_init(node_lru *lru)
{
	lru->zswap_disk_swapins = 0;
}

unsigned long zswap_pool_pages(void)
{
	unsigned long total = 0;
	rcu_read_lock();
	zswap_pool *pool;
	// Retired pools are included, as their entries still take memory and count against the limit.
	list_for_each_entry(pool, &pools, list)
	{
		total += zs_get_total_pages(pool->zs);
	}
	rcu_read_unlock();
	return total;
}

unsigned long zswap_stored_page_count(void)
{
	return __atomic_load_n(&zswap_stats.stored_pages, __ATOMIC_RELAXED);
}

int zswap_init_all(void)
{
	// Set even when zswap is off, so that enabling it later through the parameter runs the set-up.
	started = true;
	if (!zswap_enabled)
		return 0;
	mutex_lock(&init_lock);
	int err = init_state == INIT_NONE      ? setup_locked()
		  : init_state == INIT_SUCCEED ? 0
					       : -ENOMEM;
	mutex_unlock(&init_lock);
	return err;
}

} // extern "C"

late_initcall(zswap_init_all);
