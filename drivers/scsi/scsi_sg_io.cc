/*
 * SG_IO: the 64-byte header copied in and out, the checks of a
 * passthrough request (interface, direction, CDB length and the command
 * filter), its time-out, the user data (one buffer, or an array of
 * vectors) mapped into the request, and the outputs filled from the result
 * word.
 */
#include <norva/blk_mq.h>
#include <norva/blkdev.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/scsi.h>
#include <norva/scsi_words.h>
#include <norva/string.h>
#include <norva/time64.h>
#include <norva/user_copy.h>

extern "C" {

int get_sg_io_hdr(sg_io_header *hdr, const void *arg)
{
	return _copy_from_user(hdr, arg, sizeof(*hdr)) ? -EFAULT : 0;
}

int put_sg_io_hdr(const sg_io_header *hdr, void *arg)
{
	return _copy_to_user(arg, hdr, sizeof(*hdr)) ? -EFAULT : 0;
}

int scsi_sg_io(scsi_device *dev, sg_io_header *hdr, bool open_for_write,
	       unsigned long passthrough_timeout)
{
	request_queue *q = dev->request_queue;
	if (hdr->interface_id != 'S')
		return -EINVAL;
	if (hdr->dxfer_len > q->limits.max_hw_sectors * 512u)
		return -EIO;
	bool writing = false;
	if (hdr->dxfer_len) {
		switch (hdr->dxfer_direction) {
		case scsi_dir_to_device:
			writing = true;
			break;
		case scsi_dir_from_device:
		case scsi_dir_both:
			break;
		default:
			return -EINVAL;
		}
	}
	bool at_head = hdr->flags & scsi_flag_queue_at_head;
	blk_request *rq = scsi_alloc_request(q, writing ? IO_OP_DRV_OUT : IO_OP_DRV_IN, 0);
	if (is_error_ptr(rq))
		return int(ptr_error(rq));
	scsi_command *cmd = blk_rq_to_scsi_command(rq);
	int err = 0;
	bio *first = nullptr;
	unsigned long start;
	if (hdr->cmd_len > SCSI_MAX_CDB) {
		err = -EINVAL;
		goto out;
	}
	if (hdr->cmd_len < 6) {
		err = -EMSGSIZE;
		goto out;
	}
	memset(cmd->cmnd, 0, sizeof(cmd->cmnd));
	if (_copy_from_user(cmd->cmnd, reinterpret_cast<const void *>(uintptr_t(hdr->cmdp)),
			    hdr->cmd_len)) {
		err = -EFAULT;
		goto out;
	}
	if (!scsi_cmd_allowed(cmd->cmnd, open_for_write)) {
		err = -EPERM;
		goto out;
	}
	cmd->cmd_len = hdr->cmd_len;
	cmd->device = dev;
	cmd->jiffies_at_alloc = jiffies;
	rq->timeout = u32(scsi_sg_io_timeout(hdr->timeout, passthrough_timeout));
	if (hdr->dxfer_len) {
		/* With a vector count the data pointer is an array of vectors, cut to the length.
		 */
		err = blk_rq_map_user_io(
		    rq, nullptr, reinterpret_cast<void *>(uintptr_t(hdr->dxferp)), hdr->dxfer_len,
		    GFP_KERNEL, hdr->iovec_count != 0, hdr->iovec_count, false, writing);
		if (err)
			goto out;
		first = rq->first_bio;
	}
	cmd->allowed = 0;
	start = jiffies;
	(void)blk_execute_rq(rq, at_head);
	hdr->duration = unsigned(jiffies - start) * 1000u / HZ;
	hdr->status = scsi_status_byte(cmd->result);
	hdr->masked_status = u8((hdr->status >> 1) & 0x7f);
	hdr->msg_status = 0;
	hdr->host_status = scsi_host_byte(cmd->result);
	hdr->driver_status = scsi_status_is_check_condition(cmd->result) ? 0x08 : 0;
	hdr->info = (hdr->masked_status || hdr->host_status || hdr->driver_status) ? 1 : 0;
	hdr->resid = int(cmd->resid_len);
	hdr->sb_len_wr = 0;
	if (cmd->sense_len && hdr->sbp) {
		unsigned n = hdr->mx_sb_len < cmd->sense_len ? hdr->mx_sb_len : cmd->sense_len;
		if (_copy_to_user(reinterpret_cast<void *>(uintptr_t(hdr->sbp)), cmd->sense_buffer,
				  n))
			err = -EFAULT;
		else
			hdr->sb_len_wr = u8(n);
	}
	if (first) {
		int unmap = blk_rq_unmap_user(first);
		if (!err)
			err = unmap;
	}
out:
	blk_mq_free_request(rq);
	return err;
}

} // extern "C"
