/*
 * The XZ decoder against fixtures made at build time by the system's xz
 * (checks, BCJ filters, dictionary sizes, multiple blocks; 7-Zip for the
 * RISC-V filter) and the test
 * files of the xz-utils source package, with xz's own verdict as the
 * expected result; in all three memory modes, one-shot and in pieces down
 * to single bytes. Then the documented edge cases on edited streams.
 */
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asm/host_slab.h>
#include <asm/host_vmalloc.h>
#include <norva/xz.h>

namespace
{

using bytes = std::vector<u8>;

bytes read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return bytes(std::istreambuf_iterator<char>(f), {});
}

struct fixture {
	std::string path;
	int code; /* 78: truncated, 7 in one call and 8 in pieces */
	std::string expect;
	std::string name() const { return path.substr(path.rfind('/') + 1); }
};

std::vector<fixture> manifest()
{
	std::vector<fixture> v;
	std::ifstream f(XZ_FIXTURE_DIR "/manifest.txt");
	fixture x;
	while (f >> x.path >> x.code >> x.expect)
		v.push_back(x);
	return v;
}

const fixture &find(const std::string &name)
{
	static std::vector<fixture> all = manifest();
	for (auto &f : all)
		if (f.name() == name)
			return f;
	ADD_FAILURE() << "no fixture " << name;
	return all.front();
}

struct outcome {
	int ret;
	bytes out;
	size_t in_pos;
};

/* Mode 0: everything at once. */
outcome decode_single(const bytes &in, size_t out_cap)
{
	xz_dec *s = xz_decoder_create(XZ_SINGLE, 0);
	bytes out(out_cap);
	xz_buf b = {in.data(), 0, in.size(), out.data(), 0, out.size()};
	int ret = xz_decoder_run(s, &b);
	xz_decoder_free(s);
	out.resize(b.out_pos);
	return {ret, out, b.in_pos};
}

/*
 * Modes 1 and 2: input and output handed over in pieces of up to the given
 * sizes (random, fixed seed); after the input ends, calls continue until
 * the decoder reports something other than 0.
 */
outcome decode_pieces(xz_mode mode, u32 dict_max, const bytes &in, size_t out_cap, size_t in_piece,
		      size_t out_piece, u32 seed = 1)
{
	std::mt19937 rng(seed);
	xz_dec *s = xz_decoder_create(mode, dict_max);
	EXPECT_NE(s, nullptr);
	bytes out(out_cap);
	xz_buf b = {in.data(), 0, 0, out.data(), 0, 0};
	int ret = XZ_OK;
	for (int idle = 0; ret == XZ_OK && idle < 4;) {
		b.in_size = std::min(in.size(), b.in_pos + 1 + rng() % in_piece);
		b.out_size = std::min(out.size(), b.out_pos + 1 + rng() % out_piece);
		size_t ip = b.in_pos, op = b.out_pos;
		ret = xz_decoder_run(s, &b);
		idle = (ip == b.in_pos && op == b.out_pos) ? idle + 1 : 0;
	}
	xz_decoder_free(s);
	out.resize(b.out_pos);
	return {ret, out, b.in_pos};
}

TEST(Xz, FixturesAndTestFilesInEveryMode)
{
	auto all = manifest();
	ASSERT_GT(all.size(), 100u);
	size_t kmalloc_before = host_kmalloc_in_use();
	for (const auto &f : all) {
		bytes in = read_file(f.path);
		bytes want = f.expect == "-" ? bytes() : read_file(f.expect);
		size_t cap = want.size() + (1 << 20);
		int single_code = f.code == 78 ? XZ_DATA_ERROR : f.code;
		int pieces_code = f.code == 78 ? XZ_BUF_ERROR : f.code;

		outcome r = decode_single(in, cap);
		EXPECT_EQ(r.ret, single_code) << f.name() << " (single call)";
		if (r.ret == XZ_STREAM_END && f.code == XZ_STREAM_END)
			EXPECT_TRUE(r.out == want) << f.name() << " (single call)";
		if (r.ret != XZ_STREAM_END)
			EXPECT_EQ(r.in_pos, 0u) << f.name() << ": positions are put back";

		r = decode_pieces(XZ_DYNALLOC, 64 << 20, in, cap, 4096, 8192);
		EXPECT_EQ(r.ret, pieces_code) << f.name() << " (on demand, in pieces)";
		if (f.code == XZ_STREAM_END)
			EXPECT_TRUE(r.out == want) << f.name() << " (on demand, in pieces)";

		r = decode_pieces(XZ_PREALLOC, 8 << 20, in, cap, 1 << 30, 1 << 30);
		EXPECT_EQ(r.ret, pieces_code) << f.name() << " (preallocated)";
		if (f.code == XZ_STREAM_END)
			EXPECT_TRUE(r.out == want) << f.name() << " (preallocated)";
	}
	EXPECT_EQ(host_kmalloc_in_use(), kmalloc_before);
	EXPECT_EQ(host_vmalloc_in_use(), 0u);
}

TEST(Xz, ByteByByteEqualsOneShot)
{
	for (const char *name : {"bcj-powerpc.xz", "bcj-x86.xz", "bcj-armthumb.xz", "bcj-riscv.xz",
				 "multi-block.xz", "uncompressed-chunks.xz", "crc32-e0.xz"}) {
		const fixture &f = find(name);
		bytes in = read_file(f.path), want = read_file(f.expect);
		outcome one = decode_single(in, want.size());
		ASSERT_EQ(one.ret, XZ_STREAM_END) << name;
		ASSERT_TRUE(one.out == want) << name;
		for (xz_mode mode : {XZ_PREALLOC, XZ_DYNALLOC}) {
			/* One byte in and one byte out per call. */
			outcome r = decode_pieces(mode, 8 << 20, in, want.size(), 1, 1);
			EXPECT_EQ(r.ret, XZ_STREAM_END) << name;
			EXPECT_TRUE(r.out == one.out) << name << " mode " << mode;
			/* Input by bytes, output in large pieces, and the reverse. */
			r = decode_pieces(mode, 8 << 20, in, want.size(), 1, 100000, 2);
			EXPECT_TRUE(r.ret == XZ_STREAM_END && r.out == one.out) << name;
			r = decode_pieces(mode, 8 << 20, in, want.size(), 100000, 1, 3);
			EXPECT_TRUE(r.ret == XZ_STREAM_END && r.out == one.out) << name;
		}
	}
}

TEST(Xz, DictionaryLimitsAndMemory)
{
	const fixture &f = find("dict-8m.xz");
	bytes in = read_file(f.path);
	EXPECT_EQ(decode_pieces(XZ_DYNALLOC, 1 << 20, in, 1 << 20, 1 << 30, 1 << 30).ret,
		  XZ_MEMLIMIT_ERROR);
	EXPECT_EQ(decode_pieces(XZ_PREALLOC, 1 << 20, in, 1 << 20, 1 << 30, 1 << 30).ret,
		  XZ_MEMLIMIT_ERROR);
	EXPECT_EQ(decode_pieces(XZ_DYNALLOC, 8 << 20, in, 1 << 20, 1 << 30, 1 << 30).ret,
		  XZ_STREAM_END);

	/* The on-demand dictionary failing to allocate: 3. */
	host_vmalloc_fail_after(0, 1);
	EXPECT_EQ(decode_pieces(XZ_DYNALLOC, 8 << 20, in, 1 << 20, 1 << 30, 1 << 30).ret,
		  XZ_MEM_ERROR);
	/* Creation fails cleanly when the preallocated dictionary or a record cannot be had. */
	host_vmalloc_fail_after(0, 1);
	EXPECT_EQ(xz_decoder_create(XZ_PREALLOC, 1 << 20), nullptr);
	for (size_t skip = 0; skip < 3; skip++) {
		host_slab_fail_after(skip, 1);
		EXPECT_EQ(xz_decoder_create(XZ_DYNALLOC, 1 << 20), nullptr) << skip;
	}
	host_slab_fail_after(0, 0);
	host_vmalloc_fail_after(0, 0);
	xz_decoder_free(nullptr);
	EXPECT_EQ(host_vmalloc_in_use(), 0u);
}

TEST(Xz, TruncatedAndExtendedStreams)
{
	const fixture &f = find("crc32.xz");
	bytes in = read_file(f.path), want = read_file(f.expect);
	bytes cut(in.begin(), in.end() - 1);

	/* In pieces: 0 while the input lasts, 0 on the first idle call, then 8. */
	xz_dec *s = xz_decoder_create(XZ_DYNALLOC, 8 << 20);
	bytes out(want.size());
	xz_buf b = {cut.data(), 0, cut.size(), out.data(), 0, out.size()};
	EXPECT_EQ(xz_decoder_run(s, &b), XZ_OK);
	EXPECT_EQ(b.in_pos, cut.size());
	EXPECT_EQ(xz_decoder_run(s, &b), XZ_OK);
	EXPECT_EQ(xz_decoder_run(s, &b), XZ_BUF_ERROR);
	/* After an error, a reset starts the next stream. */
	xz_decoder_reset(s);
	b = {in.data(), 0, in.size(), out.data(), 0, out.size()};
	EXPECT_EQ(xz_decoder_run(s, &b), XZ_STREAM_END);
	EXPECT_TRUE(out == want);
	xz_decoder_free(s);

	/* In one call: 7 with all input consumed, the positions put back. */
	outcome r = decode_single(cut, want.size());
	EXPECT_EQ(r.ret, XZ_DATA_ERROR);
	EXPECT_EQ(r.in_pos, 0u);
	EXPECT_TRUE(r.out.empty());
	/* Output one byte too small: 8, as the input is not all consumed. */
	EXPECT_EQ(decode_single(in, want.size() - 1).ret, XZ_BUF_ERROR);

	/* Extra bytes after the stream: 1, with the input position behind the footer. */
	bytes extra = in;
	extra.insert(extra.end(), {'t', 'a', 'i', 'l'});
	r = decode_single(extra, want.size());
	EXPECT_EQ(r.ret, XZ_STREAM_END);
	EXPECT_EQ(r.in_pos, in.size());
	EXPECT_TRUE(r.out == want);
}

/* The index starts (backward size + 1) * 4 bytes before the 12-byte footer. */
size_t index_start(const bytes &xz)
{
	size_t n = xz.size();
	u32 backward =
	    u32(xz[n - 8]) | u32(xz[n - 7]) << 8 | u32(xz[n - 6]) << 16 | u32(xz[n - 5]) << 24;
	return n - 12 - (size_t(backward) + 1) * 4;
}

TEST(Xz, DamagedIndex)
{
	const fixture &f = find("multi-block.xz");
	bytes in = read_file(f.path), want = read_file(f.expect);
	size_t idx = index_start(in);
	ASSERT_EQ(in[idx], 0);     /* the index indicator */
	ASSERT_GT(in[idx + 1], 1); /* more than one record */

	/* A corrupted index CRC-32: 7, after all data was produced. */
	bytes bad = in;
	bad[in.size() - 12 - 2] ^= 0x40;
	outcome r = decode_pieces(XZ_DYNALLOC, 8 << 20, bad, want.size(), 512, 1 << 20);
	EXPECT_EQ(r.ret, XZ_DATA_ERROR);
	EXPECT_TRUE(r.out == want);

	/* A record count that differs from the blocks decoded. */
	bad = in;
	bad[idx + 1]--;
	EXPECT_EQ(decode_single(bad, want.size()).ret, XZ_DATA_ERROR);
	EXPECT_EQ(decode_pieces(XZ_DYNALLOC, 8 << 20, bad, want.size(), 512, 1 << 20).ret,
		  XZ_DATA_ERROR);
}

TEST(Xz, CorruptBytesNeverPassAsGood)
{
	std::mt19937 rng(43);
	for (const char *name : {"crc32.xz", "bcj-powerpc.xz", "uncompressed-chunks.xz"}) {
		const fixture &f = find(name);
		bytes in = read_file(f.path), want = read_file(f.expect);
		for (int round = 0; round < 60; round++) {
			bytes bad = in;
			size_t at = rng() % bad.size();
			bad[at] ^= u8(1 + rng() % 255);
			outcome r = decode_single(bad, want.size() + 4096);
			EXPECT_NE(r.ret, XZ_STREAM_END) << name << " byte " << at;
			EXPECT_NE(r.ret, XZ_OK) << name;
			r = decode_pieces(XZ_DYNALLOC, 8 << 20, bad, want.size() + 4096, 700, 900);
			EXPECT_NE(r.ret, XZ_STREAM_END) << name << " byte " << at << " (pieces)";
		}
	}
}

} // namespace
