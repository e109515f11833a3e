/*
 * The disk's cache type from the caching mode page (WCE, RCD, DPOFUA), the
 * transfer sizes and rotation from the Block Limits and Block Device
 * Characteristics VPD pages, the driver's messages of a failed command,
 * and SYNCHRONIZE CACHE.
 */
#include <norva/blk_mq.h>
#include <norva/byteorder.h>
#include <norva/errno.h>
#include <norva/mm.h>
#include <norva/rcupdate.h>
#include <norva/jiffies.h>
#include <norva/printk.h>
#include <norva/scsi.h>
#include <norva/slab.h>
#include <norva/sprintf.h>

#include "sd_internal.h"

extern "C" {

/* The sense header of a failed command, when valid, else that none is there. */
void sd_sense_print(const scsi_disk *sd, const scsi_sense_summary *s)
{
	if (!scsi_sense_valid(s)) {
		sdev_prefix_printk(KERN_NOTICE, sd->device, sd->disk_name,
				   "Sense not available.\n");
		return;
	}
	scsi_log_sense_summary(sd->device, sd->disk_name, s);
}

// Of the result only the host byte is logged; the driver byte is the fixed text DRIVER_OK. The
// SCSI status does not appear here, so sd_flush_device_cache calls sd_sense_print as well for a
// check condition.
void sd_failed_result_print(const scsi_disk *sd, const char *msg, int result)
{
	sdev_prefix_printk(KERN_INFO, sd->device, sd->disk_name,
			   "%s: Result: hostbyte=0x%02x driverbyte=%s\n", msg,
			   scsi_host_byte(result), "DRIVER_OK");
}

bool sd_device_online(const scsi_device *dev)
{
	return scsi_device_not_offline(dev);
}

bool sd_medium_absent_check(int result, const scsi_sense_summary *s)
{
	// Zero is success and a negative result is an errno, so sense data counts only for a positive
	// result. The validity test has to come before asc is read.
	return result > 0 && scsi_sense_valid(s) && s->asc == 0x3a;
}

// For a removable disk the changed bit is raised only on the step from present to absent, because
// media_present is cleared below and a second call then finds it zero. A fixed disk keeps both
// media_present and its capacity.
void sd_medium_absent_mark(scsi_disk *sd)
{
	scsi_device *dev = sd->device;
	if (sd->media_present)
		dev->bits |= sdev_bit_changed;
	if (dev->bits & sdev_bit_removable) {
		sd->media_present = 0;
		sd->capacity = 0;
	}
}

// The capacity ends at zero whatever the sense says. A removable disk that is not ready also loses
// media_present and gets the changed bit through sd_medium_absent_mark.
void sd_capacity_error(scsi_disk *sd, const scsi_sense_summary *s)
{
	sd_sense_print(sd, s);
	if ((sd->device->bits & sdev_bit_removable) && scsi_sense_valid(s) &&
	    s->sense_key == SK_NOT_READY)
		sd_medium_absent_mark(sd);
	sd->capacity = 0;
}

namespace
{

/* Whether stream `id` is a permanent one (GET STREAM STATUS); false on any failure. */
bool stream_is_permanent(scsi_disk *sd, unsigned id)
{
	u8 cdb[16] = {0x9e, 0x16};
	put_unaligned_be16(u16(id), cdb + 4);
	// The allocation length equals the size of status: an 8-byte header and a single 8-byte entry,
	// the one for the stream asked about.
	put_unaligned_be32(16, cdb + 10);
	u8 status[16] = {};
	scsi_sense_summary s = {};
	scsi_exec_options opts = {};
	opts.sshdr = &s;
	int result = scsi_execute_cmd(sd->device, cdb, IO_OP_DRV_IN, status, sizeof(status),
				      30 * HZ, sd->max_retries, &opts);
	// Negative values are errnos and must be ruled out before the result is decoded as a SCSI
	// status.
	if (result < 0)
		return false;
	if (scsi_status_is_check_condition(result)) {
		if (scsi_sense_valid(&s))
			sd_sense_print(sd, &s);
		return false;
	}
	// The first four bytes give the length of what follows the header. Below 8 there is no full
	// entry, and status[8] would not describe the stream.
	if (result || get_unaligned_be32(status) < 8)
		return false;
	return status[8] & 0x80;
}

} // namespace

void sd_stream_hints_read(scsi_disk *sd)
{
	// The RSCS flag is refreshed first, from VPD page B7, and the permanent streams are counted
	// afterwards from a mode page. If hints are skipped, the allocation fails or MODE SENSE fails,
	// permanent_stream_count keeps its earlier value although the flag may have changed.
	scsi_device *dev = sd->device;
	rcu_read_lock();
	const scsi_vpd *b7 = rcu_dereference(dev->vpd_pgb7);
	if (b7 && b7->len >= 6 && (b7->data[5] & 0x01))
		sd->flags |= sd_flag_rscs;
	else
		sd->flags &= ~sd_flag_rscs;
	// The read lock has to be dropped before the allocation and the commands below, since those
	// can sleep; b7 must not be used after this point.
	rcu_read_unlock();
	if (dev->sdev_bflags & devinfo_flag::SKIP_IO_HINTS)
		return;
	constexpr int BYTES = 512, DESC = 16;
	auto *buf = static_cast<u8 *>(kmalloc(BYTES, GFP_KERNEL));
	if (!buf)
		return;
	scsi_mode_header_info data = {};
	int result = scsi_mode_sense(dev, 1, 0x0a, 0x05, buf, BYTES, 30 * HZ, sd->max_retries,
				     &data, nullptr);
	u32 count = 0;
	if (!result) {
		/* The descriptors, within what the device sent and the buffer holds. */
		int end = data.header_length + data.length;
		if (end > BYTES)
			end = BYTES;
		end -= end % DESC;
		unsigned id = 0;
		for (int at = data.header_length + DESC; at + DESC <= end; at += DESC, id++) {
			// Counting stops at the first stream that is not permanent, so only an unbroken run
			// from stream 0 counts: with streams 0, 1 and 3 permanent the result is 2.
			if (!(buf[at] & 0x04) || !stream_is_permanent(sd, id))
				break;
			count++;
		}
	}
	kfree(buf);
	if (result)
		return;
	// With RSCS set, a count below 2 is logged on each call that gets this far; otherwise a
	// message appears only when the count changes.
	if ((sd->flags & sd_flag_rscs) && count < 2)
		sdev_prefix_printk(
		    KERN_INFO, dev, sd->disk_name,
		    "Unexpected: RSCS has been set and the permanent stream count is %u\n", count);
	else if (count != sd->permanent_stream_count)
		sdev_prefix_printk(KERN_INFO, dev, sd->disk_name, "permanent stream count = %d\n",
				   int(count));
	sd->permanent_stream_count = count;
}

u8 sd_write_stream_number(const scsi_disk *sd, unsigned stream)
{
	if (!(sd->flags & sd_flag_rscs))
		return 0;
	// The stream number is clamped to the permanent count and then to 63. With a count of 5,
	// stream 3 gives 3 and stream 9 gives 5; with a count of 100, stream 80 gives 63.
	unsigned group = stream < sd->permanent_stream_count ? stream : sd->permanent_stream_count;
	return u8(group < 63 ? group : 63);
}

/*
 * The cache type: WCE and RCD from the caching mode page (page 6's WCD for a
 * simplified direct-access device), DPOFUA from the device-specific byte;
 * without a page the device's default (write back or write through).
 */
void sd_cache_type_read(scsi_disk *sd)
{
	if (sd->flags & sd_flag_cache_override)
		return;
	scsi_device *dev = sd->device;
	const char *name = sd->disk_name;
	bool first = sd->first_scan;
	// Kept so that a rescan logs the cache line only when one of these three flags has changed.
	u32 old = sd->flags & (sd_flag_wce | sd_flag_rcd | sd_flag_dpofua);
	int page = 8, dbd = 0, first_len = 4;
	bool use_192 = dev->bits & sdev_bit_use_192_bytes_for_3f;
	// The order of these tests matters. A device that must skip page 8 is asked for page 0x3f if
	// that is allowed, but one of type 0x0e goes straight to the defaults. Page 6 is requested
	// only when the skip bit is clear.
	if ((dev->bits & sdev_bit_skip_ms_page_8) && dev->type != 0x0e &&
	    !(dev->bits & sdev_bit_skip_ms_page_3f)) {
		page = 0x3f;
		if (use_192)
			first_len = 192;
	} else if (dev->bits & sdev_bit_skip_ms_page_8) {
		goto defaults;
	} else if (dev->type == 0x0e) {
		page = 6;
		dbd = 8;
	}
	{
		u8 *buf = static_cast<u8 *>(kmalloc(512, GFP_KERNEL));
		if (!buf)
			goto defaults;
		scsi_mode_header_info data;
		scsi_sense_summary s = {};
		int len = first_len;
		// The first request is short and mainly learns the full length. The 10-byte MODE SENSE has
		// an 8-byte header, which 4 bytes could not hold.
		if (len < 8 && (dev->bits & sdev_bit_use_10_for_ms))
			len = 8;
		int r = scsi_mode_sense(dev, dbd, page, 0, buf, len, 30 * HZ, sd->max_retries,
					&data, &s);
		if (r)
			goto bad_sense;
		if (!data.header_length) {
			if (first)
				sdev_prefix_printk(KERN_ERR, dev, name,
						   "Missing header in MODE_SENSE response\n");
			page = 6;
		}
		len = data.length;
		// On this path r is 0, so bad_sense logs the general failure and not the "unavailable"
		// message.
		if (len < 3)
			goto bad_sense;
		if (len > 512) {
			if (first)
				sdev_prefix_printk(KERN_NOTICE, dev, name,
						   "Truncating mode parameter data from %d to %d "
						   "bytes\n",
						   len, 512);
			len = 512;
		}
		// Pins the length to what the first request already fetched, so the second one is not
		// sent: 192 > 192 is false.
		if (page == 0x3f && use_192)
			len = 192;
		if (len > first_len) {
			r = scsi_mode_sense(dev, dbd, page, 0, buf, len, 30 * HZ, sd->max_retries,
					    &data, &s);
			if (r)
				goto bad_sense;
		}
		{
			// Walks the pages that follow the header and block descriptors until page 8 or page 6
			// turns up. An exit without a usable page must free buf before it jumps to the
			// defaults.
			int offset = data.header_length + data.block_descriptor_length;
			while (offset < len) {
				u8 code = buf[offset] & 0x3f;
				bool spf = buf[offset] & 0x40;
				if (code == 8 || code == 6) {
					// The cache bits sit in the third byte of the page, so at least three bytes
					// have to remain.
					if (len - offset <= 2) {
						if (first)
							sdev_prefix_printk(
							    KERN_ERR, dev, name,
							    "Incomplete mode parameter data\n");
						kfree(buf);
						goto defaults;
					}
					break;
				}
				int step;
				// A page with the subpage format has a 16-bit length after which 4 header bytes
				// are added; other pages have one length byte plus 2, so a length of 0x0a steps 12
				// bytes. A step of -1 marks a header cut off by len. Valid steps are at least 2,
				// so the loop always advances.
				if (spf) {
					if (len - offset < 4)
						step = -1;
					else
						step = (buf[offset + 2] << 8 | buf[offset + 3]) + 4;
				} else {
					step = len - offset < 2 ? -1 : buf[offset + 1] + 2;
				}
				if (step < 0) {
					if (first)
						sdev_prefix_printk(
						    KERN_ERR, dev, name,
						    "Incomplete mode parameter data\n");
					kfree(buf);
					goto defaults;
				}
				offset += step;
			}
			if (offset >= len) {
				if (first)
					sdev_prefix_printk(KERN_WARNING, dev, name,
							   "No Caching mode page found\n");
				kfree(buf);
				goto defaults;
			}
			sd->flags &= ~(sd_flag_wce | sd_flag_rcd | sd_flag_dpofua);
			// Page 8 has an enable bit for the write cache, while page 6 has a disable bit, hence
			// the inverted test. With page 6 the RCD flag stays clear.
			if ((buf[offset] & 0x3f) == 8) {
				if (buf[offset + 2] & 0x04)
					sd->flags |= sd_flag_wce;
				if (buf[offset + 2] & 0x01)
					sd->flags |= sd_flag_rcd;
			} else if (!(buf[offset + 2] & 0x01)) {
				sd->flags |= sd_flag_wce;
			}
		}
		{
			if (data.device_specific & 0x10)
				sd->flags |= sd_flag_dpofua;
			// FUA is withdrawn from devices marked as broken and from those using neither 10-byte
			// nor 16-byte transfers, because READ(6) and WRITE(6) have no FUA bit.
			if ((dev->bits & sdev_bit_broken_fua) && (sd->flags & sd_flag_dpofua)) {
				if (first)
					sdev_prefix_printk(KERN_NOTICE, dev, name,
							   "Disabling FUA\n");
				sd->flags &= ~sd_flag_dpofua;
			} else if ((sd->flags & sd_flag_dpofua) &&
				   !(dev->bits &
				     (sdev_bit_use_10_for_rw | sdev_bit_use_16_for_rw))) {
				if (first)
					sdev_prefix_printk(KERN_NOTICE, dev, name,
							   "Uses READ/WRITE(6), disabling FUA\n");
				sd->flags &= ~sd_flag_dpofua;
			}
			// Done before now is computed, so the log line shows the final state for a
			// write-protected disk.
			if (sd->write_prot)
				sd->flags &= ~sd_flag_wce;
			u32 now = sd->flags & (sd_flag_wce | sd_flag_rcd | sd_flag_dpofua);
			if (first || now != old)
				sdev_prefix_printk(
				    KERN_NOTICE, dev, name, "Write cache: %s, read cache: %s, %s\n",
				    (now & sd_flag_wce) ? "enabled" : "disabled",
				    (now & sd_flag_rcd) ? "disabled" : "enabled",
				    (now & sd_flag_dpofua) ? "supports DPO and FUA"
							   : "doesn't support DPO or FUA");
		}
		kfree(buf);
		return;
	bad_sense:
		kfree(buf);
		if (first) {
			if (r == -EIO && scsi_sense_valid(&s) &&
			    s.sense_key == SK_ILLEGAL_REQUEST && s.asc == 0x24 && !s.ascq)
				sdev_prefix_printk(KERN_NOTICE, dev, name,
						   "Cache data unavailable\n");
			else
				sdev_prefix_printk(KERN_ERR, dev, name,
						   "Asking for cache data failed\n");
		}
	}
defaults:
	// Only the write cache depends on the device bit here. The read cache counts as enabled and
	// FUA as unsupported, whatever the flags said before.
	if (dev->bits & sdev_bit_wce_default_on) {
		if (first)
			sdev_prefix_printk(KERN_NOTICE, dev, name,
					   "Assuming drive cache: write back\n");
		sd->flags |= sd_flag_wce;
	} else {
		if (first)
			sdev_prefix_printk(KERN_WARNING, dev, name,
					   "Assuming drive cache: write through\n");
		sd->flags &= ~sd_flag_wce;
	}
	sd->flags &= ~(sd_flag_rcd | sd_flag_dpofua);
}

/*
 * SYNCHRONIZE CACHE, (16) or (10), as a power-management request so that it
 * passes a queue held for suspend. A device that has gone away, or one that
 * says it has nothing to write back, counts as done.
 */
int sd_flush_device_cache(scsi_disk *sd)
{
	scsi_device *dev = sd->device;
	if (!sd_device_online(dev))
		return -ENODEV;
	// Block address and count stay zero, which for this command means from the first block to the
	// end of the medium.
	u8 cdb[16] = {};
	if (dev->bits & sdev_bit_use_16_for_sync)
		cdb[0] = 0x91;
	else
		cdb[0] = 0x35;
	scsi_sense_summary s = {};
	scsi_failure_rule rules[] = {
	    {SCMD_FAILURE_RESULT_ANY, 0, 0, 0, 0, 3, 0},
	    {},
	};
	scsi_failure_table failures = {0, 0, rules};
	scsi_exec_options args = {.sshdr = &s, .req_flags = BLK_ALLOC_PM, .failures = &failures};
	int result =
	    scsi_execute_cmd(dev, cdb, IO_OP_DRV_IN, nullptr, 0,
			     2 * dev->request_queue->request_timeout, sd->max_retries, &args);
	if (!result)
		return 0;
	sd_failed_result_print(sd, "Synchronize Cache(10) failed", result);
	if (result < 0)
		return result;
	if (scsi_status_is_check_condition(result) && scsi_sense_valid(&s)) {
		sd_sense_print(sd, &s);
		if (s.asc == 0x3a || s.asc == 0x20 || (s.asc == 0x74 && s.ascq == 0x71) ||
		    (s.asc == 0x04 && s.ascq == 0x04) || s.sense_key == SK_ILLEGAL_REQUEST)
			return 0;
	}
	// Sense data that was not accepted above also ends up here, and a host byte without a case of
	// its own gives -EIO. The four transient conditions give -EBUSY, so a caller can tell them
	// apart.
	switch (scsi_host_byte(result)) {
	case hs_bad_target:
	case hs_no_connect:
		return 0;
	case hs_bus_busy:
	case hs_soft_error:
	case hs_imm_retry:
	case hs_requeue:
		return -EBUSY;
	default:
		return -EIO;
	}
}

void sd_vpd_limits_read(scsi_disk *sd, queue_limits *lim)
{
	scsi_device *dev = sd->device;
	// The disk counts as rotational until page B1 says otherwise, so a device without VPD support
	// or without that page keeps both features.
	lim->features |= QFEAT_ROTATIONAL | QFEAT_ADD_RANDOM;
	if (!scsi_device_supports_vpd(dev))
		return;
	rcu_read_lock();
	const scsi_vpd *b0 = rcu_dereference(dev->vpd_pgb0);
	if (b0 && b0->len >= 16) {
		sd->min_xfer_blocks = get_unaligned_be16(b0->data + 6);
		sd->max_xfer_blocks = get_unaligned_be32(b0->data + 8);
		sd->opt_xfer_blocks = get_unaligned_be32(b0->data + 12);
		if (b0->len >= 64) {
			sd->max_write_same_blocks = get_unaligned_be32(b0->data + 40);
			if (sd->flags & sd_flag_lbpme) {
				u32 lba_count = get_unaligned_be32(b0->data + 20);
				u32 desc_count = get_unaligned_be32(b0->data + 24);
				// The unmap limit is taken only when both counts are nonzero; 8192 blocks with 0
				// descriptors leaves max_unmap_blocks as it was.
				if (lba_count && desc_count)
					sd->max_unmap_blocks = lba_count;
				sd->unmap_granularity = get_unaligned_be32(b0->data + 28);
				u32 align = get_unaligned_be32(b0->data + 32);
				// The top bit marks the alignment as valid: 0x80000008 stores 8, while 0x00000008
				// is ignored.
				if (align & 0x80000000u)
					sd->unmap_alignment = align & ~0x80000000u;
			}
		}
	}
	const scsi_vpd *b2 = rcu_dereference(dev->vpd_pgb2);
	if ((sd->flags & sd_flag_lbpme) && b2 && b2->len >= 8) {
		// Records that the provisioning page was seen, which makes sd_discard_mode_choose go by
		// the three flags set below.
		sd->flags |= sd_flag_lbp_vpd;
		sd->flags &= ~(sd_flag_lbpu | sd_flag_lbpws | sd_flag_lbpws10);
		if (b2->data[5] & 0x80)
			sd->flags |= sd_flag_lbpu;
		if (b2->data[5] & 0x40)
			sd->flags |= sd_flag_lbpws;
		if (b2->data[5] & 0x20)
			sd->flags |= sd_flag_lbpws10;
	}
	const scsi_vpd *b1 = rcu_dereference(dev->vpd_pgb1);
	if (b1 && b1->len >= 9) {
		// A rate of exactly 1 means a non-rotating medium. A value of 0, not reported, or a real
		// speed such as 7200 leaves the features set.
		if (get_unaligned_be16(b1->data + 4) == 1)
			lim->features &= ~(QFEAT_ROTATIONAL | QFEAT_ADD_RANDOM);
		sd->zoned = (b1->data[8] >> 4) & 3;
	}
	rcu_read_unlock();
	if (sd->first_scan && sd->zoned == 1)
		sdev_prefix_printk(KERN_NOTICE, dev, sd->disk_name,
				   "Host-aware SMR disk used as regular disk\n");
	else if (sd->first_scan && sd->zoned == 2)
		sdev_prefix_printk(KERN_NOTICE, dev, sd->disk_name, "Drive-managed SMR disk\n");
}

void sd_io_sizes_set(scsi_disk *sd, queue_limits *lim)
{
	scsi_device *dev = sd->device;
	const char *name = sd->disk_name;
	bool first = sd->first_scan;
	unsigned bs = sd->block_size, pbs = sd->physical_block_size ? sd->physical_block_size : bs;
	u32 dev_max = (dev->bits & sdev_bit_use_16_for_rw) ? 0xffffffffu : 0xffffu;
	if (sd->max_xfer_blocks && sd->max_xfer_blocks < dev_max)
		dev_max = sd->max_xfer_blocks;
	// Computed in 64 bits because 0xffffffff blocks of 4096 bytes are eight times as many sectors,
	// which would wrap in 32 bits; the result is clamped instead.
	u64 dev_max_sectors = u64(dev_max) * (bs / 512);
	lim->max_dev_sectors = dev_max_sectors > 0xffffffffull ? 0xffffffffu : u32(dev_max_sectors);

	u32 min_bytes = sd->min_xfer_blocks * bs;
	// With 4096-byte physical blocks, 8 blocks of 512 bytes pass, while 7 give 3584 and are
	// dropped to 0. That also turns off the multiple-of-minimum test on the optimal size below.
	if (min_bytes && min_bytes % pbs) {
		if (first)
			sdev_prefix_printk(KERN_WARNING, dev, name,
					   "Preferred minimum I/O size %u bytes not a multiple of "
					   "physical block size (%u bytes)\n",
					   min_bytes, pbs);
		min_bytes = 0;
	} else if (min_bytes && first) {
		sdev_prefix_printk(KERN_INFO, dev, name, "Preferred minimum I/O size %u bytes\n",
				   min_bytes);
	}
	lim->io_min = min_bytes;

	u32 io_opt = dev->host->opt_sectors * 512;
	u32 opt = sd->opt_xfer_blocks;
	if (opt) {
		u64 opt_bytes = u64(opt) * bs;
		const char *why = nullptr;
		char text[120];
		// The first check that fails supplies the message and rejects the size. With 512-byte
		// blocks and 4096-byte pages, 4 blocks are 2048 bytes and fail the page size check.
		if (opt > dev_max) {
			why = text;
			(void)snprintf(
			    text, sizeof(text),
			    "Optimal transfer size %u logical blocks > dev_max (%u logical "
			    "blocks)\n",
			    opt, dev_max);
		} else if (opt > 0xffff) {
			why = text;
			(void)snprintf(
			    text, sizeof(text),
			    "Optimal transfer size %u logical blocks > sd driver limit (%u "
			    "logical blocks)\n",
			    opt, 65535u);
		} else if (opt_bytes < PAGE_SIZE) {
			why = text;
			(void)snprintf(text, sizeof(text),
				       "Optimal transfer size %u bytes < PAGE_SIZE (%u bytes)\n",
				       unsigned(opt_bytes), unsigned(PAGE_SIZE));
		} else if (min_bytes && opt_bytes % min_bytes) {
			why = text;
			(void)snprintf(text, sizeof(text),
				       "Optimal transfer size %u bytes not a multiple of preferred "
				       "minimum block size (%u bytes)\n",
				       unsigned(opt_bytes), min_bytes);
		} else if (opt_bytes % pbs) {
			why = text;
			(void)snprintf(text, sizeof(text),
				       "Optimal transfer size %u bytes not a multiple of physical "
				       "block size (%u bytes)\n",
				       unsigned(opt_bytes), pbs);
		}
		if (why) {
			if (first)
				sdev_prefix_printk(KERN_WARNING, dev, name, "%s", why);
		} else {
			if (first)
				sdev_prefix_printk(KERN_INFO, dev, name,
						   "Optimal transfer size %u bytes\n",
						   unsigned(opt_bytes));
			// The smaller nonzero value wins: 1 MiB from the host and 512 KiB from the device give
			// 512 KiB. A rejected device value leaves the host's in place.
			if (!io_opt || opt_bytes < io_opt)
				io_opt = u32(opt_bytes);
		}
	}
	lim->io_opt = io_opt;
}

} // extern "C"
