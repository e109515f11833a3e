/*
 * The standard byte-string primitives (memcpy, memmove, memset, memcmp,
 * memchr, strlen, strncmp). The compiler emits calls to the first four for
 * record copies, so these are the kernel's own and never the host's.
 *
 * The copies and the fill move words once the destination is word aligned
 * (the source through unaligned word loads when its offset differs, which
 * the processor does in hardware), and whole 32-byte cache lines once it
 * is line aligned: each destination line is established as zero in the
 * cache (never read from memory) after the source line has been loaded,
 * and only when the copy or fill covers the whole line. No function here
 * may be turned back into a call of itself, hence no_builtin.
 */
#include <norva/string.h>

#include <asm/insn_access.h>
#include <asm/page.h>

#define NO_BUILTIN __attribute__((no_builtin))

namespace
{

typedef u32 __attribute__((may_alias)) word;
typedef u32 __attribute__((may_alias, aligned(1))) unaligned_word;

constexpr size_t LINE = L1_CACHE_BYTES;
static_assert(LINE == 8 * sizeof(word));

/* A source word (the attribute of a typedef does not survive as a template argument). */
template <bool Aligned>
[[gnu::always_inline]] inline word load_word(const u8 *s)
{
	if constexpr (Aligned)
		return *reinterpret_cast<const word *>(s);
	else
		return *reinterpret_cast<const unaligned_word *>(s);
}

/*
 * Fewer than 32 bytes from a word-aligned destination, in pieces of 16,
 * 8, 4, 2 and 1 bytes, each at most once: no loop for the ends of a copy.
 */
template <bool Aligned>
[[gnu::always_inline]] inline void copy_small(u8 *d, const u8 *s, size_t n)
{
	auto *to = reinterpret_cast<word *>(d);
	if (n & 16) {
		word a = load_word<Aligned>(s), b = load_word<Aligned>(s + 4);
		word c = load_word<Aligned>(s + 8), e = load_word<Aligned>(s + 12);
		to[0] = a, to[1] = b, to[2] = c, to[3] = e;
		to += 4, s += 16;
	}
	if (n & 8) {
		word a = load_word<Aligned>(s), b = load_word<Aligned>(s + 4);
		to[0] = a, to[1] = b;
		to += 2, s += 8;
	}
	if (n & 4)
		*to++ = load_word<Aligned>(s), s += 4;
	d = reinterpret_cast<u8 *>(to);
	if (n & 2)
		d[0] = s[0], d[1] = s[1], d += 2, s += 2;
	if (n & 1)
		*d = *s;
}

/*
 * The forward copy from a word-aligned destination: when at least two
 * lines remain, words up to a line boundary and whole lines; then the end.
 */
template <bool Aligned>
[[gnu::always_inline]] inline void copy_up(u8 *d, const u8 *s, size_t n)
{
	if (n >= 2 * LINE) {
		size_t head = -(uintptr_t)d & (LINE - 1);
		if (head) {
			copy_small<Aligned>(d, s, head);
			d += head, s += head, n -= head;
		}
		for (size_t lines = n / LINE; lines; lines--, d += LINE, s += LINE) {
			word a = load_word<Aligned>(s), b = load_word<Aligned>(s + 4);
			word c = load_word<Aligned>(s + 8), e = load_word<Aligned>(s + 12);
			word f = load_word<Aligned>(s + 16), g = load_word<Aligned>(s + 20);
			word h = load_word<Aligned>(s + 24), i = load_word<Aligned>(s + 28);
			cache_line_zero(d);
			word *to = reinterpret_cast<word *>(d);
			to[0] = a, to[1] = b, to[2] = c, to[3] = e;
			to[4] = f, to[5] = g, to[6] = h, to[7] = i;
		}
		n &= LINE - 1;
	} else if (n >= LINE) {
		copy_small<Aligned>(d, s, 16);
		copy_small<Aligned>(d + 16, s + 16, 16);
		d += LINE, s += LINE, n -= LINE;
	}
	if (n)
		copy_small<Aligned>(d, s, n);
}

/* Fewer than 32 bytes of v from a word-aligned destination, as copy_small. */
[[gnu::always_inline]] inline void fill_small(u8 *d, word v, size_t n)
{
	auto *to = reinterpret_cast<word *>(d);
	if (n & 16)
		to[0] = to[1] = to[2] = to[3] = v, to += 4;
	if (n & 8)
		to[0] = to[1] = v, to += 2;
	if (n & 4)
		*to++ = v;
	d = reinterpret_cast<u8 *>(to);
	if (n & 2)
		d[0] = d[1] = u8(v), d += 2;
	if (n & 1)
		*d = u8(v);
}

} // namespace

extern "C" {
NO_BUILTIN void *memcpy(void *dst, const void *src, size_t n)
{
	u8 *d = static_cast<u8 *>(dst);
	const u8 *s = static_cast<const u8 *>(src);

	if (n < 8) {
		while (n--)
			*d++ = *s++;
		return dst;
	}
	for (; (uintptr_t)d & 3; n--)
		*d++ = *s++;
	if ((uintptr_t)s & 3)
		copy_up<false>(d, s, n);
	else
		copy_up<true>(d, s, n);
	return dst;
}

/*
 * Overlapping moves: a destination below the source is the forward copy
 * (every source line is loaded before the destination line below it is
 * zeroed); above it, words downwards from the ends.
 */
NO_BUILTIN void *memmove(void *dst, const void *src, size_t n)
{
	u8 *d = static_cast<u8 *>(dst);
	const u8 *s = static_cast<const u8 *>(src);

	if (d <= s || d >= s + n)
		return memcpy(dst, src, n);
	d += n;
	s += n;
	for (; n && ((uintptr_t)d & 3); n--)
		*--d = *--s;
	for (; n >= 4; n -= 4) {
		d -= 4;
		s -= 4;
		*reinterpret_cast<word *>(d) = *reinterpret_cast<const unaligned_word *>(s);
	}
	while (n--)
		*--d = *--s;
	return dst;
}

NO_BUILTIN void *memset(void *dst, int c, size_t n)
{
	u8 *d = static_cast<u8 *>(dst);
	word v = u8(c) * 0x01010101U;

	if (n < 8) {
		while (n--)
			*d++ = u8(c);
		return dst;
	}
	for (; (uintptr_t)d & 3; n--)
		*d++ = u8(c);
	if (n >= 2 * LINE) {
		size_t head = -(uintptr_t)d & (LINE - 1);
		if (head) {
			fill_small(d, v, head);
			d += head, n -= head;
		}
		size_t lines = n / LINE;
		n &= LINE - 1;
		/* Zero: each whole line is established in the cache without being read. */
		if (!v) {
			for (; lines; lines--, d += LINE)
				cache_line_zero(d);
		}
		for (; lines; lines--, d += LINE) {
			word *w = reinterpret_cast<word *>(d);
			w[0] = w[1] = w[2] = w[3] = w[4] = w[5] = w[6] = w[7] = v;
		}
	} else if (n >= LINE) {
		fill_small(d, v, 16);
		fill_small(d + 16, v, 16);
		d += LINE, n -= LINE;
	}
	if (n)
		fill_small(d, v, n);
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
