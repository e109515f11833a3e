/*
 * The quirk word of USB devices: the built-in tables of devices, interface
 * classes and endpoints to drop, the dynamic list set through
 * "usbcore.quirks" (its bits flip the built-in ones), and the root-hub PHY
 * operations, which have no provider in this system.
 */
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/kstrtox.h>
#include <norva/mm_helpers.h>
#include <norva/moduleparam.h>
#include <norva/mutex.h>
#include <norva/printk.h>
#include <norva/sprintf.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/usb.h>

#include "usb_internal.h"

namespace
{

// Works out which quirk bits apply to a USB device and which of its endpoints to leave out.
// usb_parse_quirks_setting fills the dynamic list; usb_detect_device_quirks ORs the matching rows
// of the device table, XORs in the dynamic entry's bits and stores the result.
// usb_add_interface_class_quirks has to run after that, because the first call assigns the word
// and the second ORs into it. usb_endpoint_on_ignore_list walks a table of its own, whose
// driver_info holds an endpoint address instead of quirk bits. A row with zero match_flags ends
// each table walk.
constexpr usb_id_match_entry device_row(u16 vendor, u16 product, u32 bits)
{
	usb_id_match_entry e{};
	e.match_flags = USB_MATCH_VENDOR | USB_MATCH_PRODUCT;
	e.idVendor = vendor;
	e.idProduct = product;
	e.driver_info = bits;
	return e;
}

// The added interface-number flag narrows the row to one interface, so an equal address on another
// interface doesn't match.
constexpr usb_id_match_entry endpoint_row(u16 vendor, u16 product, u8 ifnum, u8 epaddr)
{
	usb_id_match_entry e = device_row(vendor, product, epaddr);
	e.match_flags |= USB_MATCH_INT_NUMBER;
	e.bInterfaceNumber = ifnum;
	return e;
}

/* One entry of "usbcore.quirks". */
struct usb_dynamic_quirk {
	u16 vendor;
	u16 product;
	u32 bits;
};

constexpr unsigned quirks_text_size = 128;
char quirks_text[quirks_text_size];
// Owned here and replaced as a whole. It may have more slots than dynamic_quirk_count, which
// covers only the entries that parsed, so walks must stop at the count.
usb_dynamic_quirk *dynamic_quirks GUARDED_BY(usb_quirk_lock);
unsigned dynamic_quirk_count GUARDED_BY(usb_quirk_lock);

/* Parses "vendor:product:letters"; false when a field is missing or bad. */
bool parse_quirk_entry(char *text, usb_dynamic_quirk *out)
{
	// strsep writes a NUL over each separator and moves text past it, or sets text to null when no
	// separator is left. So the text must be writable, and a null text means a missing field:
	// "046d:0825" is refused because nothing follows the product.
	char *vendor = KLIBC(strsep)(&text, ":");
	char *product = text ? KLIBC(strsep)(&text, ":") : nullptr;
	if (!vendor || !product || !text || !*text)
		return false;
	if (kstrtou16(vendor, 16, &out->vendor) || kstrtou16(product, 16, &out->product))
		return false;
	out->bits = 0;
	// Characters outside a to r are skipped without failing the entry, among them a newline at the
	// end of the setting. For "046d:0825:bk", b gives 0x2 and k gives 0x400, so bits becomes
	// 0x402.
	for (const char *c = text; *c; c++)
		if (*c >= 'a' && *c <= 'r') {
			/* The letters name the bits in order, skipping 0x8000 and 0x20000. */
			static constexpr u32 letter_bits[18] = {
			    0x1,   0x2,   0x4,   0x8,    0x10,   0x20,   0x40,    0x80,    0x100,
			    0x200, 0x400, 0x800, 0x1000, 0x2000, 0x4000, 0x10000, 0x40000, 0x80000};
			out->bits |= letter_bits[*c - 'a'];
		}
	return true;
}

/* The OR of the bits of every entry of a table that applies to the device. */
u32 usb_static_quirks(const usb_device *udev, const usb_id_match_entry *table)
{
	u32 bits = 0;
	for (const usb_id_match_entry *id = table; id->match_flags; id++) {
		if (!usb_match_device_level(udev, id))
			continue;
		// Rows without interface fields are decided by the device match alone. The others go on to
		// search the interfaces, which needs the configurations already read: with a null configs
		// pointer they match nothing.
		if (!(id->match_flags & USB_MATCH_INT_INFO)) {
			bits |= id->driver_info;
			continue;
		}
		bool found = false;
		for (unsigned c = 0;
		     c < udev->descriptor.bNumConfigurations && udev->configs && !found; c++) {
			const usb_host_configuration *config = &udev->configs[c];
			for (unsigned i = 0; i < config->desc.bNumInterfaces; i++) {
				// Looks through the interfaces of every configuration, not just the active one,
				// but only at the first stored setting of each. Null or empty slots are passed
				// over.
				const usb_interface_alt_cache *cache = config->caches[i];
				if (cache && cache->count &&
				    usb_match_interface_level(udev, &cache->settings[0], id)) {
					found = true;
					break;
				}
			}
		}
		if (found)
			bits |= id->driver_info;
	}
	return bits;
}

} // namespace

extern "C" {

constinit mutex usb_quirk_lock = MUTEX_INIT(usb_quirk_lock);

// One row can carry several bits: 0x402 for 046d:0825 is 0x400 and 0x2. The empty row has to stay
// last, since rows after it would not be reached.
const usb_id_match_entry usb_device_quirk_table[] = {
#define USB_QUIRK_ROW device_row
    USB_QUIRK_ROW(0x0204, 0x6025, 0x2),
    USB_QUIRK_ROW(0x0218, 0x0201, 0x8),
    USB_QUIRK_ROW(0x0218, 0x0401, 0x8),
    USB_QUIRK_ROW(0x03f0, 0x0701, 0x1),
    USB_QUIRK_ROW(0x03f0, 0x3f40, 0x40),
    USB_QUIRK_ROW(0x03f0, 0xa31d, 0x1000),
    USB_QUIRK_ROW(0x041e, 0x3020, 0x2),
    USB_QUIRK_ROW(0x0424, 0x3503, 0x2),
    USB_QUIRK_ROW(0x045e, 0x00e1, 0x2),
    USB_QUIRK_ROW(0x045e, 0x0770, 0x2),
    USB_QUIRK_ROW(0x045e, 0x07c6, 0x400),
    USB_QUIRK_ROW(0x046a, 0x0023, 0x2),
    USB_QUIRK_ROW(0x046d, 0x0825, 0x402),
    USB_QUIRK_ROW(0x046d, 0x082d, 0x40),
    USB_QUIRK_ROW(0x046d, 0x0841, 0x40),
    USB_QUIRK_ROW(0x046d, 0x0843, 0x40),
    USB_QUIRK_ROW(0x046d, 0x085b, 0x40),
    USB_QUIRK_ROW(0x046d, 0x085c, 0x40),
    USB_QUIRK_ROW(0x046d, 0x0847, 0x40),
    USB_QUIRK_ROW(0x046d, 0x0848, 0x40),
    USB_QUIRK_ROW(0x046d, 0x0853, 0x40),
    USB_QUIRK_ROW(0x046d, 0x086c, 0x400),
    USB_QUIRK_ROW(0x046d, 0x08c1, 0x2),
    USB_QUIRK_ROW(0x046d, 0x08c2, 0x2),
    USB_QUIRK_ROW(0x046d, 0x08c3, 0x2),
    USB_QUIRK_ROW(0x046d, 0x08c5, 0x2),
    USB_QUIRK_ROW(0x046d, 0x08c6, 0x2),
    USB_QUIRK_ROW(0x046d, 0x08c7, 0x2),
    USB_QUIRK_ROW(0x046d, 0xc122, 0x40),
    USB_QUIRK_ROW(0x0471, 0x0155, 0x2),
    USB_QUIRK_ROW(0x047f, 0xc008, 0x2),
    USB_QUIRK_ROW(0x047f, 0xc013, 0x2),
    USB_QUIRK_ROW(0x04b4, 0x0526, 0x8),
    USB_QUIRK_ROW(0x04d8, 0x000c, 0x8),
    USB_QUIRK_ROW(0x04e7, 0x0009, 0x2),
    USB_QUIRK_ROW(0x04e7, 0x0030, 0x2),
    USB_QUIRK_ROW(0x04e8, 0x6200, 0x400),
    USB_QUIRK_ROW(0x04e8, 0x6601, 0x8),
    USB_QUIRK_ROW(0x04f3, 0x0089, 0x100),
    USB_QUIRK_ROW(0x04f3, 0x009b, 0x100),
    USB_QUIRK_ROW(0x04f3, 0x010c, 0x100),
    USB_QUIRK_ROW(0x04f3, 0x0125, 0x100),
    USB_QUIRK_ROW(0x04f3, 0x016f, 0x100),
    USB_QUIRK_ROW(0x04f3, 0x0381, 0x400),
    USB_QUIRK_ROW(0x04f3, 0x21b8, 0x100),
    USB_QUIRK_ROW(0x0582, 0x0007, 0x2),
    USB_QUIRK_ROW(0x0582, 0x0027, 0x2),
    USB_QUIRK_ROW(0x058f, 0x9254, 0x2),
    USB_QUIRK_ROW(0x05ac, 0x021a, 0x2),
    USB_QUIRK_ROW(0x05e3, 0x0612, 0x400),
    USB_QUIRK_ROW(0x05cc, 0x2267, 0x2),
    USB_QUIRK_ROW(0x05e3, 0x0616, 0x400),
    USB_QUIRK_ROW(0x0638, 0x0a13, 0x1),
    USB_QUIRK_ROW(0x067b, 0x2731, 0x440),
    USB_QUIRK_ROW(0x06a3, 0x0006, 0x8),
    USB_QUIRK_ROW(0x06bd, 0x0001, 0x2),
    USB_QUIRK_ROW(0x06f8, 0x0804, 0x2),
    USB_QUIRK_ROW(0x06f8, 0x3005, 0x2),
    USB_QUIRK_ROW(0x06f8, 0xb000, 0x8000),
    USB_QUIRK_ROW(0x0763, 0x0192, 0x2),
    USB_QUIRK_ROW(0x0781, 0x5583, 0x400),
    USB_QUIRK_ROW(0x0781, 0x5591, 0x400),
    USB_QUIRK_ROW(0x0781, 0x5596, 0x40),
    USB_QUIRK_ROW(0x0781, 0x55a3, 0x40),
    USB_QUIRK_ROW(0x0781, 0x55ae, 0x400),
    USB_QUIRK_ROW(0x07ca, 0x2553, 0x20000),
    USB_QUIRK_ROW(0x0853, 0x011b, 0x400),
    USB_QUIRK_ROW(0x08ec, 0x1000, 0x2),
    USB_QUIRK_ROW(0x0904, 0x6101, 0x800),
    USB_QUIRK_ROW(0x0904, 0x6102, 0x800),
    USB_QUIRK_ROW(0x0904, 0x6103, 0x800),
    USB_QUIRK_ROW(0x090c, 0x1000, 0x40),
    USB_QUIRK_ROW(0x090c, 0x2000, 0x40),
    USB_QUIRK_ROW(0x0926, 0x0202, 0x8000),
    USB_QUIRK_ROW(0x0926, 0x0208, 0x8000),
    USB_QUIRK_ROW(0x0926, 0x3333, 0x8),
    USB_QUIRK_ROW(0x0951, 0x1666, 0x400),
    USB_QUIRK_ROW(0x0930, 0x1408, 0x400),
    USB_QUIRK_ROW(0x0955, 0x7018, 0x2),
    USB_QUIRK_ROW(0x0955, 0x7019, 0x2),
    USB_QUIRK_ROW(0x0955, 0x7418, 0x2),
    USB_QUIRK_ROW(0x0955, 0x7721, 0x2),
    USB_QUIRK_ROW(0x0955, 0x7c18, 0x2),
    USB_QUIRK_ROW(0x0955, 0x7e19, 0x2),
    USB_QUIRK_ROW(0x0955, 0x7f21, 0x2),
    USB_QUIRK_ROW(0x0971, 0x2000, 0x4),
    USB_QUIRK_ROW(0x09a1, 0x0028, 0x2000),
    USB_QUIRK_ROW(0x0a5c, 0x2021, 0x2),
    USB_QUIRK_ROW(0x0a92, 0x0091, 0x2),
    USB_QUIRK_ROW(0x0b05, 0x17e0, 0x200),
    USB_QUIRK_ROW(0x0b05, 0x1ab9, 0x20000),
    USB_QUIRK_ROW(0x0bda, 0x0151, 0x8),
    USB_QUIRK_ROW(0x0bda, 0x0487, 0x400),
    USB_QUIRK_ROW(0x0bda, 0x8153, 0x400),
    USB_QUIRK_ROW(0x0c45, 0x7056, 0x200),
    USB_QUIRK_ROW(0x0fd9, 0x009b, 0x20000),
    USB_QUIRK_ROW(0x0fce, 0x0dde, 0x400),
    USB_QUIRK_ROW(0x10d6, 0x2200, 0x1),
    USB_QUIRK_ROW(0x1235, 0x0061, 0x2),
    USB_QUIRK_ROW(0x1235, 0x8211, 0x1000),
    USB_QUIRK_ROW(0x12d1, 0x15bb, 0x1000),
    USB_QUIRK_ROW(0x12d1, 0x15c1, 0x1000),
    USB_QUIRK_ROW(0x12d1, 0x15c3, 0x1000),
    USB_QUIRK_ROW(0x1516, 0x8628, 0x2),
    USB_QUIRK_ROW(0x1532, 0x0116, 0x80),
    USB_QUIRK_ROW(0x1532, 0x0e05, 0x400),
    USB_QUIRK_ROW(0x17ef, 0x1018, 0x2),
    USB_QUIRK_ROW(0x17ef, 0x1019, 0x2),
    USB_QUIRK_ROW(0x17ef, 0x720c, 0x400),
    USB_QUIRK_ROW(0x17ef, 0x721e, 0x400),
    USB_QUIRK_ROW(0x17ef, 0xa012, 0x1000),
    USB_QUIRK_ROW(0x17ef, 0xa387, 0x400),
    USB_QUIRK_ROW(0x17ef, 0xa391, 0x400),
    USB_QUIRK_ROW(0x17ef, 0xa392, 0x400),
    USB_QUIRK_ROW(0x1908, 0x1315, 0x20),
    USB_QUIRK_ROW(0x1a0a, 0x0200, 0x80),
    USB_QUIRK_ROW(0x1a40, 0x0101, 0x4000),
    USB_QUIRK_ROW(0x1b1c, 0x1b13, 0x2040),
    USB_QUIRK_ROW(0x1b1c, 0x1b15, 0x2040),
    USB_QUIRK_ROW(0x1b1c, 0x1b20, 0x2040),
    USB_QUIRK_ROW(0x1b1c, 0x1b33, 0x40),
    USB_QUIRK_ROW(0x1b1c, 0x1b36, 0x40),
    USB_QUIRK_ROW(0x1b1c, 0x1b38, 0x2040),
    USB_QUIRK_ROW(0x1bc3, 0x0003, 0x4),
    USB_QUIRK_ROW(0x1c75, 0x0204, 0x8),
    USB_QUIRK_ROW(0x1de1, 0xc102, 0x400),
    USB_QUIRK_ROW(0x1edb, 0xbd3b, 0x400),
    USB_QUIRK_ROW(0x1edb, 0xbd4f, 0x400),
    USB_QUIRK_ROW(0x1f75, 0x0917, 0x400),
    USB_QUIRK_ROW(0x2040, 0x7200, 0x8),
    USB_QUIRK_ROW(0x2109, 0x0711, 0x400),
    USB_QUIRK_ROW(0x2109, 0x2817, 0x400),
    USB_QUIRK_ROW(0x2386, 0x3114, 0x400),
    USB_QUIRK_ROW(0x2386, 0x3119, 0x400),
    USB_QUIRK_ROW(0x2386, 0x350e, 0x400),
    USB_QUIRK_ROW(0x2563, 0x0575, 0x80000),
    USB_QUIRK_ROW(0x2b89, 0x5871, 0x20000),
    USB_QUIRK_ROW(0x2c48, 0x0132, 0x10000),
    USB_QUIRK_ROW(0x2ca3, 0x0031, 0x400),
    USB_QUIRK_ROW(0x2ce3, 0x9563, 0x400),
    USB_QUIRK_ROW(0x32ed, 0x0401, 0x20000),
    USB_QUIRK_ROW(0x3537, 0x10a0, 0x80000),
    USB_QUIRK_ROW(0x413c, 0xb062, 0x402),
    USB_QUIRK_ROW(0x4296, 0x7570, 0x8),
    USB_QUIRK_ROW(0x5131, 0x2007, 0x40000),
    USB_QUIRK_ROW(0x8086, 0xf1a5, 0x2),
#undef USB_QUIRK_ROW
    {},
};
// Counts the rows plus the empty one, so adding or dropping a row fails the build until the number
// is changed too.
static_assert(ARRAY_SIZE(usb_device_quirk_table) == 146 + 1);

// Not built with device_row, which would also demand a product: this row takes any product of
// vendor 0x046d that has an interface with class 0x0e, subclass 0x01 and protocol 0x00.
const usb_id_match_entry usb_interface_quirk_table[] = {
    [] {
	    usb_id_match_entry e{};
	    e.match_flags = USB_MATCH_VENDOR | USB_MATCH_INT_INFO;
	    e.idVendor = 0x046d;
	    e.bInterfaceClass = 0x0e;
	    e.bInterfaceSubClass = 0x01;
	    e.bInterfaceProtocol = 0x00;
	    e.driver_info = USB_QK_RESET_RESUME;
	    return e;
    }(),
    {},
};
static_assert(ARRAY_SIZE(usb_interface_quirk_table) == 1 + 1);

// Direction is part of the address, so 0x01 and 0x81 need a row each. The three devices listed
// also carry 0x8000 in usb_device_quirk_table, but the lookup goes by these rows alone.
const usb_id_match_entry usb_endpoint_ignore_table[] = {
    endpoint_row(0x06f8, 0xb000, 5, 0x01),
    endpoint_row(0x06f8, 0xb000, 5, 0x81),
    endpoint_row(0x0926, 0x0202, 1, 0x85),
    endpoint_row(0x0926, 0x0208, 1, 0x85),
    {},
};
static_assert(ARRAY_SIZE(usb_endpoint_ignore_table) == 4 + 1);

param_string_desc usbcore_quirks_desc = {quirks_text_size, quirks_text};

// Replaces the whole dynamic list and doesn't revisit devices: a device picks up the new bits when
// usb_detect_device_quirks next runs for it.
int usb_parse_quirks_setting(const char *val, const kernel_param *kp)
{
	if (!val)
		return -EINVAL;
	char *copy = kstrdup(val, GFP_KERNEL);
	if (!copy)
		return -ENOMEM;
	if (KLIBC(strlen)(copy) >= quirks_text_size) {
		pr_err("%s: string doesn't fit in %u chars.\n", kp->name, quirks_text_size - 1);
		kfree(copy);
		return -ENOSPC;
	}
	// Has to come before the parsing, which cuts copy apart with NULs. The stored text is
	// therefore the setting as given, including entries that the parser doesn't take.
	KLIBC(strcpy)(quirks_text, copy);
	int err = 0;
	mutex_lock(&usb_quirk_lock);
	kfree(dynamic_quirks);
	dynamic_quirks = nullptr;
	dynamic_quirk_count = 0;
	if (*copy) {
		unsigned entries = 1;
		for (const char *c = copy; *c; c++)
			entries += *c == ',';
		dynamic_quirks = static_cast<usb_dynamic_quirk *>(
		    kzalloc(entries * sizeof(usb_dynamic_quirk), GFP_KERNEL));
		if (!dynamic_quirks) {
			err = -ENOMEM;
		} else {
			char *rest = copy;
			unsigned parsed = 0;
			while (rest && parsed < entries) {
				char *entry = KLIBC(strsep)(&rest, ",");
				// The first bad entry ends the parse, yet the call still returns 0 and keeps what
				// came before. With "046d:0825:k,x,0781:5583:k" the second entry has no product,
				// so the count is 1 and the third is not looked at.
				if (!parse_quirk_entry(entry, &dynamic_quirks[parsed]))
					break;
				parsed++;
			}
			dynamic_quirk_count = parsed;
		}
	}
	mutex_unlock(&usb_quirk_lock);
	kfree(copy);
	return err;
}

static int usb_quirks_setting_get(char *buffer, const kernel_param *)
{
	return scnprintf(buffer, KERNEL_PARAM_GET_SIZE, "%s\n", quirks_text);
}

const param_ops usbcore_quirks_param_ops = {0, usb_parse_quirks_setting, usb_quirks_setting_get,
					    nullptr};

// The first entry for the device wins and later duplicates are ignored, unlike table rows, which
// add up. Without an entry the result is 0, which changes nothing in the caller's XOR. The numbers
// are in CPU byte order.
u32 usb_dynamic_quirks_of(u16 vendor, u16 product)
{
	u32 bits = 0;
	mutex_lock(&usb_quirk_lock);
	for (unsigned n = 0; n < dynamic_quirk_count; n++)
		if (dynamic_quirks[n].vendor == vendor && dynamic_quirks[n].product == product) {
			bits = dynamic_quirks[n].bits;
			break;
		}
	mutex_unlock(&usb_quirk_lock);
	return bits;
}

unsigned usb_dynamic_quirk_count(void)
{
	mutex_lock(&usb_quirk_lock);
	unsigned n = dynamic_quirk_count;
	mutex_unlock(&usb_quirk_lock);
	return n;
}

void usb_detect_device_quirks(usb_device *udev)
{
	u32 bits = usb_static_quirks(udev, usb_device_quirk_table);
	// XOR lets the setting clear built-in bits as well as add new ones. For 046d:0825 the table
	// gives 0x402: an entry with k (0x400) leaves 0x2, while one with a (0x1) gives 0x403.
	bits ^= usb_dynamic_quirks_of(le16_to_cpu(udev->descriptor.idVendor),
				      le16_to_cpu(udev->descriptor.idProduct));
	udev->quirks = bits;
	// Looks at the word after the flip, so the setting can decide this too. The flag is only set
	// here, not cleared: a device with the no-reset bit keeps the flag it had.
	if (!(bits & USB_QK_NO_RESET))
		usb_device_flag_set(udev, USB_DEV_PERSIST_ENABLED, true);
}

void usb_add_interface_class_quirks(usb_device *udev)
{
	// The row matches on interface fields, so the configurations must have been read by now. These
	// bits come in after the XOR, so the dynamic list can't clear them.
	udev->quirks |= usb_static_quirks(udev, usb_interface_quirk_table);
}

// The device, the interface in alt and the whole address must agree. On 0926:0202, endpoint 0x85
// of interface 1 is on the list, while 0x05 there or 0x85 on interface 2 is not.
bool usb_endpoint_on_ignore_list(usb_device *udev, const usb_interface_setting *alt,
				 const usb_endpoint_desc *epd)
{
	for (const usb_id_match_entry *id = usb_endpoint_ignore_table; id->match_flags; id++)
		if (usb_match_device_level(udev, id) && usb_match_interface_level(udev, alt, id) &&
		    id->driver_info == epd->bEndpointAddress)
			return true;
	return false;
}

} // extern "C"
