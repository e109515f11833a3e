/*
 * Per-node lists of reclaimable objects: caches outside the LRU (dentries,
 * inodes, metadata caches) keep their idle objects here, counted, and a
 * walker hands them to an isolate callback. There is one memory node and no
 * memory groups, so every list has exactly one per-node part.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/list.h>
#include <norva/spinlock.h>
#include <norva/types.h>

struct shrinker;

/* The one per-node part: its list, its count under the lock, the node's atomic count. */
struct list_lru_one {
	[[no_unique_address]] spinlock lock;
	list_head list GUARDED_BY(lock);
	long nr_items GUARDED_BY(lock);
	atomic_t node_items;
};

struct list_lru {
	list_lru_one *node;
};

/* The answer of an isolate callback. */
enum list_lru_walk_status {
	LRU_WALK_REMOVED = 0,
	LRU_WALK_REMOVED_RETRY = 1, /* removed, the lock was dropped: restart */
	LRU_WALK_ROTATE = 2,
	LRU_WALK_SKIP = 3,
	LRU_WALK_RETRY = 4, /* the lock was dropped: restart */
	LRU_WALK_STOP = 5,  /* the lock was dropped: end the walk */
};

typedef list_lru_walk_status (*list_lru_isolate_fn)(list_head *item, list_lru_one *part, void *arg);

extern "C" {
/* 0, or -ENOMEM; the group flag and the shrinker are not used on this system. */
[[nodiscard]] int __list_lru_init(list_lru *lru, bool group_aware, shrinker *s);
void list_lru_destroy(list_lru *lru);
/* True when the item was not listed and is now at the tail. */
bool list_lru_insert(list_lru *lru, list_head *item, int nid, void *group);
bool list_lru_add_obj(list_lru *lru, list_head *item);
/* True when the item was listed and is now unlinked (pointing to itself). */
bool list_lru_remove(list_lru *lru, list_head *item, int nid, void *group);
bool list_lru_del_obj(list_lru *lru, list_head *item);
unsigned long list_lru_count_one(list_lru *lru, int nid, void *group);
unsigned long list_lru_count_node(list_lru *lru, int nid);
/* For isolate callbacks (the part's lock held). */
void list_lru_isolate(list_lru_one *part, list_head *item);
void list_lru_isolate_move(list_lru_one *part, list_head *item, list_head *head);
/* The number removed; *remaining drops by one for every item visited. */
unsigned long list_lru_walk_one(list_lru *lru, int nid, void *group, list_lru_isolate_fn isolate,
				void *arg, unsigned long *remaining);
unsigned long list_lru_walk_one_irqsafe(list_lru *lru, int nid, void *group,
					list_lru_isolate_fn isolate, void *arg,
					unsigned long *remaining);
unsigned long list_lru_walk_node(list_lru *lru, int nid, list_lru_isolate_fn isolate, void *arg,
				 unsigned long *remaining);
}

static inline int list_lru_init(list_lru *lru)
{
	return __list_lru_init(lru, false, nullptr);
}

static inline unsigned long list_lru_count(list_lru *lru)
{
	return list_lru_count_node(lru, 0);
}
