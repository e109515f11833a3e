/*
 * The string and memory functions: the comparisons' results (the exact
 * values, not only their signs), copying with truncation, splitting and
 * searching, and the word-at-a-time copy near the end of a page.
 */
#include "test_errno.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norva/ctype.h>
#include <norva/string.h>

#include "printk_capture.h"

namespace
{

// strcmp gives exactly -1, 0 or 1, while strcasecmp gives the difference of the folded bytes. For
// "AB" and "a" the second byte decides: 'b' (98) minus the terminator (0) is 98. "\xff" ranks
// above "a", so bytes compare as unsigned.
TEST(String, ComparisonResults)
{
	struct {
		const char *a, *b;
		int cmp, casecmp;
	} cases[] = {
	    {"a", "c", -1, -2},        {"c", "a", 1, 2},
	    {"abc", "abc", 0, 0},      {"ABC", "abd", -1, -1},
	    {"AB", "a", -1, 98},       {"", "", 0, 0},
	    {"a", "", 1, 'a'},         {"\xff", "a", 1, 0xff - 'a'},
	    {"Hello", "hELLO", -1, 0},
	};
	for (auto &c : cases) {
		EXPECT_EQ(KLIBC(strcmp)(c.a, c.b), c.cmp) << c.a << " " << c.b;
		EXPECT_EQ(KLIBC(strcasecmp)(c.a, c.b), c.casecmp) << c.a << " " << c.b;
	}
	/* At a NUL the unfolded bytes are compared. */
	EXPECT_EQ(KLIBC(strncasecmp)("AB", "a", 5), 66);
	EXPECT_EQ(KLIBC(strncasecmp)("ABx", "abY", 2), 0);
	EXPECT_EQ(KLIBC(strncasecmp)("x", "y", 0), 0);
	// Folding makes the first two pairs equal, so the third decides: 99 - 100 = -1.
	EXPECT_EQ(KLIBC(strncasecmp)("Abc", "aBd", 3), 'c' - 'd');
}

TEST(String, CopyAndAppend)
{
	char buf[16];
	EXPECT_EQ(KLIBC(strcpy)(buf, "abc"), buf);
	EXPECT_STREQ(KLIBC(strcat)(buf, "de"), "abcde");
	EXPECT_STREQ(KLIBC(strncat)(buf, "fghij", 2), "abcdefg");

	std::memset(buf, 'x', sizeof(buf));
	std::strcpy(buf, "ab");
	// The result is the length the whole string would have had, 2 + 5 = 7. A result not below the
	// size means truncation: the 5 bytes hold four characters and the NUL.
	EXPECT_EQ(strlcat(buf, "cdefg", 5), 7u);
	EXPECT_STREQ(buf, "abcd");
	EXPECT_EQ(strlcat(buf, "", 16), 4u);
}

TEST(String, StrlcatOntoAFullDestinationWarnsAndWritesNothing)
{
	printk_capture cap;
	char buf[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}; /* no terminator within the size */
	char before[8];
	std::memcpy(before, buf, sizeof(buf));
	// With no NUL in the first 4 bytes the destination's length counts as 4, and the source's 3
	// are added to it.
	EXPECT_EQ(strlcat(buf, "xyz", 4), 4u + 3u);
	EXPECT_EQ(std::memcmp(buf, before, sizeof(buf)), 0);
	EXPECT_TRUE(cap.contains("WARNING: ")) << cap.text();
	EXPECT_EQ(strlcat(buf, "xy", 0), 2u); /* size 0: nothing read, nothing written */
}

// The size counts the terminator: "abc" fits in 4 bytes and returns 3, while "abcd" is cut to
// "abc" and returns -E2BIG. The 8-character source is tried just below and just at the size it
// needs.
TEST(String, SizedStrscpy)
{
	struct {
		const char *src;
		size_t size;
		ssize_t ret;
		const char *dst;
	} cases[] = {
	    {"abc", 4, 3, "abc"},
	    {"abcd", 4, -E2BIG, "abc"},
	    {"", 1, 0, ""},
	    {"a", 1, -E2BIG, ""},
	    {"hello world", 6, -E2BIG, "hello"},
	    {"hello world", 12, 11, "hello world"},
	    {"hello world", 13, 11, "hello world"},
	    {"abcdefgh", 9, 8, "abcdefgh"},
	    {"abcdefgh", 8, -E2BIG, "abcdefg"},
	};
	for (auto &c : cases) {
		char dst[32];
		// The fill leaves no stray zero byte, so the string compared below ends only where the
		// copy put a terminator.
		std::memset(dst, 'x', sizeof(dst));
		EXPECT_EQ(sized_strscpy(dst, c.src, c.size), c.ret) << c.src << " " << c.size;
		EXPECT_STREQ(dst, c.dst);
	}
	char dst[4];
	EXPECT_EQ(sized_strscpy(dst, "abc", 0), -E2BIG);
	EXPECT_EQ(strscpy(dst, "abcdef"), -E2BIG);
	EXPECT_STREQ(dst, "abc");
}

TEST(String, StrscpyFromEveryAlignmentNearAPageEnd)
{
	/* The word reads of an unaligned source must stop at the end of its page. */
	const size_t page = 4096;
	char *mem = static_cast<char *>(aligned_alloc(page, 2 * page));
	// Lengths 0 to 11 start the source at 12 consecutive addresses, so every offset within an
	// 8-byte word occurs.
	for (size_t len = 0; len < 12; len++) {
		for (size_t room = 1; room < 20; room++) {
			char *src =
			    mem + page - len - 1; /* the terminator is the page's last byte */
			std::memset(src, 'q', len);
			src[len] = '\0';
			char dst[32];
			ssize_t r = sized_strscpy(dst, src, room);
			// The terminator needs a byte too, so len == room is already truncation: 5 characters
			// into 5 bytes keep 4.
			if (len < room) {
				EXPECT_EQ(r, ssize_t(len));
				EXPECT_EQ(std::string(dst), std::string(len, 'q'));
			} else {
				EXPECT_EQ(r, -E2BIG);
				EXPECT_EQ(std::string(dst), std::string(room - 1, 'q'));
			}
		}
	}
	free(mem);
}

TEST(String, Searching)
{
	const char *s = "hello, world";
	EXPECT_EQ(KLIBC(strchr)(s, 'o'), s + 4);
	EXPECT_EQ(KLIBC(strchr)(s, 0), s + std::strlen(s));
	EXPECT_EQ(KLIBC(strchr)(s, 'z'), nullptr);
	EXPECT_EQ(KLIBC(strchrnul)(s, 'z'), s + std::strlen(s));
	EXPECT_EQ(KLIBC(strrchr)(s, 'o'), s + 8);
	EXPECT_EQ(KLIBC(strrchr)(s, 0), s + std::strlen(s));
	// A limit of 4 covers indexes 0 to 3 and misses the 'o' at index 4; a limit of 5 reaches it.
	EXPECT_EQ(strnchr(s, 4, 'o'), nullptr);
	EXPECT_EQ(strnchr(s, 5, 'o'), s + 4);
	EXPECT_EQ(strnchr(s, 100, 'z'), nullptr);
	// A miss gives the place where the search stopped, the limit or the terminator, instead of
	// null.
	EXPECT_EQ(strnchr_or_end(s, 3, 'o'), s + 3);
	EXPECT_EQ(strnchr_or_end(s, 100, 'z'), s + std::strlen(s));
	EXPECT_EQ(KLIBC(strnlen)(s, 3), 3u);
	EXPECT_EQ(KLIBC(strnlen)(s, 100), std::strlen(s));
	EXPECT_EQ(KLIBC(strspn)(s, "leh"), 4u);
	EXPECT_EQ(KLIBC(strcspn)(s, ", "), 5u);
	EXPECT_EQ(KLIBC(strpbrk)(s, "wr"), s + 7);
	EXPECT_EQ(KLIBC(strpbrk)(s, "xyz"), nullptr);
	EXPECT_EQ(KLIBC(strstr)(s, "wor"), s + 7);
	EXPECT_EQ(KLIBC(strstr)(s, ""), s);
	EXPECT_EQ(KLIBC(strstr)(s, "worlds"), nullptr);
	const char *aab = "aab";
	// The match starts at the second 'a', so the failed attempt at index 0 must not skip over it.
	EXPECT_EQ(KLIBC(strstr)(aab, "ab"), aab + 1);
}

TEST(String, StrsepYieldsEmptyTokens)
{
	char text[] = "a,,b";
	char *p = text;
	std::vector<std::string> tokens;
	// strsep cuts text in place and moves p past each separator. After the last token p becomes
	// null, which makes the next call return null and ends the loop.
	while (char *t = KLIBC(strsep)(&p, ","))
		tokens.push_back(t);
	EXPECT_EQ(tokens, (std::vector<std::string>{"a", "", "b"}));
	EXPECT_EQ(p, nullptr);
	EXPECT_EQ(KLIBC(strsep)(&p, ","), nullptr);
}

TEST(String, MemoryScansAndFills)
{
	std::vector<unsigned char> buf(100, 0xff);
	EXPECT_EQ(memchr_inv(buf.data(), 0xff, buf.size()), nullptr);
	buf[73] = 0;
	EXPECT_EQ(memchr_inv(buf.data(), 0xff, buf.size()), buf.data() + 73);
	/* Every length and alignment around the 16-byte and 8-byte steps. */
	for (size_t off = 0; off < 9; off++)
		for (size_t n = 0; n < 40; n++)
			for (size_t bad = 0; bad <= n; bad++) {
				// The highest index written is 8 + 38 = 46, inside the 64 bytes.
				std::vector<unsigned char> v(64, 7);
				// With bad == n no byte differs, and null is expected.
				if (bad < n)
					v[off + bad] = 8;
				void *want = bad < n ? v.data() + off + bad : nullptr;
				ASSERT_EQ(memchr_inv(v.data() + off, 7, n), want)
				    << off << " " << n << " " << bad;
			}

	char m[] = "abcdef";
	EXPECT_EQ(memscan(m, 'd', 6), m + 3);
	EXPECT_EQ(memscan(m, 'z', 6), m + 6);

	u32 words[5] = {};
	// The count is in 32-bit words, not bytes, so the fifth word must stay 0.
	memset32(words, 0xdeadbeef, 4);
	EXPECT_EQ(words[3], 0xdeadbeefu);
	EXPECT_EQ(words[4], 0u);
}

TEST(String, CharacterClassesAreAsciiOnly)
{
	for (int c = 0; c < 256; c++) {
		bool ascii = c < 128;
		// The host functions promise only a non-zero value for a match, hence the reduction to
		// bool before comparing.
		EXPECT_EQ(KLIBC(isspace)(c), ascii && std::isspace(c) != 0) << c;
		EXPECT_EQ(KLIBC(isxdigit)(c), ascii && std::isxdigit(c) != 0) << c;
		EXPECT_EQ(KLIBC(isprint)(c), ascii && std::isprint(c) != 0) << c;
		EXPECT_EQ(KLIBC(isupper)(c), ascii && std::isupper(c) != 0) << c;
		EXPECT_EQ(KLIBC(tolower)(c), ascii ? std::tolower(c) : c) << c;
	}
}

} // namespace
