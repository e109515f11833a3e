/*
 * The device record, least form: its name, device-tree node, parent,
 * driver data and the release list of its managed resources (run when
 * the device is released or unbound; the managed-resource calls fill it).
 */
#pragma once

#include <norva/devres.h>
#include <norva/list.h>

struct device_node;

struct device {
	const char *name;
	device *parent;
	device_node *of_node;
	void *driver_data;
	devres_list release; /* managed resources, released last-in first-out */
};

static inline const char *dev_name(const device *dev)
{
	return dev->name;
}
static inline void *dev_get_drvdata(const device *dev)
{
	return dev->driver_data;
}
static inline void dev_set_drvdata(device *dev, void *data)
{
	dev->driver_data = data;
}

extern "C" {
/* Waits until all driver probing in progress has finished. */
void device_probe_wait_all(void);
/* Mounts the device file system on "dev" of the current root. */
void devtmpfs_mount(void);
}
