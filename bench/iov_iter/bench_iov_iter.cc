/*
 * make bench: _copy_from_iter over a kernel vector of 64 buffers of 4 KB
 * against the library's memcpy of the same 64 buffers into the same
 * destination, both kernel code built 32-bit with -O2. Each figure is the
 * best of 15 runs of 2,000 copies, the two sides' runs taken in turn so
 * that the host's load falls on both; the throughput ratio is memcpy's
 * time over the iterator's (1 is equal). Goal: at least 0.9.
 */
#include "../../lib/test_errno.h"

#include <cstdio>
#include <vector>

#include "../timing.h"
#include <norva/iov_iter.h>

extern "C" void *k_memcpy(void *to, const void *from, size_t n);

namespace
{

constexpr unsigned segments = 64;
constexpr size_t segment_bytes = 4096;
constexpr int copies = 2000;
constexpr int runs = 15;

} // namespace

int main()
{
	std::vector<std::vector<char>> bufs(segments, std::vector<char>(segment_bytes));
	std::vector<kvec> vec;
	for (unsigned s = 0; s < segments; s++) {
		for (size_t b = 0; b < segment_bytes; b++)
			bufs[s][b] = char(s + b);
		vec.push_back({bufs[s].data(), segment_bytes});
	}
	std::vector<char> dst(segments * segment_bytes);
	size_t total = dst.size();

	size_t done = 0;
	auto [iter, flat] = best_seconds_in_turn(
	    runs,
	    [&] {
		    for (int c = 0; c < copies; c++) {
			    iov_iter it;
			    iov_iter_kvec(&it, iter_source, vec.data(), segments, total);
			    done += _copy_from_iter(dst.data(), total, &it);
		    }
	    },
	    [&] {
		    for (int c = 0; c < copies; c++)
			    for (unsigned s = 0; s < segments; s++)
				    k_memcpy(dst.data() + s * segment_bytes, vec[s].base,
					     segment_bytes);
	    });
	if (done != size_t(runs) * copies * total) {
		printf("copy_from_iter: short copy\n");
		return 1;
	}
	double mb = double(total) * copies / 1e6;
	printf("copy_from_iter 64 x 4 KB kvec   ours %8.1f MB/s   memcpy %8.1f MB/s   "
	       "throughput ratio %.2f (goal >= 0.9: %s)\n",
	       mb / iter, mb / flat, flat / iter, flat / iter >= 0.9 ? "met" : "NOT MET");
	return 0;
}
