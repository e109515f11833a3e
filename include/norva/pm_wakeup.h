/*
 * Wake-up sources: named records that hold the system awake while one of
 * their events is pending. This is their least form: each counts its
 * events and its activations and knows whether it is active; the sources
 * are listed.
 */
#pragma once

#include <norva/list.h>
#include <norva/types.h>

struct wakeup_source {
	const char *name; /* owned copy */
	list_head link;
	unsigned long event_count;
	unsigned long active_count;
	unsigned long relax_count;
	bool active;
};

extern "C" {
/* A new listed source with a copy of name, or null when it cannot be made. */
[[nodiscard]] wakeup_source *wakeup_source_create_and_add(const char *name);
/* Counts an event and keeps the source active (null: nothing happens). */
void wakeup_source_stay_awake(wakeup_source *ws);
/* Makes the source inactive (null: nothing happens). */
void wakeup_source_relax(wakeup_source *ws);
/* Unlinks, waits out lock-free readers, keeps its counts in the total of deleted sources, frees. */
void wakeup_source_remove_and_destroy(wakeup_source *ws);
/* The events counted by the sources deleted so far. */
unsigned long wakeup_sources_deleted_events(void);
}
