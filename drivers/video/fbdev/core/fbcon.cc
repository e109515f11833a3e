/*
 * The framebuffer console "frame buffer device": draws the virtual
 * terminals on registered framebuffers. It keeps a map from each console
 * to a framebuffer, takes the consoles over when the first framebuffer of
 * the boot map registers, follows settings changes and blanking, chooses
 * and shares fonts, and blinks the cursor from a work item. Everything runs
 * under the console lock.
 */
#include <norva/console.h>
#include <norva/crc32.h>
#include <norva/device.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/font.h>
#include <norva/jiffies.h>
#include <norva/kstrtox.h>
#include <norva/module.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/scanf.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/sysfs.h>
#include <norva/time64.h>
#include <norva/user_copy.h>

#include "fb_internal.h"
#include "fbcon_internal.h"

extern "C" {
// When set, fbcon_fb_registered neither takes nor drops the console lock, and take_over leaves the
// lock alone as well.
bool fb_lockless_register_fb;
// Per-console display state, indexed by vc->num. It outlives a switch away from a console, so
// fbcon_switch can rebuild that console's settings from it.
fbcon_console_view fbcon_views[FBCON_CONSOLES];
}

namespace
{

// Framebuffer index shown by each console, or -1 for none. fbcon_start has to fill in the -1
// values, because zeroed static storage would name framebuffer 0.
s8 fbcon_console_map[FBCON_CONSOLES];
// Wanted framebuffer per console, from the "map:" option or a later remap. The zeroed default
// sends all consoles to framebuffer 0. It is consulted when a framebuffer registers, while
// fbcon_console_map holds what is in effect now.
s8 fbcon_boot_map[FBCON_CONSOLES];
fb_info *fbcon_fb_table[FB_MAX];
unsigned fbcon_fb_count;
// Framebuffer given to consoles that have no mapping of their own; -1 until one has been chosen.
int fbcon_primary_index = -1;
int fbcon_detected_index = -1;
// Both ends are inclusive, which is why the loops over this range use <=.
unsigned fbcon_first_console = 0, fbcon_last_console = FBCON_CONSOLES - 1;
bool fbcon_is_default_driver = true;
bool fbcon_bound;
char fbcon_font_name[40];
// -1 means no rotation was given, so fbcon_init can fall back to the framebuffer's own hint.
int fbcon_initial_rotation = -1;
u32 fbcon_margin_color;
bool fbcon_blink_enabled = true;
u16 palette_red[16], palette_green[16], palette_blue[16];
// Points at the three arrays above, so load_palette fills those and then passes this map on.
fb_color_map fbcon_palette_map = {0, 16, palette_red, palette_green, palette_blue, nullptr};
device *fbcon_device;
/* Set while the core's own blank request passes through the VT layer. */
bool fbcon_core_blanking;
/* Whether the caller holds the console lock (not so for a lock-less registration). */
bool fbcon_caller_locked = true;

// Declared ahead of its definition because take_over, set_con2fb and fbcon_deinit need its
// address, while the table itself needs the functions below.
extern const console_switch_ops fbcon_ops;

// Goes through the index on every call and keeps no pointer, so clearing a slot in fbcon_fb_table
// is enough to make this return null. Callers have to handle null.
fb_info *info_of(const vt_console *vc)
{
	int idx = fbcon_console_map[vc->num];
	return idx < 0 ? nullptr : fbcon_fb_table[idx];
}

// Gate for drawing: the framebuffer must be open and in its normal state, and the console in text
// mode. The graphics flag holds output back between fbcon_startup and fbcon_init, and during a
// mode switch. A framebuffer marked skip_panic is left untouched once a panic runs.
bool is_active(const vt_console *vc, const fb_info *info)
{
	fbcon_fb_state *st = info->fbcon_par;
	return st && !info->state && vc->display_mode == 0 && !st->graphics &&
	       (!info->skip_panic || !panic_is_running());
}

// Saves the settings a console needs to get its display back after a switch. The visible xres and
// yres are not among them; the mode record in v->mode stands for those.
void view_from_var(fbcon_console_view *v, const fb_variable_info *var)
{
	v->xres_virtual = var->xres_virtual;
	v->yres_virtual = var->yres_virtual;
	v->height = var->height;
	v->width = var->width;
	v->bits_per_pixel = var->bits_per_pixel;
	v->grayscale = var->grayscale;
	v->nonstd = var->nonstd;
	v->accel_flags = var->accel_flags;
	v->rotate = var->rotate;
	v->red = var->red;
	v->green = var->green;
	v->blue = var->blue;
	v->transp = var->transp;
}

void var_from_view(fb_variable_info *var, const fbcon_console_view *v)
{
	var->xres_virtual = v->xres_virtual;
	var->yres_virtual = v->yres_virtual;
	var->height = v->height;
	var->width = v->width;
	var->bits_per_pixel = v->bits_per_pixel;
	var->grayscale = v->grayscale;
	var->nonstd = v->nonstd;
	var->accel_flags = v->accel_flags;
	var->rotate = v->rotate;
	var->red = v->red;
	var->green = v->green;
	var->blue = v->blue;
	var->transp = v->transp;
}

// Works out how many text rows the virtual height holds. It returns early without a font, since
// the height is the divisor.
void compute_vrows(vt_console *vc, fb_info *info)
{
	fbcon_console_view *v = &fbcon_views[vc->num];
	u32 fh = vc->font.height;
	if (!fh)
		return;
	u32 yres = info->var.yres;
	s32 vrows = s32(info->var.yres_virtual / fh);
	// Takes off rows the screen has room for but the console does not use. With yres and
	// yres_virtual 768, a 16-line font and 30 rows, 48 loses (768 - 480) / 16 = 18 and leaves 30.
	if (yres > fh * (vc->rows + 1))
		vrows -= s32((yres - fh * vc->rows) / fh);
	// A partial row at the bottom of the screen costs one more row if the virtual height has a
	// smaller remainder. For yres 1080, yres_virtual 2160 and height 16, the remainders are 8 and
	// 0, so 135 becomes 134.
	if ((yres % fh) && (info->var.yres_virtual % fh < yres % fh))
		vrows--;
	v->vrows = vrows;
}

/*
 * Moves every cell of the console's screen buffer and its erase character
 * between the 256-glyph layout and the 512-glyph one, whose attribute sits
 * a bit higher so that bit 8 can choose the upper half of the glyphs.
 */
void rewrite_cells(vt_console *vc, bool to_512)
{
	// Light grey 'A', 0x0741, becomes 0x0E41 and comes back as 0x0741. The trip is not lossless:
	// widening drops attribute bit 15, and narrowing drops bit 8, so glyph 0x141 turns into 0x41.
	auto moved = [to_512](u16 c) {
		return to_512 ? u16(((c & 0xFF00) << 1) | (c & 0xFF))
			      : u16(((c >> 1) & 0x7F00) | (c & 0xFF));
	};
	// screenbuf_size is in bytes and a cell is two bytes, hence the division.
	if (vc->screenbuf)
		for (u16 *p = vc->screenbuf; p < vc->screenbuf + vc->screenbuf_size / 2; p++)
			*p = moved(*p);
	vc->erase_char = moved(vc->erase_char);
}

// Derives the colour capability and attribute masks from the framebuffer depth and the glyph
// count. The complement mask is rebuilt from its base value on each call, so repeated calls do not
// shift it twice.
void set_color_attrs(vt_console *vc, fb_info *info)
{
	bool mono = fb_color_depth(&info->var, &info->fix) == 1;
	u16 was = vc->hi_font_mask;
	vc->can_do_color = !mono;
	vc->complement_mask = mono ? 0x0800 : 0x7700;
	if (vc->font.glyphs > 256) {
		// Bit 8 of a cell now belongs to the glyph number, so the attribute masks move up by one:
		// 0x7700 becomes 0xEE00.
		vc->hi_font_mask = 0x100;
		if (!mono)
			vc->complement_mask <<= 1;
	} else {
		vc->hi_font_mask = 0;
	}
	// Cells are converted only when the layout really changes; a second conversion of the same
	// buffer would corrupt the attributes. vc->font.glyphs must therefore be set before this
	// function is called.
	if (was != vc->hi_font_mask) {
		rewrite_cells(vc, vc->hi_font_mask != 0);
		vt_update_attr(vc);
	}
}

// Turns a cell's attribute into a foreground or background colour index that fits the
// framebuffer's depth.
u32 cell_fg(const vt_console *vc, const fb_info *info, u16 c, bool is_fg)
{
	unsigned depth = fb_color_depth(&info->var, &info->fix);
	// While blanked, the attribute bits are dropped, so foreground and background both come out as
	// colour 0 and text cannot be seen.
	if (vt_console_blanked)
		c = vc->erase_char & 0xFF;
	if (depth == 1) {
		u32 len = info->var.red.length;
		if (info->var.green.length > len)
			len = info->var.green.length;
		if (info->var.blue.length > len)
			len = info->var.blue.length;
		// Sets as many low bits as the widest colour channel has: len 1 gives 1, len 8 gives 0xFF.
		// The cell's attribute plays no part at this depth.
		u32 fg = ~(0xFFFu << len) & 0xFFF, bg = 0;
		// On this visual a set bit is dark, so the two values trade places.
		if (info->fix.visual == FB_VISUAL_MONO01) {
			u32 t = fg;
			fg = bg;
			bg = t;
		}
		if (vt_console_blanked)
			fg = bg;
		return is_fg ? fg : bg;
	}
	// With a 256-glyph font, 0x1F41 gives foreground 15 and background 1. The same cell in the
	// 512-glyph layout is 0x3E41, and shifting one bit further gives 15 and 1 again. The
	// background then has just three bits left.
	unsigned shift = vc->hi_font_mask == 0x100 ? 1 : 0;
	u32 col = is_fg ? (c >> (8 + shift)) & 0x0F : (c >> (12 + shift)) & (shift ? 0x07 : 0x0F);
	if (depth == 2) {
		// Squeezes 16 colours into four: 0 stays 0, 1 to 6 become 2, 7 and 8 become 1, and 9 to 15
		// become 3.
		static constexpr u8 map2[9] = {0, 2, 2, 2, 2, 2, 2, 1, 1};
		col = col < 9 ? map2[col] : 3;
	} else if (depth == 3) {
		// Eight colours leave no room for the intensity bit, so 15 becomes 7.
		col &= 7;
	}
	return col;
}

u32 cell_fgc(const vt_console *vc, const fb_info *info, u16 c)
{
	return cell_fg(vc, info, c, true);
}

u32 cell_bgc(const vt_console *vc, const fb_info *info, u16 c)
{
	return cell_fg(vc, info, c, false);
}

// Takes a module reference, opens the driver and allocates the console state, undoing the earlier
// steps if a later one fails. The cursor work is not set up here, so callers go through
// ensure_open.
fbcon_fb_state *fb_open(fb_info *info, int *err)
{
	// The reference comes first so that the driver's module cannot go away while its open hook
	// runs or while the console uses it.
	if (info->fbops->owner && !try_module_get(static_cast<module *>(info->fbops->owner))) {
		*err = -ENODEV;
		return nullptr;
	}
	int ret = 0;
	if (info->fbops->open) {
		mutex_lock(&info->lock);
		ret = info->fbops->open(info, 0);
		mutex_unlock(&info->lock);
	}
	if (ret) {
		if (info->fbops->owner)
			module_put(static_cast<module *>(info->fbops->owner));
		*err = -ENODEV;
		return nullptr;
	}
	auto *st = static_cast<fbcon_fb_state *>(kzalloc(sizeof(fbcon_fb_state), GFP_KERNEL));
	if (!st) {
		if (info->fbops->release)
			(void)info->fbops->release(info, 0);
		if (info->fbops->owner)
			module_put(static_cast<module *>(info->fbops->owner));
		*err = -ENOMEM;
		return nullptr;
	}
	st->info = info;
	// kzalloc would leave 0 here, which is a real console number; -1 marks that no console is
	// current yet.
	st->currcon = -1;
	st->blink_period = __msecs_to_jiffies(200);
	st->ops = &fbcon_bit_ops;
	info->fbcon_par = st;
	*err = 0;
	return st;
}

void cursor_work_fn(work_item *w);

// Queues the cursor work once. blink_active guards against a second start, and the flag is set
// before queueing so that the work finds it set when it runs.
void blink_start(fb_info *info)
{
	fbcon_fb_state *st = info->fbcon_par;
	if (!st || !fbcon_blink_enabled || st->blink_active)
		return;
	st->blink_active = true;
	(void)queue_delayed_work(system_power_efficient_wq, &st->cursor_work, st->blink_period);
}

// Does not wait for a work item that is already running. Clearing the flag first makes such a run
// stop instead of queueing itself again.
void blink_stop(fb_info *info)
{
	fbcon_fb_state *st = info->fbcon_par;
	if (!st || !st->blink_active)
		return;
	st->blink_active = false;
	(void)cancel_delayed_work(&st->cursor_work);
}

// Undoes fb_open and frees the state. Does nothing on a framebuffer that is not open, so a
// repeated call has no effect.
void fb_release(fb_info *info)
{
	fbcon_fb_state *st = info->fbcon_par;
	if (!st)
		return;
	if (info->fbops->release) {
		mutex_lock(&info->lock);
		(void)info->fbops->release(info, 0);
		mutex_unlock(&info->lock);
	}
	if (info->fbops->owner)
		module_put(static_cast<module *>(info->fbops->owner));
	// The work item is embedded in st and cursor_work_fn reaches st through it, so the wait for a
	// running instance has to end before anything is freed.
	st->blink_active = false;
	(void)cancel_delayed_work_sync(&st->cursor_work);
	kfree(st->cursor_mask);
	kfree(st->cursor_src);
	kfree(st->soft_cursor_buf);
	kfree(st);
	// A null pointer here is how the rest of the code knows that the framebuffer is closed;
	// ensure_open will then open it afresh.
	info->fbcon_par = nullptr;
}

// Returns the existing state or creates it. The delayed work is initialised right after creation,
// before blink_start can queue it or fb_release cancel it.
fbcon_fb_state *ensure_open(fb_info *info, int *err)
{
	*err = 0;
	if (info->fbcon_par)
		return info->fbcon_par;
	fbcon_fb_state *st = fb_open(info, err);
	if (st)
		delayed_work_init(&st->cursor_work, cursor_work_fn);
	return st;
}

void redraw_console(vt_console *vc)
{
	if (vt_console_is_visible(vc))
		vt_screen_redraw(vc, false);
}

/* The font of the built-in choice for this framebuffer. */
const console_font_desc *choose_font(fb_info *info)
{
	// A name that matches no font is not an error: the choice falls back to the default that suits
	// the resolution and the sizes the driver can draw.
	const console_font_desc *f = fbcon_font_name[0] ? font_find(fbcon_font_name) : nullptr;
	if (!f)
		f = font_default(info->var.xres, info->var.yres, &info->pixmap.blit_x,
				 info->pixmap.blit_y);
	return f;
}

// Gives a console its first font and takes a reference on the data; a console that already has one
// keeps it. Code that divides by the font size relies on this having run.
void give_font(vt_console *vc, fb_info *info)
{
	fbcon_console_view *v = &fbcon_views[vc->num];
	if (v->fontdata)
		return;
	vt_console *fg = vt_consoles[vt_fg_console];
	fbcon_console_view *fv = &fbcon_views[vt_fg_console];
	// Sharing the foreground console's data keeps consoles alike and avoids a second copy. The
	// foreground console itself cannot take this branch.
	if (fg && fg != vc && fv->fontdata) {
		vc->font.width = fg->font.width;
		vc->font.height = fg->font.height;
		vc->font.glyphs = fg->font.glyphs;
		v->fontdata = fv->fontdata;
	} else {
		const console_font_desc *f = choose_font(info);
		vc->font.width = f->width;
		vc->font.height = f->height;
		vc->font.glyphs = f->glyphs;
		v->fontdata = f->data;
	}
	vc->font.data = const_cast<u8 *>(v->fontdata);
	fontdata_hold(v->fontdata);
}

// Prefers the Unicode map of the console that display_fg points to, and loads the default map only
// if this console has none.
void share_unimap(vt_console *vc)
{
	vt_console *owner = vc->display_fg ? *vc->display_fg : nullptr;
	if (owner && owner != vc && owner->unimap_loc && *owner->unimap_loc)
		(void)vt_unimap_copy(vc, owner);
	else if (!*vc->unimap_loc)
		(void)vt_unimap_set_default(vc);
}

/* Applies var to a console shown on info and sizes the console to it. */
void apply_display(vt_console *vc, fb_info *info, fb_variable_info *var)
{
	fbcon_console_view *v = &fbcon_views[vc->num];
	view_from_var(v, var);
	// Without a matching mode the function stops here: the view has been updated, but the
	// hardware, font and console size stay as they were.
	v->mode = mode_match_var(var, &info->modelist);
	if (!v->mode)
		return;
	give_font(vc, info);
	var->activate = 0;
	// Keeps the current pan position, so that applying the settings does not move the visible
	// window.
	var->xoffset = info->var.xoffset;
	var->yoffset = info->var.yoffset;
	(void)fb_apply_var(info, var);
	info->fbcon_par->var = info->var;
	set_color_attrs(vc, info);
	// The console is sized from info->var and not from var, because fb_apply_var may have settled
	// on other values than those asked for.
	share_unimap(vc);
	(void)vt_console_resize(vc, info->var.xres / vc->font.width,
				info->var.yres / vc->font.height);
	redraw_console(vc);
}

// Binds this driver to the whole configured console range, all of it showing framebuffer idx.
int take_over(int idx)
{
	if (!fbcon_fb_count)
		return -ENODEV;
	// The map is filled before binding, because fbcon_startup and fbcon_init find their
	// framebuffer through the map and the primary index.
	for (unsigned i = fbcon_first_console; i <= fbcon_last_console; i++)
		fbcon_console_map[i] = s8(idx);
	/* The binding takes the console lock itself. */
	if (fbcon_caller_locked)
		console_unlock_flush();
	int err = vt_take_over(&fbcon_ops, fbcon_first_console, fbcon_last_console,
			       fbcon_is_default_driver);
	if (fbcon_caller_locked)
		console_lock_acquire();
	// Puts the map and the primary index back to "none", so that a later registration can try the
	// takeover again.
	if (err) {
		for (unsigned i = fbcon_first_console; i <= fbcon_last_console; i++)
			fbcon_console_map[i] = -1;
		fbcon_primary_index = -1;
		return err;
	}
	fbcon_bound = true;
	return 0;
}

bool fb_used(int idx)
{
	for (unsigned i = 0; i < FBCON_CONSOLES; i++)
		if (fbcon_console_map[i] == idx)
			return true;
	return false;
}

bool any_mapped(void)
{
	for (unsigned i = 0; i < FBCON_CONSOLES; i++)
		if (fbcon_console_map[i] >= 0)
			return true;
	return false;
}

// Moves one console to another framebuffer, opening the new one if this is its first console and
// closing the old one if it was its last.
int set_con2fb(unsigned unit, int idx, bool user)
{
	int old = fbcon_console_map[unit];
	if (old == idx)
		return 0;
	fb_info *info = idx >= 0 && idx < int(FB_MAX) ? fbcon_fb_table[idx] : nullptr;
	if (!info)
		return -EINVAL;
	// With no console mapped or the driver not bound there is nothing to remap, so the request
	// becomes a takeover of the whole range, not just of this unit.
	if (!any_mapped() || !vt_driver_is_bound(&fbcon_ops)) {
		fbcon_primary_index = idx;
		return take_over(idx);
	}
	vt_console *vc = vt_consoles[unit];
	int err;
	// Asked before the map changes; afterwards idx would count as used and a first user could not
	// be told apart.
	if (!fb_used(idx)) {
		if (!ensure_open(info, &err))
			return err;
		if (vc)
			info->fbcon_par->ops = &fbcon_bit_ops;
		blink_start(info);
	} else if (vc) {
		info->fbcon_par->ops = &fbcon_bit_ops;
	}
	fbcon_console_map[unit] = s8(idx);
	// The map has been updated by now, so fb_used(old) tells whether some other console still
	// needs the old framebuffer.
	if (old >= 0 && !fb_used(old) && fbcon_fb_table[old]) {
		fb_release(fbcon_fb_table[old]);
		// Closing the old device may disturb shared hardware, so the new framebuffer's settings
		// are programmed again. A failure is logged and the remap goes on.
		if (info->fbops->fb_set_par) {
			int ret = info->fbops->fb_set_par(info);
			if (ret)
				pr_err(
				    "con2fb_release_oldinfo: detected unhandled fb_set_par error, "
				    "error code %d\n",
				    ret);
		}
	}
	(void)user;
	fbcon_fb_state *st = info->fbcon_par;
	st->currcon = vt_fg_console;
	// Remembers the choice, so the console returns to this framebuffer if it is unregistered and
	// registered again.
	fbcon_boot_map[unit] = s8(idx);
	if (!st->initialised && info->fbops->fb_set_par) {
		int ret = info->fbops->fb_set_par(info);
		if (ret)
			pr_err("con2fb_init_display: detected unhandled fb_set_par error, error "
			       "code %d\n",
			       ret);
	}
	st->initialised = true;
	st->graphics = false;
	if (vc) {
		fb_variable_info var = info->var;
		apply_display(vc, info, &var);
		if (unit != unsigned(vt_fg_console) && vt_consoles[vt_fg_console])
			vt_screen_redraw(vt_consoles[vt_fg_console], false);
	}
	// If no console shows the primary framebuffer any more, the one just mapped takes over that
	// role.
	if (fbcon_primary_index >= 0 && !fb_used(fbcon_primary_index))
		fbcon_primary_index = idx;
	return 0;
}

/* ---- Console operations ---- */

const char *fbcon_startup(void)
{
	const char *name = "frame buffer device";
	if (fbcon_primary_index < 0)
		return name;
	fb_info *info = fbcon_fb_table[fbcon_primary_index];
	if (!info)
		return name;
	int err;
	fbcon_fb_state *st = ensure_open(info, &err);
	if (!st)
		return nullptr;
	st->currcon = -1;
	// Makes is_active false, which holds drawing back until fbcon_init has prepared a console.
	st->graphics = true;
	vt_console *vc = vt_consoles[vt_fg_console];
	if (vc) {
		fbcon_views[vc->num].rotation =
		    fbcon_initial_rotation >= 0 ? fbcon_initial_rotation : 0;
		give_font(vc, info);
		if (vc->font.width && vc->font.height)
			(void)vt_console_resize(vc, info->var.xres / vc->font.width,
						info->var.yres / vc->font.height);
	}
	blink_start(info);
	return name;
}

// Prepares one console on its framebuffer: view, font, colours, Unicode map, rotation and size. An
// unmapped console gets the primary framebuffer.
void fbcon_init(vt_console *vc, bool initial)
{
	if (fbcon_primary_index < 0) {
		pr_warn("fbcon: no primary framebuffer\n");
		return;
	}
	if (fbcon_console_map[vc->num] < 0)
		fbcon_console_map[vc->num] = s8(fbcon_primary_index);
	fb_info *info = info_of(vc);
	if (!info)
		return;
	fbcon_console_view *v = &fbcon_views[vc->num];
	view_from_var(v, &info->var);
	int err;
	fbcon_fb_state *st = ensure_open(info, &err);
	if (!st)
		return;
	st->ops = &fbcon_bit_ops;
	info->flags &= ~FBINFO_READS_FAST;
	give_font(vc, info);
	set_color_attrs(vc, info);
	share_unimap(vc);
	st->blink_period = __msecs_to_jiffies(vc->blink_ms ? vc->blink_ms : 200);
	// The boot option wins over the framebuffer's hint, and 0 is used if neither is set.
	v->rotation = fbcon_initial_rotation >= 0 ? fbcon_initial_rotation
		      : info->rotate_hint >= 0    ? info->rotate_hint
						  : 0;
	// Depends on give_font above for non-zero sizes. 1024x768 with an 8x16 font gives 128 columns
	// and 48 rows; a remainder becomes margin.
	unsigned cols = info->var.xres / vc->font.width, rows = info->var.yres / vc->font.height;
	// The hardware is programmed once per opened framebuffer and only for a visible text console;
	// a hidden one would otherwise disturb what is on screen.
	if (vt_console_is_visible(vc) && vc->display_mode == 0 && !st->initialised) {
		if (info->fbops->fb_set_par) {
			int ret = info->fbops->fb_set_par(info);
			if (ret)
				pr_err(
				    "fbcon_init: detected unhandled fb_set_par error, error code "
				    "%d\n",
				    ret);
		}
		st->initialised = true;
	}
	// From here on is_active can be true and drawing reaches the screen.
	st->graphics = false;
	if (initial) {
		vc->cols = cols;
		vc->rows = rows;
	} else {
		(void)vt_console_resize(vc, cols, rows);
	}
	compute_vrows(vc, info);
	st->view = &fbcon_views[vt_fg_console];
}

// Drops the console's font reference and returns its cells to the 256-glyph layout. Once the
// driver is no longer bound, it also closes the framebuffers that consoles were mapped to.
void fbcon_deinit(vt_console *vc)
{
	fbcon_console_view *v = &fbcon_views[vc->num];
	(void)fontdata_release(v->fontdata);
	v->fontdata = nullptr;
	v->mode = nullptr;
	fb_info *info = info_of(vc);
	if (info && info->fbcon_par) {
		if (vt_console_is_visible(vc))
			blink_stop(info);
		info->fbcon_par->initialised = false;
	}
	vc->font.data = nullptr;
	if (vc->hi_font_mask && vc->screenbuf) {
		rewrite_cells(vc, false);
		vc->hi_font_mask = 0;
		// Undoes the shift made in set_color_attrs, 0xEE00 back to 0x7700. The monochrome mask was
		// not shifted there, so it is left alone.
		if (vc->can_do_color)
			vc->complement_mask >>= 1;
		vt_update_attr(vc);
	}
	if (!vt_driver_is_bound(&fbcon_ops)) {
		for (unsigned i = 0; i < FB_MAX; i++) {
			fb_info *fi = fbcon_fb_table[i];
			if (!fi)
				continue;
			// Several consoles can share a framebuffer, so all their entries are cleared first and
			// the device is then closed once.
			bool mapped = false;
			for (unsigned c = 0; c < FBCON_CONSOLES; c++)
				if (fbcon_console_map[c] == int(i)) {
					fbcon_console_map[c] = -1;
					mapped = true;
				}
			if (mapped)
				fb_release(fi);
		}
	}
}

void fbcon_clear(vt_console *vc, unsigned sy, unsigned sx, unsigned width)
{
	fb_info *info = info_of(vc);
	if (!info || !is_active(vc, info) || !width)
		return;
	u16 e = vc->erase_char;
	info->fbcon_par->ops->clear_area(vc, info, sy, sx, 1, width, cell_fgc(vc, info, e),
					 cell_bgc(vc, info, e));
}

// The colours of the first cell are used for the whole run, so a caller must pass cells that share
// one attribute.
void fbcon_putcs(vt_console *vc, const u16 *cells, unsigned count, unsigned y, unsigned x)
{
	fb_info *info = info_of(vc);
	if (!info || !is_active(vc, info) || !count)
		return;
	u16 c = vt_cell_read(vc, cells);
	info->fbcon_par->ops->draw_chars(vc, info, cells, count, y, x, cell_fgc(vc, info, c),
					 cell_bgc(vc, info, c));
}

// Draws or hides the cursor and decides whether it blinks.
void fbcon_cursor(vt_console *vc, bool enable)
{
	fb_info *info = info_of(vc);
	if (!info || !info->fbcon_par)
		return;
	fbcon_fb_state *st = info->fbcon_par;
	// Stored before the visibility checks, so a new blink rate is kept even when nothing is drawn
	// now.
	st->blink_period = __msecs_to_jiffies(vc->blink_ms ? vc->blink_ms : 200);
	if (!is_active(vc, info) || !vc->cursor_visible)
		return;
	if (vc->cursor_type & VT_CURSOR_SOFTWARE)
		blink_stop(info);
	else
		blink_start(info);
	// The wanted state, which cursor_work_fn reads: it shows the cursor in its on phase only while
	// this is set.
	st->cursor_on = enable;
	u16 c = vt_cell_read(vc, vc->pos);
	st->ops->cursor(vc, info, enable, cell_fgc(vc, info, c), cell_bgc(vc, info, c));
}

/* Moves rows in the screen buffer, drawing the runs of cells that change. */
void redraw_move(vt_console *vc, unsigned from, unsigned to)
{
	unsigned cols = vc->cols;
	u16 *d = vc->origin + to * cols;
	const u16 *s = vc->origin + from * cols;
	unsigned x = 0;
	for (;;) {
		/* Cells that stay as they are: nothing to copy or draw. */
		while (x < cols && d[x] == s[x])
			x++;
		if (x == cols)
			return;
		/* A run of changed cells with one attribute byte, copied and drawn. */
		unsigned start = x;
		// In the 512-glyph layout this byte also holds glyph bit 8, so a run may end between cells
		// of equal colour. That costs an extra draw call and nothing else.
		u16 attr = s[x] & 0xFF00;
		do {
			d[x] = s[x];
			x++;
		} while (x < cols && d[x] != s[x] && (s[x] & 0xFF00) == attr);
		fbcon_putcs(vc, d + start, x - start, to, start);
	}
}

// Scrolls rows top to bottom - 1 by redrawing text instead of copying pixels.
bool fbcon_scroll(vt_console *vc, unsigned top, unsigned bottom, int dir, unsigned lines)
{
	if (dir != VT_SCROLL_UP && dir != VT_SCROLL_DOWN)
		return false;
	fb_info *info = info_of(vc);
	if (!info || !is_active(vc, info))
		return true;
	// redraw_move skips cells whose contents do not change, so a cursor image left on such a cell
	// would stay behind on screen.
	fbcon_cursor(vc, false);
	// The clamps keep bottom - lines and top + lines inside the region; lines equal to its height
	// simply clears it.
	if (lines > vc->rows)
		lines = vc->rows;
	if (lines > bottom - top)
		lines = bottom - top;
	u16 e = vc->erase_char;
	if (dir == VT_SCROLL_UP) {
		for (unsigned y = top; y + lines < bottom; y++)
			redraw_move(vc, y + lines, y);
		info->fbcon_par->ops->clear_area(vc, info, bottom - lines, 0, lines, vc->cols,
						 cell_fgc(vc, info, e), cell_bgc(vc, info, e));
		// The buffer is filled as well as the screen, since the next redraw_move decides from the
		// buffer what needs drawing.
		for (u16 *p = vc->origin + (bottom - lines) * vc->cols;
		     p < vc->origin + bottom * vc->cols; p++)
			*p = e;
	} else {
		for (unsigned y = bottom; y-- > top + lines;)
			redraw_move(vc, y - lines, y);
		info->fbcon_par->ops->clear_area(vc, info, top, 0, lines, vc->cols,
						 cell_fgc(vc, info, e), cell_bgc(vc, info, e));
		for (u16 *p = vc->origin + top * vc->cols;
		     p < vc->origin + (top + lines) * vc->cols; p++)
			*p = e;
	}
	return true;
}

// Loads the console's 16 colours into the hardware. Framebuffers with at most eight colours get a
// fixed default map of 2, 4 or 8 entries, and the console's own palette is not used.
void load_palette(vt_console *vc, fb_info *info, const u8 *table)
{
	unsigned depth = fb_color_depth(&info->var, &info->fix);
	if (depth <= 3) {
		fb_color_map map = *cmap_default(1u << depth);
		(void)cmap_apply(&map, info);
		return;
	}
	for (unsigned i = 0; i < 16; i++) {
		unsigned k = table[i] & 15;
		// Repeats the byte to widen it from 8 to 16 bits, so 0xAA becomes 0xAAAA and 0xFF reaches
		// the full 0xFFFF.
		palette_red[k] = u16(vc->palette[3 * i] * 0x0101);
		palette_green[k] = u16(vc->palette[3 * i + 1] * 0x0101);
		palette_blue[k] = u16(vc->palette[3 * i + 2] * 0x0101);
	}
	fbcon_palette_map.start = 0;
	fbcon_palette_map.len = 16;
	(void)cmap_apply(&fbcon_palette_map, info);
}

/*
 * The VT hands its palette bytes here; the positions are always the
 * console colour order, so the table used is that order.
 */
void fbcon_set_palette(vt_console *vc, const u8 *)
{
	fb_info *info = info_of(vc);
	if (!info || !is_active(vc, info) || !vt_console_is_visible(vc))
		return;
	load_palette(vc, info, vt_ansi_colors);
}

// Brings a console to the screen: rebuilds its display settings, reprograms the hardware where
// needed, and resets cursor, scroll position, palette and margins.
bool fbcon_switch(vt_console *vc)
{
	fb_info *info = info_of(vc);
	if (!info)
		return false;
	fbcon_fb_state *st = info->fbcon_par;
	int err;
	if (!st && !(st = ensure_open(info, &err)))
		return false;
	// Has to be worked out before the loop below overwrites currcon.
	fb_info *prev = nullptr;
	if (st->currcon >= 0 && vt_consoles[st->currcon])
		prev = info_of(vt_consoles[st->currcon]);
	// All open framebuffers follow the same current console, not just the one being switched to.
	for (unsigned i = 0; i < FB_MAX; i++)
		if (fbcon_fb_table[i] && fbcon_fb_table[i]->fbcon_par)
			fbcon_fb_table[i]->fbcon_par->currcon = vc->num;
	fbcon_console_view *v = &fbcon_views[vc->num];
	fb_variable_info var = info->var;
	var_from_view(&var, v);
	if (v->mode)
		mode_to_var(&var, v->mode);
	// The low byte, the scan type, comes from the console's saved mode; the higher bits keep what
	// the framebuffer uses now.
	var.vmode = (var.vmode & 0xFF) | (info->var.vmode & ~0xFFu);
	var.activate = 0;
	(void)fb_apply_var(info, &var);
	st->var = info->var;
	// Coming from another framebuffer, or with a driver that asks for it, the registers are
	// written even if the settings look unchanged.
	if ((prev && prev != info) || (info->flags & FBINFO_SETPAR_ON_SWITCH)) {
		if (info->fbops->fb_set_par) {
			int ret = info->fbops->fb_set_par(info);
			if (ret)
				pr_err(
				    "fbcon_switch: detected unhandled fb_set_par error, error code "
				    "%d\n",
				    ret);
		}
		if (prev && prev != info)
			blink_stop(prev);
	}
	if (is_active(vc, info) && !vt_console_blanked)
		blink_start(info);
	else
		blink_stop(info);
	st->ops = &fbcon_bit_ops;
	st->cursor_reset = true;
	set_color_attrs(vc, info);
	compute_vrows(vc, info);
	if (is_active(vc, info)) {
		v->yscroll = 0;
		// The screen is shown from the top of the framebuffer again, which goes with the scroll
		// position reset above.
		st->var.xoffset = st->var.yoffset = 0;
		st->ops->update_start(info);
	}
	load_palette(vc, info, vt_ansi_colors);
	st->ops->clear_margins(vc, info, fbcon_margin_color, false);
	st->view = v;
	return true;
}

// Handles console blanking and the change between text and graphics mode. Level 0 means unblank.
bool fbcon_blank(vt_console *vc, int level, bool mode_switch)
{
	fb_info *info = info_of(vc);
	if (!info || !info->fbcon_par)
		return false;
	fbcon_fb_state *st = info->fbcon_par;
	if (mode_switch) {
		// Stops console drawing during the change. Only a return to text, level 0, clears the flag
		// again, after the settings have been forced back onto the hardware.
		st->graphics = true;
		if (!level) {
			fb_variable_info var = info->var;
			var.activate = FB_ACTIVATE_FORCE | FB_ACTIVATE_KD_TEXT;
			(void)fb_apply_var(info, &var);
			st->graphics = false;
			st->var = info->var;
		}
	}
	if (is_active(vc, info)) {
		if (st->blank_state != level) {
			st->blank_state = level;
			// Runs after the level is recorded and hides the cursor when blanking, or shows it
			// again when unblanking.
			fbcon_cursor(vc, !level);
			/* A blank the core itself passes on has already reached the driver. */
			if (!fbcon_core_blanking && fb_set_blank_level(info, level)) {
				// The driver could not set the level, so blanking is done in software: the screen
				// is filled using an erase cell whose attribute is 0. Unblanking then needs a
				// redraw.
				if (level) {
					u16 e = vc->erase_char & 0xFF;
					st->ops->clear_area(vc, info, 0, 0, vc->rows, vc->cols,
							    cell_fgc(vc, info, e),
							    cell_bgc(vc, info, e));
				} else {
					redraw_console(vc);
				}
			}
		} else if (!level) {
			redraw_console(vc);
		}
	}
	if (!mode_switch && is_active(vc, info) && !level)
		blink_start(info);
	else
		blink_stop(info);
	return false;
}

// Switches a console to new font data and handles the reference counts. If the console cannot be
// resized, the old font is put back and *resize_failed is set; the flag is not written on success.
void install_font(vt_console *vc, unsigned w, unsigned h, unsigned glyphs, const u8 *data,
		  bool *resize_failed)
{
	fbcon_console_view *v = &fbcon_views[vc->num];
	fb_info *info = info_of(vc);
	const u8 *old = v->fontdata;
	vt_font oldfont = vc->font;
	// Held before the old data is released at the end, so installing the font already in use
	// cannot drop its last reference.
	fontdata_hold(data);
	v->fontdata = data;
	vc->font.data = const_cast<u8 *>(data);
	vc->font.glyphs = glyphs;
	bool resize = w != vc->font.width || h != vc->font.height;
	vc->font.width = w;
	vc->font.height = h;
	if (info)
		set_color_attrs(vc, info);
	if (resize && info) {
		if (vt_console_resize(vc, info->var.xres / w, info->var.yres / h)) {
			v->fontdata = old;
			vc->font = oldfont;
			// vc->font holds the old glyph count again, so this also converts the cells back if
			// the layout had changed.
			set_color_attrs(vc, info);
			(void)fontdata_release(data);
			*resize_failed = true;
			return;
		}
		compute_vrows(vc, info);
	} else if (info && vt_console_is_visible(vc) && vc->display_mode == 0) {
		if (info->fbcon_par)
			info->fbcon_par->ops->clear_margins(vc, info, fbcon_margin_color, false);
		redraw_console(vc);
	}
	(void)fontdata_release(old);
}

int fbcon_font_set(vt_console *vc, const vt_font *font, unsigned vpitch, unsigned)
{
	fb_info *info = info_of(vc);
	if (!info)
		return -EINVAL;
	u32 xlim = info->var.xres, ylim = info->var.yres;
	// At a quarter turn, text runs along the other axis, so the limits trade places.
	if (info->var.rotate == 1 || info->var.rotate == 3) {
		u32 t = xlim;
		xlim = ylim;
		ylim = t;
	}
	if ((font->glyphs != 256 && font->glyphs != 512) || font->width > xlim ||
	    font->height > ylim || font->width > 64 || font->height > 128 || !font->width ||
	    !font->height)
		return -EINVAL;
	// Bit n - 1 stands for size n, and heights use two 64-bit words. Height 16 is bit 15 of word
	// 0; height 128 is bit 63 of word 1. The range check above keeps the shifts and the index
	// valid.
	if (!((info->pixmap.blit_x >> (font->width - 1)) & 1) ||
	    !((info->pixmap.blit_y[(font->height - 1) / 64] >> ((font->height - 1) % 64)) & 1))
		return -EINVAL;
	u8 *data = fontdata_import(font, vpitch, crc32_le);
	if (is_error_ptr(data))
		return int(ptr_error(data));
	const u8 *use = data;
	// Reuses identical data already loaded on another console, so that one copy serves both.
	for (unsigned i = fbcon_first_console; i <= fbcon_last_console; i++) {
		const u8 *other = fbcon_views[i].fontdata;
		if (other && i != vc->num && fontdata_equal(other, data)) {
			use = other;
			break;
		}
	}
	bool failed = false;
	install_font(vc, font->width, font->height, font->glyphs, use, &failed);
	(void)fontdata_release(data);
	return failed ? -EINVAL : 0;
}

// Installs a built-in font, by name or, for a null name, by the normal choice, and reports its
// size to the caller.
int fbcon_font_default(vt_console *vc, vt_font *font, const char *name)
{
	fb_info *info = info_of(vc);
	if (!info)
		return -EINVAL;
	const console_font_desc *f = name ? font_find(name) : choose_font(info);
	if (!f)
		return -ENOENT;
	font->width = f->width;
	font->height = f->height;
	bool failed = false;
	install_font(vc, f->width, f->height, f->glyphs, f->data, &failed);
	return failed ? -EINVAL : 0;
}

int fbcon_font_get(vt_console *vc, vt_font *font, unsigned vpitch)
{
	// The size is filled in before the pitch check, so a caller that gets -ENOSPC can still read
	// the height it has to allow for.
	font->width = vc->font.width;
	font->height = vc->font.height;
	if (vpitch < font->height)
		return -ENOSPC;
	font->glyphs = vc->hi_font_mask ? 512 : 256;
	if (!fbcon_views[vc->num].fontdata)
		return 0;
	return fontdata_export(fbcon_views[vc->num].fontdata, font, vpitch);
}

// Checks whether the framebuffer can show the requested text size, changing the video mode if the
// present one does not fit.
int fbcon_resize(vt_console *vc, unsigned cols, unsigned rows, bool)
{
	fb_info *info = info_of(vc);
	fbcon_console_view *v = &fbcon_views[vc->num];
	if (!info)
		return 0;
	// Rows of glyph bits are padded to whole bytes: 256 glyphs of 8x16 need 4096 bytes, and a
	// width of 12 takes two bytes per row. Shorter data would be read past its end.
	if (v->fontdata && fontdata_length(v->fontdata) <
			       u64((vc->font.width + 7) / 8) * vc->font.height * vc->font.glyphs)
		return -EINVAL;
	u32 w = cols * vc->font.width, h = rows * vc->font.height;
	// The present mode is kept if the text fits with at most one character cell to spare per axis.
	// 170 columns of 8 pixels need 1360, so a width of 1366 will do.
	if (info->var.xres >= w && info->var.xres - w <= vc->font.width && info->var.yres >= h &&
	    info->var.yres - h <= vc->font.height) {
		compute_vrows(vc, info);
		return 0;
	}
	fb_variable_info var = info->var;
	var.xres = w;
	var.yres = h;
	const fb_mode_record *m = mode_best_fit(&var, &info->modelist);
	// The best fit may be smaller than asked for, so it is checked again in whole characters.
	if (!m || m->xres / vc->font.width < cols || m->yres / vc->font.height < rows)
		return -EINVAL;
	// A hidden console does not change the mode, as that would alter the picture of the one on
	// screen.
	if (vt_console_is_visible(vc) && vc->display_mode == 0) {
		var = info->var;
		mode_to_var(&var, m);
		var.activate = FB_ACTIVATE_FORCE;
		(void)fb_apply_var(info, &var);
		view_from_var(v, &info->var);
		if (info->fbcon_par)
			info->fbcon_par->var = info->var;
	}
	compute_vrows(vc, info);
	return 0;
}

// Swaps foreground and background in place. Applying it twice restores the cells, which lets a
// selection be unmarked the same way it was marked.
void fbcon_invert_region(vt_console *vc, u16 *p, unsigned count)
{
	for (; count--; p++) {
		u16 a = vt_cell_read(vc, p);
		if (!vc->can_do_color)
			a ^= 0x0800;
		else if (vc->hi_font_mask == 0x100)
			a = u16((a & 0x11FF) | ((a & 0xE000) >> 4) | ((a & 0x0E00) << 4));
		else
			a = u16((a & 0x88FF) | ((a & 0x7000) >> 4) | ((a & 0x0700) << 4));
		vt_cell_write(vc, a, p);
	}
}

const console_switch_ops fbcon_ops = {
    .owner = nullptr,
    .startup = fbcon_startup,
    .init = fbcon_init,
    .deinit = fbcon_deinit,
    .clear = fbcon_clear,
    .putc = nullptr,
    .putcs = fbcon_putcs,
    .cursor = fbcon_cursor,
    .scroll = fbcon_scroll,
    .switch_to = fbcon_switch,
    .blank = fbcon_blank,
    .font_set = fbcon_font_set,
    .font_get = fbcon_font_get,
    .font_default = fbcon_font_default,
    .resize = fbcon_resize,
    .set_palette = fbcon_set_palette,
    .scrolldelta = nullptr,
    .set_origin = nullptr,
    .save_screen = nullptr,
    .build_attr = nullptr,
    .invert_region = fbcon_invert_region,
};

// Toggles the cursor and queues itself again for as long as the conditions for blinking hold.
void cursor_work_fn(work_item *w)
{
	auto *dw = record_of(w, delayed_work_item, work);
	fbcon_fb_state *st = record_of(dw, fbcon_fb_state, cursor_work);
	// Must not wait for the lock: fb_release waits for this work to finish, and a blocking acquire
	// here would deadlock with a caller that holds the lock.
	if (!console_trylock())
		return;
	fb_info *info = st->info;
	vt_console *vc = st->currcon >= 0 ? vt_consoles[st->currcon] : nullptr;
	if (st->blink_active && vc && info_of(vc) == info && vt_console_is_visible(vc) &&
	    vc->cursor_visible && is_active(vc, info)) {
		// Shows the cursor if it is wanted and currently off; in all other cases it is drawn as
		// off.
		bool show = st->cursor_on && !st->cursor_state.enable;
		u16 c = vt_cell_read(vc, vc->pos);
		st->ops->cursor(vc, info, show, cell_fgc(vc, info, c), cell_bgc(vc, info, c));
		(void)queue_delayed_work(system_power_efficient_wq, &st->cursor_work,
					 st->blink_period);
	} else {
		// Lets a later blink_start queue the work again, which it would refuse to do while the
		// flag is set.
		st->blink_active = false;
	}
	console_unlock_flush();
}

/* ---- The "fbcon" device ---- */

fb_info *fg_info(void)
{
	vt_console *vc = vt_consoles[vt_fg_console];
	return vc ? info_of(vc) : nullptr;
}

ssize_t rotate_show(device *, device_attr_file *, char *buf)
{
	console_lock_acquire();
	fb_info *info = fg_info();
	int r = info ? fbcon_views[vt_fg_console].rotation : 0;
	console_unlock_flush();
	return snprintf(buf, 4096, "%d\n", r);
}

/* An attribute's number in any base, a trailing newline allowed. */
int attr_number(const char *buf, size_t count, unsigned long *v)
{
	char tmp[16];
	size_t n = count < sizeof(tmp) - 1 ? count : sizeof(tmp) - 1;
	memcpy(tmp, buf, n);
	tmp[n] = 0;
	if (n && tmp[n - 1] == '\n')
		tmp[n - 1] = 0;
	return kstrtoul(tmp, 0, v) ? -EINVAL : 0;
}

ssize_t rotate_store(device *, device_attr_file *, const char *buf, size_t count)
{
	unsigned long v;
	if (attr_number(buf, count, &v))
		return -EINVAL;
	return ssize_t(count);
}

// Reports 1 or 0 for the foreground framebuffer's blinking, and -1 if it has none open.
ssize_t blink_show(device *, device_attr_file *, char *buf)
{
	console_lock_acquire();
	fb_info *info = fg_info();
	int v = (!info || !info->fbcon_par) ? -1 : info->fbcon_par->blink_active ? 1 : 0;
	console_unlock_flush();
	return snprintf(buf, 4096, "%d\n", v);
}

// Any non-zero number turns blinking on. The enable flag applies to all framebuffers, but the work
// is started or stopped at once just for the foreground one. Without an open foreground
// framebuffer the write changes nothing.
ssize_t blink_store(device *, device_attr_file *, const char *buf, size_t count)
{
	unsigned long v;
	if (attr_number(buf, count, &v))
		return -EINVAL;
	console_lock_acquire();
	fb_info *info = fg_info();
	if (info && info->fbcon_par) {
		if (v) {
			fbcon_blink_enabled = true;
			blink_start(info);
		} else {
			fbcon_blink_enabled = false;
			blink_stop(info);
		}
	}
	console_unlock_flush();
	return ssize_t(count);
}

const device_attr_file fbcon_attrs[] = {
    {{"rotate", 0644}, rotate_show, rotate_store},
    {{"rotate_all", 0200}, nullptr, rotate_store},
    {{"cursor_blink", 0644}, blink_show, blink_store},
};
// sysfs walks this list up to the null entry, so a new attribute has to go before it.
sysfs_attribute *fbcon_attr_list[] = {
    const_cast<sysfs_attribute *>(&fbcon_attrs[0].attr),
    const_cast<sysfs_attribute *>(&fbcon_attrs[1].attr),
    const_cast<sysfs_attribute *>(&fbcon_attrs[2].attr),
    nullptr,
};
const sysfs_attribute_group fbcon_attr_group = {
    .name = nullptr,
    .visible_mode = nullptr,
    .bin_visible_mode = nullptr,
    .bin_size_of = nullptr,
    .attrs = fbcon_attr_list,
    .bin_attrs = nullptr,
};
const sysfs_attribute_group *const fbcon_attr_groups[] = {&fbcon_attr_group, nullptr};

} // namespace

extern "C" {

// Parses the comma-separated boot option, cutting value apart in place. Unknown parts are skipped,
// and the return value 1 marks the option as handled.
int fbcon_option(char *value)
{
	char *p = value;
	while (p && *p) {
		char *next = strchr(p, ',');
		if (next)
			*next++ = 0;
		if (!strncmp(p, "font:", 5)) {
			(void)strscpy(fbcon_font_name, p + 5);
		} else if (!strncmp(p, "scrollback:", 11)) {
			pr_warn("Ignoring scrollback size option\n");
		} else if (!strncmp(p, "map:", 4)) {
			const char *d = p + 4;
			if (*d) {
				const char *q = d;
				for (unsigned i = 0; i < FBCON_CONSOLES; i++) {
					// The digits repeat until all consoles have an entry: "map:01" gives 0, 1, 0,
					// 1 and so on. An empty list leaves the map as it was.
					if (!*q)
						q = d;
					fbcon_boot_map[i] = s8((*q++ - '0') % int(FB_MAX));
				}
			}
		} else if (!strncmp(p, "vc:", 3)) {
			char *q = p + 3;
			// Console numbers in the option start at 1, so "vc:2-5" becomes the range 1 to 4.
			// Without a second number, the end stays as it was.
			long first = simple_strtol(q, &q, 10) - 1;
			/* A first console below 1 starts the range at console 0, like one above 63.
			 */
			if (first > long(FBCON_CONSOLES - 1) || first < 0)
				first = 0;
			long last = long(fbcon_last_console);
			if (*q == '-')
				last = simple_strtol(q + 1, &q, 10) - 1;
			// A reversed or too large end is extended to the last console: "vc:3-2" covers
			// everything from index 2 upwards.
			if (last < first || last > long(FBCON_CONSOLES - 1))
				last = FBCON_CONSOLES - 1;
			fbcon_first_console = unsigned(first);
			fbcon_last_console = unsigned(last);
			// A restricted range means another driver keeps the remaining consoles, so this one no
			// longer binds as the default.
			fbcon_is_default_driver = false;
		} else if (!strncmp(p, "rotate:", 7)) {
			long r = long(simple_strtoul(p + 7, nullptr, 0));
			// Values above 3 are not quarter turns and give 0.
			fbcon_initial_rotation = r > 3 ? 0 : int(r);
		} else if (!strncmp(p, "margin:", 7)) {
			fbcon_margin_color = u32(simple_strtoul(p + 7, nullptr, 0));
		}
		p = next;
	}
	return 1;
}

void fbcon_option_state(unsigned *first, unsigned *last, bool *as_default, int *rotation)
{
	*first = fbcon_first_console;
	*last = fbcon_last_console;
	*as_default = fbcon_is_default_driver;
	*rotation = fbcon_initial_rotation;
}

void fbcon_option_reset(void)
{
	fbcon_first_console = 0;
	fbcon_last_console = FBCON_CONSOLES - 1;
	fbcon_is_default_driver = true;
	fbcon_initial_rotation = -1;
	fbcon_font_name[0] = 0;
	for (s8 &m : fbcon_boot_map)
		m = 0;
}

// Enters a new framebuffer in the table. The first one that the boot map names takes over the
// console range; later ones get just the consoles mapped to them.
int fbcon_fb_registered(fb_info *info)
{
	if (!fb_lockless_register_fb)
		console_lock_acquire();
	fbcon_caller_locked = !fb_lockless_register_fb;
	int idx = info->node, ret = 0;
	fbcon_fb_table[idx] = info;
	fbcon_fb_count++;
	if (fbcon_primary_index < 0) {
		for (unsigned i = fbcon_first_console; i <= fbcon_last_console; i++) {
			if (fbcon_boot_map[i] == idx) {
				fbcon_primary_index = idx;
				// All consoles in the range go to this framebuffer, even those the boot map gives
				// to another. With "map:01", consoles at odd indexes move over when framebuffer 1
				// registers.
				ret = take_over(idx);
				break;
			}
		}
	} else {
		for (unsigned i = fbcon_first_console; i <= fbcon_last_console; i++)
			if (fbcon_boot_map[i] == idx)
				(void)set_con2fb(i, idx, false);
	}
	fbcon_caller_locked = true;
	if (!fb_lockless_register_fb)
		console_unlock_flush();
	return ret;
}

// Takes a framebuffer away from its consoles, moving them to another one in use if there is one,
// and otherwise unbinding the driver.
void fbcon_fb_unbind(fb_info *info)
{
	int idx = info->node;
	if (!fbcon_bound)
		return;
	int other = -1;
	for (unsigned i = fbcon_first_console; i <= fbcon_last_console; i++)
		if (fbcon_console_map[i] >= 0 && fbcon_console_map[i] != idx) {
			other = fbcon_console_map[i];
			break;
		}
	if (other >= 0) {
		// set_con2fb closes the old framebuffer itself when its last console moves away, so there
		// is no fb_release on this path.
		for (unsigned i = fbcon_first_console; i <= fbcon_last_console; i++)
			if (fbcon_console_map[i] == idx)
				(void)set_con2fb(i, other, false);
		return;
	}
	// Cleared before the unbind, so that fbcon_deinit no longer finds the framebuffer being closed
	// here.
	for (unsigned i = 0; i < FBCON_CONSOLES; i++)
		if (fbcon_console_map[i] == idx)
			fbcon_console_map[i] = -1;
	fb_release(info);
	if (!vt_unbind_driver(&fbcon_ops, fbcon_first_console, fbcon_last_console,
			      fbcon_is_default_driver))
		fbcon_bound = false;
}

// Forgets a framebuffer. The caller must hold the console lock, since the last part drops it and
// takes it again.
void fbcon_fb_unregistered(fb_info *info)
{
	int idx = info->node;
	fbcon_fb_table[idx] = nullptr;
	fbcon_fb_count--;
	for (unsigned i = 0; i < FBCON_CONSOLES; i++)
		if (fbcon_console_map[i] == idx)
			fbcon_console_map[i] = -1;
	if (fbcon_primary_index == idx) {
		fbcon_primary_index = -1;
		// The lowest remaining framebuffer becomes the primary one, and consoles left without a
		// mapping are pointed at it.
		for (unsigned i = 0; i < FB_MAX; i++)
			if (fbcon_fb_table[i]) {
				fbcon_primary_index = int(i);
				break;
			}
		if (fbcon_primary_index >= 0)
			for (unsigned i = fbcon_first_console; i <= fbcon_last_console; i++)
				if (fbcon_console_map[i] < 0)
					fbcon_console_map[i] = s8(fbcon_primary_index);
	}
	if (fbcon_detected_index == idx)
		fbcon_detected_index = -1;
	if (!fbcon_fb_count) {
		/* The VT layer takes the console lock itself to unregister. */
		console_unlock_flush();
		(void)vt_unregister_driver(&fbcon_ops);
		console_lock_acquire();
		fbcon_bound = false;
	}
}

// Hides the cursor without going through fbcon_cursor, so cursor_on still holds the wanted state
// after resume.
void fbcon_suspended(fb_info *info)
{
	fbcon_fb_state *st = info->fbcon_par;
	if (!st || st->currcon < 0)
		return;
	vt_console *vc = vt_consoles[st->currcon];
	if (vc && info_of(vc) == info && vc->display_mode == 0 && vt_console_is_visible(vc))
		st->ops->cursor(vc, info, false, 0, 0);
}

void fbcon_resumed(fb_info *info)
{
	fbcon_fb_state *st = info->fbcon_par;
	if (!st || st->currcon < 0)
		return;
	vt_console *vc = vt_consoles[st->currcon];
	if (vc && info_of(vc) == info && vc->display_mode == 0)
		redraw_console(vc);
}

// Called when the framebuffer core has changed the blank level, to bring the console into line.
void fbcon_fb_blanked(fb_info *info, int level)
{
	fbcon_fb_state *st = info->fbcon_par;
	if (!st || st->currcon < 0)
		return;
	vt_console *vc = vt_consoles[st->currcon];
	if (!vc || info_of(vc) != info || vc->display_mode != 0 || !vt_console_is_visible(vc))
		return;
	// vt_blank and vt_do_unblank can lead back to fbcon_blank, which would hand the level to the
	// driver a second time without this flag.
	fbcon_core_blanking = true;
	if (level)
		vt_blank(false);
	else
		vt_do_unblank(false);
	fbcon_core_blanking = false;
	// Recorded here too, since fbcon_blank does not store a level while the console is inactive.
	st->blank_state = level;
}

// Refits the current console after the framebuffer's settings have changed. Consoles without a
// font are skipped, as its width is a divisor here.
void mode_changed(fb_info *info)
{
	fbcon_fb_state *st = info->fbcon_par;
	if (!st || st->currcon < 0)
		return;
	vt_console *vc = vt_consoles[st->currcon];
	if (!vc || vc->display_mode != 0 || info_of(vc) != info || !vc->font.width)
		return;
	vt_selection_clear();
	st->ops = &fbcon_bit_ops;
	view_from_var(&fbcon_views[vc->num], &info->var);
	fbcon_views[vc->num].mode = mode_match_var(&info->var, &info->modelist);
	(void)vt_console_resize(vc, info->var.xres / vc->font.width,
				info->var.yres / vc->font.height);
	compute_vrows(vc, info);
	if (is_active(vc, info)) {
		fbcon_views[vc->num].yscroll = 0;
		st->ops->update_start(info);
		load_palette(vc, info, vt_ansi_colors);
		redraw_console(vc);
	}
}

// With all set, hidden consoles are resized first and the visible one goes last through
// mode_changed, which also redraws it.
void fbcon_update_consoles(fb_info *info, bool all)
{
	if (!all) {
		mode_changed(info);
		return;
	}
	fbcon_fb_state *st = info->fbcon_par;
	if (!st || st->currcon < 0)
		return;
	vt_selection_clear();
	bool visible = false;
	for (unsigned i = fbcon_first_console; i <= fbcon_last_console; i++) {
		vt_console *vc = vt_consoles[i];
		if (!vc || vc->display_mode != 0 || info_of(vc) != info || !vc->font.width)
			continue;
		if (vt_console_is_visible(vc)) {
			visible = true;
			continue;
		}
		view_from_var(&fbcon_views[i], &info->var);
		(void)vt_console_resize(vc, info->var.xres / vc->font.width,
					info->var.yres / vc->font.height);
	}
	if (visible)
		mode_changed(info);
}

// Rejects settings on which some text console could not show even one character. A console whose
// font is not set yet has size 0 and passes.
int fbcon_mode_change_possible(fb_info *info, const fb_variable_info *var)
{
	u32 xlim = var->xres, ylim = var->yres;
	// The limits are compared after rotation, as in fbcon_font_set.
	if (var->rotate == 1 || var->rotate == 3) {
		u32 t = xlim;
		xlim = ylim;
		ylim = t;
	}
	for (unsigned i = fbcon_first_console; i <= fbcon_last_console; i++) {
		vt_console *vc = vt_consoles[i];
		if (vc && vc->display_mode == 0 && info_of(vc) == info &&
		    (vc->font.width > xlim || vc->font.height > ylim))
			return -EINVAL;
	}
	return 0;
}

// Returns true if some console on this framebuffer still uses an equal mode. It compares contents,
// so the record passed in need not be the one the view points to.
bool fbcon_mode_deleted(fb_info *info, const fb_mode_record *mode)
{
	for (unsigned i = 0; i < FBCON_CONSOLES; i++) {
		vt_console *vc = vt_consoles[i];
		if (vc && info_of(vc) == info && fbcon_views[i].mode &&
		    mode_equal(fbcon_views[i].mode, mode))
			return true;
	}
	return false;
}

// Views point straight into the mode list, so this has to run before the nodes are freed;
// otherwise v.mode would dangle.
void fbcon_delete_mode_list(list_head *list)
{
	list_head *pos;
	list_for_each(pos, list)
	{
		const fb_mode_record *m = &list_entry(pos, fb_mode_node, link)->mode;
		for (fbcon_console_view &v : fbcon_views)
			if (v.mode == m)
				v.mode = nullptr;
	}
}

// Moves consoles to the nearest mode of a replaced list. apply_display then looks the mode up
// again, so the view points into the new list.
void fbcon_new_mode_list(fb_info *info)
{
	for (unsigned i = 0; i < FBCON_CONSOLES; i++) {
		vt_console *vc = vt_consoles[i];
		fbcon_console_view *v = &fbcon_views[i];
		if (!vc || info_of(vc) != info || !v->mode)
			continue;
		const fb_mode_record *m = mode_nearest(v->mode, &info->modelist);
		if (!m)
			continue;
		fb_variable_info var = info->var;
		mode_to_var(&var, m);
		apply_display(vc, info, &var);
	}
}

// Collects the font sizes in use as bit masks, for the driver to check against what it can draw.
// Bits are added to what limits already holds, and len ends up as the largest glyph count.
void fbcon_get_requirement(fb_info *info, fb_blit_limits *limits)
{
	auto add = [&](vt_console *vc) {
		if (!vc->font.width || !vc->font.height)
			return;
		// Bit n - 1 stands for size n: an 8x16 font sets bit 7 of blit_x and bit 15 of blit_y[0].
		limits->blit_x |= u64(1) << (vc->font.width - 1);
		limits->blit_y[(vc->font.height - 1) / 64] |= u64(1)
							      << ((vc->font.height - 1) % 64);
		u32 len = vc->font.glyphs;
		if (len > limits->len)
			limits->len = len;
	};
	if (limits->flags & 1) {
		for (unsigned i = fbcon_first_console; i <= fbcon_last_console; i++) {
			vt_console *vc = vt_consoles[i];
			if (vc && vc->display_mode == 0 && info_of(vc) == info)
				add(vc);
		}
	} else if (vt_consoles[vt_fg_console]) {
		add(vt_consoles[vt_fg_console]);
	}
}

// User space counts consoles from 1. The lock covers just the map lookup, so neither user copy,
// which may fault and sleep, runs under it.
int fbcon_get_con2fb_user(void *argp)
{
	fb_console_map_request req;
	if (_copy_from_user(&req, argp, sizeof(req)))
		return -EFAULT;
	if (req.console - 1 > FBCON_CONSOLES - 1)
		return -EINVAL;
	console_lock_acquire();
	// The sign is carried through, so an unmapped console is reported as 0xFFFFFFFF.
	req.framebuffer = u32(s32(fbcon_console_map[req.console - 1]));
	console_unlock_flush();
	return _copy_to_user(argp, &req, sizeof(req)) ? -EFAULT : 0;
}

int fbcon_set_con2fb_user(const void *argp)
{
	fb_console_map_request req;
	if (_copy_from_user(&req, argp, sizeof(req)))
		return -EFAULT;
	if (req.console - 1 >= FBCON_CONSOLES || req.framebuffer >= FB_MAX)
		return -EINVAL;
	// Done before the console lock is taken: a driver loaded here registers its framebuffer, and
	// fbcon_fb_registered takes that same lock. The table is then checked again, as loading may
	// bring no such device.
	if (!fb_registry[req.framebuffer]) {
		(void)__request_module(true, "fb%d", req.framebuffer);
		if (!fb_registry[req.framebuffer])
			return -EINVAL;
	}
	console_lock_acquire();
	int ret = set_con2fb(req.console - 1, int(req.framebuffer), true);
	console_unlock_flush();
	return ret;
}

// Marks all consoles as unmapped and creates the "fbcon" device. It has to run before a
// framebuffer registers, since it would wipe any mapping made earlier.
void fbcon_start(void)
{
	console_lock_acquire();
	for (s8 &m : fbcon_console_map)
		m = -1;
	if (fb_class_ready) {
		device *d = device_create_with_groups(&fb_graphics_class, nullptr, 0, nullptr,
						      fbcon_attr_groups, "fbcon");
		// A missing device costs the sysfs attributes but not the console, so this is just a
		// warning.
		if (is_error_ptr(d))
			pr_warn("Unable to create device for fbcon; errno = %ld\n", ptr_error(d));
		else
			fbcon_device = d;
	}
	console_unlock_flush();
}
}
