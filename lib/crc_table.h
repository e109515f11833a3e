/*
 * Table generation for the table-driven CRCs, at compile time. Slice 0 of
 * each table is the classic 256-entry table (the register after shifting
 * byte i through 8 steps); the further slices of the 32-bit CRCs let the
 * update consume eight bytes per step (entry k of byte i is the CRC of byte
 * i followed by k zero bytes).
 *
 * Long buffers of the reflected 32-bit CRCs are cut into three lanes whose
 * registers are updated side by side, which keeps the processor's load
 * units busy instead of waiting on one register's chain of lookups; the
 * lanes are joined by polynomial arithmetic: the register of A followed by
 * B is reg(A) * x^(8 |B|) + reg(B) modulo the polynomial (a zero start for
 * B). Three lanes rather than four: a stride of a quarter of a
 * power-of-two buffer makes the lanes' loads collide in the same cache sets.
 * Internal to lib/.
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
	u32 x8pow[32]; /* x^(8 * 2^k) mod P, reflected (least-significant-first tables only) */
};

/* a(x) * b(x) mod P in the reflected representation (bit 31 holds x^0). */
constexpr u32 lsb_mulmod(u32 a, u32 b, u32 reflected_poly)
{
	u32 p = 0;
	for (int i = 0; i < 32; i++) {
		if (a & (0x80000000u >> i))
			p ^= b;
		b = (b & 1) ? (b >> 1) ^ reflected_poly : b >> 1;
	}
	return p;
}

constexpr slice8_table lsb_slice8(u32 reflected_poly)
{
	slice8_table s{};
	lsb_table<u32>(s.t[0], reflected_poly);
	for (int k = 1; k < 8; k++)
		for (u32 i = 0; i < 256; i++)
			s.t[k][i] = (s.t[k - 1][i] >> 8) ^ s.t[0][s.t[k - 1][i] & 0xff];
	s.x8pow[0] = 0x00800000; /* x^8 */
	for (int k = 1; k < 32; k++)
		s.x8pow[k] = lsb_mulmod(s.x8pow[k - 1], s.x8pow[k - 1], reflected_poly);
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

/* One eight-byte step of the reflected update. */
static __always_inline u32 lsb_step8(u32 crc, const u8 *p, const u32 (&t)[8][256])
{
	u32 a = crc ^ get_unaligned_le32(p);
	u32 b = get_unaligned_le32(p + 4);
	return t[7][a & 0xff] ^ t[6][(a >> 8) & 0xff] ^ t[5][(a >> 16) & 0xff] ^ t[4][a >> 24] ^
	       t[3][b & 0xff] ^ t[2][(b >> 8) & 0xff] ^ t[1][(b >> 16) & 0xff] ^ t[0][b >> 24];
}

/* Reflected 32-bit CRC update, eight bytes per step after alignment. */
static inline u32 lsb_update32_serial(u32 crc, const u8 *p, size_t len, const slice8_table &s)
{
	const auto &t = s.t;
	for (; len && ((uintptr_t)p & 3); len--)
		crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
	for (; len >= 8; len -= 8, p += 8)
		crc = lsb_step8(crc, p, t);
	while (len--)
		crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
	return crc;
}

/* crc * x^(8 n) mod P: the register after n further zero bytes. */
static inline u32 lsb_shift_bytes(u32 crc, size_t n, const slice8_table &s, u32 reflected_poly)
{
	u32 m = 0x80000000u; /* x^0 */
	for (int k = 0; n; k++, n >>= 1)
		if (n & 1)
			m = lsb_mulmod(m, s.x8pow[k], reflected_poly);
	return lsb_mulmod(crc, m, reflected_poly);
}

/* The reflected update; three lanes side by side for long buffers. */
static inline u32 lsb_update32(u32 crc, const u8 *p, size_t len, const slice8_table &s,
			       u32 reflected_poly)
{
	constexpr size_t lanes_min = 2048;
	if (len < lanes_min)
		return lsb_update32_serial(crc, p, len, s);
	const auto &t = s.t;
	size_t lane = (len / 3) & ~size_t(7);
	const u8 *q = p;
	u32 c0 = crc, c1 = 0, c2 = 0;
	for (size_t i = 0; i < lane; i += 8, q += 8) {
		c0 = lsb_step8(c0, q, t);
		c1 = lsb_step8(c1, q + lane, t);
		c2 = lsb_step8(c2, q + 2 * lane, t);
	}
	/* Join: each lane's register moves past the lanes that follow it. */
	u32 m = lsb_shift_bytes(0x80000000u, lane, s, reflected_poly);
	crc = lsb_mulmod(c0, m, reflected_poly) ^ c1;
	crc = lsb_mulmod(crc, m, reflected_poly) ^ c2;
	return lsb_update32_serial(crc, p + 3 * lane, len - 3 * lane, s);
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
