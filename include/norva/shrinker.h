/*
 * Shrinkers: the pair of callbacks through which reclaim takes memory back
 * from caches outside the LRU. The count reports how many objects could be
 * freed, the scan frees up to the number asked; work a pass could not do is
 * owed to the next one.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/completion.h>
#include <norva/gfp.h>
#include <norva/list.h>
#include <norva/rcupdate.h>
#include <norva/refcount.h>
#include <norva/types.h>

/* Results of the operations besides a count. */
#define SHRINK_RESULT_STOP  (-1L) /* scan: no progress possible now */
#define SHRINK_RESULT_EMPTY (-2L) /* count: nothing cached */

/* A scan batch of 0 means this many objects. */
#define SHRINK_DEFAULT_BATCH 128
#define SHRINK_DEFAULT_SEEKS 2

/* Flags. */
#define SHRINKER_FLAG_REGISTERED  0x1u
#define SHRINKER_FLAG_ALLOCATED   0x2u
#define SHRINKER_FLAG_NODE_AWARE  0x4u
#define SHRINKER_FLAG_GROUP_AWARE 0x8u
#define SHRINKER_FLAG_NONSLAB     0x10u

/* One call's request, on the reclaimer's stack. */
struct shrink_request {
	gfp_mask gfp;
	int nid;
	unsigned long nr_to_scan;
	/* Set to nr_to_scan before each scan; the scan may report what it really scanned. */
	unsigned long nr_scanned;
	void *group;
};

struct shrinker {
	long (*count)(shrinker *s, shrink_request *req);
	long (*scan)(shrinker *s, shrink_request *req);
	long batch;
	int seeks;
	unsigned flags;
	refcount_t refcount;
	completion done;
	rcu_callback rcu;
	void *private_data;
	list_head link;
	/* Scan work owed from earlier passes, one word per node. */
	atomic_t *nr_deferred;
};

extern "C" {
/* A zeroed record with seeks 2 and its deferred array; null on failure. The name is not kept. */
[[nodiscard]] shrinker *shrinker_alloc(unsigned flags, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
void shrinker_register(shrinker *s);
void shrinker_free(shrinker *s);
/* The objects freed by every registered shrinker at this priority. */
unsigned long shrinkers_scan_all(gfp_mask gfp, int nid, void *group, int priority);
}
