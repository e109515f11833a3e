/*
 * The console keyboard, the system-request filter, fonts, blanking and
 * selection over a fake input device: key events go in through the input
 * core, bytes come out of the foreground console's port, and what the
 * handlers send back to the device (LEDs, re-injected keys) is recorded.
 */
#include "../../../lib/test_errno.h"

#include <cstring>
#include <string>
#include <vector>

#include <norva/cdev.h>
#include <norva/console.h>
#include <norva/device.h>
#include <norva/input.h>
#include <norva/interrupt.h>
#include <norva/leds.h>
#include <norva/reboot.h>
#include <norva/sysrq.h>
#include <norva/vt.h>
#include <norva/workqueue.h>

#include <gtest/gtest.h>

#include "vt_keyboard.h"
#include "../../../lib/sysfs_ready.h"

namespace
{

struct sent_event {
	unsigned type, code;
	int value;
	bool operator==(const sent_event &o) const
	{
		return type == o.type && code == o.code && value == o.value;
	}
};

std::vector<sent_event> sent;
std::string received;
std::string log_text;

int fake_event(input_dev *, unsigned type, unsigned code, int value)
{
	sent.push_back({type, code, value});
	return 0;
}

size_t capture(tty_port *, const u8 *p, const u8 *, size_t n)
{
	received.append(reinterpret_cast<const char *>(p), n);
	return n;
}
const tty_port_client_ops capture_ops = {
    .receive = capture, .lookahead = nullptr, .write_wakeup = nullptr};

const char *fake_startup(void)
{
	return "fake";
}

void fake_init(vt_console *vc, bool initial)
{
	vc->can_do_color = true;
	if (initial) {
		vc->cols = 80;
		vc->rows = 25;
	}
}

struct font_seen {
	unsigned vpitch = 0, glyphs = 0;
	size_t bytes = 0;
} font_call;

int fake_font_set(vt_console *, const vt_font *f, unsigned vpitch, unsigned)
{
	font_call.vpitch = vpitch;
	font_call.glyphs = f->glyphs;
	font_call.bytes = vt_font_data_size(f, vpitch);
	/* Read every byte the driver may read: an overrun shows under the sanitizer. */
	volatile u8 sum = 0;
	for (size_t i = 0; i < font_call.bytes; i++)
		sum = u8(sum + f->data[i]);
	return 0;
}

const console_switch_ops fake_driver = {
    .owner = nullptr,
    .startup = fake_startup,
    .init = fake_init,
    .deinit = nullptr,
    .clear = nullptr,
    .putc = nullptr,
    .putcs = nullptr,
    .cursor = nullptr,
    .scroll = nullptr,
    .switch_to = nullptr,
    .blank = nullptr,
    .font_set = fake_font_set,
    .font_get = nullptr,
    .font_default = nullptr,
    .resize = nullptr,
    .set_palette = nullptr,
    .scrolldelta = nullptr,
    .set_origin = nullptr,
    .save_screen = nullptr,
    .build_attr = nullptr,
    .invert_region = nullptr,
};

input_dev *keyboard;
console log_console;

unsigned led_sets;
void led_set(led_device *, unsigned)
{
	led_sets++;
}
led_device caps_led;

class Kbd : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		static bool started;
		if (started)
			return;
		started = true;
		bit_waitqueues_init();
		softirq_start_early();
		workqueue_start_early();
		kbd_start_up();
		caps_led.name = "caps";
		caps_led.default_trigger = "kbd-capslock";
		caps_led.max_brightness = LED_FULL;
		caps_led.set_brightness_now = led_set;
		/* What the LED class (a module) does when it registers an LED. */
		led_init_core(&caps_led);
		__init_rwsem(&caps_led.trigger_lock, "caps_led.trigger_lock", nullptr);
		mutex_init_generic(&caps_led.led_access);
		down_write(&leds_list_lock);
		list_add_tail(&caps_led.node, &leds_list);
		up_write(&leds_list_lock);
		led_trigger_set_default(&caps_led);
		/* The driver model and the input class, which input devices belong to. */
		sysfs_ready();
		ASSERT_EQ(devices_init(), 0);
		ASSERT_EQ(buses_init(), 0);
		ASSERT_EQ(classes_init(), 0);
		chrdev_boot_init();
		ASSERT_EQ(class_register(&input_class), 0);
		keyboard = input_allocate_device();
		ASSERT_NE(keyboard, nullptr);
		keyboard->name = "fake keyboard";
		keyboard->event = fake_event;
		for (unsigned k = 1; k < 256; k++)
			input_set_capability(keyboard, EV_KEY, k);
		for (unsigned k = KEY_BRL_DOT1; k <= KEY_BRL_DOT8; k++)
			input_set_capability(keyboard, EV_KEY, k);
		input_set_capability(keyboard, EV_LED, LED_CAPSL);
		input_set_capability(keyboard, EV_SND, SND_BELL);
		input_set_capability(keyboard, EV_REP, 0);
		ASSERT_EQ(input_register_device(keyboard), 0);
		/* SysRq on: the filter attaches to the keyboard. */
		(void)sysrq_toggle(0);
		(void)sysrq_toggle(1);
		strcpy(log_console.name, "kbdlog");
		log_console.index = -1;
		log_console.flags = CON_ENABLED;
		log_console.write = [](console *, const char *text, unsigned len) {
			log_text.append(text, len);
		};
		ASSERT_EQ(console_register(&log_console), 0);
	}
	void SetUp() override
	{
		console_lock_acquire();
		vt_default_driver = &fake_driver;
		for (auto &m : vt_driver_map)
			m = &fake_driver;
		ASSERT_EQ(vt_console_alloc(0), 0);
		ASSERT_EQ(vt_console_alloc(1), 0);
		vt_fg_console = 0;
		vt_display_fg = vt_consoles[0];
		vt_consoles[0]->port.client_ops = &capture_ops;
		console_unlock_flush();
		kbd_reset(0);
		kbd_reset_unicode(0);
		received.clear();
		sent.clear();
		log_text.clear();
	}
	void TearDown() override
	{
		console_lock_acquire();
		for (unsigned n = 0; n < VT_CONSOLES; n++)
			if (vt_console *vc = vt_console_free(n))
				tty_port_put(&vc->port);
		vt_display_fg = nullptr;
		vt_switch_locked = false;
		console_unlock_flush();
		(void)sysrq_toggle(1);
	}
	static void key(unsigned code, int value)
	{
		input_event(keyboard, EV_KEY, code, value);
		input_event(keyboard, EV_SYN, 0, 0);
	}
	static void tap(unsigned code)
	{
		key(code, 1);
		key(code, 0);
	}
	/* Holds the modifiers while code is tapped. */
	static void chord(std::initializer_list<unsigned> mods, unsigned code)
	{
		for (unsigned m : mods)
			key(m, 1);
		tap(code);
		for (unsigned m : mods)
			key(m, 0);
	}
	static std::string output()
	{
		tty_flip_work(&vt_consoles[0]->port.buf.work);
		std::string s = received;
		received.clear();
		return s;
	}
};

TEST_F(Kbd, CapsLockAndShiftOnLetters)
{
	tap(KEY_CAPSLOCK);
	tap(KEY_A);
	chord({KEY_LEFTSHIFT}, KEY_A);
	tap(KEY_CAPSLOCK);
	tap(KEY_A);
	EXPECT_EQ(output(), "Aaa");
}

/* A key without a symbol recomputes the shift state from every key held down. */
TEST_F(Kbd, AnUnboundKeyRecomputesTheShiftStateFromTheHeldKeys)
{
	constexpr unsigned KEY_EJECT = 161; /* a hole in the default map */
	key(KEY_LEFTCTRL, 1);
	key(KEY_LEFTSHIFT, 1);
	key(KEY_RIGHTSHIFT, 1); /* two held keys in one word of the key bits */
	tap(KEY_EJECT);
	EXPECT_EQ(kbd_shift_state(), (1u << KG_SHIFT) | (1u << KG_CTRL));
	key(KEY_LEFTSHIFT, 0);
	EXPECT_EQ(kbd_shift_state(), (1u << KG_SHIFT) | (1u << KG_CTRL))
	    << "the right shift still counts";
	key(KEY_RIGHTSHIFT, 0);
	key(KEY_LEFTCTRL, 0);
	tap(KEY_EJECT);
	EXPECT_EQ(kbd_shift_state(), 0u);
}

TEST_F(Kbd, ConsoleSwitchAndRebootKeys)
{
	chord({KEY_LEFTALT}, KEY_F2);
	EXPECT_EQ(vt_wanted_console(), 1);
	unsigned before = reboot_cad_pending();
	chord({KEY_LEFTCTRL, KEY_LEFTALT}, KEY_KPDOT);
	EXPECT_EQ(reboot_cad_pending(), before + 1);
	/* Locked switching refuses the request. */
	vt_switch_locked = true;
	EXPECT_EQ(vt_set_foreground(1), -EINVAL);
}

TEST_F(Kbd, MediumRawSendsThreeBytesAbove127)
{
	ASSERT_EQ(kbd_mode_set(0, KBD_MODE_MEDIUMRAW), 0);
	key(200, 1);
	key(30, 1);
	key(30, 0);
	key(200, 0);
	EXPECT_EQ(output(), std::string("\x00\x81\xc8\x1e\x9e\x80\x81\xc8", 8));
	ASSERT_EQ(kbd_mode_set(0, KBD_MODE_UNICODE), 0);
}

TEST_F(Kbd, DeadKeyCombinesOrFallsBack)
{
	/* Key 41 becomes dead '^'. */
	ASSERT_EQ(kbd_entry_set(0, 41, 0x0402, 0), 0);
	tap(41);
	tap(18); /* e */
	tap(41);
	tap(45); /* x */
	tap(41);
	tap(KEY_SPACE);
	EXPECT_EQ(output(), "\xc3\xaa^x^");
	ASSERT_EQ(kbd_entry_set(0, 41, 0x0060, 0), 0);
}

TEST_F(Kbd, NumericEntryIsSentWhenAltIsReleased)
{
	/* Alt with '5' and '6' enters decimal digits, with 'a' and 'b' hexadecimal 14 and 9. */
	const struct {
		unsigned keycode, entry;
	} digits[] = {{6, 0x0905},  {7, 0x0906}, {30, 0x0918},
		      {48, 0x0913}, {4, 0x0903}, {11, 0x0900}};
	u16 saved[6];
	for (unsigned i = 0; i < 6; i++) {
		saved[i] = kbd_entry_get(8, digits[i].keycode, 0);
		ASSERT_EQ(kbd_entry_set(8, digits[i].keycode, digits[i].entry, 0), 0);
	}
	auto enter = [](std::initializer_list<unsigned> keys) {
		key(KEY_LEFTALT, 1);
		for (unsigned k : keys)
			tap(k);
		key(KEY_LEFTALT, 0);
	};
	enter({7, 6});   /* 65 */
	enter({30, 48}); /* 0xe9, sent as UTF-8 */
	EXPECT_EQ(output(), "A\xc3\xa9");
	/* Outside Unicode mode the low byte goes: 300 is 0x2c. */
	ASSERT_EQ(kbd_mode_set(0, KBD_MODE_XLATE), 0);
	enter({4, 11, 11});
	/* Alt alone sends nothing. */
	enter({});
	EXPECT_EQ(output(), ",");
	ASSERT_EQ(kbd_mode_set(0, KBD_MODE_UNICODE), 0);
	for (unsigned i = 0; i < 6; i++)
		ASSERT_EQ(kbd_entry_set(8, digits[i].keycode, saved[i], 0), 0);
}

TEST_F(Kbd, BrailleDotsMakeChordsAndPatterns)
{
	const unsigned dot1 = KEY_BRL_DOT1, dot2 = KEY_BRL_DOT1 + 1, dot3 = KEY_BRL_DOT1 + 2;
	const unsigned timeout = kbd_brl_timeout, chords = kbd_brl_nbchords;
	/* With the time-out, one pattern once every dot is up: U+2803. */
	key(dot1, 1);
	key(dot2, 1);
	key(dot2, 0);
	key(dot1, 0);
	EXPECT_EQ(output(), "\xe2\xa0\x83");
	/* Two chords or-ed into one pattern: U+2805. */
	kbd_brl_nbchords = 2;
	tap(dot1);
	EXPECT_EQ(output(), "");
	tap(dot3);
	EXPECT_EQ(output(), "\xe2\xa0\x85");
	/* No chords: the pattern waits as a dead key; a space sends it (U+2802). */
	kbd_brl_nbchords = 0;
	tap(dot2);
	EXPECT_EQ(output(), "");
	tap(KEY_SPACE);
	EXPECT_EQ(output(), "\xe2\xa0\x82");
	/* Without the time-out the dots held so far are committed at the first release. */
	kbd_brl_nbchords = 1;
	kbd_brl_timeout = 0;
	key(dot1, 1);
	key(dot3, 1);
	key(dot3, 0);
	key(dot1, 0);
	EXPECT_EQ(output(), "\xe2\xa0\x85");
	kbd_brl_timeout = timeout;
	kbd_brl_nbchords = chords;
	/* Outside Unicode mode a dot is refused with a warning. */
	ASSERT_EQ(kbd_mode_set(0, KBD_MODE_XLATE), 0);
	tap(dot1);
	EXPECT_EQ(output(), "");
	EXPECT_NE(log_text.find("keyboard: keyboard mode must be unicode for braille patterns"),
		  std::string::npos);
	ASSERT_EQ(kbd_mode_set(0, KBD_MODE_UNICODE), 0);
}

TEST_F(Kbd, RepeatsDroppedWithoutAutoRepeat)
{
	kbd_mode_bit_clear(0, KBD_REPEAT);
	key(KEY_A, 1);
	key(KEY_A, 2);
	key(KEY_A, 2);
	key(KEY_A, 0);
	EXPECT_EQ(output(), "a");
	kbd_mode_bit_set(0, KBD_REPEAT);
	key(KEY_A, 1);
	key(KEY_A, 2);
	key(KEY_A, 0);
	EXPECT_EQ(output(), "aa");
}

TEST_F(Kbd, CursorKeysWithModifiers)
{
	chord({KEY_LEFTSHIFT}, KEY_UP);
	EXPECT_EQ(output(), "\033[1;2A");
	chord({KEY_LEFTCTRL, KEY_LEFTALT}, KEY_RIGHT);
	EXPECT_EQ(output(), "\033[1;7C");
	tap(KEY_UP);
	EXPECT_EQ(output(), "\033[A");
}

TEST_F(Kbd, CapsLockTriggerAndResendAfterSwitch)
{
	tap(KEY_CAPSLOCK);
	softirq_run_now();
	ASSERT_NE(caps_led.trigger, nullptr);
	EXPECT_EQ(kbd_leds_get(), 4u);
	EXPECT_EQ(caps_led.brightness, LED_FULL);
	unsigned sets = led_sets;
	softirq_run_now();
	EXPECT_EQ(led_sets, sets) << "no change, nothing sent";
	kbd_switch_refresh();
	softirq_run_now();
	EXPECT_GT(led_sets, sets) << "a switch resends every LED";
	tap(KEY_CAPSLOCK);
	softirq_run_now();
	EXPECT_EQ(caps_led.brightness, LED_OFF);
}

TEST_F(Kbd, SysrqHelpMaskAndRefusal)
{
	chord({KEY_LEFTALT, KEY_SYSRQ}, 35); /* h */
	size_t help = log_text.find("sysrq: HELP : ");
	ASSERT_NE(help, std::string::npos);
	size_t first = log_text.find("loglevel(0-9)");
	EXPECT_NE(first, std::string::npos);
	EXPECT_EQ(log_text.find("loglevel(0-9)", first + 1), std::string::npos);
	EXPECT_TRUE(output().empty()) << "the keys under SysRq reach no console";
	(void)sysrq_toggle(0x10);
	log_text.clear();
	chord({KEY_LEFTALT, KEY_SYSRQ}, 31); /* s */
	EXPECT_NE(log_text.find("sysrq: Emergency Sync"), std::string::npos);
	chord({KEY_LEFTALT, KEY_SYSRQ}, 48); /* b */
	EXPECT_NE(log_text.find("sysrq: This sysrq operation is disabled."), std::string::npos);
}

TEST_F(Kbd, ResetSequenceAndItsCancel)
{
	/* Keys that mean nothing special to the keyboard handler itself. */
	const u16 seq[] = {KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_ESC};
	ASSERT_EQ(sysrq_reset_seq_set(seq, 3), 0);
	const u16 bad[] = {800};
	EXPECT_EQ(sysrq_reset_seq_set(bad, 1), -EINVAL);
	unsigned before = reboot_cad_pending();
	key(KEY_LEFTCTRL, 1);
	key(KEY_LEFTSHIFT, 1);
	key(KEY_ESC, 1);
	EXPECT_EQ(reboot_cad_pending(), before + 1);
	key(KEY_ESC, 0);
	key(KEY_LEFTSHIFT, 0);
	key(KEY_LEFTCTRL, 0);
	/* An unrelated key while part of the sequence is held cancels it. */
	before = reboot_cad_pending();
	key(KEY_LEFTCTRL, 1);
	tap(KEY_A);
	key(KEY_LEFTSHIFT, 1);
	key(KEY_ESC, 1);
	EXPECT_EQ(reboot_cad_pending(), before);
	key(KEY_ESC, 0);
	key(KEY_LEFTSHIFT, 0);
	key(KEY_LEFTCTRL, 0);
	(void)sysrq_reset_seq_set(nullptr, 0);
	(void)output();
}

TEST_F(Kbd, FontSizesAndTheExplicitPitch)
{
	tty t = {};
	t.driver_data = vt_consoles[0];
	static u8 data[513 * 128];
	struct {
		u32 op, flags, width, height, charcount, data;
	} op = {0, 0, 8, 16, 512, u32(uintptr_t(data))};
	if (uintptr_t(data) > 0xffffffffu)
		GTEST_SKIP() << "the record holds 32-bit addresses";
	EXPECT_EQ(vt_tty_ioctl(&t, 0x4B72, uintptr_t(&op)), 0);
	EXPECT_EQ(font_call.glyphs, 512u);
	op.charcount = 513;
	EXPECT_EQ(vt_tty_ioctl(&t, 0x4B72, uintptr_t(&op)), -EINVAL);
	/* Height 64 at its own pitch: the copy holds all 64 rows of every glyph. */
	op = {4, 0, 8, 64, 256, u32(uintptr_t(data))};
	EXPECT_EQ(vt_tty_ioctl(&t, 0x4B72, uintptr_t(&op)), 0);
	EXPECT_EQ(font_call.vpitch, 64u);
	EXPECT_EQ(font_call.bytes, 256u * 64u);
	op = {0, 0, 8, 33, 256, u32(uintptr_t(data))};
	EXPECT_EQ(vt_tty_ioctl(&t, 0x4B72, uintptr_t(&op)), -EINVAL) << "taller than 32 rows";
}

/*
 * A key pokes the blanked screen through the console work, which unblanks
 * it; on a lit screen with no blank interval the poke has nothing to do
 * and is not queued; with an interval it is, to restart the blank timer.
 */
TEST_F(Kbd, AKeyPokesTheScreenOnlyWhenThePokeHasAnEffect)
{
	vt_switch_start();
	console_lock_acquire();
	vt_blank(false);
	EXPECT_NE(vt_console_blanked, 0);
	console_unlock_flush();
	vt_poke_pending = false;
	tap(KEY_A);
	EXPECT_TRUE(vt_poke_pending);
	vt_console_work(nullptr);
	EXPECT_EQ(vt_console_blanked, 0) << "the key unblanked the screen";
	EXPECT_FALSE(vt_poke_pending);

	tap(KEY_A);
	EXPECT_FALSE(vt_poke_pending) << "lit, no interval: nothing to poke";
	vt_consoleblank = 60;
	tap(KEY_A);
	EXPECT_TRUE(vt_poke_pending) << "the blank timer is restarted by the work";
	vt_console_work(nullptr);
	vt_consoleblank = 0;
	console_lock_acquire();
	vt_poke_blanked(); /* stops the timer the work started */
	console_unlock_flush();
	(void)output();
}

TEST_F(Kbd, SettermBlankIntervalAndCornerSelection)
{
	console_lock_acquire();
	vt_console *vc = vt_consoles[0];
	(void)vt_write_locked(vc, nullptr, reinterpret_cast<const u8 *>("\033[9;61]"), 7);
	EXPECT_EQ(vt_consoleblank, 3600);
	vt_consoleblank = 0;
	u16 last = vc->origin[vc->cols * vc->rows - 1];
	console_unlock_flush();
	vt_selection_request r = {0, 0, 0, 0, 0};
	ASSERT_EQ(vt_selection_set(&r, nullptr), 0);
	console_lock_acquire();
	EXPECT_NE(vc->origin[vc->cols * vc->rows - 1], last) << "the last cell is highlighted";
	vt_selection_clear();
	EXPECT_EQ(vc->origin[vc->cols * vc->rows - 1], last);
	console_unlock_flush();
	r.mode = 7;
	EXPECT_EQ(vt_selection_set(&r, nullptr), -EINVAL);
}

} // namespace
