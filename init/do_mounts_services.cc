/*
 * The least forms of the block-layer services the root preparation calls,
 * true while that subsystem does not exist: no block device can be named and
 * no disk is there to list. The subsystem replaces these bodies.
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
}
