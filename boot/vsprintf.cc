/*
 * The wrapper's formatter: flags - + space # 0, width and precision (digits
 * or *), the length qualifiers h l ll L Z, and the conversions c s p n o x X
 * d i u %. Output goes through a bounded sink, so over-long text is cut at
 * the buffer's end rather than written past it.
 */
#include <limits.h>

#include "bwstring.h"
#include "stdio.h"

namespace
{

enum : unsigned {
	ZEROPAD = 1,  /* pad with zeros */
	SIGN = 2,     /* signed conversion */
	PLUS = 4,     /* always a sign */
	SPACE = 8,    /* a blank for positive numbers */
	LEFT = 16,    /* left-justified */
	SPECIAL = 32, /* 0 or 0x prefix */
	LARGE = 64,   /* upper-case digits */
};

struct sink {
	char *buf;
	size_t size; /* capacity including the terminator */
	size_t pos;  /* characters produced so far, stored or not */

	void put(char c)
	{
		if (pos + 1 < size)
			buf[pos] = c;
		pos++;
	}
	void repeat(char c, int n)
	{
		while (n-- > 0)
			put(c);
	}
};

/* The integer converter: sign, prefix, precision zeros and width padding. */
void number(sink &out, u64 num, unsigned base, int size, int precision, unsigned type)
{
	static const char lower[] = "0123456789abcdefghijklmnopqrstuvwxyz";
	static const char upper[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
	const char *digits = (type & LARGE) ? upper : lower;
	char tmp[24]; /* 64 bits in octal are 22 digits */
	char sign = 0;
	int i = 0;

	if (type & LEFT)
		type &= ~ZEROPAD;
	char pad = (type & ZEROPAD) ? '0' : ' ';
	if (type & SIGN) {
		if ((s64)num < 0) {
			sign = '-';
			num = 0 - num;
			size--;
		} else if (type & PLUS) {
			sign = '+';
			size--;
		} else if (type & SPACE) {
			sign = ' ';
			size--;
		}
	}
	if (type & SPECIAL) {
		if (base == 16)
			size -= 2;
		else if (base == 8)
			size--;
	}
	if (num == 0)
		tmp[i++] = '0';
	while (num != 0)
		tmp[i++] = digits[div64_32(&num, base)];
	if (i > precision)
		precision = i;
	size -= precision;
	if (!(type & (ZEROPAD | LEFT)))
		out.repeat(' ', size), size = 0;
	if (sign)
		out.put(sign);
	if (type & SPECIAL) {
		if (base == 8) {
			out.put('0');
		} else if (base == 16) {
			out.put('0');
			out.put(digits[33]); /* x or X */
		}
	}
	if (!(type & LEFT))
		out.repeat(pad, size), size = 0;
	out.repeat('0', precision - i);
	while (i-- > 0)
		out.put(tmp[i]);
	out.repeat(' ', size);
}

bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

int skip_atoi(const char **s)
{
	int i = 0;
	while (is_digit(**s) && i < INT_MAX / 10)
		i = i * 10 + *((*s)++) - '0';
	while (is_digit(**s))
		(*s)++;
	return i;
}

void format(sink &out, const char *fmt, va_list args)
{
	for (; *fmt; ++fmt) {
		if (*fmt != '%') {
			out.put(*fmt);
			continue;
		}

		unsigned flags = 0;
		for (;;) {
			++fmt; /* also skips the first '%' */
			if (*fmt == '-')
				flags |= LEFT;
			else if (*fmt == '+')
				flags |= PLUS;
			else if (*fmt == ' ')
				flags |= SPACE;
			else if (*fmt == '#')
				flags |= SPECIAL;
			else if (*fmt == '0')
				flags |= ZEROPAD;
			else
				break;
		}

		int width = -1;
		if (is_digit(*fmt)) {
			width = skip_atoi(&fmt);
		} else if (*fmt == '*') {
			++fmt;
			width = va_arg(args, int);
			if (width < 0) {
				width = width == INT_MIN ? INT_MAX : -width;
				flags |= LEFT;
			}
		}

		int precision = -1;
		if (*fmt == '.') {
			++fmt;
			if (is_digit(*fmt))
				precision = skip_atoi(&fmt);
			else if (*fmt == '*') {
				++fmt;
				precision = va_arg(args, int);
			}
			if (precision < 0)
				precision = 0;
		}

		char qualifier = 0;
		if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'Z') {
			qualifier = *fmt++;
			if (qualifier == 'l' && *fmt == 'l') {
				qualifier = 'L';
				++fmt;
			}
		}

		unsigned base = 10;
		switch (*fmt) {
		case 'c':
			if (!(flags & LEFT))
				out.repeat(' ', width - 1);
			out.put((char)va_arg(args, int));
			if (flags & LEFT)
				out.repeat(' ', width - 1);
			continue;

		case 's': {
			const char *s = va_arg(args, const char *);
			if (!s)
				s = "<NULL>";
			int len =
			    (int)strnlen(s, precision < 0 ? (size_t)INT_MAX : (size_t)precision);
			if (!(flags & LEFT))
				out.repeat(' ', width - len);
			for (int i = 0; i < len; i++)
				out.put(s[i]);
			if (flags & LEFT)
				out.repeat(' ', width - len);
			continue;
		}

		case 'p':
			if (width == -1) {
				width = 2 * (int)sizeof(void *);
				flags |= ZEROPAD;
			}
			number(out, (uptr)va_arg(args, void *), 16, width, precision, flags);
			continue;

		case 'n':
			if (qualifier == 'l')
				*va_arg(args, long *) = (long)out.pos;
			else
				*va_arg(args, int *) = (int)out.pos;
			continue;

		case '%':
			out.put('%');
			continue;

		case 'o':
			base = 8;
			break;
		case 'X':
			flags |= LARGE;
			[[fallthrough]];
		case 'x':
			base = 16;
			break;
		case 'd':
		case 'i':
			flags |= SIGN;
			break;
		case 'u':
			break;

		default:
			out.put('%');
			if (!*fmt)
				return; /* the format ended right after '%' */
			out.put(*fmt);
			continue;
		}

		u64 num;
		if (qualifier == 'L')
			num = (flags & SIGN) ? (u64)va_arg(args, long long)
					     : va_arg(args, unsigned long long);
		else if (qualifier == 'l')
			num = (flags & SIGN) ? (u64)(s64)va_arg(args, long)
					     : va_arg(args, unsigned long);
		else if (qualifier == 'Z')
			num = va_arg(args, size_t);
		else if (qualifier == 'h')
			num = (flags & SIGN) ? (u64)(s64)(short)va_arg(args, int)
					     : (unsigned short)va_arg(args, int);
		else
			num = (flags & SIGN) ? (u64)(s64)va_arg(args, int)
					     : va_arg(args, unsigned int);
		number(out, num, base, width, precision, flags);
	}
}

} // namespace

u32 div64_32(u64 *n, u32 base)
{
	u32 high = (u32)(*n >> 32);
	u32 low = (u32)*n;
	u32 qhigh = high / base;
	u32 rem = high % base;
	u32 qlow = 0;

	/* Long division of (rem:low) by base, one bit at a time; rem < base. */
	for (int bit = 31; bit >= 0; bit--) {
		u32 carry = rem >> 31;
		rem = rem << 1 | ((low >> bit) & 1);
		if (carry || rem >= base) {
			rem -= base;
			qlow |= 1u << bit;
		}
	}
	*n = (u64)qhigh << 32 | qlow;
	return rem;
}

extern "C" int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	sink out{buf, size, 0};
	format(out, fmt, args);
	if (size) {
		size_t stored = out.pos < size ? out.pos : size - 1;
		buf[stored] = 0;
		return (int)stored;
	}
	return 0;
}

extern "C" int vsprintf(char *buf, const char *fmt, va_list args)
{
	return vsnprintf(buf, INT_MAX, fmt, args);
}
