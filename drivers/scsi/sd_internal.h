/*
 * What the disk driver's files share: its messages, the record's release,
 * the flush features of the queue and the power-management operations.
 */
#pragma once

#include <norva/blkdev.h>
#include <norva/sd.h>

struct mempool;
/* Pages for UNMAP and WRITE SAME payloads, two in reserve (made at registration). */
extern mempool *sd_discard_page_pool;

extern "C" {
/* The sense header of a failed command, or "Sense not available.". */
void sd_sense_print(const scsi_disk *sd, const scsi_sense_summary *s);
/* "<msg>: Result: hostbyte=0x.. driverbyte=DRIVER_OK" at info level. */
void sd_failed_result_print(const scsi_disk *sd, const char *msg, int result);
/* The disk's device can take commands: not offline, transport-offline or deleted. */
bool sd_device_online(const scsi_device *dev);
/* MEDIUM NOT PRESENT in the sense of a SCSI status. */
bool sd_medium_absent_check(int result, const scsi_sense_summary *s);
/* No medium: media changed if one was there; a removable disk loses it and its capacity. */
void sd_medium_absent_mark(scsi_disk *sd);
/* A failed READ CAPACITY: its sense, no medium on NOT READY of a removable disk, capacity 0. */
void sd_capacity_error(scsi_disk *sd, const scsi_sense_summary *s);
/* RSCS (Block Limits Extension page) and the count of permanent write streams. */
void sd_stream_hints_read(scsi_disk *sd);
/* The group number of a write: its stream, within the permanent streams, when the disk has RSCS. */
u8 sd_write_stream_number(const scsi_disk *sd, unsigned stream);
/* The class device's release: the index and the record go. */
void sd_record_release(device *dev);
/* The write-cache and FUA features from WCE and DPOFUA. */
void sd_flush_features_set(const scsi_disk *sd, queue_limits *lim);
extern const dev_pm_operations sd_pm_operations;
extern const pr_operations sd_pr_operations;
/* A positive result of a reservation command as the status its caller acts on. */
int sd_resv_status_from_result(int result, const scsi_sense_summary *s);
}

/* Reservation statuses of a failed command. */
enum : int {
	pr_status_io_error = 2,
	pr_status_reservation_conflict = 0x18,
	pr_status_path_failed = 0x10000,
	pr_status_path_failed_fast = 0xf0000,
	pr_status_retry_other_path = 0xe0000,
};

static inline scsi_disk *sd_of_class_device(device *dev)
{
	return record_of(dev, scsi_disk, disk_dev);
}
