/*
 * The escape-sequence interpreter: the bytes written to a console's tty
 * become screen changes. UTF-8 is decoded (or bytes go through the
 * console's 8-bit table), glyphs are chosen with their widths, and a
 * VT102-style state machine runs the control sequences. Printable cells
 * go to the buffer at once and are drawn in runs; answers to queries are
 * pushed into the console tty's input.
 */
#include <asm/thread_info.h>
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>

#include "vt_internal.h"

namespace
{

// The four string states, ST_OSC_STRING to ST_DCS_STRING, must stay last and adjacent, because
// control_byte tests for them as one numeric range. A new state placed between them would have its
// bytes swallowed.
enum vt_parser : u8 {
	ST_NORMAL = 0,
	ST_ESCAPE = 1,
	ST_CSI_ENTRY = 2,
	ST_CSI_PARAM = 3,
	ST_CSI_COLON = 4,
	ST_FUNCKEY = 5,
	ST_HASH = 6,
	ST_SET_G0 = 7,
	ST_SET_G1 = 8,
	ST_PERCENT = 9,
	ST_CSI_IGNORE = 10,
	ST_OSC_ENTRY = 11,
	ST_PALETTE = 12,
	ST_OSC_STRING = 13,
	ST_APC_STRING = 14,
	ST_PM_STRING = 15,
	ST_DCS_STRING = 16,
};

// The prefix of the CSI sequence being parsed, held in vc->priv. csi_param_byte dispatches
// PRIV_ECMA and PRIV_QUESTION; with the other three the sequence is parsed to its final byte and
// then dropped.
enum : u8 {
	PRIV_ECMA = 0,
	PRIV_QUESTION = 1,
	PRIV_EQUAL = 2,
	PRIV_GREATER = 3,
	PRIV_LESS = 4,
};

// Entry k is the largest code point that k + 1 bytes can carry. utf8_decode uses neighbouring
// entries to reject overlong forms: a three-byte result must lie above 0x7ff and at or below
// 0xffff.
constexpr u32 UTF8_LIMITS[4] = {0x7f, 0x7ff, 0xffff, 0x10ffff};
constexpr u32 REPLACEMENT = 0xfffd;
// Bit c is set when control code c is still acted on instead of being shown as a glyph. The
// display mask keeps 0, 8, 10, 12 to 15 and 27; the 8-bit mask keeps 0, 7 to 15, 24, 26 and 27.
// is_control shifts them by c, so c must be below 32.
constexpr u32 CTRL_MASK_DISPLAY = 0x0800f501, CTRL_MASK_8BIT = 0x0d00ff81;

/* The run of cells written since the last flush, drawn in one go. */
struct vt_run {
	// Half-open range of adjacent cells in the screen buffer; a null from means nothing is
	// waiting. Whatever moves the cursor elsewhere or shifts cells must flush first, or the range
	// would cover the wrong cells.
	u16 *from, *to;
};

void run_flush(vt_console *vc, vt_run *run)
{
	if (run->from && run->to > run->from)
		vt_draw_region(vc, run->from, unsigned(run->to - run->from));
	run->from = run->to = nullptr;
}

// The reply goes into the port's input queue, so the program reading the tty receives it as if it
// had been typed.
void vt_respond(const char *s, unsigned len, tty_port *port)
{
	(void)tty_insert_flip_string(port, reinterpret_cast<const u8 *>(s), len);
	tty_flip_buffer_push(port);
}

// The reply counts rows and columns from 1, and in origin mode counts rows from the top margin.
// With top = 4 and y = 9 the row reported is 9 + 1 - 4 = 6.
void respond_position(vt_console *vc)
{
	char buf[40];
	unsigned row = vc->state.y + 1 - (vc->origin_mode ? vc->top : 0);
	int len = KLIBC(snprintf)(buf, sizeof(buf), "\033[%u;%uR", row, vc->state.x + 1);
	vt_respond(buf, unsigned(len), &vc->port);
}

/* ---- Line editing ---- */

void insert_chars(vt_console *vc, unsigned n)
{
	// The caller must keep n within cols - x, or the unsigned tail wraps to a huge length.
	// count_param does this for CSI @, and put_cells passes 1. Cells are two bytes, hence tail * 2
	// below.
	unsigned x = vc->state.x;
	unsigned tail = vc->cols - x - n;
	KLIBC(memmove)(vc->pos + n, vc->pos, tail * 2);
	// The Unicode row has to move together with the cells; otherwise later lookups through uni_at
	// would find characters that no longer match the screen.
	vt_uni_row_move(vc, vc->state.y, x + n, x, tail);
	vt_fill(vc->pos, vc->erase_char, n);
	vt_uni_fill(vc, x, vc->state.y, ' ', n);
	vc->need_wrap = false;
	if (vt_should_update(vc))
		vt_draw_region(vc, vc->pos, vc->cols - x);
}

// Mirror of insert_chars with the same limit on n: the tail slides left over the deleted cells and
// the n cells freed at the right edge are blanked. With cols = 80, x = 70 and n = 3, seven cells
// move and columns 77 to 79 are cleared.
void delete_chars(vt_console *vc, unsigned n)
{
	unsigned x = vc->state.x;
	unsigned tail = vc->cols - x - n;
	KLIBC(memmove)(vc->pos, vc->pos + n, tail * 2);
	vt_uni_row_move(vc, vc->state.y, x, x + n, tail);
	vt_fill(vc->pos + tail, vc->erase_char, n);
	vt_uni_fill(vc, x + tail, vc->state.y, ' ', n);
	vc->need_wrap = false;
	if (vt_should_update(vc))
		vt_draw_region(vc, vc->pos, vc->cols - x);
}

void erase_line(vt_console *vc, unsigned mode)
{
	u16 *start;
	unsigned count, x0;
	switch (mode) {
	case 0:
		start = vc->pos;
		x0 = vc->state.x;
		count = vc->cols - x0;
		break;
	case 1:
		x0 = 0;
		start = vc->pos - vc->state.x;
		// The cell under the cursor is erased too, so x = 9 clears ten cells, columns 0 to 9.
		count = vc->state.x + 1;
		break;
	case 2:
		x0 = 0;
		start = vc->pos - vc->state.x;
		count = vc->cols;
		break;
	default:
		return;
	}
	vt_fill(start, vc->erase_char, count);
	vt_uni_fill(vc, x0, vc->state.y, ' ', count);
	vc->need_wrap = false;
	if (vt_should_update(vc))
		vt_draw_region(vc, start, count);
}

void erase_chars(vt_console *vc, unsigned n)
{
	vt_fill(vc->pos, vc->erase_char, n);
	vt_uni_fill(vc, vc->state.x, vc->state.y, ' ', n);
	vc->need_wrap = false;
	if (vt_should_update(vc))
		vt_drv_clear(vc, vc->state.y, vc->state.x, n);
}

// A parameter that is missing or 0 counts as 1. The upper clamp is what keeps the length
// arithmetic in the line-editing helpers from going below zero.
unsigned count_param(unsigned p, unsigned max)
{
	if (!p)
		p = 1;
	return p > max ? max : p;
}

/* ---- Tabs ---- */

void tab_set(vt_console *vc, unsigned col)
{
	// The map holds 32 columns per word, so column 40 is bit 8 of word 1. Columns past the map are
	// ignored and cannot carry a stop.
	if (col < VT_TAB_COLUMNS)
		vc->tab_stop[col / 32] |= 1u << (col % 32);
}

void tab_clear(vt_console *vc, unsigned col)
{
	if (col < VT_TAB_COLUMNS)
		vc->tab_stop[col / 32] &= ~(1u << (col % 32));
}

/*
 * The next stop after the cursor. Only columns below the map's size and
 * below the last column are searched; without a stop the cursor goes to
 * the last column.
 */
void tab_forward(vt_console *vc)
{
	unsigned last = vc->cols - 1;
	unsigned limit = last < VT_TAB_COLUMNS ? last : VT_TAB_COLUMNS;
	unsigned x = vc->state.x + 1;
	while (x < limit && !vt_tab_test(vc, x))
		x++;
	if (x >= limit)
		x = last;
	// pos and state.x describe the same cell and must move by the same amount.
	vc->pos += int(x) - int(vc->state.x);
	vc->state.x = x;
	(void)vt_notify(vc, VT_NOTIFY_WRITE, '\t');
}

/* ---- Character sets ---- */

void select_set(vt_console *vc, unsigned set)
{
	vc->state.active_set = u8(set);
	vc->translate = vt_translation_select(vc, set ? vc->state.g1 : vc->state.g0);
	vc->disp_ctrl = set != 0;
}

void designate(vt_console *vc, bool g1, u8 c)
{
	u8 sel;
	switch (c) {
	case '0':
		sel = VT_MAP_GRAPHICS;
		break;
	case 'B':
		sel = VT_MAP_LATIN1;
		break;
	case 'U':
		sel = VT_MAP_IBMPC;
		break;
	case 'K':
		sel = VT_MAP_USER;
		break;
	default:
		return;
	}
	(g1 ? vc->state.g1 : vc->state.g0) = sel;
	// The live table changes only if the slot just designated is the one in use; otherwise the
	// choice waits in state.g0 or state.g1 for select_set. An unknown designator has already
	// returned and changes nothing.
	if (vc->state.active_set == unsigned(g1))
		vc->translate = vt_translation_select(vc, sel);
}

/* ---- SGR ---- */

void rgb_foreground(vt_console *vc, u8 r, u8 g, u8 b)
{
	u8 max = r > g ? r : g;
	max = max > b ? max : b;
	u8 hue = u8((r > max / 2 ? 4 : 0) | (g > max / 2 ? 2 : 0) | (b > max / 2 ? 1 : 0));
	// A dark grey would come out as hue 7, plain white. It becomes bold black instead, so index 8,
	// which is 0x55 in all three components, stays distinct from index 7.
	if (hue == 7 && max <= 0x55) {
		hue = 0;
		vc->state.intensity = VT_BOLD;
	} else {
		vc->state.intensity = max > 0xaa ? VT_BOLD : VT_NORMAL;
	}
	vc->state.color = u8((vc->state.color & 0xf0) | hue);
}

// The background has no intensity to adjust, so the top bit of each component is simply moved into
// bits 6, 5 and 4 for red, green and blue.
void rgb_background(vt_console *vc, u8 r, u8 g, u8 b)
{
	vc->state.color = u8((vc->state.color & 0x0f) | ((r & 0x80) >> 1) | ((g & 0x80) >> 2) |
			     ((b & 0x80) >> 3));
}

void index_to_rgb(unsigned n, u8 *r, u8 *g, u8 *b)
{
	if (n < 8) {
		*r = (n & 1) ? 0xaa : 0;
		*g = (n & 2) ? 0xaa : 0;
		*b = (n & 4) ? 0xaa : 0;
	} else if (n < 16) {
		*r = (n & 1) ? 0xff : 0x55;
		*g = (n & 2) ? 0xff : 0x55;
		*b = (n & 4) ? 0xff : 0x55;
	} else if (n < 232) {
		// Indexes 16 to 231 form a 6x6x6 cube with blue changing fastest. Index 196 gives i = 180,
		// so red is 5 * 255 / 6 = 212 and green and blue are 0. The greys after it run from 8 at
		// 232 to 238 at 255.
		unsigned i = n - 16;
		*b = u8((i % 6) * 255 / 6);
		*g = u8(((i / 6) % 6) * 255 / 6);
		*r = u8((i / 36) * 255 / 6);
	} else {
		*r = *g = *b = u8(n * 10 - 2312);
	}
}

/* After 38 or 48 at index i: returns the index of the last parameter consumed. */
unsigned vt_sgr_extended_colour(vt_console *vc, unsigned i, bool fg)
{
	// npar is the index of the last parameter, not a count. Each form is accepted only if all its
	// values were sent, so a truncated sequence leaves the colour alone.
	if (i + 1 > vc->npar)
		return i;
	i++;
	u8 r, g, b;
	if (vc->par[i] == 5 && i + 1 <= vc->npar) {
		i++;
		index_to_rgb(vc->par[i] & 0xff, &r, &g, &b);
	} else if (vc->par[i] == 2 && i + 3 <= vc->npar) {
		r = u8(vc->par[i + 1]);
		g = u8(vc->par[i + 2]);
		b = u8(vc->par[i + 3]);
		i += 3;
	} else {
		return i;
	}
	if (fg)
		rgb_foreground(vc, r, g, b);
	else
		rgb_background(vc, r, g, b);
	return i;
}

void default_attr(vt_console *vc)
{
	vc->state.intensity = VT_NORMAL;
	vc->state.italic = vc->state.underline = vc->state.blink = vc->state.reverse = false;
	vc->state.color = vc->def_color;
}

void sgr(vt_console *vc)
{
	// Since npar is the index of the last parameter, a bare CSI m still runs once with par[0] = 0
	// and resets the attributes. In 38;5;196;1 the helper returns index 2, and the loop goes on
	// with the 1 at index 3.
	for (unsigned i = 0; i <= vc->npar; i++) {
		u32 p = vc->par[i];
		if (p >= 30 && p <= 37) {
			vc->state.color = u8((vc->state.color & 0xf0) | vt_ansi_colors[p - 30]);
			continue;
		}
		if (p >= 40 && p <= 47) {
			vc->state.color =
			    u8((vc->state.color & 0x0f) | (vt_ansi_colors[p - 40] << 4));
			continue;
		}
		if (p >= 90 && p <= 97) {
			// The bright foregrounds are the normal hues plus bold, so they replace a half-bright
			// setting, and a later 22 takes the brightness away while keeping the hue.
			vc->state.intensity = VT_BOLD;
			vc->state.color = u8((vc->state.color & 0xf0) | vt_ansi_colors[p - 90]);
			continue;
		}
		if (p >= 100 && p <= 107) {
			vc->state.color =
			    u8((vc->state.color & 0x0f) | (vt_ansi_colors[p - 100] << 4));
			continue;
		}
		switch (p) {
		case 0:
			default_attr(vc);
			break;
		case 1:
			vc->state.intensity = VT_BOLD;
			break;
		case 2:
			vc->state.intensity = VT_HALF_BRIGHT;
			break;
		case 3:
			vc->state.italic = true;
			break;
		case 4:
		case 21:
			vc->state.underline = true;
			break;
		case 5:
			vc->state.blink = true;
			break;
		case 7:
			vc->state.reverse = true;
			break;
		case 10:
			// 10 goes back to the table of the active G0 or G1 slot. 11 and 12 load the IBM PC
			// table and show control codes as glyphs; 12 also sets the high bit of each byte
			// before translation.
			vc->translate = vt_translation_select(
			    vc, vc->state.active_set ? vc->state.g1 : vc->state.g0);
			vc->disp_ctrl = false;
			vc->toggle_meta = false;
			break;
		case 11:
			vc->translate = vt_translation_select(vc, VT_MAP_IBMPC);
			vc->disp_ctrl = true;
			vc->toggle_meta = false;
			break;
		case 12:
			vc->translate = vt_translation_select(vc, VT_MAP_IBMPC);
			vc->disp_ctrl = true;
			vc->toggle_meta = true;
			break;
		case 22:
			vc->state.intensity = VT_NORMAL;
			break;
		case 23:
			vc->state.italic = false;
			break;
		case 24:
			vc->state.underline = false;
			break;
		case 25:
			vc->state.blink = false;
			break;
		case 27:
			vc->state.reverse = false;
			break;
		case 38:
			i = vt_sgr_extended_colour(vc, i, true);
			break;
		case 39:
			vc->state.color = u8((vc->def_color & 0x0f) | (vc->state.color & 0xf0));
			break;
		case 48:
			i = vt_sgr_extended_colour(vc, i, false);
			break;
		case 49:
			vc->state.color = u8((vc->def_color & 0xf0) | (vc->state.color & 0x0f));
			break;
		default:
			break;
		}
	}
	// The cases above only edit vc->state and the translation fields. The attribute byte that new
	// cells use is recomputed once, after the whole list.
	vt_update_attr(vc);
}

/* ---- The alternate screen ---- */

void alt_screen_enter(vt_console *vc)
{
	// alt_cells doubles as the flag for being on the alternate screen. Entering twice keeps the
	// first saved copy, and if the allocation fails the switch does not happen, so a later leave
	// does nothing.
	if (vc->alt_cells)
		return;
	auto *copy = static_cast<u16 *>(kmalloc(vc->screenbuf_size, GFP_KERNEL));
	if (!copy)
		return;
	KLIBC(memcpy)(copy, vc->origin, vc->screenbuf_size);
	vc->alt_cells = copy;
	// The Unicode rows are handed over, not copied: alt_uni now owns them. uni_lines must be
	// cleared so that erasing and drawing on the alternate screen cannot overwrite the saved text.
	vc->alt_uni = vc->uni_lines;
	vc->uni_lines = nullptr;
	vc->alt_cols = vc->cols;
	vc->alt_rows = vc->rows;
	// The cursor is saved before the erase and restored in alt_screen_leave, so the program's
	// caller finds it where it was.
	vt_save_cursor(vc);
	vt_erase_display(vc, 3);
}

void alt_screen_leave(vt_console *vc)
{
	if (!vc->alt_cells)
		return;
	unsigned rows = vc->rows < vc->alt_rows ? vc->rows : vc->alt_rows;
	unsigned cols = vc->cols < vc->alt_cols ? vc->cols : vc->alt_cols;
	// The console may have been resized in between, so the part common to both sizes is copied row
	// by row with each side's own stride. Going from 80 to 100 columns, row r is read from cell r
	// * 80 and written at cell r * 100.
	for (unsigned r = 0; r < rows; r++)
		KLIBC(memcpy)
	(vc->origin + r * vc->cols, vc->alt_cells + r * vc->alt_cols, cols * 2);
	u32 **saved_uni = vc->alt_uni;
	if (saved_uni && (vc->cols != vc->alt_cols || vc->rows != vc->alt_rows)) {
		// The saved Unicode rows have the old dimensions and need replacing after a resize. If the
		// allocation fails, saved_uni becomes null and uni_at falls back to deriving characters
		// from the glyphs on screen.
		u32 **resized = vt_uni_alloc(vc->cols, vc->rows);
		if (resized)
			for (unsigned r = 0; r < rows; r++)
				KLIBC(memcpy)(resized[r], saved_uni[r], cols * sizeof(u32));
		vt_uni_free(saved_uni, vc->alt_rows);
		saved_uni = resized;
	}
	// The alternate screen's own rows must be freed before the pointer is overwritten, or they
	// would leak.
	vt_uni_screen_free(vc);
	vc->uni_lines = saved_uni;
	vc->alt_uni = nullptr;
	vt_restore_cursor(vc);
	if (vt_should_update(vc))
		vt_draw_region(vc, vc->origin, vc->screenbuf_size / 2);
	kfree(vc->alt_cells);
	vc->alt_cells = nullptr;
}

/* ---- Modes ---- */

void set_mode(vt_console *vc, bool on)
{
	for (unsigned i = 0; i <= vc->npar; i++) {
		u32 p = vc->par[i];
		if (vc->priv == PRIV_QUESTION) {
			switch (p) {
			case 1:
				(on ? kbd_mode_bit_set : kbd_mode_bit_clear)(vc->num,
									     KBD_APP_CURSOR);
				break;
			case 5:
				// Inverting is a toggle over the whole buffer, so a repeated set or reset must be
				// filtered out here or the screen would flip back.
				if (vc->reverse_screen != on) {
					vc->reverse_screen = on;
					vt_invert_region(vc, 0, vc->screenbuf_size / 2, false);
					vt_update_attr(vc);
				}
				break;
			case 6:
				vc->origin_mode = on;
				// Changing origin mode changes what row 0 refers to, so the cursor goes to the new
				// home position.
				vt_goto_xy_origin(vc, 0, 0);
				break;
			case 7:
				vc->autowrap = on;
				break;
			case 8:
				(on ? kbd_mode_bit_set : kbd_mode_bit_clear)(vc->num, KBD_REPEAT);
				break;
			case 9:
				// Modes 9 and 1000 share this field: the last one set wins, and resetting either
				// turns mouse reporting off.
				vc->mouse_report = on ? 1 : 0;
				break;
			case 25:
				vc->cursor_visible = on;
				break;
			case 1000:
				vc->mouse_report = on ? 2 : 0;
				break;
			case 1049:
				if (on)
					alt_screen_enter(vc);
				else
					alt_screen_leave(vc);
				break;
			case 2004:
				vc->bracketed_paste = on;
				break;
			default:
				break;
			}
		} else {
			switch (p) {
			case 3:
				vc->disp_ctrl = on;
				break;
			case 4:
				vc->insert_mode = on;
				break;
			case 20:
				(on ? kbd_mode_bit_set : kbd_mode_bit_clear)(vc->num, KBD_CRLF);
				break;
			default:
				break;
			}
		}
	}
}

void setterm(vt_console *vc)
{
	u32 p2 = vc->par[1];
	// Parameters are zeroed at the start of a sequence, so p2 alone cannot tell an omitted value
	// from an explicit 0. The bell cases need the difference: omitted restores the default, while
	// a duration of 0 silences the bell.
	bool given = vc->npar >= 1;
	switch (vc->par[0]) {
	case 1:
		if (vc->can_do_color && p2 <= 15) {
			vc->ul_color = vt_ansi_colors[p2];
			if (vc->state.underline)
				vt_update_attr(vc);
		}
		break;
	case 2:
		if (vc->can_do_color && p2 <= 15) {
			vc->half_color = vt_ansi_colors[p2];
			if (vc->state.intensity == VT_HALF_BRIGHT)
				vt_update_attr(vc);
		}
		break;
	case 8:
		// With a 512-glyph font, bit 8 of the cell selects the glyph, so the colours in attr sit
		// one bit higher and are shifted back before being kept as the default.
		vc->def_color = vc->hi_font_mask == 0x100 ? u8(vc->attr >> 1) : vc->attr;
		default_attr(vc);
		vt_update_attr(vc);
		break;
	case 9:
		vt_set_blank_minutes(p2 < 60 ? p2 : 60);
		vt_poke_blanked();
		break;
	case 10:
		vc->bell_pitch = given ? u16(p2) : u16(VT_DEFAULT_BELL_PITCH);
		break;
	case 11:
		if (!given)
			vc->bell_duration = VT_DEFAULT_BELL_JIFFIES;
		else
			vc->bell_duration = p2 < 2000 ? u16(p2 * HZ / 1000) : 0;
		break;
	case 12:
		// Consoles are numbered from 1 in the sequence and from 0 in the kernel. The p2 >= 1 test
		// comes first so that p2 - 1 cannot wrap.
		if (p2 >= 1 && vt_console_exists(p2 - 1))
			vt_set_foreground(p2 - 1);
		break;
	case 13:
		vt_poke_blanked();
		break;
	case 14:
		vt_set_powerdown_minutes(p2 < 60 ? p2 : 60);
		break;
	case 15:
		vt_switch_last();
		break;
	case 16:
		vc->blink_ms =
		    given && p2 >= 50 && p2 <= 65535 ? u16(p2) : u16(VT_DEFAULT_BLINK_MS);
		break;
	default:
		break;
	}
}

} // namespace

extern "C" {

void vt_csi_dispatch(tty *, vt_console *vc, u8 c)
{
	u32 p1 = vc->par[0], p2 = vc->par[1];
	int x = int(vc->state.x), y = int(vc->state.y);
	switch (c) {
	case '@':
		insert_chars(vc, count_param(p1, vc->cols - vc->state.x));
		break;
	case 'A':
		// Relative moves are capped at VT_MAX_SIZE before the conversion to int, so a huge
		// parameter cannot turn into a negative distance.
		vt_goto_xy(vc, x, y - int(count_param(p1, VT_MAX_SIZE)));
		break;
	case 'B':
	case 'e':
		vt_goto_xy(vc, x, y + int(count_param(p1, VT_MAX_SIZE)));
		break;
	case 'C':
	case 'a':
		vt_goto_xy(vc, x + int(count_param(p1, VT_MAX_SIZE)), y);
		break;
	case 'D':
		vt_goto_xy(vc, x - int(count_param(p1, VT_MAX_SIZE)), y);
		break;
	case 'E':
		vt_goto_xy(vc, 0, y + int(count_param(p1, VT_MAX_SIZE)));
		break;
	case 'F':
		vt_goto_xy(vc, 0, y - int(count_param(p1, VT_MAX_SIZE)));
		break;
	case 'G':
	case '`':
		vt_goto_xy(vc, p1 ? int(p1) - 1 : 0, y);
		break;
	case 'H':
	case 'f':
		vt_goto_xy_origin(vc, p2 ? int(p2) - 1 : 0, p1 ? int(p1) - 1 : 0);
		break;
	case 'J':
		vt_erase_display(vc, p1);
		break;
	case 'K':
		erase_line(vc, p1);
		break;
	case 'L':
		vt_scroll(vc, vc->state.y, vc->bottom, VT_SCROLL_DOWN,
			  count_param(p1, vc->rows - vc->state.y));
		vc->need_wrap = false;
		break;
	case 'M':
		vt_scroll(vc, vc->state.y, vc->bottom, VT_SCROLL_UP,
			  count_param(p1, vc->rows - vc->state.y));
		vc->need_wrap = false;
		break;
	case 'P':
		delete_chars(vc, count_param(p1, vc->cols - vc->state.x));
		break;
	case 'X':
		erase_chars(vc, count_param(p1, vc->cols - vc->state.x));
		break;
	case ']':
		setterm(vc);
		break;
	case 'c':
		if (!p1)
			vt_respond("\033[?6c", 5, &vc->port);
		break;
	case 'd':
		vt_goto_xy_origin(vc, x, p1 ? int(p1) - 1 : 0);
		break;
	case 'g':
		if (p1 == 0)
			tab_clear(vc, vc->state.x);
		else if (p1 == 3)
			for (u32 &w : vc->tab_stop)
				w = 0;
		break;
	case 'h':
	case 'l':
		set_mode(vc, c == 'h');
		break;
	case 'm':
		sgr(vc);
		break;
	case 'n':
		if (p1 == 5)
			vt_respond("\033[0n", 4, &vc->port);
		else if (p1 == 6)
			respond_position(vc);
		break;
	case 'q':
		// 0, 1 and 2 are passed on as they are, 3 is passed as 4, and larger values are ignored.
		if (p1 < 4)
			kbd_set_led_override(vc->num, p1 < 3 ? p1 : 4);
		break;
	case 'r': {
		u32 top = p1 ? p1 : 1, bottom = p2 ? p2 : vc->rows;
		// top is stored as a zero-based first row and bottom as one past the last, so 5;20 stores
		// 4 and 20, a region of 16 rows. Regions of fewer than two rows or reaching past the
		// screen are ignored, cursor included.
		if (top < bottom && bottom <= vc->rows) {
			vc->top = top - 1;
			vc->bottom = bottom;
			vt_goto_xy_origin(vc, 0, 0);
		}
		break;
	}
	case 's':
		vt_save_cursor(vc);
		break;
	case 'u':
		vt_restore_cursor(vc);
		break;
	default:
		break;
	}
}

void vt_csi_private_dispatch(tty *, vt_console *vc, u8 c)
{
	switch (c) {
	case 'c':
		// Packs three parameters into one word, the first in the low byte, the second from bit 8
		// and the third from bit 16. A first parameter of 0 restores the default.
		if (vc->par[0])
			vc->cursor_type = vc->par[0] | (vc->par[1] << 8) | (vc->par[2] << 16);
		else
			vc->cursor_type = u32(vt_cur_default_param);
		break;
	case 'm':
		if (vc->par[0])
			vc->complement_mask = u16((vc->par[0] << 8) | vc->par[1]);
		else
			vc->complement_mask = vc->saved_complement_mask;
		break;
	case 'n':
		if (vc->par[0] == 5)
			vt_respond("\033[0n", 4, &vc->port);
		else if (vc->par[0] == 6)
			respond_position(vc);
		break;
	case 'h':
	case 'l':
		set_mode(vc, c == 'h');
		break;
	default:
		break;
	}
}

} // extern "C"

namespace
{

void hash_fill_e(vt_console *vc)
{
	// vt_erase_display fills with erase_char, so swapping its character for 'E' fills the screen
	// with that letter. The blank must be put back afterwards, or every later erase would leave Es
	// behind.
	vc->erase_char = u16((vc->erase_char & 0xff00) | 'E');
	vt_erase_display(vc, 2);
	vc->erase_char = u16((vc->erase_char & 0xff00) | ' ');
}

void reset_palette(vt_console *vc)
{
	for (unsigned i = 0; i < 16; i++) {
		vc->palette[i * 3] = vt_default_red[i];
		vc->palette[i * 3 + 1] = vt_default_grn[i];
		vc->palette[i * 3 + 2] = vt_default_blu[i];
	}
	vt_drv_set_palette(vc);
}

int hex_value(u8 c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// Collects digits into the current parameter until a byte outside 0x20 to 0x3f ends the sequence.
// For 12;5H the parameters become 12 and 5, npar ends at 1, and 'H' is dispatched.
void csi_param_byte(tty *t, vt_console *vc, u8 c)
{
	if (c >= '0' && c <= '9') {
		vc->par[vc->npar] = vc->par[vc->npar] * 10 + (c - '0');
		return;
	}
	if (c == ';' || (c == ':' && vc->parser_state == ST_CSI_COLON)) {
		// npar must stay a valid index into par. A sequence with too many parameters is dropped as
		// a whole: ST_CSI_IGNORE eats everything up to its final byte, so the rest is not printed
		// as text.
		if (vc->npar + 1 >= VT_PARAMS) {
			vc->parser_state = ST_CSI_IGNORE;
			return;
		}
		vc->npar++;
		return;
	}
	if (c == ':') {
		u32 p = vc->par[vc->npar];
		// Colons are accepted only once a 38, 48 or 58 has opened a sub-parameter list. They then
		// separate values just as semicolons do, so 38:5:196 reaches sgr looking like 38;5;196.
		if (p == 38 || p == 48 || p == 58) {
			if (vc->npar + 1 >= VT_PARAMS) {
				vc->parser_state = ST_CSI_IGNORE;
				return;
			}
			vc->npar++;
			vc->parser_state = ST_CSI_COLON;
		} else {
			vc->parser_state = ST_CSI_IGNORE;
		}
		return;
	}
	if (c >= 0x20 && c <= 0x3f) {
		vc->parser_state = ST_CSI_IGNORE;
		return;
	}
	// The state is reset before dispatch, so the byte after the final one is ordinary text again.
	vc->parser_state = ST_NORMAL;
	if (vc->priv == PRIV_ECMA)
		vt_csi_dispatch(t, vc, c);
	else if (vc->priv == PRIV_QUESTION)
		vt_csi_private_dispatch(t, vc, c);
}

void state_byte(tty *t, vt_console *vc, u8 c)
{
	switch (vc->parser_state) {
	case ST_ESCAPE:
		// Normal is the default outcome; cases that expect more bytes set their own state below.
		// An unknown byte simply ends the escape, which is also how the backslash of a string
		// terminator is absorbed.
		vc->parser_state = ST_NORMAL;
		switch (c) {
		case '[':
			vc->parser_state = ST_CSI_ENTRY;
			break;
		case ']':
			vc->parser_state = ST_OSC_ENTRY;
			break;
		case '_':
			vc->parser_state = ST_APC_STRING;
			break;
		case '^':
			vc->parser_state = ST_PM_STRING;
			break;
		case 'P':
			vc->parser_state = ST_DCS_STRING;
			break;
		case '%':
			vc->parser_state = ST_PERCENT;
			break;
		case '(':
			vc->parser_state = ST_SET_G0;
			break;
		case ')':
			vc->parser_state = ST_SET_G1;
			break;
		case '#':
			vc->parser_state = ST_HASH;
			break;
		case 'E':
			vt_carriage_return(vc);
			vt_line_feed(vc);
			break;
		case 'M':
			vt_reverse_index(vc);
			break;
		case 'D':
			vt_line_feed(vc);
			break;
		case 'H':
			tab_set(vc, vc->state.x);
			break;
		case 'Z':
			vt_respond("\033[?6c", 5, &vc->port);
			break;
		case '7':
			vt_save_cursor(vc);
			break;
		case '8':
			vt_restore_cursor(vc);
			break;
		case 'c':
			vt_terminal_reset(vc, true);
			break;
		case '=':
			kbd_mode_bit_set(vc->num, KBD_APP_KEYPAD);
			break;
		case '>':
			kbd_mode_bit_clear(vc->num, KBD_APP_KEYPAD);
			break;
		default:
			break;
		}
		return;
	case ST_CSI_ENTRY:
		// Parameters are cleared at the start of each sequence, since handlers read par[1] or
		// par[2] without checking whether they were sent. A first byte that is no prefix falls
		// through and is handled as a digit, separator or final byte.
		for (u32 &p : vc->par)
			p = 0;
		vc->npar = 0;
		vc->parser_state = ST_CSI_PARAM;
		switch (c) {
		case '?':
			vc->priv = PRIV_QUESTION;
			return;
		case '=':
			vc->priv = PRIV_EQUAL;
			return;
		case '>':
			vc->priv = PRIV_GREATER;
			return;
		case '<':
			vc->priv = PRIV_LESS;
			return;
		case '[':
			vc->parser_state = ST_FUNCKEY;
			return;
		default:
			vc->priv = PRIV_ECMA;
			break;
		}
		[[fallthrough]];
	case ST_CSI_PARAM:
	case ST_CSI_COLON:
		csi_param_byte(t, vc, c);
		return;
	// After ESC [ [ exactly one more byte is swallowed, so an echoed function-key code leaves no
	// stray letter on the screen.
	case ST_FUNCKEY:
		vc->parser_state = ST_NORMAL;
		return;
	case ST_HASH:
		vc->parser_state = ST_NORMAL;
		if (c == '8')
			hash_fill_e(vc);
		return;
	case ST_SET_G0:
	case ST_SET_G1:
		// Must run before the state is reset, because the state is what tells G0 from G1.
		designate(vc, vc->parser_state == ST_SET_G1, c);
		vc->parser_state = ST_NORMAL;
		return;
	case ST_PERCENT:
		vc->parser_state = ST_NORMAL;
		if (c == '@')
			vc->utf8 = false;
		else if (c == 'G' || c == '8')
			vc->utf8 = true;
		return;
	case ST_CSI_IGNORE:
		if (c < 0x20 || c > 0x3f)
			vc->parser_state = ST_NORMAL;
		return;
	case ST_OSC_ENTRY:
		if (c == 'P') {
			for (u32 &p : vc->par)
				p = 0;
			vc->npar = 0;
			vc->parser_state = ST_PALETTE;
		} else if (c == 'R') {
			reset_palette(vc);
			vc->parser_state = ST_NORMAL;
		} else if (c >= '0' && c <= '9') {
			vc->parser_state = ST_OSC_STRING;
		} else {
			vc->parser_state = ST_NORMAL;
		}
		return;
	case ST_PALETTE: {
		int h = hex_value(c);
		if (h < 0) {
			vc->parser_state = ST_NORMAL;
			return;
		}
		// Here npar is a count, unlike in CSI parsing. Seven hex digits are needed: one for the
		// entry and two for each component. 1ff8000 sets entry 1, at palette offset 3, to 255,
		// 128, 0.
		vc->par[vc->npar++] = u32(h);
		if (vc->npar == 7) {
			unsigned n = vc->par[0] * 3;
			vc->palette[n] = u8(16 * vc->par[1] + vc->par[2]);
			vc->palette[n + 1] = u8(16 * vc->par[3] + vc->par[4]);
			vc->palette[n + 2] = u8(16 * vc->par[5] + vc->par[6]);
			vt_drv_set_palette(vc);
			vc->parser_state = ST_NORMAL;
		}
		return;
	}
	default:
		vc->parser_state = ST_NORMAL;
		return;
	}
}

void control_byte(tty *t, vt_console *vc, u32 c)
{
	u8 st = vc->parser_state;
	// Inside a string the text is discarded here and never reaches state_byte. BEL, CAN and SUB
	// end the string; ESC also leaves it, and the byte after it is read as a new escape sequence.
	if (st >= ST_OSC_STRING && st <= ST_DCS_STRING) {
		if (c >= 8 && c <= 13)
			return;
		switch (c) {
		case 7:
		case 24:
		case 26:
			vc->parser_state = ST_NORMAL;
			return;
		case 27:
			vc->parser_state = ST_ESCAPE;
			return;
		case 0x9b:
			vc->parser_state = ST_CSI_ENTRY;
			return;
		case 14:
			select_set(vc, 1);
			return;
		case 15:
			select_set(vc, 0);
			return;
		default:
			return;
		}
	}
	// Most of these controls leave parser_state alone, so they act even in the middle of a
	// sequence: a line feed between the digits and the final byte of a CSI moves the cursor, and
	// the sequence then completes. 24 and 26 cancel it, and 27 starts afresh.
	switch (c) {
	case 0:
		return;
	case 7:
		if (vc->bell_duration)
			kbd_sound(vc->bell_pitch, vc->bell_duration);
		return;
	case 8:
		vt_backspace(vc);
		return;
	case 9:
		tab_forward(vc);
		return;
	case 10:
	case 11:
	case 12:
		vt_line_feed(vc);
		if (kbd_mode_bit_test(vc->num, KBD_CRLF))
			vt_carriage_return(vc);
		return;
	case 13:
		vt_carriage_return(vc);
		return;
	case 14:
		select_set(vc, 1);
		return;
	case 15:
		select_set(vc, 0);
		return;
	case 24:
	case 26:
		vc->parser_state = ST_NORMAL;
		return;
	case 27:
		vc->parser_state = ST_ESCAPE;
		return;
	case 127:
		return;
	case 0x9b:
		vc->parser_state = ST_CSI_ENTRY;
		return;
	default:
		break;
	}
	if (c <= 0xff)
		state_byte(t, vc, u8(c));
}

/* Decodes one byte: the code point, -1 while a sequence is pending; *again asks to rescan. */
int utf8_decode(vt_console *vc, u8 b, bool *again)
{
	*again = false;
	// Progress is kept in the console, so a character split across two writes still decodes. E2 82
	// AC starts as 0x02, becomes 0x82, then 0x20ac, with utf_length reaching 3.
	if ((b & 0xc0) == 0x80) {
		if (!vc->utf_count)
			return int(REPLACEMENT);
		vc->utf_char = (vc->utf_char << 6) | (b & 0x3f);
		vc->utf_length++;
		if (--vc->utf_count)
			return -1;
		u32 c = vc->utf_char;
		unsigned len = vc->utf_length;
		// utf_length is 2 to 4 here, so both indexes are in range. C0 80 decodes to 0, not above
		// 0x7f, and is refused as overlong; surrogates and values past 0x10ffff are refused too.
		if (c <= UTF8_LIMITS[len - 2] || c > UTF8_LIMITS[len - 1] ||
		    (c >= 0xd800 && c <= 0xdfff))
			return int(REPLACEMENT);
		return int(c);
	}
	// A new character began before the old one was complete. The broken one yields a replacement
	// character, and the byte is looked at again as the start of its own, so no valid text is
	// lost.
	if (vc->utf_count) {
		vc->utf_count = 0;
		*again = true;
		return int(REPLACEMENT);
	}
	if (b < 0x80)
		return b;
	vc->utf_length = 1;
	if ((b & 0xe0) == 0xc0) {
		vc->utf_count = 1;
		vc->utf_char = b & 0x1f;
	} else if ((b & 0xf0) == 0xe0) {
		vc->utf_count = 2;
		vc->utf_char = b & 0x0f;
	} else if ((b & 0xf8) == 0xf0) {
		vc->utf_count = 3;
		vc->utf_char = b & 0x07;
	} else {
		return int(REPLACEMENT);
	}
	return -1;
}

bool is_control(const vt_console *vc, u32 c, u32 tc)
{
	// Within a sequence every byte belongs to the parser, printable or not. In the normal state a
	// byte the table maps to 0 has no glyph and is also kept from being drawn.
	if (vc->parser_state != ST_NORMAL || !tc)
		return true;
	if (c < 32) {
		if (vc->disp_ctrl)
			return (CTRL_MASK_DISPLAY >> c) & 1;
		return vc->utf8 || ((CTRL_MASK_8BIT >> c) & 1);
	}
	if (c == 127)
		return !vc->disp_ctrl;
	return c == 0x9b;
}

bool glyph_fits(const vt_console *vc, int g)
{
	return g >= 0 && g <= (vc->hi_font_mask ? 0x1ff : 0xff);
}

u16 make_cell(const vt_console *vc, u8 attr, int glyph)
{
	// With a 512-glyph font the mask is bit 8: it is taken from the attribute and set from bit 8
	// of the glyph. Attribute 0x0e with glyph 0x141 gives 0x0f41.
	u16 cell = u16(((attr << 8) & ~vc->hi_font_mask) | (glyph & 0xff));
	if (glyph & 0x100)
		cell |= vc->hi_font_mask;
	return cell;
}

u8 inverted_attr(const vt_console *vc)
{
	u8 a = vc->attr;
	if (!vc->can_do_color)
		return a ^ 0x08;
	if (vc->hi_font_mask == 0x100)
		return u8((a & 0x11) | ((a << 4) & 0xe0) | ((a >> 4) & 0x0e));
	// Swaps foreground and background while bits 3 and 7 stay put: 0x17 becomes 0x71. The
	// 512-glyph case above does the same with the colours one bit higher, and monochrome flips bit
	// 3 instead.
	return u8((a & 0x88) | ((a << 4) & 0x70) | ((a >> 4) & 0x07));
}

u32 uni_at(vt_console *vc, int x)
{
	if (x < 0)
		return 0;
	if (vc->uni_lines)
		return vc->uni_lines[vc->state.y][x];
	return vt_screen_glyph_unicode(vc, vc->state.y * vc->cols + unsigned(x));
}

void put_cells(vt_console *vc, vt_run *run, u32 record, int glyph, unsigned width, u8 attr)
{
	int blank = ' ';
	if (width > 1) {
		blank = vt_unimap_lookup(vc, ' ');
		if (!glyph_fits(vc, blank))
			blank = ' ';
	}
	bool update = vt_should_update(vc);
	for (unsigned i = 0; i < width; i++) {
		// Both the wrap and the insert shift cells or move the cursor away, so cells already
		// collected must be drawn first.
		if (vc->need_wrap || vc->insert_mode)
			run_flush(vc, run);
		// A full line wraps only when the next cell arrives. This lets a character be written in
		// the last column without scrolling the screen at once.
		if (vc->need_wrap) {
			vt_carriage_return(vc);
			vt_line_feed(vc);
		}
		if (vc->insert_mode)
			insert_chars(vc, 1);
		// The row is looked up for each cell because the wrap above may have changed state.y. The
		// second half of a wide character is recorded as a zero-width space and drawn as a blank.
		if (vc->uni_lines)
			vc->uni_lines[vc->state.y][vc->state.x] = i ? 0x200b : record;
		u16 *p = vc->pos;
		*p = make_cell(vc, attr, i ? blank : glyph);
		if (update) {
			if (!run->from)
				run->from = p;
			run->to = p + 1;
		}
		if (vc->state.x == vc->cols - 1) {
			// At the last column the cursor stays put. With autowrap on, the pending wrap is
			// noted; with it off, the next character overwrites this cell.
			vc->need_wrap = vc->autowrap;
		} else {
			vc->state.x++;
			vc->pos++;
		}
	}
}

void draw_char(vt_console *vc, vt_run *run, u32 c, u32 tc, bool decoding)
{
	unsigned width = 1;
	u32 record = c;
	if (decoding) {
		int w = vt_char_width(c);
		if (w == 2) {
			width = 2;
			(void)vt_uni_screen_force(vc);
		} else if (w == 0) {
			int x = int(vc->state.x);
			// The character before the cursor is two cells wide, so its second cell is only
			// filler. The mark is recorded there and drawn as a blank, and the cursor ends up
			// where it was.
			if (x >= 2 && !vc->need_wrap && vt_char_width(uni_at(vc, x - 2)) == 2) {
				vc->state.x--;
				vc->pos--;
				vc->need_wrap = false;
				tc = ' ';
			} else if (c == 0xfe0f && (x > 0 || vc->need_wrap)) {
				tc = ' ';
			} else {
				// While a wrap is pending the cursor still stands on the last character written,
				// so that cell, not the one to its left, is the base to combine with.
				int prev_x = vc->need_wrap ? x : x - 1;
				u32 composed =
				    prev_x >= 0 ? vt_char_recompose(uni_at(vc, prev_x), c) : 0;
				// A mark that forms no single character with its base is not drawn; listeners are
				// still told about it.
				if (!composed) {
					(void)vt_notify(vc, VT_NOTIFY_WRITE, int(c));
					return;
				}
				if (!vc->need_wrap) {
					vc->state.x--;
					vc->pos--;
				}
				// Cleared so that put_cells rewrites the base character in place instead of
				// wrapping first; writing the last column sets it again.
				vc->need_wrap = false;
				tc = composed;
				record = composed;
				c = composed;
			}
		}
	}
	int glyph = vt_unimap_lookup(vc, tc);
	bool inverse = false;
	if (glyph == -1)
		return;
	if (!glyph_fits(vc, glyph)) {
		// Without a mapping, the code itself may serve as the glyph number, but in decoded text
		// only for ASCII, since higher code points need not match the font's order.
		if ((!decoding || tc < 0x80) && glyph_fits(vc, int(tc))) {
			glyph = int(tc);
		} else {
			(void)vt_uni_screen_force(vc);
			u32 f = tc;
			// A negative start value makes the test after the loop fail when there is no fallback
			// at all, leading on to U+FFFD. If that is missing too, a '?' is drawn in inverted
			// colours.
			glyph = -4;
			while ((f = vt_char_fallback(f)) != 0) {
				glyph = vt_unimap_lookup(vc, f);
				if (glyph_fits(vc, glyph))
					break;
			}
			if (!glyph_fits(vc, glyph))
				glyph = vt_unimap_lookup(vc, REPLACEMENT);
			if (!glyph_fits(vc, glyph)) {
				glyph = vt_unimap_lookup(vc, '?');
				if (!glyph_fits(vc, glyph))
					glyph = '?';
				inverse = true;
			}
		}
	}
	if (inverse) {
		run_flush(vc, run);
		put_cells(vc, run, record, glyph, width, inverted_attr(vc));
		run_flush(vc, run);
	} else {
		put_cells(vc, run, record, glyph, width, vc->attr);
	}
	(void)vt_notify(vc, VT_NOTIFY_WRITE, int(c));
}

/*
 * The common case in one tight loop: printable ASCII in the normal state,
 * decoded as itself (UTF-8, or the Latin-1 table without the meta toggle),
 * with nobody listening for notifications and no insert mode. Each byte
 * is then exactly what draw_char would make of it; anything else, and a
 * pending wrap, is left to the general path. Returns the bytes consumed.
 */
int fast_ascii(vt_console *vc, vt_run *run, const u8 *buf, int count)
{
	// Checked once, since none of the bytes handled in the loop can change these conditions.
	// Returning 0 sends the next byte down the general path.
	if (vc->parser_state != ST_NORMAL || vc->insert_mode || vc->need_wrap ||
	    vt_notify_listening())
		return 0;
	if (vc->utf8 ? vc->disp_ctrl || vc->utf_count
		     : vc->toggle_meta || vc->translate_index != VT_MAP_LATIN1)
		return 0;
	const u16 *rows[2] = {};
	if (vt_unimap *const *loc = vc->unimap_loc; loc && *loc)
		vt_unimap_ascii_rows(*loc, rows);
	bool update = vt_should_update(vc);
	/* The cursor and the cell form in locals: the stores below cannot move them. */
	const u16 attr = u16((vc->attr << 8) & ~vc->hi_font_mask), hi = vc->hi_font_mask;
	const int max_glyph = hi ? 0x1ff : 0xff;
	u32 *uni = vc->uni_lines ? vc->uni_lines[vc->state.y] : nullptr;
	const unsigned last = vc->cols - 1;
	unsigned x = vc->state.x;
	u16 *p = vc->pos;
	u16 *from = run->from, *to = run->to;
	bool wrap = false;
	int n = 0;
	while (n < count) {
		u8 b = buf[n];
		if (b < 0x20 || b > 0x7e)
			break;
		// Printable ASCII spans two rows of 64 glyphs: 'A' (0x41) is entry 1 of row 1. A missing
		// row yields 0xffff, which exceeds any valid glyph, so the byte becomes its own glyph
		// number as in draw_char.
		const u16 *row = rows[b >> 6];
		int g = row ? row[b & 63] : 0xffff;
		if (g > max_glyph)
			g = b;
		*p = u16(attr | (g & 0xff) | ((g & 0x100) ? hi : 0));
		if (uni)
			uni[x] = b;
		if (update) {
			if (!from)
				from = p;
			to = p + 1;
		}
		n++;
		// Stops after filling the last column, with x and p still on that cell as put_cells would
		// leave them. The general path then performs the wrap for the next character.
		if (x == last) {
			wrap = true;
			break;
		}
		x++;
		p++;
	}
	vc->state.x = x;
	vc->pos = p;
	if (wrap)
		vc->need_wrap = vc->autowrap;
	run->from = from;
	run->to = to;
	return n;
}

bool in_interrupt_context(void)
{
	return u32(preempt_count()) & (PCOUNT_HARDIRQ_MASK | PCOUNT_SOFTIRQ | PCOUNT_NMI);
}

} // namespace

extern "C" {

// Needs the console lock held. Returns the bytes consumed, which is less than count if the tty is
// stopped partway; the parser and decoder state stay in vc, so the next call resumes in
// mid-sequence.
int vt_write_locked(vt_console *vc, tty *t, const u8 *buf, int count)
{
	VT_LOCK_CHECK();
	vt_run run = {};
	int done = 0;
	if (vt_console_is_visible(vc))
		vt_hide_cursor(vc);
	while (done < count && !(t && t->stopped)) {
		done += fast_ascii(vc, &run, buf + done, count - done);
		if (done >= count)
			break;
		u8 b = buf[done++];
		bool again;
		do {
			again = false;
			u32 c = b, tc = b;
			bool decoding = false;
			if (vc->parser_state == ST_NORMAL) {
				if (vc->utf8 && !vc->disp_ctrl) {
					// A pending sequence gives a negative value and leaves the inner loop to fetch
					// the next byte. When again is set, the replacement character is drawn first,
					// and then the same byte goes round once more.
					int d = utf8_decode(vc, b, &again);
					if (d < 0)
						break;
					c = tc = u32(d);
					decoding = true;
				} else {
					u8 m = vc->toggle_meta ? u8((b & 0x7f) | 0x80) : b;
					tc = vc->translate[m];
				}
			}
			// A listener can veto the character. Inside this do-while, continue jumps to the test
			// of again, so a byte due for a second look still gets it.
			if (!vt_notify(vc, VT_NOTIFY_PREWRITE, int(tc)))
				continue;
			if (!is_control(vc, c, tc)) {
				draw_char(vc, &run, c, tc, decoding);
				continue;
			}
			// Control codes may move the cursor, scroll or change colours, so waiting cells must
			// be on the screen before they act.
			run_flush(vc, &run);
			// The decoded code point is passed, so C2 9B opens a control sequence in UTF-8 text,
			// while a lone 9B byte there has already become a replacement character.
			control_byte(t, vc, decoding ? c : b);
		} while (again);
	}
	run_flush(vc, &run);
	(void)vt_notify(vc, VT_NOTIFY_UPDATE, 0);
	return done;
}

// The cursor hidden by vt_write_locked is not put back here; callers that need it back at once use
// vt_write_cursor with set_cursor true.
int con_write(tty *t, const u8 *buf, int count)
{
	return vt_write_cursor(t, buf, count, false);
}

int vt_write_cursor(tty *t, const u8 *buf, int count, bool set_cursor)
{
	// In interrupt context the console lock is not taken: the output is dropped but reported as
	// written, so the caller does not retry it.
	if (in_interrupt_context())
		return count;
	console_lock_acquire();
	auto *vc = static_cast<vt_console *>(t->driver_data);
	// Checked under the console lock, so the console table is compared while the lock is held. The
	// warned flag relies on the same lock and limits the message to one per boot.
	if (!vc || !vt_console_exists(vc->num) || vt_consoles[vc->num] != vc) {
		static bool warned;
		if (!warned) {
			warned = true;
			pr_warn("con_write: tty %d not allocated\n", t->index + 1);
		}
		console_unlock_flush();
		return 0;
	}
	int n = vt_write_locked(vc, t, buf, count);
	if (set_cursor)
		vt_set_cursor(vc);
	console_unlock_flush();
	return n;
}

} // extern "C"
