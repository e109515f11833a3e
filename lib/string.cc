/*
 * String and memory functions beyond the seven primitives of memory.cc:
 * comparison, copying, searching and splitting of NUL-terminated strings,
 * memory scans and fills. Case folding uses the character-class table.
 */
#include <norva/bug.h>
#include <norva/ctype.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/string.h>
#include <norva/string_helpers.h>

#include <asm/page.h>

namespace
{

/* 0x80 in every zero byte of the word and nowhere else (exact, in either byte order). */
u32 zero_bytes(u32 c)
{
	return ~(((c & 0x7f7f7f7fu) + 0x7f7f7f7fu) | c | 0x7f7f7f7fu);
}

#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
/* Offset in memory of the first flagged byte; bytes of the word before an offset. */
unsigned first_byte(u32 mask)
{
	return unsigned(__builtin_clz(mask)) / 8;
}
u32 bytes_before(unsigned n)
{
	return n ? ~(0xffffffffu >> (8 * n)) : 0;
}
#else
unsigned first_byte(u32 mask)
{
	return unsigned(__builtin_ctz(mask)) / 8;
}
u32 bytes_before(unsigned n)
{
	return n ? 0xffffffffu >> (32 - 8 * n) : 0;
}
#endif

/*
 * A word of the source string. It may read bytes behind the terminator
 * within the word (never past the page the string reaches), which is why the
 * address checker must not look at it.
 */
__attribute__((no_sanitize("address"))) u32 read_word(const char *p)
{
	u32 w;
	__builtin_memcpy(&w, p, sizeof(w));
	return w;
}

void write_word(char *p, u32 w)
{
	__builtin_memcpy(p, &w, sizeof(w));
}

} // namespace

extern "C" {

/* Here rather than with the string helpers: the word splitter of the start-up passes needs it. */
char *skip_spaces(const char *s)
{
	while (isspace(*s))
		s++;
	return const_cast<char *>(s);
}

int strcmp(const char *a, const char *b)
{
	for (;; a++, b++) {
		unsigned char c1 = static_cast<unsigned char>(*a);
		unsigned char c2 = static_cast<unsigned char>(*b);
		if (c1 != c2)
			return c1 < c2 ? -1 : 1;
		if (!c1)
			return 0;
	}
}

int strcasecmp(const char *a, const char *b)
{
	int c1, c2;
	do {
		c1 = tolower(*a++);
		c2 = tolower(*b++);
	} while (c1 == c2 && c1 != 0);
	return c1 - c2;
}

int strncasecmp(const char *a, const char *b, size_t n)
{
	unsigned char c1 = 0, c2 = 0;
	for (; n; n--) {
		c1 = static_cast<unsigned char>(*a++);
		c2 = static_cast<unsigned char>(*b++);
		if (!c1 || !c2)
			break;
		if (c1 == c2)
			continue;
		c1 = tolower(c1);
		c2 = tolower(c2);
		if (c1 != c2)
			break;
	}
	return int(c1) - int(c2);
}

char *strcpy(char *dst, const char *src)
{
	char *d = dst;
	while ((*d++ = *src++) != '\0')
		;
	return dst;
}

char *strcat(char *dst, const char *src)
{
	strcpy(dst + strlen(dst), src);
	return dst;
}

char *strncat(char *dst, const char *src, size_t n)
{
	char *d = dst + strlen(dst);
	for (; n && *src; n--)
		*d++ = *src++;
	*d = '\0';
	return dst;
}

size_t strlcat(char *dst, const char *src, size_t size)
{
	size_t dlen = strnlen(dst, size);
	size_t slen = strlen(src);

	/* A destination that already fills the size is the caller's error: leave it alone. */
	if (WARN_ON_ONCE(dlen >= size))
		return dlen + slen;
	size_t n = min(slen, size - dlen - 1);
	memcpy(dst + dlen, src, n);
	dst[dlen + n] = '\0';
	return dlen + slen;
}

ssize_t sized_strscpy(char *dst, const char *src, size_t size)
{
	size_t res = 0;

	if (size == 0 || WARN_ON_ONCE(size > size_t(INT_MAX)))
		return -E2BIG;

	/* Whole words, never crossing into a page the string does not reach. */
	size_t max = size;
	uintptr_t s = reinterpret_cast<uintptr_t>(src);
	if (s & 3)
		max = min(max, size_t(PAGE_SIZE - (s & (PAGE_SIZE - 1))));

	while (max >= 4) {
		u32 c = read_word(src + res);
		u32 z = zero_bytes(c);
		if (z) {
			unsigned n = first_byte(z);
			write_word(dst + res, c & bytes_before(n));
			return ssize_t(res + n);
		}
		size -= 4;
		if (!size) {
			write_word(dst + res, c & bytes_before(3));
			return -E2BIG;
		}
		write_word(dst + res, c);
		res += 4;
		max -= 4;
	}

	for (; size > 1; size--, res++) {
		char c = src[res];
		dst[res] = c;
		if (!c)
			return ssize_t(res);
	}
	dst[res] = '\0';
	return src[res] ? -E2BIG : ssize_t(res);
}

char *strchr(const char *s, int c)
{
	for (; *s != char(c); s++)
		if (!*s)
			return nullptr;
	return const_cast<char *>(s);
}

char *strchrnul(const char *s, int c)
{
	while (*s && *s != char(c))
		s++;
	return const_cast<char *>(s);
}

char *strrchr(const char *s, int c)
{
	const char *last = nullptr;
	do {
		if (*s == char(c))
			last = s;
	} while (*s++);
	return const_cast<char *>(last);
}

char *strnchr_or_end(const char *s, size_t n, int c)
{
	for (; n && *s; n--, s++)
		if (*s == char(c))
			break;
	return const_cast<char *>(s);
}

char *strnchr(const char *s, size_t n, int c)
{
	for (; n && *s; n--, s++)
		if (*s == char(c))
			return const_cast<char *>(s);
	return nullptr;
}

size_t strnlen(const char *s, size_t n)
{
	const char *p = s;
	while (n-- && *p)
		p++;
	return size_t(p - s);
}

size_t strspn(const char *s, const char *accept)
{
	const char *p = s;
	while (*p && strchr(accept, *p))
		p++;
	return size_t(p - s);
}

size_t strcspn(const char *s, const char *reject)
{
	const char *p = s;
	while (*p && !strchr(reject, *p))
		p++;
	return size_t(p - s);
}

char *strpbrk(const char *s, const char *set)
{
	for (; *s; s++)
		if (strchr(set, *s))
			return const_cast<char *>(s);
	return nullptr;
}

char *strsep(char **s, const char *delim)
{
	char *start = *s;
	if (!start)
		return nullptr;
	char *end = strpbrk(start, delim);
	if (end)
		*end++ = '\0';
	*s = end;
	return start;
}

char *strstr(const char *haystack, const char *needle)
{
	size_t nlen = strlen(needle);
	if (!nlen)
		return const_cast<char *>(haystack);
	for (size_t hlen = strlen(haystack); hlen >= nlen; hlen--, haystack++)
		if (!memcmp(haystack, needle, nlen))
			return const_cast<char *>(haystack);
	return nullptr;
}

void *memchr_inv(const void *p, int c, size_t n)
{
	const u8 *s = static_cast<const u8 *>(p);
	u8 value = u8(c);

	auto bytes = [value](const u8 *q, size_t len) -> void * {
		for (; len; len--, q++)
			if (*q != value)
				return const_cast<u8 *>(q);
		return nullptr;
	};

	if (n <= 16)
		return bytes(s, n);

	size_t head = (8 - (reinterpret_cast<uintptr_t>(s) & 7)) & 7;
	if (void *r = bytes(s, head))
		return r;
	s += head;
	n -= head;

	u64 pattern = value * 0x0101010101010101ull;
	for (; n >= 8; n -= 8, s += 8) {
		u64 w;
		__builtin_memcpy(&w, s, 8);
		if (w != pattern)
			return bytes(s, 8);
	}
	return bytes(s, n);
}

void *memscan(void *p, int c, size_t n)
{
	u8 *s = static_cast<u8 *>(p);
	for (; n; n--, s++)
		if (*s == u8(c))
			break;
	return s;
}

void *memset32(u32 *p, u32 v, size_t n)
{
	for (size_t i = 0; i < n; i++)
		p[i] = v;
	return p;
}

/* The character classes: ASCII only. */
constinit const u8 ctype_table[256] = {
    CT_C,         CT_C,        CT_C,        CT_C,
    CT_C,         CT_C,        CT_C,        CT_C, /* 0-7 */
    CT_C,         CT_C | CT_S, CT_C | CT_S, CT_C | CT_S,
    CT_C | CT_S,  CT_C | CT_S, CT_C,        CT_C, /* 8-15 */
    CT_C,         CT_C,        CT_C,        CT_C,
    CT_C,         CT_C,        CT_C,        CT_C, /* 16-23 */
    CT_C,         CT_C,        CT_C,        CT_C,
    CT_C,         CT_C,        CT_C,        CT_C, /* 24-31 */
    CT_S | CT_SP, CT_P,        CT_P,        CT_P,
    CT_P,         CT_P,        CT_P,        CT_P, /* 32-39 */
    CT_P,         CT_P,        CT_P,        CT_P,
    CT_P,         CT_P,        CT_P,        CT_P, /* 40-47 */
    CT_D,         CT_D,        CT_D,        CT_D,
    CT_D,         CT_D,        CT_D,        CT_D, /* 48-55 */
    CT_D,         CT_D,        CT_P,        CT_P,
    CT_P,         CT_P,        CT_P,        CT_P, /* 56-63 */
    CT_P,         CT_U | CT_X, CT_U | CT_X, CT_U | CT_X,
    CT_U | CT_X,  CT_U | CT_X, CT_U | CT_X, CT_U, /* 64-71 */
    CT_U,         CT_U,        CT_U,        CT_U,
    CT_U,         CT_U,        CT_U,        CT_U, /* 72-79 */
    CT_U,         CT_U,        CT_U,        CT_U,
    CT_U,         CT_U,        CT_U,        CT_U, /* 80-87 */
    CT_U,         CT_U,        CT_U,        CT_P,
    CT_P,         CT_P,        CT_P,        CT_P, /* 88-95 */
    CT_P,         CT_L | CT_X, CT_L | CT_X, CT_L | CT_X,
    CT_L | CT_X,  CT_L | CT_X, CT_L | CT_X, CT_L, /* 96-103 */
    CT_L,         CT_L,        CT_L,        CT_L,
    CT_L,         CT_L,        CT_L,        CT_L, /* 104-111 */
    CT_L,         CT_L,        CT_L,        CT_L,
    CT_L,         CT_L,        CT_L,        CT_L, /* 112-119 */
    CT_L,         CT_L,        CT_L,        CT_P,
    CT_P,         CT_P,        CT_P,        CT_C, /* 120-127 */
};
}
