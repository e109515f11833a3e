/*
 * The faux bus: devices for kernel code without a hardware bus, bound at
 * once by the bus's single driver. They appear under /sys/devices/faux
 * unless given a parent.
 */
#pragma once

#include <norva/device.h>

struct faux_device;

struct faux_device_callbacks {
	int (*probe)(faux_device *fdev);
	void (*remove)(faux_device *fdev);
};

struct faux_device {
	device dev;
	const faux_device_callbacks *ops;
	const sysfs_attribute_group *const *groups;
};

extern "C" {
/* The root "faux", the bus and its driver: a start-up step; 0 or the error. */
[[nodiscard]] int faux_bus_start(void);
/* The new, bound device, or null on any failure. */
faux_device *faux_device_create_with_groups(const char *name, device *parent,
					    const faux_device_callbacks *ops,
					    const sysfs_attribute_group *const *groups);
faux_device *faux_device_create(const char *name, device *parent, const faux_device_callbacks *ops);
void faux_device_destroy(faux_device *fdev);
}
