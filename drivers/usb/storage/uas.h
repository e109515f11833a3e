/*
 * The attached-SCSI driver's records: the host's private area with its
 * tag table and pipes, and each command's state word and URBs.
 */
#pragma once

#include <norva/scsi.h>
#include <norva/spinlock.h>
#include <norva/usb.h>
#include <norva/workqueue.h>

/* Command state bits. */
enum : u32 {
	uas_submit_status = 0x2,
	uas_alloc_data_in = 0x4,
	uas_submit_data_in = 0x8,
	uas_alloc_data_out = 0x10,
	uas_submit_data_out = 0x20,
	uas_alloc_command = 0x40,
	uas_submit_command = 0x80,
	uas_command_in_flight = 0x100,
	uas_data_in_in_flight = 0x200,
	uas_data_out_in_flight = 0x400,
	uas_command_aborted = 0x800,
	uas_in_work_list = 0x1000,
};

/* Information unit ids. */
enum : u8 {
	uas_iu_command = 0x01,
	uas_iu_sense = 0x03,
	uas_iu_response = 0x04,
	uas_iu_read_ready = 0x06,
	uas_iu_write_ready = 0x07,
};

constexpr unsigned uas_max_tags = 256;
constexpr unsigned uas_status_buffer = 112;

struct uas_device_info {
	usb_interface *intf;
	usb_device *udev;
	usb_anchor cmd_urbs, sense_urbs, data_urbs;
	u64 flags;
	int qdepth;
	int resetting;
	u32 cmd_pipe, status_pipe, data_in_pipe, data_out_pipe;
	u8 use_streams : 1;
	u8 shutdown : 1;
	scsi_command *cmnd[uas_max_tags];
	work_item work;
	work_item scan_work;
	spinlock lock;
	/* Completes a command to the SCSI layer (the host tests watch it here). */
	void (*done)(scsi_command *cmd);
};

struct uas_command_info {
	u32 state;
	int uas_tag;
	urb *cmd_urb;
	urb *data_in_urb;
	urb *data_out_urb;
};

static inline uas_device_info *host_to_uas(scsi_host *host)
{
	return static_cast<uas_device_info *>(host->hostdata);
}
static inline uas_command_info *uas_cmd_info(scsi_command *cmd)
{
	return static_cast<uas_command_info *>(scsi_command_priv(cmd));
}

extern "C" {
extern const scsi_host_type uas_template;
/* The length of the Command IU for a CDB of cdb_len bytes (32 + the additional length). */
unsigned uas_command_iu_length(unsigned cdb_len);
/* The sense bytes a Sense IU of `received` bytes yields (0 when 16 or fewer arrived). */
unsigned uas_sense_copy_length(unsigned iu_length, unsigned received, unsigned buffer_size);
int uas_queue_command(scsi_host *host, scsi_command *cmd);
int uas_eh_abort_handler(scsi_command *cmd);
int uas_eh_host_reset_handler(scsi_command *cmd);
void uas_status_complete(urb *u);
void uas_data_complete(urb *u);
void uas_command_complete(urb *u);
int uas_configure_pipes(uas_device_info *devinfo);
void uas_info_init(uas_device_info *devinfo, usb_interface *intf, u64 flags);
void uas_zap_pending(uas_device_info *devinfo, int host_byte);
}
