/*
 * Hexadecimal conversion (digits to bytes and back) and hex dumps: one
 * formatted line at a time, or a whole buffer into the kernel log.
 */
#include <norva/byteorder.h>
#include <norva/ctype.h>
#include <norva/errno.h>
#include <norva/hexdump.h>
#include <norva/kernel.h>
#include <norva/printk.h>
#include <norva/sprintf.h>
#include <norva/string.h>

namespace
{

/* The longest line: 32 bytes as "xx", 31 separators, two spaces, 32 characters, NUL. */
constexpr size_t HEX_DUMP_LINE_MAX = 131;

} // namespace

const char hex_asc[] = "0123456789abcdef";

extern "C" {

// Works without branches. Both subtractions are unsigned, so a character below the range wraps to
// a large value and fails its test. Each test becomes a mask of all ones or all zeros. For 'B',
// letter is 1 and the result is 11; for 'g' both masks are zero and the last term gives -1.
int hex_to_bin(unsigned char ch)
{
	unsigned digit = unsigned(ch) - '0';
	unsigned letter = unsigned(ch | 0x20) - 'a';
	unsigned is_digit = 0u - unsigned(digit < 10);
	unsigned is_letter = 0u - unsigned(letter < 6);
	return int((digit & is_digit) | ((letter + 10) & is_letter) | ~(is_digit | is_letter));
}

// Writes two characters per byte and no NUL; the returned pointer is just past the last one, where
// the caller can go on or terminate.
char *bin2hex(char *dst, const void *src, size_t count)
{
	const u8 *s = static_cast<const u8 *>(src);
	while (count--) {
		*dst++ = hex_asc_hi(*s);
		*dst++ = hex_asc_lo(*s++);
	}
	return dst;
}

// Reads two digits per output byte. On a bad digit the bytes converted before it stay in dst.
int hex2bin(u8 *dst, const char *src, size_t count)
{
	while (count--) {
		int hi = hex_to_bin(static_cast<unsigned char>(*src++));
		if (hi < 0)
			return -EINVAL;
		// Read only after the high digit has passed, so a string that is too short stops the loop
		// at its NUL.
		int lo = hex_to_bin(static_cast<unsigned char>(*src++));
		if (lo < 0)
			return -EINVAL;
		*dst++ = u8((hi << 4) | lo);
	}
	return 0;
}

// The line is built in full locally and then cut to fit, so the result is the untruncated length;
// a value of linebuf_len or more means the text was cut.
int hex_dump_line(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
		  size_t linebuf_len, bool ascii)
{
	const u8 *p = static_cast<const u8 *>(buf);
	char line[HEX_DUMP_LINE_MAX + 8];
	size_t lx = 0;

	if (rowsize != 32)
		rowsize = 16;
	len = min(len, size_t(rowsize));
	// A row that does not divide into whole groups is shown as single bytes: 10 bytes in groups of
	// 4 become 10 groups of 1.
	if ((groupsize != 1 && groupsize != 2 && groupsize != 4 && groupsize != 8) ||
	    len % size_t(groupsize))
		groupsize = 1;
	size_t groups = len / size_t(groupsize);
	// Digits, one separator fewer than the groups, and two spaces: 32 + 15 + 2 = 49 for 16 single
	// bytes, 37 for groups of 4.
	size_t ascii_column = size_t(rowsize * 2 + rowsize / groupsize + 1);

	/* Groups of 2, 4 and 8 bytes are shown as numbers in the console's byte order. */
	for (size_t j = 0; j < groups; j++) {
		// The group may start at any address, hence the unaligned reads below.
		const u8 *g = p + j * size_t(groupsize);
		const char *sep = j ? " " : "";
		switch (groupsize) {
		case 8:
			lx += size_t(
			    snprintf(line + lx, sizeof(line) - lx, "%s%16.16llx", sep,
				     static_cast<unsigned long long>(get_unaligned_be64(g))));
			break;
		case 4:
			lx += size_t(snprintf(line + lx, sizeof(line) - lx, "%s%8.8x", sep,
					      get_unaligned_be32(g)));
			break;
		case 2:
			lx += size_t(snprintf(line + lx, sizeof(line) - lx, "%s%4.4x", sep,
					      get_unaligned_be16(g)));
			break;
		default:
			if (j)
				line[lx++] = ' ';
			line[lx++] = hex_asc_hi(*g);
			line[lx++] = hex_asc_lo(*g);
			break;
		}
	}
	if (ascii) {
		// Pads a short row so that its text starts in the column a full row would use.
		while (lx < ascii_column)
			line[lx++] = ' ';
		for (size_t j = 0; j < len; j++)
			line[lx++] = (isascii(p[j]) && isprint(p[j])) ? char(p[j]) : '.';
	}
	line[lx] = '\0';

	// With a length of zero linebuf is not touched.
	if (linebuf_len) {
		size_t n = min(lx, linebuf_len - 1);
		memcpy(linebuf, line, n);
		linebuf[n] = '\0';
	}
	return int(lx);
}

void print_hex_dump(const char *level, const char *prefix, int prefix_kind, int rowsize,
		    int groupsize, const void *buf, size_t len, bool ascii)
{
	const u8 *p = static_cast<const u8 *>(buf);
	char linebuf[HEX_DUMP_LINE_MAX];

	// Repeated here because the loop steps by rowsize: a step of 64 would skip 48 bytes per line,
	// and a step of 0 would not advance.
	if (rowsize != 32)
		rowsize = 16;
	for (size_t i = 0; i < len; i += size_t(rowsize)) {
		// The last row may be short: 40 bytes give rows of 16, 16 and 8.
		size_t linelen = min(len - i, size_t(rowsize));
		hex_dump_line(p + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf), ascii);
		switch (prefix_kind) {
		case DUMP_PREFIX_ADDRESS:
			printk("%s%s%p: %s\n", level, prefix, p + i, linebuf);
			break;
		case DUMP_PREFIX_OFFSET:
			printk("%s%s%.8x: %s\n", level, prefix, unsigned(i), linebuf);
			break;
		default:
			printk("%s%s%s\n", level, prefix, linebuf);
			break;
		}
	}
}
}
