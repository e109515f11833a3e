/*
 * Formatted output: the host's snprintf is the oracle on the subset where
 * the kernel's language is C's; the kernel's own rules (alternate forms,
 * NULL and bad strings, the 32-bit length qualifiers, conversions that stop
 * the output, clamped widths, oversized sizes) are checked case by case.
 */
#include "test_errno.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include <norva/sprintf.h>

#include "printk_capture.h"

namespace
{

/* Unchecked by the compiler: the tests also use the kernel's own forms. */
std::string kfmt(const char *fmt, ...)
{
	char buf[512];
	va_list args;
	va_start(args, fmt);
	int n = KLIBC(vsnprintf)(buf, sizeof(buf), fmt, args);
	va_end(args);
	// The return value is the length the whole output needs, so this check fails both when the
	// text was cut at 512 bytes and when a NUL was written early. It is not fatal: the caller
	// still gets the text to compare.
	EXPECT_EQ(size_t(n), strlen(buf)) << fmt;
	return buf;
}

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
/* Both implementations on one format and one argument. */
template <typename T>
void expect_like_host(const std::string &fmt, T arg)
{
	char want[256], got[256];
	int wn = snprintf(want, sizeof(want), fmt.c_str(), arg);
	int gn = KLIBC(snprintf)(got, sizeof(got), fmt.c_str(), arg);
	// ASSERT leaves only this helper, so the loops of the calling test go on with the next
	// combination.
	ASSERT_EQ(gn, wn) << fmt;
	ASSERT_STREQ(got, want) << fmt;
}
#pragma clang diagnostic pop

/* Flags and widths where C and the kernel agree: no "#" (alternate forms differ) and no "0" with a
 * precision. */
TEST(Vsprintf, IntegersLikeHostSnprintf)
{
	const char *flags[] = {"", "-", "+", " ", "0", "-+", "+0", " 0", "- "};
	const char *widths[] = {"", "1", "5", "12", "25"};
	const char *precisions[] = {"", ".1", ".3", ".12"};
	std::mt19937 rng(11);
	std::vector<long long> values = {0,         1,    -1,      7,       -7,       99,
					 100,       -100, INT_MAX, INT_MIN, UINT_MAX, LLONG_MAX,
					 LLONG_MIN, 255,  256,     65535,   -129};
	// The arithmetic right shift by 0 to 59 bits keeps the sign and spreads the values over many
	// digit counts, which plain 64-bit random numbers would hardly do.
	for (int i = 0; i < 40; i++)
		values.push_back((long long)(((unsigned long long)rng() << 32) | rng()) >>
				 (rng() % 60));

	for (const char *f : flags)
		for (const char *w : widths)
			for (const char *p : precisions) {
				// C ignores "0" once a precision is given, but the kernel still pads with zeros:
				// "%05.3d" of 7 is "  007" in C and "00007" here.
				if (*p && strchr(f, '0'))
					continue;
				for (long long v : values) {
					if (v == 0 && !strcmp(p, ".0"))
						continue;
					std::string base = std::string("[%") + f + w + p;
					for (const char *conv : {"d", "i", "u", "x", "X", "o"}) {
						expect_like_host(base + conv + "]", int(v));
						expect_like_host(base + "ll" + conv + "]", v);
						// A variadic call promotes short types to int, so the formatter itself has
						// to cut the value: 65535 with "hh" prints -1 under "d" and 255 under "u".
						expect_like_host(base + "h" + conv + "]", int(v));
						expect_like_host(base + "hh" + conv + "]", int(v));
						expect_like_host(base + "l" + conv + "]", long(v));
						expect_like_host(base + "z" + conv + "]",
								 size_t(v));
					}
				}
			}
}

TEST(Vsprintf, StringsAndCharactersLikeHostSnprintf)
{
	for (const char *f : {"", "-"})
		for (const char *w : {"", "1", "3", "10"})
			for (const char *p : {"", ".0", ".2", ".8"})
				for (const char *s : {"", "a", "abc", "hello world"}) {
					expect_like_host(std::string("<%") + f + w + p + "s>", s);
					// C defines no precision for "c", so only the empty one is tried. The empty
					// string is replaced by 'z' because a NUL character would end the text for
					// ASSERT_STREQ.
					if (!*p)
						expect_like_host(std::string("<%") + f + w + "c>",
								 int(s[0] ? s[0] : 'z'));
				}
}

TEST(Vsprintf, StarWidthAndPrecisionLikeHostSnprintf)
{
	// A negative "*" width means left-justified in its absolute value: with w = -6 and p = 5 the
	// first field is "00042 ".
	for (int w : {-6, -1, 0, 3, 9})
		for (int p : {0, 2, 5}) {
			char want[64], got[64];
			snprintf(want, sizeof(want), "[%*.*d|%*s|%-*x]", w, p, 42, w, "ab", w, 255);
			KLIBC(snprintf)
			(got, sizeof(got), "[%*.*d|%*s|%-*x]", w, p, 42, w, "ab", w, 255);
			EXPECT_STREQ(got, want) << w << " " << p;
		}
}

TEST(Vsprintf, KernelRules)
{
	// The sign counts towards the width and goes before the zeros, so -7 in five columns has three
	// of them.
	EXPECT_EQ(kfmt("%5.3d|%-5d|%05d", 7, 7, -7), "  007|7    |-0007");
	// Zero keeps its "0x" prefix here, where C prints a bare "0". In octal the prefix is a leading
	// zero, which the value 0 already has.
	EXPECT_EQ(kfmt("%#x %#o %#o %#X %#x", 0, 0, 8, 255, 255), "0x0 0 010 0XFF 0xff");
	// "H" works like "hh": 511 keeps its low byte 255, which is -1 as a signed char.
	EXPECT_EQ(kfmt("%hhd %hhu %hd %Hd", 255, 256, 65535, 511), "-1 0 -1 -1");
	EXPECT_EQ(kfmt("%lld", LLONG_MIN), "-9223372036854775808");
	EXPECT_EQ(kfmt("%Lu", 18446744073709551615ULL), "18446744073709551615");
	EXPECT_EQ(kfmt("%lu %zu %td", 4294967295UL, size_t(4294967295U), ptrdiff_t(-2)),
		  "4294967295 4294967295 -2");
	// C prints nothing for zero with precision 0. That is why ".0" is not among the precisions
	// compared with the host for integers.
	EXPECT_EQ(kfmt("%.0d", 0), "0");
	EXPECT_EQ(kfmt("%05.3d", 7), "00007"); /* zero padding also with a precision */
	EXPECT_EQ(kfmt("%.*d", -3, 5), "5");   /* a negative precision becomes 0 */
	// "%5%" prints one percent sign without padding and takes no argument, so 'x' is still there
	// for "%c".
	EXPECT_EQ(kfmt("%%|%5%|%c", 'x'), "%|%|x");
	EXPECT_EQ(kfmt("%-3c|%3c", 'a', 'b'), "a  |  b");

	EXPECT_EQ(kfmt("%s", (char *)nullptr), "(null)");
	// Very low addresses and those at the very top, where error codes live, give a text instead of
	// being read.
	EXPECT_EQ(kfmt("%s", (char *)16), "(efault)");
	EXPECT_EQ(kfmt("%s", (char *)-4), "(efault)");
	// The replacement text obeys precision and width like any other string.
	EXPECT_EQ(kfmt("%.3s|%.3s", (char *)nullptr, "abcdef"), "(nu|abc");
	EXPECT_EQ(kfmt("%10s|", (char *)nullptr), "    (null)|");
	EXPECT_EQ(kfmt("%*s|", -4, "ab"), "ab  |");
}

TEST(Vsprintf, BoundedBuffers)
{
	char buf[16];
	memset(buf, 'x', sizeof(buf));
	// With size 0 nothing is written, not even the NUL, yet the full length is returned; a null
	// buffer is therefore allowed.
	EXPECT_EQ(KLIBC(snprintf)(buf, 0, "hello world"), 11);
	EXPECT_EQ(buf[0], 'x');
	EXPECT_EQ(KLIBC(snprintf)(nullptr, 0, "%d", 12345), 5);
	// Size 5 holds four characters and the NUL. The 'x' at index 5 shows that nothing went past
	// the end.
	EXPECT_EQ(KLIBC(snprintf)(buf, 5, "hello world"), 11);
	EXPECT_STREQ(buf, "hell");
	EXPECT_EQ(buf[5], 'x');
	// scnprintf returns the characters stored, without the NUL, rather than the length needed.
	EXPECT_EQ(scnprintf(buf, 5, "hello world"), 4);
	EXPECT_EQ(scnprintf(buf, 0, "hello world"), 0);
	EXPECT_EQ(scnprintf(buf, 16, "hello"), 5);
	/* Cut in the middle of a number and of padding. */
	EXPECT_EQ(KLIBC(snprintf)(buf, 4, "%8d", 12), 8);
	EXPECT_STREQ(buf, "   ");
	EXPECT_EQ(KLIBC(sprintf)(buf, "%s-%u", "ab", 9u), 4);
	EXPECT_STREQ(buf, "ab-9");
}

TEST(Vsprintf, MalformedFormatsWarnOnceAndStop)
{
	printk_capture cap;
	char buf[32];
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat"
#pragma clang diagnostic ignored "-Wformat-invalid-specifier"
	int n = 0;
	// The output stops at "%n" and keeps what came before it.
	EXPECT_EQ(KLIBC(snprintf)(buf, sizeof(buf), "ab%ncd", &n), 2);
	EXPECT_STREQ(buf, "ab");
	EXPECT_TRUE(cap.contains("Please remove unsupported %n in format string")) << cap.text();
	cap.clear();
	// The warning state outlives the call, so the order of these two calls matters, and an earlier
	// "%n" in the same process would use the warning up.
	EXPECT_EQ(KLIBC(snprintf)(buf, sizeof(buf), "x%ny", &n), 1);
	EXPECT_FALSE(cap.contains("Please remove")) << "second time: no warning";
	EXPECT_EQ(KLIBC(snprintf)(buf, sizeof(buf), "%d%f", 1, 2.0), 1);
	EXPECT_EQ(KLIBC(snprintf)(buf, sizeof(buf), "%jd", 1), 0);
#pragma clang diagnostic pop

	cap.clear();
	// The width is clamped to 8388607, which is 2^23 - 1. Measuring with size 0 avoids a buffer of
	// that length.
	int len = KLIBC(snprintf)(nullptr, 0, "%10000000d", 1);
	EXPECT_EQ(len, 8388607);
	EXPECT_TRUE(cap.contains("field width 10000000 out of range")) << cap.text();
	EXPECT_EQ(KLIBC(snprintf)(nullptr, 0, "%.40000d", 1), 32767);
	EXPECT_TRUE(cap.contains("precision 40000 too large")) << cap.text();

	cap.clear();
	// A size above INT_MAX is refused with a warning and a return of 0. The addition is done in
	// size_t because it would overflow an int.
	EXPECT_EQ(KLIBC(snprintf)(buf, size_t(INT_MAX) + 1, "abc"), 0);
	EXPECT_TRUE(cap.contains("WARNING: ")) << cap.text();
}

TEST(Vsprintf, PlainAndErrorPointers)
{
	EXPECT_EQ(kfmt("%p", (void *)nullptr), "00000000");
	// Null and error pointers print as plain hex: -22 is 0xffffffea in 32 bits.
	EXPECT_EQ(kfmt("%p", (void *)-22), "ffffffea");
	int x;
	EXPECT_EQ(kfmt("%p", (void *)&x), "(ptrval)"); /* no hashing key yet */
	EXPECT_EQ(kfmt("%px", (void *)0x1234), "00001234");
	// An explicit width replaces the default of eight zero-padded digits and pads with blanks.
	EXPECT_EQ(kfmt("%12px|", (void *)0x1234), "        1234|");
	// An error number without a name falls back to its decimal value.
	EXPECT_EQ(kfmt("%pe %pe", (void *)-22, (void *)-600), "-EINVAL -600");
	EXPECT_EQ(kfmt("%pS", (void *)0xc0001234), "0xc0001234");
	/* Extension letters are consumed, known or not. */
	EXPECT_EQ(kfmt("[%pZq9]", (void *)nullptr), "[00000000]");
}

/* "%pa" and its forms print the address the argument points to, never the pointer. */
TEST(Vsprintf, PhysicalAddresses)
{
	phys_addr_t pa = 0x0d800000;
	dma_addr_t da = 0x1234;
	EXPECT_EQ(kfmt("%pa", &pa), "0x0d800000");
	EXPECT_EQ(kfmt("%pap|%pad", &pa, &da), "0x0d800000|0x00001234");
	phys_addr_t top = 0xffffffff;
	EXPECT_EQ(kfmt("%pa", &top), "0xffffffff");
	// The prefix and eight digits make ten characters, so a width of 12 adds two blanks.
	EXPECT_EQ(kfmt("[%12pa]", &da), "[  0x00001234]");
	EXPECT_EQ(kfmt("%pa", (phys_addr_t *)nullptr), "(null)");
	EXPECT_EQ(kfmt("%pa", (phys_addr_t *)16), "(efault)");
}

TEST(Vsprintf, Bitmaps)
{
	// Words run from the lowest bits up but print highest first. Of 70 bits, six fall in the last
	// word, hence the two digits "05".
	unsigned long map[3] = {0x0000f00f, 0x80000001, 0x5};
	EXPECT_EQ(kfmt("%*pb", 70, map), "05,80000001,0000f00f");
	EXPECT_EQ(kfmt("%*pb", 64, map), "80000001,0000f00f");
	EXPECT_EQ(kfmt("%*pb", 4, map), "f");
	// Ranges join across words: bit 63 ends the second word and bit 64 starts the third, giving
	// "63-64".
	EXPECT_EQ(kfmt("%*pbl", 70, map), "0-3,12-15,32,63-64,66");
	EXPECT_EQ(kfmt("%*pbl", 0, map), "");
	/* The width is the bit count, and pads the error text too. */
	EXPECT_EQ(kfmt("%*pb", 8, (unsigned long *)nullptr), "  (null)");
}

TEST(Vsprintf, NumberToDecimalText)
{
	char buf[32];
	// The result is a character count, and the text is read back by that length, not as a
	// NUL-terminated string.
	EXPECT_EQ(number_to_decimal_text(buf, sizeof(buf), 7, 0), 1);
	EXPECT_EQ(std::string(buf, 1), "7");
	EXPECT_EQ(number_to_decimal_text(buf, sizeof(buf), 12345, 8), 8);
	EXPECT_EQ(std::string(buf, 8), "   12345");
	EXPECT_EQ(number_to_decimal_text(buf, sizeof(buf), 18446744073709551615ULL, 0), 20);
	EXPECT_EQ(std::string(buf, 20), "18446744073709551615");
	// Text that does not fit gives 0, whether the digits (five into four bytes) or the padded
	// width are too long.
	EXPECT_EQ(number_to_decimal_text(buf, 4, 12345, 0), 0);
	EXPECT_EQ(number_to_decimal_text(buf, 4, 1, 5), 0);
}

} // namespace
