/*
 * What device links and firmware-node dependency links share: the link
 * mutex, the firmware-link lock, the mode of inferred links and the steps
 * each side runs for the other.
 */
#pragma once

#include <norva/device_link.h>
#include <norva/fwnode.h>
#include <norva/mutex.h>

/*
 * Walks over list links that yield each record only inside the list, never
 * a record made up around the head (the head's owner may be aligned
 * differently from the records).
 */
#define links_each(pos, head, type, member) \
	for (list_head *it_ = (head)->next; \
	     it_ != (head) && ((pos) = record_of(it_, type, member), true); it_ = it_->next)
#define links_each_safe(pos, head, type, member)                            \
	for (list_head *it_ = (head)->next, *nx_ = it_->next;               \
	     it_ != (head) && ((pos) = record_of(it_, type, member), true); \
	     it_ = nx_, nx_ = it_->next)
#define links_each_safe_reverse(pos, head, type, member)                    \
	for (list_head *it_ = (head)->prev, *nx_ = it_->prev;               \
	     it_ != (head) && ((pos) = record_of(it_, type, member), true); \
	     it_ = nx_, nx_ = it_->prev)

extern "C" {
extern mutex devlink_mutex;
extern mutex fw_devlink_lock;

/* The link flags inferred links get; 0 is "off". */
extern u32 fw_devlink_flags;
constexpr u32 fw_devlink_off = 0;
constexpr u32 fw_devlink_permissive = link_sync_state_only | link_inferred;
constexpr u32 fw_devlink_on = link_autoprobe_consumer | link_inferred;
constexpr u32 fw_devlink_rpm = fw_devlink_on | link_pm_runtime;
/* True once the deferred-probe timeout marked the end of driver registration. */
extern bool fw_devlink_registration_over;
/* "fw_devlink.sync_state": 0 strict (report), 1 timeout (force). */
extern int fw_devlink_sync_policy;

/* Whether the mode makes links that block probing (neither off nor permissive). */
bool fw_devlink_blocking(void);
bool device_best_effort(device *dev);
/* Node helpers of the dependency code, called by the link code. */
void fw_devlink_bound_owner(device *dev);
/* Turns an inferred link into a sync-state-only one; link mutex held. */
void devlink_make_permissive(device_link *link);
/* Drops a managed link's management; link mutex held. */
void devlink_drop_managed(device_link *link);
/* Applied to every link when probing is complete; link mutex held. */
void devlink_sync_state_timeout(device_link *link, list_head *list);
/* Delivers a list of queued sync_state calls. */
void sync_state_flush_list(list_head *list, device *dont_lock);
/* The "waiting_for_supplier" file. */
extern const device_attr_file waiting_for_supplier_attr;
/* device_add's firmware-node step: the node's dependencies turned into links. */
void fw_devlink_device_added(device *dev);
}
