/*
 * Managed actions of a device: registered on the device's release list,
 * run newest first when the device is unbound or its probe fails.
 */
#include <norva/device.h>
#include <norva/devres.h>

extern "C" int __devm_add_action(device *dev, void (*action)(void *), void *data, const char *name)
{
	return devres_list_add(&dev->release, action, data, name);
}
