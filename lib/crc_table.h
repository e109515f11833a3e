/*
 * Table generation for the table-driven CRCs, at compile time. Slice 0 of
 * each table is the classic 256-entry table (the register after shifting
 * byte i through 8 steps); the further slices of the 32-bit CRCs let the
 * update consume eight bytes per step (entry k of byte i is the CRC of byte
 * i followed by k zero bytes). Internal to lib/.
 */
#pragma once

#include <norva/byteorder.h>
#include <norva/types.h>

namespace norva::crc
{
/* Least-significant-bit-first table for a reflected polynomial. */
template <typename T>
constexpr void lsb_table(T *t, T reflected_poly)
{
	for (u32 i = 0; i < 256; i++) {
		T r = T(i);
		for (int k = 0; k < 8; k++)
			r = (r & 1) ? T((r >> 1) ^ reflected_poly) : T(r >> 1);
		t[i] = r;
	}
}

/* Most-significant-bit-first table of a register `width` bits wide. */
template <typename T, int width>
constexpr void msb_table(T *t, T poly)
{
	constexpr T top = T(T(1) << (width - 1));
	for (u32 i = 0; i < 256; i++) {
		T r = T(T(i) << (width - 8));
		for (int k = 0; k < 8; k++)
			r = (r & top) ? T((r << 1) ^ poly) : T(r << 1);
		t[i] = r;
	}
}

struct slice8_table {
	u32 t[8][256];
};

constexpr slice8_table lsb_slice8(u32 reflected_poly)
{
	slice8_table s{};
	lsb_table<u32>(s.t[0], reflected_poly);
	for (int k = 1; k < 8; k++)
		for (u32 i = 0; i < 256; i++)
			s.t[k][i] = (s.t[k - 1][i] >> 8) ^ s.t[0][s.t[k - 1][i] & 0xff];
	return s;
}

constexpr slice8_table msb_slice8(u32 poly)
{
	slice8_table s{};
	msb_table<u32, 32>(s.t[0], poly);
	for (int k = 1; k < 8; k++)
		for (u32 i = 0; i < 256; i++)
			s.t[k][i] = (s.t[k - 1][i] << 8) ^ s.t[0][s.t[k - 1][i] >> 24];
	return s;
}

/* Reflected 32-bit CRC update, eight bytes per step after alignment. */
static inline u32 lsb_update32(u32 crc, const u8 *p, size_t len, const slice8_table &s)
{
	const auto &t = s.t;
	for (; len && ((uintptr_t)p & 3); len--)
		crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
	for (; len >= 8; len -= 8, p += 8) {
		u32 a = crc ^ get_unaligned_le32(p);
		u32 b = get_unaligned_le32(p + 4);
		crc = t[7][a & 0xff] ^ t[6][(a >> 8) & 0xff] ^ t[5][(a >> 16) & 0xff] ^
		      t[4][a >> 24] ^ t[3][b & 0xff] ^ t[2][(b >> 8) & 0xff] ^
		      t[1][(b >> 16) & 0xff] ^ t[0][b >> 24];
	}
	while (len--)
		crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
	return crc;
}

/* Most-significant-bit-first 32-bit CRC update, eight bytes per step. */
static inline u32 msb_update32(u32 crc, const u8 *p, size_t len, const slice8_table &s)
{
	const auto &t = s.t;
	for (; len && ((uintptr_t)p & 3); len--)
		crc = (crc << 8) ^ t[0][(crc >> 24) ^ *p++];
	for (; len >= 8; len -= 8, p += 8) {
		u32 a = crc ^ get_unaligned_be32(p);
		u32 b = get_unaligned_be32(p + 4);
		crc = t[7][a >> 24] ^ t[6][(a >> 16) & 0xff] ^ t[5][(a >> 8) & 0xff] ^
		      t[4][a & 0xff] ^ t[3][b >> 24] ^ t[2][(b >> 16) & 0xff] ^
		      t[1][(b >> 8) & 0xff] ^ t[0][b & 0xff];
	}
	while (len--)
		crc = (crc << 8) ^ t[0][(crc >> 24) ^ *p++];
	return crc;
}
} // namespace norva::crc
