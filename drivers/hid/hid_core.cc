/*
 * The "hid" bus, its devices and drivers, the report descriptor parser
 * and report processing: a descriptor becomes collections, reports and
 * fields; an incoming report's fields are extracted (little-endian bit
 * fields) and each value handed to the input listener; output reports are
 * assembled from field values.
 */
#include <norva/bug.h>
#include <norva/devres.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/hid.h>
#include <norva/init.h>
#include <norva/mm_helpers.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/sched.h>
#include <norva/scanf.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/sysfs.h>

namespace
{

/* A report's data bytes: its bits rounded up, none for a report of no bits. */
unsigned report_data_bytes(const hid_report_record *report)
{
	// For example 9 bits give (9 + 7) >> 3 = 2 bytes, and 64 bits give 8.
	return (report->size + 7) >> 3;
}

// These values are compared with the type and tag that hid_next_item cuts from an item's first
// byte. The byte 0x81 has type 0 and tag 8, which is main_input.
enum : u8 { item_main = 0, item_global = 1, item_local = 2 };
enum : u8 {
	main_input = 8,
	main_output = 9,
	main_collection = 10,
	main_feature = 11,
	main_end_collection = 12,
};
// The values come from the position in the list, from 0 for the usage page to 11 for pop, and have
// to equal the tag numbers in the descriptor. Reordering the names would change the parse.
enum : u8 {
	global_usage_page,
	global_logical_minimum,
	global_logical_maximum,
	global_physical_minimum,
	global_physical_maximum,
	global_unit_exponent,
	global_unit,
	global_report_size,
	global_report_id,
	global_report_count,
	global_push,
	global_pop,
};
// Tags missing from this list, such as 3 to 9, fall into the default case of parse_local and are
// skipped.
enum : u8 {
	local_usage = 0,
	local_usage_minimum = 1,
	local_usage_maximum = 2,
	local_delimiter = 10
};

constexpr unsigned global_stack_size = 4;
constexpr unsigned collection_application = 1;

// One decoded short item. The data is kept both zero-extended and sign-extended, because the item
// alone does not tell which reading applies; the parse functions choose. For a long item neither
// value is filled in.
struct hid_desc_item {
	bool is_long;
	u8 size, type, tag;
	u32 udata;
	s32 sdata;
};

// State that stays in force from one main item to the next until it is overwritten. Push and pop
// save and restore the whole struct, report id included.
struct hid_global_state {
	u32 usage_page;
	s32 logical_minimum, logical_maximum, physical_minimum, physical_maximum;
	s32 unit_exponent;
	u32 unit, report_id, report_size, report_count;
};

// The working state of one pass over a descriptor. The first usage_index entries of the usage
// arrays are pending for the next main item, while collection_stack holds indices into the
// device's collection array, with the innermost open one last.
struct hid_parser_state {
	hid_global_state global;
	hid_global_state global_stack[global_stack_size];
	unsigned global_stack_ptr;
	u32 usage[HID_MAX_USAGES];
	u8 usage_size[HID_MAX_USAGES];
	unsigned collection_index[HID_MAX_USAGES];
	unsigned usage_index;
	u32 usage_minimum;
	unsigned delimiter_depth, delimiter_branch;
	unsigned collection_stack[64];
	unsigned collection_stack_ptr;
	hid_bus_device *device;
};

// Incremented atomically before use, so the first device that gets as far as being named receives
// 1. Numbers are not handed back when a device goes.
unsigned next_device_id;
// Registered drivers in registration order. hid_other_driver_matches and the reprobe pass in
// __hid_register_driver walk this list.
LIST_HEAD(hid_drivers);

// A match added at run time. It belongs to the driver's dynamic_ids list and is freed in
// hid_unregister_driver.
struct hid_dynamic_match {
	list_head list;
	hid_match_entry id;
};

/* "new_id": "bus vendor product [driver-data]" in hexadecimal adds a match of any
 * group, then binds the matching devices that have no driver. */
ssize_t new_id_store(driver *drv, const char *buf, size_t count)
{
	auto *hdrv = record_of(drv, hid_bus_driver, drv);
	unsigned bus, vendor, product;
	unsigned long data = 0;
	// Three converted numbers are enough. The fourth is optional, and data then stays 0.
	if (sscanf(buf, "%x %x %x %lx", &bus, &vendor, &product, &data) < 3)
		return -EINVAL;
	auto *d = static_cast<hid_dynamic_match *>(kzalloc(sizeof(hid_dynamic_match), GFP_KERNEL));
	if (!d)
		return -ENOMEM;
	d->id = {u16(bus), 0, vendor, product, u32(data)};
	// The entry must be on the list before driver_attach, since the matching that call sets off
	// finds it through hid_match_driver.
	list_add_tail(&d->list, &hdrv->dynamic_ids);
	int err = driver_attach(drv);
	return err ? err : ssize_t(count);
}
const driver_attr_file new_id_attr = {{"new_id", 0200}, nullptr, new_id_store};

/* The next item at p (before end); none when it runs past the end. */
const u8 *hid_next_item(const u8 *p, const u8 *end, hid_desc_item *item)
{
	if (p >= end)
		return nullptr;
	u8 b = *p++;
	// The first byte holds the size code in bits 0-1, the type in bits 2-3 and the tag in bits
	// 4-7. The bytes 05 01 give type 1, tag 0, size 1 and data 1: a usage page item with page 1.
	item->type = (b >> 2) & 3;
	item->tag = b >> 4;
	// A tag nibble of 15 marks a long item, whose real size and tag are the next two bytes. Its
	// data is stepped over undecoded; hid_open_report refuses such items and hid_detect_group
	// skips them.
	if (item->tag == 0xf) {
		item->is_long = true;
		if (end - p < 2)
			return nullptr;
		item->size = *p++;
		item->tag = *p++;
		if (end - p < item->size)
			return nullptr;
		return p + item->size;
	}
	item->is_long = false;
	// Size codes 0, 1, 2 and 3 become 0, 1, 2 and 4 bytes, so code 3 does not mean three.
	item->size = u8((1u << (b & 3)) >> 1);
	// Checked before the data is read, so a descriptor cut off inside an item ends the parse
	// instead of reading past end.
	if (end - p < item->size)
		return nullptr;
	switch (item->size) {
	case 0:
		item->udata = 0;
		item->sdata = 0;
		break;
	case 1:
		item->udata = p[0];
		item->sdata = s8(p[0]);
		break;
	case 2:
		item->udata = u32(p[0] | p[1] << 8);
		item->sdata = s16(item->udata);
		break;
	default:
		// The top byte is widened to u32 before the shift, because shifting it as an int could run
		// into the sign bit.
		item->udata = u32(p[0] | p[1] << 8 | p[2] << 16 | u32(p[3]) << 24);
		item->sdata = s32(item->udata);
		break;
	}
	return p + item->size;
}

// Appends one pending usage and remembers the innermost collection open at that moment, or
// collection 0 when none is open.
int add_usage(hid_parser_state *ps, u32 usage, u8 size)
{
	if (ps->usage_index >= HID_MAX_USAGES) {
		pr_err("hid: usage index exceeded\n");
		return -1;
	}
	// An item of up to two bytes carries a usage without its page, so the page in force now is put
	// on top: page 7 with usage 4 becomes 0x00070004. A four-byte item already names its page. A
	// page item that comes later does not change usages already stored.
	if (size <= 2)
		usage = (ps->global.usage_page << 16) | (usage & 0xffff);
	ps->usage[ps->usage_index] = usage;
	ps->usage_size[ps->usage_index] = size;
	ps->collection_index[ps->usage_index] =
	    ps->collection_stack_ptr ? ps->collection_stack[ps->collection_stack_ptr - 1] : 0;
	ps->usage_index++;
	return 0;
}

int parse_global(hid_parser_state *ps, const hid_desc_item &item)
{
	hid_global_state &g = ps->global;
	switch (item.tag) {
	case global_push:
		if (ps->global_stack_ptr == global_stack_size) {
			pr_err("hid: global environment stack overflow\n");
			return -1;
		}
		// The test above keeps the pointer at 4 or less, so this index stays within global_stack.
		ps->global_stack[ps->global_stack_ptr++] = g;
		return 0;
	case global_pop:
		if (!ps->global_stack_ptr) {
			pr_err("hid: global environment stack underflow\n");
			return -1;
		}
		g = ps->global_stack[--ps->global_stack_ptr];
		return 0;
	case global_usage_page:
		g.usage_page = item.udata;
		return 0;
	case global_logical_minimum:
		g.logical_minimum = item.sdata;
		return 0;
	case global_logical_maximum:
		// The maximum is read as signed only after a negative minimum, so the minimum has to come
		// first in the descriptor. The data byte 0xff means 255 after a minimum of 0, but -1 after
		// a minimum of -127.
		g.logical_maximum = g.logical_minimum < 0 ? item.sdata : s32(item.udata);
		return 0;
	case global_physical_minimum:
		g.physical_minimum = item.sdata;
		return 0;
	case global_physical_maximum:
		g.physical_maximum = g.physical_minimum < 0 ? item.sdata : s32(item.udata);
		return 0;
	case global_unit_exponent:
		g.unit_exponent = item.sdata;
		return 0;
	case global_unit:
		g.unit = item.udata;
		return 0;
	case global_report_size:
		// Together with the limit on report_count this bounds the product that add_field adds to
		// the report's bit size.
		if (item.udata > 256) {
			pr_err("hid: invalid report_size %d\n", int(item.udata));
			return -1;
		}
		g.report_size = item.udata;
		return 0;
	case global_report_count:
		if (item.udata > HID_MAX_USAGES) {
			pr_err("hid: invalid report_count %d\n", int(item.udata));
			return -1;
		}
		g.report_count = item.udata;
		return 0;
	case global_report_id:
		// Id 0 is reserved here for the single unnumbered report, which occupies slot 0 of
		// report_id_hash, so a descriptor may not claim it.
		if (item.udata == 0 || item.udata > 255) {
			pr_err("hid: report_id %u is invalid\n", item.udata);
			return -1;
		}
		g.report_id = item.udata;
		return 0;
	default:
		pr_err("hid: unknown global tag 0x%x\n", item.tag);
		return -1;
	}
}

// Collects the usages that describe the next main item. Usages inside delimiters are alternatives:
// once a second delimited set has opened, delimiter_branch is above 1 and further usages are
// dropped until reset_local.
int parse_local(hid_parser_state *ps, const hid_desc_item &item)
{
	switch (item.tag) {
	case local_delimiter:
		if (item.udata) {
			if (ps->delimiter_depth) {
				pr_err("hid: nested delimiters\n");
				return -1;
			}
			ps->delimiter_depth++;
			ps->delimiter_branch++;
		} else {
			if (ps->delimiter_depth < 1) {
				pr_err("hid: bogus close delimiter\n");
				return -1;
			}
			ps->delimiter_depth--;
		}
		return 0;
	case local_usage:
		if (ps->delimiter_branch > 1)
			return 0;
		return add_usage(ps, item.udata, item.size);
	case local_usage_minimum:
		if (ps->delimiter_branch > 1)
			return 0;
		ps->usage_minimum = item.udata;
		return 0;
	case local_usage_maximum: {
		if (ps->delimiter_branch > 1)
			return 0;
		u32 max = item.udata;
		// The range is expanded when its maximum arrives, so the minimum must precede it. A
		// maximum below the minimum adds nothing and is not an error.
		u32 min = ps->usage_minimum;
		if (max < min)
			return 0;
		if ((max - min) + ps->usage_index >= HID_MAX_USAGES) {
			// An oversized range is cut to the entries still free. With usage_index 10, the last
			// usage kept is min + HID_MAX_USAGES - 11, which fills the table exactly. A table that
			// is already full is an error.
			max = min + HID_MAX_USAGES - 1 - ps->usage_index;
			if (max < min || ps->usage_index >= HID_MAX_USAGES) {
				pr_err("hid: no more usage index available\n");
				return -1;
			}
		}
		for (u32 n = min; n <= max; n++)
			if (add_usage(ps, n, item.size))
				return -1;
		return 0;
	}
	default:
		// A local tag that is not handled is harmless to the layout and is ignored, whereas an
		// unknown global tag fails the parse.
		return 0;
	}
}

// Local items apply to one main item, so parse_main and hid_detect_group call this after handling
// it. Without the reset the usages would leak into the next field.
void reset_local(hid_parser_state *ps)
{
	ps->usage_index = 0;
	ps->usage_minimum = 0;
	ps->delimiter_depth = 0;
	ps->delimiter_branch = 0;
}

/* The usage of the innermost open collection of that type (0 if none). */
u32 innermost_collection(hid_parser_state *ps, unsigned type)
{
	hid_bus_device *hdev = ps->device;
	// Walks the stack from the top, so the nearest enclosing collection of the type wins over
	// outer ones.
	for (unsigned n = ps->collection_stack_ptr; n-- > 0;) {
		unsigned idx = ps->collection_stack[n];
		if (hdev->collection[idx].type == type)
			return hdev->collection[idx].usage;
	}
	return 0;
}

// Appends a collection and makes it the innermost open one. Collections refer to each other by
// index, and add_usage stores indices too, because the array may move when it grows.
int open_collection(hid_parser_state *ps, unsigned type)
{
	hid_bus_device *hdev = ps->device;
	if (ps->collection_stack_ptr == sizeof(ps->collection_stack) / sizeof(unsigned)) {
		pr_err("hid: collection stack overflow\n");
		return -1;
	}
	// The array is full, so it doubles: 16, 32, 64 and so on. The old array is freed only after
	// its records have been copied, and on failure it stays in place for hid_release_reports.
	if (hdev->maxcollection == hdev->collection_size) {
		auto *bigger = static_cast<hid_collection_record *>(
		    kcalloc(hdev->collection_size * 2, sizeof(hid_collection_record), GFP_KERNEL));
		if (!bigger) {
			pr_err("hid: failed to reallocate collection array\n");
			return -ENOMEM;
		}
		memcpy(bigger, hdev->collection,
		       hdev->collection_size * sizeof(hid_collection_record));
		// The new records are zeroed, and parent 0 would name the first collection, so "no parent"
		// has to be written as -1.
		for (unsigned i = hdev->collection_size; i < hdev->collection_size * 2; i++)
			bigger[i].parent_idx = -1;
		kfree(hdev->collection);
		hdev->collection = bigger;
		hdev->collection_size *= 2;
	}
	unsigned idx = hdev->maxcollection++;
	hid_collection_record &c = hdev->collection[idx];
	c.type = type;
	// A collection is named by the first pending usage, or 0 without one.
	c.usage = ps->usage_index ? ps->usage[0] : 0;
	c.level = ps->collection_stack_ptr;
	c.parent_idx =
	    ps->collection_stack_ptr ? int(ps->collection_stack[ps->collection_stack_ptr - 1]) : -1;
	ps->collection_stack[ps->collection_stack_ptr++] = idx;
	if (type == collection_application)
		hdev->maxapplication++;
	return 0;
}

// Turns an input, output or feature item into a field of the report with the current id. It takes
// its layout from the global state and its usages from the local state.
int add_field(hid_parser_state *ps, unsigned type, u32 flags)
{
	hid_bus_device *hdev = ps->device;
	u32 application = innermost_collection(ps, collection_application);
	hid_report_record *report =
	    hid_register_report(hdev, type, ps->global.report_id, application);
	if (!report) {
		pr_err("hid: hid_register_report failed\n");
		return -1;
	}
	hid_global_state &g = ps->global;
	// The comparison follows the way parse_global read the maximum. With a minimum of 0 or more, a
	// maximum stored as -1 stands for 0xffffffff and is a valid upper end.
	if ((g.logical_minimum < 0 && g.logical_maximum < g.logical_minimum) ||
	    (g.logical_minimum >= 0 && u32(g.logical_maximum) < u32(g.logical_minimum))) {
		pr_debug("hid: logical range invalid 0x%x 0x%x\n", g.logical_minimum,
			 g.logical_maximum);
		return -1;
	}
	// Offsets are in bits and run on across the main items of a report. Eight 1-bit values, one
	// 8-bit filler and six 8-bit values start at bits 0, 8 and 16 and make a report of 64 bits.
	unsigned offset = report->size;
	report->size += g.report_size * g.report_count;
	unsigned max_buffer = hdev->ll_driver && hdev->ll_driver->max_buffer_size
				  ? hdev->ll_driver->max_buffer_size
				  : HID_MAX_BUFFER_SIZE;
	// One byte less than the largest buffer, which leaves room for the id byte in front of a
	// numbered report.
	if (report->size > (max_buffer - 1) << 3) {
		pr_err("hid: report is too long\n");
		return -1;
	}
	// An item without usages creates no field, but its bits were added above, so the fields after
	// it keep their right offsets.
	if (!ps->usage_index) /* padding */
		return 0;
	unsigned usages = ps->usage_index > g.report_count ? ps->usage_index : g.report_count;
	// The parse goes on without this field. Its bits still count towards the report's length.
	if (report->maxfield == HID_MAX_FIELDS) {
		pr_err("hid: too many fields in report\n");
		return 0;
	}
	// One block holds the field, then its usage records, then three s32 arrays for the current
	// values, the new values and the priorities. A single kfree of the field therefore releases
	// everything.
	size_t bytes =
	    sizeof(hid_field_record) + usages * (sizeof(hid_usage_record) + 3 * sizeof(s32));
	/* A hostile descriptor must not exhaust memory: cap what one device's fields take. */
	if (hdev->field_bytes + bytes > HID_MAX_FIELD_BYTES) {
		pr_err("hid: report fields exceed %u bytes\n", HID_MAX_FIELD_BYTES);
		return -ENOMEM;
	}
	u8 *mem = static_cast<u8 *>(kzalloc(bytes, GFP_KERNEL));
	if (!mem)
		return -ENOMEM;
	hdev->field_bytes += bytes;
	auto *field = reinterpret_cast<hid_field_record *>(mem);
	field->usage = reinterpret_cast<hid_usage_record *>(field + 1);
	field->value = reinterpret_cast<s32 *>(field->usage + usages);
	field->new_value = field->value + usages;
	field->priority = field->new_value + usages;
	field->maxusage = usages;
	field->index = report->maxfield;
	report->field[report->maxfield++] = field;
	field->report = report;
	field->physical = innermost_collection(ps, 0);
	field->logical = innermost_collection(ps, 2);
	field->application = application;
	for (unsigned i = 0; i < usages; i++) {
		// When there are more values than usages, the last usage is repeated. Two usages with a
		// report count of 8 give entries 2 to 7 the second usage.
		unsigned j = i < ps->usage_index ? i : ps->usage_index - 1;
		field->usage[i].hid = ps->usage[j];
		field->usage[i].collection_index = ps->collection_index[j];
		field->usage[i].usage_index = i;
		field->usage[i].resolution_multiplier = 1;
	}
	field->flags = flags;
	field->report_offset = offset;
	field->report_type = type;
	field->report_size = g.report_size;
	field->report_count = g.report_count;
	field->logical_minimum = g.logical_minimum;
	field->logical_maximum = g.logical_maximum;
	field->physical_minimum = g.physical_minimum;
	field->physical_maximum = g.physical_maximum;
	field->unit_exponent = g.unit_exponent;
	field->unit = g.unit;
	return 0;
}

// Main items consume the pending usages, while the global state carries over to the next one.
int parse_main(hid_parser_state *ps, const hid_desc_item &item)
{
	int ret = 0;
	switch (item.tag) {
	case main_collection:
		ret = open_collection(ps, item.udata & 0xff);
		break;
	case main_end_collection:
		if (!ps->collection_stack_ptr) {
			pr_err("hid: collection stack underflow\n");
			return -1;
		}
		ps->collection_stack_ptr--;
		break;
	case main_input:
		ret = add_field(ps, HID_INPUT_REPORT, item.udata);
		break;
	case main_output:
		ret = add_field(ps, HID_OUTPUT_REPORT, item.udata);
		break;
	case main_feature:
		ret = add_field(ps, HID_FEATURE_REPORT, item.udata);
		break;
	default:
		// An unknown main tag is logged but does not fail the parse; its local items are discarded
		// below like those of a known one.
		pr_err("hid: unknown main item tag 0x%x\n", item.tag);
		ret = 0;
	}
	reset_local(ps);
	return ret;
}

void free_report(hid_report_record *report)
{
	// The usages and values share the field's allocation and need no free of their own.
	for (unsigned i = 0; i < report->maxfield; i++)
		kfree(report->field[i]);
	kfree(report->field_order);
	kfree(report);
}

/* Extracts the field's values and hands the changed ones on. */
bool array_value_valid(const hid_field_record *f, s32 v)
{
	// An array value selects a usage by its distance from the logical minimum. The last test keeps
	// that index inside the usage table, even when the descriptor declares a range wider than its
	// usages.
	return v >= f->logical_minimum && v <= f->logical_maximum &&
	       u32(v - f->logical_minimum) < f->maxusage;
}

bool value_present(const s32 *values, unsigned count, s32 v)
{
	for (unsigned i = 0; i < count; i++)
		if (values[i] == v)
			return true;
	return false;
}

unsigned value_count(const hid_field_record *f)
{
	// The smaller of the two counts bounds the loops over values. An array of 6 slots that chooses
	// among 100 usages has 6 values, not 100.
	return f->report_count < f->maxusage ? f->report_count : f->maxusage;
}

/* Reads the field's new values; an array reporting ErrorRollOver is ignored. */
void extract_field(hid_bus_device *hdev, hid_field_record *f, const u8 *data)
{
	f->ignored = false;
	for (unsigned n = 0; n < value_count(f); n++) {
		u32 raw = hid_field_extract(hdev, data, f->report_offset + n * f->report_size,
					    f->report_size);
		s32 v = s32(raw);
		// Sign extension for fields with a negative minimum: 8 bits of 0xfe have bit 7 set and
		// become 0xfffffffe, which is -2. The size tests keep both shifts in range, since shifting
		// by 32 or by -1 is undefined.
		if (f->logical_minimum < 0 && f->report_size < 32 && f->report_size &&
		    (raw & (1u << (f->report_size - 1))))
			v = s32(raw | ~((1u << f->report_size) - 1));
		f->new_value[n] = v;
		if (!(f->flags & HID_FIELD_VARIABLE) && array_value_valid(f, v) &&
		    f->usage[v - f->logical_minimum].hid == 0x00070001) {
			// The previous values stay untouched because array_changes returns early on this flag,
			// so keys held down are not reported as released.
			f->ignored = true;
			return;
		}
	}
}

/* Whether a driver's usage table (-1 any; usage -2 ends; none: all) lists the usage. */
bool usage_listed(const hid_usage_entry *table, const hid_usage_record *u)
{
	if (!table)
		return true;
	// An entry matches when its usage, type and code all agree, with -1 standing for anything in
	// that column.
	for (; table->hid != -2; table++)
		if ((table->hid == -1 || u32(table->hid) == u->hid) &&
		    (table->type == -1 || table->type == int(u->type)) &&
		    (table->code == -1 || table->code == int(u->code)))
			return true;
	return false;
}

/* One value: the driver's event hook may consume it, else the input listener gets it. */
void deliver_value(hid_bus_device *hdev, hid_field_record *f, hid_usage_record *u, s32 v)
{
	hid_bus_driver *hdrv = hdev->driver;
	if (hdrv && hdrv->event && usage_listed(hdrv->usage_table, u)) {
		int r = hdrv->event(hdev, f, u, v);
		// A nonzero answer ends delivery of this value. A negative one is also logged, but it does
		// not stop the report's remaining values.
		if (r) {
			if (r < 0)
				dev_err(&hdev->dev, "%s's event failed with %d\n", hdrv->name, r);
			return;
		}
	}
	if (hdev->claimed & HID_CLAIMED_INPUT)
		hidinput_value_event(hdev, f, u, v);
}

/* An array's releases (old values gone) and presses (new values), then its values. */
void array_changes(hid_bus_device *hdev, hid_field_record *f)
{
	if (f->ignored)
		return;
	unsigned n_values = value_count(f);
	// Going from {4, 5} to {5, 6}, with a logical minimum of 0, usage 4 gets 0 and usage 6 gets 1.
	// Usage 5 is in both sets and produces nothing.
	for (unsigned n = 0; n < n_values; n++) {
		s32 old = f->value[n];
		if (array_value_valid(f, old) && f->usage[old - f->logical_minimum].hid &&
		    !value_present(f->new_value, n_values, old))
			deliver_value(hdev, f, &f->usage[old - f->logical_minimum], 0);
		s32 nv = f->new_value[n];
		if (array_value_valid(f, nv) && f->usage[nv - f->logical_minimum].hid &&
		    !value_present(f->value, n_values, nv))
			deliver_value(hdev, f, &f->usage[nv - f->logical_minimum], 1);
	}
	// The copy comes after the loop because the comparisons above need the complete previous set.
	memcpy(f->value, f->new_value, n_values * sizeof(s32));
}

/* Delivers a report's values: by the field order when the report has one (higher
 * priorities first), else field by field. */
void process_report(hid_bus_device *hdev, hid_report_record *report, const u8 *data)
{
	// All fields are extracted before the first delivery, since the priority order may jump from
	// one field to another.
	for (unsigned i = 0; i < report->maxfield; i++)
		extract_field(hdev, report->field[i], data);
	if (report->field_order) {
		for (unsigned e = 0; e < report->field_order_count; e++) {
			hid_field_entry &entry = report->field_order[e];
			hid_field_record *f = entry.field;
			// An entry for a variable field stands for one value, while an entry for an array
			// stands for the whole field.
			if (f->flags & HID_FIELD_VARIABLE)
				deliver_value(hdev, f, &f->usage[entry.index],
					      f->new_value[entry.index]);
			else
				array_changes(hdev, f);
		}
		// Variable fields are stored only now, so during delivery their value array still holds
		// the previous report. Arrays were stored by array_changes.
		for (unsigned i = 0; i < report->maxfield; i++) {
			hid_field_record *f = report->field[i];
			if (f->flags & HID_FIELD_VARIABLE)
				memcpy(f->value, f->new_value, value_count(f) * sizeof(s32));
		}
		return;
	}
	for (unsigned i = 0; i < report->maxfield; i++) {
		hid_field_record *f = report->field[i];
		if (!(f->flags & HID_FIELD_VARIABLE)) {
			array_changes(hdev, f);
			continue;
		}
		for (unsigned n = 0; n < value_count(f); n++)
			deliver_value(hdev, f, &f->usage[n], f->new_value[n]);
		memcpy(f->value, f->new_value, value_count(f) * sizeof(s32));
	}
}

/* The order of an input report's values: each value of a variable field and each
 * array, by descending priority, equal priorities in descriptor order. */
void build_field_order(hid_report_record *report)
{
	// Drops an order built earlier, so the function may be called again after priorities have
	// changed.
	kfree(report->field_order);
	report->field_order = nullptr;
	report->field_order_count = 0;
	unsigned count = 0;
	for (unsigned i = 0; i < report->maxfield; i++) {
		hid_field_record *f = report->field[i];
		count += f->flags & HID_FIELD_VARIABLE ? value_count(f) : 1;
	}
	if (!count)
		return;
	auto *order =
	    static_cast<hid_field_entry *>(kcalloc(count, sizeof(hid_field_entry), GFP_KERNEL));
	// Running out of memory here is not fatal: with field_order left null, process_report falls
	// back to descriptor order.
	if (!order)
		return;
	unsigned used = 0;
	auto insert = [&](hid_field_record *f, unsigned index) {
		s32 priority = f->maxusage ? f->priority[index] : 0;
		unsigned at = 0;
		// The new entry goes behind those of equal or higher priority. Priorities 0, 5, 5, 1 in
		// descriptor order come out as second, third, fourth, first.
		while (at < used && order[at].priority >= priority)
			at++;
		memmove(order + at + 1, order + at, (used - at) * sizeof(hid_field_entry));
		order[at] = {f, index, priority};
		used++;
	};
	for (unsigned i = 0; i < report->maxfield; i++) {
		hid_field_record *f = report->field[i];
		if (f->flags & HID_FIELD_VARIABLE)
			for (unsigned n = 0; n < value_count(f); n++)
				insert(f, n);
		else
			insert(f, 0);
	}
	report->field_order = order;
	report->field_order_count = used;
}

/* Whether a driver's report table (-1 any, -2 ends; none: all) lists the type. */
bool type_listed(const int *table, unsigned type)
{
	if (!table)
		return true;
	for (; *table != -2; table++)
		if (*table == -1 || *table == int(type))
			return true;
	return false;
}

/* The three length messages of report delivery: at most 10 in 5 s. */
DEFINE_RATELIMIT_STATE(report_length_limit, 5 * HZ, 10);

int hid_bus_match(device *dev, const driver *drv)
{
	auto *hdrv = record_of(drv, hid_bus_driver, drv);
	return hid_match_driver(to_hid_device(dev), const_cast<hid_bus_driver *>(hdrv)) != nullptr;
}

/*
 * Binding under the input lock: the working descriptor chosen, the match
 * rules, a managed-resource group for the driver, then its probe (or the
 * default: parse and start with the default listeners).
 */
int hid_probe_locked(hid_bus_device *hdev, hid_bus_driver *hdrv)
{
	// A device that already has a driver is left as it is, and this counts as success.
	if (hdev->driver)
		return 0;
	// No working descriptor has been set, so the device's own is shared rather than copied; the
	// frees elsewhere compare the two pointers for this reason.
	if (!hdev->work_rsize) {
		const u8 *before = hdev->work_rdesc ? hdev->work_rdesc : hdev->dev_rdesc;
		if (hdev->work_rdesc != hdev->dev_rdesc)
			kfree(hdev->work_rdesc);
		hdev->work_rdesc = hdev->dev_rdesc;
		hdev->work_rsize = hdev->dev_rsize;
		// A different working descriptor was in use before, so the group derived from it may not
		// fit and is detected again.
		if (before != hdev->dev_rdesc) {
			hdev->group = 0;
			hid_detect_group(hdev);
		}
	}
	const hid_match_entry *id = hid_match_driver(hdev, hdrv);
	if (!id)
		return -ENODEV;
	bool special = hid_ignore_special_drivers != 0;
	// A driver with a match hook decides for itself. One without is refused when special drivers
	// are switched off or the device's quirks ask for the generic one.
	if (hdrv->match ? !hdrv->match(hdev, special)
			: special || (hdev->quirks & HIDQ_GENERIC_ANYWAY))
		return -ENODEV;
	// Managed resources taken during the probe land in this group, so a failed probe or a removal
	// can release them together.
	hdev->resource_group = devres_open_group(&hdev->dev, nullptr, GFP_KERNEL);
	if (!hdev->resource_group)
		return -ENOMEM;
	hdev->quirks = hid_quirks_for_device(hdev);
	// Set before the probe, because hid_open_report looks up report_fixup through it and
	// hid_hw_start looks up raw_event.
	hdev->driver = hdrv;
	int err;
	if (hdrv->probe) {
		err = hdrv->probe(hdev, id);
	} else {
		err = hid_open_report(hdev);
		if (!err)
			err = hid_hw_start(hdev, HID_CONNECT_DEFAULT);
	}
	if (err) {
		// input_started means that the probe has already let reports in and given up the lock. It
		// is taken back so that no report is being processed while the model is freed, and
		// hid_bus_probe then releases it.
		if (hdev->input_started) {
			hdev->input_started = false;
			down(&hdev->input_lock);
		}
		(void)devres_release_group(&hdev->dev, hdev->resource_group);
		hdev->resource_group = nullptr;
		hid_release_reports(hdev);
		hdev->driver = nullptr;
	}
	return err;
}

int hid_bus_probe(device *dev)
{
	hid_bus_device *hdev = to_hid_device(dev);
	auto *hdrv = record_of(dev->driver, hid_bus_driver, drv);
	// While this lock is held, hid_input_report_sized answers -EBUSY. An interrupted wait leaves
	// the device unchanged.
	if (sem_down_interruptible(&hdev->input_lock))
		return -EINTR;
	hdev->input_started = false;
	// Re-arms reprobe_if_refused, which moves a device at most once between two probes.
	hdev->status &= ~HID_STAT_REPROBED;
	int err = hid_probe_locked(hdev, hdrv);
	// When the probe has started input itself, the lock is already released, and a second up would
	// let two holders in.
	if (!hdev->input_started)
		up(&hdev->input_lock);
	return err;
}

void hid_bus_remove(device *dev)
{
	hid_bus_device *hdev = to_hid_device(dev);
	// Waits for a report being delivered to finish and turns later ones away, so the driver's
	// hooks do not run during its removal.
	down(&hdev->input_lock);
	hdev->input_started = false;
	hid_bus_driver *hdrv = hdev->driver;
	if (hdrv) {
		if (hdrv->remove)
			hdrv->remove(hdev);
		else
			hid_hw_stop(hdev);
		// The order matters: the driver stops the hardware first, then its managed resources go,
		// then the parsed reports that both may still refer to.
		if (hdev->resource_group)
			(void)devres_release_group(&hdev->dev, hdev->resource_group);
		hdev->resource_group = nullptr;
		hid_release_reports(hdev);
		hdev->driver = nullptr;
	}
	if (!hdev->input_started)
		up(&hdev->input_lock);
}

/* The descriptors: the working one is freed only when it is a copy. */
void free_descriptors(hid_bus_device *hdev)
{
	/* The one in use goes with them unless it is the driver's own copy. */
	if (hdev->rdesc == hdev->work_rdesc || hdev->rdesc == hdev->dev_rdesc) {
		// The pointer would dangle after the frees below. A separate fixup copy is kept, and
		// hid_release_reports frees it.
		hdev->rdesc = nullptr;
		hdev->rsize = 0;
	}
	if (hdev->work_rdesc != hdev->dev_rdesc)
		kfree(hdev->work_rdesc);
	kfree(hdev->dev_rdesc);
	hdev->work_rdesc = hdev->dev_rdesc = nullptr;
	hdev->work_rsize = hdev->dev_rsize = 0;
}

void hid_device_release(device *dev)
{
	// Runs when the last reference to the device is dropped, which may be later than
	// hid_destroy_device. The frees tolerate pieces that are already gone, since their pointers
	// were cleared.
	hid_bus_device *hdev = to_hid_device(dev);
	hid_release_reports(hdev);
	free_descriptors(hdev);
	kfree(hdev->collection);
	kfree(hdev);
}

/* The device's files: its alias, its report descriptor (at most 4096 bytes shown), its ids. */
ssize_t modalias_show(device *dev, device_attr_file *, char *buf)
{
	hid_bus_device *hdev = to_hid_device(dev);
	return sysfs_emit(buf, "hid:b%04Xg%04Xv%08Xp%08X\n", hdev->bus, hdev->group, hdev->vendor,
			  hdev->product);
}

ssize_t report_descriptor_read(file *, kobject *kobj, const sysfs_bin_attribute *, char *buf,
			       loff_t pos, size_t count)
{
	hid_bus_device *hdev = to_hid_device(kobj_to_dev(kobj));
	// Reads the descriptor in use, which may be the fixup's. At or past its end the read returns
	// 0. With 63 bytes, a read of 16 at position 60 returns 3. Without a parsed descriptor rsize
	// is 0 and the file is empty.
	if (pos < 0 || u64(pos) >= hdev->rsize)
		return 0;
	size_t n = min(count, size_t(hdev->rsize - unsigned(pos)));
	memcpy(buf, hdev->rdesc + pos, n);
	return ssize_t(n);
}

ssize_t id_field_show(device *dev, device_attr_file *attr, char *buf)
{
	hid_bus_device *hdev = to_hid_device(dev);
	// One function serves four files and tells them apart by attribute name; a name that is none
	// of the first three shows the version.
	const char *name = attr->attr.name;
	u32 v = !strcmp(name, "bustype")   ? hdev->bus
		: !strcmp(name, "vendor")  ? hdev->vendor
		: !strcmp(name, "product") ? hdev->product
					   : hdev->version;
	return sysfs_emit(buf, "%04x\n", v);
}

ssize_t country_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%02x\n", to_hid_device(dev)->country);
}

device_attr_file modalias_attr = {{"modalias", 0444}, modalias_show, nullptr};
const sysfs_bin_attribute report_descriptor_attr = {
    {"report_descriptor", 0444}, 4096,    nullptr, nullptr,
    report_descriptor_read,      nullptr, nullptr, nullptr};
sysfs_attribute *hid_dev_attrs[] = {&modalias_attr.attr, nullptr};
const sysfs_bin_attribute *const hid_dev_bin_attrs[] = {&report_descriptor_attr, nullptr};
const sysfs_attribute_group hid_dev_group = {
    .name = nullptr,
    .visible_mode = nullptr,
    .bin_visible_mode = nullptr,
    .bin_size_of = nullptr,
    .attrs = hid_dev_attrs,
    .bin_attrs = hid_dev_bin_attrs,
};
device_attr_file bustype_attr = {{"bustype", 0444}, id_field_show, nullptr};
device_attr_file vendor_attr = {{"vendor", 0444}, id_field_show, nullptr};
device_attr_file product_attr = {{"product", 0444}, id_field_show, nullptr};
device_attr_file version_attr = {{"version", 0444}, id_field_show, nullptr};
sysfs_attribute *hid_id_attrs[] = {&bustype_attr.attr, &vendor_attr.attr, &product_attr.attr,
				   &version_attr.attr, nullptr};
const sysfs_attribute_group hid_id_group = {
    .name = "id",
    .visible_mode = nullptr,
    .bin_visible_mode = nullptr,
    .bin_size_of = nullptr,
    .attrs = hid_id_attrs,
    .bin_attrs = nullptr,
};
const sysfs_attribute_group *const hid_dev_groups[] = {&hid_dev_group, &hid_id_group, nullptr};
/* Created while listeners are connected. */
const device_attr_file country_attr = {{"country", 0444}, country_show, nullptr};

int hid_bus_uevent(const device *dev, uevent_environment *env)
{
	const hid_bus_device *hdev = record_of(dev, hid_bus_device, dev);
	// The first variable that cannot be added ends the chain and fails the event. The MODALIAS
	// text has the same form as the modalias file and must stay in step with it.
	if (add_uevent_var(env, "HID_ID=%04X:%08X:%08X", hdev->bus, hdev->vendor, hdev->product) ||
	    add_uevent_var(env, "HID_NAME=%s", hdev->name) ||
	    add_uevent_var(env, "HID_PHYS=%s", hdev->phys) ||
	    add_uevent_var(env, "HID_UNIQ=%s", hdev->uniq) ||
	    add_uevent_var(env, "MODALIAS=hid:b%04Xg%04Xv%08Xp%08X", hdev->bus, hdev->group,
			   hdev->vendor, hdev->product))
		return -ENOMEM;
	if (hdev->firmware_version && add_uevent_var(env, "HID_FIRMWARE_VERSION=0x%04llX",
						     (unsigned long long)hdev->firmware_version))
		return -ENOMEM;
	return 0;
}

/* The summary line's name of a bus. */
const char *bus_name(u16 bus)
{
	switch (bus) {
	case HID_BUS_USB:
		return "USB";
	case 5:
		return "BLUETOOTH";
	case 6:
		return "VIRTUAL";
	case 24:
		return "I2C";
	case 31:
	case 32:
		return "SENSOR HUB";
	case 33:
		return "SOUNDWIRE";
	default:
		return "<UNKNOWN>";
	}
}

/*
 * After a driver registered: a device bound to a driver whose match now
 * refuses it is probed again, once until its next probe, so that a
 * dedicated driver can take it from the generic one.
 */
int reprobe_if_refused(device *dev, void *data)
{
	hid_bus_device *hdev = to_hid_device(dev);
	auto *hdrv = static_cast<hid_bus_driver *>(data);
	// The match hook is called without a null test because __hid_register_driver passes only
	// drivers that have one.
	if (hdev->driver != hdrv || hdrv->match(hdev, hid_ignore_special_drivers != 0))
		return 0;
	// The atomic or returns the old status, so setting the flag and learning whether it was
	// already set are one step.
	if (__atomic_fetch_or(&hdev->status, unsigned(HID_STAT_REPROBED), __ATOMIC_RELAXED) &
	    HID_STAT_REPROBED)
		return 0;
	device_detach_and_reprobe(dev);
	return 0;
}

// Indexed by the low 16 bits of an application usage on page 1; hid_hw_start admits only 0 to 8,
// the nine entries here.
const char *const type_words[] = {"Device",   "Pointer",  "Mouse",
				  "Device",   "Joystick", "Gamepad",
				  "Keyboard", "Keypad",   "Multi-Axis Controller"};

} // namespace

extern "C" {

// When nonzero, hid_add_device puts new devices in the generic group, drivers without a match hook
// are refused, and match hooks are passed true.
int hid_ignore_special_drivers;

constinit const bus_type hid_bus_type = {
    .name = "hid",
    .dev_name = nullptr,
    .bus_groups = nullptr,
    .dev_groups = hid_dev_groups,
    .drv_groups = nullptr,
    .match = hid_bus_match,
    .uevent = hid_bus_uevent,
    .probe = hid_bus_probe,
    .sync_state = nullptr,
    .remove = hid_bus_remove,
    .shutdown = nullptr,
    .reserved11 = nullptr,
    .online = nullptr,
    .offline = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .reserved16 = nullptr,
    .dma_configure = nullptr,
    .dma_cleanup = nullptr,
    .pm = nullptr,
    .driver_override = 0,
};

u32 hid_field_extract(const hid_bus_device *, const u8 *report, unsigned offset, unsigned n)
{
	if (n > 32) {
		pr_warn_once("%s() called with n (%d) > 32! (%s)\n", "hid_field_extract", int(n),
			     current->comm);
		n = 32;
	}
	if (n == 0)
		return 0;
	// 32 bits that start in the middle of a byte can span five bytes, hence the 64-bit
	// accumulator. Offset 12 with 10 bits starts in byte 1 with a shift of 4 and reads two bytes,
	// so no byte beyond the field is touched.
	u64 v = 0;
	unsigned first = offset / 8, shift = offset % 8;
	unsigned bytes = (shift + n + 7) / 8;
	for (unsigned i = 0; i < bytes; i++)
		v |= u64(report[first + i]) << (8 * i);
	v >>= shift;
	// A width of 32 needs no mask, because the cast already cuts the value to 32 bits.
	return n == 32 ? u32(v) : u32(v & ((1ull << n) - 1));
}

void hid_field_implement(const hid_bus_device *, u8 *report, unsigned offset, unsigned n, u32 value)
{
	if (n > 32) {
		pr_warn("%s() called with n (%d) > 32! (%s)\n", "implement", int(n), current->comm);
		n = 32;
	} else if (n < 32 && value > (1u << n) - 1) {
		pr_warn("%s() called with too large value %d (n: %d)! (%s)\n", "implement",
			int(value), int(n), current->comm);
		value &= (1u << n) - 1;
	}
	// Sets or clears just the field's own bits, so neighbours in a shared byte survive. Bits 0 and
	// 2 of value 5 at offset 6 land in bit 6 of byte 0 and bit 0 of byte 1.
	for (unsigned i = 0; i < n; i++) {
		unsigned bit = offset + i;
		u8 mask = u8(1u << (bit % 8));
		if (value & (1u << i))
			report[bit / 8] |= mask;
		else
			report[bit / 8] &= u8(~mask);
	}
}

hid_report_record *hid_register_report(hid_bus_device *hdev, unsigned type, unsigned id,
				       u32 application)
{
	if (id > 255)
		return nullptr;
	hid_report_table *table = &hdev->report_enum[type];
	// A report may be described by several main items, so a known id returns the existing record.
	// The application stays the one of the first item.
	if (table->report_id_hash[id])
		return table->report_id_hash[id];
	auto *report =
	    static_cast<hid_report_record *>(kzalloc(sizeof(hid_report_record), GFP_KERNEL));
	if (!report)
		return nullptr;
	// One numbered report makes the whole type numbered: incoming data of that type then starts
	// with an id byte.
	if (id)
		table->numbered = 1;
	report->id = id;
	report->type = type;
	report->size = 0;
	report->device = hdev;
	report->application = application;
	table->report_id_hash[id] = report;
	list_add_tail(&report->list, &table->report_list);
	return report;
}

int hid_parse_report(hid_bus_device *hdev, const u8 *start, unsigned size)
{
	// Stores a private copy, so the caller's buffer need not outlive the call. Size 0 succeeds
	// here with a one-byte block and is refused later by hid_open_report.
	hdev->dev_rdesc = static_cast<u8 *>(kmalloc(size ? size : 1, GFP_KERNEL));
	if (!hdev->dev_rdesc)
		return -ENOMEM;
	memcpy(hdev->dev_rdesc, start, size);
	hdev->dev_rsize = size;
	return 0;
}

// Undoes hid_open_report. It also serves as cleanup for a parse that failed half way, and may run
// twice, because everything it frees is reset.
void hid_release_reports(hid_bus_device *hdev)
{
	for (unsigned t = 0; t < 3; t++) {
		hid_report_table *table = &hdev->report_enum[t];
		for (unsigned i = 0; i < 256; i++) {
			if (table->report_id_hash[i])
				free_report(table->report_id_hash[i]);
			table->report_id_hash[i] = nullptr;
		}
		table->numbered = 0;
		INIT_LIST_HEAD(&table->report_list);
	}
	kfree(hdev->collection);
	hdev->collection = nullptr;
	hdev->collection_size = 0;
	hdev->maxcollection = 0;
	hdev->maxapplication = 0;
	hdev->field_bytes = 0;
	// rdesc often just points at the working or the device's descriptor, which are owned
	// elsewhere. It is freed here only when it is the separate copy made after a report fixup.
	if (hdev->rdesc != hdev->work_rdesc && hdev->rdesc != hdev->dev_rdesc)
		kfree(hdev->rdesc);
	hdev->rdesc = nullptr;
	hdev->rsize = 0;
	hdev->status &= ~HID_STAT_PARSED;
}

int hid_open_report(hid_bus_device *hdev)
{
	// A second parse would overwrite the collection pointer and mix new fields into old reports,
	// so hid_release_reports has to come first.
	if (hdev->status & HID_STAT_PARSED) {
		pr_warn("hid: %s: the report descriptor is already parsed\n", hdev->name);
		return -EBUSY;
	}
	if (!hdev->work_rdesc) {
		pr_warn("hid: %s: no report descriptor\n", hdev->name);
		return -ENODEV;
	}
	hdev->rdesc = hdev->work_rdesc;
	hdev->rsize = hdev->work_rsize;
	if (hdev->driver && hdev->driver->report_fixup) {
		/* The driver sees a copy; what it gives back is copied again as the one in use. */
		unsigned size = hdev->work_rsize;
		u8 *copy = static_cast<u8 *>(kmemdup_noprof(hdev->work_rdesc, size, GFP_KERNEL));
		if (!copy)
			return -ENOMEM;
		// The hook may edit the copy in place, or return a constant table of its own and change
		// size. Duplicating the result covers both, and copy can be freed at once.
		const u8 *fixed = hdev->driver->report_fixup(hdev, copy, &size);
		u8 *in_use = static_cast<u8 *>(kmemdup_noprof(fixed, size ? size : 1, GFP_KERNEL));
		kfree(copy);
		if (!in_use)
			return -ENOMEM;
		hdev->rdesc = in_use;
		hdev->rsize = size;
	}
	// Zeroed, so the parse starts with no usages, no open collections and report id 0. It holds
	// several arrays of HID_MAX_USAGES entries and lives on the heap.
	auto *ps = static_cast<hid_parser_state *>(kzalloc(sizeof(hid_parser_state), GFP_KERNEL));
	if (!ps) {
		hid_release_reports(hdev);
		return -ENOMEM;
	}
	hdev->collection = static_cast<hid_collection_record *>(
	    kcalloc(16, sizeof(hid_collection_record), GFP_KERNEL));
	if (!hdev->collection) {
		kfree(ps);
		hid_release_reports(hdev);
		return -ENOMEM;
	}
	for (unsigned i = 0; i < 16; i++)
		hdev->collection[i].parent_idx = -1;
	hdev->collection_size = 16;
	ps->device = hdev;
	int err = -EINVAL;
	const u8 *p = hdev->rdesc, *end = p + hdev->rsize;
	if (hdev->rsize == 0) {
		pr_err("hid: rejecting 0-sized report descriptor\n");
		goto fail;
	}
	while (p < end) {
		hid_desc_item item;
		const u8 *next = hid_next_item(p, end, &item);
		if (!next) {
			pr_err("hid: item fetching failed at offset %u/%u\n",
			       unsigned(p - hdev->rdesc), hdev->rsize);
			goto fail;
		}
		p = next;
		if (item.is_long) {
			pr_err("hid: unexpected long global item\n");
			goto fail;
		}
		int r;
		switch (item.type) {
		case item_main:
			r = parse_main(ps, item);
			break;
		case item_global:
			r = parse_global(ps, item);
			break;
		case item_local:
			r = parse_local(ps, item);
			break;
		default:
			pr_err("hid: reserved item type 0x%x\n", item.type);
			r = -1;
		}
		if (r) {
			// Lack of memory is reported as such; other parse failures become -EINVAL whatever the
			// helper returned.
			err = r == -ENOMEM ? -ENOMEM : -EINVAL;
			pr_err("hid: item %u %u %u %u parsing failed\n", item.size, item.type,
			       item.tag, item.udata);
			goto fail;
		}
	}
	if (ps->collection_stack_ptr) {
		pr_err("hid: unbalanced collection at end of report description\n");
		goto fail;
	}
	if (ps->delimiter_depth) {
		pr_err("hid: unbalanced delimiter at end of report description\n");
		goto fail;
	}
	kfree(ps);
	hdev->status |= HID_STAT_PARSED;
	hid_apply_resolution_multipliers(hdev);
	return 0;
fail:
	kfree(ps);
	hid_release_reports(hdev);
	return err;
}

u32 hid_saturate_to_bits(s32 value, unsigned n)
{
	if (!value || !n)
		return 0;
	if (n >= 32)
		return u32(value);
	// With 8 bits the limits are 127 and -128: 200 becomes 0x7f, -200 becomes 0x80, and -1 fits
	// and becomes 0xff.
	s32 most = s32((1u << (n - 1)) - 1), least = -most - 1;
	if (value > most)
		return u32(most) & ((1u << n) - 1);
	if (value < least)
		return u32(least) & ((1u << n) - 1);
	return u32(value) & ((1u << n) - 1);
}

unsigned hid_report_len(const hid_report_record *report)
{
	// A report of 63 bits takes 8 bytes, or 9 with the id byte of a numbered report.
	return report_data_bytes(report) + (report->id > 0);
}

u8 *hid_alloc_report_buf(const hid_report_record *report, gfp_mask gfp)
{
	/* Room past the last field so that whole bytes may be written. */
	return static_cast<u8 *>(kzalloc(hid_report_len(report) + 7 + (report->id == 0), gfp));
}

void hid_build_output_report(hid_report_record *report, u8 *data)
{
	if (report->id > 0)
		*data++ = u8(report->id);
	// The fields do not have to cover the whole report, so padding bits are sent as zero.
	memset(data, 0, report_data_bytes(report));
	for (unsigned i = 0; i < report->maxfield; i++) {
		hid_field_record *f = report->field[i];
		for (unsigned n = 0; n < f->report_count && n < f->maxusage; n++) {
			s32 v = f->value[n];
			u32 raw = f->logical_minimum < 0 ? hid_saturate_to_bits(v, f->report_size)
							 : u32(v);
			hid_field_implement(report->device, data,
					    f->report_offset + n * f->report_size, f->report_size,
					    raw);
		}
	}
}

int hid_set_field_value(hid_field_record *field, unsigned offset, s32 value)
{
	if (!field)
		return -1;
	if (offset >= field->report_count || offset >= field->maxusage) {
		// Both limits are needed to stay within the value array and within what
		// hid_build_output_report will send.
		pr_err("hid: offset (%d) exceeds report_count (%d)\n", int(offset),
		       int(field->report_count));
		return -1;
	}
	if (field->logical_minimum < 0 && field->report_size && field->report_size < 32) {
		/* What the report can carry: saturated to the size, read back sign-extended. */
		u32 bits = hid_saturate_to_bits(value, field->report_size);
		u32 sign = 1u << (field->report_size - 1);
		// Flipping the sign bit and subtracting it extends the sign. With 4 bits, -3 is 0xd, 0xd ^
		// 8 is 5, and 5 - 8 is -3 again. -9 is saturated to -8, differs from the request and is
		// refused.
		s32 back = s32((bits ^ sign) - sign);
		if (back != value) {
			pr_err("hid: value %d is out of range\n", int(value));
			return -1;
		}
	}
	field->value[offset] = value;
	return 0;
}

int hid_input_report(hid_bus_device *hdev, unsigned type, u8 *data, u32 size, int interrupt)
{
	return hid_input_report_sized(hdev, type, data, size, size, interrupt);
}

/*
 * Delivery tries the input lock: while a probe or remove holds it the
 * report is dropped. The driver's raw hook sees it first.
 */
int hid_input_report_sized(hid_bus_device *hdev, unsigned type, u8 *data, size_t bufsize, u32 size,
			   int interrupt)
{
	if (!hdev)
		return -ENODEV;
	if (down_trylock(&hdev->input_lock))
		return -EBUSY;
	int ret = -ENODEV;
	hid_bus_driver *hdrv = hdev->driver;
	if (hdrv) {
		hid_report_table *table = &hdev->report_enum[type];
		// The id byte is read only when the report has at least one byte. An empty or unknown
		// report leaves the result at -1.
		hid_report_record *report =
		    size ? table->report_id_hash[table->numbered ? data[0] : 0] : nullptr;
		ret = -1;
		if (report) {
			ret = 0;
			if (hdrv->raw_event && type_listed(hdrv->report_table, type))
				ret = hdrv->raw_event(hdev, report, data, int(size));
			// A raw hook answering 0 or more lets the report through, and its answer is then
			// replaced by the delivery's result.
			if (ret >= 0)
				ret = hid_report_raw_event(hdev, type, data, bufsize, size,
							   interrupt);
		}
	}
	up(&hdev->input_lock);
	return ret;
}

/*
 * A report to its listeners: length checks against the report's size
 * (a short report in a large enough buffer is padded with zeros), the raw
 * node with the bytes as received, then the fields and the input listener.
 */
int hid_report_raw_event(hid_bus_device *hdev, unsigned type, u8 *data, size_t bufsize, u32 size,
			 int)
{
	hid_report_table *table = &hdev->report_enum[type];
	unsigned id = 0;
	if (table->numbered) {
		if (!size || !bufsize) {
			if (__ratelimit(&report_length_limit))
				dev_err(&hdev->dev,
					"Event data for numbered report is too short (%d vs %zu)\n",
					int(size), bufsize);
			return -EINVAL;
		}
		id = data[0];
	}
	hid_report_record *report = table->report_id_hash[id];
	if (!report)
		return 0;
	if (bufsize < size) {
		if (__ratelimit(&report_length_limit))
			dev_err(&hdev->dev, "Event data for report %d is incorrect (%d vs %zu)\n",
				int(id), int(size), bufsize);
		return -EINVAL;
	}
	u8 *cdata = data;
	u32 csize = size;
	size_t cbuf = bufsize;
	// The length checks below concern the data alone, so the id byte is taken off all three. Size
	// and bufsize are at least 1 here, so neither subtraction wraps.
	if (table->numbered) {
		cdata++;
		csize--;
		cbuf--;
	}
	unsigned want = report_data_bytes(report);
	unsigned max = hdev->ll_driver && hdev->ll_driver->max_buffer_size
			   ? hdev->ll_driver->max_buffer_size
			   : HID_MAX_BUFFER_SIZE;
	// For a numbered report the id byte takes one byte of the largest buffer.
	if (table->numbered && want >= max)
		want = max - 1;
	else if (want > max)
		want = max;
	if (cbuf < want) {
		if (__ratelimit(&report_length_limit))
			dev_err(&hdev->dev, "Event data for report %d was too short (%d vs %zu)\n",
				int(id), int(want), cbuf);
		return -EINVAL;
	}
	// A short report of 3 bytes for an 8-byte layout gets bytes 3 to 7 zeroed, so field extraction
	// does not read stale data. The earlier check made sure that the buffer has this room.
	if (csize < want)
		memset(cdata + csize, 0, want - csize);
	if (hdev->claimed & HID_CLAIMED_HIDRAW) {
		int err = hidraw_deliver_report(hdev, data, size);
		if (err)
			return err;
	}
	// With the raw node as the sole listener nobody needs decoded values, so the field work is
	// skipped.
	if (hdev->claimed == HID_CLAIMED_HIDRAW)
		return 0;
	if (report->maxfield) {
		process_report(hdev, report, cdata);
		if (hdev->driver && hdev->driver->report)
			hdev->driver->report(hdev, report);
	}
	if (hdev->claimed & HID_CLAIMED_INPUT)
		hidinput_finish_report(hdev, report);
	return 0;
}

hid_bus_device *hid_allocate_device(void)
{
	auto *hdev = static_cast<hid_bus_device *>(kzalloc(sizeof(hid_bus_device), GFP_KERNEL));
	if (!hdev)
		return nullptr;
	device_initialize(&hdev->dev);
	hdev->dev.release = hid_device_release;
	hdev->dev.bus = &hid_bus_type;
	for (auto &t : hdev->report_enum)
		INIT_LIST_HEAD(&t.report_list);
	INIT_LIST_HEAD(&hdev->inputs);
	INIT_LIST_HEAD(&hdev->batteries);
	mutex_init_generic(&hdev->ll_open_lock);
	// One holder at a time: the probe, the removal or a report delivery.
	semaphore_init(&hdev->input_lock, 1);
	return hdev;
}

int hid_add_device(hid_bus_device *hdev)
{
	if (hdev->status & HID_STAT_ADDED) {
		WARN_ON(true);
		return -EBUSY;
	}
	// Quirks come first because hid_ignore and the group choice below depend on them.
	hdev->quirks = hid_quirks_for_device(hdev);
	if (hid_ignore(hdev))
		return -ENODEV;
	if (!hdev->ll_driver->raw_request) {
		pr_err("hid: transport driver missing .raw_request()\n");
		return -EINVAL;
	}
	// A descriptor that is already present is not fetched again. The transport's parse is expected
	// to leave it in dev_rdesc, normally through hid_parse_report.
	if (!hdev->dev_rdesc) {
		int err = hdev->ll_driver->parse(hdev);
		if (err)
			return err;
		if (!hdev->dev_rdesc)
			return -ENODEV;
	}
	if (hid_ignore_special_drivers)
		hdev->group = HID_GROUP_GENERIC;
	else if (!hdev->group && !(hdev->quirks & HIDQ_DEDICATED_DRIVER))
		hid_detect_group(hdev);
	// Taken after the refusals above, so a refused device uses up no number. Bus 5, vendor 0x1234,
	// product 1 and number 1 give the name 0005:1234:0001.0001.
	hdev->id = __atomic_add_fetch(&next_device_id, 1, __ATOMIC_RELAXED);
	int err = dev_set_name(&hdev->dev, "%04X:%04X:%04X.%04X", hdev->bus, hdev->vendor & 0xffff,
			       hdev->product & 0xffff, hdev->id);
	if (err)
		return err;
	err = device_add(&hdev->dev);
	if (!err)
		hdev->status |= HID_STAT_ADDED;
	return err;
}

void hid_destroy_device(hid_bus_device *hdev)
{
	if (hdev->status & HID_STAT_ADDED) {
		// The device leaves the bus before its descriptors are freed, since its driver and its
		// report_descriptor file read them.
		device_del(&hdev->dev);
		hdev->status &= ~HID_STAT_ADDED;
	}
	free_descriptors(hdev);
	put_device(&hdev->dev);
}

int __hid_register_driver(hid_bus_driver *hdrv, module *owner, const char *mod_name)
{
	hdrv->drv.name = hdrv->name;
	hdrv->drv.bus = &hid_bus_type;
	hdrv->drv.owner = owner;
	hdrv->drv.mod_name = mod_name;
	// The list head and the place in hid_drivers must be ready before driver_register, which can
	// already match devices and so walk both lists.
	INIT_LIST_HEAD(&hdrv->dynamic_ids);
	list_add_tail(&hdrv->node, &hid_drivers);
	int err = driver_register(&hdrv->drv);
	if (err) {
		list_del(&hdrv->node);
		return err;
	}
	err = driver_create_file(&hdrv->drv, &new_id_attr);
	if (err) {
		driver_unregister(&hdrv->drv);
		list_del(&hdrv->node);
		return err;
	}
	hid_bus_driver *d;
	list_for_each_entry(d, &hid_drivers, node)
	{
		// Drivers with a match hook may now want to yield a device to the new driver. Their bound
		// devices are asked again through reprobe_if_refused.
		if (d->match)
			(void)bus_iterate_devices(&hid_bus_type, nullptr, d, reprobe_if_refused);
	}
	return 0;
}

void hid_unregister_driver(hid_bus_driver *hdrv)
{
	// The file goes first, so that no new match can be added while the list is being taken down.
	driver_remove_file(&hdrv->drv, &new_id_attr);
	driver_unregister(&hdrv->drv);
	// Off the list before the bus is matched again below; otherwise hid_other_driver_matches would
	// still count this driver, and a generic one would refuse its former devices.
	list_del(&hdrv->node);
	while (!list_empty(&hdrv->dynamic_ids)) {
		// Freed after driver_unregister, because a probe was handed a pointer into such an entry.
		auto *d = list_first_entry(&hdrv->dynamic_ids, hid_dynamic_match, list);
		list_del(&d->list);
		kfree(d);
	}
	(void)bus_reattach_all(&hid_bus_type);
}

const hid_match_entry *hid_match_driver(hid_bus_device *hdev, hid_bus_driver *hdrv)
{
	hid_dynamic_match *d;
	// Matches added at run time are tried before the driver's own table, so their driver data wins
	// when both fit.
	list_for_each_entry(d, &hdrv->dynamic_ids, list)
	{
		if (hid_entry_matches(hdev, &d->id))
			return &d->id;
	}
	return hid_match_id(hdev, hdrv->id_table);
}

bool hid_other_driver_matches(hid_bus_device *hdev, const hid_bus_driver *skip)
{
	hid_bus_driver *d;
	list_for_each_entry(d, &hid_drivers, node)
	{
		if (d != skip && hid_match_driver(hdev, d))
			return true;
	}
	return false;
}

/* Group detection: the descriptor scanned with the parser's global and local
 * rules, errors ignored; collections, inputs and features hint at the group. */
void hid_detect_group(hid_bus_device *hdev)
{
	// Uses the parsed descriptor when there is one. While a device is being added or probed there
	// is none yet, so its own descriptor is scanned.
	const u8 *p = hdev->rdesc ? hdev->rdesc : hdev->dev_rdesc;
	const u8 *end = p + (hdev->rdesc ? hdev->rsize : hdev->dev_rsize);
	auto *ps = static_cast<hid_parser_state *>(kzalloc(sizeof(hid_parser_state), GFP_KERNEL));
	if (!ps) {
		dev_err(&hdev->dev, "bad device descriptor (%d)\n", -ENOMEM);
		return;
	}
	ps->device = hdev;
	hdev->group = HID_GROUP_GENERIC;
	enum : unsigned { feature_hint = 0x1, vendor_page = 0x2, pointer_usage = 0x4 };
	unsigned flags = 0;
	// Tells whether a usage, page included, is waiting for the current main item. It must be asked
	// before reset_local clears the list.
	auto pending = [&](u32 usage) {
		for (unsigned i = 0; i < ps->usage_index; i++)
			if (ps->usage[i] == usage)
				return true;
		return false;
	};
	hid_desc_item item;
	// A malformed item makes hid_next_item return null and simply ends the scan; what was found so
	// far still counts.
	while (p && p < end && (p = hid_next_item(p, end, &item))) {
		if (item.is_long)
			continue;
		if (item.type == item_global) {
			(void)parse_global(ps, item);
			continue;
		}
		if (item.type == item_local) {
			(void)parse_local(ps, item);
			continue;
		}
		if (item.type != item_main)
			continue;
		u32 page = ps->global.usage_page;
		switch (item.tag) {
		case main_collection: {
			unsigned type = item.udata & 0xff;
			if (page == 0x0020 &&
			    (type == HID_COLLECTION_PHYSICAL || type == HID_COLLECTION_APPLICATION))
				hdev->group = HID_GROUP_SENSORS;
			if (hdev->vendor == 0x045e && hdev->product == 0x07da &&
			    hdev->group == HID_GROUP_TOUCH)
				hdev->group = HID_GROUP_GENERIC;
			if (page == 0x0001 && pending(0x00010001))
				flags |= pointer_usage;
			if (page >= 0xff00)
				flags |= vendor_page;
			if (page == 0xffd1 && pending(0xffd10001))
				hdev->group = HID_GROUP_VENDOR_KEYBOARD;
			break;
		}
		case main_input:
			if (!(item.udata & HID_FIELD_CONSTANT) && pending(0x000d0051))
				hdev->group = HID_GROUP_TOUCH;
			break;
		case main_feature:
			if ((pending(0xff0000c5) && ps->global.report_count == 256 &&
			     ps->global.report_size == 8) ||
			    (pending(0xff0000c6) && ps->global.report_count == 1 &&
			     ps->global.report_size == 8))
				flags |= feature_hint;
			break;
		default:
			break;
		}
		reset_local(ps);
	}
	// Decided after the scan, because the feature and the touch input may come in either order.
	// The vendor rules that follow can still replace the result.
	if ((flags & feature_hint) && hdev->group == HID_GROUP_TOUCH)
		hdev->group = HID_GROUP_TOUCH_FEATURE;
	if (hdev->vendor == 0x056a)
		hdev->group = HID_GROUP_VENDOR_TABLET;
	if (hdev->vendor == 0x06cb && hdev->group == HID_GROUP_GENERIC &&
	    (flags & (vendor_page | pointer_usage)) == (vendor_page | pointer_usage))
		hdev->group = HID_GROUP_VENDOR_TOUCHPAD;
	kfree(ps);
}

int hid_hw_start(hid_bus_device *hdev, unsigned connect_mask)
{
	int err = hdev->ll_driver->start(hdev);
	if (err)
		return err;
	// With an empty mask the transport runs but no listener is connected, and the summary line is
	// not printed either.
	if (!connect_mask)
		return 0;
	unsigned flags = connect_mask;
	if (hdev->quirks & HIDQ_HIDDEV_FORCED)
		flags |= HID_CONNECT_HIDDEV | HID_CONNECT_HIDDEV_FORCED;
	if (hdev->quirks & HIDQ_INPUT_FORCED)
		flags |= HID_CONNECT_INPUT_FORCED;
	if (hdev->bus != HID_BUS_USB)
		flags &= ~HID_CONNECT_HIDDEV;
	if (hdev->bus == HID_BUS_USB && hdev->vendor == 0x0463 &&
	    (hdev->product == 0xffff || hdev->product == 0x0001))
		flags |= HID_CONNECT_HIDDEV_FORCED;
	if ((flags & HID_CONNECT_INPUT) && !hidinput_attach(hdev, flags))
		hdev->claimed |= HID_CLAIMED_INPUT;
	/* No hiddev listener exists here: its flags connect nothing. */
	if ((flags & HID_CONNECT_HIDRAW) && !hidraw_attach(hdev))
		hdev->claimed |= HID_CLAIMED_HIDRAW;
	if (flags & HID_CONNECT_DRIVER)
		hdev->claimed |= HID_CLAIMED_DRIVER;
	// Without a listener, and without a raw hook in the driver, reports would reach nobody, so the
	// start is undone.
	if (!hdev->claimed && !(hdev->driver && hdev->driver->raw_event)) {
		dev_err(&hdev->dev, "device has no listeners, quitting\n");
		hdev->ll_driver->stop(hdev);
		return -ENODEV;
	}
	// Built after the listeners are connected, from the priorities set by then. A later change of
	// priority needs another call.
	hid_build_field_order(hdev);
	/* The summary line. */
	const char *type = "Device";
	// The first application collection on page 1 with a usage below 9 names the device type; usage
	// 6, for example, gives Keyboard.
	for (unsigned i = 0; i < hdev->maxcollection; i++) {
		const hid_collection_record &c = hdev->collection[i];
		if (c.type == collection_application && (c.usage >> 16) == 0x0001 &&
		    (c.usage & 0xffff) < 9) {
			type = type_words[c.usage & 0xffff];
			break;
		}
	}
	char claimed[64];
	int len = 0;
	claimed[0] = 0;
	if (hdev->claimed & HID_CLAIMED_INPUT)
		len += scnprintf(claimed + len, sizeof(claimed) - size_t(len), "input");
	if (hdev->claimed & HID_CLAIMED_HIDRAW)
		len += scnprintf(claimed + len, sizeof(claimed) - size_t(len), "%shidraw%u",
				 len ? "," : "", hidraw_minor(hdev));
	err = device_create_file(&hdev->dev, &country_attr);
	if (err)
		dev_warn(&hdev->dev, "can't create sysfs country code attribute err: %d\n", err);
	dev_info(&hdev->dev, "%s: %s HID v%x.%02x %s [%s] on %s\n", claimed, bus_name(hdev->bus),
		 hdev->version >> 8, hdev->version & 0xff, type, hdev->name, hdev->phys);
	return 0;
}

void hid_hw_stop(hid_bus_device *hdev)
{
	if (hdev->input_started) {
		/* Taking the lock back stops report delivery. */
		hdev->input_started = false;
		// The driver had opened report delivery by giving up the lock. The caller, a probe or a
		// removal, then finds input_started false and releases the lock itself.
		down(&hdev->input_lock);
	}
	if (hdev->claimed)
		device_remove_file(&hdev->dev, &country_attr);
	if (hdev->claimed & HID_CLAIMED_INPUT)
		hidinput_detach(hdev);
	if (hdev->claimed & HID_CLAIMED_HIDRAW)
		hidraw_detach(hdev);
	hdev->claimed = 0;
	// Last, so that no listener is still attached when the transport stops.
	hdev->ll_driver->stop(hdev);
}

int hid_hw_open(hid_bus_device *hdev)
{
	int err = mutex_lock_killable(&hdev->ll_open_lock);
	if (err)
		return err;
	// Only the first user opens the transport. After a failure the count goes back to 0, so the
	// next caller tries again and the failed one must not call hid_hw_close.
	if (!hdev->ll_open_count++) {
		err = hdev->ll_driver->open(hdev);
		if (err)
			hdev->ll_open_count--;
		/* The driver hears of the first user whether or not the open succeeded. */
		if (hdev->driver && hdev->driver->on_open)
			hdev->driver->on_open(hdev);
	}
	mutex_unlock(&hdev->ll_open_lock);
	return err;
}

void hid_hw_close(hid_bus_device *hdev)
{
	// Unlike the open, this wait cannot be broken off, because a close has no way to report that
	// it did not happen.
	mutex_lock(&hdev->ll_open_lock);
	if (!--hdev->ll_open_count) {
		hdev->ll_driver->close(hdev);
		if (hdev->driver && hdev->driver->on_close)
			hdev->driver->on_close(hdev);
	}
	mutex_unlock(&hdev->ll_open_lock);
}

int hid_hw_power_hint(hid_bus_device *hdev, int hint)
{
	return hdev->ll_driver->power ? hdev->ll_driver->power(hdev, hint) : 0;
}

int hid_driver_suspend(hid_bus_device *hdev, int event)
{
	return hdev->driver && hdev->driver->suspend ? hdev->driver->suspend(hdev, event) : 0;
}

int hid_driver_resume(hid_bus_device *hdev)
{
	return hdev->driver && hdev->driver->resume ? hdev->driver->resume(hdev) : 0;
}

int hid_driver_reset_resume(hid_bus_device *hdev)
{
	return hdev->driver && hdev->driver->reset_resume ? hdev->driver->reset_resume(hdev) : 0;
}

/* A request through the transport's raw exchange: byte 0 is the report id (0 for an
 * unnumbered report, whose data then start at byte 1); a report fetched is delivered
 * as if received. */
void hid_build_field_order(hid_bus_device *hdev)
{
	// Only input reports get an order. The other types keep field_order null and are delivered
	// field by field.
	hid_report_record *report;
	list_for_each_entry(report, &hdev->report_enum[HID_INPUT_REPORT].report_list, list)
	{
		build_field_order(report);
	}
}

int hid_request_sync(hid_bus_device *hdev, hid_report_record *report, int reqtype)
{
	u8 *buf = hid_alloc_report_buf(report, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	unsigned skip = report->id ? 0 : 1;
	// The id byte is counted for unnumbered reports too: 8 data bytes make a length of 9, with the
	// data at buf + 1 behind a zero byte.
	unsigned len = report_data_bytes(report) + 1;
	if (reqtype == HID_REQ_SET_REPORT)
		hid_build_output_report(report, buf + skip);
	int r =
	    hdev->ll_driver->raw_request(hdev, u8(report->id), buf, len, u8(report->type), reqtype);
	// A reply with nothing behind the id is not delivered. The delivery result is ignored, and
	// while the caller's probe still holds the input lock the values fetched are dropped.
	if (r > int(skip) && reqtype == HID_REQ_GET_REPORT)
		(void)hid_input_report(hdev, report->type, buf + skip, u32(r) - skip, 0);
	kfree(buf);
	return r < 0 ? r : 0;
}

void hid_hw_request(hid_bus_device *hdev, hid_report_record *report, int reqtype)
{
	// A transport with its own request hook returns no result here; the synchronous path is the
	// fallback.
	if (hdev->ll_driver->request) {
		hdev->ll_driver->request(hdev, report, reqtype);
		return;
	}
	(void)hid_request_sync(hdev, report, reqtype);
}

int hid_hw_wait(hid_bus_device *hdev)
{
	return hdev->ll_driver->wait ? hdev->ll_driver->wait(hdev) : 0;
}

/* Resolution Multipliers: each feature usage 0x00010048 scales the input usages of its
 * logical collection (or of the whole device when it has none). */
void hid_apply_resolution_multipliers(hid_bus_device *hdev)
{
	hid_report_record *report;
	list_for_each_entry(report, &hdev->report_enum[HID_FEATURE_REPORT].report_list, list)
	{
		for (unsigned i = 0; i < report->maxfield; i++) {
			hid_field_record *f = report->field[i];
			if (!f->report_count)
				continue;
			for (unsigned j = 0; j < f->maxusage; j++) {
				if (f->usage[j].hid != 0x00010048)
					continue;
				/* The scope: the first logical collection above the usage. */
				int scope = int(f->usage[j].collection_index);
				// Climbs from the usage's collection through the parents and ends at -1 when no
				// logical collection encloses it.
				while (scope >= 0 && unsigned(scope) < hdev->maxcollection &&
				       hdev->collection[scope].type != HID_COLLECTION_LOGICAL)
					scope = hdev->collection[scope].parent_idx;
				if (scope >= 0 && unsigned(scope) >= hdev->maxcollection)
					scope = -1;
				s32 m = 1;
				// Maps the logical value to the physical range. For logical 0 to 1 and physical 1
				// to 8, value 1 gives 1 / 1 * 7 + 1 = 8 and value 0 gives 1. The integer division
				// comes first, so fractions are dropped.
				if (f->logical_maximum != f->logical_minimum)
					m = (f->value[0] - f->logical_minimum) /
						(f->logical_maximum - f->logical_minimum) *
						(f->physical_maximum - f->physical_minimum) +
					    f->physical_minimum;
				if (f->unit_exponent)
					dev_warn(
					    &hdev->dev,
					    "unsupported Resolution Multiplier unit exponent %d\n",
					    f->unit_exponent);
				// Zero would wipe out the movement being scaled, so it and values outside -255 to
				// 255 fall back to 1, which changes nothing.
				if (m == 0 || m > 255 || m < -255) {
					dev_warn(&hdev->dev,
						 "unsupported Resolution Multiplier %d\n", m);
					m = 1;
				}
				hid_report_record *in;
				list_for_each_entry(
				    in, &hdev->report_enum[HID_INPUT_REPORT].report_list, list)
				{
					for (unsigned k = 0; k < in->maxfield; k++) {
						hid_field_record *g = in->field[k];
						for (unsigned u = 0; u < g->maxusage; u++) {
							unsigned c = g->usage[u].collection_index;
							if (c >= hdev->maxcollection)
								continue;
							// Climbs from the input usage's own collection until it meets the
							// scope or a collection without a parent. When there is no scope, the
							// multiplier applies whatever the climb ends on.
							while (hdev->collection[c].parent_idx !=
								   -1 &&
							       int(c) != scope)
								c = unsigned(
								    hdev->collection[c].parent_idx);
							if (hdev->collection[c].parent_idx != -1 ||
							    scope < 0)
								g->usage[u].resolution_multiplier =
								    s16(m);
						}
					}
				}
			}
		}
	}
}

int hid_hw_raw_request(hid_bus_device *hdev, unsigned char reportnum, u8 *buf, size_t len,
		       unsigned char rtype, int reqtype)
{
	unsigned max = hdev->ll_driver->max_buffer_size ? hdev->ll_driver->max_buffer_size
							: HID_MAX_BUFFER_SIZE;
	// Refused before the transport sees the request, so its hook gets a buffer and a length from 1
	// up to its own limit, or HID_MAX_BUFFER_SIZE if it sets none.
	if (len < 1 || len > max || !buf)
		return -EINVAL;
	return hdev->ll_driver->raw_request(hdev, reportnum, buf, len, rtype, reqtype);
}

int hid_hw_output_report(hid_bus_device *hdev, u8 *buf, size_t len)
{
	unsigned max = hdev->ll_driver->max_buffer_size ? hdev->ll_driver->max_buffer_size
							: HID_MAX_BUFFER_SIZE;
	// The arguments are judged before the hook is looked up, so a bad length gives -EINVAL even on
	// a transport that cannot send output reports.
	if (len < 1 || len > max || !buf)
		return -EINVAL;
	if (!hdev->ll_driver->output_report)
		return -ENOSYS;
	return hdev->ll_driver->output_report(hdev, buf, len);
}

int __init hid_bus_init(void)
{
	return bus_register(&hid_bus_type);
}
subsys_initcall(hid_bus_init);

} // extern "C"
