/*
 * Resilient nexthop groups: a fixed table of buckets shared out among a
 * group's members in proportion to their weights. Buckets move from a
 * member holding more than it wants to one holding fewer only once they
 * have been idle for the idle timer (or the group has been unbalanced
 * for the unbalanced timer), so that established flows keep their path.
 */
#include <norva/jiffies.h>
#include <norva/kernel.h>
#include <norva/slab.h>

#include "nexthop_internal.h"

namespace
{

void bucket_migrate(nexthop_res_table *t, nexthop_res_bucket *b, unsigned long now)
{
	auto *to = list_entry(t->uw_nh_entries.next, nexthop_group_entry, uw_link);
	if (b->occupied)
		b->entry->count_buckets--;
	b->entry = to;
	b->occupied = true;
	to->count_buckets++;
	b->used_time = b->migrated_time = now;
	if (to->count_buckets >= to->wants_buckets)
		list_del_init(&to->uw_link);
}

} // namespace

extern "C" {

nexthop_res_table *nexthop_res_table_alloc(u16 buckets)
{
	auto *t = static_cast<nexthop_res_table *>(
	    kzalloc(sizeof(nexthop_res_table) + sizeof(nexthop_res_bucket) * buckets, GFP_KERNEL));
	if (!t)
		return nullptr;
	INIT_LIST_HEAD(&t->uw_nh_entries);
	t->num_buckets = buckets;
	t->idle_timer = 120 * HZ;
	return t;
}

void nexthop_res_set_targets(nexthop_group *g, unsigned long now)
{
	nexthop_res_table *t = g->res;
	bool was_empty = list_empty(&t->uw_nh_entries);
	while (!list_empty(&t->uw_nh_entries))
		list_del_init(t->uw_nh_entries.next);
	u64 total = 0, w = 0, prev = 0;
	for (u16 i = 0; i < g->num; i++)
		total += g->entries[i].weight;
	for (u16 i = 0; i < g->num; i++) {
		nexthop_group_entry *e = &g->entries[i];
		w += e->weight;
		u64 upto = (u64(t->num_buckets) * w + total / 2) / total;
		e->wants_buckets = u16(upto - prev);
		prev = upto;
		INIT_LIST_HEAD(&e->uw_link);
		if (e->wants_buckets > e->count_buckets) {
			list_add(&e->uw_link, &t->uw_nh_entries);
			if (was_empty) {
				t->unbalanced_since = now;
				was_empty = false;
			}
		}
	}
}

bool nexthop_res_upkeep(nexthop_group *g, unsigned long now)
{
	nexthop_res_table *t = g->res;
	for (u16 i = 0; i < t->num_buckets && !list_empty(&t->uw_nh_entries); i++) {
		nexthop_res_bucket *b = &t->buckets[i];
		if (!b->occupied) {
			bucket_migrate(t, b, now);
			continue;
		}
		nexthop_group_entry *e = b->entry;
		if (e->count_buckets <= e->wants_buckets)
			continue;
		unsigned long idle_point =
		    b->used_time == b->migrated_time ? now : b->used_time + t->idle_timer;
		bool move = time_after_eq(now, idle_point);
		if (!move && t->unbalanced_timer)
			move = time_after(now, t->unbalanced_since + t->unbalanced_timer);
		if (move)
			bucket_migrate(t, b, now);
	}
	return !list_empty(&t->uw_nh_entries);
}

void nexthop_res_adopt(nexthop_group *g, unsigned long now)
{
	nexthop_res_table *t = g->res;
	bool was_unbalanced = !list_empty(&t->uw_nh_entries);
	unsigned long since = t->unbalanced_since;
	for (u16 i = 0; i < g->num; i++)
		g->entries[i].count_buckets = 0;
	for (u16 i = 0; i < t->num_buckets; i++) {
		nexthop_res_bucket *b = &t->buckets[i];
		nexthop_group_entry *to = nullptr;
		for (u16 j = 0; b->occupied && j < g->num && !to; j++)
			if (g->entries[j].nh == b->entry->nh)
				to = &g->entries[j];
		b->entry = to;
		b->occupied = to != nullptr;
		if (to)
			to->count_buckets++;
	}
	/* The list links of the old array are gone with it: start the list afresh. */
	INIT_LIST_HEAD(&t->uw_nh_entries);
	nexthop_res_set_targets(g, now);
	if (was_unbalanced && !list_empty(&t->uw_nh_entries))
		t->unbalanced_since = since;
	(void)nexthop_res_upkeep(g, now);
}

} // extern "C"
