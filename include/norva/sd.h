/*
 * The SCSI disk driver "sd": disk numbers and names, and the rules of its
 * command set-up and completion that do not need a queue (the CDB choice,
 * the last-sector cut, good bytes before a medium error, capacity answers).
 */
#pragma once

#include <norva/scsi.h>
#include <norva/scsi_driver.h>

/* The block major of disk index i: 8, 65-71, 128-135. */
unsigned sd_block_major(unsigned index);
/* The first minor of disk index i (16 minors each). */
unsigned sd_first_minor(unsigned index);
/* "sd" and the index in bijective base 26: 0 or -EINVAL when it does not fit. */
[[nodiscard]] int sd_format_disk_name(const char *prefix, unsigned index, char *buf, int buflen);

/* What a read or write asks of the CDB choice. */
struct sd_rw_request {
	bool write;
	bool fua;
	u64 lba;     /* logical blocks */
	u32 blocks;  /* logical blocks */
	u8 protect;  /* the CDB protection field (bits 7-5 value) */
	u8 dif_type; /* 0-3 */
	bool atomic;
	bool use_atomic_boundary;
	u8 group;
	u8 duration_limit;
	bool write_stream;
};

/* Builds the CDB into cdb (32 bytes, cleared by the caller): its length, or a negative error
 * (-EIO: READ/WRITE(6) cannot express the request). */
[[nodiscard]] int sd_rw_cdb_build(const scsi_device *dev, const sd_rw_request *r, u8 *cdb);

/* The last-sector workaround: the block count allowed at lba. */
u32 sd_last_sector_cut(u64 capacity, u64 lba, u32 blocks);

/* Bytes that completed before the failing LBA in the sense data. */
u32 sd_good_bytes_before_error(const u8 *sense, int sense_len, u64 start_lba, u32 data_len,
			       u32 residue, unsigned block_size);

/* A completion's residue rounded up to whole blocks, at most the data length. */
u32 sd_round_residue(u32 residue, u32 data_len, unsigned block_size);

/* The answer of READ CAPACITY(10): capacity and block length. */
struct sd_capacity {
	u64 blocks;
	u32 block_size;
	u32 physical_block_size;
	bool use_16;       /* READ CAPACITY(16) should follow */
	bool lbpme, lbprz; /* READ CAPACITY(16): logical block provisioning */
};
void sd_capacity_from_rc10(const u8 answer[8], bool no_read_capacity_16, sd_capacity *c);
void sd_capacity_from_rc16(const u8 answer[32], sd_capacity *c);
/* Block size checks: 0 becomes 512; other sizes outside 512-4096 or not a
 * power of two give capacity 0 and 512. */
void sd_capacity_check_block_size(sd_capacity *c);

/* Flags of a bound disk (`flags`). */
enum : u32 {
	sd_flag_ato = 1u << 0,            /* application tag owned */
	sd_flag_cache_override = 1u << 1, /* WCE and RCD set through "cache_type" "temporary " */
	sd_flag_wce = 1u << 2,            /* write cache enabled */
	sd_flag_rcd = 1u << 3,            /* read cache disabled */
	sd_flag_dpofua = 1u << 4,
	sd_flag_lbpme = 1u << 5,
	sd_flag_lbprz = 1u << 6,
	sd_flag_ws16 = 1u << 7,
	sd_flag_ws10 = 1u << 8,
	sd_flag_suspended = 1u << 9,
	sd_flag_lbpu = 1u << 10,
	sd_flag_lbpws = 1u << 11,
	sd_flag_lbpws10 = 1u << 12,
	sd_flag_lbp_vpd = 1u << 13,
	sd_flag_rscs = 1u << 14, /* the device wants writes grouped by stream */
};

/* Discard ("provisioning_mode") and zeroing ("zeroing_mode") modes. */
enum : u8 {
	sd_lbp_full = 0,
	sd_lbp_unmap,
	sd_lbp_ws16,
	sd_lbp_ws10,
	sd_lbp_zero,
	sd_lbp_disable,
};
enum : u8 {
	sd_zero_write = 0,
	sd_zero_ws,
	sd_zero_ws16_unmap,
	sd_zero_ws10_unmap,
};

/* One bound disk. */
struct scsi_disk {
	scsi_device *device;
	struct device
	    disk_dev; /* class "scsi_disk", named like the SCSI device; frees the record */
	struct gendisk *disk;
	unsigned openers;
	char disk_name[32];
	int max_retries;
	u64 capacity; /* logical blocks */
	unsigned block_size;
	unsigned physical_block_size;
	unsigned index;
	u32 flags;           /* sd_flag_* */
	u32 max_xfer_blocks; /* from the Block Limits VPD page, 0 unknown */
	u32 opt_xfer_blocks;
	u32 min_xfer_blocks;
	u32 max_write_same_blocks;
	u32 max_unmap_blocks;
	u32 unmap_granularity;
	u32 unmap_alignment;
	u32 permanent_stream_count;
	u8 media_present;
	u8 write_prot;
	u8 first_scan;
	u8 provisioning_mode;
	u8 zeroing_mode;
	u8 protection_type;
	u8 zoned;
	unsigned max_medium_access_timeouts;
	unsigned medium_access_timed_out;
	bool ignore_medium_access_errors;
};

/* The class of the disks' own devices, "scsi_disk". */
extern const device_class sd_disk_class;

extern "C" {
[[nodiscard]] int sd_probe_device(scsi_device *dev);
void sd_remove_device(scsi_device *dev);
/* The upper driver's hooks on a command. */
[[nodiscard]] int sd_command_setup(scsi_command *cmd);
int sd_command_done(scsi_command *cmd);
int sd_error_action(scsi_command *cmd, int disposition);
extern scsi_upper_driver sd_template;

/* Revalidation: capacity, write protection, cache type and the queue's limits. */
[[nodiscard]] int sd_disk_refresh(scsi_disk *sd);
/* The cache type from the caching mode page (skipped with cache override). */
void sd_cache_type_read(scsi_disk *sd);
/* The Block Limits and Block Device Characteristics pages into the record and limits. */
void sd_vpd_limits_read(scsi_disk *sd, queue_limits *lim);
/* The transfer sizes of the record into the limits (maximum, minimum and optimal I/O). */
void sd_io_sizes_set(scsi_disk *sd, queue_limits *lim);
/* The discard mode from the provisioning flags, and the discard limits of a mode. */
u8 sd_discard_mode_choose(const scsi_disk *sd);
void sd_discard_limits_set(scsi_disk *sd, queue_limits *lim, u8 mode);
/* A discard's UNMAP or WRITE SAME with its payload page; the clean-up gives the page back. */
[[nodiscard]] int sd_discard_setup(scsi_command *cmd);
void sd_command_cleanup(scsi_command *cmd);
/* Whether WRITE SAME (10) and (16) are there, and the write-zeroes limits from it. */
void sd_write_same_read(scsi_disk *sd);
void sd_write_same_limits_set(scsi_disk *sd, queue_limits *lim);
[[nodiscard]] int sd_write_zeroes_setup(scsi_command *cmd);
/* SYNCHRONIZE CACHE: 0, -ENODEV (offline), -EBUSY, -EIO or another negative error. */
[[nodiscard]] int sd_flush_device_cache(scsi_disk *sd);
/* START STOP UNIT: 0, -ENODEV (offline) or -EIO. */
[[nodiscard]] int sd_start_stop_unit(scsi_disk *sd, bool start);
/* Suspend and resume, runtime or system. */
[[nodiscard]] int sd_power_down(scsi_disk *sd, bool runtime);
[[nodiscard]] int sd_power_up(scsi_disk *sd, bool runtime);
void sd_disk_shutdown(scsi_device *dev);
int sd_unique_id(struct gendisk *disk, u8 *id, int type);
/* Protection information: the device can send it (not NO_DIF, SCSI-3 or later, PROTECT);
 * the host's type for a disk's type (0: none). */
bool sd_protection_capable(const scsi_device *dev);
unsigned sd_host_dif_type(const scsi_host *host, unsigned type);
void sd_capacity_unlock_hook(struct gendisk *disk);
/* The disk's free operation: drops its reference on the class device. */
void sd_gendisk_free_hook(struct gendisk *disk);
void sd_error_reset(scsi_command *cmd);
/* The disk's media-change event bit (1) or 0. */
unsigned sd_media_events(struct gendisk *disk, unsigned clearing);
}
