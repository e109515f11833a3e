/* Formatted output of the user C library: to a buffer or to a descriptor. */
#pragma once

#include <stdarg.h>
#include <stddef.h>

#define USER_PRINTF(f, a) __attribute__((format(printf, f, a)))

extern "C" {
int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) USER_PRINTF(3, 0);
int snprintf(char *buf, size_t size, const char *fmt, ...) USER_PRINTF(3, 4);
int vdprintf(int fd, const char *fmt, va_list ap) USER_PRINTF(2, 0);
int dprintf(int fd, const char *fmt, ...) USER_PRINTF(2, 3);
int printf(const char *fmt, ...) USER_PRINTF(1, 2);
/* The string and a newline on standard output; a negative result on error. */
int puts(const char *s);
}
