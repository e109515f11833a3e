/*
 * The framebuffer console's drawing operations: text cells become
 * rectangle fills, area copies and 1-bit glyph images batched through the
 * framebuffer's glyph buffer; and the cursor, drawn by the driver or by
 * the software cursor.
 */
#include <norva/byteorder.h>
#include <norva/errno.h>
#include <norva/fb.h>
#include <norva/slab.h>
#include <norva/string.h>

#include "fbcon_internal.h"

namespace
{

// Turns cell coordinates into pixel requests for the framebuffer's hooks by multiplying with the
// font's width and height, and exports the operations as the fbcon_bit_ops table. Text enters at
// bit_putcs, which splits a run into blank stretches for fill_cells and the rest for
// draw_glyph_images, where pack_glyphs lays glyphs side by side in the pixmap. bit_cursor keeps
// its request, mask and transformed glyph in fbcon_fb_state between calls, flags what changed, and
// falls back on fb_soft_cursor. A glyph index beyond the font, after masking to 8 or 9 bits,
// becomes glyph 0, so lookups stay within the font's glyphs.
unsigned glyph_index(const vt_console *vc, u16 cell)
{
	unsigned c = cell & (vc->hi_font_mask ? 0x1FF : 0xFF);
	return c < vc->font.glyphs ? c : 0;
}

void bit_move(vt_console *vc, fb_info *info, unsigned sy, unsigned sx, unsigned dy, unsigned dx,
	      unsigned height, unsigned width)
{
	unsigned fw = vc->font.width, fh = vc->font.height;
	fb_copy_request r = {dx * fw, dy * fh, width * fw, height * fh, sx * fw, sy * fh};
	if (info->fbops->copy_area)
		info->fbops->copy_area(info, &r);
}

void bit_clear(vt_console *vc, fb_info *info, unsigned sy, unsigned sx, unsigned height,
	       unsigned width, u32, u32 bg)
{
	unsigned fw = vc->font.width, fh = vc->font.height;
	fb_fill_request r = {sx * fw, sy * fh, width * fw, height * fh, bg, ROP_COPY};
	if (info->fbops->fill_rect)
		info->fbops->fill_rect(info, &r);
}

/* Copies count glyphs into the image buffer at pitch bytes a row. */
void pack_glyphs(vt_console *vc, const u8 *const *glyphs, unsigned count, u8 *dst, unsigned pitch)
{
	unsigned fw = vc->font.width, fh = vc->font.height, p = (fw + 7) / 8;
	if (p == 1) {
		/* One byte a glyph row: glyph by glyph, down its column, four rows a word. */
		unsigned p2 = 2 * pitch, p3 = 3 * pitch, p4 = 4 * pitch;
		if (fh == 16) {
			/* The usual 8 x 16 font: the column unrolled, no row count. */
			for (unsigned i = 0; i < count; i++) {
				const be32 *g = reinterpret_cast<const be32 *>(glyphs[i]);
				u8 *d = dst + i;
				for (unsigned k = 0; k < 4; k++, d += p4) {
					// The big-endian load puts the first row in the top byte on any machine:
					// 0x183C6600 gives 0x18, 0x3C, 0x66, 0x00 down the column.
					u32 v = be32_to_cpu(g[k]);
					d[0] = u8(v >> 24);
					d[pitch] = u8(v >> 16);
					d[p2] = u8(v >> 8);
					d[p3] = u8(v);
				}
			}
			return;
		}
		for (unsigned i = 0; i < count; i++) {
			const u8 *g = glyphs[i];
			u8 *d = dst + i;
			unsigned r = 0;
			// A height of 14 takes three words here and leaves rows 12 and 13 to the byte loop.
			for (; r + 4 <= fh; r += 4, g += 4, d += p4) {
				u32 v = be32_to_cpu(*reinterpret_cast<const be32 *>(g));
				d[0] = u8(v >> 24);
				d[pitch] = u8(v >> 16);
				d[p2] = u8(v >> 8);
				d[p3] = u8(v);
			}
			for (; r < fh; r++, d += pitch)
				*d = *g++;
		}
		return;
	}
	if (!(fw % 8)) {
		for (unsigned i = 0; i < count; i++)
			fb_pad_rows(dst + i * p, pitch, glyphs[i], p, fh);
		return;
	}
	// Such glyphs may start inside a byte. At width 12, p is 2: glyph 0 starts at byte 0, shift 0;
	// glyph 1 at byte 1, shift 4; then the shift reaches 8, dst moves by 2, and glyph 2 starts at
	// byte 3, shift 0, which is pixel 24.
	unsigned shift_low = 0, shift_high = 8, mod = fw % 8;
	for (unsigned i = 0; i < count; i++) {
		fb_pad_rows_shifted(dst, pitch, glyphs[i], fw / 8, fh, shift_high, shift_low, mod);
		shift_low += mod;
		dst += shift_low >= 8 ? p : p - 1;
		shift_low &= 7;
		shift_high = 8 - shift_low;
	}
}

/* Draws count cells of one colour pair from (y, x) as glyph images through the glyph buffer. */
void draw_glyph_images(vt_console *vc, fb_info *info, const u16 *cells, unsigned count, unsigned y,
		       unsigned x, u32 fg, u32 bg, unsigned flags, u8 *tmp)
{
	unsigned fw = vc->font.width, fh = vc->font.height, p = (fw + 7) / 8;
	u32 cell = p * fh;
	// A run is bounded by the buffer size and by the 64 pointers of the array. It is at least 1,
	// because a run of 0 would never shorten count.
	u32 maxcnt = info->pixmap.size / cell;
	if (!maxcnt)
		maxcnt = 1;
	u32 scan = info->pixmap.scan_align ? info->pixmap.scan_align : 1;
	u32 balign = info->pixmap.buf_align ? info->pixmap.buf_align : 1;
	const u8 *glyphs[64];
	if (maxcnt > 64)
		maxcnt = 64;
	while (count) {
		unsigned run = count < maxcnt ? count : maxcnt;
		if (x * fw >= info->var.xres)
			break;
		// Only whole cells are drawn. At xres 640 and width 8, four cells from column 78 are cut
		// to (640 - 624) / 8 = 2; the next pass starts at column 80 and stops.
		if ((x + run) * fw > info->var.xres) {
			run = (info->var.xres - x * fw) / fw;
			if (!run)
				break;
		}
		u32 width = run * fw;
		// Rounding with a mask needs alignments that are powers of two. Five 8-pixel glyphs take 5
		// bytes a row, which a scan_align of 4 raises to a pitch of 8.
		u32 pitch = ((width + 7) / 8 + scan - 1) & ~(scan - 1);
		u32 size = (pitch * fh + balign - 1) & ~(balign - 1);
		u8 *dst = info->pixmap.addr ? fb_glyph_buffer_reserve(info, &info->pixmap, size)
					    : nullptr;
		if (!dst)
			break;
		// When the width is not a multiple of 8, neighbouring glyphs share a byte, so the rows
		// start from zero and not from an earlier image's bits.
		if ((fw % 8) || flags)
			memset(dst, 0, pitch * fh);
		/* With attributes every glyph goes through the one temporary cell. */
		if (flags) {
			for (unsigned i = 0; i < run; i++) {
				const u8 *g = vc->font.data + glyph_index(vc, cells[i]) * cell;
				fbcon_attr_transform(tmp, g, flags, p, fh);
				const u8 *one = tmp;
				// Places each glyph on its own, without the running shift of pack_glyphs: at width
				// 12, glyph 1 starts at pixel 12, so byte 1 with a shift of 4.
				unsigned sl = (i * fw) % 8;
				u8 *col = dst + (i * fw) / 8;
				if (!(fw % 8)) {
					pack_glyphs(vc, &one, 1, col, pitch);
				} else {
					fb_pad_rows_shifted(col, pitch, one, fw / 8, fh, 8 - sl, sl,
							    fw % 8);
				}
			}
		} else {
			for (unsigned i = 0; i < run; i++)
				glyphs[i] = vc->font.data + glyph_index(vc, cells[i]) * cell;
			pack_glyphs(vc, glyphs, run, dst, pitch);
		}
		fb_image_request img = {};
		img.dx = x * fw;
		img.dy = y * fh;
		img.width = width;
		img.height = fh;
		img.fg_color = fg;
		img.bg_color = bg;
		img.depth = 1;
		img.data = dst;
		if (info->fbops->draw_image)
			info->fbops->draw_image(info, &img);
		x += run;
		cells += run;
		count -= run;
	}
}

/* Whether a glyph of size bytes sets no pixel. */
bool glyph_blank(const u8 *g, u32 size)
{
	u8 any = 0;
	u32 i = 0;
	if (!(uintptr_t(g) & 3) && size == 16) {
		const u32 *w = reinterpret_cast<const u32 *>(g);
		return !(w[0] | w[1] | w[2] | w[3]);
	}
	// Aligned glyphs are tested a word at a time and the byte loop takes the remainder; for an
	// unaligned glyph i is still 0 there, so it tests every byte.
	if (!(uintptr_t(g) & 3)) {
		u32 acc = 0;
		for (; i + 4 <= size; i += 4)
			acc |= *reinterpret_cast<const u32 *>(g + i);
		any = acc != 0;
	}
	for (; i < size; i++)
		any |= g[i];
	return !any;
}

/*
 * Blank cells in runs of at least this many are drawn as a background
 * fill, which writes the same pixels as their glyph images for less work;
 * shorter ones stay in the images around them.
 */
constexpr unsigned BLANK_RUN_MIN = 4;

/* Fills count cells from (y, x) with the background, the cells past xres left out. */
void fill_cells(vt_console *vc, fb_info *info, unsigned y, unsigned x, unsigned count, u32 bg)
{
	unsigned fw = vc->font.width, fh = vc->font.height;
	if (x * fw >= info->var.xres || !info->fbops->fill_rect)
		return;
	// Cut to whole cells just as draw_glyph_images does, so a run covers the same columns
	// whichever way it is drawn.
	if ((x + count) * fw > info->var.xres)
		count = (info->var.xres - x * fw) / fw;
	if (!count)
		return;
	fb_fill_request r = {x * fw, y * fh, count * fw, fh, bg, ROP_COPY};
	info->fbops->fill_rect(info, &r);
}

void bit_putcs(vt_console *vc, fb_info *info, const u16 *cells, unsigned count, unsigned y,
	       unsigned x, u32 fg, u32 bg)
{
	unsigned fw = vc->font.width, fh = vc->font.height, p = (fw + 7) / 8;
	if (y * fh >= info->var.yres || !count)
		return;
	u32 cell = p * fh;
	// The first cell's attributes stand for the whole run, so the caller must pass cells that
	// share them. These runs skip the search for blanks, since underline and reverse set pixels
	// even in a blank glyph.
	unsigned flags = fbcon_attr_flags(info, cells[0]);
	if (flags) {
		u8 *tmp = static_cast<u8 *>(kmalloc(cell, GFP_ATOMIC));
		if (!tmp)
			return;
		draw_glyph_images(vc, info, cells, count, y, x, fg, bg, flags, tmp);
		kfree(tmp);
		return;
	}
	/* Long runs of blank glyphs become fills; the rest is drawn as images. */
	unsigned done = 0, i = 0;
	// Cells before done are already drawn. For one letter, five blanks and one letter, blank is 1
	// and i stops at 6: cell 0 is drawn as an image, cells 1 to 5 are filled, done becomes 6 and
	// the tail draws the last letter. A shorter blank run leaves done alone and so joins the next
	// image.
	while (i < count) {
		if (!glyph_blank(vc->font.data + glyph_index(vc, cells[i]) * cell, cell)) {
			i++;
			continue;
		}
		unsigned blank = i;
		while (++i < count &&
		       glyph_blank(vc->font.data + glyph_index(vc, cells[i]) * cell, cell))
			;
		if (i - blank < BLANK_RUN_MIN)
			continue;
		if (blank > done)
			draw_glyph_images(vc, info, cells + done, blank - done, y, x + done, fg, bg,
					  0, nullptr);
		fill_cells(vc, info, y, x + blank, i - blank, bg);
		done = i;
	}
	if (count > done)
		draw_glyph_images(vc, info, cells + done, count - done, y, x + done, fg, bg, 0,
				  nullptr);
}

void bit_clear_margins(vt_console *vc, fb_info *info, u32 color, bool bottom_only)
{
	u32 cw = vc->cols * vc->font.width, ch = vc->rows * vc->font.height;
	if (!info->fbops->fill_rect)
		return;
	// The strip right of the last full column, over the whole virtual height: 1366 pixels with 170
	// columns of 8 leave 6.
	if (info->var.xres > cw && !bottom_only) {
		fb_fill_request r = {info->var.xoffset + cw, 0,     info->var.xres - cw,
				     info->var.yres_virtual, color, ROP_COPY};
		info->fbops->fill_rect(info, &r);
	}
	if (info->var.yres > ch) {
		fb_fill_request r = {
		    info->var.xoffset, info->var.yoffset + ch, cw, info->var.yres - ch, color,
		    ROP_COPY};
		info->fbops->fill_rect(info, &r);
	}
}

// Rows the cursor covers, counted from the bottom of the cell. At a height of 16, sizes 1 to 5
// give 0, 2, 5, 8 and 10 rows, and other values the full 16.
u32 cursor_height(u32 type, u32 fh)
{
	switch (type & VT_CURSOR_SIZE) {
	case 1:
		return 0;
	case 2:
		return fh < 10 ? 1 : 2;
	case 3:
		return fh / 3;
	case 4:
		return fh / 2;
	case 5:
		return 2 * fh / 3;
	default:
		return fh;
	}
}

void bit_cursor(vt_console *vc, fb_info *info, bool enable, u32 fg, u32 bg)
{
	fbcon_fb_state *st = info->fbcon_par;
	fbcon_console_view *view = &fbcon_views[vc->num];
	unsigned fw = vc->font.width, fh = vc->font.height, p = (fw + 7) / 8;
	u32 cell = p * fh;
	int y = int(vc->state.y) + view->yscroll;
	// The virtual rows wrap round: with vrows 60 and yscroll 50, screen row 20 is row 70, which
	// becomes row 10.
	if (view->vrows > 0 && y >= view->vrows)
		y -= view->vrows;
	u16 c = vt_cell_read(vc, vc->pos);
	const u8 *src = vc->font.data + glyph_index(vc, c) * cell;
	unsigned flags = fbcon_attr_flags(info, c);
	if (flags) {
		u8 *dst = static_cast<u8 *>(kmalloc(cell, GFP_ATOMIC));
		if (!dst)
			return;
		// The new buffer is allocated before the old one is freed, so its address differs and the
		// comparison with image.data below notices the new glyph.
		kfree(st->cursor_src);
		st->cursor_src = dst;
		fbcon_attr_transform(dst, src, flags, p, fh);
		src = dst;
	}
	fb_cursor_request *cur = &st->cursor_state;
	if (cur->image.data != src || st->cursor_reset) {
		cur->image.data = src;
		cur->set |= FB_CUR_SETIMAGE;
	}
	if (cur->image.fg_color != fg || cur->image.bg_color != bg || st->cursor_reset) {
		cur->image.fg_color = fg;
		cur->image.bg_color = bg;
		cur->set |= FB_CUR_SETCMAP;
	}
	u32 px = vc->state.x * fw, py = u32(y) * fh;
	if (cur->image.dx != px || cur->image.dy != py || st->cursor_reset) {
		cur->image.dx = px;
		cur->image.dy = py;
		cur->set |= FB_CUR_SETPOS;
	}
	if (cur->image.width != fw || cur->image.height != fh || st->cursor_reset) {
		cur->image.width = fw;
		cur->image.height = fh;
		cur->set |= FB_CUR_SETSIZE;
	}
	if (cur->hot_x || cur->hot_y || st->cursor_reset) {
		cur->hot_x = cur->hot_y = 0;
		cur->set |= FB_CUR_SETHOT;
	}
	// The mask depends on cell size and cursor shape, so it is rebuilt only when one of them
	// changes or none exists yet. If the allocation fails, the old mask stays and cursor_reset
	// remains as it was for the next call.
	if ((cur->set & FB_CUR_SETSIZE) || u32(view->cursor_shape) != vc->cursor_type ||
	    !st->cursor_mask) {
		u8 *mask = static_cast<u8 *>(kmalloc(cell, GFP_ATOMIC));
		if (!mask)
			return;
		kfree(st->cursor_mask);
		st->cursor_mask = mask;
		view->cursor_shape = s32(vc->cursor_type);
		cur->set |= FB_CUR_SETSHAPE;
		u32 h = cursor_height(vc->cursor_type, fh);
		// Clear rows on top, set rows below: a 2-row cursor in a 16-row cell has 14 zero rows,
		// then 2 of 0xFF.
		memset(mask, 0, (fh - h) * p);
		memset(mask + (fh - h) * p, 0xFF, h * p);
	}
	// For a VT_CURSOR_SOFTWARE type the request goes out disabled, and fb_soft_cursor then draws
	// the plain glyph without the mask.
	cur->enable = enable && !(vc->cursor_type & VT_CURSOR_SOFTWARE);
	cur->image.depth = 1;
	cur->rop = ROP_XOR;
	cur->mask = st->cursor_mask;
	// Starts as an error so that a driver without a cursor hook also reaches the software cursor.
	int err = -EINVAL;
	if (info->fbops->cursor)
		err = info->fbops->cursor(info, cur);
	if (err)
		(void)fb_soft_cursor(info, cur);
	st->cursor_reset = false;
}

void bit_update_start(fb_info *info)
{
	fbcon_fb_state *st = info->fbcon_par;
	(void)fb_pan(info, &st->var);
	// Read back after the pan, so the console's copy holds the offsets info->var really has,
	// whatever fb_pan returned.
	st->var.xoffset = info->var.xoffset;
	st->var.yoffset = info->var.yoffset;
	st->var.vmode = info->var.vmode;
}

} // namespace

extern "C" {

const fbcon_draw_ops fbcon_bit_ops = {
    .move_area = bit_move,
    .clear_area = bit_clear,
    .draw_chars = bit_putcs,
    .clear_margins = bit_clear_margins,
    .cursor = bit_cursor,
    .update_start = bit_update_start,
};

unsigned fbcon_attr_flags(const fb_info *info, u16 cell)
{
	if (fb_color_depth(&info->var, &info->fix) != 1)
		return 0;
	return ((cell & 0x0400) ? 1 : 0) | ((cell & 0x0800) ? 2 : 0) | ((cell & 0x0200) ? 4 : 0);
}

void fbcon_attr_transform(u8 *dst, const u8 *src, unsigned flags, unsigned pitch, unsigned height)
{
	// Reverse comes last and so inverts the underline and the bold pixels too. Bold widens strokes
	// one pixel to the right within a byte: 0x18 becomes 0x1C, and reversed 0xE3. At height 16 the
	// underline is rows 14 and 15, at height 8 row 7.
	unsigned ul_rows = height > 9 ? 2 : 1;
	for (unsigned r = 0; r < height; r++) {
		for (unsigned b = 0; b < pitch; b++) {
			u8 v = src[r * pitch + b];
			if ((flags & 1) && r >= height - ul_rows)
				v = 0xFF;
			if (flags & 4)
				v = u8(v | (v >> 1));
			if (flags & 2)
				v = u8(~v);
			dst[r * pitch + b] = v;
		}
	}
}

int fb_soft_cursor(fb_info *info, fb_cursor_request *cursor)
{
	if (info->state)
		return 0;
	fbcon_fb_state *st = info->fbcon_par;
	u32 spitch = (cursor->image.width + 7) / 8;
	u32 size = spitch * cursor->image.height;
	// The buffer is kept between calls and replaced only when the size changes; a failed
	// allocation leaves the old buffer and its size in place.
	if (st->soft_cursor_size != size || !st->soft_cursor_buf) {
		u8 *buf = static_cast<u8 *>(kmalloc(size ? size : 1, GFP_ATOMIC));
		if (!buf)
			return -ENOMEM;
		kfree(st->soft_cursor_buf);
		st->soft_cursor_buf = buf;
		st->soft_cursor_size = size;
	}
	u8 *src = st->soft_cursor_buf;
	for (u32 i = 0; i < size; i++) {
		u8 d = cursor->image.data[i];
		// With XOR a glyph byte 0x18 under mask 0xFF becomes 0xE7. A disabled cursor copies the
		// glyph unchanged, which erases the cursor.
		if (cursor->enable)
			d = cursor->rop == ROP_XOR ? u8(d ^ cursor->mask[i])
						   : u8(d & cursor->mask[i]);
		src[i] = d;
	}
	u32 scan = info->pixmap.scan_align ? info->pixmap.scan_align : 1;
	u32 dpitch = (spitch + scan - 1) & ~(scan - 1);
	u8 *dst = fb_glyph_buffer_reserve(info, &info->pixmap, dpitch * cursor->image.height);
	if (!dst)
		return -ENOMEM;
	fb_pad_rows(dst, dpitch, src, spitch, cursor->image.height);
	// A copy, so that cursor->image.data keeps pointing at the source glyph, which bit_cursor
	// compares on its next call.
	fb_image_request img = cursor->image;
	img.data = dst;
	if (info->fbops->draw_image)
		info->fbops->draw_image(info, &img);
	return 0;
}
}
