/*
 * The command-set handlers (transparent, padded to 12 bytes, UFI) and the
 * copies between a linear buffer and a command's scatter list.
 */
#include <norva/mm.h>
#include <norva/scatterlist.h>
#include <norva/string.h>

#include "usb_storage.h"

extern "C" {

// A command handler adjusts the CDB to what its command set expects and then hands the command to
// storage_invoke_transport; this one passes it on unchanged. The copy helpers serve code that
// holds data in a linear buffer. They keep their place in the scatter list in a caller-owned entry
// pointer and offset, so one transfer can be copied in several calls.
void storage_transparent_command(scsi_command *cmd, usb_storage_device *us)
{
	storage_invoke_transport(cmd, us);
}

void storage_pad12_command(scsi_command *cmd, usb_storage_device *us)
{
	for (; cmd->cmd_len < 12; cmd->cmd_len++)
		cmd->cmnd[cmd->cmd_len] = 0;
	storage_invoke_transport(cmd, us);
}

void storage_ufi_command(scsi_command *cmd, usb_storage_device *us)
{
	for (; cmd->cmd_len < 12; cmd->cmd_len++)
		cmd->cmnd[cmd->cmd_len] = 0;
	// Padding has already raised shorter lengths to 12, so this only cuts longer ones.
	cmd->cmd_len = 12;
	// These three commands get fixed allocation lengths, whatever the caller asked for.
	switch (cmd->cmnd[0]) {
	case 0x12: /* INQUIRY */
		cmd->cmnd[4] = 36;
		break;
	case 0x5a: /* MODE SENSE(10) */
		cmd->cmnd[7] = 0;
		cmd->cmnd[8] = 8;
		break;
	case 0x03: /* REQUEST SENSE */
		cmd->cmnd[4] = 18;
		break;
	}
	storage_invoke_transport(cmd, us);
}

unsigned storage_access_xfer_buf(u8 *buffer, unsigned length, scsi_command *cmd,
				 scatterlist **sgptr, unsigned *offset, bool to_buffer)
{
	scatterlist *sg = *sgptr ? *sgptr : cmd->sdb.table;
	unsigned entries = cmd->sdb.nents;
	unsigned done = 0;
	/* The entry's index from the table's start bounds the walk. */
	unsigned index = 0;
	// Recounts the index of a resumed entry, so the bound holds across calls.
	for (scatterlist *s = cmd->sdb.table; s && s != sg && index < entries; s = sg_next_entry(s))
		index++;
	while (sg && index < entries && done < length) {
		unsigned avail = sg->length - *offset;
		unsigned n = min(avail, length - done);
		u8 *p = static_cast<u8 *>(page_address(sg_page(sg))) + sg->offset + *offset;
		if (to_buffer)
			memcpy(buffer + done, p, n);
		else
			memcpy(p, buffer + done, n);
		done += n;
		*offset += n;
		// Only a used-up entry moves the walk on; otherwise the offset marks where the next call
		// resumes.
		if (*offset == sg->length) {
			*offset = 0;
			sg = sg_next_entry(sg);
			index++;
		}
	}
	*sgptr = sg;
	return done;
}

void storage_set_xfer_buf(u8 *buffer, unsigned length, scsi_command *cmd)
{
	scatterlist *sg = nullptr;
	unsigned offset = 0;
	unsigned n = min(length, cmd->sdb.length);
	n = storage_access_xfer_buf(buffer, n, cmd, &sg, &offset, false);
	// 36 bytes for a 96-byte request leave a residue of 60; a full copy leaves resid_len
	// untouched.
	if (n < cmd->sdb.length)
		cmd->resid_len = cmd->sdb.length - n;
}

} // extern "C"
