/*
 * Platform devices and the platform bus: creation and naming (bare, by
 * number or by an automatic number), resources claimed in the resource
 * tree (a conflict undoes the whole insertion), the resource and interrupt
 * lookups of drivers' probe routines, driver registration one at a time
 * or as an array, and the bus operations: match (override, device tree,
 * id table, name), uevent, probe, remove, shutdown, DMA set-up and the
 * power callbacks that forward to the driver.
 */
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/idr.h>
#include <norva/irq.h>
#include <norva/kernel.h>
#include <norva/of_irq.h>
#include <norva/platform_device.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/string.h>
#include <norva/swnode.h>
#include <norva/sysfs.h>

#include <asm/io.h>

#include "base.h"

extern "C" const u32 cpu_possible_set;

namespace
{
/* The automatic numbers, shared by every platform device. */
DEFINE_IDA(platform_auto_ids);

void platform_bus_release(device *) {}

/* The device's own device-tree node: present and not borrowed from another device. */
bool has_own_of_node(const device *dev)
{
	return dev->of_node && !dev_flag_test(dev, DEV_FLAG_OF_NODE_REUSED);
}

ssize_t platform_modalias_show(device *dev, device_attr_file *, char *buf)
{
	if (has_own_of_node(dev)) {
		ssize_t len = of_device_modalias_line(dev, buf, 4096);
		if (len != -ENODEV)
			return len;
	}
	return sysfs_emit(buf, "platform:%s\n", dev_name(dev));
}

ssize_t numa_node_show(device *, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%d\n", -1);
}

constinit device_attr_file modalias_attr = {{"modalias", 0444}, platform_modalias_show, nullptr};
constinit device_attr_file numa_node_attr = {{"numa_node", 0444}, numa_node_show, nullptr};
constinit sysfs_attribute *platform_dev_attrs[] = {&modalias_attr.attr, &numa_node_attr.attr,
						   nullptr};

/* There are no memory nodes to speak of: "numa_node" is hidden everywhere. */
u16 platform_dev_attr_visible(kobject *, sysfs_attribute *attr, int)
{
	return attr == &numa_node_attr.attr ? 0 : attr->mode;
}

constinit const sysfs_attribute_group platform_dev_group = {
    .name = nullptr,
    .visible_mode = platform_dev_attr_visible,
    .bin_visible_mode = nullptr,
    .bin_size_of = nullptr,
    .attrs = platform_dev_attrs,
    .bin_attrs = nullptr,
};
constinit const sysfs_attribute_group *const platform_dev_groups[] = {&platform_dev_group, nullptr};

void platform_device_free(device *dev)
{
	platform_device *pdev = to_platform_device(dev);
	software_node_detach_from_device(dev);
	/* Device-tree nodes live as long as the system: no reference to drop. */
	kfree(dev->platform_data);
	kfree(pdev->mfd_cell);
	kfree(pdev->resources);
	kfree(pdev);
}

resource *resource_root_of(const resource *r)
{
	switch (r->flags & IORESOURCE_TYPE_BITS) {
	case IORESOURCE_MEM:
		return &iomem_resource;
	case IORESOURCE_IO:
		return &ioport_resource;
	default:
		return nullptr;
	}
}

void platform_auto_id_return(platform_device *pdev)
{
	if (pdev->id_auto) {
		ida_free(&platform_auto_ids, unsigned(pdev->id));
		pdev->id_auto = 0;
		pdev->id = PLATFORM_DEVID_AUTO;
	}
}

int platform_bus_probe(device *dev)
{
	platform_driver *drv = to_platform_driver(dev->driver);
	platform_device *pdev = to_platform_device(dev);
	if (drv->probe == platform_probe_never)
		return -ENXIO;
	int ret = pm_domain_attach_device(dev, true);
	if (ret)
		return ret;
	dev->power.domain_detach_power_off = 1;
	ret = drv->probe ? drv->probe(pdev) : 0;
	if (drv->prevent_deferred_probe && ret == -EPROBE_DEFER) {
		dev_warn(dev, "probe deferral not supported\n");
		ret = -ENXIO;
	}
	return ret;
}

void platform_bus_remove(device *dev)
{
	platform_driver *drv = to_platform_driver(dev->driver);
	if (drv->remove)
		drv->remove(to_platform_device(dev));
}

void platform_bus_shutdown(device *dev)
{
	if (!dev->driver)
		return;
	platform_driver *drv = to_platform_driver(dev->driver);
	if (drv->shutdown)
		drv->shutdown(to_platform_device(dev));
}

int platform_bus_dma_configure(device *dev)
{
	if (dev->fwnode && is_of_node(dev->fwnode))
		return of_dma_setup(dev, dev->of_node, true);
	return 0;
}

void platform_bus_dma_cleanup(device *) {}

/* The power event code of a system suspend. */
constexpr u32 PM_EVENT_SUSPEND = 2;

int platform_pm_suspend_device(device *dev)
{
	const driver *drv = dev->driver;
	if (!drv)
		return 0;
	if (drv->pm)
		return drv->pm->suspend ? drv->pm->suspend(dev) : 0;
	platform_driver *pdrv = to_platform_driver(drv);
	return pdrv->suspend ? pdrv->suspend(to_platform_device(dev), PM_EVENT_SUSPEND) : 0;
}

int platform_pm_resume_device(device *dev)
{
	const driver *drv = dev->driver;
	if (!drv)
		return 0;
	if (drv->pm)
		return drv->pm->resume ? drv->pm->resume(dev) : 0;
	platform_driver *pdrv = to_platform_driver(drv);
	return pdrv->resume ? pdrv->resume(to_platform_device(dev)) : 0;
}

constinit const dev_pm_operations platform_pm_ops = {
    .prepare = nullptr,
    .complete = nullptr,
    .suspend = platform_pm_suspend_device,
    .resume = platform_pm_resume_device,
    .freeze = nullptr,
    .thaw = nullptr,
    .poweroff = nullptr,
    .restore = nullptr,
    .suspend_late = nullptr,
    .resume_early = nullptr,
    .freeze_late = nullptr,
    .thaw_early = nullptr,
    .poweroff_late = nullptr,
    .restore_early = nullptr,
    .suspend_noirq = nullptr,
    .resume_noirq = nullptr,
    .freeze_noirq = nullptr,
    .thaw_noirq = nullptr,
    .poweroff_noirq = nullptr,
    .restore_noirq = nullptr,
    .runtime_suspend = pm_driver_runtime_suspend,
    .runtime_resume = pm_driver_runtime_resume,
    .runtime_idle = nullptr,
};

} // namespace

extern "C" {

device platform_bus = {};

constinit const bus_type platform_bus_type = {
    .name = "platform",
    .dev_name = nullptr,
    .bus_groups = nullptr,
    .dev_groups = platform_dev_groups,
    .drv_groups = nullptr,
    .match = platform_bus_match,
    .uevent = platform_bus_uevent,
    .probe = platform_bus_probe,
    .sync_state = nullptr,
    .remove = platform_bus_remove,
    .shutdown = platform_bus_shutdown,
    .reserved11 = nullptr,
    .online = nullptr,
    .offline = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .reserved16 = nullptr,
    .dma_configure = platform_bus_dma_configure,
    .dma_cleanup = platform_bus_dma_cleanup,
    .pm = &platform_pm_ops,
    .driver_override = 1,
};

int platform_bus_start(void)
{
	platform_bus.init_name = "platform";
	platform_bus.release = platform_bus_release;
	int err = device_register(&platform_bus);
	if (err) {
		put_device(&platform_bus);
		return err;
	}
	err = bus_register(&platform_bus_type);
	if (err)
		device_unregister(&platform_bus);
	return err;
}

/* Creation and removal. */

platform_device *platform_device_new(const char *name, int id)
{
	size_t len = strlen(name);
	auto *pdev =
	    static_cast<platform_device *>(kzalloc(sizeof(platform_device) + len + 1, GFP_KERNEL));
	if (!pdev)
		return nullptr;
	char *copy = reinterpret_cast<char *>(pdev + 1);
	memcpy(copy, name, len + 1);
	pdev->name = copy;
	pdev->id = id;
	device_initialize(&pdev->dev);
	pdev->dev.release = platform_device_free;
	if (!pdev->dev.coherent_dma_mask)
		pdev->dev.coherent_dma_mask = 0xffffffffull;
	if (!pdev->dev.dma_mask) {
		pdev->platform_dma_mask = 0xffffffffull;
		pdev->dev.dma_mask = &pdev->platform_dma_mask;
	}
	return pdev;
}

int platform_device_copy_resources(platform_device *pdev, const resource *res, unsigned count)
{
	resource *copy = nullptr;
	if (res) {
		copy = static_cast<resource *>(kmalloc(sizeof(resource) * count, GFP_KERNEL));
		if (!copy)
			return -ENOMEM;
		memcpy(copy, res, sizeof(resource) * count);
	}
	kfree(pdev->resources);
	pdev->resources = copy;
	pdev->num_resources = copy ? count : 0;
	return 0;
}

int platform_device_copy_data(platform_device *pdev, const void *data, size_t size)
{
	void *copy = nullptr;
	if (data) {
		copy = kmalloc(size ? size : 1, GFP_KERNEL);
		if (!copy)
			return -ENOMEM;
		memcpy(copy, data, size);
	}
	kfree(pdev->dev.platform_data);
	pdev->dev.platform_data = copy;
	return 0;
}

int platform_device_insert(platform_device *pdev)
{
	if (!pdev->dev.parent)
		pdev->dev.parent = &platform_bus;
	pdev->dev.bus = &platform_bus_type;
	int err;
	unsigned claimed = 0;
	if (pdev->id == PLATFORM_DEVID_AUTO) {
		int id = ida_alloc(&platform_auto_ids, GFP_KERNEL);
		if (id < 0)
			return id;
		pdev->id = id;
		pdev->id_auto = 1;
		err = dev_set_name(&pdev->dev, "%s.%d.auto", pdev->name, id);
	} else if (pdev->id == PLATFORM_DEVID_NONE) {
		err = dev_set_name(&pdev->dev, "%s", pdev->name);
	} else {
		err = dev_set_name(&pdev->dev, "%s.%d", pdev->name, pdev->id);
	}
	if (err)
		goto undo;
	for (; claimed < pdev->num_resources; claimed++) {
		resource *r = &pdev->resources[claimed];
		if (!r->name)
			r->name = dev_name(&pdev->dev);
		resource *root = r->parent ? r->parent : resource_root_of(r);
		r->parent = nullptr;
		if (!root)
			continue;
		if (resource_claim(root, r)) {
			dev_err(&pdev->dev, "failed to claim resource %d: %pR\n", int(claimed), r);
			err = -EBUSY;
			goto undo;
		}
	}
	err = device_add(&pdev->dev);
	if (!err)
		return 0;
undo:
	platform_auto_id_return(pdev);
	while (claimed-- > 0) {
		resource *r = &pdev->resources[claimed];
		if (r->parent)
			(void)release_resource(r);
	}
	return err;
}

platform_device *platform_device_register_full(const platform_device_template *tpl)
{
	if (tpl->properties && tpl->swnode)
		return error_ptr<platform_device>(-EINVAL);
	if (fwnode_is_software_node(tpl->node) && (tpl->properties || tpl->swnode))
		return error_ptr<platform_device>(-EINVAL);
	platform_device *pdev = platform_device_new(tpl->name, tpl->id);
	if (!pdev)
		return error_ptr<platform_device>(-ENOMEM);
	pdev->dev.parent = tpl->parent;
	device_set_node(&pdev->dev, tpl->node);
	if (tpl->of_node_reused)
		dev_flag_set(&pdev->dev, DEV_FLAG_OF_NODE_REUSED);
	else
		dev_flag_clear(&pdev->dev, DEV_FLAG_OF_NODE_REUSED);
	if (tpl->dma_mask) {
		pdev->platform_dma_mask = tpl->dma_mask;
		pdev->dev.coherent_dma_mask = tpl->dma_mask;
		pdev->dev.dma_mask = &pdev->platform_dma_mask;
	}
	int err = platform_device_copy_resources(pdev, tpl->res, tpl->num_res);
	if (!err)
		err = platform_device_copy_data(pdev, tpl->data, tpl->size_data);
	if (!err && tpl->swnode)
		err = device_swnode_attach(&pdev->dev, tpl->swnode);
	else if (!err && tpl->properties)
		err = device_swnode_create_managed(&pdev->dev, tpl->properties, nullptr);
	if (!err)
		err = platform_device_insert(pdev);
	if (err) {
		platform_device_drop(pdev);
		return error_ptr<platform_device>(err);
	}
	return pdev;
}

void platform_device_remove(platform_device *pdev)
{
	if (!pdev || is_error_ptr(pdev))
		return;
	device_del(&pdev->dev);
	platform_auto_id_return(pdev);
	for (unsigned i = 0; i < pdev->num_resources; i++) {
		resource *r = &pdev->resources[i];
		if (r->parent)
			(void)release_resource(r);
	}
}

void platform_device_unregister(platform_device *pdev)
{
	platform_device_remove(pdev);
	platform_device_drop(pdev);
}

void platform_device_drop(platform_device *pdev)
{
	if (pdev && !is_error_ptr(pdev))
		put_device(&pdev->dev);
}

void platform_device_set_fwnode(platform_device *pdev, fwnode *node)
{
	/* A software node is the device's own: replacing it leaves the record attached. */
	WARN_ON(fwnode_is_software_node(pdev->dev.fwnode));
	/* Device-tree nodes live as long as the system and carry no count. */
	device_set_node(&pdev->dev, node);
}

void platform_device_set_of_node(platform_device *pdev, of_node *node)
{
	platform_device_set_fwnode(pdev, node ? of_fwnode_handle(node) : nullptr);
}

/* Lookups for drivers. */

resource *platform_resource_by_type(platform_device *pdev, unsigned type, unsigned n)
{
	for (unsigned i = 0; i < pdev->num_resources; i++) {
		resource *r = &pdev->resources[i];
		if ((r->flags & IORESOURCE_TYPE_BITS) == type && n-- == 0)
			return r;
	}
	return nullptr;
}

void *platform_devm_map_resource_at(platform_device *pdev, unsigned n, resource **res)
{
	resource *r = platform_resource_by_type(pdev, IORESOURCE_MEM, n);
	if (res)
		*res = r;
	return devm_resource_ioremap(&pdev->dev, r);
}

void *platform_devm_map_resource(platform_device *pdev, unsigned n)
{
	return platform_devm_map_resource_at(pdev, n, nullptr);
}

int platform_irq_lookup(platform_device *pdev, unsigned n, const void **affinity)
{
	int ret = -ENXIO;
	device *dev = &pdev->dev;
	if (dev->fwnode && is_of_node(dev->fwnode)) {
		ret = of_irq_resolve(dev->of_node, int(n));
		if (ret == -EPROBE_DEFER)
			return ret;
	}
	if (ret <= 0) {
		resource *r = platform_resource_by_type(pdev, IORESOURCE_IRQ, n);
		if (!r)
			return -ENXIO;
		if (r->flags & 0xff) {
			irq_data *d = irq_data_lookup(unsigned(r->start));
			if (!d)
				return -ENXIO;
			(void)irq_set_trigger_type(unsigned(r->start),
						   u32(r->flags & IRQ_TYPE_SENSE_MASK));
		}
		ret = int(r->start);
		if (ret == 0) {
			WARN(1, "0 is an invalid IRQ number\n");
			return -EINVAL;
		}
	}
	if (affinity) {
		const void *mask = nullptr;
		if (dev->fwnode && is_of_node(dev->fwnode))
			mask = of_irq_affinity(dev->of_node, int(n));
		*affinity = mask ? mask : &cpu_possible_set;
	}
	return ret;
}

int platform_irq_lookup_optional(platform_device *pdev, unsigned n)
{
	return platform_irq_lookup(pdev, n, nullptr);
}

int platform_get_irq_reported(platform_device *pdev, unsigned n)
{
	int ret = platform_irq_lookup_optional(pdev, n);
	if (ret < 0)
		return dev_err_probe(&pdev->dev, ret, "IRQ index %u not found\n", n);
	return ret;
}

/* Drivers. */

int __platform_driver_register(platform_driver *drv, module *owner, const char *module_name)
{
	drv->drv.owner = owner;
	drv->drv.mod_name = module_name;
	drv->drv.bus = &platform_bus_type;
	return driver_register(&drv->drv);
}

void platform_driver_unregister(platform_driver *drv)
{
	driver_unregister(&drv->drv);
}

int platform_register_driver_array(platform_driver *const *drivers, unsigned count, module *owner,
				   const char *module_name)
{
	for (unsigned i = 0; i < count; i++) {
		int err = __platform_driver_register(drivers[i], owner, module_name);
		if (err) {
			_printk(KERN_ERR "failed to register platform driver %ps: %d\n", drivers[i],
				err);
			while (i-- > 0)
				platform_driver_unregister(drivers[i]);
			return err;
		}
	}
	return 0;
}

int platform_probe_never(platform_device *)
{
	return -ENXIO;
}

/* Bus operations. */

int platform_bus_match(device *dev, const driver *drv)
{
	platform_device *pdev = to_platform_device(dev);
	platform_driver *pdrv = to_platform_driver(drv);
	spin_lock(&driver_override_lock);
	if (dev->driver_override) {
		int same = strcmp(dev->driver_override, drv->name) == 0;
		spin_unlock(&driver_override_lock);
		return same;
	}
	spin_unlock(&driver_override_lock);
	if (of_match_device(drv->of_match_table, dev))
		return 1;
	if (pdrv->id_table) {
		for (const platform_device_id *id = pdrv->id_table; id->name[0]; id++) {
			if (strcmp(pdev->name, id->name) == 0) {
				pdev->id_entry = id;
				return 1;
			}
		}
		return 0;
	}
	return strcmp(pdev->name, drv->name) == 0;
}

int platform_bus_uevent(const device *dev, uevent_environment *env)
{
	int ret = of_device_uevent_modalias(dev, env);
	if (ret != -ENODEV)
		return ret;
	const platform_device *pdev = record_of(const_cast<device *>(dev), platform_device, dev);
	(void)add_uevent_var(env, "MODALIAS=%s%s", "platform:", pdev->name);
	return 0;
}

} // extern "C"
