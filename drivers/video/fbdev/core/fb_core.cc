/*
 * The framebuffer core: the registry of up to 32 framebuffers, the
 * operations that change what one shows (settings, pan, blank, suspend),
 * each handed on to the framebuffer console, and the glyph staging buffer
 * helpers the console draws through.
 */
#include <norva/device.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fb.h>
#include <norva/init.h>
#include <norva/module.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/suspend.h>
#include <norva/console.h>

#include "fb_internal.h"

extern "C" {

// Slot i holds the framebuffer whose node is i, or null when it is free. The slots and the count
// change under fb_registration_lock, and fb_info_get takes its reference under it too, so a lookup
// finds either a live framebuffer or an empty slot.
fb_info *fb_registry[FB_MAX];
unsigned fb_registered_count;
DEFINE_MUTEX(fb_registration_lock);

// The info and the driver's private area are one zeroed allocation, so a single kfree releases
// both. The head is rounded up to 8 bytes to keep par aligned: 1001 would become 1008. With
// private_size 0, par stays null. The reference count starts at zero, so fb_info_free accepts an
// info that was not registered.
fb_info *fb_info_alloc(size_t private_size, device *parent)
{
	size_t head = (sizeof(fb_info) + 7) & ~size_t(7);
	auto *info = static_cast<fb_info *>(kzalloc(head + private_size, GFP_KERNEL));
	if (!info)
		return nullptr;
	if (private_size)
		info->par = reinterpret_cast<u8 *>(info) + head;
	info->parent = parent;
	info->rotate_hint = -1;
	info->blank = FB_BLANK_UNBLANK;
	INIT_LIST_HEAD(&info->modelist);
	mutex_init_generic(&info->lock);
	mutex_init_generic(&info->mm_lock);
	return info;
}

void fb_info_free(fb_info *info)
{
	if (!info)
		return;
	if (refcount_read(&info->refcount)) {
		pr_warn("fb%d: freeing a framebuffer that is still referenced\n", info->node);
		return;
	}
	cmap_free(&info->cmap);
	kfree(info);
}

// An index out of range gives an error pointer but a free slot gives null, so callers must test
// for both. A returned framebuffer carries a reference that the caller gives back with
// fb_info_put.
fb_info *fb_info_get(unsigned index)
{
	if (index >= FB_MAX)
		return error_ptr<fb_info>(-ENODEV);
	mutex_lock(&fb_registration_lock);
	fb_info *info = fb_registry[index];
	if (info)
		refcount_inc(&info->refcount);
	mutex_unlock(&fb_registration_lock);
	return info;
}

void fb_info_put(fb_info *info)
{
	if (refcount_dec_and_test(&info->refcount) && info->fbops->destroy)
		info->fbops->destroy(info);
}

int fb_register(fb_info *info)
{
	mutex_lock(&fb_registration_lock);
	// The bit is flipped, not set: a driver that left it clear goes on with it set, while one that
	// had set it ends up with it clear and is refused.
	info->flags ^= FBINFO_OTHER_ENDIAN;
	if (!(info->flags & FBINFO_OTHER_ENDIAN)) {
		pr_err("%s: enable CONFIG_FB_LITTLE_ENDIAN to support this framebuffer\n",
		       info->fix.id);
		mutex_unlock(&fb_registration_lock);
		return -ENOSYS;
	}
	unsigned index = FB_MAX;
	if (fb_registered_count < FB_MAX)
		for (unsigned i = 0; i < FB_MAX && index == FB_MAX; i++)
			if (!fb_registry[i])
				index = i;
	/* A refused registration leaves the flags as the driver set them, so it can retry. */
	if (index == FB_MAX) {
		info->flags ^= FBINFO_OTHER_ENDIAN;
		mutex_unlock(&fb_registration_lock);
		return -ENXIO;
	}
	// Zeroed memory that did not come through fb_info_alloc has a null list head, which
	// modelist_add could not walk.
	if (!info->modelist.next)
		INIT_LIST_HEAD(&info->modelist);
	fb_mode_record mode;
	mode_from_var(&mode, &info->var);
	int err = modelist_add(&mode, &info->modelist);
	if (err) {
		info->flags ^= FBINFO_OTHER_ENDIAN;
		mutex_unlock(&fb_registration_lock);
		return err;
	}
	info->node = s32(index);
	// This is the registration's own reference, given back at the end of fb_unregister.
	refcount_set(&info->refcount, 1);
	mutex_init_generic(&info->lock);
	mutex_init_generic(&info->mm_lock);
	if (info->fbops->blank)
		info->blank = FB_BLANK_POWERDOWN;
	fb_device_create(info);
	// A driver may bring its own staging buffer. One supplied here is marked FB_GLYPH_BUF_CORE,
	// the flag fb_unregister tests before freeing, so a driver's buffer stays the driver's to
	// release. A failed allocation does not stop the registration.
	if (!info->pixmap.addr) {
		info->pixmap.addr = static_cast<u8 *>(kmalloc(8192, GFP_KERNEL));
		if (info->pixmap.addr) {
			info->pixmap.size = 8192;
			info->pixmap.buf_align = 1;
			info->pixmap.scan_align = 1;
			info->pixmap.access_align = 32;
			info->pixmap.flags = FB_GLYPH_BUF_CORE;
		}
	}
	info->pixmap.offset = 0;
	// Masks left at zero would say that no glyph size can be drawn; all ones stands for no stated
	// limit.
	if (!info->pixmap.blit_x)
		info->pixmap.blit_x = ~u64(0);
	if (!info->pixmap.blit_y[0] && !info->pixmap.blit_y[1])
		info->pixmap.blit_y[0] = info->pixmap.blit_y[1] = ~u64(0);
	if (info->dev)
		(void)pm_console_switch_required(info->dev, !info->skip_vt_switch);
	fb_registry[index] = info;
	fb_registered_count++;
	err = fbcon_fb_registered(info);
	mutex_unlock(&fb_registration_lock);
	return err;
}

void fb_unregister(fb_info *info)
{
	mutex_lock(&fb_registration_lock);
	// The node is range-checked before it serves as an index, and the slot must hold this very
	// info, or nothing is changed.
	if (info->node < 0 || unsigned(info->node) >= FB_MAX || fb_registry[info->node] != info) {
		pr_warn("fb_unregister: fb%d is not registered\n", info->node);
		mutex_unlock(&fb_registration_lock);
		return;
	}
	/* The sleep core keys its list by the device: only the pointer is passed on. */
	device *gone = info->dev;
	fb_device_destroy(info);
	if (gone)
		pm_console_switch_unregister(gone);
	console_lock_acquire();
	fbcon_fb_unbind(info);
	console_unlock_flush();
	if (info->pixmap.addr && (info->pixmap.flags & FB_GLYPH_BUF_CORE)) {
		kfree(info->pixmap.addr);
		info->pixmap.addr = nullptr;
	}
	console_lock_acquire();
	fbcon_delete_mode_list(&info->modelist);
	modelist_destroy(&info->modelist);
	fb_registry[info->node] = nullptr;
	fb_registered_count--;
	fbcon_fb_unregistered(info);
	console_unlock_flush();
	mutex_unlock(&fb_registration_lock);
	// This comes last and outside the lock because destroy may release info, which must not be
	// touched afterwards.
	fb_info_put(info);
}

unsigned fb_color_depth(const fb_variable_info *var, const fb_fixed_info *fix)
{
	if (fix->visual == FB_VISUAL_MONO01 || fix->visual == FB_VISUAL_MONO10)
		return 1;
	// Three identical bitfields mean one value shared by all colours, so its length counts once: 8
	// bits at offset 0 give 8, while 5-6-5 gives 16.
	if (var->green.length == var->blue.length && var->green.length == var->red.length &&
	    var->green.offset == var->blue.offset && var->green.offset == var->red.offset)
		return var->green.length;
	return var->green.length + var->red.length + var->blue.length;
}

int fb_pan(fb_info *info, fb_variable_info *var)
{
	fb_fixed_info *fix = &info->fix;
	u32 yres = info->var.yres;
	u32 err = 0;
	// A nonzero offset must be a multiple of the hardware's step, and a step of zero means it
	// cannot move that way. Wrapping lets the window run past the bottom of the virtual screen, so
	// yres drops out of the limit: with yres 768 and yres_virtual 1536, panning stops at 768 and
	// wrapping at 1536.
	if (var->yoffset > 0) {
		if (var->vmode & FB_VMODE_YWRAP) {
			if (!fix->ywrapstep || var->yoffset % fix->ywrapstep)
				err = 1;
			else
				yres = 0;
		} else if (!fix->ypanstep || var->yoffset % fix->ypanstep) {
			err = 1;
		}
	}
	if (var->xoffset > 0 && (!fix->xpanstep || var->xoffset % fix->xpanstep))
		err = 1;
	if (err || !info->fbops->pan || var->yoffset > info->var.yres_virtual - yres ||
	    var->xoffset > info->var.xres_virtual - info->var.xres)
		return -EINVAL;
	int ret = info->fbops->pan(var, info);
	if (ret)
		return ret;
	info->var.xoffset = var->xoffset;
	info->var.yoffset = var->yoffset;
	if (var->vmode & FB_VMODE_YWRAP)
		info->var.vmode |= FB_VMODE_YWRAP;
	else
		info->var.vmode &= ~FB_VMODE_YWRAP;
	return 0;
}

int fb_apply_var(fb_info *info, fb_variable_info *var)
{
	if (var->activate & FB_ACTIVATE_INV_MODE) {
		fb_mode_record mode1, mode2;
		mode_from_var(&mode1, var);
		mode_from_var(&mode2, &info->var);
		if (mode_equal(&mode1, &mode2))
			return -EINVAL;
		if (fbcon_mode_deleted(info, &mode1))
			return -EINVAL;
		// info->mode may point into the list entry that modelist_remove is about to free.
		if (info->mode && mode_equal(info->mode, &mode1))
			info->mode = nullptr;
		modelist_remove(&mode1, &info->modelist);
		return 0;
	}
	if (!(var->activate & FB_ACTIVATE_FORCE) && !memcmp(&info->var, var, sizeof(*var)))
		return 0;
	if ((info->fix.capabilities & 1) && var->grayscale > 1) {
		const u32 *bf = &var->red.offset;
		for (unsigned i = 0; i < 12; i++)
			if (bf[i])
				return -EINVAL;
	}
	// Without check_var the mode is fixed: the call succeeds, but var comes back holding the
	// current settings.
	if (!info->fbops->check_var) {
		*var = info->var;
		return 0;
	}
	u32 product;
	// Both products must fit in 32 bits before the driver sees the sizes: 65536 by 65536 is 2^32
	// and is refused.
	if (var->xres < 8 || var->yres < 8 ||
	    __builtin_mul_overflow(var->xres, var->yres, &product) ||
	    __builtin_mul_overflow(var->xres_virtual, var->yres_virtual, &product))
		return -EINVAL;
	int ret = info->fbops->check_var(var, info);
	if (ret)
		return ret;
	// Tested after check_var because the driver may adjust the sizes. fb_pan subtracts visible
	// from virtual size unsigned, so a smaller virtual size would wrap to a huge limit.
	if (var->xres_virtual < var->xres || var->yres_virtual < var->yres) {
		pr_warn("WARNING: fbcon: Driver '%s' missed to adjust virtual screen size "
			"(%ux%u vs. %ux%u)\n",
			info->fix.id, var->xres_virtual, var->yres_virtual, var->xres, var->yres);
		return -EINVAL;
	}
	// A test request ends here with the driver's adjustments left in var, which
	// modelist_revalidate compares with the mode it asked for.
	if (var->activate & FB_ACTIVATE_MASK)
		return 0;
	if (info->fbops->get_caps) {
		fb_blit_limits caps = {}, fbcaps = {};
		caps.flags = (var->activate & FB_ACTIVATE_ALL) ? 1 : 0;
		fbcon_get_requirement(info, &caps);
		info->fbops->get_caps(info, &fbcaps, var);
		if ((fbcaps.blit_x & caps.blit_x) != caps.blit_x ||
		    (fbcaps.blit_y[0] & caps.blit_y[0]) != caps.blit_y[0] ||
		    (fbcaps.blit_y[1] & caps.blit_y[1]) != caps.blit_y[1] || fbcaps.len < caps.len)
			return -EINVAL;
	}
	// fb_set_par is handed info alone, so the new settings must be stored before the call and put
	// back if it fails.
	fb_variable_info old = info->var;
	info->var = *var;
	if (info->fbops->fb_set_par) {
		ret = info->fbops->fb_set_par(info);
		if (ret) {
			info->var = old;
			pr_warn("detected fb_set_par error, error code: %d\n", ret);
			return ret;
		}
	}
	// The results of panning and of loading the colour map are dropped, so a driver that cannot
	// pan can still change mode.
	fb_variable_info pan = info->var;
	(void)fb_pan(info, &pan);
	(void)cmap_apply(&info->cmap, info);
	if (info->modelist.next && !list_empty(&info->modelist)) {
		fb_mode_record mode;
		mode_from_var(&mode, &info->var);
		ret = modelist_add(&mode, &info->modelist);
		if (ret) {
			info->var = old;
			return ret;
		}
	}
	return 0;
}

int fb_apply_var_and_notify(fb_info *info, fb_variable_info *var)
{
	int ret = fbcon_mode_change_possible(info, var);
	if (ret)
		return ret;
	ret = fb_apply_var(info, var);
	if (!ret)
		fbcon_update_consoles(info, var->activate & FB_ACTIVATE_ALL);
	return ret;
}

int fb_set_blank_level(fb_info *info, int level)
{
	if (!info->fbops->blank)
		return -EINVAL;
	if (level > FB_BLANK_POWERDOWN)
		level = FB_BLANK_POWERDOWN;
	int old = info->blank;
	info->blank = level;
	int ret = info->fbops->blank(level, info);
	if (ret)
		info->blank = old;
	return ret;
}

int fb_blank_and_notify(fb_info *info, int level)
{
	int ret = fb_set_blank_level(info, level);
	fbcon_fb_blanked(info, level);
	return ret;
}

void fb_set_suspend_state(fb_info *info, int state)
{
	if (!console_lock_held())
		pr_warn("fb%d: suspend state changed without the console lock\n", info->node);
	// The order is mirrored so that the console is called while state is still 0 on suspend and
	// already 0 on resume.
	if (state) {
		fbcon_suspended(info);
		info->state = 1;
	} else {
		info->state = 0;
		fbcon_resumed(info);
	}
}

u8 *fb_glyph_buffer_reserve(fb_info *info, fb_glyph_buffer *buf, u32 size)
{
	bool sync = (buf->flags & FB_GLYPH_BUF_SYNC) && info->fbops->sync;
	if (buf->flags & FB_GLYPH_BUF_IOMEM) {
		if (sync)
			(void)info->fbops->sync(info);
		return buf->addr;
	}
	u32 align = buf->buf_align ? buf->buf_align : 1;
	buf->offset = (buf->offset + align - 1) & ~(align - 1);
	// The buffer is used as a ring. With size 8192, offset 8185 and alignment 4, the offset rounds
	// up to 8188; 16 more bytes do not fit, so the space starts again at 0. The sync lets the
	// hardware finish with older glyphs before they are overwritten. The alignment must be a power
	// of two, and size must not exceed buf->size.
	if (buf->offset + size > buf->size) {
		if (sync)
			(void)info->fbops->sync(info);
		buf->offset = 0;
	}
	u8 *addr = buf->addr + buf->offset;
	buf->offset += size;
	return addr;
}

void fb_pad_rows(u8 *dst, u32 d_pitch, const u8 *src, u32 s_pitch, u32 rows)
{
	for (u32 i = 0; i < rows; i++, dst += d_pitch, src += s_pitch)
		memcpy(dst, src, s_pitch);
}

void fb_pad_rows_shifted(u8 *dst, u32 d_pitch, const u8 *src, u32 bytes, u32 rows, u32 shift_high,
			 u32 shift_low, u32 mod)
{
	// Glyph bytes land across two destination bytes. With shift_low 3 and shift_high 5, keep is
	// 0xE0: a source byte 0xFF fills the low 5 bits of dst[j] and puts 0xE0 into dst[j + 1], which
	// the next pass keeps. For the last byte the spill is written only if shift_high < mod: 4
	// leftover bits fit in the 5 free ones, 6 do not.
	u8 keep = u8(0xFF << shift_high);
	/* Each row: the whole bytes, then the partial last byte of the glyph row. */
	for (u32 i = rows; i--; dst += d_pitch) {
		for (u32 j = 0; j <= bytes; j++) {
			u8 t = *src++;
			dst[j] = u8((dst[j] & keep) | (t >> shift_low));
			if (j < bytes || shift_high < mod)
				dst[j + 1] = u8(t << shift_high);
		}
	}
}

int fb_start(void)
{
	// Each failure undoes the earlier steps in reverse order, and the console starts only once all
	// three are up.
	int err = fb_class_start();
	if (err) {
		pr_err("Unable to create fb class; errno = %d\n", err);
		return err;
	}
	err = fb_proc_start();
	if (err) {
		fb_class_stop();
		return err;
	}
	err = fb_chrdev_start();
	if (err) {
		pr_err("Unable to get major %d for fb devs\n", FB_MAJOR);
		fb_proc_stop();
		fb_class_stop();
		return err;
	}
	fbcon_start();
	return 0;
}
}

namespace
{
int fb_core_start(void)
{
	(void)fb_start();
	return 0;
}
subsys_initcall(fb_core_start);
} // namespace
