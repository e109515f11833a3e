/*
 * The character-set registry and the UTF conversions. The registry is a
 * list, newest first, that starts with the built-in "default" table (ISO
 * 8859-1 with ASCII case maps only); tables of modules join it when they
 * load. The UTF-8 decoder follows the sequence-length table below, so
 * over-long forms, surrogates and values above U+10FFFF are refused.
 */
#include <norva/ctype.h>
#include <norva/byteorder.h>
#include <norva/errno.h>
#include <norva/export.h>
#include <norva/kernel.h>
#include <norva/module.h>
#include <norva/nls.h>
#include <norva/spinlock.h>
#include <norva/string.h>

#include "nls_internal.h"

namespace
{

/* One row per sequence length: lead-byte mask and value, shift, value mask, smallest value. */
struct utf8_row {
	u32 byte_mask, byte_value;
	int shift;
	u32 value_mask, smallest;
};

// The row index plus one is the sequence length, and value_mask is also the largest value that
// length can hold. The last two rows yield no character, since their smallest values already
// exceed U+10FFFF.
constexpr utf8_row utf8_rows[] = {
    {0x80, 0x00, 0, 0x7F, 0},
    {0xE0, 0xC0, 6, 0x7FF, 0x80},
    {0xF0, 0xE0, 12, 0xFFFF, 0x800},
    {0xF8, 0xF0, 18, 0x1FFFFF, 0x10000},
    {0xFC, 0xF8, 24, 0x3FFFFFF, 0x200000},
    {0xFE, 0xFC, 30, 0x7FFFFFFF, 0x4000000},
};

constexpr u32 UNICODE_MAX = 0x10FFFF;
constexpr u32 SURROGATE_FIRST = 0xD800, SURROGATE_LAST = 0xDFFF;
constexpr u32 SURROGATE_LOW_FIRST = 0xDC00;
constexpr u32 PLANE_1 = 0x10000;

bool unicode_refused(u32 cp)
{
	return cp > UNICODE_MAX || (cp >= SURROGATE_FIRST && cp <= SURROGATE_LAST);
}

// The two fixed orders accept an unaligned p; the host order dereferences it directly and needs an
// aligned one.
u16 unit_load(const u16 *p, utf16_order order)
{
	switch (order) {
	case UTF16_LITTLE_ENDIAN:
		return get_unaligned_le16(p);
	case UTF16_BIG_ENDIAN:
		return get_unaligned_be16(p);
	default:
		return *p;
	}
}

void unit_store(u16 *p, u16 unit, utf16_order order)
{
	switch (order) {
	case UTF16_LITTLE_ENDIAN:
		put_unaligned_le16(unit, p);
		break;
	case UTF16_BIG_ENDIAN:
		put_unaligned_be16(unit, p);
		break;
	default:
		*p = unit;
	}
}

/* The built-in "default" table: ISO 8859-1 coding with ASCII case maps. */
constexpr byte_map default_lower = ascii_case_map(true);
constexpr byte_map default_upper = ascii_case_map(false);

codepage_table default_table = {
    .charset = "default",
    .alias = nullptr,
    .from_unicode = latin1_from_unicode,
    .to_unicode = latin1_to_unicode,
    .lower_map = default_lower.bytes,
    .upper_map = default_upper.bytes,
    .owner = nullptr,
    .next = nullptr,
};

DEFINE_SPINLOCK(registry_lock);
codepage_table *registry GUARDED_BY(registry_lock) = &default_table;

/* Names a module request may carry: letters, digits, "-" and "_". */
bool table_name_plain(const char *name)
{
	if (!*name)
		return false;
	for (const char *p = name; *p; p++)
		if (!isalnum(u8(*p)) && *p != '-' && *p != '_')
			return false;
	return true;
}

// The newest table wins when two share a name. A hit carries a reference on its owner.
codepage_table *table_find(const char *name)
{
	spin_lock(&registry_lock);
	codepage_table *t = registry;
	for (; t; t = t->next) {
		if (strcmp(t->charset, name) == 0 || (t->alias && strcmp(t->alias, name) == 0))
			break;
	}
	// The reference is taken under the lock, so the table cannot be unregistered between being
	// found and being held.
	if (t && !try_module_get(t->owner))
		t = nullptr;
	spin_unlock(&registry_lock);
	return t;
}

} // namespace

int latin1_from_unicode(u16 unit, u8 *out, int room)
{
	if (room <= 0)
		return -ENAMETOOLONG;
	if (unit > 0xFF)
		return -EINVAL;
	*out = u8(unit);
	return 1;
}

// The length is ignored, so the caller must have at least one byte. Byte 0 stores 0 in *unit and
// still returns -EINVAL.
int latin1_to_unicode(const u8 *in, int, u16 *unit)
{
	*unit = *in;
	return *unit ? 1 : -EINVAL;
}

extern "C" {

int codepage_register(codepage_table *table, module *owner)
{
	if (table->next)
		return -EBUSY;
	spin_lock(&registry_lock);
	// A null next does not prove that a table is unlisted: the default table at the tail has one
	// too, so the list is walked.
	for (codepage_table *t = registry; t; t = t->next) {
		if (t == table) {
			spin_unlock(&registry_lock);
			return -EBUSY;
		}
	}
	table->owner = owner;
	table->next = registry;
	registry = table;
	spin_unlock(&registry_lock);
	return 0;
}

void codepage_unregister(codepage_table *table)
{
	spin_lock(&registry_lock);
	// Walking the links rather than the tables lets the head be removed like any other entry. A
	// table that is not listed is left untouched.
	for (codepage_table **p = &registry; *p; p = &(*p)->next) {
		if (*p == table) {
			*p = table->next;
			// Without this a later codepage_register would refuse the table with -EBUSY.
			table->next = nullptr;
			break;
		}
	}
	spin_unlock(&registry_lock);
}

// The result of the module request is ignored; the second lookup alone decides. The caller gives
// the table back through unload_nls.
codepage_table *load_nls(const char *name)
{
	if (!table_name_plain(name))
		return nullptr;
	codepage_table *t = table_find(name);
	if (t)
		return t;
	(void)__request_module(true, "nls_%s", name);
	return table_find(name);
}

codepage_table *load_nls_default(void)
{
	codepage_table *t = load_nls("iso8859-1");
	return t ? t : &default_table;
}

void unload_nls(codepage_table *table)
{
	if (table)
		module_put(table->owner);
}

// Continuation bits are shifted in under the unmasked lead byte until a row matches the lead. For
// E2 82 AC the value goes 0xE2, 0x3882, 0xE20AC, and the third row's mask leaves 0x20AC; the
// result is 3, the bytes used.
int utf8_to_utf32(const u8 *s, int len, u32 *out)
{
	if (len <= 0)
		len = 1;
	u32 first = *s, value = first;
	for (unsigned row = 0; row < ARRAY_SIZE(utf8_rows); row++) {
		const utf8_row &r = utf8_rows[row];
		if ((first & r.byte_mask) == r.byte_value) {
			value &= r.value_mask;
			if (value < r.smallest || unicode_refused(value))
				return -EILSEQ;
			*out = value;
			return int(row + 1);
		}
		// A lead such as 0xFF matches no row; stopping here avoids reading a seventh byte.
		if (row + 1 == ARRAY_SIZE(utf8_rows))
			break;
		// Length is checked before the next byte is read, so a lone 0x80 gives -EOVERFLOW, not
		// -EILSEQ.
		if (int(row + 1) >= len)
			return -EOVERFLOW;
		u32 next = s[row + 1];
		if ((next & 0xC0) != 0x80)
			return -EILSEQ;
		value = (value << 6) | (next & 0x3F);
	}
	return -EILSEQ;
}

int utf32_to_utf8(u32 cp, u8 *out, int room)
{
	if (!out)
		return 0;
	if (unicode_refused(cp))
		return -EILSEQ;
	// The first row wide enough gives the shortest form. 0x20AC takes the third: 0xE0 | 2, then
	// 0x80 | 0x02 and 0x80 | 0x2C, so E2 82 AC.
	for (unsigned row = 0; row < ARRAY_SIZE(utf8_rows); row++) {
		const utf8_row &r = utf8_rows[row];
		if (cp > r.value_mask)
			continue;
		int n = int(row + 1);
		if (room < n)
			return -EOVERFLOW;
		int shift = r.shift;
		out[0] = u8(r.byte_value | (cp >> shift));
		for (int k = 1; k < n; k++) {
			shift -= 6;
			out[k] = u8(0x80 | ((cp >> shift) & 0x3F));
		}
		return n;
	}
	return -EILSEQ;
}

// Returns the units written and adds no terminator. Any decoding error, truncation included,
// becomes -EINVAL, even after units have been stored.
int utf8s_to_utf16s(const u8 *s, int len, utf16_order order, u16 *out, int room)
{
	u16 *op = out;
	while (len > 0 && room > 0 && *s) {
		if (*s < 0x80) {
			unit_store(op++, *s++, order);
			len--;
			room--;
			continue;
		}
		u32 cp;
		int used = utf8_to_utf32(s, len, &cp);
		if (used < 0)
			return -EINVAL;
		s += used;
		len -= used;
		if (cp >= PLANE_1) {
			// A pair is never split: with room for one unit the conversion ends before it.
			if (room < 2)
				break;
			// U+1F600 leaves 0xF600: the upper bits 0x3D give 0xD83D, the lower ten 0x200 give
			// 0xDE00.
			cp -= PLANE_1;
			unit_store(op++, u16(SURROGATE_FIRST | (cp >> 10)), order);
			unit_store(op++, u16(SURROGATE_LOW_FIRST | (cp & 0x3FF)), order);
			room -= 2;
		} else {
			unit_store(op++, u16(cp), order);
			room--;
		}
	}
	return int(op - out);
}

int utf16s_to_utf8s(const u16 *units, int len, utf16_order order, u8 *out, int room)
{
	u8 *op = out;
	while (len > 0 && room > 0) {
		u32 u = unit_load(units, order);
		if (!u)
			break;
		// Stepping on before the unit is classified lets each continue below skip it without
		// looping forever.
		units++;
		len--;
		if (u < 0x80) {
			*op++ = u8(u);
			room--;
			continue;
		}
		if (u >= SURROGATE_FIRST && u <= SURROGATE_LAST) {
			if (u >= SURROGATE_LOW_FIRST)
				continue; /* a low surrogate on its own */
			if (len <= 0)
				break;
			u32 low = unit_load(units, order);
			// Only the high surrogate is dropped: D83D 0041 still yields "A".
			if (low < SURROGATE_LOW_FIRST || low > SURROGATE_LAST)
				continue; /* the next unit is looked at on its own */
			u = PLANE_1 + ((u & 0x3FF) << 10) + (low & 0x3FF);
			units++;
			len--;
		}
		int n = utf32_to_utf8(u, op, room);
		if (n == -EILSEQ)
			continue;
		// No partial character is written: 0x41, 0x20AC with room 3 stores "A", then stops because
		// two bytes remain and three are needed.
		if (n < 0)
			break;
		op += n;
		room -= n;
	}
	return int(op - out);
}

} // extern "C"

KERNEL_EXPORT(load_nls);
KERNEL_EXPORT(load_nls_default);
KERNEL_EXPORT(unload_nls);
// The registry links the caller's own table, not a copy, so a module must unregister it before its
// memory goes away.
KERNEL_EXPORT(codepage_register);
KERNEL_EXPORT(codepage_unregister);
KERNEL_EXPORT(utf8_to_utf32);
KERNEL_EXPORT(utf32_to_utf8);
KERNEL_EXPORT(utf8s_to_utf16s);
KERNEL_EXPORT(utf16s_to_utf8s);
