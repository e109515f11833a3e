/*
 * What a process starts with: errno, the environment, the auxiliary
 * vector; exit, number parsing and the console descriptors of a first
 * program.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "libc_internal.h"

namespace
{
constinit const unsigned long *aux_vector = nullptr;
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
	while (*s == ' ' || *s == '\t')
		s++;
	bool negative = *s == '-';
	if (*s == '-' || *s == '+')
		s++;
	if ((base == 0 || base == 16) && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
		s += 2;
		base = 16;
	} else if (base == 0) {
		base = s[0] == '0' ? 8 : 10;
	}
	unsigned long v = 0;
	for (;; s++) {
		int d = *s >= '0' && *s <= '9'   ? *s - '0'
			: *s >= 'a' && *s <= 'z' ? *s - 'a' + 10
			: *s >= 'A' && *s <= 'Z' ? *s - 'A' + 10
						 : 99;
		if (d >= base)
			break;
		v = v * unsigned(base) + unsigned(d);
	}
	if (end)
		*end = const_cast<char *>(s);
	return negative ? -long(v) : long(v);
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

void mount_standard_filesystems(void)
{
	static const char *const mounts[][2] = {
	    {"proc", "/proc"}, {"sysfs", "/sys"}, {"devpts", "/dev/pts"}};
	for (const auto &m : mounts)
		(void)mount(m[0], m[1], m[0], 0, nullptr);
}

void open_console_descriptors(void)
{
	if (write(STDOUT_FILENO, "", 0) == 0)
		return;
	int fd = open("/dev/console", O_RDWR);
	if (fd < 0)
		return;
	for (int k = 0; k < 3; k++) {
		if (fd != k && dup2(fd, k) < 0)
			return;
	}
	if (fd > 2)
		close(fd);
}

} // extern "C"

void libc_start(char **envp, const unsigned long *auxv)
{
	environ = envp;
	aux_vector = auxv;
}
