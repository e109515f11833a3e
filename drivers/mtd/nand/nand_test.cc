// Raw NAND on the host: the Hamming code against its bit-by-bit
// definition and in correction, the erased-chunk test, the READ ID period
// and extended-ID decoding, the OOB layout walk, and the raw core over a
// fake controller and chip.
#include "../../../lib/test_errno.h"
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include <hw/dodavaziv_nand.h>
#include <norva/rawnand.h>

#include "../../../lib/printk_capture.h"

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
int three_sections(mtd_device *, int section, mtd_oob_section *r)
{
	static const mtd_oob_section s[] = {{2, 4}, {10, 4}, {20, 6}};
	if (section > 2)
		return -ERANGE;
	*r = s[section];
	return 0;
}

int no_free(mtd_device *, int, mtd_oob_section *)
{
	return -ERANGE;
}

TEST(MtdOobLayout, FindGatherAndCount)
{
	static const mtd_oob_layout_callbacks cb = {three_sections, no_free};
	mtd_device mtd{};
	mtd.oob_layout_callbacks = &cb;
	int section;
	mtd_oob_section r;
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

/* ---- the raw core over a fake controller and chip ---- */

namespace
{

constexpr u32 F_BYTES = 2048 + 64;

/* A 128 MiB chip (ID ec f1, extended ID): 2048 + 64-byte pages, 64 a block; pages made when
 * touched. */
struct fake_chip {
	raw_nand_chip chip;
	raw_nand_controller ctl;
	struct page_map {
		std::map<u32, std::vector<u8>> held;
		std::vector<u8> &operator[](u32 n)
		{
			auto it = held.find(n);
			if (it == held.end())
				it = held.emplace(n, std::vector<u8>(F_BYTES, 0xff)).first;
			return it->second;
		}
	} pages;
	bool status_fail = false, protect = false;
	int page_reads = 0;
	std::vector<u32> flips_at; // pages whose read reports one corrected bit
};

fake_chip *fake_of(raw_nand_chip *chip)
{
	return static_cast<fake_chip *>(chip->private_data);
}

int fake_exec(raw_nand_chip *chip, const raw_nand_operation *op, bool check_only)
{
	fake_chip *f = fake_of(chip);
	u8 opcode = op->instrs[0].cmd.opcode;
	if (check_only)
		return 0;
	switch (opcode) {
	case 0x90: {
		static const u8 id[8] = {0xec, 0xf1, 0x00, 0x95, 0x40, 0xec, 0xf1, 0x00};
		memcpy(op->instrs[2].data_in.buf, id, op->instrs[2].data_in.length);
		return 0;
	}
	case 0x70:
		*static_cast<u8 *>(op->instrs[1].data_in.buf) =
		    u8(0x40 | (f->protect ? 0 : 0x80) | (f->status_fail ? 1 : 0));
		return 0;
	case 0xff:
		return 0;
	case 0x60: {
		const u8 *b = op->instrs[1].addr.bytes;
		u32 row = u32(b[0]) | u32(b[1]) << 8 | u32(b[2]) << 16;
		for (u32 p = row & ~63u; p < (row & ~63u) + 64; p++)
			f->pages[p].assign(F_BYTES, 0xff);
		return 0;
	}
	}
	return -EOPNOTSUPP;
}

int fake_read(raw_nand_chip *chip, u8 *buf, bool, u32 page)
{
	fake_chip *f = fake_of(chip);
	f->page_reads++;
	memcpy(buf, f->pages[page].data(), 2048);
	memcpy(chip->oob_buffer, f->pages[page].data() + 2048, 64);
	for (u32 p : f->flips_at)
		if (p == page) {
			chip->base.mtd.ecc_counters.corrected_bits++;
			return 1;
		}
	return 0;
}

int fake_write(raw_nand_chip *chip, const u8 *buf, bool oob, u32 page)
{
	fake_chip *f = fake_of(chip);
	for (u32 i = 0; i < 2048; i++)
		f->pages[page][i] &= buf[i];
	if (oob)
		for (u32 i = 0; i < 64; i++)
			f->pages[page][2048 + i] &= chip->oob_buffer[i];
	return 0;
}

int fake_oob_read(raw_nand_chip *chip, u32 page)
{
	memcpy(chip->oob_buffer, fake_of(chip)->pages[page].data() + 2048, 64);
	return 0;
}

int fake_oob_write(raw_nand_chip *chip, u32 page)
{
	for (u32 i = 0; i < 64; i++)
		fake_of(chip)->pages[page][2048 + i] &= chip->oob_buffer[i];
	return 0;
}

int fake_ecc_region(mtd_device *, int section, mtd_oob_section *r)
{
	if (section)
		return -ERANGE;
	*r = {48, 16};
	return 0;
}

int fake_free_region(mtd_device *, int section, mtd_oob_section *r)
{
	if (section)
		return -ERANGE;
	*r = {1, 47};
	return 0;
}

const mtd_oob_layout_callbacks fake_layout = {fake_ecc_region, fake_free_region};

int fake_attach(raw_nand_chip *chip)
{
	chip->ecc.step_size = 512;
	chip->ecc.code_bytes = 4;
	chip->ecc.strength = 1;
	chip->ecc.page_read = chip->ecc.page_read_raw = fake_read;
	chip->ecc.page_write = chip->ecc.page_write_raw = fake_write;
	chip->ecc.oob_read = fake_oob_read;
	chip->ecc.oob_write = fake_oob_write;
	chip->base.mtd.oob_layout_callbacks = &fake_layout;
	return 0;
}

const raw_nand_controller_callbacks fake_callbacks = {fake_attach, nullptr, fake_exec};

struct RawNand : ::testing::Test {
	fake_chip f{};
	mtd_device *mtd = &f.chip.base.mtd;

	void SetUp() override
	{
		f.pages[3 * 64][2048] = 0x00; /* block 3: factory bad */
		mutex_init_generic(&f.ctl.lock);
		f.ctl.callbacks = &fake_callbacks;
		f.chip.host_controller = &f.ctl;
		f.chip.private_data = &f;
	}
	void TearDown() override
	{
		if (f.chip.page_buffer)
			raw_nand_cleanup(&f.chip);
	}
	int scan() { return raw_nand_scan(&f.chip, 1, raw_nand_builtin_ids); }
};

TEST_F(RawNand, ScanIdentifiesAndBuildsTheTable)
{
	printk_capture cap;
	ASSERT_EQ(scan(), 0);
	EXPECT_EQ(mtd->size, 128ull << 20);
	EXPECT_EQ(mtd->writesize, 2048u);
	EXPECT_EQ(mtd->erasesize, 128u * 1024);
	EXPECT_EQ(mtd->oobavail, 47u);
	EXPECT_EQ(mtd->bitflip_threshold, 1u);
	EXPECT_EQ(mtd->ecc_counters.bad_blocks, 1u);
	std::string t = cap.text();
	EXPECT_NE(t.find("nand: Samsung NAND 128MiB 3,3V 8-bit"), std::string::npos);
	EXPECT_NE(t.find("Bad eraseblock 3 at 0x000000060000"), std::string::npos);
	EXPECT_EQ(mtd->block_is_bad(mtd, 3ull << 17), 1);
	EXPECT_EQ(mtd->block_is_bad(mtd, 4ull << 17), 0);
}

TEST_F(RawNand, PartialReadsUseTheCachedPage)
{
	ASSERT_EQ(scan(), 0);
	f.pages[5][100] = 0x5a;
	f.flips_at = {5};
	mtd_oob_request req = {};
	u8 buf[16];
	req.data = buf;
	req.data_len = 8;
	EXPECT_EQ(mtd->read_oob(mtd, 5 * 2048 + 96, &req), 1);
	EXPECT_EQ(req.data_done, 8u);
	EXPECT_EQ(buf[4], 0x5a);
	int reads = f.page_reads;
	EXPECT_EQ(mtd->read_oob(mtd, 5 * 2048 + 100, &req), 1);
	EXPECT_EQ(f.page_reads, reads);
	EXPECT_EQ(buf[0], 0x5a);
	/* A write to the page drops the cache. */
	std::vector<u8> page(2048, 0x11);
	req = {};
	req.data = page.data();
	req.data_len = 2048;
	EXPECT_EQ(mtd->write_oob(mtd, 5 * 2048, &req), 0);
	req = {};
	req.data = buf;
	req.data_len = 4;
	EXPECT_EQ(mtd->read_oob(mtd, 5 * 2048 + 100, &req), 1);
	EXPECT_EQ(f.page_reads, reads + 1);
	EXPECT_EQ(buf[0], 0x5a & 0x11);
}

TEST_F(RawNand, WriteAndEraseRefusals)
{
	ASSERT_EQ(scan(), 0);
	printk_capture cap;
	u8 half[1024] = {};
	mtd_oob_request req = {};
	req.data = half;
	req.data_len = 1024;
	EXPECT_EQ(mtd->write_oob(mtd, 0, &req), -EINVAL);
	EXPECT_NE(
	    cap.text().find("nand: nand_do_write_ops: attempt to write non page aligned data"),
	    std::string::npos);
	/* An unknown OOB mode is refused on writes as on reads. */
	req = {};
	u8 oob[4] = {};
	req.mode = 7;
	req.oob = oob;
	req.oob_len = 4;
	EXPECT_EQ(mtd->write_oob(mtd, 0, &req), -ENOTSUPP);
	EXPECT_EQ(mtd->read_oob(mtd, 0, &req), -ENOTSUPP);

	mtd_erase_request er = {3ull << 17, 1u << 17, MTD_NO_FAIL_ADDR};
	f.pages[3 * 64 + 1][0] = 0x00;
	EXPECT_EQ(mtd->erase(mtd, &er), -EIO);
	EXPECT_NE(
	    cap.text().find("nand: nand_erase_nand: attempt to erase a bad block at 0x00060000"),
	    std::string::npos);
	EXPECT_EQ(f.pages[3 * 64 + 1][0], 0x00);

	er = {4ull << 17, 1u << 17, MTD_NO_FAIL_ADDR};
	f.status_fail = true;
	EXPECT_EQ(mtd->erase(mtd, &er), -EIO);
	EXPECT_EQ(er.failed_at, 4ull << 17);
	f.status_fail = false;
	f.protect = true;
	EXPECT_EQ(mtd->erase(mtd, &er), -EIO);
	f.protect = false;
	EXPECT_EQ(mtd->erase(mtd, &er), 0);
}

TEST_F(RawNand, MarkBadTwiceCountsOnce)
{
	ASSERT_EQ(scan(), 0);
	EXPECT_EQ(mtd->block_mark_bad(mtd, 6ull << 17), 0);
	EXPECT_EQ(mtd->ecc_counters.bad_blocks, 2u);
	EXPECT_EQ(f.pages[6 * 64][2048], 0x00);
	EXPECT_EQ(mtd->block_mark_bad(mtd, 6ull << 17), 0);
	EXPECT_EQ(mtd->ecc_counters.bad_blocks, 2u);
	EXPECT_EQ(mtd->block_is_bad(mtd, 6ull << 17), 1);
}

} // namespace
