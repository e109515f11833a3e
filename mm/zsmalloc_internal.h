/*
 * The compressed-object allocator's records: the pool, its size classes
 * and the zspage record, shared with its host tests.
 */
#pragma once

#include <norva/list.h>
#include <norva/spinlock.h>
#include <norva/types.h>
#include <norva/workqueue.h>

struct shrinker;

#define ZS_MIN_ALLOC_SIZE       32u
#define ZS_SIZE_CLASS_DELTA     16u
#define ZS_CLASS_COUNT          255
#define ZS_MAX_PAGES_PER_ZSPAGE 8u
/* Fullness groups: empty, ten bands of tenths, full. */
#define ZS_EMPTY       0u
#define ZS_GROUP_MAX   10
#define ZS_FULL        11u
#define ZS_GROUP_COUNT 12u

struct zs_size_class {
	spinlock lock;
	list_head fullness_list[ZS_GROUP_COUNT];
	int size;
	int index;
	int pages_per_zspage;
	u32 objs_per_zspage;
	unsigned long objs_allocated;
	unsigned long objs_used;
	unsigned long group_count[ZS_GROUP_COUNT];
};

struct zs_pool;

/* One chain of pages of a class. */
struct zspage {
	u32 flags; /* huge, fullness group, class index, magic */
	u32 inuse;
	int freeobj;
	struct page *first_page;
	list_head list;
	zs_pool *pool;
	int access; /* readers, or -1 while a writer moves objects */
};

struct zs_pool {
	char *name;
	zs_size_class *size_class[ZS_CLASS_COUNT];
	shrinker *shrink;
	unsigned long pages_allocated;
	unsigned long pages_compacted;
	work_item free_work;
	/* One processor: readers would gain nothing from sharing, so it is a plain lock. */
	spinlock lock;
	int compacting;
	size_t huge_class_size;
};

extern "C" {
/* The shrinker's count: the sum over distinct classes. */
unsigned long zs_free_pages_estimate(zs_pool *pool);
/* Runs the deferred freeing of empty zspages now (the work item's body). */
void zs_run_deferred_free(zs_pool *pool);
}
