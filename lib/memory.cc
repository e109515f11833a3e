/*
 * The standard byte-string primitives (memcpy, memmove, memset, memcmp,
 * memchr, strlen, strncmp). The compiler emits calls to the first four for
 * record copies, so these are the kernel's own and never the host's.
 *
 * The copies and the fill move words once the destination is word aligned
 * (the source through unaligned word loads when its offset differs, which
 * the processor does in hardware), and whole 32-byte cache lines once it
 * is line aligned: each destination line is established as zero in the
 * cache (never read from memory), only when the copy or fill covers the
 * whole line. Short runs of words go by the count's bits rather than a
 * loop. No function here may be turned back into a call of itself, hence
 * no_builtin.
 */
#include <norva/string.h>

#include <asm/insn_access.h>
#include <asm/page.h>

#define NO_BUILTIN __attribute__((no_builtin))

namespace
{

typedef u32 __attribute__((may_alias)) word;
typedef u32 __attribute__((may_alias, aligned(1))) unaligned_word;
typedef u16 __attribute__((may_alias)) half;
typedef u16 __attribute__((may_alias, aligned(1))) unaligned_half;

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
 * Up to 15 words from a word-aligned destination, in runs of 8, 4, 2 and 1
 * chosen by the count's bits: a record's fill or copy costs about one step
 * a word, with no loop counter and no table of branch targets (these run
 * before the kernel's own addresses are mapped). The end is returned.
 */
[[gnu::always_inline]] inline u8 *fill_words(u8 *d, word v, size_t count)
{
	word *w = reinterpret_cast<word *>(d);
	if (count & 8) {
		w[0] = w[1] = w[2] = w[3] = w[4] = w[5] = w[6] = w[7] = v;
		w += 8;
	}
	if (count & 4) {
		w[0] = w[1] = w[2] = w[3] = v;
		w += 4;
	}
	if (count & 2) {
		w[0] = w[1] = v;
		w += 2;
	}
	if (count & 1)
		*w++ = v;
	return reinterpret_cast<u8 *>(w);
}

/* The same for a copy; every word is loaded before a later one is stored. */
template <bool Aligned, size_t K>
[[gnu::always_inline]] inline void copy_run(u8 *&d, const u8 *&s)
{
	word *w = reinterpret_cast<word *>(d);
	for (size_t k = 0; k < K; k++)
		w[k] = load_word<Aligned>(s + 4 * k);
	d += 4 * K, s += 4 * K;
}

template <bool Aligned>
[[gnu::always_inline]] inline void copy_words(u8 *&d, const u8 *&s, size_t count)
{
	if (count & 8)
		copy_run<Aligned, 8>(d, s);
	if (count & 4)
		copy_run<Aligned, 4>(d, s);
	if (count & 2)
		copy_run<Aligned, 2>(d, s);
	if (count & 1)
		copy_run<Aligned, 1>(d, s);
}

/*
 * Whole lines of a line-aligned destination: each destination line is
 * established as zero, then filled a word at a time. A copy whose source
 * starts within the line below it (a move by less than a line) never comes
 * here: the zeroing would reach source bytes not yet read.
 */
template <bool Aligned>
[[gnu::always_inline]] inline void copy_lines(u8 *d, const u8 *s, size_t lines)
{
	for (; lines; lines--, d += LINE, s += LINE) {
		cache_line_zero(d);
		word *to = reinterpret_cast<word *>(d);
		for (size_t k = 0; k < LINE / 4; k++)
			to[k] = load_word<Aligned>(s + 4 * k);
	}
}

/*
 * The forward copy from a word-aligned destination: words up to a line
 * boundary and whole lines when at least two lines remain, then words and
 * bytes.
 */
template <bool Aligned>
[[gnu::always_inline]] inline void copy_up(u8 *d, const u8 *s, size_t n)
{
	if (n >= 2 * LINE) {
		/* The compiler's record copies may name one record twice: the zeroing
		 * would take the source with it. */
		if (d == s)
			return;
		size_t head = (-(uintptr_t)d & (LINE - 1)) / 4;
		n -= head * 4;
		copy_words<Aligned>(d, s, head);
		copy_lines<Aligned>(d, s, n / LINE);
		d += n & ~(LINE - 1), s += n & ~(LINE - 1), n &= LINE - 1;
	}
	copy_words<Aligned>(d, s, n / 4);
	if (n & 2) {
		*reinterpret_cast<half *>(d) = *reinterpret_cast<const unaligned_half *>(s);
		d += 2, s += 2;
	}
	if (n & 1)
		*d = *s;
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
 * (a move by less than a line without its zeroing of lines); above it,
 * words downwards from the ends.
 */
NO_BUILTIN void *memmove(void *dst, const void *src, size_t n)
{
	u8 *d = static_cast<u8 *>(dst);
	const u8 *s = static_cast<const u8 *>(src);

	if (d < s && s < d + LINE) {
		/* Forward, without the lines' zeroing. */
		for (; n && ((uintptr_t)d & 3); n--)
			*d++ = *s++;
		for (; n >= 4; n -= 4, d += 4, s += 4)
			*reinterpret_cast<word *>(d) = *reinterpret_cast<const unaligned_word *>(s);
		while (n--)
			*d++ = *s++;
		return dst;
	}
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
		size_t head = (-(uintptr_t)d & (LINE - 1)) / 4;
		n -= head * 4;
		d = fill_words(d, v, head);
		size_t lines = n / LINE;
		n &= LINE - 1;
		if (!v) {
			for (; lines; lines--, d += LINE)
				cache_line_zero(d);
		}
		for (; lines; lines--, d += LINE) {
			word *w = reinterpret_cast<word *>(d);
			w[0] = w[1] = w[2] = w[3] = w[4] = w[5] = w[6] = w[7] = v;
		}
	}
	d = fill_words(d, v, n / 4);
	if (n & 2) {
		*reinterpret_cast<half *>(d) = u16(v);
		d += 2;
	}
	if (n & 1)
		*d = u8(c);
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
