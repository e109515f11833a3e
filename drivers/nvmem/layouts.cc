/*
 * The "nvmem-layout" bus, on which a provider's "nvmem-layout" child becomes
 * a device, and the "fixed-layout" driver that adds the cells its children
 * describe.
 */
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/nvmem.h>
#include <norva/of.h>

#include "internal.h"

namespace
{

// Connects layout devices to drivers that know how to find cells in them. A match on the
// compatible string leads through layout_bus_probe to the driver's probe, which sets add_cells and
// calls nvmem_layout_publish to fill the provider's cell list and create the files. Both buses
// must be registered before a layout driver is added.
nvmem_layout *to_layout(device *dev)
{
	return record_of(dev, nvmem_layout, dev);
}

nvmem_layout_driver *to_layout_driver(const driver *drv)
{
	return record_of(const_cast<driver *>(drv), nvmem_layout_driver, drv);
}

int layout_bus_match(device *dev, const driver *drv)
{
	return of_match_device(drv->of_match_table, dev) != nullptr;
}

int layout_bus_probe(device *dev)
{
	nvmem_layout_driver *drv = to_layout_driver(dev->driver);
	if (!drv->probe)
		return -EINVAL;
	return drv->probe(to_layout(dev));
}

void layout_bus_remove(device *dev)
{
	nvmem_layout_driver *drv = to_layout_driver(dev->driver);
	if (drv->remove)
		drv->remove(to_layout(dev));
}

int fixed_layout_add_cells(nvmem_layout *layout)
{
	of_node *np = layout->nvmem->dev.of_node;
	of_node *child = np ? of_get_child_by_name(np, "nvmem-layout") : nullptr;
	if (!child)
		return -ENOENT;
	return nvmem_cells_from_dt(layout->nvmem, child);
}

int fixed_layout_probe(nvmem_layout *layout)
{
	// Must be set before publishing, because nvmem_layout_publish calls it to create the cells.
	layout->add_cells = fixed_layout_add_cells;
	return nvmem_layout_publish(layout);
}

void fixed_layout_remove(nvmem_layout *) {}

const of_match_entry fixed_layout_ids[] = {
    {.name = "", .type = "", .compatible = "fixed-layout", .data = nullptr},
    {},
};

nvmem_layout_driver fixed_layout_driver = {
    .drv = {.name = "nvmem-layout-fixed", .of_match_table = fixed_layout_ids},
    .probe = fixed_layout_probe,
    .remove = fixed_layout_remove,
};

} // namespace

extern "C" {

const bus_type nvmem_layout_bus_type = {
    .name = "nvmem-layout",
    .match = layout_bus_match,
    .probe = layout_bus_probe,
    .remove = layout_bus_remove,
};

int nvmem_layout_driver_add(nvmem_layout_driver *drv)
{
	drv->drv.bus = &nvmem_layout_bus_type;
	return driver_register(&drv->drv);
}

void nvmem_layout_driver_del(nvmem_layout_driver *drv)
{
	driver_unregister(&drv->drv);
}

// If the files cannot be created, all cells of the provider are removed, including those that came
// from its configuration and not from this layout.
int nvmem_layout_publish(nvmem_layout *layout)
{
	if (layout->add_cells)
		TRY(layout->add_cells(layout));
	int ret = nvmem_publish_cell_files(layout->nvmem);
	if (ret)
		nvmem_remove_all_cells(layout->nvmem);
	return ret;
}

int nvmem_init(void)
{
	TRY(bus_register(&nvmem_bus_type));
	int ret = bus_register(&nvmem_layout_bus_type);
	if (ret)
		bus_unregister(&nvmem_bus_type);
	return ret;
}

int fixed_layout_init(void)
{
	return nvmem_layout_driver_add(&fixed_layout_driver);
}

} // extern "C"

// Subsystem initcalls run before device initcalls, so the layout bus exists when the fixed layout
// driver is registered on it.
subsys_initcall(nvmem_init);
device_initcall(fixed_layout_init);
