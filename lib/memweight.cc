/*
 * The number of set bits in a byte range: bytes one by one up to a word
 * boundary, whole words through the bitmap weight, then the tail bytes.
 */
#include <norva/bitmap.h>
#include <norva/bug.h>
#include <norva/hweight.h>
#include <norva/string.h>

extern "C" size_t memweight(const void *ptr, size_t bytes)
{
	const u8 *p = static_cast<const u8 *>(ptr);
	size_t ret = 0;

	for (; bytes > 0 && (reinterpret_cast<uintptr_t>(p) % sizeof(long)); bytes--, p++)
		ret += hweight8(*p);

	size_t longs = bytes / sizeof(long);
	if (longs) {
		/* The bit count of the words must fit the bitmap's unsigned bit index. */
		BUG_ON(bytes >= 0x0ffffffcu);
		ret += __bitmap_weight(reinterpret_cast<const unsigned long *>(p),
				       unsigned(longs * sizeof(long) * 8));
		bytes -= longs * sizeof(long);
		p += longs * sizeof(long);
	}
	for (; bytes > 0; bytes--, p++)
		ret += hweight8(*p);
	return ret;
}
