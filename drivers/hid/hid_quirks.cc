/*
 * The quirk word of a HID device: the static tables, or the dynamic entry
 * ("usbhid.quirks") that replaces them for one device; and the rules by
 * which the HID layer leaves a device alone.
 */
#include <norva/hid.h>
#include <norva/list.h>
#include <norva/moduleparam.h>
#include <norva/mutex.h>
#include <norva/printk.h>
#include <norva/scanf.h>
#include <norva/slab.h>
#include <norva/string.h>

#include "hid_quirk_tables.h"

extern "C" {
// Static storage starts out null, so a reader can stop at the first empty slot, as
// hid_quirks_from_params does.
const char *usbhid_quirk_texts[HID_QUIRK_PARAMS];
param_array_desc usbhid_quirks_desc = {HID_QUIRK_PARAMS, sizeof(const char *), nullptr,
				       &param_ops_charp, usbhid_quirk_texts};
}

namespace
{

struct hid_dynamic_quirk {
	list_head list;
	hid_match_entry id; /* driver data: the whole quirk word */
};

// Owns its heap entries and is guarded by the mutex below. It holds at most one entry for a given
// bus, vendor and product.
LIST_HEAD(dynamic_quirks);
DEFINE_MUTEX(dynamic_quirks_lock);

bool in_range(u32 v, u32 lo, u32 hi)
{
	return v >= lo && v <= hi;
}

// Only the first eight characters count, so whatever follows them in the device name is ignored.
bool is_touch_controller(const char *name)
{
	for (const char *t : hid_tables::touch_names)
		if (!strncmp(name, t, 8))
			return true;
	return false;
}

} // namespace

extern "C" {

bool hid_entry_matches(const hid_bus_device *hdev, const hid_match_entry *id)
{
	return (id->bus == HID_BUS_ANY || id->bus == hdev->bus) &&
	       (id->group == 0 || id->group == hdev->group) &&
	       (id->vendor == HID_ANY_ID || id->vendor == hdev->vendor) &&
	       (id->product == HID_ANY_ID || id->product == hdev->product);
}

const hid_match_entry *hid_match_id(const hid_bus_device *hdev, const hid_match_entry *table)
{
	// A row with bus 0 ends the table, and a null table matches nothing. The first match wins, so
	// a specific row must stand before a wildcard row that also covers it.
	for (const hid_match_entry *id = table; id && id->bus; id++)
		if (hid_entry_matches(hdev, id))
			return id;
	return nullptr;
}

unsigned hid_quirks_for_device(const hid_bus_device *hdev)
{
	// The two USB rules below return before the dynamic list is searched, so a dynamic entry
	// cannot change the word of a device they catch.
	bool usb = hdev->bus == HID_BUS_USB;
	if (usb && hdev->vendor == 0x0404 && in_range(hdev->product, 0x0300, 0x03ff))
		return HIDQ_NO_INIT_READS;
	// The first bound is inclusive and the second exclusive: 0x0110 and 0x0213 are ignored, 0x0111
	// and 0x0214 go on to the lookups below.
	if (usb && hdev->vendor == 0x0b0e &&
	    ((hdev->product == 0x0412 && hdev->version <= 0x0110) ||
	     (hdev->product == 0x0420 && hdev->version < 0x0214)))
		return HIDQ_IGNORE;
	mutex_lock(&dynamic_quirks_lock);
	hid_dynamic_quirk *q;
	list_for_each_entry(q, &dynamic_quirks, list)
	{
		if (hid_entry_matches(hdev, &q->id)) {
			// Copied under the lock, because the entry may be replaced and freed as soon as the
			// lock is dropped. The word is returned alone, without initial_quirks or table bits.
			unsigned word = q->id.driver_data;
			mutex_unlock(&dynamic_quirks_lock);
			return word;
		}
	}
	mutex_unlock(&dynamic_quirks_lock);
	// From here the sources add up: a device listed in several tables gets the bits of each, on
	// top of its initial quirks.
	unsigned word = hdev->initial_quirks;
	if (hid_match_id(hdev, hid_tables::ignored))
		word |= HIDQ_IGNORE;
	if (hid_match_id(hdev, hid_tables::mouse_ignored))
		word |= HIDQ_IGNORE_MOUSE;
	if (hid_match_id(hdev, hid_tables::dedicated))
		word |= HIDQ_DEDICATED_DRIVER;
	if (const hid_match_entry *e = hid_match_id(hdev, hid_tables::quirk_words))
		word |= e->driver_data;
	return word;
}

bool hid_ignore(const hid_bus_device *hdev)
{
	// Tested first so that it beats the ignore bit, the vendor rules and the table. The word is
	// read from hdev->quirks, which must be filled in beforehand.
	if (hdev->quirks & HIDQ_NEVER_IGNORE)
		return false;
	if (hdev->quirks & HIDQ_IGNORE)
		return true;
	u32 p = hdev->product;
	bool ignored = false;
	switch (hdev->vendor) {
	case 0x046d:
		ignored = in_range(p, 0xc110, 0xc14f) ||
			  (p == 0x0a0e && !strcmp(hdev->name, "HOLTEK  B-LINK USB Audio  "));
		break;
	case 0x04f3:
		ignored = (p == 0x0400 || p == 0x0401) && is_touch_controller(hdev->name);
		break;
	case 0x07c0:
		ignored = in_range(p, 0x1500, 0x15ff);
		break;
	case 0x0b57:
		ignored = in_range(p, 0x5000, 0x8fff);
		break;
	case 0x0c45:
		ignored = p == 0x1010 && hdev->type == HID_TYPE_USB_NO_BOOT;
		break;
	case 0x10cf:
		ignored = in_range(p, 0x5500, 0x5503) || in_range(p, 0x8061, 0x8068);
		break;
	case 0x15c2:
		ignored = in_range(p, 0x0034, 0x0046);
		break;
	case 0x4c4a:
		ignored = p == 0x4155 && !strncmp(hdev->name, "SmartlinkTechnology", 19) &&
			  !strncmp(hdev->uniq, "20201111000001", 14);
		break;
	default:
		break;
	}
	if (ignored)
		return true;
	if (hdev->type == HID_TYPE_USB_MOUSE && (hdev->quirks & HIDQ_IGNORE_MOUSE))
		return true;
	// The table is searched again because a dynamic word may lack HIDQ_IGNORE. A dynamic word of 0
	// therefore does not free a listed device; HIDQ_NEVER_IGNORE does.
	return hid_match_id(hdev, hid_tables::ignored) != nullptr;
}

int hid_quirks_from_params(const char *const *texts, u16 bus, unsigned count)
{
	for (unsigned i = 0; i < count && texts[i]; i++) {
		unsigned short vendor, product;
		unsigned word;
		auto *q = static_cast<hid_dynamic_quirk *>(
		    kzalloc(sizeof(hid_dynamic_quirk), GFP_KERNEL));
		if (sscanf(texts[i], "0x%hx:0x%hx:0x%x", &vendor, &product, &word) != 3 || !q) {
			pr_warn("hid: Could not parse HID quirk module param %s\n", texts[i]);
			kfree(q);
			continue;
		}
		// Group 0 matches every group. "0x046d:0xc077:0x8" becomes vendor 0x046d, product 0xc077
		// and the word 8.
		q->id = {bus, 0, vendor, product, word};
		mutex_lock(&dynamic_quirks_lock);
		hid_dynamic_quirk *old, *replaced = nullptr;
		list_for_each_entry(old, &dynamic_quirks, list)
		{
			if (old->id.bus == bus && old->id.vendor == vendor &&
			    old->id.product == product) {
				replaced = old;
				break;
			}
		}
		if (replaced) {
			// The new entry is linked behind the old one while that is still in the list, and so
			// takes over its place in the search order.
			list_add(&q->list, &replaced->list);
			list_del(&replaced->list);
		} else {
			list_add_tail(&q->list, &dynamic_quirks);
		}
		mutex_unlock(&dynamic_quirks_lock);
		// Already unlinked under the lock, so no later search can reach it.
		kfree(replaced);
	}
	return 0;
}

void hid_quirks_drop_bus(u16 bus)
{
	mutex_lock(&dynamic_quirks_lock);
	hid_dynamic_quirk *q, *next;
	// The safe form fetches the next entry in advance, since the current one may be freed in the
	// body.
	list_for_each_entry_safe(q, next, &dynamic_quirks, list)
	{
		if (bus == HID_BUS_ANY || q->id.bus == bus) {
			list_del(&q->list);
			kfree(q);
		}
	}
	mutex_unlock(&dynamic_quirks_lock);
}

} // extern "C"
