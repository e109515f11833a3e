/*
 * The user-copy entry points over the architecture's copy routines: the
 * whole user range is tested first (a range not wholly below the user
 * limit copies nothing), and what a fault leaves uncopied is reported.
 */
#include <norva/byteorder.h>
#include <norva/errno.h>
#include <norva/string.h>
#include <norva/user_copy.h>

extern "C" {

unsigned long _copy_from_user(void *to, const void *from, unsigned long n)
{
	unsigned long left = n;
	if (user_range_ok(from, n))
		left = ppc_copy_tofrom_user(to, from, n);
	if (left)
		memset(static_cast<char *>(to) + (n - left), 0, left);
	return left;
}

/*
 * Aligned words from the address rounded down to 4; user memory is
 * big-endian, so the bytes before the start are the high-order bytes of the
 * first word and those past the end the low-order bytes of the last.
 */
int user_range_is_zeroed(const void *from, size_t size)
{
	if (!size)
		return 1;
	if (!user_range_ok(from, size))
		return -EFAULT;
	uintptr_t addr = reinterpret_cast<uintptr_t>(from);
	unsigned align = addr & 3;
	const char *word_at = reinterpret_cast<const char *>(addr - align);
	size += align;
	u32 mask = 0xffffffffu >> (8 * align);
	for (;;) {
		be32 word;
		if (_copy_from_user(&word, word_at, 4))
			return -EFAULT;
		if (size <= 4)
			return !(be32_to_cpu(word) & mask & (0xffffffffu << (8 * (4 - size))));
		if (be32_to_cpu(word) & mask)
			return 0;
		word_at += 4;
		size -= 4;
		mask = 0xffffffffu;
	}
}
}
