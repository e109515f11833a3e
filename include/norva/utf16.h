/*
 * UTF-16 text to UTF-8: the conversion of strings that devices and disks
 * store as 16-bit code units (USB string descriptors, long file names).
 */
#pragma once

#include <norva/types.h>

/* The byte order of the code units. */
enum utf16_endian : int {
	UTF16_HOST_ENDIAN = 0,
	UTF16_LITTLE_ENDIAN = 1,
	UTF16_BIG_ENDIAN = 2,
};

extern "C" {
/*
 * Converts up to count units to UTF-8 into at most size bytes, stopping at
 * a 0 unit or when the next character does not fit whole; surrogate pairs
 * become one character, a lone surrogate is dropped. No terminating 0 is
 * written. Returns the bytes written.
 */
int utf16s_to_utf8s(const u16 *units, int count, utf16_endian endian, u8 *out, int size);
}
