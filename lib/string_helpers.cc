/*
 * Text utilities shared by settings files, option parsers and drivers:
 * trimming, comparisons that forgive one trailing newline, replacement,
 * human-readable sizes, and backslash escaping and unescaping.
 */
#include <norva/bug.h>
#include <norva/ctype.h>
#include <norva/errno.h>
#include <norva/hexdump.h>
#include <norva/kernel.h>
#include <norva/math64.h>
#include <norva/mm_helpers.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/string_helpers.h>

namespace
{

/* Output that counts past its end without writing there. */
struct escape_out {
	char *dst;
	size_t len;
	size_t size;

	void put(char c)
	{
		if (len < size)
			dst[len] = c;
		len++;
	}
};

bool escape_space(u8 c, escape_out *out)
{
	if (c < '\t' || c > '\r')
		return false;
	out->put('\\');
	out->put("tnvfr"[c - '\t']);
	return true;
}

bool escape_special(u8 c, escape_out *out)
{
	char e;
	switch (c) {
	case '\\':
		e = '\\';
		break;
	case '"':
		e = '"';
		break;
	case '\a':
		e = 'a';
		break;
	case 0x1b:
		e = 'e';
		break;
	default:
		return false;
	}
	out->put('\\');
	out->put(e);
	return true;
}

bool escape_null(u8 c, escape_out *out)
{
	if (c)
		return false;
	out->put('\\');
	out->put('0');
	return true;
}

void escape_octal(u8 c, escape_out *out)
{
	out->put('\\');
	out->put(char('0' + (c >> 6)));
	out->put(char('0' + ((c >> 3) & 7)));
	out->put(char('0' + (c & 7)));
}

void escape_hex(u8 c, escape_out *out)
{
	out->put('\\');
	out->put('x');
	out->put(hex_asc_hi(c));
	out->put(hex_asc_lo(c));
}

bool is_odigit(char c)
{
	return c >= '0' && c <= '7';
}

/* An escape letter of `from` becomes the character at the same place in `to`. */
bool unescape_letter(const char **src, char **dst, const char *from, const char *to)
{
	const char *at = **src ? strchr(from, **src) : nullptr;
	if (!at)
		return false;
	*(*dst)++ = to[at - from];
	(*src)++;
	return true;
}

bool unescape_space(const char **src, char **dst)
{
	return unescape_letter(src, dst, "fnrtv", "\f\n\r\t\v");
}

bool unescape_special(const char **src, char **dst)
{
	return unescape_letter(src, dst, "\"\\ae", "\"\\\a\x1b");
}

bool unescape_octal(const char **src, char **dst)
{
	const char *q = *src;
	if (!is_odigit(*q))
		return false;
	unsigned num = unsigned(*q++ - '0');
	while (num < 32 && is_odigit(*q) && q - *src < 3)
		num = (num << 3) + unsigned(*q++ - '0');
	*(*dst)++ = char(num);
	*src = q;
	return true;
}

bool unescape_hex(const char **src, char **dst)
{
	const char *q = *src;
	if (*q++ != 'x')
		return false;
	int num = hex_to_bin(static_cast<unsigned char>(*q));
	if (num < 0)
		return false;
	q++;
	int digit = hex_to_bin(static_cast<unsigned char>(*q));
	if (digit >= 0) {
		q++;
		num = (num << 4) | digit;
	}
	*(*dst)++ = char(num);
	*src = q;
	return true;
}

} // namespace

extern "C" {

char *strim(char *s)
{
	size_t len = strlen(s);
	if (!len)
		return s;
	char *end = s + len - 1;
	while (end >= s && isspace(*end))
		end--;
	end[1] = '\0';
	return skip_spaces(s);
}

bool sysfs_streq(const char *a, const char *b)
{
	while (*a && *a == *b) {
		a++;
		b++;
	}
	if (*a == *b)
		return true;
	if (*a == '\n' && a[1] == '\0' && *b == '\0')
		return true;
	return *b == '\n' && b[1] == '\0' && *a == '\0';
}

int __sysfs_match_string(const char *const *array, size_t n, const char *s)
{
	for (size_t i = 0; i < n && array[i]; i++)
		if (sysfs_streq(array[i], s))
			return int(i);
	return -EINVAL;
}

int string_array_index(const char *const *array, size_t n, const char *s)
{
	for (size_t i = 0; i < n && array[i]; i++)
		if (!strcmp(array[i], s))
			return int(i);
	return -EINVAL;
}

char *strreplace(char *s, char old, char repl)
{
	for (char *p = s; *p; p++)
		if (*p == old)
			*p = repl;
	return s;
}

char *kstrdup_replacing(const char *s, char old, char repl, gfp_mask gfp)
{
	char *copy = kstrdup(s, gfp);
	if (copy)
		strreplace(copy, old, repl);
	return copy;
}

void memcpy_and_pad(void *dst, size_t dst_len, const void *src, size_t count, int pad)
{
	size_t n = min(count, dst_len);
	memcpy(dst, src, n);
	memset(static_cast<char *>(dst) + n, pad, dst_len - n);
}

char *kstrdup_escaped(const char *s, gfp_mask gfp)
{
	static constexpr char only[] = "\f\n\r\t\v\a\x1b\\\"";
	if (!s)
		return nullptr;
	size_t slen = strlen(s);
	int len = string_escape_mem(s, slen, nullptr, 0, ESCAPE_HEX, only);
	char *out = static_cast<char *>(kmalloc(size_t(len) + 1, gfp));
	if (!out)
		return nullptr;
	int written = string_escape_mem(s, slen, out, size_t(len), ESCAPE_HEX, only);
	WARN_ON(written != len);
	out[len] = '\0';
	return out;
}

void string_format_size(u64 size, u64 blk_size, unsigned units, char *buf, int len)
{
	static constexpr const char *const prefixes[2][9] = {
	    {"", "k", "M", "G", "T", "P", "E", "Z", "Y"},
	    {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei", "Zi", "Yi"},
	};
	static constexpr u32 divisors[2] = {1000, 1024};
	static constexpr u32 rounding[3] = {500, 50, 5};
	unsigned kind = units & STRING_UNITS_2;
	u32 divisor = divisors[kind];
	unsigned i = 0;
	u32 remainder = 0;
	char fraction[8] = "";

	if (blk_size == 0)
		size = 0;
	if (size != 0) {
		while (blk_size >> 32) {
			blk_size = div_u64(blk_size, divisor);
			i++;
		}
		while (size >> 32) {
			size = div_u64(size, divisor);
			i++;
		}
		size = u64(u32(size)) * u32(blk_size);
		while (size >= divisor) {
			size = div_u64_rem(size, divisor, &remainder);
			i++;
		}

		/* Three significant digits: decimals for one- and two-digit values. */
		unsigned j = size >= 100 ? 0 : size >= 10 ? 1 : 2;
		if (kind == STRING_UNITS_2)
			remainder = remainder * 1000 / 1024;
		remainder += rounding[j];
		if (remainder >= 1000) {
			remainder -= 1000;
			size++;
		}
		if (j) {
			snprintf(fraction, sizeof(fraction), ".%03u", remainder);
			fraction[j + 1] = '\0';
		}
	}

	const char *unit = i < ARRAY_SIZE(prefixes[0]) ? prefixes[kind][i] : "UNK";
	snprintf(buf, size_t(len), "%u%s%s%s%s", u32(size), fraction,
		 (units & STRING_UNITS_NO_SPACE) ? "" : " ", unit,
		 (units & STRING_UNITS_NO_BYTES) ? "" : "B");
}

int string_escape_mem(const char *src, size_t src_len, char *dst, size_t dst_len, unsigned flags,
		      const char *only)
{
	escape_out out = {.dst = dst, .len = 0, .size = dst_len};
	size_t only_len = only ? strlen(only) : 0;
	bool append = flags & ESCAPE_APPEND;

	for (size_t k = 0; k < src_len; k++) {
		u8 c = u8(src[k]);
		bool in_only = only_len && memchr(only, c, only_len);

		bool pass = (only_len && !in_only && !append);
		if (!pass && !(append && in_only)) {
			pass = ((flags & ESCAPE_NAP) && c < 0x80 && isprint(c)) ||
			       ((flags & ESCAPE_NP) && isprint(c)) ||
			       ((flags & ESCAPE_NA) && c < 0x80);
		}
		if (!pass) {
			if ((flags & ESCAPE_SPACE) && escape_space(c, &out))
				continue;
			if ((flags & ESCAPE_SPECIAL) && escape_special(c, &out))
				continue;
			if ((flags & ESCAPE_NULL) && escape_null(c, &out))
				continue;
			if (flags & ESCAPE_OCTAL) {
				escape_octal(c, &out);
				continue;
			}
			if (flags & ESCAPE_HEX) {
				escape_hex(c, &out);
				continue;
			}
		}
		out.put(char(c));
	}
	return int(out.len);
}

int string_unescape(const char *src, char *dst, size_t size, unsigned flags)
{
	char *out = dst;
	if (!size)
		size = SIZE_MAX;

	while (*src && --size) {
		if (src[0] == '\\' && src[1] != '\0' && size > 1) {
			src++;
			size--;
			if ((flags & UNESCAPE_SPACE) && unescape_space(&src, &out))
				continue;
			if ((flags & UNESCAPE_OCTAL) && unescape_octal(&src, &out))
				continue;
			if ((flags & UNESCAPE_HEX) && unescape_hex(&src, &out))
				continue;
			if ((flags & UNESCAPE_SPECIAL) && unescape_special(&src, &out))
				continue;
			*out++ = '\\';
		}
		*out++ = *src++;
	}
	*out = '\0';
	return int(out - dst);
}
}
