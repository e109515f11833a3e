/*
 * The verdict on a finished command: the disposition by host status and
 * SCSI status, the sense check with its unit-attention messages and the
 * retry rules. Recovery by the error-handler thread is not part of this
 * file.
 */
#include <norva/blk_mq.h>
#include <norva/printk.h>
#include <norva/scsi.h>
#include <norva/scsi_driver.h>

#include "scsi_internal.h"

namespace
{

// A nonzero mask result converts to true, so a flag argument holding several bits would match when
// one of them is set.
bool fast_fail(const scsi_command *cmd, u32 flag)
{
	return scsi_command_to_rq(const_cast<scsi_command *>(cmd))->op_flags & flag;
}

// Counts a retry and decides between another try and finishing the command with its error. With
// allowed at 3, retries goes to 1, 2 and 3 and each may go again; the fourth call finds 4 and
// returns disp_success. An allowed of -1 skips the count altogether. The count goes up even when
// scsi_command_no_retry then forbids the retry.
int maybe_retry(scsi_command *cmd)
{
	if ((cmd->allowed == -1 || ++cmd->retries <= cmd->allowed) && !scsi_command_no_retry(cmd))
		return disp_retry;
	return disp_success;
}

void set_ml_byte(scsi_command *cmd, u8 ml)
{
	// Replaces bits 8 to 15 and keeps the status and host bytes: a result of 0x02 with ml 0x01
	// becomes 0x0102. The unsigned casts keep the masking clear of the sign bit.
	cmd->result = int((unsigned(cmd->result) & 0xffff00ffu) | (unsigned(ml) << 8));
}

// Logs the condition and marks the matching event for the device's work. Exact asc/ascq pairs must
// be tested before the branch for the bare asc: 3f/03 has its own event, while 3f/01 falls to the
// general 3f branch, which prints and leaves event at 0, so nothing is marked.
void report_unit_attention(scsi_command *cmd, const scsi_sense_summary *s)
{
	scsi_device *dev = cmd->device;
	int event = 0;
	if (s->asc == 0x3f && s->ascq == 0x03) {
		sdev_printk(KERN_WARNING, dev, "Inquiry data has changed");
		event = evt_inquiry_change_reported;
	} else if (s->asc == 0x3f && s->ascq == 0x0e) {
		// Remembered on the target, since the change concerns its other units too.
		// scsi_sense_check reads this flag to retry, and a good REPORT LUNS clears it in
		// scsi_disposition_decide.
		if (dev->sdev_target)
			dev->sdev_target->flags |= 0x02;
		sdev_printk(
		    KERN_WARNING, dev,
		    "LUN assignments on this target have changed. The Norva SCSI layer does "
		    "not automatically remap LUN assignments.\n");
		event = evt_lun_change_reported;
	} else if (s->asc == 0x3f) {
		sdev_printk(
		    KERN_WARNING, dev,
		    "Operating parameters on this target have changed. The Norva SCSI layer "
		    "does not automatically adjust these parameters.\n");
	} else if (s->asc == 0x38 && s->ascq == 0x07) {
		sdev_printk(KERN_WARNING, dev,
			    "Warning! Received an indication that the LUN reached a thin "
			    "provisioning soft threshold.\n");
		event = evt_soft_threshold_reached;
	} else if (s->asc == 0x29) {
		if (!(dev->bits & sdev_bit_silence_suspend))
			sdev_printk(KERN_WARNING, dev, "Power-on or device reset occurred\n");
		event = evt_power_on_reset_occurred;
	} else if (s->asc == 0x2a && s->ascq == 0x01) {
		sdev_printk(KERN_WARNING, dev, "Mode parameters changed");
		event = evt_mode_parameter_change_reported;
	} else if (s->asc == 0x2a && s->ascq == 0x06) {
		sdev_printk(KERN_WARNING, dev, "Asymmetric access state changed");
		event = evt_alua_state_change_reported;
	} else if (s->asc == 0x2a && s->ascq == 0x09) {
		sdev_printk(KERN_WARNING, dev, "Capacity data has changed");
		event = evt_capacity_change_reported;
	} else if (s->asc == 0x2a) {
		sdev_printk(KERN_WARNING, dev, "Parameters changed");
	}
	if (event)
		scsi_device_event_pending(dev, event);
}

} // namespace

extern "C" {

// True means the command must end with its error instead of going out again. The host byte picks
// which fail-fast flag counts; the SCSI status matters only where the switch breaks out.
bool scsi_command_no_retry(scsi_command *cmd)
{
	switch (scsi_host_byte(cmd->result)) {
	case hs_ok:
		break;
	// A timed-out command brought back no status, so the check-condition test below would wrongly
	// allow the retry; jump past it.
	case hs_time_out:
		goto check_type;
	case hs_bus_busy:
		return fast_fail(cmd, IOF_FAILFAST_TRANSPORT);
	case hs_parity:
		return fast_fail(cmd, IOF_FAILFAST_DEVICE);
	case hs_error:
		if (scsi_status_byte(cmd->result) == SAM_STAT_RESERVATION_CONFLICT)
			return false;
		[[fallthrough]];
	case hs_soft_error:
		return fast_fail(cmd, IOF_FAILFAST_DRIVER);
	default:
		break;
	}
	// A command past its duration limit is late already, so another try is pointless.
	if (scsi_ml_byte(cmd->result) == ml_duration_limit)
		return true;
	if (!scsi_status_is_check_condition(cmd->result))
		return false;
check_type:
	return fast_fail(cmd, IOF_FAILFAST_DEVICE) ||
	       blk_rq_is_passthrough(scsi_command_to_rq(cmd));
}

// Turns sense data into a disposition and may set the ml byte to tell upper layers why the command
// failed. disp_success here means finished, not error-free; disp_retry still has to pass
// maybe_retry in the caller. Without valid sense the answer is disp_failed.
int scsi_sense_check(scsi_command *cmd)
{
	scsi_device *dev = cmd->device;
	scsi_sense_summary s;
	if (!scsi_normalize_sense(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, &s))
		return disp_failed;
	const u8 *sb = cmd->sense_buffer;
	if (s.sense_key == SK_UNIT_ATTENTION)
		report_unit_attention(cmd, &s);
	// Deferred sense describes an earlier command, so it says nothing about this one, which is
	// tried again. Unit attentions were reported just above, so a deferred one is still logged.
	if (scsi_sense_is_deferred(&s))
		return disp_retry;
	// TEST UNIT READY is sent to learn the sense, so its submitter gets it unjudged. Recovery's
	// own tests go on to the rules below.
	if (cmd->cmnd[0] == 0x00 && cmd->submitter != submitted_by_eh)
		return disp_success;
	// Filemark, end-of-medium and incorrect-length bits of fixed-format sense are results for the
	// submitter, not reasons to retry.
	if (s.response_code == 0x70 && (sb[2] & 0xe0))
		return disp_success;
	// The same three bits in descriptor format, looked for only when the first descriptor, at byte
	// 8, is the stream-commands one (type 04).
	if (s.response_code >= 0x72 && s.additional_length > 3 && sb[8] == 0x04 && (sb[11] & 0xe0))
		return disp_success;
	switch (s.sense_key) {
	case SK_NO_SENSE:
	case SK_RECOVERED_ERROR:
	case 0x9:
	case 0xc:
		return disp_success;
	case SK_NOT_READY:
	case SK_UNIT_ATTENTION:
		// One unit attention is expected after a reset and is used up by this retry. 28/00, a
		// possible medium change, does not use it up and is passed on.
		if ((dev->bits & sdev_bit_expecting_ua) && !(s.asc == 0x28 && s.ascq == 0)) {
			dev->bits &= ~sdev_bit_expecting_ua;
			return disp_retry;
		}
		// For a 3f/0e unit attention the flag was set by report_unit_attention earlier in this
		// same call, so the command is retried whenever the device has a target.
		if (dev->sdev_target && (dev->sdev_target->flags & 0x02) && s.asc == 0x3f &&
		    s.ascq == 0x0e)
			return disp_retry;
		// Becoming ready (04/01) and changing access state (04/0a) pass by themselves.
		if (s.asc == 0x04 && (s.ascq == 0x01 || s.ascq == 0x0a))
			return disp_retry;
		// 04/02 means the unit waits for a start command; failing the command hands it to
		// recovery, which can send START STOP UNIT.
		if ((dev->bits & sdev_bit_allow_restart) && s.asc == 0x04 && s.ascq == 0x02)
			return disp_failed;
		return disp_success;
	case SK_MEDIUM_ERROR:
		// Unreadable or missing data on the medium will not improve with a retry; other medium
		// errors get one.
		if (s.asc == 0x11 || s.asc == 0x13 || s.asc == 0x14) {
			set_ml_byte(cmd, ml_medium_error);
			return disp_success;
		}
		return disp_retry;
	case SK_HARDWARE_ERROR:
		// A requeue bypasses maybe_retry, so it does not use up the command's allowed retries.
		if (dev->bits & sdev_bit_retry_hwerror)
			return disp_requeue;
		set_ml_byte(cmd, ml_target_failure);
		[[fallthrough]];
	case SK_ILLEGAL_REQUEST:
		if (s.asc == 0x20 || s.asc == 0x21 || s.asc == 0x22 || s.asc == 0x24 ||
		    s.asc == 0x26 || s.asc == 0x27)
			set_ml_byte(cmd, ml_target_failure);
		return disp_success;
	case SK_DATA_PROTECT:
		// 27/07 reports that a thin-provisioned unit ran out of space, which is kept apart from
		// ordinary write protection.
		set_ml_byte(cmd, s.asc == 0x27 && s.ascq == 0x07 ? ml_nospc : ml_target_failure);
		return disp_success;
	case SK_BLANK_CHECK:
	case SK_COPY_ABORTED:
	case SK_VOLUME_OVERFLOW:
	case SK_MISCOMPARE:
		set_ml_byte(cmd, ml_target_failure);
		return disp_success;
	case SK_ABORTED_COMMAND:
		if (s.asc == 0x10)
			return disp_success;
		// 2e/01 to 2e/03 report a command time limit that ran out. The ml byte makes
		// scsi_command_no_retry refuse, and the request is marked to fail fast and quietly.
		if (s.asc == 0x2e && s.ascq >= 1 && s.ascq <= 3) {
			set_ml_byte(cmd, ml_duration_limit);
			scsi_command_to_rq(cmd)->op_flags |= IOF_FAILFAST_DEVICE;
			scsi_command_to_rq(cmd)->flags |= RF_QUIET;
			return disp_success;
		}
		if (s.asc == 0x44 && (dev->sdev_bflags & devinfo_flag::RETRY_ITF))
			return disp_requeue;
		if (s.asc == 0xc1 && s.ascq == 0x01 &&
		    (dev->sdev_bflags & devinfo_flag::RETRY_ASC_C1))
			return disp_requeue;
		return disp_retry;
	// This key can come with GOOD status, which is why scsi_disposition_decide checks sense there
	// too. 55/0a is treated as an expired duration limit.
	case SK_COMPLETED:
		if (s.asc == 0x55 && s.ascq == 0x0a) {
			set_ml_byte(cmd, ml_duration_limit);
			scsi_command_to_rq(cmd)->op_flags |= IOF_FAILFAST_DEVICE;
			scsi_command_to_rq(cmd)->flags |= RF_QUIET;
		}
		return disp_success;
	default:
		return disp_success;
	}
}

// Judges the host byte first, because the SCSI status means something only if the transport
// delivered it. Retries that count go through maybe_retry; disp_requeue and hs_imm_retry leave the
// count alone.
int scsi_disposition_decide(scsi_command *cmd)
{
	if (!scsi_device_not_offline(cmd->device))
		return disp_success;
	switch (scsi_host_byte(cmd->result)) {
	case hs_ok:
		break;
	case hs_no_connect:
	case hs_bad_target:
	case hs_reset:
	case hs_transport_failfast:
	case hs_transport_marginal:
	case hs_abort:
		return disp_success;
	case hs_time_out:
		// Timed-out TEST UNIT READY and INQUIRY commands end here without recovery.
		return cmd->cmnd[0] == 0x00 || cmd->cmnd[0] == 0x12 ? disp_success : disp_failed;
	case hs_passthrough:
		// Cleared so that the submitter sees hs_ok and reads the status itself.
		cmd->result = scsi_set_host_byte(cmd->result, hs_ok);
		return disp_success;
	case hs_bus_busy:
	case hs_parity:
	case hs_soft_error:
	case hs_transport_disrupted:
		return maybe_retry(cmd);
	case hs_error:
		// The conflict is a real answer from the device, so the status switch below handles it.
		if (scsi_status_byte(cmd->result) == SAM_STAT_RESERVATION_CONFLICT)
			break;
		return maybe_retry(cmd);
	case hs_imm_retry:
		return disp_retry;
	case hs_requeue:
		return disp_requeue;
	default:
		return disp_failed;
	}
	switch (scsi_status_byte(cmd->result)) {
	case SAM_STAT_GOOD: {
		if (cmd->cmnd[0] == 0xa0 && cmd->device->sdev_target)
			cmd->device->sdev_target->flags &= ~0x02;
		/* Most good commands carry no sense: its response code says so at once. */
		scsi_sense_summary s;
		if ((cmd->sense_buffer[0] & 0x70) == 0x70 &&
		    scsi_normalize_sense(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, &s))
			(void)scsi_sense_check(cmd);
		scsi_device_ramp_up(cmd->device);
		return disp_success;
	}
	case SAM_STAT_CONDITION_MET:
	case SAM_STAT_INTERMEDIATE:
	case SAM_STAT_INTERMEDIATE_CONDITION_MET:
	case SAM_STAT_COMMAND_TERMINATED:
	case SAM_STAT_ACA_ACTIVE:
		return disp_success;
	case SAM_STAT_CHECK_CONDITION: {
		int disp = scsi_sense_check(cmd);
		// Only a retry is counted; a failed, requeued or finished verdict passes unchanged.
		return disp == disp_retry ? maybe_retry(cmd) : disp;
	}
	case SAM_STAT_BUSY:
		return disp_requeue;
	case SAM_STAT_TASK_SET_FULL:
		scsi_device_handle_queue_full(cmd->device);
		return disp_requeue;
	case SAM_STAT_RESERVATION_CONFLICT:
		sdev_printk(KERN_INFO, cmd->device, "reservation conflict\n");
		// The ml byte lets upper layers tell a conflict from other errors; the command ends
		// without a retry.
		set_ml_byte(cmd, ml_resv_conflict);
		return disp_success;
	case SAM_STAT_TASK_ABORTED:
		return maybe_retry(cmd);
	default:
		return disp_failed;
	}
}

} // extern "C"
