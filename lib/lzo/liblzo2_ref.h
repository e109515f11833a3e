/*
 * liblzo2 as an independent reference for tests and benchmarks. The kernel
 * exports functions of the same names, which would interpose the library's
 * in a program that links both; these wrappers reach the library's own
 * definitions through dlopen. Host code only.
 */
#pragma once

#include <cstddef>

namespace liblzo2
{
/* 0 or the library's error code; *dst_len is in/out as in liblzo2. */
int lzo1x_1_compress(const unsigned char *src, size_t src_len, unsigned char *dst, size_t *dst_len);
int lzo1x_999_compress(const unsigned char *src, size_t src_len, unsigned char *dst,
		       size_t *dst_len);
int lzo1x_decompress_safe(const unsigned char *src, size_t src_len, unsigned char *dst,
			  size_t *dst_len);
int lzo1x_decompress(const unsigned char *src, size_t src_len, unsigned char *dst, size_t *dst_len);
} // namespace liblzo2
