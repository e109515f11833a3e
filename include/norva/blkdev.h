/*
 * What the start-up code and the formatted output ask of the block layer,
 * least form: the root device's number from its "root=" name, the list of
 * disks and partitions shown after a failed root mount, the name a disk is
 * known by and the partition number of a device (0: the whole disk), and
 * the plug that batches a task's I/O. The block layer extends the records.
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

/*
 * A task's batch of block I/O, submitted together when it finishes (one
 * read-ahead round, say). The block layer gives it its request list.
 */
struct blk_plug {
};

extern "C" {
void blk_start_plug(blk_plug *plug);
void blk_finish_plug(blk_plug *plug);
/*
 * A root name ("PARTUUID=", "PARTLABEL=", a device name, a major:minor
 * pair or a hexadecimal number) as a device number: 0 or a negative error.
 */
[[nodiscard]] int root_dev_lookup(const char *name, u32 *devnum);
void partitions_print(void);
}
