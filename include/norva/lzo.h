/*
 * LZO1X block compression: the LZO1X-1 compressor, the safe LZO1X
 * decompressor, and LZO-RLE, the variant whose stream starts with a version
 * marker (0x11 0x01) and encodes runs of zero bytes compactly. The same
 * decompressor reads both.
 */
#pragma once

#include <norva/types.h>

/* Work memory of the compressors: 8192 16-bit dictionary slots. */
#define LZO1X_1_MEM_COMPRESS (8192 * sizeof(u16))
#define LZO1X_MEM_COMPRESS   LZO1X_1_MEM_COMPRESS

/* Output room that always suffices for x input bytes (both stream forms). */
#define lzo1x_worst_compress(x) ((x) + ((x) / 16) + 64 + 3 + 2)

/* Result codes. */
#define LZO_E_OK                 0
#define LZO_E_ERROR              (-1)
#define LZO_E_INPUT_OVERRUN      (-4)
#define LZO_E_OUTPUT_OVERRUN     (-5)
#define LZO_E_LOOKBEHIND_OVERRUN (-6)
#define LZO_E_INPUT_NOT_CONSUMED (-8)

extern "C" {
/* The output must have lzo1x_worst_compress(in_len) bytes; returns 0. */
[[nodiscard]] int lzo1x_1_compress(const u8 *in, size_t in_len, u8 *out, size_t *out_len,
				   void *wrkmem);
[[nodiscard]] int lzorle1x_1_compress(const u8 *in, size_t in_len, u8 *out, size_t *out_len,
				      void *wrkmem);
/* *out_len holds the output capacity on entry: 0, or -5 when it does not suffice. */
[[nodiscard]] int lzo1x_1_compress_bounded(const u8 *in, size_t in_len, u8 *out, size_t *out_len,
					   void *wrkmem);
[[nodiscard]] int lzorle1x_1_compress_bounded(const u8 *in, size_t in_len, u8 *out, size_t *out_len,
					      void *wrkmem);
/*
 * *out_len holds the output capacity on entry and the bytes written on
 * return, also on errors. Returns a result code.
 */
[[nodiscard]] int lzo1x_decompress_safe(const u8 *in, size_t in_len, u8 *out, size_t *out_len);
}
