/*
 * What the disk driver's files share: its messages, the record's release,
 * the flush features of the queue and the power-management operations.
 */
#pragma once

#include <norva/blkdev.h>
#include <norva/sd.h>

extern "C" {
/* The sense header of a failed command, or "Sense not available.". */
void sd_sense_print(const scsi_disk *sd, const scsi_sense_summary *s);
/* "<msg>: Result: hostbyte=0x.. driverbyte=DRIVER_OK" at info level. */
void sd_failed_result_print(const scsi_disk *sd, const char *msg, int result);
/* The class device's release: the index and the record go. */
void sd_record_release(device *dev);
/* The write-cache and FUA features from WCE and DPOFUA. */
void sd_flush_features_set(const scsi_disk *sd, queue_limits *lim);
extern const dev_pm_operations sd_pm_operations;
}

static inline scsi_disk *sd_of_class_device(device *dev)
{
	return record_of(dev, scsi_disk, disk_dev);
}
