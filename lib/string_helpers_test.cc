/* String helpers: trimming, settings-file comparisons, sizes, escaping and unescaping. */
#include "test_errno.h"

#include <string>

#include <gtest/gtest.h>

#include <asm/host_slab.h>
#include <norva/gfp.h>
#include <norva/slab.h>
#include <norva/string_helpers.h>

namespace
{

std::string escape(const std::string &in, unsigned flags, const char *only = nullptr)
{
	int n = string_escape_mem(in.data(), in.size(), nullptr, 0, flags, only);
	std::string out(size_t(n), '?');
	EXPECT_EQ(string_escape_mem(in.data(), in.size(), out.data(), out.size(), flags, only), n);
	return out;
}

std::string unescape(const char *in, unsigned flags, size_t size = 64)
{
	char buf[64];
	int n = string_unescape(in, buf, size, flags);
	EXPECT_EQ(size_t(n), strlen(buf));
	return buf;
}

TEST(StringHelpers, SpacesAndComparisons)
{
	char t[] = "  \tabc def \n ";
	EXPECT_STREQ(strim(t), "abc def");
	char e[] = "";
	EXPECT_EQ(strim(e), e);
	char sp[] = "   ";
	EXPECT_STREQ(strim(sp), "");
	EXPECT_STREQ(skip_spaces("\n\t x"), "x");

	EXPECT_TRUE(sysfs_streq("on\n", "on"));
	EXPECT_TRUE(sysfs_streq("on", "on\n"));
	EXPECT_TRUE(sysfs_streq("on", "on"));
	EXPECT_FALSE(sysfs_streq("on\n\n", "on"));
	EXPECT_FALSE(sysfs_streq("on", "off"));
	EXPECT_FALSE(sysfs_streq("o", "on"));

	const char *modes[] = {"auto", "never", nullptr, "always"};
	EXPECT_EQ(__sysfs_match_string(modes, 4, "never\n"), 1);
	EXPECT_EQ(__sysfs_match_string(modes, 4, "always"), -EINVAL); /* stops at the null entry */
	EXPECT_EQ(__sysfs_match_string(modes, 1, "never"), -EINVAL);
	EXPECT_EQ(string_array_index(modes, 4, "never\n"), -EINVAL);
	EXPECT_EQ(string_array_index(modes, 4, "auto"), 0);
}

TEST(StringHelpers, ReplaceAndCopy)
{
	char s[] = "a/b/c";
	EXPECT_STREQ(strreplace(s, '/', '!'), "a!b!c");
	char *d = kstrdup_replacing("x.y.z", '.', '_', GFP_KERNEL);
	EXPECT_STREQ(d, "x_y_z");
	kfree(d);

	char buf[8];
	memcpy_and_pad(buf, sizeof(buf), "abc", 3, '#');
	EXPECT_EQ(std::string(buf, 8), "abc#####");
	memcpy_and_pad(buf, 4, "abcdefgh", 8, '#');
	EXPECT_EQ(std::string(buf, 4), "abcd");

	size_t before = host_kmalloc_in_use();
	char *esc = kstrdup_escaped("a\tb\"c\\\x1b", GFP_KERNEL);
	EXPECT_STREQ(esc, "a\\x09b\\x22c\\x5c\\x1b");
	kfree(esc);
	EXPECT_EQ(kstrdup_escaped(nullptr, GFP_KERNEL), nullptr);
	host_slab_fail_after(0, 1);
	EXPECT_EQ(kstrdup_escaped("abc", GFP_KERNEL), nullptr);
	host_slab_fail_after(0, 0);
	EXPECT_EQ(host_kmalloc_in_use(), before);
}

TEST(StringHelpers, FormatSize)
{
	struct {
		u64 size, blk;
		unsigned units;
		const char *text;
	} cases[] = {
	    {1000, 1, STRING_UNITS_10, "1.00 kB"},
	    {1023, 1, STRING_UNITS_2, "1023 B"},
	    {1536, 1, STRING_UNITS_2, "1.50 KiB"},
	    {5, 1, STRING_UNITS_10, "5.00 B"},
	    {0, 512, STRING_UNITS_10, "0 B"},
	    {7, 0, STRING_UNITS_10, "0 B"},
	    {12345, 1, STRING_UNITS_10, "12.3 kB"},
	    {999999, 1, STRING_UNITS_10, "1000 kB"}, /* rounding carries, the unit stays */
	    {2048, 512, STRING_UNITS_2, "1.00 MiB"},
	    {1000, 1, STRING_UNITS_10 | STRING_UNITS_NO_SPACE, "1.00kB"},
	    {1000, 1, STRING_UNITS_10 | STRING_UNITS_NO_BYTES, "1.00 k"},
	    {1ull << 40, 1ull << 40, STRING_UNITS_2, "1.00 YiB"},
	    {1ull << 62, 1ull << 40, STRING_UNITS_2, "4.00 UNKB"},
	};
	for (auto &c : cases) {
		char buf[32];
		string_format_size(c.size, c.blk, c.units, buf, sizeof(buf));
		EXPECT_STREQ(buf, c.text) << c.size << " " << c.blk;
	}
}

TEST(StringHelpers, Escape)
{
	EXPECT_EQ(escape("\t", ESCAPE_SPACE | ESCAPE_HEX), "\\t");
	EXPECT_EQ(escape("\t", ESCAPE_HEX), "\\x09");
	EXPECT_EQ(escape("a\\\"\a\x1b", ESCAPE_SPECIAL), "a\\\\\\\"\\a\\e");
	EXPECT_EQ(escape(std::string("\0z", 2), ESCAPE_NULL), "\\0z");
	EXPECT_EQ(escape("\xff\n", ESCAPE_OCTAL), "\\377\\012");
	EXPECT_EQ(escape("ab\n", ESCAPE_ANY_NP), "ab\\n");
	EXPECT_EQ(escape("a\t\xe9", ESCAPE_HEX | ESCAPE_NA), "a\t\\xe9");
	EXPECT_EQ(escape("a\t\xe9", ESCAPE_HEX | ESCAPE_NAP), "a\\x09\\xe9");
	EXPECT_EQ(escape("a\t\xe9", ESCAPE_HEX), "\\x61\\x09\\xe9");
	/* Only the given set is escaped; with append it is escaped in addition. */
	EXPECT_EQ(escape("a\tb ", ESCAPE_HEX, " "), "a\tb\\x20");
	EXPECT_EQ(escape("a\tb ", ESCAPE_HEX | ESCAPE_NP | ESCAPE_APPEND, " "), "a\\x09b\\x20");
	/* Output past the size is counted, not written. */
	char small[3] = {'#', '#', '#'};
	EXPECT_EQ(string_escape_mem("\t\t", 2, small, 2, ESCAPE_SPACE, nullptr), 4);
	EXPECT_EQ(std::string(small, 3), "\\t#");
}

TEST(StringHelpers, Unescape)
{
	EXPECT_EQ(unescape("\\101", UNESCAPE_OCTAL), "A");
	EXPECT_EQ(unescape("\\777", UNESCAPE_OCTAL), "?7");
	EXPECT_EQ(unescape("\\x41\\x4g\\xz", UNESCAPE_HEX), "A\x04g\\xz");
	EXPECT_EQ(unescape("a\\tb\\n", UNESCAPE_SPACE), "a\tb\n");
	EXPECT_EQ(unescape("\\\"\\\\\\a\\e", UNESCAPE_SPECIAL), "\"\\\a\x1b");
	EXPECT_EQ(unescape("\\t\\101", UNESCAPE_OCTAL), "\\tA");
	EXPECT_EQ(unescape("end\\", UNESCAPE_ANY), "end\\");
	EXPECT_EQ(unescape("abcdef", UNESCAPE_ANY, 4), "abc");
	EXPECT_EQ(unescape("abcdef", UNESCAPE_ANY, 0), "abcdef");
}

} // namespace
