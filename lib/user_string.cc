/*
 * User strings: copies and lengths read in 32-bit words while at least a
 * word remains. A word holds a zero byte exactly when
 * (w - 0x01010101) & ~w & 0x80808080 is non-zero; where the zero lies is then
 * read off the bytes in memory order, which holds on either byte order.
 */
#include <limits.h>

#include <asm/user_limit.h>
#include <norva/errno.h>
#include <norva/string.h>
#include <norva/user_copy.h>
#include <norva/user_string.h>

namespace
{

/* A source at or above the user limit becomes the limit, so that reading it faults. */
inline const char *limit_source(const char *src)
{
	uintptr_t limit = arch_user_limit();
	return reinterpret_cast<uintptr_t>(src) >= limit ? reinterpret_cast<const char *>(limit)
							 : src;
}

inline bool has_zero_byte(u32 w)
{
	return (w - 0x01010101u) & ~w & 0x80808080u;
}

inline unsigned first_zero_byte(const u8 bytes[4])
{
	unsigned i = 0;
	while (i < 4 && bytes[i])
		i++;
	return i;
}

} // namespace

extern "C" {

long user_strncpy(char *dst, const char *src, long count)
{
	long res = 0;

	if (count <= 0)
		return 0;
	src = limit_source(src);
	while (count - res >= 4) {
		u8 bytes[4];
		u32 w;
		if (_copy_from_user(bytes, src + res, 4))
			break; /* finish byte by byte up to the fault */
		KLIBC(memcpy)(&w, bytes, 4);
		if (has_zero_byte(w)) {
			unsigned at = first_zero_byte(bytes);
			for (unsigned i = at; i < 4; i++)
				bytes[i] = 0;
			KLIBC(memcpy)(dst + res, bytes, 4);
			return res + long(at);
		}
		KLIBC(memcpy)(dst + res, bytes, 4);
		res += 4;
	}
	for (; res < count; res++) {
		char c;
		if (_copy_from_user(&c, src + res, 1))
			return -EFAULT;
		dst[res] = c;
		if (!c)
			return res;
	}
	return res;
}

long user_strnlen(const char *str, long count)
{
	if (count <= 0)
		return 0;
	/* Room for the alignment bytes and the result's extra one without overflow. */
	if (count > LONG_MAX - 4)
		count = LONG_MAX - 4;
	str = limit_source(str);
	uintptr_t addr = reinterpret_cast<uintptr_t>(str);
	unsigned skip = addr & 3;
	const char *word = str - skip;
	long max = count + long(skip);

	for (long res = 0; res < max; res += 4) {
		u8 bytes[4];
		u32 w;
		if (_copy_from_user(bytes, word + res, 4))
			return 0;
		/* The bytes before the string's first byte count as non-zero. */
		for (unsigned i = 0; res == 0 && i < skip; i++)
			bytes[i] = 0xff;
		KLIBC(memcpy)(&w, bytes, 4);
		if (has_zero_byte(w)) {
			long len = res + long(first_zero_byte(bytes)) - long(skip);
			return len < count ? len + 1 : count + 1;
		}
	}
	return count + 1;
}

} /* extern "C" */
