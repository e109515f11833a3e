/*
 * The device's cache of VPD pages: INQUIRY with EVPD, the page size from
 * page 0 and the page's header, a page read into a caller's buffer, the
 * pages of interest cached under RCU (a replaced page is freed after a
 * grace period), the unit serial number from page 0x80, and REPORT
 * SUPPORTED OPERATION CODES for one command, and command duration limits
 * found and switched.
 */
#include <norva/byteorder.h>
#include <norva/ctype.h>
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/mm_helpers.h>
#include <norva/printk.h>
#include <norva/scsi.h>
#include <norva/slab.h>
#include <norva/string.h>

namespace
{

/* INQUIRY with EVPD: page length + 4, or a negative error. */
int scsi_vpd_fetch(scsi_device *dev, u8 page, u8 *buf, int len)
{
	// The length check keeps the four-byte header in reach, since bytes 1 to 3 of the answer are
	// read below.
	if (len < 4)
		return -EINVAL;
	// Bytes 3 and 4 hold the allocation length, high byte first: a length of 255 becomes 0x00,
	// 0xff.
	u8 cdb[6] = {0x12, 0x01, page, u8(len >> 8), u8(len), 0};
	int result =
	    scsi_execute_cmd(dev, cdb, IO_OP_DRV_IN, buf, unsigned(len), 30 * HZ, 3, nullptr);
	if (result)
		return -EIO;
	int page_len = get_unaligned_be16(buf + 2);
	// The answer must echo the page asked for. An empty page also counts as an error, so a success
	// is at least 5.
	if (buf[1] != page || !page_len)
		return -EIO;
	// The result is the page's full size, which may exceed len when the answer was cut. Callers
	// compare the two to notice that.
	return page_len + 4;
}

/* The page's size: from page 0 (which must list it) and its own header; 0 when unknown. */
int scsi_vpd_page_size(scsi_device *dev, u8 page)
{
	// Such a device is not asked for sizes: 255 is a guess, which vpd_buf_read corrects when the
	// page turns out longer.
	if (dev->sdev_bflags & devinfo_flag::NO_VPD_SIZE)
		return 255;
	u8 buf[36];
	if (page) {
		int n = scsi_vpd_fetch(dev, 0, buf, sizeof(buf));
		if (n < 4)
			return 0;
		if (n > 36) {
			sdev_printk(KERN_WARNING, dev, "%s: long VPD page 0 length: %d bytes\n",
				    "scsi_get_vpd_size", n);
			// Only 36 bytes were fetched, so the search is held to the buffer: 32 page codes after
			// the header.
			n = 36;
		}
		bool listed = false;
		for (int i = 4; i < n; i++)
			listed |= buf[i] == page;
		if (!listed)
			return 0;
	}
	// Four bytes fetch just the header, whose length field gives the full size of the page.
	int n = scsi_vpd_fetch(dev, page, buf, 4);
	if (n < 0)
		return 0;
	if (n < 4) {
		sdev_printk(KERN_WARNING, dev, "%s: short VPD page 0x%02x length: %d bytes\n",
			    "scsi_get_vpd_size", page, n);
		return 0;
	}
	return n;
}

// Returns a page in its own allocation, owned by the caller, or null. On success len is at most
// the size allocated, so data may be read up to len.
scsi_vpd *vpd_buf_read(scsi_device *dev, u8 page)
{
	int size = scsi_vpd_page_size(dev, page);
	if (size <= 0)
		return nullptr;
	for (int tries = 0; tries < 2; tries++) {
		auto *v =
		    static_cast<scsi_vpd *>(kzalloc(sizeof(scsi_vpd) + size_t(size), GFP_KERNEL));
		if (!v)
			return nullptr;
		int n = scsi_vpd_fetch(dev, page, v->data, size);
		if (n < 0) {
			kfree(v);
			return nullptr;
		}
		if (n <= size) {
			v->len = n;
			return v;
		}
		sdev_printk(KERN_WARNING, dev, "%s: VPD page 0x%02x result %d > %d bytes\n",
			    "scsi_get_vpd_buf", page, n, size);
		kfree(v);
		// The page reported more than was allocated, so the second try uses its own figure: with a
		// first size of 255 and an answer of 300, the retry allocates 300. A page that grows again
		// gives null.
		size = n;
	}
	return nullptr;
}

// The callback gets only the embedded rcu member and works back to the scsi_vpd around it, which
// is what was allocated.
void vpd_free_rcu(rcu_callback *head)
{
	kfree(record_of(head, scsi_vpd, rcu));
}

// Maps a page code to its cache pointer in the device; null means the page is not cached. A page
// added here also belongs in the list in scsi_device_vpd_free, or its last copy is not freed.
scsi_vpd **vpd_slot(scsi_device *dev, u8 page)
{
	switch (page) {
	case 0x00:
		return &dev->vpd_pg0;
	case 0x80:
		return &dev->vpd_pg80;
	case 0x83:
		return &dev->vpd_pg83;
	case 0x89:
		return &dev->vpd_pg89;
	case 0xb0:
		return &dev->vpd_pgb0;
	case 0xb1:
		return &dev->vpd_pgb1;
	case 0xb2:
		return &dev->vpd_pgb2;
	case 0xb7:
		return &dev->vpd_pgb7;
	default:
		return nullptr;
	}
}

// The mutex orders writers among themselves, while readers go on under RCU. They may still hold
// the old page, so it is handed to call_rcu and not freed at once. The slot takes ownership of v.
void scsi_vpd_page_replace(scsi_device *dev, scsi_vpd **slot, scsi_vpd *v)
{
	mutex_lock(&dev->vpd_mutex);
	scsi_vpd *old = *slot;
	rcu_assign_pointer(*slot, v);
	mutex_unlock(&dev->vpd_mutex);
	if (old)
		call_rcu(&old->rcu, vpd_free_rcu);
}

} // namespace

extern "C" {

// The try bit wins over both the level and the skip bit.
bool scsi_device_supports_vpd(const scsi_device *dev)
{
	if (dev->bits & sdev_bit_try_vpd_pages)
		return true;
	return dev->scsi_level > 4 && !(dev->bits & sdev_bit_skip_vpd_pages);
}

// Returns 0 even if the page was longer than the buffer; the caller then has its first buf_len
// bytes. A buffer under 4 bytes is refused by scsi_vpd_fetch.
int scsi_get_vpd_page(scsi_device *dev, u8 page, u8 *buf, int buf_len)
{
	if (!scsi_device_supports_vpd(dev))
		return -EINVAL;
	int size = scsi_vpd_page_size(dev, page);
	if (size <= 0)
		return -EINVAL;
	memset(buf, 0, size_t(buf_len));
	int n = scsi_vpd_fetch(dev, page, buf, size < buf_len ? size : buf_len);
	if (n < 0)
		return -EINVAL;
	if (n > buf_len)
		sdev_printk(KERN_WARNING, dev, "%s: VPD page 0x%02x result %d > %d bytes\n",
			    "scsi_get_vpd_page", page, n, buf_len);
	return 0;
}

// A page that cannot be read leaves its slot as it was, so an older copy stays in use.
void scsi_device_refresh_vpd(scsi_device *dev)
{
	if (!scsi_device_supports_vpd(dev))
		return;
	scsi_vpd *pg0 = vpd_buf_read(dev, 0);
	if (!pg0)
		return;
	for (int i = 4; i < pg0->len; i++) {
		u8 page = pg0->data[i];
		scsi_vpd **slot = vpd_slot(dev, page);
		if (!slot)
			continue;
		scsi_vpd *v = page ? vpd_buf_read(dev, page) : nullptr;
		if (!page) {
			// The loop still reads pg0 and frees it at the end, so slot 0 gets a separate copy.
			// Readers and later replacements then never touch the list being walked.
			v = static_cast<scsi_vpd *>(
			    kmemdup_noprof(pg0, sizeof(scsi_vpd) + size_t(pg0->len), GFP_KERNEL));
		}
		if (v)
			scsi_vpd_page_replace(dev, slot, v);
	}
	kfree(pg0);
}

void scsi_device_vpd_free(scsi_device *dev)
{
	static constexpr u8 pages[] = {0x00, 0x80, 0x83, 0x89, 0xb0, 0xb1, 0xb2, 0xb7};
	for (u8 page : pages) {
		scsi_vpd **slot = vpd_slot(dev, page);
		// The slot is used without a null check, so each code in the list must be one that
		// vpd_slot knows.
		scsi_vpd *v = *slot;
		*slot = nullptr;
		if (v)
			call_rcu(&v->rcu, vpd_free_rcu);
	}
}

int scsi_device_id_string(scsi_device *dev, char *buf, size_t len)
{
	rcu_read_lock();
	const scsi_vpd *v = rcu_dereference(dev->vpd_pg83);
	// The identifier is built inside the read section, as the page may be freed once the lock is
	// dropped.
	int n = v ? scsi_vpd_lun_id(v->data, unsigned(v->len), buf, len) : -ENXIO;
	rcu_read_unlock();
	return n;
}

int scsi_device_serial_string(scsi_device *dev, char *buf, size_t len)
{
	rcu_read_lock();
	const scsi_vpd *v = rcu_dereference(dev->vpd_pg80);
	if (!v) {
		rcu_read_unlock();
		return -ENXIO;
	}
	// Spaces are trimmed at both ends. With "  AB12  " as the body, len is 12, start moves from 4
	// to 6 and end from 12 to 10, giving four characters. A blank serial gives an empty string and
	// 0.
	int start = 4, end = v->len;
	while (start < end && isspace(v->data[start]))
		start++;
	while (end > start && isspace(v->data[end - 1]))
		end--;
	int n = end - start;
	// One byte more is needed for the closing zero: four characters take a buffer of five.
	if (size_t(n) + 1 > len) {
		rcu_read_unlock();
		return -EINVAL;
	}
	memcpy(buf, v->data + start, size_t(n));
	buf[n] = 0;
	rcu_read_unlock();
	return n;
}

// Returns 1 when the command is supported, 0 when it is not reported so, or a negative error. The
// descriptor stays in buf for the caller, and cdl_command reads more of it.
int scsi_report_opcode(scsi_device *dev, u8 *buf, unsigned len, u8 opcode, u16 service_action)
{
	if ((dev->bits & sdev_bit_no_report_opcodes) || dev->scsi_level < 6)
		return -EINVAL;
	u8 probe[1] = {opcode};
	unsigned need = 4 + scsi_command_size(probe);
	if (len < need) {
		sdev_printk(KERN_WARNING, dev, "%s: len %u bytes, opcode 0x%02x needs %u\n",
			    "scsi_report_opcode", len, opcode, need);
		return -EINVAL;
	}
	u8 cdb[16] = {0xa3, 0x0c};
	if (service_action) {
		cdb[2] = 3;
		put_unaligned_be16(service_action, cdb + 4);
	} else {
		cdb[2] = 1;
	}
	cdb[3] = opcode;
	put_unaligned_be32(len, cdb + 6);
	// Cleared first, so that a failed command which sent no data reads as 0 below and not as old
	// contents.
	memset(buf, 0, len);
	scsi_sense_summary s = {};
	scsi_exec_options args = {.sshdr = &s};
	int result = scsi_execute_cmd(dev, cdb, IO_OP_DRV_IN, buf, len, 30 * HZ, 3, &args);
	if (result < 0)
		return result;
	if (result && scsi_sense_valid(&s) && s.sense_key == SK_ILLEGAL_REQUEST &&
	    (s.asc == 0x20 || s.asc == 0x24) && !s.ascq)
		return -EINVAL;
	return (buf[1] & 3) == 3 ? 1 : 0;
}

namespace
{

/* One command's duration-limit support: supported, with a CDLP field of 1 or 2. */
bool cdl_command(scsi_device *dev, u8 *buf, u8 op, u16 sa)
{
	if (scsi_report_opcode(dev, buf, 64, op, sa) != 1)
		return false;
	// With buf[1] = 0x0b the low bits are 3 (supported) and the field is 1, so the command counts.
	unsigned cdlp = (buf[1] >> 3) & 3;
	return cdlp == 1 || cdlp == 2;
}

} // namespace

void scsi_cdl_probe(scsi_device *dev)
{
	if (dev->scsi_level < 8) {
		dev->cdl_supported = false;
		return;
	}
	u8 buf[64];
	bool supported = cdl_command(dev, buf, 0x88, 0) || cdl_command(dev, buf, 0x8a, 0) ||
			 cdl_command(dev, buf, 0x7f, 0x0009) || cdl_command(dev, buf, 0x7f, 0x000b);
	if (!supported) {
		dev->cdl_supported = false;
		return;
	}
	// Of the 16- and 10-byte commands built in sd_rw_cdb_build, only the 16-byte ones carry a
	// duration limit, so those are forced.
	dev->bits |= sdev_bit_use_16_for_rw;
	dev->bits &= ~sdev_bit_use_10_for_rw;
	// This must be set before the call below, which refuses a device without it.
	dev->cdl_supported = true;
	(void)scsi_cdl_set(dev, dev->cdl_enable);
}

int scsi_cdl_set(scsi_device *dev, bool enable)
{
	if (!dev->cdl_supported)
		return -EOPNOTSUPP;
	// An ATA device has the feature switched in a mode page as well; for others only the flag at
	// the end changes.
	if (dev->bits & sdev_bit_is_ata) {
		u8 buf[64];
		scsi_mode_header_info data;
		scsi_sense_summary s = {};
		if (scsi_mode_sense(dev, 0x08, 0x0a, 0xf2, buf, sizeof(buf), 5 * HZ, 3, &data, &s))
			return -EINVAL;
		int len = data.length < 64 ? data.length : 64;
		int at = data.header_length + data.block_descriptor_length;
		// The byte changed below is the fifth of the page, so it must lie inside what was returned
		// and inside buf.
		if (at + 5 > len)
			return -EINVAL;
		u8 want = enable ? 2 : 0;
		// MODE SELECT is sent only when the two low bits differ, and the other bits of the byte
		// are kept.
		if ((buf[at + 4] & 3) != want) {
			buf[at + 4] = u8((buf[at + 4] & ~3) | want);
			int r = scsi_mode_select_page(dev, 1, 0, buf + at, len - at, 5 * HZ, 3,
						      &data, &s);
			if (r) {
				if (scsi_sense_valid(&s))
					sdev_printk(KERN_INFO, dev,
						    "Sense Key : 0x%x ASC=0x%x ASCQ=0x%x\n",
						    s.sense_key, s.asc, s.ascq);
				return r;
			}
		}
	}
	// Recorded last, so a failed mode command leaves the old setting on record.
	dev->cdl_enable = enable;
	return 0;
}

} // extern "C"
