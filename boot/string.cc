/*
 * The wrapper's C string functions. Byte loops: the wrapper copies little
 * apart from the device tree and the initial RAM image, and the compiler must
 * not turn these loops back into calls to themselves.
 */
#include "bwstring.h"

#define NO_BUILTIN __attribute__((no_builtin))

extern "C" {

NO_BUILTIN void *memcpy(void *dst, const void *src, size_t n)
{
	u8 *d = static_cast<u8 *>(dst);
	const u8 *s = static_cast<const u8 *>(src);
	while (n--)
		*d++ = *s++;
	return dst;
}

NO_BUILTIN void *memmove(void *dst, const void *src, size_t n)
{
	u8 *d = static_cast<u8 *>(dst);
	const u8 *s = static_cast<const u8 *>(src);
	if ((uptr)d - (uptr)s >= n) /* no overlap with the source's tail */
		return memcpy(dst, src, n);
	while (n--)
		d[n] = s[n];
	return dst;
}

NO_BUILTIN void *memset(void *dst, int c, size_t n)
{
	u8 *d = static_cast<u8 *>(dst);
	while (n--)
		*d++ = (u8)c;
	return dst;
}

int memcmp(const void *a, const void *b, size_t n)
{
	const u8 *x = static_cast<const u8 *>(a);
	const u8 *y = static_cast<const u8 *>(b);
	for (; n; n--, x++, y++)
		if (*x != *y)
			return *x - *y;
	return 0;
}

void *memchr(const void *s, int c, size_t n)
{
	const u8 *p = static_cast<const u8 *>(s);
	for (; n; n--, p++)
		if (*p == (u8)c)
			return const_cast<u8 *>(p);
	return nullptr;
}

size_t strlen(const char *s)
{
	const char *p = s;
	while (*p)
		p++;
	return (size_t)(p - s);
}

size_t strnlen(const char *s, size_t n)
{
	size_t i = 0;
	while (i < n && s[i])
		i++;
	return i;
}

int strcmp(const char *a, const char *b)
{
	const u8 *x = reinterpret_cast<const u8 *>(a);
	const u8 *y = reinterpret_cast<const u8 *>(b);
	while (*x && *x == *y)
		x++, y++;
	return *x - *y;
}

int strncmp(const char *a, const char *b, size_t n)
{
	const u8 *x = reinterpret_cast<const u8 *>(a);
	const u8 *y = reinterpret_cast<const u8 *>(b);
	for (; n; n--, x++, y++) {
		if (*x != *y)
			return *x - *y;
		if (!*x)
			break;
	}
	return 0;
}

char *strchr(const char *s, int c)
{
	for (;; s++) {
		if (*s == (char)c)
			return const_cast<char *>(s);
		if (!*s)
			return nullptr;
	}
}

char *strrchr(const char *s, int c)
{
	const char *last = nullptr;
	for (;; s++) {
		if (*s == (char)c)
			last = s;
		if (!*s)
			return const_cast<char *>(last);
	}
}
}
