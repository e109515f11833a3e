/*
 * What the device core's files share among themselves: the device object
 * type, the power directory, the hot-plug lock and the no-I/O scope.
 */
#pragma once

#include <norva/blkdev.h>
#include <norva/device.h>
#include <norva/sched.h>

extern "C" {
extern const ktype device_ktype;
/* The device's empty "power" directory. */
extern const sysfs_attribute_group device_power_group;
[[nodiscard]] int device_power_add(device *dev);
void device_power_remove(device *dev);

/* The hot-plug lock of "online": tried, and the system call restarted when taken. */
[[nodiscard]] int device_hotplug_trylock_restart(void);
void device_hotplug_unlock(void);

/* The directory a device's directory goes into (an error pointer on failure), and
 * the clean-up of a glue directory its last device has left. */
kobject *device_parent_directory(device *dev, device *parent);
void glue_dir_cleanup(device *dev, kobject *dir);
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
