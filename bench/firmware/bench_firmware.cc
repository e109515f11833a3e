/*
 * make bench: megabytes per second of request_firmware for a 1 MB ".zst"
 * image read through a fake file reader (the frame sits in memory; every
 * plain path and the other directories answer "no such file"), released
 * after each request, beside the zstd library decompressing the same frame
 * into a buffer of its own in the same run. 32-bit with -O2; each figure is
 * the best of 15 rounds of 20 requests, the two sides' rounds in turn.
 * Goal: at least 0.9 of the library's rate.
 *
 * The hosted vmalloc is the host heap: megabyte blocks are kept on it
 * (rather than mapped afresh and faulted in on every request, which no
 * kernel allocator does), so that the figure measures the loader.
 */
#define NORVA_HOST_TEST 1

#include "../../lib/test_errno.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>
#include <vector>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <norva/firmware.h>
#include <norva/vmalloc.h>

#include "../timing.h"

namespace
{

constexpr size_t IMAGE = 1 << 20;
constexpr int PER_ROUND = 20;
constexpr int ROUNDS = 15;
constexpr double GOAL = 0.9;

std::string frame;

ssize_t memory_reader(const char *path, s64, void **buf, size_t buf_size, size_t *)
{
	const char *want = "/lib/firmware/bench.bin.zst";
	if (strcmp(path, want))
		return -ENOENT;
	if (frame.size() > buf_size)
		return -EFBIG;
	if (!*buf)
		*buf = vmalloc(frame.size());
	memcpy(*buf, frame.data(), frame.size());
	return ssize_t(frame.size());
}

} // namespace

int main()
{
	(void)mallopt(M_MMAP_THRESHOLD, 64 << 20);
	(void)mallopt(M_TRIM_THRESHOLD, 256 << 20);
	/* Firmware-like content: runs of patterns with some noise, about 4:1 for zstd. */
	std::vector<char> plain(IMAGE);
	unsigned seed = 12345;
	for (size_t i = 0; i < IMAGE; i++) {
		seed = seed * 1103515245 + 12345;
		plain[i] = (i % 64 < 48) ? char(i / 64) : char(seed >> 24);
	}
	frame.resize(ZSTD_compressBound(IMAGE));
	size_t n = ZSTD_compress(frame.data(), frame.size(), plain.data(), IMAGE, 3);
	if (ZSTD_isError(n))
		return 1;
	frame.resize(n);
	firmware_read_file = memory_reader;

	bool right = true;
	auto ours = [&] {
		for (int i = 0; i < PER_ROUND; i++) {
			const firmware *fw;
			if (request_firmware(&fw, "bench.bin", nullptr) || fw->size != IMAGE)
				abort();
			right = right && !memcmp(fw->data, plain.data(), 64);
			release_firmware(fw);
		}
	};
	std::vector<char> out(IMAGE);
	size_t work_size = ZSTD_estimateDCtxSize();
	std::vector<char> work(work_size);
	auto library = [&] {
		for (int i = 0; i < PER_ROUND; i++) {
			ZSTD_DCtx *dctx = ZSTD_initStaticDCtx(work.data(), work_size);
			size_t got = ZSTD_decompressDCtx(dctx, out.data(), IMAGE, frame.data(),
							 frame.size());
			if (got != IMAGE)
				abort();
		}
	};
	/* The sides in turn, round after round: a change of the machine's load meets both. */
	double t_ours = 1e30, t_lib = 1e30;
	for (int r = 0; r < ROUNDS; r++) {
		t_ours = std::min(t_ours, best_seconds(1, ours));
		t_lib = std::min(t_lib, best_seconds(1, library));
	}
	if (!right || memcmp(out.data(), plain.data(), IMAGE)) {
		printf("firmware: wrong image\n");
		return 1;
	}
	double mb = double(IMAGE) * PER_ROUND / 1e6;
	double rate_ours = mb / t_ours, rate_lib = mb / t_lib;
	double ratio = rate_ours / rate_lib;
	printf("request_firmware of a 1 MB .zst image (host): ours %.0f MB/s   zstd library %.0f "
	       "MB/s   "
	       "rate ratio %.2f\n",
	       rate_ours, rate_lib, ratio);
	printf("  best of %d rounds of %d requests; frame %zu bytes; goal: at least %.1f (%s)\n",
	       ROUNDS, PER_ROUND, frame.size(), GOAL, ratio >= GOAL ? "met" : "NOT MET");
	return 0;
}
