/*
 * The built-in console fonts, the choice of one for a screen, and font
 * data with a reference count and checksum in a header before the glyphs:
 * import from and export to the console font request's layout, and
 * comparison, so that consoles loading the same font share one copy.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/font.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/vt.h>

#include "font_data.h"

namespace
{

// Passes fonts around as a bare pointer to the glyphs and finds the font_data_header directly
// before them by stepping back one header. fontdata_import makes such a block with one reference,
// fontdata_hold and fontdata_release count its users, and the last release frees it. Built-in
// fonts are recognised by address and are neither counted nor freed.
font_data_header *header_of(const u8 *data)
{
	return reinterpret_cast<font_data_header *>(const_cast<u8 *>(data)) - 1;
}

bool is_builtin(const u8 *data)
{
	for (const console_font_desc &f : font_builtin)
		if (f.data == data)
			return true;
	return false;
}

bool size_allowed(const u64 *bits, unsigned nwords, u32 size)
{
	if (!bits)
		return true;
	if (!size || size > nwords * 64)
		return false;
	// Bit n - 1 stands for size n, so 8 tests bit 7 of the first word.
	return (bits[(size - 1) / 64] >> ((size - 1) % 64)) & 1;
}

} // namespace

extern "C" {

const console_font_desc font_builtin[FONT_BUILTIN_COUNT] = {
    {0, "VGA8x8", 8, 8, 256, font_vga_8x8.glyphs, 0},
    {1, "VGA8x16", 8, 16, 256, font_vga_8x16.glyphs, 0},
};

const console_font_desc *font_find(const char *name)
{
	for (const console_font_desc &f : font_builtin)
		if (!strcmp(f.name, name))
			return &f;
	return nullptr;
}

// Scores each font and keeps the first of equals. At 640 x 480 without size masks, 8x16 gets 1000
// for its height and 1000 for its size, 8x8 only the latter. A size outside the masks loses points
// but does not exclude the font.
const console_font_desc *font_default(u32 xres, u32 yres, const u64 *widths, const u64 *heights)
{
	const console_font_desc *best = nullptr;
	int best_score = -10000;
	for (const console_font_desc &f : font_builtin) {
		int score = f.pref;
		if ((yres >= 400 && f.height > 8) || (yres < 400 && f.height <= 8))
			score += 1000;
		u32 cells = (xres / f.width) * (yres / f.height);
		if (cells > 20999)
			score += 20 - int(cells / 1000);
		if (size_allowed(widths, 1, f.width) && size_allowed(heights, 2, f.height))
			score += 1000;
		if (score > best_score) {
			best_score = score;
			best = &f;
		}
	}
	return best;
}

void fontdata_hold(const u8 *data)
{
	if (data && !is_builtin(data))
		header_of(data)->refcount++;
}

// True only when this call dropped the last reference and freed the block.
bool fontdata_release(const u8 *data)
{
	if (!data || is_builtin(data))
		return false;
	font_data_header *h = header_of(data);
	if (--h->refcount)
		return false;
	kfree(h);
	return true;
}

u32 fontdata_length(const u8 *data)
{
	return header_of(data)->size;
}

u8 *fontdata_import(const vt_font *font, unsigned vpitch,
		    u32 (*checksum)(u32, const void *, size_t))
{
	u32 pitch = (font->width + 7) / 8, cell, total, alloc;
	// The products are checked for overflow before they size the allocation, and a height above
	// vpitch would copy rows of the next glyph.
	if (__builtin_mul_overflow(pitch, font->height, &cell) ||
	    __builtin_mul_overflow(cell, font->glyphs, &total) ||
	    __builtin_add_overflow(total, u32(sizeof(font_data_header)), &alloc) ||
	    total >= FONTDATA_MAX || font->height > vpitch)
		return error_ptr<u8>(-EINVAL);
	auto *h = static_cast<font_data_header *>(kmalloc(alloc, GFP_KERNEL | __GFP_NOWARN));
	if (!h)
		return error_ptr<u8>(-ENOMEM);
	u8 *data = reinterpret_cast<u8 *>(h + 1);
	// Drops the padding between glyphs: for 8 x 16 at vpitch 32 the source advances 32 bytes a
	// glyph, the copy 16.
	for (u32 c = 0; c < font->glyphs; c++)
		memcpy(data + c * cell, font->data + size_t(c) * pitch * vpitch, cell);
	h->checksum = checksum ? checksum(0, data, total) : 0;
	h->zero = 0;
	h->size = total;
	h->refcount = 1;
	return data;
}

int fontdata_export(const u8 *data, vt_font *font, unsigned vpitch)
{
	// An empty request succeeds with nothing written.
	if (!font->width || !font->height || !font->glyphs || !font->data)
		return 0;
	u32 pitch = (font->width + 7) / 8, cell = pitch * font->height;
	if (fontdata_length(data) < u64(cell) * font->glyphs || vpitch < font->height)
		return -EINVAL;
	for (u32 c = 0; c < font->glyphs; c++) {
		u8 *dst = font->data + size_t(c) * pitch * vpitch;
		memcpy(dst, data + c * cell, cell);
		// Zeroes the rows up to vpitch, so no stale bytes remain in the caller's buffer.
		memset(dst + cell, 0, pitch * (vpitch - font->height));
	}
	return 0;
}

bool fontdata_equal(const u8 *a, const u8 *b)
{
	if (a == b)
		return true;
	// A loaded copy of a built-in font counts as different, even with the same glyphs.
	if (is_builtin(a) != is_builtin(b))
		return false;
	const font_data_header *ha = header_of(a), *hb = header_of(b);
	if (ha->size != hb->size)
		return false;
	// A checksum of 0 means none was computed, so it rules nothing out; memcmp decides.
	if (ha->checksum && hb->checksum && ha->checksum != hb->checksum)
		return false;
	return !memcmp(a, b, ha->size);
}
}
