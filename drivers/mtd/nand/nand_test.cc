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
#include "../../of/fdt_blob_test.h"
#include "../../of/of_test_tree.h"

namespace
{

// Tests the raw NAND code from single functions up to a whole scanned chip. The plain tests call
// ECC, ID, layout and timing functions on hand-built records. The RawNand fixture runs
// raw_nand_scan over a fake_chip: commands end in fake_exec, which changes pages, features and
// status in memory, while fake_attach installs page hooks that reach the pages directly. Faults
// are set as fields of the fake, and results are read from return codes, ECC counters, page
// contents and the captured log. IDs, signatures and controller callbacks must be in place before
// the scan.
std::vector<u8> pattern(unsigned n, unsigned seed)
{
	std::vector<u8> v(n);
	for (unsigned i = 0; i < n; i++)
		v[i] = u8((i * 37 + seed * 11 + (i >> 3)) ^ (i * i));
	return v;
}

// nand_step_hamming supplies the expected code. The second calculation, with the last argument
// true, must give the same first two bytes in swapped places.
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

// A byte of 0xff or 0x00 has even parity, so the row parities stay zero, and an even number of
// equal bytes cancels in the columns. The inverted result is all ones. This is why an erased page
// agrees with its own erased code bytes.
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
	// Flips listed here go into the data after the stored code was made, while code_bit counts
	// through the three stored bytes: 17 is bit 1 of byte 2.
	std::vector<std::pair<unsigned, unsigned>> data_bits; // byte, bit
	int code_bit;                                         // -1: none
	int want;
};

// One flipped data bit makes exactly one of each parity pair differ, and those bits spell its
// place: for byte 0x2a the two row bytes yield 2 and 10, and 2 * 16 + 10 = 42. Two flips make
// pairs agree again, so 300 and 301 leave two differing code bits and are refused. A lone
// differing code bit counts as one correction without a change to the data.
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
		// The stored code is damaged after it was computed, so the data stays whole and the
		// comparison with good below must still hold.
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

// 0xfe and 0x7f hold one zero bit each, so the first call finds 2 within a threshold of 4 and
// fills both regions with ones. At threshold 1 the data uses up the budget and the ECC bytes
// exceed it. Nothing is rewritten then, because the filling starts only after every region has
// passed.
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
	// Byte 5 still holds 0xfe from the refused call and adds one zero bit to the eight of byte 33.
	// The sum of 9 equals the threshold, which is still accepted.
	EXPECT_EQ(nand_erased_chunk_test(data + 1, 63, nullptr, 0, nullptr, 0, 9), 9);
}

// The length is where the answer starts over: the first row repeats after five bytes. Trailing
// zeros are not counted, a row without a repeat is taken whole, one repeated byte has length 1,
// and all zeros give 0.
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

// The table ends at the first entry without a name. The exact count means that adding or removing
// a chip has to be matched here. An unknown maker byte gives a null pointer, so callers have to
// test for it.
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

// Byte 2 gives the bits per cell, ((0x10 >> 2) & 3) + 1 = 1. Byte 3, 0x95, gives the page, OOB and
// block sizes and the bus width: 128 KiB blocks of 2048-byte pages make 64 pages.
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

// Failing on the first section is how a layout says that it has none, so the free count must come
// out as 0 and not as an error.
int no_free(mtd_device *, int, mtd_oob_section *)
{
	return -ERANGE;
}

// ECC bytes are numbered across the sections: 0-3 lie at OOB 2-5, 4-7 at 10-13 and 8-13 at 20-25.
// Byte 5 is thus the second of section 1, at offset 11 with 3 bytes left. Ten bytes from byte 2
// cross all three sections, and thirteen would need byte 14, which does not exist.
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
	// Without a layout a valid section gives -ENOTSUPP, but a negative one still gives -EINVAL, so
	// the section number is judged before the layout is.
	EXPECT_EQ(mtd_oob_ecc_region(&mtd, 0, &r), -ENOTSUPP);
	EXPECT_EQ(mtd_oob_ecc_region(&mtd, -1, &r), -EINVAL);
}

} // namespace

/* ---- the raw core over a fake controller and chip ---- */

namespace
{

// A stored page holds its data at 0-2047 and its OOB at 2048-2111. A test that writes index 2048
// of a block's first page therefore plants a bad block marker.
constexpr u32 F_BYTES = 2048 + 64;

/* A 128 MiB chip (ID ec f1, extended ID): 2048 + 64-byte pages, 64 a block; pages made when
 * touched. */
struct fake_chip {
	raw_nand_chip chip;
	raw_nand_controller ctl;
	// A page comes into being erased on first access, so even a read adds an entry. Map nodes do
	// not move when others are added, which lets stream point into a page while further pages
	// appear.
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
	u8 id[8] = {0xec, 0xf1, 0x00, 0x95, 0x40, 0xec, 0xf1, 0x00};
	u32 targets = 1;                   // targets answering READ ID
	// These pointers have no initializer of their own, so a fake_chip has to be created with {} to
	// start without signatures.
	const char *signature[2];          // answers to READ ID at 0x20 and 0x40, or none
	std::vector<u8> param;             // what READ PARAMETER PAGE streams out
	std::vector<u8> *stream = nullptr; // what plain data reads and writes move
	// The position within stream. It moves with each data transfer, so a command and the plain
	// data operations after it share one running offset.
	u32 pos = 0;
	u32 subpage_opts = chip_opt_no_subpage_program;
	std::vector<u32> fail_at; // pages uncorrectable below retry mode good_mode
	int good_mode = 99, mode = 0;
	std::vector<int> modes_set;
	u8 features[256][4] = {};
	std::vector<std::pair<int, u32>> setups; // (target, timing mode) the controller was asked
	u32 fastest_mode = 0;                    // what the controller takes
	std::vector<u8> ecc_status;              // per-step report of an on-die engine, or none
	u8 status_bits = 0;                      // more bits of READ STATUS
	u32 row = 0;                             // the page the last read addressed
	std::string reads;                       // page reads: 'p' plain, 's' run start, 'c', 'e'
	int waits = 0;                           // lone wait-ready operations
};

fake_chip *fake_of(raw_nand_chip *chip)
{
	// The scan already issues commands, so private_data must point at the fake before it starts.
	return static_cast<fake_chip *>(chip->private_data);
}

void stream_out(fake_chip *f, const raw_nand_instruction &in)
{
	u8 *out = static_cast<u8 *>(in.data_in.buf);
	// Reading beyond the end of the stream gives zeros and still advances the position. A
	// parameter page read therefore runs out quietly when param is empty or short.
	for (u32 i = 0; i < in.data_in.length; i++, f->pos++)
		out[i] = f->pos < f->stream->size() ? (*f->stream)[f->pos] : 0;
}

/* Programming clears bits, as on the chip. */
void stream_in(fake_chip *f, const raw_nand_instruction &in)
{
	const u8 *src = static_cast<const u8 *>(in.data_out.buf);
	// There is no bound here, unlike in stream_out: a caller must keep column plus length within
	// the page's 2112 bytes.
	for (u32 i = 0; i < in.data_out.length; i++, f->pos++)
		(*f->stream)[f->pos] &= src[i];
}

/* Column and page of a large-page address. */
void seek_page(fake_chip *f, const raw_nand_instruction &addr)
{
	const u8 *b = addr.addr.bytes;
	// Two column bytes come first, then two or three row bytes, each group low byte first. The
	// bytes 10 08 05 00 00 mean column 0x0810, which is OOB byte 16, of page 5.
	f->row = u32(b[2]) | u32(b[3]) << 8 | (addr.addr.count > 4 ? u32(b[4]) << 16 : 0);
	f->stream = &f->pages[f->row];
	f->pos = u32(b[0]) | u32(b[1]) << 8;
}

bool has_command(const raw_nand_operation *op, u8 opcode)
{
	for (u32 i = 0; i < op->count; i++)
		if (op->instrs[i].kind == nand_instr_kind::command &&
		    op->instrs[i].cmd.opcode == opcode)
			return true;
	return false;
}

int fake_exec(raw_nand_chip *chip, const raw_nand_operation *op, bool check_only)
{
	fake_chip *f = fake_of(chip);
	// A check asks only whether the controller could run the operation. It must leave pages,
	// position and logs untouched, and the fake says yes to every one, so an unknown opcode fails
	// only when it is really run.
	if (check_only)
		return 0;
	// Operations that begin with data or a wait have no command. They continue on the stream and
	// position that an earlier command set up, so one of those must have come first.
	if (op->instrs[0].kind == nand_instr_kind::data_in) {
		stream_out(f, op->instrs[0]);
		return 0;
	}
	if (op->instrs[0].kind == nand_instr_kind::data_out) {
		stream_in(f, op->instrs[0]);
		return 0;
	}
	if (op->instrs[0].kind == nand_instr_kind::wait_ready) {
		f->waits++;
		return 0;
	}
	u8 opcode = op->instrs[0].cmd.opcode;
	switch (opcode) {
	case 0x90: {
		u8 addr = op->instrs[1].addr.bytes[0];
		u8 *out = static_cast<u8 *>(op->instrs[2].data_in.buf);
		u32 len = op->instrs[2].data_in.length;
		// A signature wins over the ID and is given for any target. memcpy takes the length from
		// the request, so the string has to be at least as long as what is read. A target beyond
		// the fake's count answers zeros, which is how the scan sees an empty chip select.
		const char *sig = addr == 0x20   ? f->signature[0]
				  : addr == 0x40 ? f->signature[1]
						 : nullptr;
		if (sig)
			memcpy(out, sig, len);
		else if (op->target < f->targets)
			memcpy(out, f->id, len);
		else
			memset(out, 0, len);
		if (!sig && len > 4 && (f->features[0x90][0] & 0x08))
			out[4] |= 0x80; /* an on-die engine shows itself while on */
		return 0;
	}
	case 0xec:
		f->stream = &f->param;
		f->pos = 0;
		stream_out(f, op->instrs[3]);
		return 0;
	case 0x00: /* READ PAGE, the start of a continuous read, or back from status to data */
		// A lone 0x00 returns from status to data: it goes back to the start of the page addressed
		// last, without a new address.
		if (op->count == 1) {
			f->stream = &f->pages[f->row];
			f->pos = 0;
			return 0;
		}
		seek_page(f, op->instrs[1]);
		// The 0x31 in the same operation is what marks the start of a continuous run, logged as
		// 's'. Data follows at once only if the operation ends in a data instruction. Otherwise
		// later plain reads fetch it.
		f->reads += has_command(op, 0x31) ? 's' : 'p';
		if (op->instrs[op->count - 1].kind == nand_instr_kind::data_in)
			stream_out(f, op->instrs[op->count - 1]);
		return 0;
	case 0x31: /* the next page of a continuous read, or its last */
	case 0x3f:
		// No address is sent here: the page is the successor of the one before. Both commands move
		// on by one, and only the logged letter tells the last page from the others.
		f->row++;
		f->stream = &f->pages[f->row];
		f->pos = 0;
		f->reads += opcode == 0x31 ? 'c' : 'e';
		stream_out(f, op->instrs[op->count - 1]);
		return 0;
	case 0x80: /* PROGRAM PAGE, with its confirm or without */
		// Data may be part of this operation or come later as plain writes from the same position.
		// The page changes here already, so a program that is then reported as failed has still
		// altered it.
		seek_page(f, op->instrs[1]);
		if (op->count > 2 && op->instrs[2].kind == nand_instr_kind::data_out)
			stream_in(f, op->instrs[2]);
		return 0;
	case 0x10:
		return 0;
	case 0xef:
		// Four bytes are kept per feature address, shared by the targets. They belong to the fake
		// and not to the chip record, so they outlive restart().
		memcpy(f->features[op->instrs[1].addr.bytes[0]], op->instrs[2].data_out.buf, 4);
		return 0;
	case 0xee:
		memcpy(op->instrs[3].data_in.buf, f->features[op->instrs[1].addr.bytes[0]], 4);
		return 0;
	case 0x05:
		// Only the column changes. The stream stays the page chosen by the last read command.
		f->pos = u32(op->instrs[1].addr.bytes[0]) | u32(op->instrs[1].addr.bytes[1]) << 8;
		stream_out(f, op->instrs[3]);
		return 0;
	// 0x40 says ready and 0x80 says not write-protected, so a healthy chip answers 0xc0. protect
	// removes the 0x80, status_fail adds bit 0, and status_bits adds what an on-die engine would
	// report.
	case 0x70:
		*static_cast<u8 *>(op->instrs[1].data_in.buf) =
		    u8(0x40 | (f->protect ? 0 : 0x80) | (f->status_fail ? 1 : 0) | f->status_bits);
		return 0;
	case 0x7a:
		// An empty report makes the command unsupported, so the caller has to fall back to the
		// plain status byte.
		if (f->ecc_status.empty())
			return -EOPNOTSUPP;
		memcpy(op->instrs[1].data_in.buf, f->ecc_status.data(),
		       op->instrs[1].data_in.length);
		return 0;
	case 0xff:
		return 0;
	case 0x60: {
		const u8 *b = op->instrs[1].addr.bytes;
		u32 row = u32(b[0]) | u32(b[1]) << 8 |
			  (op->instrs[1].addr.count > 2 ? u32(b[2]) << 16 : 0);
		// The row is rounded down to its block of 64 pages. The pages are erased even when
		// status_fail or protect is set, so a test can tell a command that was refused beforehand
		// from one that was sent and failed.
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
	// An uncorrectable page is not an error return: the failure counter rises and the hook returns
	// 0, so the caller has to compare the counter before and after. The retry mode left in buf[0]
	// shows which attempt the data came from.
	for (u32 p : f->fail_at)
		if (p == page && f->mode < f->good_mode) {
			chip->base.mtd.ecc_counters.ecc_failures++;
			buf[0] = u8(f->mode);
			return 0;
		}
	for (u32 p : f->flips_at)
		if (p == page) {
			// The return value is the number of bits corrected, while the counter adds up over all
			// reads. The test of partial reads checks that a cached page keeps reporting the
			// first.
			chip->base.mtd.ecc_counters.corrected_bits++;
			return 1;
		}
	return 0;
}

int fake_retry(raw_nand_chip *chip, int mode)
{
	fake_of(chip)->mode = mode;
	// Every change of mode is recorded, the return to mode 0 included, so tests can check the
	// order and not just the final state.
	fake_of(chip)->modes_set.push_back(mode);
	return 0;
}

int fake_write(raw_nand_chip *chip, const u8 *buf, bool oob, u32 page)
{
	fake_chip *f = fake_of(chip);
	// Bits are only cleared, as on flash, so bytes of 0xff leave the page as it was. This hook
	// goes straight to the pages: status_fail and protect have no effect on the copy itself.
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

// ECC takes OOB 48-63 and the free region 1-47. Byte 0 is in neither, because it holds the bad
// block marker, so 47 bytes are available.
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
	// One function serves both the corrected and the raw read, and one both writes, so tests with
	// this controller see the planted flips and failures in either mode. Four steps of 4 code
	// bytes fill the 16 bytes of the layout's ECC section.
	chip->ecc.page_read = chip->ecc.page_read_raw = fake_read;
	chip->ecc.page_write = chip->ecc.page_write_raw = fake_write;
	chip->ecc.oob_read = fake_oob_read;
	chip->ecc.oob_write = fake_oob_write;
	chip->base.mtd.oob_layout_callbacks = &fake_layout;
	chip->chip_options |= fake_of(chip)->subpage_opts;
	return 0;
}

const raw_nand_controller_callbacks fake_callbacks = {fake_attach, nullptr, fake_exec, nullptr};

struct RawNand : ::testing::Test {
	fake_chip f{};
	mtd_device *mtd = &f.chip.base.mtd;

	void SetUp() override
	{
		// Planted before the scan, so every fixture test starts with one bad block and a count of
		// 1 after scanning.
		f.pages[3 * 64][2048] = 0x00; /* block 3: factory bad */
		mutex_init_generic(&f.ctl.lock);
		f.ctl.callbacks = &fake_callbacks;
		f.chip.host_controller = &f.ctl;
		f.chip.private_data = &f;
	}
	void TearDown() override
	{
		// A page buffer stands for a scan that succeeded. After a failed scan it has to be null
		// again, as otherwise a half-built chip would be cleaned up here.
		if (f.chip.page_buffer)
			raw_nand_cleanup(&f.chip);
	}
	int scan() { return raw_nand_scan(&f.chip, 1, raw_nand_builtin_ids); }
};

// The ID alone leads to 128 MiB in blocks of 128 KiB. Offsets in these tests are therefore block
// << 17: block 3 begins at 0x60000, the address in the log.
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

// The first read starts at 96, so byte 100 lands in buf[4]. The second is served from the cached
// page: page_reads stands still, yet the result is again 1, so the flip count is kept with the
// data.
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
	// The write must have dropped the cache, as otherwise the old 0x5a would come back.
	// Programming 0x11 over it leaves 0x5a & 0x11 = 0x10.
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
	// The fixture's chip does not allow partial programs, so half a page is not an aligned write
	// and is refused before anything reaches the flash.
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
	// A zero placed in the bad block's second page acts as a witness. The fake erases
	// unconditionally, so the byte survives only if no erase command was sent.
	f.pages[3 * 64 + 1][0] = 0x00;
	EXPECT_EQ(mtd->erase(mtd, &er), -EIO);
	EXPECT_NE(
	    cap.text().find("nand: nand_erase_nand: attempt to erase a bad block at 0x00060000"),
	    std::string::npos);
	EXPECT_EQ(f.pages[3 * 64 + 1][0], 0x00);

	// Three outcomes for one good block: a failed status reports the block's address in failed_at,
	// write protection also gives -EIO, and once both are lifted the same request succeeds.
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

// The factory-bad block makes the count 1 and the first marking makes it 2. Marking the block
// again succeeds but must not count it twice. The marker is also written to the first OOB byte of
// the block's first page.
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

namespace
{

// Parameter pages store numbers low byte first. Neither helper checks the size, so the page must
// already be long enough for the offset.
void put16(std::vector<u8> &p, u32 at, u32 v)
{
	p[at] = u8(v);
	p[at + 1] = u8(v >> 8);
}

void put32(std::vector<u8> &p, u32 at, u32 v)
{
	put16(p, at, v & 0xffff);
	put16(p, at + 2, v >> 16);
}

// The defaults describe a valid page for the same 128 MiB geometry as the ID table gives. A test
// then spoils one field by name and keeps the rest acceptable. Revision bit 2 stands for version
// 2.0, reported as 20.
struct param_fields {
	u16 revision = 1 << 2;
	u32 page = 2048, pages_per_block = 64, blocks = 1024;
	u8 luns = 1, ecc = 1;
	u8 plane_bits = 0;
};

/* One ONFI parameter page with its CRC. */
std::vector<u8> onfi_page(const param_fields &f)
{
	std::vector<u8> p(256, 0);
	memcpy(p.data(), "ONFI", 4);
	put16(p, 4, f.revision);
	put16(p, 8, 1 << 2); /* features commands */
	memcpy(p.data() + 32, "MAKER       ", 12);
	memcpy(p.data() + 44, "  ONFICHIP 1G\x01      ", 20);
	put32(p, 80, f.page);
	put16(p, 84, 64);
	put32(p, 92, f.pages_per_block);
	put32(p, 96, f.blocks);
	p[100] = f.luns;
	p[102] = 1;
	p[112] = f.ecc;
	p[113] = f.plane_bits;
	put16(p, 129, 0x1f);
	// The checksum covers the first 254 bytes and is stored in the last two. A test that edits the
	// page afterwards must compute it again, or the copy counts as damaged.
	put16(p, 254, nand_param_crc16(p.data(), 254));
	return p;
}

std::vector<u8> three_copies(const std::vector<u8> &one)
{
	std::vector<u8> all;
	for (int i = 0; i < 3; i++)
		all.insert(all.end(), one.begin(), one.end());
	return all;
}

// The flipped bit breaks the checksum of copy one, and copy two passes, so no voting may happen.
// The model name contains a 0x01 byte, which must appear as '?' in the log.
TEST_F(RawNand, OnfiPageFromTheFirstWholeCopy)
{
	f.signature[0] = "ONFI";
	auto page = onfi_page({});
	f.param = three_copies(page);
	f.param[10] ^= 0x04; /* the first copy is damaged, the second whole */
	printk_capture cap;
	ASSERT_EQ(scan(), 0);
	std::string t = cap.text();
	EXPECT_NE(t.find("nand: Samsung ONFICHIP 1G?"), std::string::npos) << t;
	EXPECT_EQ(t.find("bit-wise majority"), std::string::npos);
	ASSERT_NE(f.chip.onfi_info, nullptr);
	EXPECT_EQ(f.chip.onfi_info->version, 20u);
	EXPECT_EQ(f.chip.onfi_info->sdr_modes, 0x1fu);
	EXPECT_TRUE(f.chip.has_feature_commands);
	EXPECT_EQ(mtd->size, 128ull << 20);
	EXPECT_EQ(f.chip.base.chip_requirement.strength, 1u);
	EXPECT_EQ(f.chip.base.chip_requirement.step_size, 512u);
}

// No copy passes its checksum, but no bit is wrong in more than one of them. Byte 81 belongs to
// the page size and reads 0x18, 0x09 and 0x08. Two of three agree on every bit, which gives 0x08
// back and with it 2048.
TEST_F(RawNand, OnfiMajorityRestoresThreeDamagedCopies)
{
	f.signature[0] = "ONFI";
	f.param = three_copies(onfi_page({}));
	f.param[81] ^= 0x10;
	f.param[256 + 81] ^= 0x01;
	f.param[512 + 200] ^= 0x80;
	printk_capture cap;
	ASSERT_EQ(scan(), 0);
	EXPECT_NE(cap.text().find("Could not find a valid ONFI parameter page, trying bit-wise "
				  "majority to recover it"),
		  std::string::npos);
	EXPECT_NE(cap.text().find("ONFICHIP"), std::string::npos);
	EXPECT_EQ(mtd->writesize, 2048u);
}

/* A chip of its own, on a controller of its own, scanned as one target. */
int scan_alone(fake_chip &g)
{
	// The chip points back into g, so g must stay where it is while the chip is in use. After a
	// successful scan the caller has to run raw_nand_cleanup itself, since the fixture looks after
	// its own chip only.
	mutex_init_generic(&g.ctl.lock);
	g.ctl.callbacks = &fake_callbacks;
	g.chip.host_controller = &g.ctl;
	g.chip.private_data = &g;
	return raw_nand_scan(&g.chip, 1, raw_nand_builtin_ids);
}

/* Pages that must not be taken: the chip falls through to the table by its device ID. */
TEST_F(RawNand, OnfiPagesNotTaken)
{
	// Every row carries a valid checksum, so a refusal has to come from the values themselves.
	// Pages of 2^16 bytes times 2^16 per block make 2^32, too much for a 32-bit block size. In the
	// last row 2^31 * 2^31 * 255 goes beyond 64 bits. The scan must still succeed, from the ID
	// table and without ONFI data.
	struct {
		param_fields fields;
		const char *message;
	} rows[] = {
	    {{.revision = 1 << 6}, "unsupported ONFI version: 64"},
	    {{.page = 0}, nullptr},
	    {{.pages_per_block = 0}, nullptr},
	    {{.blocks = 0}, nullptr},
	    {{.luns = 0}, nullptr},
	    {{.plane_bits = 32}, nullptr}, /* more planes than a count holds */
	    /* Sizes past their records: an erase block of 4 GiB, a target of 2^64 bytes. */
	    {{.page = 1u << 16, .pages_per_block = 1u << 16}, nullptr},
	    {{.page = 1u << 16, .pages_per_block = 1u << 15, .blocks = 1u << 31, .luns = 255},
	     nullptr},
	};
	for (const auto &r : rows) {
		fake_chip g{};
		g.signature[0] = "ONFI";
		g.param = three_copies(onfi_page(r.fields));
		printk_capture cap;
		ASSERT_EQ(scan_alone(g), 0) << cap.text();
		EXPECT_NE(cap.text().find("nand: Samsung NAND 128MiB 3,3V 8-bit"),
			  std::string::npos);
		if (r.message)
			EXPECT_NE(cap.text().find(r.message), std::string::npos);
		EXPECT_EQ(g.chip.onfi_info, nullptr);
		EXPECT_EQ(g.chip.base.mtd.writesize, 2048u);
		raw_nand_cleanup(&g.chip);
	}
}

/* One JEDEC parameter page (4 bits per codeword of 2^codeword bytes) with its CRC. */
std::vector<u8> jedec_page(u8 codeword)
{
	std::vector<u8> p(512, 0);
	memcpy(p.data(), "JESD", 4);
	put16(p, 4, 1 << 1);
	memcpy(p.data() + 44, "JEDECCHIP           ", 20);
	put32(p, 80, 2048);
	put16(p, 84, 64);
	put32(p, 92, 64);
	put32(p, 96, 1024);
	p[100] = 1;
	p[102] = 1;
	p[211] = 4;
	// The codeword size is an exponent: 9 means 512 bytes. Together with the 4 in the byte before,
	// this asks for 4 bits per 512 bytes.
	p[212] = codeword;
	put16(p, 510, nand_param_crc16(p.data(), 510));
	return p;
}

// The fake controller corrects 1 bit per 512 bytes and the page asks for 4. That is only a
// warning: the scan goes on and succeeds with the weaker setting.
TEST_F(RawNand, JedecPageAndTooWeakEcc)
{
	f.signature[1] = "JEDEC";
	f.param = three_copies(jedec_page(9));
	printk_capture cap;
	ASSERT_EQ(scan(), 0);
	std::string t = cap.text();
	EXPECT_NE(t.find("nand: Samsung JEDECCHIP"), std::string::npos) << t;
	EXPECT_NE(t.find("nand: WARNING: : the ECC used on your system (1b/512B) is too weak "
			 "compared to the one required by the NAND chip (4b/512B)"),
		  std::string::npos)
	    << t;
}

/* A codeword size below 512 bytes or past counting leaves no requirement. */
TEST_F(RawNand, JedecCodewordSizesOutOfRange)
{
	// 2^8 = 256 is below the smallest accepted codeword, and shifts by 32 or 255 do not fit a
	// 32-bit size. The page is still used for the rest of its content, and only the ECC
	// requirement stays at zero.
	for (u8 codeword : {8, 32, 255}) {
		fake_chip g{};
		g.signature[1] = "JEDEC";
		g.param = three_copies(jedec_page(codeword));
		printk_capture cap;
		ASSERT_EQ(scan_alone(g), 0) << cap.text();
		EXPECT_TRUE(cap.contains("Invalid codeword size")) << int(codeword);
		EXPECT_EQ(g.chip.base.chip_requirement.strength, 0u) << int(codeword);
		raw_nand_cleanup(&g.chip);
	}
}

// Both targets answer with the same ID, so they are joined into one device of 2 * 128 MiB. The
// scan is also given no ID table here and has to manage without one.
TEST_F(RawNand, TwoTargetsAnsweringAlike)
{
	f.targets = 2;
	printk_capture cap;
	ASSERT_EQ(raw_nand_scan(&f.chip, 2, nullptr), 0);
	EXPECT_NE(cap.text().find("nand: 2 chips detected"), std::string::npos);
	EXPECT_EQ(mtd->size, 256ull << 20);
	EXPECT_EQ(mtd->ecc_counters.bad_blocks, 1u);
}

// With no target answering, the ID reads as zeros and the scan ends in -ENODEV. The model name
// must be null afterwards, so that nothing is left over from the attempt.
TEST_F(RawNand, SecondIdReadMustMatch)
{
	f.targets = 0; /* the chip answers nothing at all */
	printk_capture cap;
	EXPECT_EQ(scan(), -ENODEV);
	EXPECT_NE(cap.text().find("nand: No NAND device found"), std::string::npos);
	EXPECT_EQ(f.chip.model_name, nullptr);
}

// Four ECC steps per page allow programs of 2048 / 4 = 512 bytes. The other three quarters must go
// out as 0xff, which programs nothing, and data_done counts only the caller's 512 bytes.
TEST_F(RawNand, QuarterPageWriteFillsTheRest)
{
	f.subpage_opts = 0; /* SLC, four steps: quarter-page programs allowed */
	ASSERT_EQ(scan(), 0);
	EXPECT_EQ(f.chip.subpage_size, 512u);
	std::vector<u8> quarter(512, 0x3c);
	mtd_oob_request req = {};
	req.data = quarter.data();
	req.data_len = 512;
	EXPECT_EQ(mtd->write_oob(mtd, 9 * 2048 + 512, &req), 0);
	EXPECT_EQ(req.data_done, 512u);
	for (u32 i = 0; i < 2048; i++)
		ASSERT_EQ(f.pages[9][i], i >= 512 && i < 1024 ? 0x3c : 0xff) << i;
}

/* ---- maker support ---- */

struct id_row {
	u8 id[8];
	u32 page, oob, pages_per_block, strength, step;
};

// maker_detect is called without a scan, so the test prepares what it reads: the ID, its length
// and the bits per cell. 0x94 gives ((0x94 >> 2) & 3) + 1 = 2 bits per cell, and 0x10 gives 1.
TEST(NandMakers, SamsungDecoding)
{
	const id_row rows[] = {
	    {{0xec, 0xdc, 0x10, 0x95, 0x54, 0xec, 0xdc, 0x10}, 2048, 64, 64, 1, 512},
	    {{0xec, 0xd7, 0x94, 0x7a, 0x54, 0x43, 0xec, 0xd7}, 8192, 640, 128, 24, 1024},
	    {{0xec, 0xd3, 0x84, 0x72, 0x04, 0x42, 0xec, 0xd3}, 8192, 436, 128, 1, 512},
	};
	for (const auto &r : rows) {
		raw_nand_chip chip{};
		memcpy(chip.id_bytes, r.id, 8);
		chip.id_length = raw_nand_id_length(r.id);
		chip.base.geometry.bits_per_cell = ((r.id[2] >> 2) & 3) + 1;
		ASSERT_EQ(nand_samsung_callbacks.maker_detect(&chip), 0);
		const nand_geometry &g = chip.base.geometry;
		EXPECT_EQ(g.page_size, r.page) << int(r.id[1]);
		EXPECT_EQ(g.oob_size, r.oob) << int(r.id[1]);
		EXPECT_EQ(g.pages_per_block, r.pages_per_block) << int(r.id[1]);
		EXPECT_EQ(chip.base.chip_requirement.strength, r.strength) << int(r.id[1]);
		EXPECT_EQ(chip.base.chip_requirement.step_size, r.step) << int(r.id[1]);
	}
	raw_nand_chip chip{};
	// In order: bits per cell, page size, OOB size, pages per block, blocks per LUN, bad blocks
	// per LUN, planes, LUNs and targets.
	chip.base.geometry = {1, 2048, 64, 64, 4096, 0, 1, 1, 1};
	ASSERT_EQ(nand_samsung_callbacks.maker_init(&chip), 0);
	EXPECT_EQ(chip.chip_options, chip_opt_cache_program | chip_opt_marker_first_page |
					 chip_opt_marker_second_page);
}

// Each nibble is the count of one ECC step. 0, 3 and 1 are corrections and 0x0f is a failure, so
// the result is the highest count, 3, while the counter gains the sum, 4. A failed step raises the
// failure counter and does not turn the result into an error.
TEST(NandMakers, OnDieStatus)
{
	raw_nand_chip chip{};
	const u8 nibbles[4] = {0x00, 0x03, 0x0f, 0x01};
	EXPECT_EQ(toshiba_ecc_status_decode(&chip, nibbles, 4), 3);
	EXPECT_EQ(chip.base.mtd.ecc_counters.corrected_bits, 4u);
	EXPECT_EQ(chip.base.mtd.ecc_counters.ecc_failures, 1u);

	// The single status byte names a range, and the decoder reports a fixed figure for it. 0x01
	// alone is a failure, but 0x09 counts neither as a failure nor as a correction.
	struct {
		u8 status;
		int want;
		u32 corrected, failed;
	} rows[] = {{0x18, 8, 8, 0}, {0x10, 3, 3, 0}, {0x08, 6, 6, 0},
		    {0x01, 0, 0, 1}, {0x09, 0, 0, 0}, {0x40, 0, 0, 0}};
	for (const auto &r : rows) {
		raw_nand_chip m{};
		EXPECT_EQ(micron_8bit_status_decode(&m, r.status), r.want) << int(r.status);
		EXPECT_EQ(m.base.mtd.ecc_counters.corrected_bits, r.corrected);
		EXPECT_EQ(m.base.mtd.ecc_counters.ecc_failures, r.failed);
	}
}

// Odd page p is group 0 of pair (p + 1) / 2 and even page p is group 1 of pair (p - 2) / 2, so 5
// gives pair 3 and 62 gives pair 30. The ends are special: page 0 is group 0 of pair 0, and page
// 63 closes pair 32.
TEST(NandMakers, DistanceThreePairing)
{
	mtd_device mtd{};
	mtd.writesize = 2048;
	mtd.erasesize = 64 * 2048;
	struct {
		int page, pair, group;
	} rows[] = {{0, 0, 0}, {1, 1, 0}, {2, 0, 1},   {3, 2, 0},
		    {4, 1, 1}, {5, 3, 0}, {62, 30, 1}, {63, 32, 0}};
	for (const auto &r : rows) {
		mtd_page_pair_position info{};
		ASSERT_EQ(nand_dist3_pairing.get_info(&mtd, r.page, &info), 0);
		EXPECT_EQ(info.pair_index, r.pair) << r.page;
		EXPECT_EQ(info.group_index, r.group) << r.page;
		/* Both directions agree, page 2 included. */
		EXPECT_EQ(nand_dist3_pairing.get_write_unit(&mtd, &info), r.page) << r.page;
	}
	mtd_page_pair_position past = {33, 0};
	EXPECT_EQ(nand_dist3_pairing.get_write_unit(&mtd, &past), -EINVAL);
	EXPECT_EQ(nand_dist3_pairing.get_info(&mtd, 64, &past), -EINVAL);
}

/* Eight copies of the counts, then per value eight plain and eight inverted copies. */
std::vector<u8> hynix_otp(u8 modes, u8 regs, unsigned count_copies = 8)
{
	// 784 bytes are 16 for the counts plus room for 48 values at 16 copies each, which is also the
	// size of the values array in the test below.
	std::vector<u8> b(784, 0);
	for (unsigned k = 0; k < 8; k++) {
		// Copies beyond count_copies all get different values, so with four good ones the right
		// count has exactly half of the eight votes and no majority.
		b[k] = k < count_copies ? modes : u8(modes + 1 + k);
		b[8 + k] = regs;
	}
	u32 total = u32(modes) * regs;
	// The plain and inverted sets alternate, each total bytes long, so copy k of value v is at 16
	// + v + 2 * k * total. Counts whose sets would not fit leave the rest zero and are not written
	// past the buffer.
	for (u32 v = 0; v < total && 16 + 16 * total <= 784; v++)
		for (u32 k = 0; k < 8; k++) {
			b[16 + v + 2 * k * total] = u8(0x10 + v);
			b[16 + v + 2 * k * total + total] = u8(~(0x10 + v));
		}
	return b;
}

// Value 5 has four of its eight plain copies spoiled with different bytes, so no majority is left
// and the inverted ones must supply 0x15. In the refused rows, 9 registers are one too many, 7 * 7
// = 49 values exceed the 48 that fit, and 255 * 8 lies far beyond.
TEST(NandMakers, HynixRetryTable)
{
	u8 modes, regs, values[48];
	auto good = hynix_otp(3, 4);
	/* Plain copies that disagree fall back to the inverted ones. */
	for (u32 k = 0; k < 4; k++)
		good[16 + 5 + 2 * k * 12] = u8(0xa0 + k);
	ASSERT_EQ(hynix_parse_retry_otp(good.data(), 784, &modes, &regs, values, 48), 0);
	EXPECT_EQ(modes, 3);
	EXPECT_EQ(regs, 4);
	for (u32 v = 0; v < 12; v++)
		EXPECT_EQ(values[v], 0x10 + v) << v;

	struct {
		std::vector<u8> otp;
		const char *what;
	} bad[] = {
	    {hynix_otp(3, 4, 4), "mode count in only four copies"},
	    {hynix_otp(2, 9), "more registers than addresses"},
	    {hynix_otp(7, 7), "more values than the data holds"},
	    {hynix_otp(255, 8), "counts far past the buffer"},
	};
	for (const auto &r : bad)
		EXPECT_EQ(hynix_parse_retry_otp(r.otp.data(), 784, &modes, &regs, values, 48), -EIO)
		    << r.what;
}

} // namespace

namespace
{

// The first read in mode 0 fails, mode 1 fails and mode 2 succeeds. The failures counted on the
// way are taken back, and the chip has to return to mode 0 so that the next read starts normally.
TEST_F(RawNand, ReadRetryModes)
{
	ASSERT_EQ(scan(), 0);
	f.chip.retry_mode_count = 4;
	f.chip.set_retry_mode = fake_retry;
	f.fail_at = {7};
	f.good_mode = 2;
	std::vector<u8> page(2048);
	mtd_oob_request req = {};
	req.data = page.data();
	req.data_len = 2048;
	/* Mode 2 reads the page: counters as if it had read at once, the chip back at mode 0. */
	EXPECT_EQ(mtd->read_oob(mtd, 7 * 2048, &req), 0);
	EXPECT_EQ(f.modes_set, (std::vector<int>{1, 2, 0}));
	EXPECT_EQ(mtd->ecc_counters.ecc_failures, 0u);

	/* No mode helps: -EBADMSG with the last attempt's data and the length set. */
	f.good_mode = 99;
	f.modes_set.clear();
	req.data_done = 0;
	// A count of 4 includes mode 0, so retries stop at 3. The caller still gets the data of the
	// last attempt, marked by the 3 in its first byte, and the failure is counted once and not
	// once per attempt.
	EXPECT_EQ(mtd->read_oob(mtd, 7 * 2048, &req), -EBADMSG);
	EXPECT_EQ(req.data_done, 2048u);
	EXPECT_EQ(page[0], 3);
	EXPECT_EQ(f.modes_set, (std::vector<int>{1, 2, 3, 0}));
	EXPECT_EQ(f.mode, 0);
	EXPECT_EQ(mtd->ecc_counters.ecc_failures, 1u);

	/* Without a hook the first retry fails the read. */
	f.chip.set_retry_mode = nullptr;
	EXPECT_EQ(mtd->read_oob(mtd, 7 * 2048, &req), -EOPNOTSUPP);
}

// A resume without a suspend is only logged and must leave the chip usable, as the following bad
// block query shows. Without maker hooks for protection, lock and unlock report -ENOTSUPP.
TEST_F(RawNand, SuspendResumeAndLocks)
{
	ASSERT_EQ(scan(), 0);
	printk_capture cap;
	mtd->resume(mtd);
	EXPECT_NE(cap.text().find("nand: nand_resume called for a chip which is not in suspended "
				  "state"),
		  std::string::npos);
	EXPECT_EQ(mtd->block_is_bad(mtd, 0), 0); /* still usable */
	EXPECT_EQ(mtd->suspend(mtd), 0);
	EXPECT_TRUE(f.chip.is_suspended);
	mtd->resume(mtd);
	EXPECT_FALSE(f.chip.is_suspended);
	EXPECT_EQ(mtd->lock(mtd, 0, 1u << 17), -ENOTSUPP);
	EXPECT_EQ(mtd->unlock(mtd, 0, 1u << 17), -ENOTSUPP);
}

} // namespace

namespace
{

/* A fresh chip record over the same flash: what the next start sees. */
void restart(fake_chip &f, u32 table_options)
{
	if (f.chip.page_buffer)
		raw_nand_cleanup(&f.chip);
	// Everything the driver held in memory is gone, the function pointers and of_node in the flash
	// device included, so a scan must follow before mtd is used. Pages, features, ID and parameter
	// data stay in the fake, as they would on a real chip. The mtd pointer itself stays valid
	// because the record is overwritten in place.
	f.chip = raw_nand_chip{};
	f.chip.host_controller = &f.ctl;
	f.chip.private_data = &f;
	f.chip.table_options = table_options;
}

bool has(const printk_capture &cap, const char *text)
{
	return cap.text().find(text) != std::string::npos;
}

// The first pages of the last two blocks, where the on-flash tables go: 1023 << 17 is 0x7fe0000
// and 1022 << 17 is 0x7fc0000, the addresses in the log messages.
constexpr u32 MAIN_PAGE = 1023 * 64, MIRROR_PAGE = 1022 * 64;

// No table is kept on flash here, so the only thing that survives the restart is the marker in the
// block's OOB. The second scan must find it beside block 3 and count two.
TEST_F(RawNand, MarkedBadAtRunTimeIsFactoryBadNextStart)
{
	ASSERT_EQ(scan(), 0);
	ASSERT_EQ(mtd->block_mark_bad(mtd, 6ull << 17), 0);
	EXPECT_EQ(mtd->block_is_bad(mtd, 6ull << 17), 1);
	restart(f, 0);
	printk_capture cap;
	ASSERT_EQ(scan(), 0);
	EXPECT_TRUE(has(cap, "Bad eraseblock 6 at 0x0000000c0000"));
	EXPECT_EQ(mtd->ecc_counters.bad_blocks, 2u);
}

// The first start finds no table, scans the markers and writes two copies. The second start must
// read them and neither scan nor write again. Each copy has its name at OOB bytes 8-11 and its
// version at byte 12, and the two names are the reverse of each other.
TEST_F(RawNand, OnFlashTablesCreatedThenFound)
{
	restart(f, bbt_opt_on_flash);
	{
		printk_capture cap;
		ASSERT_EQ(scan(), 0);
		EXPECT_TRUE(has(cap, "Bad block table not found for chip 0"));
		EXPECT_TRUE(has(cap, "Scanning device for bad blocks"));
		EXPECT_TRUE(has(cap, "Bad block table written to 0x000007fe0000, version 0x01"));
		EXPECT_TRUE(has(cap, "Bad block table written to 0x000007fc0000, version 0x01"));
	}
	EXPECT_EQ(0, memcmp(f.pages[MAIN_PAGE].data() + 2048 + 8, "Bbt0\x01", 5));
	EXPECT_EQ(0, memcmp(f.pages[MIRROR_PAGE].data() + 2048 + 8, "1tbB\x01", 5));
	EXPECT_EQ(f.pages[MAIN_PAGE][0], 0x3f); /* block 3 factory bad: its two bits clear */
	/* The four blocks at the end are the tables' own. */
	for (u32 b = 1020; b < 1024; b++) {
		EXPECT_EQ(mtd->block_is_reserved(mtd, u64(b) << 17), 1) << b;
		EXPECT_EQ(mtd->block_is_bad(mtd, u64(b) << 17), 1) << b;
	}
	mtd_erase_request er = {1023ull << 17, 1u << 17, MTD_NO_FAIL_ADDR};
	EXPECT_EQ(mtd->erase(mtd, &er), -EIO);

	restart(f, bbt_opt_on_flash);
	printk_capture cap;
	ASSERT_EQ(scan(), 0);
	EXPECT_TRUE(has(cap, "Bad block table found at page 65472, version 0x01"));
	EXPECT_TRUE(has(cap, "nand_read_bbt: bad block at 0x000000060000"));
	EXPECT_FALSE(has(cap, "Scanning device"));
	EXPECT_FALSE(has(cap, "written"));
	EXPECT_EQ(mtd->block_is_bad(mtd, 3ull << 17), 1);
	// The four table blocks answer as bad to keep other users out, but they are not part of this
	// count, which remains at the one factory-bad block.
	EXPECT_EQ(mtd->ecc_counters.bad_blocks, 1u);
}

// The versions are set straight in the flash. Version 5 beats 3, so the main copy is written anew
// from the mirror with version 5, and the mirror, already current, is left alone.
TEST_F(RawNand, OnFlashNewerMirrorAndDamagedMain)
{
	restart(f, bbt_opt_on_flash);
	ASSERT_EQ(scan(), 0);
	f.pages[MAIN_PAGE][2048 + 12] = 3;
	f.pages[MIRROR_PAGE][2048 + 12] = 5;
	restart(f, bbt_opt_on_flash);
	{
		printk_capture cap;
		ASSERT_EQ(scan(), 0);
		EXPECT_TRUE(has(cap, "Bad block table written to 0x000007fe0000, version 0x05"))
		    << cap.text();
		EXPECT_FALSE(has(cap, "written to 0x000007fc0000"));
	}
	EXPECT_EQ(f.pages[MAIN_PAGE][2048 + 12], 5);

	/* A main table that reads uncorrectable is dropped and rebuilt from the mirror. */
	f.fail_at = {MAIN_PAGE};
	restart(f, bbt_opt_on_flash);
	printk_capture cap;
	ASSERT_EQ(scan(), 0);
	EXPECT_TRUE(has(cap, "nand_bbt: ECC error in BBT at 0x000007fe0000"));
	EXPECT_TRUE(has(cap, "Bad block table written to 0x000007fe0000, version 0x05"));
	EXPECT_EQ(mtd->block_is_bad(mtd, 3ull << 17), 1);
}

// Marking a block rewrites both copies and raises the version from 1 to 2. The next start learns
// of block 6 from the table, which the message of the table reader shows.
TEST_F(RawNand, OnFlashUpdateOnMarkBad)
{
	restart(f, bbt_opt_on_flash);
	ASSERT_EQ(scan(), 0);
	{
		printk_capture cap;
		ASSERT_EQ(mtd->block_mark_bad(mtd, 6ull << 17), 0);
		EXPECT_TRUE(has(cap, "Bad block table written to 0x000007fe0000, version 0x02"));
		EXPECT_TRUE(has(cap, "Bad block table written to 0x000007fc0000, version 0x02"));
	}
	restart(f, bbt_opt_on_flash);
	printk_capture cap;
	ASSERT_EQ(scan(), 0);
	EXPECT_TRUE(has(cap, "nand_read_bbt: bad block at 0x0000000c0000"));
	EXPECT_EQ(mtd->block_is_bad(mtd, 6ull << 17), 1);
	EXPECT_EQ(mtd->ecc_counters.bad_blocks, 2u);
}

// The read hook is a plain function pointer and has no place for state, so the original is kept
// here. It must be stored before short_read_oob is installed.
int (*real_read_oob)(mtd_device *, u64, mtd_oob_request *);

/* Hands back less than asked for, and no error. */
int short_read_oob(mtd_device *mtd, u64 from, mtd_oob_request *req)
{
	int ret = real_read_oob(mtd, from, req);
	// Only the reported count is halved, the data itself is complete. The caller can notice the
	// shortfall from data_done alone.
	req->data_done /= 2;
	return ret;
}

// With this option the table write first reads the block's present content in order to put it
// back. A short read must end the write with -EIO, since the missing part could not be restored.
// The -5 in the log is that error.
TEST_F(RawNand, KeptBlockContentShortReadFailsTheTableWrite)
{
	restart(f, bbt_opt_on_flash);
	ASSERT_EQ(scan(), 0);
	f.chip.table_main->options |= bbt_opt_keep_block_content;
	real_read_oob = mtd->read_oob;
	mtd->read_oob = short_read_oob;
	printk_capture cap;
	EXPECT_EQ(mtd->block_mark_bad(mtd, 6ull << 17), -EIO);
	EXPECT_TRUE(has(cap, "nand_bbt: error while writing bad block table -5"));
	EXPECT_FALSE(has(cap, "written to 0x000007fe0000"));
	// The true hook goes back before the fixture cleans the chip up.
	mtd->read_oob = real_read_oob;
}

} // namespace

namespace
{

int soft_attach(raw_nand_chip *chip)
{
	// No page hooks are set, in contrast to fake_attach. The scan has to supply the software ones,
	// so page data travels through fake_exec as real commands.
	chip->ecc.engine_type = ecc_engine_soft;
	chip->ecc.algo = ecc_algo_hamming;
	return 0;
}

const raw_nand_controller_callbacks soft_callbacks = {soft_attach, nullptr, fake_exec, nullptr};

// Eight steps of 256 bytes take 8 * 3 = 24 code bytes at OOB 40-63, which leaves bytes 2-39, or
// 38, for other use. The code of step s is found at 40 + 3 * s.
TEST_F(RawNand, SoftwareHammingOverTheBus)
{
	f.ctl.callbacks = &soft_callbacks;
	ASSERT_EQ(scan(), 0);
	EXPECT_EQ(mtd->ecc_strength, 1u);
	EXPECT_EQ(mtd->ecc_step_size, 256u);
	EXPECT_EQ(mtd->oobavail, 38u); /* large-page Hamming layout: codes at 40-63 */
	EXPECT_EQ(f.chip.subpage_size, 512u);
	EXPECT_TRUE(f.chip.chip_options & chip_opt_subpage_read);
	EXPECT_EQ(mtd->ecc_counters.bad_blocks, 1u);

	auto data = pattern(2048, 4);
	mtd_oob_request req = {};
	req.data = data.data();
	req.data_len = 2048;
	ASSERT_EQ(mtd->write_oob(mtd, 10 * 2048, &req), 0);
	for (u32 s = 0; s < 8; s++) {
		u8 code[3];
		hamming_ecc_calculate(data.data() + 256 * s, 256, code, false);
		EXPECT_EQ(0, memcmp(code, f.pages[10].data() + 2048 + 40 + 3 * s, 3)) << s;
	}
	// Byte 300 lies in step 1, bytes 256-511. A read of 600-615 needs step 2 alone and must report
	// nothing corrected.
	f.pages[10][300] ^= 0x04;

	/* A part of another step reads without touching the damaged one. */
	std::vector<u8> out(2048);
	req = {};
	req.data = out.data();
	req.data_len = 16;
	EXPECT_EQ(mtd->read_oob(mtd, 10 * 2048 + 600, &req), 0);
	EXPECT_EQ(0, memcmp(out.data(), data.data() + 600, 16));
	EXPECT_EQ(mtd->ecc_counters.corrected_bits, 0u);
	/* The damaged step's part, then the whole page, come back corrected. */
	req.data_len = 20;
	EXPECT_EQ(mtd->read_oob(mtd, 10 * 2048 + 290, &req), 1);
	EXPECT_EQ(0, memcmp(out.data(), data.data() + 290, 20));
	req.data_len = 2048;
	EXPECT_EQ(mtd->read_oob(mtd, 10 * 2048, &req), 1);
	EXPECT_EQ(out, data);
	// Correction happens in the buffer and the flash keeps its wrong bit, so the partial and the
	// full read each count it once.
	EXPECT_EQ(mtd->ecc_counters.corrected_bits, 2u);

	/* An erased page checks clean. */
	EXPECT_EQ(mtd->read_oob(mtd, 11 * 2048, &req), 0);
	EXPECT_EQ(out, std::vector<u8>(2048, 0xff));
}

// Steps other than 256 and 512 fall back to 256: 2048 / 256 * 3 = 24 code bytes, against 12 at
// 512. The device has no layout beforehand, so 64 bytes of OOB select the Hamming one. An OOB of
// 224 bytes has no matching layout and is refused before anything is allocated, so it needs no
// cleanup.
TEST(NandHamming, ContextTakesItsStepSize)
{
	struct {
		u32 user_step, want_step, want_total;
	} rows[] = {{1024, 256, 24}, {512, 512, 12}, {0, 256, 24}};
	for (const auto &r : rows) {
		nand_base_device dev{};
		dev.geometry = {1, 2048, 64, 64, 1024, 0, 1, 1, 1};
		dev.mtd.writesize = 2048;
		dev.mtd.oobsize = 64;
		dev.user_settings.step_size = r.user_step;
		ASSERT_EQ(hamming_ecc_init(&dev), 0);
		EXPECT_EQ(dev.ecc.settings.step_size, r.want_step);
		EXPECT_EQ(dev.ecc.total, r.want_total);
		EXPECT_EQ(dev.mtd.oob_layout_callbacks, &nand_large_hamming_layout);
		hamming_ecc_cleanup(&dev);
	}
	nand_base_device odd{};
	odd.geometry = {1, 4096, 224, 64, 1024, 0, 1, 1, 1};
	odd.mtd.oobsize = 224;
	EXPECT_EQ(hamming_ecc_init(&odd), -ENOTSUPP);
}

} // namespace

namespace
{

// Target -1 only asks whether a timing would be accepted, and a real target sets it. Both kinds
// are recorded in order, and anything faster than fastest_mode is refused.
int fake_setup_interface(raw_nand_chip *chip, int target, const raw_nand_interface_config *c)
{
	fake_chip *f = fake_of(chip);
	f->setups.push_back({target, c->timing_mode});
	return c->timing_mode <= f->fastest_mode ? 0 : -EOPNOTSUPP;
}

const raw_nand_controller_callbacks timed_callbacks = {fake_attach, nullptr, fake_exec,
						       fake_setup_interface};

// The scan first sets mode 0 on target 0, then asks from mode 4 downwards until one is accepted,
// and only then sets it. The parameter page offers modes 0-4 through its 0x1f.
TEST_F(RawNand, TimingChoiceFallsToWhatTheControllerTakes)
{
	f.ctl.callbacks = &timed_callbacks;
	f.signature[0] = "ONFI";
	f.param = three_copies(onfi_page({})); /* modes 0-4, timing feature settable */
	ASSERT_EQ(scan(), 0);
	/* Four refused checks, mode 0 taken, then set on target 0. */
	std::vector<std::pair<int, u32>> want = {{0, 0},  {-1, 4}, {-1, 3}, {-1, 2},
						 {-1, 1}, {-1, 0}, {0, 0}};
	EXPECT_EQ(f.setups, want);
	ASSERT_NE(f.chip.chosen_timing, nullptr);
	EXPECT_EQ(f.chip.active_timing, f.chip.chosen_timing);
	EXPECT_EQ(f.features[1][0], 0);

	restart(f, 0);
	f.setups.clear();
	f.fastest_mode = 3;
	ASSERT_EQ(scan(), 0);
	// With modes up to 3 accepted, the choice stops there, and the chip must be told too: feature
	// address 1 holds the mode.
	EXPECT_EQ(f.chip.chosen_timing->timing_mode, 3u);
	EXPECT_EQ(f.features[1][0], 3);
	/* The parameter page's own figures replace the table's. */
	EXPECT_EQ(f.chip.chosen_timing->sdr.tCCS_min, 0u);
	EXPECT_EQ(f.chip.chosen_timing->sdr.tRC_min, 30000u);
}

// Times are in picoseconds, so mode 5 has a read cycle of 20 ns. The rows change two figures of a
// mode and ask for the fastest mode that still respects them: a cycle of 36 ns is slower than mode
// 2 runs, which leaves mode 1, and a tWHR of 130 ns leaves only mode 0.
TEST(NandTimings, TablesAndBestMode)
{
	raw_nand_chip chip{};
	raw_nand_interface_config c{};
	EXPECT_EQ(raw_nand_fill_interface(&chip, &c, nand_interface_sdr, 6), -EINVAL);
	ASSERT_EQ(raw_nand_fill_interface(&chip, &c, nand_interface_sdr, 5), 0);
	EXPECT_EQ(c.sdr.tRC_min, 20000u);
	EXPECT_EQ(c.sdr.tREA_max, 16000u);
	EXPECT_EQ(c.sdr.tRST_max, 500000000ull);
	EXPECT_EQ(raw_nand_sdr_mode0.sdr.tADL_min, 400000u);
	EXPECT_EQ(raw_nand_sdr_mode0.sdr.tR_max, 200000000ull);
	EXPECT_EQ(raw_nand_sdr_mode0.sdr.tRST_max, 250000000000ull);
	EXPECT_EQ(raw_nand_sdr_mode0.sdr.tPROG_max, 65535000000ull);
	struct {
		u32 mode;
		u32 tWHR, tRC;
		u32 want;
	} rows[] = {{5, 80000, 20000, 5},
		    {4, 80000, 25000, 4},
		    {4, 60000, 25000, 4},
		    {4, 130000, 25000, 0},
		    {2, 80000, 36000, 1}};
	for (const auto &r : rows) {
		ASSERT_EQ(raw_nand_fill_interface(&chip, &c, nand_interface_sdr, r.mode), 0);
		c.sdr.tWHR_min = r.tWHR;
		c.sdr.tRC_min = r.tRC;
		EXPECT_EQ(raw_nand_best_sdr_mode(&c.sdr), r.want) << r.mode << " " << r.tWHR;
	}
}

} // namespace

// This has to be in the global namespace beside mtd_oob_section: the vector comparison is a
// template and finds the operator through the namespace of its argument, not through this file's
// unnamed one.
static bool operator==(const mtd_oob_section &a, const mtd_oob_section &b)
{
	return a.offset == b.offset && a.length == b.length;
}

namespace
{

struct layout_row {
	const mtd_oob_layout_callbacks *layout;
	u32 oobsize, total;
	std::vector<mtd_oob_section> ecc, free;
	int first_error;
};

// Sections are asked for by rising number until an error comes, and that error is handed back for
// the test to check. A layout that accepts every number would keep this loop from ending.
std::vector<mtd_oob_section> walk(int (*f)(mtd_device *, int, mtd_oob_section *), mtd_device *mtd,
				  int *error)
{
	std::vector<mtd_oob_section> out;
	for (int i = 0;; i++) {
		mtd_oob_section r{};
		int err = f(mtd, i, &r);
		if (err) {
			*error = err;
			return out;
		}
		out.push_back(r);
	}
}

// Each row lists the sections expected for one OOB size and ECC total. With 24 code bytes in 64
// the codes reach the end, so the second free section vanishes. An OOB of 32 has no place for the
// Hamming codes, and both callbacks give -EINVAL for the first section already.
TEST(NandLayouts, SectionsBySize)
{
	const layout_row rows[] = {
	    {&nand_small_page_layout, 16, 6, {{0, 4}, {6, 2}}, {{8, 8}}, -ERANGE},
	    {&nand_small_page_layout, 8, 3, {{0, 3}}, {{3, 2}, {6, 2}}, -ERANGE},
	    {&nand_large_page_layout, 64, 12, {{52, 12}}, {{2, 50}}, -ERANGE},
	    {&nand_large_hamming_layout, 64, 12, {{40, 12}}, {{2, 38}, {52, 12}}, -ERANGE},
	    {&nand_large_hamming_layout, 64, 24, {{40, 24}}, {{2, 38}}, -ERANGE},
	    {&nand_large_hamming_layout, 128, 24, {{80, 24}}, {{2, 78}, {104, 24}}, -ERANGE},
	    {&nand_large_hamming_layout, 32, 12, {}, {}, -EINVAL},
	};
	for (const auto &r : rows) {
		nand_base_device dev{};
		dev.mtd.oobsize = r.oobsize;
		dev.ecc.total = r.total;
		int e1 = 0, e2 = 0;
		EXPECT_EQ(walk(r.layout->ecc, &dev.mtd, &e1), r.ecc) << r.oobsize << "/" << r.total;
		EXPECT_EQ(walk(r.layout->free, &dev.mtd, &e2), r.free)
		    << r.oobsize << "/" << r.total;
		EXPECT_EQ(e1, r.first_error);
		EXPECT_EQ(e2, r.first_error);
	}
}

// 8 per 1024 satisfies 4 per 512, since both make 16 bits per 2048-byte page and 8 is at least 4.
// 4 per 1024 makes only 8 and fails. If either side has no step size, there is nothing to compare
// and the answer is true.
TEST(NandEcc, MeetsRequirement)
{
	struct {
		u32 strength, step, need_strength, need_step;
		bool want;
	} rows[] = {{1, 512, 1, 512, true},   {1, 512, 4, 512, false}, {8, 1024, 4, 512, true},
		    {4, 1024, 4, 512, false}, {2, 256, 2, 512, true},  {1, 512, 0, 0, true},
		    {0, 0, 8, 512, true}};
	for (const auto &r : rows) {
		nand_base_device dev{};
		dev.geometry.page_size = 2048;
		dev.ecc.settings.strength = r.strength;
		dev.ecc.settings.step_size = r.step;
		dev.chip_requirement.strength = r.need_strength;
		dev.chip_requirement.step_size = r.need_step;
		EXPECT_EQ(nand_ecc_meets_requirement(&dev), r.want) << r.strength << "/" << r.step;
	}
}

int bytes_per_step(u32 step, u32 strength)
{
	if (strength == 3)
		return -EINVAL; /* a size this engine cannot give */
	// Rounded up to whole bytes: strength 4 at 512 needs 52 bits, so 7 bytes, and strength 24 at
	// 1024 needs 336 bits, so 42.
	return int((strength * (step == 512 ? 13 : 14) + 7) / 8);
}

// Strength 3 is in the list although bytes_per_step refuses it: the chooser must skip such a pair
// and carry on with the ones after it.
const u32 strengths_512[] = {1, 3, 4, 8};
const u32 strengths_1024[] = {24};
const ecc_step_info steps[] = {{512, strengths_512, 4}, {1024, strengths_1024, 1}};
const ecc_capability_table caps = {steps, 2, bytes_per_step};

// For a 2048-byte page the usable pairs cost 8, 28 and 52 bytes at 512 and 84 at 1024. That
// explains the rows: 64 bytes of room exclude the 1024 step, 128 admit it, and a need of 4 per 512
// takes the 28-byte pair as the cheapest that is strong enough.
TEST(NandEcc, ChooseFromTheControllersTable)
{
	struct {
		u32 step, strength; // set by the driver or the tree
		u32 need_strength, need_step;
		bool maximize;
		int oobavail;
		int want;
		u32 want_step, want_strength, want_bytes;
		const char *message;
	} rows[] = {
	    {512, 4, 0, 0, false, 64, 0, 512, 4, 7, nullptr},
	    {512, 2, 0, 0, false, 64, -ENOTSUPP, 0, 0, 0,
	     "(512, 2) not supported on this controller"},
	    {1024, 24, 0, 0, false, 64, -ENOSPC, 0, 0, 0, "(1024, 24) does not fit in OOB"},
	    {0, 0, 4, 512, false, 64, 0, 512, 4, 7, nullptr},
	    {0, 0, 1, 512, false, 64, 0, 512, 1, 2, nullptr},
	    {0, 0, 0, 0, true, 64, 0, 512, 8, 13, nullptr},
	    {0, 0, 0, 0, true, 128, 0, 1024, 24, 42, nullptr},
	    {0, 0, 40, 1024, false, 64, 0, 512, 8, 13, nullptr}, /* nothing meets it: maximise */
	    {1024, 0, 0, 0, true, 64, -ENOTSUPP, 0, 0, 0, nullptr},
	    {0, 0, 0, 0, false, -1, -EINVAL, 0, 0, 0, nullptr},
	    {0, 0, 0, 0, false, 129, -EINVAL, 0, 0, 0, nullptr},
	};
	for (const auto &r : rows) {
		raw_nand_chip chip{};
		chip.base.mtd.writesize = 2048;
		chip.base.mtd.oobsize = 128;
		chip.ecc.step_size = r.step;
		chip.ecc.strength = r.strength;
		chip.base.chip_requirement.strength = r.need_strength;
		chip.base.chip_requirement.step_size = r.need_step;
		if (r.maximize)
			chip.base.user_settings.flags = NAND_ECC_MAXIMIZE;
		printk_capture cap;
		EXPECT_EQ(nand_ecc_choose_settings(&chip, &caps, r.oobavail), r.want)
		    << r.step << "/" << r.strength << " " << r.oobavail;
		if (r.message)
			EXPECT_NE(cap.text().find(r.message), std::string::npos);
		if (r.want)
			continue;
		EXPECT_EQ(chip.ecc.step_size, r.want_step);
		EXPECT_EQ(chip.ecc.strength, r.want_strength);
		EXPECT_EQ(chip.ecc.code_bytes, r.want_bytes);
	}
}

// The first call has an all-zero geometry and must be refused. Afterwards the offset of one LUN, 3
// blocks, 5 pages and 7 bytes comes apart into LUN 1, block 3 and page 5. The 7 bytes are dropped,
// and block 3 of two planes is on plane 1.
TEST(NandDevice, BaseInitPositionsAndBadBlockBudget)
{
	nand_base_device dev{};
	static const nand_base_ops ops = {
	    [](nand_base_device *, const nand_position *) { return 0; },
	    [](nand_base_device *, const nand_position *) { return 0; },
	    [](nand_base_device *, const nand_position *) { return false; }};
	EXPECT_EQ(nand_base_init(&dev, &ops, nullptr), -EINVAL);
	dev.geometry = {2, 4096, 224, 128, 2048, 40, 2, 2, 1};
	ASSERT_EQ(nand_base_init(&dev, &ops, nullptr), 0);
	EXPECT_EQ(dev.mtd.type, MTD_TYPE_MLC_NAND);
	EXPECT_EQ(dev.mtd.size, 2ull * 2048 * 128 * 4096);
	EXPECT_EQ(dev.mtd.erasesize, 128u * 4096);
	EXPECT_EQ(dev.block_addr_shift, 7u);
	EXPECT_EQ(dev.lun_addr_shift, 18u);
	nand_position pos;
	u64 lun_bytes = 2048ull * 128 * 4096;
	nand_offset_to_position(&dev, lun_bytes + 3 * 128 * 4096 + 5 * 4096 + 7, &pos);
	EXPECT_EQ(pos.lun, 1u);
	EXPECT_EQ(pos.block, 3u);
	EXPECT_EQ(pos.page, 5u);
	EXPECT_EQ(pos.plane, 1u);
	nand_position other = pos;
	other.plane = 0;
	// A different plane alone does not make positions unequal, because the comparison uses target,
	// LUN, block and page.
	EXPECT_EQ(nand_position_compare(&pos, &other), 0);
	other.page = 6;
	EXPECT_LT(nand_position_compare(&pos, &other), 0);
	EXPECT_EQ(nand_base_max_bad_blocks(&dev, 0, 4096), 40);
	// This range starts in the last page of LUN 0 and ends in the first of LUN 1, so the budget of
	// 40 applies twice.
	EXPECT_EQ(nand_base_max_bad_blocks(&dev, lun_bytes - 4096, 8192), 80);
	dev.geometry.max_bad_per_lun = 0;
	EXPECT_EQ(nand_base_max_bad_blocks(&dev, 0, 4096), -ENOTSUPP);
	nand_base_cleanup(&dev);
}

} // namespace

namespace
{

TEST_F(RawNand, ProtectedRangesRefuseAccess)
{
	ASSERT_EQ(scan(), 0);
	raw_nand_chip::protected_range range = {5ull << 17, 1u << 17};
	f.chip.protected_ranges = &range;
	f.chip.protected_count = 1;
	std::vector<u8> page(2048, 0);
	mtd_oob_request req = {};
	req.data = page.data();
	req.data_len = 2048;
	EXPECT_EQ(mtd->read_oob(mtd, (5ull << 17) + 4096, &req), -EIO);
	EXPECT_EQ(mtd->write_oob(mtd, (5ull << 17) + 4096, &req), -EIO);
	EXPECT_EQ(mtd->read_oob(mtd, (4ull << 17), &req), 0);
	// The erase covers blocks 4 and 5 and only the second is protected. Overlap with the range at
	// any point is enough to refuse the request.
	mtd_erase_request er = {4ull << 17, 2u << 17, MTD_NO_FAIL_ADDR};
	EXPECT_EQ(mtd->erase(mtd, &er), -EIO);
	EXPECT_EQ(mtd->block_is_bad(mtd, 6ull << 17), 0);
	// The range is a local of this test, so the chip must let go of it before the fixture's
	// cleanup runs.
	f.chip.protected_ranges = nullptr;
	f.chip.protected_count = 0;
}

} // namespace

namespace
{

// A sub-operation can begin inside its first instruction and end inside its last. Starting at
// address cycle 2 of 5 leaves 3 cycles, and the data stops at byte 40 of 64. In the second one the
// end is 0, which means up to the instruction's own end: 64 - 16 = 48.
TEST(NandOps, SubOperationExtents)
{
	u8 addr[5] = {};
	u8 data[64];
	raw_nand_instruction ins[3] = {};
	ins[0].kind = nand_instr_kind::address;
	ins[0].addr = {5, addr};
	ins[1].kind = nand_instr_kind::command;
	ins[2].kind = nand_instr_kind::data_in;
	ins[2].data_in.length = 64;
	ins[2].data_in.buf = data;
	raw_nand_subop run = {ins, 3, 2, 40};
	EXPECT_EQ(raw_nand_subop_addr_start(&run, 0), 2u);
	EXPECT_EQ(raw_nand_subop_addr_cycles(&run, 0), 3u);
	EXPECT_EQ(raw_nand_subop_data_start(&run, 2), 0u);
	EXPECT_EQ(raw_nand_subop_data_len(&run, 2), 40u);
	raw_nand_subop whole = {ins + 2, 1, 16, 0};
	EXPECT_EQ(raw_nand_subop_data_start(&whole, 0), 16u);
	EXPECT_EQ(raw_nand_subop_data_len(&whole, 0), 48u);
	printk_capture cap;
	// Asking for data of a command, or for an index beyond the count, yields 0 and a warning, so a
	// caller's loop simply transfers nothing.
	EXPECT_EQ(raw_nand_subop_data_len(&run, 1), 0u); /* a command has no data */
	EXPECT_EQ(raw_nand_subop_addr_cycles(&run, 3), 0u);
	EXPECT_NE(cap.text().find("nand: sub-operation"), std::string::npos);
}

} // namespace

namespace
{

// The ID rows are decoded without a scan, as for Samsung above. The rows of 8 and 4 bits per 512
// bytes differ only after byte 4, so the requirement comes from there, and the last chip has none.
// In the model list a name with an extra 'X' must get neither the timing hook nor the pairing.
TEST(NandMakers, ToshibaDecodingAndModels)
{
	const id_row rows[] = {
	    {{0x98, 0xdc, 0x90, 0x26, 0x76, 0x16, 0x08, 0x00}, 4096, 256, 64, 8, 512},
	    {{0x98, 0xdc, 0x90, 0x26, 0x76, 0x15, 0x01, 0x08}, 4096, 128, 64, 4, 512},
	    {{0x98, 0xf1, 0x80, 0x15, 0x72, 0x00, 0x00, 0x00}, 2048, 64, 64, 0, 0},
	};
	for (const auto &r : rows) {
		raw_nand_chip chip{};
		memcpy(chip.id_bytes, r.id, 8);
		chip.id_length = raw_nand_id_length(r.id);
		chip.base.geometry.bits_per_cell = ((r.id[2] >> 2) & 3) + 1;
		printk_capture cap;
		ASSERT_EQ(nand_toshiba_callbacks.maker_detect(&chip), 0);
		EXPECT_EQ(chip.base.geometry.page_size, r.page);
		EXPECT_EQ(chip.base.geometry.oob_size, r.oob) << int(r.id[5]);
		EXPECT_EQ(chip.base.chip_requirement.strength, r.strength) << int(r.id[5]);
		EXPECT_EQ(chip.base.chip_requirement.step_size, r.step);
	}
	struct {
		const char *model;
		bool timing_hook, pairing;
	} models[] = {{"TC58TEG5DCLTA00", true, true},
		      {"TC58NVG0S3E 1G 3.3V 8-bit", true, false},
		      {"TH58NVG3S0HBAI4 8G 3.3V 8-bit", true, false},
		      {"TC58TEG5DCLTA00X", false, false}};
	for (const auto &m : models) {
		raw_nand_chip chip{};
		chip.base.geometry.bits_per_cell = 1;
		char name[40];
		strcpy(name, m.model);
		// The name is a local buffer that the chip only points to for the length of this round.
		chip.model_name = name;
		ASSERT_EQ(nand_toshiba_callbacks.maker_init(&chip), 0);
		EXPECT_EQ(chip.pick_timings != nullptr, m.timing_hook) << m.model;
		EXPECT_EQ(chip.base.mtd.pairing_scheme == &nand_dist3_pairing, m.pairing)
		    << m.model;
		EXPECT_TRUE(chip.chip_options & chip_opt_marker_second_page);
	}
}

// The maker's hook for this model does the choosing. The controller would take mode 5, yet the
// result is mode 0, as nothing in the chip's data says that it can go faster.
TEST_F(RawNand, ModelTimingHookPicksTheMode)
{
	const u8 id[8] = {0x98, 0xd1, 0x90, 0x15, 0x76, 0x14, 0x01, 0x00};
	memcpy(f.id, id, 8);
	f.ctl.callbacks = &timed_callbacks;
	f.fastest_mode = 5;
	printk_capture cap;
	ASSERT_EQ(scan(), 0);
	EXPECT_TRUE(has(cap, "nand: Toshiba TC58NVG0S3E 1G 3.3V 8-bit"));
	ASSERT_NE(f.chip.pick_timings, nullptr);
	/* Without a parameter page the chooser starts from mode 0. */
	EXPECT_EQ(f.chip.chosen_timing->timing_mode, 0u);
	EXPECT_EQ(f.chip.active_timing, f.chip.chosen_timing);
}

} // namespace

namespace
{

int ondie_attach(raw_nand_chip *chip)
{
	// Only the engine type is set, which leaves the page hooks to the maker's code. Reads then go
	// through fake_exec.
	chip->ecc.engine_type = ecc_engine_on_die;
	return 0;
}

const raw_nand_controller_callbacks ondie_callbacks = {ondie_attach, nullptr, fake_exec, nullptr};

// Page hooks of this engine return the highest count of a step and add up the sum: the report 0,
// 3, failed, 1 gives 3, with 4 corrected and one failure. Raw reads are refused.
TEST_F(RawNand, ToshibaOnDieEngine)
{
	const u8 id[8] = {0x98, 0xf1, 0x80, 0x15, 0xf2, 0x16, 0x98, 0xf1};
	memcpy(f.id, id, 8);
	f.ctl.callbacks = &ondie_callbacks;
	ASSERT_EQ(scan(), 0);
	EXPECT_EQ(mtd->ecc_strength, 8u);
	EXPECT_EQ(mtd->bitflip_threshold, 6u);
	EXPECT_EQ(mtd->oob_layout_callbacks, &nand_large_page_layout);
	std::vector<u8> page(2048);
	EXPECT_EQ(f.chip.ecc.page_read_raw(&f.chip, page.data(), false, 12), -ENOTSUPP);

	f.ecc_status = {0x00, 0x03, 0x0f, 0x01};
	EXPECT_EQ(f.chip.ecc.page_read(&f.chip, page.data(), false, 12), 3);
	EXPECT_EQ(mtd->ecc_counters.corrected_bits, 4u);
	EXPECT_EQ(mtd->ecc_counters.ecc_failures, 1u);

	f.ecc_status = {0x00, 0x00, 0x02, 0x00};
	mtd_oob_request req = {};
	req.data = page.data();
	req.data_len = 2048;
	EXPECT_EQ(mtd->read_oob(mtd, 12 * 2048, &req), 2);
	/* Without the per-step report the status byte's rewrite bit counts as the threshold. */
	f.ecc_status.clear();
	f.status_bits = 0x08;
	EXPECT_EQ(f.chip.ecc.page_read(&f.chip, page.data(), false, 12), 6);
	EXPECT_EQ(mtd->ecc_counters.corrected_bits, 4u + 2 + 6);
}

} // namespace

namespace
{

// The software engine is used because its page reads arrive in fake_exec, where they are logged.
// Pages 62-65 lie across the end of block 0, and a run must not cross it, so two runs of two pages
// are expected.
TEST_F(RawNand, ContinuousReadsPauseAtBlockEnds)
{
	f.ctl.callbacks = &soft_callbacks;
	f.signature[0] = "ONFI";
	auto onfi = onfi_page({});
	put16(onfi, 8, (1 << 2) | (1 << 1)); /* read cache */
	put16(onfi, 254, nand_param_crc16(onfi.data(), 254));
	f.param = three_copies(onfi);
	ASSERT_EQ(scan(), 0);
	ASSERT_TRUE(f.chip.host_controller->supported_ops & ctl_op_continuous_read);
	for (u32 p = 62; p < 66; p++)
		f.pages[p].assign(F_BYTES, 0xff), f.pages[p][5] = u8(p);
	/* Their codes as a program would have left them. */
	for (u32 p = 62; p < 66; p++) {
		std::vector<u8> data(f.pages[p].begin(), f.pages[p].begin() + 2048);
		// The page is erased again before the write, because programming can only clear bits and
		// the codes have to come from the driver itself.
		f.pages[p].assign(F_BYTES, 0xff);
		mtd_oob_request w = {};
		w.data = data.data();
		w.data_len = 2048;
		ASSERT_EQ(mtd->write_oob(mtd, u64(p) * 2048, &w), 0);
	}
	f.reads.clear();
	std::vector<u8> out(4 * 2048);
	mtd_oob_request req = {};
	req.data = out.data();
	req.data_len = u32(out.size());
	EXPECT_EQ(mtd->read_oob(mtd, 62 * 2048, &req), 0);
	/* Pages 62-63 then 64-65: each run ends at its block's last page. */
	EXPECT_EQ(f.reads, "sese");
	for (u32 i = 0; i < 4; i++)
		EXPECT_EQ(out[i * 2048 + 5], 62 + i) << i;
	EXPECT_FALSE(f.chip.sequential_read.ongoing);

	/* A single page reads plainly. */
	f.reads.clear();
	req.data_len = 2048;
	EXPECT_EQ(mtd->read_oob(mtd, 70 * 2048, &req), 0);
	EXPECT_EQ(f.reads, "p");
}

} // namespace

namespace
{

// The chip starts with its protection bits set to 0x38. Unlocking writes 0 and locking writes 0x38
// back, whatever range was given. The one-time area offers 30 pages of 2112 bytes, OOB included,
// which makes 63360.
TEST_F(RawNand, MacronixProtectionAndOneTimeArea)
{
	const u8 id[8] = {0xc2, 0xf1, 0x80, 0x95, 0x02, 0xc2, 0xf1, 0x80};
	memcpy(f.id, id, 8);
	f.signature[0] = "ONFI";
	auto onfi = onfi_page({});
	memcpy(onfi.data() + 44, "MX30LF1G18AC        ", 20);
	put16(onfi, 254, nand_param_crc16(onfi.data(), 254));
	f.param = three_copies(onfi);
	f.features[0xa0][0] = 0x38;
	printk_capture cap;
	ASSERT_EQ(scan(), 0);
	EXPECT_TRUE(has(cap, "nand: Macronix MX30LF1G18AC"));
	EXPECT_FALSE(has(cap, "Block protection check failed"));

	EXPECT_EQ(mtd->unlock(mtd, 0, 1u << 17), 0);
	EXPECT_EQ(f.features[0xa0][0], 0);
	EXPECT_EQ(mtd->lock(mtd, 5u << 17, 1u << 17), 0);
	EXPECT_EQ(f.features[0xa0][0], 0x38);

	mtd_otp_region_info info;
	u64 n = 0;
	ASSERT_EQ(mtd->get_user_otp_info(mtd, sizeof(info), &n, &info), 0);
	EXPECT_EQ(info.length, 63360u);
	EXPECT_EQ(mtd->get_user_otp_info(mtd, 8, &n, &info), -EINVAL);
	EXPECT_EQ(mtd->lock_user_otp(mtd, 0, 2112), -EOPNOTSUPP);
	const u8 secret[6] = {1, 2, 3, 4, 5, 6};
	// The write begins two bytes before the end of an area page, so it has to be split in two.
	// Area page 1 lies at chip page 3, as the first two chip pages are not part of the area.
	ASSERT_EQ(mtd->write_user_otp(mtd, 2112 + 2110, 6, &n, secret), 0);
	EXPECT_EQ(n, 6u);
	/* The last two bytes of area page 1 (chip page 3), then four of area page 2. */
	EXPECT_EQ(f.pages[3][2110], 1);
	EXPECT_EQ(f.pages[4][0], 3);
	u8 back[6] = {};
	ASSERT_EQ(mtd->read_user_otp(mtd, 2112 + 2110, 6, &n, back), 0);
	EXPECT_EQ(0, memcmp(back, secret, 6));
	EXPECT_EQ(f.features[0x90][0], 0); /* out of the one-time mode again */
}

/* The randomizer: asked for by the tree, turned on, made permanent by a program of page 0. */
TEST_F(RawNand, MacronixRandomizer)
{
	const u8 id[8] = {0xc2, 0xf1, 0x80, 0x95, 0x02, 0xc2, 0xf1, 0x80};
	auto onfi = onfi_page({});
	onfi[167] = 0x02; /* vendor byte 1: randomizer */
	put16(onfi, 254, nand_param_crc16(onfi.data(), 254));
	blob b;
	b.begin("");
	b.begin("nand").raw("mxic,enable-randomizer-otp", nullptr, 0).end();
	b.end();
	test_tree t(b.finish());
	struct {
		bool node;
		u8 before;
		bool program_fails;
		u8 after;
		const char *message; /* or none */
		bool allowed;
	} rows[] = {
	    {true, 0x00, false, 0x06, "Macronix NAND randomizer enabled", true},
	    {true, 0x01, false, 0x01, nullptr, true},
	    {true, 0x00, true, 0x07, "Macronix NAND randomizer failed", false},
	    {false, 0x00, false, 0x00, nullptr, false},
	};
	// The rows cover a switch-on, a chip already switched on, a failing program and a tree that
	// does not ask. Page 0 is programmed only for a chip that was asked and was not on before.
	// Feature byte 1 must keep its 0xaa, so the driver has to write back the bytes it read.
	for (const auto &r : rows) {
		if (f.chip.page_buffer)
			restart(f, 0);
		memcpy(f.id, id, 8);
		f.signature[0] = "ONFI";
		f.param = three_copies(onfi);
		f.pages.held.clear();
		memset(f.features, 0, sizeof(f.features));
		f.features[0xb0][0] = r.before;
		f.features[0xb0][1] = 0xaa;
		f.status_fail = r.program_fails;
		// This must follow restart(), which clears the whole chip record, and come before the
		// scan, which reads the node.
		mtd->dev.of_node = r.node ? t.path("/nand") : nullptr;
		printk_capture cap;
		ASSERT_EQ(scan(), 0);
		f.status_fail = false;
		EXPECT_EQ(f.features[0xb0][0], r.after) << int(r.before) << r.node;
		EXPECT_EQ(f.features[0xb0][1], 0xaa);
		bool programmed = r.node && !r.before;
		EXPECT_EQ(f.pages[0][0], programmed ? 0x00 : 0xff) << int(r.before) << r.node;
		if (r.message)
			EXPECT_TRUE(has(cap, r.message)) << cap.text();
		else
			EXPECT_FALSE(has(cap, "randomizer")) << cap.text();
		u8 got[4];
		EXPECT_EQ(raw_nand_get_features(&f.chip, 0xb0, got) == 0, r.allowed);
	}
	// The tree ends with this test body, while the chip lives on until TearDown, so the pointer is
	// cleared first.
	mtd->dev.of_node = nullptr;
}

// Without a parameter page the chip is not known to accept feature commands. The protection hooks
// and the one-time area are then left out, but the scan itself still succeeds.
TEST_F(RawNand, MacronixWithoutProtection)
{
	const u8 id[8] = {0xc2, 0xf1, 0x80, 0x95, 0x02, 0xc2, 0xf1, 0x80};
	memcpy(f.id, id, 8);
	printk_capture cap;
	ASSERT_EQ(scan(), 0); /* no parameter page: no feature commands */
	EXPECT_TRUE(has(cap, "Block protection check failed"));
	EXPECT_EQ(mtd->lock(mtd, 0, 1u << 17), -ENOTSUPP);
	EXPECT_EQ(mtd->get_user_otp_info, nullptr);
}

} // namespace

namespace
{

// The option is set only after the scan and the first read, so that read shows the default of no
// extra wait. Then one data read and one OOB read must add one wait each.
TEST_F(RawNand, WaitAfterReadWhereTheChipNeedsIt)
{
	ASSERT_EQ(scan(), 0);
	std::vector<u8> page(2048);
	mtd_oob_request req = {};
	req.data = page.data();
	req.data_len = 2048;
	EXPECT_EQ(mtd->read_oob(mtd, 20 * 2048, &req), 0);
	EXPECT_EQ(f.waits, 0);
	f.chip.chip_options |= chip_opt_wait_ready_after_read;
	EXPECT_EQ(mtd->read_oob(mtd, 21 * 2048, &req), 0);
	u8 oob[4];
	req = {};
	req.oob = oob;
	req.oob_len = 4;
	EXPECT_EQ(mtd->read_oob(mtd, 22 * 2048, &req), 0);
	EXPECT_EQ(f.waits, 2);
}

} // namespace

namespace
{

// The status bits 0x18 stand for 8 corrected bits. The driver turns the engine on around a page
// and off again, which the feature byte shows after the read.
TEST_F(RawNand, MicronOnDieEngine)
{
	const u8 id[8] = {0x2c, 0xf1, 0x80, 0x95, 0x02, 0, 0, 0};
	memcpy(f.id, id, 8);
	f.signature[0] = "ONFI";
	param_fields fields;
	fields.ecc = 8;
	f.param = three_copies(onfi_page(fields));
	f.ctl.callbacks = &ondie_callbacks;
	ASSERT_EQ(scan(), 0);
	EXPECT_EQ(mtd->ecc_strength, 8u);
	EXPECT_EQ(f.chip.ecc.code_bytes, 16u);
	std::vector<u8> page(2048);
	f.status_bits = 0x18;
	EXPECT_EQ(f.chip.ecc.page_read(&f.chip, page.data(), false, 12), 8);
	EXPECT_EQ(mtd->ecc_counters.corrected_bits, 8u);
	EXPECT_EQ(f.features[0x90][0], 0); /* the engine is off between pages */

	/* An engine that cannot be turned off is refused unless it is the one chosen. */
	restart(f, 0);
	// The fake sets bit 7 of this ID byte only while the engine is on. With the bit fixed in the
	// ID it also shows after the engine was turned off, and the driver concludes that it cannot
	// be. The controller now brings its own ECC, so the chip is refused.
	f.id[4] = 0x82;
	f.ctl.callbacks = &fake_callbacks;
	printk_capture cap;
	EXPECT_EQ(scan(), -EINVAL);
	EXPECT_TRUE(has(cap, "On-die ECC forcefully enabled, not supported"));
}

} // namespace

namespace
{

TEST(NandMakers, ClassicMakersDecoding)
{
	struct {
		const nand_vendor_callbacks *maker;
		id_row row;
	} rows[] = {
	    /* ESMT: ECC from byte 4 on SLC chips with more than 4 ID bytes */
	    {&nand_esmt_callbacks, {{0xc8, 0xd1, 0x80, 0x95, 0x42, 0, 0, 0}, 2048, 64, 64, 1, 512}},
	    {&nand_esmt_callbacks, {{0xc8, 0xd1, 0x80, 0x95, 0x40, 0, 0, 0}, 2048, 64, 64, 4, 512}},
	    /* AMD/Spansion: classic decoding */
	    {&nand_amd_callbacks,
	     {{0x01, 0xf1, 0x80, 0x1d, 0x01, 0xf1, 0x80, 0x1d}, 2048, 64, 64, 0, 0}},
	    /* Hynix: 6-byte MLC IDs decode their own way (here without JEDEC: OOB index 1) */
	    {&nand_hynix_callbacks,
	     {{0xad, 0xd7, 0x94, 0x95, 0x44, 0x42, 0, 0}, 4096, 224, 512, 16, 512}},
	    {&nand_hynix_callbacks, {{0xad, 0xf1, 0x80, 0x1d, 0, 0, 0, 0}, 2048, 64, 64, 0, 0}},
	};
	for (const auto &r : rows) {
		raw_nand_chip chip{};
		// A controller and fake are attached because detection may send commands of its own: the
		// Hynix decoding depends on whether the chip shows a JEDEC signature, and this fake has
		// none.
		fake_chip f{};
		memcpy(chip.id_bytes, r.row.id, 8);
		chip.id_length = raw_nand_id_length(r.row.id);
		chip.base.geometry.bits_per_cell = ((r.row.id[2] >> 2) & 3) + 1;
		mutex_init_generic(&f.ctl.lock);
		f.ctl.callbacks = &fake_callbacks;
		chip.host_controller = &f.ctl;
		chip.private_data = &f;
		ASSERT_EQ(r.maker->maker_detect(&chip), 0);
		const nand_geometry &g = chip.base.geometry;
		EXPECT_EQ(g.page_size, r.row.page) << int(r.row.id[0]);
		EXPECT_EQ(g.oob_size, r.row.oob) << int(r.row.id[0]);
		EXPECT_EQ(g.pages_per_block, r.row.pages_per_block) << int(r.row.id[0]);
		EXPECT_EQ(chip.base.chip_requirement.strength, r.row.strength) << int(r.row.id[0]);
		EXPECT_EQ(chip.base.chip_requirement.step_size, r.row.step) << int(r.row.id[0]);
	}
}

// Reading the retry table takes commands that the fake does not know, and their -EOPNOTSUPP
// becomes the result of the scan. Everything acquired before that has to be released and its
// pointers set to null, which also keeps TearDown from cleaning up a second time.
TEST_F(RawNand, HynixRetryTableUnreadableFailsTheScan)
{
	const u8 id[8] = {0xad, 0xd7, 0x94, 0x91, 0x60, 0x44, 0, 0};
	memcpy(f.id, id, 8);
	f.signature[1] = "JEDEC";
	printk_capture cap;
	EXPECT_EQ(scan(), -EOPNOTSUPP);
	EXPECT_TRUE(has(cap, "failed to initialize read-retry infrastructure"));
	EXPECT_EQ(f.chip.page_buffer, nullptr);
	EXPECT_EQ(f.chip.maker_data, nullptr);
	EXPECT_EQ(f.chip.model_name, nullptr);
}

} // namespace

namespace
{

// The value 0xff for the ECC strength says that the requirement is in the extended page. Its
// length is counted in units of 16 bytes, so 3 means 48, and it follows the three copies at 768.
// The section asks for 24 bits per 2^10 = 1024 bytes.
TEST_F(RawNand, OnfiExtendedPageGivesTheEccRequirement)
{
	for (bool damaged : {false, true}) {
		restart(f, 0);
		f.signature[0] = "ONFI";
		param_fields fields;
		fields.revision = 1 << 3; /* 2.1 */
		fields.ecc = 0xff;
		auto page = onfi_page(fields);
		put16(page, 6, 1 << 7); /* an extended page follows */
		put16(page, 12, 3);     /* of 48 bytes */
		page[14] = 3;           /* after three copies */
		put16(page, 254, nand_param_crc16(page.data(), 254));
		f.param = three_copies(page);
		std::vector<u8> ext(48, 0);
		memcpy(ext.data() + 2, "EPPS", 4);
		ext[16] = 2; /* an ECC section of one unit */
		ext[17] = 1;
		ext[32] = 24;
		ext[33] = 10;
		put16(ext, 0, nand_param_crc16(ext.data() + 2, 46));
		// Changed after the checksum was stored, so the extended page no longer matches it. The
		// scan must still succeed and just leave the requirement unknown.
		if (damaged)
			ext[33] ^= 1;
		f.param.insert(f.param.end(), ext.begin(), ext.end());
		printk_capture cap;
		ASSERT_EQ(scan(), 0);
		if (damaged) {
			EXPECT_TRUE(has(cap, "Failed to detect ONFI extended param page"));
			EXPECT_EQ(f.chip.base.chip_requirement.strength, 0u);
		} else {
			EXPECT_EQ(f.chip.base.chip_requirement.strength, 24u);
			EXPECT_EQ(f.chip.base.chip_requirement.step_size, 1024u);
			EXPECT_EQ(f.chip.onfi_info->version, 21u);
		}
	}
}

} // namespace
