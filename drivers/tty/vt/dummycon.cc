/*
 * The placeholder console driver "dummy device": a colour console of 80
 * by 25 cells that draws nothing. It keeps the virtual consoles working
 * (buffers, screen devices, the interpreter) before any display exists.
 */
#include "vt_internal.h"

namespace
{
constexpr unsigned DUMMY_COLS = 80, DUMMY_ROWS = 25;

const char *dummy_startup(void)
{
	return "dummy device";
}

void dummy_init(vt_console *vc, bool initial)
{
	vc->can_do_color = true;
	if (initial) {
		vc->cols = DUMMY_COLS;
		vc->rows = DUMMY_ROWS;
	} else {
		(void)vt_console_resize(vc, DUMMY_COLS, DUMMY_ROWS);
	}
}

void dummy_nothing(vt_console *) {}
void dummy_clear(vt_console *, unsigned, unsigned, unsigned) {}
void dummy_putc(vt_console *, u16, unsigned, unsigned) {}
void dummy_putcs(vt_console *, const u16 *, unsigned, unsigned, unsigned) {}
void dummy_cursor(vt_console *, bool) {}
bool dummy_scroll(vt_console *, unsigned, unsigned, int, unsigned)
{
	return false;
}
bool dummy_switch(vt_console *)
{
	return false;
}
bool dummy_blank(vt_console *, int, bool)
{
	return false;
}
} // namespace

extern "C" const console_switch_ops dummy_con = {
    .owner = nullptr,
    .startup = dummy_startup,
    .init = dummy_init,
    .deinit = dummy_nothing,
    .clear = dummy_clear,
    .putc = dummy_putc,
    .putcs = dummy_putcs,
    .cursor = dummy_cursor,
    .scroll = dummy_scroll,
    .switch_to = dummy_switch,
    .blank = dummy_blank,
    .font_set = nullptr,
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
