/*
 * What the console keyboard's files share: the per-console state, the
 * key maps, strings and dead-key table, and the key-symbol layout.
 */
#pragma once

#include <norva/spinlock.h>

#include "vt_internal.h"

constexpr unsigned KBD_KEYS = 256, KBD_MAPS = 256, KBD_STRINGS = 256, KBD_ACCENTS = 256;

/* Key-symbol types. */
enum : unsigned {
	KT_LATIN = 0,
	KT_FN = 1,
	KT_SPEC = 2,
	KT_PAD = 3,
	KT_DEAD = 4,
	KT_CONS = 5,
	KT_CUR = 6,
	KT_SHIFT = 7,
	KT_META = 8,
	KT_ASCII = 9,
	KT_LOCK = 10,
	KT_LETTER = 11,
	KT_SLOCK = 12,
	KT_DEAD2 = 13,
	KT_BRL = 14,
	KT_CSI = 15,
};

/* Modifier bits of the shift state. */
enum : unsigned {
	KG_SHIFT = 0,
	KG_ALTGR = 1,
	KG_CTRL = 2,
	KG_ALT = 3,
	KG_SHIFTL = 4,
	KG_SHIFTR = 5,
	KG_CTRLL = 6,
	KG_CTRLR = 7,
	KG_CAPSSHIFT = 8,
};

constexpr unsigned KTYP(u16 sym)
{
	return (sym >> 8) - 0xf0;
}
constexpr unsigned KVAL(u16 sym)
{
	return sym & 0xff;
}

/* The secure-attention key as user space writes it. */
constexpr unsigned KBD_SAK_VALUE = 0x020f;

constexpr u8 KBD_LED_SCROLL = 0x1, KBD_LED_NUM = 0x2, KBD_LED_CAPS = 0x4, KBD_LED_KANA = 0x8;

struct kbd_state {
	u8 lock, sticky;
	bool led_override;
	u8 led_flags, default_led_flags;
	u8 mode;
	u8 flags;
};

struct kbd_diacr {
	u32 diacr, base, result;
};

extern "C" {
extern kbd_state kbd_table[VT_CONSOLES];
extern u16 *kbd_maps[KBD_MAPS];
extern char *kbd_strings[KBD_STRINGS];
extern kbd_diacr kbd_accents[KBD_ACCENTS];
extern unsigned kbd_accent_count;
extern unsigned kbd_led_override_value;
extern spinlock kbd_event_lock;
extern spinlock kbd_led_lock;
extern unsigned char kbd_max_values[16];

void kbd_tables_init(void);
/* Recomputes the shift state from the keys held (event lock held). */
void kbd_compute_shift_state(void);
/* Asks the LED tasklet to refresh the LEDs. */
void kbd_led_schedule(void);
unsigned kbd_led_word(unsigned console);
}
