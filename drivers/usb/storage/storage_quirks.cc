/*
 * The quirk bits' names and letters, the "usb_storage.quirks" override,
 * the driver's id table with its parallel unusual-device list, and the
 * /proc/scsi/usb-storage/N text.
 */
#include <norva/ctype.h>
#include <norva/seq_file.h>
#include <norva/string.h>

#include "usb_storage.h"

extern "C" {
// Device matching and device handling are tied together by position: row i of the id table and row
// i of the unusual-device list describe the same entry, and the device rows of both are generated
// from storage_unusual_table.h. The text in this buffer can then replace the lettered quirk flags
// of a given vendor and product. One bit table serves both directions, turning letters into flags
// here and flags into names for the host's information text. The parser stops at the terminating
// zero, which leaves room for 127 characters.
char storage_quirks_text[128];
param_string_desc storage_quirks_desc = {sizeof(storage_quirks_text), storage_quirks_text};
}

namespace
{

struct quirk_bit {
	const char *name;
	char letter; /* 0: none */
};
// The index is the bit number, so the order must agree with the STORAGE_QUIRK_ masks. Bits with
// letter 0 cannot be set from the text.
constexpr quirk_bit quirk_bits[32] = {
    {"SINGLE_LUN", 's'},
    {"NEED_OVERRIDE", 0},
    {"SCM_MULT_TARG", 0},
    {"FIX_INQUIRY", 0},
    {"FIX_CAPACITY", 'c'},
    {"IGNORE_RESIDUE", 'r'},
    {"BULK32", 0},
    {"NOT_LOCKABLE", 'l'},
    {"GO_SLOW", 0},
    {"NO_WP_DETECT", 'w'},
    {"MAX_SECTORS_64", 'm'},
    {"IGNORE_DEVICE", 'i'},
    {"CAPACITY_HEURISTICS", 'h'},
    {"MAX_SECTORS_MIN", 0},
    {"BULK_IGNORE_TAG", 0},
    {"SANE_SENSE", 'a'},
    {"CAPACITY_OK", 'o'},
    {"BAD_SENSE", 'b'},
    {"NO_READ_DISC_INFO", 'd'},
    {"NO_READ_CAPACITY_16", 'e'},
    {"INITIAL_READ10", 'n'},
    {"WRITE_CACHE", 'p'},
    {"NEEDS_CAP16", 0},
    {"IGNORE_UAS", 'u'},
    {"BROKEN_FUA", 0},
    {"NO_ATA_1X", 't'},
    {"NO_REPORT_OPCODES", 'f'},
    {"MAX_SECTORS_240", 'g'},
    {"NO_REPORT_LUNS", 'j'},
    {"ALWAYS_SYNC", 'y'},
    {"NO_SAME", 'k'},
    {"SENSE_AFTER_SYNC", 0},
};

/* A hexadecimal number at *p (advanced past it); false when there is none. */
bool parse_hex(const char *&p, unsigned *v)
{
	const char *start = p;
	unsigned n = 0;
	// No 0x prefix is understood: "0x12" stops at the x with value 0, and the caller's test for a
	// colon then rejects the entry.
	while (isxdigit(*p)) {
		n = n * 16 + unsigned(isdigit(*p) ? *p - '0' : (tolower(*p) - 'a' + 10));
		p++;
	}
	*v = n;
	// Comparing positions tells a written 0 from a missing number.
	return p != start;
}

constexpr u16 class_match = USB_MATCH_INT_CLASS | USB_MATCH_INT_SUBCLASS | USB_MATCH_INT_PROTOCOL;

constexpr usb_id_match_entry class_row(u8 subclass, u8 protocol)
{
	// The 8 is the USB mass-storage interface class; vendor, product and revision stay zero
	// because class_match does not ask for them.
	return {class_match, 0, 0, 0, 0, 0, 0, 0, 8, subclass, protocol, 0, 0};
}

// The revision bounds are part of the match, so one vendor and product can have several rows for
// different device revisions.
constexpr u16 device_match =
    USB_MATCH_VENDOR | USB_MATCH_PRODUCT | USB_MATCH_DEV_LO | USB_MATCH_DEV_HI;

} // namespace

extern "C" {

const char *storage_quirk_name(unsigned bit)
{
	// Bits past the table give null, so a caller may probe any number.
	return bit < 32 ? quirk_bits[bit].name : nullptr;
}

// Entries have the form vendor:product:letters, separated by commas. For device 1234:abcd, the
// text "1234:abcd:rs" gives bit 5 for r and bit 0 for s, so 0x21, plus the unlettered flags it
// already had.
void storage_adjust_quirks_text(const char *text, u16 vendor, u16 product, u64 *flags)
{
	const char *p = text;
	while (*p) {
		unsigned v, d;
		// The order matters: d is parsed only after the vendor and the first colon have matched,
		// and the comma operator steps over that colon. A mismatch may leave p in the middle of an
		// entry.
		bool match = parse_hex(p, &v) && v == vendor && *p == ':' &&
			     (p++, parse_hex(p, &d)) && d == product && *p == ':';
		if (match) {
			p++;
			// Starting from zero makes the entry a replacement, not an addition: with no letters
			// after the second colon, the lettered flags are cleared. Unknown letters are ignored.
			u64 bits = 0;
			for (; *p && *p != ','; p++)
				for (unsigned b = 0; b < 32; b++)
					if (quirk_bits[b].letter &&
					    quirk_bits[b].letter == tolower(*p))
						bits |= 1ull << b;
			*flags = bits | (*flags & STORAGE_QUIRK_UNLETTERED);
			// The first matching entry wins; later ones for the same device are not read.
			return;
		}
		// Skips the rest of a rejected entry from wherever parsing stopped, so a malformed entry
		// does not spoil the next one.
		while (*p && *p != ',')
			p++;
		if (*p == ',')
			p++;
	}
}

void storage_adjust_quirks(usb_device *udev, u64 *flags)
{
	// USB descriptors are little-endian, while the parsed numbers are in CPU order.
	storage_adjust_quirks_text(storage_quirks_text, le16_to_cpu(udev->descriptor.idVendor),
				   le16_to_cpu(udev->descriptor.idProduct), flags);
}

/* Device rows first (first match wins), then the class rows, then the terminator. */
const usb_id_match_entry storage_usb_ids[] = {
#define STORAGE_ROW(vid, pid, lo, hi, vname, pname, cs, tr, init, flags) \
	{device_match, vid, pid, lo, hi, 0, 0, 0, 0, 0, 0, 0, u32(flags)},
#include "storage_unusual_table.h"
#undef STORAGE_ROW
    class_row(USB_SC_RBC, USB_PR_CB),
    class_row(USB_SC_8020, USB_PR_CB),
    class_row(USB_SC_QIC, USB_PR_CB),
    class_row(USB_SC_UFI, USB_PR_CB),
    class_row(USB_SC_8070, USB_PR_CB),
    class_row(USB_SC_SCSI, USB_PR_CB),
    class_row(USB_SC_RBC, USB_PR_CBI),
    class_row(USB_SC_8020, USB_PR_CBI),
    class_row(USB_SC_QIC, USB_PR_CBI),
    class_row(USB_SC_UFI, USB_PR_CBI),
    class_row(USB_SC_8070, USB_PR_CBI),
    class_row(USB_SC_SCSI, USB_PR_CBI),
    class_row(USB_SC_RBC, USB_PR_BULK),
    class_row(USB_SC_8020, USB_PR_BULK),
    class_row(USB_SC_QIC, USB_PR_BULK),
    class_row(USB_SC_UFI, USB_PR_BULK),
    class_row(USB_SC_8070, USB_PR_BULK),
    class_row(USB_SC_SCSI, USB_PR_BULK),
    {},
};
// The count includes the empty terminator row.
const unsigned storage_usb_id_count = sizeof(storage_usb_ids) / sizeof(storage_usb_ids[0]);

// Class rows carry no names and no init routine, only the subclass and protocol of the matching
// class_row.
#define CLASS_ENTRY(sc, pr)                       \
	{                                         \
		nullptr, nullptr, sc, pr, nullptr \
	}
// The class entries must follow the same order as in storage_usb_ids, or a device would get
// another row's protocol and transport.
const storage_unusual_entry storage_unusual_devs[] = {
#define STORAGE_ROW(vid, pid, lo, hi, vname, pname, cs, tr, init, flags) \
	{vname, pname, cs, tr, init},
#include "storage_unusual_table.h"
#undef STORAGE_ROW
    CLASS_ENTRY(USB_SC_RBC, USB_PR_CB),
    CLASS_ENTRY(USB_SC_8020, USB_PR_CB),
    CLASS_ENTRY(USB_SC_QIC, USB_PR_CB),
    CLASS_ENTRY(USB_SC_UFI, USB_PR_CB),
    CLASS_ENTRY(USB_SC_8070, USB_PR_CB),
    CLASS_ENTRY(USB_SC_SCSI, USB_PR_CB),
    CLASS_ENTRY(USB_SC_RBC, USB_PR_CBI),
    CLASS_ENTRY(USB_SC_8020, USB_PR_CBI),
    CLASS_ENTRY(USB_SC_QIC, USB_PR_CBI),
    CLASS_ENTRY(USB_SC_UFI, USB_PR_CBI),
    CLASS_ENTRY(USB_SC_8070, USB_PR_CBI),
    CLASS_ENTRY(USB_SC_SCSI, USB_PR_CBI),
    CLASS_ENTRY(USB_SC_RBC, USB_PR_BULK),
    CLASS_ENTRY(USB_SC_8020, USB_PR_BULK),
    CLASS_ENTRY(USB_SC_QIC, USB_PR_BULK),
    CLASS_ENTRY(USB_SC_UFI, USB_PR_BULK),
    CLASS_ENTRY(USB_SC_8070, USB_PR_BULK),
    CLASS_ENTRY(USB_SC_SCSI, USB_PR_BULK),
    {},
};
#undef CLASS_ENTRY
// This catches a row added to only one of the lists, but not two rows in a different order.
static_assert(sizeof(storage_unusual_devs) / sizeof(storage_unusual_devs[0]) ==
	      sizeof(storage_usb_ids) / sizeof(storage_usb_ids[0]));
// A change to the number of rows in storage_unusual_table.h must be matched here: 347 + 18 + 1 =
// 366.
static_assert(sizeof(storage_usb_ids) / sizeof(storage_usb_ids[0]) == 366,
	      "347 device rows, 18 class rows and the terminator");

// With both names null, a record using this entry shows "Unknown" for any string the device does
// not supply.
const storage_unusual_entry storage_dynamic_entry = {nullptr, nullptr, USB_SC_SCSI, USB_PR_BULK,
						     nullptr};

int storage_show_info(seq_file *m, scsi_host *host)
{
	usb_storage_device *us = host_to_storage(host);
	usb_device *udev = us->pusb_dev;
	// The device's own string comes first, then the table's name; us->unusual is consulted only
	// when the device string is missing.
	const char *vendor = udev->manufacturer         ? udev->manufacturer
			     : us->unusual->vendor_name ? us->unusual->vendor_name
							: "Unknown";
	const char *product = udev->product               ? udev->product
			      : us->unusual->product_name ? us->unusual->product_name
							  : "Unknown";
	seq_printf(m, "   Host scsi%d: usb-storage\n", host->host_no);
	seq_printf(m, "       Vendor: %s\n", vendor);
	seq_printf(m, "      Product: %s\n", product);
	seq_printf(m, "Serial Number: %s\n", udev->serial ? udev->serial : "None");
	seq_printf(m, "     Protocol: %s\n", us->protocol_name);
	seq_printf(m, "    Transport: %s\n", us->transport_name);
	seq_puts(m, "       Quirks:");
	// Only bits 0 to 31 have names, so the loop ends there although the mask is built in 64 bits.
	for (unsigned b = 0; b < 32; b++)
		if (us->quirk_flags & (1ull << b))
			seq_printf(m, " %s", quirk_bits[b].name);
	seq_puts(m, "\n");
	return 0;
}

} // extern "C"
