/*
 * The SCSI ioctl words user programs and the kernel share: the request
 * numbers of the SCSI ioctls, the values of the reset request, and the
 * 64-byte passthrough header of SG_IO. No dependencies.
 */
#pragma once

/* The SCSI ioctl request numbers. Old commands (they print a notice): */
enum scsi_ioctl_request : unsigned {
	scsi_req_send_command = 1,
	scsi_req_test_unit_ready = 2,
	scsi_req_start_unit = 5,
	scsi_req_stop_unit = 6,
	scsi_req_door_lock = 0x5380,
	scsi_req_door_unlock = 0x5381,
	scsi_req_get_identity = 0x5382,
	scsi_req_probe_host = 0x5385,
	scsi_req_get_host_number = 0x5386,
	scsi_req_get_host_parent = 0x5387,
	/* Passthrough settings and the reset request. */
	scsi_req_set_timeout = 0x2201,
	scsi_req_get_timeout = 0x2202,
	scsi_req_emulated_host = 0x2203,
	scsi_req_get_reserved_size = 0x2272,
	scsi_req_set_reserved_size = 0x2275,
	scsi_req_get_version = 0x2282,
	scsi_req_reset = 0x2284,
	/* Medium and CD commands. */
	scsi_req_eject = 0x5309,
	scsi_req_load = 0x5319,
	scsi_req_cd_packet = 0x5393,
};
/* The passthrough command itself. */
#define SG_IO 0x2285

/* The reset request's value: its first step, optionally without escalation. */
enum scsi_reset_value {
	reset_nothing = 0,
	reset_device = 1,
	reset_bus = 2,
	reset_host = 3,
	reset_target = 4,
	reset_no_escalate = 0x100,
};

/* Transfer directions of the header, and its queue-at-head flag. */
enum scsi_transfer_direction : int {
	scsi_dir_none = -1,
	scsi_dir_to_device = -2,
	scsi_dir_from_device = -3,
	scsi_dir_both = -4,
	scsi_dir_unknown = -5,
};
constexpr unsigned scsi_flag_queue_at_head = 0x20;

/* The passthrough header (native byte order, 64 bytes on the console). */
struct sg_io_header {
	int interface_id; /* 'S' */
	int dxfer_direction;
	unsigned char cmd_len;
	unsigned char mx_sb_len;
	unsigned short iovec_count;
	unsigned int dxfer_len;
	unsigned int dxferp;
	unsigned int cmdp;
	unsigned int sbp;
	unsigned int timeout; /* milliseconds */
	unsigned int flags;
	int pack_id;
	unsigned int usr_ptr;
	unsigned char status;
	unsigned char masked_status;
	unsigned char msg_status;
	unsigned char sb_len_wr;
	unsigned short host_status;
	unsigned short driver_status;
	int resid;
	unsigned int duration;
	unsigned int info;
};
static_assert(sizeof(sg_io_header) == 64);
