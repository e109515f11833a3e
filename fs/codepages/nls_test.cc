/*
 * Character sets: the UTF conversions at their edges (over-long forms,
 * truncation, surrogates, room for one unit), the code-page tables'
 * coding and case maps, and the registry's lookups, module requests and
 * refusal of names that are no table names.
 */
#include "../../lib/test_errno.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norva/module_loader.h>
#include <norva/nls.h>

#include "nls_internal.h"

namespace
{

struct Tables : ::testing::Test {
	static void SetUpTestSuite()
	{
		static bool done;
		/* No loader program: a module request returns at once. */
		modprobe_path[0] = '\0';
		if (!done) {
			ASSERT_EQ(nls_cp437_start(), 0);
			ASSERT_EQ(nls_latin1_start(), 0);
			done = true;
		}
	}
};

TEST(Utf8, DecodeEdges)
{
	struct {
		std::vector<u8> in;
		int len;
		int ret;
		u32 cp;
	} cases[] = {
	    {{0x41}, 1, 1, 0x41},
	    {{0x41}, 0, 1, 0x41},          /* a length of 0 is taken as 1 */
	    {{0xC0, 0x80}, 2, -EILSEQ, 0}, /* an over-long NUL */
	    {{0xC3, 0xA9}, 2, 2, 0xE9},
	    {{0xE2, 0x82}, 2, -EOVERFLOW, 0}, /* truncated */
	    {{0xE2, 0x82, 0xAC}, 3, 3, 0x20AC},
	    {{0xED, 0xA0, 0x80}, 3, -EILSEQ, 0}, /* a surrogate */
	    {{0xF0, 0x9F, 0x98, 0x80}, 4, 4, 0x1F600},
	    {{0xF4, 0x90, 0x80, 0x80}, 4, -EILSEQ, 0}, /* above U+10FFFF */
	    {{0x80}, 1, -EOVERFLOW, 0},                /* a continuation byte leads */
	    {{0xE2, 0x41, 0xAC}, 3, -EILSEQ, 0},       /* no continuation byte */
	    {{0xFF, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, 8, -EILSEQ, 0},
	};
	for (auto &c : cases) {
		u32 cp = 0;
		EXPECT_EQ(utf8_to_utf32(c.in.data(), c.len, &cp), c.ret)
		    << std::hex << int(c.in[0]);
		if (c.ret > 0)
			EXPECT_EQ(cp, c.cp);
	}
}

TEST(Utf8, EncodeNeedsRoom)
{
	u8 out[4] = {};
	EXPECT_EQ(utf32_to_utf8(0x20AC, out, 2), -EOVERFLOW);
	ASSERT_EQ(utf32_to_utf8(0x20AC, out, 3), 3);
	EXPECT_EQ(out[0], 0xE2);
	EXPECT_EQ(out[1], 0x82);
	EXPECT_EQ(out[2], 0xAC);
	EXPECT_EQ(utf32_to_utf8(0xD800, out, 4), -EILSEQ);
	EXPECT_EQ(utf32_to_utf8(0x110000, out, 4), -EILSEQ);
	EXPECT_EQ(utf32_to_utf8(0x41, nullptr, 4), 0);
	ASSERT_EQ(utf32_to_utf8(0x10FFFF, out, 4), 4);
	EXPECT_EQ(out[0], 0xF4);
}

TEST(Utf16, FromUtf8)
{
	const u8 smile[] = {0xF0, 0x9F, 0x98, 0x80};
	u16 out[4] = {};
	ASSERT_EQ(utf8s_to_utf16s(smile, 4, UTF16_HOST_ORDER, out, 4), 2);
	EXPECT_EQ(out[0], 0xD83D);
	EXPECT_EQ(out[1], 0xDE00);
	out[0] = 0;
	EXPECT_EQ(utf8s_to_utf16s(smile, 4, UTF16_HOST_ORDER, out, 1), 0) << "room for one unit";
	EXPECT_EQ(out[0], 0);
	/* Little-endian order, a NUL ends the text, and bad UTF-8 is -EINVAL. */
	const u8 text[] = {'a', 0xC3, 0xA9, 0, 'b'};
	u8 le[8] = {};
	ASSERT_EQ(utf8s_to_utf16s(text, 5, UTF16_LITTLE_ENDIAN, reinterpret_cast<u16 *>(le), 4), 2);
	EXPECT_EQ(le[0], 'a');
	EXPECT_EQ(le[2], 0xE9);
	EXPECT_EQ(le[3], 0);
	const u8 bad[] = {'a', 0xC0, 0x80};
	EXPECT_EQ(utf8s_to_utf16s(bad, 3, UTF16_HOST_ORDER, out, 4), -EINVAL);
}

TEST(Utf16, ToUtf8SkipsUnpairedSurrogates)
{
	struct {
		std::vector<u16> in;
		std::string out;
	} cases[] = {
	    {{0xD83D, 0x0041}, "A"},                /* a lone high surrogate */
	    {{0xDE00, 0x0042}, "B"},                /* a lone low surrogate */
	    {{0x0043, 0xD83D}, "C"},                /* a high surrogate at the end stops */
	    {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"}, /* a pair */
	    {{0x00E9, 0x0000, 0x0041}, "\xC3\xA9"}, /* 0 ends */
	};
	for (auto &c : cases) {
		u8 out[16] = {};
		int n = utf16s_to_utf8s(c.in.data(), int(c.in.size()), UTF16_HOST_ORDER, out, 16);
		EXPECT_EQ(std::string(reinterpret_cast<char *>(out), size_t(n > 0 ? n : 0)), c.out);
	}
	/* Without room for a whole character the conversion stops. */
	const u16 euro[] = {0x41, 0x20AC};
	u8 out[4] = {};
	EXPECT_EQ(utf16s_to_utf8s(euro, 2, UTF16_HOST_ORDER, out, 3), 1);
}

TEST_F(Tables, Cp437CodingAndCase)
{
	codepage_table *t = load_nls("cp437");
	ASSERT_NE(t, nullptr);
	u8 b = 0;
	EXPECT_EQ(t->from_unicode(0x00E9, &b, 1), 1);
	EXPECT_EQ(b, 0x82);
	EXPECT_EQ(t->from_unicode(0x00C0, &b, 1), -EINVAL);
	EXPECT_EQ(t->from_unicode(0x41, &b, 0), -ENAMETOOLONG);
	EXPECT_EQ(t->from_unicode(0x2500, &b, 1), 1);
	EXPECT_EQ(b, 0xC4);
	u16 unit = 0;
	const u8 in[] = {0x9E, 0x00};
	EXPECT_EQ(t->to_unicode(in, 1, &unit), 1);
	EXPECT_EQ(unit, 0x20A7);
	EXPECT_EQ(t->to_unicode(in + 1, 1, &unit), -EINVAL) << "byte 0 has no character";
	/* Every byte above 0x7F decodes and encodes back to itself. */
	for (unsigned c = 0x80; c < 0x100; c++) {
		u8 byte = u8(c), again = 0;
		ASSERT_EQ(t->to_unicode(&byte, 1, &unit), 1);
		ASSERT_EQ(t->from_unicode(unit, &again, 1), 1);
		EXPECT_EQ(again, byte);
	}
	EXPECT_EQ(codepage_tolower(t, 0x90), 0x82);
	EXPECT_EQ(codepage_toupper(t, 0x82), 0x90);
	EXPECT_EQ(codepage_tolower(t, 0xE9), 0xE9) << "no different form";
	EXPECT_EQ(t->lower_map[0xE9], 0);
	EXPECT_EQ(t->upper_map[0x83], 0);
	EXPECT_EQ(codepage_toupper(t, 'q'), 'Q');
	const u8 a[] = {0x90, 'X'}, c[] = {0x82, 'x'};
	EXPECT_TRUE(codepage_strnicmp_equal(t, a, c, 2));
	unload_nls(t);
}

TEST_F(Tables, Latin1CaseMaps)
{
	codepage_table *t = load_nls("iso8859-1");
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(codepage_tolower(t, 0xC9), 0xE9);
	EXPECT_EQ(codepage_toupper(t, 0xE9), 0xC9);
	EXPECT_EQ(codepage_tolower(t, 0xD7), 0xD7) << "the multiplication sign";
	EXPECT_EQ(t->upper_map[0xB5], 0);
	EXPECT_EQ(t->upper_map[0xFF], 0);
	const u8 a[] = {0xC9}, b[] = {0xE9};
	EXPECT_TRUE(codepage_strnicmp_equal(t, a, b, 1));
	u8 out = 0;
	EXPECT_EQ(t->from_unicode(0x100, &out, 1), -EINVAL);
	EXPECT_EQ(load_nls_default(), t);
	unload_nls(t);
	unload_nls(t);
}

TEST_F(Tables, RegistryOrderAndRegistration)
{
	/* The default table is still there under its name, and registering twice is refused. */
	codepage_table *d = load_nls("default");
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(codepage_tolower(d, 0xC9), 0xC9) << "ASCII case maps only";
	EXPECT_EQ(codepage_register(d, nullptr), -EBUSY);
	static codepage_table extra = *d;
	extra.charset = "norva-test";
	extra.alias = "ntest";
	extra.next = nullptr;
	ASSERT_EQ(codepage_register(&extra, nullptr), 0);
	EXPECT_EQ(load_nls("ntest"), &extra);
	EXPECT_EQ(codepage_register(&extra, nullptr), -EBUSY);
	codepage_unregister(&extra);
	EXPECT_EQ(load_nls("norva-test"), nullptr);
}

TEST_F(Tables, NamesThatAreNoTableNamesAreNotRequested)
{
	/* A missing table is asked for as a module; a name with "/" or ".." is not. */
	EXPECT_EQ(load_nls("cp850"), nullptr);
	for (const char *name : {"../x", "a/b", "..", "", "cp 437", "x.y"})
		EXPECT_EQ(load_nls(name), nullptr) << name;
}

} // namespace
