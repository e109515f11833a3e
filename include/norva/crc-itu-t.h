/*
 * CRC-ITU-T (polynomial 0x1021, most significant bit first). The caller
 * supplies the start value; no inversion is applied.
 */
#pragma once

#include <norva/types.h>

extern "C" u16 crc_itu_t(u16 crc, const void *buffer, size_t len);
