/*
 * What the built-in character-set tables share: case maps built at compile
 * time from the identity with overrides, and the ISO 8859-1 coding.
 */
#pragma once

#include <norva/nls.h>
#include <norva/types.h>

struct byte_map {
	u8 bytes[256];
};

/* One override of a case map: byte, its other-case form (0: none). */
struct byte_pair {
	u8 from, to;
};

/* The identity with A-Z to a-z (lower) or a-z to A-Z (upper). */
constexpr byte_map ascii_case_map(bool lower)
{
	byte_map m = {};
	for (unsigned b = 0; b < 256; b++)
		m.bytes[b] = u8(b);
	for (unsigned b = 'A'; b <= 'Z'; b++)
		m.bytes[lower ? b : b + 0x20] = u8(lower ? b + 0x20 : b);
	return m;
}

template <unsigned N>
constexpr byte_map case_map_with(bool lower, const byte_pair (&pairs)[N])
{
	byte_map m = ascii_case_map(lower);
	for (const byte_pair &p : pairs)
		m.bytes[p.from] = p.to;
	return m;
}

/* Byte b is U+00bb: from and to UTF-16 (byte 0 decodes to no character). */
int latin1_from_unicode(u16 unit, u8 *out, int room);
int latin1_to_unicode(const u8 *in, int len, u16 *unit);

extern "C" {
/* The start-up registrations of the built-in tables: "cp437", then "iso8859-1". */
int nls_cp437_start(void);
int nls_latin1_start(void);
}
