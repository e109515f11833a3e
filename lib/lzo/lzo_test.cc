/*
 * LZO1X and LZO-RLE against liblzo2 in both directions (never comparing
 * compressed bytes, only what they decode to), plus the decompressor's
 * result codes on truncated, overlong, short-output and malformed streams.
 */
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <norva/lzo.h>

#include "liblzo2_ref.h"

namespace
{

using bytes = std::vector<u8>;

/* Inputs that exercise every instruction form. */
bytes make_input(const std::string &kind, size_t n, u32 seed)
{
	std::mt19937 rng(seed);
	bytes b(n);
	if (kind == "zeros")
		return b;
	if (kind == "random") {
		for (auto &c : b)
			c = u8(rng());
		return b;
	}
	if (kind == "text") {
		static const char *words[] = {"kernel ", "page ",  "the ",   "of ",   "inode ",
					      "buffer ", "lock\n", "norva ", "0x1f ", "task "};
		size_t i = 0;
		while (i < n) {
			const char *w = words[rng() % 10];
			for (; *w && i < n; w++)
				b[i++] = u8(*w);
		}
		return b;
	}
	/* mixed: text, random, zero runs, long repeats at far distances */
	size_t i = 0;
	while (i < n) {
		size_t len = 1 + rng() % 3000;
		int what = int(rng() % 5);
		for (size_t k = 0; k < len && i < n; k++, i++) {
			if (what == 0)
				b[i] = u8(rng());
			else if (what == 1)
				b[i] = 0;
			else if (what == 2 && i > 40000)
				b[i] = b[i - 40000 + (rng() % 64 == 0)];
			else if (what == 3 && i > 20)
				b[i] = b[i - 1 - (rng() % 3 == 0 ? 16 : 3)];
			else
				b[i] = u8("abcdefgh "[rng() % 9]);
		}
	}
	return b;
}

bytes ours_compress(const bytes &in, bool rle)
{
	bytes out(lzo1x_worst_compress(in.size()));
	std::vector<u8> wrk(LZO1X_1_MEM_COMPRESS);
	size_t out_len = 0;
	int r = rle ? lzorle1x_1_compress(in.data(), in.size(), out.data(), &out_len, wrk.data())
		    : lzo1x_1_compress(in.data(), in.size(), out.data(), &out_len, wrk.data());
	EXPECT_EQ(r, 0);
	out.resize(out_len);
	return out;
}

int ours_decompress(const bytes &in, size_t cap, bytes &out)
{
	out.assign(cap, 0xa5);
	size_t len = cap;
	int r = lzo1x_decompress_safe(in.data(), in.size(), out.data(), &len);
	EXPECT_LE(len, cap);
	out.resize(len);
	return r;
}

int ref_decompress(const u8 *in, size_t n, size_t cap, bytes &out)
{
	out.assign(cap, 0);
	size_t len = cap;
	int r = liblzo2::lzo1x_decompress_safe(in, n, out.data(), &len);
	out.resize(len);
	return r;
}

struct Lzo : ::testing::Test {
};

const std::vector<std::pair<std::string, size_t>> &cases()
{
	static const std::vector<std::pair<std::string, size_t>> c = {
	    {"text", 0},      {"text", 1},       {"text", 3},       {"text", 20},
	    {"random", 20},   {"text", 21},      {"text", 300},     {"mixed", 49151},
	    {"mixed", 49152}, {"mixed", 49153},  {"zeros", 49152},  {"random", 49153},
	    {"text", 100000}, {"mixed", 300000}, {"zeros", 200000}, {"random", 70000},
	};
	return c;
}

TEST_F(Lzo, OursDecodedByLiblzoAndBack)
{
	u32 seed = 1;
	for (auto &[kind, n] : cases()) {
		bytes in = make_input(kind, n, seed++);
		bytes c = ours_compress(in, false);
		ASSERT_LE(c.size(), lzo1x_worst_compress(n));
		bytes ref, mine;
		ASSERT_EQ(ref_decompress(c.data(), c.size(), n, ref), LZO_E_OK) << kind << n;
		EXPECT_EQ(ref, in) << kind << " " << n;
		ASSERT_EQ(ours_decompress(c, n, mine), LZO_E_OK) << kind << n;
		EXPECT_EQ(mine, in) << kind << " " << n;
	}
}

TEST_F(Lzo, LiblzoStreamsDecodedByOurs)
{
	u32 seed = 100;
	for (auto &[kind, n] : cases()) {
		bytes in = make_input(kind, n, seed++);
		for (int level : {1, 999}) {
			bytes c(in.size() + in.size() / 16 + 64 + 3);
			size_t clen = c.size();
			int r = level == 1 ? liblzo2::lzo1x_1_compress(in.data(), in.size(),
								       c.data(), &clen)
					   : liblzo2::lzo1x_999_compress(in.data(), in.size(),
									 c.data(), &clen);
			ASSERT_EQ(r, LZO_E_OK);
			c.resize(clen);
			bytes mine;
			ASSERT_EQ(ours_decompress(c, n, mine), LZO_E_OK)
			    << kind << n << " " << level;
			EXPECT_EQ(mine, in) << kind << " " << n << " level " << level;
		}
	}
}

TEST_F(Lzo, RleRoundTripAndPlainCompatibility)
{
	u32 seed = 200;
	for (auto &[kind, n] : cases()) {
		bytes in = make_input(kind, n, seed++);
		bytes c = ours_compress(in, true);
		ASSERT_GE(c.size(), 2u);
		EXPECT_EQ(c[0], 0x11);
		EXPECT_EQ(c[1], 0x01);
		bytes mine;
		ASSERT_EQ(ours_decompress(c, n, mine), LZO_E_OK) << kind << n;
		EXPECT_EQ(mine, in) << kind << " " << n;

		/* Without runs of four zero bytes the stream is plain LZO1X after its prefix. */
		bool has_zero_run = false;
		for (size_t i = 0; i + 4 <= n && !has_zero_run; i++)
			has_zero_run = !in[i] && !in[i + 1] && !in[i + 2] && !in[i + 3];
		if (!has_zero_run) {
			bytes ref;
			ASSERT_EQ(ref_decompress(c.data() + 2, c.size() - 2, n, ref), LZO_E_OK)
			    << kind << n;
			EXPECT_EQ(ref, in) << kind << " " << n;
		}
	}
}

TEST_F(Lzo, RleZerosAndItsVersionMatters)
{
	bytes zeros(4096);
	bytes c = ours_compress(zeros, true);
	/* Two zero-run instructions (2051 + 2045 bytes, less the 20-byte tail as literals). */
	EXPECT_LE(c.size(), 40u);
	bytes mine;
	ASSERT_EQ(ours_decompress(c, 4096, mine), LZO_E_OK);
	EXPECT_EQ(mine, zeros);
	/* Read as version 0 data the zero runs are matches before the output's start. */
	bytes v0(c.begin() + 2, c.end());
	EXPECT_LT(ours_decompress(v0, 4096, mine), 0);
	/* A run of exactly 2051 zeros around other data. */
	bytes mixed(5000, 'x');
	for (size_t i = 100; i < 100 + 2051; i++)
		mixed[i] = 0;
	ASSERT_EQ(ours_decompress(ours_compress(mixed, true), 5000, mine), LZO_E_OK);
	EXPECT_EQ(mine, mixed);
}

TEST_F(Lzo, ShortInputIsOneLiteralRun)
{
	for (size_t n : {1, 7, 20}) {
		bytes in = make_input("random", n, u32(n));
		bytes c = ours_compress(in, false);
		ASSERT_EQ(c.size(), n + 4);
		EXPECT_EQ(c[0], 17 + n);
		EXPECT_EQ(bytes(c.begin() + 1, c.begin() + 1 + long(n)), in);
		EXPECT_EQ(bytes(c.end() - 3, c.end()), (bytes{0x11, 0, 0}));
	}
	EXPECT_EQ(ours_compress({}, false), (bytes{0x11, 0, 0}));
	EXPECT_EQ(ours_compress({}, true), (bytes{0x11, 0x01, 0x11, 0, 0}));
	bytes out;
	EXPECT_EQ(ours_decompress(bytes{0x11, 0x01, 0x11, 0, 0}, 0, out), LZO_E_OK);
	EXPECT_EQ(ours_decompress(bytes{0x11, 0, 0}, 0, out), LZO_E_OK);
}

/* A match found within a few bytes of the tail margin is not extended past it: periodic
 * inputs of every short length end exactly at their last byte (the sanitizer watches). */
TEST_F(Lzo, MatchesNearTheTailStayInTheInput)
{
	for (size_t n = 21; n < 400; n++)
		for (u32 period : {1u, 2u, 3u, 4u, 5u, 7u}) {
			bytes in(n);
			for (size_t i = 0; i < n; i++)
				in[i] = u8(i < n / 3 ? i * 41 + 3 : (i % period) + 'a');
			for (bool rle : {false, true}) {
				bytes out;
				ASSERT_EQ(ours_decompress(ours_compress(in, rle), n, out), LZO_E_OK)
				    << n << " " << period;
				EXPECT_EQ(out, in) << n << " " << period;
			}
		}
}

TEST_F(Lzo, BoundedCompressors)
{
	std::vector<u8> wrk(LZO1X_1_MEM_COMPRESS);
	for (bool rle : {false, true}) {
		bytes in = make_input("mixed", 120000, 7);
		bytes want = ours_compress(in, rle);
		auto bounded = rle ? lzorle1x_1_compress_bounded : lzo1x_1_compress_bounded;
		bytes out(want.size());
		size_t len = out.size();
		ASSERT_EQ(bounded(in.data(), in.size(), out.data(), &len, wrk.data()), 0);
		EXPECT_EQ(len, want.size());
		EXPECT_EQ(out, want);
		/* Any smaller capacity fails with -5 and writes nothing past it. */
		for (size_t cap :
		     {size_t(0), size_t(1), size_t(2), want.size() / 2, want.size() - 1}) {
			bytes small(cap + 64, 0xcd);
			len = cap;
			EXPECT_EQ(bounded(in.data(), in.size(), small.data(), &len, wrk.data()),
				  LZO_E_OUTPUT_OVERRUN)
			    << cap;
			for (size_t i = cap; i < small.size(); i++)
				ASSERT_EQ(small[i], 0xcd) << "wrote past capacity " << cap;
		}
	}
}

TEST_F(Lzo, DecompressorResultCodes)
{
	bytes in = make_input("mixed", 30000, 9);
	bytes c = ours_compress(in, false);
	bytes out;

	/* One byte too small: -5, with what fits written. */
	EXPECT_EQ(ours_decompress(c, in.size() - 1, out), LZO_E_OUTPUT_OVERRUN);
	EXPECT_LE(out.size(), in.size() - 1);
	EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));

	/* Extra bytes after the end marker: -8, all output produced. */
	bytes extra = c;
	extra.push_back(0);
	EXPECT_EQ(ours_decompress(extra, in.size(), out), LZO_E_INPUT_NOT_CONSUMED);
	EXPECT_EQ(out, in);

	/* Every truncation fails: -4 (input ran out), never success. */
	for (size_t cut = 0; cut < c.size(); cut += 1 + cut / 64) {
		bytes t(c.begin(), c.begin() + long(cut));
		EXPECT_EQ(ours_decompress(t, in.size(), out), LZO_E_INPUT_OVERRUN) << cut;
	}

	/* A match reaching before the output's start: -6. */
	EXPECT_EQ(ours_decompress(bytes{0x15, 'a', 'b', 'c', 'd', 0x2c, 0xfc, 0x00, 0x11, 0, 0},
				  100, out),
		  LZO_E_LOOKBEHIND_OVERRUN);
	/* The end marker with a length other than 3: -1. */
	EXPECT_EQ(ours_decompress(bytes{0x15, 'a', 'b', 'c', 'd', 0x12, 0, 0}, 100, out),
		  LZO_E_ERROR);
}

TEST_F(Lzo, LengthExtensionOverflowIsAnError)
{
	/* A literal run whose zero length bytes would overflow the length. */
	size_t zeros = size_t(~size_t(0)) / 255 - 1;
	bytes s(zeros + 8, 0);
	s[zeros + 1] = 1;
	bytes out;
	EXPECT_EQ(ours_decompress(s, 64, out), LZO_E_ERROR);
}

TEST_F(Lzo, CorruptStreamsStayInBounds)
{
	/* Random damage must end in a result code, never outside the buffers (ASan). */
	std::mt19937 rng(41);
	bytes in = make_input("mixed", 20000, 11);
	for (bool rle : {false, true}) {
		bytes c = ours_compress(in, rle);
		for (int round = 0; round < 1500; round++) {
			bytes bad = c;
			for (int k = 0, n = 1 + int(rng() % 4); k < n; k++)
				bad[rng() % bad.size()] = u8(rng());
			bytes out;
			int r = ours_decompress(bad, in.size() + (rng() % 2 ? 100 : 0), out);
			ASSERT_TRUE(r == 0 || r == -1 || r == -4 || r == -5 || r == -6 || r == -8)
			    << r;
		}
	}
}

} // namespace
