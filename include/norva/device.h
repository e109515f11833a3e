/*
 * The device record, least form: its name, device-tree node, parent,
 * driver data, the bound driver's device-tree match table, what DMA
 * set-up fills in (masks, the bus's limit and range map) and the release
 * list of its managed resources (run when the device is released or
 * unbound; the managed-resource calls fill it).
 */
#pragma once

#include <norva/devres.h>
#include <norva/list.h>

struct dma_range_entry;
struct of_match_entry;
struct of_node;

struct device {
	const char *name;
	device *parent;
	struct of_node *of_node;
	void *driver_data;
	const of_match_entry *match_table; /* the bound driver's, or null */
	u64 *dma_mask;
	u64 coherent_dma_mask;
	u64 bus_dma_limit;
	const dma_range_entry *dma_range_map; /* owned by the device */
	devres_list release;                  /* managed resources, released last-in first-out */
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
