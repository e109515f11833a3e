/* CRC-ITU-T (polynomial 0x1021, most significant bit first), one table step per byte. */
#include <norva/crc-itu-t.h>

#include "crc_table.h"

namespace
{
constexpr auto crc_itu_t_table = norva::crc::make_msb_table<u16, 16>(0x1021);
static_assert(crc_itu_t_table.t[1] == 0x1021);
} // namespace

extern "C" u16 crc_itu_t(u16 crc, const void *buffer, size_t len)
{
	const u8 *p = static_cast<const u8 *>(buffer);
	while (len--)
		crc = u16((crc << 8) ^ crc_itu_t_table.t[((crc >> 8) ^ *p++) & 0xff]);
	return crc;
}
