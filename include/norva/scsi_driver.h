/*
 * An upper-level SCSI driver (the disk driver is the only one): the
 * embedded driver record and its hooks, and its registration on the bus.
 */
#pragma once

#include <norva/device.h>
#include <norva/scsi.h>

struct scsi_upper_driver {
	driver gendrv;
	int (*probe)(scsi_device *dev);
	void (*remove)(scsi_device *dev);
	void (*shutdown)(scsi_device *dev);
	int (*resume)(device *dev);
	void (*rescan)(device *dev);
	int (*init_command)(scsi_command *cmd);
	void (*uninit_command)(scsi_command *cmd);
	int (*done)(scsi_command *cmd);
	int (*eh_action)(scsi_command *cmd, int disposition);
	void (*eh_reset)(scsi_command *cmd);
};

extern "C" {
[[nodiscard]] int __scsi_register_driver(scsi_upper_driver *drv, struct module *owner);
/*
 * A class interface on the "scsi_device" class: its add hook runs for every
 * SCSI device already there and each one added later (0, -ENODEV without an
 * interface, -EINVAL while the class is not registered).
 */
[[nodiscard]] int scsi_register_interface(class_interface *intf);
}
