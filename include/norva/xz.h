/*
 * Decoder of the .xz container with LZMA2 compression and the branch
 * conversion (BCJ) filters, for kernel use: no floating point, bounded
 * memory, resumable at any byte. Integrity checks: none and CRC-32.
 *
 * Memory modes: XZ_SINGLE decodes complete buffers in one call, using the
 * output as the dictionary; XZ_PREALLOC allocates a dictionary of the given
 * maximum at creation; XZ_DYNALLOC allocates one on demand, up to the
 * maximum, as streams need it.
 */
#pragma once

#include <norva/types.h>

enum xz_mode : int {
	XZ_SINGLE = 0,
	XZ_PREALLOC = 1,
	XZ_DYNALLOC = 2,
};

enum xz_ret : int {
	XZ_OK = 0,                /* call again with more input or output room */
	XZ_STREAM_END = 1,        /* the stream ended and its checks held */
	XZ_UNSUPPORTED_CHECK = 2, /* never returned here: such checks are refused with 6 */
	XZ_MEM_ERROR = 3,
	XZ_MEMLIMIT_ERROR = 4, /* the dictionary exceeds the decoder's maximum */
	XZ_FORMAT_ERROR = 5,   /* not .xz */
	XZ_OPTIONS_ERROR = 6,  /* valid .xz using what this decoder does not support */
	XZ_DATA_ERROR = 7,
	XZ_BUF_ERROR = 8, /* no progress is possible */
};

/* The caller's buffers; the positions advance as data is consumed and produced. */
struct xz_buf {
	const u8 *in;
	size_t in_pos;
	size_t in_size;
	u8 *out;
	size_t out_pos;
	size_t out_size;
};

struct xz_dec;

extern "C" {
/* A decoder, or null when memory runs out. dict_max is unused in XZ_SINGLE. */
xz_dec *xz_decoder_create(xz_mode mode, u32 dict_max);
[[nodiscard]] xz_ret xz_decoder_run(xz_dec *s, xz_buf *b);
/* Starts a new stream (also needed after an error). */
void xz_decoder_reset(xz_dec *s);
/* Frees the decoder and its dictionary; null is allowed. */
void xz_decoder_free(xz_dec *s);
}
