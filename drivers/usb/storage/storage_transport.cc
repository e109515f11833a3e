/*
 * Moving one SCSI command to a mass-storage device and back: URB
 * submission with cancellation by test-and-clear, result classification,
 * the Bulk-Only wrappers (CBW out, data, CSW in with its recoveries), the
 * CB/CBI transport, the command driver with automatic REQUEST SENSE, the
 * READ(10) retry and the last-sector rule, and the class and port resets.
 * Completions run in the controller's interrupt handler and only signal
 * the waiting control thread.
 */
#include <norva/blkdev.h>
#include <norva/errno.h>
#include <norva/hrtimer.h>
#include <norva/jiffies.h>
#include <norva/time64.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/scatterlist.h>
#include <norva/string.h>
#include <norva/usb_hub.h>

#include "usb_storage.h"

// Turns one SCSI command into USB transfers and their outcome into a SCSI result.
// storage_invoke_transport calls the transport chosen for the device, which moves its stages
// through send_urb or bulk_sglist; storage_classify_result maps each status to an xfer code, the
// transport folds those into a transport code, and the caller sets cmd->result, fetches sense or
// recovers. One URB, one scatter request and the small iobuf are shared by these steps, so only
// one command may be in progress per device. storage_stop_transport cancels from outside,
// coordinating with the submitter through atomic bits.
const u8 storage_invalid_cdb_sense[18] = {0x70, 0, 0x05, 0,    0, 0, 0, 0x0a, 0,
					  0,    0, 0,    0x24, 0, 0, 0, 0,    0};
// Fixed-format sense: key 3 (medium error) with additional code 0x14. Byte 7 counts the bytes
// after it, so 0x0a makes 18 in total. The array above has the same layout with key 5 (illegal
// request) and code 0x24.
const u8 storage_record_not_found_sense[18] = {0x70, 0, 0x03, 0,    0, 0, 0, 0x0a, 0,
					       0,    0, 0,    0x14, 0, 0, 0, 0,    0};

namespace
{

// Signature, tag and residue of four bytes each, then one status byte.
constexpr unsigned csw_length = 13;
constexpr u32 cbw_signature = 0x43425355; /* "USBC" read little-endian */
constexpr u32 csw_signature = 0x53425355; /* "USBS" */

// The context is the completion on send_urb's stack, so send_urb may not return while the URB can
// still finish.
void urb_done(urb *u)
{
	complete(static_cast<completion *>(u->context));
}

u32 get_le32(const u8 *p)
{
	// Widening before the shift matters: a byte of 0x80 or more shifted by 24 as a signed int
	// would overflow. Bytes 55 53 42 53 give 0x53425355.
	return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}
void put_le32(u8 *p, u32 v)
{
	for (int i = 0; i < 4; i++)
		p[i] = u8(v >> (8 * i));
}

/* Submits the current URB and waits for it (timeout in jiffies, 0 none). */
int send_urb(usb_storage_device *us, unsigned long timeout)
{
	// Refuses new work once an abort has begun, so a transport with several stages stops at the
	// next one.
	if (storage_bit(us, us_aborting))
		return -EIO;
	completion done;
	completion_init(&done);
	urb *u = us->current_urb;
	u->context = &done;
	u->flags = 0;
	// The iobuf already has a DMA address, so the controller need not map it. The flags were
	// zeroed first because the same URB also carries other buffers.
	if (u->buffer == us->iobuf) {
		u->flags |= xf_premapped;
		u->buffer_dma = us->iobuf_dma;
	}
	// GFP_NOIO keeps the allocation from starting block I/O, which could wait on this very device.
	int err = usb_submit_urb(u, GFP_NOIO);
	if (err)
		return err;
	storage_bit_set(us, us_urb_active);
	// An abort that arrived after the first check but before the active bit was set found nothing
	// to cancel. Checking again closes that gap, and test-and-clear lets only one side unlink the
	// URB.
	if (storage_bit(us, us_aborting) && storage_bit_test_clear(us, us_urb_active))
		(void)usb_unlink_urb(u);
	long left;
	if (timeout)
		left = wait_for_completion_interruptible_timeout(&done, timeout);
	else
		left = wait_for_completion_interruptible(&done) ? -ERESTARTSYS : 1;
	// Cleared before the kill so that a late storage_stop_transport leaves this URB alone.
	storage_bit_clear(us, us_urb_active);
	if (left <= 0)
		usb_kill_urb(u);
	// The URB's own status is returned, not the wait's result, so a transfer that finished just
	// before the kill still counts as what it was.
	return u->status;
}

bool is_control_pipe(u32 pipe)
{
	return usb_pipe_type(pipe) == USB_PIPE_CONTROL;
}

unsigned long ms_to_jiffies(int ms)
{
	// Zero or a negative time becomes 0, which send_urb takes as no timeout.
	return ms > 0 ? __msecs_to_jiffies(unsigned(ms)) : 0;
}

} // namespace

extern "C" {

/* Sends a control request on the current URB; the URB's status. */
static int control_request(usb_storage_device *us, u32 pipe, u8 request, u8 type, u16 value,
			   u16 index, void *data, u16 size, unsigned long timeout)
{
	// Lays out the eight setup bytes with the 16-bit fields low byte first. The Max LUN request on
	// interface 0 becomes a1 fe 00 00 00 00 01 00.
	u8 *s = us->setup_packet;
	s[0] = type;
	s[1] = request;
	s[2] = u8(value);
	s[3] = u8(value >> 8);
	s[4] = u8(index);
	s[5] = u8(index >> 8);
	s[6] = u8(size);
	s[7] = u8(size >> 8);
	usb_fill_control_urb(us->current_urb, us->pusb_dev, pipe, s, data, size, urb_done, nullptr);
	return send_urb(us, timeout);
}

// Returns a negative error or the number of bytes moved, so 0 is a success without data.
int storage_control_message(usb_storage_device *us, u32 pipe, u8 request, u8 type, u16 value,
			    u16 index, void *data, u16 size, int timeout_ms)
{
	int status = control_request(us, pipe, request, type, value, index, data, size,
				     ms_to_jiffies(timeout_ms));
	return status ? status : int(us->current_urb->actual_length);
}

int storage_clear_halt(usb_storage_device *us, u32 pipe)
{
	unsigned ep = usb_pipe_endpoint(pipe);
	// The endpoint address in the request needs its direction bit, or the halt of the OUT endpoint
	// with the same number would be cleared.
	if (usb_pipe_is_in(pipe))
		ep |= USB_EP_IN;
	int result = storage_control_message(us, us->send_ctrl_pipe, 0x01, 0x02, 0, u16(ep),
					     nullptr, 0, 3000);
	// Clearing a halt restarts the device's data toggle, so the host's copy is reset too, but only
	// after the device has accepted the request.
	if (result >= 0)
		usb_endpoint_reset_toggle(us->pusb_dev, ep);
	return result;
}

// A stalled result on a bulk or interrupt pipe means the halt has already been cleared and the
// pipe is usable again. If clearing fails the result is an error. The clearing request reuses
// current_urb and overwrites its actual_length, so callers must take the count before or pass it
// by value, as they do here.
int storage_classify_result(usb_storage_device *us, u32 pipe, unsigned expected, int status,
			    unsigned actual)
{
	switch (status) {
	case 0:
		return actual != expected ? xfer_short : xfer_good;
	case -EPIPE:
		// A control endpoint needs no clearing; the next setup packet ends the stall.
		if (is_control_pipe(pipe))
			return xfer_stalled;
		return storage_clear_halt(us, pipe) < 0 ? xfer_error : xfer_stalled;
	case -EOVERFLOW:
		return xfer_long;
	case -EREMOTEIO:
		return xfer_short;
	default:
		return xfer_error;
	}
}

static int control_transfer(usb_storage_device *us, u32 pipe, u8 request, u8 type, u16 value,
			    u16 index, void *data, u16 size)
{
	// Timeout 0: the request waits until it completes, a signal arrives or storage_stop_transport
	// cancels it.
	int status = control_request(us, pipe, request, type, value, index, data, size, 0);
	return storage_classify_result(us, pipe, size, status, us->current_urb->actual_length);
}

int storage_bulk_buffer(usb_storage_device *us, u32 pipe, void *buf, unsigned length,
			unsigned *actual)
{
	urb *u = us->current_urb;
	u->dev = us->pusb_dev;
	u->pipe = pipe;
	u->buffer = buf;
	u->length = length;
	u->complete = urb_done;
	// The URB may last have carried a control request, so its setup pointer and scatter fields are
	// emptied.
	u->setup = nullptr;
	u->sg = nullptr;
	u->num_sgs = 0;
	int status = send_urb(us, 0);
	// Stored before classification, because a stall there sends a control request on this same URB
	// and changes the count.
	if (actual)
		*actual = u->actual_length;
	return storage_classify_result(us, pipe, length, status, u->actual_length);
}

/* The data stage over a scatter list; the bytes moved in *moved. */
static int bulk_sglist(usb_storage_device *us, u32 pipe, scatterlist *sg, int nents,
		       unsigned length, unsigned *moved)
{
	*moved = 0;
	if (storage_bit(us, us_aborting))
		return xfer_error;
	// A failed preparation leaves *moved at 0, so the caller reports the full length as residue.
	if (usb_sg_prepare(&us->current_sg, us->pusb_dev, pipe, 0, sg, nents, length, GFP_NOIO))
		return xfer_error;
	storage_bit_set(us, us_sg_active);
	// The same second look as in send_urb, for an abort that came before the active bit was
	// visible.
	if (storage_bit(us, us_aborting) && storage_bit_test_clear(us, us_sg_active))
		usb_sg_cancel(&us->current_sg);
	usb_sg_execute(&us->current_sg);
	storage_bit_clear(us, us_sg_active);
	*moved = unsigned(us->current_sg.bytes);
	return storage_classify_result(us, pipe, length, us->current_sg.status, *moved);
}

static int bulk_command_data(usb_storage_device *us, u32 pipe, scsi_command *cmd)
{
	unsigned moved = 0;
	int r = bulk_sglist(us, pipe, cmd->sdb.table, int(cmd->sdb.nents), cmd->sdb.length, &moved);
	// The residue is what did not arrive: 512 bytes moved of 4096 leaves 3584.
	cmd->resid_len = cmd->sdb.length - moved;
	return r;
}

// Cancels whichever transfer is marked active. It does not wait; the control thread sees the
// cancelled status and unwinds by itself. us_aborting has to be set beforehand, or a transfer just
// being started could slip through.
void storage_stop_transport(usb_storage_device *us)
{
	if (storage_bit_test_clear(us, us_urb_active))
		(void)usb_unlink_urb(us->current_urb);
	if (storage_bit_test_clear(us, us_sg_active))
		usb_sg_cancel(&us->current_sg);
}

// Sends the wrapper, moves the data and reads the status wrapper, all small stages through iobuf.
// transport_error makes the caller reset the device, transport_failed makes it ask for sense.
int storage_bulk_transport(scsi_command *cmd, usb_storage_device *us)
{
	u8 *buf = us->iobuf;
	unsigned length = cmd->sdb.length;
	bool in = cmd->sc_data_direction == DMA_FROM_DEVICE;
	// The extra 32nd byte for BULK32 devices is the zero left by the memset below.
	unsigned cbw_len = (us->quirk_flags & STORAGE_QUIRK_BULK32) ? 32 : 31;
	bool fake_sense = false;

	/* The command block wrapper; the tag goes out in the processor's order. */
	memset(buf, 0, 32);
	put_le32(buf, cbw_signature);
	u32 tag = ++us->tag;
	// The device only echoes the tag and the check below compares raw bytes, so the byte order
	// does not matter. Incrementing first gives consecutive commands different tags.
	memcpy(buf + 4, &tag, 4);
	put_le32(buf + 8, length);
	buf[12] = in ? 0x80 : 0;
	buf[13] = u8(cmd->device->lun);
	// Bridges with several targets take the target id in the high half of the LUN byte: id 2, LUN
	// 1 gives 0x21.
	if (us->quirk_flags & STORAGE_QUIRK_SCM_MULT_TARG)
		buf[13] |= u8(cmd->device->id << 4);
	buf[14] = u8(cmd->cmd_len);
	// The wrapper has room for 16 command bytes, at offsets 15 to 30.
	memcpy(buf + 15, cmd->cmnd, cmd->cmd_len > 16 ? 16 : cmd->cmd_len);
	if (storage_bulk_buffer(us, us->send_bulk_pipe, buf, cbw_len, nullptr) != xfer_good)
		return transport_error;
	if (us->quirk_flags & STORAGE_QUIRK_GO_SLOW)
		usleep_range_state(125, 150, TASK_UNINTERRUPTIBLE);

	unsigned actual = 0;
	bool have_csw = false;
	if (length) {
		u32 pipe = in ? us->recv_bulk_pipe : us->send_bulk_pipe;
		// A stall or a short transfer does not end the command here: the device still owes its
		// status wrapper, which has to be read before the next command.
		int r = bulk_command_data(us, pipe, cmd);
		if (r == xfer_error)
			return transport_error;
		// The device sent more than was asked for. The status is still collected, and a good one
		// is later turned into an invalid-command sense.
		if (r == xfer_long)
			fake_sense = true;
		if (r == xfer_short && in && length - cmd->resid_len == csw_length) {
			/* Thirteen bytes in place of data: perhaps the status wrapper. */
			scatterlist *sg = nullptr;
			unsigned offset = 0;
			(void)storage_access_xfer_buf(buf, csw_length, cmd, &sg, &offset, true);
			// The device skipped the data stage. The wrapper is wiped from the caller's data,
			// nothing counts as transferred, and the separate status read is skipped because it
			// would wait for bytes already received.
			if (get_le32(buf) == csw_signature) {
				u8 zero[csw_length] = {};
				sg = nullptr;
				offset = 0;
				(void)storage_access_xfer_buf(zero, csw_length, cmd, &sg, &offset,
							      false);
				cmd->resid_len = length;
				have_csw = true;
			}
		}
	}
	if (!have_csw) {
		int r = storage_bulk_buffer(us, us->recv_bulk_pipe, buf, csw_length, &actual);
		// Two recoveries: an empty packet ahead of the status is read past, and a stall, whose
		// halt classification has cleared, earns one more read.
		if (r == xfer_short && actual == 0)
			r = storage_bulk_buffer(us, us->recv_bulk_pipe, buf, csw_length, &actual);
		if (r == xfer_stalled)
			r = storage_bulk_buffer(us, us->recv_bulk_pipe, buf, csw_length, &actual);
		if (r != xfer_good)
			return transport_error;
	}

	u32 signature = get_le32(buf);
	u32 residue = get_le32(buf + 8);
	u8 status = buf[12];
	// A different tag means the status belongs to another command, and only 0, 1 and 2 are defined
	// status values.
	if ((memcmp(buf + 4, &us->tag, 4) && !(us->quirk_flags & STORAGE_QUIRK_BULK_IGNORE_TAG)) ||
	    status > 2)
		return transport_error;
	// The first signature seen is remembered and later ones must equal it, so a device with an
	// unusual but constant signature still works.
	if (!us->bcs_signature)
		us->bcs_signature = signature;
	else if (signature != us->bcs_signature)
		return transport_error;
	if (residue && !(us->quirk_flags & STORAGE_QUIRK_IGNORE_RESIDUE)) {
		// The full 36 bytes of INQUIRY or 8 bytes of READ CAPACITY arrived, yet the device claims
		// a residue. Its residues are ignored from then on.
		if (status == 0 && cmd->resid_len == 0 &&
		    ((cmd->cmnd[0] == 0x12 && length == 36) ||
		     (cmd->cmnd[0] == 0x25 && length == 8))) {
			us->quirk_flags |= STORAGE_QUIRK_IGNORE_RESIDUE;
		} else {
			// The claim is capped at the transfer length and can only raise the residue. With 4096
			// bytes asked and received, a claim of 512 gives 512 and one of 8192 gives 4096.
			unsigned r = residue < length ? residue : length;
			if (r > cmd->resid_len)
				cmd->resid_len = r;
		}
	}
	switch (status) {
	case 0:
		if (fake_sense) {
			memcpy(cmd->sense_buffer, storage_invalid_cdb_sense,
			       sizeof(storage_invalid_cdb_sense));
			// Tells the caller that sense data is already in place and must not be requested.
			return transport_no_sense;
		}
		return transport_good;
	case 1:
		return transport_failed;
	default:
		return transport_error;
	}
}

// Sends the command block as the data of a class control request, then the bulk data, then for CBI
// only a two-byte interrupt status. A stall in the first two stages is how the device rejects a
// command, so it leads to sense, not to a reset.
int storage_cb_transport(scsi_command *cmd, usb_storage_device *us)
{
	unsigned length = cmd->sdb.length;
	bool in = cmd->sc_data_direction == DMA_FROM_DEVICE;
	memcpy(us->iobuf, cmd->cmnd, cmd->cmd_len);
	int r = control_transfer(us, us->send_ctrl_pipe, 0x00, 0x21, 0, us->ifnum, us->iobuf,
				 cmd->cmd_len);
	if (r == xfer_stalled)
		return transport_failed;
	if (r != xfer_good)
		return transport_error;
	// Stays 0 without a data stage, which tells the failure path that there is no bulk pipe to
	// clear.
	u32 pipe = 0;
	if (length) {
		pipe = in ? us->recv_bulk_pipe : us->send_bulk_pipe;
		r = bulk_command_data(us, pipe, cmd);
		if (r == xfer_stalled)
			return transport_failed;
		if (r == xfer_long || r == xfer_error)
			return transport_error;
	}
	// Plain CB has no status stage; storage_invoke_transport makes up for it by requesting sense
	// after commands that do not read.
	if (us->protocol != USB_PR_CBI)
		return transport_good;

	urb *u = us->current_urb;
	usb_fill_interrupt_urb(u, us->pusb_dev, us->recv_intr_pipe, us->iobuf, 2, urb_done, nullptr,
			       us->ep_interval);
	u->setup = nullptr;
	int status = send_urb(us, 0);
	r = storage_classify_result(us, us->recv_intr_pipe, 2, status, u->actual_length);
	if (r != xfer_good)
		return transport_error;
	bool failed;
	// For UFI the two bytes are sense codes, not a status. REQUEST SENSE and INQUIRY leave the old
	// codes in place, so their value says nothing about these two commands.
	if (us->subclass == USB_SC_UFI) {
		if (cmd->cmnd[0] == 0x03 || cmd->cmnd[0] == 0x12)
			return transport_good;
		failed = us->iobuf[0] != 0;
	} else {
		// Otherwise a nonzero first byte is a failure, and with a zero one the low four bits of
		// the second decide: 0 good, 1 failed, others a broken transport.
		if (us->iobuf[0])
			failed = true;
		else
			switch (us->iobuf[1] & 0x0f) {
			case 0:
				return transport_good;
			case 1:
				failed = true;
				break;
			default:
				return transport_error;
			}
	}
	if (!failed)
		return transport_good;
	if (pipe)
		(void)storage_clear_halt(us, pipe);
	return transport_failed;
}

/* Sleeps up to timeout jiffies, interruptibly, or until a disconnect wakes it. */
static void wait_for_disconnect(usb_storage_device *us, unsigned long timeout)
{
	unsigned long end = jiffies + timeout;
	wait_entry w;
	init_wait_entry(&w, 0);
	for (;;) {
		// The thread is queued before the flag is tested, so a wake-up between the test and the
		// sleep is not lost. A nonzero return means a signal is pending.
		if (prepare_to_wait_event(&us->delay_wait, &w, TASK_INTERRUPTIBLE))
			break;
		if (storage_bit(us, us_disconnecting) || time_after_eq(jiffies, end))
			break;
		(void)schedule_timeout(long(end - jiffies));
	}
	finish_wait(&us->delay_wait, &w);
}

/* Sends a class reset and waits for the device to settle, then clears both halts. */
static int reset_common(usb_storage_device *us, u8 request, u8 type, u16 value, u16 index,
			void *data, u16 size)
{
	if (storage_bit(us, us_disconnecting))
		return -EIO;
	int result = storage_control_message(us, us->send_ctrl_pipe, request, type, value, index,
					     data, size, 5000);
	if (result < 0)
		return result;
	wait_for_disconnect(us, __msecs_to_jiffies(6000));
	if (storage_bit(us, us_disconnecting))
		return -EIO;
	// Both pipes are cleared even if the first attempt fails; the IN error is reported in
	// preference.
	int in = storage_clear_halt(us, us->recv_bulk_pipe);
	int out = storage_clear_halt(us, us->send_bulk_pipe);
	return in < 0 ? in : out;
}

int storage_bulk_reset(usb_storage_device *us)
{
	return reset_common(us, 0xff, 0x21, 0, us->ifnum, nullptr, 0);
}

int storage_cb_reset(usb_storage_device *us)
{
	// Builds a 12-byte command, 1d 04 followed by ff bytes, and sends it over the control pipe
	// like any other CB command.
	memset(us->iobuf, 0xff, 12);
	us->iobuf[0] = 0x1d;
	us->iobuf[1] = 0x04;
	return reset_common(us, 0x00, 0x21, 0, us->ifnum, us->iobuf, 12);
}

// The answer is the highest LUN number, not a count, so 0 means one unit. A stall, an error or an
// empty reply also gives 0.
int storage_get_max_lun(usb_storage_device *us)
{
	us->iobuf[0] = 0;
	int result = storage_control_message(us, us->recv_ctrl_pipe, 0xfe, 0xa1, 0, us->ifnum,
					     us->iobuf, 1, 10000);
	if (result > 0) {
		// The LUN field has four bits, so larger answers cannot be real.
		if (us->iobuf[0] < 16)
			return us->iobuf[0];
		dev_info(&us->pusb_intf->dev, "Max LUN %d is not valid, using 0 instead",
			 us->iobuf[0]);
	}
	return 0;
}

// Any negative return makes recover fall back to the class reset, including the refusal for
// devices that must not be reset.
int storage_port_reset(usb_storage_device *us)
{
	if (us->pusb_dev->quirks & USB_QK_NO_RESET)
		return -EPERM;
	int result = usb_lock_device_for_reset(us->pusb_dev, us->pusb_intf);
	if (result < 0)
		return result;
	// Tested under the device lock, after a wait during which the device may have gone away.
	if (storage_bit(us, us_disconnecting))
		result = -EIO;
	else
		result = usb_reset_device(us->pusb_dev);
	device_unlock(&us->pusb_dev->dev);
	return result;
}

/* The last-sector rule: a device that keeps failing its last sector gets a definite error. */
static void last_sector_check(usb_storage_device *us, scsi_command *cmd)
{
	if (!us->use_last_sector_hacks)
		return;
	u8 op = cmd->cmnd[0];
	if (op == 0x28 || op == 0x2a) {
		u32 lba = u32(cmd->cmnd[2]) << 24 | u32(cmd->cmnd[3]) << 16 |
			  u32(cmd->cmnd[4]) << 8 | cmd->cmnd[5];
		request_queue *q = cmd->device->request_queue;
		u64 capacity = q && q->disk ? get_capacity(q->disk) : 0;
		// Applies only to a transfer that starts at the last sector, such as block 999 of 1000. An
		// unknown capacity is 0 and skips the rule.
		if (capacity && capacity < (1ull << 32) && u64(lba) + 1 == capacity) {
			if (cmd->result == SAM_STAT_GOOD && cmd->resid_len == 0) {
				// One complete success shows that the device can handle its last sector, so the
				// rule is switched off for good.
				us->use_last_sector_hacks = 0;
			} else if (++us->last_sector_retries < 3) {
				// The first two failures keep their result and the count; the third is replaced by
				// a medium error, so that retrying ends.
				return;
			} else {
				cmd->result = SAM_STAT_CHECK_CONDITION;
				memcpy(cmd->sense_buffer, storage_record_not_found_sense,
				       sizeof(storage_record_not_found_sense));
			}
		}
	}
	// TEST UNIT READY keeps the count, so one sent between two attempts does not start it again.
	if (op != 0x00)
		us->last_sector_retries = 0;
}

/* Marks target 0 (every target of a multi-target bridge) as reset; host lock held. */
void storage_report_device_reset(usb_storage_device *us)
{
	scsi_host *host = storage_to_host(us);
	unsigned targets = (us->quirk_flags & STORAGE_QUIRK_SCM_MULT_TARG) ? host->max_id : 1;
	scsi_device *dev;
	list_for_each_entry(dev, &host->devices,
			    siblings) if (dev->channel == 0 && dev->id < targets) dev->bits |=
	    sdev_bit_was_reset | sdev_bit_expecting_ua;
}

/* Recovery after a broken transport: the port reset, else the class reset. Called
 * with command_mutex held; it drops it around the port reset, whose pre-reset hook
 * takes it. */
static void recover(usb_storage_device *us, scsi_command *cmd) NO_THREAD_SAFETY_ANALYSIS
{
	scsi_host *host = storage_to_host(us);
	unsigned long flags;
	// Both bits change under the host lock. us_aborting must be cleared, or send_urb would refuse
	// the requests of the reset itself.
	spin_lock_irqsave(host->host_lock, flags);
	storage_bit_set(us, us_resetting);
	storage_bit_clear(us, us_aborting);
	spin_unlock_irqrestore(host->host_lock, flags);
	mutex_unlock(&us->command_mutex);
	int result = storage_port_reset(us);
	mutex_lock(&us->command_mutex);
	if (result < 0) {
		spin_lock_irqsave(host->host_lock, flags);
		storage_report_device_reset(us);
		spin_unlock_irqrestore(host->host_lock, flags);
		(void)us->transport_reset(us);
	}
	storage_bit_clear(us, us_resetting);
	// Runs after the reset so that a broken transfer also counts as a failed try. It reads
	// cmd->result, which callers must set before recover.
	last_sector_check(us, cmd);
}

void storage_invoke_transport(scsi_command *cmd, usb_storage_device *us)
{
	cmd->resid_len = 0;
	int result = us->transport(cmd, us);
	// The timeout is examined before the transport's result, because a cancelled transfer can
	// report almost anything.
	if (storage_bit(us, us_timed_out)) {
		cmd->result = hs_abort << 16;
		recover(us, cmd);
		return;
	}
	if (result == transport_error) {
		cmd->result = hs_error << 16;
		recover(us, cmd);
		return;
	}
	if (result == transport_no_sense) {
		cmd->result = SAM_STAT_CHECK_CONDITION;
		last_sector_check(us, cmd);
		return;
	}
	cmd->result = SAM_STAT_GOOD;

	// Sense is fetched when a command failed, and also when the transport has no status to show
	// failure: CB commands that do not read, and SYNCHRONIZE CACHE on devices with the quirk.
	bool need_sense =
	    ((us->protocol == USB_PR_CB || us->protocol == 0xf0) &&
	     cmd->sc_data_direction != DMA_FROM_DEVICE) ||
	    ((us->quirk_flags & STORAGE_QUIRK_SENSE_AFTER_SYNC) && cmd->cmnd[0] == 0x35) ||
	    result == transport_failed;
	// An ATA pass-through command that succeeded without asking for a sense reply marks the device
	// as able to return long sense.
	if ((cmd->cmnd[0] == 0xa1 || cmd->cmnd[0] == 0x85) && result == transport_good &&
	    !(us->quirk_flags & (STORAGE_QUIRK_SANE_SENSE | STORAGE_QUIRK_BAD_SENSE)) &&
	    !(cmd->cmnd[2] & 0x20))
		us->quirk_flags |= STORAGE_QUIRK_SANE_SENSE;

	if (need_sense) {
		unsigned sense_size =
		    (us->quirk_flags & STORAGE_QUIRK_SANE_SENSE) ? SCSI_SENSE_BUFFERSIZE : 18;
		int result2;
		// Runs at most twice: a long request that fails is repeated with 18 bytes, and a request
		// of 18 is not repeated.
		for (;;) {
			/* The command turned into REQUEST SENSE, then restored. */
			u8 saved_cdb[SCSI_MAX_CDB];
			memcpy(saved_cdb, cmd->cmnd, sizeof(saved_cdb));
			u16 saved_len = cmd->cmd_len;
			u8 saved_dir = cmd->sc_data_direction;
			scsi_data_buffer saved_sdb = cmd->sdb;
			unsigned saved_resid = cmd->resid_len;
			scatterlist sg;
			sg_init_one(&sg, cmd->sense_buffer, sense_size);
			memset(cmd->cmnd, 0, sizeof(cmd->cmnd));
			cmd->cmnd[0] = 0x03;
			cmd->cmnd[4] = u8(sense_size);
			cmd->cmd_len = (us->subclass == USB_SC_RBC || us->subclass == USB_SC_SCSI ||
					us->subclass == 0xf1)
					   ? 6
					   : 12;
			cmd->sc_data_direction = DMA_FROM_DEVICE;
			cmd->sdb.table = &sg;
			cmd->sdb.nents = 1;
			cmd->sdb.orig_nents = 1;
			cmd->sdb.length = sense_size;
			cmd->resid_len = 0;
			result2 = us->transport(cmd, us);
			memcpy(cmd->cmnd, saved_cdb, sizeof(saved_cdb));
			cmd->cmd_len = saved_len;
			cmd->sc_data_direction = saved_dir;
			cmd->sdb = saved_sdb;
			cmd->resid_len = saved_resid;

			if (storage_bit(us, us_timed_out)) {
				cmd->result = hs_abort << 16;
				// The longer request is blamed for the hang. BAD_SENSE then keeps the code from
				// turning long sense on again.
				if (sense_size != 18) {
					us->quirk_flags &= ~STORAGE_QUIRK_SANE_SENSE;
					us->quirk_flags |= STORAGE_QUIRK_BAD_SENSE;
				}
				recover(us, cmd);
				return;
			}
			if (result2 == transport_failed && sense_size != 18) {
				us->quirk_flags &= ~STORAGE_QUIRK_SANE_SENSE;
				us->quirk_flags |= STORAGE_QUIRK_BAD_SENSE;
				sense_size = 18;
				continue;
			}
			break;
		}
		if (result2 != transport_good) {
			cmd->result = hs_error << 16;
			// A reset would hit the other targets behind the bridge too, so only this command
			// fails.
			if (us->quirk_flags & STORAGE_QUIRK_SCM_MULT_TARG)
				return;
			recover(us, cmd);
			return;
		}
		u8 *sense = cmd->sense_buffer;
		// An additional length above 10 means the device has more than the 18 bytes fetched. Later
		// requests ask for the full buffer; this reply is cut to 10 so that its length agrees with
		// what arrived.
		if (sense[7] > 10 &&
		    !(us->quirk_flags & (STORAGE_QUIRK_SANE_SENSE | STORAGE_QUIRK_BAD_SENSE)) &&
		    (sense[0] & 0x7c) == 0x70) {
			us->quirk_flags |= STORAGE_QUIRK_SANE_SENSE;
			sense[7] = 10;
		}
		scsi_sense_summary s;
		(void)scsi_normalize_sense(sense, SCSI_SENSE_BUFFERSIZE, &s);
		cmd->result = SAM_STAT_CHECK_CONDITION;
		const u8 *stream = scsi_sense_descriptor_find(sense, SCSI_SENSE_BUFFERSIZE, 4);
		// Keeps the filemark and incorrect-length bits, which carry meaning even when the sense
		// key is zero.
		u8 fm_ili = (stream ? stream[3] : sense[2]) & 0xa0;
		// Empty sense after a good transfer means success. After a failed one it explains nothing,
		// so a hardware error is reported, except for ATA pass-through, which keeps CHECK
		// CONDITION.
		if (!s.sense_key && !s.asc && !s.ascq && !fm_ili) {
			if (result == transport_good) {
				cmd->result = SAM_STAT_GOOD;
				sense[0] = 0;
			} else if (cmd->cmnd[0] != 0xa1 && cmd->cmnd[0] != 0x85) {
				cmd->result = hs_error << 16;
				// Descriptor-format sense (0x72, 0x73) holds its key in byte 1, fixed format in
				// byte 2.
				if ((s.response_code & 0x72) == 0x72)
					sense[1] = SK_HARDWARE_ERROR;
				else
					sense[2] = SK_HARDWARE_ERROR;
			}
		}
	}

	if ((us->quirk_flags & STORAGE_QUIRK_INITIAL_READ10) && cmd->cmnd[0] == 0x28) {
		if (cmd->result == SAM_STAT_GOOD)
			storage_bit_set(us, us_read10_worked);
		else if (storage_bit_test_clear(us, us_read10_worked))
			storage_bit_set(us, us_redo_read10);
		if (storage_bit_test_clear(us, us_redo_read10)) {
			cmd->result = hs_imm_retry << 16;
			cmd->sense_buffer[0] = 0;
		}
	}
	// Catches a transfer that looks good but moved less than the minimum the command demands:
	// length 4096 with residue 3584 is 512 bytes, too few for an underflow of 4096.
	if ((cmd->result == SAM_STAT_GOOD || cmd->sense_buffer[2] == 0) &&
	    cmd->sdb.length - cmd->resid_len < cmd->underflow)
		cmd->result = hs_error << 16;
	last_sector_check(us, cmd);
}

} // extern "C"
