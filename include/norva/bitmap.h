/*
 * Bitmaps: arrays of 32-bit words holding bits 0 .. nbits-1 (bit n is bit
 * n % 32 of word n / 32). Bits past nbits in the last word are tail bits:
 * comparisons, counts and searches mask them off; the bitwise operations may
 * write them. Also the single-bit operations and the bit searches.
 */
#pragma once

#include <asm/cmpxchg.h>
#include <norva/bits.h>
#include <norva/compiler.h>
#include <norva/gfp.h>
#include <norva/types.h>

#define BIT_WORD(nr)                  ((nr) / BITS_PER_LONG)
#define BIT_MASK(nr)                  (1UL << ((nr) % BITS_PER_LONG))
#define BITS_TO_LONGS(nr)             (((nr) + BITS_PER_LONG - 1) / BITS_PER_LONG)
#define BITMAP_FIRST_WORD_MASK(start) (~0UL << ((start) & (BITS_PER_LONG - 1)))
#define BITMAP_LAST_WORD_MASK(nbits)  (~0UL >> (-(nbits) & (BITS_PER_LONG - 1)))
#define DECLARE_BITMAP(name, bits)    unsigned long name[BITS_TO_LONGS(bits)]

static_assert(sizeof(unsigned long) * 8 == BITS_PER_LONG);

struct device;

extern "C" {
/* Whole-map operations. */
bool __bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned nbits);
void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned nbits);
bool __bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b,
		  unsigned nbits);
void __bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b,
		 unsigned nbits);
void bitmap_xor_into(unsigned long *dst, const unsigned long *a, const unsigned long *b,
		     unsigned nbits);
bool __bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b,
		     unsigned nbits);
bool __bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned nbits);
bool __bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned nbits);
unsigned __bitmap_weight(const unsigned long *map, unsigned nbits);
void __bitmap_set(unsigned long *map, unsigned start, unsigned len);
void __bitmap_clear(unsigned long *map, unsigned start, unsigned len);
void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned shift,
			  unsigned nbits);
void bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned shift,
		       unsigned nbits);

/* Searches: each returns size when nothing is found. */
unsigned long _find_first_bit(const unsigned long *map, unsigned long size);
unsigned long find_first_and_bit(const unsigned long *a, const unsigned long *b,
				 unsigned long size);
unsigned long _find_first_zero_bit(const unsigned long *map, unsigned long size);
unsigned long _find_next_bit(const unsigned long *map, unsigned long size, unsigned long offset);
unsigned long _find_next_zero_bit(const unsigned long *map, unsigned long size,
				  unsigned long offset);
unsigned long _find_next_bit_le(const void *map, unsigned long size, unsigned long offset);
unsigned long _find_next_zero_bit_le(const void *map, unsigned long size, unsigned long offset);
/* The highest set bit below size; size when none (0 for size 0). */
unsigned long _find_last_bit(const unsigned long *map, unsigned long size);

/* Allocation. */
unsigned long *bitmap_allocate(unsigned nbits, gfp_mask flags);
unsigned long *bitmap_zalloc(unsigned nbits, gfp_mask flags);
void bitmap_free(const unsigned long *map);
unsigned long *devm_bitmap_allocate(device *dev, unsigned nbits, gfp_mask flags);
unsigned long *devm_bitmap_zalloc(device *dev, unsigned nbits, gfp_mask flags);

/* The first index >= start of a run of nr clear bits that meets the alignment; > size - nr when
 * none. */
unsigned long bitmap_find_zero_area(unsigned long *map, unsigned long size, unsigned long start,
				    unsigned nr, unsigned long align_mask,
				    unsigned long align_offset);

/* Text forms. */
[[nodiscard]] int bitmap_parse_hex(const char *buf, unsigned buflen, unsigned long *map, int nbits);
[[nodiscard]] int bitmap_parse_ranges(const char *buf, unsigned long *map, int nbits);
[[nodiscard]] int bitmap_print_mask_to_buf(char *buf, const unsigned long *mask, int nbits,
					   loff_t off, size_t count);
[[nodiscard]] int bitmap_print_list_to_buf(char *buf, const unsigned long *mask, int nbits,
					   loff_t off, size_t count);
}

static inline unsigned long find_first_bit(const unsigned long *map, unsigned long size)
{
	return _find_first_bit(map, size);
}
static inline unsigned long find_first_zero_bit(const unsigned long *map, unsigned long size)
{
	return _find_first_zero_bit(map, size);
}
static inline unsigned long find_next_bit(const unsigned long *map, unsigned long size,
					  unsigned long offset)
{
	return _find_next_bit(map, size, offset);
}
static inline unsigned long find_next_zero_bit(const unsigned long *map, unsigned long size,
					       unsigned long offset)
{
	return _find_next_zero_bit(map, size, offset);
}
static inline unsigned long find_last_bit(const unsigned long *map, unsigned long size)
{
	return _find_last_bit(map, size);
}

#define for_each_set_bit(bit, map, size)                            \
	for ((bit) = find_first_bit((map), (size)); (bit) < (size); \
	     (bit) = find_next_bit((map), (size), (bit) + 1))
#define for_each_clear_bit(bit, map, size)                               \
	for ((bit) = find_first_zero_bit((map), (size)); (bit) < (size); \
	     (bit) = find_next_zero_bit((map), (size), (bit) + 1))

/* Single bits, not atomic. */
static inline void __set_bit(unsigned long nr, unsigned long *map)
{
	map[BIT_WORD(nr)] |= BIT_MASK(nr);
}
static inline void __clear_bit(unsigned long nr, unsigned long *map)
{
	map[BIT_WORD(nr)] &= ~BIT_MASK(nr);
}
static inline void __change_bit(unsigned long nr, unsigned long *map)
{
	map[BIT_WORD(nr)] ^= BIT_MASK(nr);
}
static inline bool test_bit(unsigned long nr, const unsigned long *map)
{
	return (load_once(map[BIT_WORD(nr)]) >> (nr % BITS_PER_LONG)) & 1;
}
static inline bool __test_and_set_bit(unsigned long nr, unsigned long *map)
{
	bool old = test_bit(nr, map);
	__set_bit(nr, map);
	return old;
}
static inline bool __test_and_clear_bit(unsigned long nr, unsigned long *map)
{
	bool old = test_bit(nr, map);
	__clear_bit(nr, map);
	return old;
}

/* Single bits, atomic (against interrupts, over the word compare-and-exchange). */
template <typename Op>
static inline unsigned long bit_word_update(unsigned long nr, unsigned long *map, Op op)
{
	volatile u32 *word = reinterpret_cast<volatile u32 *>(&map[BIT_WORD(nr)]);
	u32 old = *word, prev;
	while ((prev = arch_cmpxchg32(word, old, op(old))) != old)
		old = prev;
	return old;
}
static inline void set_bit(unsigned long nr, unsigned long *map)
{
	bit_word_update(nr, map, [nr](u32 w) { return w | u32(BIT_MASK(nr)); });
}
static inline void clear_bit(unsigned long nr, unsigned long *map)
{
	bit_word_update(nr, map, [nr](u32 w) { return w & ~u32(BIT_MASK(nr)); });
}
static inline void change_bit(unsigned long nr, unsigned long *map)
{
	bit_word_update(nr, map, [nr](u32 w) { return w ^ u32(BIT_MASK(nr)); });
}
static inline bool test_and_set_bit(unsigned long nr, unsigned long *map)
{
	return bit_word_update(nr, map, [nr](u32 w) { return w | u32(BIT_MASK(nr)); }) &
	       BIT_MASK(nr);
}
static inline bool test_and_clear_bit(unsigned long nr, unsigned long *map)
{
	return bit_word_update(nr, map, [nr](u32 w) { return w & ~u32(BIT_MASK(nr)); }) &
	       BIT_MASK(nr);
}

/* Whole maps. */
static inline void bitmap_zero(unsigned long *dst, unsigned nbits)
{
	for (unsigned i = 0; i < BITS_TO_LONGS(nbits); i++)
		dst[i] = 0;
}
static inline void bitmap_fill(unsigned long *dst, unsigned nbits)
{
	for (unsigned i = 0; i < BITS_TO_LONGS(nbits); i++)
		dst[i] = ~0UL;
}
static inline void bitmap_copy(unsigned long *dst, const unsigned long *src, unsigned nbits)
{
	for (unsigned i = 0; i < BITS_TO_LONGS(nbits); i++)
		dst[i] = src[i];
}
static inline bool bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned nbits)
{
	return __bitmap_equal(a, b, nbits);
}
static inline bool bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b,
			      unsigned nbits)
{
	return __bitmap_and(dst, a, b, nbits);
}
static inline void bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b,
			     unsigned nbits)
{
	__bitmap_or(dst, a, b, nbits);
}
static inline bool bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b,
				 unsigned nbits)
{
	return __bitmap_andnot(dst, a, b, nbits);
}
static inline void bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned nbits)
{
	__bitmap_complement(dst, src, nbits);
}
static inline bool bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned nbits)
{
	return __bitmap_intersects(a, b, nbits);
}
static inline bool bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned nbits)
{
	return __bitmap_subset(a, b, nbits);
}
static inline bool bitmap_empty(const unsigned long *map, unsigned nbits)
{
	return find_first_bit(map, nbits) >= nbits;
}
static inline bool bitmap_full(const unsigned long *map, unsigned nbits)
{
	return find_first_zero_bit(map, nbits) >= nbits;
}
static inline unsigned bitmap_weight(const unsigned long *map, unsigned nbits)
{
	return __bitmap_weight(map, nbits);
}
static inline void bitmap_set(unsigned long *map, unsigned start, unsigned len)
{
	__bitmap_set(map, start, len);
}
static inline void bitmap_clear(unsigned long *map, unsigned start, unsigned len)
{
	__bitmap_clear(map, start, len);
}
static inline void bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned shift,
				      unsigned nbits)
{
	__bitmap_shift_right(dst, src, shift, nbits);
}
