/*
 * Native language support: the character-set tables that turn the bytes of
 * a code page into UTF-16 units and back, with their case maps, the
 * registry that finds a table by name (asking for its module when it is
 * not there), and the conversions between UTF-8, UTF-32 and UTF-16.
 */
#pragma once

#include <norva/types.h>

struct module;

/* A character-set table; immutable once registered. */
struct codepage_table {
	const char *charset;
	const char *alias;
	/* One UTF-16 unit into at most room bytes: the bytes written or a negative error. */
	int (*from_unicode)(u16 unit, u8 *out, int room);
	/* The unit of the character at in (len bytes there): the bytes used or an error. */
	int (*to_unicode)(const u8 *in, int len, u16 *unit);
	/* Entry b: the other-case form of byte b, or 0 when it has none. */
	const u8 *lower_map;
	const u8 *upper_map;
	module *owner;
	codepage_table *next;
};

/* Byte orders of UTF-16 text: the host's, little-endian, big-endian. */
enum utf16_order {
	UTF16_HOST_ORDER = 0,
	UTF16_LITTLE_ENDIAN = 1,
	UTF16_BIG_ENDIAN = 2,
};

/* The longest byte form of one character in any table. */
#define NLS_MAX_CHARSET_SIZE 6

static inline u8 codepage_tolower(const codepage_table *t, u8 c)
{
	u8 v = t->lower_map[c];
	return v ? v : c;
}

static inline u8 codepage_toupper(const codepage_table *t, u8 c)
{
	u8 v = t->upper_map[c];
	return v ? v : c;
}

/* Whether two byte strings of len bytes match with case folded through the table. */
static inline bool codepage_strnicmp_equal(const codepage_table *t, const u8 *a, const u8 *b,
					   u32 len)
{
	for (u32 k = 0; k < len; k++)
		if (codepage_tolower(t, a[k]) != codepage_tolower(t, b[k]))
			return false;
	return true;
}

extern "C" {
/*
 * The table of a name (its charset or alias), with a reference on its
 * owner; a name that is not there is asked for as the module "nls_NAME".
 * Only names of letters, digits, "-" and "_" are looked for: any other
 * name is none at once.
 */
codepage_table *load_nls(const char *name);
/* "iso8859-1", or the built-in "default" table when it cannot be had. */
codepage_table *load_nls_default(void);
void unload_nls(codepage_table *table);
/* Start-up only: prepends the table (-EBUSY when it is listed already). */
[[nodiscard]] int codepage_register(codepage_table *table, module *owner);
void codepage_unregister(codepage_table *table);

/* One UTF-8 sequence: bytes used, -EILSEQ or -EOVERFLOW. */
int utf8_to_utf32(const u8 *s, int len, u32 *out);
/* One code point into at most room bytes: bytes written, 0 without output, or an error. */
int utf32_to_utf8(u32 cp, u8 *out, int room);
/* UTF-8 text to UTF-16 units (no terminator): units written or -EINVAL. */
int utf8s_to_utf16s(const u8 *s, int len, utf16_order order, u16 *out, int room);
/* UTF-16 units to UTF-8 (no terminator): bytes written. */
int utf16s_to_utf8s(const u16 *units, int len, utf16_order order, u8 *out, int room);
}
