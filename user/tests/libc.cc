/*
 * The C library on the console: the start file's vectors, the formatting
 * cases, strings, the allocator, and float and double arithmetic with the
 * compiler runtime's conversions. It needs only write, brk and exit, so
 * the simulator's user-mode harness runs it as well (there with the
 * arguments "alpha beta", no environment and an empty auxiliary vector).
 */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "format_cases.h"

namespace
{

__attribute__((format(printf, 2, 3))) bool formats_as(const char *expected, const char *fmt, ...)
{
	char buf[64];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	bool ok = n == int(strlen(expected)) && !strcmp(buf, expected);
	if (!ok)
		printf("format \"%s\": \"%s\", not \"%s\"\n", fmt, buf, expected);
	return ok;
}

void check_start(int argc, char **argv, char **envp)
{
	CHECK(argc >= 1 && argv[argc] == nullptr);
	CHECK(envp == argv + argc + 1 && environ == envp);
	if (argc == 3)
		CHECK(!strcmp(argv[1], "alpha") && !strcmp(argv[2], "beta"));
	/* Under the kernel the vector holds the page size. */
	unsigned long page = getauxval(AT_PAGESZ);
	CHECK(page == 0 || page == 4096);
	CHECK(getpagesize() == 4096);
	int on_stack;
	CHECK((reinterpret_cast<unsigned long>(&on_stack) & 3) == 0);
}

void check_strings()
{
	char buf[32];
	snprintf(buf, sizeof(buf), "%s", "overlapping");
	memmove(buf + 2, buf, 6);
	CHECK(!memcmp(buf, "ovoverla", 8));
	memmove(buf, buf + 2, 6);
	CHECK(!memcmp(buf, "overlala", 8));
	CHECK(strcmp("abc", "abd") < 0 && strcmp("b", "a") > 0 && !strcmp("", ""));
	CHECK(memcmp("\x80", "\x01", 1) > 0);
	CHECK(!strcmp(strrchr("a/b/c", '/'), "/c") && !strchr("abc", 'd'));
	CHECK(snprintf(buf, 5, "%s", FORMAT_LONG_TEXT) == int(strlen(FORMAT_LONG_TEXT)));
	CHECK(!strcmp(buf, "0123"));
}

void check_malloc()
{
	char *a = static_cast<char *>(malloc(40));
	char *b = static_cast<char *>(malloc(4000));
	CHECK(a && b && (reinterpret_cast<unsigned long>(a) & 7) == 0);
	if (!a || !b)
		return;
	memset(a, 'a', 40);
	memset(b, 'b', 4000);
	CHECK(a + 40 <= b || b + 4000 <= a);
	free(a);
	char *c = static_cast<char *>(malloc(40));
	CHECK(c == a);
	char *d = static_cast<char *>(realloc(b, 8000));
	CHECK(d && d[3999] == 'b');
	free(c);
	free(d);
}

/*
 * Volatile operands keep the compiler from folding the arithmetic: it runs
 * on the processor and through the compiler runtime's helpers.
 */
void check_floating_point()
{
	volatile float one = 1.0f, two = 2.0f, third = 1.0f / 3.0f;
	CHECK(one + two == 3.0f && one - two == -1.0f && two * two == 4.0f && one / two == 0.5f);
	CHECK(third * 3.0f == 1.0f && third > 0.33f && third < 0.34f);
	volatile double a = 1.5, b = -2.25, tiny = 1e-300;
	CHECK(a + b == -0.75 && a * b == -3.375 && b / a == -1.5 && a - b == 3.75);
	CHECK(tiny * tiny == 0.0 && tiny * 1e300 > 0.99 && tiny * 1e300 < 1.01);
	CHECK(a > b && b < 0.0 && !(a < b) && a != b && a >= 1.5 && b <= -2.25);
	CHECK(!(one > two) && two >= two && one != two);

	/* Conversions both ways between the integer types, float and double. */
	volatile int neg = -7;
	volatile unsigned big = 4000000000u;
	volatile long long wide = (1LL << 53) + 2, back_wide = 0;
	volatile unsigned long long uwide = 0xfffffffffffff800ull;
	CHECK(double(neg) == -7.0 && float(neg) == -7.0f && int(b) == -2 && int(-a) == -1);
	CHECK(double(big) == 4e9 && unsigned(double(big)) == 4000000000u && float(big) == 4e9f);
	back_wide = (long long)(double(wide));
	CHECK(double(wide) == 9007199254740994.0 && back_wide == wide);
	CHECK(double(uwide) == 18446744073709549568.0 &&
	      (unsigned long long)(double(uwide)) == uwide);
	CHECK(double(third) > 0.3333333 && double(third) < 0.3333334 && float(a) == 1.5f);
	volatile double huge = 1e300;
	CHECK(float(huge) > 3.4e38f && float(-huge) < -3.4e38f);
}

} // namespace

int main(int argc, char **argv, char **envp)
{
	check_start(argc, argv, envp);
#define CHECK_FORMAT(expected, ...) CHECK(formats_as(expected, __VA_ARGS__));
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat" /* %hh and %h cut ints on purpose */
	FORMAT_CASES(CHECK_FORMAT)
#pragma clang diagnostic pop
	check_strings();
	check_malloc();
	check_floating_point();
	return check::finish("libc");
}
