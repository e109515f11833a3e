/*
 * A supply's files, one per property it has (type always), read and
 * written as texts or numbers, and its uevent carrying every property;
 * the properties the battery information answers.
 */
#include <norva/ctype.h>
#include <norva/err.h>
#include <norva/jiffies.h>
#include <norva/kstrtox.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/string_helpers.h>

#include "psy_internal.h"

namespace
{

// Turns property numbers into sysfs files and uevent variables, and written text back into values.
// One number indexes PROPERTIES, attr_names, attrs and attr_list alike, and
// power_supply_init_attrs has to fill the last three before a file is used. File reads and uevents
// meet in format_property, which makes text of the value; writes go through property_store, and
// property_mode decides which files a supply shows. Apart from these, power_supply_battery_answers
// looks a property up in the supply's battery information.
constexpr const char *const STATUS_TEXT[] = {"Unknown", "Charging", "Discharging", "Not charging",
					     "Full"};
// In these tables the position is the value. CHARGE_TYPES shares this one, and there the position
// is also the bit number in the description's charge_types.
constexpr const char *const CHARGE_TYPE_TEXT[] = {
    "Unknown", "N/A", "Trickle", "Fast", "Standard", "Adaptive", "Custom", "Long Life", "Bypass"};
constexpr const char *const HEALTH_TEXT[] = {"Unknown",
					     "Good",
					     "Overheat",
					     "Dead",
					     "Over voltage",
					     "Under voltage",
					     "Unspecified failure",
					     "Cold",
					     "Watchdog timer expire",
					     "Safety timer expire",
					     "Over current",
					     "Calibration required",
					     "Warm",
					     "Cool",
					     "Hot",
					     "No battery",
					     "Blown fuse",
					     "Cell imbalance"};
constexpr const char *const TECHNOLOGY_TEXT[] = {
    "Unknown", "NiMH", "Li-ion", "Li-poly", "LiFe", "NiCd", "LiMn", "PbAc", "NiZn", "RAM", "ZnAr"};
constexpr const char *const BEHAVIOUR_TEXT[] = {"auto", "inhibit-charge", "inhibit-charge-awake",
						"force-discharge"};
constexpr const char *const CAPACITY_LEVEL_TEXT[] = {"Unknown", "Critical", "Low",
						     "Normal",  "High",     "Full"};
constexpr const char *const TYPE_TEXT[] = {"Unknown",    "Battery", "UPS",     "Mains", "USB",
					   "USB_DCP",    "USB_CDP", "USB_ACA", "USB_C", "USB_PD",
					   "USB_PD_DRP", "BrickID", "Wireless"};
// Bit i of the description's usb_types stands for entry i, so a table used this way cannot go
// beyond 32 entries.
constexpr const char *const USB_TYPE_TEXT[] = {
    "Unknown",        "SDP",    "DCP", "CDP", "ACA", "C", "PD", "PD_DRP", "PD_PPS", "PD_SPR_AVS",
    "PD_PPS_SPR_AVS", "BrickID"};
constexpr const char *const SCOPE_TEXT[] = {"Unknown", "System", "Device"};

// Without a text table, text is null and text_len 0, and the value is read and written as a
// number.
struct property_entry {
	const char *prop_name;
	const char *const *text;
	unsigned text_len;
};

// The token becomes the string used in uevents as it is and, in lower case, as the file name:
// STATUS gives POWER_SUPPLY_STATUS and "status".
#define PROP(name)                \
	{                         \
#name, nullptr, 0 \
	}
#define PROP_TEXT(name, table)                                 \
	{                                                      \
#name, table, sizeof(table) / sizeof(table[0]) \
	}

// Filled by position, so entry i must describe property i: a new property goes in at the same
// place as in the enum, or the later entries shift. Entries missing at the end have a null name,
// which power_supply_init_attrs reports.
constexpr property_entry PROPERTIES[POWER_SUPPLY_PROP_COUNT] = {
    PROP_TEXT(STATUS, STATUS_TEXT),
    PROP_TEXT(CHARGE_TYPE, CHARGE_TYPE_TEXT),
    PROP_TEXT(CHARGE_TYPES, CHARGE_TYPE_TEXT),
    PROP_TEXT(HEALTH, HEALTH_TEXT),
    PROP(PRESENT),
    PROP(ONLINE),
    PROP(AUTHENTIC),
    PROP_TEXT(TECHNOLOGY, TECHNOLOGY_TEXT),
    PROP(CYCLE_COUNT),
    PROP(VOLTAGE_MAX),
    PROP(VOLTAGE_MIN),
    PROP(VOLTAGE_MAX_DESIGN),
    PROP(VOLTAGE_MIN_DESIGN),
    PROP(VOLTAGE_NOW),
    PROP(VOLTAGE_AVG),
    PROP(VOLTAGE_OCV),
    PROP(VOLTAGE_BOOT),
    PROP(CURRENT_MAX),
    PROP(CURRENT_NOW),
    PROP(CURRENT_AVG),
    PROP(CURRENT_BOOT),
    PROP(POWER_NOW),
    PROP(POWER_AVG),
    PROP(CHARGE_FULL_DESIGN),
    PROP(CHARGE_EMPTY_DESIGN),
    PROP(CHARGE_FULL),
    PROP(CHARGE_EMPTY),
    PROP(CHARGE_NOW),
    PROP(CHARGE_AVG),
    PROP(CHARGE_COUNTER),
    PROP(CONSTANT_CHARGE_CURRENT),
    PROP(CONSTANT_CHARGE_CURRENT_MAX),
    PROP(CONSTANT_CHARGE_VOLTAGE),
    PROP(CONSTANT_CHARGE_VOLTAGE_MAX),
    PROP(CHARGE_CONTROL_LIMIT),
    PROP(CHARGE_CONTROL_LIMIT_MAX),
    PROP(CHARGE_CONTROL_START_THRESHOLD),
    PROP(CHARGE_CONTROL_END_THRESHOLD),
    PROP_TEXT(CHARGE_BEHAVIOUR, BEHAVIOUR_TEXT),
    PROP(INPUT_CURRENT_LIMIT),
    PROP(INPUT_VOLTAGE_LIMIT),
    PROP(INPUT_POWER_LIMIT),
    PROP(ENERGY_FULL_DESIGN),
    PROP(ENERGY_EMPTY_DESIGN),
    PROP(ENERGY_FULL),
    PROP(ENERGY_EMPTY),
    PROP(ENERGY_NOW),
    PROP(ENERGY_AVG),
    PROP(CAPACITY),
    PROP(CAPACITY_ALERT_MIN),
    PROP(CAPACITY_ALERT_MAX),
    PROP(CAPACITY_ERROR_MARGIN),
    PROP_TEXT(CAPACITY_LEVEL, CAPACITY_LEVEL_TEXT),
    PROP(TEMP),
    PROP(TEMP_MAX),
    PROP(TEMP_MIN),
    PROP(TEMP_ALERT_MIN),
    PROP(TEMP_ALERT_MAX),
    PROP(TEMP_AMBIENT),
    PROP(TEMP_AMBIENT_ALERT_MIN),
    PROP(TEMP_AMBIENT_ALERT_MAX),
    PROP(TIME_TO_EMPTY_NOW),
    PROP(TIME_TO_EMPTY_AVG),
    PROP(TIME_TO_FULL_NOW),
    PROP(TIME_TO_FULL_AVG),
    PROP_TEXT(TYPE, TYPE_TEXT),
    PROP_TEXT(USB_TYPE, USB_TYPE_TEXT),
    PROP_TEXT(SCOPE, SCOPE_TEXT),
    PROP(PRECHARGE_CURRENT),
    PROP(CHARGE_TERM_CURRENT),
    PROP(CALIBRATE),
    PROP(MANUFACTURE_YEAR),
    PROP(MANUFACTURE_MONTH),
    PROP(MANUFACTURE_DAY),
    PROP(INTERNAL_RESISTANCE),
    PROP(STATE_OF_HEALTH),
    PROP(MODEL_NAME),
    PROP(MANUFACTURER),
    PROP(SERIAL_NUMBER),
};

/* The files, named at start-up. */
char attr_names[POWER_SUPPLY_PROP_COUNT][33];
device_attr_file attrs[POWER_SUPPLY_PROP_COUNT];
// The extra slot holds the null that ends the list.
sysfs_attribute *attr_list[POWER_SUPPLY_PROP_COUNT + 1];

power_supply_property prop_of(const device_attr_file *attr)
{
	// attr must be an element of attrs, since its distance from the start is the property number.
	// This lets one show and one store callback serve all the files.
	return power_supply_property(attr - attrs);
}

bool is_string(power_supply_property psp)
{
	// Holds as long as the string properties come last in the enum. A number property placed after
	// MODEL_NAME would have its value taken for a string pointer.
	return psp >= POWER_SUPPLY_PROP_MODEL_NAME;
}

/* Texts of the available values with the current one bracketed. */
ssize_t show_enum_list(device *dev, char *buf, const char *const *text, unsigned len, u32 available,
		       int value)
{
	ssize_t n = 0;
	bool found = false;
	for (unsigned i = 0; i < len; i++) {
		if (!(available & (1u << i)))
			continue;
		// The tables are constant, so spaces are replaced in a copy. "Long Life" is listed as
		// Long_Life, which leaves the space free to separate the words.
		char word[40];
		(void)strscpy(word, text[i]);
		for (char *p = word; *p; p++)
			if (*p == ' ')
				*p = '_';
		if (int(i) == value) {
			n += sysfs_emit_at(buf, int(n), "[%s] ", word);
			found = true;
		} else
			n += sysfs_emit_at(buf, int(n), "%s ", word);
	}
	// Reached for a value outside the table and for one whose bit is not in available. The words
	// already written to buf do not count then.
	if (!found) {
		dev_warn(dev, "driver reporting unavailable enum value %d\n", value);
		return -EINVAL;
	}
	// Each word brings a trailing space, and the last one becomes the newline. With bits 1 and 2
	// of the USB types and value 2, "SDP " and "[DCP] " make n 10, and buf[9] is replaced.
	if (n)
		buf[n - 1] = '\n';
	return n;
}

// Lets through ten messages in five seconds, counted over all supplies and properties together.
DEFINE_RATELIMIT_STATE(report_limit, 5 * HZ, 10);

/* A property's text, as the file shows it (uevent: without the list forms). */
ssize_t format_property(device *dev, power_supply_property psp, char *buf, bool uevent)
{
	power_supply *psy = power_supply_of(dev);
	const property_entry &e = PROPERTIES[psp];
	power_supply_propval value;
	// The type comes from the description, so it can be shown even when the driver cannot be read.
	if (psp == POWER_SUPPLY_PROP_TYPE)
		value.intval = psy->desc->type;
	else {
		int err = power_supply_read_property(psy, psp, &value);
		if (err < 0) {
			// These four errors are returned without a message. The rate limit is asked last, so
			// they do not use up its allowance.
			if (err != -ENODATA && err != -EINVAL && err != -ENODEV && err != -EAGAIN &&
			    ___ratelimit(&report_limit, "power_supply_show_property"))
				dev_err(dev, "driver failed to report `%s' property: %zd\n",
					e.prop_name, ssize_t(err));
			return err;
		}
	}
	// Unlike the two cases below, this one does not look at uevent, so a uevent also carries the
	// list, as in "SDP [DCP]".
	if (psp == POWER_SUPPLY_PROP_USB_TYPE)
		return show_enum_list(dev, buf, e.text, e.text_len, psy->desc->usb_types,
				      value.intval);
	if (!uevent && psp == POWER_SUPPLY_PROP_CHARGE_TYPES)
		return show_enum_list(dev, buf, e.text, e.text_len, psy->desc->charge_types,
				      value.intval);
	if (!uevent && psp == POWER_SUPPLY_PROP_CHARGE_BEHAVIOUR)
		return show_enum_list(dev, buf, e.text, e.text_len, psy->desc->charge_behaviours,
				      value.intval);
	if (is_string(psp))
		return sysfs_emit(buf, "%s\n", value.strval);
	// A value outside the table falls through to the number: STATUS 4 gives "Full", while 7 gives
	// "7".
	if (e.text && value.intval >= 0 && unsigned(value.intval) < e.text_len)
		return sysfs_emit(buf, "%s\n", e.text[value.intval]);
	return sysfs_emit(buf, "%d\n", value.intval);
}

ssize_t property_show(device *dev, device_attr_file *attr, char *buf)
{
	return format_property(dev, prop_of(attr), buf, false);
}

ssize_t property_store(device *dev, device_attr_file *attr, const char *buf, size_t count)
{
	power_supply *psy = power_supply_of(dev);
	power_supply_property psp = prop_of(attr);
	const property_entry &e = PROPERTIES[psp];
	// -1 means that no text has matched, as table positions start at 0.
	int value = -1;
	if (e.text) {
		// Each text is tried as it stands and then with underscores, so a word from show_enum_list
		// can be written back. The loop ends at the first match.
		for (unsigned i = 0; i < e.text_len && value < 0; i++) {
			char word[40];
			(void)strscpy(word, e.text[i]);
			if (sysfs_streq(buf, word))
				value = int(i);
			for (char *p = word; *p; p++)
				if (*p == ' ')
					*p = '_';
			if (value < 0 && sysfs_streq(buf, word))
				value = int(i);
		}
	}
	if (value < 0) {
		long n;
		// What matches no text must be a decimal number. It is not checked against the table: "42"
		// for a charge type is passed on, and the driver may refuse it.
		TRY(kstrtol(buf, 10, &n));
		value = int(n);
	}
	power_supply_propval v;
	v.intval = value;
	TRY(power_supply_write_property(psy, psp, &v));
	// The whole input counts as taken, since a smaller count would make a writer send the rest
	// again.
	return ssize_t(count);
}

u16 property_mode(kobject *kobj, sysfs_attribute *attr, int index)
{
	power_supply *psy = power_supply_of(kobj_to_dev(kobj));
	// A mode of 0 hides the file, here and for a property the supply does not offer.
	if (!psy)
		return 0;
	power_supply_property psp = power_supply_property(index);
	(void)attr;
	if (psp == POWER_SUPPLY_PROP_TYPE)
		return 0444;
	if (!power_supply_offers_property(psy, psp))
		return 0;
	// An error from the check counts like a no and leaves the file read-only.
	return power_supply_property_writable(psy, psp) > 0 ? 0644 : 0444;
}

constinit const sysfs_attribute_group property_group = {
    .visible_mode = property_mode,
    .attrs = attr_list,
};
// Holds nothing but the terminator, so the group below has a name and no files.
sysfs_attribute *no_attrs[] = {nullptr};
constinit const sysfs_attribute_group extensions_group = {.name = "extensions", .attrs = no_attrs};

} // namespace

extern "C" {
constinit const sysfs_attribute_group *const power_supply_attr_groups[] = {
    &property_group, &extensions_group, nullptr};
}

void power_supply_init_attrs(void)
{
	for (int i = 0; i < POWER_SUPPLY_PROP_COUNT; i++) {
		const char *name = PROPERTIES[i].prop_name;
		if (!name) {
			pr_warn("%s: Property %d skipped because it is missing from "
				"power_supply_attrs\n",
				"power_supply_init_attrs", i);
			(void)snprintf(attr_names[i], sizeof(attr_names[i]), "_err_%d", i);
		} else {
			// Stops after 32 characters, which leaves the last of the 33 bytes for the terminating
			// null.
			size_t k = 0;
			for (; name[k] && k < 32; k++)
				attr_names[i][k] = char(tolower(name[k]));
			attr_names[i][k] = 0;
		}
		// The entry is shared by all supplies, so 0644 is just the widest mode, and property_mode
		// answers for the single supply. The name is pointed at, not copied, and stays in
		// attr_names.
		attrs[i] = {{attr_names[i], 0644}, property_show, property_store};
		attr_list[i] = &attrs[i].attr;
	}
	attr_list[POWER_SUPPLY_PROP_COUNT] = nullptr;
}

int power_supply_uevent(const device *cdev, uevent_environment *env)
{
	// format_property takes a non-const device, as the show callbacks do.
	device *dev = const_cast<device *>(cdev);
	power_supply *psy = power_supply_of(dev);
	// A device without a supply or description adds no variables, and that is not an error.
	if (!psy || !psy->desc)
		return 0;
	TRY(add_uevent_var(env, "POWER_SUPPLY_NAME=%s", psy->desc->name));
	// A supply being removed sends its name alone, without its properties being read.
	if (psy->removing)
		return 0;
	/* The formats write a page, as for the files. */
	char *buf = static_cast<char *>(kzalloc(4096, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	int err = 0;
	// Starting at -1 puts TYPE right after the name, ahead of STATUS, which is property 0. The
	// loop ends at the first variable that cannot be added.
	for (int i = -1; i < POWER_SUPPLY_PROP_COUNT && !err; i++) {
		power_supply_property psp =
		    i < 0 ? POWER_SUPPLY_PROP_TYPE : power_supply_property(i);
		ssize_t n = format_property(dev, psp, buf, true);
		// With these errors the property is left out and the event goes on. Any other, -EAGAIN
		// included, ends the loop and is returned after buf is freed.
		if (n == -ENODATA || n == -EINVAL || n == -ENODEV)
			continue;
		if (n < 0) {
			err = int(n);
			break;
		}
		// The text comes in the form the file shows, so "Charging\n" is cut at the newline to give
		// POWER_SUPPLY_STATUS=Charging.
		char *nl = strchr(buf, '\n');
		if (nl)
			*nl = 0;
		err = add_uevent_var(env, "POWER_SUPPLY_%s=%s", PROPERTIES[psp].prop_name, buf);
	}
	kfree(buf);
	return err;
}

bool power_supply_battery_answers(power_supply *psy, power_supply_property psp,
				  power_supply_propval *val)
{
	const power_supply_battery_info *b = psy->battery_info;
	if (!b)
		return false;
	int v;
	bool set;
	// Each field has a value that means unset: 0 for the technology, which is "Unknown", and any
	// negative number for the design values, currents and voltages.
	switch (psp) {
	case POWER_SUPPLY_PROP_TECHNOLOGY:
		v = b->technology;
		set = v != 0;
		break;
	case POWER_SUPPLY_PROP_ENERGY_FULL_DESIGN:
		v = b->energy_full_design_uwh;
		set = v >= 0;
		break;
	case POWER_SUPPLY_PROP_CHARGE_FULL_DESIGN:
		v = b->charge_full_design_uah;
		set = v >= 0;
		break;
	case POWER_SUPPLY_PROP_VOLTAGE_MIN_DESIGN:
		v = b->voltage_min_design_uv;
		set = v >= 0;
		break;
	case POWER_SUPPLY_PROP_VOLTAGE_MAX_DESIGN:
		v = b->voltage_max_design_uv;
		set = v >= 0;
		break;
	case POWER_SUPPLY_PROP_CONSTANT_CHARGE_CURRENT_MAX:
		v = b->constant_charge_current_max_ua;
		set = v >= 0;
		break;
	case POWER_SUPPLY_PROP_CONSTANT_CHARGE_VOLTAGE_MAX:
		v = b->constant_charge_voltage_max_uv;
		set = v >= 0;
		break;
	case POWER_SUPPLY_PROP_PRECHARGE_CURRENT:
		v = b->precharge_current_ua;
		set = v >= 0;
		break;
	case POWER_SUPPLY_PROP_CHARGE_TERM_CURRENT:
		v = b->charge_term_current_ua;
		set = v >= 0;
		break;
	// Temperatures can be negative, as with a minimum of -10, so the sign cannot mark an unset
	// one. From here on INT_MIN marks an unset minimum and INT_MAX an unset maximum.
	case POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MIN:
		v = b->temp_ambient_alert_min;
		set = v != INT_MIN;
		break;
	case POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MAX:
		v = b->temp_ambient_alert_max;
		set = v != INT_MAX;
		break;
	case POWER_SUPPLY_PROP_TEMP_ALERT_MIN:
		v = b->temp_alert_min;
		set = v != INT_MIN;
		break;
	case POWER_SUPPLY_PROP_TEMP_ALERT_MAX:
		v = b->temp_alert_max;
		set = v != INT_MAX;
		break;
	case POWER_SUPPLY_PROP_TEMP_MIN:
		v = b->temp_min;
		set = v != INT_MIN;
		break;
	case POWER_SUPPLY_PROP_TEMP_MAX:
		v = b->temp_max;
		set = v != INT_MAX;
		break;
	default:
		return false;
	}
	// An unset field leaves val as it was, so a caller must look at the result before using it.
	if (set)
		val->intval = v;
	return set;
}
