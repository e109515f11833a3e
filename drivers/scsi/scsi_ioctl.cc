/*
 * SCSI ioctl rules: the command filter of unprivileged passthrough, the
 * SG_IO time-out, and the BIOS-style geometry from the DOS partition
 * table or from the standard mappings.
 */
#include <norva/blkdev.h>
#include <norva/byteorder.h>
#include <norva/capability.h>
#include <norva/err.h>
#include <norva/fs.h>
#include <norva/jiffies.h>
#include <norva/mm.h>
#include <norva/page_cache.h>
#include <norva/printk.h>
#include <norva/scsi.h>
#include <norva/string.h>
#include <norva/time64.h>

namespace
{

constexpr u8 always_allowed[] = {
    0x00, 0x03, 0x08, 0x12, 0x1a, 0x1b, 0x1c, 0x23, 0x25, 0x28, 0x2b, 0x2f, 0x37, 0x3c, 0x3e,
    0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x4a, 0x4b, 0x4d, 0x4e, 0x51, 0x52, 0x5a, 0x5c,
    0x88, 0x8f, 0x95, 0x9e, 0xa0, 0xa3, 0xa4, 0xa8, 0xac, 0xad, 0xb9, 0xba, 0xbc, 0xbe,
};
static_assert(sizeof(always_allowed) == 44);

constexpr u8 write_allowed[] = {
    0x04, 0x0a, 0x0d, 0x15, 0x19, 0x1e, 0x2a, 0x2e, 0x35, 0x3f, 0x41, 0x4c, 0x53, 0x54, 0x55, 0x58,
    0x5b, 0x5d, 0x8a, 0x93, 0x94, 0xa1, 0xa2, 0xa6, 0xa7, 0xaa, 0xae, 0xb6, 0xbb, 0xbf, 0xea,
};
static_assert(sizeof(write_allowed) == 31);

bool listed(const u8 *list, unsigned n, u8 op)
{
	for (unsigned i = 0; i < n; i++)
		if (list[i] == op)
			return true;
	return false;
}

/* The partition-table geometry: true when the table's entry holds. */
bool table_geometry(const u8 *t, u64 capacity, int geom[3])
{
	if (t[64] != 0x55 || t[65] != 0xaa)
		return false;
	const u8 *best = nullptr;
	unsigned best_cyl = 0;
	for (int i = 0; i < 4; i++) {
		const u8 *e = t + 16 * i;
		if (!e[4])
			continue;
		unsigned cyl = unsigned(e[3]) | (unsigned(e[2] & 0xc0) << 2);
		if (!best || cyl > best_cyl) {
			best = e;
			best_cyl = cyl;
		}
	}
	if (!best || !(best[6] & 0x3f))
		return false;
	unsigned heads = best[5] + 1u, sectors = best[6] & 0x3fu;
	unsigned end_cyl = unsigned(best[7]) | (unsigned(best[6] & 0xc0) << 2);
	u32 logical_end = get_unaligned_le32(best + 8) + get_unaligned_le32(best + 12);
	u32 physical_end = heads * sectors * (end_cyl + 1);
	bool holds = logical_end == physical_end;
	if (!holds && end_cyl == 1023) {
		u32 hs = heads * sectors;
		holds = logical_end == hs * ((logical_end - hs) / heads / sectors + 1);
	}
	if (!holds)
		return false;
	geom[0] = int(heads);
	geom[1] = int(sectors);
	geom[2] = int(u32(capacity) / (heads * sectors));
	return true;
}

} // namespace

extern "C" {

bool scsi_cmd_allowed_unprivileged(const u8 *cdb, bool open_for_write)
{
	if (listed(always_allowed, sizeof(always_allowed), cdb[0]))
		return true;
	return open_for_write && listed(write_allowed, sizeof(write_allowed), cdb[0]);
}

bool scsi_cmd_allowed(const u8 *cdb, bool open_for_write)
{
	return capable(CAP_SYS_RAWIO) || scsi_cmd_allowed_unprivileged(cdb, open_for_write);
}

unsigned long scsi_sg_io_timeout(unsigned header_ms, unsigned long device_timeout)
{
	unsigned long t = __msecs_to_jiffies(header_ms);
	if (!t)
		t = device_timeout;
	if (!t)
		t = 60 * HZ;
	if (t < 7 * HZ)
		t = 7 * HZ;
	return t;
}

void scsi_geometry_from_table(const u8 *table66, u64 capacity, int geom[3])
{
	if (table66 && table_geometry(table66, capacity, geom))
		return;
	bool failed = true;
	if (capacity < (1ull << 32)) {
		u32 cap = u32(capacity);
		u32 heads = cap / 63488, sectors, cylinders;
		if (!(cap % 63488)) {
			sectors = 62;
			cylinders = 1024;
		} else {
			heads++;
			sectors = cap / (1024 * heads);
			if (cap == sectors * 1024 * heads) {
				cylinders = 1024;
			} else {
				sectors++;
				cylinders = cap / (heads * sectors);
			}
		}
		failed = !cylinders;
		if (!failed) {
			geom[0] = int(heads);
			geom[1] = int(sectors);
			geom[2] = int(cylinders);
		}
	}
	if (failed || geom[0] > 255 || geom[1] > 63) {
		if (capacity / 2048 > 65534) {
			geom[0] = 255;
			geom[1] = 63;
		} else {
			geom[0] = 64;
			geom[1] = 32;
		}
		geom[2] =
		    capacity > 1052819775 ? 65535 : int(capacity / unsigned(geom[0] * geom[1]));
	}
}

int scsi_bios_geometry(blk_device *bdev, u64 capacity, int geom[3])
{
	/* The partition table of sector 0 through the device's page cache; none on a read error. */
	u8 table[66];
	bool have_table = false;
	if (bdev && bdev->bd_inode) {
		folio *f = read_cache_folio(bdev->bd_inode->mapping, 0, nullptr, nullptr);
		if (!is_error_ptr(f)) {
			memcpy(table, static_cast<const u8 *>(page_address(&f->head)) + 446,
			       sizeof(table));
			folio_put(f);
			have_table = true;
		}
	}
	scsi_geometry_from_table(have_table ? table : nullptr, capacity, geom);
	return 0;
}

} // extern "C"

extern "C" {

int ioctl_internal_command(scsi_device *dev, const u8 *cdb, unsigned timeout)
{
	scsi_sense_summary s = {};
	scsi_exec_options args = {.sshdr = &s};
	int result = scsi_execute_cmd(dev, cdb, IO_OP_DRV_IN, nullptr, 0, timeout, 5, &args);
	if (result < 0 || !scsi_sense_valid(&s))
		return result;
	bool removable = dev->bits & sdev_bit_removable;
	switch (s.sense_key) {
	case SK_ILLEGAL_REQUEST:
		if (cdb[0] == 0x1e)
			dev->bits &= ~sdev_bit_lockable;
		else
			sdev_printk(KERN_INFO, dev,
				    "ioctl_internal_command: ILLEGAL REQUEST asc=0x%x ascq=0x%x\n",
				    s.asc, s.ascq);
		break;
	case SK_NOT_READY:
		if (removable)
			break;
		[[fallthrough]];
	case SK_UNIT_ATTENTION:
		if (removable) {
			dev->bits |= sdev_bit_changed;
			result = 0;
			break;
		}
		[[fallthrough]];
	default:
		sdev_printk(KERN_INFO, dev, "ioctl_internal_command return code = %x\n", result);
		break;
	}
	return result;
}

int scsi_set_medium_removal(scsi_device *dev, char state)
{
	if (!(dev->bits & sdev_bit_removable) || !(dev->bits & sdev_bit_lockable))
		return 0;
	u8 cdb[6] = {0x1e, 0, 0, 0, u8(state), 0};
	int result = ioctl_internal_command(dev, cdb, 10 * HZ);
	if (!result) {
		if (state == SCSI_REMOVAL_PREVENT)
			dev->bits |= sdev_bit_locked;
		else
			dev->bits &= ~sdev_bit_locked;
	}
	return result;
}

} // extern "C"
