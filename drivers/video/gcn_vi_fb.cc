/*
 * The console's video driver: a 640 x 480 framebuffer of 16 bits a pixel
 * (5-6-5) in kernel virtual memory, drawn by the system-memory routines.
 * The video interface scans a Y'CbCr 4:2:2 frame (two pixels a 32-bit
 * word, in memory it reads without cache flushes), so every drawing call and write also brings
 * its own area of the scanned frame up to date before it returns: a glyph
 * or a fill in one colour pair is written there directly from a table of
 * the pair's four two-pixel words, anything else is converted from the RGB
 * pixels it left. Only a frame mapped into user space, whose changes
 * nothing reports, is converted whole at a modest rate, and only while a
 * mapping exists. The platform driver also registers the encoder's I2C
 * driver and sets the mode through it.
 */
#include <asm/io.h>
#include <asm/pgtable.h>
#include <hw/video_interface.h>
#include <norva/byteorder.h>
#include <norva/console.h>
#include <norva/dma-mapping.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fb.h>
#include <norva/init.h>
#include <norva/mm_area.h>
#include <norva/platform_device.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/string.h>
#include <norva/vmalloc.h>
#include <norva/workqueue.h>

#include "av_encoder.h"

namespace
{

constexpr u32 XRES = 640, YRES = 480, BPP = 16, LINE = XRES * 2;
constexpr u32 FRAME = LINE * YRES;
constexpr u32 SCAN_LINE = XRES * 2;         /* 4:2:2, two bytes a pixel */
constexpr unsigned long MAPPED_PERIOD = 50; /* jiffies between conversions of a mapped frame */
constexpr unsigned PAIR_CACHE = 16;

/* Eight pixels of one source byte: four words of the RGB frame, four of the scanned one. */
struct mono_byte {
	be32 rgb[4];
	u32 scan[4];
};
static_assert(sizeof(mono_byte) == 32);

struct gcn_vi_par {
	volatile u8 *regs;
	u32 *scan; /* the Y'CbCr frame the interface reads (coherent DMA memory) */
	dma_addr_t scan_bus;
	u32 pseudo_palette[16];
	fb_info *info;
	bool enabled;
	u32 black; /* the scanned word of two black pixels */
	/* User mappings of the frame, and the work converting it while there are any. */
	spinlock map_lock;
	int map_count;
	bool mapped_work_queued;
	delayed_work_item mapped_work;
	/*
	 * The scanned words of the colour pair drawn last, by pixel pattern
	 * (left pixel high), and what every source byte becomes in it in both
	 * frames (built when a glyph is first drawn in the pair); drawing calls
	 * come from the console, under the console lock.
	 */
	u32 mono_fg, mono_bg, mono_word[4];
	bool mono_table_ready;
	mono_byte mono_table[256];
};

gcn_vi_par *par_of(fb_info *info)
{
	return static_cast<gcn_vi_par *>(info->par);
}

void reg16(gcn_vi_par *p, u32 off, u16 v)
{
	out_be16(reinterpret_cast<volatile u16 *>(p->regs + off), v);
}

void reg32(gcn_vi_par *p, u32 off, u32 v)
{
	out_be32(reinterpret_cast<volatile u32 *>(p->regs + off), v);
}

inline u8 clamp8(int v)
{
	return u8(v < 0 ? 0 : v > 255 ? 255 : v);
}

/* Two 5-6-5 pixels as one Y0 Cb Y1 Cr word (ITU-R BT.601, studio range). */
u32 pair_to_ycbcr(u32 a, u32 b)
{
	int r0 = int((a >> 11) & 31) * 255 / 31, g0 = int((a >> 5) & 63) * 255 / 63,
	    b0 = int(a & 31) * 255 / 31;
	int r1 = int((b >> 11) & 31) * 255 / 31, g1 = int((b >> 5) & 63) * 255 / 63,
	    b1 = int(b & 31) * 255 / 31;
	int y0 = 16 + ((66 * r0 + 129 * g0 + 25 * b0 + 128) >> 8);
	int y1 = 16 + ((66 * r1 + 129 * g1 + 25 * b1 + 128) >> 8);
	int r = (r0 + r1) / 2, g = (g0 + g1) / 2, bl = (b0 + b1) / 2;
	int cb = 128 + ((-38 * r - 74 * g + 112 * bl + 128) >> 8);
	int cr = 128 + ((112 * r - 94 * g - 18 * bl + 128) >> 8);
	return u32(clamp8(y0)) << 24 | u32(clamp8(cb)) << 16 | u32(clamp8(y1)) << 8 | clamp8(cr);
}

/*
 * Converts the pixels [x0, x1) of lines [y0, y1) into the scanned frame.
 * Writers, the mapped frame's work and the console may convert at once, so
 * the cache of recent pixel pairs (text has few colours) is the call's own.
 */
void convert(fb_info *info, u32 x0, u32 y0, u32 x1, u32 y1)
{
	gcn_vi_par *p = par_of(info);
	if (x1 > XRES)
		x1 = XRES;
	if (y1 > YRES)
		y1 = YRES;
	x0 &= ~1u;
	if (x0 >= x1 || y0 >= y1)
		return;
	/* Every slot starts as the black pair, whose key is 0. */
	u32 cache_key[PAIR_CACHE], cache_word[PAIR_CACHE];
	for (unsigned i = 0; i < PAIR_CACHE; i++) {
		cache_key[i] = 0;
		cache_word[i] = p->black;
	}
	for (u32 y = y0; y < y1; y++) {
		const u32 *src = reinterpret_cast<const u32 *>(info->screen_base + y * LINE);
		u32 *dst = p->scan + y * (SCAN_LINE / 4);
		for (u32 x = x0 / 2; x < (x1 + 1) / 2; x++) {
			u32 key = src[x]; /* the two pixels as the machine stores them */
			unsigned slot = (key ^ (key >> 16) ^ (key >> 5)) & (PAIR_CACHE - 1);
			if (cache_key[slot] != key) {
				const u16 *px = reinterpret_cast<const u16 *>(&src[x]);
				cache_key[slot] = key;
				cache_word[slot] = pair_to_ycbcr(px[0], px[1]);
			}
			dst[x] = cache_word[slot];
		}
	}
}

/*
 * The scanned words of a colour pair's four two-pixel patterns (bit 1 the
 * left pixel, set for the foreground), or nullptr when a colour is not one
 * of the pseudo palette's.
 */
const u32 *mono_words(gcn_vi_par *p, u32 fg_color, u32 bg_color)
{
	if (fg_color >= 16 || bg_color >= 16)
		return nullptr;
	u32 fg = p->pseudo_palette[fg_color] & 0xFFFF, bg = p->pseudo_palette[bg_color] & 0xFFFF;
	if (fg != p->mono_fg || bg != p->mono_bg) {
		p->mono_fg = fg;
		p->mono_bg = bg;
		p->mono_word[0] = pair_to_ycbcr(bg, bg);
		p->mono_word[1] = pair_to_ycbcr(bg, fg);
		p->mono_word[2] = pair_to_ycbcr(fg, bg);
		p->mono_word[3] = pair_to_ycbcr(fg, fg);
		p->mono_table_ready = false;
	}
	return p->mono_word;
}

/* Both frames' words of every source byte in the colour pair mono_words chose last. */
const mono_byte *mono_table(gcn_vi_par *p)
{
	if (!p->mono_table_ready) {
		u32 fg = p->mono_fg, bg = p->mono_bg;
		const u32 rgb[4] = {bg << 16 | bg, bg << 16 | fg, fg << 16 | bg, fg << 16 | fg};
		for (unsigned b = 0; b < 256; b++) {
			mono_byte *q = &p->mono_table[b];
			for (unsigned k = 0; k < 4; k++) {
				unsigned pattern = (b >> (6 - 2 * k)) & 3;
				q->rgb[k] = cpu_to_be32(rgb[pattern]);
				q->scan[k] = p->mono_word[pattern];
			}
		}
		p->mono_table_ready = true;
	}
	return p->mono_table;
}

/*
 * The scanned word of two pixels of one pseudo-palette colour, from the
 * drawn pair when it is one of its colours (a fill in the text's own
 * background leaves the pair as it is); false when the colour is not one
 * of the palette's.
 */
bool solid_word(gcn_vi_par *p, u32 color, u32 *word)
{
	if (color >= 16)
		return false;
	u32 c = p->pseudo_palette[color] & 0xFFFF;
	*word = c == p->mono_bg   ? p->mono_word[0]
		: c == p->mono_fg ? p->mono_word[3]
				  : pair_to_ycbcr(c, c);
	return true;
}

/* Whether [dx, dx + w) x [dy, dy + h) lies in the frame and covers whole pixel pairs. */
bool whole_pairs(u32 dx, u32 dy, u32 w, u32 h)
{
	return !(dx & 1) && !(w & 1) && dx <= XRES && w <= XRES - dx && dy <= YRES &&
	       h <= YRES - dy;
}

void gcn_fillrect(fb_info *info, const fb_fill_request *r)
{
	sys_fillrect(info, r);
	gcn_vi_par *p = par_of(info);
	u32 word;
	if (r->rop != ROP_COPY || !solid_word(p, r->color, &word) ||
	    !whole_pairs(r->dx, r->dy, r->width, r->height)) {
		convert(info, r->dx, r->dy, r->dx + r->width, r->dy + r->height);
		return;
	}
	/* Locals: the stores below may alias the request. */
	u32 words = r->width / 2, height = r->height;
	u32 *line = p->scan + r->dy * (SCAN_LINE / 4) + r->dx / 2;
	for (u32 y = 0; y < height; y++, line += SCAN_LINE / 4)
		fb_store_words(line, word, words);
}

void gcn_copyarea(fb_info *info, const fb_copy_request *r)
{
	sys_copyarea(info, r);
	gcn_vi_par *p = par_of(info);
	if (!(r->sx & 1) && whole_pairs(r->sx, r->sy, r->width, r->height) &&
	    whole_pairs(r->dx, r->dy, r->width, r->height)) {
		bool up = r->sy < r->dy;
		for (u32 i = 0; i < r->height; i++) {
			u32 y = up ? r->height - 1 - i : i;
			memmove(p->scan + (r->dy + y) * (SCAN_LINE / 4) + r->dx / 2,
				p->scan + (r->sy + y) * (SCAN_LINE / 4) + r->sx / 2, r->width * 2);
		}
		return;
	}
	convert(info, r->dx, r->dy, r->dx + r->width, r->dy + r->height);
}

/*
 * A glyph image in one colour pair, over whole bytes and pixel pairs, is
 * drawn into both frames in one pass; anything else is drawn by the
 * system-memory routine and converted.
 */
void gcn_imageblit(fb_info *info, const fb_image_request *r)
{
	gcn_vi_par *p = par_of(info);
	const u32 *words = r->depth == 1 ? mono_words(p, r->fg_color, r->bg_color) : nullptr;
	if (!words || (r->width & 7) || !whole_pairs(r->dx, r->dy, r->width, r->height)) {
		sys_imageblit(info, r);
		convert(info, r->dx, r->dy, r->dx + r->width, r->dy + r->height);
		return;
	}
	const mono_byte *table = mono_table(p);
	const u8 *src = r->data;
	u32 bytes = r->width / 8, height = r->height;
	be32 *rgb_line = reinterpret_cast<be32 *>(info->screen_base + r->dy * LINE + r->dx * 2);
	u32 *scan_line = p->scan + r->dy * (SCAN_LINE / 4) + r->dx / 2;
	for (u32 y = 0; y < height; y++, rgb_line += LINE / 4, scan_line += SCAN_LINE / 4) {
		be32 *rgb = rgb_line;
		u32 *scan = scan_line;
		for (u32 i = 0; i < bytes; i++, rgb += 4, scan += 4) {
			const mono_byte *q = table + *src++;
			rgb[0] = q->rgb[0];
			rgb[1] = q->rgb[1];
			rgb[2] = q->rgb[2];
			rgb[3] = q->rgb[3];
			scan[0] = q->scan[0];
			scan[1] = q->scan[1];
			scan[2] = q->scan[2];
			scan[3] = q->scan[3];
		}
	}
}

ssize_t gcn_write(fb_info *info, const char *buf, size_t count, s64 *pos)
{
	s64 start = *pos;
	ssize_t n = fb_sysmem_write(info, buf, count, pos);
	if (n > 0)
		convert(info, 0, u32(start / LINE), XRES, u32((start + n + LINE - 1) / LINE));
	return n;
}

int gcn_check_var(fb_variable_info *var, fb_info *info)
{
	if (var->xres != XRES || var->yres != YRES || var->bits_per_pixel != BPP)
		return -EINVAL;
	var->xres_virtual = XRES;
	var->yres_virtual = YRES;
	var->xoffset = var->yoffset = 0;
	var->red = info->var.red;
	var->green = info->var.green;
	var->blue = info->var.blue;
	var->transp = info->var.transp;
	return 0;
}

int gcn_set_color_reg(unsigned regno, unsigned red, unsigned green, unsigned blue, unsigned,
		      fb_info *info)
{
	if (regno >= 16)
		return -EINVAL;
	par_of(info)->pseudo_palette[regno] =
	    (red & 0xF800) | ((green & 0xFC00) >> 5) | ((blue & 0xF800) >> 11);
	return 0;
}

void scan_enable(gcn_vi_par *p, bool on)
{
	p->enabled = on;
	reg16(p, VI_DCR, on ? VI_DCR_ENABLE : 0);
}

int gcn_blank(int level, fb_info *info)
{
	scan_enable(par_of(info), level == FB_BLANK_UNBLANK);
	return 0;
}

/*
 * Converts a mapped frame whole, again after the period while it stays
 * mapped; under the console lock, so that the console's own drawing and
 * this conversion do not interleave on the same pixels.
 */
void mapped_work_fn(work_item *w)
{
	auto *dw = record_of(w, delayed_work_item, work);
	gcn_vi_par *p = record_of(dw, gcn_vi_par, mapped_work);
	console_lock_acquire();
	convert(p->info, 0, 0, XRES, YRES);
	console_unlock_flush();
	spin_guard_irqsave guard(&p->map_lock);
	p->mapped_work_queued = p->map_count > 0;
	if (p->mapped_work_queued)
		(void)queue_delayed_work(system_long_wq, &p->mapped_work, MAPPED_PERIOD);
}

/* One more mapping; the first starts the periodic conversion. */
void map_get(gcn_vi_par *p)
{
	spin_guard_irqsave guard(&p->map_lock);
	p->map_count++;
	if (!p->mapped_work_queued) {
		p->mapped_work_queued = true;
		(void)queue_delayed_work(system_long_wq, &p->mapped_work, MAPPED_PERIOD);
	}
}

void area_open(vm_area_struct *area)
{
	map_get(par_of(static_cast<fb_info *>(area->private_data)));
}

/* A mapping gone; after the last one the pending run converts once more and stops. */
void area_close(vm_area_struct *area)
{
	gcn_vi_par *p = par_of(static_cast<fb_info *>(area->private_data));
	spin_guard_irqsave guard(&p->map_lock);
	if (p->map_count > 0)
		p->map_count--;
}

const vm_area_operations gcn_area_ops = {
    .open = area_open,
    .close = area_close,
    .mapped = nullptr,
    .split_check = nullptr,
    .mremap = nullptr,
    .mprotect = nullptr,
    .fault = nullptr,
    .unused_7 = nullptr,
    .map_pages = nullptr,
    .page_size = nullptr,
    .page_mkwrite = nullptr,
    .frame_mkwrite = nullptr,
    .access = nullptr,
    .name = nullptr,
};

int gcn_mmap(fb_info *info, vm_area_struct *area)
{
	int err = remap_vmalloc_range(area, info->screen_base, area->pgoff);
	if (err)
		return err;
	area->ops = &gcn_area_ops;
	area->private_data = info;
	map_get(par_of(info));
	return 0;
}

const fb_driver_ops gcn_fb_ops = {
    .owner = nullptr,
    .open = nullptr,
    .release = nullptr,
    .fb_read = fb_sysmem_read,
    .fb_write = gcn_write,
    .check_var = gcn_check_var,
    .fb_set_par = nullptr,
    .set_color_reg = gcn_set_color_reg,
    .set_cmap = nullptr,
    .blank = gcn_blank,
    .pan = nullptr,
    .fill_rect = gcn_fillrect,
    .copy_area = gcn_copyarea,
    .draw_image = gcn_imageblit,
    .cursor = nullptr,
    .sync = nullptr,
    .ioctl = nullptr,
    .compat_ioctl = nullptr,
    .fb_mmap = gcn_mmap,
    .get_caps = nullptr,
    .destroy = nullptr,
};

void fill_settings(fb_info *info)
{
	fb_variable_info *v = &info->var;
	v->xres = v->xres_virtual = XRES;
	v->yres = v->yres_virtual = YRES;
	v->bits_per_pixel = BPP;
	v->red = {11, 5, 0};
	v->green = {5, 6, 0};
	v->blue = {0, 5, 0};
	v->vmode = FB_VMODE_INTERLACED;
	v->activate = 0;
	v->height = v->width = ~0u;
	fb_fixed_info *f = &info->fix;
	memcpy(f->id, "gcnfb", 6);
	f->smem_len = FRAME;
	f->type = FB_TYPE_PACKED_PIXELS;
	f->visual = FB_VISUAL_TRUECOLOR;
	f->line_length = LINE;
}

int gcn_vi_probe(platform_device *pdev)
{
	device *dev = &pdev->dev;
	char *option = nullptr;
	if (fb_options_for("gcnfb", &option)) {
		kfree(option);
		return -ENODEV;
	}
	kfree(option);
	void *regs = platform_devm_map_resource(pdev, 0);
	if (is_error_ptr(regs))
		return int(ptr_error(regs));
	fb_info *info = fb_info_alloc(sizeof(gcn_vi_par), dev);
	if (!info)
		return -ENOMEM;
	gcn_vi_par *p = par_of(info);
	p->regs = static_cast<volatile u8 *>(regs);
	p->info = info;
	delayed_work_init(&p->mapped_work, mapped_work_fn);
	spin_lock_init(&p->map_lock);
	/* Zeroed (black) here: asked of the allocator, its pages would be cleared twice. */
	info->screen_base = static_cast<u8 *>(
	    vmalloc_in_range(FRAME, 1, vmalloc_range_start(), vmalloc_range_end(), GFP_KERNEL,
			     PAGE_KERNEL, VAREA_USERMAP, -1, nullptr));
	if (info->screen_base)
		memset(info->screen_base, 0, FRAME);
	p->scan = static_cast<u32 *>(dma_alloc_attrs(dev, FRAME, &p->scan_bus, GFP_KERNEL, 0));
	int err = -ENOMEM;
	if (!info->screen_base || !p->scan)
		goto fail;
	fill_settings(info);
	info->flags = FBINFO_VIRTFB;
	info->fbops = &gcn_fb_ops;
	info->pseudo_palette = p->pseudo_palette;
	info->fix.smem_start = u32(p->scan_bus);
	info->flags |= FBINFO_HIDE_SMEM_START;
	err = cmap_alloc(&info->cmap, 16, false);
	if (err)
		goto fail;
	p->black = pair_to_ycbcr(0, 0);
	p->mono_word[0] = p->mono_word[1] = p->mono_word[2] = p->mono_word[3] = p->black;
	fb_store_words(p->scan, p->black, FRAME / 4);
	reg32(p, VI_FRAME_ADDR, u32(p->scan_bus));
	reg16(p, VI_STRIDE, u16(SCAN_LINE / 32));
	reg16(p, VI_WIDTH, u16(XRES));
	reg16(p, VI_VTR, u16((YRES / 2) << VI_VTR_ACTIVE_SHIFT | 6));
	av_encoder_set_mode(AV_ENCODER_MODE_480I);
	scan_enable(p, true);
	err = fb_register(info);
	if (err)
		goto fail;
	platform_set_drvdata(pdev, info);
	return 0;
fail:
	cmap_free(&info->cmap);
	if (p->scan)
		dma_free_attrs(dev, FRAME, p->scan, p->scan_bus, 0);
	vfree(info->screen_base);
	fb_info_free(info);
	return err;
}

const of_match_entry gcn_vi_ids[] = {
    {"", "", "nintendo,hollywood-vi", nullptr},
    {"", "", "nintendo,flipper-vi", nullptr},
    {},
};

constinit platform_driver gcn_vi_driver = {
    .probe = gcn_vi_probe,
    .remove = nullptr,
    .shutdown = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .drv = {.name = "gcn-vi", .of_match_table = gcn_vi_ids},
    .id_table = nullptr,
    .prevent_deferred_probe = 0,
    .driver_managed_dma = 0,
};

/*
 * Last of all start-up calls: the console takes the terminals over when the
 * framebuffer registers and then draws (and scrolls by redrawing) every
 * later line of the start-up log; registered last, it draws the final
 * screen once instead of scrolling through the other calls' messages.
 */
int gcn_vi_init(void)
{
	int err = av_encoder_register();
	if (err)
		return err;
	return __platform_driver_register(&gcn_vi_driver, nullptr, "gcn_vi");
}
late_last_initcall(gcn_vi_init);

} // namespace
