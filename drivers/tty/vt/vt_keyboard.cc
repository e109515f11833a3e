/*
 * The console keyboard's state: per-console modes, locks and LED flags,
 * the key maps (a US layout by default), the function-key strings, the
 * dead-key table, and the requests that read and change them. The key
 * event path that uses them is in vt_keyboard_input.cc.
 */
#include <norva/capability.h>
#include <norva/errno.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#include "vt_keyboard.h"

namespace
{

// Builds the default key maps at compile time and keeps the tables that turn a key and its
// modifiers into a symbol, along with each console's mode, locks and LED flags. kbd_tables_init
// fills the strings, accents and console states once; later requests edit them in place or swap in
// allocated replacements. Map entries are stored as the user-space value XOR 0xf000, so a stored
// value from 0xf000 up is a typed symbol and a smaller one a Unicode character. Map entries change
// under kbd_event_lock and strings under func_lock, while the LED setters take kbd_led_lock and
// ask for a refresh.
constexpr u16 K(unsigned type, unsigned value)
{
	return u16(0xf000 | (type << 8) | value);
}

// HOLE (0xf200) fills keys with no binding. KMAP_RUNTIME in entry 0 marks a map that kbd_entry_set
// allocated and may free; the built-in maps start with HOLE there.
constexpr u16 HOLE = K(KT_SPEC, 0) | 0x00, KMAP_RUNTIME = 0xf27e;

/* Latin characters of the keys 0-57 plain and shifted (0: none). */
constexpr char US_PLAIN[] = "\0\033"
			    "1234567890-=\177\t"
			    "qwertyuiop[]\0\0"
			    "asdfghjkl;'`\0\\"
			    "zxcvbnm,./\0\0\0 ";
constexpr char US_SHIFT[] = "\0\033"
			    "!@#$%^&*()_+\177\t"
			    "QWERTYUIOP{}\0\0"
			    "ASDFGHJKL:\"~\0|"
			    "ZXCVBNM<>?\0\0\0 ";
static_assert(sizeof(US_PLAIN) == 59 && sizeof(US_SHIFT) == 59);

constexpr bool is_letter_key(unsigned k)
{
	return (k >= 16 && k <= 25) || (k >= 30 && k <= 38) || (k >= 44 && k <= 50);
}

/* The keys every default map shares: modifiers, Enter, locks, keypad, editing and cursor keys. */
constexpr void common_keys(u16 *m)
{
	m[28] = K(KT_SPEC, 1);
	m[29] = m[97] = K(KT_SHIFT, KG_CTRL);
	m[42] = m[54] = K(KT_SHIFT, KG_SHIFT);
	m[56] = K(KT_SHIFT, KG_ALT);
	m[100] = K(KT_SHIFT, KG_ALTGR);
	m[58] = K(KT_SPEC, 7);
	m[69] = K(KT_SPEC, 8);
	m[70] = K(KT_SPEC, 9);
	constexpr u8 pad[13] = {7, 8, 9, 11, 4, 5, 6, 10, 1, 2, 3, 0, 16};
	for (unsigned i = 0; i < 13; i++)
		m[71 + i] = K(KT_PAD, pad[i]);
	m[55] = K(KT_PAD, 12);
	m[96] = K(KT_PAD, 14);
	m[98] = K(KT_PAD, 13);
	m[118] = K(KT_PAD, 17);
	m[84] = K(KT_SPEC, 6);
	m[101] = K(KT_SPEC, 5);
	m[102] = K(KT_FN, 20);
	m[103] = K(KT_CUR, 3);
	m[104] = K(KT_FN, 24);
	m[105] = K(KT_CUR, 1);
	m[106] = K(KT_CUR, 2);
	m[107] = K(KT_FN, 23);
	m[108] = K(KT_CUR, 0);
	m[109] = K(KT_FN, 25);
	m[110] = K(KT_FN, 21);
	m[111] = K(KT_FN, 22);
	m[112] = K(KT_FN, 26);
	m[113] = K(KT_FN, 12);
	m[114] = K(KT_FN, 13);
	m[115] = K(KT_FN, 27);
	m[116] = K(KT_FN, 28);
	m[117] = K(KT_FN, 16);
	m[119] = K(KT_FN, 29);
}

struct default_map {
	u16 e[KBD_KEYS];
};

// Later steps overwrite earlier ones: key 70 is set by common_keys and replaced in the shift,
// altgr and control maps. shift is a mask of KG_ bits and equals the slot the result takes in
// kbd_maps, for instance 5 (binary 101) for shift with control.
constexpr default_map make_map(unsigned shift)
{
	default_map d{};
	u16 *m = d.e;
	for (unsigned i = 0; i < KBD_KEYS; i++)
		m[i] = HOLE;
	common_keys(m);
	const bool sh = shift & (1u << KG_SHIFT), ctrl = shift & (1u << KG_CTRL),
		   alt = shift & (1u << KG_ALT), altgr = shift & (1u << KG_ALTGR);
	for (unsigned k = 1; k < 58; k++) {
		u8 plain = u8(US_PLAIN[k]), shifted = u8(US_SHIFT[k]);
		// A zero is a position that common_keys has already filled (28, 29, 42, 54 to 56) and must
		// be left alone.
		if (!plain)
			continue;
		if (altgr)
			continue;
		if (ctrl) {
			/* Control gives control characters; with alt, their meta forms. */
			int c = -1;
			// The low five bits give the control code: 'a' (0x61) becomes 0x01. Shift is not
			// looked at here, so the shift-control map equals the control map.
			if (is_letter_key(k) || plain == '[' || plain == '\\' || plain == ']')
				c = plain & 0x1f;
			else if (plain == '2' || plain == ' ' || plain == '`')
				c = 0;
			else if (plain >= '3' && plain <= '7')
				c = 0x1b + (plain - '3');
			else if (plain == '8')
				c = 0x7f;
			else if (plain == '-')
				c = 0x1f;
			else if (plain == '\177')
				c = 0x08;
			else if (plain == '\033' || plain == '\t')
				c = plain;
			// Zero is a real result (control-space), so -1 stands for no control character and
			// leaves a hole.
			if (c >= 0)
				m[k] = K(alt ? KT_META : KT_LATIN, unsigned(c));
			continue;
		}
		u8 c = sh ? shifted : plain;
		// Letters get their own type so that kbd_keycode can let Caps Lock pick the opposite shift
		// map; digits and signs do not react to it.
		if (alt)
			m[k] = K(KT_META, c);
		else
			m[k] = K(is_letter_key(k) ? KT_LETTER : KT_LATIN, c);
	}
	if (!ctrl && !alt && !altgr) {
		m[86] = K(KT_LATIN, sh ? '>' : '<');
		m[99] = K(KT_LATIN, 0x1c);
		// Key 59 sends string 0 plain and string 10 shifted, which is also what key 87 sends
		// plain.
		for (unsigned f = 0; f < 10; f++)
			m[59 + f] = K(KT_FN, sh ? 10 + f : f);
		if (!sh) {
			m[87] = K(KT_FN, 10);
			m[88] = K(KT_FN, 11);
		} else {
			m[104] = K(KT_SPEC, 11);
			m[109] = K(KT_SPEC, 10);
			m[70] = K(KT_SPEC, 3);
			m[69] = K(KT_SPEC, 19);
		}
	}
	if (altgr) {
		for (unsigned f = 0; f < 10; f++)
			m[59 + f] = K(KT_CONS, 12 + f);
		m[87] = K(KT_CONS, 22);
		m[88] = K(KT_CONS, 23);
		m[70] = K(KT_SPEC, 2);
	}
	if (ctrl && !alt) {
		m[70] = K(KT_SPEC, 4);
		m[52] = K(KT_SPEC, 14);
	}
	if (alt) {
		for (unsigned f = 0; f < 10; f++)
			m[59 + f] = K(KT_CONS, f);
		m[87] = K(KT_CONS, 10);
		m[88] = K(KT_CONS, 11);
		if (!ctrl) {
			m[105] = K(KT_SPEC, 16);
			m[106] = K(KT_SPEC, 17);
		} else {
			/* Cursor keys under control+alt fall back to the plain map's. */
			m[103] = m[105] = m[106] = m[108] = HOLE;
			m[83] = m[111] = K(KT_SPEC, 12);
		}
	}
	return d;
}

/* The default maps live in writable storage: loading entries changes them in place. */
default_map map_plain = make_map(0), map_shift = make_map(1), map_altgr = make_map(2),
	    map_ctrl = make_map(4), map_shift_ctrl = make_map(5), map_alt = make_map(8),
	    map_ctrl_alt = make_map(12);

constinit unsigned runtime_maps;

/* Function-key strings: defaults in writable buffers so replacements may reuse them. */
constexpr const char *DEFAULT_STRINGS[30] = {
    "\033[[A",  "\033[[B",  "\033[[C",  "\033[[D",  "\033[[E",  "\033[17~", "\033[18~", "\033[19~",
    "\033[20~", "\033[21~", "\033[23~", "\033[24~", "\033[25~", "\033[26~", "\033[28~", "\033[29~",
    "\033[31~", "\033[32~", "\033[33~", "\033[34~", "\033[1~",  "\033[2~",  "\033[3~",  "\033[4~",
    "\033[5~",  "\033[6~",  "\033[M",   nullptr,    nullptr,    "\033[P"};
constinit char default_string_store[30][8];
// One bit for each string, set once its buffer comes from kmalloc: string 40 is bit 8 of word 1.
// Strings without the bit sit in static storage and must not reach kfree.
constinit u32 runtime_strings[KBD_STRINGS / 32];
constinit DEFINE_SPINLOCK(func_lock);

constexpr kbd_diacr DEFAULT_ACCENTS[68] = {
    {'`', 'A', 0xc0},  {'`', 'a', 0xe0},  {'`', 'E', 0xc8},  {'`', 'e', 0xe8},  {'`', 'I', 0xcc},
    {'`', 'i', 0xec},  {'`', 'O', 0xd2},  {'`', 'o', 0xf2},  {'`', 'U', 0xd9},  {'`', 'u', 0xf9},
    {'\'', 'A', 0xc1}, {'\'', 'a', 0xe1}, {'\'', 'E', 0xc9}, {'\'', 'e', 0xe9}, {'\'', 'I', 0xcd},
    {'\'', 'i', 0xed}, {'\'', 'O', 0xd3}, {'\'', 'o', 0xf3}, {'\'', 'U', 0xda}, {'\'', 'u', 0xfa},
    {'\'', 'Y', 0xdd}, {'\'', 'y', 0xfd}, {'^', 'A', 0xc2},  {'^', 'a', 0xe2},  {'^', 'E', 0xca},
    {'^', 'e', 0xea},  {'^', 'I', 0xce},  {'^', 'i', 0xee},  {'^', 'O', 0xd4},  {'^', 'o', 0xf4},
    {'^', 'U', 0xdb},  {'^', 'u', 0xfb},  {'~', 'A', 0xc3},  {'~', 'a', 0xe3},  {'~', 'N', 0xd1},
    {'~', 'n', 0xf1},  {'~', 'O', 0xd5},  {'~', 'o', 0xf5},  {'"', 'A', 0xc4},  {'"', 'a', 0xe4},
    {'"', 'E', 0xcb},  {'"', 'e', 0xeb},  {'"', 'I', 0xcf},  {'"', 'i', 0xef},  {'"', 'O', 0xd6},
    {'"', 'o', 0xf6},  {'"', 'U', 0xdc},  {'"', 'u', 0xfc},  {'"', 'y', 0xff},  {'O', 'A', 0xc5},
    {'o', 'a', 0xe5},  {'0', 'A', 0xc5},  {'0', 'a', 0xe5},  {'A', 'A', 0xc5},  {'A', 'E', 0xc6},
    {'a', 'a', 0xe5},  {'a', 'e', 0xe6},  {',', 'C', 0xc7},  {',', 'c', 0xe7},  {'-', 'D', 0xd0},
    {'-', 'd', 0xf0},  {'/', 'O', 0xd8},  {'/', 'o', 0xf8},  {'T', 'H', 0xde},  {'t', 'h', 0xfe},
    {'s', 's', 0xdf},  {'s', 'z', 0xdf},  {'i', 'j', 0xff},
};

} // namespace

extern "C" {

kbd_state kbd_table[VT_CONSOLES];
// Indexed by the modifier mask; a null slot, such as 3 for shift with altgr, is a combination with
// no map. Slot 0 must stay filled, as the event path reads it without a check.
u16 *kbd_maps[KBD_MAPS] = {map_plain.e,      map_shift.e, map_altgr.e,   nullptr,   map_ctrl.e,
			   map_shift_ctrl.e, nullptr,     nullptr,       map_alt.e, nullptr,
			   nullptr,          nullptr,     map_ctrl_alt.e};
char *kbd_strings[KBD_STRINGS];
kbd_diacr kbd_accents[KBD_ACCENTS];
unsigned kbd_accent_count;
unsigned kbd_led_override_value;
spinlock kbd_event_lock = __SPIN_LOCK_UNLOCKED(kbd_event_lock);
spinlock kbd_led_lock = __SPIN_LOCK_UNLOCKED(kbd_led_lock);
unsigned char kbd_max_values[16] = {255, 255, 19, 19,  26, 255, 3,  8,
				    255, 25,  8,  255, 8,  255, 10, 99};

// A second call returns at once, since filling the tables again would discard loaded strings and
// accents.
void kbd_tables_init(void)
{
	static bool done;
	if (done)
		return;
	done = true;
	for (unsigned i = 0; i < 30; i++) {
		if (DEFAULT_STRINGS[i]) {
			strcpy(default_string_store[i], DEFAULT_STRINGS[i]);
			kbd_strings[i] = default_string_store[i];
		}
	}
	memcpy(kbd_accents, DEFAULT_ACCENTS, sizeof(DEFAULT_ACCENTS));
	kbd_accent_count = 68;
	for (kbd_state &k : kbd_table) {
		k = {};
		k.mode = vt_default_utf8 ? KBD_MODE_UNICODE : KBD_MODE_XLATE;
		k.flags = u8((1u << KBD_REPEAT) | (1u << KBD_META));
	}
}

bool kbd_mode_bit_test(unsigned console, unsigned flag)
{
	return console < VT_CONSOLES && (kbd_table[console].flags >> flag) & 1;
}

void kbd_mode_bit_set(unsigned console, unsigned flag)
{
	if (console < VT_CONSOLES)
		kbd_table[console].flags = u8(kbd_table[console].flags | (1u << flag));
}

void kbd_mode_bit_clear(unsigned console, unsigned flag)
{
	if (console < VT_CONSOLES)
		kbd_table[console].flags = u8(kbd_table[console].flags & ~(1u << flag));
}

// Values 0 to 7 are shown in place of the console's own LED flags; a larger value ends the
// override and brings those flags back.
void kbd_set_led_override(unsigned console, unsigned value)
{
	if (console >= VT_CONSOLES)
		return;
	spin_guard_irqsave g(&kbd_led_lock);
	if (value <= 7) {
		kbd_led_override_value = value;
		kbd_table[console].led_override = true;
	} else {
		kbd_table[console].led_override = false;
	}
	kbd_led_schedule();
}

void kbd_scroll_lock_set(unsigned console)
{
	if (console < VT_CONSOLES) {
		spin_guard_irqsave g(&kbd_led_lock);
		kbd_table[console].led_flags |= KBD_LED_SCROLL;
	}
	kbd_led_schedule();
}

void kbd_scroll_lock_clear(unsigned console)
{
	if (console < VT_CONSOLES) {
		spin_guard_irqsave g(&kbd_led_lock);
		kbd_table[console].led_flags &= u8(~KBD_LED_SCROLL);
	}
	kbd_led_schedule();
}

// Drops locks, sticky modifiers and the LED override, keeps the meta setting and turns repeat on.
// The mode is left to kbd_reset_unicode.
void kbd_reset(unsigned console)
{
	if (console >= VT_CONSOLES)
		return;
	spin_guard_irqsave g(&kbd_event_lock);
	kbd_state &k = kbd_table[console];
	k.lock = k.sticky = 0;
	k.led_override = false;
	k.led_flags = k.default_led_flags;
	k.flags = u8((k.flags & (1u << KBD_META)) | (1u << KBD_REPEAT));
}

void kbd_reset_unicode(unsigned console)
{
	if (console < VT_CONSOLES)
		kbd_table[console].mode = vt_default_utf8 ? KBD_MODE_UNICODE : KBD_MODE_XLATE;
}

unsigned kbd_mode_get(unsigned console)
{
	return console < VT_CONSOLES ? kbd_table[console].mode : KBD_MODE_XLATE;
}

int kbd_mode_set(unsigned console, unsigned mode)
{
	if (console >= VT_CONSOLES || mode > KBD_MODE_OFF)
		return -EINVAL;
	spin_guard_irqsave g(&kbd_event_lock);
	kbd_table[console].mode = u8(mode);
	// The translating modes choose maps by the modifiers held, so these are counted afresh. The
	// call needs the event lock, which g still holds.
	if (mode == KBD_MODE_XLATE || mode == KBD_MODE_UNICODE)
		kbd_compute_shift_state();
	return 0;
}

// 3 means that meta sets the character's high bit, 4 that an escape is sent before it.
unsigned kbd_meta_get(unsigned console)
{
	return kbd_mode_bit_test(console, KBD_META) ? 4 : 3;
}

int kbd_meta_set(unsigned console, unsigned mode)
{
	if (mode == 3)
		kbd_mode_bit_clear(console, KBD_META);
	else if (mode == 4)
		kbd_mode_bit_set(console, KBD_META);
	else
		return -EINVAL;
	return 0;
}

/* ---- Key-map entries ---- */

u16 kbd_entry_get(unsigned table, unsigned index, unsigned console)
{
	spin_guard_irqsave g(&kbd_event_lock);
	u16 *map = table < KBD_MAPS ? kbd_maps[table] : nullptr;
	if (!map)
		return index ? 0x0200 : 0x027f;
	u16 v = map[index & 0xff];
	// A Unicode entry reads as a hole outside Unicode mode. U+00E9 is stored as 0x00e9 and
	// returned in Unicode mode as 0xf0e9.
	if (v < 0xf000 && kbd_mode_get(console) != KBD_MODE_UNICODE)
		return 0x0200;
	return u16(v ^ 0xf000);
}

// Writing 0x027f at index 0 removes the whole map, except that table 0 is kept and the request
// still succeeds. Other writes change one entry, first allocating a map of holes if the slot is
// empty.
int kbd_entry_set(unsigned table, unsigned index, unsigned value, unsigned console)
{
	table &= 0xff;
	index &= 0xff;
	value &= 0xffff;
	if (!index && value == 0x027f) {
		if (!table)
			return 0;
		u16 *old = nullptr;
		{
			spin_guard_irqsave g(&kbd_event_lock);
			u16 *map = kbd_maps[table];
			if (map) {
				kbd_maps[table] = nullptr;
				if (map[0] == KMAP_RUNTIME) {
					old = map;
					runtime_maps--;
				}
			}
		}
		kfree(old);
		return 0;
	}
	// Below 0x1000 the high byte is a type and the low byte is held to its limit: 0x0213 passes,
	// 0x0214 exceeds 19. Larger values are Unicode characters and need Unicode mode.
	if (value < 0x1000) {
		if ((value & 0xff) > kbd_max_values[value >> 8])
			return -EINVAL;
	} else if (kbd_mode_get(console) != KBD_MODE_UNICODE) {
		return -EINVAL;
	}
	u16 *fresh = nullptr;
	if (!kbd_maps[table]) {
		if (runtime_maps >= KBD_MAPS && !capable(CAP_SYS_RESOURCE))
			return -EPERM;
		fresh = static_cast<u16 *>(kmalloc(KBD_KEYS * sizeof(u16), GFP_KERNEL));
		if (!fresh)
			return -ENOMEM;
		fresh[0] = KMAP_RUNTIME;
		for (unsigned i = 1; i < KBD_KEYS; i++)
			fresh[i] = HOLE;
	}
	u16 stored = u16(value ^ 0xf000);
	bool sak_involved;
	{
		spin_guard_irqsave g(&kbd_event_lock);
		u16 *map = kbd_maps[table];
		// The slot is looked at again under the lock: if another caller filled it meanwhile, that
		// map is used and the spare one freed.
		if (!map) {
			map = kbd_maps[table] = fresh;
			fresh = nullptr;
			runtime_maps++;
		}
		u16 old = map[index];
		if (old == stored) {
			kfree(fresh);
			return 0;
		}
		// Adding or replacing the secure-attention key needs CAP_SYS_ADMIN, so the entry stays as
		// it was until that is checked outside the lock.
		sak_involved = (old ^ 0xf000) == KBD_SAK_VALUE || value == KBD_SAK_VALUE;
		if (!sak_involved) {
			map[index] = stored;
			// The modifiers held are worked out from table 0, so a changed modifier key there
			// means a recount.
			if (!table && (KTYP(old) == KT_SHIFT || KTYP(stored) == KT_SHIFT))
				kbd_compute_shift_state();
		}
	}
	kfree(fresh);
	if (!sak_involved)
		return 0;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	spin_guard_irqsave g(&kbd_event_lock);
	// The lock was dropped in between, so the map and the old entry are read again.
	u16 *map = kbd_maps[table];
	if (!map)
		return 0;
	u16 old = map[index];
	map[index] = stored;
	if (!table && (KTYP(old) == KT_SHIFT || KTYP(stored) == KT_SHIFT))
		kbd_compute_shift_state();
	return 0;
}

/* ---- Function-key strings ---- */

void kbd_string_get(unsigned n, char *buf, size_t size)
{
	// Copying under the lock matters because kbd_string_set may overwrite or free the buffer. An
	// unset string reads as empty.
	spin_guard_irqsave g(&func_lock);
	const char *s = n < KBD_STRINGS ? kbd_strings[n] : nullptr;
	(void)strscpy(buf, s ? s : "", size);
}

// A text no longer than the current one is written into the existing buffer; a longer one brings
// its own. String 0 has 4 characters by default, so 3 characters reuse its slot and 5 do not.
int kbd_string_set(unsigned n, const char *text)
{
	if (n >= KBD_STRINGS)
		return -EINVAL;
	size_t len = strlen(text);
	char *copy = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	if (!copy)
		return -ENOMEM;
	memcpy(copy, text, len + 1);
	char *old = nullptr;
	{
		spin_guard_irqsave g(&func_lock);
		char *cur = kbd_strings[n];
		if (cur && strlen(cur) >= len) {
			memcpy(cur, copy, len + 1);
			old = copy;
		} else {
			kbd_strings[n] = copy;
			// The bit is tested before it is set, so a static default is not handed to kfree.
			if (runtime_strings[n / 32] & (1u << (n % 32)))
				old = cur;
			runtime_strings[n / 32] |= 1u << (n % 32);
		}
	}
	kfree(old);
	return 0;
}

/* ---- LEDs ---- */

unsigned kbd_led_word(unsigned console)
{
	const kbd_state &k = kbd_table[console];
	unsigned low = k.led_override ? kbd_led_override_value : k.led_flags;
	// The lock byte sits above the LED flags, matching the trigger masks: shift lock with Num Lock
	// lit gives 0x102.
	return (unsigned(k.lock) << 8) | low;
}

unsigned kbd_led_flags_get(unsigned console)
{
	const kbd_state &k = kbd_table[console];
	return unsigned(k.led_flags | (k.default_led_flags << 4));
}

int kbd_led_flags_set(unsigned console, unsigned arg)
{
	if (arg & ~0x77u)
		return -EINVAL;
	{
		spin_guard_irqsave g(&kbd_led_lock);
		kbd_table[console].led_flags = u8(arg & 7);
		kbd_table[console].default_led_flags = u8((arg >> 4) & 7);
	}
	kbd_led_schedule();
	return 0;
}

} // extern "C"
