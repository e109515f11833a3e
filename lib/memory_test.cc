/*
 * The byte-string primitives, reached under their renamed names (k_memcpy,
 * ...) while the test itself keeps the host's C library.
 */
#include <cstring>
#include <random>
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
