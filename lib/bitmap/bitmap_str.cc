/*
 * The two text forms of bitmaps: 32-bit hexadecimal chunks separated by
 * commas (the last chunk holds bits 0-31), and lists of ranges with an
 * optional group pattern ("0-9:2/5"). Parsing returns -EINVAL, -EOVERFLOW
 * or -ERANGE; the map may then hold a partial result.
 */
#include <norva/bitmap.h>
#include <norva/ctype.h>
#include <norva/errno.h>
#include <norva/fs_helpers.h>
#include <norva/hexdump.h>
#include <norva/kernel.h>
#include <norva/kstrtox.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>

namespace
{

bool end_of_str(char c)
{
	return c == '\0' || c == '\n';
}

bool separator(char c)
{
	return isspace(c) || c == ',';
}

bool end_of_region(char c)
{
	return separator(c) || end_of_str(c);
}

/*
 * One chunk of at most 8 hex digits read backwards from text[*pos]; *pos
 * ends before the chunk (-1 at the start of the text).
 */
int hex_chunk_reverse(const char *text, long *pos, u32 *out)
{
	u32 value = 0;
	for (unsigned shift = 0; shift < 32; shift += 4) {
		int c = hex_to_bin(static_cast<unsigned char>(text[(*pos)--]));
		if (c < 0)
			return -EINVAL;
		value |= u32(c) << shift;
		if (*pos < 0 || separator(text[*pos])) {
			*out = value;
			return 0;
		}
	}
	return hex_to_bin(static_cast<unsigned char>(text[*pos])) >= 0 ? -EOVERFLOW : -EINVAL;
}

struct region {
	unsigned start, end, used, group_len, nbits;
};

/* A decimal number or "N" (the last bit). */
const char *get_number(const char *s, unsigned *num, unsigned lastbit, int *err)
{
	if (*s == 'N') {
		*num = lastbit;
		return s + 1;
	}
	u64 n;
	unsigned len = kstrtox_parse_digits(s, 10, &n, INT_MAX);
	if (!len) {
		*err = -EINVAL;
		return nullptr;
	}
	if ((len & KSTRTOX_OVERFLOW) || n != u32(n)) {
		*err = -EOVERFLOW;
		return nullptr;
	}
	*num = u32(n);
	return s + len;
}

/* Parses one region at s; the text after it (null at the end of the text), or null with *err set.
 */
const char *parse_region(const char *s, region *r, int *err, bool *done)
{
	unsigned lastbit = r->nbits - 1;

	if (!strncasecmp(s, "all", 3)) {
		r->start = 0;
		r->end = lastbit;
		s += 3;
	} else {
		s = get_number(s, &r->start, lastbit, err);
		if (!s)
			return nullptr;
		if (end_of_region(*s)) {
			r->end = r->start;
			goto no_pattern;
		}
		if (*s != '-') {
			*err = -EINVAL;
			return nullptr;
		}
		s = get_number(s + 1, &r->end, lastbit, err);
		if (!s)
			return nullptr;
	}

	if (!end_of_region(*s)) {
		if (*s != ':') {
			*err = -EINVAL;
			return nullptr;
		}
		s = get_number(s + 1, &r->used, lastbit, err);
		if (!s)
			return nullptr;
		if (*s != '/') {
			*err = -EINVAL;
			return nullptr;
		}
		return get_number(s + 1, &r->group_len, lastbit, err);
	}

no_pattern:
	r->used = r->group_len = r->end + 1;
	*done = end_of_str(*s);
	return s;
}

int print_to_buf(bool list, char *buf, const unsigned long *mask, int nbits, loff_t off,
		 size_t count)
{
	int len = snprintf(nullptr, 0, list ? "%*pbl\n" : "%*pb\n", nbits, mask);
	char *data = static_cast<char *>(kmalloc(size_t(len) + 1, GFP_KERNEL));
	if (!data)
		return -ENOMEM;
	snprintf(data, size_t(len) + 1, list ? "%*pbl\n" : "%*pb\n", nbits, mask);
	ssize_t n = memory_read_from_buffer(buf, count, &off, data, size_t(len) + 1);
	kfree(data);
	return int(n);
}

} // namespace

extern "C" {

int bitmap_parse_hex(const char *buf, unsigned buflen, unsigned long *map, int nbits)
{
	const char *nl = strnchr(buf, buflen, '\n');
	long pos = long(nl ? size_t(nl - buf) : strnlen(buf, buflen)) - 1;
	unsigned total = BITS_TO_LONGS(unsigned(nbits));
	unsigned chunk = 0;

	for (;;) {
		while (pos >= 0 && separator(buf[pos]))
			pos--;
		if (pos < 0)
			break;
		if (chunk == total)
			return -EOVERFLOW;
		u32 value;
		int err = hex_chunk_reverse(buf, &pos, &value);
		if (err)
			return err;
		map[chunk++] = value;
	}

	unsigned given = chunk * 32;
	if (given < unsigned(nbits)) {
		bitmap_clear(map, given, unsigned(nbits) - given);
		return 0;
	}
	if (find_next_bit(map, given, unsigned(nbits)) != given)
		return -EOVERFLOW;
	return 0;
}

int bitmap_parse_ranges(const char *buf, unsigned long *map, int nbits)
{
	region r = {.start = 0, .end = 0, .used = 0, .group_len = 0, .nbits = unsigned(nbits)};
	bitmap_zero(map, r.nbits);

	for (;;) {
		while (*buf && separator(*buf))
			buf++;
		if (end_of_str(*buf))
			return 0;

		int err = 0;
		bool done = false;
		buf = parse_region(buf, &r, &err, &done);
		if (!buf)
			return err;
		if (r.start > r.end || r.group_len == 0 || r.used > r.group_len)
			return -EINVAL;
		if (r.end >= r.nbits)
			return -ERANGE;
		for (unsigned start = r.start; start <= r.end; start += r.group_len) {
			bitmap_set(map, start, min(r.end - start + 1, r.used));
			if (r.group_len > r.end - start)
				break;
		}
		if (done)
			return 0;
	}
}

int bitmap_print_mask_to_buf(char *buf, const unsigned long *mask, int nbits, loff_t off,
			     size_t count)
{
	return print_to_buf(false, buf, mask, nbits, off, count);
}

int bitmap_print_list_to_buf(char *buf, const unsigned long *mask, int nbits, loff_t off,
			     size_t count)
{
	return print_to_buf(true, buf, mask, nbits, off, count);
}
}
