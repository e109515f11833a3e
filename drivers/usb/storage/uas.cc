/*
 * The attached-SCSI driver ("uas"): a SCSI host over four bulk pipes that
 * carry command, sense, response and ready information units. Each
 * command holds a tag (its slot + 1); its status URB is submitted first,
 * then the command; below SuperSpeed the data URBs wait for the device's
 * Read Ready or Write Ready. Completions run in the controller's interrupt
 * handler and take the record's lock; failed submissions go to the retry
 * work.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/jiffies.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/usb_hcd.h>
#include <norva/usb_hub.h>

#include "uas.h"
#include "usb_storage.h"

namespace
{

// Created by uas_workqueue_ready and shared by all devices this driver binds. uas_workqueue_lock
// guards its creation.
workqueue *uas_workqueue;
constinit mutex uas_workqueue_lock = MUTEX_INIT(uas_workqueue_lock);
usb_driver uas_driver;

/* The retry queue, made at the first probe: nothing is started at boot without a device. */
int uas_workqueue_ready()
{
	// The lock keeps two probes running at the same time from each seeing a null pointer and
	// creating a queue of their own. If allocation fails the pointer stays null, so the next probe
	// tries again.
	mutex_lock(&uas_workqueue_lock);
	if (!uas_workqueue)
		uas_workqueue = alloc_workqueue_noprof("uas", WQ_MEM_RECLAIM, 0);
	bool ok = uas_workqueue;
	mutex_unlock(&uas_workqueue_lock);
	return ok ? 0 : -ENOMEM;
}

// Vendor rows match on the vendor, the product and an inclusive range of device release numbers.
// The interface class plays no part in them.
constexpr u16 device_match =
    USB_MATCH_VENDOR | USB_MATCH_PRODUCT | USB_MATCH_DEV_LO | USB_MATCH_DEV_HI;
constexpr u16 class_match = USB_MATCH_INT_CLASS | USB_MATCH_INT_SUBCLASS | USB_MATCH_INT_PROTOCOL;

// Builds a vendor row with the interface fields left at zero, since device_match does not compare
// them. The quirk flags pass through a u32 here, so a flag used in this table has to fit in the
// low 32 bits.
constexpr usb_id_match_entry dev_row(u16 vid, u16 pid, u16 lo, u16 hi, u64 flags)
{
	return {device_match, vid, pid, lo, hi, 0, 0, 0, 0, 0, 0, 0, u32(flags)};
}

// The two class rows at the end carry no quirks. They accept an interface whose current protocol
// is Bulk-Only as well as one already in UAS mode, because uas_probe_interface looks through all
// alternate settings for the UAS one.
const usb_id_match_entry uas_ids[] = {
    dev_row(0x054c, 0x087d, 0x0000, 0x9999, STORAGE_QUIRK_NO_REPORT_OPCODES),
    dev_row(0x059f, 0x105f, 0x0000, 0x9999,
	    STORAGE_QUIRK_NO_REPORT_OPCODES | STORAGE_QUIRK_NO_SAME),
    dev_row(0x059f, 0x1061, 0x0000, 0x9999,
	    STORAGE_QUIRK_NO_REPORT_OPCODES | STORAGE_QUIRK_NO_SAME),
    dev_row(0x0781, 0x55e8, 0x0000, 0x9999, STORAGE_QUIRK_IGNORE_UAS),
    dev_row(0x090c, 0x2000, 0x0000, 0x9999, STORAGE_QUIRK_IGNORE_UAS),
    dev_row(0x0984, 0x0301, 0x0128, 0x0128, STORAGE_QUIRK_IGNORE_UAS),
    dev_row(0x0b05, 0x1932, 0x0000, 0x9999, STORAGE_QUIRK_IGNORE_UAS),
    dev_row(0x0bc2, 0x331a, 0x0000, 0x9999, STORAGE_QUIRK_NO_REPORT_LUNS),
    dev_row(0x125f, 0xa94a, 0x0160, 0x0160, STORAGE_QUIRK_NO_ATA_1X),
    dev_row(0x13fd, 0x3940, 0x0000, 0x0309, STORAGE_QUIRK_IGNORE_RESIDUE | STORAGE_QUIRK_NO_ATA_1X),
    dev_row(0x152d, 0x0539, 0x0000, 0x9999, STORAGE_QUIRK_NO_REPORT_OPCODES),
    dev_row(0x152d, 0x0567, 0x0000, 0x9999,
	    STORAGE_QUIRK_BROKEN_FUA | STORAGE_QUIRK_NO_REPORT_OPCODES),
    dev_row(0x152d, 0x0578, 0x0000, 0x9999, STORAGE_QUIRK_BROKEN_FUA),
    dev_row(0x152d, 0x0583, 0x0000, 0x9999, STORAGE_QUIRK_NO_REPORT_OPCODES),
    dev_row(0x154b, 0xf009, 0x0000, 0x9999,
	    STORAGE_QUIRK_NO_ATA_1X | STORAGE_QUIRK_NO_REPORT_OPCODES),
    dev_row(0x154b, 0xf00b, 0x0000, 0x9999, STORAGE_QUIRK_NO_ATA_1X),
    dev_row(0x154b, 0xf00d, 0x0000, 0x9999, STORAGE_QUIRK_NO_ATA_1X),
    dev_row(0x17ef, 0x3899, 0x0000, 0x9999, STORAGE_QUIRK_IGNORE_UAS),
    dev_row(0x2109, 0x0711, 0x0000, 0x9999, STORAGE_QUIRK_NO_ATA_1X),
    dev_row(0x2537, 0x1068, 0x0000, 0x9999, STORAGE_QUIRK_IGNORE_UAS),
    dev_row(0x357d, 0x7788, 0x0000, 0x9999,
	    STORAGE_QUIRK_IGNORE_UAS | STORAGE_QUIRK_NO_REPORT_OPCODES),
    dev_row(0x4971, 0x1012, 0x0000, 0x9999, STORAGE_QUIRK_IGNORE_UAS),
    dev_row(0x4971, 0x8017, 0x0000, 0x9999, STORAGE_QUIRK_NO_REPORT_OPCODES),
    dev_row(0x4971, 0x8024, 0x0000, 0x9999, STORAGE_QUIRK_ALWAYS_SYNC),
    {class_match, 0, 0, 0, 0, 0, 0, 0, 8, USB_SC_SCSI, USB_PR_BULK, 0, 0},
    {class_match, 0, 0, 0, 0, 0, 0, 0, 8, USB_SC_SCSI, USB_PR_UAS, 0, 0},
};
// Makes a change in the number of rows deliberate: adding or removing one fails the build until
// this count is updated.
static_assert(sizeof(uas_ids) / sizeof(uas_ids[0]) == 26);

// Entry i names state bit 0x2 << i, so the order has to follow the bit order of
// uas_command_info::state. Entry 0 goes with 0x2 and entry 11 with 0x1000.
const char *const state_texts[] = {" s-st",  " a-in", " s-in", " a-out", " s-out", " a-cmd",
				   " s-cmd", " CMD",  " IN",   " OUT",   " abort", " work"};

// These codes are what a URB reports after it was unlinked or killed, or its endpoint was shut
// down. The driver causes them itself during cancel, reset and disconnect, so they are not worth a
// log line.
bool quiet_status(int status)
{
	return status == -ENOENT || status == -ECONNRESET || status == -ESHUTDOWN;
}

// The device record is the private area placed directly behind the scsi_host, so stepping back by
// one scsi_host gives the host. This holds only for a record allocated through scsi_host_create,
// as in probe.
scsi_host *uas_host_of(uas_device_info *devinfo)
{
	return reinterpret_cast<scsi_host *>(devinfo) - 1;
}

void uas_log_state(scsi_command *cmd, const char *caller, int status)
{
	// Once the device is gone every submission fails this way, and logging each one would flood
	// the log.
	if (status == -ENODEV)
		return;
	uas_command_info *ci = uas_cmd_info(cmd);
	const char *t[12];
	for (unsigned i = 0; i < 12; i++)
		t[i] = (ci->state & (0x2u << i)) ? state_texts[i] : "";
	char cdb[160];
	(void)scsi_log_cdb_text(cdb, sizeof(cdb), nullptr, -1, cmd->cmnd, cmd->cmd_len);
	sdev_printk(KERN_INFO, cmd->device,
		    "%s %d uas-tag %d inflight:%s%s%s%s%s%s%s%s%s%s%s%s %s\n", caller, status,
		    ci->uas_tag, t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8], t[9], t[10],
		    t[11], cdb);
}

// Frees the URBs the command still owns. A command URB belongs to it until submission, which the
// uas_submit_command bit shows; a data URB belongs to it unless it is in flight, when
// uas_data_complete will free it. Pointers are cleared so that a second call finds nothing to
// free.
void free_unsubmitted_urbs(scsi_command *cmd)
{
	uas_command_info *ci = uas_cmd_info(cmd);
	if (ci->state & uas_submit_command) {
		usb_free_urb(ci->cmd_urb);
		ci->cmd_urb = nullptr;
	}
	if (!(ci->state & uas_data_in_in_flight)) {
		usb_free_urb(ci->data_in_urb);
		ci->data_in_urb = nullptr;
	}
	if (!(ci->state & uas_data_out_in_flight)) {
		usb_free_urb(ci->data_out_urb);
		ci->data_out_urb = nullptr;
	}
}

/* Record lock held. */
int uas_finish_if_idle(scsi_command *cmd)
{
	uas_device_info *devinfo = host_to_uas(cmd->device->host);
	uas_command_info *ci = uas_cmd_info(cmd);
	// A command ends when its status has arrived and both data URBs are back, in whichever order
	// that happens. Each completion path clears its own bit and calls this, and the last one to
	// arrive finishes the command. An aborted command stays -EBUSY here, because the abort handler
	// has taken it over.
	if (ci->state & (uas_command_in_flight | uas_data_in_in_flight | uas_data_out_in_flight |
			 uas_command_aborted))
		return -EBUSY;
	// The slot is released before done runs, so the tag can be given to another command once the
	// lock is dropped.
	devinfo->cmnd[ci->uas_tag - 1] = nullptr;
	free_unsubmitted_urbs(cmd);
	devinfo->done(cmd);
	return 0;
}

// Sets the fields common to all bulk URBs. Flags, scatter list and stream id are left to the
// callers.
void fill_bulk(urb *u, usb_device *udev, u32 pipe, void *buf, u32 len, usb_complete_fn fn,
	       void *context)
{
	u->dev = udev;
	u->pipe = pipe;
	u->buffer = buf;
	u->length = len;
	u->complete = fn;
	u->context = context;
}

urb *alloc_status_urb(uas_device_info *devinfo, scsi_command *cmd, gfp_mask gfp)
{
	urb *u = usb_alloc_urb(0, gfp);
	if (!u)
		return nullptr;
	void *iu = kzalloc(uas_status_buffer, gfp);
	if (!iu) {
		usb_free_urb(u);
		return nullptr;
	}
	// The context is the host and not the command, because the answer is matched by the tag inside
	// the received unit. uas_status_complete looks that tag up in the slot table.
	fill_bulk(u, devinfo->udev, devinfo->status_pipe, iu, uas_status_buffer,
		  uas_status_complete, cmd->device->host);
	// The buffer goes with the URB from here on, which is why the completion handler frees just
	// the URB.
	u->flags |= xf_owns_buffer;
	// With streams the tag doubles as the stream id. Tags start at 1, which suits USB 3, where
	// stream 0 is reserved.
	if (devinfo->use_streams)
		u->stream_id = u32(uas_cmd_info(cmd)->uas_tag);
	return u;
}

urb *alloc_data_urb(uas_device_info *devinfo, scsi_command *cmd, u32 pipe, gfp_mask gfp)
{
	urb *u = usb_alloc_urb(0, gfp);
	if (!u)
		return nullptr;
	fill_bulk(u, devinfo->udev, pipe, nullptr, cmd->sdb.length, uas_data_complete, cmd);
	// The data travels through the command's own scatter list, so the linear buffer stays null. A
	// bus without scatter-gather support (sg_limit 0) gets a count of 0.
	u->sg = cmd->sdb.table;
	u->num_sgs = devinfo->udev->bus->sg_limit ? int(cmd->sdb.nents) : 0;
	if (devinfo->use_streams)
		u->stream_id = u32(uas_cmd_info(cmd)->uas_tag);
	return u;
}

// Builds the command unit: id in byte 0, big-endian tag in bytes 2 and 3, extra CDB length in byte
// 6, LUN in bytes 8 to 15 and the CDB from byte 16. kzalloc leaves the remaining bytes, including
// the padding after the CDB, at zero.
urb *alloc_cmd_urb(uas_device_info *devinfo, scsi_command *cmd, gfp_mask gfp)
{
	urb *u = usb_alloc_urb(0, gfp);
	if (!u)
		return nullptr;
	unsigned len = uas_command_iu_length(cmd->cmd_len);
	u8 *iu = static_cast<u8 *>(kzalloc(len, gfp));
	if (!iu) {
		usb_free_urb(u);
		return nullptr;
	}
	unsigned tag = unsigned(uas_cmd_info(cmd)->uas_tag);
	iu[0] = uas_iu_command;
	iu[2] = u8(tag >> 8);
	iu[3] = u8(tag);
	// The number of CDB bytes beyond the first 16, rounded up to a multiple of 4. The longest CDB
	// that probe allows, 268 bytes, gives len 284 and a value of 252, which still fits in one
	// byte.
	iu[6] = u8(len - 32);
	/* The LUN in the 8-byte SCSI format (single level). */
	u64 lun = cmd->device->lun;
	// LUNs up to 255 use plain addressing with byte 8 at zero. Larger ones set 0x40 and put the
	// high six bits beside it: LUN 300 (0x12c) becomes 0x41, 0x2c.
	iu[8] = u8(((lun >> 8) & 0x3f) | (lun > 0xff ? 0x40 : 0));
	iu[9] = u8(lun);
	memcpy(iu + 16, cmd->cmnd, cmd->cmd_len);
	fill_bulk(u, devinfo->udev, devinfo->cmd_pipe, iu, len, uas_command_complete, nullptr);
	u->flags |= xf_owns_buffer;
	return u;
}

/* Record lock held; atomic allocations. */
int uas_submit_pending(scsi_command *cmd)
{
	uas_device_info *devinfo = host_to_uas(cmd->device->host);
	uas_command_info *ci = uas_cmd_info(cmd);
	int err;
	// The status URB goes first so that a buffer is waiting before the device can answer. If this
	// step fails its bit stays set, which uas_queue_command reads as nothing having been sent.
	if (ci->state & uas_submit_status) {
		urb *u = alloc_status_urb(devinfo, cmd, GFP_ATOMIC);
		if (!u)
			return -ENOMEM;
		usb_anchor_urb(u, &devinfo->sense_urbs);
		err = usb_submit_urb(u, GFP_ATOMIC);
		if (err) {
			// A status URB is not stored in the command, so a failed one is dropped here and a
			// retry allocates a new one. Failed data and command URBs stay in ci and are submitted
			// again.
			usb_unanchor_urb(u);
			uas_log_state(cmd, "sense submit err", err);
			usb_free_urb(u);
			return err;
		}
		ci->state &= ~uas_submit_status;
	}
	if (ci->state & uas_alloc_data_in) {
		ci->data_in_urb = alloc_data_urb(devinfo, cmd, devinfo->data_in_pipe, GFP_ATOMIC);
		if (!ci->data_in_urb)
			return -ENOMEM;
		ci->state &= ~uas_alloc_data_in;
	}
	if (ci->state & uas_submit_data_in) {
		usb_anchor_urb(ci->data_in_urb, &devinfo->data_urbs);
		err = usb_submit_urb(ci->data_in_urb, GFP_ATOMIC);
		if (err) {
			usb_unanchor_urb(ci->data_in_urb);
			uas_log_state(cmd, "data in submit err", err);
			return err;
		}
		ci->state &= ~uas_submit_data_in;
		// Set after the submission, which is safe from a fast completion because uas_data_complete
		// has to wait for the record lock held here.
		ci->state |= uas_data_in_in_flight;
	}
	if (ci->state & uas_alloc_data_out) {
		ci->data_out_urb = alloc_data_urb(devinfo, cmd, devinfo->data_out_pipe, GFP_ATOMIC);
		if (!ci->data_out_urb)
			return -ENOMEM;
		ci->state &= ~uas_alloc_data_out;
	}
	if (ci->state & uas_submit_data_out) {
		usb_anchor_urb(ci->data_out_urb, &devinfo->data_urbs);
		err = usb_submit_urb(ci->data_out_urb, GFP_ATOMIC);
		if (err) {
			usb_unanchor_urb(ci->data_out_urb);
			uas_log_state(cmd, "data out submit err", err);
			return err;
		}
		ci->state &= ~uas_submit_data_out;
		ci->state |= uas_data_out_in_flight;
	}
	if (ci->state & uas_alloc_command) {
		ci->cmd_urb = alloc_cmd_urb(devinfo, cmd, GFP_ATOMIC);
		if (!ci->cmd_urb)
			return -ENOMEM;
		ci->state &= ~uas_alloc_command;
	}
	if (ci->state & uas_submit_command) {
		usb_anchor_urb(ci->cmd_urb, &devinfo->cmd_urbs);
		err = usb_submit_urb(ci->cmd_urb, GFP_ATOMIC);
		if (err) {
			usb_unanchor_urb(ci->cmd_urb);
			uas_log_state(cmd, "cmd submit err", err);
			return err;
		}
		// From here uas_command_complete owns the URB and frees it. Dropping the pointer keeps
		// free_unsubmitted_urbs away from it.
		ci->cmd_urb = nullptr;
		ci->state &= ~uas_submit_command;
		// This bit means that the device owes a status for the command, not that the command URB
		// is still on the bus. It is cleared when a sense or response unit arrives, or by
		// uas_zap_pending.
		ci->state |= uas_command_in_flight;
	}
	return 0;
}

void uas_queue_retry(uas_device_info *devinfo, scsi_command *cmd)
{
	// The bit lets uas_retry_work tell commands with unfinished submissions from those simply
	// waiting for the device.
	uas_cmd_info(cmd)->state |= uas_in_work_list;
	(void)queue_work(uas_workqueue ? uas_workqueue : system_percpu_wq, &devinfo->work);
}

// Goes through the slot table and resumes each marked command. One that fails again keeps its mark
// and the work queues itself for another pass.
void uas_retry_work(work_item *work)
{
	uas_device_info *devinfo = record_of(work, uas_device_info, work);
	unsigned long flags;
	spin_lock_irqsave(&devinfo->lock, flags);
	// During a reset or disconnect nothing may be submitted; uas_zap_pending finishes these
	// commands instead.
	if (!devinfo->resetting) {
		for (unsigned i = 0; i < uas_max_tags; i++) {
			scsi_command *cmd = devinfo->cmnd[i];
			if (!cmd || !(uas_cmd_info(cmd)->state & uas_in_work_list))
				continue;
			if (uas_submit_pending(cmd))
				(void)queue_work(uas_workqueue ? uas_workqueue : system_percpu_wq,
						 &devinfo->work);
			else
				uas_cmd_info(cmd)->state &= ~uas_in_work_list;
		}
	}
	spin_unlock_irqrestore(&devinfo->lock, flags);
}

// Called when the device says it is ready for data. The ready unit used up the command's status
// URB, so a new one is submitted along with the data to receive the next unit, normally the final
// sense.
void uas_start_data(scsi_command *cmd, u32 bit)
{
	uas_command_info *ci = uas_cmd_info(cmd);
	ci->state |= bit | uas_submit_status;
	if (uas_submit_pending(cmd))
		uas_queue_retry(host_to_uas(cmd->device->host), cmd);
}

/* Takes a reference on a data URB in flight for cancellation after the lock. */
urb *hold_for_cancel(uas_command_info *ci, bool in)
{
	// The extra reference keeps the URB valid after the lock is released, even if its completion
	// runs first and drops the original one. The caller has to release it with usb_free_urb.
	if (in && (ci->state & uas_data_in_in_flight))
		return usb_get_urb(ci->data_in_urb);
	if (!in && (ci->state & uas_data_out_in_flight))
		return usb_get_urb(ci->data_out_urb);
	return nullptr;
}

void uas_sense(urb *u, scsi_command *cmd)
{
	const u8 *iu = static_cast<const u8 *>(u->buffer);
	unsigned iu_len = unsigned(iu[14]) << 8 | iu[15];
	// The length claimed by the device is checked against the bytes received and the size of the
	// sense buffer before anything is copied.
	unsigned n = uas_sense_copy_length(iu_len, u->actual_length, SCSI_SENSE_BUFFERSIZE);
	if (u->actual_length > 16 && iu_len + 16 != u->actual_length)
		pr_info("%s: urb length %d disagrees with IU sense data length %d, using %d bytes "
			"of sense data\n",
			"uas_sense", int(u->actual_length), int(iu_len), int(n));
	if (n)
		memcpy(cmd->sense_buffer, iu + 16, n);
	// Byte 6 is the SCSI status. Assigning the whole result also leaves the host byte at zero, so
	// a status of zero means success.
	cmd->result = iu[6];
}

void set_residue(scsi_command *cmd, unsigned resid)
{
	cmd->resid_len = resid;
}

} // namespace

extern "C" {

// The fixed part of 32 bytes already holds a 16-byte CDB, and longer ones add whole 4-byte words.
// 16 bytes give 32, 17 give 36 and 32 give 48.
unsigned uas_command_iu_length(unsigned cdb_len)
{
	unsigned extra = cdb_len > 16 ? (cdb_len - 16 + 3) & ~3u : 0;
	return 32 + extra;
}

unsigned uas_sense_copy_length(unsigned iu_length, unsigned received, unsigned buffer_size)
{
	/* Nothing beyond the 16-byte header: no sense bytes (not a negative length). */
	if (received <= 16)
		return 0;
	// Takes the smallest of the claimed length, the bytes received after the header and the buffer
	// size. A claim of 18 with 34 bytes received gives 18; with 24 received it gives 8.
	unsigned n = iu_length + 16 < received ? iu_length : received - 16;
	return n < buffer_size ? n : buffer_size;
}

// Receives each unit the device sends on the status pipe, finds its command by tag and moves that
// command on. Data URBs to be cancelled are collected under the lock and unlinked after it is
// released.
void uas_status_complete(urb *u)
{
	scsi_host *host = static_cast<scsi_host *>(u->context);
	uas_device_info *devinfo = host_to_uas(host);
	int status = u->status;
	// A failed status URB holds no unit and therefore no tag, so no command can be finished from
	// here. Its command stays registered until error handling or disconnect deals with it.
	if (status) {
		if (!quiet_status(status))
			dev_err(&u->dev->dev, "stat urb: status %d\n", status);
		usb_free_urb(u);
		return;
	}
	urb *cancel_in = nullptr, *cancel_out = nullptr;
	unsigned long flags;
	spin_lock_irqsave(&devinfo->lock, flags);
	const u8 *iu = static_cast<const u8 *>(u->buffer);
	// The tag is big-endian and one higher than the slot. It comes from the device, so the range
	// and the slot are checked before use; tag 0 gives -1 and is rejected.
	int idx = int(unsigned(iu[2]) << 8 | iu[3]) - 1;
	scsi_command *cmd = nullptr;
	if (devinfo->resetting)
		goto out;
	if (idx < 0 || idx >= int(uas_max_tags) || !devinfo->cmnd[idx]) {
		dev_err(&u->dev->dev, "stat urb: no pending cmd for uas-tag %d\n", idx + 1);
		goto out;
	}
	cmd = devinfo->cmnd[idx];
	{
		uas_command_info *ci = uas_cmd_info(cmd);
		if (!(ci->state & uas_command_in_flight)) {
			uas_log_state(cmd, "unexpected status cmplt", 0);
			goto out;
		}
		switch (iu[0]) {
		case uas_iu_sense:
			uas_sense(u, cmd);
			// After an error status the device will not move the remaining data, so data URBs in
			// flight are cancelled. They still count as in flight, so uas_finish_if_idle returns
			// -EBUSY below and the last data completion finishes the command.
			if (cmd->result) {
				cancel_in = hold_for_cancel(ci, true);
				cancel_out = hold_for_cancel(ci, false);
			}
			ci->state &= ~uas_command_in_flight;
			(void)uas_finish_if_idle(cmd);
			break;
		case uas_iu_response: {
			ci->state &= ~uas_command_in_flight;
			u8 code = iu[7];
			if (code == 0x04 || code == 0x09) {
				cmd->result = hs_bad_target << 16;
			} else if (code == 0x08) {
				// Clears just the host byte, bits 16 to 23. This is the one response code that
				// leaves the data URBs running.
				cmd->result &= ~(0xff << 16);
			} else {
				uas_log_state(cmd, "response iu", code);
				cmd->result = hs_error << 16;
			}
			if (code != 0x08) {
				cancel_in = hold_for_cancel(ci, true);
				cancel_out = hold_for_cancel(ci, false);
			}
			(void)uas_finish_if_idle(cmd);
			break;
		}
		case uas_iu_read_ready:
			// Without streams the data URB was allocated in advance and waits in ci. A null
			// pointer means that the command has no data in this direction or that the transfer is
			// already over.
			if (!ci->data_in_urb || (ci->state & uas_data_in_in_flight)) {
				uas_log_state(cmd, "unexpected read rdy", 0);
				break;
			}
			uas_start_data(cmd, uas_submit_data_in);
			break;
		case uas_iu_write_ready:
			if (!ci->data_out_urb || (ci->state & uas_data_out_in_flight)) {
				uas_log_state(cmd, "unexpected write rdy", 0);
				break;
			}
			uas_start_data(cmd, uas_submit_data_out);
			break;
		default:
			uas_log_state(cmd, "bogus IU", iu[0]);
			break;
		}
	}
out:
	usb_free_urb(u);
	spin_unlock_irqrestore(&devinfo->lock, flags);
	urb *cancel[2] = {cancel_in, cancel_out};
	for (urb *c : cancel) {
		if (c) {
			(void)usb_unlink_urb(c);
			usb_free_urb(c);
		}
	}
}

void uas_data_complete(urb *u)
{
	scsi_command *cmd = static_cast<scsi_command *>(u->context);
	uas_device_info *devinfo = host_to_uas(cmd->device->host);
	uas_command_info *ci = uas_cmd_info(cmd);
	unsigned long flags;
	spin_lock_irqsave(&devinfo->lock, flags);
	// The URB is compared with both pointers to find its direction. The pointer is cleared because
	// the URB is freed at the end, and free_unsubmitted_urbs must not free it again.
	if (ci->data_in_urb == u) {
		ci->state &= ~uas_data_in_in_flight;
		ci->data_in_urb = nullptr;
	} else if (ci->data_out_urb == u) {
		ci->state &= ~uas_data_out_in_flight;
		ci->data_out_urb = nullptr;
	}
	// The in-flight bit has been cleared by now, which is what uas_zap_pending relies on to finish
	// the command after the URBs are killed.
	if (devinfo->resetting)
		goto out;
	if (ci->state & uas_submit_command) {
		uas_log_state(cmd, "unexpected data cmplt", 0);
		goto out;
	}
	if (u->status) {
		if (!quiet_status(u->status))
			uas_log_state(cmd, "data cmplt err", u->status);
		set_residue(cmd, cmd->sdb.length);
		cmd->result = hs_error << 16;
	} else {
		// The residue is what was requested but not transferred: 4096 bytes asked for and 512
		// moved leave 3584.
		set_residue(cmd, cmd->sdb.length - u->actual_length);
	}
	(void)uas_finish_if_idle(cmd);
out:
	usb_free_urb(u);
	spin_unlock_irqrestore(&devinfo->lock, flags);
}

// Reports errors and frees the URB. The result of the command arrives on the status pipe, so no
// command state changes here.
void uas_command_complete(urb *u)
{
	if (u->status)
		dev_err(&u->dev->dev, "cmd cmplt err %d\n", u->status);
	usb_free_urb(u);
}

int uas_queue_command(scsi_host *host, scsi_command *cmd)
{
	uas_device_info *devinfo = host_to_uas(host);
	// Set while uas_pre_reset drains the device. Refusing here makes the SCSI layer offer the
	// command again later.
	if (host->flags & SHOST_FLAG_SELF_BLOCKED)
		return busy_device;
	// On devices with this quirk, opcodes 0xa1 and 0x85 are answered here with prepared sense data
	// and a check condition, so the device does not receive them.
	if ((devinfo->flags & STORAGE_QUIRK_NO_ATA_1X) &&
	    (cmd->cmnd[0] == 0xa1 || cmd->cmnd[0] == 0x85)) {
		memcpy(cmd->sense_buffer, storage_invalid_cdb_sense,
		       sizeof(storage_invalid_cdb_sense));
		cmd->result = SAM_STAT_CHECK_CONDITION;
		devinfo->done(cmd);
		return 0;
	}
	unsigned long flags;
	spin_lock_irqsave(&devinfo->lock, flags);
	if (devinfo->resetting) {
		cmd->result = hs_error << 16;
		spin_unlock_irqrestore(&devinfo->lock, flags);
		devinfo->done(cmd);
		return 0;
	}
	int idx = -1;
	// Takes the lowest free slot below qdepth. The search and the later store into cmnd happen
	// under one hold of the lock, so two callers cannot get the same tag.
	for (int i = 0; i < devinfo->qdepth; i++) {
		if (!devinfo->cmnd[i]) {
			idx = i;
			break;
		}
	}
	if (idx < 0) {
		spin_unlock_irqrestore(&devinfo->lock, flags);
		return busy_device;
	}
	uas_command_info *ci = uas_cmd_info(cmd);
	memset(ci, 0, sizeof(*ci));
	ci->uas_tag = idx + 1;
	ci->state = uas_submit_status | uas_alloc_command | uas_submit_command;
	// A direction of 0 sets up both data URBs. A command without data matches neither test and
	// gets none.
	if (cmd->sc_data_direction == DMA_FROM_DEVICE || cmd->sc_data_direction == 0)
		ci->state |= uas_alloc_data_in | uas_submit_data_in;
	if (cmd->sc_data_direction == DMA_TO_DEVICE || cmd->sc_data_direction == 0)
		ci->state |= uas_alloc_data_out | uas_submit_data_out;
	// Below SuperSpeed the allocation bits stay but the submit bits go. The data URBs are prepared
	// now and submitted when the matching ready unit arrives.
	if (!devinfo->use_streams)
		ci->state &= ~(uas_submit_data_in | uas_submit_data_out);
	int err = uas_submit_pending(cmd);
	if (err == -ENODEV) {
		// The device has gone, but part of the command is still with the controller. It stays
		// registered so that a completion or the disconnect can finish it; with nothing in flight
		// it is finished at once below.
		if (ci->state &
		    (uas_command_in_flight | uas_data_in_in_flight | uas_data_out_in_flight)) {
			devinfo->cmnd[idx] = cmd;
		} else {
			cmd->result = hs_no_connect << 16;
			free_unsubmitted_urbs(cmd);
			spin_unlock_irqrestore(&devinfo->lock, flags);
			devinfo->done(cmd);
			return 0;
		}
	} else if (err) {
		// The status URB did not go out and it is the first step, so nothing reached the device.
		// The command can be handed back as busy without taking a slot.
		if (ci->state & uas_submit_status) {
			free_unsubmitted_urbs(cmd);
			spin_unlock_irqrestore(&devinfo->lock, flags);
			return busy_device;
		}
		// The status URB is already submitted, so handing the command back would leave an answer
		// without an owner. The command keeps its slot and the retry work sends the rest.
		uas_queue_retry(devinfo, cmd);
		devinfo->cmnd[idx] = cmd;
	} else {
		devinfo->cmnd[idx] = cmd;
	}
	spin_unlock_irqrestore(&devinfo->lock, flags);
	return 0;
}

int uas_eh_abort_handler(scsi_command *cmd)
{
	uas_device_info *devinfo = host_to_uas(cmd->device->host);
	uas_command_info *ci = uas_cmd_info(cmd);
	unsigned long flags;
	spin_lock_irqsave(&devinfo->lock, flags);
	uas_log_state(cmd, "uas_eh_abort_handler", 0);
	// Has to be set before the URBs are killed: their completions call uas_finish_if_idle, which
	// would otherwise report the command as done while the abort handler still owns it.
	ci->state |= uas_command_aborted;
	devinfo->cmnd[ci->uas_tag - 1] = nullptr;
	urb *in = hold_for_cancel(ci, true);
	urb *out = hold_for_cancel(ci, false);
	free_unsubmitted_urbs(cmd);
	spin_unlock_irqrestore(&devinfo->lock, flags);
	urb *held[2] = {in, out};
	for (urb *u : held) {
		if (u) {
			// usb_kill_urb sleeps until the completion has run, and that completion takes the
			// record lock, so this has to happen outside the lock. Afterwards the controller no
			// longer uses the command's data buffers.
			usb_kill_urb(u);
			usb_free_urb(u);
		}
	}
	// No abort is sent to the device, so it may still be working on the tag. Returning failure
	// makes SCSI error handling go on to a stronger step, the host reset.
	return disp_failed;
}

// Finishes every registered command with the given host byte. Callers first set resetting and kill
// the anchored URBs, so that the data bits are already clear; a command with one still set stays
// registered and is reported.
void uas_zap_pending(uas_device_info *devinfo, int host_byte)
{
	unsigned long flags;
	spin_lock_irqsave(&devinfo->lock, flags);
	for (unsigned i = 0; i < uas_max_tags; i++) {
		scsi_command *cmd = devinfo->cmnd[i];
		if (!cmd)
			continue;
		uas_log_state(cmd, "uas_zap_pending", 0);
		uas_cmd_info(cmd)->state &= ~uas_command_in_flight;
		cmd->result = host_byte << 16;
		if (uas_finish_if_idle(cmd))
			pr_warn("uas: command with uas-tag %u left pending\n", i + 1);
	}
	spin_unlock_irqrestore(&devinfo->lock, flags);
}

int uas_eh_host_reset_handler(scsi_command *cmd)
{
	scsi_device *sdev = cmd->device;
	uas_device_info *devinfo = host_to_uas(sdev->host);
	usb_device *udev = devinfo->udev;
	// Takes the device lock that usb_reset_device needs. Every path after this point has to reach
	// device_unlock.
	int err = usb_lock_device_for_reset(udev, devinfo->intf);
	if (err) {
		shost_printk(KERN_ERR, sdev->host, "%s FAILED to get lock err %d\n",
			     "uas_eh_host_reset_handler", err);
		return disp_failed;
	}
	shost_printk(KERN_INFO, sdev->host, "%s start\n", "uas_eh_host_reset_handler");
	unsigned long flags;
	spin_lock_irqsave(&devinfo->lock, flags);
	// From here new commands fail at once, the retry work does nothing and completions leave
	// commands alone, so the kill and zap steps below see a stable table.
	devinfo->resetting = 1;
	spin_unlock_irqrestore(&devinfo->lock, flags);
	usb_kill_anchored_urbs(&devinfo->cmd_urbs);
	usb_kill_anchored_urbs(&devinfo->sense_urbs);
	usb_kill_anchored_urbs(&devinfo->data_urbs);
	uas_zap_pending(devinfo, hs_reset);
	// The reset also runs uas_pre_reset and uas_post_reset for this interface, which drop the
	// streams and set them up again.
	err = usb_reset_device(udev);
	spin_lock_irqsave(&devinfo->lock, flags);
	devinfo->resetting = 0;
	spin_unlock_irqrestore(&devinfo->lock, flags);
	device_unlock(&udev->dev);
	if (err) {
		shost_printk(KERN_INFO, sdev->host, "%s FAILED err %d\n",
			     "uas_eh_host_reset_handler", err);
		return disp_failed;
	}
	shost_printk(KERN_INFO, sdev->host, "%s success\n", "uas_eh_host_reset_handler");
	return disp_success;
}

// Reads the four endpoints in the order command, status, data in, data out, and derives pipes,
// queue depth and stream use from them. It runs at probe and again after each reset, so qdepth can
// change during the life of the record.
int uas_configure_pipes(uas_device_info *devinfo)
{
	usb_endpoint_state *eps[4];
	int err = uas_find_pipes(devinfo->intf->cur_setting, eps);
	if (err)
		return err;
	unsigned n = unsigned(devinfo->udev->number);
	devinfo->cmd_pipe = usb_pipe_make(USB_PIPE_BULK, n, usb_ep_num(&eps[0]->desc), false);
	devinfo->status_pipe = usb_pipe_make(USB_PIPE_BULK, n, usb_ep_num(&eps[1]->desc), true);
	devinfo->data_in_pipe = usb_pipe_make(USB_PIPE_BULK, n, usb_ep_num(&eps[2]->desc), true);
	devinfo->data_out_pipe = usb_pipe_make(USB_PIPE_BULK, n, usb_ep_num(&eps[3]->desc), false);
	if (devinfo->udev->speed < USB_SUPER_SPEED) {
		devinfo->qdepth = 32;
		devinfo->use_streams = 0;
		return 0;
	}
	// Streams are needed on the status and data pipes but not on the command pipe, hence eps + 1
	// and 3. The controller may grant fewer than the 256 requested, and that number becomes the
	// queue depth.
	int granted = hcd_alloc_streams(devinfo->intf, eps + 1, 3, 256, GFP_NOIO);
	if (granted < 0)
		return granted;
	devinfo->qdepth = granted;
	devinfo->use_streams = 1;
	return 0;
}

// Prepares the record before it is used. The scan work is set up separately by probe, and the
// pipes by uas_configure_pipes.
void uas_info_init(uas_device_info *devinfo, usb_interface *intf, u64 flags)
{
	devinfo->intf = intf;
	devinfo->udev = usb_interface_device_of(intf);
	devinfo->flags = flags;
	devinfo->resetting = 0;
	devinfo->shutdown = 0;
	usb_init_anchor(&devinfo->cmd_urbs);
	usb_init_anchor(&devinfo->sense_urbs);
	usb_init_anchor(&devinfo->data_urbs);
	spin_lock_init(&devinfo->lock);
	work_init(&devinfo->work, uas_retry_work);
	devinfo->done = scsi_command_done;
}

} // extern "C"

namespace
{

// Clearing use_streams at the end makes a second call harmless, for example a disconnect after
// uas_pre_reset has already released them.
void uas_free_streams(uas_device_info *devinfo)
{
	if (!devinfo->use_streams)
		return;
	usb_endpoint_state *eps[4];
	if (!uas_find_pipes(devinfo->intf->cur_setting, eps))
		(void)hcd_free_streams(devinfo->intf, eps + 1, 3, GFP_NOIO);
	devinfo->use_streams = 0;
}

// Scanning sends commands and waits for them, so it runs from a work item and probe can return
// early.
void uas_host_scan_work(work_item *work)
{
	uas_device_info *devinfo = record_of(work, uas_device_info, scan_work);
	scsi_host_start_scan(uas_host_of(devinfo));
}

// Marks the devices on channel 0 so that the SCSI layer expects the unit attention they raise
// after a reset and does not treat it as a failure.
void report_bus_reset(uas_device_info *devinfo)
{
	scsi_host *host = uas_host_of(devinfo);
	unsigned long flags;
	spin_lock_irqsave(host->host_lock, flags);
	scsi_device *dev;
	list_for_each_entry(dev, &host->devices, siblings)
	{
		if (dev->channel == 0)
			dev->bits |= sdev_bit_was_reset | sdev_bit_expecting_ua;
	}
	spin_unlock_irqrestore(host->host_lock, flags);
}

bool any_registered(uas_device_info *devinfo)
{
	unsigned long flags;
	spin_lock_irqsave(&devinfo->lock, flags);
	bool busy = false;
	for (unsigned i = 0; i < uas_max_tags && !busy; i++)
		busy = devinfo->cmnd[i];
	spin_unlock_irqrestore(&devinfo->lock, flags);
	return busy;
}

// Waits until the retry work, the status URBs, the data URBs and the slot table are all idle. The
// retry work is flushed first because it may submit URBs that the waits then have to cover, and
// the round repeats while commands remain registered. Returns -ETIME on timeout.
int uas_wait_idle(uas_device_info *devinfo)
{
	unsigned long start = jiffies;
	do {
		(void)flush_work(&devinfo->work);
		if (!usb_wait_anchor_empty_timeout(&devinfo->sense_urbs, 5000))
			return -ETIME;
		if (!usb_wait_anchor_empty_timeout(&devinfo->data_urbs, 500))
			return -ETIME;
		if (time_after(jiffies, start + __msecs_to_jiffies(5000)))
			return -ETIME;
	} while (any_registered(devinfo));
	return 0;
}

int uas_device_init_hook(scsi_device *sdev)
{
	sdev->hostdata = host_to_uas(sdev->host);
	sdev->sdev_bflags |= devinfo_flag::SKIP_IO_HINTS;
	return 0;
}

int uas_target_init_hook(scsi_target *target)
{
	// A target's parent device is the general device embedded in its host, so the host can be
	// recovered from it.
	scsi_host *host = record_of(target->dev.parent, scsi_host, shost_gendev);
	if (host_to_uas(host)->flags & STORAGE_QUIRK_NO_REPORT_LUNS)
		target->flags |= target_flag_no_report_luns;
	return 0;
}

int uas_device_configure_hook(scsi_device *sdev, queue_limits *lim)
{
	uas_device_info *devinfo = host_to_uas(sdev->host);
	u64 f = devinfo->flags;
	// When both size quirks are set, the smaller limit of 64 sectors wins.
	if (f & STORAGE_QUIRK_MAX_SECTORS_64)
		lim->max_hw_sectors = 64;
	else if (f & STORAGE_QUIRK_MAX_SECTORS_240)
		lim->max_hw_sectors = 240;
	if (f & STORAGE_QUIRK_NO_REPORT_OPCODES)
		sdev->bits |= sdev_bit_no_report_opcodes;
	if (f & STORAGE_QUIRK_BROKEN_FUA)
		sdev->bits |= sdev_bit_broken_fua;
	if (f & STORAGE_QUIRK_ALWAYS_SYNC)
		sdev->bits |=
		    sdev_bit_skip_ms_page_3f | sdev_bit_skip_ms_page_8 | sdev_bit_wce_default_on;
	if (f & STORAGE_QUIRK_NO_READ_CAPACITY_16)
		sdev->bits |= sdev_bit_no_read_capacity_16;
	if (f & STORAGE_QUIRK_NO_SAME)
		sdev->bits |= sdev_bit_no_write_same;
	if (f & STORAGE_QUIRK_FIX_CAPACITY)
		sdev->bits |= sdev_bit_fix_capacity;
	if (f & STORAGE_QUIRK_CAPACITY_HEURISTICS)
		sdev->bits |= sdev_bit_guess_capacity;
	sdev->bits |= sdev_bit_read_before_ms;
	if (f & STORAGE_QUIRK_NO_WP_DETECT)
		sdev->bits |= sdev_bit_skip_ms_page_3f;
	// The same value that probe gives can_queue: a depth of 32 allows 30 commands per device.
	sdev->queue_depth = u16(devinfo->qdepth - 2);
	return 0;
}

int uas_probe_interface(usb_interface *intf, const usb_id_match_entry *id)
{
	u64 flags = 0;
	if (!uas_eligibility_check(intf, id, &flags))
		return -ENODEV;
	if (uas_workqueue_ready())
		return -ENOMEM;
	usb_interface_setting *alt = nullptr;
	// Stops at the first alternate setting that speaks UAS, which need not be the one currently
	// active.
	for (unsigned i = 0; i < intf->num_settings && !alt; i++) {
		usb_interface_setting *s = &intf->settings[i];
		if (s->desc.bInterfaceClass == 8 && s->desc.bInterfaceSubClass == USB_SC_SCSI &&
		    s->desc.bInterfaceProtocol == USB_PR_UAS)
			alt = s;
	}
	usb_device *udev = usb_interface_device_of(intf);
	if (!alt ||
	    usb_set_interface(udev, alt->desc.bInterfaceNumber, alt->desc.bAlternateSetting))
		return -ENODEV;
	scsi_host *host = scsi_host_create(&uas_template, sizeof(uas_device_info));
	int err = -ENOMEM;
	if (!host)
		goto set_alt0;
	// The limit follows from the command unit: 16 bytes in the fixed part and up to 252 more, the
	// largest multiple of 4 that byte 6 can hold.
	host->max_cmd_len = 16 + 252;
	host->max_id = 1;
	host->max_lun = 256;
	host->max_channel = 0;
	host->sg_tablesize = u16(udev->bus->sg_limit);
	{
		uas_device_info *devinfo = host_to_uas(host);
		uas_info_init(devinfo, intf, flags);
		work_init(&devinfo->scan_work, uas_host_scan_work);
		err = uas_configure_pipes(devinfo);
		if (err)
			goto free_host;
		host->can_queue = devinfo->qdepth - 2;
		// Set before the host is registered, because the suspend, reset and disconnect callbacks
		// get the host from here.
		usb_set_intfdata(intf, host);
		err = scsi_host_register(host, &intf->dev, &intf->dev);
		if (err) {
			uas_free_streams(devinfo);
			usb_set_intfdata(intf, nullptr);
			goto free_host;
		}
		(void)queue_work(system_percpu_wq, &devinfo->scan_work);
	}
	return 0;
free_host:
	scsi_host_put(host);
// Goes back to alternate setting 0, undoing the switch made above, so that the interface is not
// left in UAS mode without a driver.
set_alt0:
	(void)usb_set_interface(udev, alt->desc.bInterfaceNumber, 0);
	return err;
}

void uas_disconnect_interface(usb_interface *intf)
{
	scsi_host *host = static_cast<scsi_host *>(usb_get_intfdata(intf));
	uas_device_info *devinfo = host_to_uas(host);
	unsigned long flags;
	spin_lock_irqsave(&devinfo->lock, flags);
	// With this set, completions no longer start data and new commands are refused. Otherwise URBs
	// could be submitted again after the kill calls below.
	devinfo->resetting = 1;
	spin_unlock_irqrestore(&devinfo->lock, flags);
	(void)cancel_work_sync(&devinfo->work);
	usb_kill_anchored_urbs(&devinfo->cmd_urbs);
	usb_kill_anchored_urbs(&devinfo->sense_urbs);
	usb_kill_anchored_urbs(&devinfo->data_urbs);
	// Comes before the scan work is cancelled: a scan may be waiting for one of these commands,
	// and cancel_work_sync would then wait for the scan.
	uas_zap_pending(devinfo, hs_no_connect);
	(void)cancel_work_sync(&devinfo->scan_work);
	scsi_host_unregister(host);
	uas_free_streams(devinfo);
	// Has to be last, because the device record lives inside the host's allocation.
	scsi_host_put(host);
}

int uas_suspend(usb_interface *intf, u32)
{
	scsi_host *host = static_cast<scsi_host *>(usb_get_intfdata(intf));
	if (uas_wait_idle(host_to_uas(host))) {
		shost_printk(KERN_ERR, host, "%s: timed out\n", "uas_suspend");
		return -ETIME;
	}
	return 0;
}

int uas_resume_hook(usb_interface *)
{
	return 0;
}

// The device lost its state while suspended, so pipes and streams are configured again before the
// SCSI layer is told about the reset.
int uas_reset_resume(usb_interface *intf)
{
	scsi_host *host = static_cast<scsi_host *>(usb_get_intfdata(intf));
	int err = uas_configure_pipes(host_to_uas(host));
	if (err) {
		shost_printk(KERN_ERR, host, "%s: alloc streams error %d after reset",
			     "uas_reset_resume", err);
		return -EIO;
	}
	report_bus_reset(host_to_uas(host));
	return 0;
}

int uas_pre_reset(usb_interface *intf)
{
	scsi_host *host = static_cast<scsi_host *>(usb_get_intfdata(intf));
	uas_device_info *devinfo = host_to_uas(host);
	if (devinfo->shutdown)
		return 0;
	// Blocks new commands before waiting; otherwise fresh ones could keep the device from becoming
	// idle. On timeout the block is lifted again, while on success it lasts until uas_post_reset.
	scsi_host_self_block(host);
	if (uas_wait_idle(devinfo)) {
		shost_printk(KERN_ERR, host, "%s: timed out\n", "uas_pre_reset");
		scsi_host_self_unblock(host);
		return 1;
	}
	uas_free_streams(devinfo);
	return 0;
}

int uas_post_reset(usb_interface *intf)
{
	scsi_host *host = static_cast<scsi_host *>(usb_get_intfdata(intf));
	uas_device_info *devinfo = host_to_uas(host);
	if (devinfo->shutdown)
		return 0;
	int err = uas_configure_pipes(devinfo);
	if (err && err != -ENODEV)
		shost_printk(KERN_ERR, host, "%s: alloc streams error %d after reset",
			     "uas_post_reset", err);
	report_bus_reset(devinfo);
	// The host is unblocked even when configuration failed, so that waiting commands are not held
	// back forever. The nonzero return reports the failure to the USB core.
	scsi_host_self_unblock(host);
	return err ? 1 : 0;
}

void uas_shutdown_hook(usb_interface *intf)
{
	// Acts on a restart only; for other shutdowns the device is left as it is.
	if (kernel_phase != KERNEL_PHASE_RESTART)
		return;
	scsi_host *host = static_cast<scsi_host *>(usb_get_intfdata(intf));
	uas_device_info *devinfo = host_to_uas(host);
	usb_device *udev = devinfo->udev;
	// Makes the reset callbacks return at once, so the reset at the end does not wait for commands
	// or allocate streams again.
	devinfo->shutdown = 1;
	uas_free_streams(devinfo);
	/* The device returns to its Bulk-Only personality for the next boot. */
	(void)usb_set_interface(udev, intf->cur_setting->desc.bInterfaceNumber, 0);
	(void)usb_reset_device(udev);
}

constexpr scsi_host_type make_template()
{
	scsi_host_type t{};
	t.name = "uas";
	// Reserves room for a uas_command_info with each command, which uas_cmd_info returns. It has
	// to be reset per use, as uas_queue_command does with memset.
	t.cmd_size = sizeof(uas_command_info);
	t.queuecommand = uas_queue_command;
	t.eh_abort_handler = uas_eh_abort_handler;
	t.eh_host_reset_handler = uas_eh_host_reset_handler;
	t.device_init = uas_device_init_hook;
	t.device_configure = uas_device_configure_hook;
	t.target_init = uas_target_init_hook;
	t.this_id = -1;
	// Both values are masks: buffers are aligned to 512 bytes and a segment does not cross a
	// 4096-byte boundary.
	t.dma_alignment = 511;
	t.dma_boundary = 4095;
	t.flags = SHT_SKIP_SETTLE_DELAY;
	return t;
}

} // namespace

extern "C" {

const scsi_host_type uas_template = make_template();

static int __init uas_init(void)
{
	uas_driver.name = "uas";
	uas_driver.probe = uas_probe_interface;
	uas_driver.disconnect = uas_disconnect_interface;
	uas_driver.suspend = uas_suspend;
	uas_driver.resume = uas_resume_hook;
	uas_driver.reset_resume = uas_reset_resume;
	uas_driver.pre_reset = uas_pre_reset;
	uas_driver.post_reset = uas_post_reset;
	uas_driver.shutdown = uas_shutdown_hook;
	uas_driver.id_table = uas_ids;
	// Any registration error is reported as -ENOMEM, whatever its cause.
	return usb_register_driver(&uas_driver, nullptr, "uas") ? -ENOMEM : 0;
}
device_initcall(uas_init);

} // extern "C"
