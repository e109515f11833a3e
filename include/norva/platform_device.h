/*
 * Platform devices and drivers, least form: devices for the children of a
 * device-tree bus node, drivers matched by "compatible", probe on match
 * and remove on unregistering.
 */
#pragma once

#include <norva/device.h>
#include <norva/list.h>
#include <norva/of.h>
#include <norva/of_address.h>

struct platform_driver;

struct platform_device {
	device dev;
	platform_driver *driver; /* bound driver, or null */
	list_head link;
};

struct platform_driver {
	const char *name;
	const of_match_entry *match; /* the table ends with an all-empty entry */
	int (*probe)(platform_device *pdev);
	void (*remove)(platform_device *pdev);
	list_head link;
	driver drv; /* what the device record points to while bound */
};

extern "C" {
/* One device per child node of bus; the number made, or a negative error. */
[[nodiscard]] int of_platform_devices_create(of_node *bus);
/* One device for the node itself. */
[[nodiscard]] int of_platform_device_create(of_node *node);
[[nodiscard]] int platform_device_add(platform_device *pdev);
[[nodiscard]] int platform_driver_register(platform_driver *drv);
void platform_driver_unregister(platform_driver *drv);
/* The device's index-th interrupt, mapped: the number or -ENXIO. */
[[nodiscard]] int platform_get_irq(platform_device *pdev, unsigned index);
}
