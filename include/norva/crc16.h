/*
 * CRC-16 (polynomial 0x8005, least significant bit first). The caller
 * supplies the start value; no inversion is applied.
 */
#pragma once

#include <norva/types.h>

extern "C" u16 crc16(u16 crc, const void *buffer, size_t len);
