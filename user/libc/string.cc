/*
 * Memory and string functions. Copies and fills move whole words when both
 * ends allow it; the string functions work bytewise, as user programs here
 * handle short strings.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// memcpy and memset store four bytes at a time where alignment allows and finish bytewise. memmove
// hands over to memcpy when an upward copy will do, so memcpy must keep copying from low to high
// addresses. The string functions build on these and on each other: strcmp on strncmp, the copies
// on memcpy, the span functions on strchr. strdup and strndup return malloc blocks that the caller
// frees.
bool word_aligned(const void *a, const void *b)
{
	// ORing the addresses lets one mask test both: 0x1000 and 0x2002 give 0x3002, whose low bits
	// are 2, so the copy goes bytewise.
	return ((reinterpret_cast<uintptr_t>(a) | reinterpret_cast<uintptr_t>(b)) & 3) == 0;
}

} // namespace

extern "C" {

void *memcpy(void *dst, const void *src, size_t n)
{
	auto *d = static_cast<unsigned char *>(dst);
	const auto *s = static_cast<const unsigned char *>(src);
	if (word_aligned(d, s)) {
		for (; n >= 4; n -= 4, d += 4, s += 4)
			*reinterpret_cast<uint32_t *>(d) = *reinterpret_cast<const uint32_t *>(s);
	}
	while (n--)
		*d++ = *s++;
	return dst;
}

void *memmove(void *dst, const void *src, size_t n)
{
	auto *d = static_cast<unsigned char *>(dst);
	const auto *s = static_cast<const unsigned char *>(src);
	/* Forward unless the destination starts inside the source. */
	if (reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s) >= n)
		return memcpy(dst, src, n);
	// From the end down: with dst two bytes above src, an upward copy would overwrite src[2]
	// before reading it. For a dst below src the unsigned difference above wraps to a huge value
	// and selects memcpy.
	while (n--)
		d[n] = s[n];
	return dst;
}

void *memset(void *dst, int c, size_t n)
{
	auto *d = static_cast<unsigned char *>(dst);
	auto b = static_cast<unsigned char>(c);
	for (; n && (reinterpret_cast<uintptr_t>(d) & 3); n--)
		*d++ = b;
	// Repeats the byte in all four places: 0xab becomes 0xabababab.
	uint32_t w = b * 0x01010101u;
	for (; n >= 4; n -= 4, d += 4)
		*reinterpret_cast<uint32_t *>(d) = w;
	while (n--)
		*d++ = b;
	return dst;
}

int memcmp(const void *a, const void *b, size_t n)
{
	const auto *x = static_cast<const unsigned char *>(a);
	const auto *y = static_cast<const unsigned char *>(b);
	for (size_t k = 0; k < n; k++) {
		if (x[k] != y[k])
			return x[k] < y[k] ? -1 : 1;
	}
	return 0;
}

void *memchr(const void *s, int c, size_t n)
{
	const auto *p = static_cast<const unsigned char *>(s);
	for (size_t k = 0; k < n; k++) {
		if (p[k] == static_cast<unsigned char>(c))
			return const_cast<unsigned char *>(p + k);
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

size_t strnlen(const char *s, size_t max)
{
	size_t n = 0;
	while (n < max && s[n])
		n++;
	return n;
}

int strncmp(const char *a, const char *b, size_t n)
{
	for (size_t k = 0; k < n; k++) {
		// Compared unsigned, so 0x80 sorts after 'a' even where char is signed.
		auto x = static_cast<unsigned char>(a[k]), y = static_cast<unsigned char>(b[k]);
		if (x != y)
			return x < y ? -1 : 1;
		if (!x)
			break;
	}
	return 0;
}

int strcmp(const char *a, const char *b)
{
	return strncmp(a, b, SIZE_MAX);
}

char *strcpy(char *dst, const char *src)
{
	return static_cast<char *>(memcpy(dst, src, strlen(src) + 1));
}

char *strncpy(char *dst, const char *src, size_t n)
{
	size_t len = strnlen(src, n);
	memcpy(dst, src, len);
	// Pads with zeros up to n; a src of n or more characters leaves dst without a terminator.
	memset(dst + len, 0, n - len);
	return dst;
}

char *strcat(char *dst, const char *src)
{
	strcpy(dst + strlen(dst), src);
	return dst;
}

char *strchr(const char *s, int c)
{
	for (;; s++) {
		// Tested before the end check, so that a c of 0 finds the terminator.
		if (*s == static_cast<char>(c))
			return const_cast<char *>(s);
		if (!*s)
			return nullptr;
	}
}

char *strrchr(const char *s, int c)
{
	const char *last = nullptr;
	for (;; s++) {
		if (*s == static_cast<char>(c))
			last = s;
		if (!*s)
			return const_cast<char *>(last);
	}
}

char *strstr(const char *haystack, const char *needle)
{
	size_t n = strlen(needle);
	for (; *haystack; haystack++) {
		if (!strncmp(haystack, needle, n))
			return const_cast<char *>(haystack);
	}
	// An empty needle gets here only with an empty haystack; otherwise the first strncmp, over 0
	// bytes, has already matched.
	return n ? nullptr : const_cast<char *>(haystack);
}

size_t strspn(const char *s, const char *accept)
{
	size_t n = 0;
	// The end must be tested first: strchr would find the 0 in accept and the count would run on
	// past s.
	while (s[n] && strchr(accept, s[n]))
		n++;
	return n;
}

size_t strcspn(const char *s, const char *reject)
{
	size_t n = 0;
	while (s[n] && !strchr(reject, s[n]))
		n++;
	return n;
}

char *strdup(const char *s)
{
	size_t n = strlen(s) + 1;
	auto *p = static_cast<char *>(malloc(n));
	return p ? static_cast<char *>(memcpy(p, s, n)) : nullptr;
}

char *strndup(const char *s, size_t max)
{
	size_t n = strnlen(s, max);
	auto *p = static_cast<char *>(malloc(n + 1));
	if (!p)
		return nullptr;
	memcpy(p, s, n);
	p[n] = 0;
	return p;
}

} // extern "C"
