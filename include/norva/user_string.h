/*
 * NUL-terminated strings in user memory, read a word at a time through the
 * user copy (faults are reported by it, never taken).
 */
#pragma once

#include <norva/compiler.h>
#include <norva/types.h>

extern "C" {
/*
 * Copies up to count bytes until a NUL: the string's length (dst then holds
 * it with its NUL), count when no NUL came (dst is not terminated), 0 for
 * count <= 0, -EFAULT on a fault.
 */
[[nodiscard]] long user_strncpy(char *dst, const char *src, long count);
/* The length including the NUL, count + 1 when none lies within count bytes; 0 on a fault. */
[[nodiscard]] long user_strnlen(const char *str, long count);
}
