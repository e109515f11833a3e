/*
 * The metadata block cache: an index from a 32-bit content hash (key) to a
 * 64-bit block number (value), so that a file system can find metadata
 * blocks with identical contents and share them. Entries sit in hash chains
 * (one lock bit per chain head) and on one LRU list with a referenced bit;
 * the memory shrinker and a background work item trim the oldest unused
 * ones. The cache knows nothing of the blocks themselves.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/compiler.h>
#include <norva/gfp.h>
#include <norva/list.h>
#include <norva/spinlock.h>
#include <norva/types.h>
#include <norva/workqueue.h>

struct shrinker;

/* A chain link; pprev points at the previous link (or the head's word) and is null unhashed. */
struct mb_cache_chain_link {
	mb_cache_chain_link *next;
	mb_cache_chain_link **pprev;
};

/* A chain head: the first link, with bit 0 as the chain's lock bit. */
struct mb_cache_bucket {
	uintptr_t first;
};

#define MB_CACHE_BUCKET_LOCKED 0x1u

/* Entry flag bits. */
#define MB_CACHE_ENTRY_REFERENCED 0 /* used since the last trimming pass */
#define MB_CACHE_ENTRY_REUSABLE   1 /* key lookups may return it */

struct mb_cache_entry {
	/* First, with key and value, so that a chain walk reads one line per entry. */
	mb_cache_chain_link hash_link;
	u32 key;
	/* 1 held by the cache while hashed, plus 1 per user. */
	atomic_t refcount;
	u64 value;
	unsigned long flags;
	/* Self-linked when off the LRU list. */
	list_head lru_link;
};

struct mb_cache {
	mb_cache_bucket *buckets;
	int bucket_bits;
	/* 16 x the number of buckets: background trimming starts here, synchronous at twice. */
	unsigned long max_entries;
	spinlock lru_lock;
	/* Oldest first. */
	list_head lru GUARDED_BY(lru_lock);
	unsigned long entry_count;
	shrinker *shrinker;
	work_item trim_work;
};

extern "C" {
/* A cache of 2^bucket_bits chains; null when memory runs out. */
[[nodiscard]] mb_cache *mb_cache_make(int bucket_bits);
/* Destroys a cache nobody uses any more, warning for each entry still held. */
void mb_cache_release(mb_cache *cache);

/* 0, -ENOMEM, or -EBUSY when (key, value) is present already. */
[[nodiscard]] int mb_cache_entry_add(mb_cache *cache, gfp_mask gfp, u32 key, u64 value,
				     bool reusable);
/* The entry of (key, value) with a reference, or null. */
[[nodiscard]] mb_cache_entry *mb_cache_entry_lookup(mb_cache *cache, u32 key, u64 value);
/* The first reusable entry of key, with a reference, or null. */
[[nodiscard]] mb_cache_entry *mb_cache_entry_first(mb_cache *cache, u32 key);
/* The next reusable entry of entry's key, with a reference, or null; drops the one on entry. */
[[nodiscard]] mb_cache_entry *mb_cache_entry_next(mb_cache *cache, mb_cache_entry *entry);
void mb_cache_entry_drop(mb_cache *cache, mb_cache_entry *entry);
/*
 * Removes the entry of (key, value) unless someone holds it: null when it
 * was removed or absent, else the entry with a reference for the caller.
 */
[[nodiscard]] mb_cache_entry *mb_cache_entry_remove_if_idle(mb_cache *cache, u32 key, u64 value);
/* Sleeps until only the caller and the cache hold the entry. */
void mb_cache_entry_wait_idle(mb_cache_entry *entry);
void mb_cache_entry_mark_referenced(mb_cache *cache, mb_cache_entry *entry);

/* Start-up: the entry slab cache. */
void mb_cache_startup(void);
}
