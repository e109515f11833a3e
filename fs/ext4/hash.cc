/*
 * Directory-name hashes of ext4's hashed directories: the legacy hash,
 * half-MD4 and TEA, each reading name bytes as signed or unsigned
 * characters. The values are part of the on-disk format: an index leaf is
 * chosen by them.
 */
#include "ext4.h"

#include <norva/errno.h>
#include <norva/printk.h>

namespace
{

// Starting state for half-MD4 and TEA when the caller brings no usable seed; the legacy hash takes
// no seed. A change here would move names to other leaves in existing directories.
constexpr u32 default_seed[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};

// s must be 1 to 31, as a shift by 32 is undefined; the rounds below use 3 to 19.
u32 rotl(u32 x, unsigned s)
{
	return (x << s) | (x >> (32 - s));
}

/* One name byte as the variant reads it: sign-extended or plain. */
u32 name_byte(const char *p, bool is_signed)
{
	// Plain ASCII gives the same value both ways. Byte 0xE9 becomes 0xFFFFFFE9 signed and
	// 0x000000E9 unsigned, so the two variants part only on bytes from 0x80 up.
	return is_signed ? u32(s32(static_cast<signed char>(*p))) : u32(static_cast<u8>(*p));
}

/* Packs up to 4 * num bytes of the name (len left from msg) into num words. */
void pack(const char *msg, u32 len, u32 *buf, u32 num, bool is_signed)
{
	// The length still left, repeated in every byte, fills the unused room: 3 gives 0x03030303.
	u32 pad = len | (len << 8);
	pad |= pad << 16;
	u32 val = pad, out = 0;
	u32 n = len < num * 4 ? len : num * 4;
	for (u32 i = 0; i < n; i++) {
		// Earlier bytes move up and padding falls out at the top: "abc" gives 0x03616263. The byte
		// is added, not or-ed, so a negative one also changes the bytes above it.
		val = name_byte(msg + i, is_signed) + (val << 8);
		if (i % 4 == 3) {
			buf[out++] = val;
			val = pad;
		}
	}
	// The unfinished word goes out here; if the name ended on a word boundary, val is just the
	// padding.
	if (out < num)
		buf[out++] = val;
	while (out < num)
		buf[out++] = pad;
}

u32 dx_hack_hash(const char *name, u32 len, bool is_signed)
{
	u32 hash0 = 0x12A3FE2D, hash1 = 0x37ABE8F9;
	for (u32 k = 0; k < len; k++) {
		u32 hash = hash1 + (hash0 ^ (name_byte(name + k, is_signed) * 7152373u));
		// Folds a set top bit back into the low ones: 0x80000005 becomes 6.
		if (hash & 0x80000000u)
			hash -= 0x7FFFFFFF;
		hash1 = hash0;
		hash0 = hash;
	}
	return hash0 << 1;
}

// The name words act as the key and buf[0] and buf[1] as the block. Adding the result to the old
// values chains one chunk to the next; buf[2] and buf[3] are not touched, so those seed words have
// no effect on TEA.
void tea_transform(u32 buf[4], const u32 in[4])
{
	u32 sum = 0, b0 = buf[0], b1 = buf[1];
	u32 a = in[0], b = in[1], c = in[2], d = in[3];
	for (int n = 16; n > 0; n--) {
		sum += 0x9E3779B9u;
		b0 += ((b1 << 4) + a) ^ (b1 + sum) ^ ((b1 >> 5) + b);
		b1 += ((b0 << 4) + c) ^ (b0 + sum) ^ ((b0 >> 5) + d);
	}
	buf[0] += b0;
	buf[1] += b1;
}

u32 md4_f(u32 x, u32 y, u32 z)
{
	// Takes the bit of y where x is set, and of z elsewhere.
	return z ^ (x & (y ^ z));
}
u32 md4_g(u32 x, u32 y, u32 z)
{
	// Majority of the three bits. The two terms never share a bit, so the sum carries nothing.
	return (x & y) + ((x ^ y) & z);
}
u32 md4_h(u32 x, u32 y, u32 z)
{
	return x ^ y ^ z;
}

// Three rounds of eight steps, each round using every input word once in its own order.
void half_md4_transform(u32 buf[4], const u32 in[8])
{
	u32 a = buf[0], b = buf[1], c = buf[2], d = buf[3];
	constexpr u32 k2 = 0x5A827999u, k3 = 0x6ED9EBA1u;
#define ROUND(f, a, b, c, d, x, s) (a = rotl(a + f(b, c, d) + (x), s))
	ROUND(md4_f, a, b, c, d, in[0], 3);
	ROUND(md4_f, d, a, b, c, in[1], 7);
	ROUND(md4_f, c, d, a, b, in[2], 11);
	ROUND(md4_f, b, c, d, a, in[3], 19);
	ROUND(md4_f, a, b, c, d, in[4], 3);
	ROUND(md4_f, d, a, b, c, in[5], 7);
	ROUND(md4_f, c, d, a, b, in[6], 11);
	ROUND(md4_f, b, c, d, a, in[7], 19);
	ROUND(md4_g, a, b, c, d, in[1] + k2, 3);
	ROUND(md4_g, d, a, b, c, in[3] + k2, 5);
	ROUND(md4_g, c, d, a, b, in[5] + k2, 9);
	ROUND(md4_g, b, c, d, a, in[7] + k2, 13);
	ROUND(md4_g, a, b, c, d, in[0] + k2, 3);
	ROUND(md4_g, d, a, b, c, in[2] + k2, 5);
	ROUND(md4_g, c, d, a, b, in[4] + k2, 9);
	ROUND(md4_g, b, c, d, a, in[6] + k2, 13);
	ROUND(md4_h, a, b, c, d, in[3] + k3, 3);
	ROUND(md4_h, d, a, b, c, in[7] + k3, 9);
	ROUND(md4_h, c, d, a, b, in[2] + k3, 11);
	ROUND(md4_h, b, c, d, a, in[6] + k3, 15);
	ROUND(md4_h, a, b, c, d, in[1] + k3, 3);
	ROUND(md4_h, d, a, b, c, in[5] + k3, 9);
	ROUND(md4_h, c, d, a, b, in[0] + k3, 11);
	ROUND(md4_h, b, c, d, a, in[4] + k3, 15);
#undef ROUND
	buf[0] += a;
	buf[1] += b;
	buf[2] += c;
	buf[3] += d;
}

} // namespace

extern "C" {

void ext4_hash_pack_signed(const char *msg, u32 len, u32 *buf, u32 num)
{
	pack(msg, len, buf, num, true);
}

void ext4_hash_pack_unsigned(const char *msg, u32 len, u32 *buf, u32 num)
{
	pack(msg, len, buf, num, false);
}

int __ext4fs_dirhash(const inode *dir, const char *name, u32 len, ext4_dx_hash_info *hinfo)
{
	u32 hash, minor_hash = 0;
	u32 buf[4];
	u32 in[8];
	/* The seed, unless it is absent or all zero. */
	for (int k = 0; k < 4; k++)
		buf[k] = default_seed[k];
	if (hinfo->seed) {
		bool any = false;
		for (int k = 0; k < 4; k++)
			any = any || hinfo->seed[k];
		if (any)
			for (int k = 0; k < 4; k++)
				buf[k] = hinfo->seed[k];
	}
	u32 version = hinfo->hash_version;
	// The signed variants are numbered below 3, so the version alone decides how bytes are read.
	bool is_signed = version < 3;
	switch (version) {
	case EXT4_HASH_LEGACY:
	case EXT4_HASH_LEGACY_UNSIGNED:
		hash = dx_hack_hash(name, len, is_signed);
		break;
	case EXT4_HASH_HALF_MD4:
	case EXT4_HASH_HALF_MD4_UNSIGNED: {
		const char *p = name;
		// left is unsigned and would wrap below zero, hence the break. A 40-byte name takes two
		// passes, with 40 and then 8 left; an empty name takes none, and the hash comes from the
		// seed.
		for (u32 left = len; left > 0; left -= 32, p += 32) {
			pack(p, left, in, 8, is_signed);
			half_md4_transform(buf, in);
			if (left <= 32)
				break;
		}
		minor_hash = buf[2];
		hash = buf[1];
		break;
	}
	case EXT4_HASH_TEA:
	case EXT4_HASH_TEA_UNSIGNED: {
		const char *p = name;
		// The same loop in chunks of 16 bytes, or four words: 20 bytes take two passes.
		for (u32 left = len; left > 0; left -= 16, p += 16) {
			pack(p, left, in, 4, is_signed);
			tea_transform(buf, in);
			if (left <= 16)
				break;
		}
		hash = buf[0];
		minor_hash = buf[1];
		break;
	}
	case EXT4_HASH_SIPHASH:
		if (dir)
			__ext4_warning_inode(const_cast<inode *>(dir), "__ext4fs_dirhash", __LINE__,
					     "Siphash requires key");
		// hinfo is left as it was here, while an unknown version zeroes both hashes.
		return -EINVAL;
	default:
		hinfo->hash = 0;
		hinfo->minor_hash = 0;
		if (dir)
			ext4_msg(dir->sb, KERN_WARNING, "invalid/unsupported hash tree version %u",
				 version);
		return -EINVAL;
	}
	hash &= ~1u;
	// The topmost even value is reserved as the end-of-directory mark, so a name that hashes to it
	// takes the even value just below.
	if (hash == (EXT4_HTREE_EOF_32BIT << 1))
		hash = (EXT4_HTREE_EOF_32BIT - 1) << 1;
	hinfo->hash = hash;
	hinfo->minor_hash = minor_hash;
	return 0;
}

} // extern "C"
