/* The built-in glyph tables of the two VGA fonts (font_vga_8x8.cc, font_vga_8x16.cc). */
#pragma once

#include <norva/font.h>

extern font_data_block<2048> font_vga_8x8;
extern font_data_block<4096> font_vga_8x16;
