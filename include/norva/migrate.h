/*
 * Moving folios to other pages: taking a folio off its LRU list for a move,
 * moving a list of such folios, and putting back what stays.
 */
#pragma once

#include <norva/gfp.h>
#include <norva/list.h>
#include <norva/mm_types.h>

/* Migration modes and the reasons callers give. */
#define MIGRATE_MODE_SYNC           2
#define MIGRATE_REASON_LONGTERM_PIN 7

/*
 * Where moved folios go when no allocator is given: a node (-1: any) and
 * the allocation flags of the new pages.
 */
struct migration_target {
	int node;
	gfp_mask gfp;
};

using migration_alloc_fn = folio *(*)(folio *src, unsigned long data);
using migration_free_fn = void (*)(folio *dst, unsigned long data);

extern "C" {
/*
 * Takes a folio off its LRU list with a reference of its own; its lru
 * word is then the caller's: false when it is on no list.
 */
[[nodiscard]] bool folio_isolate_from_lru(folio *f);
/*
 * Moves the isolated folios of list to new pages: 0 when all moved, else
 * the number left (they stay on the list); succeeded gets the moved count.
 */
[[nodiscard]] int folio_list_migrate(list_head *list, migration_alloc_fn alloc,
				     migration_free_fn free_fn, unsigned long data, int mode,
				     int reason, unsigned *succeeded);
/* Puts isolated folios back on their LRU lists and lowers the isolated counters. */
void migration_putback_list(list_head *list);
}
