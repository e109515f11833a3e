/*
 * What the device core's files share among themselves: the device object
 * type, the power directory, the hot-plug lock and the no-I/O scope.
 */
#pragma once

#include <norva/blkdev.h>
#include <norva/device.h>
#include <norva/sched.h>
#include <norva/spinlock.h>

extern "C" {
extern const ktype device_ktype;
/* The device's "power" directory (power/sysfs.cc). */
extern const sysfs_attribute_group device_power_group;
[[nodiscard]] int power_sysfs_add(device *dev);
void power_sysfs_remove(device *dev);
[[nodiscard]] int power_sysfs_change_owner(device *dev, u32 uid, u32 gid);

/* The hot-plug lock of "online": tried, and the system call restarted when taken. */
[[nodiscard]] int device_hotplug_trylock_restart(void);
void device_hotplug_unlock(void);

/* The directory a device's directory goes into (an error pointer on failure), and
 * the clean-up of a glue directory its last device has left. */
kobject *device_parent_directory(device *dev, device *parent);
void glue_dir_cleanup(device *dev, kobject *dir);

/* Guards every device's driver override text. */
extern spinlock driver_override_lock;
/* Probes in progress, their waiters, and the block of new probes. */
extern atomic_t probe_count;
extern waitqueue_head probe_wait;
extern bool probing_blocked;
/* Incremented by every trigger of deferred probing. */
unsigned deferred_probe_trigger_count(void);
void device_pm_reorder_last(device *dev);
/* The late start-up call: retries on, two passes, the timeout armed. */
int deferred_probe_late_start(void);
/* One run of the retry work: every device of the active list offered again. */
void deferred_probe_retry_pass(void);
/* The timeout's report of every device still pending. */
void deferred_probe_pending_report(void);
/* Arms the timeout (nothing for a timeout of 0 or less); whether it is pending; when it expires. */
void deferred_probe_timeout_arm(void);
bool deferred_probe_timeout_pending(void);
unsigned long deferred_probe_timeout_expiry(void);
/* For the host tests, which have no workers: retries on, and the state of a fresh boot. */
void deferred_probe_enable(void);
void deferred_probe_reset(void);

/* What the device file system's thread does with one request, relative to its directory. */
int devtmpfs_handle_create(const char *name, u16 mode, u32 uid, u32 gid, device *dev);
int devtmpfs_handle_remove(const char *name, device *dev);
}

/* Allocations made inside the scope start no I/O; the result restores the previous state. */
static inline unsigned memalloc_noio_enter(void)
{
	task_struct *t = get_current();
	unsigned old = t->flags & TASK_FLAG_NOIO_SCOPE;
	t->flags |= TASK_FLAG_NOIO_SCOPE;
	return old;
}

static inline void memalloc_noio_leave(unsigned old)
{
	task_struct *t = get_current();
	t->flags = (t->flags & ~TASK_FLAG_NOIO_SCOPE) | old;
}
