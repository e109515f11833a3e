/*
 * The framebuffer layer: the record a display driver fills and registers
 * (fb_info), its callbacks, the settings records exchanged with user space
 * through /dev/fb<n>, video modes and colour maps, the system-memory
 * drawing routines and the calls between the core and the framebuffer
 * console. Lock order: the console lock, then an info's lock.
 */
#pragma once

#include <norva/list.h>
#include <norva/mutex.h>
#include <norva/refcount.h>
#include <norva/types.h>

struct device;
struct file;
struct vm_area_struct;
struct fb_info;
struct fbcon_fb_state;

constexpr unsigned FB_MAX = 32;
constexpr unsigned FB_MAJOR = 29;

/* Flags of fb_info. */
constexpr u32 FBINFO_VIRTFB = 0x00000004;           /* frame in kernel virtual memory */
constexpr u32 FBINFO_READS_FAST = 0x00020000;       /* cleared by the console's draw-op choice */
constexpr u32 FBINFO_SETPAR_ON_SWITCH = 0x00040000; /* apply-settings on every console switch */
constexpr u32 FBINFO_OTHER_ENDIAN = 0x00100000;     /* see fb_register */
constexpr u32 FBINFO_HIDE_SMEM_START = 0x00200000;

/* Activation word of fb_variable_info. */
constexpr u32 FB_ACTIVATE_MASK = 0x0f, FB_ACTIVATE_TEST = 2, FB_ACTIVATE_ALL = 0x40,
	      FB_ACTIVATE_FORCE = 0x80, FB_ACTIVATE_INV_MODE = 0x100, FB_ACTIVATE_KD_TEXT = 0x200;
constexpr u32 FB_VMODE_INTERLACED = 0x01, FB_VMODE_DOUBLE = 0x02, FB_VMODE_YWRAP = 0x100;
constexpr u32 FB_MODE_IS_DETAILED = 0x01, FB_MODE_IS_STANDARD = 0x02, FB_MODE_IS_VESA = 0x04,
	      FB_MODE_IS_FROM_VAR = 0x20;
/* Visuals the core knows by number. */
constexpr u32 FB_VISUAL_MONO01 = 0, FB_VISUAL_MONO10 = 1, FB_VISUAL_TRUECOLOR = 2,
	      FB_VISUAL_DIRECTCOLOR = 4;
constexpr u32 FB_TYPE_PACKED_PIXELS = 0;
constexpr int FB_BLANK_UNBLANK = 0, FB_BLANK_POWERDOWN = 4;

/* Requests of /dev/fb<n>. */
constexpr unsigned FB_IOC_GET_VAR = 0x4600, FB_IOC_PUT_VAR = 0x4601, FB_IOC_GET_FIX = 0x4602,
		   FB_IOC_GET_CMAP = 0x4604, FB_IOC_PUT_CMAP = 0x4605, FB_IOC_PAN = 0x4606,
		   FB_IOC_CURSOR = 0xC0484608, FB_IOC_GET_CON2FB = 0x460F,
		   FB_IOC_PUT_CON2FB = 0x4610, FB_IOC_BLANK = 0x4611;

struct fb_bitfield {
	u32 offset, length, msb_right;
};

/* The variable settings: the 160-byte record of the settings requests. */
struct fb_variable_info {
	u32 xres, yres, xres_virtual, yres_virtual, xoffset, yoffset, bits_per_pixel, grayscale;
	fb_bitfield red, green, blue, transp;
	u32 nonstd, activate, height, width, accel_flags, pixclock;
	u32 left_margin, right_margin, upper_margin, lower_margin, hsync_len, vsync_len;
	u32 sync, vmode, rotate;
	u32 reserved[5];
};
static_assert(sizeof(fb_variable_info) == 160);
static_assert(__builtin_offsetof(fb_variable_info, red) == 32);
static_assert(__builtin_offsetof(fb_variable_info, activate) == 84);
static_assert(__builtin_offsetof(fb_variable_info, pixclock) == 100);
static_assert(__builtin_offsetof(fb_variable_info, rotate) == 136);

/* The fixed properties: the 68-byte record. */
struct fb_fixed_info {
	char id[16];
	u32 smem_start, smem_len, type, type_aux, visual;
	u16 xpanstep, ypanstep, ywrapstep, pad;
	u32 line_length, mmio_start, mmio_len, accel;
	u16 capabilities;
	u16 reserved[3];
};
static_assert(sizeof(fb_fixed_info) == 68);
static_assert(__builtin_offsetof(fb_fixed_info, xpanstep) == 36);
static_assert(__builtin_offsetof(fb_fixed_info, line_length) == 44);
static_assert(__builtin_offsetof(fb_fixed_info, capabilities) == 60);

struct fb_console_map_request {
	u32 console, framebuffer;
};
static_assert(sizeof(fb_console_map_request) == 8);

/* A colour map; the user form is the same 24-byte header over user arrays. */
struct fb_color_map {
	u32 start, len;
	u16 *red, *green, *blue, *transp;
};
static_assert(sizeof(fb_color_map) == 24);

/* A video mode, 56 bytes (also the binary form of the "modes" attribute). */
struct fb_mode_record {
	u32 name;
	u32 refresh, xres, yres, pixclock, left_margin, right_margin, upper_margin, lower_margin,
	    hsync_len, vsync_len, sync, vmode, flag;
};
static_assert(sizeof(fb_mode_record) == 56);

struct fb_mode_node {
	list_head link;
	fb_mode_record mode;
};

/* Staging buffer for glyph images. */
constexpr u32 FB_GLYPH_BUF_CORE = 1, FB_GLYPH_BUF_SYSMEM = 2, FB_GLYPH_BUF_IOMEM = 4,
	      FB_GLYPH_BUF_SYNC = 0x100;
struct fb_glyph_buffer {
	u8 *addr;
	u32 size, offset, buf_align, scan_align, access_align, flags;
	u64 blit_x;
	u64 blit_y[2];
	void (*write)(void *dst, const void *src, u32 n);
	void (*read)(void *dst, const void *src, u32 n);
};

/* The capability record exchanged with the console when settings change. */
struct fb_blit_limits {
	u64 blit_x;
	u64 blit_y[2];
	u32 len, flags;
};
static_assert(sizeof(fb_blit_limits) == 32);

/* Drawing requests. */
struct fb_fill_request {
	u32 dx, dy, width, height, color, rop;
};
struct fb_copy_request {
	u32 dx, dy, width, height, sx, sy;
};
struct fb_image_request {
	u32 dx, dy, width, height, fg_color, bg_color;
	u8 depth;
	const u8 *data;
	fb_color_map cmap;
};
struct fb_cursor_request {
	u16 set, enable, rop;
	const u8 *mask;
	u16 hot_x, hot_y;
	fb_image_request image;
};
/* The three shapes of drawing request the callbacks take. */
union fb_draw_request {
	fb_fill_request fill;
	fb_copy_request copy;
	fb_image_request image;
};
constexpr u32 ROP_COPY = 0, ROP_XOR = 1;
constexpr u16 FB_CUR_SETIMAGE = 0x01, FB_CUR_SETPOS = 0x02, FB_CUR_SETHOT = 0x04,
	      FB_CUR_SETCMAP = 0x08, FB_CUR_SETSHAPE = 0x10, FB_CUR_SETSIZE = 0x20;

/* The driver's callbacks; an empty slot means "not supported". */
struct fb_driver_ops {
	void *owner;
	int (*open)(fb_info *info, int user);
	int (*release)(fb_info *info, int user);
	ssize_t (*fb_read)(fb_info *info, char *buf, size_t count, s64 *pos);
	ssize_t (*fb_write)(fb_info *info, const char *buf, size_t count, s64 *pos);
	int (*check_var)(fb_variable_info *var, fb_info *info);
	int (*fb_set_par)(fb_info *info);
	int (*set_color_reg)(unsigned regno, unsigned red, unsigned green, unsigned blue,
			     unsigned transp, fb_info *info);
	int (*set_cmap)(fb_color_map *map, fb_info *info);
	int (*blank)(int level, fb_info *info);
	int (*pan)(fb_variable_info *var, fb_info *info);
	void (*fill_rect)(fb_info *info, const fb_fill_request *r);
	void (*copy_area)(fb_info *info, const fb_copy_request *r);
	void (*draw_image)(fb_info *info, const fb_image_request *r);
	int (*cursor)(fb_info *info, fb_cursor_request *c);
	int (*sync)(fb_info *info);
	int (*ioctl)(fb_info *info, unsigned cmd, unsigned long arg);
	int (*compat_ioctl)(fb_info *info, unsigned cmd, unsigned long arg);
	int (*fb_mmap)(fb_info *info, vm_area_struct *area);
	void (*get_caps)(fb_info *info, fb_blit_limits *caps, fb_variable_info *var);
	void (*destroy)(fb_info *info);
};

struct fb_info {
	refcount_t refcount;
	s32 node;
	u32 flags;
	s32 rotate_hint;
	mutex lock;
	mutex mm_lock;
	fb_variable_info var;
	fb_fixed_info fix;
	u8 monspecs[140];
	fb_glyph_buffer pixmap;
	fb_glyph_buffer sprite;
	fb_color_map cmap;
	list_head modelist;
	fb_mode_record *mode;
	s32 blank;
	u32 unused;
	const fb_driver_ops *fbops;
	device *parent;
	device *dev;
	u8 *screen_base;
	u32 screen_size;
	u32 *pseudo_palette;
	s32 state;
	fbcon_fb_state *fbcon_par;
	void *par;
	u8 skip_vt_switch;
	u8 skip_panic;
};

extern "C" {

/* ---- Core (fb_core.cc) ---- */
extern fb_info *fb_registry[FB_MAX];
extern unsigned fb_registered_count;
extern mutex fb_registration_lock;

fb_info *fb_info_alloc(size_t private_size, device *parent);
void fb_info_free(fb_info *info);
[[nodiscard]] int fb_register(fb_info *info);
void fb_unregister(fb_info *info);
/* The info at index with a reference, null, or an error pointer (-ENODEV) above 31. */
fb_info *fb_info_get(unsigned index);
void fb_info_put(fb_info *info);
[[nodiscard]] int fb_apply_var(fb_info *info, fb_variable_info *var);
[[nodiscard]] int fb_apply_var_and_notify(fb_info *info, fb_variable_info *var);
[[nodiscard]] int fb_pan(fb_info *info, fb_variable_info *var);
[[nodiscard]] int fb_set_blank_level(fb_info *info, int level);
[[nodiscard]] int fb_blank_and_notify(fb_info *info, int level);
void fb_set_suspend_state(fb_info *info, int state);
unsigned fb_color_depth(const fb_variable_info *var, const fb_fixed_info *fix);
u8 *fb_glyph_buffer_reserve(fb_info *info, fb_glyph_buffer *buf, u32 size);
void fb_pad_rows(u8 *dst, u32 d_pitch, const u8 *src, u32 s_pitch, u32 rows);
void fb_pad_rows_shifted(u8 *dst, u32 d_pitch, const u8 *src, u32 bytes, u32 rows, u32 shift_high,
			 u32 shift_low, u32 mod);
[[nodiscard]] int fb_start(void);

/* ---- Options, modes and colour maps (fb_modes.cc) ---- */
constexpr unsigned FB_VIDEO_SLOTS = 33;
extern const char *fb_video_options[FB_VIDEO_SLOTS];
extern bool fb_video_ofonly;
int fb_video_option(char *value);
int fb_nomodeset_option(char *value);
const char *video_options_for(const char *name);
/* Nonzero when the driver must stay off; *option (when asked) a copy to kfree, or null. */
int fb_options_for(const char *name, char **option);

u32 fb_var_refresh(const fb_variable_info *var);
void mode_from_var(fb_mode_record *mode, const fb_variable_info *var);
void mode_to_var(fb_variable_info *var, const fb_mode_record *mode);
bool mode_equal(const fb_mode_record *a, const fb_mode_record *b);
const fb_mode_record *mode_best_fit(const fb_variable_info *var, const list_head *list);
const fb_mode_record *mode_nearest(const fb_mode_record *mode, const list_head *list);
const fb_mode_record *mode_match_var(const fb_variable_info *var, const list_head *list);
[[nodiscard]] int modelist_add(const fb_mode_record *mode, list_head *list);
void modelist_from_array(const fb_mode_record *modes, unsigned count, list_head *list);
void modelist_remove(const fb_mode_record *mode, list_head *list);
void modelist_destroy(list_head *list);
int mode_text(char *buf, size_t size, const fb_mode_record *mode);
int modelist_revalidate(fb_info *info);

[[nodiscard]] int cmap_alloc_flags(fb_color_map *map, u32 len, bool transp, unsigned gfp);
[[nodiscard]] int cmap_alloc(fb_color_map *map, u32 len, bool transp);
void cmap_free(fb_color_map *map);
[[nodiscard]] int cmap_copy(const fb_color_map *from, fb_color_map *to);
[[nodiscard]] int cmap_apply(const fb_color_map *map, fb_info *info);
const fb_color_map *cmap_default(u32 len);
[[nodiscard]] int cmap_to_user(const fb_color_map *from, fb_color_map *user_map);
[[nodiscard]] int cmap_from_user(const fb_color_map *user_map, fb_info *info);

/* ---- System-memory drawing (fb_sysmem.cc) ---- */
void sys_fillrect(fb_info *info, const fb_fill_request *r);
void sys_copyarea(fb_info *info, const fb_copy_request *r);
void sys_imageblit(fb_info *info, const fb_image_request *r);
[[nodiscard]] ssize_t fb_sysmem_read(fb_info *info, char *buf, size_t count, s64 *pos);
[[nodiscard]] ssize_t fb_sysmem_write(fb_info *info, const char *buf, size_t count, s64 *pos);

/* ---- The framebuffer console's side of the core (fbcon.cc) ---- */
extern bool fb_lockless_register_fb;
[[nodiscard]] int fbcon_fb_registered(fb_info *info);
void fbcon_fb_unregistered(fb_info *info);
void fbcon_fb_unbind(fb_info *info);
void fbcon_suspended(fb_info *info);
void fbcon_resumed(fb_info *info);
void fbcon_fb_blanked(fb_info *info, int level);
void fbcon_update_consoles(fb_info *info, bool all);
[[nodiscard]] int fbcon_mode_change_possible(fb_info *info, const fb_variable_info *var);
bool fbcon_mode_deleted(fb_info *info, const fb_mode_record *mode);
void fbcon_delete_mode_list(list_head *list);
void fbcon_new_mode_list(fb_info *info);
void fbcon_get_requirement(fb_info *info, fb_blit_limits *limits);
[[nodiscard]] int fbcon_get_con2fb_user(void *argp);
[[nodiscard]] int fbcon_set_con2fb_user(const void *argp);
int fbcon_option(char *value);
void fbcon_start(void);
}

/*
 * Stores the word v in n words from w: the whole-word fills of the
 * system-memory routines and of drivers' own frames (four a round: one
 * text cell's line at 16 bits a pixel).
 */
template <typename W>
inline void fb_store_words(W *w, W v, u32 n)
{
	for (u32 q = n / 4; q; q--, w += 4) {
		w[0] = v;
		w[1] = v;
		w[2] = v;
		w[3] = v;
	}
	for (u32 r = n & 3; r; r--)
		*w++ = v;
}
