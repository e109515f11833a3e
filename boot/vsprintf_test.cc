/* The wrapper's formatter and printf: conversions, flags, cutting, console. */
#include "stdio.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <string>

#include "host_test_support.h"

namespace
{

std::string fmt(const char *f, ...) __attribute__((format(__printf__, 1, 2)));

std::string fmt(const char *f, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, f);
	int n = BLIBC(vsnprintf)(buf, sizeof(buf), f, ap);
	va_end(ap);
	// vsnprintf returns the number of characters stored, not the length the uncut text would have,
	// so it must agree with strlen.
	EXPECT_EQ((size_t)n, strlen(buf));
	return buf;
}

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat"
#pragma clang diagnostic ignored "-Wformat-invalid-specifier"
#pragma clang diagnostic ignored "-Wformat-extra-args"

TEST(Format, Conversions)
{
	EXPECT_EQ(fmt("%d %i %u", -42, 17, 4000000000u), "-42 17 4000000000");
	EXPECT_EQ(fmt("%x %X %o", 0xbeefu, 0xbeefu, 8u), "beef BEEF 10");
	EXPECT_EQ(fmt("%c%c", 'o', 'k'), "ok");
	EXPECT_EQ(fmt("%s|%.3s|%s", "abc", "abcdef", (char *)nullptr), "abc|abc|<NULL>");
	EXPECT_EQ(fmt("%%"), "%");
	// The argument is widened to 64 bits before it is negated, so 2147483648 is representable.
	EXPECT_EQ(fmt("%d", INT_MIN), "-2147483648");
	EXPECT_EQ(fmt("%u", 0u), "0");
}

TEST(Format, LengthQualifiers)
{
	EXPECT_EQ(fmt("%lld", -1LL), "-1");
	EXPECT_EQ(fmt("%llx", 0x123456789abcdefULL), "123456789abcdef");
	EXPECT_EQ(fmt("%Lu", 18446744073709551615ULL), "18446744073709551615");
	// The longest digit string there is: 64 one-bits in octal take 22 of the 24 characters in
	// number()'s tmp.
	EXPECT_EQ(fmt("%llo", 01777777777777777777777ULL), "1777777777777777777777");
	EXPECT_EQ(fmt("%lld", LLONG_MIN), "-9223372036854775808");
	EXPECT_EQ(fmt("%ld %lu %lx", -5L, 5UL, 0xffffffffUL), "-5 5 ffffffff");
	// The qualifier h keeps the low 16 bits, 0x8000, which is -32768 as a short and 32768
	// unsigned.
	EXPECT_EQ(fmt("%hd %hu", 0x18000, 0x18000), "-32768 32768");
	EXPECT_EQ(fmt("%Zu", (size_t)123), "123");
}

TEST(Format, FlagsWidthAndPrecision)
{
	EXPECT_EQ(fmt("[%5d][%-5d][%05d]", 42, 42, 42), "[   42][42   ][00042]");
	EXPECT_EQ(fmt("[%+d][% d][%+d]", 7, 7, -7), "[+7][ 7][-7]");
	// In the last case the width of 10 loses 2 for the prefix and 2 for the digits, and the 6
	// zeros go between "0x" and "ff".
	EXPECT_EQ(fmt("[%#x][%#X][%#o][%#010x]", 255u, 255u, 8u, 255u),
		  "[0xff][0XFF][010][0x000000ff]");
	// For %8.3d the sign takes one column and the precision three, which leaves four blanks; the
	// precision zeros follow the sign.
	EXPECT_EQ(fmt("[%.5d][%8.3d][%-8.3d]", 12, -7, 7), "[00012][    -007][007     ]");
	EXPECT_EQ(fmt("[%*d][%-*d][%.*d]", 4, 1, 4, 2, 3, 3), "[   1][2   ][003]");
	EXPECT_EQ(fmt("[%*d]", -4, 1), "[1   ]"); /* a negative width left-justifies */
	EXPECT_EQ(fmt("[%-05d]", 3), "[3    ]");  /* left-justification disables zeros */
	EXPECT_EQ(fmt("[%3c][%-3c]", 'a', 'b'), "[  a][b  ]");
	EXPECT_EQ(fmt("[%6s][%-6s]", "ab", "ab"), "[    ab][ab    ]");
	EXPECT_EQ(fmt("[%-+5d]", 3), "[+3   ]");
}

TEST(Format, Pointers)
{
	// Without a width, %p pads to two digits per pointer byte, so eight digits expect four-byte
	// pointers.
	EXPECT_EQ(fmt("%p", (void *)nullptr), "00000000");
	EXPECT_EQ(fmt("0x%p", (void *)0x800000), "0x00800000");
	EXPECT_EQ(fmt("%4p", (void *)0xab), "  ab"); /* a width replaces the zero padding */
}

TEST(Format, StoresTheCountWithN)
{
	int n = -1;
	long ln = -1;
	// %n itself produces no output, so both counters see the same position, 3.
	EXPECT_EQ(fmt("abc%n%ln|", &n, &ln), "abc|");
	EXPECT_EQ(n, 3);
	EXPECT_EQ(ln, 3);
}

TEST(Format, UnknownConversionsAndATrailingPercent)
{
	EXPECT_EQ(fmt("%y"), "%y");
	EXPECT_EQ(fmt("a%"), "a%");
	// A width or qualifier in front of a missing or unknown conversion is consumed and not echoed;
	// just the '%' and the unknown character come out.
	EXPECT_EQ(fmt("a%5"), "a%");
	EXPECT_EQ(fmt("%ly!"), "%y!");
}

#pragma clang diagnostic pop

int format_into(char *buf, size_t size, const char *f, ...)
    __attribute__((format(__printf__, 3, 4)));

int format_into(char *buf, size_t size, const char *f, ...)
{
	va_list ap;
	va_start(ap, f);
	int n = BLIBC(vsnprintf)(buf, size, f, ap);
	va_end(ap);
	return n;
}

TEST(Format, OverLongTextIsCutAtTheBuffer)
{
	char buf[12];
	memset(buf, '#', sizeof(buf));
	EXPECT_EQ(format_into(buf, 8, "%s", "0123456789"), 7);
	EXPECT_STREQ(buf, "0123456");
	// The position keeps counting past the cut, so the text after the 20 digits cannot land in the
	// buffer either.
	EXPECT_EQ(format_into(buf, 8, "%020d|%s", 5, "tail"), 7);
	EXPECT_STREQ(buf, "0000000");
	for (size_t i = 8; i < sizeof(buf); i++)
		EXPECT_EQ(buf[i], '#') << i; /* nothing past the given size */
	// With size 0 not even a terminator is written, so buf[0] still holds the '0' of the previous
	// call.
	EXPECT_EQ(format_into(buf, 0, "abc"), 0);
	EXPECT_EQ(buf[0], '0');
}

TEST(Printf, CutsAtTheBufferAndWritesTheConsole)
{
	boot_test_reset();
	std::string big(3000, 'q');
	int n = BLIBC(printf)("load: %s", big.c_str());
	EXPECT_EQ(n, (int)BOOT_SPRINT_BUF_SIZE - 1);
	EXPECT_EQ(boot_test_console, ("load: " + big).substr(0, BOOT_SPRINT_BUF_SIZE - 1));
}

TEST(Printf, WithoutAConsoleStillFormats)
{
	boot_test_reset();
	console_ops.write = nullptr;
	EXPECT_EQ(BLIBC(printf)("%d-%s", 12, "ab"), 5);
	EXPECT_TRUE(boot_test_console.empty());
}

TEST(Div64, MatchesNativeDivision)
{
	// The values straddle the 32-bit word boundary. 0x8000000000000000 by 0xffffffff leaves a
	// remainder of 0x80000000 from the high word; its first shift overflows 32 bits, so the result
	// is right only if the carry is honoured.
	const u64 values[] = {0,
			      1,
			      9,
			      10,
			      0xffffffffULL,
			      0x100000000ULL,
			      0x123456789abcdefULL,
			      ~0ULL,
			      0x8000000000000000ULL};
	const u32 bases[] = {1, 7, 8, 10, 16, 0x10001, 0xffffffffu};
	for (u64 v : values)
		for (u32 b : bases) {
			// div64_32 overwrites its argument with the quotient, so each base needs a fresh copy.
			u64 n = v;
			u32 r = div64_32(&n, b);
			EXPECT_EQ(n, v / b) << v << " / " << b;
			EXPECT_EQ(r, v % b) << v << " % " << b;
		}
}

} // namespace
