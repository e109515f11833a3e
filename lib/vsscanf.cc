/*
 * The lenient scanners: simple_strtoul and its relatives, and sscanf, the
 * subset of the scanf language the kernel uses (white space, literals, %n,
 * %c, %s, %[...], %%, and the integer conversions with their widths and
 * size qualifiers). Any mismatch ends the scan with the count so far.
 */
#include <norva/bitmap.h>
#include <norva/ctype.h>
#include <norva/kernel.h>
#include <norva/kstrtox.h>
#include <norva/scanf.h>
#include <norva/string_helpers.h>

namespace
{

/* A number of at most max_chars characters, its base prefix included. */
unsigned long long simple_strntoull(const char *start, const char **end, unsigned base,
				    size_t max_chars)
{
	const char *cp = kstrtox_base_prefix(start, &base);
	size_t prefix = size_t(cp - start);
	u64 result = 0;

	if (prefix < max_chars) {
		unsigned rv = kstrtox_parse_digits(cp, base, &result, max_chars - prefix);
		cp += rv & ~KSTRTOX_OVERFLOW;
	} else {
		cp = start + max_chars;
	}
	if (end)
		*end = cp;
	return result;
}

long long simple_strntoll(const char *cp, const char **end, unsigned base, size_t max_chars)
{
	/* Negated unsigned, so that the most negative value does not overflow. */
	if (*cp == '-' && max_chars > 0)
		return static_cast<long long>(-simple_strntoull(cp + 1, end, base, max_chars - 1));
	return static_cast<long long>(simple_strntoull(cp, end, base, max_chars));
}

const char *skip_space(const char *s)
{
	return skip_spaces(s);
}

} // namespace

extern "C" {

unsigned long long simple_strtoull(const char *s, char **end, unsigned base)
{
	const char *e;
	unsigned long long v = simple_strntoull(s, &e, base, INT_MAX);
	if (end)
		*end = const_cast<char *>(e);
	return v;
}

unsigned long simple_strtoul(const char *s, char **end, unsigned base)
{
	return static_cast<unsigned long>(simple_strtoull(s, end, base));
}

long long simple_strtoll(const char *s, char **end, unsigned base)
{
	const char *e;
	long long v = simple_strntoll(s, &e, base, INT_MAX);
	if (end)
		*end = const_cast<char *>(e);
	return v;
}

long simple_strtol(const char *s, char **end, unsigned base)
{
	return static_cast<long>(simple_strtoll(s, end, base));
}

int vsscanf(const char *buf, const char *fmt, va_list args)
{
	const char *str = buf;
	int num = 0;

	while (*fmt) {
		/* White space in the format skips white space in both. */
		if (isspace(*fmt)) {
			fmt = skip_space(fmt + 1);
			str = skip_space(str);
		}
		if (*fmt != '%' && *fmt) {
			if (*fmt++ != *str++)
				break;
			continue;
		}
		if (!*fmt)
			break;
		fmt++;

		/* Assignment suppression: skip the conversion and the input up to white space. */
		if (*fmt == '*') {
			if (!*str)
				break;
			while (!isspace(*fmt) && *fmt != '%' && *fmt)
				if (*fmt++ == '[')
					return num;
			while (!isspace(*str) && *str)
				str++;
			continue;
		}

		int field_width = -1;
		if (isdigit(*fmt)) {
			field_width = skip_atoi(&fmt);
			if (field_width <= 0)
				break;
		}

		char qualifier = 0;
		if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z') {
			qualifier = *fmt++;
			if (qualifier == *fmt && (qualifier == 'h' || qualifier == 'l')) {
				qualifier = qualifier == 'h' ? 'H' : 'L';
				fmt++;
			}
		}
		if (!*fmt)
			break;

		if (*fmt == 'n') {
			*va_arg(args, int *) = int(str - buf);
			fmt++;
			continue;
		}
		if (!*str)
			break;

		unsigned base = 10;
		bool is_sign = false;
		switch (*fmt++) {
		case 'c': {
			char *s = va_arg(args, char *);
			if (field_width == -1)
				field_width = 1;
			do {
				*s++ = *str++;
			} while (--field_width > 0 && *str);
			num++;
			continue;
		}
		case 's': {
			char *s = va_arg(args, char *);
			if (field_width == -1)
				field_width = 32767;
			str = skip_space(str);
			while (*str && !isspace(*str) && field_width--)
				*s++ = *str++;
			*s = '\0';
			num++;
			continue;
		}
		case '[': {
			char *s = va_arg(args, char *);
			DECLARE_BITMAP(set, 256) = {};
			bool negate = *fmt == '^';
			unsigned len = 0;

			if (field_width == -1)
				return num;
			if (negate)
				fmt++;
			/* "-" forms no range: every character up to "]" is in the set. */
			for (; *fmt && *fmt != ']'; fmt++, len++)
				__set_bit(static_cast<u8>(*fmt), set);
			if (!*fmt || !len)
				return num;
			fmt++;
			if (negate) {
				bitmap_complement(set, set, 256);
				__clear_bit(0, set);
			}
			if (!test_bit(static_cast<u8>(*str), set))
				return num;
			while (test_bit(static_cast<u8>(*str), set) && field_width--)
				*s++ = *str++;
			*s = '\0';
			num++;
			continue;
		}
		case 'o':
			base = 8;
			break;
		case 'x':
		case 'X':
			base = 16;
			break;
		case 'i':
			base = 0;
			is_sign = true;
			break;
		case 'd':
			is_sign = true;
			break;
		case 'u':
			break;
		case '%':
			if (*str++ != '%')
				return num;
			continue;
		default:
			return num;
		}

		str = skip_space(str);
		char digit = *str;
		if (is_sign && digit == '-') {
			if (field_width == 1)
				break;
			digit = str[1];
		}
		if (!digit || (base == 16 && !isxdigit(digit)) || (base != 16 && !isdigit(digit)) ||
		    (base == 8 && digit > '7'))
			break;

		size_t limit = field_width > 0 ? size_t(field_width) : size_t(INT_MAX);
		const char *next;
		u64 val = is_sign ? u64(simple_strntoll(str, &next, base, limit))
				  : u64(simple_strntoull(str, &next, base, limit));
		switch (qualifier) {
		case 'H':
			*va_arg(args, u8 *) = u8(val);
			break;
		case 'h':
			*va_arg(args, u16 *) = u16(val);
			break;
		case 'L':
			*va_arg(args, u64 *) = val;
			break;
		default: /* none, "l" and "z": 32 bits */
			*va_arg(args, u32 *) = u32(val);
			break;
		}
		num++;
		if (next == str)
			break;
		str = next;
	}
	return num;
}

int sscanf(const char *buf, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vsscanf(buf, fmt, args);
	va_end(args);
	return n;
}
}
