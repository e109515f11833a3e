/*
 * CRC-7 (polynomial 0x09) for the SD protocol, kept in bits 7..1 of a byte
 * so that the table step needs no shift: the polynomial becomes 0x12.
 */
#include <norva/crc7.h>

#include "crc_table.h"

namespace
{
constexpr auto crc7_table = norva::crc::make_msb_table<u8, 8>(0x12);
static_assert(crc7_table.t[1] == 0x12);
} // namespace

extern "C" u8 crc7_be(u8 crc, const void *buffer, size_t len)
{
	const u8 *p = static_cast<const u8 *>(buffer);
	while (len--)
		crc = crc7_table.t[crc ^ *p++];
	return crc;
}
