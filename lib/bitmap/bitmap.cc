/*
 * Whole-bitmap operations (compare, combine, count, set and clear ranges,
 * shift), allocation, and the search for a free aligned run of bits. Tail
 * bits past nbits are masked off wherever they could change a result.
 */
#include <norva/bitmap.h>
#include <norva/devres.h>
#include <norva/hweight.h>
#include <norva/kernel.h>
#include <norva/slab.h>

namespace
{

// Works on arrays of 32-bit words in which bit n is bit n % 32 of word n / 32. Comparing and
// counting functions walk the full words and then treat a partial last word under a mask, while
// range functions get their masks from one shared walker. The allocators layer zeroing and
// device-managed release on a single kmalloc wrapper. Maps belong to the caller, and no state is
// kept between calls.
unsigned words(unsigned nbits)
{
	return BITS_TO_LONGS(nbits);
}

/* Whole words below nbits, and the mask of the partial last word (0 when none). */
unsigned full_words(unsigned nbits)
{
	return nbits / BITS_PER_LONG;
}

// For 40 bits this is 0xff, for 64 bits 0. Callers take 0 to mean that no word follows the full
// ones, so they must not touch the word at that index.
unsigned long tail_mask(unsigned nbits)
{
	return nbits % BITS_PER_LONG ? BITMAP_LAST_WORD_MASK(nbits) : 0;
}

/*
 * The words of bits start .. start+len-1 with their masks: the first word
 * from start on, whole words while 32 bits remain, the last word up to the
 * end of the range.
 */
template <typename Op>
void for_each_range_word(unsigned long *map, unsigned start, unsigned len, Op op)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned end = start + len;
	// The number of bits from start to the end of its word. For start 40 and len 30 that is 24:
	// word 1 gets mask 0xffffff00, then the 6 bits left get 0x3f in word 2.
	unsigned bits = BITS_PER_LONG - start % BITS_PER_LONG;
	unsigned long mask = BITMAP_FIRST_WORD_MASK(start);

	while (len >= bits) {
		op(p++, mask);
		len -= bits;
		bits = BITS_PER_LONG;
		mask = ~0UL;
	}
	// A range inside one word comes straight here and needs both masks: start 4, len 3 gives
	// 0xfffffff0 & 0x7f = 0x70. With nothing left, p may already point past the map and is not
	// touched.
	if (len)
		op(p, mask & BITMAP_LAST_WORD_MASK(end));
}

} // namespace

extern "C" {

bool __bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned nbits)
{
	unsigned k, lim = full_words(nbits);
	for (k = 0; k < lim; k++)
		if (a[k] != b[k])
			return false;
	unsigned long m = tail_mask(nbits);
	// The test of m comes first so that a[k] is not read past the end when nbits fills its words
	// exactly.
	return !m || !((a[k] ^ b[k]) & m);
}

// Whole words are inverted, so bits of dst past nbits are the inverse of the source's tail; a
// reader must mask them.
void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned nbits)
{
	for (unsigned k = 0; k < words(nbits); k++)
		dst[k] = ~src[k];
}

// Tells whether any bit below nbits survived, gathered by or-ing every word written. Unlike the or
// and xor forms, this clears the tail of dst.
bool __bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b,
		  unsigned nbits)
{
	unsigned k, lim = full_words(nbits);
	unsigned long result = 0;
	for (k = 0; k < lim; k++)
		result |= (dst[k] = a[k] & b[k]);
	if (unsigned long m = tail_mask(nbits))
		result |= (dst[k] = a[k] & b[k] & m);
	return result != 0;
}

void __bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned nbits)
{
	for (unsigned k = 0; k < words(nbits); k++)
		dst[k] = a[k] | b[k];
}

void bitmap_xor_into(unsigned long *dst, const unsigned long *a, const unsigned long *b,
		     unsigned nbits)
{
	for (unsigned k = 0; k < words(nbits); k++)
		dst[k] = a[k] ^ b[k];
}

bool __bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b,
		     unsigned nbits)
{
	unsigned k, lim = full_words(nbits);
	unsigned long result = 0;
	for (k = 0; k < lim; k++)
		result |= (dst[k] = a[k] & ~b[k]);
	if (unsigned long m = tail_mask(nbits))
		result |= (dst[k] = a[k] & ~b[k] & m);
	return result != 0;
}

bool __bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned nbits)
{
	unsigned k, lim = full_words(nbits);
	for (k = 0; k < lim; k++)
		if (a[k] & b[k])
			return true;
	unsigned long m = tail_mask(nbits);
	return m && (a[k] & b[k] & m);
}

bool __bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned nbits)
{
	unsigned k, lim = full_words(nbits);
	for (k = 0; k < lim; k++)
		if (a[k] & ~b[k])
			return false;
	unsigned long m = tail_mask(nbits);
	// Bits of a that b lacks break the subset; an empty a is therefore a subset of any b.
	return !m || !(a[k] & ~b[k] & m);
}

unsigned __bitmap_weight(const unsigned long *map, unsigned nbits)
{
	unsigned k, lim = full_words(nbits), w = 0;
	for (k = 0; k < lim; k++)
		w += hweight_long(map[k]);
	if (unsigned long m = tail_mask(nbits))
		w += hweight_long(map[k] & m);
	return w;
}

void __bitmap_set(unsigned long *map, unsigned start, unsigned len)
{
	for_each_range_word(map, start, len,
			    [](unsigned long *w, unsigned long mask) { *w |= mask; });
}

void __bitmap_clear(unsigned long *map, unsigned start, unsigned len)
{
	for_each_range_word(map, start, len,
			    [](unsigned long *w, unsigned long mask) { *w &= ~mask; });
}

void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned shift,
			  unsigned nbits)
{
	unsigned k, lim = words(nbits);
	unsigned off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
	// tail_mask would not do here: its 0 for a full last word would wipe that word out.
	unsigned long mask = BITMAP_LAST_WORD_MASK(nbits);

	// Going upwards, dst[k] is written only after src[k] has served its last use, so dst may be
	// src. With 40 bits and shift 4, bits 32-35 of word 1 become bits 28-31 of word 0.
	for (k = 0; off + k < lim; k++) {
		unsigned long upper, lower;
		/* The source's last word is masked to nbits before it is used. */
		if (!rem || off + k + 1 >= lim) {
			upper = 0;
		} else {
			upper = src[off + k + 1];
			if (off + k + 1 == lim - 1)
				upper &= mask;
			upper <<= (BITS_PER_LONG - rem);
		}
		lower = src[off + k];
		if (off + k == lim - 1)
			lower &= mask;
		lower >>= rem;
		dst[k] = lower | upper;
	}
	for (; k < lim; k++)
		dst[k] = 0;
}

void bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned shift, unsigned nbits)
{
	unsigned lim = words(nbits);
	unsigned off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;

	// k is signed because a shift beyond the map makes it negative and must skip the loop: 40 bits
	// shifted by 70 start at 2 - 2 - 1 = -1. No mask is applied, so bits of dst past nbits may end
	// up set.
	for (int k = int(lim) - int(off) - 1; k >= 0; k--) {
		unsigned long upper, lower;
		/* From the top down, so that dst may be src. */
		if (rem && k > 0)
			lower = src[k - 1] >> (BITS_PER_LONG - rem);
		else
			lower = 0;
		upper = src[k] << rem;
		dst[unsigned(k) + off] = lower | upper;
	}
	// The min keeps the zeroing inside the map when the shift exceeds its length.
	for (unsigned k = 0; k < min(off, lim); k++)
		dst[k] = 0;
}

unsigned long *bitmap_allocate(unsigned nbits, gfp_mask flags)
{
	return static_cast<unsigned long *>(kmalloc(words(nbits) * sizeof(unsigned long), flags));
}

unsigned long *bitmap_zalloc(unsigned nbits, gfp_mask flags)
{
	return bitmap_allocate(nbits, flags | __GFP_ZERO);
}

void bitmap_free(const unsigned long *map)
{
	kfree(map);
}

static void devm_bitmap_free(void *data)
{
	bitmap_free(static_cast<unsigned long *>(data));
}

unsigned long *devm_bitmap_allocate(device *dev, unsigned nbits, gfp_mask flags)
{
	unsigned long *map = bitmap_allocate(nbits, flags);
	if (!map)
		return nullptr;
	// Once registered, the map is released through the device's cleanup; if registering fails,
	// nobody else would free it.
	if (__devm_add_action(dev, devm_bitmap_free, map, "devm_bitmap_free")) {
		bitmap_free(map);
		return nullptr;
	}
	return map;
}

unsigned long *devm_bitmap_zalloc(device *dev, unsigned nbits, gfp_mask flags)
{
	return devm_bitmap_allocate(dev, nbits, flags | __GFP_ZERO);
}

unsigned long bitmap_find_zero_area(unsigned long *map, unsigned long size, unsigned long start,
				    unsigned nr, unsigned long align_mask,
				    unsigned long align_offset)
{
	for (;;) {
		unsigned long index = _find_next_zero_bit(map, size, start);
		// Rounds up so that index + align_offset is a multiple of align_mask + 1, which must be a
		// power of two. With mask 7 and offset 2, index 8 becomes (8 + 2 + 7) & ~7, less 2, which
		// is 14.
		index = ((index + align_offset + align_mask) & ~align_mask) - align_offset;
		unsigned long end = index + nr;
		// Failure is reported as a value above size, so callers must compare the result with size
		// before using it.
		if (end > size)
			return end;
		/* The last set bit in [index, end), searched from the word that holds index. */
		unsigned long base = index & ~(unsigned long)(BITS_PER_LONG - 1);
		unsigned long i = _find_last_bit(map + BIT_WORD(index), end - base);
		// A set bit below index merely shares its first word and does no harm. Otherwise the
		// search resumes after the last obstacle, as no run starting at or before it could fit: a
		// bit found at 15 gives start 16.
		if (i < end - base && base + i >= index) {
			start = base + i + 1;
			continue;
		}
		return index;
	}
}
}
