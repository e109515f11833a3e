/*
 * The simple power-managed bus: a device-tree node that only groups other
 * devices binds here and gets its children populated under it, with
 * runtime power management for the group; system sleep forces it into
 * runtime suspend in the no-interrupt phase and back out on resume. A
 * "bus only" node ("simple-bus" and the like) binds without either, and a
 * node whose first compatible is a more specific one is left to its own
 * driver. No node of the console's own tree carries these compatibles.
 */
#include <norva/devres.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/platform_device.h>
#include <norva/pm_runtime.h>

namespace
{
/* Entries whose data says "bus only" (1): bound, but their children are someone else's. */
constinit const unsigned long bus_only = 1;
#define BUS_ONLY (&bus_only)

constinit const of_match_entry simple_pm_bus_ids[] = {
    {"", "", "simple-pm-bus", nullptr},    {"", "", "simple-bus", BUS_ONLY},
    {"", "", "simple-mfd", BUS_ONLY},      {"", "", "isa", BUS_ONLY},
    {"", "", "arm,amba-bus", BUS_ONLY},    {"", "", "fsl,ls1021a-scfg", nullptr},
    {"", "", "fsl,ls1043a-scfg", nullptr}, {"", "", "fsl,ls1046a-scfg", nullptr},
    {"", "", "fsl,ls1088a-isc", nullptr},  {"", "", "fsl,ls2080a-isc", nullptr},
    {"", "", "fsl,lx2160a-isc", nullptr},  {},
};

/* Room for the bus's clocks; there is no clock framework, so both stay 0. */
struct simple_pm_bus_state {
	int num_clocks;
	void *clocks;
};

int simple_pm_bus_probe(platform_device *pdev)
{
	device *dev = &pdev->dev;
	if (dev->driver_override)
		return 0;
	const of_match_entry *match = of_match_device(simple_pm_bus_ids, dev);
	if (match && match->data) {
		if (of_property_match_string_index(dev->of_node, "compatible", match->compatible) ==
		    0)
			return 0;
		return -ENODEV;
	}
	auto *state = static_cast<simple_pm_bus_state *>(
	    devm_kzalloc(dev, sizeof(simple_pm_bus_state), GFP_KERNEL));
	if (!state)
		return -ENOMEM;
	dev_set_drvdata(dev, state);
	pm_runtime_enable(dev);
	if (dev->of_node)
		(void)of_populate_platform_devices(
		    dev->of_node, nullptr,
		    static_cast<const of_auxdata_entry *>(dev->platform_data), dev);
	return 0;
}

/*
 * Runtime power management ends with the binding; the populated children
 * stay. The state record marks a bus whose probe enabled it: not one bound
 * by override or as "bus only", even if its override changed since.
 */
void simple_pm_bus_remove(platform_device *pdev)
{
	if (dev_get_drvdata(&pdev->dev))
		pm_runtime_disable_with_check(&pdev->dev, true);
}

/* A bus bound as "bus only" or by override has no state and stays as it is. */
int simple_pm_bus_suspend(device *dev)
{
	if (!dev_get_drvdata(dev))
		return 0;
	return pm_rt_force_suspend(dev);
}

int simple_pm_bus_resume(device *dev)
{
	if (!dev_get_drvdata(dev))
		return 0;
	return pm_rt_force_resume(dev);
}

int simple_pm_bus_runtime_nothing(device *)
{
	return 0;
}

constinit const dev_pm_operations simple_pm_bus_pm_ops = {
    .prepare = nullptr,
    .complete = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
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
    .suspend_noirq = simple_pm_bus_suspend,
    .resume_noirq = simple_pm_bus_resume,
    .freeze_noirq = simple_pm_bus_suspend,
    .thaw_noirq = simple_pm_bus_resume,
    .poweroff_noirq = simple_pm_bus_suspend,
    .restore_noirq = simple_pm_bus_resume,
    .runtime_suspend = simple_pm_bus_runtime_nothing,
    .runtime_resume = simple_pm_bus_runtime_nothing,
    .runtime_idle = nullptr,
};

} // namespace

extern "C" {

constinit platform_driver simple_pm_bus_driver = {
    .probe = simple_pm_bus_probe,
    .remove = simple_pm_bus_remove,
    .shutdown = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .drv = {.name = "simple-pm-bus",
	    .of_match_table = simple_pm_bus_ids,
	    .pm = &simple_pm_bus_pm_ops},
    .id_table = nullptr,
    .prevent_deferred_probe = 0,
    .driver_managed_dma = 0,
};

int simple_pm_bus_driver_init(void)
{
	return __platform_driver_register(&simple_pm_bus_driver, nullptr, "simple_pm_bus");
}

} // extern "C"

device_initcall(simple_pm_bus_driver_init);
