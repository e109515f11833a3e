/*
 * The wrapper's C string functions. The copies and the fill move words
 * (the kernel's placement and the inflater's window and stored-block
 * copies move megabytes through them): straight where both sides share
 * their word alignment, else aligned source words shifted into place, so
 * that no access is misaligned and none reads outside the source. The
 * compiler must not turn these loops back into calls to themselves.
 */
#include "bwstring.h"

#define NO_BUILTIN __attribute__((no_builtin))

namespace
{

typedef u32 __attribute__((may_alias)) word;

/* Forward copy of whole words, eight a round, from word-aligned d and s; returns the bytes left. */
size_t copy_words_up(word *&d, const word *&s, size_t n)
{
	for (; n >= 32; n -= 32, d += 8, s += 8) {
		word a = s[0], b = s[1], c = s[2], e = s[3];
		word f = s[4], g = s[5], h = s[6], i = s[7];
		d[0] = a, d[1] = b, d[2] = c, d[3] = e;
		d[4] = f, d[5] = g, d[6] = h, d[7] = i;
	}
	for (; n >= 4; n -= 4)
		*d++ = *s++;
	return n;
}

bool same_word_offset(const void *a, const void *b)
{
	return (((uptr)a ^ (uptr)b) & 3) == 0;
}

#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr bool BIG_ENDIAN_WORDS = true;
#else
constexpr bool BIG_ENDIAN_WORDS = false;
#endif

/*
 * Shifts that move the bytes of a loaded word to later or earlier places in
 * memory order (byte i of a word is the one at its address + i), and a
 * byte placed at place i.
 */
word to_later(word w, unsigned bits)
{
	return BIG_ENDIAN_WORDS ? w >> bits : w << bits;
}

word to_earlier(word w, unsigned bits)
{
	return BIG_ENDIAN_WORDS ? w << bits : w >> bits;
}

word byte_at(u8 b, unsigned i)
{
	return BIG_ENDIAN_WORDS ? word(b) << (8 * (3 - i)) : word(b) << (8 * i);
}

/*
 * Forward copy from word-aligned d and a source k = 1..3 bytes past a word
 * boundary, n at least 4 - k: the 4 - k bytes up to the boundary start a
 * carry word, then each aligned source word completes one destination word
 * and leaves its last 4 - k bytes as the next carry. Moves d and s past
 * what was copied and returns the bytes left.
 */
size_t copy_words_shifted(u8 *&d, const u8 *&s, size_t n)
{
	unsigned k = unsigned((uptr)s & 3), head = 4 - k;
	word carry = 0;
	for (unsigned i = 0; i < head; i++)
		carry |= byte_at(s[i], i);
	const word *sw = reinterpret_cast<const word *>(s + head);
	word *dw = reinterpret_cast<word *>(d);
	size_t left = n - head;
	for (; left >= 4; left -= 4) {
		word w = *sw++;
		*dw++ = carry | to_later(w, 8 * head);
		carry = to_earlier(w, 8 * k);
	}
	/* The carry's bytes are the source's last head bytes before sw: copied again bytewise. */
	d = reinterpret_cast<u8 *>(dw);
	s = reinterpret_cast<const u8 *>(sw) - head;
	return left + head;
}

constexpr size_t DOUBLEWORD_BLOCK = 64;

} // namespace

#ifdef BOOT_HOSTED
/* The host tests' stand-in for the FP-register copy of crt0.S. */
static void copy_doubleword_blocks(void *dst, const void *src, size_t blocks)
{
	typedef unsigned long long __attribute__((may_alias)) doubleword;
	doubleword *d = static_cast<doubleword *>(dst);
	const doubleword *s = static_cast<const doubleword *>(src);
	for (size_t i = 0; i < blocks * (DOUBLEWORD_BLOCK / 8); i++)
		d[i] = s[i];
}
#else
extern "C" void copy_doubleword_blocks(void *dst, const void *src, size_t blocks);
#endif

extern "C" {

/*
 * Long copies whose sides share their doubleword alignment (the stored
 * blocks of the kernel payload are packed so) move 64-byte blocks through
 * the FP registers, a doubleword an access; the rest goes by words.
 */
NO_BUILTIN void *memcpy(void *dst, const void *src, size_t n)
{
	u8 *d = static_cast<u8 *>(dst);
	const u8 *s = static_cast<const u8 *>(src);
	if (n >= 2 * DOUBLEWORD_BLOCK && (((uptr)d ^ (uptr)s) & 7) == 0) {
		for (; (uptr)d & 7; n--)
			*d++ = *s++;
		size_t blocks = n / DOUBLEWORD_BLOCK;
		copy_doubleword_blocks(d, s, blocks);
		d += blocks * DOUBLEWORD_BLOCK;
		s += blocks * DOUBLEWORD_BLOCK;
		n -= blocks * DOUBLEWORD_BLOCK;
	}
	if (same_word_offset(d, s)) {
		for (; n && ((uptr)d & 3); n--)
			*d++ = *s++;
		word *dw = reinterpret_cast<word *>(d);
		const word *sw = reinterpret_cast<const word *>(s);
		n = copy_words_up(dw, sw, n);
		d = reinterpret_cast<u8 *>(dw);
		s = reinterpret_cast<const u8 *>(sw);
	} else if (n >= 16) {
		for (; (uptr)d & 3; n--)
			*d++ = *s++;
		n = copy_words_shifted(d, s, n);
	}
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
	/* Downwards from the ends: the destination's tail overlaps the source. */
	d += n;
	s += n;
	if (same_word_offset(d, s)) {
		for (; n && ((uptr)d & 3); n--)
			*--d = *--s;
		for (; n >= 4; n -= 4) {
			d -= 4;
			s -= 4;
			*reinterpret_cast<word *>(d) = *reinterpret_cast<const word *>(s);
		}
	}
	while (n--)
		*--d = *--s;
	return dst;
}

NO_BUILTIN void *memset(void *dst, int c, size_t n)
{
	u8 *d = static_cast<u8 *>(dst);
	word v = (u8)c * 0x01010101u;
	for (; n && ((uptr)d & 3); n--)
		*d++ = (u8)c;
	word *w = reinterpret_cast<word *>(d);
	for (; n >= 32; n -= 32, w += 8)
		w[0] = w[1] = w[2] = w[3] = w[4] = w[5] = w[6] = w[7] = v;
	for (; n >= 4; n -= 4)
		*w++ = v;
	d = reinterpret_cast<u8 *>(w);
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
