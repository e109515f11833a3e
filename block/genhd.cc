/*
 * The disk class's start-up, in least form: it begins, as it must, with
 * the queue start-up ("kblockd" and the "request_queue" slab); the block
 * class, its majors and the extended-device major come with the disks.
 */
#include <norva/blkdev.h>
#include <norva/init.h>

extern "C" {

int disk_class_start_up(void)
{
	blk_queue_start_up();
	return 0;
}
subsys_initcall(disk_class_start_up);
}
