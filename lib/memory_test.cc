/*
 * The byte-string primitives, reached under their renamed names (k_memcpy,
 * ...) while the test itself keeps the host's C library.
 */
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <norva/string.h>

namespace
{

TEST(Memory, KernelVersionsAreNotTheHosts)
{
	/* Both exist side by side: the renamed kernel symbol and the host's. */
	EXPECT_NE(reinterpret_cast<void *>(&KLIBC(memcpy)), reinterpret_cast<void *>(&::memcpy));
	EXPECT_NE(reinterpret_cast<void *>(&KLIBC(strlen)), reinterpret_cast<void *>(&::strlen));
	EXPECT_EQ(KLIBC(strlen)("norva"), 5u);
	EXPECT_EQ(::strlen("norva"), 5u);
}

TEST(Memory, CopyFillCompareAgainstHost)
{
	std::mt19937 rng(1);
	for (int round = 0; round < 500; round++) {
		size_t n = rng() % 97;
		size_t so = rng() % 8, dso = rng() % 8;
		std::vector<unsigned char> src(n + 16), a(n + 16, 0xee), b(n + 16, 0xee);
		for (auto &c : src)
			c = (unsigned char)rng();
		KLIBC(memcpy)(a.data() + dso, src.data() + so, n);
		::memcpy(b.data() + dso, src.data() + so, n);
		ASSERT_EQ(a, b) << "memcpy n=" << n;

		int c = int(rng() & 0xff);
		KLIBC(memset)(a.data() + so, c, n);
		::memset(b.data() + so, c, n);
		ASSERT_EQ(a, b) << "memset n=" << n;

		int kr = KLIBC(memcmp)(src.data(), a.data(), n);
		int hr = ::memcmp(src.data(), a.data(), n);
		ASSERT_EQ(kr < 0, hr < 0);
		ASSERT_EQ(kr == 0, hr == 0);
	}
}

/* Long equal runs, one differing byte at each place and offset: word steps keep byte order. */
TEST(Memory, CompareFindsTheFirstDifferenceAfterEqualWords)
{
	unsigned char a[48], b[48];
	for (size_t off = 0; off < 4; off++)
		for (size_t at = 0; at < 40; at++)
			for (auto [x, y] : {std::pair{0x80, 0x01}, std::pair{0x01, 0x80}}) {
				for (size_t k = 0; k < sizeof(a); k++)
					a[k] = b[k] = (unsigned char)(k * 7 + 3);
				a[off + at] = (unsigned char)x;
				b[off + at] = (unsigned char)y;
				int kr = KLIBC(memcmp)(a + off, b + off, 41);
				ASSERT_EQ(kr < 0, x < y) << "off " << off << " at " << at;
				ASSERT_NE(kr, 0);
				ASSERT_EQ(KLIBC(memcmp)(a + off, b + off, at), 0);
			}
}

/*
 * Every destination offset within a cache line against lengths around the
 * line and word thresholds, with guards on both sides: a line zeroed that
 * the call does not cover whole shows as a guard or a byte gone to zero.
 */
TEST(Memory, LineCopiesAndFillsKeepTheirBounds)
{
	constexpr size_t GUARD = 64;
	const size_t sizes[] = {0,  1,  7,  8,  9,  31,  32,  33,  63,
				64, 65, 95, 96, 97, 127, 128, 200, 4109};
	std::mt19937 rng(7);
	for (size_t n : sizes)
		for (size_t to = 0; to < 32; to++)
			for (size_t from : {to, (to + 1) % 32, (to + 2) % 32, (to + 31) % 32}) {
				alignas(32) unsigned char src[4109 + 2 * GUARD], a[sizeof(src)],
				    b[sizeof(src)];
				for (auto &c : src)
					c = (unsigned char)(rng() | 1); /* never zero */
				::memcpy(a, src, sizeof(a));
				::memcpy(b, src, sizeof(b));
				::memcpy(b + GUARD + to, src + from, n);
				ASSERT_EQ(KLIBC(memcpy)(a + GUARD + to, src + from, n),
					  a + GUARD + to);
				ASSERT_EQ(::memcmp(a, b, sizeof(a)), 0)
				    << "memcpy n=" << n << " to=" << to << " from=" << from;

				for (int c : {0, 0x5a}) {
					::memset(b + GUARD + to, c, n);
					ASSERT_EQ(KLIBC(memset)(a + GUARD + to, c, n),
						  a + GUARD + to);
					ASSERT_EQ(::memcmp(a, b, sizeof(a)), 0)
					    << "memset " << c << " n=" << n << " to=" << to;
				}

				/* Overlapping moves, both ways, by the offset difference plus a
				 * line. */
				size_t shift = 32 + (from + 32 - to) % 32;
				if (n + shift + 2 * GUARD > sizeof(a))
					continue;
				for (bool up : {true, false}) {
					::memcpy(a, src, sizeof(a));
					::memcpy(b, src, sizeof(b));
					unsigned char *from_p = up ? a + GUARD : a + GUARD + shift;
					unsigned char *to_p = up ? a + GUARD + shift : a + GUARD;
					::memmove(b + (to_p - a), b + (from_p - a), n);
					ASSERT_EQ(KLIBC(memmove)(to_p, from_p, n), to_p);
					ASSERT_EQ(::memcmp(a, b, sizeof(a)), 0)
					    << "memmove up=" << up << " n=" << n
					    << " shift=" << shift;
				}
			}
}

TEST(Memory, MoveOverlapsBothWays)
{
	for (int shift : {-5, -1, 1, 3, 8}) {
		char a[64], b[64];
		for (int i = 0; i < 64; i++)
			a[i] = b[i] = char('A' + i % 26);
		KLIBC(memmove)(a + 20 + shift, a + 20, 30);
		::memmove(b + 20 + shift, b + 20, 30);
		EXPECT_EQ(0, ::memcmp(a, b, sizeof(a))) << "shift " << shift;
	}
}

/* A copy onto itself (a record assigned to itself) leaves it as it was. */
TEST(Memory, CopyOntoItselfKeepsTheBytes)
{
	for (size_t n : {8u, 64u, 200u, 4096u}) {
		std::vector<char> a(n + 64), b;
		for (size_t i = 0; i < a.size(); i++)
			a[i] = char('a' + i % 26);
		b = a;
		KLIBC(memcpy)(a.data() + 3, a.data() + 3, n);
		ASSERT_EQ(a, b) << "n " << n;
	}
}

/* Moves down by less than a line: no line zeroed before its bytes are read. */
TEST(Memory, ShortMovesDownAcrossLines)
{
	for (int shift : {1, 3, 4, 8, 31, 32, 33})
		for (int at = 40; at < 72; at += 3) {
			alignas(32) char a[320], b[320];
			for (int i = 0; i < 320; i++)
				a[i] = b[i] = char('A' + i % 26);
			KLIBC(memmove)(a + at - shift, a + at, 200);
			::memmove(b + at - shift, b + at, 200);
			ASSERT_EQ(0, ::memcmp(a, b, sizeof(a)))
			    << "shift " << shift << " at " << at;
		}
}

TEST(Memory, SearchAndCompareStrings)
{
	const char text[] = "abc\0def";
	EXPECT_EQ(KLIBC(memchr)(text, 'd', sizeof(text)), text + 4);
	EXPECT_EQ(KLIBC(memchr)(text, 'z', sizeof(text)), nullptr);
	EXPECT_EQ(KLIBC(memchr)(text, 0, sizeof(text)), text + 3);
	EXPECT_EQ(KLIBC(strlen)(""), 0u);
	EXPECT_EQ(KLIBC(strncmp)("abc", "abd", 2), 0);
	EXPECT_LT(KLIBC(strncmp)("abc", "abd", 3), 0);
	EXPECT_GT(KLIBC(strncmp)("ab\xff", "ab\x01", 3), 0); /* bytes compare unsigned */
	EXPECT_EQ(KLIBC(strncmp)("abc", "abc\0x", 10), 0);
	EXPECT_LT(KLIBC(strncmp)("ab", "abc", 10), 0);
}

} // namespace
