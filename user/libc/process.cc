/*
 * What a process starts with: errno, the environment, the auxiliary
 * vector; exit, number parsing and the console descriptors of a first
 * program.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "libc_internal.h"

namespace
{
// libc_start records the environment and the auxiliary vector, which getenv and getauxval walk
// afterwards; both pointers start out null. The strto functions take a 64-bit magnitude, a sign
// and an overflow flag from parse_integer and clamp to their own range with ERANGE. exec_search
// tries a program in one directory after another, and open_console_descriptors fills descriptors 0
// to 2 when standard output is not usable.
constinit const unsigned long *aux_vector = nullptr;

/* A digit's value in the bases up to 36; 99 for anything else. */
int digit_value(char c)
{
	return c >= '0' && c <= '9'   ? c - '0'
	       : c >= 'a' && c <= 'z' ? c - 'a' + 10
	       : c >= 'A' && c <= 'Z' ? c - 'A' + 10
				      : 99;
}
} // namespace

unsigned long long parse_integer(const char *s, char **end, int base, bool *negative,
				 bool *overflow)
{
	const char *start = s;
	while (*s == ' ' || *s == '\t')
		s++;
	*negative = *s == '-';
	*overflow = false;
	if (*s == '-' || *s == '+')
		s++;
	// The prefix counts only with a hex digit behind it: "0x1f" in base 0 gives 31, while "0xg"
	// gives 0 and leaves end at the x.
	if ((base == 0 || base == 16) && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') &&
	    digit_value(s[2]) < 16) {
		s += 2;
		base = 16;
	} else if (base == 0) {
		base = s[0] == '0' ? 8 : 10;
	}
	unsigned long long v = 0;
	const char *first = s;
	for (; digit_value(*s) < base; s++) {
		unsigned d = unsigned(digit_value(*s));
		// Tested before the multiplication, which could wrap; the loop still runs on, so that end
		// lands past all the digits.
		if (v > (~0ull - d) / unsigned(base))
			*overflow = true;
		v = v * unsigned(base) + d;
	}
	if (end)
		*end = const_cast<char *>(s == first ? start : s);
	return v;
}

extern "C" {

int errno = 0;
char **environ = nullptr;

void exit(int status)
{
	_exit(status);
}

char *getenv(const char *name)
{
	size_t n = strlen(name);
	for (char **e = environ; e && *e; e++) {
		if (!strncmp(*e, name, n) && (*e)[n] == '=')
			return *e + n + 1;
	}
	return nullptr;
}

long strtol(const char *s, char **end, int base)
{
	bool negative, overflow;
	unsigned long long v = parse_integer(s, end, base, &negative, &overflow);
	// The negative range reaches one further: 2147483648 fits only behind a minus sign.
	unsigned long long limit = negative ? 0x80000000ull : 0x7fffffffull;
	if (overflow || v > limit) {
		errno = ERANGE;
		return negative ? -0x7fffffffl - 1 : 0x7fffffffl;
	}
	return negative ? long(0 - v) : long(v);
}

unsigned long strtoul(const char *s, char **end, int base)
{
	bool negative, overflow;
	unsigned long long v = parse_integer(s, end, base, &negative, &overflow);
	if (overflow || v > 0xffffffffull) {
		errno = ERANGE;
		return 0xfffffffful;
	}
	// A minus sign wraps modulo 2^32 and is no error: "-1" gives 0xffffffff.
	return negative ? static_cast<unsigned long>(0 - v) : static_cast<unsigned long>(v);
}

long long strtoll(const char *s, char **end, int base)
{
	bool negative, overflow;
	unsigned long long v = parse_integer(s, end, base, &negative, &overflow);
	unsigned long long limit = negative ? 1ull << 63 : (1ull << 63) - 1;
	if (overflow || v > limit) {
		errno = ERANGE;
		return negative ? static_cast<long long>(1ull << 63)
				: static_cast<long long>(limit);
	}
	return negative ? static_cast<long long>(0 - v) : static_cast<long long>(v);
}

int atoi(const char *s)
{
	return int(strtol(s, nullptr, 10));
}

unsigned long getauxval(unsigned long type)
{
	for (const unsigned long *a = aux_vector; a && a[0] != AT_NULL; a += 2) {
		if (a[0] == type)
			return a[1];
	}
	return 0;
}

int getpagesize(void)
{
	unsigned long page = getauxval(AT_PAGESZ);
	return page ? int(page) : 4096;
}

int exec_search(const char *file, char *const argv[], char *const envp[], const char *path)
{
	if (strchr(file, '/'))
		return execve(file, argv, envp);
	int err = ENOENT;
	for (const char *dir = path;; dir++) {
		size_t len = strcspn(dir, ":");
		char full[512];
		int n = snprintf(full, sizeof(full), "%.*s/%s", int(len), len ? dir : ".", file);
		if (n < int(sizeof(full))) {
			(void)execve(full, argv, envp);
			// execve returns only on failure. The first error other than a missing path is kept,
			// so that an EACCES from an early directory is not hidden by a later ENOENT.
			if (errno != ENOENT && errno != ENOTDIR && err == ENOENT)
				err = errno;
		}
		dir += len;
		if (!*dir)
			break;
	}
	errno = err;
	return -1;
}

void open_console_descriptors(void)
{
	// A write of no bytes tests whether descriptor 1 is usable without printing anything.
	if (write(STDOUT_FILENO, "", 0) == 0)
		return;
	int fd = open("/dev/console", O_RDWR);
	if (fd < 0)
		return;
	for (int k = 0; k < 3; k++) {
		if (fd != k && dup2(fd, k) < 0)
			return;
	}
	// A descriptor of 0 to 2 is itself one of the three and stays open.
	if (fd > 2)
		close(fd);
}

} // extern "C"

void libc_start(char **envp, const unsigned long *auxv)
{
	environ = envp;
	aux_vector = auxv;
}
