/*
 * CRC-7 (polynomial x^7 + x^3 + 1, most significant bit first), kept in
 * bits 7..1 of the byte: the SD protocol's command checksum. The caller
 * supplies the start value.
 */
#pragma once

#include <norva/types.h>

extern "C" u8 crc7_be(u8 crc, const void *buffer, size_t len);
