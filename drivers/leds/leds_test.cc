/*
 * The LED core and triggers over LEDs registered as the LED class module
 * would: software blinking on the timer wheel (jiffies advanced by the
 * test), brightness changes while blinking, one-shot blinks, trigger
 * names and tags, the "trigger" attribute's text and writes, name
 * composition, multi-colour intensities and the clamp to the maximum.
 */
#include "../../lib/test_errno.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norva/bitmap.h>
#include <norva/device.h>
#include <norva/jiffies.h>
#include <norva/leds.h>
#include <norva/timer.h>
#include <norva/workqueue.h>

#include "../../lib/printk_capture.h"
#include "../of/fdt_blob_test.h"
#include "../of/of_test_tree.h"
#include "test_led.h"

namespace
{

// Runs the LED core on a simulated clock and checks which brightness values the driver callback
// was given, and when. The Leds fixture attaches a recording LED before each test and detaches it
// afterwards, so a.seen and a.when hold the changes of one test. Time moves when a test calls
// advance_ms, which raises jiffies and runs the timer softirq by hand, while work queued by the
// core runs through settle. Other tests register triggers, or build a device tree blob to check
// composed names, and read kernel messages back through printk_capture.
void advance_ms(unsigned long ms)
{
	// Jiffies moves one tick at a time, so a timer that a callback arms again can still fire at
	// its own tick within the same call.
	for (unsigned long i = 0; i < ms; ++i) {
		jiffies = jiffies + 1;
		timer_softirq_action();
	}
}

struct Leds : ::testing::Test {
	test_led a;
	static void SetUpTestSuite()
	{
		// The flag outlives a run of the suite, so repeating the tests in one process starts the
		// workqueues once.
		static bool done;
		if (!done)
			workqueue_start_early();
		done = true;
	}
	void SetUp() override { attach_led(&a, "a", nullptr); }
	void TearDown() override { detach_led(&a); }
	void settle() { settle_led(&a.led); }
};

TEST_F(Leds, BlinkingDefaultsAndDelays)
{
	// Zero for both delays asks for the defaults, which are written back through the pointers as
	// 500 and 500.
	unsigned long on = 0, off = 0;
	led_blink_restart(&a.led, &on, &off);
	EXPECT_EQ(on, 500ul);
	EXPECT_EQ(off, 500ul);
	advance_ms(10);
	ASSERT_EQ(a.seen, (std::vector<unsigned>{LED_FULL})) << "on at the maximum";
	/* A non-zero brightness while blinking is the next on phase's. */
	led_set_brightness(&a.led, 40);
	EXPECT_EQ(a.led.brightness, LED_FULL);
	// The LED goes off after about 500 ticks and on again after about 1000. The next change, near
	// 1500, lies beyond the 1110 ticks run so far, so exactly three are recorded.
	advance_ms(1100);
	ASSERT_EQ(a.seen, (std::vector<unsigned>{LED_FULL, 0, 40}));
	for (size_t i = 1; i < a.when.size(); i++) {
		// The timer wheel may fire a long timeout a little late but not early, hence 500 to 510.
		unsigned long phase = a.when[i] - a.when[i - 1];
		EXPECT_TRUE(phase >= 500 && phase <= 510) << "phase " << i << ": " << phase;
	}

	/* Zero while blinking: the work item stops the blink and turns it off. */
	led_set_brightness(&a.led, 0);
	// The stop is done by the queued work item, so the flag can be checked once settle has run it.
	settle();
	EXPECT_FALSE(test_bit(LED_BLINK_SW, &a.led.work_flags));
	EXPECT_EQ(a.seen.back(), 0u);
	size_t changes = a.seen.size();
	// 1000 ticks would span two default phases, so a timer left running would show up as a new
	// record.
	advance_ms(1000);
	EXPECT_EQ(a.seen.size(), changes) << "no timer runs any more";

	/* No off phase: the LED stays at the blink brightness. */
	on = 100;
	// The brightness of 40 set for the earlier blink is still the blink brightness, although the
	// LED was turned off in between.
	off = 0;
	led_blink_restart(&a.led, &on, &off);
	EXPECT_FALSE(test_bit(LED_BLINK_SW, &a.led.work_flags));
	EXPECT_EQ(a.led.brightness, 40u);
}

TEST_F(Leds, BrightnessAboveTheMaximumIsClamped)
{
	a.led.max_brightness = 100;
	// The values lie on both sides of the limit: 99 and 100 pass unchanged, while 101 and even the
	// largest unsigned value become 100.
	const struct {
		unsigned asked, given;
	} cases[] = {{200, 100}, {~0u, 100}, {101, 100}, {100, 100}, {99, 99}, {0, 0}};
	for (const auto &c : cases) {
		led_set_brightness(&a.led, c.asked);
		EXPECT_EQ(a.led.brightness, c.given) << c.asked;
		ASSERT_FALSE(a.seen.empty());
		EXPECT_EQ(a.seen.back(), c.given) << "what the driver is given for " << c.asked;
	}
}

TEST_F(Leds, AnInvertedOneShotOfALitLed)
{
	led_set_brightness(&a.led, 200);
	// Forget the initial 200, so that only the blink's own changes are compared.
	a.seen.clear();
	unsigned long on = 30, off = 20;
	led_blink_oneshot_start(&a.led, &on, &off, 1);
	// One off and one on phase take about 50 ticks, so 200 leave room for an unwanted second cycle
	// to appear.
	advance_ms(200);
	EXPECT_EQ(a.seen, (std::vector<unsigned>{0, 200})) << "off, then on, then it stops";
	EXPECT_FALSE(test_bit(LED_BLINK_SW, &a.led.work_flags));
	EXPECT_EQ(a.led.brightness, 200u);
}

TEST_F(Leds, TriggerNamesTagsAndTheAttribute)
{
	static int tag_a, tag_b;
	led_trigger first = {}, again = {}, tagged_a = {}, tagged_b = {}, other = {};
	first.name = "first";
	again.name = "first";
	tagged_a.name = tagged_b.name = "tagged";
	tagged_a.trigger_type = &tag_a;
	tagged_b.trigger_type = &tag_b;
	other.name = "other";
	ASSERT_EQ(led_trigger_register(&first), 0);
	// Neither trigger has a tag, so the equal names collide; the two named "tagged" are told apart
	// by their tags.
	EXPECT_EQ(led_trigger_register(&again), -EEXIST);
	ASSERT_EQ(led_trigger_register(&tagged_a), 0);
	ASSERT_EQ(led_trigger_register(&tagged_b), 0) << "two different tags";
	ASSERT_EQ(led_trigger_register(&other), 0);

	test_led b;
	// The trigger "other" is already registered here, so attaching the LED can find it by name.
	attach_led(&b, "b", "other");
	EXPECT_EQ(b.led.trigger, &other) << "the default trigger attached at registration";
	b.led.trigger_type = &tag_a;
	auto text = [&](led_device *led) {
		char buf[256] = {};
		// The attribute functions reach the LED through driver_data, so a bare device on the stack
		// is enough.
		device dev = {};
		dev.driver_data = led;
		ssize_t n =
		    led_trigger_read(nullptr, &dev.object, nullptr, buf, 0, sizeof(buf) - 1);
		// An error becomes an empty string instead of a huge length.
		return std::string(buf, n > 0 ? size_t(n) : 0);
	};
	EXPECT_EQ(text(&b.led), "none default first tagged [other]\n") << "only tag a's trigger";
	led_trigger_event(&other, 77);
	EXPECT_EQ(b.led.brightness, 77u);

	auto write = [&](led_device *led, const char *what) {
		device dev = {};
		dev.driver_data = led;
		char buf[64];
		strcpy(buf, what);
		return led_trigger_write(nullptr, &dev.object, nullptr, buf, 0, strlen(buf));
	};
	EXPECT_EQ(write(&b.led, "first"), 5);
	EXPECT_EQ(b.led.trigger, &first);
	EXPECT_EQ(b.led.brightness, 0u) << "a change of trigger turns the LED off first";
	EXPECT_EQ(write(&b.led, "nosuch"), -EINVAL);
	// The result counts the bytes taken, newline included: four letters and the newline make 5.
	EXPECT_EQ(write(&b.led, "none\n"), 5);
	EXPECT_EQ(b.led.trigger, nullptr);
	EXPECT_EQ(text(&b.led), "[none] default first tagged other\n");
	b.led.flags |= LED_SYSFS_DISABLE;
	EXPECT_EQ(write(&b.led, "first"), -EBUSY);
	b.led.flags &= ~LED_SYSFS_DISABLE;
	// Writing "default" goes back to the trigger named at registration, here "other".
	EXPECT_EQ(write(&b.led, "default"), 7);
	EXPECT_EQ(b.led.trigger, &other);
	led_trigger_unregister(&other);
	EXPECT_EQ(b.led.trigger, nullptr);
	detach_led(&b);
	// The triggers are locals and must be unregistered before they go out of scope; "again" was
	// refused and "other" is already gone.
	for (led_trigger *t : {&first, &tagged_a, &tagged_b})
		led_trigger_unregister(t);
}

// Builds one node per naming case; colours 2 and 3 come out as green and blue, and 15 is out of
// range.
void *names_blob(blob &bl)
{
	bl.begin("").cells("#address-cells", {1}).cells("#size-cells", {1});
	bl.begin("green").cells("color", {2}).str("function", "F").end();
	bl.begin("numbered").cells("color", {2}).str("function", "F");
	bl.cells("function-enumerator", {1}).end();
	bl.begin("labelled").str("label", "wii:blue:drive_slot").cells("color", {3}).end();
	bl.begin("badcolor").cells("color", {15}).end();
	bl.begin("plain").end();
	bl.end();
	return bl.finish();
}

TEST(LedNames, Composition)
{
	blob bl;
	test_tree t(names_blob(bl));
	printk_capture cap;
	struct name_case {
		const char *node;
		const char *devicename;
		bool mandatory;
		const char *default_label;
		int result;
		const char *name;
	};
	const name_case cases[] = {
	    {"/green", nullptr, false, nullptr, 0, "green:F"},
	    {"/numbered", nullptr, false, nullptr, 0, "green:F-1"},
	    {"/green", "dev", true, nullptr, 0, "dev:green:F"},
	    {"/labelled", "dev", false, nullptr, 0, "dev:wii:blue:drive_slot"},
	    {"/plain", "dev", false, "legacy", 0, "dev:legacy"},
	    {"/plain", nullptr, false, "legacy", -EINVAL, ""},
	    {"/plain", nullptr, false, nullptr, 0, "plain"},
	    {"/badcolor", nullptr, false, nullptr, 0, "badcolor"},
	};
	for (const name_case &c : cases) {
		SCOPED_TRACE(c.node);
		led_naming_input in = {&t.path(c.node)->fwnode, c.default_label, c.devicename,
				       c.mandatory};
		char name[LED_MAX_NAME_SIZE] = {};
		EXPECT_EQ(led_compose_name(nullptr, &in, name), c.result);
		// The name is compared on success alone, since a failed call promises no text.
		if (!c.result)
			EXPECT_STREQ(name, c.name);
	}
	EXPECT_NE(cap.text().find("LED color identifier out of range"), std::string::npos);
	EXPECT_NE(cap.text().find("Legacy LED naming requires devicename segment"),
		  std::string::npos);
	// With "dev:" in front the name would be 74 characters, more than the buffer takes.
	std::string longname(70, 'x');
	led_naming_input in = {nullptr, longname.c_str(), "dev", false};
	char name[LED_MAX_NAME_SIZE];
	EXPECT_EQ(led_compose_name(nullptr, &in, name), -E2BIG);
	led_naming_input none = {nullptr, nullptr, nullptr, false};
	EXPECT_EQ(led_compose_name(nullptr, &none, name), -EINVAL);
}

TEST_F(Leds, MultiColourIntensities)
{
	printk_capture cap;
	led_subled sub[3] = {};
	led_multicolor_device mc = {};
	mc.led.max_brightness = LED_FULL;
	mc.led.flags = LED_MULTI_COLOR;
	mc.led.set_brightness_now = [](led_device *, unsigned) {};
	mc.num_colors = 3;
	mc.subled_info = sub;
	led_init_core(&mc.led);
	const unsigned two[2] = {1, 2}, three[3] = {10, 20, 30};
	EXPECT_EQ(led_mc_set_intensities(&mc.led, two, 2, 100), -EINVAL);
	// The same bad call is made twice to show that its message is printed once.
	EXPECT_EQ(led_mc_set_intensities(&mc.led, two, 2, 100), -EINVAL);
	EXPECT_EQ(sub[0].intensity, 0u) << "left unchanged";
	size_t first = cap.text().find("error num_colors mismatch 2 != 3");
	ASSERT_NE(first, std::string::npos);
	EXPECT_EQ(cap.text().find("error num_colors mismatch", first + 1), std::string::npos)
	    << "printed once";
	EXPECT_EQ(led_mc_set_intensities(&mc.led, three, 3, 100), 0);
	EXPECT_EQ(sub[2].intensity, 30u);
	EXPECT_EQ(mc.led.brightness, 100u);
	// The fixture's LED lacks LED_MULTI_COLOR, so it is refused although the count of three is
	// right.
	EXPECT_EQ(led_mc_set_intensities(&a.led, three, 3, 100), -EINVAL);
	EXPECT_NE(cap.text().find("error not a multi-color LED"), std::string::npos);
}

} // namespace
