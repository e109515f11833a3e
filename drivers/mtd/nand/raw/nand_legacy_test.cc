// Raw NAND without an execute-operation callback: the builders' legacy
// forms over a fake chip that sees only the latch cycles of cmd_ctrl and
// the data register, a whole scan and page I/O through them; and the
// NV-DDR forms of the builders over a recording controller.
#include "../../../../lib/test_errno.h"
#include <gtest/gtest.h>

#include <asm/host_mmio.h>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <norva/rawnand.h>

#include "../../../../lib/printk_capture.h"

namespace
{

constexpr uintptr_t DATA_REG = 0x7e000000;
constexpr u32 PAGE = 2048, OOB = 64, BYTES = PAGE + OOB;

/*
 * A chip on the latch lines: it decodes commands and address cycles as a
 * large-page chip does (small-page cycles are only logged) and answers data
 * reads from its ID, its status or the page register.
 */
struct latch_chip {
	raw_nand_chip chip{};
	std::string log; // "C90 A20 " ...: every latched command and address byte
	std::map<u32, std::vector<u8>> pages;
	std::vector<u8> reg; // the page register: what reads stream, what writes fill
	u32 pos = 0;
	std::vector<u8> addr;
	u8 last = 0;
	bool status_mode = false, fail = false, id_mode = false;
	u8 features[256][4] = {};
	u8 feature_addr = 0;
	u32 feature_pos = 0;
	u8 id[8] = {0xec, 0xf1, 0x00, 0x95, 0x40, 0xec, 0xf1, 0x00};
	int busy_reads = 0; // status reads that still show busy

	std::vector<u8> &page(u32 n)
	{
		auto it = pages.find(n);
		if (it == pages.end())
			it = pages.emplace(n, std::vector<u8>(BYTES, 0xff)).first;
		return it->second;
	}
	u32 row() const { return u32(addr[2]) | u32(addr[3]) << 8; }
	u32 column() const { return u32(addr[0]) | u32(addr[1]) << 8; }

	void command(u8 c)
	{
		char b[8];
		snprintf(b, sizeof(b), "C%02x ", c);
		log += b;
		status_mode = id_mode = false;
		switch (c) {
		case 0x30: /* READ START: the page into the register */
			reg = page(row());
			pos = column();
			break;
		case 0x10: { /* PROGRAM CONFIRM: programming clears bits */
			std::vector<u8> &p = page(row());
			for (u32 i = 0; i < BYTES; i++)
				p[i] &= reg[i];
			break;
		}
		case 0xd0: { /* ERASE CONFIRM: the block of the row cycles */
			u32 first = (u32(addr[0]) | u32(addr[1]) << 8) & ~63u;
			for (u32 p = first; p < first + 64; p++)
				pages.erase(p);
			break;
		}
		case 0x70:
			status_mode = true;
			break;
		case 0x00: /* back to data after a status read */
			pos = 0;
			break;
		}
		last = c;
		addr.clear();
	}

	void address(u8 a)
	{
		char b[8];
		snprintf(b, sizeof(b), "A%02x ", a);
		log += b;
		addr.push_back(a);
		if (last == 0x80 && addr.size() == 4) {
			reg.assign(BYTES, 0xff);
			pos = column();
		} else if (last == 0x90) {
			id_mode = true;
			pos = 0;
		} else if (last == 0xee || last == 0xef) {
			feature_addr = a;
			feature_pos = 0;
		} else if (last == 0x05 && addr.size() == 2) {
			pos = column();
		} else if (last == 0x85 && addr.size() == 2) {
			pos = column();
		}
	}

	u8 read()
	{
		if (status_mode) {
			if (busy_reads > 0) {
				busy_reads--;
				return 0x80;
			}
			return u8(0xc0 | (fail ? 1 : 0));
		}
		if (id_mode)
			return id[pos++ % 8];
		if (last == 0xee)
			return features[feature_addr][feature_pos++ % 4];
		return pos < reg.size() ? reg[pos++] : 0;
	}

	void write(u8 v)
	{
		if (last == 0xef) {
			features[feature_addr][feature_pos++ % 4] = v;
			return;
		}
		if (pos < reg.size())
			reg[pos++] = v;
	}
};

latch_chip *latch_of(raw_nand_chip *chip)
{
	return static_cast<latch_chip *>(chip->private_data);
}

void latch_cmd_ctrl(raw_nand_chip *chip, int byte, u32 ctrl)
{
	if (byte == nand_cmd_none)
		return;
	if (ctrl & nand_ctrl_command)
		latch_of(chip)->command(u8(byte));
	else if (ctrl & nand_ctrl_address)
		latch_of(chip)->address(u8(byte));
}

u32 reg_read(void *ctx, u32, unsigned size)
{
	auto *f = static_cast<latch_chip *>(ctx);
	u8 b = f->read();
	if (size == 1)
		return b;
	u8 second = f->read();
	/* in_le16 swaps the word: the first byte is the low one, the second the high one. */
	return u32(b) << 8 | second;
}

void reg_write(void *ctx, u32, unsigned size, u32 v)
{
	auto *f = static_cast<latch_chip *>(ctx);
	if (size == 1) {
		f->write(u8(v));
		return;
	}
	f->write(u8(v >> 8));
	f->write(u8(v));
}

const host_mmio_ops reg_ops = {reg_read, reg_write};

struct NandLegacy : ::testing::Test {
	latch_chip f;
	raw_nand_chip *chip = &f.chip;
	mtd_device *mtd = &f.chip.base.mtd;

	void SetUp() override
	{
		ASSERT_EQ(host_mmio_register(DATA_REG, 4, &reg_ops, &f), 0);
		chip->private_data = &f;
		chip->legacy.cmd_ctrl = latch_cmd_ctrl;
		chip->legacy.data_read_addr = chip->legacy.data_write_addr =
		    reinterpret_cast<volatile void *>(DATA_REG);
		chip->legacy.fixed_delay_us = 1;
	}
	void TearDown() override
	{
		if (chip->page_buffer)
			raw_nand_cleanup(chip);
		host_mmio_unregister(DATA_REG);
	}
	/* The chip set up by hand, as after identification, without a scan. */
	void geometry(u32 page, u32 options)
	{
		chip->host_controller = &chip->legacy.dummy_controller;
		chip->chip_options = options;
		mtd->writesize = page;
		mtd->oobsize = page / 32;
		chip->page_shift = u32(__builtin_ctz(page));
		chip->erase_shift = chip->page_shift + 6;
		raw_nand_legacy_set_defaults(chip);
		raw_nand_legacy_select_large(chip);
		f.log.clear();
	}
};

TEST_F(NandLegacy, CommandAndAddressCycles)
{
	u8 buf[8];
	struct row {
		const char *what;
		u32 page, options;
		std::function<int(raw_nand_chip *)> op;
		const char *want;
	} rows[] = {
	    /* 8-bit opcodes keep their address byte on a 16-bit bus; page columns are halved. */
	    {"read id, 16-bit", 512, chip_opt_bus_16bit,
	     [&](raw_nand_chip *c) { return raw_nand_read_id_op(c, 0x20, buf, 4); }, "C90 A20 "},
	    {"read page at column 6, 16-bit", 512, chip_opt_bus_16bit,
	     [&](raw_nand_chip *c) { return raw_nand_read_page_op(c, 0x0102, 6, buf, 2); },
	     "C00 A03 A02 A01 "},
	    {"program at column 520 of a small page", 512, 0,
	     [&](raw_nand_chip *c) { return raw_nand_prog_page_begin_op(c, 5, 520, buf, 1); },
	     "C50 C80 A08 A05 A00 "},
	    {"program in the second half", 512, 0,
	     [&](raw_nand_chip *c) { return raw_nand_prog_page_begin_op(c, 5, 300, buf, 1); },
	     "C01 C80 A2c A05 A00 "},
	    {"read page, three row cycles", 2048, chip_opt_three_row_cycles,
	     [&](raw_nand_chip *c) { return raw_nand_read_page_op(c, 0x12345, 0x104, buf, 1); },
	     "C00 A04 A01 A45 A23 A01 C30 "},
	    {"read OOB moves to the page's end", 2048, 0,
	     [&](raw_nand_chip *c) { return raw_nand_read_oob_op(c, 1, 4, buf, 4); },
	     "C00 A04 A08 A01 A00 C30 "},
	    {"change read column", 2048, 0,
	     [&](raw_nand_chip *c) {
		     return raw_nand_change_read_column_op(c, 0x810, buf, 2, false);
	     },
	     "C05 A10 A08 Ce0 "},
	    {"change write column", 2048, 0,
	     [&](raw_nand_chip *c) {
		     return raw_nand_change_write_column_op(c, 0x20, buf, 2, false);
	     },
	     "C85 A20 A00 "},
	    {"erase", 2048, 0, [&](raw_nand_chip *c) { return raw_nand_erase_op(c, 1); },
	     "C60 A40 A00 Cd0 C70 "},
	    {"exit status", 2048, 0, [&](raw_nand_chip *c) { return raw_nand_exit_status_op(c); },
	     "C00 "},
	    {"get features", 2048, chip_opt_bus_16bit,
	     [&](raw_nand_chip *c) { return raw_nand_get_features_op(c, 0x01, buf); }, "Cee A01 "},
	    /* Without a ready line RESET waits its fixed delay and then polls the status. */
	    {"reset", 512, 0, [&](raw_nand_chip *c) { return raw_nand_reset_op(c); }, "Cff C70 "},
	};
	for (const row &r : rows) {
		geometry(r.page, r.options);
		EXPECT_EQ(r.op(chip), 0) << r.what;
		EXPECT_EQ(f.log, r.want) << r.what;
	}
	/* Small pages have no column change, and spans past the OOB are refused. */
	geometry(512, 0);
	EXPECT_EQ(raw_nand_change_write_column_op(chip, 0, buf, 1, false), -ENOTSUPP);
	EXPECT_EQ(raw_nand_read_page_op(chip, 0, 522, buf, 8), -EINVAL);
	geometry(2048, 0);
	EXPECT_EQ(raw_nand_read_oob_op(chip, 0, 60, buf, 8), -EINVAL);
	EXPECT_EQ(f.log, "");
}

TEST_F(NandLegacy, StatusDecidesProgramsAndFeatureWrites)
{
	geometry(2048, 0);
	u8 data[4] = {0x12, 0x34, 0x56, 0x78};
	EXPECT_EQ(raw_nand_prog_page_op(chip, 2, 0, data, 4), 0);
	EXPECT_EQ(f.page(2)[0], 0x12);
	EXPECT_EQ(f.page(2)[3], 0x78);
	f.fail = true;
	EXPECT_EQ(raw_nand_prog_page_op(chip, 3, 0, data, 4), -EIO);
	EXPECT_EQ(raw_nand_erase_op(chip, 0), -EIO);
	u8 params[4] = {3, 0, 0, 0};
	EXPECT_EQ(raw_nand_set_features_op(chip, 1, params), -EIO);
	f.fail = false;
	/* The status wait polls until the ready bit shows. */
	f.busy_reads = 3;
	EXPECT_EQ(raw_nand_set_features_op(chip, 1, params), 0);
	EXPECT_EQ(f.features[1][0], 3);
	u8 got[4] = {};
	EXPECT_EQ(raw_nand_get_features_op(chip, 1, got), 0);
	EXPECT_EQ(got[0], 3);
}

TEST_F(NandLegacy, SixteenBitDataRegister)
{
	geometry(2048, chip_opt_bus_16bit);
	f.reg = {0x11, 0x22, 0x33, 0x44};
	f.last = 0x30;
	f.pos = 0;
	u8 buf[4] = {};
	/* The buffer hooks move words; the byte hook keeps the word's second byte. */
	EXPECT_EQ(raw_nand_read_data_op(chip, buf, 4, false, false), 0);
	EXPECT_EQ(std::vector<u8>(buf, buf + 4), std::vector<u8>({0x11, 0x22, 0x33, 0x44}));
	f.pos = 0;
	EXPECT_EQ(raw_nand_read_data_op(chip, buf, 2, true, false), 0);
	EXPECT_EQ(buf[0], 0x22);
	EXPECT_EQ(buf[1], 0x44);
	/* A check-only read touches nothing. */
	f.pos = 0;
	EXPECT_EQ(raw_nand_read_data_op(chip, buf, 2, false, true), 0);
	EXPECT_EQ(f.pos, 0u);
	/* byte_out sends one word whose value is the byte. */
	f.pos = 0;
	chip->legacy.byte_out(chip, 0x5a);
	EXPECT_EQ(f.reg[0], 0x5a);
	EXPECT_EQ(f.reg[1], 0x00);
}

TEST_F(NandLegacy, HooksCheckedAndDefaulted)
{
	printk_capture cap;
	chip->legacy.cmd_ctrl = nullptr;
	EXPECT_EQ(raw_nand_scan(chip, 1, nullptr), -EINVAL);
	EXPECT_NE(cap.text().find("->legacy.cmd_ctrl() should be provided"), std::string::npos);
	raw_nand_chip other{};
	other.host_controller = &other.legacy.dummy_controller;
	other.legacy.send_command = raw_nand_command_large;
	other.legacy.select_target_hook = [](raw_nand_chip *, int) {};
	raw_nand_legacy_set_defaults(&other);
	EXPECT_EQ(raw_nand_legacy_check(&other), 0);
	EXPECT_EQ(other.legacy.fixed_delay_us, 20u);
	EXPECT_EQ(other.legacy.send_command, raw_nand_command_large);
	EXPECT_EQ(other.legacy.wait_status, raw_nand_default_wait_status);
	/* The small-page command becomes the large one only after a large page is known. */
	raw_nand_chip third{};
	third.host_controller = &third.legacy.dummy_controller;
	third.legacy.cmd_ctrl = latch_cmd_ctrl;
	raw_nand_legacy_set_defaults(&third);
	EXPECT_EQ(third.legacy.send_command, raw_nand_command_small);
	third.base.mtd.writesize = 512;
	raw_nand_legacy_select_large(&third);
	EXPECT_EQ(third.legacy.send_command, raw_nand_command_small);
	third.base.mtd.writesize = 4096;
	raw_nand_legacy_select_large(&third);
	EXPECT_EQ(third.legacy.send_command, raw_nand_command_large);
}

int soft_attach(raw_nand_chip *chip)
{
	chip->ecc.engine_type = ecc_engine_soft;
	chip->ecc.algo = ecc_algo_hamming;
	return 0;
}

/* Only an attach hook: no execute-operation callback. */
const raw_nand_controller_callbacks attach_only = {soft_attach, nullptr, nullptr, nullptr};

/* A chip with no controller record: the scan gives it the dummy one and the legacy path. */
TEST_F(NandLegacy, ScanAndPageIoThroughTheLatches)
{
	f.page(5 * 64)[PAGE] = 0x00; /* block 5: factory bad */
	chip->legacy.dummy_controller.callbacks = &attach_only;
	printk_capture cap;
	ASSERT_EQ(raw_nand_scan(chip, 1, nullptr), 0) << cap.text();
	EXPECT_EQ(chip->host_controller, &chip->legacy.dummy_controller);
	EXPECT_EQ(chip->legacy.send_command, raw_nand_command_large);
	EXPECT_NE(cap.text().find("nand: Samsung NAND 128MiB 3,3V 8-bit"), std::string::npos);
	EXPECT_EQ(mtd->block_is_bad(mtd, 5ull << 17), 1);
	EXPECT_EQ(mtd->block_is_bad(mtd, 6ull << 17), 0);

	std::vector<u8> data(PAGE);
	for (u32 i = 0; i < PAGE; i++)
		data[i] = u8(i * 7 + 3);
	mtd_oob_request req = {};
	req.data = data.data();
	req.data_len = PAGE;
	ASSERT_EQ(mtd->write_oob(mtd, 7ull << 17, &req), 0);
	EXPECT_EQ(std::vector<u8>(f.page(7 * 64).begin(), f.page(7 * 64).begin() + PAGE), data);
	/* Flip one data bit on the chip: the software code corrects it on the way back. */
	f.page(7 * 64)[100] ^= 0x10;
	std::vector<u8> back(PAGE);
	req = {};
	req.data = back.data();
	req.data_len = PAGE;
	EXPECT_EQ(mtd->read_oob(mtd, 7ull << 17, &req), 1);
	EXPECT_EQ(back, data);
	EXPECT_EQ(mtd->ecc_counters.corrected_bits, 1u);

	mtd_erase_request er = {7ull << 17, 1u << 17, MTD_NO_FAIL_ADDR};
	ASSERT_EQ(mtd->erase(mtd, &er), 0);
	EXPECT_EQ(mtd->read_oob(mtd, 7ull << 17, &req), 0);
	EXPECT_EQ(back, std::vector<u8>(PAGE, 0xff));
	f.fail = true;
	er = {8ull << 17, 1u << 17, MTD_NO_FAIL_ADDR};
	EXPECT_EQ(mtd->erase(mtd, &er), -EIO);
	EXPECT_EQ(er.failed_at, 8ull << 17);
}

/* ---- a host-hardware engine under the default page hooks ---- */

std::string engine_modes; // 'r' and 'w' for each arming of the engine

void record_mode(raw_nand_chip *, int mode)
{
	engine_modes += mode == 0 ? 'r' : mode == 1 ? 'w' : '?';
}

int engine_attach(raw_nand_chip *chip)
{
	chip->ecc.engine_type = ecc_engine_host;
	chip->ecc.step_size = 512;
	chip->ecc.code_bytes = 3;
	chip->ecc.strength = 2;
	chip->ecc.ecc_flags = ecc_flag_erased_check;
	chip->ecc.hw_mode = record_mode;
	chip->ecc.compute = raw_nand_hamming_compute;
	chip->ecc.fix = raw_nand_hamming_fix;
	return 0;
}

int bare_engine_attach(raw_nand_chip *chip)
{
	chip->ecc.engine_type = ecc_engine_host;
	chip->ecc.step_size = 512;
	chip->ecc.strength = 1;
	return 0;
}

const raw_nand_controller_callbacks engine_only = {engine_attach, nullptr, nullptr, nullptr};
const raw_nand_controller_callbacks bare_engine = {bare_engine_attach, nullptr, nullptr, nullptr};

TEST_F(NandLegacy, HostEngineStepsThroughTheDefaultHooks)
{
	chip->legacy.dummy_controller.callbacks = &engine_only;
	ASSERT_EQ(raw_nand_scan(chip, 1, nullptr), 0);
	EXPECT_EQ(chip->ecc.page_read, raw_nand_page_read_host);
	EXPECT_EQ(chip->ecc.page_write, raw_nand_page_write_host);

	std::vector<u8> data(PAGE);
	for (u32 i = 0; i < PAGE; i++)
		data[i] = u8(i * 13 + 1);
	engine_modes.clear();
	mtd_oob_request req = {};
	req.data = data.data();
	req.data_len = PAGE;
	ASSERT_EQ(mtd->write_oob(mtd, 9ull << 17, &req), 0);
	EXPECT_EQ(engine_modes, "wwww");
	/* Each step's code lies in the OOB where the layout puts it. */
	u8 codes[12];
	ASSERT_EQ(mtd_oob_get_ecc_bytes(mtd, codes, f.page(9 * 64).data() + PAGE, 0, 12), 0);
	for (u32 s = 0; s < 4; s++) {
		u8 want[3];
		hamming_ecc_calculate(data.data() + 512 * s, 512, want, false);
		EXPECT_EQ(0, memcmp(want, codes + 3 * s, 3)) << s;
	}

	f.page(9 * 64)[1500] ^= 0x01;
	std::vector<u8> back(PAGE);
	engine_modes.clear();
	req = {};
	req.data = back.data();
	req.data_len = PAGE;
	EXPECT_EQ(mtd->read_oob(mtd, 9ull << 17, &req), 1);
	EXPECT_EQ(engine_modes, "rrrr");
	EXPECT_EQ(back, data);

	/* An erased page with two stray zero bits in a step reads as erased. */
	f.page(10 * 64)[3] = 0xfe;
	f.page(10 * 64)[300] = 0x7f;
	EXPECT_EQ(mtd->read_oob(mtd, 10ull << 17, &req), 2);
	EXPECT_EQ(back, std::vector<u8>(PAGE, 0xff));
	EXPECT_EQ(mtd->ecc_counters.ecc_failures, 0u);
}

TEST_F(NandLegacy, HostEngineWithoutItsStepsNeedsItsOwnHooks)
{
	chip->legacy.dummy_controller.callbacks = &bare_engine;
	printk_capture cap;
	EXPECT_EQ(raw_nand_scan(chip, 1, nullptr), -EINVAL);
	EXPECT_NE(cap.text().find("No ECC functions supplied; hardware ECC not possible"),
		  std::string::npos);
}

/* ---- NV-DDR: 8-bit reads come twice ---- */

struct recorder {
	raw_nand_chip chip{};
	raw_nand_controller ctl{};
	std::vector<u32> lengths; // of each data-in
	std::vector<bool> unprotected;
};

int record_exec(raw_nand_chip *chip, const raw_nand_operation *op, bool check_only)
{
	auto *r = static_cast<recorder *>(chip->private_data);
	if (check_only)
		return 0;
	r->unprotected.push_back(op->deassert_wp);
	for (u32 i = 0; i < op->count; i++) {
		const raw_nand_instruction &in = op->instrs[i];
		if (in.kind != nand_instr_kind::data_in)
			continue;
		r->lengths.push_back(in.data_in.length);
		u8 *b = static_cast<u8 *>(in.data_in.buf);
		for (u32 k = 0; k < in.data_in.length; k++)
			b[k] = u8(k == 0 ? 0xc0 : 0x10 + k); /* a ready status first */
	}
	return 0;
}

const raw_nand_controller_callbacks record_callbacks = {nullptr, nullptr, record_exec, nullptr};

TEST(NandOps, NvddrReadsEveryByteTwice)
{
	recorder r;
	r.ctl.callbacks = &record_callbacks;
	r.chip.host_controller = &r.ctl;
	r.chip.private_data = &r;
	r.chip.base.mtd.writesize = 2048;
	r.chip.base.mtd.oobsize = 64;
	r.chip.page_shift = 11;
	r.chip.erase_shift = 17;
	raw_nand_interface_config ddr{};
	ASSERT_EQ(raw_nand_fill_interface(&r.chip, &ddr, nand_interface_nvddr, 2), 0);
	r.chip.active_timing = &ddr;

	u8 feat[4];
	ASSERT_EQ(raw_nand_get_features_op(&r.chip, 1, feat), 0);
	EXPECT_EQ(std::vector<u8>(feat, feat + 4), std::vector<u8>({0xc0, 0x12, 0x14, 0x16}));
	u8 status = 0;
	ASSERT_EQ(raw_nand_status_op(&r.chip, &status), 0);
	EXPECT_EQ(status, 0xc0);
	u8 id[5];
	ASSERT_EQ(raw_nand_read_id_op(&r.chip, 0, id, 5), 0);
	EXPECT_EQ(id[4], 0x18);
	u8 big[40];
	ASSERT_EQ(raw_nand_read_data_op(&r.chip, big, 40, true, false), 0);
	EXPECT_EQ(big[39], u8(0x10 + 78));
	/* Wide data reads are not doubled. */
	ASSERT_EQ(raw_nand_read_data_op(&r.chip, big, 40, false, false), 0);
	EXPECT_EQ(r.lengths, std::vector<u32>({8, 2, 10, 80, 40}));

	/* On SDR nothing is doubled; the erase lifts write protection, other operations do not. */
	r.chip.active_timing = &raw_nand_sdr_mode0;
	r.lengths.clear();
	r.unprotected.clear();
	ASSERT_EQ(raw_nand_get_features_op(&r.chip, 1, feat), 0);
	ASSERT_EQ(raw_nand_erase_op(&r.chip, 3), 0);
	EXPECT_EQ(r.lengths, std::vector<u32>({4, 1}));
	EXPECT_EQ(r.unprotected, std::vector<bool>({false, true, false}));
}

TEST(NandTimings, NvddrTablesAndChoice)
{
	raw_nand_chip chip{};
	raw_nand_interface_config c{};
	EXPECT_EQ(raw_nand_fill_interface(&chip, &c, 2, 0), -EINVAL);
	EXPECT_EQ(raw_nand_fill_interface(&chip, &c, nand_interface_nvddr, 6), -EINVAL);
	ASSERT_EQ(raw_nand_fill_interface(&chip, &c, nand_interface_nvddr, 5), 0);
	EXPECT_EQ(c.type, nand_interface_nvddr);
	EXPECT_EQ(c.nvddr.tCK_min, 10000u);
	ASSERT_EQ(raw_nand_fill_interface(&chip, &c, nand_interface_nvddr, 0), 0);
	EXPECT_EQ(c.nvddr.tCK_min, 50000u);
	EXPECT_EQ(c.nvddr.tADL_min, 400000u);
	/* The best mode is the fastest whose minimums all hold for the given values. */
	struct {
		u32 mode, tCK, tDS, want;
	} rows[] = {
	    {5, 10000, 900, 5}, {3, 15000, 1500, 3}, {3, 15000, 2500, 1}, {0, 60000, 5000, 0}};
	for (const auto &r : rows) {
		ASSERT_EQ(raw_nand_fill_interface(&chip, &c, nand_interface_nvddr, r.mode), 0);
		c.nvddr.tCK_min = r.tCK;
		c.nvddr.tDS_min = r.tDS;
		EXPECT_EQ(raw_nand_best_nvddr_mode(&c.nvddr), r.want) << r.mode << " " << r.tDS;
	}
	/* Without a parameter page listing NV-DDR modes the chip is not moved to NV-DDR. */
	EXPECT_EQ(raw_nand_choose_nvddr(&chip, &c, nullptr), -EOPNOTSUPP);
}

} // namespace
