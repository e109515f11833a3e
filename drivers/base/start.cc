/*
 * The driver model's start-up, in its documented order. The results of
 * the steps are not examined: each reports its own failure, and only the
 * processor bus stops the kernel when it cannot be registered.
 */
#include <norva/cpu.h>
#include <norva/device.h>
#include <norva/device_link.h>
#include <norva/driver_model.h>
#include <norva/faux.h>
#include <norva/kobject.h>
#include <norva/of.h>
#include <norva/platform_device.h>
#include <norva/printk.h>
#include <norva/swnode.h>

extern "C" {

kobject *sys_firmware_object;
kset *software_nodes_kset;

void driver_model_start(void)
{
	/* Step 1, the no-op backing device, is set up with the page cache, earlier. */
	(void)devtmpfs_start();
	(void)devices_init();
	/* The devices step ends with the queue deleted device links are freed on. */
	if (devlink_queue_start())
		pr_err("%s: no device-link queue\n", "driver_model_start");
	(void)buses_init();
	(void)classes_init();
	if (!sys_firmware_object)
		sys_firmware_object = kobject_create_and_add("firmware", nullptr);
	(void)faux_bus_start();
	of_sysfs_tree_init();
	software_nodes_kset = kset_create_and_add("software_nodes", nullptr, kernel_kobj);
	if (!software_nodes_kset)
		pr_err("failed to register software nodes\n");
	(void)platform_bus_start();
	cpu_bus_start();
	container_dev_init();
}

} // extern "C"
