/*
 * The SCSI disk driver "sd": registration of its sixteen majors, the
 * "scsi_disk" class and the upper driver; disk numbers and names; the CDB
 * choice of reads and writes, the last-sector workaround, good bytes
 * before a medium error, residue rounding and capacity answers.
 */
#include <norva/blkdev.h>
#include <norva/capability.h>
#include <norva/byteorder.h>
#include <norva/errno.h>
#include <norva/mempool.h>
#include <norva/idr.h>
#include <norva/jiffies.h>
#include <norva/slab.h>
#include <norva/init.h>
#include <norva/pm_runtime.h>
#include <norva/printk.h>
#include <norva/scsi_driver.h>
#include <norva/sd.h>
#include "sd_internal.h"
#include <norva/scsi_words.h>
#include <norva/string.h>
#include <norva/string_helpers.h>
#include <norva/err.h>
#include <norva/fs.h>
#include <norva/mm.h>
#include <norva/page_cache.h>
#include <norva/timer.h>
#include <norva/wait.h>

// Bits 4 to 7 of the disk index choose one of sixteen majors: 8, then 65 to 71, then 128 to 135.
// Index 0x10 gives 65 and index 0x80 gives 128.
unsigned sd_block_major(unsigned index)
{
	unsigned group = (index >> 4) & 0xf;
	if (!group)
		return 8;
	if (group < 8)
		return 64 + group;
	return 128 + group - 8;
}

// The low four bits of the index move up by four, leaving sixteen minors for each disk, and bits 8
// to 19 stay in place. Bits 4 to 7 are left out because they are in the major: index 0x123 gives
// minor 0x130 under major 66.
unsigned sd_first_minor(unsigned index)
{
	return ((index & 0xf) << 4) | (index & 0xfff00);
}

// Letters count as a, b, up to z, then aa, ab. They are written backwards from the end of the
// buffer and then moved behind the prefix. A buffer too short for the letters and the closing zero
// gives -EINVAL.
int sd_format_disk_name(const char *prefix, unsigned index, char *buf, int buflen)
{
	const int base = 26;
	int plen = int(strlen(prefix));
	if (plen >= buflen - 1)
		return -EINVAL;
	char *begin = buf + plen, *end = buf + buflen - 1;
	char *p = end;
	long i = long(index);
	do {
		if (p == begin)
			return -EINVAL;
		*--p = char('a' + i % base);
		// The minus one makes "aa" follow "z", as there is no zero letter: 26 writes 'a', becomes
		// 0 and writes 'a' again, while 25 writes 'z' and becomes -1, which ends the loop. The
		// variable must be signed for that.
		i = i / base - 1;
	} while (i >= 0);
	memmove(begin, p, size_t(end - p));
	begin[end - p] = 0;
	memcpy(buf, prefix, size_t(plen));
	return 0;
}

// Picks the command form and returns its length, or -EIO when none fits. The order of the tests
// matters: type 2 protection, then atomic writes, then the 16-, 10- and 6-byte forms. Bytes
// without a field in the chosen form are not written, so the buffer should come in zeroed.
int sd_rw_cdb_build(const scsi_device *dev, const sd_rw_request *r, u8 *cdb)
{
	u8 flags = u8((r->protect << 5) | (r->fua ? 0x08 : 0));
	if (r->protect && r->dif_type == 2) {
		cdb[0] = 0x7f;
		cdb[6] = r->group;
		// The additional length: 0x18 is 24, the bytes that follow the first eight of a 32-byte
		// command.
		cdb[7] = 0x18;
		put_unaligned_be16(r->write ? 0x000b : 0x0009, cdb + 8);
		cdb[10] = flags;
		cdb[11] = r->duration_limit;
		put_unaligned_be64(r->lba, cdb + 12);
		// The low half of the block address is also the first reference tag the device expects
		// under type 2 protection.
		put_unaligned_be32(u32(r->lba), cdb + 20);
		put_unaligned_be32(r->blocks, cdb + 28);
		return 32;
	}
	if (r->atomic) {
		cdb[0] = 0x9c;
		cdb[1] = flags;
		put_unaligned_be64(r->lba, cdb + 2);
		// The boundary is the whole write when one is asked for, else 0.
		put_unaligned_be16(r->use_atomic_boundary ? u16(r->blocks) : 0, cdb + 10);
		put_unaligned_be16(u16(r->blocks), cdb + 12);
		return 16;
	}
	// The 10-byte form has a 16-bit block count, so anything above 0xffff blocks needs this one.
	if ((dev->bits & sdev_bit_use_16_for_rw) || r->blocks > 0xffff) {
		cdb[0] = r->write ? 0x8a : 0x88;
		// The three-bit duration limit is split: its top bit goes into bit 0 of byte 1 and the
		// other two into the top of byte 14. A limit of 5 gives 1 here and 0x40 there.
		cdb[1] = u8(flags | ((r->duration_limit & 0x4) ? 1 : 0));
		put_unaligned_be64(r->lba, cdb + 2);
		put_unaligned_be32(r->blocks, cdb + 10);
		cdb[14] = u8(((r->duration_limit & 0x3) << 6) | (r->group & 0x3f));
		return 16;
	}
	// The 6-byte form holds a 21-bit address and an 8-bit count and has no room for protection or
	// a stream number; any of these moves the request to 10 bytes.
	if (r->blocks > 0xff || r->lba > 0x1fffff || (dev->bits & sdev_bit_use_10_for_rw) ||
	    r->protect || r->write_stream) {
		cdb[0] = r->write ? 0x2a : 0x28;
		cdb[1] = flags;
		// The address is cut to 32 bits here. That loses nothing on a disk sized by read_capacity,
		// which asks for 16-byte commands once there are more than 0xffffffff blocks.
		put_unaligned_be32(u32(r->lba), cdb + 2);
		cdb[6] = r->group;
		put_unaligned_be16(u16(r->blocks), cdb + 7);
		return 10;
	}
	// A count of 0 in a 6-byte command means 256 blocks, so an empty request must not be sent in
	// this form.
	if (!r->blocks) {
		pr_warn_once("sd: a READ/WRITE(6) of no blocks\n");
		return -EIO;
	}
	// The 6-byte form has no FUA bit, and dropping the flag silently would break the caller's
	// promise of durability.
	if (r->fua)
		return -EIO;
	cdb[0] = r->write ? 0x0a : 0x08;
	cdb[1] = u8((r->lba >> 16) & 0x1f);
	cdb[2] = u8(r->lba >> 8);
	cdb[3] = u8(r->lba);
	cdb[4] = u8(r->blocks);
	return 6;
}

// For devices that fail on multi-block transfers near their end: a transfer stops at the last
// eight blocks, and inside them goes one block at a time. With a capacity of 1000 the threshold is
// 992, so 8 blocks at 990 become 2, and 8 at 992 become 1.
u32 sd_last_sector_cut(u64 capacity, u64 lba, u32 blocks)
{
	if (blocks <= 1 || capacity < 8)
		return blocks;
	u64 threshold = capacity - 8;
	if (lba + blocks <= threshold)
		return blocks;
	return lba < threshold ? u32(threshold - lba) : 1;
}

// Counts the bytes before the bad block named in the sense data. For 4096 bytes of 512-byte blocks
// from block 100, an error at 103 gives 1536. No usable address, or one outside the request, gives
// 0.
u32 sd_good_bytes_before_error(const u8 *sense, int sense_len, u64 start_lba, u32 data_len,
			       u32 residue, unsigned block_size)
{
	u64 bad;
	// With a single block there is nothing good before the bad one.
	if (data_len <= block_size || !scsi_sense_info_field(sense, sense_len, &bad))
		return 0;
	u64 end = start_lba + data_len / block_size;
	if (bad < start_lba || bad >= end)
		return 0;
	u64 good = (bad - start_lba) * block_size;
	// The device may have moved less than the address suggests, so the answer is held to what was
	// transferred: a residue of 3072 in that example lowers 1536 to 1024.
	u32 limit = data_len - residue;
	return good < limit ? u32(good) : limit;
}

// Rounds up, so that a block only partly transferred counts as not transferred: 700 bytes left
// over with 512-byte blocks become 1024, but never more than the whole transfer.
u32 sd_round_residue(u32 residue, u32 data_len, unsigned block_size)
{
	if (residue % block_size == 0)
		return residue;
	u32 r = (residue / block_size + 1) * block_size;
	return r < data_len ? r : data_len;
}

void sd_capacity_from_rc10(const u8 answer[8], bool no_read_capacity_16, sd_capacity *c)
{
	u32 lba = get_unaligned_be32(answer);
	c->block_size = get_unaligned_be32(answer + 4);
	c->physical_block_size = c->block_size;
	c->use_16 = false;
	// The all-ones answer normally means that the size does not fit and READ CAPACITY(16) is
	// needed. A device that lacks that command gets a capacity of 0 instead.
	if (no_read_capacity_16 && lba == 0xffffffff) {
		c->blocks = 0;
		return;
	}
	// The device reports its last block, not the count. The sum is made in 64 bits, so 0xffffffff
	// becomes 0x100000000 and sets use_16.
	c->blocks = u64(lba) + 1;
	c->use_16 = c->blocks > 0xffffffffull;
}

void sd_capacity_from_rc16(const u8 answer[32], sd_capacity *c)
{
	c->blocks = get_unaligned_be64(answer) + 1;
	c->block_size = get_unaligned_be32(answer + 8);
	// The low four bits are an exponent: 512-byte logical blocks with a value of 3 give 4096-byte
	// physical blocks.
	c->physical_block_size = c->block_size << (answer[13] & 0xf);
	c->use_16 = false;
	c->lbpme = answer[14] & 0x80;
	// The zeroing bit is kept only together with the provisioning bit.
	c->lbprz = c->lbpme && (answer[14] & 0x40);
}

// Leaves a block size that is a power of two from 512 to 4096, which the shift loops and alignment
// masks elsewhere depend on. A size of 0 becomes 512 with the count kept; any other size, such as
// 520, also sets the capacity to 0.
void sd_capacity_check_block_size(sd_capacity *c)
{
	if (!c->block_size) {
		c->block_size = 512;
		return;
	}
	unsigned s = c->block_size;
	if (s < 512 || s > 4096 || (s & (s - 1))) {
		c->blocks = 0;
		c->block_size = 512;
	}
}

namespace
{

constinit DEFINE_IDA(sd_index_allocator);

void sd_empty_block_probe(u32) {}

/* A status the disk counts as good (the SCSI layer's rule). */
bool sd_status_good(int result)
{
	return scsi_status_good(result);
}

} // namespace

extern "C" {

// Needs a device not flagged against it, a high enough SCSI level and the PROTECT bit in byte 5 of
// its INQUIRY data.
bool sd_protection_capable(const scsi_device *dev)
{
	return !(dev->sdev_bflags & devinfo_flag::NO_DIF) && dev->scsi_level >= 4 && dev->inquiry &&
	       (dev->inquiry[5] & 1);
}

/* No host template here declares protection capabilities, so every type gives 0. */
unsigned sd_host_dif_type(const scsi_host *, unsigned type)
{
	(void)type;
	return 0;
}

} // extern "C"

namespace
{

scsi_disk *disk_of(scsi_device *dev)
{
	return static_cast<scsi_disk *>(dev->upper_data);
}

/* READ CAPACITY(10); the block length, or a negative error. */
int sd_capacity_read10(scsi_disk *sd, sd_capacity *c)
{
	u8 cdb[10] = {0x25};
	u8 answer[8] = {};
	scsi_sense_summary s;
	// A unit attention for a power-on or reset (0x29) gets up to ten retries and other failures
	// three. The empty entry ends the table.
	scsi_failure_rule rules[] = {
	    {SAM_STAT_CHECK_CONDITION, SK_UNIT_ATTENTION, 0, 0x29, 0, 10, 0},
	    {SCMD_FAILURE_RESULT_ANY, 0, 0, 0, 0, 3, 0},
	    {},
	};
	scsi_failure_table failures = {0, 0, rules};
	scsi_exec_options args = {.sshdr = &s, .failures = &failures};
	int result = scsi_execute_cmd(sd->device, cdb, IO_OP_DRV_IN, answer, sizeof(answer),
				      30 * HZ, sd->max_retries, &args);
	// A missing medium has its own error, so that it is not logged as a failed command.
	if (sd_medium_absent_check(result, &s))
		return -ENODEV;
	if (result) {
		sd_failed_result_print(sd, "Read Capacity(10) failed", result);
		sd_capacity_error(sd, &s);
		return -EINVAL;
	}
	sd_capacity_from_rc10(answer, sd->device->bits & sdev_bit_no_read_capacity_16, c);
	return int(c->block_size);
}

// Returns the block length or an error that steers read_capacity: -ENODEV means stop, as there is
// no medium or the disk is disabled, while -EINVAL allows a fall back to READ CAPACITY(10).
int sd_capacity_read16(scsi_disk *sd, sd_capacity *c)
{
	if (sd->device->bits & sdev_bit_no_read_capacity_16)
		return -EINVAL;
	u8 cdb[16] = {0x9e, 0x10};
	// The last byte of the four-byte allocation length, matching the 32-byte answer.
	cdb[13] = 32;
	u8 answer[32] = {};
	scsi_sense_summary s;
	scsi_exec_options args = {.sshdr = &s};
	int result = 0;
	/* Three tries, and up to nine more for the unit attention of a power-on or reset. */
	for (int tries = 0, resets = 0; tries < 3; tries++) {
		// Cleared for each try, so that nothing from a failed one is taken for an answer.
		memset(answer, 0, sizeof(answer));
		result = scsi_execute_cmd(sd->device, cdb, IO_OP_DRV_IN, answer, sizeof(answer),
					  30 * HZ, sd->max_retries, &args);
		if (!result) {
			sd_capacity_from_rc16(answer, c);
			/* Protection information: a type this driver does not know disables the
			 * disk. */
			sd->protection_type = 0;
			if (sd_protection_capable(sd->device) && (answer[12] & 1)) {
				// Bits 1 to 3 hold the type less one: a byte of 0x03 means protection on, type 2.
				unsigned type = ((answer[12] >> 1) & 7) + 1;
				if (type > 3) {
					sdev_prefix_printk(
					    KERN_ERR, sd->device, sd->disk_name,
					    "formatted with unsupported protection type "
					    "%u. Disabling disk!\n",
					    type);
					// The zero stays in force because read_capacity returns at once on -ENODEV and
					// does not store a size over it.
					sd->capacity = 0;
					return -ENODEV;
				}
				sd->protection_type = u8(type);
			}
			return int(c->block_size);
		}
		if (result > 0 && scsi_sense_valid(&s)) {
			if (sd_medium_absent_check(result, &s))
				return -ENODEV;
			// The device does not know the command or refuses a field in it, so more tries would
			// not help.
			if (s.sense_key == SK_ILLEGAL_REQUEST && (s.asc == 0x20 || s.asc == 0x24) &&
			    !s.ascq)
				return -EINVAL;
			if (s.sense_key == SK_UNIT_ATTENTION && s.asc == 0x29 && !s.ascq &&
			    resets < 9) {
				resets++;
				tries--;
			}
		}
	}
	sd_failed_result_print(sd, "Read Capacity(16) failed", result);
	sd_capacity_error(sd, &s);
	return -EINVAL;
}

// Settles on one capacity answer, corrects it for known device faults, checks the block size and
// only then stores the result. An early return leaves the sizes already held by the disk, apart
// from the zero set for an unsupported protection type.
void read_capacity(scsi_disk *sd)
{
	scsi_device *dev = sd->device;
	sd_capacity c = {};
	// The 16-byte command goes first only if the host can carry it, no flag asks for the short one
	// first, and the device is recent enough or offers protection.
	bool try16 = dev->host->max_cmd_len >= 16 && !(dev->bits & sdev_bit_try_rc_10_first) &&
		     (dev->scsi_level >= 6 || sd_protection_capable(dev));
	bool adjust = true;
	int err;
	if (try16) {
		err = sd_capacity_read16(sd, &c);
		if (err == -ENODEV)
			return;
		if (err < 0 && sd_capacity_read10(sd, &c) < 0)
			return;
	} else {
		if (sd_capacity_read10(sd, &c) < 0)
			return;
		if (c.use_16) {
			sdev_prefix_printk(KERN_NOTICE, dev, sd->disk_name,
					   "Very big device. Trying to use READ CAPACITY(16).\n");
			sd_capacity big = {};
			if (sd_capacity_read16(sd, &big) > 0) {
				c = big;
				// READ CAPACITY(16) has now worked, so the next revalidation may start with it.
				dev->bits &= ~sdev_bit_try_rc_10_first;
			} else {
				sdev_prefix_printk(KERN_NOTICE, dev, sd->disk_name,
						   "Using 0xffffffff as device size\n");
				c.blocks = 0x100000000ull;
				adjust = false;
			}
		}
	}
	// Some devices report one block too many. The first flag always takes one off; the second does
	// so only for an odd count, so 1001 becomes 1000 and 1000 stays.
	if (adjust && ((dev->bits & sdev_bit_fix_capacity) ||
		       ((dev->bits & sdev_bit_guess_capacity) && (c.blocks & 1)))) {
		sdev_prefix_printk(KERN_INFO, dev, sd->disk_name,
				   "Adjusting the sector count from its reported value: %llu\n",
				   (unsigned long long)c.blocks);
		c.blocks--;
	}
	if (!c.block_size)
		sdev_prefix_printk(KERN_NOTICE, dev, sd->disk_name,
				   "Sector size 0 reported, assuming 512.\n");
	// Kept for the message, as the check below overwrites an unsupported size with 512.
	unsigned reported = c.block_size;
	sd_capacity_check_block_size(&c);
	if (reported && c.block_size != reported)
		sdev_prefix_printk(KERN_NOTICE, dev, sd->disk_name, "Unsupported sector size %d.\n",
				   int(reported));
	sd->capacity = c.blocks;
	if (c.lbpme)
		sd->flags |= sd_flag_lbpme;
	if (c.lbprz)
		sd->flags |= sd_flag_lbprz;
	sd->block_size = c.block_size;
	sd->physical_block_size = c.physical_block_size ? c.physical_block_size : c.block_size;
	dev->sector_size = c.block_size;
	// Addresses on such a disk may need more than 32 bits, which sd_rw_cdb_build can only place in
	// its longer commands.
	if (c.blocks > 0xffffffffull)
		dev->bits |= sdev_bit_use_16_for_rw;
}

/* A protection type the host cannot carry is switched off; either way the notice says so. */
void protection_configure(scsi_disk *sd)
{
	unsigned type = sd->protection_type;
	if (!type)
		return;
	if (!sd_host_dif_type(sd->device->host, type)) {
		if (sd->first_scan)
			sdev_prefix_printk(KERN_NOTICE, sd->device, sd->disk_name,
					   "Disabling DIF Type %u protection\n", type);
		sd->protection_type = 0;
	}
	if (sd->first_scan)
		sdev_prefix_printk(KERN_NOTICE, sd->device, sd->disk_name,
				   "Enabling DIF Type %u protection\n", sd->protection_type);
}

/* MODE SENSE for the disk: lengths below 8 raised for the 10-byte form. */
int sd_mode_sense(scsi_disk *sd, int page, u8 *buf, int len, scsi_mode_header_info *data)
{
	// The header of the 10-byte form alone takes eight bytes, so a request for four could not
	// return it whole.
	if (len < 8 && (sd->device->bits & sdev_bit_use_10_for_ms))
		len = 8;
	return scsi_mode_sense(sd->device, 0, page, 0, buf, len, 30 * HZ, sd->max_retries, data,
			       nullptr);
}

// The flag starts at 0 and changes only on a successful answer, so a device that cannot tell, or a
// failed allocation, leaves the disk writable.
void read_write_protect(scsi_disk *sd)
{
	scsi_device *dev = sd->device;
	sd->write_prot = 0;
	if (dev->bits & sdev_bit_skip_ms_page_3f) {
		sdev_prefix_printk(KERN_NOTICE, dev, sd->disk_name, "Assuming Write Enabled\n");
		return;
	}
	u8 *buf = static_cast<u8 *>(kmalloc(512, GFP_KERNEL));
	if (!buf)
		return;
	scsi_mode_header_info data;
	int r;
	if (dev->bits & sdev_bit_use_192_bytes_for_3f) {
		r = sd_mode_sense(sd, 0x3f, buf, 192, &data);
	} else {
		// Four bytes are enough, since the write-protect bit is in the mode header. Page 0x3f (all
		// pages) is tried first, then page 0, then the first page again with a longer length for
		// devices that refuse the short one.
		r = sd_mode_sense(sd, 0x3f, buf, 4, &data);
		if (r)
			r = sd_mode_sense(sd, 0, buf, 4, &data);
		if (r)
			r = sd_mode_sense(sd, 0x3f, buf, 255, &data);
	}
	if (r) {
		sdev_prefix_printk(KERN_WARNING, dev, sd->disk_name,
				   "Test WP failed, assume Write Enabled\n");
	} else {
		// Bit 7 of the device-specific byte is write protection.
		sd->write_prot = (data.device_specific & 0x80) != 0;
		sdev_prefix_printk(KERN_NOTICE, dev, sd->disk_name, "Write Protect is %s\n",
				   sd->write_prot ? "on" : "off");
	}
	kfree(buf);
}

/*
 * TEST UNIT READY until the unit is ready: a unit that is becoming ready or
 * needs a start command is started once and waited on for up to 100 s.
 */
void sd_spin_up(scsi_disk *sd)
{
	scsi_device *dev = sd->device;
	unsigned long deadline = 0;
	bool spinning = false;
	int result;
	do {
		// Remembered from before the command, so that the removal message appears once and not at
		// each later check.
		bool media_was_present = sd->media_present;
		u8 tur[6] = {};
		scsi_sense_summary s = {};
		/* Fresh rules each round: their retry counts start again. */
		scsi_failure_rule rules[] = {
		    {SAM_STAT_CHECK_CONDITION, SK_UNIT_ATTENTION, 0, 0x3a, SCMD_FAILURE_ASCQ_ANY, 0,
		     0},
		    {SAM_STAT_CHECK_CONDITION, SK_NOT_READY, 0, 0x3a, SCMD_FAILURE_ASCQ_ANY, 0, 0},
		    {SCMD_FAILURE_STAT_ANY, 0, 0, 0, 0, 3, 0},
		    {},
		};
		scsi_failure_table failures = {0, 0, rules};
		scsi_exec_options args = {.sshdr = &s, .failures = &failures};
		result = scsi_execute_cmd(dev, tur, IO_OP_DRV_IN, nullptr, 0, 30 * HZ,
					  sd->max_retries, &args);
		if (sd_medium_absent_check(result, &s)) {
			sd_medium_absent_mark(sd);
			if (media_was_present)
				sdev_prefix_printk(KERN_NOTICE, dev, sd->disk_name,
						   "Media removed, stopped polling\n");
			return;
		}
		if (!scsi_status_is_check_condition(result)) {
			// Once spinning, the closing message after the loop reports the outcome instead.
			if (!spinning && !sd_status_good(result))
				sd_failed_result_print(sd, "Test Unit Ready failed", result);
			break;
		}
		if (dev->bits & sdev_bit_no_start_on_add)
			break;
		bool valid = scsi_sense_valid(&s);
		if (valid && s.sense_key == SK_NOT_READY) {
			// Not-ready states that a start command and a short wait are not expected to end, such
			// as manual intervention required (0x03) or a target port in standby (0x0b).
			if (s.asc == 0x04 && (s.ascq == 0x03 || s.ascq == 0x0b || s.ascq == 0x0c ||
					      s.ascq == 0x1b || s.ascq == 0x24 || s.ascq == 0x25))
				break;
			if (!spinning) {
				sdev_prefix_printk(KERN_NOTICE, dev, sd->disk_name,
						   "Spinning up disk...");
				// START STOP UNIT with the immediate bit in byte 1 and the start bit in byte 4.
				// The command returns before the disk is up, which is why the loop goes on
				// polling.
				u8 start[6] = {0x1b, 1, 0, 0, 1, 0};
				scsi_failure_rule start_rules[] = {
				    {SAM_STAT_CHECK_CONDITION, SK_UNIT_ATTENTION, 0, 0x3a,
				     SCMD_FAILURE_ASCQ_ANY, 0, 0},
				    {SAM_STAT_CHECK_CONDITION, SK_NOT_READY, 0, 0x3a,
				     SCMD_FAILURE_ASCQ_ANY, 0, 0},
				    {SCMD_FAILURE_STAT_ANY, 0, 0, 0, 0, 3, 0},
				    {},
				};
				scsi_failure_table start_failures = {0, 0, start_rules};
				scsi_exec_options start_args = {.failures = &start_failures};
				(void)scsi_execute_cmd(dev, start, IO_OP_DRV_IN, nullptr, 0,
						       30 * HZ, sd->max_retries, &start_args);
				// The deadline is set once, with the start command, so later rounds do not extend
				// it.
				deadline = jiffies + 100 * HZ;
				spinning = true;
			}
			// One poll a second, so the wait takes about a hundred rounds at most.
			msleep(1000);
			printk(KERN_CONT ".");
		} else if (valid && s.sense_key == SK_UNIT_ATTENTION && s.asc == 0x28) {
			/* A medium just became ready: give the unit five seconds to settle. */
			if (!spinning) {
				deadline = jiffies + 5 * HZ;
				spinning = true;
			}
			msleep(1000);
		} else {
			if (!spinning) {
				sdev_prefix_printk(KERN_NOTICE, dev, sd->disk_name,
						   "Unit Not Ready\n");
				sd_sense_print(sd, &s);
			}
			break;
		}
	} while (spinning && time_before(jiffies, deadline));
	if (spinning)
		printk(KERN_CONT "%s", sd_status_good(result) ? "ready\n" : "not responding...\n");
}

/* Opening the disk: the device usable, media present unless opened without delay, a
 * write-protected disk never opened for writing; the first open locks a removable door. */
int sd_disk_open(gendisk *disk, u32 mode)
{
	auto *sd = static_cast<scsi_disk *>(disk->private_data);
	scsi_device *dev = sd->device;
	// This reference lasts as long as the disk is open: sd_release_disk drops it, or the fail path
	// does when the open is refused.
	if (scsi_device_get(dev))
		return -ENXIO;
	int err = -ENXIO;
	/* A device in recovery is waited for; one that did not come back cannot be opened. */
	if (!scsi_block_when_processing_errors(dev))
		goto fail;
	/* A new medium (or a pending partition rescan) is read before it is used. */
	if ((((dev->bits & sdev_bit_removable) || sd->write_prot) &&
	     disk_check_media_change(disk)) ||
	    test_bit(DISK_ST_NEED_SCAN, &disk->state))
		(void)sd_disk_refresh(sd);
	// The error is set before each test so that the shared fail path returns the right one.
	err = -ENOMEDIUM;
	if ((dev->bits & sdev_bit_removable) && !sd->media_present && !(mode & BLK_OPEN_NDELAY))
		goto fail;
	err = -EROFS;
	if (sd->write_prot && (mode & BLK_OPEN_WRITE))
		goto fail;
	// Openers are counted for each disk, removable or not, and the door is locked only on the step
	// from 0 to 1.
	if (!sd->openers++ && (dev->bits & sdev_bit_removable))
		(void)scsi_set_medium_removal(dev, SCSI_REMOVAL_PREVENT);
	return 0;
fail:
	scsi_device_put(dev);
	return err;
}

void sd_release_disk(gendisk *disk)
{
	auto *sd = static_cast<scsi_disk *>(disk->private_data);
	scsi_device *dev = sd->device;
	// The last close unlocks the door, but a device that is offline is not sent the command.
	if (!--sd->openers && (dev->bits & sdev_bit_removable) && sd_device_online(dev))
		(void)scsi_set_medium_removal(dev, SCSI_REMOVAL_ALLOW);
	scsi_device_put(dev);
}

/* Heads 64 and sectors 32 unless the host's hook or the partition table says otherwise. */
int sd_geometry(gendisk *disk, hd_geometry *geo)
{
	auto *sd = static_cast<scsi_disk *>(disk->private_data);
	scsi_device *dev = sd->device;
	u64 capacity = get_capacity(disk);
	// 64 heads of 32 sectors make 2048 sectors a cylinder, hence the shift by 11: 2097152 sectors
	// give 1024 cylinders.
	int geom[4] = {64, 32, int(capacity >> 11), 0};
	if (dev->host->hostt->bios_param) {
		(void)dev->host->hostt->bios_param(dev, disk->whole, capacity, geom);
	} else {
		(void)scsi_bios_geometry(disk->whole, capacity, geom);
	}
	geo->heads = u8(geom[0]);
	geo->sectors = u8(geom[1]);
	geo->cylinders = u16(geom[2]);
	return 0;
}

/* The disk's SCSI ioctls: on a partition only for the raw-I/O capability, after any
 * recovery, with the write right of the open. */
int sd_ioctl_entry(blk_device *bdev, u32 mode, unsigned cmd, unsigned long arg)
{
	auto *sd = static_cast<scsi_disk *>(bdev->disk->private_data);
	if (bdev_is_partition(bdev) && !capable(CAP_SYS_RAWIO))
		return -ENOIOCTLCMD;
	TRY(scsi_ioctl_block_when_processing_errors(sd->device, int(cmd), mode & BLK_OPEN_NDELAY));
	return scsi_ioctl(sd->device, mode & BLK_OPEN_WRITE, int(cmd),
			  reinterpret_cast<void *>(arg));
}

constexpr disk_operations sd_disk_operations = {
    .open = sd_disk_open,
    .release = sd_release_disk,
    .ioctl = sd_ioctl_entry,
    .check_events = sd_media_events,
    .unlock_native_capacity = sd_capacity_unlock_hook,
    .getgeo = sd_geometry,
    .free_disk = sd_gendisk_free_hook,
    .get_unique_id = sd_unique_id,
    .pr_ops = &sd_pr_operations,
};

/* From completion context: the limits are written in place, as no lock may be slept on. */
void dev_discard_off(request_queue *q)
{
	q->limits.max_hw_discard_sectors = 0;
	q->limits.max_discard_sectors = 0;
}

} // namespace

extern "C" {

/* The flush features follow the cache: a write cache, and FUA with it when DPO/FUA works. */
void sd_flush_features_set(const scsi_disk *sd, queue_limits *lim)
{
	// Both bits are cleared first, so that a cache switched off since the last refresh loses its
	// features.
	lim->features &= ~(QFEAT_WRITE_CACHE | QFEAT_FUA);
	if (sd->flags & sd_flag_wce) {
		lim->features |= QFEAT_WRITE_CACHE;
		if (sd->flags & sd_flag_dpofua)
			lim->features |= QFEAT_FUA;
	}
}

/*
 * For a unit that wants a read before its mode pages: block 0, one block,
 * the answer ignored.
 */
void read_block_zero(scsi_disk *sd)
{
	// The block size may still be 0, in which case 512 bytes are used here and in the transfer
	// length below.
	u8 *buf = static_cast<u8 *>(kmalloc(sd->block_size ? sd->block_size : 512, GFP_KERNEL));
	if (!buf)
		return;
	u8 cdb[16] = {};
	if (sd->device->bits & sdev_bit_use_16_for_rw) {
		cdb[0] = 0x88; /* READ(16) */
		// The last byte of the big-endian block count; the address stays 0. Byte 8 does the same
		// in the 10-byte form.
		cdb[13] = 1;
	} else {
		cdb[0] = 0x28; /* READ(10) */
		cdb[8] = 1;
	}
	(void)scsi_execute_cmd(sd->device, cdb, IO_OP_DRV_IN, buf,
			       sd->block_size ? sd->block_size : 512, 30 * HZ, sd->max_retries,
			       nullptr);
	kfree(buf);
}

/* The capacity, write protection and cache type into the disk and its queue. */
int sd_disk_refresh(scsi_disk *sd)
{
	scsi_device *dev = sd->device;
	// An offline device is not an error here: it keeps its old size and limits.
	if (!sd_device_online(dev))
		return 0;
	// Must come first, since it finds out whether a medium is present, and the steps below depend
	// on that.
	sd_spin_up(sd);
	u64 old_capacity = sd->capacity;
	if (sd->media_present) {
		read_capacity(sd);
		if (dev->bits & sdev_bit_read_before_ms)
			read_block_zero(sd);
	}
	if (sd->first_scan || sd->capacity != old_capacity) {
		char dec[10], bin[10];
		string_format_size(sd->capacity, sd->block_size, STRING_UNITS_10, dec, sizeof(dec));
		string_format_size(sd->capacity, sd->block_size, STRING_UNITS_2, bin, sizeof(bin));
		sdev_prefix_printk(KERN_NOTICE, dev, sd->disk_name,
				   "%llu %d-byte logical blocks: (%s/%s)\n",
				   (unsigned long long)sd->capacity, int(sd->block_size), dec, bin);
		if (sd->physical_block_size != sd->block_size)
			sdev_prefix_printk(KERN_NOTICE, dev, sd->disk_name,
					   "%u-byte physical blocks\n", sd->physical_block_size);
	}
	if (sd->media_present) {
		read_write_protect(sd);
		sd_cache_type_read(sd);
		sd_stream_hints_read(sd);
		sd_write_same_read(sd);
		protection_configure(sd);
	}
	request_queue *q = dev->request_queue;
	// The new limits are built in a local copy and handed to the queue at the commit below, so the
	// setters in between all work on the same copy.
	queue_limits lim = queue_limits_start_update(q);
	lim.logical_block_size = sd->block_size;
	lim.physical_block_size = sd->physical_block_size;
	if (sd->media_present)
		sd_vpd_limits_read(sd, &lim);
	sd_discard_limits_set(sd, &lim, sd_discard_mode_choose(sd));
	sd_flush_features_set(sd, &lim);
	sd_io_sizes_set(sd, &lim);
	sd_write_same_limits_set(sd, &lim);
	set_disk_ro(sd->disk, sd->write_prot);
	// Converts blocks to the 512-byte sectors of the block layer: 4096-byte blocks give a shift of
	// 3, so 1000 blocks are 8000 sectors.
	unsigned shift = 0;
	while ((512u << shift) < sd->block_size)
		shift++;
	// Cleared only after the steps above, as the size and protection messages look at it.
	sd->first_scan = 0;
	set_capacity(sd->disk, sd->capacity << shift);
	return queue_limits_commit_update_frozen(q, &lim);
}

} // extern "C"

extern "C" {

// Turns a block request into a SCSI command and returns a block status. Reads and writes are built
// here, discards and zeroing by their own helpers, and other operations are refused.
int sd_command_setup(scsi_command *cmd)
{
	blk_request *rq = scsi_command_to_rq(cmd);
	scsi_device *dev = cmd->device;
	scsi_disk *sd = disk_of(dev);
	switch (req_op(rq)) {
	case IO_OP_READ:
	case IO_OP_WRITE:
		break;
	case IO_OP_FLUSH:
		memset(cmd->cmnd, 0, sizeof(cmd->cmnd));
		// SYNCHRONIZE CACHE(10). Address and count stay 0, which covers the whole medium, and the
		// command gets twice the queue's usual time.
		cmd->cmnd[0] = 0x35;
		cmd->cmd_len = 10;
		cmd->transfersize = 0;
		cmd->allowed = sd->max_retries;
		rq->timeout = 2 * rq->queue->request_timeout;
		return BLK_STATUS_OK;
	case IO_OP_DISCARD:
		return sd_discard_setup(cmd);
	case IO_OP_WRITE_ZEROES:
		return sd_write_zeroes_setup(cmd);
	default:
		return BLK_STATUS_NOTSUPP;
	}
	// From here on an error must leave through fail, which frees these tables.
	u8 st = scsi_alloc_sgtables(cmd);
	if (st)
		return st;
	unsigned shift = 0;
	while ((512u << shift) < sd->block_size)
		shift++;
	u64 lba = rq->sector >> shift;
	// With 4096-byte blocks, sector 80 and 8192 bytes become block 10 and a count of 2.
	u32 blocks = u32(u64(rq->bytes / 512) >> shift);
	if (!sd_device_online(dev) || (dev->bits & sdev_bit_changed)) {
		scmd_printk(KERN_ERR, cmd, "device offline or changed\n");
		goto fail;
	}
	// This also refuses transfers on a disk whose capacity was set to 0 for a bad block size or an
	// unknown protection type.
	if (lba + blocks > sd->capacity) {
		scmd_printk(KERN_ERR, cmd, "access beyond end of device\n");
		goto fail;
	}
	// The shifts above dropped the low bits, so a request that starts or ends inside a block has
	// to be caught here.
	if ((rq->sector & ((1u << shift) - 1)) || (rq->bytes & (sd->block_size - 1))) {
		scmd_printk(KERN_ERR, cmd, "request not aligned to the logical block size\n");
		goto fail;
	}
	// Done after the range check and before the command is built, so the lengths set below also
	// follow the shorter count.
	if (dev->bits & sdev_bit_last_sector_bug)
		blocks = sd_last_sector_cut(sd->capacity, lba, blocks);
	{
		// The protection and atomic fields stay zero, so sd_rw_cdb_build chooses among its 16-,
		// 10- and 6-byte forms.
		sd_rw_request r = {};
		r.write = req_op(rq) == IO_OP_WRITE;
		r.fua = rq->op_flags & IOF_FUA;
		r.lba = lba;
		r.blocks = blocks;
		if (r.write && rq->first_bio && rq->first_bio->stream_hint) {
			r.write_stream = true;
			r.group = sd_write_stream_number(sd, rq->first_bio->stream_hint);
		}
		int len = sd_rw_cdb_build(dev, &r, cmd->cmnd);
		if (len < 0) {
			if (r.fua)
				sdev_printk(KERN_ERR, dev, "FUA write on READ/WRITE(6) drive\n");
			goto fail;
		}
		cmd->cmd_len = u16(len);
	}
	cmd->transfersize = sd->block_size;
	cmd->underflow = blocks * 512u;
	cmd->allowed = sd->max_retries;
	// Set from the block count after any cut; sd_command_done returns this length as good bytes,
	// so it must not cover blocks that were never asked for.
	cmd->sdb.length = blocks * sd->block_size;
	return BLK_STATUS_OK;
fail:
	scsi_free_sgtables(cmd);
	return BLK_STATUS_IOERR;
}

// Returns how many bytes of the request are good. The start value is all or nothing by the result,
// and the sense data may then change it.
int sd_command_done(scsi_command *cmd)
{
	scsi_disk *sd = disk_of(cmd->device);
	blk_request *rq = scsi_command_to_rq(cmd);
	int result = cmd->result;
	unsigned good = result ? 0 : cmd->sdb.length;
	if (req_op(rq) == IO_OP_DISCARD || req_op(rq) == IO_OP_WRITE_ZEROES) {
		cmd->resid_len = result ? rq->bytes : 0;
		// These commands act on a range, not on their payload, so the good bytes come from the
		// request and not from the data buffer.
		good = result ? 0 : rq->bytes;
		scsi_sense_summary s;
		if (result && scsi_status_is_check_condition(result) &&
		    scsi_normalize_sense(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, &s) &&
		    s.sense_key == SK_ILLEGAL_REQUEST && (s.asc == 0x20 || s.asc == 0x24)) {
			/* The device refuses the command: the feature is off until revalidated. */
			bool unmap = cmd->cmnd[0] == 0x42 || (cmd->cmnd[1] & 0x08);
			// UNMAP itself (0x42) or a WRITE SAME with its unmap bit turns off discards; a plain
			// WRITE SAME turns off only the zeroing commands.
			if (unmap) {
				sd->provisioning_mode = sd_lbp_disable;
				dev_discard_off(cmd->device->request_queue);
			} else {
				cmd->device->bits |= sdev_bit_no_write_same;
				sd->max_write_same_blocks = 0;
				cmd->device->request_queue->limits.max_write_zeroes_sectors = 0;
				cmd->device->request_queue->limits.max_hw_wzeroes_unmap_sectors = 0;
				rq->flags |= RF_QUIET;
			}
		}
		// A command that completed breaks the run of timeouts that sd_error_action counts.
		sd->medium_access_timed_out = 0;
		return int(good);
	}
	if (req_op(rq) == IO_OP_READ || req_op(rq) == IO_OP_WRITE) {
		if (cmd->resid_len % sd->block_size) {
			sdev_printk(KERN_INFO, cmd->device,
				    "Unaligned partial completion (resid=%u, sector_sz=%u)\n",
				    cmd->resid_len, sd->block_size);
			// Rounded to whole blocks before sd_good_bytes_before_error uses it, which would
			// otherwise return a limit inside a block.
			cmd->resid_len =
			    sd_round_residue(cmd->resid_len, cmd->sdb.length, sd->block_size);
		}
	}
	sd->medium_access_timed_out = 0;
	if (!result || !scsi_status_is_check_condition(result))
		return int(good);
	scsi_sense_summary s;
	// Deferred sense belongs to an earlier command, so its address says nothing about this one.
	if (!scsi_normalize_sense(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, &s) ||
	    scsi_sense_is_deferred(&s))
		return int(good);
	u64 start = rq->sector;
	unsigned shift = 0;
	while ((512u << shift) < sd->block_size)
		shift++;
	// The address in the sense data is in device blocks, so the request's 512-byte sector is
	// converted before they are compared.
	start >>= shift;
	switch (s.sense_key) {
	case SK_MEDIUM_ERROR:
	case SK_HARDWARE_ERROR:
		return int(sd_good_bytes_before_error(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE,
						      start, cmd->sdb.length, cmd->resid_len,
						      sd->block_size));
	// The device corrected the error itself, so all the data counts although the result is not 0.
	case SK_RECOVERED_ERROR:
		return int(cmd->sdb.length);
	case SK_NO_SENSE:
		cmd->result = 0;
		memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
		return int(good);
	case SK_ABORTED_COMMAND:
	case SK_ILLEGAL_REQUEST:
		// Sense code 0x10 reports a failed protection check, where the blocks before the named one
		// are still good.
		if (s.asc == 0x10)
			return int(sd_good_bytes_before_error(
			    cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, start, cmd->sdb.length,
			    cmd->resid_len, sd->block_size));
		return int(good);
	default:
		return int(good);
	}
}

static int sd_probe_awake(scsi_device *dev)
{
	// Disks (0x00), optical memory (0x07) and simplified disks (0x0e) are taken; other types are
	// left to other drivers.
	switch (dev->type) {
	case 0x00:
	case 0x07:
	case 0x0e:
		break;
	case 0x14:
		sdev_printk(KERN_WARNING, dev, "Unsupported ZBC host-managed device.\n");
		return -ENODEV;
	default:
		return -ENODEV;
	}
	auto *sd = static_cast<scsi_disk *>(kzalloc(sizeof(scsi_disk), GFP_KERNEL));
	if (!sd)
		return -ENOMEM;
	// The index decides the disk's name, major and minor, and sd_record_release gives it back.
	int index = ida_alloc(&sd_index_allocator, GFP_KERNEL);
	if (index < 0) {
		sdev_printk(KERN_WARNING, dev, "sd_probe: memory exhausted.\n");
		kfree(sd);
		return -ENOMEM;
	}
	if (sd_format_disk_name("sd", unsigned(index), sd->disk_name, sizeof(sd->disk_name))) {
		sdev_printk(KERN_WARNING, dev, "SCSI disk (sd) name length exceeded.\n");
		// The record has no reference count yet, so index and memory are given back by hand. After
		// device_initialize below, put_device does both.
		ida_free(&sd_index_allocator, unsigned(index));
		kfree(sd);
		return -EINVAL;
	}
	sd->device = dev;
	sd->index = unsigned(index);
	sd->max_retries = 5;
	sd->media_present = 1;
	sd->first_scan = 1;
	sd->max_medium_access_timeouts = 2;
	sd->block_size = 512;
	sd->flags = 0;
	atomic_set(&dev->ioerr_cnt, 0);
	// A timeout already set on the queue is kept; otherwise optical memory gets 75 seconds and the
	// rest 30.
	if (!dev->request_queue->request_timeout)
		dev->request_queue->request_timeout = dev->type == 7 ? 75 * HZ : 30 * HZ;
	/* The class device owns the record from here: its release frees the index and it. */
	device_initialize(&sd->disk_dev);
	sd->disk_dev.parent = &dev->sdev_gendev;
	sd->disk_dev.cls = &sd_disk_class;
	int err = dev_set_name(&sd->disk_dev, "%s", dev_name(&dev->sdev_gendev));
	if (!err)
		err = device_add(&sd->disk_dev);
	if (err) {
		put_device(&sd->disk_dev);
		return err;
	}
	/* The disk holds its own reference on the device's queue. */
	gendisk *disk = blk_get_queue(dev->request_queue)
			    ? gendisk_alloc_on_node(dev->request_queue, -1)
			    : nullptr;
	if (!disk) {
		device_del(&sd->disk_dev);
		put_device(&sd->disk_dev);
		return -ENOMEM;
	}
	sd->disk = disk;
	disk->major = int(sd_block_major(unsigned(index)));
	disk->first_minor = int(sd_first_minor(unsigned(index)));
	// Must match the shift by four in sd_first_minor, or the numbers of neighbouring disks would
	// overlap.
	disk->minors = 16;
	disk->ops = &sd_disk_operations;
	disk->private_data = sd;
	(void)strscpy(disk->disk_name, sd->disk_name);
	// The command and rescan hooks find the disk through this pointer, so it is set before
	// device_add_disk makes the disk reachable.
	dev->upper_data = sd;
	dev->upper = &sd_template;
	dev->sector_size = 512;
	/* Revalidation never fails the probe. */
	(void)sd_disk_refresh(sd);
	// Only removable devices announce media changes; a fixed disk has no such events.
	if (dev->bits & sdev_bit_removable)
		disk->events = DISK_EVENT_MEDIA_CHANGE;
	blk_pm_runtime_init(dev->request_queue, &dev->sdev_gendev);
	if (dev->bits & sdev_bit_runtime_autosuspend)
		pm_runtime_set_autosuspend_delay(&dev->sdev_gendev,
						 dev->host->runtime_suspend_delay);
	err = device_add_disk(&dev->sdev_gendev, disk, nullptr);
	if (err) {
		// Taken back before the record is released, so that disk_of cannot return a freed one.
		dev->upper_data = nullptr;
		dev->upper = nullptr;
		put_disk(disk);
		device_del(&sd->disk_dev);
		put_device(&sd->disk_dev);
		return err;
	}
	sdev_prefix_printk(KERN_NOTICE, dev, sd->disk_name, "Attached SCSI %sdisk\n",
			   (dev->bits & sdev_bit_removable) ? "removable " : "");
	return 0;
}

/* The whole probe runs with the device awake. */
int sd_probe_device(scsi_device *dev)
{
	(void)scsi_autopm_get_device(dev);
	int err = sd_probe_awake(dev);
	scsi_autopm_put_device(dev);
	return err;
}

// The index is freed only with the record, so a new disk cannot get the same name and numbers
// while someone still holds the old one.
void sd_record_release(device *dev)
{
	scsi_disk *sd = sd_of_class_device(dev);
	ida_free(&sd_index_allocator, sd->index);
	kfree(sd);
}

/* The disk's last reference is gone: it gives up its hold on the class device, so the
 * record outlives every opener of the disk. */
void sd_gendisk_free_hook(gendisk *disk)
{
	auto *sd = static_cast<scsi_disk *>(disk->private_data);
	put_device(&sd->disk_dev);
}

/* Removal: the class device goes, then the disk; a disk that is not suspended is shut
 * down first (its cache written back); the record goes with the class device's last
 * reference, which the disk drops when it is freed. */
void sd_remove_device(scsi_device *dev)
{
	scsi_disk *sd = disk_of(dev);
	// No disk is attached when the probe failed or removal has already run.
	if (!sd)
		return;
	/* Kept awake to the end; a device that cannot wake has a dead disk. */
	if (scsi_autopm_get_device(dev))
		disk_declare_dead(sd->disk);
	device_del(&sd->disk_dev);
	del_gendisk(sd->disk);
	if (!(sd->flags & sd_flag_suspended))
		sd_disk_shutdown(dev);
	// Cleared before the disk's reference is dropped; the rescan and resume hooks test for null
	// and then do nothing.
	dev->upper_data = nullptr;
	dev->upper = nullptr;
	put_disk(sd->disk);
}

// Takes a disk offline when its medium commands keep timing out although the device still answers
// the error handler. The disposition is returned unchanged in every case.
int sd_error_action(scsi_command *cmd, int disposition)
{
	scsi_disk *sd = disk_of(cmd->device);
	u8 op = cmd->cmnd[0];
	// Only commands that touch the medium count: reads, writes, verifies, cache flushes, UNMAP and
	// WRITE SAME.
	bool medium = op == 0x08 || op == 0x0a || op == 0x28 || op == 0x2a || op == 0x2f ||
		      op == 0x35 || op == 0x41 || op == 0x42 || op == 0xa8 || op == 0xaa ||
		      op == 0xaf || op == 0x88 || op == 0x8a || op == 0x8f || op == 0x93;
	if (!sd_device_online(cmd->device) || !medium ||
	    scsi_host_byte(cmd->result) != hs_time_out || disposition != disp_success)
		return disposition;
	// While the flag is set further timeouts are not counted, so a batch of commands failing
	// together adds one and not many.
	if (!sd->ignore_medium_access_errors) {
		sd->medium_access_timed_out++;
		sd->ignore_medium_access_errors = true;
	}
	// The probe sets the limit to 2, so the second counted timeout takes the disk offline unless a
	// completed command reset the count in between.
	if (sd->medium_access_timed_out >= sd->max_medium_access_timeouts) {
		sdev_printk(KERN_ERR, cmd->device,
			    "Medium access timeout failure. Offlining disk!\n");
		mutex_lock(&cmd->device->state_mutex);
		(void)scsi_device_change_state(cmd->device, SDEV_OFFLINE);
		mutex_unlock(&cmd->device->state_mutex);
	}
	return disposition;
}

} // extern "C"

namespace
{

int sd_probe(scsi_device *dev)
{
	return sd_probe_device(dev);
}

void sd_disk_remove(scsi_device *dev)
{
	sd_remove_device(dev);
}

/* "rescan" on the SCSI device revalidates its disk. */
/* The driver's resume hook: the disk has been started again. */
int sd_resume_notice(device *dev)
{
	scsi_disk *sd = disk_of(record_of(dev, scsi_device, sdev_gendev));
	// The device may have no disk attached, in which case there is nothing to report.
	if (sd)
		sdev_prefix_printk(KERN_NOTICE, sd->device, sd->disk_name, "Starting disk\n");
	return 0;
}

// Reads the size, write protection and cache settings again; a device without a disk is left
// alone.
void sd_rescan_hook(device *dev)
{
	scsi_disk *sd = disk_of(record_of(dev, scsi_device, sdev_gendev));
	if (sd)
		(void)sd_disk_refresh(sd);
}

// Registers majors, class, page pool and driver in that order, and the labels at the end undo them
// in reverse.
int sd_driver_init(void)
{
	if (!bus_registered(&scsi_bus_type))
		return -ENODEV;
	int majors = 0;
	// Shifting by four steps through the index bits that sd_block_major looks at, giving all
	// sixteen majors. A major that is taken is passed over, and one success is enough to go on.
	for (unsigned i = 0; i < 16; i++)
		if (!__register_blkdev(sd_block_major(i << 4), "sd", sd_empty_block_probe))
			majors++;
	if (!majors)
		return -ENODEV;
	int err = class_register(&sd_disk_class);
	if (err)
		goto fail_majors;
	/* Two pages kept back so that UNMAP and WRITE SAME payloads come even under pressure. */
	sd_discard_page_pool = mempool_create(2, mempool_page_alloc, mempool_page_free, nullptr);
	if (!sd_discard_page_pool) {
		printk("\0013sd: can't init discard page pool\n");
		err = -ENOMEM;
		goto fail_class;
	}
	// Comes last because registering may probe waiting devices at once, and a probe needs the
	// class while discards need the pool.
	err = __scsi_register_driver(&sd_template, nullptr);
	if (err)
		goto fail_pool;
	return 0;
fail_pool:
	mempool_destroy(sd_discard_page_pool);
	// Reset so that no pointer to the destroyed pool is left behind.
	sd_discard_page_pool = nullptr;
fail_class:
	class_unregister(&sd_disk_class);
fail_majors:
	for (unsigned i = 0; i < 16; i++)
		unregister_blkdev(sd_block_major(i << 4), "sd");
	return err;
}
device_initcall(sd_driver_init);

} // namespace

extern "C" {
// The hooks the SCSI layer calls for a disk. The init and done hooks belong together:
// sd_command_setup fixes the transfer length from which sd_command_done works out the good bytes.
constinit scsi_upper_driver sd_template = {
    .gendrv = {.name = "sd", .probe_type = 1, .pm = &sd_pm_operations},
    .probe = sd_probe,
    .remove = sd_disk_remove,
    .shutdown = sd_disk_shutdown,
    .resume = sd_resume_notice,
    .rescan = sd_rescan_hook,
    .init_command = sd_command_setup,
    .uninit_command = sd_command_cleanup,
    .done = sd_command_done,
    .eh_action = sd_error_action,
    .eh_reset = sd_error_reset,
};
}
