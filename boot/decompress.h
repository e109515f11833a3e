/*
 * gzip inflation of the kernel payload through a 32 KB window: only the
 * stream bytes in [skip, skip + output size) are stored.
 */
#ifndef BOOT_DECOMPRESS_H
#define BOOT_DECOMPRESS_H

#include "bootwrap.h"

/*
 * Stores the stream bytes from skip up to skip + output_size at outbuf and
 * stops one chunk after that window is full. Returns output_size when the
 * window was filled, 0 when the stream ended first, -1 on an error.
 */
long partial_decompress(const void *inbuf, unsigned long input_size, void *outbuf,
			unsigned long output_size, unsigned long skip);

#endif
