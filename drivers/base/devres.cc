/*
 * Managed actions of a device: registered on the device's release list,
 * run newest first when the device is unbound or its probe fails.
 */
#include <norva/device.h>
#include <norva/devres.h>

#include "base.h"

extern "C" int __devm_add_action(device *dev, void (*action)(void *), void *data, const char *name)
{
	return devres_list_add(&dev->devres_head, action, data, name);
}

extern "C" int devres_release_all(device *dev)
{
	return devres_list_release_all(&dev->devres_head);
}
