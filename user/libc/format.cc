/*
 * Formatted output: the conversions d i u o x X c s p f and %, with the
 * flags - + space 0 #, a width and a precision (given or taken from the
 * arguments with *) and the lengths hh h l ll z t j. Output goes to a
 * buffer (snprintf: truncated, always terminated, the full length
 * returned) or through a small buffer to a descriptor. %f prints the
 * double's exact decimal value, rounded to the precision half to even.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "libc_internal.h"

namespace
{

/* Where output goes: a caller's buffer, or a buffer flushed to fd. */
struct format_sink {
	char *buf;
	size_t cap; /* bytes of buf that may hold output */
	size_t len; /* bytes of buf in use */
	size_t total;
	int fd; /* -1 for a caller's buffer */
	bool failed;
};

void flush(format_sink &s)
{
	for (size_t done = 0; done < s.len;) {
		ssize_t n = write(s.fd, s.buf + done, s.len - done);
		if (n <= 0) {
			s.failed = true;
			break;
		}
		done += size_t(n);
	}
	s.len = 0;
}

void put(format_sink &s, const char *p, size_t n)
{
	s.total += n;
	for (;;) {
		size_t room = s.cap - s.len, k = n < room ? n : room;
		memcpy(s.buf + s.len, p, k);
		s.len += k;
		n -= k;
		if (!n || s.fd < 0)
			return;
		p += k;
		flush(s);
	}
}

void pad(format_sink &s, char c, int n)
{
	static constexpr char spaces[] = "                ", zeros[] = "0000000000000000";
	const char *run = c == '0' ? zeros : spaces;
	for (; n > 0; n -= 16)
		put(s, run, n < 16 ? size_t(n) : 16);
}

struct conversion {
	bool left, plus, space, zero, alternate;
	int width;
	int precision; /* -1: none */
};

/* The sign a number shows ('-', or '+' or ' ' when asked for): its length in prefix. */
size_t sign_prefix(const conversion &c, bool negative, char *prefix)
{
	if (!negative && !c.plus && !c.space)
		return 0;
	prefix[0] = negative ? '-' : c.plus ? '+' : ' ';
	return 1;
}

/* Field text with its prefix (sign, 0x) padded to the width. */
void put_field(format_sink &s, const conversion &c, const char *prefix, size_t prefix_len,
	       int zeros, const char *body, size_t len)
{
	int fill = c.width - int(prefix_len) - zeros - int(len);
	if (!c.left && !c.zero)
		pad(s, ' ', fill);
	put(s, prefix, prefix_len);
	if (!c.left && c.zero)
		pad(s, '0', fill);
	pad(s, '0', zeros);
	put(s, body, len);
	if (c.left)
		pad(s, ' ', fill);
}

/* Digits of v in base 8, 10 or 16, written backwards to end; returns the first. */
char *digits(char *end, unsigned long long v, unsigned base, bool upper)
{
	const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
	char *p = end;
	/* Values of one word take the cheaper 32-bit division. */
	for (; v > UINT32_MAX; v /= base)
		*--p = set[v % base];
	for (uint32_t w = uint32_t(v); w; w /= base)
		*--p = set[w % base];
	return p;
}

void put_integer(format_sink &s, conversion c, unsigned long long v, bool negative, unsigned base,
		 char conv)
{
	char tmp[24];
	char *end = tmp + sizeof(tmp);
	char *p = digits(end, v, base, conv == 'X');
	size_t len = size_t(end - p);
	char prefix[2];
	size_t prefix_len = sign_prefix(c, negative, prefix);
	if (c.alternate && v && base == 16) {
		prefix[0] = '0';
		prefix[1] = conv;
		prefix_len = 2;
	}
	int zeros = 0;
	if (c.precision >= 0) {
		c.zero = false;
		zeros = c.precision - int(len);
	} else if (!len) {
		zeros = 1; /* 0 prints as "0" unless a precision of 0 asks for nothing */
	}
	if (c.alternate && base == 8 && zeros <= 0 && (!len || *p != '0'))
		zeros = 1;
	put_field(s, c, prefix, prefix_len, zeros, p, len);
}

/* A binary number of up to 1152 bits, least significant word first: a double's exact digits. */
struct wide_number {
	uint32_t w[36];
};

bool wide_bit(const wide_number &x, int i)
{
	return (x.w[i / 32] >> (i % 32)) & 1;
}

/* x / d, leaving the quotient in x; the remainder. */
uint32_t wide_divide(wide_number &x, uint32_t d)
{
	uint64_t r = 0;
	for (int i = 35; i >= 0; i--) {
		uint64_t cur = (r << 32) | x.w[i];
		x.w[i] = uint32_t(cur / d);
		r = cur % d;
	}
	return uint32_t(r);
}

bool wide_zero(const wide_number &x)
{
	for (uint32_t v : x.w) {
		if (v)
			return false;
	}
	return true;
}

/* The fraction x / 2^bits times ten: the digit that moves above the point, taken off. */
unsigned wide_next_digit(wide_number &x, int bits)
{
	uint64_t carry = 0;
	for (uint32_t &v : x.w) {
		uint64_t cur = uint64_t(v) * 10 + carry;
		v = uint32_t(cur);
		carry = cur >> 32;
	}
	unsigned digit = 0;
	for (int k = 3; k >= 0; k--)
		digit = digit * 2 + wide_bit(x, bits + k);
	for (int i = bits; i < bits + 4; i++)
		x.w[i / 32] &= ~(1u << (i % 32));
	return digit;
}

/* x = m * 2^shift. */
void wide_set(wide_number &x, uint64_t m, int shift)
{
	memset(x.w, 0, sizeof(x.w));
	for (int i = 0; i < 64; i++) {
		if ((m >> i) & 1)
			x.w[(i + shift) / 32] |= 1u << ((i + shift) % 32);
	}
}

/* The longest precision %f prints (more is cut to it). */
constexpr int FLOAT_PRECISION_MAX = 120;

void put_float(format_sink &s, conversion c, double v)
{
	uint64_t bits;
	memcpy(&bits, &v, sizeof(bits));
	bool negative = bits >> 63;
	int exponent = int((bits >> 52) & 0x7ff);
	uint64_t mantissa = bits & ((1ull << 52) - 1);
	char prefix[1];
	size_t prefix_len = sign_prefix(c, negative, prefix);
	if (exponent == 0x7ff) {
		c.zero = false;
		put_field(s, c, prefix, prefix_len, 0, mantissa ? "nan" : "inf", 3);
		return;
	}
	/* v = mantissa * 2^(exponent - 1075), with the hidden bit for normal numbers. */
	if (exponent)
		mantissa |= 1ull << 52;
	else
		exponent = 1;
	int shift = exponent - 1075;
	int precision = c.precision < 0 ? 6 : c.precision;
	if (precision > FLOAT_PRECISION_MAX)
		precision = FLOAT_PRECISION_MAX;
	/* The integer part's digits, backwards at the end of the buffer, then the fraction's. */
	char buf[330 + FLOAT_PRECISION_MAX];
	char *end = buf + 330, *p = end;
	wide_number whole, fraction;
	int fraction_bits = shift < 0 ? -shift : 0;
	if (shift >= 0) {
		wide_set(whole, mantissa, shift);
		wide_set(fraction, 0, 0);
	} else {
		wide_set(whole, fraction_bits < 64 ? mantissa >> fraction_bits : 0, 0);
		wide_set(fraction,
			 fraction_bits < 64 ? mantissa & ((1ull << fraction_bits) - 1) : mantissa,
			 0);
	}
	do {
		uint32_t chunk = wide_divide(whole, 1000000000);
		for (int k = 0; k < 9; k++, chunk /= 10)
			*--p = char('0' + chunk % 10);
	} while (!wide_zero(whole));
	while (p < end - 1 && *p == '0')
		p++;
	char *digits = end;
	for (int k = 0; k < precision; k++)
		*digits++ =
		    char('0' + (fraction_bits ? wide_next_digit(fraction, fraction_bits) : 0));
	/* What is left against one half of the last digit: up, or to even on a tie. */
	bool up = false;
	if (fraction_bits && wide_bit(fraction, fraction_bits - 1)) {
		bool above = false;
		for (int i = 0; i < fraction_bits - 1 && !above; i++)
			above = wide_bit(fraction, i);
		char last = digits > end ? digits[-1] : end[-1];
		up = above || (last - '0') % 2;
	}
	for (char *q = digits - 1; up && q >= p; q--) {
		if (*q == '9') {
			*q = '0';
		} else {
			++*q;
			up = false;
		}
	}
	if (up)
		*--p = '1';
	/* The integer digits, the point (unless no digits follow and # is not asked) and the rest.
	 */
	size_t whole_len = size_t(end - p), len = whole_len + size_t(precision);
	bool point = precision || c.alternate;
	if (point) {
		memmove(p - 1, p, whole_len);
		p[whole_len - 1] = '.';
		p--;
		len++;
	}
	put_field(s, c, prefix, prefix_len, 0, p, len);
}

int parse_number(const char *&f)
{
	int n = 0;
	while (*f >= '0' && *f <= '9')
		n = n * 10 + (*f++ - '0');
	return n;
}

void format(format_sink &s, const char *f, va_list ap)
{
	while (*f) {
		const char *run = f;
		while (*f && *f != '%')
			f++;
		if (f != run)
			put(s, run, size_t(f - run));
		if (!*f)
			break;
		f++;

		conversion c{};
		for (;; f++) {
			if (*f == '-')
				c.left = true;
			else if (*f == '+')
				c.plus = true;
			else if (*f == ' ')
				c.space = true;
			else if (*f == '0')
				c.zero = true;
			else if (*f == '#')
				c.alternate = true;
			else
				break;
		}
		if (*f == '*') {
			f++;
			c.width = va_arg(ap, int);
			if (c.width < 0) {
				c.left = true;
				c.width = -c.width;
			}
		} else {
			c.width = parse_number(f);
		}
		c.precision = -1;
		if (*f == '.') {
			f++;
			if (*f == '*') {
				f++;
				c.precision = va_arg(ap, int);
				if (c.precision < 0)
					c.precision = -1;
			} else {
				c.precision = parse_number(f);
			}
		}
		if (c.left)
			c.zero = false;

		int length = parse_length(f);

		char conv = *f;
		if (!conv)
			break;
		f++;
		switch (conv) {
		case 'd':
		case 'i': {
			long long v = length == 2   ? va_arg(ap, long long)
				      : length == 1 ? va_arg(ap, long)
						    : va_arg(ap, int);
			if (length == -1)
				v = short(v);
			else if (length == -2)
				v = static_cast<signed char>(v);
			unsigned long long mag = v < 0 ? 0ull - static_cast<unsigned long long>(v)
						       : static_cast<unsigned long long>(v);
			put_integer(s, c, mag, v < 0, 10, conv);
			break;
		}
		case 'u':
		case 'o':
		case 'x':
		case 'X': {
			unsigned long long v = length == 2   ? va_arg(ap, unsigned long long)
					       : length == 1 ? va_arg(ap, unsigned long)
							     : va_arg(ap, unsigned);
			if (length == -1)
				v = static_cast<unsigned short>(v);
			else if (length == -2)
				v = static_cast<unsigned char>(v);
			c.plus = c.space = false;
			put_integer(s, c, v, false, conv == 'u' ? 10 : conv == 'o' ? 8 : 16, conv);
			break;
		}
		case 'f':
		case 'F':
			put_float(s, c, va_arg(ap, double));
			break;
		case 'p': {
			void *v = va_arg(ap, void *);
			if (!v) {
				c.precision = -1;
				c.zero = false;
				put_field(s, c, "", 0, 0, "(nil)", 5);
				break;
			}
			c.alternate = true;
			put_integer(s, c, reinterpret_cast<uintptr_t>(v), false, 16, 'x');
			break;
		}
		case 'c': {
			char ch = char(va_arg(ap, int));
			c.zero = false;
			put_field(s, c, "", 0, 0, &ch, 1);
			break;
		}
		case 's': {
			const char *str = va_arg(ap, const char *);
			if (!str)
				str = "(null)";
			size_t len =
			    c.precision >= 0 ? strnlen(str, size_t(c.precision)) : strlen(str);
			c.zero = false;
			put_field(s, c, "", 0, 0, str, len);
			break;
		}
		case '%':
			put(s, "%", 1);
			break;
		default:
			/* An unknown conversion is printed as it stands. */
			put(s, f - 2, 2);
			break;
		}
	}
}

} // namespace

int parse_length(const char *&f)
{
	int length = 0;
	for (;; f++) {
		if (*f == 'l')
			length = length == 1 ? 2 : 1;
		else if (*f == 'h')
			length = length == -1 ? -2 : -1;
		else if (*f == 'z' || *f == 't')
			length = 1;
		else if (*f == 'j')
			length = 2;
		else
			return length;
	}
}

extern "C" {

int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
	char none;
	format_sink s = {size ? buf : &none, size ? size - 1 : 0, 0, 0, -1, false};
	format(s, fmt, ap);
	s.buf[s.len] = 0;
	return int(s.total);
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, size, fmt, ap);
	va_end(ap);
	return n;
}

int vdprintf(int fd, const char *fmt, va_list ap)
{
	char buf[256];
	format_sink s = {buf, sizeof(buf), 0, 0, fd, false};
	format(s, fmt, ap);
	flush(s);
	return s.failed ? -1 : int(s.total);
}

int dprintf(int fd, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vdprintf(fd, fmt, ap);
	va_end(ap);
	return n;
}

int printf(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vdprintf(STDOUT_FILENO, fmt, ap);
	va_end(ap);
	return n;
}

int puts(const char *s)
{
	return dprintf(STDOUT_FILENO, "%s\n", s);
}

} // extern "C"
