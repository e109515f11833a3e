/*
 * What SHA-1 and SHA-256 share: the 64-byte block buffering of their update
 * steps and the padding of their final steps (0x80, zeros to 56 bytes
 * modulo 64, the bit count as a 64-bit big-endian number).
 */
#pragma once

#include <norva/byteorder.h>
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
