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
/* "what: " (when what is not empty) and the text of errno on standard error. */
void perror(const char *what);
/*
 * Scanning of text: the conversions d i u o x c s n and %, a width, '*' to
 * skip a field, the lengths hh h l ll; blanks match any run of blanks. The
 * number of fields stored, or -1 when the text ended before the first.
 */
int sscanf(const char *text, const char *fmt, ...) __attribute__((format(scanf, 2, 3)));
int vsscanf(const char *text, const char *fmt, va_list ap) __attribute__((format(scanf, 2, 0)));
}
