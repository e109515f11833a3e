/*
 * The table-driven CRCs against independent references: crcmod's raw
 * register update and binascii.crc_hqx (cases generated at build time with a
 * fixed seed), zlib's crc32, and the published check values.
 */
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include <norva/crc-itu-t.h>
#include <norva/crc16.h>
#include <norva/crc32.h>
#include <norva/crc32c.h>
#include <norva/crc7.h>

#include "crc_reference.h"

namespace
{

u32 run(int alg, u32 start, const void *p, size_t n)
{
	switch (alg) {
	case 0:
		return crc32_le(start, p, n);
	case 1:
		return crc32_be(start, p, n);
	case 2:
		return crc32c(start, p, n);
	case 3:
		return crc16(u16(start), p, n);
	case 4:
		return crc_itu_t(u16(start), p, n);
	default:
		return crc7_be(u8(start), p, n);
	}
}

constexpr int n_algs = 6;

TEST(Crc, MatchesCrcmodAtEveryAlignment)
{
	std::vector<u8> buf(8192);
	for (const auto &c : crc_ref_cases) {
		for (size_t align = 0; align < 8; align++) {
			memcpy(buf.data() + align, crc_ref_data + c.offset, c.len);
			for (int a = 0; a < n_algs; a++)
				ASSERT_EQ(run(a, c.start[a], buf.data() + align, c.len),
					  c.expect[a])
				    << crc_ref_names[a] << " len " << c.len << " align " << align;
		}
		EXPECT_EQ(crc_itu_t(u16(c.hqx_start), crc_ref_data + c.offset, c.len), c.hqx)
		    << "crc_hqx len " << c.len;
	}
}

TEST(Crc, CheckValuesWithCallerInversion)
{
	const char *digits = "123456789";
	EXPECT_EQ(~crc32_le(~0u, digits, 9), 0xCBF43926u);
	EXPECT_EQ(~crc32c(~0u, digits, 9), 0xE3069283u);
	EXPECT_EQ(~crc32_be(~0u, digits, 9), 0xFC891918u);
	EXPECT_EQ(crc_itu_t(0, digits, 9), 0x31C3);
	EXPECT_EQ(crc16(0, digits, 9), 0xBB3D);
	/* The 7-bit check value 0x75 of the SD protocol, in bits 7..1. */
	EXPECT_EQ(crc7_be(0, digits, 9), 0x75 << 1);
}

TEST(Crc, NoInversionIsApplied)
{
	/* Zero bytes from a zero register leave it zero in every form. */
	u8 zeros[37] = {};
	for (int a = 0; a < n_algs; a++)
		EXPECT_EQ(run(a, 0, zeros, sizeof(zeros)), 0u) << crc_ref_names[a];
	/* An empty buffer returns the start value unchanged. */
	for (int a = 0; a < n_algs; a++)
		EXPECT_EQ(run(a, 0x54, zeros, 0), 0x54u) << crc_ref_names[a];
}

TEST(Crc, Crc32cPublishedVectors)
{
	/* The iSCSI test patterns (32 bytes each), with the usual inversions. */
	u8 buf[32];
	memset(buf, 0, 32);
	EXPECT_EQ(~crc32c(~0u, buf, 32), 0x8A9136AAu);
	memset(buf, 0xff, 32);
	EXPECT_EQ(~crc32c(~0u, buf, 32), 0x62A8AB43u);
	for (int i = 0; i < 32; i++)
		buf[i] = u8(i);
	EXPECT_EQ(~crc32c(~0u, buf, 32), 0x46DD794Eu);
	for (int i = 0; i < 32; i++)
		buf[i] = u8(31 - i);
	EXPECT_EQ(~crc32c(~0u, buf, 32), 0x113FDB5Cu);
	static const u8 scsi_read[48] = {0x01, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
					 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00,
					 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00,
					 0x00, 0x18, 0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
					 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
	EXPECT_EQ(~crc32c(~0u, scsi_read, sizeof(scsi_read)), 0xD9963A56u);
}

TEST(Crc, Crc32LeMatchesZlibOnRandomBuffers)
{
	std::mt19937 rng(7);
	std::vector<u8> buf(70000);
	for (auto &b : buf)
		b = u8(rng());
	for (int round = 0; round < 200; round++) {
		size_t off = rng() % 64, n = rng() % (buf.size() - 64);
		u32 start = rng();
		u32 ref = ~u32(::crc32(~start, buf.data() + off, uInt(n)));
		ASSERT_EQ(crc32_le(start, buf.data() + off, n), ref) << "n " << n << " off " << off;
	}
}

TEST(Crc, ContinuationEqualsOneCall)
{
	std::mt19937 rng(11);
	std::vector<u8> buf(3001);
	for (auto &b : buf)
		b = u8(rng());
	for (int a = 0; a < n_algs; a++) {
		u32 whole = run(a, 0, buf.data(), buf.size());
		for (size_t cut : {size_t(1), size_t(7), size_t(8), size_t(1500), size_t(3000)})
			EXPECT_EQ(
			    run(a, run(a, 0, buf.data(), cut), buf.data() + cut, buf.size() - cut),
			    whole)
			    << crc_ref_names[a] << " cut " << cut;
	}
}

} // namespace
