/*
 * SipHash-2-4: two compression rounds per 64-bit message word, four
 * finalisation rounds. The message is read as little-endian words, the last
 * one carrying the length (mod 256) in its top byte.
 */
#include <norva/byteorder.h>
#include <norva/siphash.h>

namespace
{
// Keyed 64-bit hashes of a byte buffer and of fixed sets of integers, all by the same path:
// sip_init mixes the key into four words of state, sip_word takes in one message word, and
// sip_final takes the closing word and folds the state into the result. The integer forms build
// the closing word themselves, with the byte length on top and a leftover 32-bit value below, and
// so match siphash_buffer on the little-endian bytes. A stored prefix is the state after two
// words, from which a third can go on.
struct sip_state {
	u64 v0, v1, v2, v3;
};

// s must be 1 to 63: with 0 the right shift would be by 64, which is undefined.
constexpr u64 rol64(u64 v, int s)
{
	return (v << s) | (v >> (64 - s));
}

inline void sip_round(sip_state &s)
{
	s.v0 += s.v1;
	s.v1 = rol64(s.v1, 13);
	s.v1 ^= s.v0;
	s.v0 = rol64(s.v0, 32);
	s.v2 += s.v3;
	s.v3 = rol64(s.v3, 16);
	s.v3 ^= s.v2;
	s.v0 += s.v3;
	s.v3 = rol64(s.v3, 21);
	s.v3 ^= s.v0;
	s.v2 += s.v1;
	s.v1 = rol64(s.v1, 17);
	s.v1 ^= s.v2;
	s.v2 = rol64(s.v2, 32);
}

inline sip_state sip_init(const siphash_key_t *key)
{
	return {0x736f6d6570736575ull ^ key->key[0], 0x646f72616e646f6dull ^ key->key[1],
		0x6c7967656e657261ull ^ key->key[0], 0x7465646279746573ull ^ key->key[1]};
}

inline void sip_word(sip_state &s, u64 m)
{
	s.v3 ^= m;
	sip_round(s);
	sip_round(s);
	s.v0 ^= m;
}

inline u64 sip_final(sip_state &s, u64 last)
{
	sip_word(s, last);
	s.v2 ^= 0xff;
	sip_round(s);
	sip_round(s);
	sip_round(s);
	sip_round(s);
	return (s.v0 ^ s.v1) ^ (s.v2 ^ s.v3);
}
} // namespace

extern "C" u64 siphash_buffer(const void *data, size_t len, const siphash_key_t *key)
{
	const u8 *p = static_cast<const u8 *>(data);
	sip_state s = sip_init(key);
	size_t left = len;
	for (; left >= 8; left -= 8, p += 8)
		sip_word(s, get_unaligned_le64(p));
	/* The last word in 32-bit halves: 64-bit shifts are dear on 32-bit processors. */
	u32 lo = 0, hi = u32(len) << 24;
	// At most 7 bytes are left, so the top byte of hi stays free for the length. For 15 bytes, lo
	// takes bytes 8 to 11, and hi takes bytes 12 to 14 below 15 << 24.
	if (left >= 4) {
		lo = get_unaligned_le32(p);
		for (size_t i = 4; i < left; i++)
			hi |= u32(p[i]) << (8 * (i - 4));
	} else {
		for (size_t i = 0; i < left; i++)
			lo |= u32(p[i]) << (8 * i);
	}
	return sip_final(s, u64(hi) << 32 | lo);
}

extern "C" u64 siphash_one_u64(u64 a, const siphash_key_t *key)
{
	sip_state s = sip_init(key);
	sip_word(s, a);
	return sip_final(s, 8ull << 56);
}

extern "C" u64 siphash_u64_pair(u64 a, u64 b, const siphash_key_t *key)
{
	sip_state s = sip_init(key);
	sip_word(s, a);
	sip_word(s, b);
	return sip_final(s, 16ull << 56);
}

extern "C" u64 siphash_three_u64(u64 a, u64 b, u64 c, const siphash_key_t *key)
{
	sip_state s = sip_init(key);
	sip_word(s, a);
	sip_word(s, b);
	sip_word(s, c);
	return sip_final(s, 24ull << 56);
}

extern "C" void siphash_prefix_u64_pair(siphash_prefix *prefix, u64 a, u64 b,
					const siphash_key_t *key)
{
	sip_state s = sip_init(key);
	sip_word(s, a);
	sip_word(s, b);
	*prefix = {s.v0, s.v1, s.v2, s.v3};
}

extern "C" u64 siphash_three_u64_from_prefix(const siphash_prefix *prefix, u64 c)
{
	sip_state s = {prefix->v0, prefix->v1, prefix->v2, prefix->v3};
	sip_word(s, c);
	// The length counts the two words already in the prefix: 3 * 8 = 24.
	return sip_final(s, 24ull << 56);
}

extern "C" u64 siphash_one_u32(u32 a, const siphash_key_t *key)
{
	sip_state s = sip_init(key);
	return sip_final(s, (4ull << 56) | a);
}

extern "C" u64 siphash_three_u32(u32 a, u32 b, u32 c, const siphash_key_t *key)
{
	sip_state s = sip_init(key);
	sip_word(s, (u64(b) << 32) | a);
	return sip_final(s, (12ull << 56) | c);
}
