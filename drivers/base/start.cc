/*
 * The driver model's start-up, in its documented order. A step whose
 * subsystem does not exist yet is written as absent("name"): it does
 * nothing, and the subsystem's call replaces it when it arrives. The
 * results of the steps are not examined: each reports its own failure.
 */
#include <norva/device.h>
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
	(void)devices_init();
	(void)buses_init();
	(void)classes_init();
	if (!sys_firmware_object)
		sys_firmware_object = kobject_create_and_add("firmware", nullptr);
	absent("the faux bus");
	of_sysfs_tree_init();
	absent("the software-node set");
	absent("the platform bus");
	absent("the cpu bus");
	absent("container_dev_init");
}

int devtmpfs_create_node(device *)
{
	return 0; /* no device file system thread yet */
}

int devtmpfs_delete_node(device *)
{
	return 0;
}

} // extern "C"
