/*
 * Instruction encoding shared by the LZO1X compressor and decompressor.
 * Internal to lib/lzo.
 */
#pragma once

#include <norva/types.h>

namespace norva::lzo
{
/* Match forms: M2 (2 bytes), M3 and M4 (3 bytes and length extension). */
constexpr u32 M2_MAX_OFFSET = 0x0800;
constexpr u32 M3_MAX_OFFSET = 0x4000;
constexpr u32 M4_MAX_OFFSET = 0xbfff;
constexpr u32 M2_MAX_LEN = 8;
constexpr u32 M3_MAX_LEN = 33;
constexpr u32 M4_MAX_LEN = 9;
constexpr u8 M3_MARKER = 32;
constexpr u8 M4_MARKER = 16;

/* LZO-RLE: the stream marker, and the zero run hidden in the M4 space. */
constexpr u8 LZO_VERSION_MARKER = 17;
constexpr u8 LZORLE_VERSION = 1;
constexpr u32 MIN_ZERO_RUN = 4;
constexpr u32 MAX_ZERO_RUN = 2047 + MIN_ZERO_RUN;

/* Matches need 4 bytes; the last 20 bytes of a chunk are never probed. */
constexpr u32 MIN_MATCH = 4;
constexpr u32 TAIL_MARGIN = 20;

constexpr u32 DICT_BITS = 13;
constexpr u32 DICT_SIZE = 1u << DICT_BITS;
} // namespace norva::lzo
