/*
 * Platform devices and drivers, least form: a device per child node of a
 * bus, drivers bound by "compatible". A probe's failure leaves the device
 * unbound for the next driver.
 */
#include <norva/errno.h>
#include <norva/of_irq.h>
#include <norva/platform_device.h>
#include <norva/printk.h>
#include <norva/slab.h>

namespace
{
LIST_HEAD(platform_devices);
LIST_HEAD(platform_drivers);

bool matches(const platform_driver *drv, const platform_device *pdev)
{
	return of_match_node(drv->match, pdev->dev.of_node) != nullptr;
}

void try_bind(platform_driver *drv, platform_device *pdev)
{
	if (pdev->driver || !matches(drv, pdev))
		return;
	pdev->driver = drv;
	drv->drv.name = drv->name;
	drv->drv.of_match_table = drv->match;
	pdev->dev.driver = &drv->drv;
	int ret = drv->probe ? drv->probe(pdev) : 0;
	if (ret) {
		(void)devres_drain(&pdev->dev);
		pdev->driver = nullptr;
		pdev->dev.driver = nullptr;
		if (ret != -ENODEV)
			pr_warn("%s: probe of %s failed with error %d\n", drv->name,
				dev_name(&pdev->dev), ret);
	}
}
} // namespace

extern "C" {
int platform_device_add(platform_device *pdev)
{
	INIT_LIST_HEAD(&pdev->dev.devres_head);
	list_add_tail(&pdev->link, &platform_devices);
	platform_driver *drv;
	list_for_each_entry(drv, &platform_drivers, link) try_bind(drv, pdev);
	return 0;
}

int of_platform_device_create(of_node *node)
{
	auto *pdev = static_cast<platform_device *>(kzalloc(sizeof(platform_device), GFP_KERNEL));
	if (!pdev)
		return -ENOMEM;
	pdev->dev.init_name = node->full_name;
	pdev->dev.of_node = node;
	return platform_device_add(pdev);
}

int of_platform_devices_create(of_node *bus)
{
	if (!bus)
		return -EINVAL;
	int made = 0;
	for (of_node *node = of_get_next_child(bus, nullptr); node;
	     node = of_get_next_child(bus, node)) {
		int err = of_platform_device_create(node);
		if (err < 0)
			return err;
		made++;
	}
	return made;
}

int platform_driver_register(platform_driver *drv)
{
	list_add_tail(&drv->link, &platform_drivers);
	/* A walk by links: the device record's alignment is stricter than a list head's. */
	for (list_head *p = platform_devices.next; p != &platform_devices; p = p->next)
		try_bind(drv, record_of(p, platform_device, link));
	return 0;
}

void platform_driver_unregister(platform_driver *drv)
{
	platform_device *pdev;
	for (list_head *p = platform_devices.next; p != &platform_devices; p = p->next) {
		pdev = record_of(p, platform_device, link);
		if (pdev->driver != drv)
			continue;
		if (drv->remove)
			drv->remove(pdev);
		(void)devres_drain(&pdev->dev);
		pdev->driver = nullptr;
		pdev->dev.driver = nullptr;
	}
	list_del(&drv->link);
}

int platform_get_irq(platform_device *pdev, unsigned index)
{
	unsigned irq = irq_of_parse_and_map(pdev->dev.of_node, int(index));
	return irq ? int(irq) : -ENXIO;
}
}
