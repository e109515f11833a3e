// Raw NAND on the host: the Hamming code against its bit-by-bit
// definition and in correction, the erased-chunk test, the READ ID period
// and extended-ID decoding, the OOB layout walk, and the raw core over a
// fake controller and chip.
#include "../../../lib/test_errno.h"
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <hw/dodavaziv_nand.h>
#include <norva/rawnand.h>

namespace
{

std::vector<u8> pattern(unsigned n, unsigned seed)
{
	std::vector<u8> v(n);
	for (unsigned i = 0; i < n; i++)
		v[i] = u8((i * 37 + seed * 11 + (i >> 3)) ^ (i * i));
	return v;
}

TEST(NandHamming, MatchesDefinitionAtBothStepSizes)
{
	for (unsigned step : {256u, 512u})
		for (unsigned seed = 0; seed < 20; seed++) {
			auto d = pattern(step, seed);
			u8 want[3], got[3];
			nand_step_hamming(d.data(), step, want);
			hamming_ecc_calculate(d.data(), step, got, false);
			EXPECT_EQ(0, memcmp(want, got, 3)) << step << " " << seed;
			u8 sm[3];
			hamming_ecc_calculate(d.data(), step, sm, true);
			EXPECT_EQ(sm[0], got[1]);
			EXPECT_EQ(sm[1], got[0]);
		}
}

TEST(NandHamming, ErasedAndZeroStepsGiveAllOnes)
{
	for (unsigned step : {256u, 512u})
		for (u8 fill : {u8(0xff), u8(0)}) {
			std::vector<u8> d(step, fill);
			u8 code[3];
			hamming_ecc_calculate(d.data(), step, code, false);
			EXPECT_EQ(code[0], 0xff);
			EXPECT_EQ(code[1], 0xff);
			EXPECT_EQ(code[2], 0xff);
		}
}

struct flip_case {
	unsigned step;
	bool sm;
	std::vector<std::pair<unsigned, unsigned>> data_bits; // byte, bit
	int code_bit;                                         // -1: none
	int want;
};

TEST(NandHamming, CorrectionTable)
{
	const flip_case cases[] = {
	    {256, false, {{0x2a, 3}}, -1, 1},
	    {512, false, {{0x1ff, 7}}, -1, 1},
	    {512, false, {{0x100, 0}}, -1, 1},
	    {256, true, {{0xff, 0}}, -1, 1},
	    {256, false, {}, 5, 1},
	    {512, false, {}, 17, 1},
	    {256, false, {{3, 1}, {9, 4}}, -1, -EBADMSG},
	    {512, false, {{300, 2}, {301, 2}}, -1, -EBADMSG},
	    {256, false, {}, -1, 0},
	};
	for (const auto &c : cases) {
		auto good = pattern(c.step, c.step + c.data_bits.size());
		u8 stored[3];
		hamming_ecc_calculate(good.data(), c.step, stored, c.sm);
		auto d = good;
		for (auto [byte, bit] : c.data_bits)
			d[byte] ^= u8(1u << bit);
		if (c.code_bit >= 0)
			stored[c.code_bit / 8] ^= u8(1u << (c.code_bit % 8));
		u8 calc[3];
		hamming_ecc_calculate(d.data(), c.step, calc, c.sm);
		int r = ecc_sw_hamming_correct(d.data(), stored, calc, c.step, c.sm);
		EXPECT_EQ(r, c.want) << c.step;
		if (c.want == 1)
			EXPECT_EQ(d, good) << c.step;
	}
}

TEST(NandErasedChunk, ThresholdDecides)
{
	u8 data[64], ecc[8];
	memset(data, 0xff, sizeof(data));
	memset(ecc, 0xff, sizeof(ecc));
	data[5] = 0xfe;
	ecc[1] = 0x7f;
	EXPECT_EQ(nand_erased_chunk_test(data, 64, ecc, 8, nullptr, 0, 4), 2);
	for (u8 b : data)
		EXPECT_EQ(b, 0xff);
	EXPECT_EQ(ecc[1], 0xff);

	data[5] = 0xfe;
	ecc[1] = 0x7f;
	EXPECT_EQ(nand_erased_chunk_test(data, 64, ecc, 8, nullptr, 0, 1), -EBADMSG);
	EXPECT_EQ(data[5], 0xfe);
	EXPECT_EQ(ecc[1], 0x7f);
	/* An unaligned start counts the same. */
	data[33] = 0x00;
	EXPECT_EQ(nand_erased_chunk_test(data + 1, 63, nullptr, 0, nullptr, 0, 9), 9);
}

TEST(NandIds, LengthByPeriod)
{
	struct {
		u8 id[8];
		u32 want;
	} rows[] = {
	    {{0xec, 0xdc, 0x10, 0x95, 0x54, 0xec, 0xdc, 0x10}, 5},
	    {{0x2c, 0xda, 0x90, 0x95, 0x06, 0, 0, 0}, 5},
	    {{0x98, 0xd1, 0x90, 0x15, 0x76, 0x14, 0x01, 0x01}, 8},
	    {{0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa}, 1},
	    {{0, 0, 0, 0, 0, 0, 0, 0}, 0},
	};
	for (const auto &r : rows)
		EXPECT_EQ(raw_nand_id_length(r.id), r.want);
}

TEST(NandIds, TableAndMakers)
{
	unsigned n = 0;
	for (const nand_chip_id_entry *e = raw_nand_builtin_ids; e->name; e++)
		n++;
	EXPECT_EQ(n, 89u);
	ASSERT_NE(nand_vendor_lookup(0xec), nullptr);
	EXPECT_STREQ(nand_vendor_lookup(0xec)->name, "Samsung");
	EXPECT_EQ(nand_vendor_lookup(0x55), nullptr);
}

TEST(NandIds, ExtendedIdDecoding)
{
	raw_nand_chip chip{};
	const u8 id[8] = {0xec, 0xdc, 0x10, 0x95, 0x54};
	memcpy(chip.id_bytes, id, 8);
	raw_nand_decode_ext_id(&chip);
	EXPECT_EQ(chip.base.geometry.page_size, 2048u);
	EXPECT_EQ(chip.base.geometry.oob_size, 64u);
	EXPECT_EQ(chip.base.geometry.pages_per_block, 64u);
	EXPECT_EQ(chip.base.geometry.bits_per_cell, 1u);
	EXPECT_FALSE(chip.chip_options & chip_opt_bus_16bit);
}

/* A layout of ECC sections of 4, 4 and 6 bytes. */
int three_sections(mtd_device *, int section, mtd_oob_region *r)
{
	static const mtd_oob_region s[] = {{2, 4}, {10, 4}, {20, 6}};
	if (section > 2)
		return -ERANGE;
	*r = s[section];
	return 0;
}

int no_free(mtd_device *, int, mtd_oob_region *)
{
	return -ERANGE;
}

TEST(MtdOobLayout, FindGatherAndCount)
{
	static const mtd_oob_layout_callbacks cb = {three_sections, no_free};
	mtd_device mtd{};
	mtd.oob_layout_callbacks = &cb;
	int section;
	mtd_oob_region r;
	ASSERT_EQ(mtd_oob_find_ecc_region(&mtd, 5, &section, &r), 0);
	EXPECT_EQ(section, 1);
	EXPECT_EQ(r.offset, 11u);
	EXPECT_EQ(r.length, 3u);

	u8 oob[32], out[16];
	for (unsigned i = 0; i < 32; i++)
		oob[i] = u8(i);
	ASSERT_EQ(mtd_oob_get_ecc_bytes(&mtd, out, oob, 2, 10), 0);
	const u8 want[10] = {4, 5, 10, 11, 12, 13, 20, 21, 22, 23};
	EXPECT_EQ(0, memcmp(out, want, 10));
	EXPECT_EQ(mtd_oob_get_ecc_bytes(&mtd, out, oob, 2, 13), -ERANGE);
	EXPECT_EQ(mtd_oob_count_free_bytes(&mtd), 0);
	mtd.oob_layout_callbacks = nullptr;
	EXPECT_EQ(mtd_oob_ecc_region(&mtd, 0, &r), -ENOTSUPP);
	EXPECT_EQ(mtd_oob_ecc_region(&mtd, -1, &r), -EINVAL);
}

} // namespace
