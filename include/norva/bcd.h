/* Binary-coded decimal: two decimal digits in the nibbles of a byte. */
#pragma once

#include <norva/types.h>

static constexpr unsigned _bcd2bin(u8 value)
{
	return (value & 0x0fu) + (value >> 4) * 10u;
}

static constexpr u8 _bin2bcd(unsigned value)
{
	return u8(((value / 10) << 4) | (value % 10));
}
