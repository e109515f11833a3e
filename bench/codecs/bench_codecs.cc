/*
 * make bench: CRC-32 over 64 MB against zlib's crc32; LZO1X-1 compression
 * and safe decompression over a mixed 24 MB corpus against liblzo2; the XZ
 * decoder against liblzma on the same corpus compressed at preset 6. Each
 * figure is the best of several runs, printed with its reference and the
 * throughput ratio (ours / reference: above 1 is faster).
 */
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include <lzma.h>
#include <zlib.h>

#include "../../lib/lzo/liblzo2_ref.h"
#include "../timing.h"

/* The kernel's interfaces (its headers clash with the host C library's types). */
struct xz_buf {
	const uint8_t *in;
	size_t in_pos, in_size;
	uint8_t *out;
	size_t out_pos, out_size;
};
struct xz_dec;
extern "C" {
uint32_t crc32_le(uint32_t crc, const void *buffer, size_t len);
int lzo1x_1_compress(const uint8_t *in, size_t in_len, uint8_t *out, size_t *out_len, void *wrkmem);
int lzo1x_decompress_safe(const uint8_t *in, size_t in_len, uint8_t *out, size_t *out_len);
xz_dec *xz_decoder_create(int mode, uint32_t dict_max);
int xz_decoder_run(xz_dec *s, xz_buf *b);
void xz_decoder_free(xz_dec *s);
}

namespace
{
using bytes = std::vector<uint8_t>;

/* least: the goal for the ratio (ours against the reference), 0 for none. */
void report(const char *what, size_t n, double ours, double ref, const char *ref_name, double least)
{
	double mb = double(n) / (1 << 20);
	double ratio = ref / ours;
	printf("%-24s ours %8.1f MB/s   %-8s %8.1f MB/s   ratio %.2f", what, mb / ours, ref_name,
	       mb / ref, ratio);
	if (least)
		printf("   (goal: >= %.2f: %s)", least, ratio >= least ? "met" : "NOT MET");
	printf("\n");
}

/* Text, incompressible stretches, zero runs, repeats near and far, code-like words. */
bytes corpus(size_t n)
{
	std::mt19937 rng(2026);
	static const char *words[] = {"the ",    "kernel ", "page ", "inode ", "buffer ", "lock ",
				      "return ", "struct ", "if (",  ") {\n",  "0x",      "norva "};
	bytes b;
	b.reserve(n);
	while (b.size() < n) {
		size_t len = 256 + rng() % 8192;
		switch (rng() % 6) {
		case 0:
			for (size_t i = 0; i < len; i++)
				b.push_back(uint8_t(rng()));
			break;
		case 1:
			b.insert(b.end(), len, 0);
			break;
		case 2:
			if (b.size() > 1 << 20) {
				size_t at = b.size() - 1 - rng() % (1 << 20);
				for (size_t i = 0; i < len; i++)
					b.push_back(b[at + i]);
				break;
			}
			[[fallthrough]];
		case 3:
			for (size_t i = 0; i < len / 4; i++) {
				uint32_t w = (rng() % 4 == 0) ? 0x48000001u | (rng() & 0x3fffffc)
							      : 0x7c000000u | (rng() & 0xffff);
				for (int k = 3; k >= 0; k--)
					b.push_back(uint8_t(w >> (8 * k)));
			}
			break;
		default:
			while (len > 0) {
				const char *w = words[rng() % 12];
				size_t l = strlen(w);
				b.insert(b.end(), w, w + l);
				len = len > l ? len - l : 0;
			}
		}
	}
	b.resize(n);
	return b;
}

void bench_crc32()
{
	bytes buf(64 << 20);
	std::mt19937 rng(1);
	for (auto &c : buf)
		c = uint8_t(rng());
	uint32_t ours = 0, ref = 0;
	/* Alternating runs, best of each, so that a busy moment favours neither. */
	double t_ours = 1e30, t_ref = 1e30;
	for (int round = 0; round < 8; round++) {
		t_ours = std::min(t_ours, best_seconds(1, [&] {
					  ours = ~crc32_le(~0u, buf.data(), buf.size());
				  }));
		t_ref = std::min(t_ref, best_seconds(1, [&] {
					 ref = uint32_t(crc32(0, buf.data(), uInt(buf.size())));
				 }));
	}
	if (ours != ref)
		printf("crc32: MISMATCH %08x != %08x\n", ours, ref);
	report("CRC-32 (64 MB)", buf.size(), t_ours, t_ref, "zlib", 1.0);
}

void bench_lzo(const bytes &in)
{
	bytes c_ours(in.size() + in.size() / 16 + 64 + 3), c_ref(c_ours.size());
	std::vector<uint8_t> wrk(8192 * 2);
	size_t n_ours = 0, n_ref = 0;
	double t_ours = best_seconds(3, [&] {
		n_ours = c_ours.size();
		lzo1x_1_compress(in.data(), in.size(), c_ours.data(), &n_ours, wrk.data());
	});
	double t_ref = best_seconds(3, [&] {
		n_ref = c_ref.size();
		liblzo2::lzo1x_1_compress(in.data(), in.size(), c_ref.data(), &n_ref);
	});
	report("LZO1X-1 compress", in.size(), t_ours, t_ref, "liblzo2", 0);
	printf("%-24s ours %zu bytes, liblzo2 %zu bytes (of %zu)\n", "  compressed size", n_ours,
	       n_ref, in.size());

	/* Both decompressors on liblzo2's stream, then ours on our own. */
	bytes out(in.size());
	size_t len = 0;
	int r_ours = 0, r_ref = 0;
	t_ours = best_seconds(5, [&] {
		len = out.size();
		r_ours = lzo1x_decompress_safe(c_ref.data(), n_ref, out.data(), &len);
	});
	bool ok = r_ours == 0 && len == in.size() && out == in;
	t_ref = best_seconds(5, [&] {
		len = out.size();
		r_ref = liblzo2::lzo1x_decompress_safe(c_ref.data(), n_ref, out.data(), &len);
	});
	ok = ok && r_ref == 0 && out == in;
	report("LZO1X decompress (safe)", in.size(), t_ours, t_ref, "liblzo2", 0.67);
	len = out.size();
	ok = ok && lzo1x_decompress_safe(c_ours.data(), n_ours, out.data(), &len) == 0 && out == in;
	if (!ok)
		printf("lzo: MISMATCH in a round trip\n");
}

void bench_xz(const bytes &in)
{
	bytes c(in.size() + in.size() / 2 + 4096);
	size_t clen = 0;
	if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC32, nullptr, in.data(), in.size(), c.data(),
				    &clen, c.size()) != LZMA_OK) {
		printf("xz: encoding failed\n");
		return;
	}
	printf("%-24s %zu bytes (preset 6, CRC-32)\n", "  xz stream", clen);
	bytes out(in.size());
	bool ok = true;

	double t_ref = best_seconds(3, [&] {
		uint64_t memlimit = UINT64_MAX;
		size_t ip = 0, op = 0;
		ok = ok && lzma_stream_buffer_decode(&memlimit, 0, nullptr, c.data(), &ip, clen,
						     out.data(), &op, out.size()) == LZMA_OK;
	});
	ok = ok && out == in;

	double t_single = best_seconds(3, [&] {
		xz_dec *s = xz_decoder_create(0, 0);
		xz_buf b = {c.data(), 0, clen, out.data(), 0, out.size()};
		ok = ok && xz_decoder_run(s, &b) == 1;
		xz_decoder_free(s);
	});
	ok = ok && out == in;
	report("XZ decode, single call", in.size(), t_single, t_ref, "liblzma", 0);

	/* Streaming: 64 KB of input at a time, output in 64 KB pieces, dictionary on demand. */
	double t_stream = best_seconds(3, [&] {
		xz_dec *s = xz_decoder_create(2, 64 << 20);
		xz_buf b = {c.data(), 0, 0, out.data(), 0, 0};
		int r = 0;
		while (r == 0) {
			b.in_size = std::min(clen, b.in_pos + (64 << 10));
			b.out_size = std::min(out.size(), b.out_pos + (64 << 10));
			r = xz_decoder_run(s, &b);
		}
		ok = ok && r == 1;
		xz_decoder_free(s);
	});
	ok = ok && out == in;
	report("XZ decode, 64 KB pieces", in.size(), t_stream, t_ref, "liblzma", 0);
	if (!ok)
		printf("xz: MISMATCH in decoding\n");
}
} // namespace

int main()
{
	printf("32-bit build (the console's word size), -O2, no sanitizers, for ours and the "
	       "references alike.\n");
	bench_crc32();
	bytes in = corpus(24 << 20);
	bench_lzo(in);
	bench_xz(in);
	return 0;
}
