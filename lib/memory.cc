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
 * The forward copy from a word-aligned destination: words up to a line
 * boundary when at least two lines remain, whole lines, then words and
 * bytes. Counts are taken before each loop so that each runs on one
 * counter.
 */
template <bool Aligned>
[[gnu::always_inline]] inline void copy_up(u8 *d, const u8 *s, size_t n)
{
	if (n >= 2 * LINE) {
		size_t words = (-(uintptr_t)d & (LINE - 1)) / 4;
		n -= words * 4;
		for (; words; words--, d += 4, s += 4)
			*reinterpret_cast<word *>(d) = load_word<Aligned>(s);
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
	}
	for (size_t words = n / 4; words; words--, d += 4, s += 4)
		*reinterpret_cast<word *>(d) = load_word<Aligned>(s);
	for (n &= 3; n; n--)
		*d++ = *s++;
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

	if (n >= 8) {
		for (; (uintptr_t)d & 3; n--)
			*d++ = u8(c);
		if (!v && n >= 2 * LINE) {
			for (; (uintptr_t)d & (LINE - 1); n -= 4, d += 4)
				*reinterpret_cast<word *>(d) = 0;
			for (; n >= LINE; n -= LINE, d += LINE)
				cache_line_zero(d);
		}
		/* Eight words a round: records of a few hundred bytes are cleared on every call. */
		for (; n >= LINE; n -= LINE, d += LINE) {
			word *w = reinterpret_cast<word *>(d);
			w[0] = w[1] = w[2] = w[3] = w[4] = w[5] = w[6] = w[7] = v;
		}
		for (; n >= 4; n -= 4, d += 4)
			*reinterpret_cast<word *>(d) = v;
	}
	while (n--)
		*d++ = u8(c);
	return dst;
}

NO_BUILTIN int memcmp(const void *a, const void *b, size_t n)
{
	const u8 *x = static_cast<const u8 *>(a);
	const u8 *y = static_cast<const u8 *>(b);

	/* Equal words are passed over whole; the bytes of the first unequal one give the order. */
	for (; n >= 4; n -= 4, x += 4, y += 4)
		if (*reinterpret_cast<const unaligned_word *>(x) !=
		    *reinterpret_cast<const unaligned_word *>(y))
			break;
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
