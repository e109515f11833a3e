/*
 * The input core over fake devices and a recording handler: what reaches
 * handlers packet by packet (reports, repeats, fuzz, slots, filters,
 * grabs, inhibit, unregistration); the joystick nodes opened through
 * their device numbers; the force-feedback core and the memoryless layer
 * with the tick counter advanced by hand.
 */
#include "../../lib/test_errno.h"
#include "input_test_events.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norva/cdev.h>
#include <norva/device.h>
#include <norva/file.h>
#include <norva/err.h>
#include <norva/fs.h>
#include <norva/gpio_keys.h>
#include <norva/interrupt.h>
#include <norva/irq.h>
#include <norva/irqdomain.h>
#include <norva/maple_tree.h>
#include <norva/of.h>
#include <norva/platform_device.h>
#include <norva/sysfs.h>
#include <norva/input.h>
#include <norva/ioctl.h>
#include <norva/jiffies.h>
#include <norva/timekeeping.h>
#include <norva/timer.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

#include "../../lib/char_node_file.h"
#include "../../lib/printk_capture.h"
#include "../../lib/sysfs_ready.h"
#include "input_internal.h"

// Entry points of the three node handlers, called once by SetUpTestSuite. The tests then open
// their nodes by minor: 0 for the first joystick, 32 for the first mouse, 63 for the mouse mixer
// and 64 for the first event node.
extern "C" int joydev_init(void);
extern "C" int evdev_init(void);
extern "C" int mousedev_init(void);

namespace
{

using namespace input_test;

/* The recording handler: connects to every device and keeps each packet it is passed. */
input_handle *recorder_handle;

/* Both test handlers: an opened handle per device, the last one kept for the tests. */
int open_handle(input_handler *handler, input_dev *dev, const input_match_entry *)
{
	// private_data holds the address of the variable that keeps the handle, so one connect
	// function serves both handlers. With several devices connected, the newest handle wins.
	input_handle *h = open_test_handle(handler, dev);
	*static_cast<input_handle **>(handler->private_data) = h;
	return 0;
}

// Disconnect callback, the counterpart of open_handle. The handle must stay allocated until it is
// both closed and unregistered, so the delete comes last.
void close_handle(input_handle *h)
{
	input_close_device(h);
	input_unregister_handle(h);
	auto **kept = static_cast<input_handle **>(h->handler->private_data);
	// The kept pointer may already name a newer device's handle. It is cleared only when it is
	// this one, or the tests would lose a live handle.
	if (*kept == h)
		*kept = nullptr;
	delete h;
}

// Bit 0 of evbit is EV_SYN, which even a bare device carries (BitmapTextsAndAliases reads its
// evbit as "1"), so the first entry matches any such device. The empty entry ends the table.
input_match_entry every_device[] = {{.flags = INPUT_MATCH_EVBIT, .evbit = {1}}, {}};

// It takes whole batches through events, not single calls through event, so packet boundaries can
// be compared. A non-null node.next is used throughout as the sign that the handler is registered.
input_handler recorder = {
    .private_data = &recorder_handle,
    .event = nullptr,
    .events = record_events,
    .filter = nullptr,
    .match = nullptr,
    .connect = open_handle,
    .disconnect = close_handle,
    .start = nullptr,
    .passive_observer = false,
    .legacy_minors = false,
    .minor = 0,
    .name = "recorder",
    .id_table = every_device,
    .handles = {},
    .node = {},
};

/* A filter that swallows key 30 (press and repeat alike). */
input_handle *filter_handle;
// Returning true removes the event from what later handlers see. The value is not looked at, so
// press, repeat and release of the key are all swallowed.
bool swallow_a(input_handle *, unsigned type, unsigned code, int)
{
	return type == EV_KEY && code == KEY_A;
}
// It has a filter and no event callback, so it changes the stream without recording anything. The
// grab test also borrows it, unregistered, as the handler of a second handle.
input_handler swallower = {
    .private_data = &filter_handle,
    .event = nullptr,
    .events = nullptr,
    .filter = swallow_a,
    .match = nullptr,
    .connect = open_handle,
    .disconnect = close_handle,
    .start = nullptr,
    .passive_observer = false,
    .legacy_minors = false,
    .minor = 0,
    .name = "swallower",
    .id_table = every_device,
    .handles = {},
    .node = {},
};

// One tick counts as one millisecond here. The timers run after every tick, not once at the end,
// so a timer that is armed again by its own callback fires again within the same call.
void advance_ms(unsigned long ms)
{
	for (unsigned long i = 0; i < ms; ++i) {
		jiffies = jiffies + 1;
		timer_softirq_action();
	}
}

// Base fixture: the kernel layers are started once and stay up, while the device and the two
// handlers belong to a single test and are taken down after it.
struct InputTest : ::testing::Test {
	static void SetUpTestSuite()
	{
		// The derived fixtures inherit this function, so it runs once for each of their suites,
		// but the layers below may be started only once in the process.
		static bool started;
		if (started)
			return;
		started = true;
		// Lower layers come first: the device, bus and class cores before input_class is
		// registered, and the character device table before the region of INPUT_MAJOR is claimed.
		// The node handlers build on both and start last.
		bit_waitqueues_init();
		workqueue_start_early();
		timekeeping_init();
		sysfs_ready();
		ASSERT_EQ(devices_init(), 0);
		ASSERT_EQ(buses_init(), 0);
		ASSERT_EQ(classes_init(), 0);
		chrdev_boot_init();
		ASSERT_EQ(class_register(&input_class), 0);
		ASSERT_EQ(register_chrdev_region(dev_make(INPUT_MAJOR, 0), INPUT_MINORS, "input"),
			  0);
		{
			printk_capture quiet; /* no misc class here: psaux only warns */
			ASSERT_EQ(mousedev_init(), 0);
		}
		ASSERT_EQ(joydev_init(), 0);
		ASSERT_EQ(evdev_init(), 0);
	}
	// The device under test. While it is non-null TearDown unregisters it, so a test that
	// unregisters the device itself must set this back to null.
	input_dev *dev = nullptr;
	void SetUp() override { packets.clear(); }
	// The device goes first, while the handlers are still registered, so their disconnect
	// callbacks run and free the handles. The handlers follow.
	void TearDown() override
	{
		if (dev)
			input_unregister_device(dev);
		if (recorder.node.next)
			input_unregister_handler(&recorder);
		// Unregistering need not leave the list pointers null. Clearing the node is what makes the
		// node.next checks here and in attach() read "not registered" in the next test.
		recorder.node = {};
		if (swallower.node.next)
			input_unregister_handler(&swallower);
		swallower.node = {};
	}
	/* A keyboard-like device with keys 1-127, registered with the recorder attached. */
	input_dev *keyboard(bool repeat = false)
	{
		// The device is returned unregistered, so a test can still change its repeat times or add
		// a poller before it hands it to attach().
		input_dev *d = input_allocate_device();
		EXPECT_NE(d, nullptr);
		d->name = "fake keys";
		// The range covers KEY_ESC (1) and KEY_A (30). Code 200 lies outside it and serves as a
		// key the device does not have.
		for (unsigned k = 1; k < 128; k++)
			input_set_capability(d, EV_KEY, k);
		if (repeat)
			input_set_capability(d, EV_REP, 0);
		return d;
	}
	// Registers a prepared device and makes sure the recorder is connected to it. If the recorder
	// is still registered from an earlier device in the same test, registering the device is
	// enough to connect it.
	void attach(input_dev *d)
	{
		dev = d;
		EXPECT_EQ(input_register_device(d), 0);
		if (!recorder.node.next)
			ASSERT_EQ(input_register_handler(&recorder), 0);
		// Anything recorded during registration is dropped, so a test compares only what it sends
		// itself.
		packets.clear();
	}
	// Passes events as a driver would. Nothing reaches the recorder until the list contains a
	// report, because the core holds events back until then.
	void send(std::initializer_list<ev> evs)
	{
		for (const ev &e : evs)
			input_event(dev, e.type, e.code, e.value);
	}
};

// The value of a report tells who closed the packet: 0 for one sent by the test, 1 for one the
// core adds itself after a repeat, an inhibit or an unregistration.
constexpr ev report = {EV_SYN, SYN_REPORT, 0};
constexpr ev inserted_report = {EV_SYN, SYN_REPORT, 1};

// Seven sends give three packets: the press, the repeat and the release. The lone report, the
// second press and the unknown key leave nothing to deliver.
TEST_F(InputTest, PacketsEndAtReportsAndStateFiltersKeys)
{
	attach(keyboard());
	send({{EV_KEY, KEY_A, 1}});
	EXPECT_TRUE(packets.empty()) << "nothing before a report";
	send({report});
	send({report});                     /* a lone report: dropped at the flush */
	send({{EV_KEY, KEY_A, 1}, report}); /* already held: ignored, so the packet is empty */
	send({{EV_KEY, KEY_A, 2}, report}); /* a repeat passes without changing state */
	send({{EV_KEY, KEY_A, 0}, report});
	send({{EV_KEY, 200, 1}, report}); /* not a capability */
	std::vector<packet> want = {{{EV_KEY, KEY_A, 1}, report},
				    {{EV_KEY, KEY_A, 2}, report},
				    {{EV_KEY, KEY_A, 0}, report}};
	EXPECT_EQ(packets, want);
}

// Fuzz is 8, so the limits are 4, 8 and 16 away from the last value kept. The test walks through
// each zone once.
TEST_F(InputTest, FuzzIgnoresHalfAndDampsWithin)
{
	input_dev *d = input_allocate_device();
	d->name = "fuzzy";
	input_set_abs_params(d, ABS_X, 0, 1000, 8, 0);
	attach(d);
	struct {
		int value, expect; /* expect -1: dropped */
	} cases[] = {
	    {100, 100}, /* far: as it is */
	    {103, -1},  /* within half the fuzz: ignored */
	    {106, 101}, /* within the fuzz: a quarter of the way */
	    {113, 107}, /* within twice the fuzz: half-way */
	    {200, 200},
	};
	// The order matters, as each case starts from the value the one before left. 106 against 100
	// gives (3 * 100 + 106) / 4 = 101; then 113 against 101 gives (101 + 113) / 2 = 107.
	for (auto &c : cases) {
		packets.clear();
		send({{EV_ABS, ABS_X, c.value}, report});
		if (c.expect < 0)
			EXPECT_TRUE(packets.empty()) << c.value;
		else
			EXPECT_EQ(packets,
				  (std::vector<packet>{{{EV_ABS, ABS_X, c.expect}, report}}))
			    << c.value;
	}
}

TEST_F(InputTest, SlotOutOfRangeIgnoredAndSlotInserted)
{
	input_dev *d = input_allocate_device();
	d->name = "touch";
	input_set_abs_params(d, ABS_MT_POSITION_X, 0, 100, 0, 0);
	ASSERT_EQ(input_mt_init_slots(d, 2, 0), 0);
	attach(d);
	send({{EV_ABS, ABS_MT_SLOT, 1}, {EV_ABS, ABS_MT_POSITION_X, 5}, report});
	// Two slots mean numbers 0 and 1, so 2 is refused and slot 1 stays current. The position still
	// passes, since 9 differs from the 5 stored there.
	send({{EV_ABS, ABS_MT_SLOT, 2}, {EV_ABS, ABS_MT_POSITION_X, 9}, report});
	std::vector<packet> want = {
	    {{EV_ABS, ABS_MT_SLOT, 1}, {EV_ABS, ABS_MT_POSITION_X, 5}, report},
	    /* slot 2 does not exist: the value lands in slot 1, with no slot change */
	    {{EV_ABS, ABS_MT_POSITION_X, 9}, report}};
	EXPECT_EQ(packets, want);
}

// A swallowed key must not come back through the repeat timer, which generates its events inside
// the core and not in the driver.
TEST_F(InputTest, FilterSwallowsPressAndItsRepeat)
{
	input_dev *d = keyboard(true);
	// Registration is spelled out here because attach() would register the recorder before the
	// swallower.
	dev = d;
	ASSERT_EQ(input_register_device(d), 0);
	ASSERT_EQ(input_register_handler(&swallower), 0);
	ASSERT_EQ(input_register_handler(&recorder), 0);
	packets.clear();
	send({{EV_KEY, KEY_A, 1}, {EV_KEY, KEY_ESC, 1}, report});
	advance_ms(400); /* past the delay: only the unswallowed key repeats */
	send({{EV_KEY, KEY_ESC, 0}, report});
	// The least that can arrive is the press, one repeat and the release. The exact number of
	// repeats is left open, since the timer wheel may round the delay up.
	ASSERT_GE(packets.size(), 3u);
	EXPECT_EQ(packets[0], (packet{{EV_KEY, KEY_ESC, 1}, report}));
	// Everything between the first and last packet must be a repeat of KEY_ESC (value 2), closed
	// by the core's own report.
	for (size_t i = 1; i + 1 < packets.size(); i++)
		EXPECT_EQ(packets[i], (packet{{EV_KEY, KEY_ESC, 2}, inserted_report}));
	EXPECT_EQ(packets.back(), (packet{{EV_KEY, KEY_ESC, 0}, report}));
}

TEST_F(InputTest, RepeatDefaultsAndDelayWithoutPeriod)
{
	input_dev *d = keyboard(true);
	attach(d);
	// Neither time was set before registration, so the core filled in both defaults, in
	// milliseconds.
	EXPECT_EQ(d->rep[REP_DELAY], 250);
	EXPECT_EQ(d->rep[REP_PERIOD], 33);
	send({{EV_KEY, KEY_A, 1}, report});
	// One tick short of the delay: the press is still the only packet. The next 9 ticks reach 258,
	// which is 250 plus the 8 the wheel may add.
	advance_ms(249);
	EXPECT_EQ(packets.size(), 1u);
	advance_ms(9); /* the wheel may round a 250-tick timer up by its 8-tick granule */
	EXPECT_EQ(packets.size(), 2u);
	advance_ms(33);
	EXPECT_EQ(packets.size(), 3u) << "then every 33 ms";
	advance_ms(33);
	EXPECT_EQ(packets.size(), 4u);
	send({{EV_KEY, KEY_A, 0}, report});
	// Unregistered by hand so that attach() can take a second device. The recorder stays
	// registered and is connected again when that device registers.
	input_unregister_device(d);
	dev = nullptr;

	/* A driver that sets a delay and no period repeats itself: the core never does. */
	d = keyboard(true);
	// With a delay already set, registration does not fill in the defaults, so the period stays 0.
	// Even 500 ms after the press no repeat follows.
	d->rep[REP_DELAY] = 100;
	attach(d);
	send({{EV_KEY, KEY_A, 1}, report});
	advance_ms(500);
	EXPECT_EQ(packets.size(), 1u);
}

// While one handle holds the grab, driver events go to it and injections through other handles are
// discarded.
TEST_F(InputTest, GrabTakesDriverEventsAndDropsOthersInjections)
{
	attach(keyboard());
	// A handle built by hand and never registered. It needs just a device and a handler to try for
	// the grab and to inject.
	input_handle other = {};
	other.dev = dev;
	other.handler = &swallower; /* any handler: only injections through it matter */
	ASSERT_EQ(input_take_grab(recorder_handle), 0);
	EXPECT_EQ(input_take_grab(&other), -EBUSY);
	// The discarded press must not mark the key as held either. If it did, the grab holder's press
	// of the same key below would be ignored as a duplicate and the count of 2 would fail.
	input_inject_event(&other, EV_KEY, KEY_ESC, 1);
	input_inject_event(&other, EV_SYN, SYN_REPORT, 0);
	EXPECT_TRUE(packets.empty());
	input_inject_event(recorder_handle, EV_KEY, KEY_ESC, 1);
	input_inject_event(recorder_handle, EV_SYN, SYN_REPORT, 0);
	send({{EV_KEY, KEY_ESC, 0}, report});
	EXPECT_EQ(packets.size(), 2u);
	// The grab points at the recorder's handle, so it is given up before TearDown closes and
	// deletes that handle.
	input_drop_grab(recorder_handle);
}

// Inhibiting must not leave a key stuck down for the handlers, so the core sends the release
// itself before it goes quiet.
TEST_F(InputTest, InhibitReleasesKeysAndIgnoresUntilUninhibited)
{
	attach(keyboard());
	send({{EV_KEY, KEY_A, 1}, report});
	packets.clear();
	ASSERT_EQ(input_inhibit_set(dev, true), 0);
	EXPECT_EQ(packets, (std::vector<packet>{{{EV_KEY, KEY_A, 0}, inserted_report}}));
	// Dropped before it changes the key state. That is why the same press after uninhibiting
	// counts as new and makes the second packet.
	send({{EV_KEY, KEY_ESC, 1}, report});
	EXPECT_EQ(packets.size(), 1u);
	ASSERT_EQ(input_inhibit_set(dev, false), 0);
	send({{EV_KEY, KEY_ESC, 1}, report});
	EXPECT_EQ(packets.size(), 2u);
}

// Handlers get the releases before they are disconnected. Held keys are released in ascending code
// order, KEY_ESC (1) before KEY_A (30), and one added report closes them all.
TEST_F(InputTest, UnregisteringReleasesHeldKeysFirst)
{
	attach(keyboard());
	send({{EV_KEY, KEY_A, 1}, {EV_KEY, KEY_ESC, 1}, report});
	packets.clear();
	input_unregister_device(dev);
	dev = nullptr;
	EXPECT_EQ(packets, (std::vector<packet>{
			       {{EV_KEY, KEY_ESC, 0}, {EV_KEY, KEY_A, 0}, inserted_report}}));
}

// The device has neither key. Asking for KEY_MAX alone still matches, while asking for KEY_MAX - 1
// does not, so the comparison stops just short of the last code.
TEST_F(InputTest, MatchEntryIgnoresTheHighestKeyCode)
{
	input_dev *d = keyboard();
	input_match_entry e = {};
	e.flags = INPUT_MATCH_KEYBIT;
	input_bit_set(e.keybit, KEY_MAX);
	EXPECT_TRUE(input_entry_matches(d, &e));
	input_bit_set(e.keybit, KEY_MAX - 1);
	EXPECT_FALSE(input_entry_matches(d, &e));
	// The device was never registered, so it is freed directly.
	input_free_device(d);
}

/* ---- Bitmap texts, module aliases and uevents ---- */

std::string bitmap_text(const u32 *bits, unsigned max)
{
	char buf[1024];
	int n = input_bitmap_text(buf, sizeof(buf), bits, max);
	return std::string(buf, size_t(n));
}

std::string alias_of(const input_dev *d)
{
	static char buf[4096];
	int n = input_modalias_text(buf, sizeof(buf), d);
	return std::string(buf, size_t(n));
}

TEST_F(InputTest, BitmapTextsAndAliases)
{
	// Max 95 covers bits 0 to 95, three words of 32. They print highest word first in hex, so {1,
	// 0, 2} becomes "2 0 1".
	u32 words[3] = {1, 0, 2};
	EXPECT_EQ(bitmap_text(words, 95), "2 0 1") << "an inner zero word prints as 0";
	u32 low[3] = {0x74, 0, 0};
	EXPECT_EQ(bitmap_text(low, 95), "74") << "no leading zero words";
	u32 none[3] = {};
	EXPECT_EQ(bitmap_text(none, 95), "0");

	input_dev *d = input_allocate_device();
	attach(d);
	EXPECT_EQ(bitmap_text(d->evbit, EV_MAX), "1");
	EXPECT_EQ(alias_of(d), "input:b0000v0000p0000e0000-e0,kramlsfw");
	input_unregister_device(d);

	d = input_allocate_device();
	// KEY_MAX is the top bit of the last word, so the bitmap text starts with 80000000. The alias
	// shows event type 1 but no code after the k, since its key list leaves that code out.
	input_set_capability(d, EV_KEY, KEY_MAX);
	attach(d);
	std::string key = bitmap_text(d->keybit, KEY_MAX);
	EXPECT_EQ(key.substr(0, 9), "80000000 ");
	EXPECT_EQ(alias_of(d), "input:b0000v0000p0000e0000-e0,1,kramlsfw")
	    << "the highest key code is never listed";
}

// The alias has to fit what is left of the uevent buffer. The key list gives way first, the
// sections after it are still written, and only when nothing fits does the call fail.
TEST_F(InputTest, UeventCutsALongKeyListButKeepsTheRest)
{
	input_dev *d = input_allocate_device();
	d->name = "many keys";
	// Codes 0x71 to 0xFF take three characters each with the comma (143 * 3 = 429), and 0x100 to
	// 0x1FE take four (255 * 4 = 1020), 1449 in all.
	for (unsigned k = 0x71; k < 0x1ff; k++) /* about 1500 bytes of alias */
		input_set_capability(d, EV_KEY, k);
	input_set_capability(d, EV_SW, 3);
	attach(d);
	auto *env = new uevent_environment{};
	ASSERT_EQ(input_dev_uevent(&d->dev, env), 0);
	// Returns the first variable that starts with the prefix, or an empty string, which makes the
	// checks after it fail instead of reading past envp_idx.
	auto var = [&](const char *prefix) -> std::string {
		for (int i = 0; i < env->envp_idx; i++)
			if (!strncmp(env->envp[i], prefix, strlen(prefix)))
				return env->envp[i];
		return "";
	};
	std::string full = var("MODALIAS=");
	EXPECT_EQ(full.find("+,"), std::string::npos);
	// The last key is followed at once by the later sections, with the switch number 3 at the end,
	// so nothing was cut.
	EXPECT_NE(full.find("1FE,ramlsfw3,"), std::string::npos) << full;
	delete env;

	/* Most of the buffer already used: the key list is cut with "+,". */
	env = new uevent_environment{};
	// Setting buflen makes that part of the buffer count as used, without filling it with real
	// variables.
	env->buflen = 1400;
	ASSERT_EQ(input_dev_uevent(&d->dev, env), 0);
	std::string cut = var("MODALIAS=");
	size_t plus = cut.find("+,");
	ASSERT_NE(plus, std::string::npos) << cut;
	// The character before the mark is a comma, so the cut falls between two codes and never
	// leaves half a number that would read as another key.
	EXPECT_EQ(cut[plus - 1], ',');
	EXPECT_EQ(cut.substr(plus), "+,ramlsfw3,");
	delete env;

	/* No room at all: the uevent fails. */
	env = new uevent_environment{};
	env->buflen = 2000;
	EXPECT_EQ(input_dev_uevent(&d->dev, env), -ENOMEM);
	delete env;
}

TEST_F(InputTest, HandlerRegistrationCountsAsAChange)
{
	// The counter is compared for a difference and not for one exact step, so it does not matter
	// how often registration raises it.
	unsigned before = input_changes;
	ASSERT_EQ(input_register_handler(&recorder), 0);
	EXPECT_NE(input_changes, before);
}

/* ---- Multi-touch slots and the poller ---- */

struct SlotTest : InputTest {
	// The position axes are set before the slots, because setting up the slots for a pointer or
	// touch device copies their ranges to ABS_X and ABS_Y.
	input_dev *touchpad(unsigned slots, unsigned flags)
	{
		input_dev *d = input_allocate_device();
		d->name = "pad";
		input_set_abs_params(d, ABS_MT_POSITION_X, 0, 1000, 0, 0);
		input_set_abs_params(d, ABS_MT_POSITION_Y, 0, 1000, 0, 0);
		EXPECT_EQ(input_mt_init_slots(d, slots, flags), 0);
		return d;
	}
	// Reports one contact in a slot, with y equal to x. An inactive contact ends the slot's
	// tracking id, and no position is sent for it.
	void contact(int slot, int x, bool active = true)
	{
		input_event(dev, EV_ABS, ABS_MT_SLOT, slot);
		if (input_mt_report_slot_state(dev, 0, active)) {
			input_event(dev, EV_ABS, ABS_MT_POSITION_X, x);
			input_event(dev, EV_ABS, ABS_MT_POSITION_Y, x);
		}
	}
	// The sync must come before the report, so that dropped contacts and the emulated pointer
	// values land in the same packet as the contacts.
	void end_frame()
	{
		input_mt_sync_frame(dev);
		input_event(dev, EV_SYN, SYN_REPORT, 0);
	}
	// The per-slot values are stored from axis code 0x30 upwards, hence the subtraction. A
	// negative id means the slot has no contact.
	int tracking_id(int slot) { return dev->mt->slots[slot].abs[ABS_MT_TRACKING_ID - 0x30]; }
};

TEST_F(SlotTest, SetUpLimits)
{
	input_dev *d = touchpad(2, INPUT_MT_POINTER);
	// Asking again for the same number of slots succeeds and changes nothing; a different number
	// is refused once the slots exist.
	EXPECT_EQ(input_mt_init_slots(d, 2, 0), 0);
	EXPECT_EQ(input_mt_init_slots(d, 3, 0), -EINVAL);
	EXPECT_TRUE(input_bit_test(d->keybit, BTN_TOUCH));
	EXPECT_TRUE(input_bit_test(d->keybit, 0x14d));
	EXPECT_FALSE(input_bit_test(d->keybit, 0x14e)) << "three-finger tool needs 3 slots";
	EXPECT_TRUE(input_bit_test(d->absbit, ABS_X)) << "copied from the slot position";
	// The slot axis runs from 0, so two slots give a maximum of 1.
	EXPECT_EQ(d->absinfo[ABS_MT_SLOT].maximum, 1);
	input_free_device(d);
	struct {
		unsigned count;
		int result;
	} cases[] = {{1024, 0}, {1025, -EINVAL}, {0, 0}};
	// 1024 slots is the most allowed. A count of 0 succeeds but allocates nothing, so mt must be
	// null both for it and for the refused 1025.
	for (auto &c : cases) {
		input_dev *e = input_allocate_device();
		EXPECT_EQ(input_mt_init_slots(e, c.count, 0), c.result) << c.count;
		EXPECT_EQ(e->mt != nullptr, c.count && !c.result) << c.count;
		input_free_device(e);
	}
}

// The second frame mentions slot 0 alone. With INPUT_MT_DROP_UNUSED the sync ends the contact in
// slot 1; without the flag it stays as it was.
TEST_F(SlotTest, FramesKeepIdsAndEndUnseenContactsOnlyWhenAsked)
{
	for (unsigned flags : {0u, unsigned(INPUT_MT_DROP_UNUSED)}) {
		attach(touchpad(2, flags));
		contact(0, 10);
		contact(1, 20);
		end_frame();
		int id0 = tracking_id(0);
		EXPECT_GE(id0, 0);
		contact(0, 11);
		end_frame();
		EXPECT_EQ(tracking_id(0), id0) << "the same contact keeps its id";
		// Both sides are booleans: the id of slot 1 must be negative exactly in the round that
		// uses the flag.
		EXPECT_EQ(tracking_id(1) < 0, flags == INPUT_MT_DROP_UNUSED) << flags;
		input_unregister_device(dev);
		dev = nullptr;
	}
}

TEST_F(SlotTest, OldestContactAcrossTheIdWrapDrivesThePointer)
{
	attach(touchpad(2, INPUT_MT_DIRECT));
	// Sets the next id to the last one before the counter wraps, so the two contacts get 0xffff
	// and 0.
	dev->mt->trkid = 0xffff;
	contact(1, 300); /* id 0xffff */
	end_frame();
	contact(0, 100); /* id 0 after the wrap: the newer contact */
	end_frame();
	EXPECT_EQ(tracking_id(1), 0xffff);
	EXPECT_EQ(tracking_id(0), 0);
	// Age has to be judged by the wrapped difference of the ids. A plain comparison would take id
	// 0 for the oldest and give 100.
	EXPECT_EQ(dev->absinfo[ABS_X].value, 300);
	// When the oldest contact ends, the remaining one takes over the pointer, and BTN_TOUCH stays
	// set because a finger is still down.
	contact(1, 0, false);
	end_frame();
	EXPECT_EQ(dev->absinfo[ABS_X].value, 100);
	EXPECT_TRUE(input_bit_test(dev->key, BTN_TOUCH));
}

// No slot has a contact, but a nonzero distance says that a finger is near: the tool key is set
// and the touch key is not.
TEST_F(SlotTest, HoveringContactCountsAsOneFinger)
{
	input_dev *d = touchpad(2, INPUT_MT_POINTER);
	input_set_abs_params(d, ABS_DISTANCE, 0, 10, 0, 0);
	attach(d);
	input_event(dev, EV_ABS, ABS_DISTANCE, 3);
	end_frame();
	EXPECT_TRUE(input_bit_test(dev->key, BTN_TOOL_FINGER));
	EXPECT_FALSE(input_bit_test(dev->key, BTN_TOUCH));
}

int polls;
void count_poll(input_dev *)
{
	polls++;
}

TEST_F(SlotTest, PollerDefaultsAndStart)
{
	input_dev *d = keyboard();
	// No interval is given, so registration is expected to fill in 500 ms and use the same value
	// as the maximum.
	ASSERT_EQ(input_setup_polling(d, count_poll), 0);
	polls = 0;
	attach(d); /* the recorder opens it: one poll at once */
	EXPECT_EQ(d->poller->poll_interval, 500);
	EXPECT_EQ(d->poller->poll_interval_max, 500);
	EXPECT_EQ(polls, 1);
	// After the immediate poll the next one waits on the delayed work's timer, so a pending timer
	// shows that polling goes on.
	EXPECT_TRUE(timer_pending(&d->poller->work.timer));
	input_unregister_handler(&recorder);
	// The handler is already gone. Without clearing its node TearDown would unregister it a second
	// time.
	recorder.node = {};
	EXPECT_FALSE(timer_pending(&d->poller->work.timer)) << "the last close stops it";
}

/* ---- The joystick nodes ---- */

struct node_file : char_node_file {
	// Nodes open as nonblocking by default, so reading an empty one returns -EAGAIN and the
	// helpers can read until nothing is left without hanging the test.
	explicit node_file(unsigned minor, bool nonblock = true)
	    : char_node_file(dev_make(INPUT_MAJOR, minor), nonblock)
	{
	}
	// Reads what is queued in one call; an error counts as no records. 80 entries are more than
	// the ring of 64 and the pad's five initial records together.
	std::vector<joydev_event_record> records()
	{
		std::vector<joydev_event_record> out(80);
		ssize_t n = read(out.data(), out.size() * sizeof(out[0]));
		out.resize(n > 0 ? size_t(n) / sizeof(out[0]) : 0);
		return out;
	}
};

// Walks the device's own handle list, so it shows which handlers connected to the device, whether
// or not a node is open.
bool has_handler(input_dev *d, const char *name)
{
	input_handle *h;
	list_for_each_entry(h, &d->handles,
			    d_node) if (!strcmp(h->handler->name, name)) return true;
	return false;
}

struct JoydevTest : InputTest {
	/* One event in a packet of its own: handlers see events at the report. */
	void joy(unsigned type, unsigned code, int value)
	{
		input_event(dev, type, code, value);
		input_event(dev, EV_SYN, SYN_REPORT, 0);
	}
	/* A pad: X and Y 0-255 with flat 15, buttons 0x130, 0x131 and 0x101. */
	input_dev *pad()
	{
		// Buttons are numbered from 0x120 up first and then from 0x100 up, so 0x130, 0x131 and
		// 0x101 become buttons 0, 1 and 2.
		input_dev *d = input_allocate_device();
		d->name = "fake pad";
		input_set_abs_params(d, ABS_X, 0, 255, 0, 15);
		input_set_abs_params(d, ABS_Y, 0, 255, 0, 15);
		for (unsigned k : {0x130u, 0x131u, 0x101u})
			input_set_capability(d, EV_KEY, k);
		dev = d;
		EXPECT_EQ(input_register_device(d), 0);
		return d;
	}
	/* The pad's node, opened, its initial-state burst read. */
	node_file *opened(bool drain = true)
	{
		// Five initial records are three buttons and two axes. The caller closes and deletes the
		// returned file.
		auto *n = new node_file(0);
		EXPECT_EQ(n->open(), 0);
		if (drain)
			EXPECT_EQ(n->records().size(), 5u);
		return n;
	}
};

TEST_F(JoydevTest, AbsoluteMiceAndTouchDevicesGetNoNode)
{
	// Each case starts from X, Y and three mouse buttons, the exact shape of an absolute mouse. A
	// fourth button breaks that shape, and the sensor bus is exempt from the check.
	struct {
		const char *what;
		unsigned extra_key;
		u16 bus;
		bool node;
	} cases[] = {
	    {"absolute mouse", 0, 0x03, false},
	    {"on the sensor bus", 0, 0x16, true},
	    {"with a fourth button", 0x113, 0x03, true},
	    {"with touch", BTN_TOUCH, 0x03, false},
	};
	for (auto &c : cases) {
		input_dev *d = input_allocate_device();
		d->name = c.what;
		d->id.bustype = c.bus;
		input_set_abs_params(d, ABS_X, 0, 100, 0, 0);
		input_set_abs_params(d, ABS_Y, 0, 100, 0, 0);
		for (unsigned k = BTN_LEFT; k < BTN_LEFT + 3; k++)
			input_set_capability(d, EV_KEY, k);
		if (c.extra_key)
			input_set_capability(d, EV_KEY, c.extra_key);
		ASSERT_EQ(input_register_device(d), 0);
		EXPECT_EQ(has_handler(d, "joydev"), c.node) << c.what;
		input_unregister_device(d);
	}
}

TEST_F(JoydevTest, InitialStateThenLiveRecords)
{
	pad();
	// Both changes happen before the node is opened, so they show up in the initial records and
	// not as live ones.
	joy(EV_KEY, 0x131, 1);
	joy(EV_ABS, ABS_X, 255);
	node_file n(0);
	ASSERT_EQ(n.open(), 0);
	auto recs = n.records();
	ASSERT_EQ(recs.size(), 5u);
	/* Buttons first, numbered 0x120 up then 0x100 up; then the axes. */
	u8 types[] = {0x81, 0x81, 0x81, 0x82, 0x82};
	// X at 255 corrects to 32767. Y was never moved from 0, the low end of its range, and gives
	// -32767.
	s16 values[] = {0, 1, 0, 32767, -32767};
	u8 numbers[] = {0, 1, 2, 0, 1};
	for (unsigned i = 0; i < 5; i++) {
		EXPECT_EQ(recs[i].type, types[i]) << i;
		EXPECT_EQ(recs[i].number, numbers[i]) << i;
		EXPECT_EQ(recs[i].value, values[i]) << i;
	}
	EXPECT_EQ(n.read(recs.data(), 8), -EAGAIN);
	joy(EV_KEY, 0x101, 1);
	joy(EV_KEY, 0x101, 2);   /* repeats make no record */
	// The raw result for 254 is (254 - 142) * 5534751 >> 14 = 37835, which is cut to 32767, the
	// same as for 255. An unchanged corrected value makes no record.
	joy(EV_ABS, ABS_X, 254); /* corrected to the same 32767 */
	joy(EV_ABS, ABS_Y, 130); /* inside the flat zone: 0 */
	joy(EV_ABS, ABS_Y, 135); /* 0 again: no record */
	recs = n.records();
	ASSERT_EQ(recs.size(), 2u);
	EXPECT_EQ(recs[0].type, JOYDEV_BUTTON);
	EXPECT_EQ(recs[0].number, 2);
	EXPECT_EQ(recs[0].value, 1);
	EXPECT_EQ(recs[1].type, JOYDEV_AXIS);
	EXPECT_EQ(recs[1].number, 1);
	EXPECT_EQ(recs[1].value, 0);
	n.close();
}

TEST_F(JoydevTest, RequestsAndDefaultCorrections)
{
	pad();
	node_file *n = opened();
	u32 version = 0;
	u8 axes = 0, buttons = 0;
	EXPECT_EQ(n->ioctl(JOYDEV_GET_VERSION, &version), 0);
	EXPECT_EQ(version, 0x00020100u);
	EXPECT_EQ(n->ioctl(JOYDEV_GET_AXES, &axes), 0);
	EXPECT_EQ(n->ioctl(JOYDEV_GET_BUTTONS, &buttons), 0);
	EXPECT_EQ(axes, 2);
	EXPECT_EQ(buttons, 3);
	// The name is longer than the buffer. Five bytes are copied without a terminating zero, hence
	// the string built with an explicit length.
	char name[5];
	EXPECT_EQ(n->ioctl(joydev_get_name(sizeof(name)), name), 5);
	EXPECT_EQ(std::string(name, 5), "fake ");
	joydev_correction corr[2];
	EXPECT_EQ(n->ioctl(JOYDEV_GET_CORR, corr), 0);
	EXPECT_EQ(corr[0].type, JOYDEV_CORR_BROKEN);
	EXPECT_EQ(corr[0].coef[0], 127 - 15);
	EXPECT_EQ(corr[0].coef[1], 127 + 15);
	// The centre is 255 / 2 = 127 and the flat zone reaches 15 to each side. The slope is 2^29
	// over half the range less twice the flat: 2^29 / 97 = 5534751.
	EXPECT_EQ(corr[0].coef[2], (1 << 29) / (127 - 30));
	EXPECT_EQ(corr[0].coef[3], corr[0].coef[2]);
	u16 keys[3] = {};
	EXPECT_EQ(n->ioctl(joydev_get_button_list(sizeof(keys)), keys), 6);
	EXPECT_EQ(keys[0], 0x130);
	EXPECT_EQ(keys[2], 0x101);
	EXPECT_EQ(n->ioctl(0x6aff, nullptr), -EINVAL);
	n->close();
	delete n;
}

TEST_F(JoydevTest, ListChecksKeepTheOldLists)
{
	pad();
	node_file *n = opened();
	// Seven bytes are not a whole number of u16 entries. In the eight-byte call 0x0ff lies below
	// the first button code, 0x100, and stands among the entries for the pad's three buttons.
	u16 bad[4] = {0x130, 0x0ff, 0x101, 0};
	EXPECT_EQ(n->ioctl(joydev_set_button_list(7), bad), -EINVAL);
	EXPECT_EQ(n->ioctl(joydev_set_button_list(8), bad), -EINVAL);
	u8 bad_axes[2] = {1, 64};
	EXPECT_EQ(n->ioctl(joydev_set_axis_list(2), bad_axes), -EINVAL);
	u16 keys[3];
	ASSERT_EQ(n->ioctl(joydev_get_button_list(sizeof(keys)), keys), 6);
	// The refused lists began with valid entries, so this shows that a list is checked as a whole
	// before any of it is taken over.
	EXPECT_EQ(keys[1], 0x0131);
	/* Swapped axes: X now reports as axis 1. */
	u8 swapped[2] = {ABS_Y, ABS_X};
	ASSERT_EQ(n->ioctl(joydev_set_axis_list(2), swapped), 0);
	joy(EV_ABS, ABS_X, 255);
	auto recs = n->records();
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].number, 1);
	n->close();
	delete n;
}

TEST_F(JoydevTest, FullButtonListMapsOnlyTheDevicesButtons)
{
	pad();
	node_file *n = opened();
	joydev_correction before[2];
	// The corrections are read before and after the write, to show that a list far longer than the
	// pad's three buttons changes nothing beside the button map.
	ASSERT_EQ(n->ioctl(JOYDEV_GET_CORR, before), 0);
	/* All 512 entries: the three buttons swapped around, the rest left 0. */
	std::vector<u16> list(512, 0);
	// The position in the list becomes the button number, so 0x101, which was button 2, now
	// reports as 0.
	list[0] = 0x101;
	list[1] = 0x130;
	list[2] = 0x131;
	ASSERT_EQ(n->ioctl(joydev_set_button_list(1024), list.data()), 0);
	joydev_correction after[2];
	ASSERT_EQ(n->ioctl(JOYDEV_GET_CORR, after), 0);
	EXPECT_EQ(memcmp(before, after, sizeof(before)), 0);
	joy(EV_KEY, 0x101, 1);
	auto recs = n->records();
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].number, 0);
	n->close();
	delete n;
}

TEST_F(JoydevTest, CorrectionsTakeUserCoefficientsSafely)
{
	pad();
	node_file *n = opened();
	// With 2^30 as slope the product for 1000 does not fit 32 bits, so it has to be formed in 64
	// before the shift by 14 and the cut to 32767. For 25 the result is (25 - 20) * 2^14 >> 14 =
	// 5, and 15 lies between 10 and 20, so it gives 0.
	struct {
		u16 type;
		s32 c0, c1, c2, c3;
		int value, expect;
	} cases[] = {
	    {JOYDEV_CORR_NONE, 0, 0, 0, 0, 200, 200},
	    {JOYDEV_CORR_BROKEN, 0, 0, 0x40000000, 0x40000000, 1000, 32767}, /* 2^30 x 1000 */
	    {JOYDEV_CORR_BROKEN, 0, 0, 0x40000000, 0x40000000, -1000, -32767},
	    {JOYDEV_CORR_BROKEN, 10, 20, 1 << 14, 1 << 14, 15, 0},
	    {JOYDEV_CORR_BROKEN, 10, 20, 1 << 14, 1 << 14, 25, 5},
	    {2, 0, 0, 1, 1, 100, 0},
	};
	for (auto &c : cases) {
		joy(EV_ABS, ABS_X, c.value);
		joydev_correction corr[2] = {};
		corr[0] = {{c.c0, c.c1, c.c2, c.c3}, 0, c.type};
		/* Setting the corrections recomputes the axis from the device's value. */
		ASSERT_EQ(n->ioctl(JOYDEV_SET_CORR, corr), 0);
		// Reading exactly the 12 bytes of the legacy record selects the old format and restarts
		// the initial records. The five that follow hold axis 0 at index 3, after the three
		// buttons.
		joydev_legacy_read legacy;
		ASSERT_EQ(n->read(&legacy, sizeof(legacy)), 12);
		auto recs = n->records();
		ASSERT_EQ(recs.size(), 5u);
		EXPECT_EQ(recs[3].value, c.expect) << c.type << " " << c.value;
	}
	n->close();
	delete n;
}

TEST_F(JoydevTest, LegacyReadShiftsWithinTheWord)
{
	pad();
	node_file *n = opened();
	joy(EV_KEY, 0x131, 1);
	joy(EV_ABS, ABS_X, 255); /* corrected 32767: 32767/256 + 128 = 255 */
	// The shift applies to X, whose value is 255: by 4 it gives 15, by 40, more than the word has
	// bits, it gives 0, and a negative shift leaves it as it is.
	struct {
		s32 shift;
		s32 x;
	} cases[] = {{0, 255}, {4, 15}, {40, 0}, {-3, 255}};
	for (auto &c : cases) {
		s32 cal[3] = {0, c.shift, 0};
		ASSERT_EQ(n->ioctl(JOYDEV_LEGACY_SET_CAL, cal), 0);
		joydev_legacy_read r = {};
		ASSERT_EQ(n->read(&r, sizeof(r)), 12);
		// 0x131 is button 1, so bit 1 is set.
		EXPECT_EQ(r.buttons, 0x2u);
		EXPECT_EQ(r.x, c.x) << c.shift;
		EXPECT_EQ(r.y, 1); /* -32767 / 256 + 128 */
		/* The legacy read starts the initial-state burst over. */
		joydev_event_record rec;
		ASSERT_EQ(n->read(&rec, sizeof(rec)), 8);
		EXPECT_EQ(rec.type, JOYDEV_BUTTON | JOYDEV_INIT);
		(void)n->records();
	}
	joydev_legacy_state st = {};
	st.timeout = 7;
	ASSERT_EQ(n->ioctl(JOYDEV_LEGACY_SET_ALL, &st), 0);
	s32 timeout = 0;
	ASSERT_EQ(n->ioctl(JOYDEV_LEGACY_GET_TIMEOUT, &timeout), 0);
	EXPECT_EQ(timeout, 7);
	n->close();
	delete n;
}

TEST_F(JoydevTest, FullRingStartsOverWithTheWholeState)
{
	pad();
	node_file *n = opened();
	// Only a changed state makes a record, so press and release alternate. The 63rd event (i = 62)
	// is a press, and the release after the loop fills the ring's 64th place.
	for (int i = 0; i < 63; i++)
		joy(EV_KEY, 0x130, !(i % 2) ? 1 : 0);
	joy(EV_KEY, 0x130, 0); /* the 64th record: the key was pressed last */
	auto recs = n->records();
	ASSERT_EQ(recs.size(), 5u) << "the ring read as empty: only the initial state";
	EXPECT_EQ(recs[0].type, JOYDEV_BUTTON | JOYDEV_INIT);
	n->close();
	delete n;
}

/* ---- The mouse nodes ---- */

struct MousedevTest : JoydevTest {
	input_dev *mouse()
	{
		input_dev *d = input_allocate_device();
		d->name = "mouse";
		input_set_capability(d, EV_REL, REL_X);
		input_set_capability(d, EV_REL, REL_Y);
		input_set_capability(d, EV_KEY, BTN_LEFT);
		input_set_capability(d, EV_KEY, BTN_LEFT + 1);
		dev = d;
		EXPECT_EQ(input_register_device(d), 0);
		return d;
	}
	/* Every PS/2 packet queued on the node, 3 bytes each. */
	static std::vector<std::vector<int>> packets_of(node_file &n)
	{
		std::vector<std::vector<int>> out;
		u8 b[3];
		// Stops at the first read that does not give three bytes. The two motion bytes are signed,
		// so they are converted before being widened to int.
		while (n.read(b, 3) == 3)
			out.push_back({b[0], s8(b[1]), s8(b[2])});
		return out;
	}
	// Builds an expected packet. In the first byte 0x08 is set throughout, 0x10 marks negative X
	// and 0x20 negative Y, and the buttons take the low bits.
	static std::vector<int> ps2(int buttons, int dx, int dy)
	{
		return {0x08 | (dx < 0 ? 0x10 : 0) | (dy < 0 ? 0x20 : 0) | buttons, dx, dy};
	}
};

TEST_F(MousedevTest, LongMotionSplitsAndButtonsGetTheirOwnPacket)
{
	mouse();
	EXPECT_TRUE(has_handler(dev, "mousedev"));
	node_file n(32);
	ASSERT_EQ(n.open(), 0);
	// One packet can carry at most 127 each way, so 300 leaves as 127 + 127 + 46.
	joy(EV_REL, REL_X, 300);
	EXPECT_EQ(packets_of(n),
		  (std::vector<std::vector<int>>{ps2(0, 127, 0), ps2(0, 127, 0), ps2(0, 46, 0)}));
	/* Motion pending when the button goes down: the press comes in a packet of its own. */
	joy(EV_REL, REL_Y, -5);
	// The Y motion of -5 is already waiting with no button down, so the press starts a new packet.
	// The X motion after it has the same buttons and joins that packet. Y comes out as +5 because
	// PS/2 counts upwards.
	joy(EV_KEY, BTN_LEFT, 1);
	joy(EV_REL, REL_X, 2);
	EXPECT_EQ(packets_of(n), (std::vector<std::vector<int>>{ps2(0, 0, 5), ps2(1, 2, 0)}));
	joy(EV_KEY, BTN_LEFT, 0); /* the mixer's buttons are shared by every mouse */
	n.close();
}

TEST_F(MousedevTest, MixerOpensMiceAsTheyConnect)
{
	// The mixer node is opened before any mouse exists, so the mouse has to be opened for it when
	// it connects. The recorder is not registered here, so the mixer's use is the one that users
	// counts.
	node_file mice(63);
	ASSERT_EQ(mice.open(), 0);
	mouse();
	EXPECT_GT(dev->users, 0u);
	joy(EV_REL, REL_X, 4);
	EXPECT_EQ(packets_of(mice), (std::vector<std::vector<int>>{ps2(0, 4, 0)}));
	mice.close();
	EXPECT_EQ(dev->users, 0u);
}

TEST_F(MousedevTest, TouchpadTapsAndMotion)
{
	input_dev *d = input_allocate_device();
	d->name = "touchpad";
	input_set_abs_params(d, ABS_X, 0, 1023, 0, 0);
	input_set_abs_params(d, ABS_Y, 0, 1023, 0, 0);
	input_set_abs_params(d, ABS_PRESSURE, 0, 255, 0, 0);
	input_set_abs_params(d, 28, 0, 15, 0, 0);
	input_set_capability(d, EV_KEY, BTN_TOUCH);
	input_set_capability(d, EV_KEY, BTN_TOOL_FINGER);
	dev = d;
	ASSERT_EQ(input_register_device(d), 0);
	ASSERT_TRUE(has_handler(d, "mousedev"));
	node_file n(32);
	ASSERT_EQ(n.open(), 0);
	// A touch held for 150 ms counts as a tap and gives a press and a release of the left button.
	// One held for 250 ms gives nothing.
	struct {
		unsigned held_ms;
		size_t packets;
	} cases[] = {{150, 2}, {250, 0}};
	for (auto &c : cases) {
		joy(EV_KEY, BTN_TOUCH, 1);
		advance_ms(c.held_ms);
		joy(EV_KEY, BTN_TOUCH, 0);
		auto got = packets_of(n);
		ASSERT_EQ(got.size(), c.packets) << c.held_ms;
		if (c.packets) {
			EXPECT_EQ(got[0], ps2(1, 0, 0));
			EXPECT_EQ(got[1], ps2(0, 0, 0));
		}
	}
	/* A moving contact: the change over two packets, scaled by the X range. */
	input_event(d, EV_KEY, BTN_TOUCH, 1);
	// Motion is measured against the position two packets earlier, so the first two only fill the
	// history. The last two give 120 - 100 and 130 - 110, 20 each.
	for (int x : {100, 110, 120, 130}) {
		input_event(d, EV_ABS, ABS_X, x);
		input_event(d, EV_SYN, SYN_REPORT, 0);
	}
	// Holds the touch past the tap time, so that lifting the finger does not add a click.
	advance_ms(300);
	joy(EV_KEY, BTN_TOUCH, 0);
	int moved = 0;
	for (auto &p : packets_of(n))
		moved += p[1];
	// Each step is 20 * 32768 / 1023 = 640, and 640 / 128 = 5, so the two add up to 10.
	EXPECT_EQ(moved, 2 * (20 * 32768 / 1023 / 128)) << "two packets with two back";
	n.close();
}

TEST_F(MousedevTest, AbsolutePointerSpansTheScreenAndJoysticksDoNot)
{
	// The second round adds BTN_JOYSTICK. The device still gets its mouse node, but its axes must
	// not move the pointer.
	for (bool joystick : {false, true}) {
		input_dev *d = input_allocate_device();
		d->name = "tablet";
		input_set_abs_params(d, ABS_X, 0, 100, 0, 0);
		input_set_abs_params(d, ABS_Y, 0, 100, 0, 0);
		input_set_capability(d, EV_KEY, BTN_LEFT);
		if (joystick)
			input_set_capability(d, EV_KEY, BTN_JOYSTICK);
		dev = d;
		ASSERT_EQ(input_register_device(d), 0);
		node_file n(32);
		ASSERT_EQ(n.open(), 0);
		joy(EV_ABS, ABS_X, 100);
		joy(EV_ABS, ABS_Y, 50);
		int dx = 0, dy = 0;
		// A long move is split into packets of at most 127, so the steps are added up before they
		// are compared.
		for (auto &p : packets_of(n)) {
			dx += p[1];
			dy += p[2];
		}
		/* From the middle of the 1024 x 768 screen to the right edge, and down to the
		 * middle. */
		EXPECT_EQ(dx, joystick ? 0 : 512) << joystick;
		joy(EV_ABS, ABS_Y, 0);
		dy = 0;
		for (auto &p : packets_of(n))
			dy += p[2];
		EXPECT_EQ(dy, joystick ? 0 : 384) << "y grows as the axis value falls";
		n.close();
		// Frees the minor, so that the second device is again found at minor 32.
		input_unregister_device(d);
		dev = nullptr;
	}
}

/* ---- Force feedback ---- */

std::vector<input_ff_effect> played;
// Keeps a copy of every effect the memoryless layer passes to the driver, already combined and
// scaled.
int record_play(input_dev *, void *, input_ff_effect *e)
{
	played.push_back(*e);
	return 0;
}

struct FfTest : InputTest {
	// These files are never opened. Only their addresses are used, to tell one owner of an effect
	// from another.
	file owner_a{}, owner_b{};
	/* A rumble-only memoryless device. */
	void rumble_device()
	{
		played.clear();
		input_dev *d = input_allocate_device();
		d->name = "rumbler";
		input_set_capability(d, EV_FF, FF_RUMBLE);
		// Wraps the device in the memoryless layer before it is registered. The layer adds
		// FF_PERIODIC and FF_GAIN, since it can turn the first into rumble and apply the second
		// itself.
		ASSERT_EQ(input_ff_create_memless(d, nullptr, record_play), 0);
		dev = d;
		ASSERT_EQ(input_register_device(d), 0);
		ASSERT_EQ(input_register_handler(&recorder), 0);
	}
	int upload(input_ff_effect *e, file *f) { return input_ff_store_effect(dev, e, f); }
	// An id of -1 asks for a new slot, and the upload writes the chosen one back. A length of 0
	// plays until the effect is stopped.
	static input_ff_effect rumble(u16 strong, u16 weak, u16 length = 0, u16 delay = 0)
	{
		input_ff_effect e = {};
		e.type = FF_RUMBLE;
		e.id = -1;
		e.replay_length = length;
		e.replay_delay = delay;
		e.u.rumble.strong_magnitude = strong;
		e.u.rumble.weak_magnitude = weak;
		return e;
	}
	// Playing is an event whose code is the effect's slot and whose value is the number of rounds;
	// 0 stops it.
	void play(int id, int value) { input_event(dev, EV_FF, unsigned(id), value); }
};

TEST_F(FfTest, RumbleEffectsCombineAndGainScales)
{
	rumble_device();
	EXPECT_TRUE(input_bit_test(dev->ffbit, FF_PERIODIC));
	EXPECT_TRUE(input_bit_test(dev->ffbit, FF_GAIN));
	// Strong adds up to 0x18000 and is held at 0xffff, while weak stays within range at 0x2000.
	input_ff_effect a = rumble(0xc000, 0x1000), b = rumble(0xc000, 0x1000);
	ASSERT_EQ(upload(&a, &owner_a), 0);
	ASSERT_EQ(upload(&b, &owner_a), 0);
	EXPECT_EQ(a.id, 0);
	EXPECT_EQ(b.id, 1);
	play(0, 1);
	play(1, 1);
	ASSERT_EQ(played.size(), 2u);
	EXPECT_EQ(played[1].type, FF_RUMBLE);
	EXPECT_EQ(played[1].u.rumble.strong_magnitude, 0xffff);
	EXPECT_EQ(played[1].u.rumble.weak_magnitude, 0x2000);
	play(1, 0);
	played.clear();
	// The gain takes effect at once on what is playing: 0xc000 * 0x8000 / 0xffff = 0x6000.
	input_event(dev, EV_FF, FF_GAIN, 0x8000);
	ASSERT_EQ(played.size(), 1u);
	EXPECT_EQ(played[0].u.rumble.strong_magnitude, 0x6000) << "effect 0 alone, halved";
}

TEST_F(FfTest, PeriodicPlaysAsRumbleOnARumbleDevice)
{
	rumble_device();
	input_ff_effect e = {};
	e.type = FF_PERIODIC;
	e.id = -1;
	e.u.periodic.waveform = FF_SINE;
	e.u.periodic.magnitude = -0x4000;
	ASSERT_EQ(upload(&e, &owner_a), 0);
	play(e.id, 1);
	ASSERT_EQ(played.size(), 1u);
	EXPECT_EQ(played[0].type, FF_RUMBLE);
	// The sign of the magnitude is dropped and its range of 0x7fff is stretched to 0xffff, so
	// 0x4000 becomes 0x8000. Both motors get the same value.
	EXPECT_EQ(played[0].u.rumble.strong_magnitude, 0x4000 * 0xffff / 0x7fff);
	EXPECT_EQ(played[0].u.rumble.weak_magnitude, played[0].u.rumble.strong_magnitude);
}

TEST_F(FfTest, RepeatsAfterEachDelayAndStopsWithOneSilentPlay)
{
	rumble_device();
	// Each round is 10 ms of delay and 20 ms of play, so three take about 90 ms. The 200 ms loop
	// leaves room for timer rounding.
	input_ff_effect e = rumble(0x1000, 0, 20, 10);
	ASSERT_EQ(upload(&e, &owner_a), 0);
	play(e.id, 3);
	EXPECT_TRUE(played.empty()) << "not combined before its delay";
	unsigned starts = 0;
	for (int ms = 0; ms < 200; ms++) {
		size_t before = played.size();
		advance_ms(1);
		// Calls with zero magnitude are the stops between rounds and are not counted as starts.
		for (size_t i = before; i < played.size(); i++)
			starts += played[i].u.rumble.strong_magnitude != 0;
	}
	EXPECT_EQ(starts, 3u);
	// No timer may be left running once the last round has ended.
	EXPECT_FALSE(timer_pending(&dev->timer));

	/* Stopping a playing effect: one call with zero magnitudes, then nothing. */
	input_ff_effect forever = rumble(0x2000, 0);
	ASSERT_EQ(upload(&forever, &owner_a), 0);
	play(forever.id, 1);
	played.clear();
	play(forever.id, 0);
	ASSERT_EQ(played.size(), 1u);
	EXPECT_EQ(played[0].type, FF_RUMBLE);
	EXPECT_EQ(played[0].u.rumble.strong_magnitude, 0);
	advance_ms(100);
	EXPECT_EQ(played.size(), 1u);
}

TEST_F(FfTest, OwnersGuardTheirEffects)
{
	rumble_device();
	input_ff_effect e = rumble(0x1000, 0);
	ASSERT_EQ(upload(&e, &owner_a), 0);
	// The copy carries slot 0, so uploading it is an update of that effect and not a new one, and
	// only the file that owns the slot may do it.
	input_ff_effect update = e;
	EXPECT_EQ(upload(&update, &owner_b), -EACCES);
	EXPECT_EQ(input_ff_remove_effect(dev, e.id, &owner_b), -EACCES);
	// Slot 5 holds nothing, and that is reported as -EINVAL and not as another owner's effect.
	EXPECT_EQ(input_ff_remove_effect(dev, 5, &owner_b), -EINVAL);
	update.type = FF_PERIODIC;
	update.u.periodic.waveform = FF_SINE;
	EXPECT_EQ(upload(&update, &owner_a), -EINVAL) << "another type in the same slot";
	input_ff_effect bad = rumble(0, 0);
	bad.type = FF_SPRING;
	EXPECT_EQ(upload(&bad, &owner_a), -EINVAL);
	// Together with the first effect these 15 fill the 16 slots of the device.
	for (int i = 1; i < 16; i++) {
		input_ff_effect more = rumble(1, 1);
		ASSERT_EQ(upload(&more, &owner_b), 0);
	}
	input_ff_effect full = rumble(1, 1);
	EXPECT_EQ(upload(&full, &owner_b), -ENOSPC);
	/* Closing the first file erases its effect only. */
	EXPECT_EQ(input_ff_flush(dev, &owner_a), 0);
	EXPECT_EQ(dev->ff->effect_owners[0], nullptr);
	EXPECT_EQ(dev->ff->effect_owners[1], &owner_b);
	// The upload that failed for lack of room now succeeds in slot 0, the one the flush emptied.
	ASSERT_EQ(upload(&full, &owner_b), 0);
	EXPECT_EQ(full.id, 0);
}

// The two driver callbacks for a device that uses the core without the memoryless layer. They
// accept everything, so the test sees the core's own checks and conversions.
int accept_upload(input_dev *, input_ff_effect *, input_ff_effect *)
{
	return 0;
}
int ignore_playback(input_dev *, int, int)
{
	return 0;
}

TEST_F(FfTest, CoreLimitsAndRumbleAsSine)
{
	input_dev *d = input_allocate_device();
	d->name = "periodic only";
	input_set_capability(d, EV_FF, FF_PERIODIC);
	input_set_capability(d, EV_FF, FF_SINE);
	{
		printk_capture cap;
		// Zero effects and 97 are both refused; 96 is the most that can be created.
		EXPECT_EQ(input_ff_create(d, 0), -EINVAL);
		EXPECT_EQ(input_ff_create(d, 97), -EINVAL);
		EXPECT_TRUE(cap.contains("cannot allocate more than FF_MAX_EFFECTS effects"));
	}
	ASSERT_EQ(input_ff_create(d, 96), 0);
	d->ff->upload = accept_upload;
	d->ff->playback = ignore_playback;
	dev = d;
	ASSERT_EQ(input_register_device(d), 0);
	// The device declared periodic effects only. The core adds rumble because it can convert it to
	// a sine.
	EXPECT_TRUE(input_bit_test(d->ffbit, FF_RUMBLE));
	input_ff_effect e = rumble(0x3000, 0x6000);
	// The conversion happens in the caller's structure: 0x3000 / 3 + 0x6000 / 6 = 4096 + 4096 =
	// 0x2000.
	ASSERT_EQ(input_ff_store_effect(d, &e, &owner_a), 0);
	EXPECT_EQ(e.type, FF_PERIODIC);
	EXPECT_EQ(e.u.periodic.waveform, FF_SINE);
	EXPECT_EQ(e.u.periodic.period, 50);
	EXPECT_EQ(e.u.periodic.magnitude, 0x3000 / 3 + 0x6000 / 6);
	EXPECT_EQ(d->ff->effects[0].type, FF_PERIODIC);
}

/* ---- The event node's axis and effect requests ---- */

TEST_F(InputTest, AxisWriteTakesAtMostTheRecord)
{
	input_dev *d = input_allocate_device();
	d->name = "stick";
	input_set_abs_params(d, ABS_X, 0, 100, 0, 0);
	input_set_abs_params(d, ABS_Y, 0, 100, 0, 0);
	d->absinfo[ABS_X].resolution = 9;
	attach(d);
	node_file n(64);
	ASSERT_EQ(n.open(), 0);
	/* The size field says 8191 bytes; only the 24 of the record are taken. */
	std::vector<u8> big(8191, 0x7f);
	// The record goes at the start of a buffer filled with 0x7f, so any byte taken beyond it would
	// show in the axes that are read back.
	input_abs_info want = {5, -10, 10, 1, 2, 3};
	memcpy(big.data(), &want, sizeof(want));
	ASSERT_EQ(n.ioctl(evdev_set_abs(ABS_X, 8191), big.data()), 0);
	input_abs_info got = {};
	ASSERT_EQ(n.ioctl(evdev_get_abs(ABS_X), &got), 0);
	EXPECT_EQ(memcmp(&got, &want, sizeof(got)), 0);
	ASSERT_EQ(n.ioctl(evdev_get_abs(ABS_Y), &got), 0);
	EXPECT_EQ(got.maximum, 100) << "the next axis is untouched";
	/* 20 bytes: the resolution becomes 0. */
	ASSERT_EQ(n.ioctl(evdev_set_abs(ABS_X, 20), &want), 0);
	// 20 bytes hold the first five fields. The missing sixth, the resolution, is cleared instead
	// of keeping the 3 set before.
	ASSERT_EQ(n.ioctl(evdev_get_abs(ABS_X), &got), 0);
	EXPECT_EQ(got.resolution, 0);
	EXPECT_EQ(n.ioctl(evdev_set_abs(ABS_MT_SLOT, 24), &want), -EINVAL);
	n.close();
}

TEST_F(SlotTest, EventNodeGivesEachSlotsValue)
{
	attach(touchpad(3, INPUT_MT_DIRECT));
	contact(0, 10);
	contact(2, 30);
	end_frame();
	node_file n(64);
	ASSERT_EQ(n.open(), 0);
	// The first word names the axis on the way in, and the words after it receive one value per
	// slot. Slot 1 was never touched and reads 0.
	s32 values[1 + 3] = {ABS_MT_POSITION_X, -1, -1, -1};
	ASSERT_EQ(n.ioctl(evdev_request(EVDEV_DIR_READ, sizeof(values), 0x0a), values), 0);
	EXPECT_EQ(values[1], 10);
	EXPECT_EQ(values[2], 0);
	EXPECT_EQ(values[3], 30);
	/* Room for two slots only: the third stays as it was. */
	s32 two[1 + 3] = {ABS_MT_TRACKING_ID, 7, 7, 7};
	ASSERT_EQ(n.ioctl(evdev_request(EVDEV_DIR_READ, 12, 0x0a), two), 0);
	// Slot 1 has no contact, so its tracking id is -1.
	EXPECT_EQ(two[2], -1);
	EXPECT_EQ(two[3], 7);
	// ABS_X has no value per slot, so the request refuses it.
	s32 other[2] = {ABS_X, 0};
	EXPECT_EQ(n.ioctl(evdev_request(EVDEV_DIR_READ, sizeof(other), 0x0a), other), -EINVAL);
	n.close();
}

TEST_F(FfTest, EventNodeUploadsPlaysAndErasesOnClose)
{
	rumble_device();
	// Two opens of the same node are two owners, so b may not erase what a uploaded.
	node_file a(64), b(64);
	ASSERT_EQ(a.open(), 0);
	ASSERT_EQ(b.open(), 0);
	u32 slots = 0;
	ASSERT_EQ(a.ioctl(EVDEV_GET_EFFECTS, &slots), 0);
	EXPECT_EQ(slots, 16u);
	input_ff_effect e = rumble(0x1234, 0);
	// The size in the request has to fit the effect structure; 40 bytes does not.
	EXPECT_EQ(a.ioctl(evdev_request(EVDEV_DIR_WRITE, 40, 0x80), &e), -EFAULT);
	ASSERT_EQ(a.ioctl(EVDEV_UPLOAD_EFFECT, &e), 0);
	EXPECT_EQ(e.id, 0) << "the slot is written back";
	// The argument is the slot number itself and not a pointer to it, hence the cast of 0.
	EXPECT_EQ(b.ioctl(EVDEV_ERASE_EFFECT, reinterpret_cast<void *>(0)), -EACCES);
	/* Playing is an event written to the node. */
	input_event_record rec[2] = {{0, 0, EV_FF, 0, 1}, {0, 0, EV_SYN, SYN_REPORT, 0}};
	ASSERT_EQ(a.write(rec, sizeof(rec)), ssize_t(sizeof(rec)));
	ASSERT_EQ(played.size(), 1u);
	EXPECT_EQ(played[0].u.rumble.strong_magnitude, 0x1234);
	/* Closing the owner stops and erases its effect. */
	a.close();
	// The second call is the stop with zero magnitude, sent as the effect is erased on close.
	EXPECT_EQ(played.size(), 2u);
	EXPECT_EQ(played.back().u.rumble.strong_magnitude, 0);
	EXPECT_EQ(dev->ff->effect_owners[0], nullptr);
	// The slot is now empty, so the answer changes from -EACCES to -EINVAL.
	EXPECT_EQ(b.ioctl(EVDEV_ERASE_EFFECT, reinterpret_cast<void *>(0)), -EINVAL);
	b.close();
}

/* ---- GPIO keys on interrupt lines of a fake controller ---- */

void no_op(irq_data *) {}
// Accepts any trigger type. IRQ_SET_MASK_OK tells the interrupt core that the change was made.
int keep_type(irq_data *, u32)
{
	return IRQ_SET_MASK_OK;
}
int keep_wake(irq_data *, u32)
{
	return 0;
}
// A controller with no hardware behind it. The tests raise its lines by calling
// generic_handle_irq_safe themselves.
const irq_chip quiet_chip = {
    .name = "keys-pic",
    .irq_ack = no_op,
    .irq_mask = no_op,
    .irq_unmask = no_op,
    .irq_set_type = keep_type,
    .irq_set_wake = keep_wake,
};
// Runs when a line is first mapped and gives it the chip and its flow handler, without which an
// interrupt on it could not reach the button driver.
int quiet_map(irq_domain *, unsigned irq, unsigned long)
{
	irq_set_chip_and_handler_name(irq, &quiet_chip, handle_level_flow, nullptr);
	return 0;
}
const irq_domain_operations quiet_ops = {.map = quiet_map};

// Adds a fake interrupt controller and the "gpio-keys" driver to the base fixture. The controller
// is shared by the tests, and each test makes its own platform device.
struct GpioKeysTest : InputTest {
	static inline of_node root = {}, pic = {};
	static inline irq_domain *dom;
	platform_device *pdev = nullptr;
	static void SetUpTestSuite()
	{
		InputTest::SetUpTestSuite();
		static bool started;
		if (started)
			return;
		started = true;
		// The maple tree is set up before the interrupt descriptors, and the platform bus before
		// the driver that registers on it.
		maple_tree_boot_init();
		{
			printk_capture quiet;
			ASSERT_EQ(early_irq_init(), 0);
		}
		ASSERT_EQ(platform_bus_start(), 0);
		root.full_name = "";
		pic.full_name = "keys-pic";
		pic.parent = &root;
		fwnode_setup(&root.fwnode, &of_fwnode_ops);
		fwnode_setup(&pic.fwnode, &of_fwnode_ops);
		// The domain has eight lines and no fixed first interrupt number, so numbers are given out
		// as line() asks for them.
		dom = irq_domain_create_simple(&pic.fwnode, 8, 0, &quiet_ops, nullptr);
		ASSERT_NE(dom, nullptr);
		ASSERT_EQ(gpio_keys_init(), 0);
	}
	void TearDown() override
	{
		if (pdev)
			platform_device_unregister(pdev);
		// The input device belongs to the driver and goes away with the platform device, so the
		// base TearDown must not unregister it.
		dev = nullptr;
		InputTest::TearDown();
	}
	// Mapping a line that is already mapped returns the same number, so the tests can call this
	// again instead of keeping the result.
	static unsigned line(unsigned hw) { return irq_create_mapping(dom, hw); }
	/* The board's buttons as the platform data of "gpio-keys". */
	int add(const gpio_keys_board_desc &board)
	{
		if (!recorder.node.next)
			EXPECT_EQ(input_register_handler(&recorder), 0);
		platform_device_template tpl = {};
		tpl.name = "gpio-keys";
		tpl.id = -1;
		tpl.data = &board;
		tpl.size_data = sizeof(board);
		pdev = platform_device_register_full(&tpl);
		EXPECT_FALSE(is_error_or_null(pdev));
		// Registering the platform device succeeds even when the driver refuses it. The driver's
		// data is set only after a good probe, so a null here means that the probe failed.
		auto *st = dev_get_drvdata(&pdev->dev);
		return st ? 0 : -ENODEV;
	}
	// Finds a driver attribute by name and calls its store function directly, as a write to the
	// sysfs file would. The result is the number of bytes taken or an error.
	ssize_t write_attr(const char *name, const char *text)
	{
		for (auto g = pdev->dev.driver->dev_groups; *g; g++)
			for (sysfs_attribute **a = (*g)->attrs; *a; a++)
				if (!strcmp((*a)->name, name))
					return dev_sysfs_ops.store(&pdev->dev.object, *a, text,
								   strlen(text));
		return -ENOENT;
	}
};

TEST_F(GpioKeysTest, InterruptOnlyButtonsPressAndRelease)
{
	static const gpio_keys_button_desc buttons[] = {
	    {.code = KEY_A,
	     .gpio = -1,
	     .desc = "quick",
	     .debounce_interval = 0,
	     .can_disable = true,
	     .irq = line(1)},
	    {.code = KEY_ESC, .gpio = -1, .desc = "slow", .debounce_interval = 50, .irq = line(2)},
	};
	static const gpio_keys_board_desc board = {
	    .buttons = buttons, .nbuttons = 2, .name = "board keys"};
	ASSERT_EQ(add(board), 0);
	packets.clear();
	/* No release delay: press and release in the same interrupt. */
	EXPECT_EQ(generic_handle_irq_safe(line(1)), 0);
	EXPECT_EQ(packets, (std::vector<packet>{{{EV_KEY, KEY_A, 1}, report},
						{{EV_KEY, KEY_A, 0}, report}}));
	packets.clear();
	EXPECT_EQ(generic_handle_irq_safe(line(2)), 0);
	// The key is already down, so the second interrupt makes no second press. No time passes here,
	// so the 50 ms release has not come yet.
	EXPECT_EQ(generic_handle_irq_safe(line(2)), 0); /* still held: the delay starts over */
	EXPECT_EQ(packets, (std::vector<packet>{{{EV_KEY, KEY_ESC, 1}, report}}));
	/* Only the button that may be disabled can be; undeclared codes are refused. */
	EXPECT_EQ(write_attr("disabled_keys", "1"), -EINVAL);
	// 30 is KEY_A, the one button marked can_disable, and 2 is the length of the text. The "1"
	// before it is KEY_ESC, which is not marked.
	EXPECT_EQ(write_attr("disabled_keys", "30"), 2);
	packets.clear();
	EXPECT_EQ(generic_handle_irq_safe(line(1)), 0);
	EXPECT_TRUE(packets.empty()) << "its interrupt is off";
	EXPECT_EQ(write_attr("disabled_keys", ""), 0);
}

TEST_F(GpioKeysTest, InterruptOnlyButtonsAreKeysOnly)
{
	// The button has no GPIO, just an interrupt, so there is no level to read. A switch needs one,
	// so the driver takes nothing but keys here.
	static const gpio_keys_button_desc buttons[] = {
	    {.code = 3, .gpio = -1, .desc = "lid", .type = EV_SW, .irq = line(3)},
	};
	static const gpio_keys_board_desc board = {.buttons = buttons, .nbuttons = 1};
	printk_capture cap;
	EXPECT_EQ(add(board), -ENODEV);
	EXPECT_TRUE(cap.contains("Only EV_KEY allowed for IRQ buttons."));
	// The refused device is still registered under its name, so it is removed before the second
	// board is added. TearDown removes that one.
	platform_device_unregister(pdev);
	/* A legacy GPIO number no chip has. */
	static const gpio_keys_button_desc numbered[] = {{.code = KEY_A, .gpio = 500, .desc = "n"}};
	static const gpio_keys_board_desc board2 = {.buttons = numbered, .nbuttons = 1};
	EXPECT_EQ(add(board2), -ENODEV);
	EXPECT_TRUE(cap.contains("Failed to request GPIO 500, error"));
}

} // namespace
