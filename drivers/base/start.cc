/*
 * The driver model's start-up, in its documented order. A step whose
 * subsystem does not exist yet is written as absent("name"): it does
 * nothing, and the subsystem's call replaces it when it arrives.
 */
#include <norva/driver_model.h>
#include <norva/kobject.h>
#include <norva/of.h>

#define absent(what) \
	do {         \
	} while (0)

extern "C" {

kobject *sys_firmware_object;

void driver_model_start(void)
{
	/* The no-op backing device is set up with the page cache, earlier. */
	absent("devtmpfs_start");
	absent("the devices set, /sys/dev and its block and char objects, device_link_wq");
	absent("buses_init");
	absent("the class set");
	if (!sys_firmware_object)
		sys_firmware_object = kobject_create_and_add("firmware", nullptr);
	absent("the faux bus");
	of_sysfs_tree_init();
	absent("the software-node set");
	absent("the platform bus");
	absent("the cpu bus");
	absent("container_dev_init");
}

} // extern "C"
