/*
 * The network-event chain: listeners hear of changes the stack makes
 * without a device or routing event of their own (a redirect taken into
 * the route cache, a changed multipath hash). Callers may be in any
 * context.
 */
#pragma once

#include <norva/types.h>

struct dst;
struct neighbour;
struct notifier_entry;

/* The events raised here (data: a netevent_redirect; the namespace). */
enum netevent_kind : unsigned long {
	NETEVENT_REDIRECT = 2,
	NETEVENT_IPV6_MULTIPATH_HASH_UPDATE = 5,
};

/* What a redirect event carries: the entry replaced, its replacement, the destination, the
 * new first hop's neighbour. */
struct netevent_redirect {
	dst *old_entry;
	dst *new_entry;
	const void *daddr;
	neighbour *neigh;
};

extern "C" {
[[nodiscard]] int register_netevent_notifier(notifier_entry *entry);
[[nodiscard]] int unregister_netevent_notifier(notifier_entry *entry);
/* Calls every listener with the event and its data; the chain's answer. */
int netevent_notify(unsigned long event, void *data);
}
