/*
 * The standard byte-string primitives (memcpy, memmove, memset, memcmp,
 * memchr, strlen, strncmp) in portable form. The compiler emits calls to
 * the first four for record copies, so these are the kernel's own and never
 * the host's.
 */
#include <norva/string.h>

extern "C" {
void *memcpy(void *dst, const void *src, size_t n)
{
	u8 *d = static_cast<u8 *>(dst);
	const u8 *s = static_cast<const u8 *>(src);

	if ((((uintptr_t)d | (uintptr_t)s) & 3) == 0) {
		for (; n >= 4; n -= 4, d += 4, s += 4)
			*reinterpret_cast<u32 *>(d) = *reinterpret_cast<const u32 *>(s);
	}
	while (n--)
		*d++ = *s++;
	return dst;
}

void *memmove(void *dst, const void *src, size_t n)
{
	u8 *d = static_cast<u8 *>(dst);
	const u8 *s = static_cast<const u8 *>(src);

	if (d <= s || d >= s + n)
		return memcpy(dst, src, n);
	d += n;
	s += n;
	while (n--)
		*--d = *--s;
	return dst;
}

void *memset(void *dst, int c, size_t n)
{
	u8 *d = static_cast<u8 *>(dst);
	u32 word = u8(c) * 0x01010101U;

	for (; n && ((uintptr_t)d & 3); n--)
		*d++ = u8(c);
	/* Eight words a round: records of a few hundred bytes are cleared on every call. */
	for (; n >= 32; n -= 32, d += 32) {
		u32 *w = reinterpret_cast<u32 *>(d);
		w[0] = w[1] = w[2] = w[3] = w[4] = w[5] = w[6] = w[7] = word;
	}
	for (; n >= 4; n -= 4, d += 4)
		*reinterpret_cast<u32 *>(d) = word;
	while (n--)
		*d++ = u8(c);
	return dst;
}

int memcmp(const void *a, const void *b, size_t n)
{
	const u8 *x = static_cast<const u8 *>(a);
	const u8 *y = static_cast<const u8 *>(b);

	for (; n; n--, x++, y++) {
		if (*x != *y)
			return *x - *y;
	}
	return 0;
}

void *memchr(const void *s, int c, size_t n)
{
	const u8 *p = static_cast<const u8 *>(s);

	for (; n; n--, p++) {
		if (*p == u8(c))
			return const_cast<u8 *>(p);
	}
	return nullptr;
}

size_t strlen(const char *s)
{
	const char *p = s;

	while (*p)
		p++;
	return size_t(p - s);
}

int strncmp(const char *a, const char *b, size_t n)
{
	for (; n; n--, a++, b++) {
		u8 x = u8(*a), y = u8(*b);
		if (x != y)
			return x < y ? -1 : 1;
		if (!x)
			break;
	}
	return 0;
}
}
