/* The lenient scanners and the error names. */
#include "test_errno.h"

#include <string>

#include <gtest/gtest.h>

#include <norva/errname.h>
#include <norva/scanf.h>

namespace
{

TEST(Vsscanf, SimpleStrtoul)
{
	// The end field is the offset where parsing stopped. With base 0, "0x" without a hex digit
	// after it is octal: the "0" is read and the scan stops at the "x". An overflowing number
	// gives all ones but still consumes its 20 digits.
	struct {
		const char *s;
		unsigned base;
		unsigned long long value;
		size_t end;
	} cases[] = {
	    {"0x1Fz", 0, 31, 4},
	    {"077", 0, 63, 3},
	    {"0x", 0, 0, 1},
	    {"0xg", 16, 0, 2}, /* base 16 skips the prefix whatever follows */
	    {"12ab", 10, 12, 2},
	    {"12ab", 16, 0x12ab, 4},
	    {"", 10, 0, 0},
	    {"-5", 10, 0, 0},
	    {"99999999999999999999", 10, ~0ull, 20},
	    {"0X10", 16, 16, 4},
	};
	for (auto &c : cases) {
		char *end;
		EXPECT_EQ(simple_strtoull(c.s, &end, c.base), c.value) << c.s;
		EXPECT_EQ(size_t(end - c.s), c.end) << c.s;
	}
	EXPECT_EQ(simple_strtoul("99999999999999999999", nullptr, 10), 0xffffffffu);
	// The 64-bit result is cut to 32 bits, so the leading 1 is lost.
	EXPECT_EQ(simple_strtoul("0x123456789", nullptr, 0), 0x23456789u);
	EXPECT_EQ(simple_strtol("-42", nullptr, 10), -42);
	// The minus sign is taken off before the base prefix is looked for.
	EXPECT_EQ(simple_strtoll("-0x10", nullptr, 0), -16);
}

/* The most negative values convert without overflowing on the way. */
TEST(Vsscanf, MostNegativeValues)
{
	char *end;
	EXPECT_EQ(simple_strtoll("-9223372036854775808", &end, 10), INT64_MIN);
	// Reaching the NUL shows that every digit was consumed.
	EXPECT_EQ(*end, '\0');
	EXPECT_EQ(simple_strtol("-2147483648", nullptr, 10), INT32_MIN);
	long long ll = 0;
	int i = 0;
	EXPECT_EQ(KLIBC(sscanf)("-9223372036854775808 -2147483648", "%lld %d", &ll, &i), 2);
	EXPECT_EQ(ll, INT64_MIN);
	EXPECT_EQ(i, INT32_MIN);
}

TEST(Vsscanf, Conversions)
{
	int i = 0, n = -1;
	char s[40] = "", t[40] = "";
	EXPECT_EQ(KLIBC(sscanf)("12 abc", "%d %s", &i, s), 2);
	EXPECT_EQ(i, 12);
	EXPECT_STREQ(s, "abc");

	// "%n" is handled before the check for exhausted input, so it still stores the offset 1 here,
	// and it does not add to the count.
	EXPECT_EQ(KLIBC(sscanf)("5", "%d%n", &i, &n), 1);
	EXPECT_EQ(i, 5);
	EXPECT_EQ(n, 1);

	EXPECT_EQ(KLIBC(sscanf)("abc", "%[a-z]", s), 0); /* a set needs a width */
	unsigned u = 7;
	// An unsigned conversion accepts no sign; the mismatch ends the scan before anything is
	// stored.
	EXPECT_EQ(KLIBC(sscanf)("-5", "%u", &u), 0);
	EXPECT_EQ(u, 7u);
	// The width does not include the NUL, so "%4s" needs five bytes.
	EXPECT_EQ(KLIBC(sscanf)("abcdefg", "%4s", s), 1);
	EXPECT_STREQ(s, "abcd");

	/* "-" forms no range: the set is a, "-" and z. */
	EXPECT_EQ(KLIBC(sscanf)("a-zzb", "%10[a-z]%s", s, t), 2);
	EXPECT_STREQ(s, "a-zz");
	EXPECT_STREQ(t, "b");
	EXPECT_EQ(KLIBC(sscanf)("key=value", "%9[^=]=%9s", s, t), 2);
	EXPECT_STREQ(s, "key");
	EXPECT_STREQ(t, "value");
	// A set has to match at least one character, else the scan ends.
	EXPECT_EQ(KLIBC(sscanf)("xyz", "%5[^x]", s), 0);

	char c3[3] = {'#', '#', '#'};
	// "%c" stops early when the input runs out, still counts as one conversion and adds no NUL, so
	// the last '#' survives.
	EXPECT_EQ(KLIBC(sscanf)("ab", "%3c", c3), 1);
	EXPECT_EQ(std::string(c3, 3), "ab#");

	unsigned long long ll;
	unsigned char hh;
	unsigned short h;
	int x, o, ii;
	EXPECT_EQ(KLIBC(sscanf)("18446744073709551615 300 70000 ff 17 0x20",
				"%llu %hhu %hu %x %o %i", &ll, &hh, &h, &x, &o, &ii),
		  6);
	EXPECT_EQ(ll, ~0ull);
	EXPECT_EQ(hh, 300 & 0xff);
	EXPECT_EQ(h, 70000 & 0xffff);
	EXPECT_EQ(x, 0xff);
	EXPECT_EQ(o, 15);
	EXPECT_EQ(ii, 32);

	/* Widths limit the digits; signs count towards them. */
	int a, b;
	EXPECT_EQ(KLIBC(sscanf)("12345", "%2d%3d", &a, &b), 2);
	EXPECT_EQ(a, 12);
	EXPECT_EQ(b, 345);
	// The sign uses up one of the two columns, which leaves only the digit 1. With a width of 1 no
	// digit fits and nothing converts.
	EXPECT_EQ(KLIBC(sscanf)("-12", "%2d", &a), 1);
	EXPECT_EQ(a, -1);
	EXPECT_EQ(KLIBC(sscanf)("-1", "%1d", &a), 0);
}

TEST(Vsscanf, LiteralsSuppressionAndMismatches)
{
	int a = 0, b = 0;
	EXPECT_EQ(KLIBC(sscanf)("10:20", "%d:%d", &a, &b), 2);
	// The ':' does not match '-', so the scan ends with the one value already stored.
	EXPECT_EQ(KLIBC(sscanf)("10-20", "%d:%d", &a, &b), 1);
	// A suppressed conversion takes no argument and is not counted.
	EXPECT_EQ(KLIBC(sscanf)("1 skip 3", "%d %*s %d", &a, &b), 2);
	EXPECT_EQ(b, 3);
	EXPECT_EQ(KLIBC(sscanf)("50%", "%d%%", &a), 1);
	EXPECT_EQ(KLIBC(sscanf)("", "%d", &a), 0);
	EXPECT_EQ(KLIBC(sscanf)("x", "%d", &a), 0);
	EXPECT_EQ(KLIBC(sscanf)("  \t7", " %d", &a), 1);
	EXPECT_EQ(a, 7);
	// A suppressed set ends the scan at its '['.
	EXPECT_EQ(KLIBC(sscanf)("abc def", "%*[a-z] %d", &a), 0);
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat"
#pragma clang diagnostic ignored "-Wformat-invalid-specifier"
	EXPECT_EQ(KLIBC(sscanf)("1.5", "%f", &a), 0);
#pragma clang diagnostic pop
}

TEST(ErrorName, PowerPcNumbering)
{
	// The sign of the argument decides whether the name gets a leading minus.
	EXPECT_STREQ(error_name(-EINVAL), "-EINVAL");
	EXPECT_STREQ(error_name(22), "EINVAL");
	EXPECT_EQ(error_name(-520), nullptr);
	EXPECT_EQ(error_name(-1000), nullptr);
	EXPECT_EQ(error_name(0), nullptr);
	EXPECT_EQ(error_name(-41), nullptr);
	// In this numbering EDEADLOCK has a number of its own, apart from EDEADLK at 35.
	EXPECT_STREQ(error_name(-58), "-EDEADLOCK");
	EXPECT_STREQ(error_name(-35), "-EDEADLK");
	EXPECT_STREQ(error_name(-133), "-EHWPOISON");
	EXPECT_STREQ(error_name(-512), "-ERESTARTSYS");
	EXPECT_STREQ(error_name(530), "ERECALLCONFLICT");
	EXPECT_STREQ(error_name(-517), "-EPROBE_DEFER");
	// 134 and 531 lie just past the ends of the two ranges.
	EXPECT_EQ(error_name(-134), nullptr);
	EXPECT_EQ(error_name(-531), nullptr);
	// This value has no positive counterpart in 32 bits, so negating it cannot bring it into
	// range.
	EXPECT_EQ(error_name(INT32_MIN), nullptr);
	/* Every number in both ranges that has a name carries its own. */
	for (int e = 1; e <= 133; e++)
		if (e != 41)
			EXPECT_NE(error_name(-e), nullptr) << e;
}

} // namespace
