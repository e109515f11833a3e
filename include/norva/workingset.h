/*
 * Working-set detection: the shadow entries reclaim leaves in a mapping's
 * index and the test of a refault against them.
 */
#pragma once

struct folio;
struct page_cache_mapping;
struct xarray_cursor;
struct xarray_node;
struct list_lru;
struct shrinker;

extern "C" {
/* The shadow entry for a folio being evicted (advances the non-resident age). */
void *workingset_make_shadow(folio *f);
/* Whether the folio a shadow stands for was evicted within the working set. */
bool workingset_shadow_is_recent(void *shadow, bool file, bool *workingset);
/* Evictions, activations and active put-backs advance the non-resident age. */
void nonresident_age_advance(unsigned long pages);
/* The index's node callback: nodes holding nothing but shadows are listed for the shrinker. */
void workingset_track_node(xarray_node *node);
/* Sets the callback on a cursor of a mapping whose value entries are shadows. */
void mapping_track_shadows(xarray_cursor *xas, page_cache_mapping *m);
/* The nodes of shadows only, and the "mm-shadow" shrinker that trims them. */
extern list_lru shadow_node_list;
extern shrinker *workingset_shadow_shrinker;
struct shrink_request;
long workingset_shadow_count(shrinker *s, shrink_request *req);
long workingset_shadow_scan(shrinker *s, shrink_request *req);
}
