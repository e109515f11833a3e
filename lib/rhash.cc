/*
 * The lookup3-style hashes: three 32-bit lanes mixed every 12 bytes, then
 * a final avalanche over the tail. A key with no tail returns the last mix
 * unfinished, as lookup3 does.
 */
#include <norva/rhash.h>

namespace
{

constexpr u32 hash_start = rht_hash_start;

constexpr u32 rotl(u32 w, unsigned s)
{
	return rht_rotl(w, s);
}

inline void mix(u32 &a, u32 &b, u32 &c)
{
	a -= c;
	a ^= rotl(c, 4);
	c += b;
	b -= a;
	b ^= rotl(a, 6);
	a += c;
	c -= b;
	c ^= rotl(b, 8);
	b += a;
	a -= c;
	a ^= rotl(c, 16);
	c += b;
	b -= a;
	b ^= rotl(a, 19);
	a += c;
	c -= b;
	c ^= rotl(b, 4);
	b += a;
}

inline u32 final_mix(u32 a, u32 b, u32 c)
{
	return rht_final_mix(a, b, c);
}

/* One word of the key, unaligned, as big-endian (a plain load on this processor). */
inline u32 load_be32(const u8 *p)
{
	u32 w;
	__builtin_memcpy(&w, p, sizeof(w));
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	return __builtin_bswap32(w);
#else
	return w;
#endif
}

/* Up to four tail bytes, the first least significant. */
inline u32 tail_word(const u8 *p, u32 n)
{
	if (n >= 4) {
		u32 w;
		__builtin_memcpy(&w, p, sizeof(w));
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
		return w;
#else
		return __builtin_bswap32(w);
#endif
	}
	u32 w = p[0];
	if (n > 1)
		w |= u32(p[1]) << 8;
	if (n > 2)
		w |= u32(p[2]) << 16;
	return w;
}

} // namespace

extern "C" {

u32 rht_hash_bytes(const void *key, u32 length, u32 seed)
{
	const u8 *k = static_cast<const u8 *>(key);
	u32 a, b, c;
	a = b = c = hash_start + length + seed;
	while (length > 12) {
		a += load_be32(k);
		b += load_be32(k + 4);
		c += load_be32(k + 8);
		mix(a, b, c);
		k += 12;
		length -= 12;
	}
	if (!length)
		return c;
	a += tail_word(k, length);
	if (length > 4)
		b += tail_word(k + 4, length - 4);
	if (length > 8)
		c += tail_word(k + 8, length - 8);
	return final_mix(a, b, c);
}

u32 rht_hash_words(const u32 *key, u32 words, u32 seed)
{
	u32 a, b, c;
	a = b = c = hash_start + (words << 2) + seed;
	while (words > 3) {
		a += key[0];
		b += key[1];
		c += key[2];
		mix(a, b, c);
		key += 3;
		words -= 3;
	}
	switch (words) {
	case 3:
		c += key[2];
		[[fallthrough]];
	case 2:
		b += key[1];
		[[fallthrough]];
	case 1:
		a += key[0];
		return final_mix(a, b, c);
	default:
		return c;
	}
}
}
