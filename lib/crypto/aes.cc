/*
 * The AES block cipher (FIPS 197): key expansion, the equivalent inverse
 * cipher's round keys, and one-block encryption and decryption in the
 * T-table form with one 1 KB table per direction (the other three tables
 * are rotations of its entries). The tables are computed at compile time
 * from the field arithmetic. Before each block every 32-byte stretch of
 * the table it will index (and of the inverse S-box for decryption) is
 * read once, so that the whole table is in the cache before any
 * key-dependent access.
 */
#include <norva/bug.h>
#include <norva/byteorder.h>
#include <norva/crypto/aes.h>
#include <norva/crypto/utils.h>
#include <norva/errno.h>
#include <norva/string.h>

#include "aes_internal.h"

namespace
{

constexpr u8 gf_mul2(u8 x)
{
	return u8((x << 1) ^ ((x & 0x80) ? 0x1b : 0));
}

constexpr u8 gf_mul(u8 a, u8 b)
{
	u8 r = 0;
	for (int i = 0; i < 8; i++) {
		if (b & 1)
			r ^= a;
		a = gf_mul2(a);
		b >>= 1;
	}
	return r;
}

constexpr u8 rotl8(u8 x, int n)
{
	return u8((x << n) | (x >> (8 - n)));
}

/* The S-box value of x, given its multiplicative inverse b (0 for 0). */
constexpr u8 sbox_of_inverse(u8 b)
{
	return b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63;
}

struct aes_tables {
	u32 enc[256]; /* {02}s, s, s, {03}s */
	u32 dec[256]; /* {0e}t, {09}t, {0d}t, {0b}t with t the inverse S-box value */
	u8 inv_sbox[256];
};

constexpr aes_tables build_tables()
{
	aes_tables t{};
	/* Powers of the generator 3 give the inverses: 3^i * 3^(255-i) = 1. */
	u8 power[256] = {}, log[256] = {};
	u8 v = 1;
	for (int i = 0; i < 255; i++) {
		power[i] = v;
		log[v] = u8(i);
		v = gf_mul(v, 3);
	}
	for (int x = 0; x < 256; x++) {
		u8 inv = x ? power[(255 - log[x]) % 255] : 0;
		u8 s = sbox_of_inverse(inv);
		t.inv_sbox[s] = u8(x);
		t.enc[x] = u32(gf_mul(s, 2)) << 24 | u32(s) << 16 | u32(s) << 8 | gf_mul(s, 3);
	}
	for (int x = 0; x < 256; x++) {
		u8 y = t.inv_sbox[x];
		t.dec[x] = u32(gf_mul(y, 14)) << 24 | u32(gf_mul(y, 9)) << 16 |
			   u32(gf_mul(y, 13)) << 8 | gf_mul(y, 11);
	}
	return t;
}

alignas(64) constexpr aes_tables tables = build_tables();
static_assert(tables.enc[0] == 0xc66363a5 && tables.dec[0] == 0x51f4a750);
static_assert(tables.inv_sbox[0x63] == 0);

constexpr u32 ror32(u32 v, unsigned n)
{
	return v >> n | v << (32 - n);
}

u32 sbox_of(u32 x)
{
	return (tables.enc[x] >> 8) & 0xff;
}

u32 sub_word(u32 w)
{
	return sbox_of(w >> 24) << 24 | sbox_of((w >> 16) & 0xff) << 16 |
	       sbox_of((w >> 8) & 0xff) << 8 | sbox_of(w & 0xff);
}

/* Reads one byte of every 32-byte stretch of [p, p + len). */
void touch_table(const void *p, size_t len)
{
	const volatile u8 *b = static_cast<const volatile u8 *>(p);
	for (size_t i = 0; i < len; i += 32)
		(void)b[i];
}

u32 mul_by_x(u32 w)
{
	return ((w & 0x7f7f7f7f) << 1) ^ (((w & 0x80808080) >> 7) * 27);
}

u32 mul_by_x2(u32 w)
{
	return ((w & 0x3f3f3f3f) << 2) ^ (((w & 0x80808080) >> 7) * 54) ^
	       (((w & 0x40404040) >> 6) * 27);
}

u32 mix_columns(u32 w)
{
	u32 m = mul_by_x(w);
	return m ^ ror32(m ^ w, 24) ^ ror32(w, 16) ^ ror32(w, 8);
}

u32 inv_mix_columns(u32 w)
{
	u32 y = mul_by_x2(w);
	return mix_columns(w ^ y ^ ror32(y, 16));
}

void expand_key(aes_enc_schedule *key, const u8 *raw, unsigned length)
{
	unsigned nk = length / 4;
	u32 *rk = key->round_keys;
	key->key_length = length;
	key->rounds = nk + 6;
	key->reserved[0] = key->reserved[1] = 0;
	for (unsigned i = 0; i < nk; i++)
		rk[i] = get_unaligned_be32(raw + 4 * i);
	unsigned total = 4 * (key->rounds + 1);
	u32 rcon = 1;
	for (unsigned i = nk; i < total; i++) {
		u32 t = rk[i - 1];
		if (i % nk == 0) {
			t = sub_word(ror32(t, 24)) ^ (rcon << 24);
			rcon = gf_mul2(u8(rcon));
		} else if (nk == 8 && i % nk == 4) {
			t = sub_word(t);
		}
		rk[i] = rk[i - nk] ^ t;
	}
	for (unsigned i = total; i < AES_MAX_ROUND_KEY; i++)
		rk[i] = 0;
}

} // namespace

extern "C" {

int aes_keylen_check(unsigned length)
{
	return length == 16 || length == 24 || length == 32 ? 0 : -EINVAL;
}

int aes_prepareenckey(aes_enc_schedule *key, const u8 *raw, unsigned length)
{
	if (int err = aes_keylen_check(length))
		return err;
	expand_key(key, raw, length);
	return 0;
}

int aes_preparekey_full(aes_full_schedule *key, const u8 *raw, unsigned length)
{
	if (int err = aes_keylen_check(length))
		return err;
	expand_key(&key->enc, raw, length);
	const u32 *rk = key->enc.round_keys;
	u32 *dk = key->dec_round_keys;
	unsigned rounds = key->enc.rounds;
	for (unsigned w = 0; w < 4; w++) {
		dk[w] = rk[4 * rounds + w];
		dk[4 * rounds + w] = rk[w];
	}
	for (unsigned r = 1; r < rounds; r++)
		for (unsigned w = 0; w < 4; w++)
			dk[4 * r + w] = inv_mix_columns(rk[4 * (rounds - r) + w]);
	for (unsigned i = 4 * (rounds + 1); i < AES_MAX_ROUND_KEY; i++)
		dk[i] = 0;
	return 0;
}

void aes_encrypt(const aes_enc_schedule *key, u8 *out, const u8 *in)
{
	const u32 *t = tables.enc;
	const u32 *rk = key->round_keys;
	touch_table(t, sizeof(tables.enc));
	u32 s0 = get_unaligned_be32(in) ^ rk[0];
	u32 s1 = get_unaligned_be32(in + 4) ^ rk[1];
	u32 s2 = get_unaligned_be32(in + 8) ^ rk[2];
	u32 s3 = get_unaligned_be32(in + 12) ^ rk[3];
	u32 t0, t1, t2, t3;
	/* One full round from a to b with the round key k. */
#define ENC_ROUND(a0, a1, a2, a3, b0, b1, b2, b3, k)                                    \
	do {                                                                            \
		b0 = t[a0 >> 24] ^ ror32(t[(a1 >> 16) & 0xff], 8) ^                     \
		     ror32(t[(a2 >> 8) & 0xff], 16) ^ ror32(t[a3 & 0xff], 24) ^ (k)[0]; \
		b1 = t[a1 >> 24] ^ ror32(t[(a2 >> 16) & 0xff], 8) ^                     \
		     ror32(t[(a3 >> 8) & 0xff], 16) ^ ror32(t[a0 & 0xff], 24) ^ (k)[1]; \
		b2 = t[a2 >> 24] ^ ror32(t[(a3 >> 16) & 0xff], 8) ^                     \
		     ror32(t[(a0 >> 8) & 0xff], 16) ^ ror32(t[a1 & 0xff], 24) ^ (k)[2]; \
		b3 = t[a3 >> 24] ^ ror32(t[(a0 >> 16) & 0xff], 8) ^                     \
		     ror32(t[(a1 >> 8) & 0xff], 16) ^ ror32(t[a2 & 0xff], 24) ^ (k)[3]; \
	} while (0)
	/* rounds - 1 full rounds: one, then pairs (9, 11 or 13). */
	ENC_ROUND(s0, s1, s2, s3, t0, t1, t2, t3, rk + 4);
	rk += 4;
	for (unsigned r = (key->rounds - 2) / 2; r; r--) {
		ENC_ROUND(t0, t1, t2, t3, s0, s1, s2, s3, rk + 4);
		ENC_ROUND(s0, s1, s2, s3, t0, t1, t2, t3, rk + 8);
		rk += 8;
	}
#undef ENC_ROUND
	s0 = t0;
	s1 = t1;
	s2 = t2;
	s3 = t3;
	rk += 4;
	/* The last round takes the S-box bytes from the same table. */
	u32 o0 = (t[s0 >> 24] & 0x00ff0000) << 8 ^ (t[(s1 >> 16) & 0xff] & 0x00ff0000) ^
		 (t[(s2 >> 8) & 0xff] & 0x0000ff00) ^ (t[s3 & 0xff] & 0x0000ff00) >> 8;
	u32 o1 = (t[s1 >> 24] & 0x00ff0000) << 8 ^ (t[(s2 >> 16) & 0xff] & 0x00ff0000) ^
		 (t[(s3 >> 8) & 0xff] & 0x0000ff00) ^ (t[s0 & 0xff] & 0x0000ff00) >> 8;
	u32 o2 = (t[s2 >> 24] & 0x00ff0000) << 8 ^ (t[(s3 >> 16) & 0xff] & 0x00ff0000) ^
		 (t[(s0 >> 8) & 0xff] & 0x0000ff00) ^ (t[s1 & 0xff] & 0x0000ff00) >> 8;
	u32 o3 = (t[s3 >> 24] & 0x00ff0000) << 8 ^ (t[(s0 >> 16) & 0xff] & 0x00ff0000) ^
		 (t[(s1 >> 8) & 0xff] & 0x0000ff00) ^ (t[s2 & 0xff] & 0x0000ff00) >> 8;
	put_unaligned_be32(o0 ^ rk[0], out);
	put_unaligned_be32(o1 ^ rk[1], out + 4);
	put_unaligned_be32(o2 ^ rk[2], out + 8);
	put_unaligned_be32(o3 ^ rk[3], out + 12);
}

void aes_block_decrypt(const aes_full_schedule *key, u8 *out, const u8 *in)
{
	const u32 *t = tables.dec;
	const u8 *is = tables.inv_sbox;
	const u32 *rk = key->dec_round_keys;
	touch_table(t, sizeof(tables.dec));
	u32 s0 = get_unaligned_be32(in) ^ rk[0];
	u32 s1 = get_unaligned_be32(in + 4) ^ rk[1];
	u32 s2 = get_unaligned_be32(in + 8) ^ rk[2];
	u32 s3 = get_unaligned_be32(in + 12) ^ rk[3];
	for (unsigned r = 1; r < key->enc.rounds; r++) {
		rk += 4;
		u32 t0 = t[s0 >> 24] ^ ror32(t[(s3 >> 16) & 0xff], 8) ^
			 ror32(t[(s2 >> 8) & 0xff], 16) ^ ror32(t[s1 & 0xff], 24) ^ rk[0];
		u32 t1 = t[s1 >> 24] ^ ror32(t[(s0 >> 16) & 0xff], 8) ^
			 ror32(t[(s3 >> 8) & 0xff], 16) ^ ror32(t[s2 & 0xff], 24) ^ rk[1];
		u32 t2 = t[s2 >> 24] ^ ror32(t[(s1 >> 16) & 0xff], 8) ^
			 ror32(t[(s0 >> 8) & 0xff], 16) ^ ror32(t[s3 & 0xff], 24) ^ rk[2];
		u32 t3 = t[s3 >> 24] ^ ror32(t[(s2 >> 16) & 0xff], 8) ^
			 ror32(t[(s1 >> 8) & 0xff], 16) ^ ror32(t[s0 & 0xff], 24) ^ rk[3];
		s0 = t0;
		s1 = t1;
		s2 = t2;
		s3 = t3;
	}
	rk += 4;
	touch_table(is, sizeof(tables.inv_sbox));
	u32 o0 = u32(is[s0 >> 24]) << 24 | u32(is[(s3 >> 16) & 0xff]) << 16 |
		 u32(is[(s2 >> 8) & 0xff]) << 8 | is[s1 & 0xff];
	u32 o1 = u32(is[s1 >> 24]) << 24 | u32(is[(s0 >> 16) & 0xff]) << 16 |
		 u32(is[(s3 >> 8) & 0xff]) << 8 | is[s2 & 0xff];
	u32 o2 = u32(is[s2 >> 24]) << 24 | u32(is[(s1 >> 16) & 0xff]) << 16 |
		 u32(is[(s0 >> 8) & 0xff]) << 8 | is[s3 & 0xff];
	u32 o3 = u32(is[s3 >> 24]) << 24 | u32(is[(s2 >> 16) & 0xff]) << 16 |
		 u32(is[(s1 >> 8) & 0xff]) << 8 | is[s0 & 0xff];
	put_unaligned_be32(o0 ^ rk[0], out);
	put_unaligned_be32(o1 ^ rk[1], out + 4);
	put_unaligned_be32(o2 ^ rk[2], out + 8);
	put_unaligned_be32(o3 ^ rk[3], out + 12);
}
}
