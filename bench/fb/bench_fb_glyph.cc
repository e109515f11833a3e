/*
 * make bench: 8 x 16 glyphs of the VGA8x16 font drawn by sys_imageblit into
 * a 640 x 480 frame of 16 bits a pixel, one image request a glyph at each
 * cell of a screen of 80 x 30 in turn (as the console draws a single
 * character), against a memcpy of the 256 destination bytes of each glyph
 * (16 lines of 16 bytes) in the same run. Figure: nanoseconds a glyph for
 * each; goal within 4 times the memcpy.
 */
#define NORVA_HOST_TEST 1

#include "../../lib/test_errno.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "../timing.h"
#include <norva/fb.h>
#include <norva/font.h>

namespace
{

constexpr unsigned XRES = 640, YRES = 480, LINE = XRES * 2, COLS = 80, ROWS = 30;
constexpr int rounds = 20;

} // namespace

int main()
{
	std::vector<u8> frame(LINE * YRES), source(LINE * YRES, 0x5A);
	fb_info info{};
	info.screen_base = frame.data();
	info.var.bits_per_pixel = 16;
	info.var.xres = XRES;
	info.var.yres = YRES;
	info.fix.line_length = LINE;
	info.fix.visual = FB_VISUAL_TRUECOLOR;
	info.flags = FBINFO_VIRTFB;
	u32 palette[16];
	for (unsigned i = 0; i < 16; i++)
		palette[i] = i * 0x1111u;
	info.pseudo_palette = palette;
	const console_font_desc *font = font_find("VGA8x16");

	fb_image_request img = {};
	img.width = 8;
	img.height = 16;
	img.depth = 1;
	img.fg_color = 7;
	img.bg_color = 0;
	double ours = best_seconds(5, [&] {
		for (int r = 0; r < rounds; r++)
			for (unsigned y = 0; y < ROWS; y++)
				for (unsigned x = 0; x < COLS; x++) {
					img.dx = x * 8;
					img.dy = y * 16;
					img.data = font->data + ((x + y + r) & 255) * 16;
					sys_imageblit(&info, &img);
				}
	});
	unsigned sum = 0;
	for (u8 b : frame)
		sum += b;
	double theirs = best_seconds(5, [&] {
		for (int r = 0; r < rounds; r++)
			for (unsigned y = 0; y < ROWS; y++)
				for (unsigned x = 0; x < COLS; x++) {
					size_t at = size_t(y) * 16 * LINE + x * 16;
					for (unsigned l = 0; l < 16; l++)
						std::memcpy(&frame[at + l * LINE],
							    &source[at + l * LINE], 16);
				}
	});
	double per = double(rounds) * COLS * ROWS;
	double ours_ns = ours / per * 1e9, copy_ns = theirs / per * 1e9;
	double ratio = ours_ns / copy_ns;
	printf("fb glyph: %.1f ns per 8x16 glyph by sys_imageblit at 16 bpp, memcpy of its 256 "
	       "bytes %.1f ns   ratio %.2f (goal <= 4: %s)\n",
	       ours_ns, copy_ns, ratio, ratio <= 4 ? "met" : "NOT MET");
	return sum ? 0 : 1;
}
