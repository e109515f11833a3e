/*
 * BLAKE2s (RFC 7693). The block counter is a 64-bit count held as two
 * words; the buffer is compressed only once more data follows, so that
 * the final block is compressed with the finalisation flag.
 */
#include <norva/byteorder.h>
#include <norva/crypto/blake2s.h>
#include <norva/crypto/utils.h>
#include <norva/string.h>

// Hashes a byte stream, with or without a key, to a digest of outlen bytes. Init folds both
// lengths into the first chaining word and stages a key as a full first block; update compresses
// the blocks that more input follows; final zero-pads what is left and compresses it with the flag
// set. Their shared worker is blake2s_compress_blocks, which advances the byte counter before
// mixing each block. Final wipes the state, so another message needs another init.
const u32 blake2s_iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
			   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

namespace
{

// Row r is the order in which round r reads the message words: G number i takes entries 2i and 2i
// + 1.
constexpr u8 sigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

inline u32 ror32(u32 v, unsigned n)
{
	// n must lie in 1 to 31, since a shift by 32 is undefined for a 32-bit value.
	return v >> n | v << (32 - n);
}

#define G(r, i, a, b, c, d)                        \
	do {                                       \
		a += b + m[sigma[r][2 * (i)]];     \
		d = ror32(d ^ a, 16);              \
		c += d;                            \
		b = ror32(b ^ c, 12);              \
		a += b + m[sigma[r][2 * (i) + 1]]; \
		d = ror32(d ^ a, 8);               \
		c += d;                            \
		b = ror32(b ^ c, 7);               \
	} while (0)

/* One round with its permutation known when compiled: the message words stay in place. */
template <int r>
inline void blake2s_round(u32 *v, const u32 *m)
{
	// The first four calls mix the columns of the 4 x 4 state, the next four its diagonals.
	G(r, 0, v[0], v[4], v[8], v[12]);
	G(r, 1, v[1], v[5], v[9], v[13]);
	G(r, 2, v[2], v[6], v[10], v[14]);
	G(r, 3, v[3], v[7], v[11], v[15]);
	G(r, 4, v[0], v[5], v[10], v[15]);
	G(r, 5, v[1], v[6], v[11], v[12]);
	G(r, 6, v[2], v[7], v[8], v[13]);
	G(r, 7, v[3], v[4], v[9], v[14]);
}

// The builtin __make_integer_seq needs a template of this shape; with 10 it yields
// round_numbers<int, 0, ..., 9>, from which the rounds are deduced.
template <typename T, T... I>
struct round_numbers {
};

template <int... r>
inline void blake2s_rounds(u32 *v, const u32 *m, round_numbers<int, r...>)
{
	(blake2s_round<r>(v, m), ...);
}

} // namespace

extern "C" {

void blake2s_compress_blocks(blake2s_hash_state *state, const u8 *blocks, size_t count,
			     u32 increment)
{
	u32 m[16], v[16];
	for (; count; count--, blocks += BLAKE2S_BLOCK_SIZE) {
		state->t[0] += increment;
		// An unsigned sum is below its addend only after a wrap: 0xffffffc0 + 64 gives 0, which is
		// below 64, so the high word takes the carry.
		state->t[1] += state->t[0] < increment;
		for (int i = 0; i < 16; i++)
			m[i] = get_unaligned_le32(blocks + 4 * i);
		for (int i = 0; i < 8; i++) {
			v[i] = state->h[i];
			v[i + 8] = blake2s_iv[i];
		}
		v[12] ^= state->t[0];
		v[13] ^= state->t[1];
		v[14] ^= state->f[0];
		v[15] ^= state->f[1];
		blake2s_rounds(v, m, __make_integer_seq<round_numbers, int, 10>{});
		for (int i = 0; i < 8; i++)
			state->h[i] ^= v[i] ^ v[i + 8];
	}
	crypto_wipe(m, sizeof(m));
	crypto_wipe(v, sizeof(v));
}

void blake2s_hash_init(blake2s_hash_state *state, size_t outlen, const u8 *key, size_t key_length)
{
	memset(state, 0, sizeof(*state));
	memcpy(state->h, blake2s_iv, sizeof(state->h));
	// A 32-byte digest with no key gives 0x01010020; a 32-byte key makes it 0x01012020.
	state->h[0] ^= 0x01010000u | u32(key_length) << 8 | u32(outlen);
	state->outlen = u32(outlen);
	if (key_length) {
		memcpy(state->buf, key, key_length);
		// The key counts as a whole block, its tail zero from the memset. It stays buffered, so an
		// empty message still has a block to finalise.
		state->buflen = BLAKE2S_BLOCK_SIZE;
	}
}

void blake2s_hash_update(blake2s_hash_state *state, const u8 *data, size_t length)
{
	if (!length)
		return;
	size_t room = BLAKE2S_BLOCK_SIZE - state->buflen;
	// Strictly greater: 64 bytes into an empty buffer just fill it, because they may be the last
	// block.
	if (length > room) {
		memcpy(state->buf + state->buflen, data, room);
		blake2s_compress_blocks(state, state->buf, 1, BLAKE2S_BLOCK_SIZE);
		state->buflen = 0;
		data += room;
		length -= room;
	}
	if (length > BLAKE2S_BLOCK_SIZE) {
		/* Every whole block but the last, which may end the input. */
		size_t blocks = (length - 1) / BLAKE2S_BLOCK_SIZE;
		// With 128 bytes left, 127 / 64 = 1 block is compressed here and 64 bytes remain for the
		// buffer.
		blake2s_compress_blocks(state, data, blocks, BLAKE2S_BLOCK_SIZE);
		data += blocks * BLAKE2S_BLOCK_SIZE;
		length -= blocks * BLAKE2S_BLOCK_SIZE;
	}
	memcpy(state->buf + state->buflen, data, length);
	state->buflen += u32(length);
}

void blake2s_hash_final(blake2s_hash_state *state, u8 *digest)
{
	state->f[0] = 0xffffffff;
	memset(state->buf + state->buflen, 0, BLAKE2S_BLOCK_SIZE - state->buflen);
	// The counter grows by the real bytes only, not by the zero padding.
	blake2s_compress_blocks(state, state->buf, 1, state->buflen);
	u8 out[BLAKE2S_HASH_SIZE];
	for (int i = 0; i < 8; i++)
		put_unaligned_le32(state->h[i], out + 4 * i);
	memcpy(digest, out, state->outlen);
	crypto_wipe(out, sizeof(out));
	crypto_wipe(state, sizeof(*state));
}
}
