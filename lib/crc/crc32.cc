/*
 * CRC-32 (polynomial 0x04C11DB7) in both bit orders: the reflected form of
 * file systems, partition tables and compressed streams, and the
 * most-significant-first form of the journal.
 */
#include <norva/crc32.h>

#include "crc_table.h"

namespace
{
constexpr norva::crc::braid_table crc32_le_table = norva::crc::lsb_braid(0xEDB88320);
constexpr norva::crc::slice8_table crc32_be_table = norva::crc::msb_slice8(0x04C11DB7);
static_assert(crc32_le_table.t0[1] == 0x77073096);
static_assert(crc32_be_table.t[0][1] == 0x04C11DB7);
} // namespace

extern "C" u32 crc32_le(u32 crc, const void *buffer, size_t len)
{
	return norva::crc::lsb_update32(crc, static_cast<const u8 *>(buffer), len, crc32_le_table);
}

extern "C" u32 crc32_be(u32 crc, const void *buffer, size_t len)
{
	return norva::crc::msb_update32(crc, static_cast<const u8 *>(buffer), len, crc32_be_table);
}
