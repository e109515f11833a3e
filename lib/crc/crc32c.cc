/*
 * CRC-32C (Castagnoli, reflected polynomial 0x82F63B78): the checksum of
 * the file-system metadata.
 */
#include <norva/crc32c.h>

#include "crc_table.h"

namespace
{
constexpr norva::crc::braid_table crc32c_table = norva::crc::lsb_braid(0x82F63B78);
static_assert(crc32c_table.t0[1] == 0xF26B8303);
} // namespace

extern "C" u32 crc32c(u32 crc, const void *buffer, size_t len)
{
	return norva::crc::lsb_update32(crc, static_cast<const u8 *>(buffer), len, crc32c_table);
}
