/*
 * The resizable hash table. Bucket words hold the first entry of a chain
 * (0 when empty) with the bucket's lock in bit 0; a chain ends with the
 * bucket word's own address with bit 0 set, so a reader that was carried
 * into another chain by a concurrent move sees a foreign end and restarts.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/gfp.h>
#include <norva/kernel.h>
#include <norva/preempt.h>
#include <norva/random.h>
#include <norva/rhash.h>
#include <norva/rhashtable.h>
#include <norva/slab.h>
#include <norva/string.h>

#include <asm/cmpxchg.h>
#include <asm/irqflags.h>

namespace
{

// Keeps objects in hashed chains and replaces the bucket table with a larger or smaller one while
// lookups go on. Tables being replaced are linked from ht->tbl through future_tbl: lookups and
// removals walk them from the oldest, while a new key goes into the last. Inserts and removals
// that cross a load threshold queue an irq_work, which schedules the worker; the worker attaches a
// table, moves the entries and has the old one freed after an RCU grace period. An insert that
// cannot wait for the worker attaches a table itself, nested in pages if need be. Paused walkers
// are listed on their table, so that a finished rehash can make them start over.
constexpr u32 nested_page_bytes = 4096;
constexpr u32 nested_page_bits = 10; /* 1024 words a lower-level page */
constexpr u32 nested_min_size = 2048;
// Held in rcu.func from table_alloc until call_rcu puts table_free_rcu there; rhashtable_iter_stop
// tells a live table from a queued one by it.
constexpr unsigned long rcu_unqueued = ~0ul;
constexpr uintptr_t try_again_value = 1; /* internal: not an object, not an error */

/* The bucket a missing page of a nested table reads as. */
constinit unsigned long empty_bucket = 0;

// n must not be 0, for which clz is undefined. 2048 has 20 leading zeros and gives 11.
u32 log2_of(u32 n)
{
	return 31 - u32(__builtin_clz(n));
}

// 100 gives clz(99) = 25 and so 1 << 7 = 128; a power of two gives itself. 0 and 1 both give 1,
// which also keeps a zero away from clz.
u32 round_up_pow2(u32 n)
{
	return n <= 1 ? 1 : 1u << (32 - u32(__builtin_clz(n - 1)));
}

u32 round_down_pow2(u32 n)
{
	return n ? 1u << log2_of(n) : 0;
}

// The length counts words, not bytes, which is why init divides ht->key_len by four.
// rhashtable_lookup also compares p.hashfn with this function's address to choose its inlined
// paths.
u32 word_hash(const void *key, u32 words, u32 seed)
{
	return rht_hash_words(static_cast<const u32 *>(key), words, seed);
}

// Each table draws its own seed, so a rehash at an unchanged size still spreads an overlong chain
// over other buckets.
u32 table_seed()
{
	return get_random_u32();
}

bool is_end(const rhash_head *p)
{
	return uintptr_t(p) & 1;
}

rhash_head *end_of(const unsigned long *bucket)
{
	return reinterpret_cast<rhash_head *>(uintptr_t(bucket) | 1);
}

// The lock bit is masked off, so readers may walk a bucket while it is locked. An empty word
// becomes the end marker, so callers need to test is_end only.
rhash_head *first_of(const unsigned long *bucket)
{
	unsigned long w = load_once(*bucket) & ~1ul;
	return w ? reinterpret_cast<rhash_head *>(w) : end_of(bucket);
}

/* Sets the first entry of a locked bucket, keeping its lock bit. */
void set_first(unsigned long *bucket, rhash_head *p)
{
	// An end goes in as 0. Stored as it is, the marker would lose bit 0 in first_of and the
	// bucket's own address would be taken for an entry.
	unsigned long w = is_end(p) ? 0 : uintptr_t(p);
	rcu_assign_pointer(*bucket, w | 1);
}

// Exclusion comes from the disabled interrupts, not from the bit, which nobody spins on. The flags
// returned belong to this lock: move_one takes a second bucket inside rehash_table's, and the
// inner one must be released first.
unsigned long lock_bucket(unsigned long *bucket)
{
	unsigned long flags = arch_local_irq_save();
	preempt_disable();
	/* One processor, interrupts off, preemption raised: nobody else holds it. */
	WARN_ON_ONCE(load_once(*bucket) & 1);
	store_once(*bucket, load_once(*bucket) | 1);
	return flags;
}

void unlock_bucket(unsigned long *bucket, unsigned long flags)
{
	// The bit goes before preemption and interrupts return, or whatever runs next could find the
	// bucket still marked as held.
	store_once(*bucket, load_once(*bucket) & ~1ul);
	preempt_enable();
	arch_local_irq_restore(flags);
}

char *object_of(const rhashtable *ht, const rhash_head *head)
{
	return const_cast<char *>(reinterpret_cast<const char *>(head)) - ht->p.head_offset;
}

// The mask needs a power-of-two size. ht->key_len is in the unit of the hash function (words for
// word_hash), while p.key_len stays in bytes for the compare.
u32 key_hash(const rhashtable *ht, const bucket_table *tbl, const void *key)
{
	return ht->p.hashfn(key, ht->key_len, tbl->hash_rnd) & (tbl->size - 1);
}

// The result holds for this table alone, since seed and size both differ between tables; code that
// steps to future_tbl has to hash again.
u32 head_hash(const rhashtable *ht, const bucket_table *tbl, const rhash_head *head)
{
	const char *obj = object_of(ht, head);
	if (ht->p.obj_hashfn)
		return ht->p.obj_hashfn(obj, ht->key_len, tbl->hash_rnd) & (tbl->size - 1);
	return key_hash(ht, tbl, obj + ht->p.key_offset);
}

/* 0 when the object's key equals key. */
int compare_object(rhashtable *ht, const void *key, const char *obj)
{
	// A compare function decides alone, without key_offset or key_len. Init insists on one
	// whenever obj_hashfn is set.
	if (ht->p.obj_cmpfn) {
		rhashtable_compare_arg arg = {ht, key};
		return ht->p.obj_cmpfn(&arg, obj);
	}
	const char *mine = obj + ht->p.key_offset;
	if (ht->p.key_len == sizeof(u32)) {
		/* The common word key: compare in place of a call. */
		u32 a, b;
		__builtin_memcpy(&a, mine, sizeof(a));
		__builtin_memcpy(&b, key, sizeof(b));
		return a != b;
	}
	return memcmp(mine, key, ht->p.key_len);
}

int compare(rhashtable *ht, const void *key, const rhash_head *head)
{
	return compare_object(ht, key, object_of(ht, head));
}

/* Lower levels below the top page of a nested table. */
u32 nested_levels(const bucket_table *tbl)
{
	// 2048 buckets with nest 1 give (11 - 1) / 10 = 1 level, and 2^21 with nest 1 give 2.
	// table_alloc picks nest so that the division leaves no remainder.
	return (log2_of(tbl->size) - tbl->nest) / nested_page_bits;
}

/* The bucket of a flat table, or of a nested one (null where a page is missing). */
unsigned long *bucket_or_null(const bucket_table *tbl, u32 hash)
{
	if (!tbl->nest)
		return const_cast<unsigned long *>(&tbl->buckets[hash]);
	return __rht_bucket_nested(tbl, hash);
}

unsigned long *bucket_of(const bucket_table *tbl, u32 hash)
{
	unsigned long *b = bucket_or_null(tbl, hash);
	return b ? b : &empty_bucket;
}

/*
 * The lookup over the table and any table it is being moved to: `hash`
 * gives the unmasked hash in a table, `match` tests an object.
 */
template <typename Hash, typename Match>
void *lookup_in(rhashtable *ht, Hash hash, Match match)
{
	// Oldest table first, the direction in which entries move. Going the other way, an entry could
	// move from a table not yet searched into one already passed.
	for (bucket_table *tbl = rcu_dereference(ht->tbl); tbl;
	     tbl = rcu_dereference(tbl->future_tbl)) {
	restart:
		unsigned long *bucket = bucket_of(tbl, hash(tbl) & (tbl->size - 1));
		rhash_head *p = first_of(bucket);
		for (; !is_end(p); p = rcu_dereference(p->next))
			if (match(object_of(ht, p)))
				return object_of(ht, p);
		/* Carried into another chain by a move: look again. */
		if (p != end_of(bucket))
			goto restart;
	}
	return nullptr;
}

// 64 buckets give a limit of 48, so the 49th entry asks for growth. A max_size of 0 means no
// limit, and a table that has reached max_size does not grow.
bool grow_above_75(const rhashtable *ht, const bucket_table *tbl)
{
	u32 n = u32(atomic_read(&ht->nelems));
	return n > tbl->size / 4 * 3 && (!ht->p.max_size || tbl->size < ht->p.max_size);
}

// The insert path checks this to stop relying on the worker: past one entry a bucket, the insert
// attaches a larger table itself.
bool grow_above_100(const rhashtable *ht, const bucket_table *tbl)
{
	u32 n = u32(atomic_read(&ht->nelems));
	return n > tbl->size && (!ht->p.max_size || tbl->size < ht->p.max_size);
}

// 128 buckets give 384 / 10 = 38, so shrinking starts at 37 entries. The gap to the 75% mark keeps
// a table from swinging between two sizes.
bool shrink_below_30(const rhashtable *ht, const bucket_table *tbl)
{
	u32 n = u32(atomic_read(&ht->nelems));
	return n < tbl->size * 3 / 10 && tbl->size > ht->p.min_size;
}

// entries is the number of words in this page: 1 << nest for the top, 1024 below it. At level 0
// the words are buckets, whose entries belong to the caller and are left alone.
void free_level(void **page, u32 entries, u32 levels)
{
	if (levels)
		for (u32 i = 0; i < entries; i++)
			if (page[i])
				free_level(static_cast<void **>(page[i]),
					   nested_page_bytes / sizeof(void *), levels - 1);
	kfree(page);
}

void table_free(bucket_table *tbl)
{
	if (tbl->nest) {
		// A nested table has one bucket word, the address of its top page. The pages go before the
		// header, whose nest and size are needed to walk them.
		free_level(reinterpret_cast<void **>(tbl->buckets[0]), 1u << tbl->nest,
			   nested_levels(tbl));
		kfree(tbl);
		return;
	}
	kvfree(tbl);
}

void table_free_rcu(rcu_callback *head)
{
	table_free(record_of(head, bucket_table, rcu));
}

bucket_table *table_alloc(u32 size, gfp_mask gfp)
{
	auto *tbl = static_cast<bucket_table *>(
	    kvmalloc(sizeof(bucket_table) + sizeof(unsigned long) * size, gfp | __GFP_ZERO));
	// Pages are the fallback only for a caller that may not block and wants at least 2048 buckets.
	// The worker allocates with GFP_KERNEL, so it gets a flat table or none.
	if (!tbl && !gfpflags_allow_blocking(gfp) && size >= nested_min_size) {
		tbl = static_cast<bucket_table *>(
		    kzalloc(sizeof(bucket_table) + sizeof(unsigned long), gfp));
		void *top = tbl ? kzalloc(nested_page_bytes, gfp) : nullptr;
		if (!top) {
			kfree(tbl);
			return nullptr;
		}
		// The hash bits that index the top page, always 1 to 10, since 0 would mark a flat table.
		// 2048 gives (11 - 1) % 10 + 1 = 1: two top words, each leading to 1024 buckets. 2^20
		// gives 10.
		tbl->nest = (log2_of(size) - 1) % nested_page_bits + 1;
		tbl->buckets[0] = uintptr_t(top);
	}
	if (!tbl)
		return nullptr;
	tbl->size = size;
	tbl->rcu.func = reinterpret_cast<rcu_callback_fn>(rcu_unqueued);
	INIT_LIST_HEAD(&tbl->walkers);
	tbl->hash_rnd = table_seed();
	return tbl;
}

// More than two tables can be linked, as when an insert attaches one behind the table the worker
// is still filling.
bucket_table *last_table(rhashtable *ht)
{
	bucket_table *tbl = ht->tbl;
	while (bucket_table *next = tbl->future_tbl)
		tbl = next;
	return tbl;
}

/* 0, or -EEXIST when old already has a future table. */
int attach(bucket_table *old, bucket_table *tbl)
{
	// The size, the seed and the zeroed buckets must be visible before the pointer is, because
	// readers follow future_tbl without a lock.
	smp_wmb();
	auto seen = arch_cmpxchg32(reinterpret_cast<volatile u32 *>(&old->future_tbl), 0,
				   u32(uintptr_t(tbl)));
	return seen ? -EEXIST : 0;
}

// May sleep, and is reached only from the worker, under ht->lock. An insert may still attach its
// table first; then this one is freed and -EEXIST returned.
int alloc_and_attach(bucket_table *old, u32 size)
{
	bucket_table *tbl = table_alloc(size, GFP_KERNEL);
	if (!tbl)
		return -ENOMEM;
	int err = attach(old, tbl);
	if (err)
		table_free(tbl);
	return err;
}

int shrink(rhashtable *ht)
{
	bucket_table *old = ht->tbl;
	u32 n = u32(atomic_read(&ht->nelems));
	// 10 entries give round_up_pow2(15) = 16. The extra half leaves the new table below the 75%
	// growth mark.
	u32 size = n ? round_up_pow2(n * 3 / 2) : 0;
	if (size < ht->p.min_size)
		size = ht->p.min_size;
	// Returning 0 with nothing attached is fine for the worker, as rehash_table does nothing
	// without a future table.
	if (old->size <= size)
		return 0;
	if (old->future_tbl)
		return -EEXIST;
	return alloc_and_attach(old, size);
}

/*
 * Moves the last entry of a locked old bucket to the newest table (where
 * inserts go too), -ENOENT when empty; a nested newest table waits for the
 * flat one the worker attaches behind it.
 */
int move_one(rhashtable *ht, unsigned long *bucket)
{
	// Looked up for each entry, as an insert may attach a further table while the worker is
	// between two buckets.
	bucket_table *tbl = last_table(ht);
	if (tbl->nest)
		return -EAGAIN;
	rhash_head *p = first_of(bucket);
	if (is_end(p))
		return -ENOENT;
	rhash_head **pprev = nullptr;
	// The last entry goes first because changing its next cannot cut off others of the old chain.
	// A reader standing on it has passed all of those already, and merely runs on into the new
	// chain.
	while (!is_end(load_once(p->next))) {
		pprev = &p->next;
		p = p->next;
	}
	unsigned long *dest = bucket_of(tbl, head_hash(ht, tbl, p));
	unsigned long flags = lock_bucket(dest);
	// The entry gets its new next before it is published in the new chain, and only then leaves
	// the old one, so at each moment a lookup can reach it through at least one of them.
	store_once(p->next, first_of(dest));
	set_first(dest, p);
	unlock_bucket(dest, flags);
	if (pprev)
		store_once(*pprev, end_of(bucket));
	else
		set_first(bucket, end_of(bucket));
	return 0;
}

int rehash_table(rhashtable *ht)
{
	bucket_table *old = ht->tbl;
	bucket_table *tbl = old->future_tbl;
	if (!tbl)
		return 0;
	for (u32 hash = 0; hash < old->size; hash++) {
		// A page that was never allocated holds no entries to move.
		unsigned long *bucket = bucket_or_null(old, hash);
		if (!bucket)
			continue;
		unsigned long flags = lock_bucket(bucket);
		int err;
		while (!(err = move_one(ht, bucket)))
			;
		unlock_bucket(bucket, flags);
		// -ENOENT is the normal end of a bucket. On another error ht->tbl stays as it is, and a
		// later run carries on with the entries that remain.
		if (err != -ENOENT)
			return err;
	}
	// Only an emptied table is replaced. Readers still in it go on through its future_tbl until
	// the grace period ends.
	rcu_assign_pointer(ht->tbl, tbl);
	preempt_disable();
	rhashtable_walker *walker;
	// Paused walkers lose their pointer before the table is queued for freeing;
	// rhashtable_iter_start takes the null as the order to begin again.
	list_for_each_entry(walker, &old->walkers, list) walker->tbl = nullptr;
	preempt_enable();
	call_rcu(&old->rcu, table_free_rcu);
	// A further table means another round: -EAGAIN makes the worker schedule itself again.
	return tbl->future_tbl ? -EAGAIN : 0;
}

// The worker takes a mutex and may sleep for memory, which interrupt context forbids, so the
// irq_work only hands over to it.
void queue_worker(irq_work *work)
{
	schedule_work(&record_of(work, rhashtable, run_irq_work)->run_work);
}

/* The insert's rehash after a try-again: 0 to retry, else the error. */
int insert_rehash(rhashtable *ht, bucket_table *tbl)
{
	u32 size = tbl->size;
	int err = -EBUSY;
	// Above 75% the size doubles. Below it the chain was too long for the load, and a new seed at
	// the same size is tried, but only on the current table; while a rehash is under way the
	// result is -EBUSY.
	if (grow_above_75(ht, tbl))
		size *= 2;
	else if (tbl != rcu_dereference(ht->tbl))
		goto fail;
	{
		err = -ENOMEM;
		// The caller is in a read section and cannot sleep; for 2048 buckets or more this may
		// therefore return a nested table.
		bucket_table *fresh = table_alloc(size, GFP_ATOMIC | __GFP_NOWARN);
		if (!fresh)
			goto fail;
		if (attach(tbl, fresh))
			table_free(fresh);
		else
			irq_work_queue(&ht->run_irq_work);
		return 0;
	}
fail:
	/* Someone else started a rehash: retry against it. */
	if (rcu_dereference(tbl->future_tbl))
		return 0;
	// The worker can wait for memory where this insert could not, so it is queued even though the
	// insert fails.
	if (err == -ENOMEM)
		irq_work_queue(&ht->run_irq_work);
	return err;
}

/* One locked insert: null, an error pointer, or try-again with *stuck set. */
void *insert_once(rhashtable *ht, const void *key, rhash_head *obj, bucket_table **stuck)
{
	bucket_table *tbl = rcu_dereference(ht->tbl);
	for (;;) {
		u32 hash = head_hash(ht, tbl, obj);
		bucket_table *next = rcu_dereference(tbl->future_tbl);
		unsigned long *bucket;
		// A table with a successor is searched for the key but takes no new key. A missing page
		// there has nothing to search, so none is allocated.
		if (next) {
			bucket = bucket_or_null(tbl, hash);
			if (!bucket) {
				tbl = next;
				continue;
			}
		} else {
			bucket = tbl->nest ? rht_bucket_nested_insert(ht, tbl, hash)
					   : &tbl->buckets[hash];
			if (!bucket)
				return error_ptr(-ENOMEM);
		}
		unsigned long flags = lock_bucket(bucket);
		// Counts down once for each entry with another key. At 0 the chain is full, unless
		// unbounded_chains is set.
		int elasticity = RHT_ELASTICITY;
		rhash_head **pprev = nullptr;
		for (rhash_head *p = first_of(bucket); !is_end(p); pprev = &p->next, p = p->next) {
			if (compare(ht, key, p)) {
				elasticity--;
				continue;
			}
			if (!ht->rhlist) {
				unlock_bucket(bucket, flags);
				return error_ptr(-EEXIST);
			}
			/* The new object heads the key's list in the old head's place. */
			auto *list = record_of(obj, rhlist_head, rhead);
			// Both links of the new object are set before it is published. nelems stays, as it
			// counts keys, and the whole list later moves between tables as one entry.
			list->next = record_of(p, rhlist_head, rhead);
			obj->next = p->next;
			if (pprev)
				rcu_assign_pointer(*pprev, obj);
			else
				set_first(bucket, obj);
			unlock_bucket(bucket, flags);
			return nullptr;
		}
		bool room = elasticity > 0 || ht->p.unbounded_chains;
		if (next) {
			unlock_bucket(bucket, flags);
			tbl = next;
			continue;
		}
		if (room && u32(atomic_read(&ht->nelems)) >= ht->max_elems) {
			unlock_bucket(bucket, flags);
			return error_ptr(-E2BIG);
		}
		// The caller gets the table through stuck and passes it to insert_rehash, which must run
		// after the bucket is unlocked.
		if (!room || (grow_above_100(ht, tbl) && !ht->p.unbounded_chains)) {
			unlock_bucket(bucket, flags);
			*stuck = tbl;
			return reinterpret_cast<void *>(try_again_value);
		}
		obj->next = first_of(bucket);
		if (ht->rhlist)
			record_of(obj, rhlist_head, rhead)->next = nullptr;
		set_first(bucket, obj);
		atomic_inc(&ht->nelems);
		unlock_bucket(bucket, flags);
		if (grow_above_75(ht, tbl))
			irq_work_queue(&ht->run_irq_work);
		return nullptr;
	}
}

/*
 * Unlinks obj (for the list variant, the duplicate `list`) from tbl:
 * 0, or -ENOENT when it is not there.
 */
int remove_from(rhashtable *ht, bucket_table *tbl, rhash_head *obj, rhlist_head *list)
{
	unsigned long *bucket = bucket_or_null(tbl, head_hash(ht, tbl, obj));
	if (!bucket)
		return -ENOENT;
	unsigned long flags = lock_bucket(bucket);
	// Inside the loop 0 means the key has gone with its last object, and 1 that an object has gone
	// but its key stays. 1 is returned as 0, and nelems drops only for a real 0.
	int err = -ENOENT;
	rhash_head **pprev = nullptr;
	for (rhash_head *p = first_of(bucket); !is_end(p); pprev = &p->next, p = p->next) {
		rhash_head *replacement = p->next;
		if (list) {
			auto *head = record_of(p, rhlist_head, rhead);
			if (head != list) {
				for (rhlist_head **link = &head->next; *link; link = &(*link)->next)
					if (*link == list) {
						rcu_assign_pointer(*link, list->next);
						err = 1; /* the key stays */
						break;
					}
				if (err == 1)
					break;
				continue;
			}
			if (list->next) {
				// The next duplicate takes over the head's place in the chain, so it must have the
				// head's successor before readers can reach it.
				replacement = &list->next->rhead;
				store_once(replacement->next, p->next);
				err = 1;
			}
		} else if (p != obj) {
			continue;
		}
		// The removed object keeps its own next, so a reader standing on it still gets to the rest
		// of the chain. Its memory must outlast such readers.
		if (pprev)
			rcu_assign_pointer(*pprev, replacement);
		else
			set_first(bucket, replacement);
		if (err != 1)
			err = 0;
		break;
	}
	unlock_bucket(bucket, flags);
	if (!err)
		atomic_dec(&ht->nelems);
	return err < 0 ? err : 0;
}

int remove_entry(rhashtable *ht, rhash_head *obj, rhlist_head *list)
{
	rcu_read_lock();
	bucket_table *tbl = rcu_dereference(ht->tbl);
	int err;
	// Goes the way entries move, like the lookup; -ENOENT stands once the last table has been
	// tried.
	while ((err = remove_from(ht, tbl, obj, list)) && (tbl = rcu_dereference(tbl->future_tbl)))
		;
	rcu_read_unlock();
	if (!err && ht->p.automatic_shrinking && shrink_below_30(ht, ht->tbl))
		irq_work_queue(&ht->run_irq_work);
	return err;
}

/* The item at position n of a slot (duplicates counted for the list variant). */
rhash_head *nth_in_slot(rhashtable_iter *iter, u32 n, rhlist_head **dup)
{
	bucket_table *tbl = iter->walker.tbl;
	unsigned long *bucket = bucket_of(tbl, iter->slot);
	for (rhash_head *p = first_of(bucket); !is_end(p); p = rcu_dereference(p->next)) {
		if (!iter->ht->rhlist) {
			// n is tested before it drops, so 0 asks for the first item. Each call counts from the
			// head of the slot and trusts no pointer from an earlier one.
			if (!n--)
				return p;
			continue;
		}
		for (auto *l = record_of(p, rhlist_head, rhead); l; l = rcu_dereference(l->next))
			if (!n--) {
				*dup = l;
				return p;
			}
	}
	return nullptr;
}

/* The position of the walker's current item in its slot, or -1. */
int position_in_slot(rhashtable_iter *iter)
{
	// Only addresses are compared. The remembered item may have been removed and freed while the
	// walk was stopped, so it is not dereferenced.
	rhlist_head *dup = nullptr;
	for (u32 n = 0;; n++) {
		rhash_head *p = nth_in_slot(iter, n, &dup);
		if (!p)
			return -1;
		if (iter->ht->rhlist ? dup == iter->list : p == iter->p)
			return int(n);
	}
}

} // namespace

extern "C" {

int __rhashtable_init_noprof(rhashtable *ht, const rhashtable_params *params)
{
	if ((!params->key_len && !params->obj_hashfn) || (params->obj_hashfn && !params->obj_cmpfn))
		return -EINVAL;
	memset(ht, 0, sizeof(*ht));
	mutex_init_generic(&ht->lock);
	ht->p = *params;
	ht->max_elems = RHT_MAX_ELEMS_CAP;
	if (params->max_size) {
		// 1000 rounds down to 512 buckets and allows 1024 entries. The comparison with half the
		// cap keeps the doubling from overflowing.
		ht->p.max_size = round_down_pow2(params->max_size);
		if (ht->p.max_size < ht->max_elems / 2)
			ht->max_elems = ht->p.max_size * 2;
	}
	ht->p.min_size = u16(max(round_up_pow2(params->min_size), RHT_MIN_SIZE));
	u32 size = RHT_DEFAULT_SIZE > ht->p.min_size ? RHT_DEFAULT_SIZE : ht->p.min_size;
	// A hint replaces the default size, even with a smaller one: 100 gives 400 / 3 = 133 and so
	// 256 buckets, which hold 100 entries without growing.
	if (params->nelem_hint)
		size = max(round_up_pow2(params->nelem_hint * 4u / 3), u32(ht->p.min_size));
	ht->key_len = ht->p.key_len;
	if (!params->hashfn) {
		ht->p.hashfn = rht_hash_bytes;
		// Keys of whole words go to the word hash. Only ht->key_len changes unit; p.key_len
		// remains in bytes.
		if (!(ht->key_len & 3)) {
			ht->key_len /= 4;
			ht->p.hashfn = word_hash;
		}
	}
	ht->tbl = table_alloc(size, GFP_KERNEL);
	// If the wanted size cannot be had, the smallest table is requested with __GFP_NOFAIL, and
	// growth is left to the worker.
	if (!ht->tbl)
		ht->tbl =
		    table_alloc(max(u32(ht->p.min_size), RHT_MIN_SIZE), GFP_KERNEL | __GFP_NOFAIL);
	atomic_set(&ht->nelems, 0);
	work_init(&ht->run_work, rht_deferred_worker);
	ht->run_irq_work = irq_work IRQ_WORK_INIT(queue_worker);
	return 0;
}

int __rhltable_init_noprof(rhltable *hlt, const rhashtable_params *params)
{
	int err = __rhashtable_init_noprof(&hlt->ht, params);
	// Set after the init, which clears the whole structure.
	hlt->ht.rhlist = true;
	return err;
}

void *rhashtable_insert_slow(rhashtable *ht, const void *key, rhash_head *obj)
{
	for (;;) {
		bucket_table *stuck = nullptr;
		// One read section covers both steps, as the table in stuck could otherwise be freed
		// before insert_rehash uses it.
		rcu_read_lock();
		void *res = insert_once(ht, key, obj, &stuck);
		int err = 0;
		if (res == reinterpret_cast<void *>(try_again_value))
			err = insert_rehash(ht, stuck);
		rcu_read_unlock();
		if (res != reinterpret_cast<void *>(try_again_value))
			return res;
		if (err)
			return error_ptr(err);
	}
}

void *rhashtable_lookup(rhashtable *ht, const void *key)
{
	/* Word keys under the default hash: the hash inlined, the key compared in place. */
	if (ht->p.hashfn == word_hash && ht->key_len == 1 && !ht->p.obj_cmpfn) {
		u32 word;
		__builtin_memcpy(&word, key, sizeof(word));
		u32 key_offset = ht->p.key_offset;
		return lookup_in(
		    ht,
		    [word](const bucket_table *tbl) {
			    // Has to agree with word_hash, by which head_hash placed the object, or the lookup
			    // would search the wrong bucket.
			    return rht_hash_one_word(word, tbl->hash_rnd);
		    },
		    [word, key_offset](const char *obj) {
			    u32 mine;
			    __builtin_memcpy(&mine, obj + key_offset, sizeof(mine));
			    return mine == word;
		    });
	}
	/* Three-word keys likewise (a namespace's id and a port, say). */
	if (ht->p.hashfn == word_hash && ht->key_len == 3 && !ht->p.obj_cmpfn) {
		u32 words[3];
		__builtin_memcpy(words, key, sizeof(words));
		u32 key_offset = ht->p.key_offset;
		return lookup_in(
		    ht,
		    [&words](const bucket_table *tbl) {
			    return rht_hash_three_words(words, tbl->hash_rnd);
		    },
		    [&words, key_offset](const char *obj) {
			    u32 mine[3];
			    __builtin_memcpy(mine, obj + key_offset, sizeof(mine));
			    return ((mine[0] ^ words[0]) | (mine[1] ^ words[1]) |
				    (mine[2] ^ words[2])) == 0;
		    });
	}
	return lookup_in(
	    ht,
	    [ht, key](const bucket_table *tbl) {
		    return ht->p.hashfn(key, ht->key_len, tbl->hash_rnd);
	    },
	    [ht, key](const char *obj) { return !compare_object(ht, key, obj); });
}

rhlist_head *rhltable_lookup(rhltable *hlt, const void *key)
{
	void *obj = rhashtable_lookup(&hlt->ht, key);
	if (!obj)
		return nullptr;
	// The object was computed from the address of rhead, so adding the offset leads back there;
	// the cast relies on rhead being the first member.
	return reinterpret_cast<rhlist_head *>(static_cast<char *>(obj) + hlt->ht.p.head_offset);
}

int rhashtable_remove_fast(rhashtable *ht, rhash_head *obj)
{
	return remove_entry(ht, obj, nullptr);
}

int rhltable_remove(rhltable *hlt, rhlist_head *list)
{
	return remove_entry(&hlt->ht, &list->rhead, list);
}

unsigned long *__rht_bucket_nested(const bucket_table *tbl, u32 hash)
{
	// With 2048 buckets and nest 1, hash 1027 gives index 1 and rest 513: word 1 of the top page
	// leads to a page whose word 513 is the bucket.
	u32 index = hash & ((1u << tbl->nest) - 1);
	u32 rest = hash >> tbl->nest;
	void **page = reinterpret_cast<void **>(tbl->buckets[0]);
	for (u32 level = nested_levels(tbl); level; level--) {
		page = static_cast<void **>(rcu_dereference(page[index]));
		if (!page)
			return nullptr;
		index = rest & ((1u << nested_page_bits) - 1);
		rest >>= nested_page_bits;
	}
	return reinterpret_cast<unsigned long *>(page) + index;
}

unsigned long *rht_bucket_nested(const bucket_table *tbl, u32 hash)
{
	unsigned long *b = __rht_bucket_nested(tbl, hash);
	return b ? b : &empty_bucket;
}

unsigned long *rht_bucket_nested_insert(rhashtable *, bucket_table *tbl, u32 hash)
{
	u32 index = hash & ((1u << tbl->nest) - 1);
	u32 rest = hash >> tbl->nest;
	void **page = reinterpret_cast<void **>(tbl->buckets[0]);
	for (u32 level = nested_levels(tbl); level; level--) {
		void *next = rcu_dereference(page[index]);
		if (!next) {
			void *fresh = kzalloc(nested_page_bytes, GFP_ATOMIC);
			if (!fresh)
				return nullptr;
			smp_wmb();
			auto seen = arch_cmpxchg32(reinterpret_cast<volatile u32 *>(&page[index]),
						   0, u32(uintptr_t(fresh)));
			// Another insert installed its page first; ours is freed and the winner's used, so
			// both end up with the same bucket.
			if (seen) {
				kfree(fresh);
				next = reinterpret_cast<void *>(uintptr_t(seen));
			} else {
				next = fresh;
			}
		}
		page = static_cast<void **>(next);
		index = rest & ((1u << nested_page_bits) - 1);
		rest >>= nested_page_bits;
	}
	return reinterpret_cast<unsigned long *>(page) + index;
}

void rht_deferred_worker(work_item *work)
{
	rhashtable *ht = record_of(work, rhashtable, run_work);
	// Keeps a single mover at work, on which rehash_table relies; inserts and removals do not take
	// this mutex.
	mutex_lock(&ht->lock);
	bucket_table *tbl = last_table(ht);
	int err = 0;
	if (grow_above_75(ht, tbl))
		err = alloc_and_attach(tbl, tbl->size * 2);
	else if (ht->p.automatic_shrinking && shrink_below_30(ht, tbl))
		err = shrink(ht);
	else if (tbl->nest)
		err = alloc_and_attach(tbl, tbl->size);
	// -EEXIST means that an insert attached a table first, and its entries still need moving. The
	// code is kept, so the worker runs once more and judges the size afresh.
	if (!err || err == -EEXIST) {
		int moved = rehash_table(ht);
		if (!err)
			err = moved;
	}
	mutex_unlock(&ht->lock);
	if (err)
		schedule_work(&ht->run_work);
}

void rhashtable_iter_enter(rhashtable *ht, rhashtable_iter *iter)
{
	iter->ht = ht;
	iter->p = nullptr;
	iter->list = nullptr;
	iter->slot = 0;
	iter->skip = 0;
	iter->end_of_table = false;
	preempt_disable();
	iter->walker.tbl = ht->tbl;
	// Outside start and stop, a walker is on its table's list exactly when walker.tbl is set.
	list_add(&iter->walker.list, &iter->walker.tbl->walkers);
	preempt_enable();
}

void rhashtable_iter_exit(rhashtable_iter *iter)
{
	preempt_disable();
	if (iter->walker.tbl)
		list_del(&iter->walker.list);
	preempt_enable();
}

int rhashtable_iter_start(rhashtable_iter *iter)
{
	rcu_read_lock();
	preempt_disable();
	// While the walk runs, the read section keeps the table alive in place of the list. This is
	// also why rhashtable_iter_exit must come after a stop.
	if (iter->walker.tbl)
		list_del(&iter->walker.list);
	preempt_enable();
	if (iter->end_of_table)
		return 0;
	if (!iter->walker.tbl) {
		iter->walker.tbl = rcu_dereference(iter->ht->tbl);
		iter->slot = 0;
		iter->skip = 0;
		iter->p = nullptr;
		iter->list = nullptr;
		// The read section stays open on -EAGAIN, so the caller can go on with next and still owes
		// a stop.
		return -EAGAIN;
	}
	if (iter->p) {
		int at = position_in_slot(iter);
		// An item found at position 2 resumes at 3. If it has gone, the slot is read again from 0,
		// which may repeat objects.
		iter->skip = at < 0 ? 0 : u32(at) + 1;
		if (at < 0) {
			iter->p = nullptr;
			iter->list = nullptr;
		}
	}
	return 0;
}

void *rhashtable_iter_next(rhashtable_iter *iter)
{
	rhashtable *ht = iter->ht;
	bucket_table *tbl = iter->walker.tbl;
	if (iter->end_of_table)
		return nullptr;
	for (; iter->slot < tbl->size; iter->slot++, iter->skip = 0) {
		rhlist_head *dup = nullptr;
		rhash_head *p = nth_in_slot(iter, iter->skip, &dup);
		if (!p)
			continue;
		iter->skip++;
		iter->p = p;
		iter->list = dup;
		return object_of(ht, dup ? &dup->rhead : p);
	}
	iter->p = nullptr;
	iter->list = nullptr;
	// Entries may have moved on during the walk, so it continues in the next table; -EAGAIN warns
	// that objects may come up twice.
	if (bucket_table *next = rcu_dereference(tbl->future_tbl)) {
		iter->walker.tbl = next;
		iter->slot = 0;
		iter->skip = 0;
		return error_ptr(-EAGAIN);
	}
	iter->end_of_table = true;
	return nullptr;
}

void rhashtable_iter_stop(rhashtable_iter *iter)
{
	bucket_table *tbl = iter->walker.tbl;
	if (tbl) {
		preempt_disable();
		// The walkers of a queued table have already been told, so joining its list now would
		// leave a pointer to freed memory.
		if (tbl->rcu.func == table_free_rcu) {
			iter->walker.tbl = nullptr;
		} else {
			WARN_ON_ONCE(uintptr_t(tbl->rcu.func) != rcu_unqueued);
			list_add(&iter->walker.list, &tbl->walkers);
		}
		preempt_enable();
	}
	rcu_read_unlock();
}

void rhashtable_free_and_destroy(rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg)
{
	// The irq_work is waited for first because it schedules the worker; in the other order it
	// could queue the worker again after the cancel.
	irq_work_wait_idle(&ht->run_irq_work);
	cancel_work_sync(&ht->run_work);
	mutex_lock(&ht->lock);
	bucket_table *tbl = ht->tbl;
	while (tbl) {
		if (free_fn) {
			for (u32 hash = 0; hash < tbl->size; hash++) {
				unsigned long *bucket = bucket_or_null(tbl, hash);
				if (!bucket)
					continue;
				for (rhash_head *p = first_of(bucket), *next; !is_end(p);
				     p = next) {
					// Read before free_fn runs, which may free the memory holding it.
					next = p->next;
					if (!ht->rhlist) {
						free_fn(object_of(ht, p), arg);
						continue;
					}
					for (auto *l = record_of(p, rhlist_head, rhead), *ln = l; l;
					     l = ln) {
						ln = l->next;
						free_fn(object_of(ht, &l->rhead), arg);
					}
				}
			}
		}
		bucket_table *next = tbl->future_tbl;
		// Freed at once, with no grace period, so no reader or writer may be using the table by
		// now.
		table_free(tbl);
		tbl = next;
	}
	mutex_unlock(&ht->lock);
}

void rhashtable_destroy(rhashtable *ht)
{
	rhashtable_free_and_destroy(ht, nullptr, nullptr);
}
}
