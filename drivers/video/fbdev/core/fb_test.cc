/*
 * The framebuffer layer's logic on the host: the system-memory drawing
 * routines at 1 to 32 bits a pixel against a per-pixel model of the
 * big-endian word layout (unaligned edges, both copy directions), the
 * read and write bounds, glyph packing, the font choice and font data,
 * video options, mode text and colour maps, the registry's limit and the
 * settings rules, and the console's "fbcon=" items.
 */
#include "../../../../lib/test_errno.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norva/byteorder.h>
#include <norva/crc32.h>
#include <norva/err.h>
#include <norva/fb.h>
#include <norva/font.h>
#include <norva/slab.h>
#include <norva/vt.h>

#include "fbcon_internal.h"

namespace
{

/* A frame of `lines` lines in host memory, with the model's pixel access. */
struct frame {
	// The pixels, held as u32 so that the frame starts on a word boundary. info.screen_base points
	// into this storage, so a copied frame or a resized vector would leave info pointing at other
	// memory. The tests copy only words into a reference frame, which is then used through get and
	// set, not through info.
	std::vector<u32> words;
	fb_info info{};
	u32 bpp, pitch;

	frame(u32 bits, u32 width_px, u32 lines) : bpp(bits)
	{
		// Lines are rounded up to whole words: 70 pixels at 3 bits are 210 bits, so 7 words or 28
		// bytes. The pitch is thus a multiple of 4, which the word-aligned drawing paths require.
		pitch = ((width_px * bits + 31) / 32) * 4;
		words.assign(pitch / 4 * lines, 0);
		info.screen_base = reinterpret_cast<u8 *>(words.data());
		info.var.bits_per_pixel = bits;
		info.var.xres = width_px;
		info.var.yres = lines;
		info.fix.line_length = pitch;
		info.fix.visual = 3; /* plain pixel values */
		info.flags = FBINFO_VIRTFB;
	}
	/* The pixel at (x, y) in the big-endian layout: first pixel in the top bits. */
	u32 get(u32 x, u32 y) const
	{
		// Gathers the pixel bit by bit from single bytes, so the result depends neither on the
		// host's byte order nor on the word helpers under test. At 3 bits, pixel 2 takes bits 6
		// and 7 of byte 0 and the top bit of byte 1.
		u32 v = 0;
		const u8 *b = reinterpret_cast<const u8 *>(words.data()) + y * pitch;
		for (u32 i = 0; i < bpp; i++) {
			u32 bit = x * bpp + i;
			v = v << 1 | ((b[bit / 8] >> (7 - bit % 8)) & 1);
		}
		return v;
	}
	void set(u32 x, u32 y, u32 v)
	{
		// Touches just the bpp bits of this pixel, the highest first; bits of v above bpp are
		// ignored and neighbours sharing a byte are kept.
		u8 *b = reinterpret_cast<u8 *>(words.data()) + y * pitch;
		for (u32 i = 0; i < bpp; i++) {
			u32 bit = x * bpp + i;
			u8 m = u8(0x80 >> (bit % 8));
			if ((v >> (bpp - 1 - i)) & 1)
				b[bit / 8] |= m;
			else
				b[bit / 8] &= u8(~m);
		}
	}
	void noise(unsigned seed)
	{
		// A given seed yields the same contents for frames of equal size, so a test can rebuild
		// the starting picture later instead of saving it.
		std::mt19937 rng(seed);
		for (u32 &w : words)
			w = rng();
	}
};

u32 mask_of(u32 bpp)
{
	// Shifting a 32-bit value by 32 is undefined, so the full mask is a case of its own.
	return bpp == 32 ? ~0u : (1u << bpp) - 1;
}

// The parameter is the number of bits per pixel.
class SysDraw : public ::testing::TestWithParam<u32>
{
};

TEST_P(SysDraw, FillMatchesThePixelModel)
{
	u32 bpp = GetParam();
	for (u32 rop : {ROP_COPY, ROP_XOR}) {
		frame f(bpp, 70, 6), ref(bpp, 70, 6);
		f.noise(bpp);
		// Both frames start from the same noise, and the whole storage is compared afterwards, so
		// a stray write outside the rectangle fails the test as well.
		ref.words = f.words;
		u32 color = 0xA5A5A5A5u & mask_of(bpp);
		// Starts inside a word at every tested depth except 32. At 3 bits the line runs from bit 9
		// to bit 120: a partial first word, two whole words, then 24 bits of a last one. At 32
		// bits the copy fill takes the whole-word path.
		fb_fill_request r = {3, 1, 37, 4, color, rop};
		sys_fillrect(&f.info, &r);
		for (u32 y = 1; y < 5; y++)
			for (u32 x = 3; x < 40; x++)
				ref.set(x, y, rop == ROP_XOR ? ref.get(x, y) ^ color : color);
		EXPECT_EQ(f.words, ref.words) << "bpp " << bpp << " rop " << rop;
	}
}

TEST_P(SysDraw, CopyMatchesThePixelModelBothWays)
{
	u32 bpp = GetParam();
	// The first, third and fifth cases copy backward, since the source row is above the
	// destination or, on the same row, the source column is further left. The other two copy
	// forward. Source and destination overlap in all five.
	struct {
		u32 sx, sy, dx, dy;
	} cases[] = {{5, 0, 2, 1}, {2, 1, 9, 0}, {1, 0, 6, 0}, {6, 2, 1, 2}, {4, 0, 4, 1}};
	for (auto c : cases) {
		frame f(bpp, 64, 8), ref(bpp, 64, 8);
		f.noise(100 + bpp);
		ref.words = f.words;
		fb_copy_request r = {c.dx, c.dy, 41, 5, c.sx, c.sy};
		sys_copyarea(&f.info, &r);
		// The model reads the whole source before it writes any pixel, so its result is right for
		// overlaps whatever the direction.
		std::vector<u32> px(41 * 5);
		for (u32 y = 0; y < 5; y++)
			for (u32 x = 0; x < 41; x++)
				px[y * 41 + x] = ref.get(c.sx + x, c.sy + y);
		for (u32 y = 0; y < 5; y++)
			for (u32 x = 0; x < 41; x++)
				ref.set(c.dx + x, c.dy + y, px[y * 41 + x]);
		EXPECT_EQ(f.words, ref.words) << "bpp " << bpp << " from " << c.sx << "," << c.sy;
	}
}

TEST_P(SysDraw, MonoImageMatchesThePixelModel)
{
	u32 bpp = GetParam();
	/* dx 0 takes the word-aligned paths, dx 3 the general one. */
	for (u32 dx : {0u, 3u}) {
		// At 16 bits and dx 0, widths 8 and 16 use the whole-byte text path, while 10 takes eight
		// pixels from a table entry and the last two as a single pair. At 8 bits, width 10 is no
		// multiple of 4 and goes through general assembly. At 32 bits dx 3 is bit 96, still a word
		// boundary, so the direct path runs for both offsets.
		for (u32 width : {8u, 10u, 16u}) {
			frame f(bpp, 64, 4), ref(bpp, 64, 4);
			f.noise(7 * bpp + width);
			ref.words = f.words;
			// Source rows are padded to whole bytes: widths 10 and 16 use two bytes a row, and
			// width 8 uses one, so it reads just the first three bytes.
			u8 bits[2 * 3] = {0xA5, 0x3C, 0xFF, 0x00, 0x81, 0x7E};
			u32 fg = 0x12345678u & mask_of(bpp), bg = 0x0F0F0F0Fu & mask_of(bpp);
			fb_image_request img = {};
			img.dx = dx;
			img.dy = 1;
			img.width = width;
			img.height = 3;
			img.fg_color = fg;
			img.bg_color = bg;
			img.depth = 1;
			img.data = bits;
			sys_imageblit(&f.info, &img);
			u32 spitch = (width + 7) / 8;
			for (u32 y = 0; y < 3; y++)
				for (u32 x = 0; x < width; x++)
					ref.set(dx + x, 1 + y,
						(bits[y * spitch + x / 8] & (0x80 >> (x % 8)))
						    ? fg
						    : bg);
			EXPECT_EQ(f.words, ref.words)
			    << "bpp " << bpp << " dx " << dx << " w " << width;
		}
	}
}

// 3 and 24 do not divide 32, so their pixels straddle words and fills go through fill_stream with
// a changing phase.
INSTANTIATE_TEST_SUITE_P(Depths, SysDraw, ::testing::Values(1u, 2u, 4u, 8u, 16u, 32u, 3u, 24u));

TEST(SysDrawEdges, FillFromBitFourKeepsTheFirstFourBits)
{
	frame f(4, 16, 1);
	f.words[0] = 0xFFFFFFFFu;
	// Three 4-bit pixels from pixel 1 cover bits 4 to 15 of a single word. The mask is 0x0FFFFFFF
	// & 0xFFFF0000 = 0x0FFF0000, and only those bits are cleared.
	fb_fill_request r = {1, 0, 3, 1, 0, ROP_COPY};
	sys_fillrect(&f.info, &r);
	EXPECT_EQ(be32_to_cpu(*reinterpret_cast<be32 *>(&f.words[0])), 0xF000FFFFu);
}

TEST(SysDrawEdges, PseudoPaletteColours)
{
	frame f(16, 8, 1);
	u32 palette[16] = {};
	// With a truecolor visual the request's colour 3 is an index into this table, not a pixel
	// value.
	palette[3] = 0xF800;
	f.info.pseudo_palette = palette;
	f.info.fix.visual = FB_VISUAL_TRUECOLOR;
	fb_fill_request r = {0, 0, 8, 1, 3, ROP_COPY};
	sys_fillrect(&f.info, &r);
	EXPECT_EQ(f.get(0, 0), 0xF800u);
	EXPECT_EQ(f.get(7, 0), 0xF800u);
}

TEST(SysMemory, ReadAndWriteBounds)
{
	frame f(16, 8, 2); /* 32 bytes */
	// The read and write look at fbops->sync without testing fbops, so a table must be present;
	// its null sync is skipped.
	fb_driver_ops ops = {};
	f.info.fbops = &ops;
	// screen_size is still 0, so smem_len alone sets the limit of 32 bytes.
	f.info.fix.smem_len = 32;
	char buf[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
	// A partial write reports the bytes stored, not the error: 10 bytes at 31 store 1, and 40
	// bytes at 0 store 32. The error appears when nothing was stored: at 32 the count is cut to 0
	// and gives -ENOSPC, while 33 is already past the end. An empty write inside the frame returns
	// 0.
	struct {
		s64 pos;
		size_t count;
		ssize_t result;
	} writes[] = {{31, 10, 1}, {32, 10, -ENOSPC}, {33, 1, -EFBIG}, {0, 40, 32}, {5, 0, 0}};
	std::vector<char> big(40, 7);
	for (auto w : writes) {
		s64 pos = w.pos;
		EXPECT_EQ(fb_sysmem_write(&f.info, w.count > 10 ? big.data() : buf, w.count, &pos),
			  w.result)
		    << "at " << w.pos;
	}
	// Two bytes remain at 30. The next read starts at the end and returns 0, where a write gives
	// an error.
	s64 pos = 30;
	char out[10] = {};
	EXPECT_EQ(fb_sysmem_read(&f.info, out, sizeof(out), &pos), 2);
	EXPECT_EQ(pos, 32);
	EXPECT_EQ(fb_sysmem_read(&f.info, out, sizeof(out), &pos), 0);
	/* A screen size below smem_len is the limit. */
	f.info.screen_size = 16;
	pos = 16;
	EXPECT_EQ(fb_sysmem_write(&f.info, buf, 1, &pos), -ENOSPC);
	// The missing base is detected before the position is looked at or anything is copied.
	f.info.screen_base = nullptr;
	pos = 0;
	EXPECT_EQ(fb_sysmem_read(&f.info, out, 1, &pos), -ENODEV);
}

TEST(GlyphPacking, FourSixPixelGlyphsInThreeBytes)
{
	u8 glyphs[4] = {0xFC, 0xA8, 0x54, 0xFC}; /* one row each, 6 pixels */
	u8 dst[4] = {0, 0, 0, 0xEE};
	// The bit offset of the next glyph in its byte, and the bits left in that byte; the two add up
	// to 8.
	unsigned shift_low = 0, shift_high = 8;
	u8 *d = dst;
	for (u8 &g : glyphs) {
		fb_pad_rows_shifted(d, 4, &g, 0, 1, shift_high, shift_low, 6);
		// The offset goes 0, 6, 4, 2 and back to 0. The pointer moves on whenever a glyph reaches
		// or passes the end of its byte, so the fourth glyph ends exactly with byte 2 and the 0xEE
		// marker after it must survive.
		shift_low += 6;
		d += shift_low >= 8 ? 1 : 0;
		shift_low &= 7;
		shift_high = 8 - shift_low;
	}
	/* 111111 101010 010101 111111 */
	EXPECT_EQ(dst[0], 0xFE);
	EXPECT_EQ(dst[1], 0xA5);
	EXPECT_EQ(dst[2], 0x7F);
	EXPECT_EQ(dst[3], 0xEE);
}

TEST(GlyphAttributes, TransformOrderUnderlineBoldReverse)
{
	u8 src[10] = {0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0};
	u8 dst[10];
	fbcon_attr_transform(dst, src, 4, 1, 10);
	// Bold adds the row shifted right by one pixel: 0x10 | 0x08 = 0x18.
	EXPECT_EQ(dst[0], 0x18);
	fbcon_attr_transform(dst, src, 1 | 2, 1, 10);
	EXPECT_EQ(dst[8], 0x00); /* underlined (two rows above 9), then inverted */
	EXPECT_EQ(dst[9], 0x00);
	EXPECT_EQ(dst[7], 0xFF);
	fb_info colour = {};
	colour.var.red = {11, 5, 0};
	colour.var.green = {5, 6, 0};
	colour.var.blue = {0, 5, 0};
	colour.fix.visual = FB_VISUAL_TRUECOLOR;
	// The same cell yields no attribute flags on a screen with 16 bits of colour, but all three
	// (1, 2 and 4) on a monochrome one.
	EXPECT_EQ(fbcon_attr_flags(&colour, 0x0E41), 0u);
	fb_info mono = {};
	mono.fix.visual = FB_VISUAL_MONO10;
	EXPECT_EQ(fbcon_attr_flags(&mono, 0x0E41), 7u);
}

TEST(Fonts, ChoiceByScreen)
{
	// Bit 7 alone allows just fonts 8 rows high, so 640x480 gets VGA8x8 instead of VGA8x16.
	u64 only8[2] = {u64(1) << 7, 0};
	struct {
		u32 xres, yres;
		const u64 *heights;
		const char *name;
	} cases[] = {
	    {640, 480, nullptr, "VGA8x16"},
	    {320, 200, nullptr, "VGA8x8"},
	    {640, 480, only8, "VGA8x8"},
	};
	for (auto c : cases)
		EXPECT_STREQ(font_default(c.xres, c.yres, nullptr, c.heights)->name, c.name)
		    << c.xres << "x" << c.yres;
	EXPECT_EQ(font_find("VGA8x16")->height, 16u);
	EXPECT_EQ(font_find("VGA8x14"), nullptr);
	/* The published set: 'A' of the 8x16 font. */
	const u8 *a = font_find("VGA8x16")->data + 'A' * 16;
	EXPECT_EQ(a[2], 0x10);
	EXPECT_EQ(a[5], 0xc6);
}

TEST(Fonts, ImportExportAndSharing)
{
	/* Two glyphs of 6 x 2 in a vertical pitch of 3 rows. */
	u8 src[2 * 3] = {0x11, 0x22, 0xEE, 0x33, 0x44, 0xEE};
	vt_font font = {6, 2, 2, src};
	u8 *a = fontdata_import(&font, 3, crc32_le);
	ASSERT_FALSE(is_error_ptr(a));
	// Two glyphs of two one-byte rows: the 0xEE padding rows are dropped on import, so the second
	// glyph starts at byte 2.
	EXPECT_EQ(fontdata_length(a), 4u);
	EXPECT_EQ(a[2], 0x33);
	u8 *b = fontdata_import(&font, 3, crc32_le);
	EXPECT_TRUE(fontdata_equal(a, b));
	EXPECT_FALSE(fontdata_equal(a, font_find("VGA8x8")->data));
	u8 out[2 * 4];
	// The nonzero filler shows that export itself writes the zeros in the two padding rows of each
	// glyph.
	std::memset(out, 0x55, sizeof(out));
	vt_font exp = {6, 2, 2, out};
	EXPECT_EQ(fontdata_export(a, &exp, 4), 0);
	const u8 want[8] = {0x11, 0x22, 0, 0, 0x33, 0x44, 0, 0};
	EXPECT_EQ(std::memcmp(out, want, 8), 0);
	vt_font too_many = {6, 2, 3, out};
	EXPECT_EQ(fontdata_export(a, &too_many, 4), -EINVAL);
	/* Totals of 0x7FFFFFF0 and more, and products that overflow, are refused. */
	for (unsigned glyphs : {0x200000u, 0x400000u}) {
		// A glyph takes 8 bytes by 128 rows, 1024 in all. 0x200000 glyphs make 2^31 bytes, and
		// 0x400000 make 2^32, which wraps to 0 in 32 bits. The refusal has to come before any
		// copying, as src holds only six bytes.
		vt_font huge = {64, 128, glyphs, src};
		EXPECT_EQ(ptr_error(fontdata_import(&huge, 128, nullptr)), -EINVAL) << glyphs;
	}
	// The hold adds a second reference to a, so the first release returns false and the next one
	// true; b has its own count.
	fontdata_hold(a);
	EXPECT_FALSE(fontdata_release(a));
	EXPECT_TRUE(fontdata_release(a));
	EXPECT_TRUE(fontdata_release(b));
}

TEST(VideoOptions, NamedSlotsAndTheGlobalOption)
{
	char global[] = "640x480", named1[] = "gcnfb:first", named2[] = "gcnfb:tv=auto",
	     off[] = "offb:off";
	for (char *v : {global, named1, named2, off})
		(void)fb_video_option(v);
	// The later of two options for a name wins. "gcn" is not matched by the longer name "gcnfb"
	// and falls back to the option given without a name.
	EXPECT_STREQ(video_options_for("gcnfb"), "tv=auto");
	EXPECT_STREQ(video_options_for("gcn"), "640x480");
	EXPECT_STREQ(video_options_for(""), "640x480");
	char *opt = nullptr;
	EXPECT_EQ(fb_options_for("gcnfb", &opt), 0);
	EXPECT_STREQ(opt, "tv=auto");
	// The returned option text belongs to the caller.
	kfree(opt);
	char gcn_off[] = "gcnfb:off";
	(void)fb_video_option(gcn_off);
	EXPECT_NE(fb_options_for("gcnfb", nullptr), 0);
	// The slots are global, so they are cleared to keep these options from reaching later tests.
	for (const char *&slot : fb_video_options)
		slot = nullptr;
}

TEST(Modes, TextAndRefresh)
{
	fb_mode_record m = {};
	m.xres = 640;
	m.yres = 480;
	m.refresh = 60;
	m.vmode = FB_VMODE_INTERLACED;
	m.flag = FB_MODE_IS_STANDARD;
	char buf[32];
	EXPECT_EQ(mode_text(buf, sizeof(buf), &m), 14);
	EXPECT_STREQ(buf, "S:640x480i-60\n");
	fb_variable_info var = {};
	var.xres = 640;
	var.yres = 480;
	// The totals are 640 + 48 + 16 + 96 = 800 by 480 + 33 + 10 + 2 = 525. A pixel time of 39721 ps
	// is about 25.18 MHz, giving 59.94 Hz, which is cut to 59.
	var.pixclock = 39721;
	var.left_margin = 48;
	var.right_margin = 16;
	var.hsync_len = 96;
	var.upper_margin = 33;
	var.lower_margin = 10;
	var.vsync_len = 2;
	EXPECT_EQ(fb_var_refresh(&var), 59u);
	// A zero pixel clock must give 0, not a division by zero.
	var.pixclock = 0;
	EXPECT_EQ(fb_var_refresh(&var), 0u);
}

TEST(ColourMaps, DefaultsAndOverlap)
{
	fb_color_map m = {};
	ASSERT_EQ(cmap_alloc(&m, 3, false), 0);
	const u16 four[3] = {0, 0xAAAA, 0x5555};
	for (unsigned i = 0; i < 3; i++)
		EXPECT_EQ(m.red[i], four[i]);
	u16 r[16], g[16], b[16];
	// Covers entries 16 to 31 while low covers 0 to 15, so a copy either way has no entry in
	// common. Its arrays are on the stack and must not go to cmap_free.
	fb_color_map high = {16, 16, r, g, b, nullptr};
	fb_color_map low = {};
	ASSERT_EQ(cmap_alloc(&low, 16, false), 0);
	EXPECT_EQ(cmap_copy(&high, &low), -EINVAL);
	EXPECT_EQ(cmap_copy(&low, &high), -EINVAL);
	EXPECT_EQ(cmap_default(16)->green[6], 0x5555);
	cmap_free(&m);
	cmap_free(&low);
}

/* A driver that accepts any settings and counts its apply calls. */
int set_par_calls;
int accept_var(fb_variable_info *, fb_info *)
{
	return 0;
}
int count_set_par(fb_info *)
{
	set_par_calls++;
	return 0;
}
int pan_ok(fb_variable_info *, fb_info *)
{
	return 0;
}
const fb_driver_ops test_ops = {
    .owner = nullptr,
    .open = nullptr,
    .release = nullptr,
    .fb_read = nullptr,
    .fb_write = nullptr,
    .check_var = accept_var,
    .fb_set_par = count_set_par,
    .set_color_reg = nullptr,
    .set_cmap = nullptr,
    .blank = nullptr,
    .pan = pan_ok,
    .fill_rect = nullptr,
    .copy_area = nullptr,
    .draw_image = nullptr,
    .cursor = nullptr,
    .sync = nullptr,
    .ioctl = nullptr,
    .compat_ioctl = nullptr,
    .fb_mmap = nullptr,
    .get_caps = nullptr,
    .destroy = nullptr,
};

// The visible 32 lines sit in a virtual height of 64, leaving 32 lines to pan over. The caller
// owns the result; one that was never registered gets modelist_destroy before fb_info_free.
fb_info *test_info(void)
{
	fb_info *info = fb_info_alloc(16, nullptr);
	info->fbops = &test_ops;
	info->var.xres = info->var.xres_virtual = 64;
	info->var.yres = 32;
	info->var.yres_virtual = 64;
	info->var.bits_per_pixel = 8;
	info->fix.ypanstep = 2;
	return info;
}

TEST(Settings, CheckOnlyIdenticalForcedAndTooSmall)
{
	fb_info *info = test_info();
	EXPECT_EQ(uintptr_t(info->par) % 8, 0u);
	EXPECT_EQ(info->rotate_hint, -1);
	// The counter is global and may hold calls from other tests.
	set_par_calls = 0;
	fb_variable_info var = info->var;
	EXPECT_EQ(fb_apply_var(info, &var), 0);
	EXPECT_EQ(set_par_calls, 0); /* identical: nothing asked */
	// Force makes the driver apply settings even though nothing changed.
	var.activate = FB_ACTIVATE_FORCE;
	EXPECT_EQ(fb_apply_var(info, &var), 0);
	EXPECT_EQ(set_par_calls, 1);
	var = info->var;
	var.xres = 7;
	EXPECT_EQ(fb_apply_var(info, &var), -EINVAL);
	var = info->var;
	var.yres = 16;
	// A test request is checked and accepted but not stored: info keeps its 32 lines and the
	// driver is not called again.
	var.activate = FB_ACTIVATE_TEST;
	EXPECT_EQ(fb_apply_var(info, &var), 0);
	EXPECT_EQ(info->var.yres, 32u);
	EXPECT_EQ(set_par_calls, 1);
	modelist_destroy(&info->modelist);
	fb_info_free(info);
}

TEST(Settings, PanSteps)
{
	fb_info *info = test_info();
	struct {
		u32 yoffset, vmode, ywrapstep;
		int result;
	} cases[] = {
	    {1, 0, 0, -EINVAL},         /* odd with ypanstep 2 */
	    {2, 0, 0, 0},               /* within yres_virtual - yres */
	    {34, 0, 0, -EINVAL},        /* beyond it */
	    {34, FB_VMODE_YWRAP, 2, 0}, /* y-wrap: bounded by yres_virtual */
	    {66, FB_VMODE_YWRAP, 2, -EINVAL},
	};
	for (auto c : cases) {
		info->fix.ywrapstep = u16(c.ywrapstep);
		// Each case starts from the current settings and sets its own offset and mode, so an
		// earlier accepted pan does not decide a later result.
		fb_variable_info var = info->var;
		var.yoffset = c.yoffset;
		var.vmode = c.vmode;
		EXPECT_EQ(fb_pan(info, &var), c.result) << c.yoffset;
	}
	modelist_destroy(&info->modelist);
	fb_info_free(info);
}

TEST(Registry, ThirtyThirdRegistrationIsRefused)
{
	/* A boot map naming no framebuffer: the console takes nothing over. */
	char map[] = "map:/";
	(void)fbcon_option(map);
	fb_info *infos[FB_MAX + 1];
	for (unsigned i = 0; i < FB_MAX; i++) {
		infos[i] = test_info();
		ASSERT_EQ(fb_register(infos[i]), 0) << i;
		EXPECT_EQ(infos[i]->node, int(i));
	}
	infos[FB_MAX] = test_info();
	EXPECT_EQ(fb_register(infos[FB_MAX]), -ENXIO);
	EXPECT_EQ(fb_registered_count, FB_MAX);
	EXPECT_EQ(ptr_error(fb_info_get(32)), -ENODEV);
	fb_info *got = fb_info_get(5);
	EXPECT_EQ(got, infos[5]);
	// Gives back the reference taken by fb_info_get before the framebuffer is unregistered and
	// freed.
	fb_info_put(got);
	/* A driver asking for the other pixel order is refused. */
	fb_info *other = test_info();
	other->flags = FBINFO_OTHER_ENDIAN;
	// Frees a slot first, so the refusal of the other pixel order cannot come from a full
	// registry. The same slot, node 3, then goes to the registration that failed before.
	fb_unregister(infos[3]);
	EXPECT_EQ(fb_register(other), -ENOSYS);
	EXPECT_EQ(fb_register(infos[FB_MAX]), 0);
	EXPECT_EQ(infos[FB_MAX]->node, 3);
	// Index 3 is already unregistered; its node now belongs to infos[FB_MAX], which the loop does
	// include.
	for (unsigned i = 0; i <= FB_MAX; i++)
		if (i != 3)
			fb_unregister(infos[i]);
	EXPECT_EQ(fb_registered_count, 0u);
	for (fb_info *info : infos)
		fb_info_free(info);
	modelist_destroy(&other->modelist);
	fb_info_free(other);
	// The console map is global, so the setting made at the start is replaced for later tests.
	char reset[] = "map:0";
	(void)fbcon_option(reset);
}

TEST(ConsoleOption, Items)
{
	// Console numbers in the text count from 1, the results from 0: "2-4" gives 1 to 3. A first
	// console out of range falls back to 0, and a last one before the first leaves the end at 62.
	// An unsupported rotation counts as 0, and an unknown item does not stop the ones before it.
	struct {
		const char *text;
		unsigned first, last;
		bool as_default;
		int rotation;
	} cases[] = {
	    {"vc:2-4", 1, 3, false, -1},
	    {"vc:70", 0, 62, false, -1},
	    /* A first console of 0 starts the range at console 0, not at -1. */
	    {"vc:0-5", 0, 4, false, -1},
	    {"vc:3-2", 2, 62, false, -1},
	    {"rotate:5", 0, 62, true, 0},
	    {"rotate:0x2,font:VGA8x8,unknown:1", 0, 62, true, 2},
	};
	for (auto c : cases) {
		// Items change global state, so without the reset a case would inherit the previous range
		// or rotation.
		fbcon_option_reset();
		// The option parser takes a writable char pointer, so the literal is copied first.
		char text[64];
		std::strcpy(text, c.text);
		EXPECT_EQ(fbcon_option(text), 1);
		unsigned first, last;
		bool as_default;
		int rotation;
		fbcon_option_state(&first, &last, &as_default, &rotation);
		EXPECT_EQ(first, c.first) << c.text;
		EXPECT_EQ(last, c.last) << c.text;
		EXPECT_EQ(as_default, c.as_default) << c.text;
		EXPECT_EQ(rotation, c.rotation) << c.text;
	}
	fbcon_option_reset();
}

} // namespace

namespace
{

/*
 * The console's character drawing at 16 bits a pixel against the glyph
 * bits, cell by cell: runs of blank glyphs are filled, so a space whose
 * glyph has pixels (a loaded font's) must still be drawn as a glyph.
 */
TEST(ConsoleDrawing, CellsMatchTheirGlyphsAcrossBlankRuns)
{
	const console_font_desc *vga = font_find("VGA8x16");
	ASSERT_NE(vga, nullptr);
	// A private copy, so glyphs can be altered without touching the built-in font.
	std::vector<u8> font(vga->data, vga->data + 256 * 16);
	const u8 pixelled_space = 0x20, marked[2] = {0x7E, 0x81};
	font[0xDB * 16 + 3] = 0; /* a block glyph with a gap */

	static fb_driver_ops ops{};
	ops.fill_rect = sys_fillrect;
	ops.draw_image = sys_imageblit;
	for (bool space_has_pixels : {false, true}) {
		std::vector<u8> glyphs = font;
		if (space_has_pixels) {
			glyphs[pixelled_space * 16 + 7] = marked[0];
			glyphs[pixelled_space * 16 + 8] = marked[1];
		}
		// 22 cells wide: the 20 of the text and one on each side to show writes outside the row.
		frame f(16, 8 * 22, 16);
		f.noise(7);
		std::vector<u8> pixmap(4096);
		f.info.fbops = &ops;
		f.info.pixmap.addr = pixmap.data();
		f.info.pixmap.size = u32(pixmap.size());
		// With alignment 1, glyph rows are packed without padding bytes; the 20 cells need 20 * 16
		// = 320 bytes of the 4096.
		f.info.pixmap.buf_align = f.info.pixmap.scan_align = 1;
		vt_console vc{};
		vc.font = {8, 16, 256, glyphs.data()};
		/* Blank runs of 1, 3, 4 and 6 cells, one of them at the end of the row. */
		const char *text = "a bc   d    e\xDB      ";
		// Each cell has the attribute in its high byte and the character in its low byte. The u8
		// cast matters for 0xDB: as a negative char it would be sign-extended and overwrite the
		// attribute with ones.
		std::vector<u16> cells;
		for (const char *c = text; *c; c++)
			cells.push_back(u16(0x0700 | u8(*c)));
		ASSERT_EQ(cells.size(), 20u);
		const u32 fg = 0xF800, bg = 0x001F;
		fbcon_bit_ops.draw_chars(&vc, &f.info, cells.data(), unsigned(cells.size()), 0, 1,
					 fg, bg);
		for (u32 x = 0; x < 8 * 22; x++)
			for (u32 y = 0; y < 16; y++) {
				// The text starts at column 1, so screen cell n shows cells[n - 1], and the margin
				// cells 0 and 21 are skipped here.
				u32 cell = x / 8;
				if (cell < 1 || cell > 20)
					continue;
				u8 row = glyphs[(cells[cell - 1] & 0xFF) * 16 + y];
				u32 want = (row & (0x80 >> (x % 8))) ? fg : bg;
				ASSERT_EQ(f.get(x, y), want)
				    << "pixel " << x << "," << y
				    << (space_has_pixels ? " (marked space)" : "");
			}
		/* The cells around the row are untouched. */
		frame before(16, 8 * 22, 16);
		// The same seed and size reproduce the picture from before the drawing.
		before.noise(7);
		for (u32 y = 0; y < 16; y++)
			for (u32 x : {0u, 7u, 21u * 8, 21u * 8 + 7})
				EXPECT_EQ(f.get(x, y), before.get(x, y));
	}
}

} // namespace
