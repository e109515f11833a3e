/*
 * The compressed swap cache's records and counters, shared with its host
 * tests.
 */
#pragma once

#include <norva/crypto/api.h>
#include <norva/list.h>
#include <norva/list_lru.h>
#include <norva/mutex.h>
#include <norva/percpu-refcount.h>
#include <norva/types.h>
#include <norva/workqueue.h>

struct zs_pool;
struct crypto_acomp;
struct acomp_request;
struct shrinker;
struct folio;

/* One stored page. */
struct zswap_entry {
	u32 slot;
	u32 length; /* 1..4096; 4096: stored as it was */
	bool referenced;
	struct zswap_pool *pool;
	unsigned long handle;
	void *group; /* the owner group: none on this system */
	list_head lru;
};

/* The compression context of a processor. */
struct zswap_cpu_ctx {
	u8 *buffer;
	crypto_acomp *acomp;
	acomp_request *req;
	crypto_sync_wait wait;
	mutex lock;
	bool may_sleep;
};

struct zswap_pool {
	zs_pool *zs;
	zswap_cpu_ctx *ctx;
	percpu_ref ref;
	hash_list_node node;
	list_head list;
	work_item release_work;
	char tfm_name[CRYPTO_NAME_MAX];
};

struct zswap_counters {
	unsigned long stored_pages;
	unsigned long stored_incompressible_pages;
	unsigned long pool_limit_hit;
	unsigned long reject_alloc_fail;
	unsigned long reject_compress_poor;
	unsigned long reject_kmemcache_fail;
	unsigned long reject_reclaim_fail;
	unsigned long written_back_pages;
	u64 decompress_fail;
};

struct xarray;

/* The tree that maps a slot (one per 16384 slots of its area), or null. */
xarray *zswap_slot_tree(u32 slot);

extern "C" {
extern list_lru zswap_list_lru;
extern zswap_counters zswap_stats;
/* Decompresses the entry into the folio's first page: false on failure (counted, reported). */
bool zswap_decompress(zswap_entry *entry, folio *f);
/* For the host tests: the shrink work's body, whether it is queued, the shrinker. */
void zswap_run_shrink_work(void);
bool zswap_shrink_work_pending(void);
shrinker *zswap_shrinker_of(void);
}
