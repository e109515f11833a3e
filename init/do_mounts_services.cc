/*
 * The least forms of the block-layer and driver-model services the root
 * preparation calls, true while neither subsystem exists: no block device can be named, no disk is
 * there to list, and no device file system is mounted. The subsystems replace these bodies.
 */
#include <norva/blkdev.h>
#include <norva/device.h>
#include <norva/errno.h>

extern "C" {

int root_dev_lookup(const char *, u32 *)
{
	return -ENODEV;
}

void partitions_print(void) {}

/* Without a device file system nothing is mounted on the new root's /dev. */
void devtmpfs_mount(void) {}
}
