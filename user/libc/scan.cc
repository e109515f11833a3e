/*
 * Scanning text with a format: the conversions d i u o x X c s n and %,
 * a field width, '*' to skip a field, the lengths hh h l ll z j t. A blank
 * in the format matches any run of blanks (none included); other
 * characters must match exactly.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libc_internal.h"

namespace
{

bool blank(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

/*
 * An integer of at most width characters (0: no limit) in base (0: by its
 * prefix) at *p; false when no digit is there.
 */
bool scan_integer(const char *&p, int width, int base, unsigned long long &v, bool &negative)
{
	char field[72];
	const char *from = p;
	if (width) {
		size_t n =
		    strnlen(p, width < int(sizeof(field)) ? size_t(width) : sizeof(field) - 1);
		memcpy(field, p, n);
		field[n] = 0;
		from = field;
	}
	char *end;
	bool overflow;
	v = parse_integer(from, &end, base, &negative, &overflow);
	if (end == from)
		return false;
	p += end - from;
	return true;
}

/* Stores v through the next argument as the length asks. */
void store_integer(va_list *ap, int length, unsigned long long v)
{
	switch (length) {
	case -2:
		*va_arg(*ap, signed char *) = static_cast<signed char>(v);
		break;
	case -1:
		*va_arg(*ap, short *) = short(v);
		break;
	case 1:
		*va_arg(*ap, long *) = long(v);
		break;
	case 2:
		*va_arg(*ap, long long *) = static_cast<long long>(v);
		break;
	default:
		*va_arg(*ap, int *) = int(v);
		break;
	}
}

/* The work of vsscanf, taking the arguments through ap. */
int scan(const char *text, const char *fmt, va_list *ap)
{
	const char *p = text;
	int stored = 0;
	bool any_field = false;
	for (const char *f = fmt; *f; f++) {
		if (blank(*f)) {
			while (blank(*p))
				p++;
			continue;
		}
		if (*f != '%' || f[1] == '%') {
			if (*f == '%')
				f++;
			if (*p != *f)
				break;
			p++;
			continue;
		}
		f++;
		bool skip = *f == '*';
		if (skip)
			f++;
		int width = 0;
		while (*f >= '0' && *f <= '9')
			width = width * 10 + (*f++ - '0');
		int length = parse_length(f);
		char conv = *f;
		if (!conv)
			break;
		if (conv == 'n') {
			if (!skip)
				store_integer(ap, length,
					      static_cast<unsigned long long>(p - text));
			continue;
		}
		if (conv != 'c') {
			while (blank(*p))
				p++;
		}
		if (!*p)
			return any_field || stored ? stored : -1;
		any_field = true;
		if (conv == 'c') {
			int n = width ? width : 1;
			char *out = skip ? nullptr : va_arg(*ap, char *);
			int k = 0;
			for (; k < n && p[k]; k++) {
				if (out)
					out[k] = p[k];
			}
			if (k < n)
				break;
			p += n;
			stored += !skip;
			continue;
		}
		if (conv == 's') {
			char *out = skip ? nullptr : va_arg(*ap, char *);
			int k = 0;
			for (; *p && !blank(*p) && (!width || k < width); k++, p++) {
				if (out)
					out[k] = *p;
			}
			if (out)
				out[k] = 0;
			stored += !skip;
			continue;
		}
		int base = conv == 'd' || conv == 'u'   ? 10
			   : conv == 'o'                ? 8
			   : conv == 'x' || conv == 'X' ? 16
			   : conv == 'i'                ? 0
							: -1;
		if (base < 0)
			break;
		unsigned long long v;
		bool negative;
		if (!scan_integer(p, width, base, v, negative))
			break;
		if (!skip) {
			store_integer(ap, length, negative ? 0ull - v : v);
			stored++;
		}
	}
	return stored;
}

} // namespace

extern "C" {

int vsscanf(const char *text, const char *fmt, va_list arguments)
{
	/* A copy of our own, so that the helpers can take arguments through a pointer. */
	va_list ap;
	va_copy(ap, arguments);
	int stored = scan(text, fmt, &ap);
	va_end(ap);
	return stored;
}

int sscanf(const char *text, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vsscanf(text, fmt, ap);
	va_end(ap);
	return n;
}

} // extern "C"
