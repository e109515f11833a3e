/*
 * The input listener of a HID device: input devices over its reports (one
 * per application or per report when the quirks ask), every usage given
 * an event type and code by its page (keyboard, buttons, desktop axes,
 * wheels and hats, LEDs, consumer keys, digitizers and the rest), values
 * turned into events (hats into two axes, high-resolution wheels with
 * their low-resolution companions, volume as key presses, the scan code
 * with each key change), a synchronisation at the end of every report,
 * LED changes sent back to the device from a work item, and batteries as
 * power supplies.
 */
#include <norva/errno.h>
#include <norva/hid.h>
#include <norva/err.h>
#include <norva/input.h>
#include <norva/power_supply.h>
#include <norva/printk.h>
#include <norva/timekeeping.h>
#include <norva/ratelimit.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>

namespace
{

/* Usage page 0x07, id → key code (0 ignored, 240 the unknown key). */
constexpr u8 keyboard_table[256] = {
    0,   0,   0,   0,   30,  48,  46,  32,  18,  33,  34,  35,  23,  36,  37,  38,  50,  49,  24,
    25,  16,  19,  31,  20,  22,  47,  17,  45,  21,  44,  2,   3,   4,   5,   6,   7,   8,   9,
    10,  11,  28,  1,   14,  15,  57,  12,  13,  26,  27,  43,  43,  39,  40,  41,  51,  52,  53,
    58,  59,  60,  61,  62,  63,  64,  65,  66,  67,  68,  87,  88,  99,  70,  119, 110, 102, 104,
    111, 107, 109, 106, 105, 108, 103, 69,  98,  55,  74,  78,  96,  79,  80,  81,  75,  76,  77,
    71,  72,  73,  82,  83,  86,  127, 116, 117, 183, 184, 185, 186, 187, 188, 189, 190, 191, 192,
    193, 194, 134, 138, 130, 132, 128, 129, 131, 137, 133, 135, 136, 113, 115, 114, 240, 240, 240,
    121, 240, 89,  93,  124, 92,  94,  95,  240, 240, 240, 122, 123, 90,  91,  85,  240, 240, 240,
    240, 240, 240, 240, 111, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240,
    240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 179, 180, 240, 240, 240, 240, 240, 240,
    240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240,
    240, 240, 240, 240, 240, 240, 240, 111, 240, 240, 240, 240, 240, 240, 240, 29,  42,  56,  125,
    97,  54,  100, 126, 164, 166, 165, 163, 161, 115, 114, 113, 150, 158, 159, 128, 136, 177, 178,
    176, 142, 152, 173, 140, 240, 240, 240, 240,
};
static_assert(sizeof(keyboard_table) == 256);

/* Usage page 0x0C, id → key code; ids not listed are the unknown key. Ids 0x0E0 (volume)
 * and 0x238 (horizontal wheel) map to axes and are handled apart. */
struct consumer_key {
	u16 id, code;
};
constexpr consumer_key consumer_keys[] = {
    {0x030, 116}, {0x031, 408}, {0x032, 142}, {0x034, 142}, {0x035, 228}, {0x036, 256},
    {0x040, 139}, {0x041, 353}, {0x042, 103}, {0x043, 108}, {0x044, 105}, {0x045, 106},
    {0x046, 1},   {0x047, 78},  {0x048, 74},  {0x060, 358}, {0x061, 370}, {0x063, 379},
    {0x065, 212}, {0x069, 398}, {0x06a, 399}, {0x06b, 401}, {0x06c, 400}, {0x06d, 375},
    {0x06f, 225}, {0x070, 224}, {0x072, 431}, {0x073, 592}, {0x074, 593}, {0x075, 244},
    {0x076, 587}, {0x077, 588}, {0x078, 589}, {0x079, 230}, {0x07a, 229}, {0x07c, 228},
    {0x082, 241}, {0x083, 405}, {0x084, 28},  {0x088, 376}, {0x089, 377}, {0x08a, 150},
    {0x08b, 389}, {0x08c, 169}, {0x08d, 362}, {0x08e, 416}, {0x08f, 417}, {0x090, 396},
    {0x091, 383}, {0x092, 379}, {0x093, 386}, {0x094, 174}, {0x095, 138}, {0x096, 384},
    {0x097, 378}, {0x098, 381}, {0x09a, 366}, {0x09c, 402}, {0x09d, 403}, {0x0a0, 380},
    {0x0b0, 207}, {0x0b1, 119}, {0x0b2, 167}, {0x0b3, 208}, {0x0b4, 168}, {0x0b5, 163},
    {0x0b6, 165}, {0x0b7, 166}, {0x0b8, 161}, {0x0b9, 410}, {0x0bc, 439}, {0x0bf, 409},
    {0x0cd, 164}, {0x0cf, 582}, {0x0d8, 586}, {0x0d9, 585}, {0x0e2, 113}, {0x0e5, 209},
    {0x0e9, 115}, {0x0ea, 114}, {0x0f5, 409}, {0x181, 576}, {0x182, 156}, {0x183, 171},
    {0x184, 421}, {0x185, 422}, {0x186, 423}, {0x187, 424}, {0x188, 425}, {0x189, 426},
    {0x18a, 155}, {0x18b, 427}, {0x18c, 428}, {0x18d, 429}, {0x18e, 397}, {0x18f, 577},
    {0x190, 578}, {0x191, 219}, {0x192, 140}, {0x193, 387}, {0x194, 144}, {0x196, 150},
    {0x199, 216}, {0x19c, 433}, {0x19e, 152}, {0x19f, 579}, {0x1a2, 580}, {0x1a3, 407},
    {0x1a4, 412}, {0x1a6, 138}, {0x1a7, 235}, {0x1ab, 432}, {0x1ae, 374}, {0x1b1, 581},
    {0x1b4, 144}, {0x1b6, 442}, {0x1b7, 392}, {0x1b8, 393}, {0x1bc, 430}, {0x1bd, 358},
    {0x1cb, 583}, {0x1cc, 596}, {0x1cd, 597}, {0x1ce, 598}, {0x201, 181}, {0x202, 134},
    {0x203, 206}, {0x204, 174}, {0x207, 234}, {0x208, 210}, {0x209, 130}, {0x21a, 131},
    {0x21b, 133}, {0x21c, 137}, {0x21d, 135}, {0x21f, 136}, {0x221, 217}, {0x222, 354},
    {0x223, 172}, {0x224, 158}, {0x225, 159}, {0x226, 128}, {0x227, 173}, {0x22a, 156},
    {0x22d, 418}, {0x22e, 419}, {0x22f, 420}, {0x232, 372}, {0x233, 177}, {0x234, 178},
    {0x23d, 176}, {0x25f, 223}, {0x269, 110}, {0x26a, 111}, {0x279, 182}, {0x289, 232},
    {0x28b, 233}, {0x28c, 231}, {0x29d, 584}, {0x29f, 120}, {0x2a2, 204}, {0x2c7, 608},
    {0x2c8, 609}, {0x2c9, 610}, {0x2ca, 611}, {0x2cb, 612}, {0x2cc, 613}};
// Adding or dropping a row means changing this count too, so a row lost by accident stops the
// build.
static_assert(sizeof(consumer_keys) / sizeof(consumer_keys[0]) == 167);

/* Generic desktop ids 0x81-0x8F (system control keys). */
constexpr u16 system_keys[15] = {116, 142, 143, 438, 139, 148, 138, 174,
				 353, 106, 105, 103, 108, 356, 408};

/* Hat direction → x and y. */
constexpr struct {
	s8 x, y;
} hat_axes[9] = {{0, 0}, {0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}};

constexpr unsigned key_unknown = 240, key_volume_down = 114, key_volume_up = 115, key_touch = 330,
		   key_tool_rubber = 321, abs_hat0x = 16, abs_volume = 32, abs_misc = 40,
		   rel_hwheel = 6, rel_misc = 9, rel_wheel_hi = 11, rel_hwheel_hi = 12,
		   led_misc = 8;

// Full usages as fields and collections hold them: the page in the upper 16 bits, the id in the
// lower. 0x000d0002 is page 0x000d, id 2. map_by_page compares them with a field's application,
// physical and logical usage.
constexpr u32 app_pointer = 0x00010001, app_mouse = 0x00010002, app_joystick = 0x00010004,
	      app_gamepad = 0x00010005, app_keyboard = 0x00010006, app_radio = 0x0001000c,
	      app_system_control = 0x00010080, app_consumer = 0x000c0001,
	      usage_programmable_buttons = 0x000c0003, dig_digitizer = 0x000d0001,
	      dig_pen = 0x000d0002, dig_touchscreen = 0x000d0004, dig_touchpad = 0x000d0005,
	      dig_stylus = 0x000d0020, dig_puck = 0x000d0021, dig_finger = 0x000d0022;

// Binary search over consumer_keys, which works only while the rows stand in ascending id order; a
// row put in the wrong place may not be found and may hide others. An id without a row gives
// key_unknown, so its usage is still mapped and its scan code still reaches user space.
unsigned consumer_code(unsigned id)
{
	unsigned lo = 0, hi = sizeof(consumer_keys) / sizeof(consumer_keys[0]);
	while (lo < hi) {
		unsigned mid = (lo + hi) / 2;
		if (consumer_keys[mid].id == id)
			return consumer_keys[mid].code;
		if (consumer_keys[mid].id < id)
			lo = mid + 1;
		else
			hi = mid;
	}
	return key_unknown;
}

/* The capability bitmap of a type and its highest code, or none. */
u32 *bitmap_of(input_dev *input, unsigned type, unsigned *max)
{
	// For a type without a case *max stays unset, so callers must test the returned pointer before
	// they look at it, as map_field_usage does.
	switch (type) {
	case EV_KEY:
		*max = KEY_MAX;
		return input->keybit;
	case EV_REL:
		*max = REL_MAX;
		return input->relbit;
	case EV_ABS:
		*max = ABS_MAX;
		return input->absbit;
	case EV_MSC:
		*max = MSC_MAX;
		return input->mscbit;
	case EV_LED:
		*max = LED_MAX;
		return input->ledbit;
	default:
		return nullptr;
	}
}

/* Whether the field's first usage lies in a collection of that type and usage. */
bool in_collection(const hid_bus_device *hdev, const hid_field_record *field, unsigned type,
		   u32 usage)
{
	// Reads usage[0] unconditionally, so the field must have at least one usage; map_by_page calls
	// it while mapping one. The index is checked against maxcollection before it selects a
	// collection.
	unsigned i = field->usage[0].collection_index;
	return i < hdev->maxcollection && hdev->collection[i].type == type &&
	       hdev->collection[i].usage == usage;
}

/* Contacts in slot order; within one, in-range comes after pressure, tip, invert and eraser. */
s32 usage_priority(u32 hid, unsigned slot)
{
	constexpr u32 ordered[] = {0x000d0045, 0x000d003c, 0x000d0042, 0x000d0030, 0x000d0032};
	// Bits 16 and up hold 255 minus the slot, bits 8 to 10 the rank within the contact. Tip (third
	// in the list) in slot 1 gives 254 << 16 | 3 << 8 = 0xfe0300, below everything in slot 0 and
	// above the in-range usage of slot 1, which gets 0xfe0100.
	u32 base = (255u - slot) << 16;
	for (unsigned i = 0; i < 5; i++)
		if (ordered[i] == hid)
			return s32(base | (5 - i) << 8);
	return s32(base);
}

/*
 * Multi-touch slots of a report: each run of fields in one collection is a
 * group; the group's first field carrying a Contact Identifier gives the
 * group's fields so far, and its later fields, the next slot number.
 */
void tag_slots(hid_report_record *report)
{
	// Two contacts in two collections, with the fields tip, Contact Identifier, X, Y in each: the
	// first tip gets 0, then the identifier takes slot 1 and the loop over k writes 1 back into
	// the tip; X and Y follow with 1. The second collection resets slot and gets 2. A collection
	// without an identifier keeps slot 0.
	unsigned next_slot = 0, group_start = 0, slot = 0;
	u32 collection = ~0u;
	for (unsigned i = 0; i < report->maxfield; i++) {
		hid_field_record *f = report->field[i];
		f->slot = 0;
		if (!f->maxusage)
			continue;
		if (f->usage[0].collection_index != collection) {
			collection = f->usage[0].collection_index;
			group_start = i;
			slot = 0;
		}
		// Once the group has a slot the search stops, so a second Contact Identifier in the same
		// collection doesn't take another number.
		if (!slot) {
			for (unsigned j = 0; j < f->maxusage && !slot; j++)
				if (f->usage[j].hid == 0x000d0051)
					slot = ++next_slot;
			for (unsigned k = group_start; slot && k < i; k++)
				report->field[k]->slot = u8(slot);
		}
		f->slot = u8(slot);
	}
}

/* Batteries: quirk flags by device (0x1 values are percentages, 0x2 query with a
 * feature report, 0x4 ignore, 0x8 never query, 0x10 present only after a report). */
enum : u32 {
	battery_percentage = 0x1,
	battery_feature = 0x2,
	battery_ignore = 0x4,
	battery_no_query = 0x8,
	battery_late_presence = 0x10,
};
// hid_match_id hands back one entry, so the flags of two rows don't add up: a row has to carry
// every flag its device needs. For 0x04f3 the rows naming a product stand ahead of the HID_ANY_ID
// rows. The empty row ends the table.
constexpr hid_match_entry battery_quirks[] = {
    {5, 0, 0x05ac, 0x023a, 0x3},
    {5, 0, 0x05ac, 0x0239, 0x3},
    {5, 0, 0x05ac, 0x0255, 0x3},
    {5, 0, 0x05ac, 0x0256, 0x3},
    {5, 0, 0x05ac, 0x022c, 0x3},
    {5, 0, 0x05ac, 0x030e, 0x4},
    {5, 0, 0x004c, 0x0324, 0x8},
    {5, 0, 0x056e, 0x0061, 0x4},
    {3, 0, 0x05e0, 0x1200, 0x4},
    {5, 0, 0x0b05, 0x8502, 0x4},
    {5, 0, 0x046d, 0xb309, 0x4},
    {3, 0, 0x28bd, 0x0935, 0x8},
    {3, 0, 0x28bd, 0x0934, 0x8},
    {3, 0, 0x28bd, 0x0933, 0x8},
    {24, 0, 0x04f3, 0x2f81, 0x8},
    {24, 0, 0x04f3, 0x4376, 0x4},
    {24, 0, 0x04f3, HID_ANY_ID, 0x10},
    {3, 0, 0x04f3, HID_ANY_ID, 0x10},
    {},
};

const power_supply_property battery_props[] = {
    POWER_SUPPLY_PROP_PRESENT,    POWER_SUPPLY_PROP_ONLINE, POWER_SUPPLY_PROP_CAPACITY,
    POWER_SUPPLY_PROP_MODEL_NAME, POWER_SUPPLY_PROP_STATUS, POWER_SUPPLY_PROP_SCOPE,
};

int battery_percent(const hid_battery_record *bat, s32 value)
{
	// With a range of 0 to 255 a value of 51 gives 51 * 100 / 255 = 20. The 64-bit arithmetic
	// keeps wide logical ranges from overflowing. An empty range or a value outside it comes back
	// unscaled; the test on min < max also keeps the divisor above zero.
	if (bat->min < bat->max && value >= bat->min && value <= bat->max)
		return int((s64(value) - bat->min) * 100 / (s64(bat->max) - bat->min));
	return value;
}

/* The capacity asked of the device: the byte after the value's offset. */
int battery_read_capacity(hid_battery_record *bat)
{
	// The offset is in bits. At offset 8, b is 1, the buffer has the minimum 4 bytes, the value is
	// taken from buf[2] and the reply must be at least 3 bytes long.
	unsigned b = bat->offset / 8;
	size_t len = b + 2 > 4 ? b + 2 : 4;
	auto *buf = static_cast<u8 *>(kzalloc(len, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	int r = hid_hw_raw_request(bat->dev, u8(bat->report_id), buf, len, u8(bat->report_type),
				   HID_REQ_GET_REPORT);
	// A transport error passes through unchanged. A reply too short to hold the value becomes
	// -ENODATA, as the zeroed buffer would otherwise read as a charge of 0.
	int value = r < 0 ? r : r < int(b + 2) ? -ENODATA : battery_percent(bat, buf[b + 1]);
	kfree(buf);
	return value;
}

int battery_get_property(power_supply *psy, power_supply_property psp, power_supply_propval *val)
{
	auto *bat = static_cast<hid_battery_record *>(power_supply_get_drvdata(psy));
	// HID_BATTERY_QUERIED doesn't count as known: until the device has reported a value by itself,
	// each read of the status or capacity asks it again. With avoid_query the stored values are
	// given out even if nothing has arrived yet.
	bool known = bat->status == HID_BATTERY_REPORTED || bat->avoid_query;
	switch (psp) {
	case POWER_SUPPLY_PROP_STATUS:
		// The query also serves to find out whether the battery answers; if it fails, the error is
		// the result and the stored state stays as it was.
		if (!known) {
			int c = battery_read_capacity(bat);
			if (c < 0)
				return c;
			bat->capacity = c;
			bat->status = HID_BATTERY_QUERIED;
		}
		// HID_BATTERY_UNKNOWN can remain here only for a battery that must not be queried and
		// hasn't reported; otherwise the query above has set the status.
		val->intval = bat->status == HID_BATTERY_UNKNOWN ? 0 : bat->charge_status;
		return 0;
	case POWER_SUPPLY_PROP_PRESENT:
		val->intval = bat->present;
		return 0;
	case POWER_SUPPLY_PROP_ONLINE:
		val->intval = 1;
		return 0;
	case POWER_SUPPLY_PROP_CAPACITY:
		if (known) {
			val->intval = bat->capacity;
			return 0;
		} else {
			// Unlike the status case, this leaves bat->capacity and bat->status alone and hands
			// the fresh number straight to the caller.
			int c = battery_read_capacity(bat);
			if (c < 0)
				return c;
			val->intval = c;
			return 0;
		}
	case POWER_SUPPLY_PROP_SCOPE:
		val->intval = 2; /* the device */
		return 0;
	case POWER_SUPPLY_PROP_MODEL_NAME:
		val->strval = bat->dev->name;
		return 0;
	default:
		return -EINVAL;
	}
}

// The key is the report id alone, without the report type. An input and a feature report with the
// same id therefore share one battery, the one added first.
hid_battery_record *battery_of(hid_bus_device *hdev, unsigned report_id)
{
	hid_battery_record *bat;
	list_for_each_entry(bat, &hdev->batteries, list)
	{
		if (bat->report_id == report_id)
			return bat;
	}
	return nullptr;
}

// The power supply's description points at bat->name too, so a registered battery must be
// unregistered before this runs.
void free_battery(hid_battery_record *bat)
{
	kfree(bat->name);
	kfree(bat);
}

/* A report's battery value as a power supply (one per report id). */
void hidinput_add_battery(hid_bus_device *hdev, unsigned report_type, hid_field_record *field,
			  bool percentage)
{
	// Called while usages are mapped and, for feature reports, at the start of hidinput_attach.
	// Failure isn't reported to the caller: the device then works without this battery, and
	// battery_value ignores its values.
	const hid_match_entry *q = hid_match_id(hdev, battery_quirks);
	u32 quirks = q ? q->driver_data : 0;
	if ((quirks & battery_ignore) || battery_of(hdev, field->report->id))
		return;
	auto *bat =
	    static_cast<hid_battery_record *>(kzalloc(sizeof(hid_battery_record), GFP_KERNEL));
	auto *desc = static_cast<power_supply_description *>(
	    kzalloc(sizeof(power_supply_description), GFP_KERNEL));
	// The report id in the name keeps several batteries of one device apart. The unique string is
	// preferred to the device name, which two devices of the same model may share.
	if (bat)
		bat->name = kasprintf(GFP_KERNEL, "hid-%s-battery-%u",
				      hdev->uniq[0] ? hdev->uniq : hdev->name, field->report->id);
	// The three allocations are checked together, so whichever succeeded is released here.
	if (!bat || !desc || !bat->name) {
		kfree(desc);
		if (bat)
			free_battery(bat);
		return;
	}
	bat->dev = hdev;
	// A percentage fixes the range at 0 to 100, whatever the field declares, so battery_percent
	// returns the value itself.
	bool pct = percentage || (quirks & battery_percentage);
	bat->min = pct ? 0 : field->logical_minimum;
	bat->max = pct ? 100 : field->logical_maximum;
	// This selects the report type battery_read_capacity asks for. The id and offset still come
	// from the field that was found, also when the quirk switches the request to a feature report.
	bat->report_type = quirks & battery_feature ? HID_FEATURE_REPORT : report_type;
	bat->report_id = field->report->id;
	bat->offset = field->report_offset;
	bat->charge_status = 2;
	// For such a battery battery_get_property never talks to the device and relies on what
	// battery_value has stored.
	bat->avoid_query =
	    (bat->report_type == HID_INPUT_REPORT && field->physical == 0x000d0020) ||
	    (quirks & battery_no_query);
	bat->present = !(quirks & battery_late_presence);
	desc->name = bat->name;
	desc->type = POWER_SUPPLY_TYPE_BATTERY;
	desc->properties = battery_props;
	desc->num_properties = sizeof(battery_props) / sizeof(battery_props[0]);
	desc->get_property = battery_get_property;
	power_supply_registration cfg = {};
	cfg.drv_data = bat;
	// The getter can be called as soon as the supply is registered, so the battery and its
	// description are filled in completely before this. From here on the description must outlive
	// the supply; remove_batteries frees it.
	power_supply *ps = power_supply_register(&hdev->dev, desc, &cfg);
	if (is_error_or_null(ps)) {
		dev_err(&hdev->dev, "can't register power supply: %d\n",
			ps ? int(ptr_error(ps)) : -ENOMEM);
		kfree(desc);
		free_battery(bat);
		return;
	}
	bat->ps = ps;
	(void)power_supply_powers(ps, &hdev->dev);
	// Only registered batteries join the list, with ps already set: battery_value and
	// remove_batteries use bat->ps without a test.
	list_add_tail(&bat->list, &hdev->batteries);
}

/* A delivered battery value: charging state, or the capacity (announced when it
 * changes, or again after 30 s). */
void battery_value(hid_bus_device *hdev, hid_field_record *field, hid_usage_record *usage,
		   s32 value)
{
	hid_battery_record *bat = battery_of(hdev, field->report->id);
	if (!bat)
		return;
	// The charging usage changes only the charge state and presence. It leaves the capacity, its
	// status and the 30 s limit untouched and is announced on every delivery.
	if (usage->hid == 0x00850044) {
		bat->charge_status = value ? 1 : 2;
		bat->present = true;
	} else {
		// A zero from the digitizer page is taken as no reading, not as an empty battery, and
		// leaves the last capacity standing.
		if ((usage->hid >> 16) == 0x000d && !value)
			return;
		// Values outside the range are dropped here, so the unscaled fallback of battery_percent
		// is reached only when min and max are equal.
		if (value < bat->min || value > bat->max)
			return;
		int capacity = battery_percent(bat, value);
		s64 now = ktime_get();
		// All three conditions must hold for silence. The first report after a query is announced
		// even at the same capacity, because the status isn't HID_BATTERY_REPORTED yet.
		if (bat->status == HID_BATTERY_REPORTED && capacity == bat->capacity &&
		    now < bat->ratelimit_time)
			return;
		bat->capacity = capacity;
		bat->present = true;
		bat->status = HID_BATTERY_REPORTED;
		bat->ratelimit_time = now + 30 * s64(1000000000);
	}
	power_supply_changed(bat->ps);
}

void remove_batteries(hid_bus_device *hdev)
{
	while (!list_empty(&hdev->batteries)) {
		hid_battery_record *bat =
		    list_first_entry(&hdev->batteries, hid_battery_record, list);
		list_del(&bat->list);
		// The description is fetched through the supply, so its pointer is saved before
		// unregistering and freed afterwards, when nothing reads it any more. free_battery comes
		// last, as the getter uses the battery until the supply is gone.
		const power_supply_description *desc = bat->ps->desc;
		power_supply_unregister(bat->ps);
		bat->ps = nullptr;
		kfree(const_cast<power_supply_description *>(desc));
		free_battery(bat);
	}
}

/* A pen's tools: setting one releases another first; releasing a held one lifts the
 * touch and ends the packet. */
void release_tool(input_dev *input, hid_report_record *report, unsigned tool)
{
	// Releasing a tool that isn't the current one does nothing, so callers needn't check first.
	if (!tool || report->tool != tool)
		return;
	// Touch goes up before the tool, and the synchronisation closes the packet, so a following
	// set_tool starts a new one. Without it the old tool's release and the new tool's press would
	// fall into the same packet.
	input_event(input, EV_KEY, key_touch, 0);
	input_event(input, EV_KEY, tool, 0);
	input_event(input, EV_SYN, SYN_REPORT, 0);
	report->tool = 0;
}

void set_tool(input_dev *input, hid_report_record *report, unsigned tool)
{
	// Keeps at most one tool down per report. Setting the tool already held only repeats its press
	// and doesn't break the stroke.
	if (report->tool && report->tool != tool)
		release_tool(input, report, report->tool);
	input_event(input, EV_KEY, tool, 1);
	report->tool = u16(tool);
}

/* The report's tool state through its eraser, invert, in-range, tip and pressure
 * values; true when the value has been dealt with. */
bool digitizer_tool(hid_bus_device *hdev, input_dev *input, hid_field_record *field,
		    hid_usage_record *usage, s32 value)
{
	hid_report_record *report = field->report;
	// Relies on the order given by usage_priority: eraser, invert, tip and pressure collect
	// tool_active, and in-range, coming last, decides on the tool and clears it for the next
	// round. Where false is returned, hidinput_value_event goes on and sends the usage's own code.
	switch (usage->hid) {
	case 0x000d0045: /* eraser */
		report->tool_active |= value != 0;
		if (value) {
			set_tool(input, report, key_tool_rubber);
			return false;
		}
		// The rubber isn't the current tool, so a cleared eraser has nothing to lift. Passing it
		// on would send a touch release, since this usage is mapped to key_touch, and cut off a
		// pen stroke.
		if (report->tool != key_tool_rubber)
			return true;
		// Without an invert usage nothing else would take the rubber away. It is released once the
		// touch is already up; the report in which the touch is still down returns false below and
		// lifts it first.
		if ((hdev->quirks & HIDQ_NO_INVERT_SEEN) &&
		    !input_bit_test(input->key, key_touch)) {
			release_tool(input, report, key_tool_rubber);
			return true;
		}
		return false;
	case 0x000d003c: /* invert */
		// The rubber goes only if neither the eraser nor invert is active, so an eraser still
		// pressed keeps it when invert drops to 0.
		report->tool_active |= value != 0;
		if (value)
			set_tool(input, report, key_tool_rubber);
		else if (!report->tool_active)
			release_tool(input, report, key_tool_rubber);
		return true;
	case 0x000d0032: /* in range */
		report->tool_active |= value != 0;
		// A tool chosen earlier in the report, such as the rubber, wins over this usage's own
		// code. An active tip or eraser also counts as being in range, even if the in-range value
		// is 0.
		if (report->tool_active)
			set_tool(input, report, report->tool ? report->tool : usage->code);
		else
			release_tool(input, report, usage->code);
		report->tool_active = false;
		return true;
	case 0x000d0042: /* tip */
		report->tool_active |= value != 0;
		// While the rubber is the tool, the touch follows the eraser usage; a tip value of 0 sent
		// as well would lift it.
		return report->tool == key_tool_rubber;
	case 0x000d0030: /* pressure: the touch when the device has no tip usage */
		// The touch is made up from pressure above one eighth of the range: for 0 to 4095 that is
		// 4095 / 8 = 511, so 512 is the first value that counts. No release is sent here; it comes
		// from release_tool.
		if ((hdev->quirks & HIDQ_NO_TOUCH) &&
		    value > field->logical_minimum +
				(field->logical_maximum - field->logical_minimum) / 8) {
			input_event(input, EV_KEY, key_touch, 1);
			report->tool_active = true;
		}
		return false;
	default:
		return false;
	}
}

// With no, map_field_usage leaves the usage without type and code; with yes, it claims the type
// and code returned; with done, the usage has its final type already and needs no capability bit.
enum class mapped { no, yes, done };

/* The usage page rules: the event type and code of a usage, and whether its code
 * bit is cleared first (so that several usages may share it). */
mapped map_by_page(hid_bus_device *hdev, input_dev *input, hid_field_record *field,
		   hid_usage_record *usage, unsigned *type, unsigned *code, bool *clear)
{
	unsigned page = usage->hid >> 16, id = usage->hid & 0xffff;
	bool rel = field->flags & HID_FIELD_RELATIVE;
	u32 app = field->application;
	auto map = [&](unsigned t, unsigned c, bool cl) {
		*type = t;
		*code = c;
		*clear = cl;
		return mapped::yes;
	};
	switch (page) {
	case 0x0000:
		return mapped::no;
	case 0x0007:
		input_bit_set(input->evbit, EV_REP);
		if (id >= 256)
			return map(EV_KEY, key_unknown, false);
		return keyboard_table[id] ? map(EV_KEY, keyboard_table[id], true) : mapped::no;
	case 0x0009: {
		// Buttons count from 1. Id 0 wraps to 0xffff, which puts the code beyond 16 bits, and the
		// range check in map_field_usage then drops it.
		unsigned n = (id - 1) & 0xffff;
		unsigned base = 0x100;
		if (app == app_mouse || app == app_pointer)
			return map(EV_KEY, 0x110 + n, false);
		// The block at 0x120 holds 16 buttons; later ones go on at 0x2c0. Button 17 has n = 16 and
		// gets 0x2b0 + 16 = 0x2c0. Gamepads below do the same from 0x130.
		if (app == app_joystick)
			return map(EV_KEY, n <= 15 ? 0x120 + n : 0x2b0 + n, false);
		if (app == app_gamepad)
			return map(EV_KEY, n <= 15 ? 0x130 + n : 0x2b0 + n, false);
		// The first 30 go to 0x290 to 0x2ad; the next, n = 30, gets 0x2a2 + 30 = 0x2c0.
		if (app == app_consumer && in_collection(hdev, field, HID_COLLECTION_NAMED_ARRAY,
							 usage_programmable_buttons))
			return map(EV_KEY, n < 30 ? 0x290 + n : 0x2a2 + n, false);
		// When the application doesn't settle it, the field's physical collection picks the block,
		// here without the split after 16 buttons.
		if (field->physical == app_joystick)
			base = 0x120;
		else if (field->physical == app_mouse || field->physical == app_pointer)
			base = 0x110;
		else if (field->physical == app_gamepad)
			base = 0x130;
		return map(EV_KEY, base + n, false);
	}
	case 0x0002:
		switch (id) {
		case 0xba:
			return map(EV_ABS, 7, false);
		case 0xbb:
			return map(EV_ABS, 6, false);
		case 0xc4:
			return map(EV_ABS, 9, false);
		case 0xc5:
			return map(EV_ABS, 10, false);
		case 0xc8:
			return map(EV_ABS, 8, false);
		default:
			return mapped::no;
		}
	case 0x0001:
		if (id >= 0x81 && id <= 0x8f)
			return map(EV_KEY, system_keys[id - 0x81], true);
		if (id >= 0x90 && id <= 0x93) {
			// The directions index hat_axes: 0x91 gives 5, that is x 0 and y 1.
			constexpr s8 dirs[] = {1, 5, 3, 7};
			usage->hat_dir = dirs[id - 0x90];
			if (field->dpad)
				return mapped::no; /* the field's first d-pad usage carries the hat
						    */
			field->dpad = u16(abs_hat0x);
			return map(EV_ABS, abs_hat0x, false);
		}
		if (id == 0x9b)
			return map(EV_KEY, 591, true);
		if (id >= 0xa0 && id <= 0xaf) {
			if (id == 0xa9)
				return map(EV_KEY, 248, true);
			return id == 0xaa ? map(EV_KEY, 590, true) : mapped::no;
		}
		if (id >= 0xb0 && id <= 0xbf)
			return id == 0xb5 ? map(EV_KEY, 227, true) : mapped::no;
		// The ids of this range not handled above skip the system control test and go to the
		// general rule at the end.
		if (id == 0x80 || (id >= 0x90 && id <= 0x9f))
			break;
		if (app == app_system_control)
			return mapped::no;
		switch (id) {
		case 0x30:
		case 0x31:
		case 0x33:
		case 0x34:
		case 0x35:
			return rel ? map(EV_REL, id & 0xf, false) : map(EV_ABS, id & 0xf, true);
		case 0x32:
			if (rel)
				return map(EV_REL, 2, false);
			// An absolute Z inside a pen becomes axis 25 instead of 2, so it doesn't mix with the
			// Z of other devices.
			if (app == dig_pen || app == dig_digitizer || field->physical == dig_pen ||
			    field->physical == dig_stylus || field->logical == dig_stylus)
				return map(EV_ABS, 25, true);
			return map(EV_ABS, 2, true);
		case 0x36:
		case 0x37:
			return map(rel ? EV_REL : EV_ABS, id & 0xf, false);
		case 0x38:
			if (!rel)
				return map(EV_ABS, 8, false);
			// The usage itself can hold one code, the high-resolution one. The ordinary wheel has
			// to be declared here because hidinput_value_event sends both.
			input_set_capability(input, EV_REL, REL_WHEEL);
			return map(EV_REL, rel_wheel_hi, false);
		case 0x39:
			// The stored range marks the usage as a hat. map_field_usage then sets up two axes
			// from -1 to 1, and hidinput_value_event uses it to turn a position into a direction.
			usage->hat_min = field->logical_minimum;
			usage->hat_max = field->logical_maximum;
			return map(EV_ABS, abs_hat0x, false);
		case 0x3d:
			return map(EV_KEY, 315, true);
		case 0x3e:
			return map(EV_KEY, 314, true);
		case 0xc6:
			if (app != app_radio)
				break;
			// The relative flag makes hidinput_value_event follow each press with a release and
			// skip its comparison with the previous value.
			field->flags |= HID_FIELD_RELATIVE;
			return map(EV_KEY, 247, true);
		default:
			break;
		}
		break;
	case 0x0008: {
		constexpr u8 leds[][2] = {{0x01, 0}, {0x02, 1}, {0x03, 2}, {0x04, 3},
					  {0x05, 4}, {0x27, 5}, {0x4c, 6}, {0x09, 7},
					  {0x4b, 8}, {0x19, 9}, {0x4d, 10}};
		for (const auto &l : leds)
			if (l[0] == id)
				return map(EV_LED, l[1], false);
		return mapped::no;
	}
	case 0x000d:
		if ((app & 0xff) == 1)
			input_bit_set(input->propbit, 0);
		else if ((app & 0xff) == 2)
			input_bit_set(input->propbit, 1);
		switch (id) {
		case 0x00:
			return mapped::no;
		case 0x30:
			// If no touch has been mapped so far, pressure has to supply it: the quirk turns on
			// the threshold in digitizer_tool. A tip usage met later clears the quirk again and
			// takes over the code, so the order of the two in the report doesn't matter.
			if (!input_bit_test(input->keybit, key_touch)) {
				hdev->quirks |= HIDQ_NO_TOUCH;
				input_set_capability(input, EV_KEY, key_touch);
			}
			return map(EV_ABS, ABS_PRESSURE, true);
		case 0x32:
			if (field->physical == dig_puck)
				return map(EV_KEY, 326, false);
			if (field->physical == dig_finger)
				return map(EV_KEY, 325, false);
			if (!field->physical)
				return map(EV_KEY,
					   app == dig_touchscreen || app == dig_touchpad ? 325
											 : 320,
					   true);
			return map(EV_KEY, 320, false);
		case 0x33:
		case 0x42:
		case 0x43:
			hdev->quirks &= ~HIDQ_NO_TOUCH;
			return map(EV_KEY, key_touch, true);
		case 0x3b:
			hidinput_add_battery(hdev, HID_INPUT_REPORT, field, false);
			// With EV_PWR as type hidinput_value_event sends the values to battery_value, which
			// looks up the battery by report id.
			usage->type = EV_PWR;
			return mapped::done;
		case 0x3c:
			hdev->quirks &= ~HIDQ_NO_INVERT_SEEN;
			return map(EV_KEY, key_tool_rubber, true);
		case 0x3d:
			return map(EV_ABS, 26, true);
		case 0x3e:
			return map(EV_ABS, 27, true);
		case 0x44:
			return map(EV_KEY, 331, true);
		case 0x45:
			// Same scheme as pressure and touch: the eraser declares the rubber itself unless an
			// invert usage has done so, and an invert usage found later clears the quirk.
			if (!input_bit_test(input->keybit, key_tool_rubber)) {
				hdev->quirks |= HIDQ_NO_INVERT_SEEN;
				input_set_capability(input, EV_KEY, key_tool_rubber);
			}
			return map(EV_KEY, key_touch, true);
		case 0x46:
		case 0x5a:
			return map(EV_KEY, 332, true);
		case 0x5b:
		case 0x6e:
			return map(EV_MSC, 0, false);
		default:
			break;
		}
		break;
	case 0x000b:
		if (id == 0x2f)
			return map(EV_KEY, 248, true);
		if (id >= 0xb0 && id <= 0xbf)
			return map(EV_KEY, 0x200 + (id - 0xb0), true);
		return mapped::no;
	case 0x000c:
		if (!id)
			return mapped::no;
		if (id == 0x0e0)
			return map(EV_ABS, abs_volume, true);
		if (id == 0x238) {
			// As with the vertical wheel, the low-resolution companion is declared here and the
			// usage carries the high-resolution code.
			input_set_capability(input, EV_REL, rel_hwheel);
			return map(EV_REL, rel_hwheel_hi, false);
		}
		return map(EV_KEY, consumer_code(id), true);
	case 0x0006:
		if (id != 0x20)
			break;
		hidinput_add_battery(hdev, HID_INPUT_REPORT, field, false);
		usage->type = EV_PWR;
		return mapped::done;
	case 0x0085:
		if (id != 0x65 && id != 0x44)
			break;
		if (id == 0x65)
			hidinput_add_battery(hdev, HID_INPUT_REPORT, field, true);
		// Id 0x44 adds no battery of its own. Its values have an effect only if another usage has
		// created one for the same report id.
		usage->type = EV_PWR;
		return mapped::done;
	case 0x0090:
		if (id == 0x20)
			return map(EV_KEY, 528, true);
		return id == 0x21 ? map(EV_KEY, 212, true) : mapped::no;
	case 0x000f:
		return id == 0xa4 ? map(EV_KEY, 303, true) : mapped::no;
	case 0x00ff:
		input_bit_set(input->evbit, EV_REP);
		return mapped::no;
	case 0xff00:
	case 0xff09:
	case 0xff43:
	case 0xffbc:
		return mapped::no;
	case 0xff01:
		input_bit_set(input->evbit, EV_REP);
		if (id == 0x01)
			return map(EV_KEY, 248, true);
		if (id == 0x03 || id == 0x04)
			return map(EV_KEY, id == 0x03 ? 224 : 225, true);
		return mapped::no;
	case 0xff7f:
		input_bit_set(input->evbit, EV_REP);
		if (id == 0x21)
			return map(EV_KEY, 210, true);
		if (id >= 0x70 && id <= 0x73)
			return map(EV_KEY, 211 + (id - 0x70), true);
		if (id >= 0x80 && id <= 0x86)
			return map(EV_KEY, 215 + (id - 0x80), true);
		return mapped::no;
	default:
		break;
	}
	/* Anything else: one-bit usages are buttons (LEDs in output reports), wider ones axes. */
	if (field->report_size == 1)
		return field->report_type == HID_OUTPUT_REPORT ? map(EV_LED, led_misc, false)
							       : map(EV_KEY, BTN_MISC, false);
	return rel ? map(EV_REL, rel_misc, false) : map(EV_ABS, abs_misc, false);
}

void ignore_usage(hid_usage_record *usage)
{
	usage->type = 0;
	usage->code = 0;
}

/* Gives one usage of a field its event type and code on the binding's input device. */
void map_field_usage(hid_bus_device *hdev, hid_input_binding *b, hid_field_record *field,
		     hid_usage_record *usage)
{
	input_dev *input = b->input;
	// Set even for usages that end up unmapped. forget_binding has to clear it again, or the field
	// would point at a freed binding.
	field->hidinput = b;
	ignore_usage(usage);
	if ((field->flags & HID_FIELD_CONSTANT) || !field->report_count)
		return;
	// Of an output report only pages 0x0008 and 0x000e are mapped, so its other data never shows
	// up as input capabilities.
	unsigned page = usage->hid >> 16;
	if (field->report_type == HID_OUTPUT_REPORT && page != 0x0008 && page != 0x000e)
		return;
	// The priority is stored before mapping, so usages without a code have one as well; tag_slots
	// must have run for the report by then.
	if (usage->usage_index < field->maxusage)
		field->priority[usage->usage_index] = usage_priority(usage->hid, field->slot);
	unsigned type = 0, code = 0;
	bool clear = false;
	mapped m = map_by_page(hdev, input, field, usage, &type, &code, &clear);
	if (m != mapped::yes) {
		if (m == mapped::no)
			ignore_usage(usage);
		return;
	}
	unsigned max;
	u32 *bit = bitmap_of(input, type, &max);
	// Guards the bitmap: codes computed from a device's usage id, such as high button numbers, can
	// exceed the type's limit.
	if (!bit || code > max) {
		pr_warn_ratelimited("hid: %s: Invalid code %u type %u\n", input->name, code, type);
		return;
	}
	// Clearing the bit makes a code look free, so two usages can share it: keyboard ids 0x31 and
	// 0x32 both take 43. Without this the second would be moved or left unmapped below.
	if (clear)
		input_bit_clear(bit, code);
	input_bit_set(input->evbit, type);
	/* A code another usage holds: the next free one, or the usage stays unmapped. */
	while (code <= max && input_bit_test(bit, code)) {
		// Example: two unknown absolute usages both ask for abs_misc, 40. With the quirk the
		// second gets 41 if that is free; without it the second stays at type 0 and the status
		// flag records the clash.
		if (!(hdev->quirks & HIDQ_NEXT_FREE_CODE)) {
			hdev->status |= HID_STAT_CODE_TAKEN;
			return;
		}
		while (code <= max && input_bit_test(bit, code))
			code++;
	}
	if (code > max)
		return;
	input_bit_set(bit, code);
	usage->type = u8(type);
	usage->code = u16(code);
	u32 app = field->application;
	if (type == EV_ABS) {
		s32 a = field->logical_minimum, z = field->logical_maximum;
		if ((hdev->quirks & HIDQ_BAD_PAD) && code <= 1) {
			a = field->logical_minimum = 0;
			z = field->logical_maximum = 255;
		}
		bool stick = app == app_gamepad || app == app_joystick;
		// Gamepads and joysticks get some tolerance for noise and a dead zone from their range: 0
		// to 255 gives 255 >> 8 = 0 and 255 >> 4 = 15. Other devices get 0 for both.
		input_set_abs_params(input, code, a, z, stick ? (z - a) >> 8 : 0,
				     stick ? (z - a) >> 4 : 0);
		if (input->absinfo)
			input->absinfo[code].resolution = hidinput_calc_abs_res(field, code);
		if (code == ABS_MT_POSITION_X && !input->hint_events_per_packet)
			input->hint_events_per_packet = 60;
		// A hat replaces the logical range set above by -1 to 1 on its code and the next one,
		// since its events are the x and y of hat_axes.
		if (usage->hat_min < usage->hat_max || usage->hat_dir) {
			for (unsigned c = code; c <= code + 1 && c <= ABS_MAX; c++)
				input_set_abs_params(input, c, -1, 1, 0, 0);
			if (usage->hat_dir && !field->dpad)
				field->dpad = u16(code);
		}
		// A relative volume is delivered as key presses by hidinput_value_event, so both keys must
		// be declared before the device is registered.
		if (code == abs_volume && (field->flags & HID_FIELD_RELATIVE)) {
			input_set_capability(input, EV_KEY, key_volume_up);
			input_set_capability(input, EV_KEY, key_volume_down);
		}
	}
	if (type == EV_KEY)
		input_set_capability(input, EV_MSC, MSC_SCAN);
}

template <typename F>
void for_each_field(hid_bus_device *hdev, unsigned first, unsigned last, F f)
{
	// Goes through report types first to last, both included. The callback can't end the walk,
	// which is why the searches below test whether they have found something already.
	for (unsigned t = first; t <= last; t++) {
		hid_report_record *report;
		list_for_each_entry(report, &hdev->report_enum[t].report_list, list)
		{
			for (unsigned i = 0; i < report->maxfield; i++)
				f(report->field[i]);
		}
	}
}

/* The first output field and index carrying an LED (any LED when code is negative). */
hid_field_record *find_led(hid_bus_device *hdev, int code, unsigned *index)
{
	// *index is written only on success; callers must check the result before using it.
	hid_field_record *found = nullptr;
	for_each_field(hdev, HID_OUTPUT_REPORT, HID_OUTPUT_REPORT, [&](hid_field_record *f) {
		for (unsigned j = 0; !found && j < f->maxusage; j++) {
			if (f->usage[j].type == EV_LED && (code < 0 || f->usage[j].code == code)) {
				*index = j;
				found = f;
			}
		}
	});
	return found;
}

/* LED changes from the input side: set the field; the work item sends its report. */
int hidinput_device_event(input_dev *dev, unsigned type, unsigned code, int value)
{
	auto *hdev = static_cast<hid_bus_device *>(dev->driver_data);
	// Force feedback goes to its own handler. Of the rest only LEDs are accepted.
	if (type == EV_FF)
		return input_ff_handle_event(dev, type, code, value);
	if (type != EV_LED)
		return -1;
	unsigned index;
	hid_field_record *f = find_led(hdev, int(code), &index);
	if (!f) {
		dev_warn(&hdev->dev, "event field not found\n");
		return -1;
	}
	(void)hid_set_field_value(f, index, value);
	// The request to the device is left to the work item, so this callback only changes the stored
	// value. Several changes before it runs go out together in one report.
	schedule_work(&hdev->led_work);
	return 0;
}

void hidinput_led_work(work_item *w)
{
	hid_bus_device *hdev = record_of(w, hid_bus_device, led_work);
	unsigned index;
	// Any LED will do to find the report, because a report is sent whole, with the current values
	// of all its fields.
	if (hid_field_record *f = find_led(hdev, -1, &index))
		hid_hw_request(hdev, f->report, HID_REQ_SET_REPORT);
}

int hidinput_open(input_dev *dev)
{
	return hid_hw_open(static_cast<hid_bus_device *>(dev->driver_data));
}

void hidinput_close(input_dev *dev)
{
	hid_hw_close(static_cast<hid_bus_device *>(dev->driver_data));
}

/* Keymap entries: the key or ignored usages of input and output fields, in report order. */
hid_usage_record *keymap_entry(hid_bus_device *hdev, const input_keymap_item *item, unsigned *index)
{
	u32 scancode = 0;
	// A lookup is either by position or by scan code. The scan code is the full 32-bit usage, so
	// any length other than 4 is refused before copying.
	bool by_index = item->flags & INPUT_KEYMAP_BY_INDEX;
	if (!by_index) {
		if (item->len != 4)
			return nullptr;
		memcpy(&scancode, item->scancode, 4);
	}
	hid_usage_record *found = nullptr;
	unsigned n = 0;
	for_each_field(hdev, HID_INPUT_REPORT, HID_OUTPUT_REPORT, [&](hid_field_record *f) {
		for (unsigned j = 0; !found && j < f->maxusage; j++) {
			hid_usage_record *u = &f->usage[j];
			// Ignored usages are counted too, so giving one a key with hidinput_setkeycode doesn't
			// shift the indices of the others.
			if (u->type != EV_KEY && u->type)
				continue;
			if (by_index ? n == item->index : u->hid == scancode) {
				found = u;
				*index = n;
			}
			n++;
		}
	});
	return found;
}

int hidinput_getkeycode(input_dev *dev, input_keymap_item *item)
{
	unsigned index;
	hid_usage_record *u =
	    keymap_entry(static_cast<hid_bus_device *>(dev->driver_data), item, &index);
	if (!u)
		return -EINVAL;
	item->keycode = u->type ? u->code : 0;
	item->index = u16(index);
	item->len = 4;
	memcpy(item->scancode, &u->hid, 4);
	return 0;
}

int hidinput_setkeycode(input_dev *dev, const input_keymap_item *item, unsigned *old)
{
	auto *hdev = static_cast<hid_bus_device *>(dev->driver_data);
	unsigned index;
	hid_usage_record *u = keymap_entry(hdev, item, &index);
	if (!u)
		return -EINVAL;
	*old = u->type ? u->code : 0;
	u->type = EV_KEY;
	u->code = u16(item->keycode);
	// The old code's bit is dropped first and put back only if a usage still sends it. The changed
	// usage already has its new code, so it no longer counts, unless old and new are the same.
	input_bit_clear(dev->keybit, *old);
	input_keymap_item probe = {};
	probe.len = 4;
	for_each_field(hdev, HID_INPUT_REPORT, HID_OUTPUT_REPORT, [&](hid_field_record *f) {
		for (unsigned j = 0; j < f->maxusage; j++)
			if (f->usage[j].type == EV_KEY && f->usage[j].code == *old)
				input_bit_set(dev->keybit, *old);
	});
	input_bit_set(dev->keybit, u->code);
	return 0;
}

/* Whether the device has an application or physical collection an input device serves. */
bool has_input_application(const hid_bus_device *hdev)
{
	for (unsigned i = 0; i < hdev->maxcollection; i++) {
		const hid_collection_record &c = hdev->collection[i];
		if (c.type != HID_COLLECTION_APPLICATION && c.type != HID_COLLECTION_PHYSICAL)
			continue;
		u32 u = c.usage;
		if ((u >= 0x00010000 && u <= 0x00010008) || (u >= 0x000d0001 && u <= 0x000d0006) ||
		    u == app_system_control || u == app_consumer || u == app_radio)
			return true;
	}
	return false;
}

const char *application_suffix(u32 application)
{
	switch (application) {
	case 0x00010080:
		return "System Control";
	case 0x00010002:
		return "Mouse";
	case 0x00010006:
		return "Keyboard";
	case 0x00010007:
		return "Keypad";
	case 0x0001000c:
		return "Wireless Radio Control";
	case 0x0001000e:
		return "System Multi Axis";
	case 0x000d0004:
		return "Touchscreen";
	case 0x000d0005:
		return "Touchpad";
	case 0x000c0001:
		return "Consumer Control";
	case 0x000d0002:
		return "Pen";
	case 0x000d0020:
		return "Stylus";
	default:
		return nullptr;
	}
}

hid_input_binding *new_binding(hid_bus_device *hdev, u32 application)
{
	auto *b = static_cast<hid_input_binding *>(kzalloc(sizeof(hid_input_binding), GFP_KERNEL));
	input_dev *input = input_allocate_device();
	if (!b || !input) {
		dev_err(&hdev->dev, "Out of memory during hid input probe\n");
		kfree(b);
		if (input)
			input_free_device(input);
		return nullptr;
	}
	b->input = input;
	b->application = application;
	// The suffix is worth adding only where one device is split into several input devices.
	const char *suffix = (hdev->quirks & HIDQ_INPUT_PER_APPLICATION) && hdev->maxapplication > 1
				 ? application_suffix(application)
				 : nullptr;
	if (suffix) {
		size_t n = strlen(hdev->name), s = strlen(suffix);
		// A name that already ends in the suffix is kept: "Desk Mouse" doesn't become "Desk Mouse
		// Mouse". If the allocation fails, b->name stays null and the device name is used below.
		if (n < s || strcmp(hdev->name + n - s, suffix))
			b->name = kasprintf(GFP_KERNEL, "%s %s", hdev->name, suffix);
	}
	input->driver_data = hdev;
	input->event = hidinput_device_event;
	input->open = hidinput_open;
	input->close = hidinput_close;
	input->getkeycode = hidinput_getkeycode;
	input->setkeycode = hidinput_setkeycode;
	input->name = b->name ? b->name : hdev->name;
	input->phys = hdev->phys;
	input->uniq = hdev->uniq;
	input->id.bustype = hdev->bus;
	input->id.vendor = u16(hdev->vendor);
	input->id.product = u16(hdev->product);
	input->id.version = u16(hdev->version);
	input->dev.parent = &hdev->dev;
	// The binding joins the list unregistered, so that reports mapped later can find it and
	// forget_binding knows to free its input device instead of unregistering it.
	list_add_tail(&b->list, &hdev->inputs);
	return b;
}

/* The binding a report's usages go to, by the quirks: per report id, per application
 * (system and consumer control joining the keyboard), or one for all. */
hid_input_binding *binding_for(hid_bus_device *hdev, hid_report_record *report)
{
	hid_input_binding *b;
	// Null tells hidinput_attach to create a binding. The id is compared without the type, so an
	// output report with the id of an input report joins that report's input device.
	if (hdev->quirks & HIDQ_INPUT_PER_REPORT) {
		list_for_each_entry(b, &hdev->inputs, list)
		{
			if (b->report && b->report->id == report->id)
				return b;
		}
		return nullptr;
	}
	if ((hdev->quirks & HIDQ_INPUT_PER_APPLICATION) && hdev->maxapplication > 1) {
		u32 app = report->application;
		list_for_each_entry(b, &hdev->inputs, list)
		{
			if (b->application == app)
				return b;
		}
		if (app == app_system_control || app == app_consumer)
			list_for_each_entry(b, &hdev->inputs, list)
			{
				if (b->application == app_keyboard)
					return b;
			}
		return nullptr;
	}
	return list_empty(&hdev->inputs) ? nullptr
					 : list_first_entry(&hdev->inputs, hid_input_binding, list);
}

bool has_capabilities(const input_dev *in)
{
	auto any = [](const u32 *m, unsigned words) {
		for (unsigned i = 0; i < words; i++)
			if (m[i])
				return true;
		return false;
	};
	return any(in->evbit, 1) || any(in->keybit, input_words(KEY_CODES)) || any(in->relbit, 1) ||
	       any(in->absbit, 2) || any(in->mscbit, 1) || any(in->ledbit, 1) ||
	       any(in->sndbit, 1) || any(in->ffbit, 4) || any(in->swbit, 1);
}

void forget_binding(hid_bus_device *hdev, hid_input_binding *b)
{
	// Feature fields are searched as well, so no field keeps a pointer to the binding once it is
	// freed.
	for_each_field(hdev, HID_INPUT_REPORT, HID_FEATURE_REPORT, [&](hid_field_record *f) {
		if (f->hidinput == b)
			f->hidinput = nullptr;
	});
	list_del(&b->list);
	// The input device goes before b->name, because its name may point there.
	if (b->registered)
		input_unregister_device(b->input);
	else
		input_free_device(b->input);
	kfree(b->name);
	kfree(b);
}

} // namespace

extern "C" {

unsigned hidinput_keyboard_code(unsigned id)
{
	return id < 256 ? keyboard_table[id] : key_unknown;
}

int hidinput_calc_abs_res(const hid_field_record *field, unsigned code)
{
	// Computed in 64 bits, as the difference of two 32-bit limits may not fit in 32. An empty or
	// reversed range gives 0, meaning no resolution, and the test also keeps the final divisor
	// above zero.
	s64 logical = s64(field->logical_maximum) - field->logical_minimum;
	s64 physical = s64(field->physical_maximum) - field->physical_minimum;
	s32 exponent = field->unit_exponent;
	if (logical <= 0 || physical <= 0)
		return 0;
	switch (code) {
	case 0:
	case 1:
	case 2:
	case 48:
	case 49:
	case 53:
	case 54:
	case 60:
	case 61:
		// Example: unit 0x11, exponent -1, logical 0 to 4095, physical 0 to 200. The exponent
		// becomes 0 and the result is (4095 + 100) / 200 = 20.
		if (field->unit == 0x11) {
			exponent += 1;
		} else if (field->unit == 0x13) {
			// Example: unit 0x13, exponent 0, logical 0 to 1000, physical 0 to 10. Physical
			// becomes 2540, the exponent -1 turns logical into 10000, and (10000 + 1270) / 2540
			// gives 4. Multiplying by 254 and lowering the exponent keeps 25.4 in whole numbers.
			physical *= 254;
			exponent -= 1;
		} else {
			return 0;
		}
		break;
	case 3:
	case 4:
	case 5:
	case 8:
	case 26:
	case 27:
		if (field->unit == 0x14) {
			logical *= 573;
			exponent += 1;
		} else if (field->unit != 0x12) {
			return 0;
		}
		break;
	case 24:
	case 58:
		if (field->unit == 0xe111) {
			physical *= 10197;
			exponent -= 2;
		} else if (field->unit != 0x0101) {
			return 0;
		}
		break;
	default:
		return 0;
	}
	constexpr s64 limit = 0x7fffffff;
	// A negative exponent is moved to the other side of the fraction as factors of ten, so no
	// precision is lost to division. Stopping at the limit ends the loop early for absurd
	// exponents and keeps the products within 64 bits.
	for (; exponent < 0; exponent++)
		if ((logical *= 10) > limit)
			return 0;
	for (; exponent > 0; exponent--)
		if ((physical *= 10) > limit)
			return 0;
	if (logical > limit || physical > limit)
		return 0;
	// Adding half the divisor rounds to the nearest whole number.
	return int((logical + physical / 2) / physical);
}

void hidinput_apply_multipliers(hid_bus_device *hdev)
{
	hid_report_record *report;
	list_for_each_entry(report, &hdev->report_enum[HID_FEATURE_REPORT].report_list, list)
	{
		bool changed = false, refreshed = false, skip = false;
		for (unsigned i = 0; i < report->maxfield && !skip; i++) {
			hid_field_record *f = report->field[i];
			if (f->report_count != 1)
				continue;
			for (unsigned j = 0; j < f->maxusage; j++) {
				if (f->usage[j].hid != 0x00010048)
					continue;
				/* The report's other fields must keep the device's values. */
				if (!refreshed && report->maxfield > 1) {
					// The read comes with the report's first multiplier, before any value is
					// changed. Skipping at this point therefore leaves the report as it was, and
					// nothing is sent.
					if (hdev->quirks & HIDQ_NO_INIT_READS) {
						skip = true;
						break;
					}
					hid_hw_request(hdev, report, HID_REQ_GET_REPORT);
					(void)hid_hw_wait(hdev);
					refreshed = true;
				}
				// The maximum asks for the finest steps. The value is first set in the field and
				// goes out with the whole report below.
				f->value[0] = f->logical_maximum;
				changed = true;
			}
		}
		if (changed && hid_request_sync(hdev, report, HID_REQ_SET_REPORT) < 0) {
			/* The device keeps its coarsest setting. */
			for (unsigned i = 0; i < report->maxfield; i++) {
				hid_field_record *f = report->field[i];
				for (unsigned j = 0; f->report_count == 1 && j < f->maxusage; j++)
					if (f->usage[j].hid == 0x00010048)
						f->value[0] = f->logical_minimum;
			}
			// After one failure the remaining feature reports aren't tried.
			break;
		}
	}
	// Runs after a failure too, when the fields of the failed report hold the minimum again.
	hid_apply_resolution_multipliers(hdev);
}

int hidinput_attach(hid_bus_device *hdev, unsigned force)
{
	// Lists and work item are set up before the first return, so hidinput_detach finds them valid
	// even if nothing is attached.
	INIT_LIST_HEAD(&hdev->inputs);
	INIT_LIST_HEAD(&hdev->batteries);
	work_init(&hdev->led_work, hidinput_led_work);
	hdev->status &= ~HID_STAT_CODE_TAKEN;
	if (!(force & HID_CONNECT_INPUT_FORCED) && !has_input_application(hdev))
		return -1;
	// Feature batteries come first. An input report with the same id then finds its battery
	// present and doesn't add a second one.
	for_each_field(hdev, HID_FEATURE_REPORT, HID_FEATURE_REPORT, [&](hid_field_record *f) {
		for (unsigned j = 0; f->report_count && j < f->maxusage; j++)
			if (f->usage[j].hid == 0x00060020)
				hidinput_add_battery(hdev, HID_FEATURE_REPORT, f, false);
	});
	unsigned last = hdev->quirks & HIDQ_NO_OUTPUT_INPUT ? HID_INPUT_REPORT : HID_OUTPUT_REPORT;
	for (unsigned t = HID_INPUT_REPORT; t <= last; t++) {
		hid_report_record *report;
		list_for_each_entry(report, &hdev->report_enum[t].report_list, list)
		{
			if (!report->maxfield)
				continue;
			hid_input_binding *b = binding_for(hdev, report);
			// A failure here undoes everything so far, the batteries included.
			if (!b && !(b = new_binding(hdev, report->application))) {
				hidinput_detach(hdev);
				return -1;
			}
			// Must come before the mapping, which builds the priorities from the slots. A Contact
			// Identifier may follow other fields of its contact, so this can't be done field by
			// field.
			tag_slots(report);
			for (unsigned i = 0; i < report->maxfield; i++) {
				hid_field_record *f = report->field[i];
				for (unsigned j = 0; j < f->maxusage; j++)
					map_field_usage(hdev, b, f, &f->usage[j]);
			}
			// Set so that binding_for can recognise the report id when a later report has the same
			// one.
			if (hdev->quirks & HIDQ_INPUT_PER_REPORT)
				b->report = report;
		}
	}
	// Comes after the mapping and before registration, so the wheels have their multipliers when
	// user space can first open the device.
	hidinput_apply_multipliers(hdev);
	hid_input_binding *b, *next;
	// Registration waits until all reports are mapped, because several may add capabilities to one
	// input device. The safe form of the loop is needed as forget_binding removes the current
	// entry.
	list_for_each_entry_safe(b, next, &hdev->inputs, list)
	{
		if (!has_capabilities(b->input)) {
			forget_binding(hdev, b);
			continue;
		}
		if (input_register_device(b->input)) {
			hidinput_detach(hdev);
			return -1;
		}
		b->registered = true;
	}
	// If no input device is left, the batteries go as well and the attach counts as failed.
	if (list_empty(&hdev->inputs)) {
		hidinput_detach(hdev);
		return -1;
	}
	return 0;
}

void hidinput_detach(hid_bus_device *hdev)
{
	// Input devices go first: they are what schedules the LED work. Only then does cancelling it
	// leave nothing behind that could run on a device being taken down.
	while (!list_empty(&hdev->inputs))
		forget_binding(hdev, list_first_entry(&hdev->inputs, hid_input_binding, list));
	cancel_work_sync(&hdev->led_work);
	remove_batteries(hdev);
}

void hidinput_value_event(hid_bus_device *hdev, hid_field_record *field, hid_usage_record *usage,
			  s32 value)
{
	if (usage->type == EV_PWR) {
		battery_value(hdev, field, usage, value);
		return;
	}
	// hidinput is null when the binding had no capabilities and was dropped. The battery test
	// above must come first, since those values don't need an input device.
	if (!usage->type || !field->hidinput)
		return;
	input_dev *input = field->hidinput->input;
	if (usage->hat_min < usage->hat_max || usage->hat_dir) {
		int dir = usage->hat_dir;
		// Positions are spread over eight directions. With a range of 0 to 7, 3 gives 3 * 8 / 8 +
		// 1 = 4, x 1 and y 1; with 0 to 3, 1 gives 1 * 8 / 4 + 1 = 3, x 1 and y 0. A resting value
		// of 8 in the first case gives 9 and is turned into 0, the centre.
		if (!dir)
			dir = int((s64(value) - usage->hat_min) * 8 /
				  (s64(usage->hat_max) - usage->hat_min + 1)) +
			      1;
		if (dir < 0 || dir > 8)
			dir = 0;
		input_event(input, usage->type, usage->code, hat_axes[dir].x);
		input_event(input, usage->type, usage->code + 1u, hat_axes[dir].y);
		return;
	}
	bool variable = field->flags & HID_FIELD_VARIABLE;
	// For a range of 0 to 100 a value of 120 becomes 100, but with a null state it means no data
	// and is dropped. Hats are handled before this, since their out-of-range value means the
	// centre.
	if (variable && field->logical_minimum < field->logical_maximum &&
	    (value < field->logical_minimum || value > field->logical_maximum)) {
		if (field->flags & HID_FIELD_NULL_STATE)
			return;
		value = value < field->logical_minimum ? field->logical_minimum
						       : field->logical_maximum;
	}
	if (digitizer_tool(hdev, input, field, usage, value))
		return;
	if (usage->hid == 0x000f007f || usage->hid == 0x000f0083)
		return;
	bool relative = field->flags & HID_FIELD_RELATIVE;
	switch (usage->type) {
	case EV_KEY:
		// Code 0 can come from hidinput_setkeycode; such a key is silent.
		if (!usage->code)
			return;
		break;
	case EV_REL:
		if (usage->code == rel_wheel_hi || usage->code == rel_hwheel_hi) {
			/* High resolution: 120 per detent; the low-resolution code counts detents.
			 */
			if (!value)
				return;
			int hi =
			    value * 120 /
			    (usage->resolution_multiplier > 0 ? usage->resolution_multiplier : 1);
			// With a multiplier of 8 each step is worth 120 / 8 = 15, so seven steps add up to 105
			// and the eighth reaches 120 and one detent. The remainder stays for the next report.
			// Division rounds towards zero, so turning back works the same: -130 gives -1 and
			// leaves -10.
			usage->wheel_accumulated += hi;
			int lo = usage->wheel_accumulated / 120;
			usage->wheel_accumulated %= 120;
			input_event(input, EV_REL,
				    usage->code == rel_wheel_hi ? REL_WHEEL : rel_hwheel, lo);
			input_event(input, EV_REL, usage->code, hi);
			return;
		}
		break;
	case EV_ABS:
		if (usage->code == abs_volume && relative) {
			unsigned key = value > 0 ? key_volume_up : key_volume_down;
			// A value of 2 becomes two complete strokes. The synchronisation after each half keeps
			// press and release in separate packets, so neither is lost.
			for (int n = value > 0 ? value : -value; n > 0; n--) {
				input_event(input, EV_KEY, key, 1);
				input_event(input, EV_SYN, SYN_REPORT, 0);
				input_event(input, EV_KEY, key, 0);
				input_event(input, EV_SYN, SYN_REPORT, 0);
			}
			return;
		}
		if ((usage->code == 0 && (hdev->quirks & HIDQ_INVERT_X)) ||
		    (usage->code == 1 && (hdev->quirks & HIDQ_INVERT_Y)))
			value = field->logical_maximum - value;
		break;
	default:
		break;
	}
	/* Absolute values and states are sent when they change. */
	if (variable && !(field->flags & (HID_FIELD_RELATIVE | HID_FIELD_BUFFERED_BYTE)) &&
	    usage->usage_index < field->report_count && field->value[usage->usage_index] == value)
		return;
	// The scan code goes ahead of the key and only if its state will change, so a key held over
	// several reports doesn't repeat it.
	if (usage->type == EV_KEY && int(input_bit_test(input->key, usage->code)) != value)
		input_event(input, EV_MSC, MSC_SCAN, int(usage->hid));
	input_event(input, usage->type, usage->code, value);
	// A relative key reports no release, so one is made up here. The press gets its own
	// synchronisation; the release is closed by hidinput_finish_report.
	if (usage->type == EV_KEY && relative && value) {
		input_event(input, EV_SYN, SYN_REPORT, 0);
		input_event(input, EV_KEY, usage->code, 0);
	}
}

void hidinput_finish_report(hid_bus_device *hdev, hid_report_record *)
{
	if (hdev->quirks & HIDQ_NO_SYNC)
		return;
	hid_input_binding *b;
	list_for_each_entry(b, &hdev->inputs, list)
	{
		// All registered input devices are synchronised, not only the one the report belongs to.
		// The test matters because reports may arrive while hidinput_attach is still registering
		// bindings.
		if (b->registered)
			input_event(b->input, EV_SYN, SYN_REPORT, 0);
	}
}

} // extern "C"
