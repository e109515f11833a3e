/*
 * Halving search of a sorted array: the element that compares equal to the
 * key, or null. The comparison is compare(key, element).
 */
#include <norva/sort.h>

extern "C" void *bsearch(const void *key, const void *base, size_t num, size_t size, cmp_func_t cmp)
{
	const char *p = static_cast<const char *>(base);
	while (num > 0) {
		const char *pivot = p + (num / 2) * size;
		int r = cmp(key, pivot);
		if (r == 0)
			return const_cast<char *>(pivot);
		if (r > 0) {
			p = pivot + size;
			num--;
		}
		num /= 2;
	}
	return nullptr;
}
