/*
 * The metadata block cache: entries pairing a content hash with a block
 * number, found through hash chains and aged on an LRU list.
 *
 * Reference counts only ever grow from a non-zero value, so the two ways an
 * entry dies (trimming takes the count from 1 to 0, removal of an idle
 * entry from 2 to 0) make it unreachable at once; the entry stays in its
 * chain until it is freed, and lookups skip it meanwhile. A chain is locked
 * by the low bit of its head with preemption disabled (this kernel runs on
 * one processor and nothing here runs in interrupt context); the LRU list
 * and the entry count have their own lock.
 */
#include <norva/bitmap.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/mbcache.h>
#include <norva/preempt.h>
#include <norva/sched.h>
#include <norva/shrinker.h>
#include <norva/slab.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

namespace
{

kmem_cache *mb_cache_entry_slab;

/* The 32-bit golden-ratio multiplicative hash. */
constexpr u32 mb_cache_hash_multiplier = 0x61C88647u;

/* Beyond this the entry limit (16 per bucket) would not fit a word. */
constexpr int mb_cache_max_bucket_bits = 27;

/* Entries an adding task trims itself once the cache holds twice its limit. */
constexpr unsigned long mb_cache_sync_trim = 64;

inline mb_cache_bucket *bucket_of(mb_cache *cache, u32 key)
{
	/* 64 bits wide so that a one-bucket cache (0 bits) shifts by 32 without harm. */
	u32 index = u32(u64(u32(key * mb_cache_hash_multiplier)) >> (32 - cache->bucket_bits));
	return &cache->buckets[index];
}

inline mb_cache_chain_link *chain_first(const mb_cache_bucket *b)
{
	return reinterpret_cast<mb_cache_chain_link *>(b->first &
						       ~uintptr_t(MB_CACHE_BUCKET_LOCKED));
}

/* The previous-link slot of a chain's first entry: the head's word, lock bit and all. */
inline mb_cache_chain_link **chain_head_slot(mb_cache_bucket *b)
{
	return reinterpret_cast<mb_cache_chain_link **>(&b->first);
}

inline void bucket_lock(mb_cache_bucket *b)
{
	preempt_disable();
	WARN_ON_ONCE(b->first & MB_CACHE_BUCKET_LOCKED);
	b->first |= MB_CACHE_BUCKET_LOCKED;
}

inline void bucket_unlock(mb_cache_bucket *b)
{
	b->first &= ~uintptr_t(MB_CACHE_BUCKET_LOCKED);
	preempt_enable();
}

/* With the bucket locked. */
void chain_add_head(mb_cache_bucket *b, mb_cache_chain_link *link)
{
	mb_cache_chain_link *first = chain_first(b);
	link->next = first;
	if (first)
		first->pprev = &link->next;
	link->pprev = chain_head_slot(b);
	b->first = uintptr_t(link) | MB_CACHE_BUCKET_LOCKED;
}

/* With the bucket locked: unlinks and poisons. */
void chain_del(mb_cache_bucket *b, mb_cache_chain_link *link)
{
	mb_cache_chain_link *next = link->next;
	if (link->pprev == chain_head_slot(b))
		b->first = uintptr_t(next) | (b->first & MB_CACHE_BUCKET_LOCKED);
	else
		*link->pprev = next;
	if (next)
		next->pprev = link->pprev;
	/* Unhashed: a null back pointer says so to a holder walking on from it. */
	link->next = link_poison<mb_cache_chain_link *>(LINK_POISON_NEXT);
	link->pprev = nullptr;
}

inline mb_cache_entry *entry_of(mb_cache_chain_link *link)
{
	return record_of(link, mb_cache_entry, hash_link);
}

/* Unhashes an entry nobody can reach any more and returns it to its slab. */
void entry_free(mb_cache *cache, mb_cache_entry *e)
{
	mb_cache_bucket *b = bucket_of(cache, e->key);
	bucket_lock(b);
	chain_del(b, &e->hash_link);
	bucket_unlock(b);
	kmem_cache_free(mb_cache_entry_slab, e);
}

/*
 * The first reusable entry of key from link on, with a reference, in a
 * locked bucket.
 */
mb_cache_entry *find_reusable(mb_cache_chain_link *link, u32 key)
{
	for (; link; link = link->next) {
		mb_cache_entry *e = entry_of(link);
		if (e->key == key && test_bit(MB_CACHE_ENTRY_REUSABLE, &e->flags) &&
		    atomic_inc_not_zero(&e->refcount))
			return e;
	}
	return nullptr;
}

/*
 * Looks at up to n of the oldest entries and frees those only the cache
 * holds; a referenced or busy entry loses its referenced bit and goes to
 * the tail for a second chance. The number freed.
 */
unsigned long mb_cache_trim(mb_cache *cache, unsigned long n)
{
	unsigned long freed = 0;
	spin_lock(&cache->lru_lock);
	while (n && !list_empty(&cache->lru)) {
		n--;
		auto *e = list_first_entry(&cache->lru, mb_cache_entry, lru_link);
		if (test_bit(MB_CACHE_ENTRY_REFERENCED, &e->flags) ||
		    atomic_cmpxchg(&e->refcount, 1, 0) != 1) {
			clear_bit(MB_CACHE_ENTRY_REFERENCED, &e->flags);
			list_move_tail(&e->lru_link, &cache->lru);
			continue;
		}
		list_del_init(&e->lru_link);
		cache->entry_count--;
		spin_unlock(&cache->lru_lock);
		entry_free(cache, e);
		freed++;
		spin_lock(&cache->lru_lock);
	}
	spin_unlock(&cache->lru_lock);
	return freed;
}

void mb_cache_trim_worker(work_item *work)
{
	mb_cache *cache = record_of(work, mb_cache, trim_work);
	(void)mb_cache_trim(cache, cache->max_entries / 16);
}

long mb_cache_shrinker_count(shrinker *s, shrink_request *)
{
	auto *cache = static_cast<mb_cache *>(s->private_data);
	return long(load_once(cache->entry_count));
}

long mb_cache_shrinker_scan(shrinker *s, shrink_request *req)
{
	auto *cache = static_cast<mb_cache *>(s->private_data);
	return long(mb_cache_trim(cache, req->nr_to_scan));
}

int mb_cache_init(void)
{
	mb_cache_startup();
	return 0;
}

} // namespace

fs_initcall(mb_cache_init);

extern "C" {

void mb_cache_startup(void)
{
	if (mb_cache_entry_slab)
		return;
	cache_create_args args = {};
	args.align = alignof(mb_cache_entry);
	mb_cache_entry_slab = __kmem_cache_create_args("mb_cache_entry", sizeof(mb_cache_entry),
						       &args, SLABF_RECLAIMABLE | SLABF_PANIC);
}

mb_cache *mb_cache_make(int bucket_bits) NO_THREAD_SAFETY_ANALYSIS
{
	if (bucket_bits < 0 || bucket_bits > mb_cache_max_bucket_bits)
		return nullptr;
	auto *cache = static_cast<mb_cache *>(kzalloc(sizeof(mb_cache), GFP_KERNEL));
	if (!cache)
		return nullptr;
	unsigned long bucket_count = 1ul << bucket_bits;
	cache->bucket_bits = bucket_bits;
	cache->max_entries = 16 * bucket_count;
	spin_lock_init(&cache->lru_lock);
	INIT_LIST_HEAD(&cache->lru);
	cache->buckets = static_cast<mb_cache_bucket *>(
	    kcalloc(bucket_count, sizeof(mb_cache_bucket), GFP_KERNEL));
	if (!cache->buckets) {
		kfree(cache);
		return nullptr;
	}
	shrinker *s = shrinker_alloc(0, "mbcache-shrinker");
	if (!s) {
		kfree(cache->buckets);
		kfree(cache);
		return nullptr;
	}
	s->count = mb_cache_shrinker_count;
	s->scan = mb_cache_shrinker_scan;
	s->private_data = cache;
	cache->shrinker = s;
	shrinker_register(s);
	work_init(&cache->trim_work, mb_cache_trim_worker);
	return cache;
}

void mb_cache_release(mb_cache *cache) NO_THREAD_SAFETY_ANALYSIS
{
	(void)cancel_work_sync(&cache->trim_work);
	shrinker_free(cache->shrinker);
	mb_cache_entry *e, *next;
	list_for_each_entry_safe(e, next, &cache->lru, lru_link)
	{
		list_del(&e->lru_link);
		/* Someone still holds it: it outlives the cache, which is the caller's fault. */
		WARN_ON(atomic_read(&e->refcount) != 1);
		mb_cache_entry_drop(cache, e);
	}
	kfree(cache->buckets);
	kfree(cache);
}

int mb_cache_entry_add(mb_cache *cache, gfp_mask gfp, u32 key, u64 value, bool reusable)
{
	unsigned long count = load_once(cache->entry_count);
	if (count >= cache->max_entries)
		(void)queue_work(system_percpu_wq, &cache->trim_work);
	if (count >= 2 * cache->max_entries)
		(void)mb_cache_trim(cache, mb_cache_sync_trim);

	auto *e = static_cast<mb_cache_entry *>(kmem_cache_alloc_noprof(mb_cache_entry_slab, gfp));
	if (!e)
		return -ENOMEM;
	INIT_LIST_HEAD(&e->lru_link);
	/* One for the hash chain, one for this call. */
	atomic_set(&e->refcount, 2);
	e->key = key;
	e->value = value;
	e->flags = reusable ? 1ul << MB_CACHE_ENTRY_REUSABLE : 0;

	mb_cache_bucket *b = bucket_of(cache, key);
	bucket_lock(b);
	for (mb_cache_chain_link *l = chain_first(b); l; l = l->next) {
		mb_cache_entry *old = entry_of(l);
		if (old->key == key && old->value == value) {
			bucket_unlock(b);
			kmem_cache_free(mb_cache_entry_slab, e);
			return -EBUSY;
		}
	}
	chain_add_head(b, &e->hash_link);
	bucket_unlock(b);

	spin_lock(&cache->lru_lock);
	list_add_tail(&e->lru_link, &cache->lru);
	cache->entry_count++;
	spin_unlock(&cache->lru_lock);

	mb_cache_entry_drop(cache, e);
	return 0;
}

void mb_cache_entry_drop(mb_cache *cache, mb_cache_entry *entry)
{
	int left = atomic_dec_return(&entry->refcount);
	if (left == 0) {
		entry_free(cache, entry);
		return;
	}
	/* Only the cache and at most one user left: a waiter for idleness may go on. */
	if (left <= 2)
		wake_up_var(entry);
}

mb_cache_entry *mb_cache_entry_lookup(mb_cache *cache, u32 key, u64 value)
{
	mb_cache_bucket *b = bucket_of(cache, key);
	mb_cache_entry *found = nullptr;
	bucket_lock(b);
	for (mb_cache_chain_link *l = chain_first(b); l; l = l->next) {
		mb_cache_entry *e = entry_of(l);
		if (e->key == key && e->value == value && atomic_inc_not_zero(&e->refcount)) {
			found = e;
			break;
		}
	}
	bucket_unlock(b);
	return found;
}

mb_cache_entry *mb_cache_entry_first(mb_cache *cache, u32 key)
{
	mb_cache_bucket *b = bucket_of(cache, key);
	bucket_lock(b);
	mb_cache_entry *found = find_reusable(chain_first(b), key);
	bucket_unlock(b);
	return found;
}

mb_cache_entry *mb_cache_entry_next(mb_cache *cache, mb_cache_entry *entry)
{
	mb_cache_bucket *b = bucket_of(cache, entry->key);
	bucket_lock(b);
	/* Unhashed meanwhile: start again from the chain's head. */
	mb_cache_chain_link *from = entry->hash_link.pprev ? entry->hash_link.next : chain_first(b);
	mb_cache_entry *found = find_reusable(from, entry->key);
	bucket_unlock(b);
	mb_cache_entry_drop(cache, entry);
	return found;
}

mb_cache_entry *mb_cache_entry_remove_if_idle(mb_cache *cache, u32 key, u64 value)
{
	mb_cache_entry *e = mb_cache_entry_lookup(cache, key, value);
	if (!e)
		return nullptr;
	/* Only the cache's reference and ours: nobody else can take one from 0. */
	if (atomic_cmpxchg(&e->refcount, 2, 0) != 2)
		return e;
	spin_lock(&cache->lru_lock);
	if (!list_empty(&e->lru_link)) {
		list_del_init(&e->lru_link);
		cache->entry_count--;
	}
	spin_unlock(&cache->lru_lock);
	entry_free(cache, e);
	return nullptr;
}

void mb_cache_entry_wait_idle(mb_cache_entry *entry)
{
	if (atomic_read(&entry->refcount) <= 2)
		return;
	wait_bit_entry w;
	init_wait_var_entry(&w, entry, 0);
	waitqueue_head *wq = __var_waitqueue(entry);
	for (;;) {
		prepare_to_wait(wq, &w.wq_entry, TASK_UNINTERRUPTIBLE);
		if (atomic_read(&entry->refcount) <= 2)
			break;
		schedule();
	}
	finish_wait(wq, &w.wq_entry);
}

void mb_cache_entry_mark_referenced(mb_cache *, mb_cache_entry *entry)
{
	if (!test_bit(MB_CACHE_ENTRY_REFERENCED, &entry->flags))
		set_bit(MB_CACHE_ENTRY_REFERENCED, &entry->flags);
}

} // extern "C"
