/*
 * Disks and the block devices of their partitions, least form: the name a
 * disk is known by and the partition number of a device (0: the whole
 * disk). The block layer extends both records.
 */
#pragma once

#include <norva/types.h>

#define DISK_NAME_LEN 32

struct disk_record {
	char name[DISK_NAME_LEN];
};

struct block_device {
	disk_record *disk;
	u8 partition;
};
