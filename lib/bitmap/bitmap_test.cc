/*
 * Bitmaps: the whole-map operations (with tail bits set, which must not
 * matter), the searches against a plain bit-by-bit reference on random
 * maps, the free-run search, and the two text forms.
 */
#include "../test_errno.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asm/host_slab.h>
#include <norva/bitmap.h>
#include <norva/gfp.h>
#include <norva/hweight.h>

namespace
{

// Compares the bitmap functions with slow loops that look at one bit at a time through this
// helper, mostly on random maps from fixed seeds, and adds hand-worked cases for tails, alignment
// and text parsing. Maps are usually given more words or set bits than the size under test, so
// that reading or writing too far shows up. The last tests cover allocation balance, single-bit
// operations and bit counting.
bool bit(const std::vector<unsigned long> &m, unsigned n)
{
	return (m[n / 32] >> (n % 32)) & 1;
}

// Density is the chance in percent that a bit is set; 0 gives an empty map. The words start at
// zero because the vector clears them.
std::vector<unsigned long> random_map(std::mt19937 &rng, unsigned words, unsigned density)
{
	std::vector<unsigned long> m(words);
	for (auto &w : m)
		for (int b = 0; b < 32; b++)
			if (rng() % 100 < density)
				w |= 1UL << b;
	return m;
}

TEST(Bitmap, SearchesAgainstReference)
{
	std::mt19937 rng(9);
	for (int round = 0; round < 300; round++) {
		unsigned words = 1 + rng() % 4;
		// The size runs from 0 to the whole map and is often not a multiple of 32, which leaves
		// random bits beyond it that the searches must ignore.
		unsigned size = rng() % (words * 32 + 1);
		auto m = random_map(rng, words, rng() % 100);
		auto m2 = random_map(rng, words, 50);
		// The offset may reach size + 1, so searches that start at or past the end are covered
		// too; they must return size.
		unsigned off = rng() % (size + 2);

		unsigned first = size, first0 = size, next = size, next0 = size, last = size,
			 firstand = size;
		// Walking down, the last assignment to each variable is the lowest matching index. Those
		// never assigned stay at size, the value that means not found.
		for (unsigned i = size; i-- > 0;) {
			if (bit(m, i))
				first = i;
			else
				first0 = i;
			if (bit(m, i) && bit(m2, i))
				firstand = i;
		}
		for (unsigned i = off; i < size; i++)
			if (bit(m, i)) {
				next = i;
				break;
			}
		for (unsigned i = off; i < size; i++)
			if (!bit(m, i)) {
				next0 = i;
				break;
			}
		for (unsigned i = 0; i < size; i++)
			if (bit(m, i))
				last = i;
		if (size == 0)
			last = 0;

		ASSERT_EQ(find_first_bit(m.data(), size), first);
		ASSERT_EQ(find_first_zero_bit(m.data(), size), first0);
		ASSERT_EQ(find_first_and_bit(m.data(), m2.data(), size), firstand);
		ASSERT_EQ(find_next_bit(m.data(), size, off), next) << size << " " << off;
		ASSERT_EQ(find_next_zero_bit(m.data(), size, off), next0) << size << " " << off;
		ASSERT_EQ(find_last_bit(m.data(), size), last) << size;

		/* The little-endian form: bit n is bit n % 8 of byte n / 8. */
		std::vector<unsigned char> le(words * 4);
		for (unsigned i = 0; i < words * 32; i++)
			if (bit(m, i))
				le[i / 8] |= (unsigned char)(1 << (i % 8));
		ASSERT_EQ(_find_next_bit_le(le.data(), size, off), next);
		ASSERT_EQ(_find_next_zero_bit_le(le.data(), size, off), next0);
	}
}

TEST(Bitmap, TailBitsDoNotCount)
{
	// Nothing is set below 40, so all three searches must return 40, the size.
	unsigned long m[2] = {0, 0xffffff00}; /* bits 40-63 set, past a 40-bit map */
	EXPECT_EQ(find_first_bit(m, 40), 40u);
	EXPECT_EQ(find_next_bit(m, 40, 40), 40u);
	EXPECT_EQ(find_last_bit(m, 40), 40u);
	unsigned long all[2] = {~0UL, ~0UL};
	EXPECT_EQ(bitmap_weight(all, 33), 33u);
	// The maps differ only in bits 33 and 34: 33 bits compare equal, 35 do not.
	unsigned long a[2] = {5, 0x2}, b[2] = {5, 0x4};
	EXPECT_TRUE(bitmap_equal(a, b, 33));
	EXPECT_FALSE(bitmap_equal(a, b, 35));
	EXPECT_FALSE(bitmap_intersects(a + 1, b + 1, 2));
	// One bit is compared and it is clear in both maps; with two bits, a's bit 1 counts and b
	// lacks it.
	EXPECT_TRUE(bitmap_subset(a + 1, b + 1, 1));
	EXPECT_FALSE(bitmap_subset(a + 1, b + 1, 2));
	unsigned long d[2];
	EXPECT_FALSE(bitmap_and(d, a + 1, b + 1, 3));
	EXPECT_TRUE(bitmap_andnot(d, a + 1, b + 1, 3));
	EXPECT_EQ(d[0], 2u);
	EXPECT_FALSE(bitmap_andnot(d, a + 1, b + 1, 1));
}

TEST(Bitmap, RangesShiftsAndCombinations)
{
	std::mt19937 rng(4);
	for (int round = 0; round < 200; round++) {
		unsigned nbits = 1 + rng() % 100;
		// The length may be 0 and may reach nbits exactly.
		unsigned start = rng() % nbits, len = rng() % (nbits - start + 1);
		// Four words are kept although nbits is at most 100, so a write outside the range makes
		// the whole-vector comparison fail.
		std::vector<unsigned long> m(4, 0), want(4, 0);
		bitmap_set(m.data(), start, len);
		for (unsigned i = start; i < start + len; i++)
			want[i / 32] |= 1UL << (i % 32);
		ASSERT_EQ(m, want) << start << " " << len;
		// Clearing the range in a full map must give the exact inverse of setting it in an empty
		// one.
		bitmap_fill(m.data(), 128);
		bitmap_clear(m.data(), start, len);
		for (auto &w : want)
			w = ~w;
		ASSERT_EQ(m, want);

		auto src = random_map(rng, 4, 50);
		// Shifts up to nbits + 4 include those that push every bit out.
		unsigned shift = rng() % (nbits + 5);
		// The targets are filled beforehand so that a word the shift forgets to write does not
		// pass for zero.
		std::vector<unsigned long> r(4, 0xdeadbeef), l(4, 0xdeadbeef);
		bitmap_shift_right(r.data(), src.data(), shift, nbits);
		bitmap_shift_left(l.data(), src.data(), shift, nbits);
		// Only bits below nbits are compared, because the left shift may leave others set. The
		// source has random bits past nbits, and the right shift must not bring them in.
		for (unsigned i = 0; i < nbits; i++) {
			bool rb = i + shift < nbits && bit(src, i + shift);
			bool lb = i >= shift && bit(src, i - shift);
			ASSERT_EQ(bit(r, i), rb) << nbits << " " << shift << " " << i;
			ASSERT_EQ(bit(l, i), lb) << nbits << " " << shift << " " << i;
		}
	}
	unsigned long a[1] = {0xf0}, b[1] = {0x3c}, d[1];
	bitmap_or(d, a, b, 8);
	EXPECT_EQ(d[0], 0xfcu);
	bitmap_xor_into(d, a, b, 8);
	EXPECT_EQ(d[0], 0xccu);
	bitmap_complement(d, a, 8);
	// The mask is needed because complement inverts the whole word, which sets the bits above 7.
	EXPECT_EQ(d[0] & 0xff, 0x0fu);
}

TEST(Bitmap, FindZeroArea)
{
	// Bits 0-7 and 12-15 are taken, leaving a gap of four at 8 and everything from 16 on.
	unsigned long m[2] = {0x0000f0ff, 0};
	EXPECT_EQ(bitmap_find_zero_area(m, 64, 0, 4, 0, 0), 8u);
	EXPECT_EQ(bitmap_find_zero_area(m, 64, 0, 5, 0, 0), 16u);
	EXPECT_EQ(bitmap_find_zero_area(m, 64, 0, 4, 7, 0), 8u);
	EXPECT_EQ(bitmap_find_zero_area(m, 64, 0, 5, 7, 0), 16u);
	EXPECT_EQ(bitmap_find_zero_area(m, 64, 0, 4, 7, 2),
		  22u); /* index + 2 aligned, 14 is taken */
	// Five bits at 16 would end at 21, past the size of 20, so the call returns 21 to signal
	// failure.
	EXPECT_GT(bitmap_find_zero_area(m, 20, 0, 5, 0, 0), 20u - 5);
	std::mt19937 rng(2);
	for (int round = 0; round < 200; round++) {
		auto map = random_map(rng, 2, 30);
		unsigned nr = 1 + rng() % 6;
		unsigned long idx = bitmap_find_zero_area(map.data(), 64, rng() % 64, nr, 3, 0);
		// A failed search returns more than 64 and is skipped; a success must be a multiple of 4,
		// as the mask is 3, and entirely free.
		if (idx + nr <= 64) {
			EXPECT_EQ(idx % 4, 0u);
			for (unsigned i = 0; i < nr; i++)
				EXPECT_FALSE(bit(map, unsigned(idx) + i));
		}
	}
}

TEST(Bitmap, ParseHex)
{
	unsigned long m[2] = {~0UL, ~0UL};
	// The rightmost chunk fills word 0, so the leading 1 lands in word 1.
	EXPECT_EQ(bitmap_parse_hex("1,00000000", 10, m, 64), 0);
	EXPECT_EQ(m[0], 0u);
	EXPECT_EQ(m[1], 1u);
	// Parsing runs backwards: after eight digits, a ninth hex digit is an overflow, while the g in
	// the same place below is invalid input.
	EXPECT_EQ(bitmap_parse_hex("123456789", 9, m, 64), -EOVERFLOW);
	// Three chunks do not fit into the two words of a 64-bit map.
	EXPECT_EQ(bitmap_parse_hex("1,0,0", 5, m, 64), -EOVERFLOW);
	EXPECT_EQ(bitmap_parse_hex("12g4", 4, m, 64), -EINVAL);
	EXPECT_EQ(bitmap_parse_hex("g23456789", 9, m, 64), -EINVAL);
	// Text after the newline is ignored, and the word no chunk was given for is cleared.
	EXPECT_EQ(bitmap_parse_hex("ff\nrubbish", 10, m, 64), 0);
	EXPECT_EQ(m[0], 0xffu);
	EXPECT_EQ(m[1], 0u);
	// The chunk fits its word, but bit 8 lies outside an 8-bit map.
	EXPECT_EQ(bitmap_parse_hex("1ff", 3, m, 8), -EOVERFLOW);
	EXPECT_EQ(bitmap_parse_hex("ff", 3, m, 8), 0);
	EXPECT_EQ(bitmap_parse_hex("deadbeef", 4, m, 32), 0); /* only the length counts */
	EXPECT_EQ(m[0], 0xdeadu);
}

TEST(Bitmap, ParseRanges)
{
	// In a pattern, the first number after the colon is how many bits to set at the start of each
	// group, the second the group's length: 0-9:2/5 sets bits 0, 1, 5 and 6, which is 0x63. N
	// stands for the last bit, here 63.
	struct {
		const char *text;
		int ret;
		unsigned long w0, w1;
	} cases[] = {
	    {"0-9:2/5", 0, 0x63, 0},
	    {"3-1", -EINVAL, 0, 0},
	    {"0-64", -ERANGE, 0, 0},
	    {"N", 0, 0, 0x80000000},
	    {"all", 0, ~0UL, ~0UL},
	    {"ALL:1/2", 0, 0x55555555, 0x55555555},
	    {"1,3 5\n", 0, 0x2a, 0},
	    {"", 0, 0, 0},
	    {"1-", -EINVAL, 0, 0},
	    {"x", -EINVAL, 0, 0},
	    {"1-3x", -EINVAL, 0, 0},
	    {"0-3:0/2", 0, 0, 0},
	    {"0-3:3/2", -EINVAL, 0, 0},
	    {"0-3:1/0", -EINVAL, 0, 0},
	    {"4294967296", -EOVERFLOW, 0, 0},
	    {"32-N:4/8", 0, 0, 0x0f0f0f0f},
	    {"62-N", 0, 0, 0xc0000000},
	};
	for (auto &c : cases) {
		// Starting from junk proves that the parser clears the map first.
		unsigned long m[2] = {0x1234, 0x5678};
		EXPECT_EQ(bitmap_parse_ranges(c.text, m, 64), c.ret) << c.text;
		// After an error the map may be partly filled, so its words are checked only on success.
		if (!c.ret) {
			EXPECT_EQ(m[0], c.w0) << c.text;
			EXPECT_EQ(m[1], c.w1) << c.text;
		}
	}
}

TEST(Bitmap, PrintToBufAndAllocation)
{
	size_t before = host_kmalloc_in_use();
	unsigned long *m = bitmap_zalloc(40, GFP_KERNEL);
	ASSERT_NE(m, nullptr);
	EXPECT_TRUE(bitmap_empty(m, 40));
	bitmap_set(m, 0, 3);
	__set_bit(39, m);
	char buf[32] = {};
	// Seven characters and the terminating NUL make 8.
	EXPECT_EQ(bitmap_print_list_to_buf(buf, m, 40, 0, sizeof(buf)), 8);
	EXPECT_STREQ(buf, "0-2,39\n");
	EXPECT_EQ(bitmap_print_mask_to_buf(buf, m, 40, 0, sizeof(buf)),
		  13); /* the NUL is copied too */
	EXPECT_STREQ(buf, "80,00000007\n");
	// Reading 4 bytes from offset 3 skips "80," and gives the first four zeros of the next chunk;
	// an offset past the text gives 0 bytes.
	EXPECT_EQ(bitmap_print_mask_to_buf(buf, m, 40, 3, 4), 4);
	EXPECT_EQ(std::string(buf, 4), "0000");
	EXPECT_EQ(bitmap_print_mask_to_buf(buf, m, 40, 100, 4), 0);
	// Makes the print buffer's allocation fail; the setting is taken back before the map is freed.
	host_slab_fail_after(0, 1);
	EXPECT_EQ(bitmap_print_list_to_buf(buf, m, 40, 0, sizeof(buf)), -ENOMEM);
	host_slab_fail_after(0, 0);
	bitmap_free(m);
	// The count in use must return to its start, which shows that neither the print buffers nor
	// the map leaked.
	EXPECT_EQ(host_kmalloc_in_use(), before);
}

TEST(Bitmap, SingleBits)
{
	// Seventy bits need three words, and bit 65 is bit 1 of the third. The initializer is needed
	// because a local array starts with undefined contents.
	DECLARE_BITMAP(m, 70) = {};
	set_bit(65, m);
	EXPECT_TRUE(test_bit(65, m));
	EXPECT_TRUE(test_and_clear_bit(65, m));
	EXPECT_FALSE(test_and_clear_bit(65, m));
	// The test-and-change calls return the bit's former value: first false, then true. Flipping
	// bit 3 afterwards leaves the map empty.
	EXPECT_FALSE(test_and_set_bit(3, m));
	EXPECT_TRUE(__test_and_set_bit(3, m));
	change_bit(3, m);
	EXPECT_TRUE(bitmap_empty(m, 70));
}

TEST(Hweight, AllWidths)
{
	std::mt19937_64 rng(1);
	for (int i = 0; i < 1000; i++) {
		u64 w = rng();
		EXPECT_EQ(hweight64(w), unsigned(__builtin_popcountll(w)));
		EXPECT_EQ(hweight32(unsigned(w)), unsigned(__builtin_popcount(unsigned(w))));
		// The narrow forms get arguments with bits set above their width and must count only the
		// low 16 or 8.
		EXPECT_EQ(hweight16(unsigned(w)),
			  unsigned(__builtin_popcount(unsigned(w) & 0xffff)));
		EXPECT_EQ(hweight8(unsigned(w)), unsigned(__builtin_popcount(unsigned(w) & 0xff)));
	}
	EXPECT_EQ(hweight8(0), 0u);
	EXPECT_EQ(hweight8(0xff), 8u);
	EXPECT_EQ(hweight16(0x1ffff), 16u);
	EXPECT_EQ(hweight32(~0u), 32u);
	EXPECT_EQ(hweight64(~0ull), 64u);
}

} // namespace
