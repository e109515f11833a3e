/*
 * The GPIO core over fake chips: registration (bases, overlaps, line
 * counts, names, reserved ranges), the value rules (active low, raw, the
 * open-drain and open-source emulations, refusals, what a release keeps),
 * lookups in the device tree and in tables, hogs, a removed chip, and the
 * interrupt side (lock-as-interrupt, the hooks of a mutable irq_chip, the
 * domain's readiness, handlers freed at removal).
 */
#include "../../lib/test_errno.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include <norva/cdev.h>
#include <norva/err.h>
#include <norva/faux.h>
#include <norva/gpio_consumer.h>
#include <norva/gpio_driver.h>
#include <norva/interrupt.h>
#include <norva/irqdomain.h>
#include <norva/maple_tree.h>
#include <norva/srcu.h>
#include <norva/workqueue.h>

#include "../../lib/printk_capture.h"
#include "../../lib/sysfs_ready.h"
#include "../of/fdt_blob_test.h"
#include "../of/of_test_tree.h"
#include "gpio_test_world.h"

namespace
{

/* A chip of plain bits: level (what the lines carry) and out (1: output). */
struct fake_chip {
	gpio_chip gc = {};
	u32 level = 0;
	u32 out = 0;
	// sets counts the runs of fc_set, and fc_dir_out goes through fc_set too, so turning a line
	// into an output raises it as well.
	unsigned sets = 0, requests = 0;
	// The answer of fc_config, which a test changes to play a chip that takes a setting, lacks it
	// or fails on it.
	int config_result = -ENOTSUPP;
	u32 last_config = 0;
};

fake_chip *fake_of(gpio_chip *gc)
{
	// The fake is found from the address of its embedded gpio_chip, so these callbacks work
	// without the data pointer given at registration.
	return record_of(gc, fake_chip, gc);
}

/* Lines past the 32 bits of the fake read 0 and keep nothing. */
u32 bit_of(unsigned off)
{
	return off < 32 ? 1u << off : 0;
}
int fc_get(gpio_chip *gc, unsigned off)
{
	return !!(fake_of(gc)->level & bit_of(off));
}
int fc_set(gpio_chip *gc, unsigned off, int v)
{
	fake_chip *f = fake_of(gc);
	f->sets++;
	f->level = v ? f->level | bit_of(off) : f->level & ~bit_of(off);
	return 0;
}
int fc_dir_in(gpio_chip *gc, unsigned off)
{
	fake_of(gc)->out &= ~bit_of(off);
	return 0;
}
int fc_dir_out(gpio_chip *gc, unsigned off, int v)
{
	(void)fc_set(gc, off, v);
	fake_of(gc)->out |= bit_of(off);
	return 0;
}
int fc_read_dir(gpio_chip *gc, unsigned off)
{
	// The answer is 0 for an output and 1 for an input, the reverse of the out bit. A line past
	// the mask therefore reads as an input.
	return fake_of(gc)->out & bit_of(off) ? 0 : 1;
}
int fc_config(gpio_chip *gc, unsigned, gpio_pin_config c)
{
	fake_chip *f = fake_of(gc);
	// The setting is recorded before the result is returned, so a test can see what reached the
	// chip even when the fake answers with an error. The tests cut their expected value to 32 bits
	// in the same way.
	f->last_config = u32(c);
	return f->config_result;
}

// A base of -1 asks the core to choose one. The label pointer is stored as it is, so the string
// must outlive the chip. apply_config stays null, and a test that needs it sets it.
void fake_init(fake_chip *f, const char *label, int base, u16 ngpio)
{
	f->gc.label = label;
	f->gc.base = base;
	f->gc.ngpio = ngpio;
	f->gc.get = fc_get;
	f->gc.set = fc_set;
	f->gc.direction_input = fc_dir_in;
	f->gc.direction_output = fc_dir_out;
	f->gc.read_direction = fc_read_dir;
}

// The base of the other fixtures here. Googletest runs SetUpTestSuite once for each suite, the
// derived ones included, so the setup that may happen once a program sits behind a static flag.
struct Gpio : ::testing::Test {
	static void SetUpTestSuite()
	{
		static bool done;
		if (!done) {
			maple_tree_boot_init();
			ASSERT_EQ(early_irq_init(), 0);
			done = true;
		}
		// This runs for each suite as well and relies on the flag inside the function. It comes
		// after the maple tree and interrupt descriptor setup, and a failed assertion above
		// returns before it.
		gpio_test_world_start();
	}
};

/* ---- registration ---- */

TEST_F(Gpio, DynamicBasesFollowEachOtherAndOverlapsAreRefused)
{
	printk_capture cap;
	fake_chip a, b, s, clash;
	fake_init(&a, "a", -1, 24);
	fake_init(&b, "b", -1, 8);
	fake_init(&s, "static", 0, 16);
	// 520..527 lies inside the 512..535 that the first chip gets, so this fixed base has to
	// collide.
	fake_init(&clash, "clash", 520, 8);
	ASSERT_EQ(gpiochip_add_data(&a.gc, &a), 0);
	ASSERT_EQ(gpiochip_add_data(&b.gc, &b), 0);
	// The first dynamic base is 512 and 24 lines follow, so the next chip starts at 512 + 24 =
	// 536. A dynamic chip left registered by an earlier test would shift these numbers.
	EXPECT_EQ(a.gc.base, 512);
	EXPECT_EQ(b.gc.base, 536);
	ASSERT_EQ(gpiochip_add_data(&s.gc, &s), 0);
	EXPECT_NE(cap.text().find("Static allocation of GPIO base is deprecated"),
		  std::string::npos);
	EXPECT_EQ(gpio_number_to_line(3), &s.gc.gpiodev->descs[3]);
	EXPECT_EQ(gpio_number_to_line(520), &a.gc.gpiodev->descs[8]);
	// The second chip covers 536..543, so 544 is the first number past it.
	EXPECT_EQ(gpio_number_to_line(544), nullptr);
	EXPECT_EQ(gpiochip_add_data(&clash.gc, &clash), -EBUSY);
	EXPECT_NE(cap.text().find("(clash): GPIO integer space overlap, cannot add chip"),
		  std::string::npos);
	EXPECT_NE(cap.text().find("gpiochip_add_data_with_key: GPIOs 520..527 (clash) failed to "
				  "register, -16"),
		  std::string::npos);
	EXPECT_EQ(clash.gc.gpiodev, nullptr) << "nothing is left of it";
	EXPECT_EQ(gpio_number_to_line(520), &a.gc.gpiodev->descs[8]);
	EXPECT_EQ(gpiochip_get_data(&b.gc), &b);
	remove_chip(&s.gc);
	remove_chip(&b.gc);
	remove_chip(&a.gc);
	EXPECT_EQ(gpio_number_to_line(520), nullptr);
}

// One node for each case of the line-count test. The returned blob is what test_tree is built
// from.
void *chips_blob(blob &bl)
{
	bl.begin("").cells("#address-cells", {1}).cells("#size-cells", {1});
	bl.begin("wide").cells("ngpios", {600}).end();
	// Ten one-letter names take 20 bytes: 19 are written in the literal and the last is its own
	// terminating zero, which the property needs to end its tenth name.
	bl.begin("short-names").raw("gpio-line-names", "a\0b\0c\0d\0e\0f\0g\0h\0i\0j", 20).end();
	std::string names;
	// Builds n0 to n29, each with its own zero byte. The byte is added as a one-character
	// std::string because appending "\0" as a C string would add nothing.
	for (int i = 0; i < 30; i++)
		names += "n" + std::to_string(i) + std::string(1, '\0');
	bl.begin("names").raw("gpio-line-names", names.data(), int(names.size())).end();
	bl.begin("reserved").cells("gpio-reserved-ranges", {2, 3, 6, 4}).end();
	bl.end();
	return bl.finish();
}

TEST_F(Gpio, LineCountsNamesAndReservedRanges)
{
	blob bl;
	test_tree t(chips_blob(bl));
	printk_capture cap;

	fake_chip none;
	fake_init(&none, "none", -1, 0);
	EXPECT_EQ(gpiochip_add_data(&none.gc, &none), -EINVAL) << "no node, no ngpios";
	EXPECT_EQ(none.gc.gpiodev, nullptr);

	fake_chip wide;
	// A count of 0 makes the core take it from the node's ngpios, and the chip's own field is
	// filled in with 600.
	fake_init(&wide, "wide", -1, 0);
	wide.gc.fwnode = &t.path("/wide")->fwnode;
	ASSERT_EQ(gpiochip_add_data(&wide.gc, &wide), 0);
	EXPECT_EQ(wide.gc.ngpio, 600);
	EXPECT_NE(cap.text().find("line cnt 600 is greater than fast path cnt 512"),
		  std::string::npos);

	fake_chip shortn, named;
	fake_init(&shortn, "short", -1, 20);
	// The chip's names start at entry 10 of the property, which holds just entries 0 to 9, so
	// there is nothing to map. Registration still succeeds and the lines stay unnamed.
	shortn.gc.offset = 10;
	shortn.gc.fwnode = &t.path("/short-names")->fwnode;
	ASSERT_EQ(gpiochip_add_data(&shortn.gc, &shortn), 0);
	EXPECT_NE(cap.text().find("gpio-line-names too short (length 10), cannot map names for the "
				  "gpiochip at offset 10"),
		  std::string::npos);
	EXPECT_EQ(shortn.gc.gpiodev->descs[0].name, nullptr);

	fake_init(&named, "named", -1, 20);
	named.gc.offset = 10;
	named.gc.fwnode = &t.path("/names")->fwnode;
	ASSERT_EQ(gpiochip_add_data(&named.gc, &named), 0);
	EXPECT_STREQ(named.gc.gpiodev->descs[0].name, "n10");
	EXPECT_STREQ(named.gc.gpiodev->descs[19].name, "n29");
	EXPECT_EQ(gpio_line_by_name("n15"), &named.gc.gpiodev->descs[5]);

	/* A chip's own names: a name that exists already is reported and still used. */
	static const char *const own[4] = {"n11", "own1", nullptr, "own3"};
	fake_chip dup;
	fake_init(&dup, "dup", -1, 4);
	dup.gc.names = own;
	ASSERT_EQ(gpiochip_add_data(&dup.gc, &dup), 0);
	EXPECT_NE(cap.text().find("Detected name collision for GPIO name 'n11'"),
		  std::string::npos);
	EXPECT_STREQ(dup.gc.gpiodev->descs[0].name, "n11");
	EXPECT_EQ(dup.gc.gpiodev->descs[2].name, nullptr);

	fake_chip res;
	fake_init(&res, "reserved", -1, 8);
	res.gc.fwnode = &t.path("/reserved")->fwnode;
	ASSERT_EQ(gpiochip_add_data(&res.gc, &res), 0);
	for (unsigned line = 0; line < 8; line++) {
		bool valid = line < 2 || line > 4; /* <6 4> reaches past the end: ignored */
		EXPECT_EQ(gpiochip_line_valid(&res.gc, line), valid) << line;
	}
	gpio_line_handle *h3 = gpiochip_line_handle(&res.gc, 3);
	// A reserved line still has a handle, but the request is refused, and the refusal must not
	// leave the requested bit behind.
	EXPECT_EQ(gpiod_request(h3, "x"), -EINVAL);
	EXPECT_FALSE(gpio_line_test(h3, GPIO_LINE_REQUESTED));
	// Offsets run from 0 to 7 here, and the first one past the end gives an error pointer, not
	// null.
	EXPECT_EQ(ptr_error(gpiochip_line_handle(&res.gc, 8)), -EINVAL);

	// The chips live on this stack frame and some point at nodes of the tree, so they are removed
	// before either goes out of scope.
	for (fake_chip *f : {&wide, &shortn, &named, &dup, &res})
		remove_chip(&f->gc);
}

/* ---- values ---- */

struct Lines : Gpio {
	// A fresh chip of 8 lines for each test, registered in SetUp with a dynamic base.
	fake_chip chip;
	void SetUp() override
	{
		fake_init(&chip, "lines", -1, 8);
		ASSERT_EQ(gpiochip_add_data(&chip.gc, &chip), 0);
	}
	void TearDown() override
	{
		// A test may remove the chip itself; it then sets gpiodev to null so that the chip is not
		// removed a second time here.
		if (chip.gc.gpiodev)
			remove_chip(&chip.gc);
	}
	// Requests the line and then sets the wanted flag bits directly in the handle, standing in for
	// a lookup that would set them. EXPECT is used because ASSERT cannot return from a function
	// with a result. The caller gives the line back with put_line.
	gpio_line_handle *claim(unsigned line, unsigned long bits)
	{
		gpio_line_handle *h = gpiochip_line_handle(&chip.gc, line);
		EXPECT_EQ(gpiod_request(h, "test"), 0);
		for (unsigned b = 0; b < 32; b++)
			if (bits & (1ul << b))
				set_bit(b, &h->flags);
		return h;
	}
};

TEST_F(Lines, LogicalAndPhysicalValues)
{
	struct value_case {
		const char *what;
		unsigned long bits; /* flag bits set on the line */
		bool raw;
		int value;
		u32 level, out; /* the chip afterwards, line 0 */
		// This can differ from the chip's own direction: a floating open-drain line still reports
		// 0, though the fake's out bit is clear, while a floating open-source line reports 1.
		int direction;  /* gpiod_get_direction afterwards */
	};
	const unsigned long AL = 1ul << GPIO_LINE_ACTIVE_LOW, OD = 1ul << GPIO_LINE_OPEN_DRAIN,
			    OS = 1ul << GPIO_LINE_OPEN_SOURCE;
	const value_case cases[] = {
	    {"push-pull 1", 0, false, 1, 1, 1, 0},
	    {"active low 1 drives 0", AL, false, 1, 0, 1, 0},
	    {"active low, raw 1 drives 1", AL, true, 1, 1, 1, 0},
	    {"open drain 1 floats, still an output", OD, false, 1, 0, 0, 0},
	    {"open drain 0 drives 0", OD, false, 0, 0, 1, 0},
	    {"open source 1 drives 1", OS, false, 1, 1, 1, 0},
	    {"open source 0 floats", OS, false, 0, 0, 0, 1},
	};
	for (const value_case &c : cases) {
		SCOPED_TRACE(c.what);
		chip.level = chip.out = 0;
		gpio_line_handle *h = claim(0, c.bits);
		// Every row starts as an output driven to physical 0. A row that floats the line must
		// therefore clear the out bit itself, as open drain with 1 does: out goes from 1 to 0 and
		// level stays 0.
		ASSERT_EQ(gpiod_direction_output_raw(h, 0), 0);
		int ret = c.raw ? gpiod_set_raw_value(h, c.value) : gpiod_set_value(h, c.value);
		EXPECT_EQ(ret, 0);
		EXPECT_EQ(chip.level & 1, c.level);
		EXPECT_EQ(chip.out & 1, c.out);
		EXPECT_EQ(gpiod_get_direction(h), c.direction);
		put_line(h);
	}
	/* Reading: active low inverts, raw does not. */
	gpio_line_handle *h = claim(1, AL);
	ASSERT_EQ(gpiod_direction_input(h), 0);
	chip.level = 1u << 1;
	EXPECT_EQ(gpiod_get_value(h), 0);
	EXPECT_EQ(gpiod_get_raw_value(h), 1);
	/* An input refuses values and the chip is not called. */
	unsigned sets = chip.sets;
	EXPECT_EQ(gpiod_set_value(h, 1), -EPERM);
	EXPECT_EQ(chip.sets, sets);
	put_line(h);
}

TEST_F(Lines, ClaimsReleasesAndMissingHandles)
{
	printk_capture cap;
	gpio_line_handle *h = gpiochip_line_handle(&chip.gc, 2);
	ASSERT_EQ(gpiod_request(h, "first"), 0);
	// The refused claim must also leave the first owner's label in place, which is read back
	// below.
	EXPECT_EQ(gpiod_request(h, "second"), -EBUSY);
	char label[32];
	ASSERT_TRUE(gpiod_label_copy(h, label, sizeof(label)));
	EXPECT_STREQ(label, "first");

	/* A release keeps the output and interrupt bits, clears the rest, forgets debounce. */
	ASSERT_EQ(gpiod_direction_output(h, 1), 0);
	for (unsigned b : {GPIO_LINE_ACTIVE_LOW, GPIO_LINE_OPEN_DRAIN, GPIO_LINE_PULL_UP,
			   GPIO_LINE_EDGE_RISING, GPIO_LINE_USED_AS_IRQ, GPIO_LINE_TRANSITORY})
		set_bit(b, &h->flags);
	h->debounce_period_us = 10;
	put_line(h);
	// The comparison is exact, so the requested bit must be gone too, along with active low, open
	// drain, pull-up and the rising edge.
	EXPECT_EQ(h->flags, 1ul << GPIO_LINE_IS_OUT | 1ul << GPIO_LINE_USED_AS_IRQ |
				1ul << GPIO_LINE_TRANSITORY);
	EXPECT_EQ(h->debounce_period_us, 0u);
	// This bit was set by hand with no interrupt behind it and outlives the release, so the test
	// takes it back before the chip is removed.
	clear_bit(GPIO_LINE_USED_AS_IRQ, &h->flags);

	/* No handle: nothing and 0; an error value: reported and returned. */
	EXPECT_EQ(gpiod_set_value(nullptr, 1), 0);
	EXPECT_EQ(gpiod_get_value(nullptr), 0);
	EXPECT_EQ(gpiod_direction_output(nullptr, 1), 0);
	// Unlike the value calls, these two have no harmless answer for a missing handle: 0 would mean
	// an output, and an interrupt number is expected to be above 0.
	EXPECT_EQ(gpiod_get_direction(nullptr), -EINVAL);
	EXPECT_EQ(gpiod_to_irq(nullptr), -EINVAL);
	gpio_line_handle *bad = error_ptr<gpio_line_handle>(-ENODEV);
	EXPECT_EQ(gpiod_set_value(bad, 1), -ENODEV);
	EXPECT_NE(cap.text().find("gpiod_set_value: invalid GPIO (errorpointer: -ENODEV)"),
		  std::string::npos);
	// The error inside the pointer is not passed on here: -ENODEV goes in and -EINVAL comes out,
	// unlike in gpiod_set_value.
	EXPECT_EQ(gpiod_get_direction(bad), -EINVAL);
	EXPECT_EQ(gpiod_to_irq(bad), -EINVAL);
	put_line(nullptr);
}

TEST_F(Lines, ConfigurationReachesTheChip)
{
	chip.gc.apply_config = fc_config;
	gpio_line_handle *h = claim(6, 0);
	chip.config_result = 0;
	EXPECT_EQ(gpiod_set_debounce_period(h, 1500), 0);
	EXPECT_EQ(chip.last_config, u32(gpio_pin_config_pack(GPIO_PIN_DEBOUNCE, 1500)));
	EXPECT_EQ(h->debounce_period_us, 1500u) << "a debounce the chip took is kept";
	// The refusal goes back to the caller, and the period of 1500 from the earlier call must
	// survive it.
	chip.config_result = -ENOTSUPP;
	EXPECT_EQ(gpiod_set_debounce_period(h, 10), -ENOTSUPP);
	EXPECT_EQ(h->debounce_period_us, 1500u);
	EXPECT_EQ(gpiod_set_transitory(h, true), 0) << "a chip without persistence is no error";
	// The argument is turned round: transitory true asks the chip for persistence 0. The fake
	// recorded it although it answered -ENOTSUPP.
	EXPECT_EQ(chip.last_config, u32(gpio_pin_config_pack(GPIO_PIN_PERSIST, 0)));
	EXPECT_TRUE(gpio_line_test(h, GPIO_LINE_TRANSITORY));
	// Just the missing feature is forgiven for this setting; a real failure such as -EIO reaches
	// the caller.
	chip.config_result = -EIO;
	EXPECT_EQ(gpiod_set_transitory(h, false), -EIO);
	put_line(h);
	chip.gc.apply_config = nullptr;
}

TEST_F(Lines, ARemovedChipAnswersNoDevice)
{
	gpio_line_handle *h = gpiochip_line_handle(&chip.gc, 4);
	ASSERT_EQ(gpiod_request(h, "held"), 0);
	ASSERT_EQ(gpiod_direction_output(h, 1), 0);
	// The chip goes while its line is still requested, so the handle stays valid to pass but has
	// no chip behind it.
	remove_chip(&chip.gc);
	// Tells TearDown that the chip is gone already.
	chip.gc.gpiodev = nullptr;
	EXPECT_EQ(gpiod_get_value(h), -ENODEV);
	EXPECT_EQ(gpiod_set_value(h, 0), -ENODEV);
	EXPECT_EQ(gpiod_direction_input(h), -ENODEV);
	EXPECT_EQ(gpiod_to_irq(h), -ENODEV);
	/* The put succeeds; the device stays until the test's own reference goes. */
	gpiochip_device *gdev = gpiochip_device_get(h->gdev);
	put_line(h);
	// Dropped last, because put_line runs the waiting label frees after gpiod_put, and the device
	// must still exist while they run.
	gpiochip_device_put(gdev);
}

TEST_F(Lines, SeveralLinesGoInRunsOfOneChip)
{
	fake_chip other;
	fake_init(&other, "other", -1, 4);
	ASSERT_EQ(gpiochip_add_data(&other.gc, &other), 0);
	// Two lines of one chip followed by one of another, so the call has to split the array into a
	// run of two and a run of one. Bit i of the values belongs to entry i, not to the line number.
	gpio_line_handle *hs[3] = {claim(0, 0), claim(5, 1ul << GPIO_LINE_ACTIVE_LOW),
				   gpiochip_line_handle(&other.gc, 2)};
	ASSERT_EQ(gpiod_request(hs[2], "other"), 0);
	for (gpio_line_handle *h : hs)
		ASSERT_EQ(gpiod_direction_output_raw(h, 0), 0);
	unsigned long values = 0x7;
	ASSERT_EQ(gpiod_write_lines(false, true, 3, hs, &values), 0);
	EXPECT_EQ(chip.level, 1u) << "line 5 is active low";
	EXPECT_EQ(other.level, 1u << 2);
	values = 0;
	ASSERT_EQ(gpiod_read_lines(false, true, 3, hs, &values), 0);
	EXPECT_EQ(values, 0x7ul);
	ASSERT_EQ(gpiod_direction_input(hs[0]), 0);
	// A single input among the lines is enough for the whole call to report -EPERM.
	EXPECT_EQ(gpiod_write_lines(false, true, 3, hs, &values), -EPERM);
	for (gpio_line_handle *h : hs)
		put_line(h);
	remove_chip(&other.gc);
}

/* ---- lookups and hogs ---- */

void *lookup_blob(blob &bl)
{
	bl.begin("").cells("#address-cells", {1}).cells("#size-cells", {1});
	bl.begin("ctl").str("compatible", "test,gpio").raw("gpio-controller", nullptr, 0);
	bl.cells("#gpio-cells", {2}).cells("phandle", {1});
	bl.begin("hog-high").raw("gpio-hog", nullptr, 0).cells("gpios", {6, 0, 7, 0});
	bl.raw("output-high", nullptr, 0).str("line-name", "hogged").end();
	bl.begin("hog-none").raw("gpio-hog", nullptr, 0).cells("gpios", {5, 0}).end();
	bl.end();
	// A controller node for which no chip is ever registered; a reference to its phandle 2 finds
	// the node but no lines.
	bl.begin("absent").raw("gpio-controller", nullptr, 0).cells("#gpio-cells", {2});
	bl.cells("phandle", {2}).end();
	// The two spellings point at different lines, 1 and 2, so the offset found tells which
	// property was used.
	bl.begin("both").cells("reset-gpios", {1, 1, 0}).cells("reset-gpio", {1, 2, 0}).end();
	bl.begin("only-gpio").cells("reset-gpio", {1, 3, 0}).end();
	bl.begin("waits").cells("reset-gpios", {2, 0, 0}).end();
	bl.begin("flags").cells("line-gpios", {1, 0, 6, 1, 1, 2, 1, 2, 1}).end();
	bl.begin("spi").str("compatible", "fsl,spi").cells("#address-cells", {1});
	// The flags contradict the child nodes on purpose: entry 1 says active high although dev@1
	// lacks spi-cs-high, and entry 2 says active low although dev@2 has it.
	bl.cells("#size-cells", {0}).cells("cs-gpios", {1, 0, 0, 1, 1, 0, 1, 2, 1});
	bl.cells("gpios", {1, 0, 0, 1, 1, 0, 1, 2, 0});
	bl.begin("dev@1").cells("reg", {1}).end();
	bl.begin("dev@2").cells("reg", {2}).raw("spi-cs-high", nullptr, 0).end();
	bl.end();
	bl.end();
	return bl.finish();
}

// One registered chip on /ctl and at most one consumer device at a time. SetUp builds the tree
// before the chip that points into it, and TearDown undoes this in reverse: consumer, chip, tree.
struct Lookups : Gpio {
	blob bl;
	test_tree *t = nullptr;
	fake_chip chip;
	faux_device *consumer = nullptr;
	void SetUp() override
	{
		t = new test_tree(lookup_blob(bl));
		fake_init(&chip, "ctl", -1, 8);
		chip.gc.fwnode = &t->path("/ctl")->fwnode;
		ASSERT_EQ(gpiochip_add_data(&chip.gc, &chip), 0);
	}
	void TearDown() override
	{
		if (consumer)
			faux_device_destroy(consumer);
		remove_chip(&chip.gc);
		delete t;
	}
	/* A device on the node. */
	device *consumer_on(const char *path)
	{
		// The previous consumer is destroyed first, so a device pointer from an earlier call is
		// dead after this one. The name is the same every time, which the lookup table test relies
		// on.
		if (consumer)
			faux_device_destroy(consumer);
		consumer = faux_device_create("gpio-consumer", nullptr, nullptr);
		EXPECT_NE(consumer, nullptr);
		consumer->dev.fwnode = &t->path(path)->fwnode;
		return &consumer->dev;
	}
	unsigned offset_of(gpio_line_handle *h) { return gpio_line_offset(h); }
};

TEST_F(Lookups, GpiosComesBeforeGpioAndMissingLinesAreOptional)
{
	gpio_line_handle *h = gpiod_get(consumer_on("/both"), "reset", GPIOD_OUT_HIGH);
	ASSERT_FALSE(is_error_or_null(h)) << ptr_error(h);
	EXPECT_EQ(offset_of(h), 1u);
	EXPECT_EQ(chip.level & 2, 2u) << "configured as an output high";
	char label[32];
	ASSERT_TRUE(gpiod_label_copy(h, label, sizeof(label)));
	EXPECT_STREQ(label, "reset");
	put_line(h);

	h = gpiod_get(consumer_on("/only-gpio"), "reset", GPIOD_IN);
	ASSERT_FALSE(is_error_or_null(h));
	EXPECT_EQ(offset_of(h), 3u);
	put_line(h);

	EXPECT_EQ(gpiod_get_optional(consumer_on("/only-gpio"), "enable", GPIOD_IN), nullptr);
	// A missing optional line gives null, and null can be passed straight to the value call, which
	// does nothing and answers 0.
	EXPECT_EQ(gpiod_set_value(gpiod_get_optional(&consumer->dev, "enable", GPIOD_IN), 1), 0);
	EXPECT_EQ(ptr_error(gpiod_get(&consumer->dev, "enable", GPIOD_IN)), -ENOENT);
	// The property exists and its controller has no chip yet, so the answer is to try again later
	// and not -ENOENT.
	EXPECT_EQ(ptr_error(gpiod_get(consumer_on("/waits"), "reset", GPIOD_IN)), -EPROBE_DEFER);
}

TEST_F(Lookups, FlagCellsAndTheChipSelectRule)
{
	device *dev = consumer_on("/flags");
	struct flag_case {
		unsigned idx, offset, bit;
	};
	const flag_case cases[] = {
	    {0, 0, GPIO_LINE_OPEN_DRAIN},
	    {1, 1, GPIO_LINE_OPEN_SOURCE},
	    {2, 2, GPIO_LINE_ACTIVE_LOW},
	};
	for (const flag_case &c : cases) {
		// GPIOD_ASIS leaves direction and value alone, so the test sees what the flag cells alone
		// did to the line.
		gpio_line_handle *h = gpiod_line_get(dev, "line", c.idx, GPIOD_ASIS);
		ASSERT_FALSE(is_error_or_null(h)) << c.idx;
		EXPECT_EQ(offset_of(h), c.offset);
		EXPECT_TRUE(gpio_line_test(h, c.bit)) << c.idx;
		put_line(h);
	}
	printk_capture cap;
	dev = consumer_on("/spi");
	// Index 1 is matched with the child whose reg is 1, and that child's spi-cs-high, present or
	// not, overrules the flag cell.
	gpio_line_handle *h1 = gpiod_line_get(dev, "cs", 1, GPIOD_ASIS);
	ASSERT_FALSE(is_error_or_null(h1));
	EXPECT_TRUE(gpiod_is_active_low(h1)) << "no spi-cs-high: active low enforced";
	EXPECT_NE(cap.text().find("dev@1 enforce active low on GPIO handle"), std::string::npos);
	gpio_line_handle *h2 = gpiod_line_get(dev, "cs", 2, GPIOD_ASIS);
	ASSERT_FALSE(is_error_or_null(h2));
	EXPECT_FALSE(gpiod_is_active_low(h2));
	EXPECT_NE(cap.text().find("dev@2 GPIO handle specifies active low - ignored"),
		  std::string::npos);
	put_line(h1);
	put_line(h2);
	EXPECT_EQ(gpiod_line_count(dev, "cs"), 3) << "the legacy \"gpios\" of an fsl,spi node";
	EXPECT_EQ(gpiod_line_count(consumer_on("/flags"), "line"), 3);
	// A property that does not exist is an error and not a count of 0.
	EXPECT_EQ(gpiod_line_count(&consumer->dev, "none"), -ENOENT);
}

TEST_F(Lookups, HogsAndTables)
{
	gpio_line_handle *h6 = gpiochip_line_handle(&chip.gc, 6);
	gpio_line_handle *h7 = gpiochip_line_handle(&chip.gc, 7);
	EXPECT_TRUE(gpio_line_test(h6, GPIO_LINE_IS_HOGGED) &&
		    gpio_line_test(h7, GPIO_LINE_IS_HOGGED));
	// 0xc0 is bits 6 and 7. The hogs were applied while SetUp registered the chip, so nothing is
	// requested here.
	EXPECT_EQ(chip.level & 0xc0, 0xc0u) << "output-high";
	char label[32];
	ASSERT_TRUE(gpiod_label_copy(h6, label, sizeof(label)));
	EXPECT_STREQ(label, "hogged");
	EXPECT_FALSE(gpio_line_test(gpiochip_line_handle(&chip.gc, 5), GPIO_LINE_REQUESTED))
	    << "no state: skipped";
	// A hog owns its line like any other claim.
	EXPECT_EQ(gpiod_request(h6, "consumer"), -EBUSY);

	printk_capture cap;
	// Room for three entries of which two are filled; the third stays all zero from calloc and
	// ends the table.
	auto *table = static_cast<gpio_lookup_table *>(
	    calloc(1, sizeof(gpio_lookup_table) + 3 * sizeof(gpio_lookup_entry)));
	// Must equal the name consumer_on gives its device, since the table is matched by it.
	table->dev_id = "gpio-consumer";
	table->table[0] = {"ctl", 40, "big", 0, 0};
	table->table[1] = {"ctl", 4, "small", 0, GPIO_LOOKUP_ACTIVE_LOW};
	gpiod_add_lookup_table(table);
	// This node has no property for "big" or "small", so both searches fall through to the table.
	device *dev = consumer_on("/only-gpio");
	EXPECT_EQ(ptr_error(gpiod_get(dev, "big", GPIOD_IN)), -EINVAL);
	EXPECT_NE(cap.text().find("requested GPIO 0 (40) is out of range [0..7] for chip ctl"),
		  std::string::npos);
	gpio_line_handle *h = gpiod_get(dev, "small", GPIOD_IN);
	ASSERT_FALSE(is_error_or_null(h));
	EXPECT_EQ(offset_of(h), 4u);
	EXPECT_TRUE(gpiod_is_active_low(h));
	put_line(h);
	// The core keeps the table itself, so it is taken off before the memory is freed.
	gpiod_remove_lookup_table(table);
	free(table);
}

/* ---- interrupts ---- */

u32 fake_masked;
void fi_mask(irq_data *d)
{
	fake_masked |= 1u << d->hwirq;
}
void fi_unmask(irq_data *d)
{
	fake_masked &= ~(1u << d->hwirq);
}

int handled;
irqreturn_t count_handler(int, void *)
{
	handled++;
	return IRQ_HANDLED;
}

// The irq_chip has no immutable flag, so the core writes its hooks into this very structure. SetUp
// stops short of registering the chip, because a test may first add to its interrupt part.
struct Interrupts : Gpio {
	irq_chip mutable_chip = {};
	fake_chip chip;
	void SetUp() override
	{
		mutable_chip.name = "fake";
		mutable_chip.irq_mask = fi_mask;
		mutable_chip.irq_unmask = fi_unmask;
		fake_init(&chip, "irqs", -1, 8);
		chip.gc.irq.chip = &mutable_chip;
		chip.gc.irq.handler = handle_simple_irq;
	}
	void TearDown() override
	{
		if (chip.gc.gpiodev)
			remove_chip(&chip.gc);
	}
};

TEST_F(Interrupts, LinesInterruptOnlyAsInputs)
{
	printk_capture cap;
	ASSERT_EQ(gpiochip_add_data(&chip.gc, &chip), 0);
	EXPECT_NE(cap.text().find("(irqs): not an immutable chip, please consider fixing it!"),
		  std::string::npos);
	EXPECT_EQ(mutable_chip.irq_request_resources, gpiochip_irq_reserve_hook);
	gpio_line_handle *h = gpiochip_line_handle(&chip.gc, 3);
	ASSERT_EQ(gpiod_request(h, "line"), 0);
	ASSERT_EQ(gpiod_direction_output(h, 0), 0);
	// The number can be had while the line is an output; the direction is checked later, when the
	// interrupt is requested and the reserve hook runs.
	int irq = gpiod_to_irq(h);
	ASSERT_GT(irq, 0);
	EXPECT_EQ(request_irq(unsigned(irq), count_handler, 0, "t", &chip), -EIO);
	EXPECT_NE(
	    cap.text().find("(irqs): gpiochip_lock_as_irq: tried to flag a GPIO set as output "
			    "for IRQ"),
	    std::string::npos);
	ASSERT_EQ(gpiod_direction_input(h), 0);
	ASSERT_EQ(request_irq(unsigned(irq), count_handler, 0, "t", &chip), 0);
	EXPECT_TRUE(gpio_line_test(h, GPIO_LINE_USED_AS_IRQ));
	// The block works both ways: while the interrupt is in use the line cannot become an output.
	// Freeing the interrupt lifts this, as the last call shows.
	EXPECT_EQ(gpiod_direction_output(h, 1), -EIO);
	char label[32];
	ASSERT_TRUE(gpiod_label_copy(h, label, sizeof(label)));
	EXPECT_STREQ(label, "line");
	(void)free_irq(unsigned(irq), &chip);
	EXPECT_FALSE(gpio_line_test(h, GPIO_LINE_USED_AS_IRQ));
	EXPECT_EQ(gpiod_direction_output(h, 1), 0);
	put_line(h);
}

TEST_F(Interrupts, ASharedMutableChipIsHookedOnce)
{
	printk_capture cap;
	ASSERT_EQ(gpiochip_add_data(&chip.gc, &chip), 0);
	fake_chip second;
	fake_init(&second, "second", -1, 4);
	// The first chip's registration has already put hooks into this structure, which is how the
	// second one notices the sharing. It is reported, and registration still succeeds.
	second.gc.irq.chip = &mutable_chip;
	second.gc.irq.handler = handle_simple_irq;
	ASSERT_EQ(gpiochip_add_data(&second.gc, &second), 0);
	EXPECT_NE(cap.text().find("(second): detected irqchip that is shared with multiple "
				  "gpiochips: please fix the driver."),
		  std::string::npos);
	remove_chip(&second.gc);
}

void all_but_line_1(gpio_chip *, unsigned long *valid, unsigned)
{
	clear_bit(1, valid);
}

TEST_F(Interrupts, ValidLinesAndRemovalWithAHandlerInstalled)
{
	chip.gc.irq.fill_valid_mask = all_but_line_1;
	ASSERT_EQ(gpiochip_add_data(&chip.gc, &chip), 0);
	EXPECT_EQ(gpiod_to_irq(gpiochip_line_handle(&chip.gc, 1)), -ENXIO);
	int irq = gpiod_to_irq(gpiochip_line_handle(&chip.gc, 2));
	ASSERT_GT(irq, 0);
	ASSERT_EQ(request_irq(unsigned(irq), count_handler, 0, "left", &chip), 0);
	// The line was never requested as a GPIO; using its interrupt marks it all the same.
	EXPECT_TRUE(gpio_line_test(gpiochip_line_handle(&chip.gc, 2), GPIO_LINE_USED_AS_IRQ));
	// The handler is still installed here, so removal itself has to free it.
	remove_chip(&chip.gc);
	chip.gc.gpiodev = nullptr;
	// The descriptor may be gone altogether or remain without an action; either counts as freed.
	EXPECT_EQ(irq_desc_lookup(unsigned(irq)) ? irq_desc_lookup(unsigned(irq))->action : nullptr,
		  nullptr)
	    << "the handler was freed with the chip";
	EXPECT_EQ(mutable_chip.irq_request_resources, nullptr) << "the hooks are taken back";
}

TEST_F(Interrupts, ADomainNotReadyDefers)
{
	// Never registered, so it has an irq_chip but no domain yet, and it needs no removal.
	fake_chip early;
	fake_init(&early, "early", -1, 2);
	early.gc.irq.chip = &mutable_chip;
	early.gc.to_irq = nullptr;
	/* Before registration sets the domain up, a chip's interrupt part defers. */
	EXPECT_EQ(gpiochip_line_to_irq(&early.gc, 0), -EPROBE_DEFER);
}

} // namespace
