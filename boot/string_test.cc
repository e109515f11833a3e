/* The wrapper's own string functions (bw_<name> on the host). */
#include "bwstring.h"

#include <gtest/gtest.h>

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
