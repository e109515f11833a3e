/*
 * In-place heap sort of arrays (bottom-up sift, about half the comparisons
 * of a plain heap sort), no extra memory. The plain sort wraps its two-
 * argument callbacks into the three-argument form.
 */
#include <norva/sort.h>

namespace
{

/* Exchanges of whole elements when the caller gives no swap: chosen by the element size alone. */
void swap_words_64(void *a, void *b, size_t n)
{
	u32 *x = static_cast<u32 *>(a), *y = static_cast<u32 *>(b);
	do {
		u32 t0 = x[0], t1 = x[1];
		x[0] = y[0];
		x[1] = y[1];
		y[0] = t0;
		y[1] = t1;
		x += 2;
		y += 2;
		n -= 8;
	} while (n);
}

void swap_words_32(void *a, void *b, size_t n)
{
	u32 *x = static_cast<u32 *>(a), *y = static_cast<u32 *>(b);
	do {
		u32 t = *x;
		*x++ = *y;
		*y++ = t;
		n -= 4;
	} while (n);
}

void swap_bytes(void *a, void *b, size_t n)
{
	u8 *x = static_cast<u8 *>(a), *y = static_cast<u8 *>(b);
	do {
		u8 t = *x;
		*x++ = *y;
		*y++ = t;
	} while (--n);
}

enum class swap_kind : u8 { words_64, words_32, bytes, callback };

swap_kind choose_swap(size_t size, bool have_callback)
{
	if (have_callback)
		return swap_kind::callback;
	if (size % 8 == 0)
		return swap_kind::words_64;
	if (size % 4 == 0)
		return swap_kind::words_32;
	return swap_kind::bytes;
}

struct sort_wrapper {
	cmp_func_t cmp;
	swap_func_t swap;
};

/* The callbacks of one sort: either the three-argument ones or a wrapper of the two-argument ones.
 */
struct sort_calls {
	cmp_r_func_t cmp_r;
	swap_r_func_t swap_r;
	const void *priv;
	const sort_wrapper *wrapper;
	swap_kind swap;

	int cmp(const void *a, const void *b) const
	{
		return wrapper ? wrapper->cmp(a, b) : cmp_r(a, b, priv);
	}

	void exchange(char *a, char *b, size_t size) const
	{
		switch (swap) {
		case swap_kind::words_64:
			swap_words_64(a, b, size);
			break;
		case swap_kind::words_32:
			swap_words_32(a, b, size);
			break;
		case swap_kind::bytes:
			swap_bytes(a, b, size);
			break;
		case swap_kind::callback:
			if (wrapper)
				wrapper->swap(a, b, int(size));
			else
				swap_r(a, b, int(size), priv);
			break;
		}
	}
};

/* The parent of the element at byte offset i, without a division by the size. */
size_t parent(size_t i, size_t lsbit, size_t size)
{
	i -= size;
	i -= size & (0 - (i & lsbit));
	return i / 2;
}

void heap_sort(char *base, size_t num, size_t size, const sort_calls &s)
{
	size_t n = num * size, a = (num / 2) * size;
	const size_t lsbit = size & (0 - size);
	unsigned shift = 0;

	if (!a)
		return;

	for (;;) {
		size_t b, c, d;

		if (a) {
			/* Building the heap: sift down a. */
			a -= size << shift;
		} else if (n > 3 * size) {
			/* Extracting: the root to the end, then the larger child of the root. */
			n -= size;
			s.exchange(base, base + n, size);
			shift = s.cmp(base + size, base + 2 * size) <= 0;
			a = size << shift;
			n -= size;
			s.exchange(base + a, base + n, size);
		} else {
			break;
		}

		/* Down to a leaf along the larger children, then back up to where a belongs. */
		for (b = a; c = 2 * b + size, (d = c + size) < n;)
			b = s.cmp(base + c, base + d) > 0 ? c : d;
		if (d == n)
			b = c;
		while (b != a && s.cmp(base + a, base + b) >= 0)
			b = parent(b, lsbit, size);
		c = b;
		while (b != a) {
			b = parent(b, lsbit, size);
			s.exchange(base + b, base + c, size);
		}
	}

	n -= size;
	s.exchange(base, base + n, size);
	if (n == size * 2 && s.cmp(base, base + size) > 0)
		s.exchange(base, base + size, size);
}

} // namespace

extern "C" {

void sort_r(void *base, size_t num, size_t size, cmp_r_func_t cmp, swap_r_func_t swap,
	    const void *priv)
{
	sort_calls s = {.cmp_r = cmp,
			.swap_r = swap,
			.priv = priv,
			.wrapper = nullptr,
			.swap = choose_swap(size, swap != nullptr)};
	heap_sort(static_cast<char *>(base), num, size, s);
}

void sort(void *base, size_t num, size_t size, cmp_func_t cmp, swap_func_t swap)
{
	sort_wrapper w = {.cmp = cmp, .swap = swap};
	sort_calls s = {.cmp_r = nullptr,
			.swap_r = nullptr,
			.priv = nullptr,
			.wrapper = &w,
			.swap = choose_swap(size, swap != nullptr)};
	heap_sort(static_cast<char *>(base), num, size, s);
}
}
