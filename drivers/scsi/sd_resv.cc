/*
 * The disk driver's persistent reservations: PERSISTENT RESERVE OUT for
 * register, reserve, release, preempt and clear, PERSISTENT RESERVE IN for
 * the registered keys and the held reservation. A positive command result
 * becomes a reservation status the caller can act on.
 */
#include <norva/blk_types.h>
#include <norva/byteorder.h>
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/printk.h>
#include <norva/scsi.h>
#include <norva/sd.h>
#include <norva/slab.h>
#include <norva/string.h>

#include "sd_internal.h"

namespace
{

// Builds SCSI persistent reservation commands for the block layer's reservation calls and
// translates their outcome. Modifying calls go through pr_out, which fills a 24-byte parameter
// list, and queries go through pr_in; both end in pr_command, which adds retries and logging.
// Callers see 0 for success, a negative errno, or a positive reservation status. Keys and lengths
// travel big-endian, and reservation types are converted between block layer and SCSI numbering.
constexpr u8 pr_in_opcode = 0x5e;
constexpr u8 pr_out_opcode = 0x5f;
constexpr unsigned pr_out_params = 24;

scsi_disk *sd_of_bdev(blk_device *bdev)
{
	return static_cast<scsi_disk *>(bdev->disk->private_data);
}

/* Sends one reservation command; a unit attention of any kind is retried up to 5 times. */
int pr_command(scsi_disk *sd, const u8 *cdb, u32 op, void *data, unsigned len)
{
	scsi_device *dev = sd->device;
	scsi_failure_rule rules[] = {
	    {SAM_STAT_CHECK_CONDITION, SK_UNIT_ATTENTION, 0, SCMD_FAILURE_ASC_ANY,
	     SCMD_FAILURE_ASCQ_ANY, 5, 0},
	    {},
	};
	scsi_failure_table failures = {0, 0, rules};
	scsi_sense_summary s = {};
	scsi_exec_options args = {.sshdr = &s, .failures = &failures};
	int result = scsi_execute_cmd(dev, cdb, op, data, len, 30 * HZ, sd->max_retries, &args);
	if (scsi_status_is_check_condition(result) && scsi_sense_valid(&s)) {
		sdev_prefix_printk(KERN_INFO, dev, sd->disk_name, "PR command failed: %d\n",
				   result);
		sd_sense_print(sd, &s);
	}
	// Success and submission errors pass through unchanged; only a positive SCSI result holds host
	// and status bytes to translate.
	if (result <= 0)
		return result;
	return sd_resv_status_from_result(result, &s);
}

// The service action goes in byte 1 and the type in the low half of byte 2, leaving the scope at
// zero, which means the whole logical unit. The parameter list is allocated and freed here,
// whatever the outcome.
int pr_out(blk_device *bdev, u64 key, u64 action_key, u8 action, u8 type, bool aptpl)
{
	u8 cdb[16] = {pr_out_opcode, action, type};
	put_unaligned_be32(pr_out_params, cdb + 5);
	u8 *params = static_cast<u8 *>(kzalloc(pr_out_params, GFP_KERNEL));
	if (!params)
		return -ENOMEM;
	put_unaligned_be64(key, params);
	put_unaligned_be64(action_key, params + 8);
	// Asks the device to keep registrations across a power loss.
	params[20] = aptpl ? 0x01 : 0;
	int err = pr_command(sd_of_bdev(bdev), cdb, IO_OP_DRV_OUT, params, pr_out_params);
	kfree(params);
	return err;
}

int pr_in(blk_device *bdev, u8 action, u8 *data, unsigned len)
{
	u8 cdb[10] = {pr_in_opcode, action};
	// The length field has 16 bits, so callers must keep len below 65536.
	put_unaligned_be16(u16(len), cdb + 7);
	return pr_command(sd_of_bdev(bdev), cdb, IO_OP_DRV_IN, data, len);
}

} // namespace

extern "C" {

int sd_resv_status_from_result(int result, const scsi_sense_summary *s)
{
	// The host byte is examined first, because without a working transport the status byte says
	// nothing about the reservation. Congested or disrupted paths suggest another path, while a
	// missing connection and a fast failure each have their own status.
	switch (scsi_host_byte(result)) {
	case hs_transport_marginal:
	case hs_bus_busy:
	case hs_transport_disrupted:
		return pr_status_retry_other_path;
	case hs_no_connect:
		return pr_status_path_failed;
	case hs_transport_failfast:
		return pr_status_path_failed_fast;
	default:
		break;
	}
	u8 status = scsi_status_byte(result);
	if (status == SAM_STAT_RESERVATION_CONFLICT)
		return pr_status_reservation_conflict;
	// Codes 0x24 and 0x26 reject a field of the command or of its parameter list, so the request
	// itself was invalid and -EINVAL is returned instead of an I/O status.
	if (status == SAM_STAT_CHECK_CONDITION && scsi_sense_valid(s) &&
	    s->sense_key == SK_ILLEGAL_REQUEST && (s->asc == 0x24 || s->asc == 0x26))
		return -EINVAL;
	return pr_status_io_error;
}

int sd_resv_register(blk_device *bdev, u64 old_key, u64 new_key, u32 flags)
{
	if (flags & ~pr_flag_ignore_key)
		return -EOPNOTSUPP;
	// Action 0x06 registers the new key whatever key is registered now; 0x00 requires old_key to
	// match.
	return pr_out(bdev, old_key, new_key, (flags & pr_flag_ignore_key) ? 0x06 : 0x00, 0, true);
}

int sd_resv_reserve(blk_device *bdev, u64 key, u32 type, u32 flags)
{
	if (flags)
		return -EOPNOTSUPP;
	return pr_out(bdev, key, 0, 0x01, block_reservation_type_to_scsi(u8(type)), false);
}

int sd_resv_release(blk_device *bdev, u64 key, u32 type)
{
	return pr_out(bdev, key, 0, 0x02, block_reservation_type_to_scsi(u8(type)), false);
}

int sd_resv_preempt(blk_device *bdev, u64 old_key, u64 new_key, u32 type, bool abort)
{
	// Action 0x05 also aborts the tasks of the preempted registrants, while 0x04 only takes over.
	return pr_out(bdev, old_key, new_key, abort ? 0x05 : 0x04,
		      block_reservation_type_to_scsi(u8(type)), false);
}

int sd_resv_clear(blk_device *bdev, u64 key)
{
	return pr_out(bdev, key, 0, 0x03, 0, false);
}

/* READ KEYS: the generation and the unit's key count; at most the asked keys are copied. */
int sd_resv_read_keys(blk_device *bdev, pr_key_list *list)
{
	if (list->num_keys > 0x1fffffff)
		return -EINVAL;
	// Eight header bytes plus eight for each key. The total must fit the 16-bit length field: 8190
	// keys need 65528 bytes and pass, 8191 need 65536 and are refused.
	size_t len = size_t(list->num_keys) * 8 + 8;
	if (len >= 65536)
		return -EINVAL;
	u8 *data = static_cast<u8 *>(kzalloc(len, GFP_KERNEL));
	if (!data)
		return -ENOMEM;
	int err = pr_in(bdev, 0x00, data, unsigned(len));
	if (!err) {
		list->generation = get_unaligned_be32(data);
		// The device reports the length of its whole key list in bytes, which may exceed what
		// fitted the buffer. The loop therefore stops at the caller's array size too.
		u32 count = get_unaligned_be32(data + 4) / 8;
		for (u32 i = 0; i < count && i < list->num_keys; i++)
			list->keys[i] = get_unaligned_be64(data + 8 + 8 * i);
		// Holds the full count rather than the number copied. Asking for 2 keys when 5 are
		// registered fills 2 entries and returns 5, so the caller can retry with a larger array.
		list->num_keys = count;
	}
	kfree(data);
	return err;
}

/* READ RESERVATION: nothing held leaves the report as it is. */
int sd_resv_read_holder(blk_device *bdev, pr_held_reservation *rsv)
{
	u8 data[24] = {};
	TRY(pr_in(bdev, 0x01, data, sizeof(data)));
	u32 len = get_unaligned_be32(data + 4);
	if (!len)
		return 0;
	// The type is in byte 21, so at least 14 bytes must follow the 8-byte header.
	if (len < 14) {
		scsi_disk *sd = sd_of_bdev(bdev);
		sdev_prefix_printk(
		    KERN_INFO, sd->device, sd->disk_name,
		    "READ RESERVATION failed due to short return buffer of %d bytes\n", int(len));
		return -EINVAL;
	}
	rsv->generation = get_unaligned_be32(data);
	rsv->key = get_unaligned_be64(data + 8);
	// The low four bits are the type; the upper four hold the scope and are masked off.
	rsv->type = scsi_reservation_type_to_block(data[21] & 0x0f);
	return 0;
}

constinit const pr_operations sd_pr_operations = {
    .pr_register = sd_resv_register,
    .pr_reserve = sd_resv_reserve,
    .pr_release = sd_resv_release,
    .pr_preempt = sd_resv_preempt,
    .pr_clear = sd_resv_clear,
    .pr_read_keys = sd_resv_read_keys,
    .pr_read_reservation = sd_resv_read_holder,
};

} // extern "C"
