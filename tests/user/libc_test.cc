/*
 * The user C library built for the host: its string and formatting
 * functions against the host library's on a table of standard cases, and
 * line reading over the fake descriptor.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "fake_kernel.h"
#include "user/include/lines.h"
#include "user/tests/format_cases.h"

/* The library's versions under their renamed names. */
extern "C" {
int u_snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void *u_memcpy(void *dst, const void *src, size_t n);
void *u_memmove(void *dst, const void *src, size_t n);
void *u_memset(void *dst, int c, size_t n);
int u_memcmp(const void *a, const void *b, size_t n);
void *u_memchr(const void *s, int c, size_t n);
size_t u_strlen(const char *s);
size_t u_strnlen(const char *s, size_t max);
int u_strcmp(const char *a, const char *b);
int u_strncmp(const char *a, const char *b, size_t n);
char *u_strncpy(char *dst, const char *src, size_t n);
char *u_strcat(char *dst, const char *src);
char *u_strchr(const char *s, int c);
char *u_strrchr(const char *s, int c);
char *u_strstr(const char *haystack, const char *needle);
size_t u_strspn(const char *s, const char *accept);
size_t u_strcspn(const char *s, const char *reject);
long u_strtol(const char *s, char **end, int base);
}

namespace
{

int sign(int v)
{
	return (v > 0) - (v < 0);
}

TEST(UserFormat, TableAgreesWithHostLibrary){
#define CHECK_ROW(expected, ...)                                                 \
	{                                                                        \
		char ours[64], host[64];                                         \
		int n = u_snprintf(ours, sizeof(ours), __VA_ARGS__);             \
		int m = snprintf(host, sizeof(host), __VA_ARGS__);               \
		EXPECT_STREQ(host, expected) << "host, format " << #__VA_ARGS__; \
		EXPECT_STREQ(ours, expected) << "format " << #__VA_ARGS__;       \
		EXPECT_EQ(n, m) << #__VA_ARGS__;                                 \
	}
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat" /* %hh and %h cut ints on purpose */
    FORMAT_CASES(CHECK_ROW)
#pragma clang diagnostic pop
#undef CHECK_ROW
}

TEST(UserFormat, TruncatesAndCountsTheFullLength)
{
	const int full = int(strlen(FORMAT_LONG_TEXT));
	char buf[8];
	memset(buf, 'z', sizeof(buf));
	EXPECT_EQ(u_snprintf(buf, 5, "%s", FORMAT_LONG_TEXT), full);
	EXPECT_STREQ(buf, "0123");
	EXPECT_EQ(buf[5], 'z');
	EXPECT_EQ(u_snprintf(buf, 1, "%d", 12345), 5);
	EXPECT_STREQ(buf, "");
	EXPECT_EQ(u_snprintf(nullptr, 0, "%s|%d", FORMAT_LONG_TEXT, -1), full + 3);
	/* Padding cut in the middle of a run. */
	EXPECT_EQ(u_snprintf(buf, sizeof(buf), "%30d", 7), 30);
	EXPECT_STREQ(buf, "       ");
}

TEST(UserFormat, LongPaddingAndWideNumbersLikeTheHost){
#define EXPECT_SAME(...)                                     \
	{                                                    \
		char ours[128], host[128];                   \
		u_snprintf(ours, sizeof(ours), __VA_ARGS__); \
		snprintf(host, sizeof(host), __VA_ARGS__);   \
		EXPECT_STREQ(ours, host) << #__VA_ARGS__;    \
	}
    EXPECT_SAME("%-40s|", "pad") EXPECT_SAME("%040d", -5) EXPECT_SAME("%40.35x", 0xabcdefu)
	EXPECT_SAME("%.40lld", -1234567890123ll) EXPECT_SAME("%-+20lld|", 9223372036854775807ll)
	    EXPECT_SAME("%#20llo", 01234567012345670ull)
#undef EXPECT_SAME
}

TEST(UserStrings, MovesCopiesAndFillsLikeTheHost)
{
	/* Overlapping moves both ways, at every offset and length around a word. */
	for (int from = 0; from < 8; from++) {
		for (int to = 0; to < 8; to++) {
			for (size_t n = 0; n < 20; n++) {
				char ours[32], host[32];
				for (int k = 0; k < 32; k++)
					ours[k] = host[k] = char('A' + k);
				u_memmove(ours + to, ours + from, n);
				memmove(host + to, host + from, n);
				ASSERT_EQ(memcmp(ours, host, 32), 0)
				    << from << " " << to << " " << n;
			}
		}
	}
	char a[40], b[40];
	for (int start = 0; start < 4; start++) {
		memset(a, 0, sizeof(a));
		memset(b, 0, sizeof(b));
		u_memset(a + start, 0x5a, 29);
		memset(b + start, 0x5a, 29);
		EXPECT_EQ(memcmp(a, b, sizeof(a)), 0);
		u_memcpy(a + start, "0123456789abcdefghij", 21);
		memcpy(b + start, "0123456789abcdefghij", 21);
		EXPECT_EQ(memcmp(a, b, sizeof(a)), 0);
	}
}

TEST(UserStrings, ComparisonsAndSearchesLikeTheHost)
{
	struct pair {
		const char *a, *b;
	};
	const pair pairs[] = {{"", ""},         {"abc", "abc"}, {"abc", "abd"},
			      {"abd", "abc"},   {"ab", "abc"},  {"abc", "ab"},
			      {"\x80", "\x01"}, {"", "a"},      {"hello", "help"}};
	for (const pair &p : pairs) {
		EXPECT_EQ(sign(u_strcmp(p.a, p.b)), sign(strcmp(p.a, p.b))) << p.a << " " << p.b;
		for (size_t n : {0u, 2u, 3u, 10u})
			EXPECT_EQ(sign(u_strncmp(p.a, p.b, n)), sign(strncmp(p.a, p.b, n)));
		size_t n = std::min(strlen(p.a), strlen(p.b)) + 1;
		EXPECT_EQ(sign(u_memcmp(p.a, p.b, n)), sign(memcmp(p.a, p.b, n)));
	}
	const char *s = "path/to/file.txt";
	for (int c : {'/', 't', 'x', 'q', '\0'}) {
		EXPECT_EQ(u_strchr(s, c), strchr(s, c));
		EXPECT_EQ(u_strrchr(s, c), strrchr(s, c));
		EXPECT_EQ(u_memchr(s, c, 16), memchr(s, c, 16));
	}
	for (const char *needle : {"", "to", "file.txt", "txtx", "p"})
		EXPECT_EQ(u_strstr(s, needle), strstr(s, needle)) << needle;
	EXPECT_EQ(u_strstr("", ""), strstr("", ""));
	EXPECT_EQ(u_strlen(""), 0u);
	EXPECT_EQ(u_strlen(s), strlen(s));
	EXPECT_EQ(u_strnlen(s, 4), 4u);
	EXPECT_EQ(u_strnlen("ab", 4), 2u);
	EXPECT_EQ(u_strspn("  \tword", " \t"), strspn("  \tword", " \t"));
	EXPECT_EQ(u_strcspn("word rest", " \t"), strcspn("word rest", " \t"));
	EXPECT_EQ(u_strcspn("", " "), 0u);

	char ours[8], host[8];
	memset(ours, 'z', 8);
	memset(host, 'z', 8);
	u_strncpy(ours, "ab", 6);
	strncpy(host, "ab", 6);
	EXPECT_EQ(memcmp(ours, host, 8), 0);
	char cat[16] = "left";
	EXPECT_STREQ(u_strcat(cat, "-right"), "left-right");
}

TEST(UserStrings, NumbersParseLikeTheHost)
{
	for (const char *s : {"0", "42", "-17", "  +8x", "0x1F", "010", "", "-"}) {
		char *ours_end, *host_end;
		EXPECT_EQ(u_strtol(s, &ours_end, 0), strtol(s, &host_end, 0)) << s;
		if (*s && strcmp(s, "-"))
			EXPECT_EQ(ours_end, host_end) << s;
	}
}

TEST(UserLines, SplitsChunksAtNewlines)
{
	fake_kernel &k = fake_kernel_reset();
	k.read_chunks = {"first\nsec", "ond\n\nlong line here\nlast"};
	line_reader r = {0, 0, 0, {}};
	char line[8];
	std::vector<std::string> got;
	for (long n; (n = read_line(&r, line, sizeof(line))) >= 0;) {
		EXPECT_EQ(size_t(n), strlen(line));
		got.push_back(line);
	}
	/* The long line is cut to seven bytes, its tail skipped. */
	std::vector<std::string> want = {"first", "second", "", "long li", "last"};
	EXPECT_EQ(got, want);
	EXPECT_EQ(read_line(&r, line, sizeof(line)), -1);
}

} // namespace
