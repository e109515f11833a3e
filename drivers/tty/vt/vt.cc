/*
 * The virtual-terminal core: the console table, allocation and reset, the
 * attribute and cursor rules, scrolling, erasing and inverting, the
 * unicode screen, resizing and redrawing, and the notifications. Cells
 * are written to the console's buffer first and drawn through its driver
 * in runs of equal attributes.
 */
#include <norva/errno.h>
#include <norva/moduleparam.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/tty.h>
#include <norva/wait.h>

#include "vt_internal.h"

// A vt_global_cursor_default of -1 means not set: the first console allocated turns it into 1, and
// a reset shows the cursor for any value but 0. The colour, underline and italic values are copied
// at first init, so a later change reaches only consoles allocated afterwards.
int vt_color_param = 7, vt_underline_param = 3, vt_italic_param = 2, vt_cur_default_param = 2,
    vt_global_cursor_default = -1, vt_default_utf8 = 1;
u8 vt_default_red[16] = {0x00, 0xaa, 0x00, 0xaa, 0x00, 0xaa, 0x00, 0xaa,
			 0x55, 0xff, 0x55, 0xff, 0x55, 0xff, 0x55, 0xff};
u8 vt_default_grn[16] = {0x00, 0x00, 0xaa, 0x55, 0x00, 0x00, 0xaa, 0xaa,
			 0x55, 0x55, 0xff, 0xff, 0x55, 0x55, 0xff, 0xff};
u8 vt_default_blu[16] = {0x00, 0x00, 0x00, 0x00, 0xaa, 0xaa, 0xaa, 0xaa,
			 0x55, 0x55, 0x55, 0x55, 0xff, 0xff, 0xff, 0xff};
int vt_consoleblank;

/* The palette parameters as arrays of 16 bytes. */
static unsigned vt_palette_counts[3] = {16, 16, 16};
param_array_desc vt_default_red_desc = {16, 1, &vt_palette_counts[0], &param_ops_byte,
					vt_default_red};
param_array_desc vt_default_grn_desc = {16, 1, &vt_palette_counts[1], &param_ops_byte,
					vt_default_grn};
param_array_desc vt_default_blu_desc = {16, 1, &vt_palette_counts[2], &param_ops_byte,
					vt_default_blu};

namespace
{
constinit notifier_chain_atomic vt_notifier_chain = {};
/* The cell under the software cursor before it was drawn (-1: none). */
constinit int vt_soft_saved = -1;
// Meaningful only while vt_soft_saved is not -1. The pair is global, so at most one cell carries
// the software cursor, and it must be dropped before the buffer it points into is freed.
constinit u16 *vt_soft_saved_pos;

// The port is embedded in the console, so this frees the whole structure. vt_console_free()
// therefore leaves that memory alone.
void vt_port_destruct(tty_port *port)
{
	kfree(record_of(port, vt_console, port));
}

const tty_port_ops vt_port_ops = {
    .carrier_raised = nullptr,
    .dtr_rts = nullptr,
    .shutdown = nullptr,
    .activate = nullptr,
    .destruct = vt_port_destruct,
};

void vt_sak_work(work_item *w);
} // namespace

extern "C" {

vt_console *vt_consoles[VT_CONSOLES];
static work_item vt_sak_works[VT_CONSOLES];
int vt_fg_console;
// The slot that display_fg of each console points to. A switch in vt_screen_redraw() changes it
// together with vt_fg_console.
vt_console *vt_display_fg;
int vt_console_blanked;
const console_switch_ops *vt_default_driver;
const console_switch_ops *vt_driver_map[VT_CONSOLES];
const u8 vt_ansi_colors[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};

bool vt_notify_listening(void)
{
	return load_once(vt_notifier_chain.head) != nullptr;
}

// False means that a listener stopped the chain; with no listener the answer is true.
bool vt_notify(vt_console *vc, unsigned long event, int c)
{
	/* Most writes have no listener: skip the chain's locking then. */
	if (!load_once(vt_notifier_chain.head))
		return true;
	vt_notify_param p = {vc, c};
	return !(atomic_notifier_chain_invoke(&vt_notifier_chain, event, &p) & NOTIFIER_STOP_FLAG);
}

int vt_notifier_register(notifier_entry *nb)
{
	return atomic_notifier_chain_add(&vt_notifier_chain, nb);
}

int vt_notifier_unregister(notifier_entry *nb)
{
	return atomic_notifier_chain_remove(&vt_notifier_chain, nb);
}

bool vt_console_exists(unsigned n)
{
	return n < VT_CONSOLES && vt_consoles[n];
}

bool vt_console_is_visible(const vt_console *vc)
{
	VT_LOCK_CHECK();
	return vc->display_fg && *vc->display_fg == vc;
}

bool vt_should_update(const vt_console *vc)
{
	return vt_console_is_visible(vc) && !vt_console_blanked;
}

/* ---- Attributes ---- */

u8 vt_build_attr(vt_console *vc, u8 color, u8 intensity, bool blink, bool underline, bool reverse,
		 bool italic)
{
	if (vc->sw && vc->sw->build_attr)
		return vc->sw->build_attr(vc, color, intensity, blink, underline, reverse, italic);
	if (!vc->can_do_color)
		return u8(intensity | (italic << 1) | (underline << 2) | (reverse << 3) |
			  (blink << 7));
	// The order matters: italic wins over underline and underline over half-bright for the
	// foreground, then reverse swaps the result. Colour 0x07 reversed is 0x70, and bold makes that
	// 0x78.
	u8 a = color;
	if (italic)
		a = (a & 0xf0) | vc->it_color;
	else if (underline)
		a = (a & 0xf0) | vc->ul_color;
	else if (intensity == VT_HALF_BRIGHT)
		a = (a & 0xf0) | vc->half_color;
	if (reverse)
		a = u8((a & 0x88) | (((a >> 4) | (a << 4)) & 0x77));
	if (blink)
		a ^= 0x80;
	if (intensity == VT_BOLD)
		a ^= 0x08;
	// With this mask, bit 8 of the cell belongs to the glyph number, so the attribute moves up one
	// bit and loses its top one: 0x07 becomes 0x0e.
	if (vc->hi_font_mask == 0x100)
		a = u8(a << 1);
	return a;
}

void vt_update_attr(vt_console *vc)
{
	vt_cursor_state &s = vc->state;
	vc->attr = vt_build_attr(vc, s.color, s.intensity, s.blink, s.underline,
				 s.reverse ^ vc->reverse_screen, s.italic);
	// The erase cell keeps the colour, blink and the screen-wide reversal, but not intensity,
	// italic, underline or the text's own reverse, so erased areas do not take on the style of the
	// text.
	vc->erase_char = u16(
	    ' ' | (vt_build_attr(vc, s.color, VT_NORMAL, s.blink, false, vc->reverse_screen, false)
		   << 8));
}

/* ---- Drawing ---- */

void vt_draw_region(vt_console *vc, const u16 *start, unsigned count)
{
	// Cuts the range into driver calls of one attribute and at most one row. At 80 columns, 100
	// equal cells from offset 70 become runs of 10, 80 and 10. Cells are taken as stored, so a
	// software cursor among them is drawn too.
	const u16 *p = start;
	unsigned off = vt_cell_offset(vc, start);
	unsigned x = off % vc->cols, y = off / vc->cols;
	while (count) {
		const u16 *run = p;
		unsigned run_x = x, n = 0;
		u16 attr = *p & 0xff00;
		while (count && x < vc->cols && (*p & 0xff00) == attr) {
			p++, x++, n++, count--;
		}
		vt_drv_putcs(vc, run, n, y, run_x);
		if (x >= vc->cols) {
			x = 0;
			y++;
		}
	}
}

void vt_update_region(vt_console *vc, const u16 *start, unsigned count)
{
	if (!vt_should_update(vc))
		return;
	// The software cursor is taken out of the cells first, or it would be drawn as part of the
	// region.
	vt_hide_cursor(vc);
	vt_draw_region(vc, start, count);
	vt_set_cursor(vc);
}

void vt_goto_xy(vt_console *vc, int x, int y)
{
	int min_y = 0, max_y = int(vc->rows);
	// In origin mode the cursor stays inside the scroll region, whose bottom is exclusive: with
	// top 5 and bottom 20, y = 30 ends at 19 and y = 0 at 5.
	if (vc->origin_mode) {
		min_y = int(vc->top);
		max_y = int(vc->bottom);
	}
	if (x < 0)
		x = 0;
	else if (x >= int(vc->cols))
		x = int(vc->cols) - 1;
	if (y < min_y)
		y = min_y;
	else if (y >= max_y)
		y = max_y - 1;
	vc->state.x = u32(x);
	vc->state.y = u32(y);
	// pos, counted in cells, must agree with x and y; code that moves one has to move the other.
	vc->pos = vc->origin + vc->state.y * vc->cols + vc->state.x;
	vc->need_wrap = false;
}

// In origin mode y counts from the top of the scroll region, while vt_goto_xy() takes screen rows
// in both modes.
void vt_goto_xy_origin(vt_console *vc, int x, int y)
{
	vt_goto_xy(vc, x, vc->origin_mode ? int(vc->top) + y : y);
}

/* ---- Cursor ---- */

static void vt_soft_cursor_add(vt_console *vc)
{
	u32 type = vc->cursor_type;
	// The guard keeps a second call from saving an already altered cell as the original.
	if (!(type & VT_CURSOR_SOFTWARE) || vt_soft_saved != -1)
		return;
	u16 *p = vc->pos;
	u16 old = *p;
	vt_soft_saved = old;
	vt_soft_saved_pos = p;
	// Bits 16 to 23 of the type are set in the attribute, then bits 8 to 15 are toggled. The two
	// tests that follow change the background if it came out the same, and the foreground if it
	// equals the background.
	u16 v = u16((old | ((type >> 8) & 0xff00)) ^ (type & 0xff00));
	if ((type & VT_CURSOR_CHANGE_BG) && (old & 0x7000) == (v & 0x7000))
		v ^= 0x7000;
	if ((type & VT_CURSOR_INVERT_SAME) && ((v & 0x7000) >> 4) == (v & 0x0700))
		v ^= 0x0700;
	*p = v;
	if (vt_should_update(vc))
		vt_drv_putc(vc, v, vc->state.y, vc->state.x);
}

// Also repairs the buffer: the saved cell goes back to its place whichever console is passed, and
// is redrawn only if it lies on this console's displayed screen.
void vt_hide_cursor(vt_console *vc)
{
	vt_drv_cursor(vc, false);
	if (vt_soft_saved != -1) {
		u16 *p = vt_soft_saved_pos;
		*p = u16(vt_soft_saved);
		vt_soft_saved = -1;
		if (vt_should_update(vc) && p >= vc->origin && p < vc->scr_end) {
			unsigned off = vt_cell_offset(vc, p);
			vt_drv_putc(vc, *p, off / vc->cols, off % vc->cols);
		}
	}
}

void vt_set_cursor(vt_console *vc)
{
	if (!vt_console_is_visible(vc) || vt_console_blanked || vc->display_mode)
		return;
	if (vc->cursor_visible) {
		vt_soft_cursor_add(vc);
		if ((vc->cursor_type & VT_CURSOR_SIZE) != VT_CURSOR_NONE)
			vt_drv_cursor(vc, true);
	} else {
		vt_hide_cursor(vc);
	}
}

// Sees through the software cursor. Reading *p directly would take the cursor's altered attribute
// for content.
u16 vt_cell_read(const vt_console *vc, const u16 *p)
{
	(void)vc;
	if (vt_soft_saved != -1 && p == vt_soft_saved_pos)
		return u16(vt_soft_saved);
	return *p;
}

void vt_cell_write(vt_console *vc, u16 val, u16 *p)
{
	*p = val;
	// A write under the cursor makes val the new original: with the old one forgotten,
	// vt_soft_cursor_add() can save again. Otherwise hiding the cursor would bring back the former
	// cell.
	if (vt_soft_saved != -1 && p == vt_soft_saved_pos) {
		vt_soft_saved = -1;
		vt_soft_cursor_add(vc);
	}
}

/* ---- Origin, scrolling, erasing ---- */

void vt_set_origin(vt_console *vc)
{
	VT_LOCK_CHECK();
	// Only a visible console may have its origin placed by the driver; in the other cases, or when
	// the driver declines, its own buffer is used. scr_end and pos depend on the origin and are
	// recomputed with it.
	if (!vt_console_is_visible(vc) || !vc->sw->set_origin || !vc->sw->set_origin(vc))
		vc->origin = vc->screenbuf;
	vc->visible_origin = vc->origin;
	vc->scr_end = vc->origin + vc->screenbuf_size / 2;
	vc->pos = vc->origin + vc->state.y * vc->cols + vc->state.x;
}

static void vt_rotate_rows(vt_console *vc, unsigned top, unsigned bottom, int dir, unsigned n)
{
	u32 **lines = vc->uni_lines;
	if (!lines)
		return;
	unsigned size = bottom - top;
	/* Rotate the region's row pointers by three reversals. */
	auto reverse = [lines](unsigned a, unsigned b) {
		for (; a + 1 < b; a++, b--) {
			u32 *t = lines[a];
			lines[a] = lines[b - 1];
			lines[b - 1] = t;
		}
	};
	// Reversing the first k rows, then the rest, then the whole rotates by k: a b c d with k = 1
	// becomes a d c b and then b c d a. Only pointers move, so the rows that wrapped around still
	// hold old text and are blanked afterwards.
	unsigned k = dir == VT_SCROLL_UP ? n : size - n;
	reverse(top, top + k);
	reverse(top + k, bottom);
	reverse(top, bottom);
	unsigned first = dir == VT_SCROLL_UP ? bottom - n : top;
	for (unsigned r = first; r < first + n; r++)
		for (unsigned x = 0; x < vc->cols; x++)
			lines[r][x] = ' ';
}

void vt_scroll(vt_console *vc, unsigned top, unsigned bottom, int dir, unsigned n)
{
	// A larger n is cut so that one row of the region survives: 30 in a region of 25 rows becomes
	// 24. A region of one row gives 0 and nothing moves.
	if (top + n >= bottom)
		n = bottom - top - 1;
	if (bottom > vc->rows || top >= bottom || n < 1)
		return;
	// The unicode rows go first, because the driver path below returns early.
	vt_rotate_rows(vc, top, bottom, dir, n);
	// A driver that answers true has taken care of the cells too; otherwise they are moved in the
	// buffer here.
	if (vt_console_is_visible(vc) && vt_drv_scroll(vc, top, bottom, dir, n))
		return;
	u16 *region = vc->origin + top * vc->cols;
	unsigned moved = (bottom - top - n) * vc->cols;
	u16 *clear;
	if (dir == VT_SCROLL_UP) {
		KLIBC(memmove)(region, region + n * vc->cols, moved * 2);
		clear = region + moved;
	} else {
		KLIBC(memmove)(region + n * vc->cols, region, moved * 2);
		clear = region;
	}
	vt_fill(clear, vc->erase_char, n * vc->cols);
}

// Scrolls only from the last row of the region. A cursor below the region moves down to the last
// screen row and stays there.
void vt_line_feed(vt_console *vc)
{
	if (vc->state.y + 1 == vc->bottom)
		vt_scroll(vc, vc->top, vc->bottom, VT_SCROLL_UP, 1);
	else if (vc->state.y < vc->rows - 1) {
		vc->state.y++;
		vc->pos += vc->cols;
	}
	vc->need_wrap = false;
	(void)vt_notify(vc, VT_NOTIFY_WRITE, '\n');
}

// Scrolls only from the first row of the region. A cursor above the region moves up to row 0 and
// stays there.
void vt_reverse_index(vt_console *vc)
{
	if (vc->state.y == vc->top)
		vt_scroll(vc, vc->top, vc->bottom, VT_SCROLL_DOWN, 1);
	else if (vc->state.y > 0) {
		vc->state.y--;
		vc->pos -= vc->cols;
	}
	vc->need_wrap = false;
}

void vt_carriage_return(vt_console *vc)
{
	vc->pos -= vc->state.x;
	vc->state.x = 0;
	vc->need_wrap = false;
	(void)vt_notify(vc, VT_NOTIFY_WRITE, '\r');
}

void vt_backspace(vt_console *vc)
{
	if (vc->state.x) {
		vc->pos--;
		vc->state.x--;
		vc->need_wrap = false;
		(void)vt_notify(vc, VT_NOTIFY_WRITE, '\b');
	}
}

// Modes 0, 1 and 2 clear from the cursor on, up to the cursor, or everything, and the cursor does
// not move. With the cursor at cell 500 of 2000, mode 0 clears 1500 cells and mode 1 clears 501,
// both including the cursor's own. Other modes than 0 to 3 change nothing.
void vt_erase_display(vt_console *vc, unsigned mode)
{
	u16 *start;
	unsigned count;
	unsigned cursor = vt_cell_offset(vc, vc->pos);
	unsigned total = vc->cols * vc->rows;
	switch (mode) {
	case 0:
		start = vc->pos;
		count = total - cursor;
		vt_uni_fill(vc, vc->state.x, vc->state.y, ' ', count);
		break;
	case 1:
		start = vc->origin;
		count = cursor + 1;
		vt_uni_fill(vc, 0, 0, ' ', count);
		break;
	case 3:
		/* No scroll-back is kept here: only the origin and the driver's view are reset. */
		vt_set_origin(vc);
		if (vt_console_is_visible(vc)) {
			vt_hide_cursor(vc);
			(void)vt_drv_switch(vc);
			vt_set_cursor(vc);
		}
		[[fallthrough]];
	case 2:
		start = vc->origin;
		count = total;
		vt_uni_fill(vc, 0, 0, ' ', count);
		break;
	default:
		return;
	}
	vt_fill(start, vc->erase_char, count);
	if (vt_should_update(vc))
		vt_draw_region(vc, start, count);
	vc->need_wrap = false;
}

void vt_invert_region(vt_console *vc, int offset, unsigned count, bool viewed)
{
	VT_LOCK_CHECK();
	u16 *p = vt_screen_pos(vc, unsigned(offset), viewed);
	if (vc->sw->invert_region) {
		vc->sw->invert_region(vc, p, count);
	} else {
		u16 *q = p;
		// Each form undoes itself when applied twice. In colour, 0x1741 becomes 0x7141; with the
		// 0x100 mask the fields lie one bit higher and bit 8 is left alone; in monochrome only the
		// reverse bit flips.
		for (unsigned i = 0; i < count; i++, q++) {
			u16 a = vt_cell_read(vc, q);
			if (!vc->can_do_color)
				a ^= 0x0800;
			else if (vc->hi_font_mask == 0x100)
				a = u16(((a >> 9) << 13) | (a & 0x11ff) | ((a >> 13) << 9));
			else
				a = u16(((a << 4) & 0x7000) | (a & 0x88ff) | ((a >> 4) & 0x0700));
			vt_cell_write(vc, a, q);
		}
	}
	if (vt_should_update(vc))
		vt_draw_region(vc, p, count);
	(void)vt_notify(vc, VT_NOTIFY_UPDATE, 0);
}

void vt_complement_pointer(vt_console *vc, int offset)
{
	// These persist between calls and are shared by all consoles: each call puts the old cell back
	// before it marks the new one. An offset outside the screen, such as -1, only removes the
	// mark.
	static int old_offset = -1;
	static u16 old_cell;
	int cells = int(vc->screenbuf_size / 2);
	VT_LOCK_CHECK();
	if (old_offset >= 0 && old_offset < cells) {
		u16 *p = vt_screen_pos(vc, unsigned(old_offset), true);
		vt_cell_write(vc, old_cell, p);
		if (vt_should_update(vc))
			vt_drv_putc(vc, old_cell, unsigned(old_offset) / vc->cols,
				    unsigned(old_offset) % vc->cols);
		(void)vt_notify(vc, VT_NOTIFY_UPDATE, 0);
	}
	old_offset = offset;
	if (offset >= 0 && offset < cells) {
		u16 *p = vt_screen_pos(vc, unsigned(offset), true);
		old_cell = vt_cell_read(vc, p);
		u16 v = old_cell ^ vc->complement_mask;
		vt_cell_write(vc, v, p);
		if (vt_should_update(vc))
			vt_drv_putc(vc, v, unsigned(offset) / vc->cols,
				    unsigned(offset) % vc->cols);
		(void)vt_notify(vc, VT_NOTIFY_UPDATE, 0);
	}
}

/* ---- Screen queries ---- */

u16 *vt_screen_pos(const vt_console *vc, unsigned offset, bool viewed)
{
	return (viewed ? vc->visible_origin : vc->origin) + offset;
}

u16 vt_screen_glyph(const vt_console *vc, unsigned offset)
{
	u16 w = vt_cell_read(vc, vt_screen_pos(vc, offset, true));
	u16 c = w & 0xff;
	// The ninth glyph bit sits in the attribute half of the cell; with a mask of 0 glyph numbers
	// stay below 256.
	if (w & vc->hi_font_mask)
		c |= 0x100;
	return c;
}

u32 vt_screen_glyph_unicode(const vt_console *vc, unsigned n)
{
	if (vc->uni_lines)
		return vc->uni_lines[n / vc->cols][n % vc->cols];
	return vt_unimap_inverse(vc, vt_screen_glyph(vc, n), true);
}

void vt_get_cursor_xy(const vt_console *vc, u8 *x, u8 *y)
{
	*x = u8(vc->state.x > 255 ? 255 : vc->state.x);
	*y = u8(vc->state.y > 255 ? 255 : vc->state.y);
}

void vt_put_cursor_xy(vt_console *vc, unsigned x, unsigned y)
{
	// The cursor must be hidden before pos changes, since no new software cursor is added while an
	// earlier cell is still saved.
	vt_hide_cursor(vc);
	vt_goto_xy(vc, int(x), int(y));
	vt_set_cursor(vc);
}

/* ---- The unicode screen ---- */

void vt_uni_free(u32 **lines, unsigned rows)
{
	if (!lines)
		return;
	for (unsigned r = 0; r < rows; r++)
		kfree(lines[r]);
	kfree(lines);
}

u32 **vt_uni_alloc(unsigned cols, unsigned rows)
{
	auto **lines = static_cast<u32 **>(kcalloc(rows, sizeof(u32 *), GFP_KERNEL));
	if (!lines)
		return nullptr;
	for (unsigned r = 0; r < rows; r++) {
		lines[r] = static_cast<u32 *>(kmalloc(cols * sizeof(u32), GFP_KERNEL));
		if (!lines[r]) {
			// Only the r rows made so far are released, so the caller gets a complete array or
			// null.
			vt_uni_free(lines, r);
			return nullptr;
		}
		for (unsigned x = 0; x < cols; x++)
			lines[r][x] = ' ';
	}
	return lines;
}

void vt_uni_screen_free(vt_console *vc)
{
	// rows is taken as the length of the array, so this must run before rows changes.
	vt_uni_free(vc->uni_lines, vc->rows);
	vc->uni_lines = nullptr;
}

void vt_uni_fill(vt_console *vc, unsigned x, unsigned y, u32 c, unsigned count)
{
	if (!vc->uni_lines)
		return;
	// Runs on into the following rows and stops at the end of the screen. x must be below cols on
	// entry, as only equality wraps it.
	while (count && y < vc->rows) {
		vc->uni_lines[y][x] = c;
		count--;
		if (++x == vc->cols) {
			x = 0;
			y++;
		}
	}
}

void vt_uni_row_move(vt_console *vc, unsigned y, unsigned to, unsigned from, unsigned count)
{
	if (vc->uni_lines)
		KLIBC(memmove)(&vc->uni_lines[y][to], &vc->uni_lines[y][from], count * sizeof(u32));
}

// Builds the unicode screen on first demand from the glyphs in the cells, through the inverse map.
// Null means either no UTF-8 mode or no memory; vt_unicode_screen_check() tells the two apart.
u32 **vt_uni_screen_force(vt_console *vc)
{
	if (vc->uni_lines)
		return vc->uni_lines;
	if (!vc->utf8)
		return nullptr;
	u32 **lines = vt_uni_alloc(vc->cols, vc->rows);
	if (!lines)
		return nullptr;
	for (unsigned y = 0; y < vc->rows; y++)
		for (unsigned x = 0; x < vc->cols; x++) {
			u16 cell = vt_cell_read(vc, vc->origin + y * vc->cols + x);
			u16 glyph = (cell & 0xff) | ((cell & vc->hi_font_mask) ? 0x100 : 0);
			lines[y][x] = vt_unimap_inverse(vc, glyph, true);
		}
	vc->uni_lines = lines;
	return lines;
}

int vt_unicode_screen_check(vt_console *vc)
{
	if (!vc->utf8)
		return -EOPNOTSUPP;
	return vt_uni_screen_force(vc) ? 0 : -ENOMEM;
}

/* ---- Allocation, binding, reset ---- */

void vt_console_bind_visual(vt_console *vc, unsigned n, bool initial)
{
	const console_switch_ops *sw = vt_driver_map[n] ? vt_driver_map[n] : vt_default_driver;
	vc->sw = sw;
	vc->hi_font_mask = 0;
	vc->complement_mask = 0;
	vc->can_do_color = false;
	vc->blink_ms = VT_DEFAULT_BLINK_MS;
	// Frees only a map held in the console itself; one reached through another unimap_loc is left
	// alone.
	if (vc->unimap_loc == &vc->unimap && vc->unimap)
		vt_unimap_free(vc);
	if (sw->init)
		sw->init(vc, initial);
	// The default mask applies only if init set none. The saved copy is what vt_terminal_reset()
	// goes back to.
	if (!vc->complement_mask)
		vc->complement_mask = vc->can_do_color ? 0x7700 : 0x0800;
	vc->saved_complement_mask = vc->complement_mask;
	// Computed after init, which provides the dimensions: 80 by 25 gives 160 bytes a row and 4000
	// in all.
	vc->row_bytes = vc->cols * 2;
	vc->screenbuf_size = vc->rows * vc->row_bytes;
}

void vt_console_first_init(vt_console *vc, bool clear)
{
	vt_set_origin(vc);
	vc->pos = vc->origin;
	vt_reset_control(vc);
	for (unsigned i = 0; i < 16; i++) {
		vc->palette[i * 3] = vt_default_red[i];
		vc->palette[i * 3 + 1] = vt_default_grn[i];
		vc->palette[i * 3 + 2] = vt_default_blu[i];
	}
	// These must be set before vt_terminal_reset(), which takes def_color as the current colour
	// and builds the attributes from it.
	vc->def_color = u8(vt_color_param);
	vc->ul_color = u8(vt_underline_param);
	vc->it_color = u8(vt_italic_param);
	vc->half_color = 0x08;
	init_waitqueue_head(&vc->paste_wait);
	vt_terminal_reset(vc, clear);
}

static void vt_alt_discard(vt_console *vc)
{
	kfree(vc->alt_cells);
	vc->alt_cells = nullptr;
	vt_uni_free(vc->alt_uni, vc->alt_rows);
	vc->alt_uni = nullptr;
}

void vt_save_cursor(vt_console *vc)
{
	vc->saved = vc->state;
}

void vt_restore_cursor(vt_console *vc)
{
	vc->state = vc->saved;
	// The saved place may lie outside the present screen or scroll region; this brings it inside
	// and recomputes pos. The translation and the attributes derive from the state, so they are
	// rebuilt as well.
	vt_goto_xy(vc, int(vc->state.x), int(vc->state.y));
	vc->translate =
	    vt_translation_select(vc, vc->state.active_set ? vc->state.g1 : vc->state.g0);
	vt_update_attr(vc);
	vc->need_wrap = false;
}

void vt_terminal_reset(vt_console *vc, bool clear)
{
	vc->top = 0;
	vc->bottom = vc->rows;
	vc->parser_state = 0;
	vc->priv = 0;
	vc->state.g0 = VT_MAP_LATIN1;
	vc->state.g1 = VT_MAP_GRAPHICS;
	vc->state.active_set = 0;
	vc->translate = vt_translation_select(vc, VT_MAP_LATIN1);
	vc->need_wrap = false;
	vc->mouse_report = 0;
	vc->bracketed_paste = false;
	vc->disp_ctrl = false;
	vc->toggle_meta = false;
	vc->reverse_screen = false;
	vc->origin_mode = false;
	vc->insert_mode = false;
	vc->autowrap = true;
	vc->cursor_visible = vt_global_cursor_default != 0;
	vc->utf8 = vt_default_utf8 != 0;
	vc->utf_count = 0;
	vt_alt_discard(vc);
	vt_uni_screen_free(vc);
	kbd_reset(vc->num);
	vc->cursor_type = u32(vt_cur_default_param);
	vc->complement_mask = vc->saved_complement_mask;
	vc->state.intensity = VT_NORMAL;
	vc->state.italic = vc->state.underline = vc->state.blink = vc->state.reverse = false;
	vc->state.color = vc->def_color;
	// Comes after the state and reverse_screen are reset, as the attributes are built from them,
	// and before the erase at the end, which uses erase_char.
	vt_update_attr(vc);
	// Each word covers 32 columns with bits 0, 8, 16 and 24 set, which is a stop at every eighth
	// column.
	for (unsigned i = 0; i < VT_TAB_COLUMNS / 32; i++)
		vc->tab_stop[i] = 0x01010101;
	vc->bell_pitch = VT_DEFAULT_BELL_PITCH;
	vc->bell_duration = VT_DEFAULT_BELL_JIFFIES;
	vc->blink_ms = VT_DEFAULT_BLINK_MS;
	// Origin mode is already off, so this is the corner of the screen. The save that follows
	// overwrites any older saved cursor with the reset state.
	vt_goto_xy(vc, 0, 0);
	vt_save_cursor(vc);
	if (clear)
		vt_erase_display(vc, 2);
}

int vt_console_alloc(unsigned n)
{
	VT_LOCK_CHECK();
	if (n >= VT_CONSOLES)
		return -ENXIO;
	// Allocating an existing console succeeds and changes nothing.
	if (vt_consoles[n])
		return 0;
	auto *vc = static_cast<vt_console *>(kzalloc(sizeof(vt_console), GFP_KERNEL));
	if (!vc)
		return -ENOMEM;
	// The slot is filled before the driver is bound; each failure below goes through fail, which
	// empties it again.
	vt_consoles[n] = vc;
	tty_port_init(&vc->port);
	vc->port.ops = &vt_port_ops;
	work_init(&vt_sak_works[n], vt_sak_work);
	vc->num = u16(n);
	vc->display_fg = &vt_display_fg;
	vc->unimap_loc = &vc->unimap;
	vt_console_bind_visual(vc, n, true);
	int err = -EINVAL;
	// The driver's init has provided the size by now. A zero or too large one is refused before a
	// buffer is allocated from it.
	if (vc->cols > VT_MAX_SIZE || vc->rows > VT_MAX_SIZE || !vc->screenbuf_size ||
	    vc->screenbuf_size > VT_MAX_SCREEN_BYTES)
		goto fail;
	if (!*vc->unimap_loc && vt_unimap_set_default(vc) < 0) {
		err = -ENOMEM;
		goto fail;
	}
	vc->screenbuf = static_cast<u16 *>(kzalloc(vc->screenbuf_size, GFP_KERNEL));
	if (!vc->screenbuf) {
		err = -ENOMEM;
		goto fail;
	}
	if (vt_global_cursor_default == -1)
		vt_global_cursor_default = 1;
	vt_console_first_init(vc, true);
	vcs_make_devices(n);
	(void)vt_notify(vc, VT_NOTIFY_ALLOCATE, 0);
	return 0;
fail:
	vt_unimap_free(vc);
	vt_consoles[n] = nullptr;
	if (vc->sw && vc->sw->deinit)
		vc->sw->deinit(vc);
	tty_port_destroy(&vc->port);
	kfree(vc);
	return err;
}

// Listeners are told while the console is still whole and in the table. The structure itself is
// returned, not freed: vt_port_destruct() does that when the port is destructed. Null means there
// was no such console.
vt_console *vt_console_free(unsigned n)
{
	VT_LOCK_CHECK();
	if (!vt_console_exists(n))
		return nullptr;
	vt_console *vc = vt_consoles[n];
	(void)vt_notify(vc, VT_NOTIFY_DEALLOCATE, 0);
	vt_selection_console_gone(vc);
	vcs_remove_devices(n);
	if (vc->sw->deinit)
		vc->sw->deinit(vc);
	vt_unimap_free(vc);
	vc->switch_pid = nullptr;
	vt_uni_screen_free(vc);
	vt_alt_discard(vc);
	// A software cursor saved in this buffer is forgotten, or the next vt_hide_cursor() would
	// write into freed memory.
	if (vt_soft_saved != -1 && vt_soft_saved_pos >= vc->screenbuf &&
	    vt_soft_saved_pos < vc->screenbuf + vc->screenbuf_size / 2)
		vt_soft_saved = -1;
	kfree(vc->screenbuf);
	vc->screenbuf = nullptr;
	vt_consoles[n] = nullptr;
	return vc;
}

/* ---- Resize ---- */

int vt_console_do_resize(tty *t, vt_console *vc, unsigned cols, unsigned rows, bool from_user)
{
	VT_LOCK_CHECK();
	if (cols > VT_MAX_SIZE || rows > VT_MAX_SIZE)
		return -EINVAL;
	unsigned new_cols = cols ? cols : vc->cols;
	unsigned new_rows = rows ? rows : vc->rows;
	// An unchanged size still reaches the driver, but the buffer and the cursor stay as they are.
	if (new_cols == vc->cols && new_rows == vc->rows)
		return vc->sw->resize ? vc->sw->resize(vc, new_cols, new_rows, from_user) : 0;
	u32 new_size = new_rows * new_cols * 2;
	if (!new_size || new_size > VT_MAX_SCREEN_BYTES)
		return -EINVAL;
	// The steps that can fail come first: both new buffers and the driver's consent. This function
	// changes no field of the console until then, so the error paths only free what is new.
	auto *buf = static_cast<u16 *>(kzalloc(new_size, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	u32 **uni = nullptr;
	if (vc->uni_lines) {
		uni = vt_uni_alloc(new_cols, new_rows);
		if (!uni) {
			kfree(buf);
			return -ENOMEM;
		}
	}
	if (vc->sw->resize) {
		int err = vc->sw->resize(vc, new_cols, new_rows, from_user);
		if (err) {
			kfree(buf);
			vt_uni_free(uni, new_rows);
			return err;
		}
	}
	unsigned old_rows = vc->rows, old_cols = vc->cols;
	unsigned first = 0;
	// first is the old row that becomes row 0. Going from 25 rows to 10 with the cursor on row 20,
	// the last ten rows are kept and first is 15. From 50 rows to 10 with the same cursor, first
	// is 20 - 5 = 15, which puts the cursor in the middle.
	if (vc->state.y > new_rows) {
		if (old_rows - vc->state.y < new_rows)
			first = old_rows - new_rows;
		else
			first = vc->state.y - new_rows / 2;
	}
	vc->cols = new_cols;
	vc->rows = new_rows;
	vc->row_bytes = new_cols * 2;
	vc->screenbuf_size = new_size;
	// The erase cell must be current here, as it fills the columns and rows that the old screen
	// cannot supply.
	vt_update_attr(vc);
	unsigned copy_cols = old_cols < new_cols ? old_cols : new_cols;
	const u16 *old = vc->origin;
	for (unsigned r = 0; r < new_rows; r++) {
		u16 *dst = buf + r * new_cols;
		unsigned src_row = first + r;
		unsigned done = 0;
		if (src_row < old_rows) {
			KLIBC(memcpy)(dst, old + src_row * old_cols, copy_cols * 2);
			if (uni)
				KLIBC(memcpy)
			(uni[r], vc->uni_lines[src_row], copy_cols * sizeof(u32));
			done = copy_cols;
		}
		vt_fill(dst + done, vc->erase_char, new_cols - done);
	}
	if (vc->uni_lines) {
		vt_uni_free(vc->uni_lines, old_rows);
		vc->uni_lines = uni;
	}
	// The saved cell belongs to the buffer about to be freed, so it must not be written back
	// later.
	if (vt_soft_saved_pos >= vc->screenbuf && vt_soft_saved_pos < vc->scr_end)
		vt_soft_saved = -1;
	kfree(vc->screenbuf);
	vc->screenbuf = buf;
	vc->origin = buf;
	vt_set_origin(vc);
	vc->top = 0;
	vc->bottom = new_rows;
	// The cursor follows its text: row 20 with first = 15 becomes row 5. The scroll region is
	// reset beforehand because vt_goto_xy() obeys it in origin mode.
	vt_goto_xy(vc, int(vc->state.x), int(vc->state.y) - int(first));
	vt_save_cursor(vc);
	if (t) {
		tty_winsize ws = {};
		ws.ws_row = u16(new_rows);
		ws.ws_col = u16(new_cols);
		ws.ws_ypixel = u16(vc->scan_lines);
		(void)tty_default_resize(t, &ws);
	}
	if (vt_console_is_visible(vc))
		vt_screen_redraw(vc, false);
	vt_event_signal(VT_EVENT_RESIZE, vc->num, vc->num);
	(void)vt_notify(vc, VT_NOTIFY_UPDATE, 0);
	return 0;
}

int vt_console_resize(vt_console *vc, unsigned cols, unsigned rows)
{
	tty *t = vc->port.itty;
	return vt_console_do_resize(t, vc, cols, rows, false);
}

/* ---- Redraw ---- */

void vt_screen_redraw(vt_console *vc, bool is_switch)
{
	VT_LOCK_CHECK();
	bool redraw = true;
	if (is_switch) {
		vt_console *old = vt_display_fg;
		if (old == vc)
			return;
		// Asked before vt_display_fg changes, because afterwards vc would count as visible.
		redraw = !vt_console_is_visible(vc);
		vt_display_fg = vc;
		vt_fg_console = vc->num;
		if (old) {
			vt_hide_cursor(old);
			if (!vt_console_is_visible(old)) {
				// The driver saves the screen while the old origin still stands; only then does
				// vt_set_origin() move the hidden console to its own buffer.
				if (old->sw->save_screen)
					old->sw->save_screen(old);
				vt_set_origin(old);
			}
		}
		tty_console_active_notify();
	} else {
		vt_hide_cursor(vc);
	}
	if (redraw) {
		// Remembered because the driver's switch may change the colour capability, which makes the
		// stored attributes unusable.
		bool had_color = vc->can_do_color;
		vt_set_origin(vc);
		bool full = vt_drv_switch(vc);
		vt_drv_set_palette(vc);
		if (had_color != vc->can_do_color) {
			vt_update_attr(vc);
			/* The colour capability changed: every cell takes the current attributes.
			 */
			for (u16 *p = vc->origin; p < vc->scr_end; p++)
				*p = u16((*p & 0xff) | (vc->attr << 8));
		}
		if (full && !vc->display_mode)
			vt_draw_region(vc, vc->origin, vc->screenbuf_size / 2);
	}
	vt_set_cursor(vc);
	if (is_switch) {
		kbd_switch_refresh();
		(void)vt_notify(vc, VT_NOTIFY_UPDATE, 0);
	}
}

void vt_sak_queue(unsigned n)
{
	if (n < VT_CONSOLES)
		(void)schedule_work(&vt_sak_works[n]);
}

} // extern "C"

namespace
{
void vt_sak_work(work_item *w)
{
	// The position in vt_sak_works is the console number. The console is looked up again under the
	// lock, since it may have been freed after the work was queued.
	unsigned n = unsigned(w - vt_sak_works);
	console_lock_acquire();
	vt_console *vc = vt_console_exists(n) ? vt_consoles[n] : nullptr;
	tty *t = vc ? vc->port.itty : nullptr;
	if (vc)
		vt_reset_control(vc);
	console_unlock_flush();
	if (t)
		tty_secure_attention(t);
}
} // namespace
