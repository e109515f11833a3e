/*
 * Virtual terminals: the text consoles multiplexed over the display, the
 * record of operations a console driver implements, the per-console
 * record, and the calls other subsystems use (drawing, binding of console
 * drivers, notifications, start-up). Everything here runs under the
 * console lock unless said otherwise.
 */
#pragma once

#include <norva/notifier.h>
#include <norva/tty.h>
#include <norva/types.h>
#include <norva/wait_head.h>
#include <norva/workqueue.h>

struct file_ops;
struct vt_console;
struct vt_unimap;

/* ---- Limits ---- */
constexpr unsigned VT_CONSOLES = 63;
constexpr unsigned VT_MAX_SIZE = 32767;
constexpr u32 VT_MAX_SCREEN_BYTES = 4194304;
constexpr unsigned VT_TAB_COLUMNS = 256;
constexpr unsigned VT_PARAMS = 16;
constexpr unsigned VT_DEFAULT_BELL_PITCH = 750, VT_DEFAULT_BELL_JIFFIES = 125;
constexpr unsigned VT_DEFAULT_BLINK_MS = 200;

/* Cursor type word. */
constexpr u32 VT_CURSOR_SIZE = 0x0f, VT_CURSOR_NONE = 1, VT_CURSOR_SOFTWARE = 0x10,
	      VT_CURSOR_CHANGE_BG = 0x20, VT_CURSOR_INVERT_SAME = 0x40;

/* Notification events; each carries a vt_notify_param. */
enum : unsigned long {
	VT_NOTIFY_ALLOCATE = 1,
	VT_NOTIFY_DEALLOCATE = 2,
	VT_NOTIFY_WRITE = 3,
	VT_NOTIFY_UPDATE = 4,
	VT_NOTIFY_PREWRITE = 5,
};

struct vt_notify_param {
	vt_console *vc;
	int c;
};

/* The font of a console, filled by the font operations. */
struct vt_font {
	unsigned width, height, glyphs;
	u8 *data;
};

/*
 * A console driver. Only the VT calls through it, through the wrappers in
 * vt_internal.h; an empty slot means "not supported".
 */
struct console_switch_ops {
	void *owner;
	const char *(*startup)(void);
	void (*init)(vt_console *vc, bool initial);
	void (*deinit)(vt_console *vc);
	void (*clear)(vt_console *vc, unsigned row, unsigned col, unsigned width);
	void (*putc)(vt_console *vc, u16 cell, unsigned row, unsigned col);
	void (*putcs)(vt_console *vc, const u16 *cells, unsigned count, unsigned row, unsigned col);
	void (*cursor)(vt_console *vc, bool enable);
	bool (*scroll)(vt_console *vc, unsigned top, unsigned bottom, int dir, unsigned lines);
	bool (*switch_to)(vt_console *vc);
	bool (*blank)(vt_console *vc, int level, bool mode_switch);
	int (*font_set)(vt_console *vc, const vt_font *font, unsigned vpitch, unsigned flags);
	int (*font_get)(vt_console *vc, vt_font *font, unsigned vpitch);
	int (*font_default)(vt_console *vc, vt_font *font, const char *name);
	int (*resize)(vt_console *vc, unsigned cols, unsigned rows, bool from_user);
	void (*set_palette)(vt_console *vc, const u8 *table);
	void (*scrolldelta)(vt_console *vc, int lines);
	bool (*set_origin)(vt_console *vc);
	void (*save_screen)(vt_console *vc);
	u8 (*build_attr)(vt_console *vc, u8 color, u8 intensity, bool blink, bool underline,
			 bool reverse, bool italic);
	void (*invert_region)(vt_console *vc, u16 *p, unsigned count);
};
static_assert(sizeof(console_switch_ops) == 21 * sizeof(void *));

/* Scroll directions of the driver's scroll. */
constexpr int VT_SCROLL_UP = 0, VT_SCROLL_DOWN = 1;

/* Character-set selectors. */
enum : u8 {
	VT_MAP_LATIN1 = 0,
	VT_MAP_GRAPHICS = 1,
	VT_MAP_IBMPC = 2,
	VT_MAP_USER = 3,
};

/* Intensity. */
enum : u8 {
	VT_HALF_BRIGHT = 0,
	VT_NORMAL = 1,
	VT_BOLD = 2,
};

/* The state a save-cursor keeps. */
struct vt_cursor_state {
	u32 x, y;
	u8 color;
	u8 g0, g1;
	u8 active_set;
	u8 intensity;
	bool italic, underline, blink, reverse;
};

/* Process-switching control (its behaviour belongs to console switching). */
struct vt_switch_mode {
	u8 mode; /* 0 automatic, 1 process-controlled */
	u8 waiting;
	s16 release_signal, acquire_signal, forced_signal;
};

struct vt_console {
	tty_port port;
	vt_cursor_state state, saved;
	u16 num;
	u32 cols, rows, row_bytes, scan_lines, cell_height;
	u16 *origin, *scr_end, *visible_origin;
	u32 top, bottom;
	const console_switch_ops *sw;
	u16 *screenbuf;
	u32 screenbuf_size;
	u8 display_mode; /* 0 text, 1 graphics */
	u8 attr, def_color, ul_color, it_color, half_color;
	u32 cursor_type;
	u16 complement_mask, saved_complement_mask;
	u16 *pos;
	u16 hi_font_mask;
	vt_font font;
	u16 erase_char;
	u8 parser_state, priv, npar;
	u32 par[VT_PARAMS];
	vt_switch_mode switch_mode;
	void *switch_pid;
	int pending_switch;
	waitqueue_head paste_wait;
	bool disp_ctrl, toggle_meta, reverse_screen, origin_mode, autowrap, cursor_visible,
	    insert_mode, need_wrap, can_do_color, bracketed_paste, utf8;
	u8 mouse_report;
	u8 utf_count, utf_length;
	u32 utf_char;
	u32 tab_stop[VT_TAB_COLUMNS / 32];
	u8 palette[16 * 3];
	const u16 *translate;
	u8 translate_index;
	u16 bell_pitch, bell_duration, blink_ms;
	vt_console **display_fg;
	vt_unimap **unimap_loc;
	vt_unimap *unimap;
	u32 **uni_lines;
	u16 *alt_cells;
	u32 **alt_uni;
	u32 alt_cols, alt_rows;
	void *driver_data;
};

/* Run-time parameters ("vt.*" and the blank interval). */
extern int vt_color_param, vt_underline_param, vt_italic_param, vt_cur_default_param,
    vt_global_cursor_default, vt_default_utf8;
extern u8 vt_default_red[16], vt_default_grn[16], vt_default_blu[16];
extern int vt_consoleblank;
struct param_array_desc;
extern param_array_desc vt_default_red_desc, vt_default_grn_desc, vt_default_blu_desc;

extern "C" {

/* ---- Console table and globals (vt.cc) ---- */
extern vt_console *vt_consoles[VT_CONSOLES];
extern int vt_fg_console;
extern vt_console *vt_display_fg;
extern const console_switch_ops *vt_default_driver;
extern const console_switch_ops *vt_driver_map[VT_CONSOLES];
extern const u8 vt_ansi_colors[16];

[[nodiscard]] int vt_console_alloc(unsigned n);
/* Queues the secure-attention work of console n. */
void vt_sak_queue(unsigned n);
vt_console *vt_console_free(unsigned n);
bool vt_console_exists(unsigned n);
void vt_console_bind_visual(vt_console *vc, unsigned n, bool initial);
void vt_console_first_init(vt_console *vc, bool clear);
void vt_terminal_reset(vt_console *vc, bool clear);
u8 vt_build_attr(vt_console *vc, u8 color, u8 intensity, bool blink, bool underline, bool reverse,
		 bool italic);
void vt_update_attr(vt_console *vc);
void vt_goto_xy(vt_console *vc, int x, int y);
void vt_goto_xy_origin(vt_console *vc, int x, int y);
void vt_draw_region(vt_console *vc, const u16 *start, unsigned count);
void vt_update_region(vt_console *vc, const u16 *start, unsigned count);
bool vt_console_is_visible(const vt_console *vc);
bool vt_should_update(const vt_console *vc);
void vt_set_cursor(vt_console *vc);
void vt_hide_cursor(vt_console *vc);
void vt_set_origin(vt_console *vc);
void vt_scroll(vt_console *vc, unsigned top, unsigned bottom, int dir, unsigned n);
void vt_line_feed(vt_console *vc);
void vt_reverse_index(vt_console *vc);
void vt_carriage_return(vt_console *vc);
void vt_backspace(vt_console *vc);
void vt_erase_display(vt_console *vc, unsigned mode);
void vt_invert_region(vt_console *vc, int offset, unsigned count, bool viewed);
void vt_complement_pointer(vt_console *vc, int offset);
[[nodiscard]] int vt_unicode_screen_check(vt_console *vc);
u16 *vt_screen_pos(const vt_console *vc, unsigned offset, bool viewed);
u16 vt_screen_glyph(const vt_console *vc, unsigned offset);
u32 vt_screen_glyph_unicode(const vt_console *vc, unsigned n);
u16 vt_cell_read(const vt_console *vc, const u16 *p);
void vt_cell_write(vt_console *vc, u16 val, u16 *p);
void vt_get_cursor_xy(const vt_console *vc, u8 *x, u8 *y);
void vt_put_cursor_xy(vt_console *vc, unsigned x, unsigned y);
[[nodiscard]] int vt_console_do_resize(tty *t, vt_console *vc, unsigned cols, unsigned rows,
				       bool from_user);
[[nodiscard]] int vt_console_resize(vt_console *vc, unsigned cols, unsigned rows);
void vt_screen_redraw(vt_console *vc, bool is_switch);
[[nodiscard]] int vt_notifier_register(notifier_entry *nb);
[[nodiscard]] int vt_notifier_unregister(notifier_entry *nb);
/* Sends one notification; false when a receiver answered stop. */
bool vt_notify(vt_console *vc, unsigned long event, int c);
void vt_save_cursor(vt_console *vc);
void vt_restore_cursor(vt_console *vc);

/* ---- The interpreter (vt_write.cc) ---- */
[[nodiscard]] int con_write(tty *t, const u8 *buf, int count);
/* The end of a control sequence without and with the '?' marker. */
void vt_csi_dispatch(tty *t, vt_console *vc, u8 final_byte);
void vt_csi_private_dispatch(tty *t, vt_console *vc, u8 final_byte);
/* con_write, then the cursor set, under one hold of the console lock. */
[[nodiscard]] int vt_write_cursor(tty *t, const u8 *buf, int count, bool set_cursor);
/* The bytes written to a console with the console lock held (tests and drivers). */
[[nodiscard]] int vt_write_locked(vt_console *vc, tty *t, const u8 *buf, int count);

/* ---- Console maps (consolemap.cc, vt_tables.cc) ---- */
const u16 *vt_translation_select(vt_console *vc, unsigned n);
[[nodiscard]] int vt_unimap_lookup(const vt_console *vc, u32 c);
u32 vt_unimap_inverse(const vt_console *vc, u16 glyph, bool unicode);
u32 vt_byte_to_unicode(u8 b);
int vt_unicode_to_byte(u32 c);
int vt_char_width(u32 c);
u32 vt_char_recompose(u32 base, u32 mark);
u32 vt_char_fallback(u32 c);
[[nodiscard]] int vt_unimap_clear(vt_console *vc);
void vt_unimap_free(vt_console *vc);
[[nodiscard]] int vt_unimap_copy(vt_console *dst, const vt_console *src);
[[nodiscard]] int vt_unimap_set_default(vt_console *vc);
struct vt_unipair {
	u16 unicode, glyph;
};
/* Kernel-buffer forms of the map loading and query (the ioctls copy through them). */
[[nodiscard]] int vt_unimap_set(vt_console *vc, unsigned count, const vt_unipair *list);
[[nodiscard]] int vt_unimap_get(vt_console *vc, unsigned count, unsigned *total, vt_unipair *list);
void vt_user_table_set(const u16 *table16, const u8 *table8);
void vt_user_table_get(u16 *table16, u8 *table8);
void vt_user_maps_update(void);
void vt_unimap_put_all_default(void);

/* ---- Driver binding (vt_driver.cc) ---- */
[[nodiscard]] int vt_register_driver(const console_switch_ops *sw, unsigned first, unsigned last);
[[nodiscard]] int vt_take_over(const console_switch_ops *sw, unsigned first, unsigned last,
			       bool as_default);
[[nodiscard]] int vt_bind_driver(const console_switch_ops *sw, unsigned first, unsigned last,
				 bool as_default);
[[nodiscard]] int vt_unbind_driver(const console_switch_ops *sw, unsigned first, unsigned last,
				   bool as_default);
[[nodiscard]] int vt_unregister_driver(const console_switch_ops *sw);
bool vt_driver_is_bound(const console_switch_ops *sw);
/* The "bind" and "name" routines of a driver's "vtcon" device, by node number. */
[[nodiscard]] ssize_t vt_driver_bind_show(unsigned node, char *buf, size_t size);
[[nodiscard]] ssize_t vt_driver_bind_store(unsigned node, const char *buf, size_t count);
[[nodiscard]] ssize_t vt_driver_name_show(unsigned node, char *buf, size_t size);
/* The registry slot of the start-up driver (initialised, not module-registered). */
[[nodiscard]] int vt_driver_register_startup(const console_switch_ops *sw, const char *desc);
void vt_driver_cleanup_work(work_item *w);
[[nodiscard]] int vt_console_class_start(void);

/* ---- Placeholder console driver (dummycon.cc) ---- */
extern const console_switch_ops dummy_con;

/* ---- The console keyboard (vt_keyboard.cc, vt_keyboard_input.cc) ---- */
/* Mode flags of a console's keyboard. */
constexpr unsigned KBD_APP_KEYPAD = 0, KBD_APP_CURSOR = 1, KBD_REPEAT = 2, KBD_CRLF = 3,
		   KBD_META = 4;
/* Keyboard modes. */
constexpr unsigned KBD_MODE_XLATE = 0, KBD_MODE_MEDIUMRAW = 1, KBD_MODE_RAW = 2,
		   KBD_MODE_UNICODE = 3, KBD_MODE_OFF = 4;
bool kbd_mode_bit_test(unsigned console, unsigned flag);
void kbd_mode_bit_set(unsigned console, unsigned flag);
void kbd_mode_bit_clear(unsigned console, unsigned flag);
/* LED override of a console: 0-7 shows the value, larger values show the flags again. */
void kbd_set_led_override(unsigned console, unsigned value);
void kbd_scroll_lock_set(unsigned console);
void kbd_scroll_lock_clear(unsigned console);
void kbd_reset(unsigned console);
void kbd_reset_unicode(unsigned console);
void kbd_switch_refresh(void);
void kbd_sound(unsigned pitch, unsigned duration);
unsigned kbd_shift_state(void);
unsigned kbd_mode_get(unsigned console);
[[nodiscard]] int kbd_mode_set(unsigned console, unsigned mode);
unsigned kbd_meta_get(unsigned console);
[[nodiscard]] int kbd_meta_set(unsigned console, unsigned mode);
/* A key-map entry in user form (symbol xor 0xF000). */
u16 kbd_entry_get(unsigned table, unsigned index, unsigned console);
[[nodiscard]] int kbd_entry_set(unsigned table, unsigned index, unsigned value, unsigned console);
void kbd_string_get(unsigned n, char *buf, size_t size);
[[nodiscard]] int kbd_string_set(unsigned n, const char *text);
unsigned kbd_led_flags_get(unsigned console);
[[nodiscard]] int kbd_led_flags_set(unsigned console, unsigned arg);
/* The low byte of the last LED word sent. */
unsigned kbd_leds_get(void);
/* The requests of the keyboard ioctls on user records. */
[[nodiscard]] int kbd_diacr_ioctl(unsigned cmd, unsigned long arg, bool perm);
[[nodiscard]] int kbd_keycode_ioctl(unsigned cmd, unsigned long arg, bool perm);
[[nodiscard]] int kbd_repeat_rate_set(unsigned long arg);
/* The spawn-console signal and its process (special function 18). */
[[nodiscard]] int kbd_spawn_register(int signal);
void kbd_start_up(void);
/* The keyboard notifier chain: events and the record each carries. */
enum : unsigned long {
	KBD_NOTIFY_KEYCODE = 1,
	KBD_NOTIFY_UNBOUND_KEYCODE = 2,
	KBD_NOTIFY_UNICODE = 3,
	KBD_NOTIFY_KEYSYM = 4,
	KBD_NOTIFY_POST_KEYSYM = 5,
};
struct kbd_notify_param {
	vt_console *vc;
	int down, shift, ledstate;
	unsigned value;
};
[[nodiscard]] int kbd_notifier_register(notifier_entry *nb);
[[nodiscard]] int kbd_notifier_unregister(notifier_entry *nb);
extern unsigned kbd_brl_timeout, kbd_brl_nbchords;
/* Bytes into the foreground console's input. */
void kbd_put_queue(u8 ch);
void kbd_puts_queue(const char *s);
void kbd_put_utf8(u32 c);

/* ---- Blanking and switching (vt_switch.cc) ---- */
constexpr unsigned VT_EVENT_SWITCH = 1, VT_EVENT_BLANK = 2, VT_EVENT_UNBLANK = 4,
		   VT_EVENT_RESIZE = 8;
struct vt_event_record {
	u32 event, old, next, pad[4];
};
static_assert(sizeof(vt_event_record) == 28);
struct vt_event_waiter {
	list_head link;
	vt_event_record event;
	bool done;
};
extern bool vt_poke_pending, vt_switch_locked, vt_pm_switch_disabled;
extern int vt_vesa_blank_mode, vt_kmsg_redirect, vt_console_blanked;
extern int (*vt_blank_hook)(int blanking);
void vt_switch_start(void);
void vt_console_work(work_item *w);
void vt_console_work_queue(void);
/* Marks the blanked console to be poked and queues the console work, unless the poke would do
 * nothing. */
void vt_poke_queue(void);
void vt_poke_blanked(void);
void vt_blank(bool entering_graphics);
void vt_do_unblank(bool leaving_graphics);
void unblank_screen(void);
/* Blanks now and ignores pokes until the next unblank. */
void vt_blank_now(void);
int vt_set_foreground(unsigned console);
int vt_wanted_console(void);
void vt_switch_last(void);
void vt_change_console(vt_console *next);
void vt_complete_switch(vt_console *next);
[[nodiscard]] int vt_release_display(vt_console *vc, unsigned long arg);
void vt_reset_control(vt_console *vc);
void vt_set_blank_minutes(unsigned minutes);
void vt_set_powerdown_minutes(unsigned minutes);
void vt_set_vesa_blank_mode(unsigned mode);
void vt_event_signal(unsigned event, int old, int next);
void vt_event_queue(vt_event_waiter *w);
void vt_event_dequeue(vt_event_waiter *w);
[[nodiscard]] int vt_event_sleep(vt_event_waiter *w);
[[nodiscard]] int vt_event_wait(vt_event_waiter *w);
[[nodiscard]] int vt_wait_active(unsigned n);
void vt_scroll_back(vt_console *vc);
void vt_scroll_front(vt_console *vc, int lines);
[[nodiscard]] int vt_pm_switch_console(unsigned n, bool allocate);
int vt_kmsg_console_swap(int n);

/* ---- Selection and paste (vt_selection.cc) ---- */
struct vt_selection_request {
	u16 xs, ys, xe, ye, mode;
};
static_assert(sizeof(vt_selection_request) == 10);
bool vt_selection_owner(const vt_console *vc);
void vt_selection_clear(void);
/* Forgets the selection of a console being freed. */
void vt_selection_console_gone(const vt_console *vc);
[[nodiscard]] int vt_selection_set(const vt_selection_request *req, tty *t);
[[nodiscard]] int vt_selection_set_user(const void *arg, tty *t);
[[nodiscard]] int vt_selection_paste(tty *t);
[[nodiscard]] int vt_selection_word_set(const void *from);
void vt_mouse_report(tty *t, unsigned button, unsigned col, unsigned row);

/* ---- Requests on a console tty (vt_ioctl.cc) ---- */
[[nodiscard]] int vt_tty_ioctl(tty *t, unsigned cmd, unsigned long arg);
/* The bytes of a font's glyph data at a pitch of vpitch rows. */
size_t vt_font_data_size(const vt_font *font, unsigned vpitch);

/* ---- The console tty driver and start-up (vt_tty.cc) ---- */
extern tty_driver *vt_tty_driver;
/* The kernel console "tty": messages to the foreground console or the chosen one. */
struct console;
extern console vt_kmsg_console;
void vt_kmsg_write(console *con, const char *text, unsigned len);
void *vt_kmsg_device(console *con, int *index);
int vt_kmsg_setup(console *con, char *options);
void vt_kmsg_unblank(console *con);
int vt_start_console(void);
void vt_start_tty(const file_ops *tty0_ops);
/* ---- Screen devices (vcs.cc) ---- */
void vcs_start(void);
void vcs_make_devices(unsigned n);
void vcs_remove_devices(unsigned n);

} // extern "C"
