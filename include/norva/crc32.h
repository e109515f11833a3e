/*
 * CRC-32 over the polynomial 0x04C11DB7 in both bit orders. The caller
 * supplies the start value and applies any final inversion itself.
 */
#pragma once

#include <norva/types.h>

extern "C" {
/* Least significant bit first (reflected polynomial 0xEDB88320). */
u32 crc32_le(u32 crc, const void *buffer, size_t len);
/* Most significant bit first. */
u32 crc32_be(u32 crc, const void *buffer, size_t len);
}
