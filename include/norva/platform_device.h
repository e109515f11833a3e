/*
 * Platform devices and the platform bus: a device with a name, an instance
 * number and a table of resources, bound to a platform driver by driver
 * override, device-tree match, id table or name. Most are made from the
 * device tree (of_populate_platform_devices); a few from a template.
 */
#pragma once

#include <norva/device.h>
#include <norva/ioport.h>
#include <norva/of.h>
#include <norva/of_address.h>

struct module;
struct software_node;
struct swnode_property;

/* The device ids of platform_device_new. */
constexpr int PLATFORM_DEVID_NONE = -1;
constexpr int PLATFORM_DEVID_AUTO = -2;

/* One entry of a driver's id table; the table ends with an empty name. */
struct platform_device_id {
	char name[24];
	unsigned long driver_data;
};
static_assert(sizeof(platform_device_id) == 28);

/* The DMA limits a platform device gives its drivers. */
struct device_dma_limits {
	u32 max_segment_size;
	u32 min_align_mask;
	unsigned long segment_boundary_mask;
};

struct platform_device {
	const char *name;
	int id;
	u8 id_auto;
	device dev;
	u64 platform_dma_mask;
	device_dma_limits dma_limits;
	u32 num_resources;
	resource *resources;
	const platform_device_id *id_entry;
	void *mfd_cell;
	unsigned long arch_word;
};

struct platform_driver {
	int (*probe)(platform_device *pdev);
	void (*remove)(platform_device *pdev);
	void (*shutdown)(platform_device *pdev);
	int (*suspend)(platform_device *pdev, u32 event);
	int (*resume)(platform_device *pdev);
	driver drv;
	const platform_device_id *id_table;
	u8 prevent_deferred_probe;
	u8 driver_managed_dma;
};

/* The creation parameters of platform_device_register_full. */
struct platform_device_template {
	device *parent;
	fwnode *node;
	u8 of_node_reused;
	const char *name;
	int id;
	const resource *res;
	unsigned num_res;
	const void *data;
	size_t size_data;
	u64 dma_mask;
	const swnode_property *properties;
	const software_node *swnode;
};

static inline platform_device *to_platform_device(device *dev)
{
	return record_of(dev, platform_device, dev);
}
static inline platform_driver *to_platform_driver(const driver *drv)
{
	return record_of(const_cast<driver *>(drv), platform_driver, drv);
}
static inline void *platform_get_drvdata(const platform_device *pdev)
{
	return dev_get_drvdata(&pdev->dev);
}
static inline void platform_set_drvdata(platform_device *pdev, void *data)
{
	dev_set_drvdata(&pdev->dev, data);
}

extern "C" {
extern device platform_bus;
extern const bus_type platform_bus_type;

/* The platform bus's root device and bus: a start-up step; 0 or the error. */
[[nodiscard]] int platform_bus_start(void);

/* Creation and removal. */
platform_device *platform_device_new(const char *name, int id);
[[nodiscard]] int platform_device_copy_resources(platform_device *pdev, const resource *res,
						 unsigned count);
[[nodiscard]] int platform_device_copy_data(platform_device *pdev, const void *data, size_t size);
[[nodiscard]] int platform_device_insert(platform_device *pdev);
platform_device *platform_device_register_full(const platform_device_template *tpl);
void platform_device_remove(platform_device *pdev);
void platform_device_unregister(platform_device *pdev);
void platform_device_drop(platform_device *pdev);
void platform_device_set_fwnode(platform_device *pdev, fwnode *node);
void platform_device_set_of_node(platform_device *pdev, of_node *node);

/* Lookups for drivers. */
resource *platform_resource_by_type(platform_device *pdev, unsigned type, unsigned n);
void *platform_devm_map_resource_at(platform_device *pdev, unsigned n, resource **res);
void *platform_devm_map_resource(platform_device *pdev, unsigned n);
/* The n-th interrupt: its number, -EPROBE_DEFER, -ENXIO or -EINVAL. */
[[nodiscard]] int platform_irq_lookup(platform_device *pdev, unsigned n, const void **affinity);
[[nodiscard]] int platform_irq_lookup_optional(platform_device *pdev, unsigned n);
[[nodiscard]] int platform_get_irq_reported(platform_device *pdev, unsigned n);

/* Drivers. */
[[nodiscard]] int __platform_driver_register(platform_driver *drv, module *owner,
					     const char *module_name);
void platform_driver_unregister(platform_driver *drv);
[[nodiscard]] int platform_register_driver_array(platform_driver *const *drivers, unsigned count,
						 module *owner, const char *module_name);
int platform_probe_never(platform_device *pdev);

/* The bus operations, for the tests and the driver core. */
int platform_bus_match(device *dev, const driver *drv);
int platform_bus_uevent(const device *dev, uevent_environment *env);

/* Population from the device tree. */
struct of_auxdata_entry {
	const char *compatible;
	u32 phys_addr;
	const char *name;
	void *platform_data;
};
[[nodiscard]] int of_populate_platform_devices(of_node *root, const of_match_entry *bus_table,
					       const of_auxdata_entry *auxdata, device *parent);
[[nodiscard]] int of_populate_node(of_node *node, const of_match_entry *bus_table,
				   const of_auxdata_entry *auxdata, device *parent, bool strict);
platform_device *of_make_platform_device(of_node *node, const char *name, void *platform_data,
					 device *parent);
platform_device *of_create_platform_device(of_node *node, const char *name, device *parent);
platform_device *of_platform_device_for_node(const of_node *node);
void of_device_name_from_node(device *dev);
int of_device_uevent_vars(const device *dev, uevent_environment *env);
int of_device_uevent_modalias(const device *dev, uevent_environment *env);
ssize_t of_device_modalias_line(const device *dev, char *buf, ssize_t size);
ssize_t of_modalias_format(const of_node *node, char *buf, ssize_t size);
int of_platform_displays_init(void);
}
