/*
 * /bench/msort: a top-down merge sort of 64 K records (a key and its
 * original place) by key, into a buffer and back, then a check that the
 * result is ordered and stable.
 */
#include <string.h>

#include "booted.h"

namespace
{

struct Record {
	uint32_t key, place;
};

constexpr unsigned COUNT = 1u << 16;
Record data[COUNT], spare[COUNT];

// Sorts a[0, n) using b[0, n) as room; the result is in a.
void sort(Record *a, Record *b, unsigned n)
{
	if (n < 2)
		return;
	if (n <= 8) { // insertion sort for short runs
		for (unsigned i = 1; i < n; i++) {
			Record v = a[i];
			unsigned j = i;
			for (; j > 0 && a[j - 1].key > v.key; j--)
				a[j] = a[j - 1];
			a[j] = v;
		}
		return;
	}
	unsigned half = n / 2;
	sort(a, b, half);
	sort(a + half, b + half, n - half);
	unsigned i = 0, j = half, k = 0;
	while (i < half && j < n)
		b[k++] = a[j].key < a[i].key ? a[j++] : a[i++];
	while (i < half)
		b[k++] = a[i++];
	while (j < n)
		b[k++] = a[j++];
	memcpy(a, b, n * sizeof(Record));
}

} // namespace

int main(int argc, char **argv, char **)
{
	unsigned n = booted::rounds(argc, argv, 20);
	booted::Random r(0xc0ffee1u);
	uint32_t sum = 0;
	for (unsigned round = 0; round < n; round++) {
		// Few distinct keys in some rounds, so that stability shows.
		uint32_t mask = round & 1 ? 0xffffffffu : 0x3ffu;
		for (unsigned i = 0; i < COUNT; i++)
			data[i] = Record{r.next() & mask, i};
		sort(data, spare, COUNT);
		for (unsigned i = 1; i < COUNT; i++) {
			const Record &p = data[i - 1], &q = data[i];
			if (p.key > q.key || (p.key == q.key && p.place > q.place))
				sum ^= 0x80000000u;
		}
		sum = sum * 33 + data[COUNT / 3].key + data[COUNT / 2].place;
	}
	return booted::finish("msort", n, sum);
}
