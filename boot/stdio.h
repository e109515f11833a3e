/*
 * The wrapper's formatted output: a small formatter and printf on top of
 * the console's write operation.
 */
#ifndef BOOT_STDIO_H
#define BOOT_STDIO_H

#include <stdarg.h>

#include "bootwrap.h"

/* printf's buffer; one call's text with its terminator fits in it. */
constexpr size_t BOOT_SPRINT_BUF_SIZE = 1024;

extern "C" {
/*
 * Formats into buf, storing at most size - 1 characters and a terminator
 * (text beyond that is cut); returns the number of characters stored.
 */
int BLIBC(vsnprintf)(char *buf, size_t size, const char *fmt, va_list args)
    __attribute__((format(__printf__, 3, 0)));
/* Unbounded: the caller's buffer must hold the whole text. */
int BLIBC(vsprintf)(char *buf, const char *fmt, va_list args)
    __attribute__((format(__printf__, 2, 0)));
}

/* Divides *n by base in place and returns the remainder (32-bit operations only). */
u32 div64_32(u64 *n, u32 base);

#endif
