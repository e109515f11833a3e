/*
 * The SCSI bus "scsi" and its device types and classes: matching an upper
 * driver to a logical unit, the modalias uevent, probe, remove and
 * shutdown through the upper driver, and the teardown of a device.
 */
#include <norva/errno.h>
#include <norva/kobject.h>
#include <norva/scsi.h>
#include <norva/scsi_driver.h>

#include "scsi_internal.h"

namespace
{

int bus_match(device *dev, const driver *)
{
	if (!scsi_is_sdev_device(dev))
		return 0;
	scsi_device *sdev = scsi_device_of(dev);
	if (sdev->bits & sdev_bit_no_uld_attach)
		return 0;
	return sdev->inq_periph_qual == 0;
}

int bus_uevent(const device *dev, uevent_environment *env)
{
	if (dev->type != &scsi_dev_type)
		return 0;
	const scsi_device *sdev = record_of(dev, scsi_device, sdev_gendev);
	return add_uevent_var(env, "MODALIAS=scsi:t-0x%02x", sdev->type);
}

scsi_upper_driver *upper_of(const driver *drv)
{
	return record_of(const_cast<driver *>(drv), scsi_upper_driver, gendrv);
}

int bus_probe(device *dev)
{
	scsi_upper_driver *drv = upper_of(dev->driver);
	return drv->probe ? drv->probe(scsi_device_of(dev)) : 0;
}

void bus_remove(device *dev)
{
	scsi_upper_driver *drv = upper_of(dev->driver);
	if (drv->remove)
		drv->remove(scsi_device_of(dev));
}

void bus_shutdown(device *dev)
{
	if (!dev->driver)
		return;
	scsi_upper_driver *drv = upper_of(dev->driver);
	if (drv->shutdown)
		drv->shutdown(scsi_device_of(dev));
}

} // namespace

const device_type scsi_dev_type = {.name = "scsi_device"};
const device_type scsi_target_type = {.name = "scsi_target"};
const device_type scsi_host_type_object = {.name = "scsi_host"};

extern "C" {

const bus_type scsi_bus_type = {
    .name = "scsi",
    .match = bus_match,
    .uevent = bus_uevent,
    .probe = bus_probe,
    .remove = bus_remove,
    .shutdown = bus_shutdown,
};

const device_class scsi_host_class = {.name = "scsi_host"};
const device_class scsi_device_class = {.name = "scsi_device"};

int __scsi_register_driver(scsi_upper_driver *drv, struct module *owner)
{
	drv->gendrv.bus = &scsi_bus_type;
	drv->gendrv.owner = owner;
	return driver_register(&drv->gendrv);
}

void scsi_device_remove(scsi_device *dev)
{
	if (dev->sdev_state == SDEV_DEL)
		return;
	if (dev->bits & sdev_bit_is_visible) {
		if (scsi_device_change_state(dev, SDEV_CANCEL))
			(void)scsi_device_change_state(dev, SDEV_DEL);
		device_del(&dev->sdev_gendev);
		dev->bits &= ~sdev_bit_is_visible;
	}
	dev->sdev_state = SDEV_DEL;
}

} // extern "C"

int scsi_sysfs_setup(void)
{
	TRY(bus_register(&scsi_bus_type));
	int err = class_register(&scsi_device_class);
	if (err)
		bus_unregister(&scsi_bus_type);
	return err;
}

void scsi_sysfs_teardown(void)
{
	class_unregister(&scsi_device_class);
	bus_unregister(&scsi_bus_type);
}
