/*
 * Device utility commands on top of internal commands: MODE SENSE with
 * its fall-back from the 10-byte to the 6-byte form, MODE SELECT of one
 * page, and TEST UNIT READY with its unit-attention retries.
 */
#include <norva/byteorder.h>
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/scsi.h>
#include <norva/slab.h>
#include <norva/string.h>

extern "C" {

// Builds CDBs and parameter lists for mode pages and readiness checks, runs them through
// scsi_execute_cmd and interprets the outcome. The device's bits are shared state:
// sdev_bit_use_10_for_ms chooses the CDB form for both mode commands and is cleared when a device
// rejects the 10-byte MODE SENSE, so later calls begin with the short form. The header that mode
// sense stores in data is what mode select later uses to build its own.
int scsi_mode_sense(scsi_device *dev, int dbd, int page, int subpage, u8 *buffer, int len,
		    int timeout, int retries, scsi_mode_header_info *data,
		    scsi_sense_summary *sshdr)
{
	scsi_sense_summary local;
	if (!sshdr)
		sshdr = &local;
	scsi_failure_rule rules[] = {
	    {SAM_STAT_CHECK_CONDITION, SK_UNIT_ATTENTION, 0, SCMD_FAILURE_ASC_ANY,
	     SCMD_FAILURE_ASCQ_ANY, s8(retries), 0},
	    {},
	};
	scsi_failure_table failures = {0, 0, rules};
	scsi_exec_options args = {.sshdr = sshdr, .failures = &failures};
	memset(data, 0, sizeof(*data));
	u8 cdb[12];
	for (;;) {
		memset(cdb, 0, sizeof(cdb));
		cdb[1] = u8(dbd & 0x18);
		cdb[2] = u8(page);
		cdb[3] = u8(subpage);
		// The 6-byte CDB has one byte for the length, so more than 255 bytes need the 10-byte form
		// whatever the flag says.
		bool ten = (dev->bits & sdev_bit_use_10_for_ms) || len > 255;
		if (ten) {
			if (len < 8 || len > 65535)
				return -EINVAL;
			cdb[0] = 0x5a;
			put_unaligned_be16(u16(len), cdb + 7);
			data->header_length = 8;
		} else {
			if (len < 4)
				return -EINVAL;
			cdb[0] = 0x1a;
			cdb[4] = u8(len);
			data->header_length = 4;
		}
		memset(buffer, 0, size_t(len));
		// Gives the second round, after a fall-back, its full number of unit-attention retries.
		scsi_failures_reset(&failures);
		int result = scsi_execute_cmd(dev, cdb, IO_OP_DRV_IN, buffer, unsigned(len),
					      unsigned(timeout), retries, &args);
		if (result < 0)
			return result;
		if (!scsi_status_good(result)) {
			// Illegal request with asc 0x20 and ascq 0 means an unknown opcode. Clearing the flag
			// makes ten false in the next round, so the fall-back happens at most once.
			if (scsi_sense_valid(sshdr) && sshdr->sense_key == SK_ILLEGAL_REQUEST &&
			    sshdr->asc == 0x20 && !sshdr->ascq && ten && len <= 255) {
				dev->bits &= ~sdev_bit_use_10_for_ms;
				continue;
			}
			return -EIO;
		}
		if (buffer[0] == 0x86 && buffer[1] == 0x0b && (page == 6 || page == 8)) {
			// Also sets header_length back to 0; the length is then 13 whatever the buffer holds.
			memset(data, 0, sizeof(*data));
			data->length = 13;
			return 0;
		}
		if (ten) {
			// The length field does not count itself, hence + 2 here and + 1 in the short form:
			// 0x0012 gives 20. It is the device's figure and can exceed len.
			data->length = get_unaligned_be16(buffer) + 2;
			data->medium_type = buffer[2];
			data->device_specific = buffer[3];
			data->longlba = buffer[4] & 1;
			data->block_descriptor_length = get_unaligned_be16(buffer + 6);
		} else {
			data->length = buffer[0] + 1;
			data->medium_type = buffer[1];
			data->device_specific = buffer[2];
			data->block_descriptor_length = buffer[3];
		}
		return 0;
	}
}

int scsi_mode_select_page(scsi_device *dev, int pf, int sp, const u8 *page, int len, int timeout,
			  int retries, const scsi_mode_header_info *data, scsi_sense_summary *sshdr)
{
	u8 cdb[10] = {};
	cdb[1] = u8((pf ? 0x10 : 0) | (sp ? 0x01 : 0));
	u8 *list;
	unsigned list_len;
	if (!(dev->bits & sdev_bit_use_10_for_ms) && len + 4 <= 255 &&
	    data->block_descriptor_length < 256) {
		// The 4-byte header has no place for the long LBA flag.
		if (data->longlba)
			return -EINVAL;
		list_len = unsigned(len) + 4;
		list = static_cast<u8 *>(kzalloc(list_len, GFP_KERNEL));
		if (!list)
			return -ENOMEM;
		list[1] = data->medium_type;
		list[2] = data->device_specific;
		list[3] = u8(data->block_descriptor_length);
		memcpy(list + 4, page, size_t(len));
		cdb[0] = 0x15;
		cdb[4] = u8(list_len);
	} else {
		// 65527 + 8 = 65535, the most the CDB's 16-bit length can hold.
		if (len > 65527)
			return -EINVAL;
		list_len = unsigned(len) + 8;
		list = static_cast<u8 *>(kzalloc(list_len, GFP_KERNEL));
		if (!list)
			return -ENOMEM;
		list[2] = data->medium_type;
		list[3] = data->device_specific;
		list[4] = data->longlba ? 1 : 0;
		put_unaligned_be16(data->block_descriptor_length, list + 6);
		memcpy(list + 8, page, size_t(len));
		cdb[0] = 0x55;
		put_unaligned_be16(u16(list_len), cdb + 7);
	}
	scsi_exec_options args = {.sshdr = sshdr};
	int result = scsi_execute_cmd(dev, cdb, IO_OP_DRV_OUT, list, list_len, unsigned(timeout),
				      retries, &args);
	kfree(list);
	return result;
}

int scsi_test_unit_ready(scsi_device *dev, int timeout, int retries, scsi_sense_summary *sshdr)
{
	const u8 cdb[6] = {0x00};
	scsi_exec_options args = {.sshdr = sshdr};
	int result;
	do {
		// Unit attentions are repeated by this loop. At least one command is sent, and with
		// retries = 3 at most three.
		result = scsi_execute_cmd(dev, cdb, IO_OP_DRV_IN, nullptr, 0, unsigned(timeout), 1,
					  &args);
		// The changed bit is recorded on each unit attention and stays set even if a later try
		// succeeds.
		if ((dev->bits & sdev_bit_removable) && result > 0 && scsi_sense_valid(sshdr) &&
		    sshdr->sense_key == SK_UNIT_ATTENTION)
			dev->bits |= sdev_bit_changed;
	} while (result > 0 && scsi_sense_valid(sshdr) && sshdr->sense_key == SK_UNIT_ATTENTION &&
		 --retries > 0);
	return result;
}

} // extern "C"
