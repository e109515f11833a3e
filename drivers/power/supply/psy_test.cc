/*
 * The power-supply class over a test battery: which property files exist,
 * how values read as texts or numbers (out of table, negative, enum lists
 * of the available values), writes by text or number, a property the
 * driver has no data for, the uevent's order, reads before and after the
 * supply is in use, the LED triggers, and battery information from the
 * device tree.
 */
#include "../../../lib/test_errno.h"

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norva/bitmap.h>
#include <norva/err.h>
#include <norva/kobject.h>
#include <norva/power_supply.h>
#include <norva/slab.h>

#include "../../../kernel/time/hrtimer_fixture.h"
#include "../../../lib/pm_ready.h"
#include "../../../lib/printk_capture.h"
#include "../../leds/test_led.h"
#include "../../of/fdt_blob_test.h"
#include "../../of/of_test_tree.h"
#include "psy_internal.h"

namespace
{

// Drives the class through two fixed descriptions, a battery and a charger, whose shared get
// callback reads the global state, so a test changes what a supply reports by assigning to its
// fields. Property files are reached through the first attribute group and their callbacks are
// called directly, with no file opened. SetUpTestSuite has to make the file names and register the
// class before a supply is registered. The tests that register one keep its parent device on their
// own stack, so they unregister the supply and then the parent at their end.
struct battery_state {
	int status = 1; /* Charging */
	int capacity = 50;
	int charge_type = 0;
	int usb_type = 2; /* DCP */
	bool no_data = false;
};
// SetUp puts the defaults back before each test, so a test may leave any values here.
battery_state state;

// Not in number order: files and uevents follow the property numbers instead, which is why the
// first test expects status before present.
const power_supply_property battery_props[] = {
    POWER_SUPPLY_PROP_PRESENT,    POWER_SUPPLY_PROP_ONLINE, POWER_SUPPLY_PROP_CAPACITY,
    POWER_SUPPLY_PROP_MODEL_NAME, POWER_SUPPLY_PROP_STATUS, POWER_SUPPLY_PROP_SCOPE,
};
// One property that can be written, one shown as a list of available values, and one that can lack
// data.
const power_supply_property charger_props[] = {
    POWER_SUPPLY_PROP_CHARGE_TYPE, POWER_SUPPLY_PROP_USB_TYPE, POWER_SUPPLY_PROP_HEALTH};

int get(power_supply *, power_supply_property psp, power_supply_propval *val)
{
	switch (psp) {
	case POWER_SUPPLY_PROP_STATUS:
		val->intval = state.status;
		return 0;
	case POWER_SUPPLY_PROP_CAPACITY:
		val->intval = state.capacity;
		return 0;
	case POWER_SUPPLY_PROP_MODEL_NAME:
		val->strval = "Test Pad";
		return 0;
	case POWER_SUPPLY_PROP_CHARGE_TYPE:
		val->intval = state.charge_type;
		return 0;
	case POWER_SUPPLY_PROP_USB_TYPE:
		val->intval = state.usb_type;
		return 0;
	case POWER_SUPPLY_PROP_HEALTH:
		// The comma expression stores 1, "Good" in the health table, and yields 0. With no_data
		// set, val stays untouched.
		return state.no_data ? -ENODATA : (val->intval = 1, 0);
	// PRESENT, ONLINE and SCOPE end up here. For SCOPE, 1 reads as "System".
	default:
		val->intval = 1;
		return 0;
	}
}

int set(power_supply *, power_supply_property psp, const power_supply_propval *val)
{
	if (psp != POWER_SUPPLY_PROP_CHARGE_TYPE)
		return -EINVAL;
	// Taken without a range check, so a test can store 42 although the charge type table ends at
	// 8.
	state.charge_type = val->intval;
	return 0;
}

int writable(power_supply *, power_supply_property psp)
{
	return psp == POWER_SUPPLY_PROP_CHARGE_TYPE;
}

const power_supply_description battery_desc = {
    .name = "test-battery",
    .type = POWER_SUPPLY_TYPE_BATTERY,
    .properties = battery_props,
    .num_properties = sizeof(battery_props) / sizeof(battery_props[0]),
    .get_property = get,
};
// Bits 1 and 2 of usb_types leave out ACA, number 4, which therefore has a text but is not an
// available value.
const power_supply_description charger_desc = {
    .name = "test-charger",
    .type = 4,                          /* USB */
    .usb_types = (1u << 1) | (1u << 2), /* SDP, DCP */
    .properties = charger_props,
    .num_properties = sizeof(charger_props) / sizeof(charger_props[0]),
    .get_property = get,
    .set_property = set,
    .property_is_writeable = writable,
};

struct PowerSupply : HrtimerFixture {
	static void SetUpTestSuite()
	{
		// With repeated runs gtest calls this again in the same process, and the class must not be
		// registered twice.
		static bool done;
		if (done)
			return;
		done = true;
		boot_clocks();
		ASSERT_EQ(pm_ready(), 0);
		// Fills the list through which the property files are found, so it comes before any supply
		// is registered.
		power_supply_init_attrs();
		ASSERT_EQ(class_register(&power_supply_class), 0);
	}
	void SetUp() override
	{
		HrtimerFixture::SetUp();
		state = {};
	}
	/* A supply of desc under a new parent device of that name (and firmware node). */
	static power_supply *registered(device *parent, const char *name,
					const power_supply_description *desc,
					of_node *node = nullptr)
	{
		device_initialize(parent);
		// Set before the supply is registered, because registration finds the battery information
		// through this node.
		parent->of_node = node;
		EXPECT_EQ(dev_set_name(parent, "%s", name), 0);
		EXPECT_EQ(device_add(parent), 0);
		// This may be an error pointer, so callers test it with is_error_ptr before using it.
		return power_supply_register(parent, desc, nullptr);
	}
	static sysfs_attribute *file(power_supply_property psp)
	{
		// The first group lists its files by property number, so psp serves as the index.
		return power_supply_attr_groups[0]->attrs[psp];
	}
	static u16 mode(power_supply *psy, power_supply_property psp)
	{
		// A mode of 0 means that the supply has no such file.
		return power_supply_attr_groups[0]->visible_mode(&psy->dev.object, file(psp), psp);
	}
	static std::string show(power_supply *psy, power_supply_property psp,
				ssize_t *res = nullptr)
	{
		auto *a = record_of(file(psp), device_attr_file, attr);
		// sysfs_emit works on a page-aligned buffer of one page, so this one is aligned like a
		// real one. It is shared between calls, so the result is copied into a string before
		// returning.
		alignas(4096) static char buf[4096];
		ssize_t n = a->show(&psy->dev, a, buf);
		if (res)
			*res = n;
		// An error becomes text too, so a failed read shows its code in the mismatch message.
		// Callers that check the code itself pass res.
		return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
	}
	static ssize_t store(power_supply *psy, power_supply_property psp, const char *text)
	{
		auto *a = record_of(file(psp), device_attr_file, attr);
		return a->store(&psy->dev, a, text, strlen(text));
	}
	static std::vector<std::string> uevent(power_supply *psy)
	{
		// Zeroed, so envp_idx starts at 0 and the loop below sees just the variables this call
		// added. After an error, the lines hold the code first and then what was added before it.
		auto *env = static_cast<uevent_environment *>(
		    kzalloc(sizeof(uevent_environment), GFP_KERNEL));
		std::vector<std::string> lines;
		int err = power_supply_uevent(&psy->dev, env);
		if (err)
			lines.push_back("error " + std::to_string(err));
		for (int i = 0; i < env->envp_idx; i++)
			lines.emplace_back(env->envp[i]);
		kfree(env);
		return lines;
	}
};

TEST_F(PowerSupply, ABatteryHasItsPropertyFilesAndTypeOnly)
{
	device parent = {};
	power_supply *psy = registered(&parent, "pad-parent", &battery_desc);
	ASSERT_FALSE(is_error_ptr(psy));
	std::vector<std::string> files;
	// Going by number makes the expected list follow the property order. "type" appears in it
	// although battery_props does not name it.
	for (int p = 0; p < POWER_SUPPLY_PROP_COUNT; p++)
		if (mode(psy, power_supply_property(p)))
			files.emplace_back(file(power_supply_property(p))->name);
	EXPECT_EQ(files, (std::vector<std::string>{"status", "present", "online", "capacity",
						   "type", "scope", "model_name"}));
	EXPECT_EQ(mode(psy, POWER_SUPPLY_PROP_STATUS), 0444);

	EXPECT_EQ(show(psy, POWER_SUPPLY_PROP_STATUS), "Charging\n");
	EXPECT_EQ(show(psy, POWER_SUPPLY_PROP_TYPE), "Battery\n");
	EXPECT_EQ(show(psy, POWER_SUPPLY_PROP_MODEL_NAME), "Test Pad\n");
	state.status = 7;
	// CAPACITY has no text table, so its value is printed as a signed number.
	state.capacity = -3;
	EXPECT_EQ(show(psy, POWER_SUPPLY_PROP_STATUS), "7\n") << "outside the table: its number";
	EXPECT_EQ(show(psy, POWER_SUPPLY_PROP_CAPACITY), "-3\n");

	std::vector<std::string> ev = uevent(psy);
	// An ASSERT, because the indexing below would run past the end of a shorter vector.
	ASSERT_GE(ev.size(), 3u);
	EXPECT_EQ(ev[0], "POWER_SUPPLY_NAME=test-battery");
	EXPECT_EQ(ev[1], "POWER_SUPPLY_TYPE=Battery");
	EXPECT_EQ(ev[2], "POWER_SUPPLY_STATUS=7") << "then every property in number order";

	/* Out of use: reads answer -ENODEV; the uevent carries only the name. */
	power_supply_unregister(psy);
	device_unregister(&parent);
}

TEST_F(PowerSupply, EnumListsWritesAndMissingData)
{
	device parent = {};
	power_supply *psy = registered(&parent, "charger-parent", &charger_desc);
	ASSERT_FALSE(is_error_ptr(psy));
	// Bits 1 and 2 give the words SDP and DCP, and usb_type 2 puts the brackets around the second.
	EXPECT_EQ(show(psy, POWER_SUPPLY_PROP_USB_TYPE), "SDP [DCP]\n");
	state.usb_type = 4; /* ACA: not available */
	{
		printk_capture cap;
		ssize_t r;
		(void)show(psy, POWER_SUPPLY_PROP_USB_TYPE, &r);
		// Both available words are already in the buffer when no match turns up, so only the
		// result tells that the text is void.
		EXPECT_EQ(r, -EINVAL);
		EXPECT_NE(cap.text().find("driver reporting unavailable enum value 4"),
			  std::string::npos);
	}
	EXPECT_EQ(mode(psy, POWER_SUPPLY_PROP_CHARGE_TYPE), 0644);
	// The table's text is "Long Life" at index 7. The first form matches once spaces are turned
	// into underscores, the second as it stands, since sysfs_streq ignores the trailing newline.
	for (const char *text : {"Long_Life", "Long Life\n"}) {
		// Reset, so that the second form cannot pass on the 7 left by the first.
		state.charge_type = 0;
		EXPECT_EQ(store(psy, POWER_SUPPLY_PROP_CHARGE_TYPE, text), ssize_t(strlen(text)));
		EXPECT_EQ(state.charge_type, 7) << text;
	}
	// No text matches, so the input is parsed as a number. The result 2 is the length of the text,
	// not a value.
	EXPECT_EQ(store(psy, POWER_SUPPLY_PROP_CHARGE_TYPE, "42"), 2);
	EXPECT_EQ(state.charge_type, 42);
	// Neither a text nor a number: the error comes from the number parse, before the driver's set
	// is reached.
	EXPECT_EQ(store(psy, POWER_SUPPLY_PROP_CHARGE_TYPE, "fastest"), -EINVAL);

	/* No data: the read fails quietly and the uevent leaves the property out. */
	state.no_data = true;
	{
		printk_capture cap;
		ssize_t r;
		(void)show(psy, POWER_SUPPLY_PROP_HEALTH, &r);
		EXPECT_EQ(r, -ENODATA);
		EXPECT_EQ(cap.text().find("driver failed to report"), std::string::npos);
	}
	state.charge_type = 42;
	// Back to an available type. With ACA still set, the list would fail with -EINVAL and the
	// uevent would leave USB_TYPE out.
	state.usb_type = 2;
	std::vector<std::string> ev = uevent(psy);
	// rfind with position 0 can match only at the start of a line, so this is a prefix test.
	bool health = false;
	for (const auto &l : ev)
		health |= l.rfind("POWER_SUPPLY_HEALTH", 0) == 0;
	EXPECT_FALSE(health);
	// 42 has no charge type text, so the uevent carries the number. USB_TYPE on the next line
	// keeps its bracketed list even in a uevent.
	EXPECT_NE(std::find(ev.begin(), ev.end(), "POWER_SUPPLY_CHARGE_TYPE=42"), ev.end());
	EXPECT_NE(std::find(ev.begin(), ev.end(), "POWER_SUPPLY_USB_TYPE=SDP [DCP]"), ev.end());

	/* Before registration completes, -EAGAIN; once removed, -ENODEV. */
	power_supply_propval v;
	// With a use count of 0 the read is refused, and initialized decides the error: false gives
	// -EAGAIN, true gives -ENODEV.
	atomic_set(&psy->use_cnt, 0);
	psy->initialized = false;
	EXPECT_EQ(power_supply_read_property(psy, POWER_SUPPLY_PROP_HEALTH, &v), -EAGAIN);
	psy->initialized = true;
	EXPECT_EQ(power_supply_read_property(psy, POWER_SUPPLY_PROP_HEALTH, &v), -ENODEV);
	// Puts the supply back in use, so that the teardown starts from a live one.
	atomic_set(&psy->use_cnt, 1);
	power_supply_unregister(psy);
	device_unregister(&parent);
}

/*
 * LEDs that take a battery's triggers as their default: each shows the
 * state at once, and follows Charging, Full and Discharging.
 */
TEST_F(PowerSupply, LedTriggersFollowTheStatus)
{
	device parent = {};
	power_supply *psy = registered(&parent, "led-parent", &battery_desc);
	ASSERT_FALSE(is_error_ptr(psy));
	std::vector<std::string> names;
	// The array is indexed by kind, so this also checks that the suffixes stand in the same order
	// as the kinds.
	for (led_trigger *t : psy->triggers)
		names.emplace_back(t ? t->name : "(none)");
	EXPECT_EQ(names,
		  (std::vector<std::string>{"test-battery-charging-or-full", "test-battery-online",
					    "test-battery-charging", "test-battery-full",
					    "test-battery-charging-blink-full-solid",
					    "test-battery-charging-orange-full-green"}));

	/* Charging when the LEDs take the triggers. */
	test_led either, online, charging, full, blink;
	// The default status is Charging and no update is sent before the checks below, so what the
	// LEDs show there comes from taking the triggers on.
	attach_led(&either, "either", "test-battery-charging-or-full");
	attach_led(&online, "online", "test-battery-online");
	attach_led(&charging, "charging", "test-battery-charging");
	attach_led(&full, "full", "test-battery-full");
	attach_led(&blink, "blink", "test-battery-charging-blink-full-solid");
	led_subled colours[3] = {};
	led_multicolor_device rgb = {};
	rgb.led.flags = LED_MULTI_COLOR;
	// The setter does nothing: for this LED the test reads the channel intensities and the
	// brightness from the structures.
	rgb.led.set_brightness_now = [](led_device *, unsigned) {};
	rgb.num_colors = 3;
	rgb.subled_info = colours;
	register_test_led(&rgb.led, "rgb", "test-battery-charging-orange-full-green");
	auto intensities = [&] {
		return std::vector<unsigned>{colours[0].intensity, colours[1].intensity,
					     colours[2].intensity};
	};
	// ~0u stands for an LED that was never set. No check expects it, so a missing event fails the
	// comparison.
	auto last = [](const test_led &t) { return t.seen.empty() ? ~0u : t.seen.back(); };
	EXPECT_EQ(last(either), LED_FULL);
	EXPECT_EQ(last(online), LED_FULL);
	EXPECT_EQ(last(charging), LED_FULL);
	EXPECT_EQ(last(full), 0u);
	EXPECT_TRUE(test_bit(LED_BLINK_SW, &blink.led.work_flags)) << "blinking";
	// The trigger asks for delays of 0 and 0, which the LED core turns into its default of 500 ms
	// on and 500 ms off.
	EXPECT_EQ(blink.led.blink_delay_on, 500ul);
	EXPECT_EQ(blink.led.blink_delay_off, 500ul);
	EXPECT_EQ(intensities(), (std::vector<unsigned>{255, 128, 0})) << "orange";
	EXPECT_EQ(rgb.led.brightness, LED_FULL);

	// The order of the steps matters. Full comes straight after blinking, so it checks that the
	// blink is stopped, and Discharging comes after green, so it expects the colour {0, 255, 0} to
	// stay while the brightness drops to 0.
	struct step {
		int status;
		unsigned either, charging, full, blink;
		std::vector<unsigned> rgb;
		unsigned rgb_brightness;
	} steps[] = {
	    {POWER_SUPPLY_STATUS_FULL, LED_FULL, 0, LED_FULL, LED_FULL, {0, 255, 0}, LED_FULL},
	    {2 /* Discharging */, 0, 0, 0, 0, {0, 255, 0}, 0},
	};
	for (const step &st : steps) {
		SCOPED_TRACE(st.status);
		state.status = st.status;
		power_supply_update_leds(psy);
		for (test_led *t : {&either, &charging, &full, &blink})
			settle_led(&t->led);
		EXPECT_EQ(last(either), st.either);
		EXPECT_EQ(last(charging), st.charging);
		EXPECT_EQ(last(full), st.full);
		EXPECT_EQ(last(blink), st.blink) << "steady, not blinking";
		EXPECT_FALSE(test_bit(LED_BLINK_SW, &blink.led.work_flags));
		EXPECT_EQ(intensities(), st.rgb);
		EXPECT_EQ(rgb.led.brightness, st.rgb_brightness);
	}

	// The LEDs still use the supply's triggers, so they let go of them before the supply is
	// unregistered.
	for (led_device *led :
	     {&either.led, &online.led, &charging.led, &full.led, &blink.led, &rgb.led})
		detach_led(led);
	power_supply_unregister(psy);
	device_unregister(&parent);
}

/*
 * Battery information from the node "monitored-battery" names: a
 * "simple-battery" fills the record and answers its properties; another
 * compatible gives -ENODEV and the battery registers without one.
 */
TEST_F(PowerSupply, BatteryInformationFromTheMonitoredBattery)
{
	blob b;
	b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1});
	// The cell is a phandle: 1 leads to the "simple-battery" node, 2 further down to the one with
	// another compatible.
	b.begin("pad").cells("monitored-battery", {1}).end();
	b.begin("battery").cells("phandle", {1}).str("compatible", "simple-battery");
	b.str("device-chemistry", "lithium-ion");
	b.cells("charge-full-design-microamp-hours", {1500000});
	b.cells("voltage-min-design-microvolt", {3300000});
	// Cells are unsigned 32-bit values, so -10 is stored as 0xfffffff6 and has to come back as a
	// signed temp_min.
	b.cells("operating-range-celsius", {u32(-10), 45}).end();
	b.begin("other-pad").cells("monitored-battery", {2}).end();
	b.begin("other").cells("phandle", {2}).str("compatible", "vendor,battery").end();
	b.end();
	test_tree t(b.finish());

	struct pad_case {
		const char *node;
		bool has_info;
	} cases[] = {{"/pad", true}, {"/other-pad", false}};
	for (const pad_case &c : cases) {
		SCOPED_TRACE(c.node);
		ASSERT_NE(t.path(c.node), nullptr);
		device parent = {};
		// Adding 1 skips the leading slash, so the parent is named "pad" or "other-pad".
		power_supply *psy = registered(&parent, c.node + 1, &battery_desc, t.path(c.node));
		ASSERT_FALSE(is_error_ptr(psy));
		power_supply_propval v = {};
		if (c.has_info) {
			const power_supply_battery_info *info = psy->battery_info;
			ASSERT_NE(info, nullptr);
			EXPECT_EQ(info->technology, 2) << "Li-ion";
			EXPECT_EQ(info->charge_full_design_uah, 1500000);
			EXPECT_EQ(info->voltage_max_design_uv, -EINVAL) << "unset";
			EXPECT_EQ(info->temp_min, -10);
			EXPECT_EQ(info->temp_alert_min, INT_MIN) << "unset";
			// battery_props lists none of these properties, so the values come from the battery
			// information. The driver's get would have answered 1 for each.
			EXPECT_EQ(show(psy, POWER_SUPPLY_PROP_CHARGE_FULL_DESIGN), "1500000\n");
			EXPECT_EQ(show(psy, POWER_SUPPLY_PROP_TECHNOLOGY), "Li-ion\n");
			EXPECT_EQ(show(psy, POWER_SUPPLY_PROP_TEMP_MIN), "-10\n");
			EXPECT_EQ(power_supply_read_property(
				      psy, POWER_SUPPLY_PROP_VOLTAGE_MAX_DESIGN, &v),
				  -EINVAL)
			    << "not answered when unset";
		} else {
			power_supply_battery_info *info = nullptr;
			// Registration went through without a record, so the lookup is repeated here to see
			// its error.
			EXPECT_EQ(power_supply_get_battery_info(psy, &info), -ENODEV);
			EXPECT_EQ(psy->battery_info, nullptr);
			EXPECT_EQ(power_supply_read_property(
				      psy, POWER_SUPPLY_PROP_CHARGE_FULL_DESIGN, &v),
				  -EINVAL);
		}
		power_supply_unregister(psy);
		device_unregister(&parent);
	}
}

TEST_F(PowerSupply, RegistrationRefusesIncompleteDescriptions)
{
	// Only the name is given, so the property list and get_property are null. The refusal arrives
	// as an error pointer, not as null.
	power_supply_description none = {.name = "bare"};
	EXPECT_EQ(ptr_error(power_supply_register(nullptr, &none, nullptr)), -EINVAL);
	EXPECT_EQ(ptr_error(power_supply_register(nullptr, nullptr, nullptr)), -EINVAL);
}

} // namespace
