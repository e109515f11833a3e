/* CRC-16 (polynomial 0x8005, reflected 0xA001), one table step per byte. */
#include <norva/crc16.h>

#include "crc_table.h"

namespace
{
struct crc16_table_t {
	u16 t[256];
};
constexpr crc16_table_t make_table()
{
	crc16_table_t c{};
	norva::crc::lsb_table<u16>(c.t, 0xA001);
	return c;
}
constexpr crc16_table_t crc16_table = make_table();
static_assert(crc16_table.t[1] == 0xC0C1);
} // namespace

extern "C" u16 crc16(u16 crc, const void *buffer, size_t len)
{
	const u8 *p = static_cast<const u8 *>(buffer);
	while (len--)
		crc = u16((crc >> 8) ^ crc16_table.t[(crc ^ *p++) & 0xff]);
	return crc;
}
