/*
 * The console keyboard's event path: the "kbd" input handler turns key
 * events into bytes for the foreground console (raw, medium-raw,
 * translated or Unicode), through the key maps and the sixteen symbol
 * handlers, with dead keys, numeric entry and braille chords. It also
 * keeps the LEDs (through twelve triggers), sounds the bell, and passes
 * keys to its notifier chain. Key events arrive with interrupts off;
 * what needs the console lock goes to the console work.
 */
#include <norva/capability.h>
#include <norva/errno.h>
#include <norva/input.h>
#include <norva/interrupt.h>
#include <norva/jiffies.h>
#include <norva/leds.h>
#include <norva/notifier.h>
#include <norva/pid.h>
#include <norva/printk.h>
#include <norva/reboot.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/sysrq.h>
#include <norva/timer.h>
#include <norva/user_copy.h>

#include "vt_keyboard.h"

// Turns key events from the input layer into bytes for the foreground console's tty, and drives
// the keyboard LEDs and the bell. kbd_input_event takes kbd_event_lock and calls kbd_keycode,
// which sets cur_vc, cur_kbd and rep for the handlers, records the key in key_down, picks a map
// from the modifiers, lets the notifiers step in and passes the symbol to handle_symbol. Modifier,
// dead-key, numeric-entry and braille state lasts from one event to the next under that lock. LED
// changes reach the triggers later, when kbd_led_tasklet compares the LED word with ledstate.
unsigned kbd_brl_timeout = 300, kbd_brl_nbchords = 1;

namespace
{

constexpr u16 HOLE = 0xf200;

constinit u32 shift_state;
// Keys held for each modifier; the bit in shift_state stays set while the count is above zero.
// Keys 42 and 54 both count as shift by default, so releasing one of them keeps shift on.
constinit u8 shift_down[9];
constinit u32 key_down[input_words(KEY_CODES)];
constinit u32 diacr;
constinit bool dead_key_next, npadch_active, rep;
constinit u32 npadch_value;
// The LED word last sent to the triggers; all ones until the first update.
constinit unsigned ledstate = ~0u;
constinit bool led_resend;
constinit u32 brl_pressed, brl_committing, brl_chords, brl_committed;
constinit unsigned long brl_releasestart;
constinit pid *spawn_pid;
constinit int spawn_sig;
tasklet led_tasklet;
constinit bool led_tasklet_ready;
timer_list bell_timer;
constinit bool bell_ready;
constinit notifier_chain_atomic kbd_notifiers = {};
// Set by kbd_keycode for the event at hand. The handlers read both without a null check, so they
// must run from there.
constinit vt_console *cur_vc;
constinit kbd_state *cur_kbd;

constexpr char DEAD_CHARS[] = "`'^~\",_U.*=ckI#o!?+-)(:n;$@";
constexpr char PAD_CHARS[] = "0123456789+-*/\r,.?()#";
constexpr char APP_PAD[] = "pqrstuvwxylSRQMnnmPQS";
constexpr char CUR_CHARS[] = "BDCA";

/* Key code → PC set-1 scancode (0x100: preceded by E0; 0: none). */
struct raw_pair {
	u8 key;
	u16 code;
};
constexpr raw_pair RAW_EXTRA[] = {
    {85, 0x76},   {89, 0x73},   {90, 0x78},   {91, 0x77},   {92, 0x79},   {93, 0x70},
    {94, 0x7B},   {95, 0x5C},   {96, 0x11C},  {97, 0x11D},  {98, 0x135},  {100, 0x138},
    {101, 0x5B},  {102, 0x147}, {103, 0x148}, {104, 0x149}, {105, 0x14B}, {106, 0x14D},
    {107, 0x14F}, {108, 0x150}, {109, 0x151}, {110, 0x152}, {111, 0x153}, {112, 0x16F},
    {113, 0x120}, {114, 0x12E}, {115, 0x130}, {116, 0x15E}, {117, 0x59},  {118, 0x14E},
    {119, 0x146}, {120, 0x10B}, {121, 0x7E},  {122, 0x10C}, {123, 0x10D}, {124, 0x7D},
    {125, 0x15B}, {126, 0x15C}, {127, 0x15D}, {128, 0x168}, {129, 0x105}, {130, 0x106},
    {131, 0x107}, {132, 0x10C}, {133, 0x178}, {134, 0x64},  {135, 0x65},  {136, 0x141},
    {137, 0x13C}, {138, 0x175}, {139, 0x11E}, {140, 0x121}, {141, 0x66},  {142, 0x15F},
    {143, 0x163}, {144, 0x67},  {145, 0x68},  {146, 0x69},  {147, 0x113}, {148, 0x11F},
    {149, 0x117}, {150, 0x102}, {151, 0x6A},  {152, 0x112}, {153, 0x6B},  {154, 0x126},
    {155, 0x16C}, {156, 0x166}, {157, 0x16B}, {158, 0x16A}, {159, 0x169}, {160, 0x123},
    {161, 0x6C},  {162, 0x17D}, {163, 0x119}, {164, 0x122}, {165, 0x110}, {166, 0x124},
    {167, 0x131}, {168, 0x118}, {169, 0x63},  {170, 0x70},  {171, 0x101}, {172, 0x132},
    {173, 0x167}, {174, 0x71},  {175, 0x72},  {176, 0x108}, {177, 0x75},  {178, 0x10F},
    {179, 0x176}, {180, 0x17B}, {181, 0x109}, {182, 0x10A}, {183, 0x5D},  {184, 0x5E},
    {185, 0x5F},  {186, 0x55},  {187, 0x103}, {188, 0x177}, {189, 0x104}, {190, 0x5A},
    {191, 0x74},  {192, 0x179}, {193, 0x6D},  {194, 0x6F},  {195, 0x115}, {196, 0x116},
    {197, 0x11A}, {198, 0x11B}, {199, 0x127}, {200, 0x128}, {201, 0x129}, {202, 0x12B},
    {203, 0x12C}, {204, 0x12D}, {205, 0x125}, {206, 0x12F}, {207, 0x133}, {208, 0x134},
    {209, 0x136}, {210, 0x139}, {211, 0x13A}, {212, 0x13B}, {213, 0x13D}, {214, 0x13E},
    {215, 0x13F}, {216, 0x140}, {217, 0x165}, {218, 0x142}, {219, 0x143}, {220, 0x144},
    {221, 0x145}, {222, 0x114}, {223, 0x14A}, {224, 0x14C}, {225, 0x154}, {226, 0x16D},
    {227, 0x156}, {228, 0x157}, {229, 0x158}, {230, 0x159}, {231, 0x15A}, {232, 0x164},
    {233, 0x10E}, {234, 0x155}, {235, 0x170}, {236, 0x171}, {237, 0x172}, {238, 0x173},
    {239, 0x174},
};

struct raw_table {
	u16 code[256];
};
// Keys up to 88 other than 85 keep their own number and RAW_EXTRA adds the rest. Keys left at 0
// have no code and make emulate_raw return false.
constexpr raw_table make_raw_table()
{
	raw_table t{};
	for (unsigned k = 1; k <= 88; k++)
		if (k != 85)
			t.code[k] = u16(k);
	for (const raw_pair &p : RAW_EXTRA)
		t.code[p.key] = p.code;
	return t;
}
constexpr raw_table RAW_TABLE = make_raw_table();

/* ---- Output into the foreground console ---- */

tty_port *fg_port()
{
	vt_console *vc = vt_consoles[vt_fg_console];
	return vc ? &vc->port : nullptr;
}

void put_queue(u8 ch)
{
	if (tty_port *port = fg_port())
		(void)tty_flip_insert_push(port, &ch, 1);
}

void puts_queue(const char *s)
{
	if (tty_port *port = fg_port())
		(void)tty_flip_insert_push(port, reinterpret_cast<const u8 *>(s), strlen(s));
}

// Encodes one character and inserts its bytes in one call: U+00E9 goes out as c3 a9. Values from
// 0x110000 up send nothing.
void put_utf8(u32 c)
{
	u8 b[4];
	unsigned n;
	if (c < 0x80) {
		b[0] = u8(c);
		n = 1;
	} else if (c < 0x800) {
		b[0] = u8(0xc0 | (c >> 6));
		b[1] = u8(0x80 | (c & 0x3f));
		n = 2;
	} else if (c < 0x10000) {
		/* Surrogates and U+FFFF are no characters: nothing is sent for them. */
		if ((c >= 0xd800 && c <= 0xdfff) || c == 0xffff)
			return;
		b[0] = u8(0xe0 | (c >> 12));
		b[1] = u8(0x80 | ((c >> 6) & 0x3f));
		b[2] = u8(0x80 | (c & 0x3f));
		n = 3;
	} else if (c < 0x110000) {
		b[0] = u8(0xf0 | (c >> 18));
		b[1] = u8(0x80 | ((c >> 12) & 0x3f));
		b[2] = u8(0x80 | ((c >> 6) & 0x3f));
		b[3] = u8(0x80 | (c & 0x3f));
		n = 4;
	} else {
		return;
	}
	if (tty_port *port = fg_port())
		(void)tty_flip_insert_push(port, b, n);
}

void put_unicode(u32 c)
{
	if (cur_kbd->mode == KBD_MODE_UNICODE) {
		put_utf8(c);
		return;
	}
	int b = vt_unicode_to_byte(c);
	if (b >= 0)
		put_queue(u8(b));
}

bool led_test(u8 bit)
{
	return cur_kbd->led_flags & bit;
}

void led_toggle(u8 bit)
{
	cur_kbd->led_flags ^= bit;
}

/* ---- Dead keys ---- */

u32 handle_diacr(u32 ch)
{
	u32 d = diacr;
	// Cleared first, so the dead key is used up whichever way the function returns.
	diacr = 0;
	if ((d & ~0xffu) == 0x2800) {
		/* A braille pattern combines with another one, and a blank ends it. */
		if (ch == ' ' || ch == 0x2800)
			return d;
		if ((ch & ~0xffu) == 0x2800)
			return d | ch;
	}
	// With '`' pending, 'a' finds the entry for 0xe0. A space or a repeated accent gives the
	// accent itself, while 'x', which has no default entry, sends '`' now and is returned for the
	// caller to handle.
	for (unsigned i = 0; i < kbd_accent_count; i++)
		if (kbd_accents[i].diacr == d && kbd_accents[i].base == ch)
			return kbd_accents[i].result;
	if (ch == ' ' || ch == 0x2800 || ch == d)
		return d;
	put_unicode(d);
	return ch;
}

void k_unicode(u32 value, bool up)
{
	if (up)
		return;
	if (diacr)
		value = handle_diacr(value);
	if (dead_key_next) {
		dead_key_next = false;
		diacr = value;
		return;
	}
	put_unicode(value);
}

void k_deadunicode(u32 value, bool up)
{
	if (up)
		return;
	diacr = diacr ? handle_diacr(value) : value;
}

unsigned modifier_param()
{
	// 1, plus 1 for shift, 2 for alt and 4 for control, so shift with control gives 6 and no
	// modifier gives 1.
	return 1 + ((shift_state >> KG_SHIFT) & 1) + (((shift_state >> KG_ALT) & 1) << 1) +
	       (((shift_state >> KG_CTRL) & 1) << 2);
}

void applkey(char key, bool app)
{
	char buf[4] = {'\033', app ? 'O' : '[', key, 0};
	puts_queue(buf);
}

// Value 3 with shift and control sends ESC [ 1 ; 6 A. Without modifiers it sends ESC [ A, or ESC O
// A in application cursor mode.
void k_cur(unsigned value, bool up)
{
	if (up || value > 3)
		return;
	unsigned param = modifier_param();
	if (param < 2) {
		applkey(CUR_CHARS[value], kbd_mode_bit_test(cur_vc->num, KBD_APP_CURSOR));
		return;
	}
	char buf[8] = {'\033', '[', '1', ';', char('0' + param), CUR_CHARS[value], 0};
	puts_queue(buf);
}

void k_fn(unsigned value, bool up)
{
	if (up)
		return;
	char buf[512];
	kbd_string_get(value, buf, sizeof(buf));
	if (buf[0])
		puts_queue(buf);
}

/* ---- Special functions ---- */

int next_console(int from, int step)
{
	// Walks around the ring, skipping consoles that do not exist. Coming back to from ends the
	// loop, so from must be a valid index.
	int i = from;
	for (;;) {
		i += step;
		if (i < 0)
			i = int(VT_CONSOLES) - 1;
		else if (i >= int(VT_CONSOLES))
			i = 0;
		if (i == from || vt_console_exists(unsigned(i)))
			return i;
	}
}

void fn_enter()
{
	if (diacr) {
		put_unicode(diacr);
		diacr = 0;
	}
	put_queue('\r');
	if (kbd_mode_bit_test(cur_vc->num, KBD_CRLF))
		put_queue('\n');
}

void fn_bare_num()
{
	if (!rep)
		led_toggle(KBD_LED_NUM);
}

void do_special(unsigned value)
{
	switch (value) {
	// Value 0 is the filler of unbound keys, so pressing one recounts the modifiers from the keys
	// held.
	case 0:
		kbd_compute_shift_state();
		break;
	case 1:
		fn_enter();
		break;
	case 2:
		sysrq_show_registers();
		break;
	case 3:
		sysrq_show_memory();
		break;
	case 4:
		sysrq_show_tasks();
		break;
	case 5:
		if (tty_port *port = fg_port()) {
			u8 nul = 0, flag = TTY_BREAK;
			(void)__tty_insert_flip_string_flags(port, &nul, &flag, false, 1);
			tty_flip_buffer_push(port);
		}
		break;
	case 6:
		vt_switch_last();
		break;
	case 7:
		if (!rep)
			led_toggle(KBD_LED_CAPS);
		break;
	case 8:
		// In application keypad mode this key sends ESC O P and leaves the LED flag alone;
		// function 19 toggles the flag in either mode.
		if (kbd_mode_bit_test(cur_vc->num, KBD_APP_KEYPAD))
			applkey('P', true);
		else
			fn_bare_num();
		break;
	case 9: {
		tty *t = cur_vc->port.itty;
		if (rep || !t)
			break;
		/* Hold: the scroll-lock LED follows through the driver's stop and start. */
		if (t->stopped)
			start_tty(t);
		else
			stop_tty(t);
		break;
	}
	case 10:
		vt_scroll_front(cur_vc, 0);
		break;
	case 11:
		vt_scroll_back(cur_vc);
		break;
	case 12:
		reboot_ctrl_alt_del();
		break;
	case 13:
		if (!rep)
			cur_kbd->led_flags |= KBD_LED_CAPS;
		break;
	case 14:
		dead_key_next = true;
		break;
	case 15:
		vt_sak_queue(unsigned(vt_fg_console));
		break;
	case 16:
	case 17: {
		// A negative result falls back to the foreground console. If next_console comes back to
		// the start, there is no other console and no switch is asked for.
		int from = vt_wanted_console();
		if (from < 0)
			from = vt_fg_console;
		int i = next_console(from, value == 16 ? -1 : 1);
		if (i != from)
			(void)vt_set_foreground(unsigned(i));
		break;
	}
	case 18:
		// A nonzero result drops the reference and the registration, so later presses do nothing
		// until kbd_spawn_register is called again.
		if (spawn_pid && signal_kill_pid(spawn_pid, spawn_sig, 1)) {
			put_pid(spawn_pid);
			spawn_pid = nullptr;
		}
		break;
	case 19:
		fn_bare_num();
		break;
	default:
		break;
	}
}

// Three cases in order: application mode without shift held sends ESC O and a letter; with Num
// Lock off the digits act as cursor and editing keys; otherwise the character is sent. Outside
// application mode the operators and Enter reach the last case whatever Num Lock says.
void k_pad(unsigned value, bool up)
{
	if (up || value > 20)
		return;
	unsigned n = cur_vc->num;
	if (kbd_mode_bit_test(n, KBD_APP_KEYPAD) && !shift_down[KG_SHIFT]) {
		applkey(APP_PAD[value], true);
		return;
	}
	if (!led_test(KBD_LED_NUM)) {
		switch (value) {
		case 15:
		case 16:
			k_fn(22, false);
			return;
		case 0:
			k_fn(21, false);
			return;
		case 1:
			k_fn(23, false);
			return;
		case 2:
			k_cur(0, false);
			return;
		case 3:
			k_fn(25, false);
			return;
		case 4:
			k_cur(1, false);
			return;
		case 5:
			applkey('G', kbd_mode_bit_test(n, KBD_APP_KEYPAD));
			return;
		case 6:
			k_cur(2, false);
			return;
		case 7:
			k_fn(20, false);
			return;
		case 8:
			k_cur(3, false);
			return;
		case 9:
			k_fn(24, false);
			return;
		default:
			break;
		}
	}
	put_queue(u8(PAD_CHARS[value]));
	if (value == 14 && kbd_mode_bit_test(n, KBD_CRLF))
		put_queue('\n');
}

void k_shift(unsigned value, bool up)
{
	// A repeat is ignored, as it would raise the count again with just one release to lower it.
	if (rep)
		return;
	if (value == KG_CAPSSHIFT) {
		value = KG_SHIFT;
		if (!up)
			cur_kbd->led_flags &= u8(~KBD_LED_CAPS);
	}
	if (value > KG_CAPSSHIFT)
		return;
	u32 old = shift_state;
	if (up) {
		if (shift_down[value])
			shift_down[value]--;
	} else {
		shift_down[value]++;
	}
	if (shift_down[value])
		shift_state |= 1u << value;
	else
		shift_state &= ~(1u << value);
	// Letting go of a modifier ends numeric entry and sends the number: 65 gives 'A'. Outside
	// Unicode mode the low byte is sent, so 321 gives 'A' too. While another key still holds the
	// same modifier, the entry stays open.
	if (up && shift_state != old && npadch_active) {
		if (cur_kbd->mode == KBD_MODE_UNICODE)
			put_utf8(npadch_value);
		else
			put_queue(u8(npadch_value));
		npadch_active = false;
	}
}

void k_ascii(unsigned value, bool up)
{
	if (up)
		return;
	// Values 0 to 9 are decimal digits and 10 to 25 hexadecimal ones: 6 then 5 gives 6 * 10 + 5 =
	// 65, and 14 then 11 gives 4 * 16 + 1 = 65.
	unsigned base = 10;
	if (value >= 10) {
		value -= 10;
		base = 16;
	}
	if (!npadch_active) {
		npadch_value = 0;
		npadch_active = true;
	}
	npadch_value = npadch_value * base + value;
}

void k_slock(unsigned value, bool up)
{
	k_shift(value, up);
	if (up || rep || value > 7)
		return;
	cur_kbd->sticky ^= u8(1u << value);
	// Sticky modifiers add up, but if the combination has no map the newest one alone is kept.
	// With the default maps, shift then altgr needs slot 3, which is null, so sticky ends as 2
	// (altgr).
	if (!kbd_maps[cur_kbd->lock ^ cur_kbd->sticky]) {
		cur_kbd->sticky = 0;
		cur_kbd->sticky ^= u8(1u << value);
	}
}

void brl_commit(u32 pattern)
{
	// Zero chords makes the pattern a dead character that combines with later ones until a blank;
	// otherwise that many patterns are merged into one character.
	if (!kbd_brl_nbchords) {
		k_deadunicode(0x2800 | pattern, false);
		return;
	}
	brl_chords |= pattern;
	if (++brl_committed >= kbd_brl_nbchords) {
		k_unicode(0x2800 | brl_chords, false);
		brl_chords = 0;
		brl_committed = 0;
	}
}

void k_brl(unsigned value, bool up)
{
	if (cur_kbd->mode != KBD_MODE_UNICODE) {
		if (!up)
			pr_warn("keyboard: keyboard mode must be unicode for braille patterns\n");
		return;
	}
	if (!value) {
		k_unicode(0x2800, up);
		return;
	}
	if (value > 8)
		return;
	u32 dot = 1u << (value - 1);
	if (!up) {
		brl_pressed |= dot;
		if (!kbd_brl_timeout)
			brl_committing = brl_pressed;
		return;
	}
	if (kbd_brl_timeout) {
		// The first release records the dots held, and the record is sent when the last dot goes
		// up. With dots 1 and 2 down and dot 1 released first, releasing dot 2 within the timeout
		// (300 ms by default) sends U+2803; releasing it later takes the record again from the dot
		// still held and sends U+2802.
		if (!brl_committing ||
		    long(jiffies - (brl_releasestart + __msecs_to_jiffies(kbd_brl_timeout))) > 0) {
			brl_committing = brl_pressed;
			brl_releasestart = jiffies;
		}
		brl_pressed &= ~dot;
		if (!brl_pressed && brl_committing) {
			brl_commit(brl_committing);
			brl_committing = 0;
		}
		return;
	}
	// With a timeout of zero, the first release sends what the last press recorded and the
	// following releases send nothing.
	if (brl_committing) {
		brl_commit(brl_committing);
		brl_committing = 0;
	}
	brl_pressed &= ~dot;
}

void k_csi(unsigned value, bool up)
{
	if (up)
		return;
	char buf[12];
	unsigned param = modifier_param();
	unsigned i = 0;
	buf[i++] = '\033';
	buf[i++] = '[';
	// Two digits are enough, as kbd_entry_set limits this type to 99. Value 15 with control gives
	// ESC [ 1 5 ; 5 ~.
	if (value >= 10)
		buf[i++] = char('0' + value / 10 % 10);
	buf[i++] = char('0' + value % 10);
	if (param >= 2) {
		buf[i++] = ';';
		buf[i++] = char('0' + param);
	}
	buf[i++] = '~';
	buf[i] = 0;
	puts_queue(buf);
}

void handle_symbol(unsigned type, unsigned value, bool up)
{
	switch (type) {
	case KT_LATIN:
		k_unicode(vt_byte_to_unicode(u8(value)), up);
		break;
	case KT_FN:
		k_fn(value, up);
		break;
	case KT_SPEC:
		if (up || value >= 20)
			break;
		// In the raw and off modes the special functions are switched off, apart from 15, the
		// secure-attention key.
		if ((cur_kbd->mode == KBD_MODE_RAW || cur_kbd->mode == KBD_MODE_MEDIUMRAW ||
		     cur_kbd->mode == KBD_MODE_OFF) &&
		    value != 15)
			break;
		do_special(value);
		break;
	case KT_PAD:
		k_pad(value, up);
		break;
	case KT_DEAD:
		if (value < sizeof(DEAD_CHARS) - 1)
			k_deadunicode(u8(DEAD_CHARS[value]), up);
		break;
	case KT_CONS:
		if (!up)
			(void)vt_set_foreground(value);
		break;
	case KT_CUR:
		k_cur(value, up);
		break;
	case KT_SHIFT:
		k_shift(value, up);
		break;
	case KT_META:
		if (up)
			break;
		// 'a' (0x61) goes out as 1b 61 with the meta flag set and as e1 without it.
		if (kbd_mode_bit_test(cur_vc->num, KBD_META)) {
			put_queue('\033');
			put_queue(u8(value));
		} else {
			put_queue(u8(value | 0x80));
		}
		break;
	case KT_ASCII:
		k_ascii(value, up);
		break;
	case KT_LOCK:
		if (!up && !rep && value < 8)
			cur_kbd->lock ^= u8(1u << value);
		break;
	case KT_LETTER:
		pr_err("keyboard: k_lowercase was called - impossible\n");
		break;
	case KT_SLOCK:
		k_slock(value, up);
		break;
	case KT_DEAD2:
		k_deadunicode(value, up);
		break;
	case KT_BRL:
		k_brl(value, up);
		break;
	case KT_CSI:
		k_csi(value, up);
		break;
	default:
		break;
	}
}

/* ---- Raw modes ---- */

bool emulate_raw(unsigned keycode, u8 up_flag)
{
	switch (keycode) {
	case KEY_PAUSE:
		put_queue(0xe1);
		put_queue(0x1d | up_flag);
		put_queue(0x45 | up_flag);
		return true;
	case 122:
		if (!up_flag)
			put_queue(0xf2);
		return true;
	case 123:
		if (!up_flag)
			put_queue(0xf1);
		return true;
	case KEY_SYSRQ:
		if (input_bit_test(key_down, KEY_LEFTALT) ||
		    input_bit_test(key_down, KEY_RIGHTALT)) {
			put_queue(0x54 | up_flag);
		} else {
			put_queue(0xe0);
			put_queue(0x2a | up_flag);
			put_queue(0xe0);
			put_queue(0x37 | up_flag);
		}
		return true;
	default:
		break;
	}
	if (keycode > 255 || !RAW_TABLE.code[keycode])
		return false;
	u16 code = RAW_TABLE.code[keycode];
	// Key 103 has code 0x148 and sends e0 48 on press and e0 c8 on release.
	if (code & 0x100)
		put_queue(0xe0);
	put_queue(u8((code & 0x7f) | up_flag));
	return true;
}

int notify(unsigned long event, unsigned down, unsigned value)
{
	if (!load_once(kbd_notifiers.head))
		return 0;
	kbd_notify_param p = {cur_vc, int(down), int(shift_state), int(cur_kbd->led_flags), value};
	return atomic_notifier_chain_invoke(&kbd_notifiers, event, &p);
}

// Handles one key event with kbd_event_lock held; value 0 is a release and 2 a repeat. In the raw
// modes the bytes go out first, yet the event still runs through the map so that modifiers and the
// secure-attention key keep working.
void kbd_keycode(unsigned keycode, int value, bool hw_raw)
{
	unsigned fg = unsigned(vt_fg_console);
	vt_console *vc = vt_consoles[fg];
	if (!vc)
		return;
	cur_vc = vc;
	cur_kbd = &kbd_table[fg];
	bool down = value != 0;
	rep = value == 2;
	kbd_state *kbd = cur_kbd;
	// Hardware raw devices are left out, as kbd_input_event passes on their MSC_RAW bytes and the
	// key would otherwise be sent twice.
	if (kbd->mode == KBD_MODE_RAW && !hw_raw) {
		if (!emulate_raw(keycode, down ? 0 : 0x80) && keycode < BTN_MISC &&
		    printk_ratelimit())
			pr_warn("keyboard: can't emulate rawmode for keycode %u\n", keycode);
	}
	bool raw = kbd->mode == KBD_MODE_RAW || kbd->mode == KBD_MODE_MEDIUMRAW;
	if (kbd->mode == KBD_MODE_MEDIUMRAW) {
		// Codes from 128 up take three bytes, the number split into 7-bit halves: pressing key 240
		// sends 00 81 f0, releasing it 80 81 f0.
		if (keycode < 128) {
			put_queue(u8(keycode | (down ? 0 : 0x80)));
		} else {
			put_queue(down ? 0 : 0x80);
			put_queue(u8((keycode >> 7) | 0x80));
			put_queue(u8(keycode | 0x80));
		}
		raw = true;
	}
	// Recorded before the returns below, as kbd_compute_shift_state relies on key_down even for
	// events that are filtered out.
	if (down)
		input_bit_set(key_down, keycode);
	else
		input_bit_clear(key_down, keycode);
	if (rep && !kbd_mode_bit_test(fg, KBD_REPEAT))
		return;
	// Locks invert what is held: with shift locked and shift down, the plain map is used.
	unsigned shift_final = (shift_state | kbd->sticky) ^ kbd->lock;
	u16 *map = kbd_maps[shift_final & 0xff];
	// A cursor key unbound under these modifiers uses the plain map, and k_cur adds the modifiers
	// itself: control and alt with cursor up give ESC [ 1 ; 7 A.
	if (shift_final && keycode < KBD_KEYS && (!map || map[keycode] == HOLE)) {
		unsigned t = KTYP(kbd_maps[0][keycode]);
		if (t == KT_CUR || t == KT_CSI)
			map = kbd_maps[0];
	}
	// A notifier can swallow the key. That and a missing map end the event here, with the
	// modifiers recounted and the sticky ones dropped.
	if ((notify(KBD_NOTIFY_KEYCODE, down, keycode) & NOTIFIER_STOP_FLAG) || !map) {
		(void)notify(KBD_NOTIFY_UNBOUND_KEYCODE, down, keycode);
		kbd_compute_shift_state();
		kbd->sticky = 0;
		return;
	}
	u16 sym;
	if (keycode < KBD_KEYS)
		sym = map[keycode];
	else if (keycode >= KEY_BRL_DOT1 && keycode <= KEY_BRL_DOT8)
		sym = u16(0xf000 | (KT_BRL << 8) | (keycode - KEY_BRL_DOT1 + 1));
	else
		return;
	if (sym < 0xf000) {
		if (notify(KBD_NOTIFY_UNICODE, down, sym) & NOTIFIER_STOP_FLAG)
			return;
		if (down && !raw && kbd->mode != KBD_MODE_OFF)
			k_unicode(sym, !down);
		return;
	}
	unsigned type = KTYP(sym);
	if (type == KT_LETTER) {
		type = KT_LATIN;
		// Caps Lock takes the value from the map with shift flipped: key 30 gives 'A', and with
		// shift held 'a' again. The type stays KT_LATIN.
		if (kbd->led_flags & KBD_LED_CAPS) {
			u16 *other = kbd_maps[(shift_final ^ (1u << KG_SHIFT)) & 0xff];
			if (other)
				sym = other[keycode];
		}
	}
	if (notify(KBD_NOTIFY_KEYSYM, down, sym) & NOTIFIER_STOP_FLAG)
		return;
	// Modifier symbols still go through in the raw modes, or the counts would be wrong once
	// translation resumes.
	if ((raw || kbd->mode == KBD_MODE_OFF) && type != KT_SPEC && type != KT_SHIFT)
		return;
	handle_symbol(type, KVAL(sym), !down);
	(void)notify(KBD_NOTIFY_POST_KEYSYM, down, sym);
	// A sticky modifier lasts until a symbol of another type has been handled.
	if (type != KT_SLOCK)
		kbd->sticky = 0;
}

/*
 * Whether the LED tasklet has anything to send: the LED word differs from
 * the last one sent, or a resend was asked for. An event that changes no
 * LED then schedules no tasklet.
 */
bool led_update_due(void)
{
	// Taken here inside the event lock, so code that holds the LED lock must not go on to take the
	// event lock.
	spin_guard_irqsave g(&kbd_led_lock);
	return led_resend || ledstate == ~0u || kbd_led_word(unsigned(vt_fg_console)) != ledstate;
}

bool device_is_hw_raw(const input_dev *dev)
{
	return dev->id.bustype == 0x11 && dev->id.vendor == 1 && dev->id.product == 1 &&
	       input_bit_test(dev->evbit, EV_MSC) && input_bit_test(dev->mscbit, MSC_RAW);
}

void kbd_input_event(input_handle *handle, unsigned type, unsigned code, int value)
{
	spin_guard_irqsave g(&kbd_event_lock);
	bool hw_raw = device_is_hw_raw(handle->dev);
	if (type == EV_MSC && code == MSC_RAW && hw_raw) {
		if (kbd_table[vt_fg_console].mode == KBD_MODE_RAW && vt_consoles[vt_fg_console])
			put_queue(u8(value));
	}
	if (type == EV_KEY && code <= KEY_MAX)
		kbd_keycode(code, value, hw_raw);
	if (led_tasklet_ready && led_update_due())
		tasklet_schedule(&led_tasklet);
	vt_poke_queue();
}

// Accepts sound devices for the bell, and key devices with a key below 256 or a braille dot. A
// device with just higher button codes, such as a mouse, is refused.
bool kbd_match(input_handler *, input_dev *dev)
{
	if (input_bit_test(dev->evbit, EV_SND))
		return true;
	if (input_bit_test(dev->evbit, EV_KEY)) {
		for (unsigned i = 1; i < 256; i++)
			if (input_bit_test(dev->keybit, i))
				return true;
		for (unsigned i = KEY_BRL_DOT1; i <= KEY_BRL_DOT10; i++)
			if (input_bit_test(dev->keybit, i))
				return true;
	}
	return false;
}

int kbd_connect(input_handler *handler, input_dev *dev, const input_match_entry *)
{
	auto *handle = static_cast<input_handle *>(kzalloc(sizeof(input_handle), GFP_KERNEL));
	if (!handle)
		return -ENOMEM;
	handle->dev = dev;
	handle->handler = handler;
	handle->name = "kbd";
	int err = input_register_handle(handle);
	if (!err)
		err = input_open_device(handle);
	if (err) {
		input_unregister_handle(handle);
		kfree(handle);
	}
	return err;
}

void kbd_disconnect(input_handle *handle)
{
	input_close_device(handle);
	input_unregister_handle(handle);
	kfree(handle);
}

// Brings a newly started device to the LED state last sent to the triggers, if there is one. The
// closing EV_SYN ends the batch of events.
void kbd_start(input_handle *handle)
{
	if (!input_bit_test(handle->dev->evbit, EV_LED) || ledstate == ~0u)
		return;
	unsigned leds = ledstate;
	input_inject_event(handle, EV_LED, LED_SCROLLL, !!(leds & 0x1));
	input_inject_event(handle, EV_LED, LED_NUML, !!(leds & 0x2));
	input_inject_event(handle, EV_LED, LED_CAPSL, !!(leds & 0x4));
	input_inject_event(handle, EV_SYN, 0, 0);
}

/* The devices the keyboard takes: anything with sound or keys (checked by kbd_match). */
const input_match_entry kbd_ids[] = {
    {.flags = INPUT_MATCH_EVBIT,
     .bustype = 0,
     .vendor = 0,
     .product = 0,
     .version = 0,
     .evbit = {1u << EV_KEY},
     .keybit = {},
     .sndbit = {},
     .driver_info = 0},
    {.flags = INPUT_MATCH_EVBIT,
     .bustype = 0,
     .vendor = 0,
     .product = 0,
     .version = 0,
     .evbit = {1u << EV_SND},
     .keybit = {},
     .sndbit = {},
     .driver_info = 0},
    {},
};

constinit input_handler kbd_handler = {
    .private_data = nullptr,
    .event = kbd_input_event,
    .filter = nullptr,
    .match = kbd_match,
    .connect = kbd_connect,
    .disconnect = kbd_disconnect,
    .start = kbd_start,
    .name = "kbd",
    .id_table = kbd_ids,
    .handles = {},
    .node = {},
};

/* ---- LEDs ---- */

int kbd_led_activate(led_device *led);

// mask picks one bit of the word from kbd_led_word: the low byte holds the LED flags, the next one
// the modifier locks.
struct kbd_led_trigger {
	led_trigger trig;
	unsigned mask;
};

#define KBD_TRIGGER(n, m)                      \
	{                                      \
		{.name = n,                    \
		 .activate = kbd_led_activate, \
		 .deactivate = nullptr,        \
		 .brightness = 0,              \
		 .trigger_type = nullptr,      \
		 .leddev_list_lock = {},       \
		 .led_cdevs = {},              \
		 .next_trig = {},              \
		 .groups = nullptr},           \
		    m                          \
	}
constinit kbd_led_trigger kbd_triggers[12] = {
    KBD_TRIGGER("kbd-scrolllock", 0x1),    KBD_TRIGGER("kbd-numlock", 0x2),
    KBD_TRIGGER("kbd-capslock", 0x4),      KBD_TRIGGER("kbd-kanalock", 0x8),
    KBD_TRIGGER("kbd-shiftlock", 0x100),   KBD_TRIGGER("kbd-altgrlock", 0x200),
    KBD_TRIGGER("kbd-ctrllock", 0x400),    KBD_TRIGGER("kbd-altlock", 0x800),
    KBD_TRIGGER("kbd-shiftllock", 0x1000), KBD_TRIGGER("kbd-shiftrlock", 0x2000),
    KBD_TRIGGER("kbd-ctrlllock", 0x4000),  KBD_TRIGGER("kbd-ctrlrlock", 0x8000),
};
#undef KBD_TRIGGER

// Gives a newly attached LED the present state, since the tasklet fires a trigger just when its
// bit changes.
int kbd_led_activate(led_device *led)
{
	for (kbd_led_trigger &t : kbd_triggers) {
		if (&t.trig != led->trigger)
			continue;
		unsigned leds = ledstate == ~0u ? 0 : ledstate;
		led_set_brightness(led, leds & t.mask ? LED_FULL : LED_OFF);
	}
	return 0;
}

void kbd_led_tasklet(tasklet *)
{
	unsigned leds, old;
	{
		spin_guard_irqsave g(&kbd_led_lock);
		leds = kbd_led_word(unsigned(vt_fg_console));
		// Storing the complement makes each bit differ, so the comparison below does not skip the
		// update and the triggers fire again.
		if (led_resend) {
			ledstate = ~leds;
			led_resend = false;
		}
		old = ledstate;
	}
	if (leds == old)
		return;
	/* Before the first update every LED counts as changed. */
	unsigned changed = old == ~0u ? ~0u : leds ^ old;
	for (kbd_led_trigger &t : kbd_triggers)
		if (changed & t.mask)
			led_trigger_event(&t.trig, leds & t.mask ? LED_FULL : LED_OFF);
	ledstate = leds;
}

/* ---- Bell ---- */

struct sound_args {
	unsigned pitch;
};

int sound_one(input_handle *handle, void *data)
{
	unsigned pitch = static_cast<sound_args *>(data)->pitch;
	input_dev *dev = handle->dev;
	if (!input_bit_test(dev->evbit, EV_SND))
		return 0;
	// A tone is preferred to the bell. Pitch 0 goes on to the bell event as well, so silence stops
	// both kinds.
	if (input_bit_test(dev->sndbit, SND_TONE)) {
		input_inject_event(handle, EV_SND, SND_TONE, int(pitch));
		if (pitch) {
			input_inject_event(handle, EV_SYN, 0, 0);
			return 0;
		}
	}
	if (input_bit_test(dev->sndbit, SND_BELL))
		input_inject_event(handle, EV_SND, SND_BELL, pitch ? 1 : 0);
	input_inject_event(handle, EV_SYN, 0, 0);
	return 0;
}

void bell_stop(timer_list *)
{
	kbd_sound(0, 0);
}

/* The console's 8-byte scancode/keycode pair, carried as a 4-byte scancode item. */
struct keycode_pair {
	u32 scancode;
	u32 keycode;
};

struct keycode_args {
	input_keymap_item item;
	bool set;
};

int keycode_one(input_handle *handle, void *data)
{
	auto *a = static_cast<keycode_args *>(data);
	int err = a->set ? input_set_keycode(handle->dev, &a->item)
			 : input_get_keymap_entry(handle->dev, &a->item);
	// A success returns 1, which tells kbd_keycode_ioctl that a device accepted the request; with
	// none it reports -ENODEV.
	return err ? 0 : 1;
}

struct repeat_args {
	int delay, period;
	int old_delay, old_period;
};

// Reads the old rates before changing them. A delay or period of 0 or less leaves that setting as
// it is, so zeros just query. With several devices, the last one visited supplies the reported
// values.
int repeat_one(input_handle *handle, void *data)
{
	auto *a = static_cast<repeat_args *>(data);
	input_dev *dev = handle->dev;
	if (!input_bit_test(dev->evbit, EV_REP))
		return 0;
	a->old_delay = dev->rep[REP_DELAY];
	a->old_period = dev->rep[REP_PERIOD];
	if (a->delay > 0)
		input_inject_event(handle, EV_REP, REP_DELAY, a->delay);
	if (a->period > 0)
		input_inject_event(handle, EV_REP, REP_PERIOD, a->period);
	return 0;
}

struct diacr8 {
	u8 diacr, base, result;
};

} // namespace

extern "C" {

// Rebuilds the modifier counts from key_down and the plain map, for use when a changed map, a new
// mode or a swallowed key may have left them out of step. Locks and sticky bits are not touched.
void kbd_compute_shift_state(void)
{
	shift_state = 0;
	memset(shift_down, 0, sizeof(shift_down));
	/* Only the keys held down: a word at a time, each set bit of it. */
	for (unsigned w = 0; w < KBD_KEYS / INPUT_WORD_BITS; w++)
		for (u32 held = key_down[w]; held; held &= held - 1) {
			// Bit 10 of word 1 is key 32 + 10 = 42, a shift key by default. The loop step clears
			// the lowest set bit, so the loop runs once for each key held.
			unsigned k = w * INPUT_WORD_BITS + unsigned(__builtin_ctz(held));
			u16 sym = kbd_maps[0][k];
			unsigned t = KTYP(sym);
			if (t != KT_SHIFT && t != KT_SLOCK)
				continue;
			unsigned v = KVAL(sym);
			if (v == KG_CAPSSHIFT)
				v = KG_SHIFT;
			if (v > 7)
				continue;
			shift_down[v]++;
			shift_state |= 1u << v;
		}
}

unsigned kbd_shift_state(void)
{
	return shift_state;
}

void kbd_led_schedule(void)
{
	if (led_tasklet_ready)
		tasklet_schedule(&led_tasklet);
}

void kbd_switch_refresh(void)
{
	{
		spin_guard_irqsave g(&kbd_led_lock);
		led_resend = true;
	}
	kbd_led_schedule();
}

unsigned kbd_leds_get(void)
{
	return ledstate == ~0u ? 0 : ledstate & 0xff;
}

// The pending timer is removed first, so that an earlier beep's end does not cut this one short.
// duration is in jiffies; with 0 the tone lasts until the next call.
void kbd_sound(unsigned pitch, unsigned duration)
{
	if (bell_ready)
		(void)timer_delete(&bell_timer);
	sound_args a = {pitch};
	(void)input_handler_each_handle(&kbd_handler, &a, sound_one);
	if (pitch && duration && bell_ready)
		(void)mod_timer(&bell_timer, jiffies + duration);
}

// The event lock keeps the byte from landing between those of a key event. Code already under that
// lock must call put_queue directly, as the lock does not nest.
void kbd_put_queue(u8 ch)
{
	spin_guard_irqsave g(&kbd_event_lock);
	put_queue(ch);
}

void kbd_puts_queue(const char *s)
{
	spin_guard_irqsave g(&kbd_event_lock);
	puts_queue(s);
}

void kbd_put_utf8(u32 c)
{
	spin_guard_irqsave g(&kbd_event_lock);
	put_utf8(c);
}

// Keeps a counted reference to the calling process, which special function 18 signals. The
// reference of an earlier caller is dropped.
int kbd_spawn_register(int signal)
{
	spin_guard_irqsave g(&kbd_event_lock);
	put_pid(spawn_pid);
	spawn_pid = get_task_pid(get_current(), PIDTYPE_PID);
	spawn_sig = signal;
	return 0;
}

int kbd_notifier_register(notifier_entry *nb)
{
	return atomic_notifier_chain_add(&kbd_notifiers, nb);
}

int kbd_notifier_unregister(notifier_entry *nb)
{
	return atomic_notifier_chain_remove(&kbd_notifiers, nb);
}

// Copies the whole accent table out or in, after a 4-byte count. The wide commands use 12-byte
// Unicode entries, the others 3-byte ones, so the 68 defaults take 820 or 208 bytes.
int kbd_diacr_ioctl(unsigned cmd, unsigned long arg, bool perm)
{
	void *user = reinterpret_cast<void *>(arg);
	bool wide = cmd == 0x4BFA || cmd == 0x4BFB;
	bool get = cmd == 0x4B4A || cmd == 0x4BFA;
	if (!get && !perm)
		return -EPERM;
	size_t entry = wide ? sizeof(kbd_diacr) : sizeof(diacr8);
	size_t size = 4 + KBD_ACCENTS * entry;
	// Access to user memory may sleep, so the entries pass through this buffer and the spinlock
	// covers just the conversion.
	u8 *buf = static_cast<u8 *>(kzalloc(size, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	int err = 0;
	if (get) {
		u32 count;
		{
			spin_guard_irqsave g(&kbd_event_lock);
			count = kbd_accent_count;
			for (unsigned i = 0; i < count; i++) {
				const kbd_diacr &d = kbd_accents[i];
				if (wide) {
					memcpy(buf + 4 + i * entry, &d, sizeof(d));
					continue;
				}
				auto conv = [](u32 c) {
					int b = vt_unicode_to_byte(c);
					return u8(b < 0 ? 0xff : b);
				};
				diacr8 e = {conv(d.diacr), conv(d.base), conv(d.result)};
				memcpy(buf + 4 + i * entry, &e, sizeof(e));
			}
		}
		memcpy(buf, &count, 4);
		if (_copy_to_user(user, buf, 4 + count * entry))
			err = -EFAULT;
	} else {
		u32 count;
		if (_copy_from_user(&count, user, 4))
			err = -EFAULT;
		else if (count > 255)
			err = -EINVAL;
		else if (_copy_from_user(buf + 4, static_cast<u8 *>(user) + 4, count * entry))
			err = -EFAULT;
		if (!err) {
			// Reached after the copies have succeeded, so a failed request leaves the old table
			// whole.
			spin_guard_irqsave g(&kbd_event_lock);
			for (unsigned i = 0; i < count; i++) {
				if (wide) {
					memcpy(&kbd_accents[i], buf + 4 + i * entry,
					       sizeof(kbd_diacr));
					continue;
				}
				diacr8 e;
				memcpy(&e, buf + 4 + i * entry, sizeof(e));
				kbd_accents[i] = {vt_byte_to_unicode(e.diacr),
						  vt_byte_to_unicode(e.base),
						  vt_byte_to_unicode(e.result)};
			}
			kbd_accent_count = count;
		}
	}
	kfree(buf);
	return err;
}

int kbd_keycode_ioctl(unsigned cmd, unsigned long arg, bool perm)
{
	void *user = reinterpret_cast<void *>(arg);
	keycode_args a = {};
	a.set = cmd == 0x4B4D;
	if (a.set && (!perm || !capable(CAP_SYS_TTY_CONFIG)))
		return -EPERM;
	keycode_pair pair;
	if (_copy_from_user(&pair, user, sizeof(pair)))
		return -EFAULT;
	a.item.len = sizeof(pair.scancode);
	memcpy(a.item.scancode, &pair.scancode, sizeof(pair.scancode));
	a.item.keycode = pair.keycode;
	if (!input_handler_each_handle(&kbd_handler, &a, keycode_one))
		return -ENODEV;
	pair.keycode = a.item.keycode;
	if (!a.set && _copy_to_user(user, &pair, sizeof(pair)))
		return -EFAULT;
	return 0;
}

int kbd_repeat_rate_set(unsigned long arg)
{
	void *user = reinterpret_cast<void *>(arg);
	s32 rec[2];
	if (_copy_from_user(rec, user, sizeof(rec)))
		return -EFAULT;
	repeat_args a = {rec[0], rec[1], 0, 0};
	(void)input_handler_each_handle(&kbd_handler, &a, repeat_one);
	s32 old[2] = {a.old_delay, a.old_period};
	return _copy_to_user(user, old, sizeof(old)) ? -EFAULT : 0;
}

void kbd_start_up(void)
{
	// The tables must be filled before the handler is registered, as key events can arrive from
	// then on.
	kbd_tables_init();
	timer_setup(&bell_timer, bell_stop, 0);
	bell_ready = true;
	for (kbd_led_trigger &t : kbd_triggers) {
		int err = led_trigger_register(&t.trig);
		if (err)
			pr_err("keyboard: error %d while registering trigger %s\n", err,
			       t.trig.name);
	}
	(void)input_register_handler(&kbd_handler);
	// Set up before the flag is raised: events arriving earlier see it false and schedule nothing,
	// and the schedule here catches up on their LED changes.
	tasklet_setup(&led_tasklet, kbd_led_tasklet);
	led_tasklet_ready = true;
	tasklet_schedule(&led_tasklet);
}

} // extern "C"
