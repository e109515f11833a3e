/*
 * Working-set detection: the shadow entries reclaim leaves in a mapping's
 * index and the test of a refault against them.
 */
#pragma once

struct folio;

extern "C" {
/* The shadow entry for a folio being evicted (advances the non-resident age). */
void *workingset_make_shadow(folio *f);
/* Whether the folio a shadow stands for was evicted within the working set. */
bool workingset_shadow_is_recent(void *shadow, bool file, bool *workingset);
/* Evictions, activations and active put-backs advance the non-resident age. */
void nonresident_age_advance(unsigned long pages);
}
