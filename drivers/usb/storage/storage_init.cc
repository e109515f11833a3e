/*
 * Device-specific initialisation run by the second probe stage before the
 * control thread starts: the SCM bridge wake-up, the UCR-61S2B start
 * command, the modem switches of Huawei, Sierra Wireless and Option
 * devices, with "usb_storage.swi_tru_install", "usb_storage.option_zero_cd"
 * and the "truinst" attribute.
 */
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/sysfs.h>
#include <norva/timer.h>

#include "usb_storage.h"

extern "C" {
// Each routine sends control requests or hand-built Bulk-Only commands and returns 0 or a negative
// error. The Sierra path asks the device for its SKU unless this parameter forces a mode; the
// Option path identifies the device by an INQUIRY before switching it. Bulk commands are built in
// us->iobuf, which then receives the 13-byte status, so the wrapper has to be rebuilt for each
// command. Both parameters are read at the time of use, so a new value counts from the next
// initialisation or attribute read.
unsigned storage_swi_tru_install = 1;
unsigned storage_option_zero_cd = 1;
}

namespace
{

enum : unsigned { tru_normal = 1, tru_force_mass_storage = 2, tru_force_modem = 3 };
// The code reads byte 0 and the 16-bit fields at bytes 9 and 11 of this record.
constexpr unsigned sierra_info_size = 60;

/* A 31-byte CBW with the given tag, length, flags and CDB. */
void build_cbw(u8 *buf, u32 tag_be, u32 length, u8 flags, const u8 *cdb, unsigned cdb_len)
{
	// Clearing first leaves the LUN in byte 13 and the unused tail of the CDB zero. The CDB starts
	// at byte 15 of 31, so cdb_len must not exceed 16.
	memset(buf, 0, 31);
	memcpy(buf, "USBC", 4);
	// The tag is stored high byte first and the length low byte first: tag 0x12345678 becomes 12
	// 34 56 78, length 36 becomes 24 00 00 00.
	buf[4] = u8(tag_be >> 24);
	buf[5] = u8(tag_be >> 16);
	buf[6] = u8(tag_be >> 8);
	buf[7] = u8(tag_be);
	buf[8] = u8(length);
	buf[9] = u8(length >> 8);
	buf[10] = u8(length >> 16);
	buf[11] = u8(length >> 24);
	buf[12] = flags;
	buf[14] = u8(cdb_len);
	memcpy(buf + 15, cdb, cdb_len);
}

int sierra_set_modem_mode(usb_device *udev)
{
	return usb_control_msg(udev,
			       usb_pipe_make(USB_PIPE_CONTROL, unsigned(udev->number), 0, false),
			       0x0b, 0x40, 0x0001, 0, nullptr, 0, 5000);
}

/* The 60-byte information record, with up to `attempts` tries. */
int sierra_query_info(usb_device *udev, u8 *info, unsigned attempts)
{
	u32 pipe = usb_pipe_make(USB_PIPE_CONTROL, unsigned(udev->number), 0, true);
	for (unsigned i = 0; i < attempts; i++) {
		int n = usb_control_msg(udev, pipe, 0x0a, 0xc0, 0, 0, info, sierra_info_size, 5000);
		// The cast keeps the comparison signed; otherwise a negative error would pass as a huge
		// count. A short record counts as a failed attempt too.
		if (n >= int(sierra_info_size))
			return 0;
		// The two-second pause falls only between attempts: three attempts pause at most twice, a
		// single one never.
		if (i + 1 < attempts)
			(void)schedule_timeout_uninterruptible(long(__msecs_to_jiffies(2000)));
	}
	return -EIO;
}

ssize_t truinst_show(device *dev, device_attr_file *, char *buf)
{
	if (storage_swi_tru_install == tru_force_mass_storage)
		return sysfs_emit(buf, "Forced Mass Storage\n");
	usb_device *udev = usb_interface_device_of(to_usb_interface(dev));
	u8 *info = static_cast<u8 *>(kzalloc(sierra_info_size, GFP_KERNEL));
	if (!info)
		return -ENOMEM;
	// One attempt only, so reading the attribute never enters the retry pause.
	int err = sierra_query_info(udev, info, 1);
	// The fields sit at odd offsets, hence the unaligned reads. Bytes 34 21 at offset 9 print as
	// SKU=2134.
	ssize_t n = err ? err
			: sysfs_emit(buf, "REV=%02d SKU=%04X VER=%04X\n", info[0],
				     get_unaligned_le16(info + 9), get_unaligned_le16(info + 11));
	kfree(info);
	return n;
}

constinit device_attr_file truinst_file = {{"truinst", 0444}, truinst_show, nullptr};

} // namespace

extern "C" {

bool storage_sierra_full_package(u16 sku)
{
	// Both ends of each range count: 0x2100 and 0x7fff qualify, 0x3000 does not.
	return (sku >= 0x2100 && sku <= 0x2fff) || (sku >= 0x7100 && sku <= 0x7fff);
}

int storage_scm_bridge_init(usb_storage_device *us)
{
	(void)storage_control_message(us, us->send_ctrl_pipe, 0x0c, 0x41, 0x0001, 0, nullptr, 0,
				      5000);
	return 0;
}

int storage_ucr61s2b_init(usb_storage_device *us)
{
	static const u8 cdb[12] = {0xec, 0x0a, 0x06, 0x00, '$', 'P', 'C', 'C', 'H', 'I', 'P', 'S'};
	build_cbw(us->iobuf, 0, 0, 0, cdb, sizeof(cdb));
	if (storage_bulk_buffer(us, us->send_bulk_pipe, us->iobuf, 31, nullptr) != xfer_good)
		return -EIO;
	// The wrapper announced no data, so the status is read next, over the wrapper in iobuf.
	if (storage_bulk_buffer(us, us->recv_bulk_pipe, us->iobuf, 13, nullptr) != xfer_good)
		return -EIO;
	return 0;
}

int storage_huawei_init(usb_storage_device *us)
{
	/* The device answers by switching to its modem personality. */
	(void)storage_control_message(us, us->send_ctrl_pipe, 0x03, 0x00, 0x0001, 0, nullptr, 0,
				      1000);
	return 0;
}

int storage_sierra_init(usb_storage_device *us)
{
	device *dev = &us->pusb_intf->dev;
	// The forced modes are settled before any query, so they do not depend on the information
	// record.
	if (storage_swi_tru_install == tru_force_modem) {
		(void)sierra_set_modem_mode(us->pusb_dev);
		return -EIO;
	}
	if (storage_swi_tru_install == tru_force_mass_storage)
		return device_create_file(dev, &truinst_file);
	u8 *info = static_cast<u8 *>(kzalloc(sierra_info_size, GFP_KERNEL));
	if (!info)
		return -ENOMEM;
	if (sierra_query_info(us->pusb_dev, info, 3)) {
		kfree(info);
		return -EIO;
	}
	// The SKU is copied out because the record is freed before the decision.
	u16 sku = get_unaligned_le16(info + 9);
	kfree(info);
	if (storage_sierra_full_package(sku))
		return device_create_file(dev, &truinst_file);
	(void)sierra_set_modem_mode(us->pusb_dev);
	return -EIO;
}

int storage_option_init(usb_storage_device *us)
{
	// The allocation length 0x24 equals the 36 bytes announced in the wrapper and the size of the
	// reply buffer.
	static const u8 inquiry[6] = {0x12, 0, 0, 0, 0x24, 0};
	static const u8 rezero[6] = {0x01, 0, 0, 0, 0, 0};
	u8 *cbw = us->iobuf;
	u8 *reply = static_cast<u8 *>(kzalloc(36, GFP_KERNEL));
	if (!reply)
		return 0;
	bool match = false;
	build_cbw(cbw, 0x12345678, 36, 0x80, inquiry, sizeof(inquiry));
	if (storage_bulk_buffer(us, us->send_bulk_pipe, cbw, 31, nullptr) == xfer_good &&
	    storage_bulk_buffer(us, us->recv_bulk_pipe, reply, 36, nullptr) == xfer_good) {
		// The vendor field starts at byte 8 of INQUIRY data and is 8 bytes long; "ZCOPTION" fills
		// it, while "Option" is compared by its six letters only.
		match = !memcmp(reply + 8, "Option", 6) || !memcmp(reply + 8, "ZCOPTION", 8);
		(void)storage_bulk_buffer(us, us->recv_bulk_pipe, us->iobuf, 13, nullptr);
	}
	kfree(reply);
	// The parameter is tested only here, so the INQUIRY goes out even when switching is turned
	// off.
	if (!match || storage_option_zero_cd != 1)
		return 0;
	u8 *buf = static_cast<u8 *>(kzalloc(1024, GFP_KERNEL));
	if (!buf)
		return -EIO;
	// iobuf may hold the INQUIRY's status by now, so the wrapper is built afresh.
	build_cbw(cbw, 0x78563412, 1, 0x80, rezero, sizeof(rezero));
	if (storage_bulk_buffer(us, us->send_bulk_pipe, cbw, 31, nullptr) == xfer_good) {
		(void)storage_bulk_buffer(us, us->recv_bulk_pipe, buf, 1024, nullptr);
		(void)storage_bulk_buffer(us, us->recv_bulk_pipe, us->iobuf, 13, nullptr);
	}
	kfree(buf);
	/* The device has left mass-storage mode. */
	return -EIO;
}

} // extern "C"
