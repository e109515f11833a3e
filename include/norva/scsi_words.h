/*
 * The SCSI ioctl words user programs and the kernel share: the request
 * numbers of the SCSI ioctls, the values of the reset request, and the
 * 64-byte passthrough header of SG_IO. No dependencies.
 */
#pragma once

/* Legacy SCSI ioctls (deprecated; they print a notice). */
#define SCSI_IOCTL_SEND_COMMAND    1
#define SCSI_IOCTL_TEST_UNIT_READY 2
#define SCSI_IOCTL_START_UNIT      5
#define SCSI_IOCTL_STOP_UNIT       6
#define SCSI_IOCTL_DOORLOCK        0x5380
#define SCSI_IOCTL_DOORUNLOCK      0x5381
#define SCSI_IOCTL_GET_IDLUN       0x5382
#define SCSI_IOCTL_PROBE_HOST      0x5385
#define SCSI_IOCTL_GET_BUS_NUMBER  0x5386
#define SCSI_IOCTL_GET_PCI         0x5387

/* The passthrough ioctls. */
#define SG_SET_TIMEOUT       0x2201
#define SG_GET_TIMEOUT       0x2202
#define SG_EMULATED_HOST     0x2203
#define SG_GET_RESERVED_SIZE 0x2272
#define SG_SET_RESERVED_SIZE 0x2275
#define SG_GET_VERSION_NUM   0x2282
#define SG_SCSI_RESET        0x2284
#define SG_IO                0x2285
#define CDROMEJECT           0x5309
#define CDROMCLOSETRAY       0x5319
#define CDROM_SEND_PACKET    0x5393

/* The reset request's value: its first step, optionally without escalation. */
enum scsi_reset_value {
	reset_nothing = 0,
	reset_device = 1,
	reset_bus = 2,
	reset_host = 3,
	reset_target = 4,
	reset_no_escalate = 0x100,
};

/* Transfer directions of the header. */
#define SG_DXFER_NONE        (-1)
#define SG_DXFER_TO_DEV      (-2)
#define SG_DXFER_FROM_DEV    (-3)
#define SG_DXFER_TO_FROM_DEV (-4)
#define SG_DXFER_UNKNOWN     (-5)
#define SG_FLAG_Q_AT_HEAD    0x20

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
