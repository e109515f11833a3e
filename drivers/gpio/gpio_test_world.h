/*
 * For the GPIO host tests: the driver model and the GPIO core started once
 * a test program, and the puts and removals that also run the label frees
 * a grace period would (the host runs no grace-period worker, so they wait
 * on a list until the test runs them, which it does before a chip's device
 * can go).
 */
#pragma once

#include <gtest/gtest.h>

#include <norva/cdev.h>
#include <norva/device.h>
#include <norva/faux.h>
#include <norva/srcu.h>
#include <norva/workqueue.h>

#include "../../lib/sysfs_ready.h"
#include "internal.h"

/* with_workqueues: false when the test's own fixture started them. */
inline void gpio_test_world_start(bool with_workqueues = true)
{
	sysfs_ready();
	static bool done;
	if (done)
		return;
	if (with_workqueues)
		workqueue_start_early();
	ASSERT_EQ(devices_init(), 0);
	ASSERT_EQ(buses_init(), 0);
	ASSERT_EQ(classes_init(), 0);
	ASSERT_EQ(faux_bus_start(), 0);
	chrdev_boot_init();
	ASSERT_EQ(gpiolib_start(), 0);
	done = true;
}

inline void put_line(gpio_line_handle *h)
{
	gpiod_put(h);
	srcu_run_deferred();
}

inline void remove_chip(gpio_chip *gc)
{
	gpiochip_release_hogs(gc);
	srcu_run_deferred();
	gpiochip_remove(gc);
}
