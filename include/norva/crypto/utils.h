/*
 * Byte utilities of the crypto library: a comparison and an XOR of byte
 * strings whose time does not depend on the contents, and the wipe of
 * key-dependent temporaries that the optimiser may not drop.
 */
#pragma once

#include <norva/types.h>

extern "C" {
/* 0 when the strings are equal, non-zero otherwise; never stops early. */
[[nodiscard]] unsigned long __crypto_memneq(const void *a, const void *b, size_t len);
/* dst = src1 ^ src2 over len bytes (any of them may be the same buffer). */
void __crypto_xor(u8 *dst, const u8 *src1, const u8 *src2, unsigned len);
/* A zero fill that stays even when the buffer is never read again. */
void crypto_wipe(void *p, size_t len);
}

static inline void crypto_xor_copy(u8 *dst, const u8 *src1, const u8 *src2, unsigned len)
{
	__crypto_xor(dst, src1, src2, len);
}

static inline void crypto_xor_inplace(u8 *dst, const u8 *src, unsigned len)
{
	__crypto_xor(dst, dst, src, len);
}

static inline bool crypto_memneq(const void *a, const void *b, size_t len)
{
	return __crypto_memneq(a, b, len) != 0;
}
