/*
 * CRC-32C (Castagnoli polynomial 0x1EDC6F41, least significant bit first).
 * The caller supplies the start value and applies any final inversion.
 */
#pragma once

#include <norva/types.h>

extern "C" u32 crc32c(u32 crc, const void *buffer, size_t len);
