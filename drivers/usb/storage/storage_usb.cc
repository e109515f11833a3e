/*
 * The USB mass-storage driver: binding an interface in two stages (the
 * table entry, transport and command set, then endpoints, the control
 * thread and the SCSI host), the host template's operations, the control
 * thread that runs one command at a time, the delayed scan, disconnect,
 * the power and reset hooks and the "usb_storage.delay_use" setting.
 */
#include <norva/blkdev.h>
#include <norva/device.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/jiffies.h>
#include <norva/time64.h>
#include <norva/kstrtox.h>
#include <norva/kthread.h>
#include <norva/printk.h>
#include <norva/scanf.h>
#include <norva/sysfs.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/usb_hcd.h>
#include <norva/usb_pm.h>

#include "usb_storage.h"

extern "C" {
// Delay in milliseconds before a newly bound device is scanned, 1000 being one second.
// storage_probe_finish reads it when it queues the scan, so a change affects devices bound later
// and not a scan already queued.
unsigned storage_delay_use_ms = 1000;
}

namespace
{

// Both objects stay blank until usb_storage_init fills them. That must happen before the driver is
// registered, because a probe creates its host from this template.
scsi_host_type storage_template;
usb_driver storage_driver;

const char *storage_host_info(scsi_host *host)
{
	return host_to_storage(host)->host_name;
}

// Hands one command to the control thread through the single slot us->srb. host_lock guards the
// slot and the state bits tested here. A return of 0 means the command was accepted or already
// completed with an error, while busy_host means the slot was taken and the command was left
// untouched.
int queuecommand_lck(scsi_host *host, scsi_command *cmd)
{
	usb_storage_device *us = host_to_storage(host);
	unsigned long flags;
	spin_lock_irqsave(host->host_lock, flags);
	if (us->srb) {
		spin_unlock_irqrestore(host->host_lock, flags);
		dev_err(&us->pusb_intf->dev, "Error in %s: us->srb = %p\n", "queuecommand_lck",
			us->srb);
		return busy_host;
	}
	// Once disconnecting is set the command is completed at once with hs_no_connect, so it never
	// reaches a control thread that is about to stop. The lock is dropped before the completion
	// call.
	if (storage_bit(us, us_disconnecting)) {
		spin_unlock_irqrestore(host->host_lock, flags);
		cmd->result = hs_no_connect << 16;
		scsi_command_done(cmd);
		return 0;
	}
	// For devices with this quirk the two opcodes are answered here with prepared sense data and a
	// check condition, and nothing is sent to the device.
	if ((us->quirk_flags & STORAGE_QUIRK_NO_ATA_1X) &&
	    (cmd->cmnd[0] == 0xa1 || cmd->cmnd[0] == 0x85)) {
		spin_unlock_irqrestore(host->host_lock, flags);
		memcpy(cmd->sense_buffer, storage_invalid_cdb_sense,
		       sizeof(storage_invalid_cdb_sense));
		cmd->result = SAM_STAT_CHECK_CONDITION;
		scsi_command_done(cmd);
		return 0;
	}
	// The slot must be filled before the completion is signalled, because the control thread takes
	// a wake-up with an empty slot as the order to quit.
	us->srb = cmd;
	spin_unlock_irqrestore(host->host_lock, flags);
	complete(&us->cmnd_ready);
	return 0;
}

// Stops the running command and waits until the control thread has let go of it. A null match
// accepts whichever command is running; otherwise a different command in the slot gives
// disp_failed. An empty slot counts as success, since nothing is left to abort. The caller must be
// able to sleep and must not hold command_mutex, which the control thread needs to reach the
// notify step.
int command_abort(usb_storage_device *us, scsi_command *match)
{
	scsi_host *host = storage_to_host(us);
	unsigned long flags;
	spin_lock_irqsave(host->host_lock, flags);
	if (!us->srb) {
		spin_unlock_irqrestore(host->host_lock, flags);
		return disp_success;
	}
	if (match && match != us->srb) {
		spin_unlock_irqrestore(host->host_lock, flags);
		return disp_failed;
	}
	// The control thread clears srb under this same lock, so a slot found full here means it has
	// yet to pass its finishing step. It will therefore see us_timed_out there and complete
	// notify, which makes the wait below end.
	storage_bit_set(us, us_timed_out);
	// While a reset is in progress the transport is not stopped, and the abort just waits for the
	// command to end by itself.
	if (!storage_bit(us, us_resetting)) {
		storage_bit_set(us, us_aborting);
		storage_stop_transport(us);
	}
	spin_unlock_irqrestore(host->host_lock, flags);
	wait_for_completion(&us->notify);
	return disp_success;
}

int storage_command_abort(scsi_command *cmd)
{
	return command_abort(host_to_storage(cmd->device->host), cmd);
}

// Aborts whatever is running first, then takes command_mutex so that the transport reset cannot
// overlap a command in the control thread. The abort result is dropped because the reset is
// attempted either way.
int storage_device_reset(scsi_command *cmd)
{
	usb_storage_device *us = host_to_storage(cmd->device->host);
	(void)command_abort(us, nullptr);
	mutex_lock(&us->command_mutex);
	int result = us->transport_reset(us);
	mutex_unlock(&us->command_mutex);
	return result < 0 ? disp_failed : disp_success;
}

int storage_bus_reset(scsi_command *cmd)
{
	usb_storage_device *us = host_to_storage(cmd->device->host);
	return storage_port_reset(us) < 0 ? disp_failed : disp_success;
}

int storage_sdev_init(scsi_device *dev)
{
	usb_storage_device *us = host_to_storage(dev->host);
	dev->inquiry_len = 36;
	// max_lun is already known here for bulk devices, because storage_scan_work asks the device
	// for it before it starts the host scan.
	if (us->protocol == USB_PR_BULK && us->max_lun > 0)
		dev->sdev_bflags |= devinfo_flag::FORCELUN;
	dev->sdev_bflags |= devinfo_flag::SKIP_IO_HINTS;
	return 0;
}

int storage_target_alloc(scsi_target *target)
{
	scsi_host *host = record_of(target->dev.parent, scsi_host, shost_gendev);
	usb_storage_device *us = host_to_storage(host);
	target->flags |= target_flag_no_report_luns;
	if (us->subclass == USB_SC_UFI)
		target->flags |= target_flag_pdt_1f_no_lun;
	return 0;
}

// Turns the quirks, speed and device type into queue limits and per-unit flags. It also writes
// back to us->quirk_flags and us->max_lun, which are shared by all units of the device.
int storage_sdev_configure(scsi_device *dev, queue_limits *lim)
{
	usb_storage_device *us = host_to_storage(dev->host);
	// This is a snapshot. Tests that must see flags added further down, such as the capacity
	// heuristics, read us->quirk_flags again instead of q.
	u64 q = us->quirk_flags;
	// A quirk cap may lower the limit but never raise it, and the MIN quirk wins when both are
	// set: a limit of 240 becomes 8 with it and 64 with the other alone. A capped device skips the
	// larger values of the next two branches, even at SuperSpeed.
	if (q & (STORAGE_QUIRK_MAX_SECTORS_64 | STORAGE_QUIRK_MAX_SECTORS_MIN)) {
		u32 cap = (q & STORAGE_QUIRK_MAX_SECTORS_MIN) ? 8 : 64;
		if (lim->max_hw_sectors > cap)
			lim->max_hw_sectors = cap;
	} else if (dev->type == 1) {
		lim->max_hw_sectors = 0x7fffff;
	} else if (us->pusb_dev->speed >= USB_SUPER_SPEED) {
		lim->max_hw_sectors = 2048;
	}
	u16 vendor = le16_to_cpu(us->pusb_dev->descriptor.idVendor);
	if (dev->type == 0) {
		// Units from these vendors get the capacity guess unless a quirk already settles whether
		// their reported capacity is right.
		if ((vendor == 0x0421 || vendor == 0x04b0 || vendor == 0x0a17 ||
		     vendor == 0x22b8) &&
		    !(q & (STORAGE_QUIRK_FIX_CAPACITY | STORAGE_QUIRK_CAPACITY_OK)))
			us->quirk_flags |= STORAGE_QUIRK_CAPACITY_HEURISTICS;
		if (us->subclass != USB_SC_SCSI && us->subclass != 0xf1)
			dev->bits |= sdev_bit_use_10_for_ms;
		dev->bits |= sdev_bit_use_192_bytes_for_3f | sdev_bit_read_before_ms;
		if (q & STORAGE_QUIRK_NO_WP_DETECT)
			dev->bits |= sdev_bit_skip_ms_page_3f;
		dev->bits |= sdev_bit_skip_ms_page_8;
		if (!(dev->bits & sdev_bit_try_vpd_pages))
			dev->bits |= sdev_bit_skip_vpd_pages;
		if (us->quirk_flags & STORAGE_QUIRK_FIX_CAPACITY)
			dev->bits |= sdev_bit_fix_capacity;
		if (us->quirk_flags & STORAGE_QUIRK_CAPACITY_HEURISTICS)
			dev->bits |= sdev_bit_guess_capacity;
		if (q & STORAGE_QUIRK_NO_READ_CAPACITY_16)
			dev->bits |= sdev_bit_no_read_capacity_16;
		if (!(q & STORAGE_QUIRK_NEEDS_CAP16))
			dev->bits |= sdev_bit_try_rc_10_first;
		if (dev->scsi_level > 5 && !(us->quirk_flags & STORAGE_QUIRK_BAD_SENSE))
			us->quirk_flags |= STORAGE_QUIRK_SANE_SENSE;
		dev->bits |=
		    sdev_bit_retry_hwerror | sdev_bit_allow_restart | sdev_bit_last_sector_bug;
		/* Never REPORT SUPPORTED OPERATION CODES, never WRITE SAME. */
		dev->bits |= sdev_bit_no_report_opcodes | sdev_bit_no_write_same;
		// The last-sector handling is enabled for bulk devices whose capacity is not already
		// covered by a quirk.
		if (!(q & (STORAGE_QUIRK_FIX_CAPACITY | STORAGE_QUIRK_CAPACITY_OK |
			   STORAGE_QUIRK_SCM_MULT_TARG)) &&
		    us->protocol == USB_PR_BULK)
			us->use_last_sector_hacks = 1;
		if (q & STORAGE_QUIRK_WRITE_CACHE)
			dev->bits |= sdev_bit_wce_default_on;
		if (q & STORAGE_QUIRK_BROKEN_FUA)
			dev->bits |= sdev_bit_broken_fua;
		if (q & STORAGE_QUIRK_ALWAYS_SYNC)
			dev->bits |= sdev_bit_skip_ms_page_3f | sdev_bit_skip_ms_page_8 |
				     sdev_bit_wce_default_on;
	} else {
		dev->bits |= sdev_bit_use_10_for_ms;
	}
	if ((us->protocol == USB_PR_CB || us->protocol == USB_PR_CBI) && dev->scsi_level == 0)
		us->max_lun = 0;
	if (q & STORAGE_QUIRK_NOT_LOCKABLE)
		dev->bits &= ~sdev_bit_lockable;
	return 0;
}

// Accepts and ignores the text, returning the full length so that the writer sees everything
// consumed.
int storage_write_info(scsi_host *, char *, int length)
{
	return length;
}

/* The faked INQUIRY answer of a FIX_INQUIRY device. */
void fill_inquiry(scsi_command *cmd, usb_storage_device *us)
{
	u8 data[36] = {0x00, 0x80, 0x02, 0x02, 0x1f, 0x00, 0x00, 0x00};
	// Fills the 28 text bytes with spaces first, so names shorter than their fields stay padded.
	// Vendor takes 8 bytes at offset 8, product 16 at offset 16 and revision 4 at offset 32;
	// longer names are cut and no terminator is stored.
	memset(data + 8, ' ', 28);
	if (!(data[0] & 0x20)) {
		const char *v = us->unusual->vendor_name ? us->unusual->vendor_name : "";
		const char *p = us->unusual->product_name ? us->unusual->product_name : "";
		memcpy(data + 8, v, min(strlen(v), size_t(8)));
		memcpy(data + 16, p, min(strlen(p), size_t(16)));
		// Each hex digit of bcdDevice becomes one character, highest first: 0x0123 gives shifts of
		// 12, 8, 4 and 0 and the text "0123".
		u16 bcd = le16_to_cpu(us->pusb_dev->descriptor.bcdDevice);
		for (int i = 0; i < 4; i++)
			data[32 + i] = u8(0x30 + ((bcd >> (12 - 4 * i)) & 0x0f));
	}
	storage_set_xfer_buf(data, sizeof(data), cmd);
}

// Runs the commands that queuecommand_lck leaves in us->srb, one at a time. command_mutex is held
// for the whole command, which keeps resets, suspend and the LUN query apart from it; host_lock is
// held just around the slot and state bits, since the protocol handler may sleep.
int storage_control_thread(void *arg)
{
	usb_storage_device *us = static_cast<usb_storage_device *>(arg);
	scsi_host *host = storage_to_host(us);
	for (;;) {
		if (wait_for_completion_interruptible(&us->cmnd_ready))
			break;
		mutex_lock(&us->command_mutex);
		unsigned long flags;
		spin_lock_irqsave(host->host_lock, flags);
		scsi_command *cmd = us->srb;
		// An empty slot after a wake-up is the stop signal sent by storage_release.
		if (!cmd) {
			spin_unlock_irqrestore(host->host_lock, flags);
			mutex_unlock(&us->command_mutex);
			break;
		}
		// The command was aborted before it started, so it is never sent. This branch keeps
		// host_lock while the other drops and retakes it, so both reach the finishing step with
		// the lock held.
		if (storage_bit(us, us_timed_out)) {
			cmd->result = hs_abort << 16;
		} else {
			spin_unlock_irqrestore(host->host_lock, flags);
			if (cmd->sc_data_direction == 0) { /* bidirectional */
				cmd->result = hs_error << 16;
			} else if (cmd->device->id &&
				   !(us->quirk_flags & STORAGE_QUIRK_SCM_MULT_TARG)) {
				cmd->result = hs_bad_target << 16;
			} else if (cmd->device->lun > us->max_lun) {
				cmd->result = hs_bad_target << 16;
			} else if (cmd->cmnd[0] == 0x12 &&
				   (us->quirk_flags & STORAGE_QUIRK_FIX_INQUIRY)) {
				fill_inquiry(cmd, us);
				cmd->result = SAM_STAT_GOOD;
			} else {
				us->proto_handler(cmd, us);
				usb_note_last_busy(us->pusb_dev);
			}
			spin_lock_irqsave(host->host_lock, flags);
		}
		// An aborted command is not reported as done, because the error handler waiting in
		// command_abort takes it back. The result is read now, since after the lock is dropped
		// that handler may already be reusing the command.
		bool finish = cmd->result != (hs_abort << 16);
		// The bit is tested again because an abort may have arrived while the handler ran. Notify
		// and the clearing of both bits happen under host_lock, so a later command starts with
		// neither set.
		if (storage_bit(us, us_timed_out)) {
			complete(&us->notify);
			storage_bit_clear(us, us_aborting);
			storage_bit_clear(us, us_timed_out);
		}
		// The slot is emptied before the command is reported done; otherwise a new command queued
		// in response would find it taken and be turned away as busy.
		us->srb = nullptr;
		spin_unlock_irqrestore(host->host_lock, flags);
		mutex_unlock(&us->command_mutex);
		if (finish)
			scsi_command_done_direct(cmd);
	}
	// storage_release still uses the saved task pointer to stop this thread, so the thread may not
	// return until it is asked to. Joining the wait queue before testing the stop flag again keeps
	// a wake-up that falls between the two from being lost.
	while (!kthread_should_stop()) {
		wait_entry w;
		init_wait_entry(&w, 0);
		(void)prepare_to_wait_event(&us->delay_wait, &w, TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			(void)schedule_timeout(SCHEDULE_TIMEOUT_INFINITE);
		finish_wait(&us->delay_wait, &w);
	}
	return 0;
}

// Runs once after the settle delay: finds the highest LUN of a bulk device, starts the host scan
// and gives back the power reference that storage_probe_finish took.
void storage_scan_work(work_item *work)
{
	usb_storage_device *us = record_of(work, usb_storage_device, scan_work.work);
	scsi_host *host = storage_to_host(us);
	if (us->protocol == USB_PR_BULK &&
	    !(us->quirk_flags & (STORAGE_QUIRK_SINGLE_LUN | STORAGE_QUIRK_SCM_MULT_TARG))) {
		mutex_lock(&us->command_mutex);
		us->max_lun = u8(storage_get_max_lun(us));
		mutex_unlock(&us->command_mutex);
		// max_lun is the highest LUN number while the host wants a count, hence the added one: a
		// highest LUN of 8 gives 9.
		if (us->max_lun >= 8)
			host->max_lun = us->max_lun + 1u;
	}
	scsi_host_start_scan(host);
	// us_scan_pending tells storage_disconnect who drops the power reference. It is cleared once
	// this work has dropped it, and disconnect reads it after cancel_delayed_work_sync, so the
	// reference is dropped exactly once.
	usb_autopm_put_interface(us->pusb_intf);
	storage_bit_clear(us, us_scan_pending);
}

// Undoes a probe, complete or partly done, so it copes with members that were never set. us lives
// inside the host's private area, which is why the host reference is dropped last and us must not
// be touched afterwards.
void storage_release(usb_storage_device *us)
{
	// The thread uses the URB and buffers freed below, so it has to end first. Completing
	// cmnd_ready with an empty slot takes it out of its command loop, and the stop call then ends
	// its final wait.
	if (us->ctl_thread) {
		complete(&us->cmnd_ready);
		(void)kthread_stop_put(us->ctl_thread);
		us->ctl_thread = nullptr;
	}
	// The destructor releases what extra refers to, so it runs before the block itself is freed.
	if (us->extra_destructor)
		us->extra_destructor(us->extra);
	kfree(us->extra);
	us->extra = nullptr;
	usb_free_urb(us->current_urb);
	us->current_urb = nullptr;
	kfree(us->setup_packet);
	us->setup_packet = nullptr;
	if (us->iobuf)
		usb_free_coherent(us->pusb_dev, 64, us->iobuf, us->iobuf_dma);
	us->iobuf = nullptr;
	usb_set_intfdata(us->pusb_intf, nullptr);
	scsi_host_put(storage_to_host(us));
}

// First stage of binding. The new device is stored in *out as soon as the host exists, so on any
// later error the caller can pass it to storage_release; if the host cannot be created, *out stays
// null and nothing needs undoing.
int storage_probe_setup(usb_interface *intf, const usb_id_match_entry *id,
			const storage_unusual_entry *entry, usb_storage_device **out)
{
	dev_info(&intf->dev, "USB Mass Storage device detected\n");
	scsi_host *host = scsi_host_create(&storage_template, sizeof(usb_storage_device));
	if (!host) {
		dev_warn(&intf->dev, "Unable to allocate the scsi host\n");
		return -ENOMEM;
	}
	usb_storage_device *us = host_to_storage(host);
	*out = us;
	host->max_cmd_len = 16;
	usb_device *udev = usb_interface_device_of(intf);
	host->sg_tablesize = udev->bus->sg_limit ? u16(udev->bus->sg_limit) : 128;
	mutex_init_generic(&us->command_mutex);
	completion_init(&us->cmnd_ready);
	completion_init(&us->notify);
	init_waitqueue_head(&us->delay_wait);
	delayed_work_init(&us->scan_work, storage_scan_work);
	us->pusb_intf = intf;
	us->pusb_dev = udev;
	usb_interface_setting *alt = intf->cur_setting;
	us->ifnum = alt->desc.bInterfaceNumber;
	usb_set_intfdata(intf, us);
	us->setup_packet = static_cast<u8 *>(kmalloc(8, GFP_KERNEL));
	us->iobuf = static_cast<u8 *>(usb_alloc_coherent(udev, 64, GFP_KERNEL, &us->iobuf_dma));
	if (!us->setup_packet || !us->iobuf)
		return -ENOMEM;
	us->unusual = entry;
	// The table entry overrides the interface descriptor, except where it holds the DEVICE value,
	// which means the device's own subclass or protocol is used.
	us->subclass =
	    entry->command_set == USB_SC_DEVICE ? alt->desc.bInterfaceSubClass : entry->command_set;
	us->protocol =
	    entry->transport == USB_PR_DEVICE ? alt->desc.bInterfaceProtocol : entry->transport;
	us->quirk_flags = id->driver_info;
	storage_adjust_quirks(udev, &us->quirk_flags);
	if (us->quirk_flags & STORAGE_QUIRK_IGNORE_DEVICE) {
		dev_info(&intf->dev, "device ignored\n");
		return -ENODEV;
	}
	// The slow-down quirk is kept for high-speed devices and dropped at any other speed.
	if (udev->speed != USB_HIGH_SPEED)
		us->quirk_flags &= ~u64(STORAGE_QUIRK_GO_SLOW);
	if (us->quirk_flags)
		dev_info(&intf->dev, "Quirks match for vid %04x pid %04x: %llx\n",
			 le16_to_cpu(udev->descriptor.idVendor),
			 le16_to_cpu(udev->descriptor.idProduct),
			 (unsigned long long)us->quirk_flags);
	if (id->match_flags & USB_MATCH_VENDOR) {
		// Picks the message: a redundant subclass adds 1 and a redundant protocol adds 2 to the
		// starting -1, giving index 0, 1 or, for both, 2. If neither repeats the descriptor the
		// index stays -1 and nothing is printed.
		int index = -1;
		if (entry->command_set != USB_SC_DEVICE &&
		    entry->command_set == alt->desc.bInterfaceSubClass)
			index += 1;
		if (entry->transport != USB_PR_DEVICE &&
		    entry->transport == alt->desc.bInterfaceProtocol)
			index += 2;
		static const char *const texts[] = {"an unneeded SubClass entry",
						    "an unneeded Protocol entry",
						    "unneeded SubClass and Protocol entries"};
		if (index >= 0 && !(us->quirk_flags & STORAGE_QUIRK_NEED_OVERRIDE))
			dev_notice(&intf->dev,
				   "This device (%04x,%04x,%04x S %02x P %02x) has %s in "
				   "unusual_devs (kernel %s)\n"
				   "Please send a copy of this message to the kernel's USB "
				   "storage maintainers\n",
				   le16_to_cpu(udev->descriptor.idVendor),
				   le16_to_cpu(udev->descriptor.idProduct),
				   le16_to_cpu(udev->descriptor.bcdDevice),
				   alt->desc.bInterfaceSubClass, alt->desc.bInterfaceProtocol,
				   texts[index], "norva");
	}
	// A protocol not listed here sets no transport, and storage_probe_finish then refuses the
	// device with -ENXIO. The bulk case sets no max_lun because storage_scan_work asks the device
	// later.
	switch (us->protocol) {
	case USB_PR_CB:
		us->transport_name = "Control/Bulk";
		us->transport = storage_cb_transport;
		us->transport_reset = storage_cb_reset;
		us->max_lun = 7;
		break;
	case USB_PR_BULK:
		us->transport_name = "Bulk";
		us->transport = storage_bulk_transport;
		us->transport_reset = storage_bulk_reset;
		break;
	case USB_PR_CBI:
		us->transport_name = "Control/Bulk/Interrupt";
		us->transport = storage_cb_transport;
		us->transport_reset = storage_cb_reset;
		us->max_lun = 7;
		break;
	}
	// This has to follow the transport choice, because some command sets allow a single LUN and
	// overwrite the 7 set above with 0.
	switch (us->subclass) {
	case USB_SC_RBC:
		us->protocol_name = "Reduced Block Commands (RBC)";
		us->proto_handler = storage_transparent_command;
		break;
	case USB_SC_8020:
		us->protocol_name = "8020i";
		us->proto_handler = storage_pad12_command;
		us->max_lun = 0;
		break;
	case USB_SC_QIC:
		us->protocol_name = "QIC-157";
		us->proto_handler = storage_pad12_command;
		us->max_lun = 0;
		break;
	case USB_SC_UFI:
		us->protocol_name = "Uniform Floppy Interface (UFI)";
		us->proto_handler = storage_ufi_command;
		break;
	case USB_SC_8070:
		us->protocol_name = "8070i";
		us->proto_handler = storage_pad12_command;
		us->max_lun = 0;
		break;
	case USB_SC_SCSI:
		us->protocol_name = "Transparent SCSI";
		us->proto_handler = storage_transparent_command;
		break;
	}
	return 0;
}

// Second stage of binding. The order matters: pipes, URB and the init hook come before the control
// thread, and the thread before host registration, since commands can arrive as soon as the host
// is registered. On an error the caller cleans up through storage_release.
int storage_probe_finish(usb_storage_device *us)
{
	scsi_host *host = storage_to_host(us);
	usb_interface *intf = us->pusb_intf;
	if (!us->transport || !us->proto_handler)
		return -ENXIO;
	if (us->quirk_flags & STORAGE_QUIRK_SCM_MULT_TARG) {
		us->max_lun = 7;
		host->this_id = 7;
	} else {
		// Without the multi-target quirk there is a single target, ID 0.
		host->max_id = 1;
		if (us->transport == storage_bulk_transport)
			host->flags |= SHOST_FLAG_NO_LUN_IN_CDB;
	}
	if (us->quirk_flags & STORAGE_QUIRK_SINGLE_LUN)
		us->max_lun = 0;
	usb_endpoint_desc *bulk_in = nullptr, *bulk_out = nullptr, *int_in = nullptr;
	int err =
	    usb_find_common_endpoints(intf->cur_setting, &bulk_in, &bulk_out, nullptr, nullptr);
	if (err)
		return err;
	// The interrupt endpoint is required for CBI alone. The second search is made for int_in, and
	// its bulk results a and b are discarded.
	if (us->protocol == USB_PR_CBI) {
		usb_endpoint_desc *a = nullptr, *b = nullptr;
		err = usb_find_common_endpoints(intf->cur_setting, &a, &b, &int_in, nullptr);
		if (err)
			return err;
	}
	unsigned devnum = unsigned(us->pusb_dev->number);
	us->send_ctrl_pipe = usb_pipe_make(USB_PIPE_CONTROL, devnum, 0, false);
	us->recv_ctrl_pipe = usb_pipe_make(USB_PIPE_CONTROL, devnum, 0, true);
	us->send_bulk_pipe = usb_pipe_make(USB_PIPE_BULK, devnum, usb_ep_num(bulk_out), false);
	us->recv_bulk_pipe = usb_pipe_make(USB_PIPE_BULK, devnum, usb_ep_num(bulk_in), true);
	if (int_in) {
		us->recv_intr_pipe =
		    usb_pipe_make(USB_PIPE_INTERRUPT, devnum, usb_ep_num(int_in), true);
		us->ep_interval = int_in->bInterval;
	}
	if (us->quirk_flags & STORAGE_QUIRK_INITIAL_READ10)
		storage_bit_set(us, us_redo_read10);
	us->current_urb = usb_alloc_urb(0, GFP_KERNEL);
	if (!us->current_urb)
		return -ENOMEM;
	// The device-specific init runs while no control thread or host exists yet, so no command can
	// compete with it. Any nonzero result fails the probe.
	if (us->unusual->init) {
		err = us->unusual->init(us);
		if (err)
			return err;
	}
	task_struct *t = kthread_create_on_node(storage_control_thread, us, -1, "usb-storage");
	if (is_error_ptr(t)) {
		dev_warn(&intf->dev, "Unable to start control thread\n");
		return int(ptr_error(t));
	}
	us->ctl_thread = t;
	(void)wake_up_process(t);
	// Keeps the device powered until the scan has been started. storage_scan_work returns this
	// reference, or storage_disconnect if the scan never ran, or the error path below.
	usb_autopm_get_interface_no_resume(intf);
	(void)snprintf(us->host_name, sizeof(us->host_name), "usb-storage %s",
		       dev_name(&intf->dev));
	err = scsi_host_register(host, &intf->dev, &intf->dev);
	if (err) {
		dev_warn(&intf->dev, "Unable to add the scsi host\n");
		usb_autopm_put_interface_no_suspend(intf);
		return err;
	}
	// Set before the work is queued. In the other order a short delay could let the work clear the
	// bit first, and the late set would make storage_disconnect drop the power reference a second
	// time.
	storage_bit_set(us, us_scan_pending);
	(void)queue_delayed_work(system_freezable_wq, &us->scan_work,
				 __msecs_to_jiffies(storage_delay_use_ms));
	return 0;
}

int storage_probe_interface(usb_interface *intf, const usb_id_match_entry *id)
{
	// A device eligible for UAS is declined here with -ENXIO.
	if (uas_eligibility_check(intf, id, nullptr))
		return -ENXIO;
	// The ID table and storage_unusual_devs run in parallel, so the position of id in one selects
	// the entry in the other. An id from outside the table has no such position and gets the
	// generic dynamic entry.
	const storage_unusual_entry *entry = &storage_dynamic_entry;
	if (id >= storage_usb_ids && id < storage_usb_ids + storage_usb_id_count)
		entry = &storage_unusual_devs[id - storage_usb_ids];
	usb_storage_device *us = nullptr;
	int err = storage_probe_setup(intf, id, entry, &us);
	if (!err)
		err = storage_probe_finish(us);
	if (err && us)
		storage_release(us);
	return err;
}

void storage_disconnect(usb_interface *intf)
{
	usb_storage_device *us = static_cast<usb_storage_device *>(usb_get_intfdata(intf));
	scsi_host *host = storage_to_host(us);
	// If the device is physically gone, marking it first makes commands issued during host removal
	// fail at once. If it is still attached, the bit waits until after scsi_host_unregister, so
	// final commands can still reach the device.
	if (us->pusb_dev->state == USB_DEV_STATE_NOT_ATTACHED) {
		storage_bit_set(us, us_disconnecting);
		wake_up(&us->delay_wait);
	}
	(void)cancel_delayed_work_sync(&us->scan_work);
	if (storage_bit(us, us_scan_pending))
		usb_autopm_put_interface_no_suspend(intf);
	scsi_host_unregister(host);
	unsigned long flags;
	// queuecommand_lck tests the bit under host_lock, so after this locked set no new command can
	// enter the slot before the thread is stopped.
	spin_lock_irqsave(host->host_lock, flags);
	storage_bit_set(us, us_disconnecting);
	spin_unlock_irqrestore(host->host_lock, flags);
	wake_up(&us->delay_wait);
	storage_release(us);
}

// Taking command_mutex waits for the running command to finish before the hook is called. The
// hook's second argument is 0 for suspend and 1 for resume.
int storage_suspend(usb_interface *intf, u32)
{
	usb_storage_device *us = static_cast<usb_storage_device *>(usb_get_intfdata(intf));
	mutex_lock(&us->command_mutex);
	if (us->suspend_resume_hook)
		us->suspend_resume_hook(us, 0);
	mutex_unlock(&us->command_mutex);
	return 0;
}

int storage_resume(usb_interface *intf)
{
	usb_storage_device *us = static_cast<usb_storage_device *>(usb_get_intfdata(intf));
	mutex_lock(&us->command_mutex);
	if (us->suspend_resume_hook)
		us->suspend_resume_hook(us, 1);
	mutex_unlock(&us->command_mutex);
	return 0;
}

int storage_reset_resume(usb_interface *intf)
{
	usb_storage_device *us = static_cast<usb_storage_device *>(usb_get_intfdata(intf));
	scsi_host *host = storage_to_host(us);
	unsigned long flags;
	spin_lock_irqsave(host->host_lock, flags);
	storage_report_device_reset(us);
	spin_unlock_irqrestore(host->host_lock, flags);
	return 0;
}

// Returns with command_mutex held on purpose, so no command runs while the device is being reset.
// storage_post_reset reports the reset and releases the mutex, so the two must be called as a
// pair.
int storage_pre_reset(usb_interface *intf) NO_THREAD_SAFETY_ANALYSIS
{
	usb_storage_device *us = static_cast<usb_storage_device *>(usb_get_intfdata(intf));
	mutex_lock(&us->command_mutex);
	return 0;
}

int storage_post_reset(usb_interface *intf) NO_THREAD_SAFETY_ANALYSIS
{
	usb_storage_device *us = static_cast<usb_storage_device *>(usb_get_intfdata(intf));
	(void)storage_reset_resume(intf);
	mutex_unlock(&us->command_mutex);
	return 0;
}

/* "max_sectors" of each unit: the queue's largest hardware transfer, in sectors. */
scsi_device *unit_of(device *dev)
{
	return record_of(dev, scsi_device, sdev_dev);
}

ssize_t max_sectors_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%u\n", unit_of(dev)->request_queue->limits.max_hw_sectors);
}

ssize_t max_sectors_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	unsigned short sectors;
	if (sscanf(buf, "%hu", &sectors) <= 0)
		return -EINVAL;
	/* The block layer warns of a limit below one page or one block: refuse it quietly. */
	request_queue *queue = unit_of(dev)->request_queue;
	// Both checks come before the limits update is opened, so a refused value leaves nothing to
	// close. With 4096-byte blocks, for example, 4096 >> 9 requires at least 8 sectors.
	if (sectors < QLIM_MIN_MAX_SECTORS ||
	    sectors < (queue->limits.logical_block_size >> BLK_SECTOR_SHIFT))
		return -EINVAL;
	queue_limits lim = queue_limits_start_update(queue);
	lim.max_hw_sectors = sectors;
	int err = queue_limits_commit_update_frozen(queue, &lim);
	return err ? err : ssize_t(count);
}

device_attr_file max_sectors_attr = {{"max_sectors", 0644}, max_sectors_show, max_sectors_store};
// The list ends with a null pointer, so new attributes go before it.
sysfs_attribute *unit_attrs[] = {&max_sectors_attr.attr, nullptr};
const sysfs_attribute_group unit_group = {
    .name = nullptr,
    .visible_mode = nullptr,
    .bin_visible_mode = nullptr,
    .bin_size_of = nullptr,
    .attrs = unit_attrs,
    .bin_attrs = nullptr,
};
const sysfs_attribute_group *const unit_groups[] = {&unit_group, nullptr};

void storage_template_init(scsi_host_type *t)
{
	*t = {};
	t->name = "usb-storage";
	t->proc_name = "usb-storage";
	t->info = storage_host_info;
	t->queuecommand = queuecommand_lck;
	t->eh_abort_handler = storage_command_abort;
	t->eh_device_reset_handler = storage_device_reset;
	t->eh_bus_reset_handler = storage_bus_reset;
	t->device_init = storage_sdev_init;
	t->device_configure = storage_sdev_configure;
	t->target_init = storage_target_alloc;
	t->show_info = storage_show_info;
	t->write_info = storage_write_info;
	// One command at a time, matching the single us->srb slot.
	t->can_queue = 1;
	t->this_id = -1;
	// These are defaults: storage_probe_setup replaces the table size for each host, and
	// storage_sdev_configure may change the sector limit for each unit.
	t->sg_tablesize = 2048;
	t->max_sectors = 240;
	t->dma_alignment = 511;
	t->flags = SHT_EMULATED | SHT_SKIP_SETTLE_DELAY;
	t->sdev_groups = unit_groups;
}

} // namespace

extern "C" {

// Reads a delay as seconds, or as milliseconds with an "ms" suffix: "5" becomes "5000" and gives
// 5000, while "250ms" becomes "250" and gives 250. Leading blanks and one final newline are
// skipped. A number too large for unsigned int, such as "4294968" seconds, is refused by
// kstrtouint.
int storage_delay_use_parse(const char *text, unsigned *ms)
{
	while (*text == ' ' || *text == '\t')
		text++;
	char buf[20];
	size_t len = strlen(text);
	if (len && text[len - 1] == '\n')
		len--;
	// At most 15 characters are copied, so the three zeros and the terminator still fit in the 20
	// bytes. The second check limits the finished number to 15 digits, or 12 when given in
	// seconds.
	if (len > 15)
		return -EINVAL;
	memcpy(buf, text, len);
	if (len > 1 && buf[len - 2] == 'm' && buf[len - 1] == 's') {
		len -= 2;
	} else {
		memcpy(buf + len, "000", 3);
		len += 3;
	}
	if (len > 15)
		return -EINVAL;
	buf[len] = 0;
	// Empty text arrives here as just the three added zeros and means no delay.
	if (len == 3 && !memcmp(buf, "000", 3)) {
		*ms = 0;
		return 0;
	}
	return kstrtouint(buf, 10, ms);
}

// Writes a form that storage_delay_use_parse reads back to the same value: 2000 prints as "2" and
// 1500 as "1500ms".
int storage_delay_use_format(unsigned ms, char *buf, size_t size)
{
	if (ms % 1000 == 0)
		return snprintf(buf, size, "%u\n", ms / 1000);
	return snprintf(buf, size, "%u%s\n", ms, "ms");
}

static int delay_use_set(const char *val, const kernel_param *kp)
{
	// Parsing goes into a local, so a rejected value leaves the current setting unchanged. A
	// missing value is treated as empty text and sets 0.
	unsigned ms;
	int err = storage_delay_use_parse(val ? val : "", &ms);
	if (err)
		return err;
	*static_cast<unsigned *>(kp->arg) = ms;
	return 0;
}

static int delay_use_get(char *buffer, const kernel_param *kp)
{
	return storage_delay_use_format(*static_cast<unsigned *>(kp->arg), buffer,
					KERNEL_PARAM_GET_SIZE);
}

const param_ops storage_delay_use_ops = {0, delay_use_set, delay_use_get, nullptr};

// Template and driver are filled in before registration, because probes may start as soon as the
// driver is registered.
static int __init usb_storage_init(void)
{
	storage_template_init(&storage_template);
	storage_driver.name = "usb-storage";
	storage_driver.probe = storage_probe_interface;
	storage_driver.disconnect = storage_disconnect;
	storage_driver.suspend = storage_suspend;
	storage_driver.resume = storage_resume;
	storage_driver.reset_resume = storage_reset_resume;
	storage_driver.pre_reset = storage_pre_reset;
	storage_driver.post_reset = storage_post_reset;
	storage_driver.id_table = storage_usb_ids;
	storage_driver.supports_autosuspend = 1;
	storage_driver.soft_unbind = 1;
	return usb_register_driver(&storage_driver, nullptr, "usb_storage");
}
device_initcall(usb_storage_init);

} // extern "C"
