/*
 * What the SCSI host tests need of start-up, once per test program: the
 * driver model, the block class with the disks' page caches (sd adds real
 * disks), the scsi bus and the disk driver on it.
 */
#pragma once

#include <gtest/gtest.h>

#include <norva/blkdev.h>
#include <norva/platform_device.h>
#include <norva/pm_runtime.h>
#include <norva/scsi_driver.h>
#include <norva/sd.h>

#include <norva/mempool.h>

#include "../../block/image_disk_fixture.h"
#include "../../mm/backing-dev_fixture.h"
#include "scsi_internal.h"
#include "sd_internal.h"

extern "C" scsi_upper_driver sd_template;

inline void scsi_start_up_once(void)
{
	bdi_class_ready();
	static bool done;
	if (done)
		return;
	done = true;
	/* Runtime power requests of hosts, targets and units go to the "pm" work queue. */
	if (!pm_wq)
		ASSERT_EQ(pm_start(), 0);
	/* Hosts registered without a parent hang below the platform bus. */
	if (!device_is_registered(&platform_bus))
		ASSERT_EQ(platform_bus_start(), 0);
	ASSERT_EQ(block_class_register(), 0);
	image_disk::page_cache_once();
	ASSERT_EQ(scsi_sysfs_setup(), 0);
	ASSERT_EQ(class_register(&sd_disk_class), 0);
	ASSERT_EQ(class_register(&scsi_host_class), 0);
	sd_discard_page_pool = mempool_create(2, mempool_page_alloc, mempool_page_free, nullptr);
	ASSERT_NE(sd_discard_page_pool, nullptr);
	ASSERT_EQ(__scsi_register_driver(&sd_template, nullptr), 0);
}
