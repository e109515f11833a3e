/*
 * What SHA-1 and SHA-256 share: the 64-byte block buffering of their update
 * steps and the padding of their final steps (0x80, zeros to 56 bytes
 * modulo 64, the bit count as a 64-bit big-endian number), and the two
 * HMAC steps built on them.
 */
#pragma once

#include <norva/byteorder.h>
#include <norva/crypto/utils.h>
#include <norva/string.h>
#include <norva/types.h>

typedef void (*md_blocks_fn)(u32 *h, const u8 *data, size_t blocks);

static inline void md_update(u32 *h, u64 *bytes, u8 *buf, const u8 *data, size_t length,
			     md_blocks_fn blocks)
{
	size_t have = size_t(*bytes % 64);
	*bytes += length;
	if (have) {
		size_t n = 64 - have;
		if (n > length) {
			memcpy(buf + have, data, length);
			return;
		}
		memcpy(buf + have, data, n);
		blocks(h, buf, 1);
		data += n;
		length -= n;
	}
	if (length >= 64) {
		blocks(h, data, length / 64);
		data += length / 64 * 64;
		length %= 64;
	}
	memcpy(buf, data, length);
}

static inline void md_pad(u32 *h, u64 bytes, u8 *buf, md_blocks_fn blocks)
{
	size_t have = size_t(bytes % 64);
	buf[have++] = 0x80;
	if (have > 56) {
		memset(buf + have, 0, 64 - have);
		blocks(h, buf, 1);
		have = 0;
	}
	memset(buf + have, 0, 56 - have);
	put_unaligned_be64(bytes * 8, buf + 56);
	blocks(h, buf, 1);
}

/* The digest words, big-endian. */
static inline void md_output(u8 *out, const u32 *h, unsigned words)
{
	for (unsigned i = 0; i < words; i++)
		put_unaligned_be32(h[i], out + 4 * i);
}

/* The state after compressing one block of key bytes XOR pad from the IV. */
static inline void md_hmac_pad_state(u32 *state, const u32 *iv, unsigned words, const u8 *block,
				     u8 pad, md_blocks_fn blocks)
{
	u8 b[64];
	for (unsigned i = 0; i < 64; i++)
		b[i] = block[i] ^ pad;
	memcpy(state, iv, words * sizeof(u32));
	blocks(state, b, 1);
	crypto_wipe(b, sizeof(b));
}

/*
 * Ends the inner hash (state h, byte count bytes, block buffer buf) and
 * hashes its digest under the outer state: one block holding the digest,
 * 0x80, zeros and the bit count of a key block plus the digest.
 */
static inline void md_hmac_finish(u32 *h, u64 bytes, u8 *buf, u32 *ostate, unsigned digest_size,
				  u8 *mac, md_blocks_fn blocks)
{
	md_pad(h, bytes, buf, blocks);
	md_output(buf, h, digest_size / 4);
	buf[digest_size] = 0x80;
	memset(buf + digest_size + 1, 0, 56 - digest_size - 1);
	put_unaligned_be64(u64(64 + digest_size) * 8, buf + 56);
	blocks(ostate, buf, 1);
	md_output(mac, ostate, digest_size / 4);
}
