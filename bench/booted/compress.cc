/*
 * /bench/compress: a dictionary compressor of the LZ77 kind over 64 KB of
 * generated text (words, numbers and punctuation): matches of at least
 * four bytes within the last 8 KB found through a hash of the next four
 * bytes and chains of earlier places, coded as literal runs and
 * (length, distance) pairs; then the decompressor, and a check that the
 * text came back.
 */
#include <string.h>

#include "booted.h"

namespace
{

constexpr unsigned SIZE = 64 * 1024, WINDOW = 8192, HASH = 1u << 12, MIN_MATCH = 4,
		   MAX_MATCH = 255 + MIN_MATCH, CHAIN = 16;

uint8_t text[SIZE], packed[SIZE + SIZE / 64 + 16], unpacked[SIZE];
int32_t head[HASH], prev[SIZE];

uint32_t hash4(const uint8_t *p)
{
	uint32_t v =
	    uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
	return (v * 2654435761u) >> 20;
}

// Literal runs: a byte 0..127 (run length less one) and the bytes; a
// match: a byte 128 | (length - MIN_MATCH) >> 8 ... kept simple: 0x80,
// the length less MIN_MATCH, and the distance in two bytes.
size_t compress(const uint8_t *in, unsigned n, uint8_t *out)
{
	for (unsigned k = 0; k < HASH; k++)
		head[k] = -1;
	size_t o = 0;
	unsigned lit = 0, i = 0;
	auto flush = [&](unsigned upto) {
		while (lit < upto) {
			unsigned run = upto - lit > 128 ? 128 : upto - lit;
			out[o++] = uint8_t(run - 1);
			memcpy(out + o, in + lit, run);
			o += run;
			lit += run;
		}
	};
	while (i + MIN_MATCH <= n) {
		uint32_t h = hash4(in + i);
		unsigned best = 0, dist = 0, tries = CHAIN;
		for (int32_t c = head[h]; c >= 0 && i - unsigned(c) <= WINDOW && tries--;
		     c = prev[c]) {
			const uint8_t *a = in + c, *b = in + i;
			unsigned len = 0, most = n - i < MAX_MATCH ? n - i : MAX_MATCH;
			while (len < most && a[len] == b[len])
				len++;
			if (len > best) {
				best = len;
				dist = i - unsigned(c);
			}
		}
		prev[i] = head[h];
		head[h] = int32_t(i);
		if (best >= MIN_MATCH) {
			flush(i);
			out[o++] = 0x80;
			out[o++] = uint8_t(best - MIN_MATCH);
			out[o++] = uint8_t(dist >> 8);
			out[o++] = uint8_t(dist);
			// The places inside the match go into the chains too.
			for (unsigned j = i + 1; j < i + best && j + MIN_MATCH <= n; j++) {
				uint32_t hj = hash4(in + j);
				prev[j] = head[hj];
				head[hj] = int32_t(j);
			}
			i += best;
			lit = i;
		} else {
			i++;
		}
	}
	flush(n);
	return o;
}

size_t decompress(const uint8_t *in, size_t n, uint8_t *out)
{
	size_t i = 0, o = 0;
	while (i < n) {
		uint8_t c = in[i++];
		if (c < 0x80) {
			memcpy(out + o, in + i, c + 1u);
			i += c + 1u;
			o += c + 1u;
		} else {
			unsigned len = in[i] + MIN_MATCH,
				 dist = unsigned(in[i + 1]) << 8 | in[i + 2];
			i += 3;
			for (unsigned k = 0; k < len; k++, o++)
				out[o] = out[o - dist];
		}
	}
	return o;
}

void make_text(booted::Random &r)
{
	static const char *const words[] = {
	    "the ",   "of ",    "and ",   "to ",     "in ",    "is ",     "that ", "for ",
	    "file ",  "data ",  "block ", "system ", "table ", "value ",  "read ", "write ",
	    "count ", "entry ", "list ",  "page ",   "error ", "memory ", "line ", "name "};
	unsigned n = 0;
	while (n < SIZE) {
		char piece[32];
		uint32_t v = r.next();
		const char *s = piece;
		if (v % 11 == 0)
			snprintf(piece, sizeof piece, "%u, ", unsigned(v >> 20));
		else if (v % 17 == 0)
			s = ".\n";
		else
			s = words[(v >> 8) % (sizeof words / sizeof words[0])];
		for (; *s && n < SIZE; s++)
			text[n++] = uint8_t(*s);
	}
}

} // namespace

int main(int argc, char **argv, char **)
{
	unsigned n = booted::rounds(argc, argv, 40);
	booted::Random r(0x1a2b3cu);
	make_text(r);
	uint32_t sum = 0;
	for (unsigned round = 0; round < n; round++) {
		// A few bytes change each round, so that no two rounds are the same.
		for (unsigned k = 0; k < 8; k++)
			text[r.below(SIZE)] = uint8_t('a' + r.below(26));
		size_t size = compress(text, SIZE, packed);
		size_t back = decompress(packed, size, unpacked);
		sum = sum * 31 + uint32_t(size);
		if (back != SIZE || memcmp(text, unpacked, SIZE))
			sum ^= 0xdead0000u;
	}
	return booted::finish("compress", n, sum);
}
