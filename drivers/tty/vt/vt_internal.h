/*
 * What the virtual-terminal files share: the one place each optional
 * driver slot is tested, the lock check, and the unicode-screen and
 * table helpers the interpreter and the core both use.
 */
#pragma once

#include <norva/bug.h>
#include <norva/console.h>
#include <norva/vt.h>

/* Operations that need the console lock warn once when called without it, then go on. */
#define VT_LOCK_CHECK() WARN_ON_ONCE(!console_lock_held())

inline void vt_drv_putcs(vt_console *vc, const u16 *cells, unsigned count, unsigned row,
			 unsigned col)
{
	if (vc->sw->putcs)
		vc->sw->putcs(vc, cells, count, row, col);
}

inline void vt_drv_putc(vt_console *vc, u16 cell, unsigned row, unsigned col)
{
	if (vc->sw->putc)
		vc->sw->putc(vc, cell, row, col);
	else
		vt_drv_putcs(vc, &cell, 1, row, col);
}

inline void vt_drv_clear(vt_console *vc, unsigned row, unsigned col, unsigned width)
{
	if (vc->sw->clear)
		vc->sw->clear(vc, row, col, width);
}

inline void vt_drv_cursor(vt_console *vc, bool enable)
{
	if (vc->sw->cursor)
		vc->sw->cursor(vc, enable);
}

inline bool vt_drv_scroll(vt_console *vc, unsigned top, unsigned bottom, int dir, unsigned n)
{
	return vc->sw->scroll && vc->sw->scroll(vc, top, bottom, dir, n);
}

inline bool vt_drv_switch(vt_console *vc)
{
	return vc->sw->switch_to && vc->sw->switch_to(vc);
}

inline void vt_drv_set_palette(vt_console *vc)
{
	if (vc->sw->set_palette)
		vc->sw->set_palette(vc, vc->palette);
}

/* Cell helpers. */
inline unsigned vt_cell_offset(const vt_console *vc, const u16 *p)
{
	return unsigned(p - vc->origin);
}

inline void vt_fill(u16 *p, u16 value, unsigned count)
{
	for (unsigned i = 0; i < count; i++)
		p[i] = value;
}

extern "C" {
/* The unicode screen: fill count cells from (x, y) onwards with c. */
void vt_uni_fill(vt_console *vc, unsigned x, unsigned y, u32 c, unsigned count);
/* Moves cells within a unicode row (insert/delete). */
void vt_uni_row_move(vt_console *vc, unsigned y, unsigned to, unsigned from, unsigned count);
void vt_uni_free(u32 **lines, unsigned rows);
u32 **vt_uni_alloc(unsigned cols, unsigned rows);
void vt_uni_screen_free(vt_console *vc);
/* The console's unicode screen, built when needed (UTF-8 consoles only); null on failure. */
u32 **vt_uni_screen_force(vt_console *vc);
/* Whether any receiver is registered for the notifications. */
bool vt_notify_listening(void);
/* The map's rows for U+0000-U+003F and U+0040-U+007F (null where missing). */
void vt_unimap_ascii_rows(const vt_unimap *m, const u16 *rows[2]);
}

/* Tab map. */
inline bool vt_tab_test(const vt_console *vc, unsigned col)
{
	return col < VT_TAB_COLUMNS && (vc->tab_stop[col / 32] >> (col % 32)) & 1;
}

/* Tables shared by the interpreter and the maps. */
extern const u16 vt_ibmpc_table[256];
extern u16 vt_user_table[256];
struct vt_width_range {
	u32 first, last;
};
extern const vt_width_range vt_zero_width_ranges[];
extern const unsigned vt_zero_width_count;
extern const vt_width_range vt_double_width_ranges[];
extern const unsigned vt_double_width_count;
struct vt_recompose_entry {
	u16 base, mark, composed;
};
extern const vt_recompose_entry vt_recompose_table[];
extern const unsigned vt_recompose_count;
struct vt_fallback_entry {
	u16 code, substitute;
};
extern const vt_fallback_entry vt_fallback_table[];
extern const unsigned vt_fallback_count;
