/*
 * Text utilities: white-space trimming, settings-file comparisons,
 * replacement, human-readable sizes, backslash escaping and unescaping.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/gfp.h>
#include <norva/types.h>

/* Units word of string_format_size. */
#define STRING_UNITS_10       0
#define STRING_UNITS_2        (1U << 0)
#define STRING_UNITS_NO_SPACE (1U << 30)
#define STRING_UNITS_NO_BYTES (1U << 31)

/* Escape classes of string_escape_mem. */
#define ESCAPE_SPACE   0x01
#define ESCAPE_SPECIAL 0x02
#define ESCAPE_NULL    0x04
#define ESCAPE_OCTAL   0x08
#define ESCAPE_ANY     (ESCAPE_SPACE | ESCAPE_OCTAL | ESCAPE_SPECIAL | ESCAPE_NULL)
#define ESCAPE_NP      0x10
#define ESCAPE_ANY_NP  (ESCAPE_ANY | ESCAPE_NP)
#define ESCAPE_HEX     0x20
#define ESCAPE_NA      0x40
#define ESCAPE_NAP     0x80
#define ESCAPE_APPEND  0x100

/* Unescape classes of string_unescape. */
#define UNESCAPE_SPACE   0x01
#define UNESCAPE_OCTAL   0x02
#define UNESCAPE_HEX     0x04
#define UNESCAPE_SPECIAL 0x08
#define UNESCAPE_ANY     (UNESCAPE_SPACE | UNESCAPE_OCTAL | UNESCAPE_HEX | UNESCAPE_SPECIAL)

extern "C" {
char *skip_spaces(const char *s);
char *strim(char *s);
bool sysfs_streq(const char *a, const char *b);
[[nodiscard]] int __sysfs_match_string(const char *const *array, size_t n, const char *s);
[[nodiscard]] int string_array_index(const char *const *array, size_t n, const char *s);
char *strreplace(char *s, char old, char repl);
char *kstrdup_replacing(const char *s, char old, char repl, gfp_mask gfp);
void memcpy_and_pad(void *dst, size_t dst_len, const void *src, size_t count, int pad);
char *kstrdup_escaped(const char *s, gfp_mask gfp);

void string_format_size(u64 size, u64 blk_size, unsigned units, char *buf, int len);
/* The full escaped length; bytes past dst_len are counted but not written. */
int string_escape_mem(const char *src, size_t src_len, char *dst, size_t dst_len, unsigned flags,
		      const char *only);
/* The bytes written before the terminating NUL; size 0 means unlimited. */
int string_unescape(const char *src, char *dst, size_t size, unsigned flags);
}

#define sysfs_match_string(array, s) \
	__sysfs_match_string(array, sizeof(array) / sizeof((array)[0]), s)
