/* CRC-ITU-T (polynomial 0x1021, most significant bit first), one table step per byte. */
#include <norva/crc-itu-t.h>

#include "crc_table.h"

namespace
{
struct crc_itu_t_table_t {
	u16 t[256];
};
constexpr crc_itu_t_table_t make_table()
{
	crc_itu_t_table_t c{};
	norva::crc::msb_table<u16, 16>(c.t, 0x1021);
	return c;
}
constexpr crc_itu_t_table_t crc_itu_t_table = make_table();
static_assert(crc_itu_t_table.t[1] == 0x1021);
} // namespace

extern "C" u16 crc_itu_t(u16 crc, const void *buffer, size_t len)
{
	const u8 *p = static_cast<const u8 *>(buffer);
	while (len--)
		crc = u16((crc << 8) ^ crc_itu_t_table.t[((crc >> 8) ^ *p++) & 0xff]);
	return crc;
}
