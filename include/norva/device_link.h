/*
 * Device links: a consumer device that needs a supplier device. A managed
 * link holds the consumer's probe until the supplier is bound, unbinds the
 * consumer before the supplier, orders the two in the device and sleep
 * lists, and delays the supplier's sync_state until every consumer is
 * bound. Each link is a device of the class "devlink".
 */
#pragma once

#include <norva/device.h>
#include <norva/list.h>
#include <norva/refcount.h>
#include <norva/types.h>
#include <norva/workqueue.h>

/* Link flags: callers pass all but link_managed, which the core adds. */
constexpr u32 link_stateless = 0x001;
constexpr u32 link_autoremove_consumer = 0x002;
constexpr u32 link_pm_runtime = 0x004;
constexpr u32 link_rpm_active = 0x008;
constexpr u32 link_autoremove_supplier = 0x010;
constexpr u32 link_autoprobe_consumer = 0x020;
constexpr u32 link_managed = 0x040;
constexpr u32 link_sync_state_only = 0x080;
constexpr u32 link_inferred = 0x100;
constexpr u32 link_cycle = 0x200;

/* The flags device_link_add accepts. */
constexpr u32 link_add_flags_valid = 0x3bf;

/* The state of a managed link. */
enum devlink_status : s32 {
	devlink_none = -1,
	devlink_dormant = 0,
	devlink_available = 1,
	devlink_consumer_probe = 2,
	devlink_active = 3,
	devlink_supplier_unbind = 4,
};

struct device_link {
	device *supplier;
	list_head supplier_node; /* in the supplier's consumer list */
	device *consumer;
	list_head consumer_node; /* in the consumer's supplier list */
	device link_dev;         /* class "devlink" */
	devlink_status status;
	u32 flags;
	refcount_t rpm_active;
	refcount_t refs;
	work_item free_work;
	u8 supplier_preactivated;
};

extern "C" {
device_link *device_link_add(device *consumer, device *supplier, u32 flags);
void device_link_del(device_link *link);
void device_link_remove_pair(device *consumer, device *supplier);
void devlink_write_lock(void);
void devlink_write_unlock(void);
[[nodiscard]] int devlink_read_lock(void);
void devlink_read_unlock(int index);

/* Binding's bookkeeping. */
[[nodiscard]] int devlink_check_suppliers(device *dev);
void devlink_driver_bound(device *dev);
void devlink_no_driver(device *dev);
void devlink_force_bind(device *dev);
bool devlink_supplier_busy(device *dev);
void devlink_unbind_consumers(device *dev);
void devlink_driver_cleanup(device *dev);
/* device_del's step: every link of the device deleted. */
void devlink_purge(device *dev);

void device_reorder_last(device *dev);
int device_has_dependent(device *dev, device *target);
/* Relaxes every consumer link of the device (device_add's last link step). */
void devlink_relax_consumers(device *dev);
/* The "devlink" class and its interface; 0 or an error. */
int devlink_class_start(void);
/* The work queue deleted links are freed on, and the read section's domain. */
[[nodiscard]] int devlink_queue_start(void);
/* Waits until every deleted link has been freed. */
void devlink_flush_frees(void);
extern const device_class devlink_class;

/* The text of a link's status. */
const char *devlink_status_text(s32 status);
}

static inline device_link *link_of_dev(device *dev)
{
	return record_of(dev, device_link, link_dev);
}
