/*
 * Host tests that register backing devices: the settings file system, the
 * driver model and the class "bdi", set up once per test program as
 * start-up would.
 */
#pragma once

#include <cstdlib>

#include <norva/backing-dev.h>
#include <norva/device.h>

#include "../lib/sysfs_ready.h"

inline void bdi_class_ready(void)
{
	sysfs_ready();
	static bool done;
	if (done)
		return;
	if (devices_init() || buses_init() || classes_init() || bdi_class_start())
		abort();
	done = true;
}
