/* The wrapper's own string functions (bw_<name> on the host). */
#include "bwstring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{

TEST(String, MemmoveHandlesOverlapBothWays)
{
	char up[] = "0123456789";
	BLIBC(memmove)(up + 2, up, 6);
	EXPECT_STREQ(up, "0101234589");
	char down[] = "0123456789";
	BLIBC(memmove)(down, down + 3, 7);
	EXPECT_STREQ(down, "3456789789");
	char same[] = "abc";
	EXPECT_EQ(BLIBC(memmove)(same, same, 3), same);
	EXPECT_STREQ(same, "abc");
}

/*
 * Every pair of doubleword offsets and lengths across the eight-word rounds
 * and the 64-byte blocks of long copies: the bytes moved, the guards left.
 */
TEST(String, CopiesAndFillAtEveryAlignment)
{
	constexpr unsigned SIZE = 512, TO = 256;
	unsigned char buf[SIZE], want[SIZE];
	auto fresh = [&] {
		for (unsigned i = 0; i < SIZE; i++)
			buf[i] = want[i] = (unsigned char)(i * 7 + 1);
	};
	std::vector<unsigned> lengths;
	for (unsigned n = 0; n <= 80; n++)
		lengths.push_back(n);
	for (unsigned n : {127u, 128u, 129u, 135u, 191u, 192u, 200u, 247u})
		lengths.push_back(n);
	for (unsigned from = 0; from < 8; from++)
		for (unsigned to = 0; to < 8; to++)
			for (unsigned n : lengths) {
				fresh();
				for (unsigned i = 0; i < n; i++)
					want[TO + to + i] = buf[from + i];
				ASSERT_EQ(BLIBC(memcpy)(buf + TO + to, buf + from, n),
					  buf + TO + to);
				ASSERT_EQ(memcmp(buf, want, SIZE), 0)
				    << "memcpy " << from << " " << to << " " << n;

				/* Overlapping moves up and down by up to 7 bytes plus whole words.
				 */
				for (unsigned shift : {from + 32 - to, to + 4}) {
					fresh();
					memmove(want + 40 + shift, want + 40, n);
					BLIBC(memmove)(buf + 40 + shift, buf + 40, n);
					ASSERT_EQ(memcmp(buf, want, SIZE), 0)
					    << "memmove up " << shift << " " << n;
					fresh();
					memmove(want + 40, want + 40 + shift, n);
					BLIBC(memmove)(buf + 40, buf + 40 + shift, n);
					ASSERT_EQ(memcmp(buf, want, SIZE), 0)
					    << "memmove down " << shift << " " << n;
				}

				fresh();
				memset(want + to, 0xa5, n);
				ASSERT_EQ(BLIBC(memset)(buf + to, 0xa5, n), buf + to);
				ASSERT_EQ(memcmp(buf, want, SIZE), 0)
				    << "memset " << to << " " << n;
			}
}

/* A source word-misaligned against the destination is read within its bounds only (the
 * sanitizer sees a heap block of exactly the source's size). */
TEST(String, ShiftedCopiesReadOnlyTheSource)
{
	for (unsigned n : {16u, 17u, 19u, 31u, 64u, 1001u})
		for (unsigned skew = 1; skew < 4; skew++) {
			std::vector<unsigned char> src(n), dst(n + 8, 0);
			for (unsigned i = 0; i < n; i++)
				src[i] = (unsigned char)(i * 13 + 5);
			unsigned char *to = dst.data() + 4 + skew;
			ASSERT_EQ(BLIBC(memcpy)(to, src.data(), n), to);
			ASSERT_EQ(memcmp(to, src.data(), n), 0) << n << " " << skew;
			for (unsigned i = 0; i < 4 + skew; i++)
				ASSERT_EQ(dst[i], 0u);
			for (unsigned i = 4 + skew + n; i < n + 8; i++)
				ASSERT_EQ(dst[i], 0u);
		}
}

TEST(String, CopyFillCompare)
{
	char buf[8];
	EXPECT_EQ(BLIBC(memset)(buf, 'x', 7), buf);
	buf[7] = 0;
	EXPECT_STREQ(buf, "xxxxxxx");
	EXPECT_EQ(BLIBC(memcpy)(buf, "abc", 4), buf);
	EXPECT_STREQ(buf, "abc");
	EXPECT_LT(BLIBC(memcmp)("\x01", "\xff", 1), 0); /* bytes compare unsigned */
	EXPECT_EQ(BLIBC(memcmp)("abcd", "abce", 3), 0);
	EXPECT_GT(BLIBC(strcmp)("b", "abc"), 0);
	EXPECT_LT(BLIBC(strcmp)("ab", "abc"), 0);
	EXPECT_EQ(BLIBC(strncmp)("abcX", "abcY", 3), 0);
	EXPECT_EQ(BLIBC(strncmp)("ab\0X", "ab\0Y", 4), 0); /* stops at the terminator */
	EXPECT_LT(BLIBC(strncmp)("a\x01", "a\xfe", 2), 0);
}

TEST(String, Searches)
{
	const char *s = "a/b/c";
	EXPECT_EQ(BLIBC(strchr)(s, '/'), s + 1);
	EXPECT_EQ(BLIBC(strrchr)(s, '/'), s + 3);
	EXPECT_EQ(BLIBC(strchr)(s, 0), s + 5);
	EXPECT_EQ(BLIBC(strrchr)(s, 0), s + 5);
	EXPECT_EQ(BLIBC(strchr)(s, 'z'), nullptr);
	EXPECT_EQ(BLIBC(strrchr)(s, 'z'), nullptr);
	EXPECT_EQ(BLIBC(memchr)(s, 'c', 5), s + 4);
	EXPECT_EQ(BLIBC(memchr)(s, 'c', 4), nullptr);
	EXPECT_EQ(BLIBC(strlen)(s), 5u);
	EXPECT_EQ(BLIBC(strlen)(""), 0u);
	EXPECT_EQ(BLIBC(strnlen)(s, 3), 3u);
	EXPECT_EQ(BLIBC(strnlen)(s, 9), 5u);
}

} // namespace
