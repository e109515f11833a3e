/* The framebuffer console's records shared by its files (fbcon.cc, fbcon_draw.cc). */
#pragma once

#include <norva/fb.h>
#include <norva/vt.h>
#include <norva/workqueue.h>

constexpr unsigned FBCON_CONSOLES = VT_CONSOLES;

/* One per virtual console. */
struct fbcon_console_view {
	const u8 *fontdata;
	s16 yscroll;
	s32 vrows;
	s32 cursor_shape;
	s32 rotation;
	u32 xres_virtual, yres_virtual, height, width, bits_per_pixel, grayscale, nonstd,
	    accel_flags, rotate;
	fb_bitfield red, green, blue, transp;
	const fb_mode_record *mode;
};

struct fbcon_draw_ops;

/* One per framebuffer the console draws on. */
struct fbcon_fb_state {
	fb_variable_info var;
	delayed_work_item cursor_work;
	fb_cursor_request cursor_state;
	fbcon_console_view *view;
	fb_info *info;
	int currcon;
	unsigned long blink_period;
	bool cursor_on, cursor_reset, graphics, initialised, blink_active;
	int blank_state;
	u8 *cursor_src;  /* transformed glyph under the cursor */
	u8 *cursor_mask; /* one bit per pixel of the cell */
	u32 cursor_mask_size;
	u8 *soft_cursor_buf;
	u32 soft_cursor_size;
	const fbcon_draw_ops *ops;
};

struct fbcon_draw_ops {
	void (*move_area)(vt_console *vc, fb_info *info, unsigned sy, unsigned sx, unsigned dy,
			  unsigned dx, unsigned height, unsigned width);
	void (*clear_area)(vt_console *vc, fb_info *info, unsigned sy, unsigned sx, unsigned height,
			   unsigned width, u32 fg, u32 bg);
	void (*draw_chars)(vt_console *vc, fb_info *info, const u16 *cells, unsigned count,
			   unsigned y, unsigned x, u32 fg, u32 bg);
	void (*clear_margins)(vt_console *vc, fb_info *info, u32 color, bool bottom_only);
	void (*cursor)(vt_console *vc, fb_info *info, bool enable, u32 fg, u32 bg);
	void (*update_start)(fb_info *info);
};

extern "C" {
extern const fbcon_draw_ops fbcon_bit_ops;
extern fbcon_console_view fbcon_views[FBCON_CONSOLES];
/* The attribute flags of a cell on a depth-1 framebuffer: 1 underline, 2 reverse, 4 bold. */
unsigned fbcon_attr_flags(const fb_info *info, u16 cell);
void fbcon_attr_transform(u8 *dst, const u8 *src, unsigned flags, unsigned pitch, unsigned height);
[[nodiscard]] int fb_soft_cursor(fb_info *info, fb_cursor_request *cursor);
/* What "fbcon=" set (for the host tests), and the start-up values back. */
void fbcon_option_state(unsigned *first, unsigned *last, bool *as_default, int *rotation);
void fbcon_option_reset(void);
}
