/*
 * Constant-time comparison and XOR of byte strings, and the wipe of secrets.
 * Loads are 32-bit words through memcpy (any alignment), then the tail byte
 * by byte; nothing depends on the data but the result.
 */
#include <norva/crypto/utils.h>
#include <norva/string.h>

namespace
{

/* The compiler's copies: one load or store each, whatever the alignment. */
u32 load_word(const u8 *p)
{
	u32 v;
	__builtin_memcpy(&v, p, sizeof(v));
	return v;
}

void store_word(u8 *p, u32 v)
{
	__builtin_memcpy(p, &v, sizeof(v));
}

} // namespace

extern "C" {

unsigned long __crypto_memneq(const void *a, const void *b, size_t len)
{
	const u8 *x = static_cast<const u8 *>(a), *y = static_cast<const u8 *>(b);
	unsigned long neq = 0;
	if (len == 16) {
		/* The common tag length: four word comparisons, no loop. */
		neq |= load_word(x) ^ load_word(y);
		neq |= load_word(x + 4) ^ load_word(y + 4);
		neq |= load_word(x + 8) ^ load_word(y + 8);
		neq |= load_word(x + 12) ^ load_word(y + 12);
		return neq;
	}
	for (; len >= 4; len -= 4, x += 4, y += 4) {
		neq |= load_word(x) ^ load_word(y);
		/* Keeps the compiler from turning the loop into an early-exit compare. */
		__asm__("" : "+r"(neq));
	}
	for (; len; len--, x++, y++) {
		neq |= u32(*x ^ *y);
		__asm__("" : "+r"(neq));
	}
	return neq;
}

void __crypto_xor(u8 *dst, const u8 *src1, const u8 *src2, unsigned len)
{
	for (; len >= 4; len -= 4, dst += 4, src1 += 4, src2 += 4)
		store_word(dst, load_word(src1) ^ load_word(src2));
	if (len >= 2) {
		u16 a, b;
		__builtin_memcpy(&a, src1, 2);
		__builtin_memcpy(&b, src2, 2);
		a ^= b;
		__builtin_memcpy(dst, &a, 2);
		len -= 2;
		dst += 2;
		src1 += 2;
		src2 += 2;
	}
	if (len)
		*dst = *src1 ^ *src2;
}

void crypto_wipe(void *p, size_t len)
{
	memset(p, 0, len);
	/* The buffer counts as read: the fill above cannot be removed as dead. */
	__asm__ __volatile__("" : : "r"(p) : "memory");
}
}
