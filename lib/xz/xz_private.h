/*
 * The parts of the XZ decoder: the LZMA2 decoder with its dictionary and
 * the BCJ filter stage, as the stream decoder drives them. Internal to
 * lib/xz.
 */
#pragma once

#include <norva/xz.h>

struct lzma2_dec;
struct bcj_dec;

/* The LZMA2 decoder; in XZ_PREALLOC the dictionary of dict_max bytes is allocated here. */
lzma2_dec *lzma2_decoder_create(xz_mode mode, u32 dict_max);
/* Starts a block with the dictionary-size property: 0, or 6, 4 or 3. */
[[nodiscard]] xz_ret lzma2_decoder_reset(lzma2_dec *s, u8 props);
/* Decodes LZMA2 chunks: XZ_OK, XZ_STREAM_END at the end marker, XZ_DATA_ERROR. */
[[nodiscard]] xz_ret lzma2_decode_run(lzma2_dec *s, xz_buf *b);
void lzma2_decoder_free(lzma2_dec *s);

bcj_dec *bcj_decoder_create(bool single_call);
/* Selects the filter by its ID: 0, or XZ_OPTIONS_ERROR for one not supported. */
[[nodiscard]] xz_ret bcj_decoder_reset(bcj_dec *s, u8 id);
/* Decodes through the LZMA2 decoder and filters what it produced. */
[[nodiscard]] xz_ret bcj_decode_run(bcj_dec *s, lzma2_dec *lzma2, xz_buf *b);
void bcj_decoder_free(bcj_dec *s);

/* The CRC-32 of the format (with its inversions), continued from crc. */
u32 xz_crc32(const u8 *buf, size_t size, u32 crc);
