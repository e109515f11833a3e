/*
 * The SCSI disk driver "sd": registration of its sixteen majors, the
 * "scsi_disk" class and the upper driver; disk numbers and names; the CDB
 * choice of reads and writes, the last-sector workaround, good bytes
 * before a medium error, residue rounding and capacity answers.
 */
#include <norva/blkdev.h>
#include <norva/byteorder.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/printk.h>
#include <norva/scsi_driver.h>
#include <norva/sd.h>
#include <norva/string.h>

unsigned sd_block_major(unsigned index)
{
	unsigned group = (index >> 4) & 0xf;
	if (!group)
		return 8;
	if (group < 8)
		return 64 + group;
	return 128 + group - 8;
}

unsigned sd_first_minor(unsigned index)
{
	return ((index & 0xf) << 4) | (index & 0xfff00);
}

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
		i = i / base - 1;
	} while (i >= 0);
	memmove(begin, p, size_t(end - p));
	begin[end - p] = 0;
	memcpy(buf, prefix, size_t(plen));
	return 0;
}

int sd_rw_cdb_build(const scsi_device *dev, const sd_rw_request *r, u8 *cdb)
{
	memset(cdb, 0, SCSI_MAX_CDB);
	u8 flags = u8((r->protect << 5) | (r->fua ? 0x08 : 0));
	if (r->protect && r->dif_type == 2) {
		cdb[0] = 0x7f;
		cdb[6] = r->group;
		cdb[7] = 0x18;
		put_unaligned_be16(r->write ? 0x000b : 0x0009, cdb + 8);
		cdb[10] = flags;
		cdb[11] = r->duration_limit;
		put_unaligned_be64(r->lba, cdb + 12);
		put_unaligned_be32(u32(r->lba), cdb + 20);
		put_unaligned_be32(r->blocks, cdb + 28);
		return 32;
	}
	if (r->atomic) {
		cdb[0] = 0x9c;
		cdb[1] = flags;
		put_unaligned_be64(r->lba, cdb + 2);
		put_unaligned_be16(r->use_atomic_boundary ? u16(r->blocks) : 0, cdb + 10);
		put_unaligned_be16(u16(r->blocks), cdb + 12);
		return 16;
	}
	if ((dev->bits & sdev_bit_use_16_for_rw) || r->blocks > 0xffff) {
		cdb[0] = r->write ? 0x8a : 0x88;
		cdb[1] = u8(flags | ((r->duration_limit & 0x4) ? 1 : 0));
		put_unaligned_be64(r->lba, cdb + 2);
		put_unaligned_be32(r->blocks, cdb + 10);
		cdb[14] = u8(((r->duration_limit & 0x3) << 6) | (r->group & 0x3f));
		return 16;
	}
	if (r->blocks > 0xff || r->lba > 0x1fffff || (dev->bits & sdev_bit_use_10_for_rw) ||
	    r->protect || r->write_stream) {
		cdb[0] = r->write ? 0x2a : 0x28;
		cdb[1] = flags;
		put_unaligned_be32(u32(r->lba), cdb + 2);
		cdb[6] = r->group;
		put_unaligned_be16(u16(r->blocks), cdb + 7);
		return 10;
	}
	if (!r->blocks) {
		pr_warn_once("sd: a READ/WRITE(6) of no blocks\n");
		return -EIO;
	}
	if (r->fua)
		return -EIO;
	cdb[0] = r->write ? 0x0a : 0x08;
	cdb[1] = u8((r->lba >> 16) & 0x1f);
	cdb[2] = u8(r->lba >> 8);
	cdb[3] = u8(r->lba);
	cdb[4] = u8(r->blocks);
	return 6;
}

u32 sd_last_sector_cut(u64 capacity, u64 lba, u32 blocks)
{
	if (blocks <= 1 || capacity < 8)
		return blocks;
	u64 threshold = capacity - 8;
	if (lba + blocks <= threshold)
		return blocks;
	return lba < threshold ? u32(threshold - lba) : 1;
}

u32 sd_good_bytes_before_error(const u8 *sense, int sense_len, u64 start_lba, u32 data_len,
			       u32 residue, unsigned block_size)
{
	u64 bad;
	if (data_len <= block_size || !scsi_sense_info_field(sense, sense_len, &bad))
		return 0;
	u64 end = start_lba + data_len / block_size;
	if (bad < start_lba || bad >= end)
		return 0;
	u64 good = (bad - start_lba) * block_size;
	u32 limit = data_len - residue;
	return good < limit ? u32(good) : limit;
}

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
	if (no_read_capacity_16 && lba == 0xffffffff) {
		c->blocks = 0;
		return;
	}
	c->blocks = u64(lba) + 1;
	c->use_16 = c->blocks > 0xffffffffull;
}

void sd_capacity_from_rc16(const u8 answer[32], sd_capacity *c)
{
	c->blocks = get_unaligned_be64(answer) + 1;
	c->block_size = get_unaligned_be32(answer + 8);
	c->physical_block_size = c->block_size << (answer[13] & 0xf);
	c->use_16 = false;
}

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

void sd_empty_block_probe(u32) {}

int sd_probe(scsi_device *dev)
{
	switch (dev->type) {
	case 0x00:
	case 0x07:
	case 0x0e:
		break;
	case 0x14:
		pr_warn("Unsupported ZBC host-managed device.\n");
		return -ENODEV;
	default:
		return -ENODEV;
	}
	/* Sizing a disk needs commands on its queue, which no host driver of
	 * this kernel offers yet. */
	return -ENODEV;
}

constinit scsi_upper_driver sd_template = {
    .gendrv = {.name = "sd", .probe_type = 1},
    .probe = sd_probe,
};

const device_class sd_disk_class = {.name = "scsi_disk"};

int sd_driver_init(void)
{
	if (!bus_registered(&scsi_bus_type))
		return -ENODEV;
	int majors = 0;
	for (unsigned i = 0; i < 16; i++)
		if (!__register_blkdev(sd_block_major(i << 4), "sd", sd_empty_block_probe))
			majors++;
	if (!majors)
		return -ENODEV;
	int err = class_register(&sd_disk_class);
	if (err)
		goto fail_majors;
	err = __scsi_register_driver(&sd_template, nullptr);
	if (err)
		goto fail_class;
	return 0;
fail_class:
	class_unregister(&sd_disk_class);
fail_majors:
	for (unsigned i = 0; i < 16; i++)
		unregister_blkdev(sd_block_major(i << 4), "sd");
	return err;
}
device_initcall(sd_driver_init);

} // namespace
