/*
 * Host tests over device power management: the driver model, the device
 * links' queue, the power core and the wakeup trackers, set up once per
 * test program in start-up's order (after the fake clocks are booted).
 */
#pragma once

#include <norva/device.h>
#include <norva/device_link.h>
#include <norva/pm_runtime.h>
#include <norva/pm_wakeup.h>
#include <norva/workqueue.h>

#include "sysfs_ready.h"

/* 0, or the error of the first step that failed. */
[[nodiscard]] inline int pm_ready(void)
{
	static bool done;
	if (done)
		return 0;
	sysfs_ready();
	int err = devices_init();
	if (!err)
		err = buses_init();
	if (!err)
		err = classes_init();
	if (!err)
		err = devlink_class_start();
	if (err)
		return err;
	workqueue_start_early();
	err = devlink_queue_start();
	if (!err)
		err = pm_start();
	if (!err)
		err = wakeup_trackers_start();
	done = !err;
	return err;
}
