/*
 * What the output side needs of the console keyboard and of switching
 * before those exist: the per-console keyboard mode bits (application
 * keypad and cursor keys, auto-repeat, CR after LF) and the LED override.
 * The bell, LED refresh, blanking and switching calls keep no state yet.
 */
#include "vt_internal.h"

namespace
{
constexpr u8 KBD_DEFAULT_FLAGS = 1u << KBD_REPEAT;
constinit u8 kbd_flags[VT_CONSOLES] = {};
constinit u8 kbd_leds[VT_CONSOLES] = {};
constinit unsigned kbd_led_override;
constexpr u8 KBD_LED_SCROLL = 0x1;
} // namespace

extern "C" {

bool kbd_mode_bit_test(unsigned console, unsigned flag)
{
	return console < VT_CONSOLES && (kbd_flags[console] >> flag) & 1;
}

void kbd_mode_bit_set(unsigned console, unsigned flag)
{
	if (console < VT_CONSOLES)
		kbd_flags[console] = u8(kbd_flags[console] | (1u << flag));
}

void kbd_mode_bit_clear(unsigned console, unsigned flag)
{
	if (console < VT_CONSOLES)
		kbd_flags[console] = u8(kbd_flags[console] & ~(1u << flag));
}

void kbd_set_led_override(unsigned value)
{
	kbd_led_override = value;
}

void kbd_scroll_lock_set(unsigned console)
{
	if (console < VT_CONSOLES)
		kbd_leds[console] |= KBD_LED_SCROLL;
}

void kbd_scroll_lock_clear(unsigned console)
{
	if (console < VT_CONSOLES)
		kbd_leds[console] &= u8(~KBD_LED_SCROLL);
}

void kbd_reset(unsigned console)
{
	if (console < VT_CONSOLES) {
		kbd_flags[console] = KBD_DEFAULT_FLAGS;
		kbd_leds[console] = 0;
	}
}

void kbd_reset_unicode(unsigned) {}
void kbd_switch_refresh(void) {}
void kbd_sound(unsigned, unsigned) {}

void vt_poke_blanked(void) {}
void vt_set_foreground(unsigned) {}
void vt_switch_last(void) {}
void vt_set_blank_minutes(unsigned) {}
void vt_set_powerdown_minutes(unsigned) {}

void vt_reset_control(vt_console *vc)
{
	vc->display_mode = 0;
	vc->switch_mode = {};
	vc->switch_pid = nullptr;
	vc->pending_switch = -1;
}

} // extern "C"
