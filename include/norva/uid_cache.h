/*
 * The per-user records: one per distinct real user ID in use, charged by
 * credentials and holding the per-user counters of pipe pages and watches.
 */
#pragma once

#include <norva/list.h>
#include <norva/ratelimit.h>
#include <norva/refcount.h>
#include <norva/uidgid.h>

struct uid_entry {
	refcount_t count;
	/* Counters changed with atomic operations only. */
	unsigned long pipe_pages; /* pages of pipe buffers charged to the user */
	s64 epoll_watches; /* event-poll watches over all instances, changed with interrupts off */
	hash_list_node hash_link;
	kuid_t uid;
	ratelimit_state ratelimit;
};
static_assert(sizeof(void *) != 4 || sizeof(uid_entry) <= 64);

extern "C" {
/* The record of user 0, there from start-up. */
extern uid_entry uid_entry_root;

/* The "uid_cache" cache; panics when it cannot be made. */
void uid_cache_boot_init(void);
/* The record of uid with a new reference, made when missing; null without memory. */
[[nodiscard]] uid_entry *uid_entry_get(kuid_t uid);
/* Lookup only: a new reference, or null when no record exists. */
[[nodiscard]] uid_entry *uid_entry_find(kuid_t uid);
/* Drops a reference (null ignored); the last one unhashes and frees the record. */
void uid_entry_put(uid_entry *u);
}

static inline uid_entry *uid_entry_hold(uid_entry *u)
{
	refcount_inc(&u->count);
	return u;
}
