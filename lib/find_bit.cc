/*
 * Bit searches over bitmaps of 32-bit words: first/next/last set or clear
 * bit, and the little-endian (byte-numbered) forms used by on-disk maps.
 * Every search returns the size when nothing is found, never more.
 */
#include <norva/bitmap.h>
#include <norva/kernel.h>

namespace
{

/* Index of the lowest set bit of a non-zero word: 31 - clz(w & -w). */
unsigned long word_lowest(unsigned long w)
{
	return 31 - __builtin_clzl(w & -w);
}

unsigned long word_highest(unsigned long w)
{
	return 31 - __builtin_clzl(w);
}

/*
 * The common walk: `fetch(i)` gives word i already combined (inverted for a
 * zero search, byte-swapped for a little-endian map); the first word is
 * masked from the offset on.
 */
template <typename Fetch>
unsigned long find_from(unsigned long size, unsigned long offset, Fetch fetch)
{
	if (offset >= size)
		return size;
	unsigned long i = BIT_WORD(offset);
	unsigned long w = fetch(i) & BITMAP_FIRST_WORD_MASK(offset);
	while (!w) {
		if ((i + 1) * BITS_PER_LONG >= size)
			return size;
		w = fetch(++i);
	}
	return min(i * BITS_PER_LONG + word_lowest(w), size);
}

#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
unsigned long le_word(const void *map, unsigned long i)
{
	return __builtin_bswap32(static_cast<const u32 *>(map)[i]);
}
#else
unsigned long le_word(const void *map, unsigned long i)
{
	return static_cast<const u32 *>(map)[i];
}
#endif

} // namespace

extern "C" {

unsigned long _find_first_bit(const unsigned long *map, unsigned long size)
{
	return find_from(size, 0, [map](unsigned long i) { return map[i]; });
}

unsigned long find_first_and_bit(const unsigned long *a, const unsigned long *b, unsigned long size)
{
	return find_from(size, 0, [a, b](unsigned long i) { return a[i] & b[i]; });
}

unsigned long _find_first_zero_bit(const unsigned long *map, unsigned long size)
{
	return find_from(size, 0, [map](unsigned long i) { return ~map[i]; });
}

unsigned long _find_next_bit(const unsigned long *map, unsigned long size, unsigned long offset)
{
	return find_from(size, offset, [map](unsigned long i) { return map[i]; });
}

unsigned long _find_next_zero_bit(const unsigned long *map, unsigned long size,
				  unsigned long offset)
{
	return find_from(size, offset, [map](unsigned long i) { return ~map[i]; });
}

unsigned long _find_next_bit_le(const void *map, unsigned long size, unsigned long offset)
{
	return find_from(size, offset, [map](unsigned long i) { return le_word(map, i); });
}

unsigned long _find_next_zero_bit_le(const void *map, unsigned long size, unsigned long offset)
{
	return find_from(size, offset, [map](unsigned long i) { return ~le_word(map, i); });
}

unsigned long _find_last_bit(const unsigned long *map, unsigned long size)
{
	if (!size)
		return 0;
	unsigned long i = (size - 1) / BITS_PER_LONG;
	unsigned long w = map[i] & BITMAP_LAST_WORD_MASK(size);
	for (;;) {
		if (w)
			return i * BITS_PER_LONG + word_highest(w);
		if (!i)
			return size;
		w = map[--i];
	}
}
}
