/*
 * Formatting cases with the text the host library gives for each, as
 * FORMAT_CASE(expected, format, arguments...) rows: the host tests hold
 * both the host's snprintf and ours to them, and the libc test program
 * runs them on the console.
 */
#pragma once

#include <stddef.h>

/* The caller passes in a macro that is expanded once per row with nothing between rows, so that
   macro must supply its own semicolon or comma. Each line but the last needs its trailing
   backslash. A precision on an integer cancels the zero flag: "%05.3d" of 42 gives 042, then pads
   with spaces to "  042". A negative "*" width left-justifies, while a negative "*" precision
   counts as none given. Exact ties round to even, so 2.5 prints as 2 and 3.5 as 4. The long
   arguments fit 32 bits, keeping the text identical where long is 64 bits. "(nil)" is glibc's
   spelling, not standard C's. */
#define FORMAT_CASES(FORMAT_CASE)                                                                 \
	FORMAT_CASE("42", "%d", 42)                                                               \
	FORMAT_CASE("-42", "%i", -42)                                                             \
	FORMAT_CASE("  -42", "%5d", -42)                                                          \
	FORMAT_CASE("-42  |", "%-5d|", -42)                                                       \
	FORMAT_CASE("-0042", "%05d", -42)                                                         \
	FORMAT_CASE("+42 +0", "%+d %+d", 42, 0)                                                   \
	FORMAT_CASE(" 42", "% d", 42)                                                             \
	FORMAT_CASE("42   |  +42|+0042| 0042", "%-05d|%+5d|%+05d|% 05d", 42, 42, 42, 42)          \
	FORMAT_CASE("-2147483648", "%d", -2147483647 - 1)                                         \
	FORMAT_CASE("4294967295", "%u", 4294967295u)                                              \
	FORMAT_CASE("0 0 0", "%x %#x %X", 0u, 0u, 0u)                                             \
	FORMAT_CASE("|", "%.0d|", 0)                                                              \
	FORMAT_CASE("     |", "%5.0d|", 0)                                                        \
	FORMAT_CASE("00042", "%.5d", 42)                                                          \
	FORMAT_CASE("  00042", "%7.5d", 42)                                                       \
	FORMAT_CASE("-00042", "%.5d", -42)                                                        \
	FORMAT_CASE("  042", "%05.3d", 42)                                                        \
	FORMAT_CASE("ff FF 0xff 0XFF", "%x %X %#x %#X", 255u, 255u, 255u, 255u)                   \
	FORMAT_CASE("0x00ff", "%#06x", 255u)                                                      \
	FORMAT_CASE("17 017 0", "%o %#o %#o", 15u, 15u, 0u)                                       \
	FORMAT_CASE("ffffffff", "%x", 0xffffffffu)                                                \
	FORMAT_CASE("-1 4294967295", "%ld %lu", -1l, 4294967295ul)                                \
	FORMAT_CASE("-9223372036854775808", "%lld", -9223372036854775807ll - 1)                   \
	FORMAT_CASE("18446744073709551615", "%llu", 18446744073709551615ull)                      \
	FORMAT_CASE("123456789abcdef", "%llx", 0x123456789abcdefull)                              \
	FORMAT_CASE("   -12345678901", "%15lld", -12345678901ll)                                  \
	FORMAT_CASE("-1 255 -1 65535", "%hhd %hhu %hd %hu", 255, 255, 65535, 65535)               \
	FORMAT_CASE("42 -7", "%zu %td", sizeof(char[42]), ptrdiff_t(-7))                          \
	FORMAT_CASE("abc", "%s", "abc")                                                           \
	FORMAT_CASE("||", "|%s|", "")                                                             \
	FORMAT_CASE("|     |", "|%5s|", "")                                                       \
	FORMAT_CASE("  abc|abc  |", "%5s|%-5s|", "abc", "abc")                                    \
	FORMAT_CASE("ab|   ab|abc||", "%.2s|%5.2s|%.5s|%.0s|", "abc", "abc", "abc", "abc")        \
	FORMAT_CASE("  abc|abc  |ab|abc", "%*s|%*s|%.*s|%.*s", 5, "abc", -5, "abc", 2, "abc", -1, \
		    "abc")                                                                        \
	FORMAT_CASE("x|  x|x  |", "%c|%3c|%-3c|", 'x', 'x', 'x')                                  \
	FORMAT_CASE("100%", "%d%%", 100)                                                          \
	FORMAT_CASE("a1b22c", "a%db%dc", 1, 22)                                                   \
	FORMAT_CASE("  0042|", "%*.*d|", 6, 4, 42)                                                \
	FORMAT_CASE("0x1234 (nil)", "%p %p", (void *)0x1234, (void *)0)                           \
	FORMAT_CASE("3.141593 -0.500000 0.000000", "%f %f %f", 3.14159265, -0.5, 0.0)             \
	FORMAT_CASE("-0.000000 -0", "%f %.0f", -0.0, -0.0)                                        \
	FORMAT_CASE("2 0 2 4 0.1 0.2", "%.0f %.0f %.0f %.0f %.1f %.1f", 2.5, 0.5, 1.5, 3.5, 0.05, \
		    0.25)                                                                         \
	FORMAT_CASE("1.000 0.999 10.0", "%.3f %.3f %.1f", 0.9995, 0.9994, 9.96)                   \
	FORMAT_CASE("  +1.50|-1.50  |001.50| 1.5|2.", "%+7.2f|%-7.2f|%06.2f|% .1f|%#.0f", 1.5,    \
		    -1.5, 1.5, 1.5, 2.0)                                                          \
	FORMAT_CASE("inf -inf nan", "%f %f %f", __builtin_inf(), -__builtin_inf(),                \
		    __builtin_nan(""))                                                            \
	FORMAT_CASE("123456789012345683968.000000 0.30000000000000004441", "%f %.20f",            \
		    123456789012345678901.0, 0.1 + 0.2)                                           \
	FORMAT_CASE("0.000 1180591620717411303424", "%.3f %.0f", 4.9e-324, 1180591620717411303424.0)

/* Longer than every buffer the tests use, to see truncation. */
#define FORMAT_LONG_TEXT "0123456789abcdefghijklmnopqrstuvwxyz"
