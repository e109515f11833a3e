/*
 * The user C library built for the host: its string and formatting
 * functions against the host library's on a table of standard cases, and
 * line reading over the fake descriptor.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fake_kernel.h"
#include "user/include/lines.h"
#include "user/tests/format_cases.h"

/* The library's versions under their renamed names. */
extern "C" {
// C linkage carries no parameter types, so a signature here that differs from the library's would
// still link and then misbehave. The format attribute lets the compiler check arguments against
// literal formats.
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
unsigned long u_strtoul(const char *s, char **end, int base);
long long u_strtoll(const char *s, char **end, int base);
const char *u_strerror(int err);
void u_perror(const char *what);
const char *u_strsignal(int sig);
const char *signal_name(int sig);
int signal_by_name(const char *name);
int u_sscanf(const char *text, const char *fmt, ...);
int u_getopt(int argc, char *const argv[], const char *optstring);
extern char *u_optarg;
extern int u_optind, u_opterr, u_optopt;
extern int u_errno;
}

namespace
{

// Reduces a comparison result to -1, 0 or 1, since the C standard fixes only its sign: -5 gives 0
// - 1 = -1.
int sign(int v)
{
	return (v > 0) - (v < 0);
}

// Both libraries are held to the expected text, so a wrong row in the table shows up as a host
// failure instead of being blamed on u_snprintf. Both buffers hold 64 bytes, which bounds the text
// a row may expect.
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
	// Size 5 leaves four characters and the null in buf[4]; the 'z' still in buf[5] shows nothing
	// was written past the limit. The return value is the length the whole text would have had.
	EXPECT_EQ(u_snprintf(buf, 5, "%s", FORMAT_LONG_TEXT), full);
	EXPECT_STREQ(buf, "0123");
	EXPECT_EQ(buf[5], 'z');
	EXPECT_EQ(u_snprintf(buf, 1, "%d", 12345), 5);
	EXPECT_STREQ(buf, "");
	// A null buffer with size 0 is only counted: the text, then "|" and "-1" for the 3 extra
	// characters.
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
    // Sign, precision and width interact here: "%040d" of -5 is the minus, 38 zeros and the 5,
    // while "%40.35x" of 0xabcdef is five spaces, 29 zeros and six digits.
    EXPECT_SAME("%-40s|", "pad") EXPECT_SAME("%040d", -5) EXPECT_SAME("%40.35x", 0xabcdefu)
	EXPECT_SAME("%.40lld", -1234567890123ll) EXPECT_SAME("%-+20lld|", 9223372036854775807ll)
	    EXPECT_SAME("%#20llo", 01234567012345670ull)
#undef EXPECT_SAME
}

TEST(UserFormat, FloatsPrintTheirExactDigitsLikeTheHost)
{
	/* The largest and smallest doubles, thirds and halves, at long precisions. */
	const double values[] = {1e300,          1.7976931348623157e308,
				 4.9e-324,       2.2250738585072014e-308,
				 1.0 / 3,        2.0 / 3,
				 0.125,          1e-5,
				 999999.9999995, 5e-7};
	for (double v : values) {
		for (const char *fmt : {"%.0f", "%f", "%.17f", "%.50f", "%.120f", "%-+330.3f|"}) {
			char ours[512], host[512];
			int n = u_snprintf(ours, sizeof(ours), fmt, v);
			int m = snprintf(host, sizeof(host), fmt, v);
			EXPECT_STREQ(ours, host) << fmt << " " << v;
			EXPECT_EQ(n, m);
		}
	}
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
				// When the target lies above the source, a plain forward copy would read bytes it
				// has already replaced: moving five bytes of ABCDEFG up by two would give ABABABA,
				// not ABABCDE. The furthest byte written is 7 + 19 - 1 = 25, and all 32 are
				// compared, so a stray write shows too.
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
		// 29 is no multiple of a word size, so for each start some bytes are left over at an end.
		u_memset(a + start, 0x5a, 29);
		memset(b + start, 0x5a, 29);
		EXPECT_EQ(memcmp(a, b, sizeof(a)), 0);
		// Copies 20 characters and the null over the fill, leaving eight 0x5a bytes behind them
		// that would reveal a copy running too far.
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
	// The pair "\x80" and "\x01" checks that bytes compare as unsigned: taken as signed, 0x80
	// would be -128 and sort first.
	const pair pairs[] = {{"", ""},         {"abc", "abc"}, {"abc", "abd"},
			      {"abd", "abc"},   {"ab", "abc"},  {"abc", "ab"},
			      {"\x80", "\x01"}, {"", "a"},      {"hello", "help"}};
	for (const pair &p : pairs) {
		EXPECT_EQ(sign(u_strcmp(p.a, p.b)), sign(strcmp(p.a, p.b))) << p.a << " " << p.b;
		for (size_t n : {0u, 2u, 3u, 10u})
			EXPECT_EQ(sign(u_strncmp(p.a, p.b, n)), sign(strncmp(p.a, p.b, n)));
		// One more than the shorter length takes in its null, so memcmp reaches a difference in
		// length without reading past either string.
		size_t n = std::min(strlen(p.a), strlen(p.b)) + 1;
		EXPECT_EQ(sign(u_memcmp(p.a, p.b, n)), sign(memcmp(p.a, p.b, n)));
	}
	const char *s = "path/to/file.txt";
	// The null character is a valid target for strchr and strrchr, which return the terminator.
	// The memchr call covers just the 16 characters before it and finds none.
	for (int c : {'/', 't', 'x', 'q', '\0'}) {
		EXPECT_EQ(u_strchr(s, c), strchr(s, c));
		EXPECT_EQ(u_strrchr(s, c), strrchr(s, c));
		EXPECT_EQ(u_memchr(s, c, 16), memchr(s, c, 16));
	}
	// "txtx" matches the final "txt" and then meets the terminator, so the search must stop there;
	// the empty needle matches at the start.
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
	// strncpy fills the rest of its count with nulls: two letters, four nulls, and the last two
	// 'z' bytes untouched.
	u_strncpy(ours, "ab", 6);
	strncpy(host, "ab", 6);
	EXPECT_EQ(memcmp(ours, host, 8), 0);
	char cat[16] = "left";
	EXPECT_STREQ(u_strcat(cat, "-right"), "left-right");
}

TEST(UserStrings, NumbersParseLikeTheHost)
{
	// Base 0 takes the base from the prefix, so "0x1F" is 31 and "010" is 8; in base 10 below,
	// "0x1F" stops at the x and gives 0.
	for (const char *s :
	     {"0", "42", "-17", "  +8x", "0x1F", "010", "", "-", "4294967295", "-9000000000"}) {
		char *ours_end, *host_end;
		EXPECT_EQ(u_strtol(s, &ours_end, 0), strtol(s, &host_end, 0)) << s;
		// The end pointer is not compared for the two texts without a digit, "" and "-"; their
		// values still are.
		if (*s && strcmp(s, "-"))
			EXPECT_EQ(ours_end, host_end) << s;
		EXPECT_EQ(u_strtoll(s, nullptr, 0), strtoll(s, nullptr, 0)) << s;
		EXPECT_EQ(u_strtoul(s, nullptr, 10), strtoul(s, nullptr, 10)) << s;
	}
}

TEST(UserErrors, EveryNumberOfTheKernelListHasItsOwnText)
{
	/* The kernel's list, read from its header: the numbers user space sees and the internal
	 * ones. */
	std::ifstream header(NORVA_ERRNO_HEADER);
	ASSERT_TRUE(header) << NORVA_ERRNO_HEADER;
	std::map<int, std::string> names;
	// Matches only names defined as a decimal number; a name defined as another name is passed
	// over, so it cannot count as a duplicate text.
	std::regex define(R"(#define\s+(E[A-Z0-9_]+)\s+(\d+))");
	for (std::string line; std::getline(header, line);) {
		std::smatch m;
		if (std::regex_search(line, m, define))
			names[std::stoi(m[2])] = m[1];
	}
	// Guards against a pattern that matches little or nothing, which would let the loop below pass
	// without checking anything.
	ASSERT_GT(names.size(), 130u);
	std::set<std::string> texts;
	for (const auto &[number, name] : names) {
		std::string text = u_strerror(number);
		if (number < 512) {
			EXPECT_NE(text.find("Unknown error"), 0u) << name << " has no text";
			// insert reports false in second when the text is already in the set, which is how two
			// numbers sharing a text are caught.
			EXPECT_TRUE(texts.insert(text).second)
			    << name << " shares its text: " << text;
		} else {
			/* Kernel-internal numbers never reach user space: named as unknown. */
			EXPECT_EQ(text, "Unknown error " + std::to_string(number)) << name;
		}
	}
	/* A number outside the list, and the texts the tools' messages rely on. */
	EXPECT_EQ(names.count(41), 0u);
	EXPECT_STREQ(u_strerror(41), "Unknown error 41");
	EXPECT_STREQ(u_strerror(-3), "Unknown error -3");
	EXPECT_STREQ(u_strerror(2), "No such file or directory");
	EXPECT_STREQ(u_strerror(39), "Directory not empty");

	fake_kernel &k = fake_kernel_reset();
	u_errno = 13;
	u_perror("open /x");
	// An empty prefix drops the ": " as well, so only the error text is written.
	u_perror("");
	EXPECT_EQ(k.written[2], "open /x: Permission denied\nPermission denied\n");
}

TEST(UserSignals, NamesBothWaysAndDescriptions)
{
	// Each name must lead back to its number both bare and with "SIG" in front. 0 and 32, just
	// outside the range, have no name, and 0 is also the answer for an unknown name.
	for (int sig = 1; sig <= 31; sig++) {
		ASSERT_NE(signal_name(sig), nullptr) << sig;
		EXPECT_EQ(signal_by_name(signal_name(sig)), sig);
		EXPECT_EQ(signal_by_name(("SIG" + std::string(signal_name(sig))).c_str()), sig);
	}
	EXPECT_EQ(signal_name(0), nullptr);
	EXPECT_EQ(signal_name(32), nullptr);
	EXPECT_EQ(signal_by_name("NOPE"), 0);
	EXPECT_STREQ(u_strsignal(9), "Killed");
	EXPECT_STREQ(u_strsignal(11), "Segmentation fault");
	EXPECT_STREQ(u_strsignal(40), "Real-time signal");
	EXPECT_STREQ(u_strsignal(99), "Unknown signal");
}

/* The options getopt gives for argv, as "a", "n=5", "?x" ..., then "|" and optind. */
std::string options_of(std::vector<const char *> args, const char *optstring)
{
	args.insert(args.begin(), "prog");
	std::vector<char *> argv;
	for (const char *a : args)
		argv.push_back(const_cast<char *>(a));
	argv.push_back(nullptr);
	// Starts a fresh scan, as the position is kept in globals between calls; without it a row
	// would go on from where the last one ended.
	u_optind = 0;
	u_opterr = 0;
	std::string out;
	for (int c; (c = u_getopt(int(args.size()), argv.data(), optstring)) != -1;) {
		out += c == '?' || c == ':' ? std::string(1, char(c)) + char(u_optopt)
					    : std::string(1, char(c));
		// u_optarg has to be null after an option without an argument, or the text of an earlier
		// one would be printed again.
		if (u_optarg)
			out += "=" + std::string(u_optarg);
		out += " ";
	}
	return out + "|" + std::to_string(u_optind);
}

TEST(UserGetopt, Table)
{
	// Flags may share a word ("-ab"), and an argument may be attached or follow ("-n5", "-n 6"). A
	// missing argument gives '?', or ':' when optstring starts with a colon. "--" is stepped over,
	// so optind is 2, while "-" and "file" are operands that end the scan at 1.
	struct row {
		std::vector<const char *> args;
		const char *optstring, *want;
	} rows[] = {
	    {{"-a", "-b", "file"}, "ab", "a b |3"},
	    {{"-ab", "file"}, "ab", "a b |2"},
	    {{"-n5", "-n", "6", "x"}, "n:", "n=5 n=6 |4"},
	    {{"-an", "7"}, "an:", "a n=7 |3"},
	    {{"-x", "-a"}, "a", "?x a |3"},
	    {{"-n"}, "n:", "?n |2"},
	    {{"-n"}, ":n:", ":n |2"},
	    {{"--", "-a"}, "a", "|2"},
	    {{"-", "-a"}, "a", "|1"},
	    {{"file", "-a"}, "a", "|1"},
	    {{}, "a", "|1"},
	};
	for (const row &r : rows)
		EXPECT_EQ(options_of(r.args, r.optstring), r.want)
		    << r.optstring << " " << r.args.size();
	/* Named on standard error unless opterr is 0. */
	fake_kernel &k = fake_kernel_reset();
	char prog[] = "tool", bad[] = "-q";
	char *argv[] = {prog, bad, nullptr};
	u_optind = 0;
	u_opterr = 1;
	EXPECT_EQ(u_getopt(2, argv, "a"), '?');
	EXPECT_EQ(k.written[2], "tool: invalid option -- 'q'\n");
}

TEST(UserScan, AgreesWithTheHost)
{
	struct row {
		const char *text, *fmt;
	} rows[] = {
	    {"12 -34 0x1f", "%d %d %x"},
	    {"  7,8", "%d,%d"},
	    {"017 0x10 9", "%i %i %i"},
	    {"a=5 b=6", "a=%d b=%d"},
	    {"12abc", "%d%d"},
	    {"", "%d"},
	    {"   ", "%d"},
	    {"x", "%d"},
	    {"123456", "%3d%d"},
	    {"-", "%d"},
	    {"4294967295", "%u %d"},
	    {"1 2", "%d %*d %d"},
	    {"5%", "%d%%"},
	    {"ff", "%X"},
	    {"1", "%d %d"},
	};
	for (const row &r : rows) {
		// No row yields -99, so a field that one library stores and the other leaves alone is
		// caught, even when the counts agree.
		int a[3] = {-99, -99, -99}, b[3] = {-99, -99, -99};
		int n = u_sscanf(r.text, r.fmt, &a[0], &a[1], &a[2]);
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
		int m = sscanf(r.text, r.fmt, &b[0], &b[1], &b[2]);
#pragma clang diagnostic pop
		EXPECT_EQ(n, m) << r.text << " / " << r.fmt;
		for (int k = 0; k < 3; k++)
			EXPECT_EQ(a[k], b[k]) << r.text << " / " << r.fmt << " field " << k;
	}
	char word[16] = "", c[3] = "zz";
	long long big = 0;
	int used = 0;
	// The count is 3 because %n is not counted. It stores the characters consumed: 2 + 4 + 2 + 2 +
	// 1 + 10 = 21. %2c adds no null, hence the explicit length when c is compared.
	EXPECT_EQ(u_sscanf("  word  xy 9000000000", "%15s %2c %lld%n", word, c, &big, &used), 3);
	EXPECT_STREQ(word, "word");
	EXPECT_EQ(std::string(c, 2), "xy");
	EXPECT_EQ(big, 9000000000ll);
	EXPECT_EQ(used, 21);
}

TEST(UserLines, SplitsChunksAtNewlines)
{
	fake_kernel &k = fake_kernel_reset();
	// The first chunk ends inside "second", so the reader must carry "sec" over to the next read,
	// and "last" has no newline before the input ends.
	k.read_chunks = {"first\nsec", "ond\n\nlong line here\nlast"};
	line_reader r = {0, 0, 0, {}};
	char line[8];
	std::vector<std::string> got;
	// An empty line returns 0 and the end of input -1, so the loop has to test for >= 0 to get
	// past the blank line.
	for (long n; (n = read_line(&r, line, sizeof(line))) >= 0;) {
		EXPECT_EQ(size_t(n), strlen(line));
		got.push_back(line);
	}
	/* The long line is cut to seven bytes, its tail skipped. */
	std::vector<std::string> want = {"first", "second", "", "long li", "last"};
	EXPECT_EQ(got, want);
	// Once the input has ended, another call reports the end again.
	EXPECT_EQ(read_line(&r, line, sizeof(line)), -1);
}

} // namespace
