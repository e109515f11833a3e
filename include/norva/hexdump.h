/* Hexadecimal conversion and hex dumps into the kernel log. */
#pragma once

#include <norva/compiler.h>
#include <norva/types.h>

/* Prefix kinds of print_hex_dump. */
enum { DUMP_PREFIX_NONE, DUMP_PREFIX_ADDRESS, DUMP_PREFIX_OFFSET };

extern "C" {
/* 0-15 for a hex digit of either case, else -1. */
[[nodiscard]] int hex_to_bin(unsigned char ch);
/* Two lower-case digits per byte; the end of the output (no NUL). */
char *bin2hex(char *dst, const void *src, size_t count);
/* count bytes from 2 * count digits: 0 or -EINVAL. */
[[nodiscard]] int hex2bin(u8 *dst, const char *src, size_t count);
/* One line of a dump; the length the whole line needs. */
int hex_dump_line(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
		  size_t linebuf_len, bool ascii);
void print_hex_dump(const char *level, const char *prefix, int prefix_kind, int rowsize,
		    int groupsize, const void *buf, size_t len, bool ascii);
}

extern const char hex_asc[];
static inline char hex_asc_lo(u8 x)
{
	return hex_asc[x & 0x0f];
}
static inline char hex_asc_hi(u8 x)
{
	return hex_asc[(x & 0xf0) >> 4];
}
