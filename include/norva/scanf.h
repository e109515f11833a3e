/*
 * The lenient parsers: simple_strtoul and relatives (no error reporting,
 * they return where they stopped) and sscanf over a string.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/types.h>
#include <stdarg.h>

extern "C" {
unsigned long long simple_strtoull(const char *s, char **end, unsigned base);
unsigned long simple_strtoul(const char *s, char **end, unsigned base);
long long simple_strtoll(const char *s, char **end, unsigned base);
long simple_strtol(const char *s, char **end, unsigned base);

__scanf(2, 3) int KLIBC(sscanf)(const char *buf, const char *fmt, ...);
__scanf(2, 0) int KLIBC(vsscanf)(const char *buf, const char *fmt, va_list args);
}
