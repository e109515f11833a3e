/*
 * The least forms of the driver-model services the root preparation calls,
 * true while the device file system does not exist: nothing is mounted on
 * the new root's /dev. The block layer names root devices and lists disks.
 */
#include <norva/blkdev.h>
#include <norva/device.h>
#include <norva/errno.h>

extern "C" {

/* Without a device file system nothing is mounted on the new root's /dev. */
void devtmpfs_mount(void) {}
}
