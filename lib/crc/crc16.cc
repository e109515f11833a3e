/* CRC-16 (polynomial 0x8005, reflected 0xA001), one table step per byte. */
#include <norva/crc16.h>

#include "crc_table.h"

namespace
{
constexpr auto crc16_table = norva::crc::make_lsb_table<u16>(0xA001);
static_assert(crc16_table.t[1] == 0xC0C1);
} // namespace

extern "C" u16 crc16(u16 crc, const void *buffer, size_t len)
{
	const u8 *p = static_cast<const u8 *>(buffer);
	while (len--)
		crc = u16((crc >> 8) ^ crc16_table.t[(crc ^ *p++) & 0xff]);
	return crc;
}
