/*
 * Strict parsing: the whole text must be the number (one trailing newline
 * allowed), ranges per type, the value stored only on success; booleans;
 * the user-memory forms. The host's strtoull is the oracle on valid input.
 */
#include "test_errno.h"

#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include <norva/kstrtox.h>

namespace
{

TEST(Kstrtox, Unsigned64)
{
	struct {
		const char *s;
		unsigned base;
		int ret;
		u64 value;
	} cases[] = {
	    {"0", 0, 0, 0},
	    {"0x", 0, -EINVAL, 0}, /* base 8 from the 0, then the x is trailing garbage */
	    {"0x1f\n", 0, 0, 31},
	    {"0X1F", 16, 0, 31},
	    {"1f", 16, 0, 31},
	    {"017", 0, 0, 15},
	    {"019", 0, -EINVAL, 0},
	    {"+5", 10, 0, 5},
	    {"-5", 10, -EINVAL, 0},
	    {"", 10, -EINVAL, 0},
	    {"\n", 10, -EINVAL, 0},
	    {"5\n\n", 10, -EINVAL, 0},
	    {" 5", 10, -EINVAL, 0},
	    {"18446744073709551615", 10, 0, ~0ull},
	    {"18446744073709551616", 10, -ERANGE, 0},
	    {"99999999999999999999999", 10, -ERANGE, 0},
	    {"ffffffffffffffff", 16, 0, ~0ull},
	    {"10000000000000000", 16, -ERANGE, 0},
	    {"1777777777777777777777", 8, 0, ~0ull},
	    {"101", 2, 0, 5},
	};
	for (auto &c : cases) {
		u64 v = 0xabcdef;
		EXPECT_EQ(kstrtoull(c.s, c.base, &v), c.ret) << c.s;
		EXPECT_EQ(v, c.ret ? 0xabcdefull : c.value) << c.s;
	}
}

TEST(Kstrtox, AgainstHostStrtoullOnRandomNumbers)
{
	std::mt19937_64 rng(5);
	for (int i = 0; i < 2000; i++) {
		u64 x = rng() >> (rng() % 64);
		for (unsigned base : {8u, 10u, 16u}) {
			char text[32];
			snprintf(text, sizeof(text),
				 base == 8    ? "%llo"
				 : base == 10 ? "%llu"
					      : "%llx",
				 (unsigned long long)x);
			u64 v;
			ASSERT_EQ(kstrtoull(text, base, &v), 0) << text;
			ASSERT_EQ(v, strtoull(text, nullptr, int(base))) << text;
		}
	}
}

TEST(Kstrtox, SignedAndNarrowRanges)
{
	s64 s;
	EXPECT_EQ(kstrtoll("-9223372036854775808", 10, &s), 0);
	EXPECT_EQ(s, INT64_MIN);
	EXPECT_EQ(kstrtoll("9223372036854775808", 10, &s), -ERANGE);
	EXPECT_EQ(kstrtoll("-9223372036854775809", 10, &s), -ERANGE);
	EXPECT_EQ(kstrtoll("-0", 10, &s), 0);
	EXPECT_EQ(s, 0);
	EXPECT_EQ(kstrtoll("--1", 10, &s), -EINVAL);

	u8 u8v = 7;
	EXPECT_EQ(kstrtou8("256", 10, &u8v), -ERANGE);
	EXPECT_EQ(u8v, 7);
	EXPECT_EQ(kstrtou8("0xff", 0, &u8v), 0);
	EXPECT_EQ(u8v, 255);
	u16 u16v;
	EXPECT_EQ(kstrtou16("65536", 10, &u16v), -ERANGE);
	EXPECT_EQ(kstrtou16("65535", 10, &u16v), 0);
	s16 s16v;
	EXPECT_EQ(kstrtos16("-32768", 10, &s16v), 0);
	EXPECT_EQ(s16v, -32768);
	EXPECT_EQ(kstrtos16("32768", 10, &s16v), -ERANGE);
	int iv;
	EXPECT_EQ(kstrtoint("+5", 10, &iv), 0);
	EXPECT_EQ(iv, 5);
	EXPECT_EQ(kstrtoint("-2147483648", 10, &iv), 0);
	EXPECT_EQ(kstrtoint("2147483648", 10, &iv), -ERANGE);
	unsigned uv;
	EXPECT_EQ(kstrtouint("4294967296", 10, &uv), -ERANGE);
	EXPECT_EQ(kstrtouint("-1", 10, &uv), -EINVAL);
	unsigned long ul;
	EXPECT_EQ(kstrtoul("4294967295", 10, &ul), 0);
	EXPECT_EQ(ul, 4294967295ul);
	long l;
	EXPECT_EQ(kstrtol("-2147483649", 10, &l), -ERANGE);
}

TEST(Kstrtox, Booleans)
{
	struct {
		const char *s;
		int ret;
		bool value;
	} cases[] = {
	    {"enable", 0, true}, {"Yes", 0, true},      {"1", 0, true},    {"t", 0, true},
	    {"on", 0, true},     {"ON", 0, true},       {"off", 0, false}, {"oF", 0, false},
	    {"n", 0, false},     {"Disable", 0, false}, {"0", 0, false},   {"o", -EINVAL, 0},
	    {"x", -EINVAL, 0},   {"", -EINVAL, 0},      {"2", -EINVAL, 0},
	};
	for (auto &c : cases) {
		bool b = !c.value;
		EXPECT_EQ(kstrtobool(c.s, &b), c.ret) << c.s;
		if (!c.ret)
			EXPECT_EQ(b, c.value) << c.s;
	}
	bool b;
	EXPECT_EQ(kstrtobool(nullptr, &b), -EINVAL);
}

TEST(Kstrtox, FromUser)
{
	const char text[] = "12345\n";
	unsigned long v;
	EXPECT_EQ(kstrtoul_from_user(text, sizeof(text) - 1, 10, &v), 0);
	EXPECT_EQ(v, 12345u);
	/* Only the first bytes are taken: count stops the text. */
	EXPECT_EQ(kstrtoul_from_user(text, 3, 10, &v), 0);
	EXPECT_EQ(v, 123u);
	/* At most 34 bytes: a longer text is cut, here into a number that is still valid. */
	std::string longtext(40, '0');
	longtext += "1";
	EXPECT_EQ(kstrtoul_from_user(longtext.c_str(), longtext.size(), 10, &v), 0);
	EXPECT_EQ(v, 0u);
	u64 u;
	EXPECT_EQ(kstrtoull_from_user("18446744073709551615", 20, 10, &u), 0);
	EXPECT_EQ(u, ~0ull);
	unsigned ui;
	EXPECT_EQ(kstrtouint_from_user(reinterpret_cast<const char *>(8), 4, 10, &ui), -EFAULT);
	bool b;
	EXPECT_EQ(kstrtobool_from_user("yes please", 10, &b), 0);
	EXPECT_TRUE(b);
}

} // namespace
