/*
 * Console fonts: the built-in fonts, the choice of a font for a screen, and
 * reference-counted font data (a 16-byte header before the glyph bytes)
 * for fonts that user space loads through the console's font request.
 */
#pragma once

#include <norva/types.h>

struct vt_font;

/* The header before the glyph bytes; built-in fonts have checksum and count 0. */
struct font_data_header {
	u32 checksum, zero, size, refcount;
};
static_assert(sizeof(font_data_header) == 16);

template <u32 N>
struct font_data_block {
	font_data_header head;
	u8 glyphs[N];
};

struct console_font_desc {
	s32 index;
	const char *name;
	u32 width, height, glyphs;
	const u8 *data; /* the glyph bytes, after their header */
	s32 pref;
};

constexpr unsigned FONT_BUILTIN_COUNT = 2;
constexpr u32 FONTDATA_MAX = 0x7FFFFFF0;

extern "C" {
extern const console_font_desc font_builtin[FONT_BUILTIN_COUNT];

const console_font_desc *font_find(const char *name);
/* The best built-in font; the bitmaps (bit n-1 = size n) may be null. */
const console_font_desc *font_default(u32 xres, u32 yres, const u64 *widths, const u64 *heights);
void fontdata_hold(const u8 *data);
bool fontdata_release(const u8 *data);
u32 fontdata_length(const u8 *data);
/* New font data (glyph pointer) or an error pointer (-EINVAL, -ENOMEM). */
u8 *fontdata_import(const vt_font *font, unsigned vpitch,
		    u32 (*checksum)(u32, const void *, size_t));
[[nodiscard]] int fontdata_export(const u8 *data, vt_font *font, unsigned vpitch);
bool fontdata_equal(const u8 *a, const u8 *b);
}
