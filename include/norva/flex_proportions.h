/*
 * Aging proportions: what fraction of a global stream of events each source
 * produced recently. Every new period halves the weight of older events;
 * the halving is applied to a source lazily, the next time it is touched.
 * Fractions are against a base of 1024 (PROP_SHARE_BASE).
 */
#pragma once

#include <norva/gfp.h>
#include <norva/types.h>

#define PROP_SHARE_BASE 1024u

struct prop_share_global {
	s64 events;   /* starts at 1, so that no period has zero events */
	u32 period;   /* ageing periods so far */
	u32 sequence; /* odd while a period change is in progress */
};

struct prop_share_local {
	s64 events;
	u32 period; /* the global period this count reflects */
};

extern "C" {
[[nodiscard]] int prop_share_global_init(prop_share_global *p, gfp_mask gfp);
/* Ages the global count by `periods` halvings; false when there was nothing to age. */
bool prop_share_new_period(prop_share_global *p, u32 periods);
[[nodiscard]] int prop_share_local_init(prop_share_local *pl, gfp_mask gfp);
void prop_share_local_destroy(prop_share_local *pl);
/* Counts n events of the source. */
void prop_share_add(prop_share_global *p, prop_share_local *pl, u32 n);
/* The source's recent share: *numerator / *denominator. */
void prop_share_fraction(prop_share_global *p, prop_share_local *pl, u32 *numerator,
			 u32 *denominator);
/* Like prop_share_add, but never lets the share exceed max_frac / 1024. */
void prop_share_add_capped(prop_share_global *p, prop_share_local *pl, u32 max_frac, u32 n);
}
