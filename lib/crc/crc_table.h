/*
 * Table generation for the table-driven CRCs, at compile time. Slice 0 of
 * each table is the classic 256-entry table (the register after shifting
 * byte i through 8 steps); the further slices of the most-significant-first
 * CRC-32 let its update consume eight bytes per step (entry k of byte i is
 * the CRC of byte i followed by k zero bytes), and the reflected 32-bit CRCs
 * run four lanes side by side (below). Internal to lib/.
 */
#pragma once

#include <norva/byteorder.h>
#include <norva/compiler.h>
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

/* One 256-entry table, as a value that constexpr functions can return. */
template <typename T>
struct table256 {
	T t[256];
};

template <typename T>
constexpr table256<T> make_lsb_table(T reflected_poly)
{
	table256<T> c{};
	lsb_table<T>(c.t, reflected_poly);
	return c;
}

template <typename T, int width>
constexpr table256<T> make_msb_table(T poly)
{
	table256<T> c{};
	msb_table<T, width>(c.t, poly);
	return c;
}

struct slice8_table {
	u32 t[8][256];
};

/*
 * The reflected 32-bit CRCs consume 32-byte blocks as four interleaved
 * lanes of eight bytes: each lane's register is carried to the same lane
 * of the next block, so braid[j][i] is the register of byte i followed by
 * 24 + j zero bytes (byte m of a lane's eight moves 31 - m bytes on). The
 * four registers are independent chains of lookups, which keeps the load
 * units busy; the last block folds them back into one register.
 */
constexpr size_t braid_lanes = 4;
constexpr size_t braid_block = 8 * braid_lanes;

struct braid_table {
	u32 t0[256];
	u32 braid[8][256];
};

constexpr braid_table lsb_braid(u32 reflected_poly)
{
	braid_table s{};
	lsb_table<u32>(s.t0, reflected_poly);
	u32 t[256] = {};
	for (u32 i = 0; i < 256; i++)
		t[i] = s.t0[i];
	for (size_t k = 1; k < braid_block; k++) {
		for (u32 i = 0; i < 256; i++)
			t[i] = (t[i] >> 8) ^ s.t0[t[i] & 0xff];
		if (k >= braid_block - 8)
			for (u32 i = 0; i < 256; i++)
				s.braid[k - (braid_block - 8)][i] = t[i];
	}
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

static __always_inline u32 lsb_byte(u32 crc, u8 b, const u32 (&t0)[256])
{
	return (crc >> 8) ^ t0[(crc ^ b) & 0xff];
}

/* One lane's eight bytes, carried a whole block on. */
static __always_inline u32 lsb_lane(u32 crc, const u8 *p, const u32 (&t)[8][256])
{
	u32 a = crc ^ get_unaligned_le32(p);
	u32 b = get_unaligned_le32(p + 4);
	return t[7][a & 0xff] ^ t[6][(a >> 8) & 0xff] ^ t[5][(a >> 16) & 0xff] ^ t[4][a >> 24] ^
	       t[3][b & 0xff] ^ t[2][(b >> 8) & 0xff] ^ t[1][(b >> 16) & 0xff] ^ t[0][b >> 24];
}

/* The reflected update: whole blocks by lanes, the rest a byte at a time. */
static inline u32 lsb_update32(u32 crc, const u8 *p, size_t len, const braid_table &s)
{
	const auto &t0 = s.t0;
	for (; len && ((uintptr_t)p & 3); len--)
		crc = lsb_byte(crc, *p++, t0);
	if (len >= 2 * braid_block) {
		size_t blocks = len / braid_block;
		len -= blocks * braid_block;
		u32 r0 = crc, r1 = 0, r2 = 0, r3 = 0;
		for (; blocks > 1; blocks--, p += braid_block) {
			r0 = lsb_lane(r0, p, s.braid);
			r1 = lsb_lane(r1, p + 8, s.braid);
			r2 = lsb_lane(r2, p + 16, s.braid);
			r3 = lsb_lane(r3, p + 24, s.braid);
		}
		/* The last block, with each lane's register folded into its bytes. */
		const u32 regs[braid_lanes] = {r0, r1, r2, r3};
		crc = 0;
		for (u32 r : regs) {
			crc ^= r ^ get_unaligned_le32(p);
			for (int k = 0; k < 4; k++)
				crc = (crc >> 8) ^ t0[crc & 0xff];
			for (int k = 4; k < 8; k++)
				crc = lsb_byte(crc, p[k], t0);
			p += 8;
		}
	}
	while (len--)
		crc = lsb_byte(crc, *p++, t0);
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
