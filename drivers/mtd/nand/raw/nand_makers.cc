/*
 * What raw NAND chips of particular makers need beyond the common code:
 * decoding of their own ID bytes, the pages that carry bad-block markers,
 * read retry, on-die ECC status, feature lists and the page pairing of
 * their MLC chips.
 */
#include <asm/ppc_time.h>
#include <norva/errno.h>
#include <norva/of.h>
#include <norva/printk.h>
#include <norva/rawnand.h>
#include <norva/slab.h>
#include <norva/string.h>

namespace
{

constexpr u32 KiB = 1024, MiB = 1024 * 1024;
// SLC parts in this file mostly carry markers in the first two pages; the AMD and ESMT tables use
// the wider set, which adds the last page of the block.
constexpr u32 markers_first_second = chip_opt_marker_first_page | chip_opt_marker_second_page;
constexpr u32 markers_all = markers_first_second | chip_opt_marker_last_page;

// ORs the flags in, so marker pages set earlier stay set.
void set_markers(raw_nand_chip *chip, u32 pages)
{
	chip->chip_options |= pages;
}

// Strength is the number of bitflips to be corrected in each step of that many bytes:
// require(chip, 4, 512) asks for 4 bits per 512 bytes.
void require(raw_nand_chip *chip, u32 strength, u32 step)
{
	chip->base.chip_requirement.strength = strength;
	chip->base.chip_requirement.step_size = step;
}

// Takes the erase size in bytes but stores pages per block, so both must come from the same ID
// bytes. With 8 KiB pages and 4 MiB blocks this stores 512.
void set_page_and_erase(raw_nand_chip *chip, u32 page, u32 erase)
{
	nand_geometry *g = &chip->base.geometry;
	g->page_size = page;
	g->pages_per_block = erase / page;
}

// The feature lists are bitmaps of 32-bit words: the address shifted right by 5 picks the word and
// its low five bits pick the bit. Address 0x90 (144) is bit 16 of word 4. Setting and reading are
// dropped together.
void feature_off(raw_nand_chip *chip, u8 addr)
{
	chip->settable_features[addr >> 5] &= ~(1u << (addr & 31));
	chip->readable_features[addr >> 5] &= ~(1u << (addr & 31));
}

void feature_on(raw_nand_chip *chip, u8 addr)
{
	chip->settable_features[addr >> 5] |= 1u << (addr & 31);
	chip->readable_features[addr >> 5] |= 1u << (addr & 31);
}

// With chars left at 0 the whole name must match; otherwise the first chars characters decide, so
// one prefix covers every suffix of a family. A chip without a model name matches nothing.
bool model_is(const raw_nand_chip *chip, const char *name, u32 chars = 0)
{
	if (!chip->model_name)
		return false;
	return chars ? !strncmp(chip->model_name, name, chars) : !strcmp(chip->model_name, name);
}

/* ---- bus timings of known models ---- */

/* SDR mode N, then the fastest mode from the chip's own list the controller takes. */
template <u32 N>
int fill_and_choose(raw_nand_chip *chip, raw_nand_interface_config *config)
{
	int err = raw_nand_fill_interface(chip, config, nand_interface_sdr, N);
	return err ? err : raw_nand_choose_sdr(chip, config, nullptr);
}

/* Mode 4 with the faster program, erase and bus figures some models keep. */
int toshiba_custom_timings(raw_nand_chip *chip, raw_nand_interface_config *config)
{
	int err = raw_nand_fill_interface(chip, config, nand_interface_sdr, 4);
	if (err)
		return err;
	// Working on a copy keeps the mode 4 values for each field not overridden below. The figures
	// are in picoseconds: 12000 is 12 ns and 5000000000 is 5 ms.
	nand_sdr_timings t = config->sdr;
	t.tBERS_max = 5000000000ull;
	t.tPROG_max = 700000000;
	t.tALS_min = t.tCLS_min = t.tDS_min = 12000;
	t.tCHZ_max = 20000;
	t.tCOH_min = 0;
	t.tRHOH_min = 25000;
	t.tRHW_min = 30000;
	t.tRHZ_max = 60000;
	t.tWHR_min = 60000;
	return raw_nand_choose_sdr(chip, config, &t);
}

/* ---- AMD/Spansion and ESMT ---- */

int amd_detect(raw_nand_chip *chip)
{
	// id stays valid after the common decoding, which has to run first because the test below
	// depends on the page size it sets.
	const u8 *id = chip->id_bytes;
	raw_nand_decode_ext_id(chip);
	nand_geometry *g = &chip->base.geometry;
	/* Small-page chips give the block size in pages. */
	if (g->page_size == 512 && id[4] && !id[5] && !id[6] && !id[7]) {
		// The exponent grows by two per code, so each code quadruples the block: 0 gives 256
		// pages, 1 gives 1024, 2 gives 4096 and 3 gives 16384.
		g->pages_per_block = 256u << (2 * (id[3] & 3));
	}
	return 0;
}

int markers_all_when_slc(raw_nand_chip *chip)
{
	if (nand_chip_is_slc(chip))
		set_markers(chip, markers_all);
	return 0;
}

int esmt_detect(raw_nand_chip *chip)
{
	raw_nand_decode_ext_id(chip);
	// The fifth ID byte counts only if it was really read, hence the length test. Its low two bits
	// run backwards: 0 asks for the strongest correction, 2 for the weakest, and 3 leaves the
	// requirement as it was.
	if (chip->id_length > 4 && nand_chip_is_slc(chip)) {
		switch (chip->id_bytes[4] & 3) {
		case 0:
			require(chip, 4, 512);
			break;
		case 1:
			require(chip, 2, 512);
			break;
		case 2:
			require(chip, 1, 512);
			break;
		default:
			pr_warn("Could not get ECC info\n");
		}
	}
	return 0;
}

/* ---- Hynix ---- */

struct hynix_data {
	u8 registers;
	u8 values[48];
};

// The order matters: column r of the table belongs to entry r here. The parser rejects tables with
// more than eight registers, which keeps the index inside this array.
const u8 hynix_retry_registers[8] = {0xcc, 0xbf, 0xaa, 0xab, 0xcd, 0xad, 0xae, 0xaf};

// Reads five ID bytes at address 0x40 and compares them with the JEDEC signature. A failed read
// counts as no signature, so callers fall back to the older decoding.
bool hynix_is_jedec(raw_nand_chip *chip)
{
	u8 id[5];
	return !raw_nand_read_id_op(chip, 0x40, id, 5) && !memcmp(id, "JEDEC", 5);
}

// Decodes the geometry, OOB size, ECC need and scrambling of multi-level chips by hand. SLC chips
// and short IDs go through the common decoder. The same bit fields mean different things with and
// without a JEDEC signature, so the signature is looked up before OOB and ECC are decoded.
int hynix_detect(raw_nand_chip *chip)
{
	const u8 *id = chip->id_bytes;
	if (chip->id_length < 6 || nand_chip_is_slc(chip)) {
		raw_nand_decode_ext_id(chip);
		return 0;
	}
	nand_geometry *g = &chip->base.geometry;
	u32 page = 2048u << (id[3] & 3);
	u32 s = (id[3] >> 4) & 3;
	// Bit 7 switches the unit from 128 KiB to 1 MiB. Without it, code 3 is an exception: 768 KiB
	// instead of the 1 MiB a plain shift would give. With it, code 2 gives 4 MiB.
	u32 erase = id[3] & 0x80 ? MiB << s : s == 3 ? 768 * KiB : (128 * KiB) << s;
	set_page_and_erase(chip, page, erase);
	bool jedec = hynix_is_jedec(chip);
	// The index is split in the ID byte: bits 2 and 3 form its low part and bit 6 becomes its
	// third bit. For id[3] = 0x48 that is 2 | 4 = 6, which is 640 bytes in the older table.
	u32 oob_index = ((id[3] >> 2) & 3) | ((id[3] >> 4) & 4);
	if (!jedec) {
		static const u32 sizes[8] = {128, 224, 448, 64, 32, 16, 640, 0};
		if (!sizes[oob_index])
			pr_warn("Invalid OOB size\n");
		else
			g->oob_size =
			    id[1] == 0xde ? sizes[oob_index] * (page / 8192) : sizes[oob_index];
	} else {
		static const u32 sizes[4] = {2048, 1664, 1024, 640};
		if (oob_index > 3)
			pr_warn("Invalid OOB size\n");
		else
			g->oob_size = sizes[oob_index];
	}
	// Three bits of the fifth byte select the ECC level. What they stand for depends on the JEDEC
	// signature and, without one, on the low three bits of the sixth byte.
	u32 level = (id[4] >> 4) & 7;
	if (jedec) {
		static const u8 strengths[7] = {0, 4, 24, 32, 40, 50, 60};
		if (level == 7) {
			pr_warn("Invalid ECC requirements\n");
			require(chip, 0, 1024);
		} else if (level) {
			require(chip, strengths[level], 1024);
		}
	} else if ((id[5] & 7) < 3) {
		if (level < 5)
			require(chip, 1u << level, 512);
		else if (level == 5)
			require(chip, 24, 2048);
		else if (level == 6)
			require(chip, 24, 1024);
		else
			pr_warn("Invalid ECC requirements\n");
	} else if (level >= 1 && level <= 4) {
		// Later process codes reserve level 0 for no stated requirement, so the powers of two
		// start one level higher: level 1 is 1 bit and level 4 is 8 bits.
		require(chip, 1u << (level - 1), 512);
	} else if (level >= 5) {
		// Levels 5, 6 and 7 give 24, 32 and 40 bits per 1024 bytes.
		require(chip, (level - 2) * 8, 1024);
	}
	if (g->bits_per_cell > 2 || (!jedec && (id[5] & 7) >= 3) || (jedec && (id[5] & 0xf0)))
		chip->chip_options |= chip_opt_scrambling_wanted;
	return 0;
}

// One-cycle command with no address, data or wait; the Hynix parameter sequences and the Macronix
// power-down are built from it.
int single_command(raw_nand_chip *chip, u8 opcode)
{
	raw_nand_instruction i[1] = {};
	i[0].kind = nand_instr_kind::command;
	i[0].cmd.opcode = opcode;
	return raw_nand_exec(chip, i, 1);
}

// Sends an address cycle and one data byte with no command of its own, so it makes sense only
// after a command such as 0x36 has prepared the chip for register writes. The byte is forced to 8
// bits so that a 16-bit bus does not widen it.
int address_and_byte(raw_nand_chip *chip, u8 addr, u8 value)
{
	raw_nand_instruction i[2] = {};
	i[0].kind = nand_instr_kind::address;
	i[0].addr.count = 1;
	i[0].addr.bytes = &addr;
	i[1].kind = nand_instr_kind::data_out;
	i[1].data_out.length = 1;
	i[1].data_out.buf = &value;
	i[1].data_out.force8 = true;
	return raw_nand_exec(chip, i, 2);
}

// Opens the parameter registers with 0x36, writes one row of the table and applies it with 0x16.
// The first error stops the writes and also skips the apply command. The hook is installed after
// the table has been parsed, so registers and values are filled in by then.
int hynix_set_retry_mode(raw_nand_chip *chip, int mode)
{
	const hynix_data *d = static_cast<const hynix_data *>(chip->maker_data);
	if (mode < 0 || mode >= chip->retry_mode_count)
		return -EINVAL;
	int err = single_command(chip, 0x36);
	for (u32 r = 0; !err && r < d->registers; r++)
		err = address_and_byte(chip, hynix_retry_registers[r],
				       d->values[u32(mode) * d->registers + r]);
	return err ? err : single_command(chip, 0x16);
}

// Sixteen header bytes plus eight copies of a full 48-byte table, each followed by its inverse: 16
// + 8 * 2 * 48 = 784.
constexpr u32 HYNIX_OTP_BYTES = 784;

/* Reads the chip's read-retry table out of its one-time area and takes it. */
int hynix_read_retry_table(raw_nand_chip *chip, hynix_data *d)
{
	u8 *buf = static_cast<u8 *>(kmalloc(HYNIX_OTP_BYTES, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	int err = raw_nand_reset_op(chip);
	// The first command, 0x16, applies the register write made just before; the other three then
	// switch the chip to the one-time area. The order must be kept.
	static const u8 enter[] = {0x16, 0x17, 0x04, 0x19};
	if (!err)
		err = single_command(chip, 0x36);
	if (!err)
		err = address_and_byte(chip, 0x38, 0x52);
	for (u8 op : enter)
		if (!err)
			err = single_command(chip, op);
	// While the one-time area is selected, this page number refers to that area and not to the
	// main array.
	if (!err)
		err = raw_nand_read_page_op(chip, 0x21f, 0, buf, HYNIX_OTP_BYTES);
	// Back to normal operation: reset, clear register 0x38, apply, then a read of page 0 without
	// data so that the chip addresses the main array again. Each step runs only if those before it
	// succeeded.
	if (!err)
		err = raw_nand_reset_op(chip);
	if (!err)
		err = single_command(chip, 0x36);
	if (!err)
		err = address_and_byte(chip, 0x38, 0x00);
	if (!err)
		err = single_command(chip, 0x16);
	if (!err)
		err = raw_nand_read_page_op(chip, 0, 0, nullptr, 0);
	u8 modes = 0;
	if (!err)
		err = hynix_parse_retry_otp(buf, HYNIX_OTP_BYTES, &modes, &d->registers, d->values,
					    sizeof(d->values));
	kfree(buf);
	// The retry hook and the mode count are published together and only after a full parse, so a
	// half-read table cannot be used.
	if (!err) {
		chip->retry_mode_count = modes;
		chip->set_retry_mode = hynix_set_retry_mode;
	}
	return err;
}

int hynix_init(raw_nand_chip *chip)
{
	set_markers(chip,
		    nand_chip_is_slc(chip) ? markers_first_second : chip_opt_marker_last_page);
	hynix_data *d = static_cast<hynix_data *>(kzalloc(sizeof(hynix_data), GFP_KERNEL));
	if (!d)
		return -ENOMEM;
	chip->maker_data = d;
	if (model_is(chip, "H27UCG8T2ATR-BC"))
		chip->pick_timings = fill_and_choose<4>;
	if (model_is(chip, "H27UCG8T2ETR-BC")) {
		chip->chip_options |= chip_opt_scrambling_wanted;
		// The pairing goes with the chip's MLC page order; see dist3_get_info for the numbering.
		chip->base.mtd.pairing_scheme = &nand_dist3_pairing;
	}
	// Read retry is set up just for multi-level chips whose sixth ID byte has 4 in its upper half
	// and which show the JEDEC signature.
	if (nand_chip_is_slc(chip) || (chip->id_bytes[5] >> 4) != 4 || !hynix_is_jedec(chip))
		return 0;
	// Each attempt starts with a chip reset, so the second does not depend on the state the first
	// one ended in.
	int err = hynix_read_retry_table(chip, d);
	if (err)
		err = hynix_read_retry_table(chip, d);
	if (err) {
		pr_warn("failed to initialize read-retry infrastructure\n");
		kfree(d);
		chip->maker_data = nullptr;
	}
	return err;
}

// Clears the pointer after freeing, so a repeated call frees null, which kfree accepts.
void hynix_cleanup(raw_nand_chip *chip)
{
	kfree(chip->maker_data);
	chip->maker_data = nullptr;
}

void hynix_onfi_fixup(raw_nand_chip *, u8 *page)
{
	// Bytes 129 and 130 of the ONFI parameter page hold the bitmap of supported SDR timing modes.
	// ORing bit 0 in keeps the modes the chip did report.
	page[129] |= 1; /* SDR timing mode 0 */
}

/* ---- Macronix ---- */

int macronix_set_retry_mode(raw_nand_chip *chip, int mode)
{
	u8 params[4] = {u8(mode), 0, 0, 0};
	return raw_nand_set_features(chip, 0x89, params);
}

/* Block protection covers the whole chip whatever range is asked. */
int mxic_protect(raw_nand_chip *chip, u8 value, const char *what)
{
	u8 params[4] = {value, 0, 0, 0};
	raw_nand_select_target(chip, 0);
	int err = raw_nand_set_features(chip, 0xa0, params);
	raw_nand_deselect_target(chip);
	if (err)
		pr_err("%s all blocks failed\n", what);
	return err;
}

int mxic_nand_lock(raw_nand_chip *chip, u64, u64)
{
	return mxic_protect(chip, 0x38, "mxic_nand_lock");
}

int mxic_nand_unlock(raw_nand_chip *chip, u64, u64)
{
	return mxic_protect(chip, 0, "mxic_nand_unlock");
}

// Suspend and resume send the same command byte; the caller decides what it means by the state the
// chip is in.
int mxic_power_toggle(raw_nand_chip *chip)
{
	raw_nand_select_target(chip, 0);
	int err = single_command(chip, 0xb9);
	raw_nand_deselect_target(chip);
	return err;
}

int mxic_power_down(raw_nand_chip *chip)
{
	int err = mxic_power_toggle(chip);
	if (err)
		pr_err("Suspending MXIC NAND chip failed (%d)\n", err);
	return err;
}

int mxic_power_up(raw_nand_chip *chip)
{
	int err = mxic_power_toggle(chip);
	// Gives the chip 35 microseconds to recover before the caller may use it again. The wait runs
	// after a failed command too.
	udelay(35);
	return err;
}

/* The one-time area: 30 pages of page and OOB (2112 bytes) at chip pages 2 to 31. */
constexpr u32 OTP_PAGE_BYTES = 2112, OTP_PAGES = 30;

int mxic_otp_info(mtd_device *, u64 len, u64 *retlen, mtd_otp_region_info *buf)
{
	if (len < sizeof(mtd_otp_region_info))
		return -EINVAL;
	*buf = {0, OTP_PAGE_BYTES * OTP_PAGES, 0};
	*retlen = sizeof(mtd_otp_region_info);
	return 0;
}

int mxic_otp_lock(mtd_device *, u64, u64)
{
	return -EOPNOTSUPP;
}

// Shared by reading and writing. Feature 0x90 maps the one-time area in, the loop moves one page's
// worth at a time, and the feature is cleared again on every path, even after a failed entry or
// transfer, because later commands would otherwise still address the one-time area.
int mxic_otp_io(mtd_device *mtd, u64 ofs, u64 len, u64 *retlen, u8 *buf, bool write)
{
	raw_nand_chip *chip = raw_nand_of_mtd(mtd);
	u8 enter[4] = {1, 0, 0, 0}, leave[4] = {0, 0, 0, 0};
	*retlen = 0;
	raw_nand_select_target(chip, 0);
	int err = raw_nand_set_features(chip, 0x90, enter);
	u64 end = OTP_PAGE_BYTES * OTP_PAGES;
	// Requests past the end are cut short, not refused: at or beyond 63360 nothing is moved and 0
	// is returned with *retlen 0, so callers must look at *retlen.
	while (!err && len && ofs < end) {
		u32 page = u32(ofs / OTP_PAGE_BYTES), column = u32(ofs % OTP_PAGE_BYTES);
		// A piece ends at the page boundary. For ofs 2100 and len 100, the first piece is 12 bytes
		// at column 2100 of chip page 2 and the second is 88 bytes at column 0 of chip page 3.
		u32 n = OTP_PAGE_BYTES - column < len ? OTP_PAGE_BYTES - column : u32(len);
		err = write ? raw_nand_prog_page_op(chip, page + 2, column, buf, n)
			    : raw_nand_read_page_op(chip, page + 2, column, buf, n);
		if (err)
			break;
		buf += n;
		ofs += n;
		len -= n;
		*retlen += n;
	}
	if (err)
		pr_err("failed to perform OTP IO: %i\n", err);
	int left = raw_nand_set_features(chip, 0x90, leave);
	raw_nand_deselect_target(chip);
	if (left) {
		pr_err("failed to leave OTP mode after %s\n", write ? "write" : "read");
		// A transfer error takes precedence; failing to leave the mode is returned only when the
		// transfer itself went well.
		if (!err)
			err = left;
	}
	return err;
}

int mxic_otp_read(mtd_device *mtd, u64 from, u64 len, u64 *retlen, u8 *buf)
{
	return mxic_otp_io(mtd, from, len, retlen, buf, false);
}

int mxic_otp_write(mtd_device *mtd, u64 to, u64 len, u64 *retlen, const u8 *buf)
{
	// The cast is harmless because with write set the shared routine hands buf to the program
	// operation and stores nothing in it.
	return mxic_otp_io(mtd, to, len, retlen, const_cast<u8 *>(buf), true);
}

/*
 * The randomizer the chip keeps in its one-time settings, when the tree
 * asks for it: turned on by its feature, made permanent by a program of
 * page 0, then its mode bits kept.
 */
void macronix_randomizer(raw_nand_chip *chip)
{
	const of_node *np = chip->base.mtd.dev.of_node;
	// Needs all of these: the tree's request, a chip already barred from partial page programs,
	// the capability bit in the ONFI vendor bytes, and working feature commands. onfi_info is
	// dereferenced here, so the caller checks it first.
	if (!np || !of_property_read_bool(np, "mxic,enable-randomizer-otp") ||
	    !(chip->chip_options & chip_opt_no_subpage_program) ||
	    !(chip->onfi_info->vendor[1] & 2) || !chip->has_feature_commands)
		return;
	feature_on(chip, 0xb0);
	u8 params[4];
	int err = raw_nand_get_features(chip, 0xb0, params);
	// Any nonzero setting means an earlier boot made the choice permanent, so the one-time bits
	// are not programmed again.
	if (!err && params[0])
		return; /* already on */
	if (!err) {
		// Sets the two mode bits together with bit 0, which is needed just while the settings are
		// being programmed.
		params[0] = 7;
		err = raw_nand_set_features(chip, 0xb0, params);
	}
	if (!err) {
		const u8 zero = 0;
		// With bit 0 of the feature set, this program goes to the settings and not to the data of
		// page 0. The single zero byte merely triggers it.
		err = raw_nand_prog_page_op(chip, 0, 0, &zero, 1);
	}
	if (!err)
		err = raw_nand_get_features(chip, 0xb0, params);
	if (!err) {
		// Drops bit 0 and keeps bits 1 and 2, so a value of 7 read back becomes 6 and later
		// programs reach the array again.
		params[0] &= 0x06;
		err = raw_nand_set_features(chip, 0xb0, params);
	}
	if (err) {
		feature_off(chip, 0xb0);
		pr_err("Macronix NAND randomizer failed\n");
		return;
	}
	pr_info("Macronix NAND randomizer enabled\n");
}

int macronix_init(raw_nand_chip *chip)
{
	// These models have feature address 1, the ONFI timing mode, removed from both lists, so it is
	// neither set nor read back on them. Names must match in full.
	static const char *const no_timing_feature[] = {
	    "MX30LF1G18AC", "MX30LF1G28AC", "MX30LF2G18AC", "MX30LF2G28AC", "MX30LF4G18AC",
	    "MX30LF4G28AC", "MX60LF8G18AC", "MX30UF1G18AC", "MX30UF1G16AC", "MX30UF2G18AC",
	    "MX30UF2G16AC", "MX30UF4G18AC", "MX30UF4G16AC", "MX30UF4G28AC"};
	if (nand_chip_is_slc(chip))
		set_markers(chip, markers_first_second);
	if (chip->has_feature_commands)
		for (const char *m : no_timing_feature)
			if (model_is(chip, m))
				feature_off(chip, 1);
	if (chip->onfi_info)
		macronix_randomizer(chip);
	// Bit 0 of the second vendor byte announces read retry, with six modes selected through
	// feature 0x89.
	if (chip->onfi_info && (chip->onfi_info->vendor[1] & 1)) {
		chip->retry_mode_count = 6;
		chip->set_retry_mode = macronix_set_retry_mode;
		if (chip->has_feature_commands)
			feature_on(chip, 0x89);
	}
	/* Block protection, when the chip reports it set up. */
	chip->readable_features[0xa0 >> 5] |= 1u << (0xa0 & 31);
	// Address 0xa0 is marked readable for this probe and becomes settable only when the chip
	// answers 0x38, all blocks locked. Any other answer or an error takes it off both lists and
	// leaves the lock hooks unset.
	u8 bp[4];
	raw_nand_select_target(chip, 0);
	int err = raw_nand_get_features(chip, 0xa0, bp);
	raw_nand_deselect_target(chip);
	if (err) {
		pr_err("Block protection check failed\n");
		feature_off(chip, 0xa0);
	} else if (bp[0] == 0x38) {
		chip->protect_hook = mxic_nand_lock;
		chip->unprotect_hook = mxic_nand_unlock;
		chip->settable_features[0xa0 >> 5] |= 1u << (0xa0 & 31);
	} else {
		feature_off(chip, 0xa0);
	}
	if (model_is(chip, "MX30UF1G28AD") || model_is(chip, "MX30UF2G28AD") ||
	    model_is(chip, "MX30UF4G28AD")) {
		chip->power_down_hook = mxic_power_down;
		chip->power_up_hook = mxic_power_up;
	}
	// The one-time area is offered on these three models alone, and 0x90 must be listed first
	// because mxic_otp_io enters and leaves the area through that feature.
	if (chip->has_feature_commands &&
	    (model_is(chip, "MX30LF1G18AC") || model_is(chip, "MX30LF2G18AC") ||
	     model_is(chip, "MX30LF4G18AC"))) {
		feature_on(chip, 0x90);
		mtd_device *mtd = &chip->base.mtd;
		mtd->get_user_otp_info = mxic_otp_info;
		mtd->read_user_otp = mxic_otp_read;
		mtd->write_user_otp = mxic_otp_write;
		mtd->lock_user_otp = mxic_otp_lock;
	}
	return 0;
}

/* ---- Micron ---- */

/* An engine that cannot be bypassed refuses raw access. */
int refuse_raw_read(raw_nand_chip *, u8 *, bool, u32)
{
	return -ENOTSUPP;
}

int refuse_raw_write(raw_nand_chip *, const u8 *, bool, u32)
{
	return -ENOTSUPP;
}

void micron_onfi_fixup(raw_nand_chip *, u8 *page)
{
	// Bytes 4 and 5 hold the ONFI revision bitmap. All zero would read as no revision at all, so
	// bit 1 is filled in; a chip that reports any revision keeps its own.
	if (!page[4] && !page[5])
		page[4] = 1 << 1; /* revision 1.0 */
}

int micron_set_retry_mode(raw_nand_chip *chip, int mode)
{
	u8 params[4] = {u8(mode), 0, 0, 0};
	return raw_nand_set_features_op(chip, 0x89, params);
}

// unsupported comes first, so zeroed micron_data starts out as having no engine until the probe
// says otherwise.
enum class micron_ondie : u8 { unsupported, supported, always_on };

struct micron_data {
	micron_ondie ondie;
	bool enabled;   /* the engine's state as last set */
	u8 *raw_buffer; /* page and OOB, for the 4-bit engine's own count */
};

// Skips the feature command when the engine is already in the wanted state or cannot be changed.
// The cached state moves only after the chip accepted the command, so a failed switch is tried
// again on the next call.
int micron_switch_ondie(raw_nand_chip *chip, bool on)
{
	auto *d = static_cast<micron_data *>(chip->maker_data);
	if (d->ondie == micron_ondie::always_on || d->enabled == on)
		return 0;
	u8 params[4] = {u8(on ? 0x08 : 0), 0, 0, 0};
	int err = raw_nand_set_features(chip, 0x90, params);
	if (!err)
		d->enabled = on;
	return err;
}

/* Whether the chip has an on-die engine, and whether it can be turned off. */
micron_ondie micron_probe_ondie(raw_nand_chip *chip)
{
	u8 on[4] = {0x08, 0, 0, 0}, off[4] = {0, 0, 0, 0}, id[5];
	if (raw_nand_set_features(chip, 0x90, on) || raw_nand_read_id_op(chip, 0, id, 5))
		return micron_ondie::unsupported;
	bool reported = id[4] & 0x80;
	// Turning the engine off comes first in this condition, so it happens even when the ID did not
	// report it on: some chip might accept the feature without showing it.
	if (raw_nand_set_features(chip, 0x90, off) || !reported ||
	    raw_nand_read_id_op(chip, 0, id, 5))
		return micron_ondie::unsupported;
	return id[4] & 0x80 ? micron_ondie::always_on : micron_ondie::supported;
}

/* The 4-bit engine asks for a rewrite: its corrections counted against the raw page. */
int micron_count_4bit(raw_nand_chip *chip, const u8 *buf, u32 page)
{
	auto *d = static_cast<micron_data *>(chip->maker_data);
	mtd_device *mtd = &chip->base.mtd;
	int err = micron_switch_ondie(chip, false);
	if (!err)
		err = raw_nand_read_page_op(chip, page, 0, d->raw_buffer,
					    mtd->writesize + mtd->oobsize);
	if (err)
		return err;
	int most = 0;
	for (u32 s = 0; s < mtd->writesize / 512; s++) {
		u32 flips = 0;
		for (u32 i = 0; i < 512; i++)
			flips +=
			    u32(__builtin_popcount(buf[s * 512 + i] ^ d->raw_buffer[s * 512 + i]));
		// Each step also owns 16 OOB bytes, of which 4 to 15 are compared; for step 1 these are
		// OOB bytes 20 to 31. The first four are left out of the count.
		for (u32 i = 4; i < 16; i++)
			flips +=
			    u32(__builtin_popcount(chip->oob_buffer[s * 16 + i] ^
						   d->raw_buffer[mtd->writesize + s * 16 + i]));
		if (flips > chip->ecc.strength) {
			pr_warn("nand: on-die ECC step %u: %u bitflips past its strength\n", s,
				flips);
			return -EINVAL;
		}
		mtd->ecc_counters.corrected_bits += flips;
		most = int(flips) > most ? int(flips) : most;
	}
	return most;
}

// Loads the page with the engine on, takes the status, then fetches the data and judges the status
// according to the engine's strength. Returns the bitflips of the worst step or a negative error.
// An uncorrectable page is not an error here: it raises ecc_failures and returns 0.
int micron_ondie_page_read(raw_nand_chip *chip, u8 *buf, bool oob_required, u32 page)
{
	mtd_device *mtd = &chip->base.mtd;
	int err = micron_switch_ondie(chip, true);
	u8 status = 0;
	// No data is moved yet: the status has to be read first, right after the page load that it
	// describes.
	if (!err)
		err = raw_nand_read_page_op(chip, page, 0, nullptr, 0);
	if (!err)
		err = raw_nand_status_op(chip, &status);
	if (!err) {
		if (chip->host_controller->supported_ops & ctl_op_data_only_read) {
			// After a status read the chip keeps putting out status, so data output must be
			// selected again. A controller that can do data-only reads needs just command 0x00;
			// otherwise the change-column operation below does it.
			raw_nand_instruction leave[1] = {};
			leave[0].kind = nand_instr_kind::command;
			leave[0].cmd.opcode = 0x00; /* back from status to data */
			err = raw_nand_exec(chip, leave, 1);
			if (!err)
				err =
				    raw_nand_read_data_op(chip, buf, mtd->writesize, false, false);
			if (!err && oob_required)
				err = raw_nand_read_data_op(chip, chip->oob_buffer, mtd->oobsize,
							    false, false);
		} else {
			err = raw_nand_change_read_column_op(chip, 0, buf, mtd->writesize, false);
			if (!err && oob_required)
				err = raw_nand_read_data_op(chip, chip->oob_buffer, mtd->oobsize,
							    false, false);
		}
	}
	int ret = 0;
	if (!err && chip->ecc.strength == 4) {
		if (!(status & 0x08)) {
			if (status & 0x01)
				mtd->ecc_counters.ecc_failures++;
		} else {
			// The count needs the corrected OOB bytes even if the caller did not ask for them.
			// They must be fetched now, since micron_count_4bit turns the engine off and loads the
			// raw page over the corrected one.
			if (!oob_required)
				err = raw_nand_change_read_column_op(
				    chip, mtd->writesize, chip->oob_buffer, mtd->oobsize, false);
			if (!err)
				ret = micron_count_4bit(chip, buf, page);
		}
	} else if (!err) {
		ret = micron_8bit_status_decode(chip, status);
	}
	// Runs after errors as well, so raw accesses find the engine off. After a 4-bit count it is
	// already off and this does nothing.
	int off = micron_switch_ondie(chip, false);
	if (err)
		return err;
	return off ? off : ret;
}

// With the engine on, the chip itself adds the parity while it programs, so the raw write routine
// is enough. A write error takes precedence over a failure to switch the engine off.
int micron_ondie_page_write(raw_nand_chip *chip, const u8 *buf, bool oob_required, u32 page)
{
	int err = micron_switch_ondie(chip, true);
	if (!err)
		err = raw_nand_page_write_raw(chip, buf, oob_required, page);
	int off = micron_switch_ondie(chip, false);
	return err ? err : off;
}

/* 4-bit engine: ECC bytes 8-15 and free bytes 2-7 of each 16-byte section. */
int micron_4bit_ecc(mtd_device *mtd, int section, mtd_oob_section *r)
{
	if (section >= int(mtd->oobsize / 16))
		return -ERANGE;
	*r = {u32(section) * 16 + 8, 8};
	return 0;
}

int micron_4bit_free(mtd_device *mtd, int section, mtd_oob_section *r)
{
	if (section >= int(mtd->oobsize / 16))
		return -ERANGE;
	*r = {u32(section) * 16 + 2, 6};
	return 0;
}

const mtd_oob_layout_callbacks micron_4bit_layout = {micron_4bit_ecc, micron_4bit_free};

// Probes the engine and, if the configuration selects on-die ECC, installs the page routines and
// the OOB layout. An always-on engine is refused with any other ECC choice, because it cannot be
// kept out of the way.
int micron_setup_ondie(raw_nand_chip *chip, micron_data *d)
{
	u32 need = chip->base.chip_requirement.strength;
	// Only chips that pass these ID checks are probed, as probing changes a feature setting; the
	// others keep the zeroed value, unsupported.
	if (nand_chip_is_slc(chip) && chip->onfi_info && (need == 4 || need == 8) &&
	    chip->id_length == 5 && (chip->id_bytes[4] & 3) == 2)
		d->ondie = micron_probe_ondie(chip);
	if (chip->ecc.engine_type != ecc_engine_on_die) {
		if (d->ondie == micron_ondie::always_on) {
			pr_err("On-die ECC forcefully enabled, not supported\n");
			return -EINVAL;
		}
		return 0;
	}
	if (d->ondie == micron_ondie::unsupported) {
		pr_err("On-die ECC selected but not supported\n");
		return -EINVAL;
	}
	mtd_device *mtd = &chip->base.mtd;
	if (need == 4) {
		// Holds a whole raw page for micron_count_4bit. The 8-bit engine reports its flips in the
		// status byte and needs no such buffer.
		d->raw_buffer =
		    static_cast<u8 *>(kmalloc(mtd->writesize + mtd->oobsize, GFP_KERNEL));
		if (!d->raw_buffer)
			return -ENOMEM;
		mtd->oob_layout_callbacks = &micron_4bit_layout;
	} else {
		mtd->oob_layout_callbacks = &nand_large_page_layout;
	}
	raw_nand_ecc_control *ecc = &chip->ecc;
	// Two parity bytes per correctable bit: 8 per step for the 4-bit engine, which matches
	// micron_4bit_ecc, and 16 for the 8-bit one.
	ecc->code_bytes = 2 * need;
	ecc->step_size = 512;
	ecc->algo = ecc_algo_bch;
	ecc->strength = need;
	ecc->page_read = micron_ondie_page_read;
	ecc->page_write = micron_ondie_page_write;
	if (d->ondie == micron_ondie::always_on) {
		ecc->page_read_raw = refuse_raw_read;
		ecc->page_write_raw = refuse_raw_write;
	} else {
		// Raw routines already provided are kept; the generic ones just fill gaps.
		if (!ecc->page_read_raw)
			ecc->page_read_raw = raw_nand_page_read_raw;
		if (!ecc->page_write_raw)
			ecc->page_write_raw = raw_nand_page_write_raw;
	}
	return 0;
}

int micron_init(raw_nand_chip *chip)
{
	// Zeroing matters: ondie starts as unsupported, enabled as false and raw_buffer as null, so
	// the error path may free the buffer whether or not it was allocated.
	auto *d = static_cast<micron_data *>(kzalloc(sizeof(micron_data), GFP_KERNEL));
	if (!d)
		return -ENOMEM;
	chip->maker_data = d;
	if (chip->onfi_info) {
		chip->retry_mode_count = chip->onfi_info->vendor[14];
		chip->set_retry_mode = micron_set_retry_mode;
	}
	// Feature 0x90 has to be listed before micron_setup_ondie, whose probe sets it.
	if (chip->has_feature_commands)
		feature_on(chip, 0x90);
	set_markers(chip, chip->base.geometry.page_size == 2048 ? markers_first_second
								: chip_opt_marker_first_page);
	int err = micron_setup_ondie(chip, d);
	if (err) {
		kfree(d->raw_buffer);
		kfree(d);
		chip->maker_data = nullptr;
	}
	return err;
}

void micron_cleanup(raw_nand_chip *chip)
{
	if (auto *d = static_cast<micron_data *>(chip->maker_data))
		kfree(d->raw_buffer);
	kfree(chip->maker_data);
	chip->maker_data = nullptr;
}

/* ---- Samsung ---- */

int samsung_detect(raw_nand_chip *chip)
{
	const u8 *id = chip->id_bytes;
	nand_geometry *g = &chip->base.geometry;
	// Multi-level chips with a nonzero sixth byte use their own encoding. As an example, id[3] =
	// 0xd6 gives 8 KiB pages, OOB index 5 (512 bytes) and an erase exponent of 5, which is 4 MiB.
	if (chip->id_length == 6 && !nand_chip_is_slc(chip) && id[5]) {
		u32 page = 2048u << (id[3] & 3);
		static const u32 oob_sizes[8] = {0, 128, 218, 400, 436, 512, 640, 0};
		u32 index = ((id[3] >> 2) & 3) | ((id[3] >> 4) & 4);
		if (!oob_sizes[index])
			pr_warn("Invalid OOB size value\n");
		else
			g->oob_size = oob_sizes[index];
		// Bit 7 becomes the top bit of the exponent and bits 4 and 5 the lower two.
		u32 erase = (128 * KiB) << (((id[3] >> 5) & 4) | ((id[3] >> 4) & 3));
		set_page_and_erase(chip, page, erase);
		u32 level = (id[4] >> 4) & 7;
		// Levels 0 to 4 mean 1, 2, 4, 8 and 16 bits per 512 bytes; 5, 6 and 7 mean 24, 40 and 60
		// bits per 1024.
		if (level < 5)
			require(chip, 1u << level, 512);
		else
			require(chip, level == 5 ? 24 : level == 6 ? 40 : 60, 1024);
		return 0;
	}
	raw_nand_decode_ext_id(chip);
	if (nand_chip_is_slc(chip)) {
		// These two device codes need facts the common decoder does not supply: an ECC requirement
		// for 0xdc, and for one variant of 0xf1 a ban on partial page programs.
		if (id[1] == 0xdc)
			require(chip, 1, 512);
		else if (id[1] == 0xf1 && chip->id_length > 4 && (id[4] & 3) == 1)
			chip->chip_options |= chip_opt_no_subpage_program;
	}
	return 0;
}

int samsung_init(raw_nand_chip *chip)
{
	if (chip->base.geometry.page_size > 512)
		chip->chip_options |= chip_opt_cache_program;
	set_markers(chip,
		    nand_chip_is_slc(chip) ? markers_first_second : chip_opt_marker_last_page);
	return 0;
}

/* ---- Toshiba ---- */

int toshiba_detect(raw_nand_chip *chip)
{
	const u8 *id = chip->id_bytes;
	raw_nand_decode_ext_id(chip);
	if (!nand_chip_is_slc(chip) || chip->id_length < 6)
		return 0;
	// Corrects the OOB size to 32 bytes per 512 of page, so 2048 bytes of page have 128. Bit 7 of
	// the fifth byte marks chips with an on-die engine, which keep the decoded size.
	if ((id[5] & 7) == 6 && !(id[4] & 0x80))
		chip->base.geometry.oob_size = chip->base.geometry.page_size / 16;
	switch (id[5] & 7) {
	case 4:
		require(chip, 1, 512);
		break;
	case 5:
		require(chip, 4, 512);
		break;
	case 6:
		require(chip, 8, 512);
		break;
	default:
		pr_warn("Could not get ECC info\n");
	}
	return 0;
}

/* The on-die engine's verdict on the page just read: bitflips, or 0 with a failure counted. */
int toshiba_ecc_status(raw_nand_chip *chip)
{
	// One status byte comes back per step. Pages with more than 16 steps do not fit the array and
	// use the plain status byte below.
	u32 steps = chip->base.mtd.writesize / chip->ecc.step_size;
	u8 status[16];
	if (steps <= sizeof(status)) {
		raw_nand_instruction ops[2] = {};
		ops[0].kind = nand_instr_kind::command;
		ops[0].cmd.opcode = 0x7a;
		// Converts picoseconds to nanoseconds, rounding up so that the wait is not too short:
		// 70500 becomes 71.
		ops[0].delay_ns = (chip->active_timing->sdr.tADL_min + 999) / 1000;
		ops[1].kind = nand_instr_kind::data_in;
		ops[1].data_in.length = steps;
		ops[1].data_in.buf = status;
		ops[1].data_in.force8 = true;
		if (!raw_nand_exec(chip, ops, 2))
			return toshiba_ecc_status_decode(chip, status, steps);
	}
	/* Without the per-step report, the status byte tells failed or rewrite-worthy. */
	u8 s;
	int err = raw_nand_status_op(chip, &s);
	if (err)
		return err;
	mtd_ecc_counters *c = &chip->base.mtd.ecc_counters;
	if (s & 0x01) {
		c->ecc_failures++;
		return 0;
	}
	if (s & 0x08) {
		// The status byte gives no count, so the threshold stands in for it: the caller then sees
		// a page that has reached the level for rewriting.
		c->corrected_bits += chip->base.mtd.bitflip_threshold;
		return int(chip->base.mtd.bitflip_threshold);
	}
	return 0;
}

int toshiba_ondie_page_read(raw_nand_chip *chip, u8 *buf, bool oob_required, u32 page)
{
	int err = raw_nand_page_read_raw(chip, buf, oob_required, page);
	return err ? err : toshiba_ecc_status(chip);
}

int toshiba_ondie_subpage_read(raw_nand_chip *chip, u32 column, u32 len, u8 *buf, u32 page)
{
	// buf stands for the whole page, so the part read goes to its own column within it.
	int err = raw_nand_read_page_op(chip, page, column, buf + column, len);
	return err ? err : toshiba_ecc_status(chip);
}

int toshiba_ondie_page_write(raw_nand_chip *chip, const u8 *buf, bool oob_required, u32 page)
{
	return raw_nand_page_write_raw(chip, buf, oob_required, page);
}

int toshiba_init(raw_nand_chip *chip)
{
	if (nand_chip_is_slc(chip))
		set_markers(chip, markers_first_second);
	// Bit 7 of the fifth ID byte is the same on-die engine mark that toshiba_detect tests. The
	// engine is used if the configuration also selects it.
	if (nand_chip_is_slc(chip) && chip->ecc.engine_type == ecc_engine_on_die &&
	    (chip->id_bytes[4] & 0x80)) {
		raw_nand_ecc_control *ecc = &chip->ecc;
		// No OOB bytes are claimed for parity, as the chip handles that itself.
		ecc->code_bytes = 0;
		ecc->step_size = 512;
		ecc->strength = 8;
		ecc->page_read = toshiba_ondie_page_read;
		ecc->subpage_read = toshiba_ondie_subpage_read;
		ecc->page_write = toshiba_ondie_page_write;
		ecc->page_read_raw = refuse_raw_read;
		ecc->page_write_raw = refuse_raw_write;
		chip->chip_options |= chip_opt_subpage_read;
		chip->base.mtd.oob_layout_callbacks = &nand_large_page_layout;
	}
	if (model_is(chip, "TC58TEG5DCLTA00")) {
		chip->pick_timings = fill_and_choose<5>;
		chip->chip_options |= chip_opt_scrambling_wanted;
		chip->base.mtd.pairing_scheme = &nand_dist3_pairing;
	} else if (model_is(chip, "TC58NVG0S3E", 11)) {
		chip->pick_timings = fill_and_choose<2>;
	} else if (model_is(chip, "TC58NVG1S3H", 11) || model_is(chip, "TH58NVG2S3HBAI4", 15) ||
		   model_is(chip, "TH58NVG3S0HBAI4", 15)) {
		chip->pick_timings = toshiba_custom_timings;
	}
	return 0;
}

/* ---- SanDisk ---- */

int sandisk_init(raw_nand_chip *chip)
{
	if (model_is(chip, "SDTNQGAMA", 9))
		chip->pick_timings = fill_and_choose<0>;
	return 0;
}

/* ---- the distance-3 pairing of MLC pages ---- */

u32 pages_per_block(const mtd_device *mtd)
{
	return mtd->erasesize / mtd->writesize;
}

// Page 0 and the odd pages form group 0, the other even pages group 1. Apart from the ends of the
// block, partners are three pages apart: pages 1 and 4 are pair 1, pages 3 and 6 are pair 2.
int dist3_get_info(mtd_device *mtd, int page, mtd_page_pair_position *info)
{
	u32 last = pages_per_block(mtd) - 1;
	if (page < 0 || u32(page) > last)
		return -EINVAL;
	if (page == 0 || (page & 1)) {
		info->group_index = 0;
		info->pair_index = (page + 1) / 2;
	} else {
		info->group_index = 1;
		info->pair_index = u32(page) == last ? (page - 1) / 2 : (page - 2) / 2;
	}
	return 0;
}

// The reverse mapping: group 0 of pair 2 is page 3 and group 1 of it is page 6. Results outside
// the block give -EINVAL, so a caller can tell a page from an error by the sign.
int dist3_get_write_unit(mtd_device *mtd, const mtd_page_pair_position *info)
{
	u32 ppb = pages_per_block(mtd);
	s32 pair = info->pair_index;
	if (pair < 0)
		return -EINVAL;
	s32 page;
	if (info->group_index == 0)
		page = pair ? 2 * pair - 1 : 0;
	else if (u32(pair) == (ppb - 1) / 2)
		page = 2 * pair + 1;
	else
		page = 2 * pair + 2; /* pair 0 is page 2, as the other direction has it */
	return u32(page) >= ppb ? -EINVAL : page;
}

} // namespace

extern "C" {

// An unset cell count is reported and treated as not SLC, so the SLC branches in this file depend
// on bits_per_cell being filled in beforehand.
bool nand_chip_is_slc(raw_nand_chip *chip)
{
	if (!chip->base.geometry.bits_per_cell) {
		pr_warn("chip->bits_per_cell is used uninitialized\n");
		return false;
	}
	return chip->base.geometry.bits_per_cell == 1;
}

// The entries in each table are, in order, detection from the ID, initialisation, cleanup and the
// ONFI parameter page fixup; null marks a step the maker does not need. Makers that allocate
// maker_data, Hynix and Micron, are the ones with a cleanup.
const nand_vendor_callbacks nand_amd_callbacks = {amd_detect, markers_all_when_slc, nullptr,
						  nullptr};
const nand_vendor_callbacks nand_esmt_callbacks = {esmt_detect, markers_all_when_slc, nullptr,
						   nullptr};
const nand_vendor_callbacks nand_hynix_callbacks = {hynix_detect, hynix_init, hynix_cleanup,
						    hynix_onfi_fixup};
const nand_vendor_callbacks nand_macronix_callbacks = {nullptr, macronix_init, nullptr, nullptr};
const nand_vendor_callbacks nand_micron_callbacks = {nullptr, micron_init, micron_cleanup,
						     micron_onfi_fixup};
const nand_vendor_callbacks nand_samsung_callbacks = {samsung_detect, samsung_init, nullptr,
						      nullptr};
const nand_vendor_callbacks nand_sandisk_callbacks = {nullptr, sandisk_init, nullptr, nullptr};
const nand_vendor_callbacks nand_toshiba_callbacks = {toshiba_detect, toshiba_init, nullptr,
						      nullptr};

// Two groups per pair, matching the group indexes 0 and 1 used by both functions.
const mtd_page_pairing_scheme nand_dist3_pairing = {2, dist3_get_info, dist3_get_write_unit};

// The buffer starts with eight copies of the mode count and eight of the register count. Then come
// eight repeats of the table, each followed by its bitwise inverse. Returns -EIO when the copies
// disagree too much or the counts do not fit; values may be partly written by then.
int hynix_parse_retry_otp(const u8 *buf, u32 len, u8 *modes, u8 *registers, u8 *values,
			  u32 values_room)
{
	/* The value of eight copies spaced `stride` apart that a clear majority agrees on. */
	auto majority = [](const u8 *at, u32 stride, u8 *out) {
		for (u32 i = 0; i < 4; i++) {
			u32 same = 0;
			for (u32 j = i + 1; j < 8; j++)
				same += at[j * stride] == at[i * stride];
			// Five matches among the later copies plus the copy itself make six of eight, so two
			// damaged copies are tolerated and three are not.
			if (same >= 5) {
				*out = at[i * stride];
				return true;
			}
		}
		return false;
	};
	if (len < 16 || !majority(buf, 1, modes) || !majority(buf + 8, 1, registers))
		return -EIO;
	u32 total = u32(*modes) * *registers;
	/* Counts beyond the register list or the data read are damage, not data. */
	if (*registers > 8 || total > values_room || 16 + 16 * total > len)
		return -EIO;
	for (u32 m = 0; m < *modes; m++)
		for (u32 r = 0; r < *registers; r++) {
			const u8 *at = buf + 16 + m * *registers + r;
			u8 v;
			// Copies of one value lie 2 * total apart, as each table is followed by its inverse.
			// With 6 modes of 8 registers, total is 48 and the stride is 96.
			if (majority(at, 2 * total, &v)) {
				values[m * *registers + r] = v;
			} else if (majority(at + total, 2 * total, &v)) {
				// When the plain copies have no majority, the inverted ones, starting total bytes
				// later, are tried and flipped back.
				values[m * *registers + r] = u8(~v);
			} else {
				return -EIO;
			}
		}
	return 0;
}

// The low four bits of each byte are the step's flip count, with 0xf meaning uncorrectable. Status
// values 2, 0xf, 5 and 0 add 7 corrected bits and one failure and return 5.
int toshiba_ecc_status_decode(raw_nand_chip *chip, const u8 *status, u32 steps)
{
	mtd_ecc_counters *c = &chip->base.mtd.ecc_counters;
	int max = 0;
	for (u32 i = 0; i < steps; i++) {
		u32 flips = status[i] & 0xf;
		if (flips == 0xf) {
			c->ecc_failures++;
			continue;
		}
		c->corrected_bits += flips;
		max = int(flips) > max ? int(flips) : max;
	}
	return max;
}

// Bits 4, 3 and 0 of the status encode a range of flips, not a number, so the upper end of each
// range is taken: 3, 6 or 8. Other combinations count as no flips, and a failure is counted but
// returns 0.
int micron_8bit_status_decode(raw_nand_chip *chip, u8 status)
{
	mtd_ecc_counters *c = &chip->base.mtd.ecc_counters;
	int flips;
	switch (status & 0x19) {
	case 0x01:
		c->ecc_failures++;
		return 0;
	case 0x10:
		flips = 3;
		break;
	case 0x08:
		flips = 6;
		break;
	case 0x18:
		flips = 8;
		break;
	default:
		return 0;
	}
	c->corrected_bits += u32(flips);
	return flips;
}

} // extern "C"
