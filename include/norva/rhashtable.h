/*
 * The resizable hash table: readers walk bucket chains under RCU without
 * locks, writers lock one bucket (bit 0 of its word); a deferred worker
 * grows, shrinks or flattens the table by moving entries to a future table.
 * The list variant keeps the objects of one key on a duplicate list.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/err.h>
#include <norva/irq_work.h>
#include <norva/list.h>
#include <norva/mutex.h>
#include <norva/rcupdate.h>
#include <norva/rhash.h>
#include <norva/types.h>
#include <norva/workqueue.h>

struct rhash_head {
	rhash_head *next;
};

struct rhlist_head {
	rhash_head rhead;
	rhlist_head *next;
};

struct bucket_table {
	u32 size;
	u32 nest;
	u32 hash_rnd;
	list_head walkers;
	rcu_callback rcu;
	bucket_table *future_tbl;
	/* Bucket words (flat), or one pointer to the top page (nested). */
	unsigned long buckets[];
};

struct rhashtable;

struct rhashtable_compare_arg {
	rhashtable *ht;
	const void *key;
};

typedef u32 (*rht_hashfn_t)(const void *data, u32 len, u32 seed);
typedef u32 (*rht_obj_hashfn_t)(const void *data, u32 len, u32 seed);
typedef int (*rht_obj_cmpfn_t)(rhashtable_compare_arg *arg, const void *obj);

struct rhashtable_params {
	u16 nelem_hint;
	u16 key_len;
	u16 key_offset;
	u16 head_offset;
	u32 max_size;
	u16 min_size;
	u8 unbounded_chains;
	u8 automatic_shrinking;
	rht_hashfn_t hashfn;
	rht_obj_hashfn_t obj_hashfn;
	rht_obj_cmpfn_t obj_cmpfn;
};

struct rhashtable {
	bucket_table *tbl;
	u32 key_len;
	u32 max_elems;
	rhashtable_params p;
	bool rhlist;
	work_item run_work;
	irq_work run_irq_work;
	mutex lock;
	atomic_t nelems;
};

struct rhltable {
	rhashtable ht;
};

struct rhashtable_walker {
	list_head list;
	bucket_table *tbl;
};

struct rhashtable_iter {
	rhashtable *ht;
	rhash_head *p;
	rhlist_head *list;
	rhashtable_walker walker;
	u32 slot;
	u32 skip;
	bool end_of_table;
};

#define RHT_MIN_SIZE      4u
#define RHT_DEFAULT_SIZE  64u
#define RHT_ELASTICITY    16u
#define RHT_MAX_ELEMS_CAP 0x80000000u

extern "C" {
[[nodiscard]] int __rhashtable_init_noprof(rhashtable *ht, const rhashtable_params *params);
[[nodiscard]] int __rhltable_init_noprof(rhltable *hlt, const rhashtable_params *params);
/* Null on success, else an error pointer (-EEXIST, -E2BIG, -ENOMEM, -EBUSY). */
void *rhashtable_insert_slow(rhashtable *ht, const void *key, rhash_head *obj);
/* The object of key in any table of the chain, or null (caller in an RCU section). */
void *rhashtable_lookup(rhashtable *ht, const void *key);
/* The first object of key's duplicate list (list variant), or null. */
rhlist_head *rhltable_lookup(rhltable *hlt, const void *key);
[[nodiscard]] int rhashtable_remove_fast(rhashtable *ht, rhash_head *obj);
[[nodiscard]] int rhltable_remove(rhltable *hlt, rhlist_head *list);

unsigned long *__rht_bucket_nested(const bucket_table *tbl, u32 hash);
unsigned long *rht_bucket_nested(const bucket_table *tbl, u32 hash);
unsigned long *rht_bucket_nested_insert(rhashtable *ht, bucket_table *tbl, u32 hash);

/* The deferred worker (the work item's function). */
void rht_deferred_worker(work_item *work);

void rhashtable_iter_enter(rhashtable *ht, rhashtable_iter *iter);
[[nodiscard]] int rhashtable_iter_start(rhashtable_iter *iter);
void *rhashtable_iter_next(rhashtable_iter *iter);
void rhashtable_iter_stop(rhashtable_iter *iter);
void rhashtable_iter_exit(rhashtable_iter *iter);

void rhashtable_free_and_destroy(rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg);
void rhashtable_destroy(rhashtable *ht);
}

static inline int rhashtable_init(rhashtable *ht, const rhashtable_params *params)
{
	return __rhashtable_init_noprof(ht, params);
}

static inline int rhltable_init(rhltable *hlt, const rhashtable_params *params)
{
	return __rhltable_init_noprof(hlt, params);
}

/* 0, or the error of the locked insert. */
[[nodiscard]] static inline int rhashtable_insert_fast(rhashtable *ht, rhash_head *obj)
{
	const void *key =
	    reinterpret_cast<const char *>(obj) - ht->p.head_offset + ht->p.key_offset;
	return ptr_error_or_zero(rhashtable_insert_slow(ht, key, obj));
}

[[nodiscard]] static inline int rhltable_insert(rhltable *hlt, rhlist_head *list)
{
	return rhashtable_insert_fast(&hlt->ht, &list->rhead);
}

/*
 * rhashtable_lookup for a table of three-word keys under the default hash
 * (key_len 12, no hash or compare functions of its own), inline while the
 * table is flat and not being moved; the general lookup otherwise, or when
 * the chain walked was carried into another by a move (caller in an RCU
 * section).
 */
static inline void *rhashtable_lookup_three_words(rhashtable *ht, const u32 *key)
{
	bucket_table *tbl = rcu_dereference(ht->tbl);
	if (likely(!tbl->nest && !rcu_dereference(tbl->future_tbl))) {
		const unsigned long *bucket =
		    &tbl->buckets[rht_hash_three_words(key, tbl->hash_rnd) & (tbl->size - 1)];
		uintptr_t p = load_once(*bucket) & ~1ul;
		u32 head_offset = ht->p.head_offset, key_offset = ht->p.key_offset;
		for (; p && !(p & 1);
		     p = uintptr_t(rcu_dereference(reinterpret_cast<rhash_head *>(p)->next))) {
			const char *obj = reinterpret_cast<const char *>(p) - head_offset;
			u32 mine[3];
			__builtin_memcpy(mine, obj + key_offset, sizeof(mine));
			if (!((mine[0] ^ key[0]) | (mine[1] ^ key[1]) | (mine[2] ^ key[2])))
				return const_cast<char *>(obj);
		}
		/* The chain's end marker names its bucket: another's means a move intervened. */
		if (!p || p == (uintptr_t(bucket) | 1))
			return nullptr;
	}
	return rhashtable_lookup(ht, key);
}

static inline void *rhashtable_lookup_fast(rhashtable *ht, const void *key)
{
	rcu_read_lock();
	void *obj = rhashtable_lookup(ht, key);
	rcu_read_unlock();
	return obj;
}
