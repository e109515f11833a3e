/*
 * Formatted output into bounded buffers (vsnprintf and its wrappers), and
 * the pieces the pointer conversions ("%p" and its extension letters) are
 * built from: the decoded conversion and the output cursor.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/gfp.h>
#include <norva/types.h>
#include <stdarg.h>

extern "C" {
__printf(3, 0) int KLIBC(vsnprintf)(char *buf, size_t size, const char *fmt, va_list args);
__printf(3, 4) int KLIBC(snprintf)(char *buf, size_t size, const char *fmt, ...);
__printf(2, 0) int KLIBC(vsprintf)(char *buf, const char *fmt, va_list args);
__printf(2, 3) int KLIBC(sprintf)(char *buf, const char *fmt, ...);
/* The characters actually stored: the full length when it fits, else size - 1 (0 for size 0). */
__printf(3, 0) int vsnprintf_clamped(char *buf, size_t size, const char *fmt, va_list args);
__printf(3, 4) int scnprintf(char *buf, size_t size, const char *fmt, ...);

/*
 * Formatted text in a new kmalloc string (freed with kfree), or null. The
 * constant form returns a format without conversions, or the argument of a
 * lone "%s", through kstrdup_const (free it with kfree_const).
 */
__printf(2, 0) char *kvasprintf(gfp_mask gfp, const char *fmt, va_list args);
__printf(2, 3) char *kasprintf(gfp_mask gfp, const char *fmt, ...);
__printf(2, 0) const char *kvasprintf_const(gfp_mask gfp, const char *fmt, va_list args);

/*
 * An unsigned value in decimal, right-aligned with spaces to at least
 * `width` characters, without a NUL; the number of characters, or 0 when
 * the text or the width does not fit in `size`.
 */
int number_to_decimal_text(char *buf, size_t size, u64 value, int width);
}

/* The argument of "%pV": a nested format and its arguments. */
struct format_with_args {
	const char *fmt;
	va_list *va;
};

/* "%pK": 0 hashes like "%p", 1 shows addresses to privileged readers only, 2 and above never. */
extern int kptr_restrict;
/* Fills the key of the hashed "%p" from the random generator; bare "%p" prints "(ptrval)" before.
 */
void pointer_hash_key_fill(void);
/* The early options "hash_pointers", "no_hash_pointers" and "debug_boot_weak_hash". */
int option_hash_pointers(char *value);
int option_no_hash_pointers(char *value);
int option_debug_boot_weak_hash(char *value);
/* Applies the "hash_pointers" mode at the end of the memory start-up. */
void hash_pointers_apply(void);

/* One decoded conversion. */
struct format_spec {
	u8 flags;
	u8 base;
	s16 precision;   /* -1: none */
	s32 field_width; /* -1: none */
};
static_assert(sizeof(format_spec) == 8);

#define FMT_SIGN    1  /* signed conversion */
#define FMT_LEFT    2  /* "-" */
#define FMT_PLUS    4  /* "+" */
#define FMT_SPACE   8  /* " " */
#define FMT_ZEROPAD 16 /* "0" */
#define FMT_SMALL   32 /* lower-case hex digits and prefix */
#define FMT_SPECIAL 64 /* "#" */

/*
 * The output cursor: characters are stored only while they fit, but the
 * length always advances, so that it ends as the length of the full text.
 */
struct fmt_out {
	char *buf;
	size_t size;
	size_t len;
};

static inline void fmt_putc(fmt_out *out, char c)
{
	if (out->len < out->size)
		out->buf[out->len] = c;
	out->len++;
}

/* Renderers shared by the conversions. */
void fmt_number(fmt_out *out, u64 num, format_spec fs);
void fmt_string(fmt_out *out, const char *s, format_spec fs);
/* "(null)" / "(efault)" for pointers that must not be dereferenced; true when it printed one. */
bool fmt_check_pointer(fmt_out *out, const void *ptr, format_spec fs);
/* An address as lower-case hex, zero-padded to 8 digits unless a width is given. */
void fmt_pointer_hex(fmt_out *out, const void *ptr, format_spec fs);

/*
 * A pointer conversion: `ext` is the text after "p" (its extension letters).
 * The table of conversions is keyed by the first extension letter; letters
 * without a row, and no letter, print the hashed pointer.
 */
typedef void (*pointer_conversion_fn)(fmt_out *out, const char *ext, void *ptr, format_spec fs);
struct pointer_conversion {
	char letter;
	pointer_conversion_fn render;
};
