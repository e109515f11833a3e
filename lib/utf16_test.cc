/* UTF-16 to UTF-8: byte orders, surrogates, the stops at 0 and at the size. */
#include <string>

#include <gtest/gtest.h>

#include <norva/utf16.h>

namespace
{

std::string convert(std::initializer_list<u16> units, int size, utf16_endian e = UTF16_HOST_ENDIAN)
{
	u8 out[32] = {};
	int n = utf16s_to_utf8s(units.begin(), int(units.size()), e, out, size);
	return std::string(reinterpret_cast<char *>(out), size_t(n));
}

TEST(Utf16, CharactersOfEveryLength)
{
	EXPECT_EQ(convert({'N', 0xe9, 0x20ac, 0xd83d, 0xde00}, 32),
		  "N\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
}

TEST(Utf16, StopsAtZeroUnitAndAtWholeCharacters)
{
	EXPECT_EQ(convert({'a', 0, 'b'}, 32), "a");
	/* The euro sign needs 3 bytes: with 3 left of 4 after "a" it fits; with 2 it does not. */
	EXPECT_EQ(convert({'a', 0x20ac, 'c'}, 4), "a\xe2\x82\xac");
	EXPECT_EQ(convert({'a', 0x20ac, 'c'}, 3), "a");
	EXPECT_EQ(convert({'a'}, 0), "");
}

TEST(Utf16, LoneSurrogatesAreDropped)
{
	EXPECT_EQ(convert({'x', 0xdc00, 'y', 0xd800}, 32), "xy");
	EXPECT_EQ(convert({0xd800, 'z'}, 32), "z");
}

TEST(Utf16, LittleAndBigEndianUnits)
{
	/* The bytes 41 00 in memory: 'A' little-endian, U+4100 big-endian. */
	u8 raw[2] = {0x41, 0x00};
	u16 unit;
	__builtin_memcpy(&unit, raw, 2);
	EXPECT_EQ(convert({unit}, 8, UTF16_LITTLE_ENDIAN), "A");
	EXPECT_EQ(convert({unit}, 8, UTF16_BIG_ENDIAN), "\xe4\x84\x80");
}

} // namespace
